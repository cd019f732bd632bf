/* The blob functions from C: the registry with file-system and callback adapters, publish and
 * resolve with their codes, what a callback's results become, the mesh blob adapter handle with
 * its overflow document, frees racing calls, and the rule that ends a process whose callback
 * blocks on the library. */
#include "c_support.h"

#include <dlfcn.h>
#include <pthread.h>
#include <stdint.h>

#include "vyx/vyx.h"

/* ---- a host store behind callbacks ---- */

typedef struct {
  uint8_t data[4096];
  size_t len;
  int have;
  int stores, fetches, frees;
  uint64_t last_size;
  char last_uri[128];
  int fetch_rc;          /* what fetch returns (0: the stored bytes) */
  int fetch_null_len;    /* with fetch_rc 0: hand back NULL with this length */
  int fetch_empty_ptr;   /* with fetch_rc 0: hand back a non-NULL pointer with length 0 */
  int held_value;        /* what exists writes */
  uint64_t range_start, range_end;
  int reenter;           /* fetch calls back into the library: one of the Reentry values */
} Host;

/* What a fetch callback calls. A function that waits ends the process with its family's line;
 * one that does not wait returns, also when it frees the handles the callback was given. */
#define REENTRY_PSK "abababababababababababababababababababababababababababababababab"
enum Reentry { kNoReentry, kBlobPublish, kMeshPublish, kTasksWait, kFreeOwners };
static VyxMeshHandle* g_reentry_mesh;
static VyxRezazHandle* g_reentry_logs;
static VyxRezazFileHandle* g_reentry_log;
static VyxTasksAdapterHandle* g_reentry_tasks;

static void reenter(int what) {
  uint8_t* o = NULL;
  char* text = NULL;
  size_t n = 0;
  uint64_t seq = 0;
  switch (what) {
    case kBlobPublish: vyx_blob_publish("c-reenter", "x", (const uint8_t*)"y", 1, &o, &n); break;
    case kMeshPublish: vyx_mesh_publish(g_reentry_mesh, "news", (const uint8_t*)"p", 1, NULL, &text, &n); break;
    case kTasksWait: vyx_tasks_wait_for_seq(g_reentry_tasks, 100, 1000); break;
    case kFreeOwners:
      CHECK_EQ(vyx_rezaz_file_append(g_reentry_log, (const uint8_t*)"e", 1, &seq), VYX_OK);
      vyx_rezaz_file_free(g_reentry_log);
      vyx_tasks_adapter_free(g_reentry_tasks);
      vyx_rezaz_free(g_reentry_logs);
      vyx_mesh_free(g_reentry_mesh);
      CHECK_EQ(vyx_blob_unregister_adapter("c-reenter"), VYX_BLOB_REGISTERED);
      break;
  }
}

static int32_t h_store(void* u, const char* uri, const uint8_t* hash, uint64_t size, const uint8_t* data, size_t len) {
  Host* h = u;
  (void)hash;
  h->stores++;
  h->last_size = size;
  snprintf(h->last_uri, sizeof h->last_uri, "%s", uri);
  if (len > sizeof h->data) return -7;
  memcpy(h->data, data, len);
  h->len = len;
  h->have = 1;
  return 0;
}

static int32_t h_fetch(void* u, const char* uri, const uint8_t* hash, uint64_t size, uint8_t** out, size_t* out_len) {
  Host* h = u;
  (void)uri;
  (void)hash;
  (void)size;
  h->fetches++;
  if (h->reenter) {
    reenter(h->reenter);
    *out = NULL;
    *out_len = 0;
    return 0;
  }
  if (h->fetch_rc != 0) return h->fetch_rc;
  if (h->fetch_null_len) {
    *out = NULL;
    *out_len = (size_t)h->fetch_null_len;
    return 0;
  }
  *out = malloc(h->len + 1);
  memcpy(*out, h->data, h->len);
  *out_len = h->fetch_empty_ptr ? 0 : h->len;
  return 0;
}

