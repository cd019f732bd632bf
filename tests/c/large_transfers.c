/* Large things from C between this program and a peer in a process of its own: an 8 MiB stream
 * event sent and one received (its base64 in the receive document), one byte past the event
 * limit, a chunk of 16 MiB fetched and one byte past the chunk limit, the fetched buffers
 * released as the header says (the process does not grow with each fetch), and the peer killed
 * while a fetch and a send wait on it: both end soon naming the cause, and the node works with
 * the next peer.
 *
 * `large_transfers --relay <vyx_impair_relay>` puts the impairing relay between the nodes: a
 * 1,280-byte path that drops fragments, at 1 % loss and duplication, 20 ms +- 5 ms each way (the
 * nodes' path_mtu 1280). The fetched chunk is then 4 MiB, which that path carries in some 10 s. */
#include "mesh_support.h"

#ifdef __GLIBC__
#include <malloc.h>
#endif

#if defined(__SANITIZE_ADDRESS__)
#define UNDER_ADDRESS_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define UNDER_ADDRESS_SANITIZER 1
#endif
#endif
#ifndef UNDER_ADDRESS_SANITIZER
#define UNDER_ADDRESS_SANITIZER 0
#endif

#define MiB (1u << 20)
#define EVENT_LIMIT (8u * MiB)
#define CHUNK_LIMIT (16u * MiB)
#define QUICK "\"heartbeat_ms\":200,\"session_timeout_ms\":1000"

static const char* g_relay = NULL; /* the relay program, or NULL: plain loopback */

static double now_s(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (double)ts.tv_sec + (double)ts.tv_nsec / 1e9;
}

/* `len` bytes of their own for `seed`. */
static uint8_t* pattern(size_t len, unsigned seed) {
  uint8_t* d = malloc(len ? len : 1);
  uint32_t x = 2463534242u + seed * 977u;
  for (size_t i = 0; i < len; i++) {
    x ^= x << 13, x ^= x >> 17, x ^= x << 5;
    d[i] = (uint8_t)x;
  }
  return d;
}

