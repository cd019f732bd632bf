/* The mesh node's life through the C interface: configuration documents and their codes,
 * identity, the handle gate (freed handles, reused slots, reference cells), and two nodes
 * joined over loopback with accept and connect before start. */
#include "mesh_support.h"

#include <stdatomic.h>

#define SENTINEL ((VyxMeshHandle*)(uintptr_t)0x5e5e5e5e)

typedef struct {
  const char* doc;
  int32_t code;
} DocCase;

static void creation_codes(void) {
  /* A port held by a socket that does not share it cannot be bound. */
  int port = free_udp_port();
  int holder = socket(AF_INET, SOCK_DGRAM, 0);
  struct sockaddr_in sa;
  memset(&sa, 0, sizeof sa);
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sa.sin_port = htons((uint16_t)port);
  CHECK(bind(holder, (struct sockaddr*)&sa, sizeof sa) == 0);
  char taken[256];
  snprintf(taken, sizeof taken, "{\"bind_addr\":\"127.0.0.1:%d\",\"psk_hex\":\"" MESH_PSK "\"}", port);

#define ADDR "\"bind_addr\":\"127.0.0.1:0\""
#define KEY "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef"
#define AUTH "{\"authority_hex\":\"" KEY "\",\"root_hexes\":[\"" KEY "\"],\"maximum_grant_lifetime_secs\":3600}"
#define EXPORT(access)                                                                                      \
  "{\"name\":\"svc\",\"access\":\"" access "\",\"binding\":{\"subnet\":{\"authority_hex\":\"" KEY \
  "\",\"path\":{\"levels\":[1,2]}},\"topology_epoch\":1}}"
#define PSK "\"psk_hex\":\"" MESH_PSK "\""
  const DocCase cases[] = {
      {"{" ADDR "}", VYX_ERR_INVALID},
      {"{" PSK "}", VYX_ERR_INVALID},
      {"", VYX_ERR_INVALID},
      {"null", VYX_ERR_INVALID},
      {"{" ADDR "," PSK "} x", VYX_ERR_INVALID},
      {"{" ADDR "," ADDR "," PSK "}", VYX_ERR_INVALID},
      {"{" ADDR ",\"psk_hex\":\"00112233445566778899aabbccddeeff00112233445566778899aabbccddeef\"}", VYX_ERR_MESH_CONFIG},
      {"{" ADDR ",\"psk_hex\":\"" MESH_PSK "00\"}", VYX_ERR_MESH_CONFIG},
      {"{\"bind_addr\":\"localhost:9000\"," PSK "}", VYX_ERR_MESH_CONFIG},
      {"{" ADDR "," PSK ",\"heartbeat_ms\":0}", VYX_ERR_INVALID},
      {"{" ADDR "," PSK ",\"session_timeout_ms\":0}", VYX_ERR_INVALID},
      {"{\"bind_addr\":\"nowhere\"," PSK ",\"heartbeat_ms\":0}", VYX_ERR_MESH_CONFIG}, /* the address first */
      {"{" ADDR "," PSK ",\"heartbeat_ms\":-5}", VYX_ERR_INVALID},
      {"{" ADDR "," PSK ",\"num_shards\":65536}", VYX_ERR_INVALID},
      {"{" ADDR "," PSK ",\"try_port_mapping\":\"yes\"}", VYX_ERR_INVALID},
      {"{" ADDR "," PSK ",\"try_port_mapping\":null}", VYX_ERR_INVALID},
      {"{" ADDR "," PSK ",\"subnet\":[]}", VYX_ERR_MESH_CONFIG},
      {"{" ADDR "," PSK ",\"subnet\":[1,2,3,4,5]}", VYX_ERR_MESH_CONFIG},
      {"{" ADDR "," PSK ",\"subnet\":[256]}", VYX_ERR_MESH_CONFIG},
      {"{" ADDR "," PSK ",\"subnet_attachment\":[256]}", VYX_ERR_INVALID},
      {"{" ADDR "," PSK ",\"subnet_attachment\":[1,2,3,4,5]}", VYX_ERR_MESH_CONFIG},
      {"{" ADDR "," PSK ",\"subnet_policy\":{\"rules\":[{\"tag_prefix\":\"zone\",\"level\":4}]}}", VYX_ERR_MESH_CONFIG},
      {"{" ADDR "," PSK ",\"subnet_policy\":{\"rules\":[{\"tag_prefix\":\"zone\",\"level\":1,\"values\":{\"a\":0}}]}}",
       VYX_ERR_MESH_CONFIG},
      {"{" ADDR "," PSK ",\"subnet_policy\":{\"rules\":[{\"level\":1}]}}", VYX_ERR_INVALID},
      {"{" ADDR "," PSK ",\"subnet_control_channel\":\"Bad/Name\"}", VYX_ERR_MESH_CONFIG},
      {"{" ADDR "," PSK ",\"identity_seed_hex\":\"0011\"}", VYX_ERR_MESH_CONFIG},
      {"{" ADDR "," PSK ",\"reflex_override\":\"1.2.3.4\"}", VYX_ERR_MESH_CONFIG},
      {taken, VYX_ERR_MESH_CONFIG},
      {"{" ADDR "," PSK ",\"subnet_authorities\":[" AUTH "," AUTH "]}", VYX_ERR_MESH_CONFIG}, /* twice */
      {"{" ADDR "," PSK ",\"subnet_authorities\":[{\"authority_hex\":\"" KEY "\",\"root_hexes\":[\"" KEY
       "\"],\"maximum_grant_lifetime_secs\":0}]}", VYX_ERR_MESH_CONFIG},
      {"{" ADDR "," PSK ",\"subnet_authorities\":[{\"authority_hex\":\"" KEY "\"}]}", VYX_ERR_INVALID},
      {"{" ADDR "," PSK ",\"subnet_exports\":[" EXPORT("bogus") "]}", VYX_ERR_MESH_CONFIG},
      {"{" ADDR "," PSK ",\"subnet_exports\":[" EXPORT("same_org") "," EXPORT("granted") "]}", VYX_ERR_MESH_CONFIG},
  };
  for (size_t i = 0; i < sizeof cases / sizeof cases[0]; i++) {
    VyxMeshHandle* h = SENTINEL;
    int32_t rc = vyx_mesh_new(cases[i].doc, &h);
    if (rc != cases[i].code) fprintf(stderr, "document %zu: %s\n", i, cases[i].doc);
    CHECK_EQ(rc, cases[i].code);
    CHECK(h == SENTINEL);
  }
  VyxMeshHandle* h = SENTINEL;
  CHECK_EQ(vyx_mesh_new(NULL, &h), VYX_ERR_NULL);
  CHECK_EQ(vyx_mesh_new("{}", NULL), VYX_ERR_NULL);
  CHECK_EQ(vyx_mesh_new("{\"bind_addr\":\"\xff\"}", &h), VYX_ERR_NOT_UTF8);
  CHECK(h == SENTINEL);

  /* Accepted: unknown keys, values mapped twice (the later wins), every setting at once, and
   * the positional form. */
  const char* accepted[] = {
      "{" ADDR "," PSK ",\"unknown\":{\"deep\":[1,2]},\"unknown\":3}",
      "{" ADDR "," PSK ",\"try_port_mapping\":true,\"capability_gc_interval_ms\":0,\"subnet_policy\":null}",
      "{" ADDR "," PSK ",\"subnet_policy\":{\"rules\":[{\"tag_prefix\":\"zone\",\"level\":1,\"values\":{\"a\":0,\"a\":2}}]}}",
      "{" ADDR "," PSK ",\"heartbeat_ms\":1000,\"session_timeout_ms\":9000,\"num_shards\":8,"
      "\"require_signed_capabilities\":false,\"subnet\":[10,2],\"subnet_attachment\":[],\"subnet_control_channel\":"
      "\"ctl/subnet\",\"reflex_override\":\"203.0.113.7:4000\",\"auto_direct_upgrade\":false}",
      "[\"127.0.0.1:0\",\"" MESH_PSK "\",null,2000]",
      "{" ADDR "," PSK ",\"subnet_authorities\":[" AUTH "],\"subnet_exports\":[" EXPORT("sameOrg") "]}",
  };
  for (size_t i = 0; i < sizeof accepted / sizeof accepted[0]; i++) {
    VyxMeshHandle* ok = NULL;
    int32_t rc = vyx_mesh_new(accepted[i], &ok);
    if (rc != 0) fprintf(stderr, "accepted %zu: %s\n", i, accepted[i]);
    CHECK_EQ(rc, 0);
    vyx_mesh_free(ok);
  }
  close(holder);
#undef ADDR
#undef PSK
#undef KEY
#undef AUTH
#undef EXPORT
}