static int32_t h_fetch_range(void* u, const char* uri, const uint8_t* hash, uint64_t size, uint64_t start, uint64_t end,
                             uint8_t** out, size_t* out_len) {
  Host* h = u;
  (void)uri;
  (void)hash;
  (void)size;
  h->range_start = start;
  h->range_end = end;
  *out = NULL;
  *out_len = 0;
  return 0;
}

static int32_t h_exists(void* u, const char* uri, const uint8_t* hash, uint64_t size, int32_t* held) {
  Host* h = u;
  (void)uri;
  (void)hash;
  (void)size;
  *held = h->held_value;
  return 0;
}

static void h_free(void* u, uint8_t* p, size_t len) {
  Host* h = u;
  (void)len;
  h->frees++;
  free(p);
}

static const VyxBlobCallbacks kHostCallbacks = {h_store, h_fetch, h_fetch_range, h_exists, h_free};

static void test_registry_and_codes(void) {
  Host host = {0};
  CHECK_EQ(vyx_blob_register_callback_adapter(NULL, NULL, NULL), VYX_ERR_NULL);
  VyxBlobCallbacks missing = kHostCallbacks;
  missing.free_buffer = NULL;
  CHECK_EQ(vyx_blob_register_callback_adapter("c-missing", &missing, &host), VYX_ERR_BLOB_BACKEND);
  CHECK_EQ(vyx_blob_adapter_registered("c-missing"), 0);
  CHECK_EQ(vyx_blob_adapter_registered(NULL), VYX_ERR_NOT_UTF8);
  CHECK_EQ(vyx_blob_adapter_registered("\xff"), VYX_ERR_NOT_UTF8);

  CHECK_EQ(vyx_blob_register_callback_adapter("c-host", &kHostCallbacks, &host), VYX_OK);
  CHECK_EQ(vyx_blob_register_fs_adapter("c-host", "/nonexistent"), VYX_ERR_BLOB_ID_TAKEN);
  CHECK_EQ(vyx_blob_adapter_registered("c-host"), VYX_BLOB_REGISTERED);

  uint8_t* out = (uint8_t*)1;
  size_t out_len = 9;
  /* A NULL out pointer decides before anything else, even with every other argument invalid. */
  CHECK_EQ(vyx_blob_publish(NULL, NULL, NULL, 3, NULL, &out_len), VYX_ERR_NULL);
  CHECK_EQ(vyx_blob_publish("c-host", "u", NULL, 3, &out, &out_len), VYX_ERR_NULL);
  CHECK(out == NULL && out_len == 0);
  CHECK_EQ(vyx_blob_publish("c-host", "\xc3", (const uint8_t*)"x", 1, &out, &out_len), VYX_ERR_NOT_UTF8);
  CHECK_EQ(vyx_blob_publish("c-host", "u", (const uint8_t*)"x", (size_t)1 << 63, &out, &out_len), VYX_ERR_INVALID);
  CHECK_EQ(vyx_blob_publish("c-absent", "u", (const uint8_t*)"x", 1, &out, &out_len), VYX_ERR_BLOB_NO_ADAPTER);
  CHECK_EQ(vyx_blob_resolve("c-absent", (const uint8_t*)"x", 1, &out, &out_len), VYX_ERR_BLOB_NO_ADAPTER);

  /* Publish: one store with the payload's length as declared size and the URI as given; the
   * reference is the Small wire form. Any URI passes a callback adapter. */
  const char* payload = "hello blob";
  CHECK_EQ(vyx_blob_publish("c-host", "", (const uint8_t*)payload, strlen(payload), &out, &out_len), VYX_OK);
  CHECK_EQ(out_len, 45);
  CHECK(out != NULL && memcmp(out, "\xb0\xb1\xb2\xb3\x01", 5) == 0);
  CHECK_EQ(host.stores, 1);
  CHECK_EQ(host.last_size, strlen(payload));
  uint8_t ref[64];
  size_t ref_len = out_len;
  memcpy(ref, out, ref_len);
  vyx_blob_free_buffer(out, out_len);

  CHECK_EQ(vyx_blob_resolve("c-host", ref, ref_len, &out, &out_len), VYX_OK);
  CHECK(out_len == strlen(payload) && memcmp(out, payload, out_len) == 0);
  CHECK_EQ(host.frees, 1);
  vyx_transport_free_buffer(out, out_len);

  /* Inline bytes come back unchanged; the bare magic does not decode; empty input is empty. */
  CHECK_EQ(vyx_blob_resolve("c-host", (const uint8_t*)"plain", 5, &out, &out_len), VYX_OK);
  CHECK(out_len == 5 && memcmp(out, "plain", 5) == 0);
  vyx_free_bytes(out, out_len);
  CHECK_EQ(vyx_blob_resolve("c-host", (const uint8_t*)"\xb0\xb1\xb2\xb3", 4, &out, &out_len), VYX_ERR_BLOB_DECODE);
  CHECK_EQ(vyx_blob_resolve("c-host", NULL, 0, &out, &out_len), VYX_OK);
  CHECK(out == NULL && out_len == 0);

  /* The three release functions are one function exported under three names. */
  void* self = dlopen(NULL, RTLD_NOW);
  CHECK(self != NULL);
  void* one = dlsym(self, "vyx_free_bytes");
  CHECK(one != NULL);
  CHECK(dlsym(self, "vyx_blob_free_buffer") == one);
  CHECK(dlsym(self, "vyx_transport_free_buffer") == one);
  dlclose(self);

  /* What the host's fetch results become. */
  struct {
    int rc, null_len, empty_ptr;
    int32_t expected;
    int frees;
  } cases[] = {
      {-113, 0, 0, VYX_ERR_BLOB_NOT_FOUND, 0},
      {-114, 0, 0, VYX_ERR_BLOB_BACKEND, 0},
      {7, 0, 0, VYX_ERR_BLOB_BACKEND, 0},
      {-116, 0, 0, VYX_ERR_BLOB_SCHEME, 0},
      {0, 5, 0, VYX_ERR_BLOB_BACKEND, 0},         /* NULL with a length */
      {0, 0, 1, VYX_ERR_BLOB_HASH_MISMATCH, 1},   /* empty content, still handed back */
  };
  for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
    host.fetch_rc = cases[i].rc;
    host.fetch_null_len = cases[i].null_len;
    host.fetch_empty_ptr = cases[i].empty_ptr;
    const int frees = host.frees;
    out = NULL;
    CHECK_EQ(vyx_blob_resolve("c-host", ref, ref_len, &out, &out_len), cases[i].expected);
    CHECK_EQ(host.frees - frees, cases[i].frees);
    CHECK(out == NULL && out_len == 0);
  }
  host.fetch_rc = host.fetch_null_len = host.fetch_empty_ptr = 0;

  /* Bytes the host changed fail the resolve's own check. */
  host.data[0] ^= 1;
  CHECK_EQ(vyx_blob_resolve("c-host", ref, ref_len, &out, &out_len), VYX_ERR_BLOB_HASH_MISMATCH);
  host.data[0] ^= 1;

  CHECK_EQ(vyx_blob_unregister_adapter("c-host"), 1);
  CHECK_EQ(vyx_blob_unregister_adapter("c-host"), 0);
  CHECK_EQ(vyx_blob_resolve("c-host", ref, ref_len, &out, &out_len), VYX_ERR_BLOB_NO_ADAPTER);
  vyx_blob_free_buffer(NULL, 5);
  vyx_blob_free_buffer((uint8_t*)&host, 0);
}

