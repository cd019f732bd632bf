/* A node shut down or freed while another thread waits on it: a reliable send to a peer that
 * never takes its events, a blob or directory fetch from a holder that stopped answering, a subscribe to a
 * publisher that stopped answering. The peer is a process of its own (this program run as
 * `peer <node id> <port>`), stopped with SIGSTOP where the wait needs silence. The waiting
 * thread wakes at once with the code and vyx_last_error text that say why; afterwards the freed
 * handle, a second free and NULL handles are refused without harm. */
#include "mesh_support.h"

#include <dirent.h>

#define BLOB_BYTES (1u << 20)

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
static void s_free(void* u, uint8_t* p, size_t l) { (void)u, (void)p, (void)l; }

/* The blob both sides know, and its encoded Small reference (the hash at offset 5). */
static uint8_t* blob_content(void) {
  uint8_t* d = malloc(BLOB_BYTES);
  for (size_t i = 0; i < BLOB_BYTES; i++) d[i] = (uint8_t)(i * 7 + i / 4099);
  return d;
}
static size_t blob_ref(const uint8_t* data, uint8_t* out) {
  static const VyxBlobCallbacks cb = {s_store, s_fetch, s_range, s_exists, s_free};
  vyx_blob_register_callback_adapter("going-away-ref", &cb, NULL);
  uint8_t* ref = NULL;
  size_t n = 0;
  if (vyx_blob_publish("going-away-ref", "mesh://held", data, BLOB_BYTES, &ref, &n) != 0) return 0;
  memcpy(out, ref, n);
  vyx_blob_free_buffer(ref, n);
  return n;
}

/* The peer: prints its key and node id, accepts, serves the blob and the channel "g/ch", never
 * reads its streams, and lives until killed. */
static int run_peer(uint64_t other, int port) {
  char doc[256];
  snprintf(doc, sizeof doc, "{\"bind_addr\":\"127.0.0.1:%d\",\"psk_hex\":\"" MESH_PSK "\"}", port);
  VyxMeshHandle* h = accepting_peer(doc, other);
  if (!h) return 1;
  if (vyx_register_channel(h, "g/ch", 0) != VYX_OK) return 1;
  VyxMeshBlobAdapterHandle* store = vyx_mesh_blob_adapter_new(vyx_rezaz_new(NULL), "held", 0, NULL);
  uint8_t* content = blob_content();
  uint8_t ref[128];
  const size_t ref_len = blob_ref(content, ref);
  if (vyx_mesh_blob_adapter_store(store, ref, ref_len, content, BLOB_BYTES) != 0) return 1;
  if (vyx_serve_blob_transfer(h, store) != 0) return 1;
  puts("serving");
  fflush(stdout);
  for (;;) pause();
}

typedef enum { SEND, FETCH, SUBSCRIBE, FETCH_DIR } Op;
typedef enum { SHUTDOWN, FREE } Ending;

typedef struct {
  const char* name;
  Op op;
  Ending ending;
  int32_t rc;       /* what the waiting call returns */
  const char* why;  /* in its vyx_last_error; NULL: not looked at */
} Case;

typedef struct {
  Op op;
  Ending ending;
  VyxMeshHandle* node;
  uint64_t peer;
  const uint8_t* hash;
  int32_t rc;
  struct timespec woke;
  char error[512];
  const uint8_t* ref; /* FETCH_DIR: the manifest's token, and where the tree goes */
  size_t ref_len;
  const char* dest;
} Waiter;

static void* wait_in(void* arg) {
  Waiter* w = arg;
  if (w->op == SEND) {
    VyxStreamHandle* s = NULL;
    w->rc = vyx_mesh_open_stream(w->node, w->peer, 7, "{\"reliability\":\"reliable\"}", &s);
    static uint8_t event[1 << 20];
    const uint8_t* payloads[1] = {event};
    if (w->ending == FREE) {
      /* A free waits for the calls inside and does not end them (the header's rule), so this
       * sender makes one-packet attempts, each back at once, and meets the free between two. */
      const size_t lengths[1] = {1024};
      while (w->rc == VYX_OK || w->rc == VYX_ERR_BACKPRESSURE) {
        w->rc = vyx_mesh_send(s, payloads, lengths, 1, w->node);
        if (w->rc == VYX_ERR_BACKPRESSURE) sleep_ms(1);
      }
    } else {
      const size_t lengths[1] = {sizeof event};
      while (w->rc == VYX_OK) w->rc = vyx_mesh_send_blocking(s, payloads, lengths, 1, w->node);
    }
    vyx_mesh_stream_free(s);
  } else if (w->op == FETCH_DIR) {
    w->rc = vyx_fetch_dir(w->node, w->peer, w->ref, w->ref_len, w->dest, NULL, NULL);
  } else if (w->op == FETCH) {
    uint8_t* out = NULL;
    size_t out_len = 0;
    w->rc = vyx_fetch_blob(w->node, w->peer, w->hash, &out, &out_len);
    vyx_transport_free_buffer(out, out_len);
  } else {
    w->rc = vyx_mesh_subscribe_channel(w->node, w->peer, "g/ch");
  }
  const char* why = vyx_last_error();
  snprintf(w->error, sizeof w->error, "%s", why ? why : "");
  clock_gettime(CLOCK_MONOTONIC, &w->woke);
  return NULL;
}

static double seconds_between(struct timespec a, struct timespec b) {
  return (double)(b.tv_sec - a.tv_sec) + (double)(b.tv_nsec - a.tv_nsec) / 1e9;
}