static char* base64(const uint8_t* p, size_t n) {
  static const char t[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  char* out = malloc((n + 2) / 3 * 4 + 1);
  size_t o = 0;
  for (size_t i = 0; i < n; i += 3) {
    const uint32_t v = (uint32_t)p[i] << 16 | (i + 1 < n ? (uint32_t)p[i + 1] << 8 : 0) | (i + 2 < n ? p[i + 2] : 0);
    out[o++] = t[v >> 18 & 63];
    out[o++] = t[v >> 12 & 63];
    out[o++] = i + 1 < n ? t[v >> 6 & 63] : '=';
    out[o++] = i + 2 < n ? t[v & 63] : '=';
  }
  out[o] = 0;
  return out;
}

/* What the process holds, after giving the allocator's free pages back: a freed 16 MiB buffer
 * can stay in an arena (glibc raises its mapping threshold after the first such free), which
 * would read as growth though nothing is held. */
static long rss_kib(void) {
#ifdef __GLIBC__
  malloc_trim(0);
#endif
  FILE* f = fopen("/proc/self/status", "r");
  char line[256];
  long kib = -1;
  while (f && fgets(line, sizeof line, f)) {
    if (strncmp(line, "VmRSS:", 6) == 0) kib = strtol(line + 6, NULL, 10);
  }
  if (f) fclose(f);
  return kib;
}

/* The encoded Small reference of `data`, through an adapter that keeps nothing. */
static int32_t keep_none(void* u, const char* uri, const uint8_t* h, uint64_t n, const uint8_t* d, size_t l) {
  (void)u, (void)uri, (void)h, (void)n, (void)d, (void)l;
  return 0;
}
static int32_t have_none(void* u, const char* uri, const uint8_t* h, uint64_t n, uint8_t** o, size_t* l) {
  (void)u, (void)uri, (void)h, (void)n, (void)o, (void)l;
  return -113;
}
static int32_t have_no_range(void* u, const char* uri, const uint8_t* h, uint64_t n, uint64_t a, uint64_t b,
                             uint8_t** o, size_t* l) {
  (void)u, (void)uri, (void)h, (void)n, (void)a, (void)b, (void)o, (void)l;
  return -113;
}
static int32_t held_none(void* u, const char* uri, const uint8_t* h, uint64_t n, int32_t* o) {
  (void)u, (void)uri, (void)h, (void)n;
  *o = 0;
  return 0;
}
static void free_none(void* u, uint8_t* p, size_t l) {
  (void)u, (void)p, (void)l;
}

static size_t small_ref(const uint8_t* data, size_t len, uint8_t* out) {
  static int registered = 0;
  if (!registered) {
    static const VyxBlobCallbacks cb = {keep_none, have_none, have_no_range, held_none, free_none};
    vyx_blob_register_callback_adapter("large-ref", &cb, NULL);
    registered = 1;
  }
  uint8_t* ref = NULL;
  size_t n = 0;
  if (vyx_blob_publish("large-ref", "mesh://large", data, len, &ref, &n) != 0) return 0;
  memcpy(out, ref, n);
  vyx_blob_free_buffer(ref, n);
  return n;
}

/* The chunks a peer holds, by seed: the fetched one, one past the limit, a small one. */
#define SEED_CHUNK 1
#define SEED_PAST 2
#define SEED_SMALL 5
static size_t chunk_len(unsigned seed) {
  if (seed == SEED_PAST) return CHUNK_LIMIT + 1;
  if (seed == SEED_SMALL) return 64u << 10;
  return g_relay ? 4u * MiB : CHUNK_LIMIT;
}

static void chunk_hash(unsigned seed, uint8_t* hash32) {
  uint8_t* d = pattern(chunk_len(seed), seed);
  uint8_t ref[128];
  small_ref(d, chunk_len(seed), ref);
  memcpy(hash32, ref + 5, 32);
  free(d);
}

static void node_doc(char* doc, size_t cap, int port) {
  snprintf(doc, cap, "{\"bind_addr\":\"127.0.0.1:%d\",\"psk_hex\":\"" MESH_PSK "\"," QUICK "%s}", port,
           g_relay ? ",\"path_mtu\":1280" : "");
}

/* ---- the peer, in a process of its own ------------------------------------------------------ */

/* Polls every shard until one event arrives (at most `within` s): its payload document, or NULL. */
static char* one_event(VyxMeshHandle* h, double within) {
  const double until = now_s() + within;
  while (now_s() < until) {
    for (uint16_t shard = 0; shard < 4; shard++) {
      char* out = NULL;
      size_t len = 0;
      if (vyx_mesh_recv_shard(h, shard, 1, &out, &len) == 0 && len > 2) return out;
      vyx_free_string(out);
    }
    sleep_ms(5);
  }
  return NULL;
}

/* Whether the receive document `doc` holds one event of exactly `want` (base64). */
static int holds(const char* doc, const char* want) {
  const char* at = strstr(doc, "\"payload_b64\":\"");
  if (at == NULL) return 0;
  at += strlen("\"payload_b64\":\"");
  const size_t n = strlen(want);
  return strncmp(at, want, n) == 0 && at[n] == '"';
}

/* This program run as `peer <driver's node id> <port> [relay]`: prints its key and node id, accepts the
 * driver, holds the chunks, and then answers one command a line ("recv <len> <seed>": whether
 * one event of those bytes arrived; "send <stream> <len> <seed>": the send's code). */
static int run_peer(uint64_t driver, int port) {
  char doc[512];
  node_doc(doc, sizeof doc, port);
  VyxMeshHandle* h = accepting_peer(doc, driver);
  if (!h) return 1;
  VyxMeshBlobAdapterHandle* store = vyx_mesh_blob_adapter_new(vyx_rezaz_new(NULL), "held", 0, NULL);
  const unsigned seeds[] = {SEED_CHUNK, SEED_PAST, SEED_SMALL};
  for (size_t i = 0; i < 3; i++) {
    uint8_t* d = pattern(chunk_len(seeds[i]), seeds[i]);
    uint8_t ref[128];
    const size_t ref_len = small_ref(d, chunk_len(seeds[i]), ref);
    const int32_t rc = vyx_mesh_blob_adapter_store(store, ref, ref_len, d, chunk_len(seeds[i]));
    free(d);
    if (rc != 0) {
      fprintf(stderr, "peer: store of %zu bytes: %d (%s)\n", chunk_len(seeds[i]), rc, vyx_last_error());
      return 1;
    }
  }
  if (vyx_serve_blob_transfer(h, store) != 0) return 1;
  puts("serving");
  fflush(stdout);
  char line[128];
  while (fgets(line, sizeof line, stdin) != NULL) {
    unsigned long long stream = 0, len = 0;
    unsigned seed = 0;
    if (sscanf(line, "recv %llu %u", &len, &seed) == 2) {
      uint8_t* want = pattern(len, seed);
      char* b64 = base64(want, len);
      char* got = one_event(h, 60);
      printf("recv %s\n", got == NULL ? "none" : holds(got, b64) ? "ok" : "wrong");
      vyx_free_string(got);
      free(b64);
      free(want);
    } else if (sscanf(line, "send %llu %llu %u", &stream, &len, &seed) == 3) {
      VyxStreamHandle* s = NULL;
      int32_t rc = vyx_mesh_open_stream(h, driver, stream, "{\"reliability\":\"reliable\"}", &s);
      uint8_t* p = pattern(len, seed);
      const uint8_t* payloads[] = {p};
      const size_t lengths[] = {len};
      if (rc == 0) rc = vyx_mesh_send_blocking(s, payloads, lengths, 1, h);
      printf("send %d\n", rc);
      free(p);
      vyx_mesh_stream_free(s);
    }
    fflush(stdout);
  }
  return 0;
}

/* ---- the driver ------------------------------------------------------------------------------ */

typedef struct {
  pid_t pid;
  FILE* in;  /* its answers */
  FILE* out; /* its commands */
  uint64_t node_id;
  pid_t relay;
  FILE* relay_in;
} Peer;

/* `argv` in a child whose input and output are pipes to this process; no other child inherits
 * them (a peer would not see its input end while a relay held a copy). */
static pid_t spawn(char* const argv[], FILE** to, FILE** from) {
  int a[2], b[2];
  if (pipe(a) != 0 || pipe(b) != 0) return -1;
  for (int i = 0; i < 2; i++) fcntl(a[i], F_SETFD, FD_CLOEXEC), fcntl(b[i], F_SETFD, FD_CLOEXEC);
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(a[0], 0);
    dup2(b[1], 1);
    close(a[1]);
    close(b[0]);
    execv(argv[0], argv);
    _exit(127);
  }
  close(a[0]);
  close(b[1]);
  *to = fdopen(a[1], "w");
  *from = fdopen(b[0], "r");
  return pid;
}

