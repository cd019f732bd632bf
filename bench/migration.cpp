// Daemon migration between two loopback nodes: the time to move a daemon with 1 MiB of state
// (start to the ActivateAck that removes the source's record, the wait's own return beside it)
// against a vRPC call carrying the same 1 MiB; and deliveries per second through the
// runtime's registry against direct calls of the same daemon.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include "compute/runtime/runtime.h"
#include "core/endian.h"
#include "core/rt/block_on.h"
#include "core/rt/runtime.h"
#include "mesh/channel/config_registry.h"
#include "mesh/node/config.h"
#include "mesh/node/internal/intake/peers.h"
#include "mesh/node/mesh_node.h"
#include "mesh/node/rpc_client.h"
#include "mesh/node/rpc_server.h"
#include "mesh/rpc/call_objects.h"
#include "mesh/rpc/handler.h"
#include "support/node_access.h"
#include "unit/node/node_link.h"

namespace node_access = vyx::mesh::node::node_access;

using namespace vyx;
using namespace vyx::compute;
using Clock = std::chrono::steady_clock;

namespace {

// Sets both the migrated daemon's state and the body of the vRPC call, so the two timings carry
// the same 1,048,576 bytes.
constexpr std::size_t kState = 1 << 20;

// The counter is kept apart from the buffer while events run and is written into the buffer's
// first 8 bytes only by a snapshot. A restored daemon therefore goes on counting from the value
// the source had.
class Stateful final : public daemon::MeshDaemon {
 public:
  // `bytes` has to be at least 8, since snapshot writes the 64-bit counter at the front; the sizes
  // used here are 64 and kState.
  explicit Stateful(std::size_t bytes) : state_(bytes, 0x42) {}
  std::string_view name() const override { return "stateful"; }
  // Echoes the payload as the single output and leaves state_ alone, so the cost of a call doesn't
  // grow with the state's size.
  daemon::ProcessResult process(const daemon::CausalEvent& e) override {
    ++count_;
    return std::vector<daemon::SharedBytes>{e.payload};
  }
  daemon::SnapshotResult snapshot() override {
    // Must come before the return: without it the first 8 bytes would hold the 0x42 filler or an
    // older count, and restore would read that as the counter.
    core::store_le(state_.data(), count_);
    return state_;
  }
  std::expected<void, daemon::DaemonError> restore(ByteView s) override {
    state_.assign(s.begin(), s.end());
    count_ = core::load_le<std::uint64_t>(s.data());
    return {};
  }