/* A port another node holds is refused at construction, so two nodes never split one port's
 * datagrams; once that node is gone the port binds again (a restart), and port 0 always binds. */
static void a_port_held_by_another_node(void) {
  char doc[256];
  snprintf(doc, sizeof doc, "{\"bind_addr\":\"127.0.0.1:%d\",\"psk_hex\":\"" MESH_PSK "\"}", free_udp_port());
  VyxMeshHandle* first = NULL;
  CHECK_EQ(vyx_mesh_new(doc, &first), VYX_OK);
  VyxMeshHandle* second = SENTINEL;
  CHECK_EQ(vyx_mesh_new(doc, &second), VYX_ERR_MESH_CONFIG);
  CHECK(second == SENTINEL);
  CHECK_EQ(vyx_mesh_shutdown(first), VYX_OK);
  vyx_mesh_free(first);
  VyxMeshHandle* again = NULL;
  CHECK_EQ(vyx_mesh_new(doc, &again), VYX_OK);
  vyx_mesh_free(again);

  const char* ephemeral = "{\"bind_addr\":\"127.0.0.1:0\",\"psk_hex\":\"" MESH_PSK "\"}";
  VyxMeshHandle* a = NULL;
  VyxMeshHandle* b = NULL;
  CHECK_EQ(vyx_mesh_new(ephemeral, &a), VYX_OK);
  CHECK_EQ(vyx_mesh_new(ephemeral, &b), VYX_OK);
  vyx_mesh_free(a);
  vyx_mesh_free(b);
}

