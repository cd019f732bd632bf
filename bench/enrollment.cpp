// bench_sdk_enrollment: three rounds, each figure as min / median / max.
//
// 1. Approvals per second into an inventory of 1,000 devices (each approval reloads the
//    inventory under its lock and replaces it), beside a Python loop writing, fsyncing and
//    renaming the same bytes in the same run, the two alternating in chunks of ten.
// 2. One loopback join (session, signed request, approval, outcome accepted) beside one unary
//    vRPC call on the same nodes plus that write, the two alternating: each round's median of
//    20 of each (a flush that stalls for milliseconds, which either side meets now and then,
//    moves a mean of 20 by as much as the join costs beyond the call), and the means beside.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <numeric>
#include <string>
#include <vector>

#include "core/rt/block_on.h"
#include "core/rt/runtime.h"
#include "mesh/channel/config_registry.h"
#include "mesh/identity/entity_keypair.h"
#include "mesh/node/config.h"
#include "mesh/node/mesh_node.h"
#include "mesh/node/rpc_server.h"
#include "sdk/enrollment/operator.h"
#include "sdk/locked_file.h"
#include "sdk/mesh/veva.h"
#include "transport/address.h"

namespace fs = std::filesystem;
using namespace vyx;
using namespace vyx::sdk;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kDevices = 1000;
constexpr int kApprovals = 200;
constexpr int kChunks = 20;
constexpr int kJoins = 20;
constexpr int kRounds = 3;

Identity keyed(std::uint32_t n) {
  std::array<std::uint8_t, 32> seed{};
  for (int i = 0; i < 4; ++i) seed[i] = static_cast<std::uint8_t>(n >> (8 * i));
  seed[31] = 0x5a;
  return *Identity::from_bytes(seed);
}

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

struct Figures {
  std::vector<double> v;
  std::string show() {
    std::sort(v.begin(), v.end());
    char buf[96];
    std::snprintf(buf, sizeof buf, "%.2f / %.2f / %.2f", v.front(), v[v.size() / 2], v.back());
    return buf;
  }
};

// A Python process that writes, fsyncs and renames a file's bytes on request, flushing the
// folder after each rename as the store does. It runs for the whole benchmark, so that its
// writes can alternate with ours in short chunks without starting an interpreter each time.
class PythonWriter {
 public:
  explicit PythonWriter(const fs::path& dir) {
    const fs::path file = dir / "writer.py";
    std::ofstream(file) << "import os, sys, time\n"
                           "for line in sys.stdin:\n"
                           "    src, folder, count = line.rstrip('\\n').split('\\t')\n"
                           "    data = open(src, 'rb').read()\n"
                           "    target = os.path.join(folder, 'py-devices.json')\n"
                           "    tmp = os.path.join(folder, 'py-devices.tmp')\n"
                           "    t = time.perf_counter()\n"
                           "    for _ in range(int(count)):\n"
                           "        fd = os.open(tmp, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)\n"
                           "        os.write(fd, data)\n"
                           "        os.fsync(fd)\n"
                           "        os.close(fd)\n"
                           "        os.rename(tmp, target)\n"
                           "        d = os.open(folder, os.O_RDONLY)\n"
                           "        os.fsync(d)\n"
                           "        os.close(d)\n"
                           "    print(time.perf_counter() - t, flush=True)\n";
    int to_child[2], from_child[2];
    if (::pipe(to_child) != 0 || ::pipe(from_child) != 0) return;
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_adddup2(&actions, to_child[0], 0);
    ::posix_spawn_file_actions_adddup2(&actions, from_child[1], 1);
    for (int fd : {to_child[0], to_child[1], from_child[0], from_child[1]}) ::posix_spawn_file_actions_addclose(&actions, fd);
    const std::string script = file.string();
    char* argv[] = {const_cast<char*>("/usr/bin/python3"), const_cast<char*>(script.c_str()), nullptr};
    if (::posix_spawn(&pid_, argv[0], &actions, nullptr, argv, environ) != 0) pid_ = -1;
    ::posix_spawn_file_actions_destroy(&actions);
    ::close(to_child[0]);
    ::close(from_child[1]);
    to_ = ::fdopen(to_child[1], "w");
    from_ = ::fdopen(from_child[0], "r");
  }
  ~PythonWriter() {
    if (to_) std::fclose(to_);
    if (from_) std::fclose(from_);
    if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
  }
  PythonWriter(const PythonWriter&) = delete;
  PythonWriter& operator=(const PythonWriter&) = delete;