 private:
  Bytes state_;
  std::uint64_t count_ = 0;
};

// Takes the whole upload and answers its length.
struct Upload final : mesh::rpc::RpcClientStreamingHandler {
  rt::awaitable<mesh::rpc::HandlerResult<mesh::rpc::RpcResponsePayload>> call(mesh::rpc::RpcStreamingContext,
                                                                               mesh::rpc::RequestStream requests) override {
    // The loop runs until recv yields nothing, so the reply is made only after the last chunk and
    // the caller's time covers the whole transfer.
    std::size_t n = 0;
    while (auto c = co_await requests.recv()) n += c->size();
    co_return mesh::rpc::RpcResponsePayload{mesh::rpc::RpcStatus::Fixed::Ok, {}, mesh::rpc::shared_text(std::to_string(n))};
  }
};

// One client-streaming call carrying `body` in chunks of at most `chunk` bytes.
rt::awaitable<bool> upload(mesh::node::MeshNode& a, std::uint64_t target, const Bytes& body, std::size_t chunk) {
  mesh::node::rpc_client::CallOptions o;
  o.deadline = mesh::node::rpc_client::CallOptions::deadline_in(std::chrono::seconds(30));
  auto call = co_await a.call_client_stream(target, "bench.state", std::move(o));
  if (!call) co_return false;
  // The last chunk may be short: 1,048,576 bytes in chunks of 7000 make 149 full ones (1,043,000
  // bytes) and one of 5,576, so 150 sends.
  for (std::size_t at = 0; at < body.size(); at += chunk) {
    const std::size_t n = std::min(chunk, body.size() - at);
    if (!co_await (*call)->send(mesh::rpc::SharedBytes::copy_of(ByteView(body).subspan(at, n)))) co_return false;
  }
  // Success is reported only once the reply is here, so the time of the call includes the way back
  // and not just the sends.
  auto reply = co_await (*call)->finish();
  co_return reply.has_value();
}

// Sorts a copy, so the caller's samples keep their order. `v` must not be empty; of 15 samples it
// returns index 7, the eighth smallest.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// The runtime is declared before the nodes because members are destroyed in reverse order: it
// outlives both node pointers and can still run their shutdown in the destructor.
struct Pair {
  rt::Runtime runtime = *rt::Runtime::create(rt::RuntimeOptions{.worker_threads = 3, .thread_name = "bench-mig"});
  std::shared_ptr<mesh::node::MeshNode> a, b;
  Pair() {
    // Port 0 lets the system choose a free port, so both nodes can be created from this one
    // config.
    auto config = mesh::node::MeshNodeConfig::make(transport::SocketAddress::v4(0x7f000001, 0), mesh::node::Key32{9});
    config.heartbeat_interval = std::chrono::seconds(60);
    config.session_timeout = std::chrono::seconds(120);
    a = rt::block_on(runtime, mesh::node::MeshNode::create(mesh::identity::EntityKeypair::generate(), config)).value();
    b = rt::block_on(runtime, mesh::node::MeshNode::create(mesh::identity::EntityKeypair::generate(), config)).value();
    mesh::node::testing::link_nodes(*a, *b);
    // What a handshake A started leaves: B's static key, and each side's origin table.
    node_access::peers(*a).peers()->write(b->node_id(), [&](auto& m) { m[b->node_id()].static_key = b->keys().static_keypair.public_key; });
    // Runs once in each direction, since each node needs the other's origin hash mapped to its
    // node id.
    for (auto [at, peer] : {std::pair{a.get(), b.get()}, std::pair{b.get(), a.get()}}) {
      const std::uint64_t origin = peer->identity_origin_hash();
      node_access::peers(*at).origin_to_node()->write(origin, [&](auto& m) { m[origin] = peer->node_id(); });
    }
    auto configs = std::make_shared<mesh::channel::ChannelConfigRegistry>();
    (void)configs->install_rpc_service_defaults("bench.state");
    b->set_channel_configs(configs);
    // The pair is passed as a parameter because a coroutine's frame keeps its parameters, while
    // captures would stay in the lambda object.
    rt::block_on(runtime, [](Pair& p) -> rt::awaitable<void> {
      p.a->start_arc();
      p.b->start_arc();
      co_return;
    }(*this));
  }
  ~Pair() {
    (void)rt::block_on(runtime, a->shutdown());
    (void)rt::block_on(runtime, b->shutdown());
  }
};

}  // namespace

