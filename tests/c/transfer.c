/* Blob transfer and directories from C between two nodes on loopback: serving, fetching from a
 * named and a discovered peer, storing a tree, reading its manifest as JSON and rebuilding it,
 * the transfer codes with vyx_last_error's text, a forged manifest token that declares far more
 * than any peer sends, and a holder process killed while a fetch waits on it. */
#include "mesh_support.h"

#include <sys/stat.h>

/* A store whose only job is to let publish compute a reference. */
static int32_t s_store(void* u, const char* uri, const uint8_t* h, uint64_t n, const uint8_t* d, size_t l) {
  (void)u, (void)uri, (void)h, (void)n, (void)d, (void)l;
  return 0;
}
static int32_t s_fetch(void* u, const char* uri, const uint8_t* h, uint64_t n, uint8_t** o, size_t* l) {
  (void)u, (void)uri, (void)h, (void)n, (void)o, (void)l;
  return -113;
}
static int32_t s_range(void* u, const char* uri, const uint8_t* h, uint64_t n, uint64_t a, uint64_t b, uint8_t** o,
                       size_t* l) {
  (void)u, (void)uri, (void)h, (void)n, (void)a, (void)b, (void)o, (void)l;
  return -113;
}
static int32_t s_exists(void* u, const char* uri, const uint8_t* h, uint64_t n, int32_t* o) {
  (void)u, (void)uri, (void)h, (void)n;
  *o = 0;
  return 0;
}
static void s_free(void* u, uint8_t* p, size_t l) {
  (void)u, (void)p, (void)l;
}

/* The encoded Small reference of `data` (45 bytes plus the URI). */
static size_t small_ref(const char* uri, const uint8_t* data, size_t len, uint8_t* out) {
  static int registered = 0;
  if (!registered) {
    static const VyxBlobCallbacks cb = {s_store, s_fetch, s_range, s_exists, s_free};
    vyx_blob_register_callback_adapter("xfer-ref", &cb, NULL);
    registered = 1;
  }
  uint8_t* ref = NULL;
  size_t n = 0;
  if (vyx_blob_publish("xfer-ref", uri, data, len, &ref, &n) != 0) return 0;
  memcpy(out, ref, n);
  vyx_blob_free_buffer(ref, n);
  return n;
}

static void write_file(const char* path, const char* text) {
  FILE* f = fopen(path, "wb");
  fputs(text, f);
  fclose(f);
}

/* VmPeak of this process in KiB. */
static long vm_peak_kib(void) {
  FILE* f = fopen("/proc/self/status", "r");
  char line[256];
  long kib = -1;
  while (f && fgets(line, sizeof line, f)) {
    if (strncmp(line, "VmPeak:", 7) == 0) kib = strtol(line + 7, NULL, 10);
  }
  if (f) fclose(f);
  return kib;
}

/* A Manifest token of `chunks` chunks of 4 MiB under hashes nobody holds: it declares
 * chunks * 4 MiB. */
static uint8_t* forged_manifest(size_t chunks, size_t* out_len) {
  uint8_t* p = malloc(16 + chunks * 36);
  size_t n = 0;
  memcpy(p, "\xb0\xb1\xb2\xb3\x02", 5);
  n = 5;
  p[n++] = 1;   /* body format */
  p[n++] = 1;   /* uri length */
  p[n++] = 'f'; /* uri */
  p[n++] = 0;   /* Replicated */
  size_t c = chunks;
  do { /* count varint */
    p[n++] = (uint8_t)((c & 0x7f) | (c > 0x7f ? 0x80 : 0));
    c >>= 7;
  } while (c);
  for (size_t i = 0; i < chunks; ++i) {
    memset(p + n, 0x5a, 32);
    memcpy(p + n, &i, sizeof i);
    n += 32;
    memcpy(p + n, "\x80\x80\x80\x02", 4); /* 4194304 */
    n += 4;
  }
  uint64_t total = (uint64_t)chunks << 22;
  do {
    p[n++] = (uint8_t)((total & 0x7f) | (total > 0x7f ? 0x80 : 0));
    total >>= 7;
  } while (total);
  *out_len = n;
  return p;
}

/* ---- a holder in a process of its own ---- */

#define HOLDER_BYTES (4u << 20)

static uint8_t* holder_content(void) {
  uint8_t* d = malloc(HOLDER_BYTES);
  for (size_t i = 0; i < HOLDER_BYTES; i++) d[i] = (uint8_t)(i * 7 + i / 4099);
  return d;
}

/* The holder's side (this program run as `holder <fetcher's node id> <port>`): prints its key
 * and node id, accepts the fetcher, serves the content and waits for its input to close. */