static void test_filesystem_adapter(void) {
  char dir[] = "/tmp/vyx-blobs-XXXXXX";
  CHECK(mkdtemp(dir) != NULL);
  char root[256];
  snprintf(root, sizeof root, "%s/store", dir);
  CHECK_EQ(vyx_blob_register_fs_adapter("c-fs", root), VYX_OK);
  uint8_t* out = NULL;
  size_t out_len = 0;
  const char* refused[] = {"mem://a", "FILE:///a", "no-colon"};
  for (size_t i = 0; i < 3; ++i) {
    CHECK_EQ(vyx_blob_publish("c-fs", refused[i], (const uint8_t*)"x", 1, &out, &out_len), VYX_ERR_BLOB_SCHEME);
  }
  CHECK(access(root, F_OK) != 0); /* nothing touched the disk */
  CHECK_EQ(vyx_blob_publish("c-fs", "file:///a", NULL, 0, &out, &out_len), VYX_OK);
  uint8_t ref[64];
  size_t ref_len = out_len;
  memcpy(ref, out, out_len);
  vyx_blob_free_buffer(out, out_len);
  CHECK_EQ(vyx_blob_resolve("c-fs", ref, ref_len, &out, &out_len), VYX_OK);
  CHECK(out == NULL && out_len == 0);
  CHECK_EQ(vyx_blob_unregister_adapter("c-fs"), 1);
  char cmd[300];
  snprintf(cmd, sizeof cmd, "rm -rf %s", dir);
  CHECK_EQ(system(cmd), 0);
}