int main() {
  Pair p;
  // `ra` is the source of each migration and `rb` the target. The factory name registered on `rb`
  // must match the one given to expect_migration.
  runtime::DaemonRuntime ra(p.runtime.handle(), p.a), rb(p.runtime.handle(), p.b);
  (void)ra.start();
  (void)rb.start();
  (void)rb.register_factory("stateful", [] { return std::make_unique<Stateful>(kState); });

  constexpr int kRuns = 15;
  std::vector<double> to_ack_ms, wait_ms, rpc_ms;
  for (int i = 0; i < kRuns + 1; ++i) {
    // A new key pair gives each run an origin hash of its own, so the watcher can't mistake an
    // earlier daemon's record for this one.
    auto kp = mesh::identity::EntityKeypair::generate();
    (void)ra.spawn_with_daemon([] { return std::make_unique<Stateful>(kState); }, kp, std::make_unique<Stateful>(kState));
    (void)rb.expect_migration("stateful", kp.origin_hash(), {}, p.a->node_id());
    // Taken after the spawn and the target's expectation, so building the 1 MiB daemon at the
    // source isn't timed.
    const auto t0 = Clock::now();
    auto handle = rt::block_on(p.runtime, ra.start_migration(kp.origin_hash(), p.a->node_id(), p.b->node_id()));
    if (!handle) {
      std::printf("migration start failed: %s\n", runtime::message(handle.error()).c_str());
      return 1;
    }
    // The record's removal is the ActivateAck's arrival; the wait returns after it.
    Clock::time_point acked{};
    // Polls on its own thread because this one blocks in the wait below; otherwise the removal
    // could be seen only after the wait returned.
    auto watcher = std::thread([&] {
      while (ra.migration_phase(kp.origin_hash())) std::this_thread::yield();
      acked = Clock::now();
    });
    auto done = rt::block_on(p.runtime, handle->wait_with_timeout(std::chrono::seconds(30)));
    // Read before the join, so time spent waiting for the watcher isn't added to the wait's
    // figure.
    const auto t_wait = Clock::now();
    // The join makes the watcher's write to `acked` visible here. It also has to precede the early
    // return, as destroying a joinable std::thread ends the program.
    watcher.join();
    if (!done) {
      std::printf("migration failed: %s\n", runtime::message(done.error()).c_str());
      return 1;
    }
    if (i == 0) continue;  // warm-up
    to_ack_ms.push_back(std::chrono::duration<double, std::milli>(acked - t0).count());
    wait_ms.push_back(std::chrono::duration<double, std::milli>(t_wait - t0).count());
    (void)rb.stop(kp.origin_hash());
  }

  // Served on `b` and called from `a`, the same direction in which the daemons move.
  auto served = mesh::node::MeshNode::serve_rpc_client_stream(p.b, "bench.state", std::make_shared<Upload>());
  if (!served) {
    std::printf("serve failed: %s\n", mesh::rpc::message(served.error()).c_str());
    return 1;
  }
  const Bytes body(kState, 0x42);
  for (int i = 0; i < kRuns + 1; ++i) {
    const auto t0 = Clock::now();
    const bool ok = rt::block_on(p.runtime, upload(*p.a, p.b->node_id(), body, 7000));
    const auto t1 = Clock::now();
    if (!ok) {
      std::printf("vRPC call failed\n");
      return 1;
    }
    if (i > 0) rpc_ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
  }

  // Deliveries: through the runtime (lookup, host lock, horizon, chain hash) and the daemon's
  // own process, on one small event each.
  constexpr int kEvents = 200'000;
  auto kp = mesh::identity::EntityKeypair::generate();
  (void)ra.spawn_with_daemon([] { return std::make_unique<Stateful>(64); }, kp, std::make_unique<Stateful>(64));
  const daemon::CausalEvent ev{daemon::SharedBytes::copy_of(Bytes(32, 1)), {7, 0, 1, 0}, 0};
  auto t0 = Clock::now();
  for (int i = 0; i < kEvents; ++i) (void)ra.deliver(kp.origin_hash(), ev);
  const double registry_per_s = kEvents / std::chrono::duration<double>(Clock::now() - t0).count();
  // Called as the registry calls it: through the interface, on a daemon the compiler cannot see.
  std::unique_ptr<daemon::MeshDaemon> direct = std::make_unique<Stateful>(64);
  // The pointer itself is volatile, not the daemon: it is loaded again for each call, so the
  // compiler can't tie it to Stateful and inline process.
  daemon::MeshDaemon* volatile target = direct.get();
  t0 = Clock::now();
  for (int i = 0; i < kEvents; ++i) {
    auto out = target->process(ev);
    if (!out) return 1;
  }
  const double direct_per_s = kEvents / std::chrono::duration<double>(Clock::now() - t0).count();

  const double mig = median(to_ack_ms), rpc = median(rpc_ms);
  std::printf("Migration of a daemon with 1 MiB of state between two loopback nodes (%d runs, median)\n", kRuns);
  std::printf("  start to ActivateAck: %.2f ms (min %.2f, max %.2f); the wait returned at %.2f ms\n", mig,
              *std::min_element(to_ack_ms.begin(), to_ack_ms.end()), *std::max_element(to_ack_ms.begin(), to_ack_ms.end()),
              median(wait_ms));
  // A unary call's body is one frame (at most 8045 bytes), so 1 MiB travels as a client-
  // streaming call in 7000-byte chunks, the size snapshot chunks have.
  std::printf("  vRPC client-streaming call carrying 1 MiB in 7000-byte chunks: %.2f ms (min %.2f, max %.2f)\n", rpc,
              *std::min_element(rpc_ms.begin(), rpc_ms.end()), *std::max_element(rpc_ms.begin(), rpc_ms.end()));
  // Lower is better here: 6 ms against 3 ms prints 2.00, within the goal. The ratio uses the time
  // to the ActivateAck, not the wait's return.
  std::printf("ratio migration / vRPC call: %.2f (goal at most 3)\n", mig / rpc);
  std::printf("Deliveries: %.0f/s through the registry, %.0f/s direct\n", registry_per_s, direct_per_s);
  // Higher is better here: 1 million a second against 4 million prints 0.25, short of the goal.
  std::printf("ratio registry / direct: %.2f (goal at least 0.5)\n", registry_per_s / direct_per_s);
  // Both daemon runtimes stop before `p` is destroyed, while the nodes and the runtime they were
  // built on still exist.
  ra.shutdown();
  rb.shutdown();
  return 0;
}
