// Preloaded (LD_PRELOAD) into a node process by the tests of nodes whose wall clocks disagree:
// the real-time clock (clock_gettime of CLOCK_REALTIME and its coarse variant, gettimeofday,
// time) reads the true time plus an offset, and the monotonic clock stays true.
//   VYX_CLOCK_OFFSET_FILE=<path>  the offset in whole seconds (signed decimal) is read from the
//                                 file, again at most every 5 ms of monotonic time, so that a
//                                 test steps the clock mid-run by rewriting it; a missing or
//                                 unreadable file counts as no offset.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <stdatomic.h>
#include <stdlib.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

typedef int (*clock_gettime_fn)(clockid_t, struct timespec*);

static clock_gettime_fn real_clock_gettime(void) {
  static _Atomic(clock_gettime_fn) real;
  clock_gettime_fn f = atomic_load(&real);
  if (f == NULL) {
    f = (clock_gettime_fn)dlsym(RTLD_NEXT, "clock_gettime");
    atomic_store(&real, f);
  }
  return f;
}

static atomic_llong offset_secs;
static atomic_llong read_at_ns = -1;

static long long read_offset(void) {
  const char* path = getenv("VYX_CLOCK_OFFSET_FILE");
  if (path == NULL) return 0;
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  char text[32];
  const ssize_t n = read(fd, text, sizeof text - 1);
  close(fd);
  if (n <= 0) return 0;
  text[n] = '\0';
  return strtoll(text, NULL, 10);
}

static long long current_offset(void) {
  struct timespec mono;
  real_clock_gettime()(CLOCK_MONOTONIC, &mono);
  const long long now = (long long)mono.tv_sec * 1000000000LL + mono.tv_nsec;
  const long long at = atomic_load(&read_at_ns);
  if (at < 0 || now - at >= 5000000LL) {
    atomic_store(&offset_secs, read_offset());
    atomic_store(&read_at_ns, now);
  }
  return atomic_load(&offset_secs);
}

int clock_gettime(clockid_t id, struct timespec* ts) {
  const int r = real_clock_gettime()(id, ts);
  if (r == 0 && (id == CLOCK_REALTIME || id == CLOCK_REALTIME_COARSE)) ts->tv_sec += current_offset();
  return r;
}

int gettimeofday(struct timeval* tv, void* tz) {
  (void)tz;
  struct timespec ts;
  if (clock_gettime(CLOCK_REALTIME, &ts) != 0) return -1;
  if (tv != NULL) {
    tv->tv_sec = ts.tv_sec;
    tv->tv_usec = ts.tv_nsec / 1000;
  }
  return 0;
}

time_t time(time_t* out) {
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  if (out != NULL) *out = ts.tv_sec;
  return ts.tv_sec;
}
