/* Streams between two nodes over loopback: the open document, sending under each policy, the
 * received events as base64 JSON, statistics, close and free, and releases and a shutdown
 * racing a send that blocks on credit. */
#include "mesh_support.h"

#include <stdatomic.h>

#define STREAM_SENTINEL ((VyxStreamHandle*)(uintptr_t)0x7e7e7e7e)

static int count_events(const char* doc) {
  int n = 0;
  for (const char* p = doc; (p = strstr(p, "{\"id\":")) != NULL; p++) n++;
  return n;
}

/* Polls `shard` of `node` until `want` events arrived (at most 5 s); the documents are joined
 * into `all` (capacity `cap`). Returns the number taken. */
static int take_events(VyxMeshHandle* node, uint16_t shard, int want, char* all, size_t cap) {
  int got = 0;
  all[0] = 0;
  for (int round = 0; round < 500 && got < want; round++) {
    char* doc = NULL;
    size_t len = 0;
    if (vyx_mesh_recv_shard(node, shard, (uint32_t)(want - got), &doc, &len) != 0) return got;
    CHECK_EQ(len, strlen(doc));
    int n = count_events(doc);
    if (n > 0) {
      got += n;
      strncat(all, doc, cap - strlen(all) - 1);
    } else {
      sleep_ms(10);
    }
    vyx_free_string(doc);
  }
  return got;
}

/* One vyx_mesh_send, tried again while it is refused for want of room: on a loaded machine the
 * packets sent before it can stay unacknowledged past a time-out, which shrinks the congestion
 * window below them for a while (a refusal is what one attempt promises then). */
static int32_t send_when_room(VyxStreamHandle* s, const uint8_t* const* p, const size_t* l, size_t n,
                              VyxMeshHandle* node) {
  int32_t rc = VYX_ERR_BACKPRESSURE;
  for (int round = 0; round < 500 && rc == VYX_ERR_BACKPRESSURE; round++) {
    rc = vyx_mesh_send(s, p, l, n, node);
    if (rc == VYX_ERR_BACKPRESSURE) sleep_ms(10);
  }
  return rc;
}

typedef struct {
  const char* doc;
  int32_t code;
} OpenCase;

static void open_documents(VyxMeshHandle* a, uint64_t peer) {
  const OpenCase cases[] = {
      {"{}", 0},
      {"{\"reliability\":null,\"window_bytes\":null,\"fairness_weight\":null}", 0},
      {"{\"fairness_weight\":0}", 0},
      {"{\"window_bytes\":0}", 0},
      {"{\"reliability\":\"reliable\",\"unknown\":[1,{\"x\":2}]}", 0},
      {"[\"fire_and_forget\",4096,3]", 0},
      {"{\"reliability\":\"Reliable\"}", VYX_ERR_MESH},
      {"{\"reliability\":1}", VYX_ERR_INVALID},
      {"{\"window_bytes\":-1}", VYX_ERR_INVALID},
      {"{\"window_bytes\":4294967296}", VYX_ERR_INVALID},
      {"{\"window_bytes\":1.0}", VYX_ERR_INVALID},
      {"{\"fairness_weight\":256}", VYX_ERR_INVALID},
      {"{\"window_bytes\":1,\"window_bytes\":1}", VYX_ERR_INVALID},
      {"[\"reliable\",4096]", VYX_ERR_INVALID},
      {"{} {}", VYX_ERR_INVALID},
      {"\xff", VYX_ERR_NOT_UTF8},
  };
  for (size_t i = 0; i < sizeof cases / sizeof cases[0]; i++) {
    VyxStreamHandle* s = STREAM_SENTINEL;
    int32_t rc = vyx_mesh_open_stream(a, peer, 100 + i, cases[i].doc, &s);
    if (rc != cases[i].code) fprintf(stderr, "open document %zu: %s\n", i, cases[i].doc);
    CHECK_EQ(rc, cases[i].code);
    if (rc == 0) {
      CHECK(s != STREAM_SENTINEL && s != NULL);
      vyx_mesh_close_stream(s);
    } else {
      CHECK(s == STREAM_SENTINEL);
    }
  }
  /* A second open of an open stream keeps the first one's window. */
  VyxStreamHandle* first = NULL;
  VyxStreamHandle* again = NULL;
  CHECK_EQ(vyx_mesh_open_stream(a, peer, 50, "{\"window_bytes\":4096}", &first), 0);
  CHECK_EQ(vyx_mesh_open_stream(a, peer, 50, "{\"window_bytes\":0}", &again), 0);
  char* stats = NULL;
  size_t stats_len = 0;
  CHECK_EQ(vyx_mesh_stream_stats(a, peer, 50, &stats, &stats_len), 0);
  CHECK(stats && strstr(stats, "\"tx_window\":4096,") != NULL);
  vyx_free_string(stats);
  vyx_mesh_stream_free(again);
  vyx_mesh_close_stream(first);

  VyxStreamHandle* s = STREAM_SENTINEL;
  CHECK_EQ(vyx_mesh_open_stream(a, peer + 1, 1, NULL, &s), VYX_ERR_MESH_CONNECTION); /* no session */
  CHECK(s == STREAM_SENTINEL);
  CHECK_EQ(vyx_mesh_open_stream(a, peer, 1, NULL, NULL), VYX_ERR_NULL);
}