/* ---- the mesh blob adapter ---- */

#define DEFAULT_DOC \
  "{\"enabled\":false,\"high_water_ratio\":0.85,\"low_water_ratio\":0.7,\"max_pushes_per_tick\":16," \
  "\"scope\":\"mesh\",\"tick_interval_ms\":30000}"

static void check_doc(VyxMeshBlobAdapterHandle* a, const char* expected) {
  char* doc = vyx_mesh_blob_adapter_overflow_config(a);
  CHECK_STR(doc, expected);
  vyx_free_string(doc);
}

static void test_overflow_documents(VyxRezazHandle* rz) {
  VyxMeshBlobAdapterHandle* a = vyx_mesh_blob_adapter_new(rz, "c-mesh", 0, NULL);
  CHECK(a != NULL);
  check_doc(a, DEFAULT_DOC);
  CHECK_EQ(vyx_mesh_blob_adapter_overflow_enabled(a), 0);
  CHECK_EQ(vyx_mesh_blob_adapter_overflow_active(a), 0);
  VyxMeshBlobAdapterHandle* empty = vyx_mesh_blob_adapter_new(rz, "", 0, "");
  check_doc(empty, DEFAULT_DOC);
  vyx_mesh_blob_adapter_free(empty);
  VyxMeshBlobAdapterHandle* zone = vyx_mesh_blob_adapter_new(rz, "z", 0, "{\"enabled\":true,\"scope\":\"ZONE\"}");
  check_doc(zone,
            "{\"enabled\":true,\"high_water_ratio\":0.85,\"low_water_ratio\":0.7,\"max_pushes_per_tick\":16,"
            "\"scope\":\"zone\",\"tick_interval_ms\":30000}");
  vyx_mesh_blob_adapter_free(zone);
  CHECK(vyx_mesh_blob_adapter_new(rz, "bad", 0, "[1]") == NULL);
  CHECK(vyx_mesh_blob_adapter_new(NULL, "x", 0, NULL) == NULL);

  const char* refused[] = {"{\"scope\":\"galaxy\"}", "{\"enabled\":null}", "{\"enabled\":true,\"enabled\":false}",
                           "   ", "{}x", "[1,2,3,4,5,6,7]", "{\"scope\":\" mesh\"}", "{\"max_pushes_per_tick\":-1}",
                           "{\"tick_interval_ms\":1.5}", "\"mesh\"", "null"};
  CHECK_EQ(vyx_mesh_blob_adapter_set_overflow_config(a, "{\"enabled\":true,\"max_pushes_per_tick\":4}"), VYX_OK);
  char* before = vyx_mesh_blob_adapter_overflow_config(a);
  for (size_t i = 0; i < sizeof refused / sizeof refused[0]; ++i) {
    CHECK_EQ(vyx_mesh_blob_adapter_set_overflow_config(a, refused[i]), VYX_ERR_INVALID);
    check_doc(a, before);
  }
  CHECK_EQ(vyx_mesh_blob_adapter_set_overflow_config(a, "\xff"), VYX_ERR_NOT_UTF8);
  /* A round trip through the writer reproduces the settings. */
  CHECK_EQ(vyx_mesh_blob_adapter_set_overflow_config(a, before), VYX_OK);
  check_doc(a, before);
  vyx_free_string(before);

  CHECK_EQ(vyx_mesh_blob_adapter_set_overflow_config(a, "{\"other\":[1,{}],\"low_water_ratio\":0.9,"
                                                        "\"high_water_ratio\":0.5}"), VYX_OK);
  check_doc(a, "{\"enabled\":false,\"high_water_ratio\":0.5,\"low_water_ratio\":0.9,\"max_pushes_per_tick\":16,"
               "\"scope\":\"mesh\",\"tick_interval_ms\":30000}");
  CHECK_EQ(vyx_mesh_blob_adapter_set_overflow_enabled(a, 1), VYX_OK);
  CHECK_EQ(vyx_mesh_blob_adapter_overflow_enabled(a), 1);
  CHECK_EQ(vyx_mesh_blob_adapter_set_overflow_config(a, "{}"), VYX_OK);
  CHECK_EQ(vyx_mesh_blob_adapter_overflow_enabled(a), 0);
  CHECK_EQ(vyx_mesh_blob_adapter_set_overflow_config(a, "[true]"), VYX_OK);
  check_doc(a, "{\"enabled\":true,\"high_water_ratio\":0.85,\"low_water_ratio\":0.7,\"max_pushes_per_tick\":16,"
               "\"scope\":\"mesh\",\"tick_interval_ms\":30000}");
  CHECK_EQ(vyx_mesh_blob_adapter_set_overflow_config(a, ""), VYX_OK);
  check_doc(a, DEFAULT_DOC);

  /* Random documents never do more than refuse. */
  srand(11);
  const char alphabet[] = "{}[]\":,0123456789.-eEtruefalsnl scopemhwig_";
  for (int i = 0; i < 4000; ++i) {
    char doc[40];
    const int n = rand() % 39;
    for (int j = 0; j < n; ++j) doc[j] = alphabet[rand() % (int)(sizeof alphabet - 1)];
    doc[n] = 0;
    const int32_t rc = vyx_mesh_blob_adapter_set_overflow_config(a, doc);
    CHECK(rc == VYX_OK || rc == VYX_ERR_INVALID);
  }
  vyx_mesh_blob_adapter_free(a);
}