static int run_holder(uint64_t fetcher, int port) {
  char doc[256];
  snprintf(doc, sizeof doc, "{\"bind_addr\":\"127.0.0.1:%d\",\"psk_hex\":\"" MESH_PSK "\"}", port);
  VyxMeshHandle* h = NULL;
  char* key = NULL;
  size_t key_len = 0;
  if (vyx_mesh_new(doc, &h) != 0 || vyx_mesh_public_key_hex(h, &key, &key_len) != 0) return 1;
  printf("%s %llu\n", key, (unsigned long long)vyx_mesh_node_id(h));
  fflush(stdout);
  char* addr = NULL;
  size_t addr_len = 0;
  if (vyx_mesh_accept(h, fetcher, &addr, &addr_len) != 0 || vyx_mesh_start(h) != 0) return 1;
  VyxMeshBlobAdapterHandle* store = vyx_mesh_blob_adapter_new(vyx_rezaz_new(NULL), "held", 0, NULL);
  uint8_t* content = holder_content();
  uint8_t ref[128];
  const size_t ref_len = small_ref("mesh://held", content, HOLDER_BYTES, ref);
  if (vyx_mesh_blob_adapter_store(store, ref, ref_len, content, HOLDER_BYTES) != 0) return 1;
  if (vyx_serve_blob_transfer(h, store) != 0) return 1;
  puts("serving");
  fflush(stdout);
  char line[16];
  while (fgets(line, sizeof line, stdin) != NULL) {
  }
  return 0;
}

typedef struct {
  VyxMeshHandle* node;
  uint64_t holder;
  const uint8_t* hash;
  int rc;
  char error[512];
} FetchJob;

static void* fetch_job(void* arg) {
  FetchJob* j = arg;
  uint8_t* out = NULL;
  size_t out_len = 0;
  j->rc = vyx_fetch_blob(j->node, j->holder, j->hash, &out, &out_len);
  snprintf(j->error, sizeof j->error, "%s", vyx_last_error());
  vyx_transport_free_buffer(out, out_len);
  return NULL;
}

/* A fetch whose holder process is killed while it waits: the code, and vyx_last_error naming
 * the holder's fate, within the reply time-out. The holder is stopped first, so that the kill
 * lands with the request out and nothing of the reply back. */
static void holder_killed_mid_fetch(void) {
  int port = 0;
  VyxMeshHandle* a = mesh_node(NULL, &port);
  CHECK(a != NULL);
  if (a == NULL) return;
  FILE *to = NULL, *in = NULL;
  uint64_t holder = 0;
  const pid_t child = serving_peer(a, "c_transfer", "holder", &to, &in, &holder);
  CHECK(child > 0);
  if (child <= 0) return;
  VyxRezazHandle* rz = vyx_rezaz_new(NULL);
  VyxMeshBlobAdapterHandle* store = vyx_mesh_blob_adapter_new(rz, "fetcher", 0, NULL);
  CHECK_EQ(vyx_serve_blob_transfer(a, store), VYX_OK);

  uint8_t* content = holder_content();
  uint8_t ref[128];
  small_ref("mesh://held", content, HOLDER_BYTES, ref);
  FetchJob job = {a, holder, ref + 5, -999, ""};
  fetch_job(&job);
  CHECK_EQ(job.rc, VYX_OK); /* served while it runs */

  stop_child(child);
  pthread_t t;
  pthread_create(&t, NULL, fetch_job, &job);
  sleep_ms(300);
  kill(child, SIGKILL);
  const long started = (long)time(NULL);
  pthread_join(t, NULL);
  const long took = (long)time(NULL) - started;
  /* The code and the text say it was the holder that failed, not the content that was missing. */
  CHECK_EQ(job.rc, VYX_ERR_XFER_OTHER);
  CHECK(took < 30);
  if (strstr(job.error, "lost holder") == NULL || strstr(job.error, "declared failed") == NULL) {
    fprintf(stderr, "a killed holder's fetch failed with \"%s\"\n", job.error);
    g_failures++;
  }
  CHECK(strstr(job.error, "mesh://") != NULL);

  waitpid(child, NULL, 0);
  fclose(in);
  fclose(to);
  free(content);
  vyx_mesh_blob_adapter_free(store);
  vyx_rezaz_free(rz);
  vyx_mesh_free(a);
}

