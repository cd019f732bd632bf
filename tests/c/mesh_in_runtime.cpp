// The blocking rule of the mesh functions seen from a thread inside a runtime of the library,
// which no C host can reach: a program of its own, linked with the library's code statically so
// that its runtime is the library's. A blocking mesh function called there ends the process
// with the FATAL line (each case runs in a child process); the functions that never wait
// answer normally there, and a call with bad arguments returns its code before the rule.
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>

#include "core/rt/block_on.h"
#include "core/rt/runtime.h"
#include "vyx/vyx.h"

namespace {

int failures = 0;

void check(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "check failed: %s\n", what);
  ++failures;
}

constexpr const char* kFatal =
    "FATAL: mesh FFI called from inside a vyx runtime context; aborting to avoid runtime-in-runtime panic across "
    "the FFI boundary\n";
constexpr const char* kConfig =
    "{\"bind_addr\":\"127.0.0.1:0\",\"psk_hex\":\"00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff\"}";

// Runs `body` on a worker of a runtime of the library and waits for it.
void inside_runtime(const std::function<void()>& body) {
  auto rt = vyx::rt::Runtime::create();
  if (!rt) std::abort();
  vyx::rt::block_on(*rt, [](const std::function<void()>* b) -> vyx::rt::awaitable<void> {
    (*b)();
    co_return;
  }(&body));
}

enum class Outcome { kFatal, kOther, kHung };

// One child process that runs `body` inside a runtime: whether it aborted after writing exactly
// the FATAL line to standard error, or did something else, or gave no end within 20 s.
Outcome run_child(const std::function<void()>& body) {
  int err[2];
  if (pipe(err) != 0) return Outcome::kOther;
  const pid_t child = fork();
  if (child == 0) {
    dup2(err[1], 2);
    close(err[0]);
    inside_runtime(body);
    _exit(0);
  }
  close(err[1]);
  std::string text;
  char buf[512];
  bool hung = false;
  for (;;) {
    pollfd p{err[0], POLLIN, 0};
    if (poll(&p, 1, 20000) <= 0) {
      hung = true;
      break;
    }
    const ssize_t n = read(err[0], buf, sizeof buf);
    if (n <= 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  close(err[0]);
  if (hung) kill(child, SIGKILL);
  int status = 0;
  waitpid(child, &status, 0);
  if (hung) return Outcome::kHung;
  return WIFSIGNALED(status) && WTERMSIG(status) == SIGABRT && text == kFatal ? Outcome::kFatal : Outcome::kOther;
}

// Runs `body` inside a runtime in a child process; true when the child aborted after writing
// exactly the FATAL line to standard error. The child is forked from a process whose node has
// threads running: a lock one of them held at the fork (the allocator's, the sanitizers') stays
// held in the child for ever, which hangs it before it reaches the call. Such a child is tried
// again, twice at most; one that hangs every time fails the check.
bool aborts_with_fatal_line(const std::function<void()>& body) {
  for (int attempt = 0; attempt < 3; ++attempt) {
    const Outcome o = run_child(body);
    if (o != Outcome::kHung) return o == Outcome::kFatal;
    std::fprintf(stderr, "mesh_in_runtime: a child gave no end within 20 s; trying again\n");
  }
  return false;
}

}  // namespace

int main() {
  VyxMeshHandle* h = nullptr;
  check(vyx_mesh_new(kConfig, &h) == VYX_OK, "a node outside any runtime");

  check(aborts_with_fatal_line([] {
          VyxMeshHandle* n = nullptr;
          vyx_mesh_new(kConfig, &n);
        }),
        "vyx_mesh_new inside a runtime");
  check(aborts_with_fatal_line([h] { vyx_mesh_start(h); }), "vyx_mesh_start inside a runtime");
  check(aborts_with_fatal_line([h] {
          char* out = nullptr;
          size_t len = 0;
          vyx_mesh_recv_shard(h, 0, 1, &out, &len);
        }),
        "vyx_mesh_recv_shard inside a runtime");
  check(aborts_with_fatal_line([h] { vyx_mesh_subscribe_channel(h, 1, "news"); }),
        "vyx_mesh_subscribe_channel inside a runtime");

  // Inside a runtime: what never waits answers, and argument faults come before the rule.
  inside_runtime([&] {
    char* out = nullptr;
    size_t len = 0;
    check(vyx_mesh_find_nodes(h, "{}", &out, &len) == VYX_OK, "vyx_mesh_find_nodes inside a runtime");
    vyx_free_string(out);
    check(vyx_mesh_nat_type(h, &out, &len) == VYX_OK, "vyx_mesh_nat_type inside a runtime");
    vyx_free_string(out);
    std::uint64_t hash = 0;
    check(vyx_channel_hash("news", &hash) == VYX_OK, "vyx_channel_hash inside a runtime");
    check(vyx_mesh_register_channel(h, "{\"name\":\"news\"}") == VYX_OK, "registration inside a runtime");
    check(vyx_mesh_connect(h, nullptr, "00", 1) == VYX_ERR_NULL, "a NULL address inside a runtime");
    check(vyx_mesh_connect(h, "127.0.0.1:1", "00", 1) == VYX_ERR_MESH_CONNECTION, "a short key inside a runtime");
    check(vyx_mesh_subscribe_channel(h, 1, "Bad") == VYX_ERR_CHANNEL, "a bad channel inside a runtime");
  });
  vyx_mesh_free(h);

  if (failures != 0) {
    std::fprintf(stderr, "mesh_in_runtime: %d check(s) failed\n", failures);
    return 1;
  }
  std::puts("mesh_in_runtime: all checks passed");
  return 0;
}