static void test_store_fetch_and_free(VyxRezazHandle* rz) {
  /* A reference with the right hash, made by publishing through a callback adapter. */
  Host host = {0};
  CHECK_EQ(vyx_blob_register_callback_adapter("c-ref", &kHostCallbacks, &host), VYX_OK);
  uint8_t* ref = NULL;
  size_t ref_len = 0;
  CHECK_EQ(vyx_blob_publish("c-ref", "mesh://c", (const uint8_t*)"mesh bytes", 10, &ref, &ref_len), VYX_OK);
  vyx_blob_unregister_adapter("c-ref");

  VyxMeshBlobAdapterHandle* a = vyx_mesh_blob_adapter_new(rz, "c-store", 0, NULL);
  VyxMeshBlobAdapterHandle* b = vyx_mesh_blob_adapter_new(rz, "c-store", 0, NULL);
  int32_t held = -1;
  CHECK_EQ(vyx_mesh_blob_adapter_exists(a, ref, ref_len, &held), VYX_OK);
  CHECK_EQ(held, 0);
  CHECK_EQ(vyx_mesh_blob_adapter_store(a, ref, ref_len, (const uint8_t*)"mesh bytes", 10), VYX_OK);
  CHECK_EQ(vyx_mesh_blob_adapter_store(a, ref, ref_len, (const uint8_t*)"mesh bytez", 10), VYX_ERR_BLOB_HASH_MISMATCH);
  CHECK_EQ(vyx_mesh_blob_adapter_store(a, ref, ref_len, NULL, 10), VYX_ERR_BLOB_BACKEND); /* empty data, size 10 */
  /* The other adapter on the same manager sees the chunk. */
  CHECK_EQ(vyx_mesh_blob_adapter_exists(b, ref, ref_len, &held), VYX_OK);
  CHECK_EQ(held, 1);
  uint8_t* out = (uint8_t*)1;
  size_t out_len = 7;
  CHECK_EQ(vyx_mesh_blob_adapter_fetch(b, ref, ref_len, &out, &out_len), VYX_OK);
  CHECK(out_len == 10 && memcmp(out, "mesh bytes", 10) == 0);
  vyx_blob_free_buffer(out, out_len);
  CHECK_EQ(vyx_mesh_blob_adapter_fetch(a, (const uint8_t*)"junk", 4, &out, &out_len), VYX_ERR_BLOB_DECODE);
  CHECK_EQ(vyx_mesh_blob_adapter_store(a, (const uint8_t*)"junk", 4, NULL, 0), VYX_ERR_BLOB_DECODE);
  CHECK_EQ(vyx_mesh_blob_adapter_exists(a, (const uint8_t*)"junk", 4, &held), VYX_ERR_BLOB_DECODE);
  CHECK_EQ(vyx_mesh_blob_adapter_fetch(a, ref, (size_t)1 << 63, &out, &out_len), VYX_ERR_INVALID);
  char* text = vyx_mesh_blob_adapter_prometheus_text(a);
  CHECK(text != NULL && strstr(text, "adapter=\"c-store\"") != NULL);
  vyx_free_string(text);

  vyx_mesh_blob_adapter_free(a);
  vyx_mesh_blob_adapter_free(a); /* a second free returns at once */
  CHECK_EQ(vyx_mesh_blob_adapter_exists(a, ref, ref_len, &held), VYX_ERR_NULL);
  CHECK_EQ(vyx_mesh_blob_adapter_store(a, ref, ref_len, NULL, 0), VYX_ERR_NULL);
  CHECK_EQ(vyx_mesh_blob_adapter_overflow_enabled(a), VYX_ERR_NULL);
  CHECK_EQ(vyx_mesh_blob_adapter_set_overflow_config(a, "{bad"), VYX_ERR_INVALID); /* read before the gate */
  CHECK(vyx_mesh_blob_adapter_overflow_config(a) == NULL);
  CHECK(vyx_mesh_blob_adapter_prometheus_text(a) == NULL);
  vyx_mesh_blob_adapter_free(b);
  vyx_blob_free_buffer(ref, ref_len);
}