/* A peer process joined to `node` (through a relay of its own with --relay) and serving. */
static int peer_start(VyxMeshHandle* node, Peer* p) {
  memset(p, 0, sizeof *p);
  const int port = free_udp_port();
  char id[32], portarg[16];
  snprintf(id, sizeof id, "%llu", (unsigned long long)vyx_mesh_node_id(node));
  snprintf(portarg, sizeof portarg, "%d", port);
  char* argv[] = {"/proc/self/exe", "peer", id, portarg, (char*)g_relay, NULL};
  p->pid = spawn(argv, &p->out, &p->in);
  char key[80], line[32];
  unsigned long long peer_id = 0;
  if (p->pid < 0 || fscanf(p->in, "%79s %llu", key, &peer_id) != 2) return 0;
  p->node_id = peer_id;
  char addr[32];
  snprintf(addr, sizeof addr, "127.0.0.1:%d", port);
  if (g_relay) {
    char target[32];
    snprintf(target, sizeof target, "127.0.0.1:%d", port);
    char* rargv[] = {(char*)g_relay, "--target", target, "--drop", "0.01", "--dup", "0.01", "--delay-ms", "20",
                     "--jitter-ms", "5", "--max-datagram", "1252", "--seed", "1", "--held", NULL};
    FILE* from = NULL;
    p->relay = spawn(rargv, &p->relay_in, &from);
    int relay_port = 0;
    if (p->relay < 0 || fscanf(from, "port %d", &relay_port) != 1) return 0;
    snprintf(addr, sizeof addr, "127.0.0.1:%d", relay_port);
  }
  sleep_ms(50);
  if (vyx_mesh_connect(node, addr, key, p->node_id) != VYX_OK) return 0;
  if (vyx_mesh_start(node) != VYX_OK) return 0;
  if (fscanf(p->in, "%31s", line) != 1 || strcmp(line, "serving") != 0) return 0;
  if (p->relay_in) {
    fputs("go\n", p->relay_in);
    fflush(p->relay_in);
  }
  return 1;
}

