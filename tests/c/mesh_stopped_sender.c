/* A sender whose own process is stopped (SIGSTOP) for 15 s and then continued, while its peer
 * lives on: the peer's heartbeats wait unread in the sender's socket meanwhile, and the sends it
 * makes at once after the resume must not take the peer for silent. The sender is this program
 * run as `sender <node id> <port>`: it fills a stream's credit toward this process's node, which
 * never polls, and then tries vyx_mesh_send every 2 ms, refused for back-pressure each time
 * (a grant now and then lets one go), never told the peer is silent. */
#include "mesh_support.h"

#include <poll.h>
#include <time.h>

static double now_s(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (double)t.tv_sec + (double)t.tv_nsec / 1e9;
}

static int32_t send_one(VyxMeshHandle* node, VyxStreamHandle* s) {
  static uint8_t event[1000];
  const uint8_t* p = event;
  const size_t n = sizeof event;
  return vyx_mesh_send(s, &p, &n, 1, node);
}

/* Answers, on the line that gives the resume's instant (the machine's monotonic clock), how many
 * sends were told the peer is silent, how many failed otherwise, and how many were tried after
 * the resume. */
static int run_sender(uint64_t other, int port) {
  char doc[256];
  snprintf(doc, sizeof doc, "{\"bind_addr\":\"127.0.0.1:%d\",\"psk_hex\":\"" MESH_PSK "\"}", port);
  VyxMeshHandle* h = accepting_peer(doc, other);
  VyxStreamHandle* s = NULL;
  if (!h || vyx_mesh_open_stream(h, other, 1, "{\"reliability\":\"reliable\"}", &s) != 0) return 1;
  puts("serving");
  fflush(stdout);
  int32_t rc = VYX_OK;
  for (int i = 0; i < 10000 && rc != VYX_ERR_BACKPRESSURE; i++) rc = send_one(h, s);
  if (rc != VYX_ERR_BACKPRESSURE) return 1;
  enum { kMaxTimes = 1 << 16 };
  static double times[kMaxTimes];
  int tried = 0, silent = 0, other_errors = 0;
  struct pollfd in = {0, POLLIN, 0};
  while (poll(&in, 1, 2) == 0) {
    rc = send_one(h, s);
    if (tried < kMaxTimes) times[tried++] = now_s();
    const char* why = rc == VYX_ERR_MESH ? vyx_last_error() : NULL;
    if (why && strstr(why, "it may be stopped or unreachable")) {
      silent++;
    } else if (rc != VYX_OK && rc != VYX_ERR_BACKPRESSURE) {
      other_errors++;
    }
  }
  double resumed = 0;
  if (scanf("%lf", &resumed) != 1) return 1;
  int after = 0;
  for (int i = 0; i < tried; i++) after += times[i] > resumed;
  printf("%d %d %d\n", silent, other_errors, after);
  fflush(stdout);
  return 0;
}

int main(int argc, char** argv) {
  if (argc == 4 && strcmp(argv[1], "sender") == 0) return run_sender(strtoull(argv[2], NULL, 10), atoi(argv[3]));
  VyxMeshHandle* node = mesh_node(NULL, NULL);
  CHECK(node != NULL);
  if (!node) return finish("mesh_stopped_sender");
  FILE *to = NULL, *from = NULL;
  uint64_t peer = 0;
  const pid_t child = serving_peer(node, argv[0], "sender", &to, &from, &peer);
  CHECK(child > 0);
  if (child > 0) {
    sleep_ms(1000);
    stop_child(child);
    sleep_ms(15000);
    kill(child, SIGCONT);
    const double resumed = now_s();
    sleep_ms(3000);
    fprintf(to, "%.6f\n", resumed);
    fflush(to);
    int silent = -1, other_errors = -1, after = -1;
    CHECK_EQ(fscanf(from, "%d %d %d", &silent, &other_errors, &after), 3);
    CHECK_EQ(silent, 0);
    CHECK_EQ(other_errors, 0);
    CHECK(after > 100);
    printf("stopped 15 s: %d sends after the resume, %d told silent\n", after, silent);
    kill(child, SIGKILL);
    waitpid(child, NULL, 0);
    fclose(to);
    fclose(from);
  }
  vyx_mesh_free(node);
  return finish("mesh_stopped_sender");
}