static void identity(void) {
  const char* seed = ",\"identity_seed_hex\":\"0101010101010101010101010101010101010101010101010101010101010101\"";
  VyxMeshHandle* a = mesh_node(seed + 1, NULL);
  VyxMeshHandle* b = mesh_node(seed + 1, NULL);
  VyxMeshHandle* c = mesh_node(NULL, NULL);
  CHECK(a && b && c);
  if (!a || !b || !c) return;
  uint8_t ida[32], idb[32], idc[32];
  CHECK_EQ(vyx_mesh_entity_id(a, ida), 0);
  CHECK_EQ(vyx_mesh_entity_id(b, idb), 0);
  CHECK_EQ(vyx_mesh_entity_id(c, idc), 0);
  CHECK(memcmp(ida, idb, 32) == 0);
  CHECK(memcmp(ida, idc, 32) != 0);
  CHECK_EQ(vyx_mesh_node_id(a), vyx_mesh_node_id(b));
  CHECK(vyx_mesh_node_id(a) != vyx_mesh_node_id(c));
  CHECK_EQ(vyx_mesh_entity_id(a, NULL), VYX_ERR_NULL);

  char* key = NULL;
  size_t len = 0;
  CHECK_EQ(vyx_mesh_public_key_hex(a, &key, &len), 0);
  CHECK_EQ(len, 64);
  CHECK(key != NULL && strlen(key) == 64 && strspn(key, "0123456789abcdef") == 64);
  vyx_free_string(key);

  /* Start twice, shut down twice: the handle answers throughout. */
  CHECK_EQ(vyx_mesh_start(a), 0);
  CHECK_EQ(vyx_mesh_start(a), 0);
  CHECK_EQ(vyx_mesh_shutdown(a), 0);
  CHECK_EQ(vyx_mesh_shutdown(a), 0);
  CHECK_EQ(vyx_mesh_node_id(a), vyx_mesh_node_id(b));
  vyx_mesh_free(a);
  vyx_mesh_free(b);
  vyx_mesh_free(c);
}