static void peer_kill(Peer* p) {
  if (p->pid > 0) {
    kill(p->pid, SIGKILL);
    waitpid(p->pid, NULL, 0);
    p->pid = 0;
  }
}

static void peer_close(Peer* p) {
  if (p->out) fclose(p->out); /* its input ends: it leaves */
  if (p->pid > 0) waitpid(p->pid, NULL, 0);
  if (p->in) fclose(p->in);
  if (p->relay_in) fclose(p->relay_in);
  if (p->relay > 0) waitpid(p->relay, NULL, 0);
  memset(p, 0, sizeof *p);
}

static int peer_says(Peer* p, const char* command, const char* want) {
  if (command) {
    fputs(command, p->out);
    fflush(p->out);
  }
  char line[128] = "";
  do { /* past the end of the line fscanf read last */
    if (fgets(line, sizeof line, p->in) == NULL) return 0;
    line[strcspn(line, "\n")] = 0;
  } while (line[0] == 0);
  if (strcmp(line, want) != 0) fprintf(stderr, "the peer said \"%s\", not \"%s\"\n", line, want);
  return strcmp(line, want) == 0;
}

typedef struct {
  VyxMeshHandle* node;
  uint64_t holder;
  uint8_t hash[32];
  int rc;
  size_t len;
  int equal;
  double seconds;
  char error[512];
} Fetch;

static void* fetch_job(void* arg) {
  Fetch* f = arg;
  uint8_t* out = NULL;
  size_t out_len = 0;
  const double t0 = now_s();
  f->rc = vyx_fetch_blob(f->node, f->holder, f->hash, &out, &out_len);
  f->seconds = now_s() - t0;
  snprintf(f->error, sizeof f->error, "%s", f->rc == VYX_OK ? "" : vyx_last_error());
  f->len = out_len;
  f->equal = 0;
  if (f->rc == VYX_OK) {
    for (unsigned seed = 1; seed <= SEED_SMALL && !f->equal; seed++) {
      if (chunk_len(seed) != out_len) continue;
      uint8_t* want = pattern(out_len, seed);
      f->equal = memcmp(want, out, out_len) == 0;
      free(want);
    }
  }
  vyx_free_bytes(out, out_len);
  return NULL;
}

typedef struct {
  VyxStreamHandle* stream;
  VyxMeshHandle* node;
  size_t len;
  int rc;
  double seconds;
  char error[512];
} Send;

static void* send_job(void* arg) {
  Send* s = arg;
  uint8_t* p = pattern(s->len, 3);
  const uint8_t* payloads[] = {p};
  const size_t lengths[] = {s->len};
  const double t0 = now_s();
  s->rc = vyx_mesh_send_blocking(s->stream, payloads, lengths, 1, s->node);
  s->seconds = now_s() - t0;
  snprintf(s->error, sizeof s->error, "%s", s->rc == VYX_OK ? "" : vyx_last_error());
  free(p);
  return NULL;
}

/* An 8 MiB event sent, and one byte past the limit refused before anything is sent. */
static void event_sent_at_the_limit(VyxMeshHandle* node, Peer* p) {
  VyxStreamHandle* s = NULL;
  CHECK_EQ(vyx_mesh_open_stream(node, p->node_id, 31, "{\"reliability\":\"reliable\"}", &s), VYX_OK);
  char cmd[96];
  snprintf(cmd, sizeof cmd, "recv %u 3\n", EVENT_LIMIT);
  fputs(cmd, p->out);
  fflush(p->out);
  Send send = {s, node, EVENT_LIMIT, -999, 0, ""};
  send_job(&send);
  CHECK_EQ(send.rc, VYX_OK);
  CHECK(peer_says(p, NULL, "recv ok"));
  printf("an event of 8 MiB sent in %.1f s\n", send.seconds);

  uint8_t* past = pattern(EVENT_LIMIT + 1, 3);
  const uint8_t* payloads[] = {past};
  const size_t lengths[] = {EVENT_LIMIT + 1};
  CHECK_EQ(vyx_mesh_send(s, payloads, lengths, 1, node), VYX_ERR_MESH);
  CHECK(strstr(vyx_last_error(), "8388608") != NULL);
  printf("one byte past: \"%s\"\n", vyx_last_error());
  free(past);
  vyx_mesh_stream_free(s);
}