/* Frees racing calls on other threads: every call either works or is refused, and nothing reads
 * released memory (run under the sanitizers). */
typedef struct {
  VyxMeshBlobAdapterHandle* a;
  const uint8_t* ref;
  size_t ref_len;
  int refused;
} Racer;

static void* race(void* arg) {
  Racer* r = arg;
  for (int i = 0; i < 2000; ++i) {
    int32_t held = 0;
    if (vyx_mesh_blob_adapter_exists(r->a, r->ref, r->ref_len, &held) == VYX_ERR_NULL) r->refused++;
    char* doc = vyx_mesh_blob_adapter_overflow_config(r->a);
    vyx_free_string(doc);
    (void)vyx_mesh_blob_adapter_overflow_active(r->a);
  }
  return NULL;
}

static void test_free_races_calls(VyxRezazHandle* rz) {
  static const uint8_t small[45] = {0xb0, 0xb1, 0xb2, 0xb3, 0x01};
  for (int round = 0; round < 5; ++round) {
    VyxMeshBlobAdapterHandle* a = vyx_mesh_blob_adapter_new(rz, "c-race", 0, NULL);
    Racer racers[4];
    pthread_t threads[4];
    for (int i = 0; i < 4; ++i) {
      racers[i] = (Racer){a, small, sizeof small, 0};
      pthread_create(&threads[i], NULL, race, &racers[i]);
    }
    sleep_ms(2 + round);
    vyx_mesh_blob_adapter_free(a);
    for (int i = 0; i < 4; ++i) pthread_join(threads[i], NULL);
    int32_t held = 0;
    CHECK_EQ(vyx_mesh_blob_adapter_exists(a, small, sizeof small, &held), VYX_ERR_NULL);
  }
}