/* Every gated function of a freed handle is refused; a reused slot does not revive it. */
static void freed_handles(void) {
  vyx_mesh_free(NULL);
  VyxMeshHandle* a = mesh_node(NULL, NULL);
  CHECK(a != NULL);
  if (a == NULL) return;
  VyxMeshArcOwned* cell = vyx_mesh_arc_clone(a);
  void* configs = vyx_mesh_channel_configs_arc_clone(a);
  CHECK(cell != NULL && configs != NULL);
  const uint64_t id = vyx_mesh_node_id(a);
  vyx_mesh_free(a);
  vyx_mesh_free(a);

  VyxMeshHandle* b = mesh_node(NULL, NULL); /* takes the emptied slot */
  CHECK(b != NULL && b != a);
  CHECK(vyx_mesh_node_id(b) != 0 && vyx_mesh_node_id(b) != id);

  char* out = (char*)"untouched";
  size_t len = 77;
  uint8_t buf[32];
  VyxStreamHandle* s = NULL;
  CHECK_EQ(vyx_mesh_node_id(a), 0);
  CHECK(vyx_mesh_arc_clone(a) == NULL);
  CHECK(vyx_mesh_channel_configs_arc_clone(a) == NULL);
  CHECK_EQ(vyx_mesh_start(a), VYX_ERR_CLOSING);
  CHECK_EQ(vyx_mesh_shutdown(a), VYX_ERR_CLOSING);
  CHECK_EQ(vyx_mesh_entity_id(a, buf), VYX_ERR_CLOSING);
  CHECK_EQ(vyx_mesh_public_key_hex(a, &out, &len), VYX_ERR_CLOSING);
  CHECK_EQ(vyx_mesh_connect(a, "127.0.0.1:1", MESH_PSK, 1), VYX_ERR_CLOSING);
  CHECK_EQ(vyx_mesh_accept(a, 1, &out, &len), VYX_ERR_CLOSING);
  CHECK_EQ(vyx_mesh_open_stream(a, 1, 1, NULL, &s), VYX_ERR_CLOSING);
  CHECK_EQ(vyx_mesh_stream_stats(a, 1, 1, &out, &len), VYX_ERR_CLOSING);
  CHECK_EQ(vyx_mesh_recv_shard(a, 0, 10, &out, &len), VYX_ERR_CLOSING);
  CHECK_EQ(vyx_mesh_register_channel(a, "{\"name\":\"a\"}"), VYX_ERR_CLOSING);
  CHECK_EQ(vyx_register_channel(a, "a", 0), VYX_REGISTER_CHANNEL_FAILED);
  CHECK_EQ(vyx_mesh_subscribe_channel(a, 1, "a"), VYX_ERR_CLOSING);
  CHECK_EQ(vyx_mesh_publish(a, "a", NULL, 0, NULL, &out, &len), VYX_ERR_CLOSING);
  CHECK_EQ(vyx_mesh_announce_capabilities(a, "{}"), VYX_ERR_CLOSING);
  CHECK_EQ(vyx_mesh_find_nodes(a, "{}", &out, &len), VYX_ERR_CLOSING);
  uint64_t id_out = 5;
  int32_t found = 5;
  CHECK_EQ(vyx_mesh_find_best_node(a, "{}", &id_out, &found), VYX_ERR_CLOSING);
  CHECK(id_out == 5 && found == 5);
  CHECK_EQ(vyx_mesh_nat_type(a, &out, &len), VYX_ERR_CLOSING);
  CHECK_EQ(vyx_mesh_probe_reflex(a, 1, &out, &len), VYX_ERR_CLOSING);
  CHECK_EQ(vyx_mesh_reclassify_nat(a), VYX_ERR_CLOSING);
  CHECK_EQ(vyx_mesh_set_reflex_override(a, "1.2.3.4:5"), VYX_ERR_CLOSING);
  CHECK_EQ(vyx_mesh_connect_direct_auto(a, 1, MESH_PSK), VYX_ERR_CLOSING);
  CHECK_STR(out, "untouched");
  CHECK_EQ(len, 77);
  /* A stream token is no mesh handle, and garbage is no handle at all. */
  CHECK_EQ(vyx_mesh_node_id((VyxMeshHandle*)(uintptr_t)0x1234567), 0);
  CHECK_EQ(vyx_mesh_start((VyxMeshHandle*)(uintptr_t)0x1234569), VYX_ERR_CLOSING);

  /* The cells keep what they reference alive without the handle. */
  vyx_mesh_arc_free(cell);
  vyx_mesh_channel_configs_arc_free(configs);
  vyx_mesh_arc_free(NULL);
  vyx_mesh_channel_configs_arc_free(NULL);
  vyx_mesh_free(b);
}

/* ---- a stale handle while its slot is reused ---- */