/* A case that hangs names itself and ends the program, rather than the runner's time-out
 * ending it with nothing said. */
static const char* volatile g_case = "";
static void on_alarm(int sig) {
  (void)sig;
  const char* parts[] = {"mesh_going_away: case \"", g_case, "\" still waiting after 60 s\n"};
  for (int i = 0; i < 3; i++) (void)!write(2, parts[i], strlen(parts[i]));
  _exit(1);
}

static void run_case(const Case* c) {
  g_case = c->name;
  signal(SIGALRM, on_alarm);
  alarm(60);
  int port = 0;
  VyxMeshHandle* a = mesh_node(NULL, &port);
  CHECK(a != NULL);
  if (a == NULL) return;
  FILE* in = NULL;
  uint64_t peer = 0;
  const pid_t child = serving_peer(a, "c_mesh_going_away", "peer", NULL, &in, &peer);
  CHECK(child > 0);
  if (child <= 0) return;
  VyxRezazHandle* rz = vyx_rezaz_new(NULL);
  VyxMeshBlobAdapterHandle* store = vyx_mesh_blob_adapter_new(rz, "fetcher", 0, NULL);
  CHECK_EQ(vyx_serve_blob_transfer(a, store), VYX_OK);
  uint8_t* content = blob_content();
  uint8_t ref[128];
  const size_t ref_len = blob_ref(content, ref);
  CHECK(ref_len > 0);
  char parent[] = "/tmp/vyx-going-away-XXXXXX";
  CHECK(mkdtemp(parent) != NULL);
  char dest[64];
  snprintf(dest, sizeof dest, "%s/dest", parent);

  if (c->op != SEND) stop_child(child);  /* silent: the fetch and the subscribe wait */
  Waiter w = {c->op, c->ending, a, peer, ref + 5, -999, {0, 0}, "", ref, ref_len, dest};
  pthread_t t;
  pthread_create(&t, NULL, wait_in, &w);
  sleep_ms(400);
  struct timespec ended;
  clock_gettime(CLOCK_MONOTONIC, &ended);
  if (c->ending == SHUTDOWN) {
    CHECK_EQ(vyx_mesh_shutdown(a), VYX_OK);
  } else {
    vyx_mesh_free(a);
  }
  pthread_join(t, NULL);
  const double woke = seconds_between(ended, w.woke);
  if (w.rc != c->rc || woke > 1.0 || (c->why != NULL && strstr(w.error, c->why) == NULL)) {
    fprintf(stderr, "%s: rc %d after %.3f s, \"%s\"; expected %d at once, \"%s\"\n", c->name, w.rc, woke, w.error,
            c->rc, c->why ? c->why : "");
    g_failures++;
  }
  /* A directory fetch cut short leaves nothing beside where its tree would go. */
  DIR* left = opendir(parent);
  CHECK(left != NULL);
  if (left != NULL) {
    for (struct dirent* e; (e = readdir(left)) != NULL;) {
      if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) {
        fprintf(stderr, "%s: left %s beside the destination\n", c->name, e->d_name);
        g_failures++;
      }
    }
    closedir(left);
  }
  rmdir(parent);

  vyx_mesh_free(a); /* the only free, or a second one */
  vyx_mesh_free(a);
  CHECK_EQ(vyx_mesh_start(a), VYX_ERR_CLOSING);
  CHECK_EQ(vyx_mesh_node_id(a), 0);
  kill(child, SIGKILL);
  waitpid(child, NULL, 0);
  fclose(in);
  free(content);
  vyx_mesh_blob_adapter_free(store);
  vyx_rezaz_free(rz);
  alarm(0);
}

int main(int argc, char** argv) {
  if (argc == 4 && strcmp(argv[1], "peer") == 0) return run_peer(strtoull(argv[2], NULL, 10), atoi(argv[3]));
  static const Case cases[] = {
      {"send, shut down", SEND, SHUTDOWN, VYX_ERR_NOT_CONNECTED, "not connected: MeshNode has been shut down"},
      {"send, freed", SEND, FREE, VYX_ERR_CLOSING, NULL},
      {"fetch, shut down", FETCH, SHUTDOWN, VYX_ERR_XFER_OTHER, "blob transfer: node shut down"},
      /* The fetch holds the handle open while it waits: the free ends it, not its 30 s pull limit. */
      {"fetch, freed", FETCH, FREE, VYX_ERR_XFER_CLOSING, "blob transfer: the node's handle was freed (vyx_mesh_free)"},
      /* So does a directory fetch, whose staging directory is gone once it returns. */
      {"directory fetch, freed", FETCH_DIR, FREE, VYX_ERR_XFER_CLOSING,
       "dir transfer: the node's handle was freed (vyx_mesh_free)"},
      {"directory fetch, shut down", FETCH_DIR, SHUTDOWN, VYX_ERR_XFER_OTHER, "dir transfer: node shut down"},
      {"subscribe, shut down", SUBSCRIBE, SHUTDOWN, VYX_ERR_CHANNEL, "MeshNode has been shut down"},
  };
  for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) run_case(&cases[i]);

  vyx_mesh_free(NULL);
  vyx_mesh_stream_free(NULL);
  CHECK_EQ(vyx_mesh_start(NULL), VYX_ERR_NULL);
  CHECK_EQ(vyx_mesh_shutdown(NULL), VYX_ERR_NULL);
  CHECK_EQ(vyx_mesh_subscribe_channel(NULL, 1, "g/ch"), VYX_ERR_NULL);
  return finish("mesh_going_away");
}
