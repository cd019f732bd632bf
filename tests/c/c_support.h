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

/* A private redis-server listening on <dir>/redis.sock only, run by the tests' one fixture
 * program (tests/support/redis_fixture.cpp, named by VYX_REDIS_FIXTURE, which CTest sets). The
 * fixture stops the server when its input closes, so a test that dies leaves none behind. */
typedef struct {
  pid_t pid;      /* the redis-server */
  pid_t fixture;  /* the fixture program */
  FILE* in;       /* its commands */
  FILE* out;      /* its answers */
  char dir[256];
  char socket_path[256];
  char url[300];
} RedisServer;

/* 1 when the server runs; 0 when the fixture or redis-server is missing or does not come up. */
static inline int redis_start(RedisServer* s) {
  memset(s, 0, sizeof *s);
  s->pid = -1;
  s->fixture = -1;
  const char* program = getenv("VYX_REDIS_FIXTURE");
  if (program == NULL || *program == 0) {
    fprintf(stderr, "VYX_REDIS_FIXTURE is not set (run the test through ctest)\n");
    return 0;
  }
  int to_child[2], from_child[2];
  if (pipe(to_child) != 0) return 0;
  if (pipe(from_child) != 0) {
    close(to_child[0]);
    close(to_child[1]);
    return 0;
  }
  s->fixture = fork();
  if (s->fixture < 0) return 0;
  if (s->fixture == 0) {
    dup2(to_child[0], 0);
    dup2(from_child[1], 1);
    close(to_child[0]);
    close(to_child[1]);
    close(from_child[0]);
    close(from_child[1]);
    execl(program, program, (char*)NULL);
    _exit(127);
  }
  close(to_child[0]);
  close(from_child[1]);
  s->in = fdopen(to_child[1], "w");
  s->out = fdopen(from_child[0], "r");
  char line[1024];
  long pid = -1;
  if (s->in == NULL || s->out == NULL || fgets(line, sizeof line, s->out) == NULL ||
      sscanf(line, "ready pid=%ld dir=%255s socket=%255s", &pid, s->dir, s->socket_path) != 3) {
    return 0;
  }
  s->pid = (pid_t)pid;
  snprintf(s->url, sizeof s->url, "unix://%s", s->socket_path);
  return 1;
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

/* Stops the server and removes its directory; safe after a failed redis_start. */
static inline void redis_stop(RedisServer* s) {
  if (s->in != NULL) {
    fputs("quit\n", s->in);
    fclose(s->in);
    s->in = NULL;
  }
  if (s->out != NULL) {
    char line[256];
    while (fgets(line, sizeof line, s->out) != NULL) {
    }
    fclose(s->out);
    s->out = NULL;
  }
  if (s->fixture > 0) {
    waitpid(s->fixture, NULL, 0);
    s->fixture = -1;
  }
  s->pid = -1;
}

#endif /* VYX_TESTS_C_SUPPORT_H */
