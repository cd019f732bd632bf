/* Shared by the C test programs: checks that count failures, and a private redis-server on a
 * Unix socket in a temporary directory. Header-only so that each test stays one program. */
#ifndef VYX_TESTS_C_SUPPORT_H
#define VYX_TESTS_C_SUPPORT_H

#define _POSIX_C_SOURCE 200809L

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

static int g_failures = 0;

#define CHECK(cond)                                                           \
  do {                                                                        \
    if (!(cond)) {                                                            \
      fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
      g_failures++;                                                           \
    }                                                                         \
  } while (0)

#define CHECK_EQ(actual, expected)                                                                  \
  do {                                                                                              \
    long long a_ = (long long)(actual), e_ = (long long)(expected);                                 \
    if (a_ != e_) {                                                                                 \
      fprintf(stderr, "%s:%d: %s is %lld, expected %lld\n", __FILE__, __LINE__, #actual, a_, e_); \
      g_failures++;                                                                                 \
    }                                                                                               \
  } while (0)

#define CHECK_STR(actual, expected)                                                               \
  do {                                                                                            \
    const char* a_ = (actual);                                                                    \
    const char* e_ = (expected);                                                                  \
    if (a_ == NULL || strcmp(a_, e_) != 0) {                                                      \
      fprintf(stderr, "%s:%d: %s is \"%s\", expected \"%s\"\n", __FILE__, __LINE__, #actual,      \
              a_ ? a_ : "(null)", e_);                                                            \
      g_failures++;                                                                               \
    }                                                                                             \
  } while (0)

static inline int finish(const char* name) {
  if (g_failures) {
    fprintf(stderr, "%s: %d check(s) failed\n", name, g_failures);
    return 1;
  }
  printf("%s: all checks passed\n", name);
  return 0;
}

static inline void sleep_ms(long ms) {
  struct timespec ts = {ms / 1000, (ms % 1000) * 1000000L};
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

/* A private redis-server listening on <dir>/redis.sock only. */
typedef struct {
  pid_t pid;
  char dir[64];
  char socket_path[128];
  char url[160];
} RedisServer;

static inline int socket_answers(const char* path) {
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  if (fd < 0) return 0;
  struct sockaddr_un addr;
  memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  size_t n = strlen(path);
  if (n >= sizeof addr.sun_path) {
    close(fd);
    return 0;
  }
  memcpy(addr.sun_path, path, n + 1);
  int ok = connect(fd, (struct sockaddr*)&addr, sizeof addr) == 0;
  close(fd);
  return ok;
}

/* 1 when the server runs; 0 when redis-server is missing or does not come up. */
static inline int redis_start(RedisServer* s) {
  strcpy(s->dir, "/tmp/vyx-c-redis-XXXXXX");
  if (mkdtemp(s->dir) == NULL) return 0;
  snprintf(s->socket_path, sizeof s->socket_path, "%s/redis.sock", s->dir);
  snprintf(s->url, sizeof s->url, "unix://%s", s->socket_path);
  s->pid = fork();
  if (s->pid < 0) return 0;
  if (s->pid == 0) {
    int devnull = open("/dev/null", O_WRONLY);
    if (devnull >= 0) {
      dup2(devnull, 1);
      dup2(devnull, 2);
    }
    execlp("redis-server", "redis-server", "--port", "0", "--unixsocket", s->socket_path, "--save", "",
           "--appendonly", "no", "--dir", s->dir, (char*)NULL);
    _exit(127);
  }
  for (int i = 0; i < 500; i++) {
    if (socket_answers(s->socket_path)) return 1;
    int status;
    if (waitpid(s->pid, &status, WNOHANG) == s->pid) {
      s->pid = -1;
      return 0;
    }
    sleep_ms(10);
  }
  return 0;
}

/* Sends one command to the server; the first byte of its reply ('+', '$', '-', ...), or 0. */
static inline char redis_command(const RedisServer* s, int argc, const char* const* argv) {
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  if (fd < 0) return 0;
  struct sockaddr_un addr;
  memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  memcpy(addr.sun_path, s->socket_path, strlen(s->socket_path) + 1);
  char reply = 0;
  if (connect(fd, (struct sockaddr*)&addr, sizeof addr) == 0) {
    char buf[1024];
    int n = snprintf(buf, sizeof buf, "*%d\r\n", argc);
    for (int i = 0; i < argc && n < (int)sizeof buf; i++) {
      n += snprintf(buf + n, sizeof buf - (size_t)n, "$%zu\r\n%s\r\n", strlen(argv[i]), argv[i]);
    }
    if (n < (int)sizeof buf && write(fd, buf, (size_t)n) == n && read(fd, buf, sizeof buf) > 0) reply = buf[0];
  }
  close(fd);
  return reply;
}

static inline void redis_signal(const RedisServer* s, int sig) {
  if (s->pid > 0) kill(s->pid, sig);
}

static inline void redis_stop(RedisServer* s) {
  if (s->pid > 0) {
    kill(s->pid, SIGCONT);
    kill(s->pid, SIGTERM);
    waitpid(s->pid, NULL, 0);
    s->pid = -1;
  }
  unlink(s->socket_path);
  rmdir(s->dir);
}

#endif /* VYX_TESTS_C_SUPPORT_H */