/* An 8 MiB event received whole, as base64 in the receive document. */
static void event_received_at_the_limit(VyxMeshHandle* node, Peer* p) {
  char cmd[96];
  snprintf(cmd, sizeof cmd, "send 32 %u 4\n", EVENT_LIMIT);
  fputs(cmd, p->out);
  fflush(p->out);
  const double t0 = now_s();
  char* got = one_event(node, 60);
  uint8_t* want = pattern(EVENT_LIMIT, 4);
  char* b64 = base64(want, EVENT_LIMIT);
  CHECK(got != NULL && holds(got, b64));
  printf("an event of 8 MiB received in %.1f s\n", now_s() - t0);
  CHECK(peer_says(p, NULL, "send 0"));
  vyx_free_string(got);
  free(b64);
  free(want);
}

/* A chunk at the limit fetched whole, as often as the loopback allows without the process
 * growing by each buffer; one byte past it refused naming the limit. */
static void chunks_at_the_limit(VyxMeshHandle* node, Peer* p) {
  Fetch f = {node, p->node_id, {0}, -999, 0, 0, 0, ""};
  chunk_hash(SEED_CHUNK, f.hash);
  long grew = 0;
  const int rounds = g_relay ? 1 : 4;
  for (int i = 0; i < rounds; i++) {
    const long before = rss_kib();
    fetch_job(&f);
    if (f.rc != VYX_OK) fprintf(stderr, "fetch: %d \"%s\" after %.1f s\n", f.rc, f.error, f.seconds);
    CHECK_EQ(f.rc, VYX_OK);
    CHECK(f.len == chunk_len(SEED_CHUNK) && f.equal);
    if (i > 0) grew += rss_kib() - before;
  }
  printf("a chunk of %zu bytes fetched in %.1f s; %ld KiB grown over the later fetches\n", f.len, f.seconds, grew);
#if !UNDER_ADDRESS_SANITIZER
  CHECK(grew < (long)(chunk_len(SEED_CHUNK) / 1024)); /* the sanitizer holds freed memory back */
#endif

  chunk_hash(SEED_PAST, f.hash);
  fetch_job(&f);
  CHECK(f.rc != VYX_OK);
  CHECK(strstr(f.error, "16777217") != NULL && strstr(f.error, "16777216") != NULL);
  printf("one byte past: %d \"%s\" in %.1f s\n", f.rc, f.error, f.seconds);
}

/* The peer killed while a fetch and a send wait on it: each ends within the failure detector's
 * verdict and a little, saying the peer failed; the next peer's fetch and event work. */