static void sending(VyxMeshHandle* a, VyxMeshHandle* b, uint64_t peer) {
  VyxStreamHandle* s1 = NULL;
  VyxStreamHandle* s2 = NULL;
  CHECK_EQ(vyx_mesh_open_stream(a, peer, 1, "{\"reliability\":\"reliable\"}", &s1), 0);
  CHECK_EQ(vyx_mesh_open_stream(a, peer, 1, NULL, &s2), 0); /* the same stream, a second handle */
  CHECK(s1 != s2);

  /* Payloads of 1, 2 and 3 bytes and an empty one (NULL with length 0), one per policy. */
  const uint8_t one[] = {0x01}, two[] = {0x01, 0x02}, three[] = {0x01, 0x02, 0x03};
  const uint8_t* p1[] = {one, two};
  const size_t l1[] = {1, 2};
  const uint8_t* p2[] = {three};
  const size_t l2[] = {3};
  const uint8_t* p3[] = {NULL};
  const size_t l3[] = {0};
  const uint8_t binary[] = {0x00, 0xff, 0x10};  /* a NUL byte travels inside the base64 text */
  const uint8_t* p4[] = {binary};
  const size_t l4[] = {3};
  CHECK_EQ(vyx_mesh_send(s1, p1, l1, 2, a), 0);
  CHECK_EQ(vyx_mesh_send_with_retry(s2, p2, l2, 1, 3, a), 0);
  CHECK_EQ(vyx_mesh_send_blocking(s1, p3, l3, 1, a), 0);
  CHECK_EQ(vyx_mesh_send(s1, NULL, NULL, 0, a), 0);
  CHECK_EQ(send_when_room(s2, p4, l4, 1, a), 0);

  const size_t l_bad[] = {5};
  CHECK_EQ(vyx_mesh_send(s1, p3, l_bad, 1, a), VYX_ERR_NULL); /* NULL with a length: nothing sent */
  CHECK_EQ(vyx_mesh_send(s1, NULL, l1, 1, a), VYX_ERR_NULL);
  CHECK_EQ(vyx_mesh_send(NULL, p1, l1, 2, a), VYX_ERR_NULL);
  CHECK_EQ(vyx_mesh_send(s1, p1, l1, 2, NULL), VYX_ERR_NULL);
  CHECK_EQ(vyx_mesh_send(s1, p1, l1, 2, b), VYX_ERR_WRONG_NODE);

  /* Stream 1 lands on shard 1 of the receiver: events of 1, 2 and 3 bytes (two, one and no
   * padding), the empty one and the binary one; shard 0 stays empty. */
  char all[4096];
  CHECK_EQ(take_events(b, 1, 5, all, sizeof all), 5);
  CHECK(strstr(all, "\"payload_b64\":\"AP8Q\"") != NULL);
  CHECK(strstr(all, "\"payload_b64\":\"AQ==\"") != NULL);
  CHECK(strstr(all, "\"payload_b64\":\"AQI=\"") != NULL);
  CHECK(strstr(all, "\"payload_b64\":\"AQID\"") != NULL);
  CHECK(strstr(all, "\"payload_b64\":\"\"") != NULL);
  CHECK(strstr(all, "\"shard_id\":1}") != NULL);
  CHECK(strstr(all, "\"payload_b64\":\"AQ==\"") < strstr(all, "\"payload_b64\":\"AQID\""));
  char* doc = NULL;
  size_t len = 0;
  CHECK_EQ(vyx_mesh_recv_shard(b, 0, 10, &doc, &len), 0);
  CHECK_STR(doc, "[]");
  CHECK_EQ(len, 2);
  vyx_free_string(doc);
  CHECK_EQ(vyx_mesh_recv_shard(b, 999, 10, &doc, &len), 0);
  CHECK_STR(doc, "[]");
  vyx_free_string(doc);

  /* Five queued: a limit of 3 takes the oldest three, then the other two, then none. A NULL
   * out-parameter takes nothing. */
  const uint8_t* five[] = {one, one, one, one, one};
  const size_t lens[] = {1, 1, 1, 1, 1};
  CHECK_EQ(send_when_room(s1, five, lens, 5, a), 0);
  sleep_ms(200);
  CHECK_EQ(vyx_mesh_recv_shard(b, 1, 10, &doc, NULL), VYX_ERR_NULL);
  CHECK_EQ(vyx_mesh_recv_shard(b, 1, 0, &doc, &len), 0);
  CHECK_STR(doc, "[]");
  vyx_free_string(doc);
  CHECK_EQ(vyx_mesh_recv_shard(b, 1, 3, &doc, &len), 0);
  CHECK_EQ(count_events(doc), 3);
  vyx_free_string(doc);
  CHECK_EQ(take_events(b, 1, 2, all, sizeof all), 2);
  CHECK_EQ(vyx_mesh_recv_shard(b, 1, 3, &doc, &len), 0);
  CHECK_STR(doc, "[]");
  vyx_free_string(doc);

  /* Statistics by ids; null for a stream that is not open. */
  CHECK_EQ(vyx_mesh_stream_stats(a, peer, 1, &doc, &len), 0);
  CHECK(strncmp(doc, "{\"tx_seq\":", 10) == 0 && strstr(doc, "\"credit_grants_sent\":") != NULL);
  vyx_free_string(doc);
  CHECK_EQ(vyx_mesh_stream_stats(a, peer, 999, &doc, &len), 0);
  CHECK_STR(doc, "null");
  CHECK_EQ(len, 4);
  vyx_free_string(doc);

  /* Closing through one handle ends the stream for the other; the closed handle is gone. */
  CHECK_EQ(vyx_mesh_close_stream(s1), 0);
  CHECK_EQ(vyx_mesh_send(s2, p1, l1, 2, a), VYX_ERR_NOT_CONNECTED);
  CHECK_STR(vyx_last_error(), "not connected"); /* not the text of an earlier failure */
  CHECK_EQ(vyx_mesh_close_stream(s1), VYX_ERR_CLOSING);
  CHECK_EQ(vyx_mesh_send(s1, p1, l1, 2, a), VYX_ERR_CLOSING);
  vyx_mesh_stream_free(s1);
  vyx_mesh_stream_free(s2);
  vyx_mesh_stream_free(s2);
  vyx_mesh_stream_free(NULL);
  CHECK_EQ(vyx_mesh_close_stream(NULL), VYX_ERR_NULL);

  /* Many opens and frees reuse the emptied slots: a released handle stays refused. */
  VyxStreamHandle* first = NULL;
  CHECK_EQ(vyx_mesh_open_stream(a, peer, 7, NULL, &first), 0);
  vyx_mesh_stream_free(first);
  for (int i = 0; i < 1000; i++) {
    VyxStreamHandle* s = NULL;
    if (vyx_mesh_open_stream(a, peer, 7, NULL, &s) != 0) {
      CHECK(0);
      break;
    }
    CHECK(s != first);
    vyx_mesh_stream_free(s);
  }
  CHECK_EQ(vyx_mesh_send(first, p1, l1, 2, a), VYX_ERR_CLOSING);
}