typedef struct {
  VyxMeshHandle* stale;
  uint64_t stale_id;
  atomic_int stop;
  atomic_int wrong;
  atomic_long calls;
} StaleState;

/* Calls through a handle that is being freed, and whose slot later handles take over: every
 * answer is the old node's or a refusal, never a later node's. */
static void* call_stale(void* arg) {
  StaleState* st = arg;
  while (!atomic_load(&st->stop)) {
    uint64_t id = vyx_mesh_node_id(st->stale);
    if (id != 0 && id != st->stale_id) atomic_fetch_add(&st->wrong, 1);
    char* doc = NULL;
    size_t len = 0;
    int32_t rc = vyx_mesh_recv_shard(st->stale, 0, 1, &doc, &len);
    if (rc == 0) {
      vyx_free_string(doc);
    } else if (rc != VYX_ERR_CLOSING) {
      atomic_fetch_add(&st->wrong, 1);
    }
    atomic_fetch_add(&st->calls, 1);
  }
  return NULL;
}

static void stale_handles(void) {
  StaleState st;
  st.stale = mesh_node(NULL, NULL);
  CHECK(st.stale != NULL);
  if (st.stale == NULL) return;
  st.stale_id = vyx_mesh_node_id(st.stale);
  atomic_init(&st.stop, 0);
  atomic_init(&st.wrong, 0);
  atomic_init(&st.calls, 0);
  pthread_t t[4];
  for (int i = 0; i < 4; i++) pthread_create(&t[i], NULL, call_stale, &st);
  sleep_ms(20);
  /* Calls refused while the free drains must not hold it up: it waits only for the calls that
   * were let in. */
  struct timespec t0, t1;
  clock_gettime(CLOCK_MONOTONIC, &t0);
  vyx_mesh_free(st.stale);
  clock_gettime(CLOCK_MONOTONIC, &t1);
  const long freed_ms = (t1.tv_sec - t0.tv_sec) * 1000L + (t1.tv_nsec - t0.tv_nsec) / 1000000L;
  if (freed_ms >= 2000) fprintf(stderr, "the free under refused calls took %ld ms\n", freed_ms);
  CHECK(freed_ms < 2000);
  for (int round = 0; round < 20; round++) {
    VyxMeshHandle* fresh = mesh_node(NULL, NULL);
    CHECK(fresh != NULL);
    sleep_ms(5);
    vyx_mesh_free(fresh);
  }
  atomic_store(&st.stop, 1);
  for (int i = 0; i < 4; i++) pthread_join(t[i], NULL);
  CHECK_EQ(atomic_load(&st.wrong), 0);
  CHECK(atomic_load(&st.calls) > 0);
  CHECK_EQ(vyx_mesh_node_id(st.stale), 0);
}

typedef struct {
  const char* key;
  int32_t code;
} KeyCase;