static void peer_killed_mid_transfer(VyxMeshHandle* node, Peer* p) {
  Fetch f = {node, p->node_id, {0}, -999, 0, 0, 0, ""};
  chunk_hash(SEED_CHUNK, f.hash);
  VyxStreamHandle* s = NULL;
  CHECK_EQ(vyx_mesh_open_stream(node, p->node_id, 33, "{\"reliability\":\"reliable\"}", &s), VYX_OK);
  Send send = {s, node, EVENT_LIMIT, -999, 0, ""};
  /* On loopback the transfers would be over at once: the peer is stopped first, so that they
   * wait on it when it dies; through the relay they are part-way after 2 s. */
  if (!g_relay) stop_child(p->pid);
  pthread_t tf, ts;
  pthread_create(&tf, NULL, fetch_job, &f);
  pthread_create(&ts, NULL, send_job, &send);
  sleep_ms(g_relay ? 2000 : 300);
  peer_kill(p);
  const double killed = now_s();
  pthread_join(tf, NULL);
  const double fetch_end = now_s() - killed;
  pthread_join(ts, NULL);
  const double send_end = now_s() - killed;
  printf("peer killed: fetch %d \"%s\" %.1f s after; send %d \"%s\" %.1f s after\n", f.rc, f.error, fetch_end,
         send.rc, send.error, send_end);
  CHECK_EQ(f.rc, VYX_ERR_XFER_OTHER);
  CHECK(strstr(f.error, "lost holder") != NULL && strstr(f.error, "declared failed") != NULL);
  CHECK(fetch_end < 8);
  /* Through the relay no port-unreachable comes back: the send is told the peer went silent,
   * or, past the detector's verdict, that it was declared failed. */
  CHECK((send.rc == VYX_ERR_NOT_CONNECTED && strstr(send.error, "declared failed") != NULL) ||
        (send.rc == VYX_ERR_MESH && strstr(send.error, "it may be stopped or unreachable") != NULL));
  CHECK(send_end < 8);
  vyx_mesh_stream_free(s);
  peer_close(p);

  Peer next;
  CHECK(peer_start(node, &next));
  Fetch small = {node, next.node_id, {0}, -999, 0, 0, 0, ""};
  chunk_hash(SEED_SMALL, small.hash);
  fetch_job(&small);
  CHECK(small.rc == VYX_OK && small.equal);
  VyxStreamHandle* s2 = NULL;
  CHECK_EQ(vyx_mesh_open_stream(node, next.node_id, 34, "{\"reliability\":\"reliable\"}", &s2), VYX_OK);
  fputs("recv 1024 3\n", next.out);
  fflush(next.out);
  Send one = {s2, node, 1024, -999, 0, ""};
  send_job(&one);
  CHECK_EQ(one.rc, VYX_OK);
  CHECK(peer_says(&next, NULL, "recv ok"));
  vyx_mesh_stream_free(s2);
  peer_close(&next);
}

int main(int argc, char** argv) {
  if (argc >= 4 && strcmp(argv[1], "peer") == 0) {
    g_relay = argc > 4 ? argv[4] : NULL; /* the same sizes and path as the driver's */
    return run_peer(strtoull(argv[2], NULL, 10), atoi(argv[3]));
  }
  /* [--relay <program>] [case]: every case by default. */
  int at = 1;
  if (argc > 2 && strcmp(argv[1], "--relay") == 0) g_relay = argv[2], at = 3;
  const char* only = argc > at ? argv[at] : NULL;
  signal(SIGPIPE, SIG_IGN);
  setvbuf(stdout, NULL, _IOLBF, 0);
  char doc[512];
  node_doc(doc, sizeof doc, free_udp_port());
  VyxMeshHandle* node = NULL;
  CHECK_EQ(vyx_mesh_new(doc, &node), VYX_OK);
  Peer p;
  CHECK(node != NULL && peer_start(node, &p));
  if (g_failures) return finish("large_transfers");
  VyxRezazHandle* rz = vyx_rezaz_new(NULL);
  VyxMeshBlobAdapterHandle* store = vyx_mesh_blob_adapter_new(rz, "fetched", 0, NULL);
  CHECK_EQ(vyx_serve_blob_transfer(node, store), VYX_OK);

  static const struct {
    const char* name;
    void (*run)(VyxMeshHandle*, Peer*);
  } cases[] = {{"event_sent", event_sent_at_the_limit},
               {"event_received", event_received_at_the_limit},
               {"chunks", chunks_at_the_limit},
               {"peer_killed", peer_killed_mid_transfer}};
  int ran = 0;
  for (size_t i = 0; i < sizeof cases / sizeof cases[0]; i++) {
    if (only == NULL || strcmp(only, cases[i].name) == 0) cases[i].run(node, &p), ran++;
  }
  CHECK(ran > 0);
  if (p.pid > 0) peer_close(&p);

  vyx_mesh_shutdown(node);
  vyx_mesh_free(node);
  vyx_mesh_blob_adapter_free(store);
  vyx_rezaz_free(rz);
  return finish("large_transfers");
}
