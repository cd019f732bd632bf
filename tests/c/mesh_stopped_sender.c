/* A sender whose own process is stopped (SIGSTOP) for 12 s and then continued, three times,
 * while its peer lives on: the peer's heartbeats wait unread in the sender's socket meanwhile,
 * and the sends it makes at once after each resume must not take the peer for silent. The
 * sender is this program run as `sender <node id> <port>`: it fills a stream's credit toward
 * this process's node, which never polls, and then tries vyx_mesh_send every 2 ms from each of
 * its threads, refused for back-pressure each time (a grant now and then lets one go), never
 * told the peer is silent. */
#include "mesh_support.h"

#include <stdatomic.h>
#include <time.h>

/* Three stops of 12 s: the peer is unheard for longer than the 10 s bound at each resume. */
enum { kStops = 3 };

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

/* One of the sender's threads: a send every 2 ms until `done`, each timed. */
enum { kSenders = 4, kMaxTimes = 1 << 16 };
typedef struct {
  VyxMeshHandle* node;
  VyxStreamHandle* stream;
  atomic_int* done;
  double times[kMaxTimes];
  int tried, silent, other_errors;
} Prober;

static void* probe(void* arg) {
  Prober* p = arg;
  while (!atomic_load(p->done)) {
    const int32_t rc = send_one(p->node, p->stream);
    if (p->tried < kMaxTimes) p->times[p->tried++] = now_s();
    const char* why = rc == VYX_ERR_MESH ? vyx_last_error() : NULL;
    if (why && strstr(why, "it may be stopped or unreachable")) {
      p->silent++;
    } else if (rc != VYX_OK && rc != VYX_ERR_BACKPRESSURE) {
      p->other_errors++;
    }
    sleep_ms(2);
  }
  return NULL;
}

/* Several threads send, so that at each resume several first sends race the intake's read of
 * what waits in the socket. Once given the resumes' instants (the machine's monotonic clock),
 * it answers how many sends were told the peer is silent, how many failed otherwise, and the
 * fewest sends a thread tried after a resume. */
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
  static Prober probers[kSenders];
  atomic_int done = 0;
  pthread_t threads[kSenders];
  for (int i = 0; i < kSenders; i++) {
    probers[i] = (Prober){.node = h, .stream = s, .done = &done};
    pthread_create(&threads[i], NULL, probe, &probers[i]);
  }
  double resumed[kStops];
  for (int i = 0; i < kStops; i++) {
    if (scanf("%lf", &resumed[i]) != 1) return 1;
  }
  atomic_store(&done, 1);
  int silent = 0, other_errors = 0, fewest = -1;
  for (int i = 0; i < kSenders; i++) {
    pthread_join(threads[i], NULL);
    silent += probers[i].silent;
    other_errors += probers[i].other_errors;
    for (int k = 0; k < kStops; k++) {
      int after = 0;
      for (int j = 0; j < probers[i].tried && j < kMaxTimes; j++) after += probers[i].times[j] > resumed[k] && (k + 1 == kStops || probers[i].times[j] < resumed[k + 1]);
      if (fewest < 0 || after < fewest) fewest = after;
    }
  }
  printf("%d %d %d\n", silent, other_errors, fewest);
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
    double resumed[kStops];
    for (int i = 0; i < kStops; i++) {
      sleep_ms(1000);
      stop_child(child);
      sleep_ms(12000);
      kill(child, SIGCONT);
      resumed[i] = now_s();
    }
    sleep_ms(3000);
    for (int i = 0; i < kStops; i++) fprintf(to, "%.6f\n", resumed[i]);
    fflush(to);
    int silent = -1, other_errors = -1, fewest = -1;
    CHECK_EQ(fscanf(from, "%d %d %d", &silent, &other_errors, &fewest), 3);
    CHECK_EQ(silent, 0);
    CHECK_EQ(other_errors, 0);
    CHECK(fewest > 100);
    printf("stopped %d x 12 s: at least %d sends of each thread after each resume, %d told silent\n", kStops, fewest,
           silent);
    kill(child, SIGKILL);
    waitpid(child, NULL, 0);
    fclose(to);
    fclose(from);
  }
  vyx_mesh_free(node);
  return finish("mesh_stopped_sender");
}