/* A callback that blocks on the library ends the process with the runtime rule's line. */
/* Runs a resolve whose fetch callback does `what` in a child; its exit status and what it wrote
 * to standard error. */
static int resolve_reentering(int what, char* err, size_t cap) {
  int fds[2];
  CHECK_EQ(pipe(fds), 0);
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(fds[1], 2);
    close(fds[0]);
    g_failures = 0; /* the child's own checks */
    static Host host = {0};
    host.reenter = what;
    CHECK_EQ(vyx_mesh_new("{\"bind_addr\":\"127.0.0.1:0\",\"psk_hex\":\"" REENTRY_PSK "\"}", &g_reentry_mesh), VYX_OK);
    g_reentry_logs = vyx_rezaz_new(NULL);
    CHECK_EQ(vyx_rezaz_open_file(g_reentry_logs, "log", NULL, &g_reentry_log), VYX_OK);
    CHECK_EQ(vyx_tasks_adapter_open(g_reentry_logs, 7, 0, &g_reentry_tasks), VYX_OK);
    vyx_blob_register_callback_adapter("c-reenter", &kHostCallbacks, &host);
    uint8_t* out = NULL;
    size_t n = 0;
    vyx_blob_resolve("c-reenter", (const uint8_t*)"\xb0\xb1\xb2\xb3\x01" "0123456789abcdef0123456789abcdef" "\0\0\0\0\0\0\0\0",
                     45, &out, &n);
    _exit(g_failures == 0 ? 0 : 1);
  }
  close(fds[1]);
  size_t got = 0;
  ssize_t r;
  while (got < cap - 1 && (r = read(fds[0], err + got, cap - 1 - got)) > 0) got += (size_t)r;
  err[got] = 0;
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  return status;
}

static void test_callback_reentry(void) {
  static const struct {
    const char* name;
    int what;
    const char* fatal; /* the line's start; NULL: the callback returns and the process goes on */
  } kCases[] = {
      {"a blob publish", kBlobPublish, "FATAL: blob FFI called from inside a "},
      {"a mesh publish", kMeshPublish, "FATAL: mesh FFI called from inside a "},
      {"a task model's wait", kTasksWait, "FATAL: zuzove FFI called from inside a "},
      {"an append, then the frees of its log, model, node and adapter", kFreeOwners, NULL},
  };
  for (size_t i = 0; i < sizeof kCases / sizeof kCases[0]; ++i) {
    char err[512];
    const int status = resolve_reentering(kCases[i].what, err, sizeof err);
    const int ok = kCases[i].fatal != NULL
                       ? WIFSIGNALED(status) && WTERMSIG(status) == SIGABRT &&
                             strncmp(err, kCases[i].fatal, strlen(kCases[i].fatal)) == 0 &&
                             strstr(err, " runtime context; aborting") != NULL
                       : WIFEXITED(status) && WEXITSTATUS(status) == 0;
    if (!ok) fprintf(stderr, "callback reentry, %s: status %d, stderr \"%s\"\n", kCases[i].name, status, err);
    CHECK(ok);
  }
}

int main(void) {
  test_callback_reentry(); /* forks: first, before any runtime has threads */
  test_registry_and_codes();
  test_filesystem_adapter();
  VyxRezazHandle* rz = vyx_rezaz_new(NULL);
  test_overflow_documents(rz);
  test_store_fetch_and_free(rz);
  test_free_races_calls(rz);
  vyx_rezaz_free(rz);
  return finish("blobs");
}