static void handshakes(void) {
  int pa = 0, pb = 0;
  VyxMeshHandle* a = mesh_node(NULL, &pa);
  VyxMeshHandle* b = mesh_node(NULL, &pb);
  CHECK(a && b);
  if (!a || !b) return;

  /* Texts that are refused before any packet leaves. */
  const KeyCase keys[] = {
      {"00112233445566778899aabbccddeeff00112233445566778899aabbccddeef", VYX_ERR_MESH_CONNECTION},
      {"00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff0", VYX_ERR_MESH_CONNECTION},
      {"", VYX_ERR_MESH_CONNECTION},
      {"0x112233445566778899aabbccddeeff00112233445566778899aabbccddeeff", VYX_ERR_MESH_CONNECTION},
      {" 0112233445566778899aabbccddeeff00112233445566778899aabbccddeeff", VYX_ERR_MESH_CONNECTION},
      {"\xc3\xa9" "112233445566778899aabbccddeeff00112233445566778899aabbccddeeff", VYX_ERR_MESH_CONNECTION},
      {"\xff" "112233445566778899aabbccddeeff00112233445566778899aabbccddeeff", VYX_ERR_NOT_UTF8},
  };
  for (size_t i = 0; i < sizeof keys / sizeof keys[0]; i++) {
    CHECK_EQ(vyx_mesh_connect(a, "127.0.0.1:9", keys[i].key, 1), keys[i].code);
  }
  CHECK_EQ(vyx_mesh_connect(a, "localhost:9", MESH_PSK, 1), VYX_ERR_MESH_CONNECTION);
  CHECK_EQ(vyx_mesh_connect(a, "\xff", MESH_PSK, 1), VYX_ERR_NOT_UTF8);
  CHECK_EQ(vyx_mesh_connect(a, NULL, MESH_PSK, 1), VYX_ERR_NULL);
  CHECK_EQ(vyx_mesh_connect(a, "127.0.0.1:9", NULL, 1), VYX_ERR_NULL);

  /* Accept on one thread, connect with the key in upper case on another, before start. */
  AcceptJob job = {b, vyx_mesh_node_id(a), -999, NULL};
  pthread_t t;
  pthread_create(&t, NULL, accept_job, &job);
  sleep_ms(50);
  char* key = NULL;
  size_t key_len = 0;
  CHECK_EQ(vyx_mesh_public_key_hex(b, &key, &key_len), 0);
  for (size_t i = 0; key && key[i]; i++) key[i] = (char)(key[i] >= 'a' && key[i] <= 'f' ? key[i] - 32 : key[i]);
  char addr[64];
  snprintf(addr, sizeof addr, "127.0.0.1:%d", pb);
  CHECK_EQ(vyx_mesh_connect(a, addr, key, vyx_mesh_node_id(b)), 0);
  pthread_join(t, NULL);
  CHECK_EQ(job.rc, 0);
  char expect[64];
  snprintf(expect, sizeof expect, "127.0.0.1:%d", pa);
  CHECK_STR(job.addr, expect);
  vyx_free_string(job.addr);

  /* A start made while an accept runs starts nothing: the node accepts again afterwards, and
   * only a later start takes the socket over. */
  int pd = 0, pe = 0;
  VyxMeshHandle* d = mesh_node(NULL, &pd);
  VyxMeshHandle* e = mesh_node(NULL, &pe);
  char* key_d = NULL;
  CHECK_EQ(vyx_mesh_public_key_hex(d, &key_d, &key_len), 0);
  char addr_d[64];
  snprintf(addr_d, sizeof addr_d, "127.0.0.1:%d", pd);
  AcceptJob first = {d, vyx_mesh_node_id(a), -999, NULL};
  pthread_create(&t, NULL, accept_job, &first);
  sleep_ms(50);
  CHECK_EQ(vyx_mesh_start(d), 0);
  CHECK_EQ(vyx_mesh_connect(a, addr_d, key_d, vyx_mesh_node_id(d)), 0);
  pthread_join(t, NULL);
  CHECK_EQ(first.rc, 0);
  vyx_free_string(first.addr);
  AcceptJob second = {d, vyx_mesh_node_id(e), -999, NULL};
  pthread_create(&t, NULL, accept_job, &second);
  sleep_ms(50);
  CHECK_EQ(vyx_mesh_connect(e, addr_d, key_d, vyx_mesh_node_id(d)), 0);
  pthread_join(t, NULL);
  CHECK_EQ(second.rc, 0);
  vyx_free_string(second.addr);
  CHECK_EQ(vyx_mesh_start(d), 0);
  char* refused = (char*)"untouched";
  size_t refused_len = 0;
  CHECK_EQ(vyx_mesh_accept(d, 1, &refused, &refused_len), VYX_ERR_MESH);
  vyx_free_string(key_d);
  vyx_mesh_free(d);
  vyx_mesh_free(e);

  /* After start the receive loop owns the socket: accept is refused at once, and a connect
   * waits for its answer through the loop (here from a third node still accepting). */
  CHECK_EQ(vyx_mesh_start(a), 0);
  CHECK_EQ(vyx_mesh_start(b), 0);
  char* out = (char*)"untouched";
  size_t len = 5;
  CHECK_EQ(vyx_mesh_accept(b, 1, &out, &len), VYX_ERR_MESH);
  CHECK_STR(out, "untouched");
  CHECK_EQ(vyx_mesh_accept(b, 1, NULL, &len), VYX_ERR_NULL);
  int pc = 0;
  VyxMeshHandle* c = mesh_node(NULL, &pc);
  AcceptJob job_c = {c, vyx_mesh_node_id(a), -999, NULL};
  pthread_create(&t, NULL, accept_job, &job_c);
  sleep_ms(50);
  char* key_c = NULL;
  CHECK_EQ(vyx_mesh_public_key_hex(c, &key_c, &key_len), 0);
  snprintf(addr, sizeof addr, "127.0.0.1:%d", pc);
  CHECK_EQ(vyx_mesh_connect(a, addr, key_c, vyx_mesh_node_id(c)), 0);
  pthread_join(t, NULL);
  CHECK_EQ(job_c.rc, 0);
  vyx_free_string(job_c.addr);
  vyx_free_string(key_c);
  vyx_mesh_free(c);
  vyx_free_string(key);
  CHECK_EQ(vyx_mesh_shutdown(a), 0);
  CHECK_EQ(vyx_mesh_shutdown(b), 0);
  vyx_mesh_free(a);
  vyx_mesh_free(b);
}

