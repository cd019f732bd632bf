// ZeroMQ with CURVE encryption as a peer for the event rates (libzmq from Debian, libzmq3-dev):
// a PUSH socket in this process sends `count` messages of `size` bytes over loopback TCP to a
// PULL socket in a copy of this program, which counts them from the first to the last. Built
// only where CMake found libzmq (VYX_BENCH_ZMQ); elsewhere the rate is 0 and no line is printed.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#ifdef VYX_BENCH_ZMQ
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zmq.h>

#include <chrono>
#include <vector>

extern char** environ;
#endif

namespace vyx::bench {

inline constexpr const char* kZmqPullFlag = "--child-zmq-pull";

#ifdef VYX_BENCH_ZMQ

inline std::int64_t zmq_mono_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// The PULL side (argv: flag, server secret key in Z85, count): prints "PORT <n>", then, once
// every message came, "ZMQ <received> <ns from the first to the last>".
inline int zmq_pull_child(const char* secret, std::uint64_t count) {
  void* ctx = zmq_ctx_new();
  void* pull = zmq_socket(ctx, ZMQ_PULL);
  const int one = 1;
  zmq_setsockopt(pull, ZMQ_CURVE_SERVER, &one, sizeof one);
  zmq_setsockopt(pull, ZMQ_CURVE_SECRETKEY, secret, 40);
  if (zmq_bind(pull, "tcp://127.0.0.1:*") != 0) return 1;
  char endpoint[256];
  std::size_t len = sizeof endpoint;
  zmq_getsockopt(pull, ZMQ_LAST_ENDPOINT, endpoint, &len);
  std::printf("PORT %s\n", std::strrchr(endpoint, ':') + 1);
  std::fflush(stdout);
  std::vector<char> buf(1 << 16);
  std::uint64_t got = 0;
  std::int64_t first = 0, last = 0;
  while (got < count) {
    if (zmq_recv(pull, buf.data(), buf.size(), 0) < 0) break;
    last = zmq_mono_ns();
    if (got++ == 0) first = last;
  }
  std::printf("ZMQ %llu %lld\n", static_cast<unsigned long long>(got), static_cast<long long>(last - first));
  std::fflush(stdout);
  zmq_close(pull);
  zmq_ctx_term(ctx);
  return 0;
}

// Messages per second the PULL side received (0 when the run failed).
inline double zmq_curve_push_pull(std::size_t size, std::uint64_t count) {
  char server_public[41], server_secret[41], client_public[41], client_secret[41];
  if (zmq_curve_keypair(server_public, server_secret) != 0 || zmq_curve_keypair(client_public, client_secret) != 0) {
    return 0;
  }
  int out[2];
  if (pipe(out) != 0) return 0;
  const std::string n = std::to_string(count);
  std::vector<char*> argv = {const_cast<char*>("self"), const_cast<char*>(kZmqPullFlag), server_secret,
                             const_cast<char*>(n.c_str()), nullptr};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_addclose(&fa, out[0]);
  pid_t pid = 0;
  const bool spawned = posix_spawn(&pid, "/proc/self/exe", &fa, nullptr, argv.data(), environ) == 0;
  posix_spawn_file_actions_destroy(&fa);
  close(out[1]);
  if (!spawned) {
    close(out[0]);
    return 0;
  }
  FILE* from = fdopen(out[0], "r");
  unsigned port = 0;
  double rate = 0;
  if (std::fscanf(from, "PORT %u", &port) == 1) {
    void* ctx = zmq_ctx_new();
    void* push = zmq_socket(ctx, ZMQ_PUSH);
    zmq_setsockopt(push, ZMQ_CURVE_SERVERKEY, server_public, 40);
    zmq_setsockopt(push, ZMQ_CURVE_PUBLICKEY, client_public, 40);
    zmq_setsockopt(push, ZMQ_CURVE_SECRETKEY, client_secret, 40);
    const std::string to = "tcp://127.0.0.1:" + std::to_string(port);
    if (zmq_connect(push, to.c_str()) == 0) {
      const std::vector<char> message(size, 'z');
      for (std::uint64_t i = 0; i < count; ++i) zmq_send(push, message.data(), message.size(), 0);
      unsigned long long got = 0;
      long long ns = 0;
      if (std::fscanf(from, " ZMQ %llu %lld", &got, &ns) == 2 && got == count && ns > 0) rate = got / (ns / 1e9);
    }
    const int linger = 0;
    zmq_setsockopt(push, ZMQ_LINGER, &linger, sizeof linger);
    zmq_close(push);
    zmq_ctx_term(ctx);
  }
  std::fclose(from);
  if (rate == 0) kill(pid, SIGKILL);
  int status = 0;
  waitpid(pid, &status, 0);
  return rate;
}

inline std::string zmq_version_text() {
  int major = 0, minor = 0, patch = 0;
  zmq_version(&major, &minor, &patch);
  return std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
}

#else

inline int zmq_pull_child(const char*, std::uint64_t) { return 1; }
inline double zmq_curve_push_pull(std::size_t, std::uint64_t) { return 0; }
inline std::string zmq_version_text() { return "(libzmq not found at configure time)"; }

#endif

// Runs the PULL side when this process is one; returns whether it was.
inline bool run_zmq_child_if_asked(int argc, char** argv, int& rc) {
  if (argc < 4 || std::strcmp(argv[1], kZmqPullFlag) != 0) return false;
  rc = zmq_pull_child(argv[2], std::stoull(argv[3]));
  return true;
}

}  // namespace vyx::bench