  // Seconds the writer took for `count` writes of `bytes_file`'s bytes into `folder`; 0 when
  // it could not be asked.
  double write_seconds(const fs::path& folder, const fs::path& bytes_file, int count) {
    if (!to_ || !from_ || pid_ <= 0) return 0;
    std::fprintf(to_, "%s\t%s\t%d\n", bytes_file.c_str(), folder.c_str(), count);
    std::fflush(to_);
    double secs = 0;
    if (std::fscanf(from_, "%lf", &secs) != 1) secs = 0;
    return secs;
  }

 private:
  pid_t pid_ = -1;
  FILE* to_ = nullptr;
  FILE* from_ = nullptr;
};

class Echo final : public mesh::rpc::RpcHandler {
 public:
  rt::awaitable<mesh::rpc::HandlerResult<mesh::rpc::RpcResponsePayload>> call(mesh::rpc::RpcContext ctx) override {
    mesh::rpc::RpcResponsePayload reply;
    reply.body = ctx.request.body;
    co_return reply;
  }
};

}  // namespace

int main() {
  const fs::path dir = fs::temp_directory_path() / ("vyx-bench-enroll-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  Figures ours, python, ratio, join_ms, call_ms, join_ratio, join_mean_ratio;
  PythonWriter writer(dir);

  rt::Runtime runtime = *rt::Runtime::create(rt::RuntimeOptions{.worker_threads = 2, .thread_name = "bench-enroll"});
  auto make_node = [&] {
    auto config = mesh::node::MeshNodeConfig::make(transport::SocketAddress::v4(0x7f000001, 0), mesh::node::Key32{1, 2, 3});
    config.permissive_channels = true;
    auto node = *rt::block_on(runtime, mesh::node::MeshNode::create(mesh::identity::EntityKeypair::generate(), std::move(config)));
    rt::block_on(runtime, [](mesh::node::MeshNode& n) -> rt::awaitable<int> {
      (void)n.start_arc();
      co_return 0;
    }(*node));
    return node;
  };

  for (int round = 0; round < kRounds; ++round) {
    const fs::path rdir = dir / std::to_string(round);
    fs::create_directories(rdir);
    OperatorEnrollment op(keyed(0xFFFFFF), rdir / "devices.json", rdir / "delegation-revocations.json");
    {
      DeviceRegistry::Devices seed;
      for (std::uint32_t i = 0; i < kDevices; ++i) {
        const auto id = keyed(i + 1).keypair()->entity_id();
        seed.emplace(id, DeviceRecord{id, "device-" + std::to_string(i), {"bench"}, 1'700'000'000, std::nullopt});
      }
      (void)DeviceRegistry::save_atomic(seed, op.registry_path());
    }
    std::vector<JoinRequest> requests;
    for (int i = 0; i < kApprovals; ++i) {
      requests.push_back(*JoinRequest::create(keyed(static_cast<std::uint32_t>(kDevices + 1 + i)), "new", {"bench"},
                                              op.invite("rv", 600)));
    }
    // Our approvals and the Python writes alternate in chunks, so that a change in the machine's
    // load during the round weighs on both alike.
    const std::uint64_t now = enrollment::unix_now();
    double ours_secs = 0, python_secs = 0;
    for (int chunk = 0; chunk < kChunks; ++chunk) {
      const auto t = Clock::now();
      for (int i = chunk * (kApprovals / kChunks); i < (chunk + 1) * (kApprovals / kChunks); ++i) {
        (void)op.approve_at(requests[i], now, 3600, 4);
      }
      ours_secs += seconds_since(t);
      python_secs += writer.write_seconds(rdir, op.registry_path(), kApprovals / kChunks);
    }
    ours.v.push_back(kApprovals / ours_secs);
    python.v.push_back(kApprovals / python_secs);
    ratio.v.push_back(ours.v.back() / python.v.back());

    // Loopback joins, each from a fresh device node, beside a unary call plus the write.
    auto op_node = make_node();
    auto shared_op = std::make_shared<OperatorEnrollment>(keyed(0xFFFFFE), rdir / "j-devices.json", rdir / "j-revocations.json");
    const Veva op_veva = Veva::from_node_arc(op_node, std::make_shared<mesh::channel::ChannelConfigRegistry>(), std::nullopt);
    auto handles = rt::block_on(runtime, [&]() -> rt::awaitable<Veva::EnrollmentServeHandles> {
      co_return *op_veva.serve_enrollment_auto(shared_op, 3600, 4);
    }());
    auto echo = rt::block_on(runtime, [&]() -> rt::awaitable<mesh::node::rpc_server::ServeHandle> {
      co_return *mesh::node::MeshNode::serve_rpc_unary_impl(op_node, "bench.echo", std::make_shared<Echo>(),
                                                            mesh::node::rpc_server::ServeAccess::make_public());
    }());
    const std::string rendezvous =
        Rendezvous{op_node->local_address().to_string(), op_node->keys().static_keypair.public_key, op_node->node_id()}.encode();
    std::vector<double> join_secs, call_secs;
    std::vector<std::shared_ptr<mesh::node::MeshNode>> devices;
    const std::string inventory = [&] {
      std::ifstream in(op.registry_path());
      return std::string(std::istreambuf_iterator<char>(in), {});
    }();
    for (int i = 0; i < kJoins; ++i) {
      auto dev_node = make_node();
      devices.push_back(dev_node);
      const Veva dev = Veva::from_node_arc(dev_node, std::make_shared<mesh::channel::ChannelConfigRegistry>(),
                                           keyed(static_cast<std::uint32_t>(50'000 + round * 100 + i)));
      const std::string text = shared_op->invite(rendezvous, 600).encode();
      auto t0 = Clock::now();
      auto joined = rt::block_on(runtime, dev.join(text, "d", {}));
      join_secs.push_back(seconds_since(t0));
      if (!joined) std::fprintf(stderr, "join failed: %s\n", joined.error().message().c_str());
      t0 = Clock::now();
      auto reply = rt::block_on(runtime, dev.call(op_node->node_id(), "bench.echo", mesh::rpc::SharedBytes::copy_of(Bytes(64, 1)),
                                                  Veva::CallOptions{}));
      (void)replace_store_file(rdir / "echo-devices.json", inventory);
      call_secs.push_back(seconds_since(t0));
      if (!reply) std::fprintf(stderr, "call failed\n");
    }
    auto median = [](std::vector<double> v) {
      std::sort(v.begin(), v.end());
      return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
    };
    auto sum = [](const std::vector<double>& v) { return std::accumulate(v.begin(), v.end(), 0.0); };
    join_ms.v.push_back(median(join_secs) * 1000);
    call_ms.v.push_back(median(call_secs) * 1000);
    join_ratio.v.push_back(join_ms.v.back() / call_ms.v.back());
    join_mean_ratio.v.push_back(sum(join_secs) / sum(call_secs));
    for (auto& d : devices) (void)rt::block_on(runtime, d->shutdown());
    (void)rt::block_on(runtime, op_node->shutdown());
  }
  std::printf("approvals/s into %d devices:            %s\n", kDevices, ours.show().c_str());
  std::printf("python write+fsync+rename of same bytes/s: %s\n", python.show().c_str());
  std::printf("ratio (goal >= 0.7):                      %s\n", ratio.show().c_str());
  std::printf("loopback join ms (median of %d):          %s\n", kJoins, join_ms.show().c_str());
  std::printf("unary call + write ms (median of %d):     %s\n", kJoins, call_ms.show().c_str());
  std::printf("ratio (goal <= 1.5):                      %s\n", join_ratio.show().c_str());
  std::printf("ratio of the means:                       %s\n", join_mean_ratio.show().c_str());
  fs::remove_all(dir);
  return 0;
}
