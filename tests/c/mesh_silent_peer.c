/* Sends toward a peer whose process is stopped (SIGSTOP: its port stays open, so nothing is
 * refused), with the default heartbeats. vyx_mesh_send, tried every 250 ms, is refused for
 * back-pressure while the peer may still be heard, then fails with VYX_ERR_MESH and a
 * vyx_last_error saying the peer sent no packet for that long and may be stopped, within two
 * heartbeat periods (10 s) of its last packet, long before the failure detector's verdict (some
 * 90 s); a vyx_mesh_send_blocking waiting part-way for credit ends the same way, and so does a
 * vyx_mesh_publish to the peer as a member of a channel, whose report names it with the same
 * words. The peer (this program run as `peer <node id> <port>`) polls all it gets; once it
 * continues, the next send and publish go. Stopped 5 s, they go again the same way. */
#include "mesh_support.h"

#include <time.h>

#define SILENT_TEXT "it may be stopped or unreachable"
/* A publish of 4,000 bytes: a stopped member's credit is spent after some sixteen. */
#define PUBLISH_BYTES 4000

static int run_peer(uint64_t other, int port) {
  char doc[256];
  snprintf(doc, sizeof doc, "{\"bind_addr\":\"127.0.0.1:%d\",\"psk_hex\":\"" MESH_PSK "\"}", port);
  VyxMeshHandle* h = accepting_peer(doc, other);
  if (!h || vyx_mesh_subscribe_channel(h, other, "news") != 0) return 1;
  puts("serving");
  fflush(stdout);
  for (;;) {
    for (uint16_t shard = 0; shard < 4; shard++) {
      char* got = NULL;
      size_t len = 0;
      if (vyx_mesh_recv_shard(h, shard, 10000, &got, &len) == 0) vyx_free_string(got);
    }
    sleep_ms(1);
  }
}

static double now_s(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (double)t.tv_sec + (double)t.tv_nsec / 1e9;
}

typedef struct {
  VyxMeshHandle* node;
  VyxStreamHandle* stream;
  double began;
  double ended;
  int32_t rc;
  char error[512];
} Blocked;

/* A list far past the window, which the stopped peer never grants the rest of. */
static void* send_blocked(void* arg) {
  Blocked* b = arg;
  enum { N = 200 };
  static uint8_t event[1000];
  const uint8_t* payloads[N];
  size_t lengths[N];
  for (int i = 0; i < N; i++) payloads[i] = event, lengths[i] = sizeof event;
  b->rc = vyx_mesh_send_blocking(b->stream, payloads, lengths, N, b->node);
  b->ended = now_s();
  const char* why = vyx_last_error();
  snprintf(b->error, sizeof b->error, "%s", why ? why : "");
  return NULL;
}

static int32_t send_one(VyxMeshHandle* node, VyxStreamHandle* s, char* error, size_t cap) {
  static uint8_t event[1000];
  const uint8_t* payloads[8];
  size_t lengths[8];
  for (int i = 0; i < 8; i++) payloads[i] = event, lengths[i] = sizeof event;
  const int32_t rc = vyx_mesh_send(s, payloads, lengths, 8, node);
  const char* why = vyx_last_error();
  snprintf(error, cap, "%s", rc == VYX_ERR_MESH && why ? why : "");
  return rc;
}

typedef enum { kDelivered, kBackpressured, kSilent, kOther } PublishOutcome;

static PublishOutcome publish_one(VyxMeshHandle* node, char* report_out, size_t cap) {
  static uint8_t payload[PUBLISH_BYTES];
  char* report = NULL;
  size_t len = 0;
  const int32_t rc = vyx_mesh_publish(node, "news", payload, sizeof payload, NULL, &report, &len);
  /* A publish that reaches nobody fails (VYX_ERR_CHANNEL) with the member's error as its own. */
  snprintf(report_out, cap, "%s", rc == 0 ? report : rc == VYX_ERR_CHANNEL ? vyx_last_error() : "");
  PublishOutcome o = kOther;
  if (rc == 0 && strstr(report_out, "\"delivered\":1")) {
    o = kDelivered;
  } else if (strstr(report_out, "backpressured")) {
    o = kBackpressured;
  } else if (strstr(report_out, "no packet from peer 0x") && strstr(report_out, SILENT_TEXT)) {
    o = kSilent;
  }
  if (rc == 0) vyx_free_string(report);
  return o;
}