/* ---- two pollers ---- */

typedef struct {
  VyxMeshHandle* node;
  char doc[8192];
} Poller;

static void* poll_once(void* arg) {
  Poller* p = arg;
  char* doc = NULL;
  size_t len = 0;
  if (vyx_mesh_recv_shard(p->node, 2, 10, &doc, &len) == 0) {
    snprintf(p->doc, sizeof p->doc, "%s", doc);
    vyx_free_string(doc);
  }
  return NULL;
}

static void concurrent_polls(VyxMeshHandle* a, VyxMeshHandle* b, uint64_t peer) {
  VyxStreamHandle* s = NULL;
  CHECK_EQ(vyx_mesh_open_stream(a, peer, 2, "{\"reliability\":\"reliable\"}", &s), 0);
  const uint8_t bytes[10] = {'0', '1', '2', '3', '4', '5', '6', '7', '8', '9'};
  const uint8_t* p[10];
  size_t l[10];
  for (int i = 0; i < 10; i++) {
    p[i] = bytes + i;
    l[i] = 1;
  }
  CHECK_EQ(vyx_mesh_send(s, p, l, 10, a), 0);
  /* Wait until all ten are queued: the statistics of the receiver's side count them. */
  for (int i = 0; i < 200; i++) {
    char* st = NULL;
    size_t len = 0;
    int done = vyx_mesh_stream_stats(b, vyx_mesh_node_id(a), 2, &st, &len) == 0 &&
               strstr(st, "\"inbound_pending\":10,") != NULL;
    vyx_free_string(st);
    if (done) break;
    sleep_ms(10);
  }
  sleep_ms(100);
  Poller p1 = {b, {0}}, p2 = {b, {0}};
  pthread_t t1, t2;
  pthread_create(&t1, NULL, poll_once, &p1);
  pthread_create(&t2, NULL, poll_once, &p2);
  pthread_join(t1, NULL);
  pthread_join(t2, NULL);
  CHECK_EQ(count_events(p1.doc) + count_events(p2.doc), 10);
  /* Each byte once: "MA==" is '0', ... "OQ==" is '9'. */
  const char* b64[10] = {"MA==", "MQ==", "Mg==", "Mw==", "NA==", "NQ==", "Ng==", "Nw==", "OA==", "OQ=="};
  for (int i = 0; i < 10; i++) {
    char want[32];
    snprintf(want, sizeof want, "\"%s\"", b64[i]);
    CHECK((strstr(p1.doc, want) != NULL) != (strstr(p2.doc, want) != NULL));
  }
  vyx_mesh_close_stream(s);
}

