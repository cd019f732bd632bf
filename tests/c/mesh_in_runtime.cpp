// The blocking rule of the mesh functions seen from a thread inside a runtime of the library,
// which no C host can reach: a program of its own, linked with the library's code statically so
// that its runtime is the library's. A blocking mesh function called there ends the process
// with the FATAL line (each case runs in a child process); the functions that never wait
// answer normally there, and a call with bad arguments returns its code before the rule.
#include <sys/wait.h>
#include <unistd.h>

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

// Runs `body` inside a runtime in a child process; true when the child aborted after writing
// exactly the FATAL line to standard error.
bool aborts_with_fatal_line(const std::function<void()>& body) {
  int err[2];
  if (pipe(err) != 0) return false;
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
  for (ssize_t n; (n = read(err[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
  close(err[0]);
  int status = 0;
  waitpid(child, &status, 0);
  if (!(WIFSIGNALED(status) && WTERMSIG(status) == SIGABRT)) return false;
  return text == kFatal;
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