static void run_case(VyxMeshHandle* node, uint64_t peer, pid_t child, double stopped_for) {
  VyxStreamHandle* once = NULL;
  VyxStreamHandle* parted = NULL;
  CHECK_EQ(vyx_mesh_open_stream(node, peer, 1, "{\"reliability\":\"reliable\"}", &once), 0);
  CHECK_EQ(vyx_mesh_open_stream(node, peer, 2, "{\"reliability\":\"reliable\"}", &parted), 0);
  char error[512];

  stop_child(child);
  const double stopped = now_s();
  Blocked blocked = {node, parted, stopped, 0, -1, ""};
  pthread_t t;
  pthread_create(&t, NULL, send_blocked, &blocked);
  double silent_at = -1, published_silent_at = -1;
  int others = 0;
  while (now_s() - stopped < stopped_for) {
    const PublishOutcome o = publish_one(node, error, sizeof error);
    if (o == kSilent && published_silent_at < 0) published_silent_at = now_s() - stopped;
    if (o == kOther || (o == kBackpressured && published_silent_at >= 0)) {
      fprintf(stderr, "stopped %.0f s, at %.2f s: vyx_mesh_publish: %s\n", stopped_for, now_s() - stopped, error);
      others++;
    }
    const int32_t rc = send_one(node, once, error, sizeof error);
    if (rc == VYX_ERR_MESH && strstr(error, SILENT_TEXT) && strstr(error, "no packet from peer 0x")) {
      if (silent_at < 0) silent_at = now_s() - stopped;
    } else if (rc == VYX_ERR_MESH && strstr(error, "resends and")) {
      /* the give-up of packets the stopped peer never acknowledged, told once */
    } else if (rc != VYX_OK && rc != VYX_ERR_BACKPRESSURE) {
      fprintf(stderr, "stopped %.0f s, at %.2f s: vyx_mesh_send %d (%s)\n", stopped_for, now_s() - stopped, rc, error);
      others++;
    } else if (rc == VYX_ERR_BACKPRESSURE && silent_at >= 0) {
      fprintf(stderr, "stopped %.0f s: backpressure after the peer was said silent\n", stopped_for);
      others++;
    }
    sleep_ms(250);
  }
  kill(child, SIGCONT);
  pthread_join(t, NULL);
  CHECK_EQ(others, 0);
  if (stopped_for > 20) {
    /* Silent from two heartbeats after its last packet, which came at most a beat before the stop. */
    CHECK(silent_at > 4 && silent_at < 13);
    CHECK(published_silent_at > 4 && published_silent_at < 13);
    CHECK_EQ(blocked.rc, VYX_ERR_MESH);
    CHECK(strstr(blocked.error, SILENT_TEXT) != NULL);
    CHECK(blocked.ended - stopped < 13);
    printf("stopped %.0f s: vyx_mesh_send said silent %.2f s, vyx_mesh_send_blocking %.2f s, vyx_mesh_publish "
           "%.2f s after the stop\n",
           stopped_for, silent_at, blocked.ended - stopped, published_silent_at);
  } else {
    CHECK(blocked.rc == VYX_OK || (blocked.rc == VYX_ERR_MESH && strstr(blocked.error, SILENT_TEXT)));
  }

  /* Continued: the next send goes, once a report of what the pause gave up was told. */
  VyxStreamHandle* streams[] = {once, parted};
  for (int i = 0; i < 2; i++) {
    static const uint8_t after[] = "after";
    const uint8_t* p = after;
    const size_t n = sizeof after;
    /* Until the continued peer is heard again (its next heartbeat, and on a busy machine its
     * reading what queued meanwhile) a send may still be told it is silent, which it is at
     * once, short of credit, or given up: tried for 30 s. */
    int32_t rc = VYX_ERR_MESH;
    const double continued = now_s();
    while (rc != VYX_OK && now_s() - continued < 30) {
      rc = vyx_mesh_send_with_retry(streams[i], &p, &n, 1, 200, node);
      if (rc != VYX_OK && rc != VYX_ERR_BACKPRESSURE &&
          !(rc == VYX_ERR_MESH && (strstr(vyx_last_error(), "resends and") || strstr(vyx_last_error(), SILENT_TEXT)))) {
        break;
      }
      if (rc != VYX_OK) sleep_ms(200);
    }
    if (rc != VYX_OK) fprintf(stderr, "send after the stop: %d %s\n", rc, vyx_last_error());
    CHECK_EQ(rc, VYX_OK);
  }
  PublishOutcome o = kOther;
  for (int attempt = 0; attempt < 50 && o != kDelivered; attempt++) {
    o = publish_one(node, error, sizeof error);
    if (o == kOther) break;
    if (o != kDelivered) sleep_ms(100);
  }
  if (o != kDelivered) fprintf(stderr, "publish after the stop: %s\n", error);
  CHECK(o == kDelivered);
  vyx_mesh_stream_free(once);
  vyx_mesh_stream_free(parted);
}

int main(int argc, char** argv) {
  if (argc == 4 && strcmp(argv[1], "peer") == 0) return run_peer(strtoull(argv[2], NULL, 10), atoi(argv[3]));
  static const double stops[] = {5, 40};
  for (size_t i = 0; i < sizeof stops / sizeof stops[0]; i++) {
    int port = 0;
    VyxMeshHandle* node = mesh_node(NULL, &port);
    CHECK(node != NULL);
    if (!node) break;
    CHECK_EQ(vyx_mesh_register_channel(node, "{\"name\":\"news\"}"), 0);
    FILE* from = NULL;
    uint64_t peer = 0;
    const pid_t child = serving_peer(node, argv[0], "peer", NULL, &from, &peer);
    CHECK(child > 0);
    if (child > 0) {
      run_case(node, peer, child, stops[i]);
      kill(child, SIGKILL);
      waitpid(child, NULL, 0);
      fclose(from);
    }
    vyx_mesh_free(node);
  }
  return finish("mesh_silent_peer");
}