/* ---- releases racing a blocked send ---- */

typedef struct {
  VyxStreamHandle* stream;
  VyxMeshHandle* node;
  atomic_int done;
  int rc;
  char error[200]; /* the sender thread's vyx_last_error once its send returned */
} Blocked;

static const uint8_t kBig[1000];

static void* send_blocked(void* arg) {
  Blocked* b = arg;
  const uint8_t* p[] = {kBig};
  const size_t l[] = {sizeof kBig};
  b->rc = vyx_mesh_send_blocking(b->stream, p, l, 1, b->node);
  snprintf(b->error, sizeof b->error, "%s", vyx_last_error());
  atomic_store(&b->done, 1);
  return NULL;
}

typedef struct {
  VyxMeshHandle* node;
  atomic_int done;
} Freer;

static void* free_node(void* arg) {
  Freer* f = arg;
  vyx_mesh_free(f->node);
  atomic_store(&f->done, 1);
  return NULL;
}

static long now_ms(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1000L + ts.tv_nsec / 1000000L;
}

/* Fills a reliable stream until it finds no credit and gets none back for
 * 300 ms. While the receiver's shard holds few events the receiver gives credit back as packets
 * arrive, so an idle consumer holds the sender only once its shard has filled past that. */
static VyxStreamHandle* full_stream(VyxMeshHandle* a, uint64_t peer, uint64_t id) {
  VyxStreamHandle* s = NULL;
  if (vyx_mesh_open_stream(a, peer, id, "{\"reliability\":\"reliable\",\"window_bytes\":60000}", &s) != 0) return NULL;
  const uint8_t* p[] = {kBig};
  const size_t l[] = {sizeof kBig};
  long refused_since = 0;
  for (int i = 0; i < 40000; i++) {
    int rc = vyx_mesh_send(s, p, l, 1, a);
    if (rc == 0) {
      refused_since = 0;
      continue;
    }
    if (rc != VYX_ERR_BACKPRESSURE) break;
    if (refused_since == 0) refused_since = now_ms();
    if (now_ms() - refused_since >= 300) return s;
    sleep_ms(2);
  }
  fprintf(stderr, "stream %llu never filled\n", (unsigned long long)id);
  vyx_mesh_stream_free(s);
  return NULL;
}