/* A shut-down node sends nothing: its publish, announcement and island record are refused,
 * saying why, where each reported success (a publish with nobody attempted). */
static void a_shut_down_node_refuses_what_it_would_send(void) {
  VyxMeshHandle* a = mesh_node(NULL, NULL);
  CHECK(a != NULL);
  if (a == NULL) return;
  CHECK_EQ(vyx_mesh_start(a), VYX_OK);
  CHECK_EQ(vyx_mesh_shutdown(a), VYX_OK);
  char* out = NULL;
  size_t len = 0;
  uint64_t sent = 99;
  struct {
    const char* what;
    int32_t rc;
  } refused[] = {
      {"publish", vyx_mesh_publish(a, "c/gone", (const uint8_t*)"x", 1, NULL, &out, &len)},
      {"announce", vyx_mesh_announce_capabilities(a, "{\"tags\": [\"gone\"]}")},
      {"island", vyx_mesh_publish_island_topology(
                     a, "{\"id\": 1, \"units\": [1], \"capabilities\": [], \"load\": 0.5, \"p50_latency_us\": 1}",
                     &sent)},
  };
  for (size_t i = 0; i < sizeof refused / sizeof refused[0]; i++) {
    if (refused[i].rc != VYX_ERR_CLOSING) fprintf(stderr, "%s after the shutdown: %d\n", refused[i].what, refused[i].rc);
    CHECK_EQ(refused[i].rc, VYX_ERR_CLOSING);
  }
  CHECK_STR(vyx_last_error(), "MeshNode has been shut down");
  CHECK(out == NULL);
  CHECK_EQ(sent, 99);
  vyx_mesh_free(a);
}

/* A child made by fork() has none of the threads of the runtime the C functions run on, which
 * stays the parent's: its new node is refused, saying so (the text was empty), its release of
 * the parent's running node returns (it waited for good on a wake-up of the parent's threads),
 * and the parent's node goes on. */
static void a_forked_child(void) {
  VyxMeshHandle* parent = NULL;
  CHECK_EQ(vyx_mesh_new("{\"bind_addr\":\"127.0.0.1:0\",\"psk_hex\":\"" MESH_PSK "\"}", &parent), VYX_OK);
  CHECK_EQ(vyx_mesh_start(parent), VYX_OK);
  sleep_ms(100); /* the runtime's threads parked */
  fflush(NULL);
  pid_t pid = fork();
  CHECK(pid >= 0);
  if (pid == 0) {
    VyxMeshHandle* own = NULL;
    int refused = vyx_mesh_new("{\"bind_addr\":\"127.0.0.1:0\",\"psk_hex\":\"" MESH_PSK "\"}", &own) == VYX_ERR_INTERNAL &&
                  strstr(vyx_last_error(), "child made by fork()") != NULL;
    vyx_mesh_free(parent);
    _exit(refused ? 0 : 1);
  }
  int status = 0;
  int waited_ms = 0;
  pid_t ended = 0;
  while ((ended = waitpid(pid, &status, WNOHANG)) == 0 && waited_ms < 10000) {
    sleep_ms(10);
    waited_ms += 10;
  }
  if (ended == 0) kill(pid, SIGKILL), waitpid(pid, &status, 0);
  CHECK(ended == pid);
  CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  CHECK_EQ(vyx_mesh_shutdown(parent), VYX_OK);
  vyx_mesh_free(parent);
}

int main(void) {
  creation_codes();
  a_port_held_by_another_node();
  identity();
  freed_handles();
  stale_handles();
  handshakes();
  a_shut_down_node_refuses_what_it_would_send();
  a_forked_child();
  return finish("mesh_node");
}