int main(int argc, char** argv) {
  if (argc == 4 && strcmp(argv[1], "holder") == 0) return run_holder(strtoull(argv[2], NULL, 10), atoi(argv[3]));
  int pa = 0, pb = 0;
  VyxMeshHandle* a = mesh_node(NULL, &pa);
  VyxMeshHandle* b = mesh_node(NULL, &pb);
  CHECK(a && b);
  if (!a || !b || !mesh_join(a, b, pb)) return finish("transfer");
  const uint64_t id_a = vyx_mesh_node_id(a);
  VyxRezazHandle* rz_a = vyx_rezaz_new(NULL);
  VyxRezazHandle* rz_b = vyx_rezaz_new(NULL);
  VyxMeshBlobAdapterHandle* store_a = vyx_mesh_blob_adapter_new(rz_a, "xa", 0, NULL);
  VyxMeshBlobAdapterHandle* store_b = vyx_mesh_blob_adapter_new(rz_b, "xb", 0, NULL);

  const char* content = "content served over the mesh";
  uint8_t ref[128];
  const size_t ref_len = small_ref("mesh://c", (const uint8_t*)content, strlen(content), ref);
  CHECK(ref_len == 45 + 8);
  const uint8_t* hash = ref + 5;
  CHECK_EQ(vyx_mesh_blob_adapter_store(store_a, ref, ref_len, (const uint8_t*)content, strlen(content)), VYX_OK);

  uint8_t* out = (uint8_t*)1;
  size_t out_len = 3;
  /* NULL arguments leave the out parameters alone. */
  CHECK_EQ(vyx_fetch_blob(b, id_a, NULL, &out, &out_len), VYX_ERR_XFER_NULL);
  CHECK(out == (uint8_t*)1 && out_len == 3);
  CHECK_EQ(vyx_serve_blob_transfer(NULL, store_a), VYX_ERR_XFER_NULL);
  /* Without an engine on the fetching node. */
  CHECK_EQ(vyx_fetch_blob(b, id_a, hash, &out, &out_len), VYX_ERR_XFER_NO_ENGINE);
  CHECK(out == NULL && out_len == 0);
  CHECK_EQ(vyx_fetch_blob_discovered(b, hash, &out, &out_len), VYX_ERR_XFER_NO_PEER);

  CHECK_EQ(vyx_serve_blob_transfer(a, store_a), VYX_OK);
  CHECK_EQ(vyx_serve_blob_transfer(b, store_b), VYX_OK);
  CHECK_EQ(vyx_fetch_blob(b, id_a, hash, &out, &out_len), VYX_OK);
  CHECK(out_len == strlen(content) && memcmp(out, content, out_len) == 0);
  vyx_transport_free_buffer(out, out_len);
  CHECK_EQ(vyx_fetch_blob_discovered(b, hash, &out, &out_len), VYX_OK);
  CHECK(out_len == strlen(content));
  vyx_transport_free_buffer(out, out_len);
  uint8_t nobody[32];
  memset(nobody, 7, sizeof nobody);
  CHECK_EQ(vyx_fetch_blob(b, id_a, nobody, &out, &out_len), VYX_ERR_XFER_NOT_FOUND);
  CHECK(strstr(vyx_last_error(), "holder NotFound") != NULL);
  CHECK_EQ(vyx_fetch_blob(b, 12345, hash, &out, &out_len), VYX_ERR_XFER_OTHER); /* no session */
  CHECK(strstr(vyx_last_error(), "blob transfer: ") != NULL);

  /* A directory tree. */
  char dir[] = "/tmp/vyx-xfer-XXXXXX";
  CHECK(mkdtemp(dir) != NULL);
  char src[256], sub[300], path[400], dest[256];
  snprintf(src, sizeof src, "%s/src", dir);
  snprintf(sub, sizeof sub, "%s/sub", src);
  mkdir(src, 0755);
  mkdir(sub, 0700);
  snprintf(path, sizeof path, "%s/a.txt", src);
  write_file(path, "alpha");
  snprintf(path, sizeof path, "%s/b \"q\".txt", sub);
  write_file(path, "beta!");
  snprintf(path, sizeof path, "%s/link", src);
  CHECK_EQ(symlink("a.txt", path), 0);

  uint8_t* token = NULL;
  size_t token_len = 0;
  CHECK_EQ(vyx_store_dir(store_a, "\xff", &token, &token_len), VYX_ERR_XFER_INVALID);
  CHECK_EQ(vyx_store_dir(store_a, src, &token, &token_len), VYX_OK);
  CHECK(token != NULL && token_len > 45);

  char* json = NULL;
  size_t json_len = 0;
  CHECK_EQ(vyx_dir_manifest_read(b, id_a, token, token_len, &json, &json_len), VYX_OK);
  CHECK(json != NULL && strncmp(json, "{\"version\":1,\"entries\":[{\"path\":\"a.txt\",\"kind\":{\"File\":{\"mode\":", 63) == 0);
  CHECK(json && strstr(json, "{\"path\":\"link\",\"kind\":{\"Symlink\":{\"target\":\"a.txt\"}}}") != NULL);
  CHECK(json && strstr(json, "{\"path\":\"sub\",\"kind\":{\"Dir\":{\"mode\":16832}}}") != NULL);
  CHECK(json && strstr(json, "\"path\":\"sub/b \\\"q\\\".txt\"") != NULL);
  CHECK(json && strstr(json, "\"blob\":[176,177,178,179,1,") != NULL);
  CHECK_EQ(json_len, json ? strlen(json) : 0);
  vyx_free_string(json);

  snprintf(dest, sizeof dest, "%s/dest", dir);
  uint64_t files = 99, bytes = 99;
  CHECK_EQ(vyx_fetch_dir(b, id_a, token, token_len, dest, &files, &bytes), VYX_OK);
  CHECK_EQ(files, 2);
  CHECK_EQ(bytes, 10);
  CHECK_EQ(vyx_fetch_dir(b, id_a, token, token_len, dest, NULL, NULL), VYX_OK);
  snprintf(path, sizeof path, "%s/sub/b \"q\".txt", dest);
  CHECK(access(path, F_OK) == 0);

  /* Token refusals come before the destination is looked at. */
  CHECK_EQ(vyx_fetch_dir(b, id_a, token, (size_t)1 << 63, dest, &files, &bytes), VYX_ERR_XFER_INVALID);
  CHECK_EQ(vyx_fetch_dir(b, id_a, (const uint8_t*)"nope", 4, "\xff", &files, &bytes), VYX_ERR_XFER_OTHER);
  CHECK_EQ(vyx_dir_manifest_read(b, id_a, (const uint8_t*)"nope", 4, &json, &json_len), VYX_ERR_XFER_OTHER);
  CHECK_EQ(vyx_dir_manifest_read(b, id_a, token, (size_t)1 << 63, &json, &json_len), VYX_ERR_XFER_INVALID);
  /* A blob that is no manifest, one nobody holds, and a tree. */
  CHECK_EQ(vyx_dir_manifest_read(b, id_a, ref, ref_len, &json, &json_len), VYX_ERR_XFER_BAD_MANIFEST);
  uint8_t lost[128];
  const size_t lost_len = small_ref("mesh://lost", (const uint8_t*)"lost", 4, lost);
  CHECK_EQ(vyx_dir_manifest_read(b, id_a, lost, lost_len, &json, &json_len), VYX_ERR_XFER_NOT_FOUND);
  CHECK(json == NULL && json_len == 0);
  CHECK(strstr(vyx_last_error(), "holder NotFound") != NULL);

  /* A forged token declaring 16 GiB: the read fails on the first chunk nobody holds without
   * reserving anything like the declared size. */
  size_t forged_len = 0;
  uint8_t* forged = forged_manifest(4096, &forged_len);
  const long before = vm_peak_kib();
  CHECK_EQ(vyx_dir_manifest_read(b, id_a, forged, forged_len, &json, &json_len), VYX_ERR_XFER_NOT_FOUND);
  const long grown = vm_peak_kib() - before;
  /* Less than half the declared size more at the peak: the address space also grows by the
   * allocator arenas and stacks of threads the runtime starts meanwhile (over 1 GiB on a loaded
   * 15-processor machine), which is no reservation of the declared size. */
  CHECK(grown < 8L * 1024L * 1024L);
  free(forged);

  /* Closing handles. */
  vyx_transport_free_buffer(token, token_len);
  VyxMeshBlobAdapterHandle* closed = vyx_mesh_blob_adapter_new(rz_a, "gone", 0, NULL);
  vyx_mesh_blob_adapter_free(closed);
  CHECK_EQ(vyx_store_dir(closed, src, &token, &token_len), VYX_ERR_XFER_CLOSING);
  CHECK_EQ(vyx_serve_blob_transfer(a, closed), VYX_ERR_XFER_CLOSING);

  vyx_mesh_blob_adapter_free(store_a);
  vyx_mesh_blob_adapter_free(store_b);
  vyx_rezaz_free(rz_a);
  vyx_rezaz_free(rz_b);
  vyx_mesh_free(a);
  CHECK_EQ(vyx_fetch_blob(a, id_a, hash, &out, &out_len), VYX_ERR_XFER_CLOSING);
  vyx_mesh_free(b);
  char cmd[300];
  snprintf(cmd, sizeof cmd, "rm -rf %s", dir);
  CHECK_EQ(system(cmd), 0);
  holder_killed_mid_fetch();
  return finish("transfer");
}