/* Empties `shard` of the receiver, which gives the sender its credit back. */
static void drain_shard(VyxMeshHandle* b, uint16_t shard) {
  char* doc = NULL;
  size_t len = 0;
  if (vyx_mesh_recv_shard(b, shard, 1000000, &doc, &len) == 0) vyx_free_string(doc);
}

static void free_racing_send(void) {
  /* A free waits for the blocked call, and returns once it is out. */
  int pb = 0;
  VyxMeshHandle* a = mesh_node(NULL, NULL);
  VyxMeshHandle* b = mesh_node(NULL, &pb);
  CHECK(a && b && mesh_join(a, b, pb));
  uint64_t peer = vyx_mesh_node_id(b);
  VyxStreamHandle* s = full_stream(a, peer, 5);
  CHECK(s != NULL);
  if (s == NULL) return;
  Blocked blocked = {s, a, 0, -999, ""};
  pthread_t sender, freer;
  pthread_create(&sender, NULL, send_blocked, &blocked);
  sleep_ms(200);
  CHECK(!atomic_load(&blocked.done));
  Freer f = {a, 0};
  pthread_create(&freer, NULL, free_node, &f);
  sleep_ms(300);
  CHECK(!atomic_load(&f.done));
  CHECK_EQ(vyx_mesh_node_id(a), 0); /* closing: refused at once meanwhile */
  drain_shard(b, 1);                /* stream 5 lands on shard 1 */
  pthread_join(sender, NULL);
  pthread_join(freer, NULL);
  CHECK_EQ(blocked.rc, 0);
  vyx_mesh_stream_free(s);
  vyx_mesh_shutdown(b);
  vyx_mesh_free(b);

  /* A call still inside after 5 s: the free gives up and returns, the node keeps running,
   * and the call finishes normally later. */
  VyxMeshHandle* c = mesh_node(NULL, NULL);
  b = mesh_node(NULL, &pb);
  CHECK(c && b && mesh_join(c, b, pb));
  peer = vyx_mesh_node_id(b);
  s = full_stream(c, peer, 9);
  CHECK(s != NULL);
  if (s == NULL) return;
  Blocked late = {s, c, 0, -999, ""};
  pthread_create(&sender, NULL, send_blocked, &late);
  sleep_ms(100);
  long start = now_ms();
  vyx_mesh_free(c);
  long waited = now_ms() - start;
  CHECK(waited >= 4900 && waited < 8000);
  CHECK(!atomic_load(&late.done));
  drain_shard(b, 1); /* stream 9 lands on shard 1 as well */
  pthread_join(sender, NULL);
  CHECK_EQ(late.rc, 0);
  vyx_mesh_stream_free(s);
  vyx_mesh_shutdown(b);
  vyx_mesh_free(b);
}

/* The node shut down under a send that waits for credit: the send ends at once, and both the
 * code and vyx_last_error say the node went, not merely that the stream is unconnected. */
static void shutdown_racing_send(void) {
  int pb = 0;
  VyxMeshHandle* a = mesh_node(NULL, NULL);
  VyxMeshHandle* b = mesh_node(NULL, &pb);
  CHECK(a && b && mesh_join(a, b, pb));
  VyxStreamHandle* s = full_stream(a, vyx_mesh_node_id(b), 5);
  CHECK(s != NULL);
  if (s == NULL) return;
  Blocked blocked = {s, a, 0, -999, ""};
  pthread_t sender;
  pthread_create(&sender, NULL, send_blocked, &blocked);
  sleep_ms(200);
  CHECK(!atomic_load(&blocked.done));
  long start = now_ms();
  CHECK_EQ(vyx_mesh_shutdown(a), 0);
  pthread_join(sender, NULL);
  CHECK(now_ms() - start < 2500);
  CHECK_EQ(blocked.rc, VYX_ERR_NOT_CONNECTED);
  CHECK_STR(blocked.error, "not connected: MeshNode has been shut down");
  /* A send after the shutdown says the same. */
  const uint8_t* p[] = {kBig};
  const size_t l[] = {sizeof kBig};
  CHECK_EQ(vyx_mesh_send(s, p, l, 1, a), VYX_ERR_NOT_CONNECTED);
  CHECK_STR(vyx_last_error(), "not connected: MeshNode has been shut down");
  vyx_mesh_stream_free(s);
  vyx_mesh_free(a);
  vyx_mesh_shutdown(b);
  vyx_mesh_free(b);
}

/* ---- the largest payload ---- */

/* A payload of the largest size a message in pieces carries arrives whole; a byte more is
 * refused in the call naming the limit, nothing is sent, and the stream goes on. */
static void largest_payload(VyxMeshHandle* a, VyxMeshHandle* b, uint64_t peer) {
  enum { kLimit = 8 * 1024 * 1024 };
  VyxStreamHandle* s = NULL;
  CHECK_EQ(vyx_mesh_open_stream(a, peer, 5, "{\"reliability\":\"reliable\"}", &s), 0);
  uint8_t* big = malloc(kLimit + 1);
  CHECK(big != NULL);
  if (!s || !big) return;
  memset(big, 0x5a, kLimit + 1);
  const uint8_t* over[] = {big};
  const size_t over_len[] = {kLimit + 1};
  CHECK_EQ(vyx_mesh_send_blocking(s, over, over_len, 1, a), VYX_ERR_MESH);
  CHECK(strstr(vyx_last_error(), "8388609 bytes exceeds the 8388608-byte limit") != NULL);
  const size_t at_len[] = {kLimit};
  CHECK_EQ(vyx_mesh_send_blocking(s, over, at_len, 1, a), 0);
  const uint8_t small[] = {0x01};
  const uint8_t* after[] = {small};
  const size_t after_len[] = {1};
  CHECK_EQ(vyx_mesh_send_blocking(s, after, after_len, 1, a), 0);
  /* Stream 5 lands on shard 1: the 8 MiB event (11,184,812 base64 digits), then the small one. */
  int got = 0;
  size_t longest = 0;
  for (int round = 0; round < 500 && got < 2; round++) {
    char* doc = NULL;
    size_t len = 0;
    if (vyx_mesh_recv_shard(b, 1, 2, &doc, &len) != 0) break;
    const int n = count_events(doc);
    if (n > 0 && len > longest) longest = len;
    if (n == 0) sleep_ms(10);
    got += n;
    vyx_free_string(doc);
  }
  CHECK_EQ(got, 2);
  CHECK(longest > 11184812);
  vyx_mesh_stream_free(s);
  free(big);
}

int main(void) {
  int pb = 0;
  VyxMeshHandle* a = mesh_node(NULL, NULL);
  VyxMeshHandle* b = mesh_node(NULL, &pb);
  CHECK(a && b);
  if (!a || !b || !mesh_join(a, b, pb)) return finish("mesh_streams");
  uint64_t peer = vyx_mesh_node_id(b);
  open_documents(a, peer);
  sending(a, b, peer);
  largest_payload(a, b, peer);
  concurrent_polls(a, b, peer);
  vyx_mesh_shutdown(a);
  vyx_mesh_free(a);
  vyx_mesh_shutdown(b);
  vyx_mesh_free(b);
  free_racing_send();
  shutdown_racing_send();
  return finish("mesh_streams");
}
