// Log replication between two mesh nodes on loopback, in one run:
//   - catch-up: a fresh follower fetches a 256 MiB log from its leader (4,000-byte events, two
//     to a response: what one packet carries), beside a vRPC server-streaming call that moves
//     the same bytes between the same two nodes; the ratio of the two rates;
//   - lag: the leader appends 1,000 events a second for 5 s with heartbeats every 100 ms; the
//     time from each append until the follower's tail hands it over, p50, p99 and max.
// Each measurement runs three times; min, median and max are printed.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "core/rt/block_on.h"
#include "core/rt/runtime.h"
#include "frontend/mesh_host.h"
#include "frontend/mesh_options.h"
#include "mesh/capability/capability_set.h"
#include "mesh/channel/channel_name.h"
#include "mesh/identity/entity_keypair.h"
#include "mesh/node/config.h"
#include "mesh/node/internal/transport/transport_state.h"
#include "mesh/node/mesh_node.h"
#include "mesh/node/rpc_client.h"
#include "mesh/node/rpc_server.h"
#include "mesh/rpc/call_objects.h"
#include "mesh/rpc/handler.h"
#include "storage/rezaz/manager.h"
#include "storage/rezaz/replication/runtime.h"

namespace {

using namespace vyx;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The byte target for both bulk transfers. Each rounds up to whole units: 67,108 events of 4,000
// bytes become 1,049 batches of 64, and the stream sends 38,348 chunks of 7,000 bytes, so each
// rate divides what was counted, not this constant.
constexpr std::size_t kLogBytes = 256u << 20;
constexpr std::size_t kEvent = 4000;
constexpr std::size_t kChunk = 7000;

double secs(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

struct Pair {
  // Declared before the nodes, so it is destroyed after them; the destructor body also needs it
  // running to drive both shutdowns.
  rt::Runtime runtime = *rt::Runtime::create({.worker_threads = 4, .thread_name = "bench-repl"});
  std::shared_ptr<mesh::node::MeshNode> a, b;

  Pair() {
    // Built as the hosts build theirs.
    auto make = [&] {
      frontend::MeshOptions o;
      o.bind_addr = "127.0.0.1:0";
      o.psk = "abababababababababababababababababababababababababababababababab";
      auto built = frontend::mesh_node_config(o);
      if (!built) std::abort();
      auto node = *rt::block_on(runtime, mesh::node::MeshNode::create(std::move(built->identity), built->config));
      (void)frontend::install_channel_configs(*node, false);
      return node;
    };
    a = make();
    b = make();
    // Accepting runs as a spawned task because the connect below blocks this thread until it
    // finishes. Blocking on accept first would leave nobody to dial.
    auto accepted = runtime.spawn(a->accept(b->node_id()));
    auto connected = rt::block_on(
        runtime, b->connect(a->local_address(), a->keys().static_keypair.public_key, a->node_id()));
    if (!connected) std::abort();
    (void)accepted.join_result();
    for (auto* n : {a.get(), b.get()}) {
      // The call is wrapped in a coroutine so that start_arc runs inside the runtime, and only
      // after the two nodes are connected.
      rt::block_on(runtime, [](mesh::node::MeshNode& node) -> rt::awaitable<void> {
        (void)node.start_arc();
        co_return;
      }(*n));
    }
  }
  ~Pair() {
    (void)rt::block_on(runtime, a->shutdown());
    (void)rt::block_on(runtime, b->shutdown());
  }

  // Used for both ends of a log: the manager passed in decides which node opens it, while the name
  // and the two pinned node ids are the same for both.
  rezaz::RezazResult<rezaz::RezazFile> open(rezaz::Rezaz& r, std::string_view name) {
    rezaz::RezazFileConfig c;
    rezaz::ReplicationConfig rc;
    rc.heartbeat_ms = 100;
    rc.replication_budget_fraction = 1.0f;
    rc.placement = rezaz::PlacementStrategy::pinned_to({a->node_id(), b->node_id()});
    c.replication = rc;
    // The guard must outlive the open_file call in the return expression, which runs on a thread
    // that is otherwise outside the runtime.
    auto entered = runtime.handle().enter();
    return r.open_file(*mesh::channel::ChannelName::create(name), c);
  }
};

// The leader alone first: it elects itself, settles, and takes the log.
rezaz::RezazFile settled_leader(Pair& p, rezaz::Rezaz& ra, std::string_view name) {
  ra.enable_replication(p.a);
  auto f = *p.open(ra, name);
  while (!f.local_appends_allowed()) std::this_thread::sleep_for(5ms);
  return f;
}

// The log is filled while only the leader has it open, so the follower starts from nothing and has
// to fetch every event. Progress is read by polling next_seq each millisecond, which bounds the
// precision of the end time.
double catch_up_rate(int run) {
  // Declared first, so destroyed last: the file handles and then the managers go before the nodes
  // they replicate over are shut down.
  Pair p;
  rezaz::Rezaz ra, rb;
  const std::string name = fmt::format("bench/catchup{}", run);
  auto leader = settled_leader(p, ra, name);
  const std::size_t n = kLogBytes / kEvent;
  std::vector<rezaz::Payload> batch;
  for (std::size_t i = 0; i < 64; ++i) batch.emplace_back(Bytes(kEvent, static_cast<std::uint8_t>(i)));
  for (std::size_t i = 0; i < n; i += batch.size()) (void)leader.append_batch(batch);
  const std::uint64_t total = leader.next_seq();
  rb.enable_replication(p.b);
  // The clock starts before the follower opens the log, so the time to join is part of the
  // measured rate.
  const auto t0 = Clock::now();
  auto follower = *p.open(rb, name);
  while (follower.next_seq() < total) std::this_thread::sleep_for(1ms);
  const double s = secs(Clock::now() - t0);
  return static_cast<double>(total * kEvent) / s;
}

struct Streamer final : mesh::rpc::RpcStreamingHandler {
  rt::awaitable<mesh::rpc::HandlerResult<void>> call(mesh::rpc::RpcContext, mesh::rpc::RpcResponseSink sink) override {
    const Bytes chunk(kChunk, 7);
    // A false result from send_wait ends the loop early; the handler still returns normally, and
    // the caller's own byte count shows how much arrived.
    for (std::size_t sent = 0; sent < kLogBytes; sent += kChunk) {
      if (!co_await sink.send_wait(transport::SharedBytes::copy_of(chunk))) break;
    }
    co_return mesh::rpc::HandlerResult<void>{};
  }
};

double streaming_rate() {
  Pair p;
  // The lambda limits the runtime guard to the registration, so it is released before this thread
  // calls block_on.
  auto served = [&] {
    auto entered = p.runtime.handle().enter();
    return mesh::node::MeshNode::serve_rpc_streaming(p.a, "bulk", std::make_shared<Streamer>());
  }();
  if (!served) std::abort();
  // The server answers callers whose signed announcement it has seen.
  (void)rt::block_on(p.runtime, p.b->announce_capabilities(mesh::capability::CapabilitySet{}));
  // Nothing here reports when the other node has processed the announcement, so a fixed pause
  // leaves time for it, outside the timed part.
  std::this_thread::sleep_for(500ms);
  const auto t0 = Clock::now();
  // The node and target are passed as parameters, which the coroutine frame holds, rather than
  // captured by the lambda. A call that fails to start yields 0 bytes and thus a rate of 0.
  const std::uint64_t got = rt::block_on(p.runtime, [](mesh::node::MeshNode& caller, std::uint64_t target) -> rt::awaitable<std::uint64_t> {
    mesh::node::rpc_client::CallOptions o;
    o.deadline = mesh::node::rpc_client::CallOptions::deadline_in(300s);
    o.stream_window_initial = 256;
    auto stream = co_await caller.call_streaming(target, "bulk", mesh::rpc::shared_text("go"), std::move(o));
    if (!stream) {
      std::printf("  streaming call failed: %s\n", mesh::rpc::message(stream.error()).c_str());
      co_return 0;
    }
    std::uint64_t bytes = 0;
    // The outer test turns false at the end of the stream; an error arrives as an item and is
    // caught inside. Bytes received before an error still count.
    while (auto next = co_await (*stream)->next()) {
      if (!*next) {
        std::printf("  stream ended: %s\n", mesh::rpc::message(next->error()).c_str());
        break;
      }
      bytes += (*next)->size();
    }
    co_return bytes;
  }(*p.b, p.a->node_id()));
  const double s = secs(Clock::now() - t0);
  return static_cast<double>(got) / s;
}

struct Lag {
  double p50, p99, max;
};

// Unlike the catch-up run, the follower opens the log before the first append, so this measures
// steady delivery. Both nodes live in one process, so the two timestamps come from the same clock
// and can be subtracted.
Lag lag_at_1000_per_second(int run) {
  Pair p;
  rezaz::Rezaz ra, rb;
  const std::string name = fmt::format("bench/lag{}", run);
  auto leader = settled_leader(p, ra, name);
  rb.enable_replication(p.b);
  auto follower = *p.open(rb, name);
  constexpr std::size_t kEvents = 5000;
  // Each vector has one writer, this thread for appended and the reader for arrived; they are
  // compared only after the join.
  std::vector<Clock::time_point> appended(kEvents), arrived(kEvents);
  std::thread reader([&] {
    auto tail = follower.tail(0);
    for (std::size_t got = 0; got < kEvents;) {
      auto item = tail.blocking_recv();
      if (!item || !*item) break;
      const auto seq = (*item)->seq();
      // The log is new and has a single appender, so sequence number i belongs to loop index i
      // below. The check keeps the index inside the vector.
      if (seq < kEvents) arrived[seq] = Clock::now();
      ++got;
    }
  });
  const auto start = Clock::now();
  for (std::size_t i = 0; i < kEvents; ++i) {
    // Deadlines are counted from the start, not from the previous append: event 2,500 is due at
    // 2.5 s even if earlier ones ran late, so delays do not lower the average rate.
    std::this_thread::sleep_until(start + std::chrono::microseconds(1000 * i));
    // Stamped before the append, so the lag includes the leader's own append call.
    appended[i] = Clock::now();
    (void)leader.append(Bytes(100, 1));
  }
  reader.join();
  std::vector<double> ms;
  for (std::size_t i = 0; i < kEvents; ++i) ms.push_back(secs(arrived[i] - appended[i]) * 1000.0);
  std::sort(ms.begin(), ms.end());
  // With 5,000 sorted samples these are indexes 2,500, 4,950 and 4,999.
  return {ms[ms.size() / 2], ms[ms.size() * 99 / 100], ms.back()};
}

// Takes its samples by value because it sorts them, and needs at least one. With three runs the
// median is index 1. The scale applies only to the printed figures: 268,435,456 bytes/s times
// 1/2^20 prints as 256.00.
template <class T>
void summary(const char* what, std::vector<T> v, const char* unit, double scale = 1.0) {
  std::sort(v.begin(), v.end());
  std::printf("  %-46s min %10.2f  median %10.2f  max %10.2f %s\n", what, v.front() * scale, v[v.size() / 2] * scale,
              v.back() * scale, unit);
}

}  // namespace

int main() {
  std::printf("log replication, two nodes on loopback (3 runs each)\n");
  std::vector<double> catchup, streaming, ratio;
  for (int run = 0; run < 3; ++run) {
    catchup.push_back(catch_up_rate(run));
    streaming.push_back(streaming_rate());
    // Each ratio pairs the two rates of the same run, so the median ratio need not equal the ratio
    // of the two medians.
    ratio.push_back(catchup.back() / streaming.back());
  }
  summary("catch-up of 256 MiB to a fresh follower", catchup, "MiB/s", 1.0 / (1 << 20));
  summary("vRPC server streaming of 256 MiB", streaming, "MiB/s", 1.0 / (1 << 20));
  summary("ratio catch-up / streaming (goal >= 0.5)", ratio, "");
  std::vector<double> p50, p99, mx;
  for (int run = 0; run < 3; ++run) {
    // Every run builds a new pair of nodes and its own log name. The percentiles are summarised
    // separately, so the printed median p50 and median p99 may come from different runs.
    auto l = lag_at_1000_per_second(run);
    p50.push_back(l.p50);
    p99.push_back(l.p99);
    mx.push_back(l.max);
  }
  summary("lag p50 at 1,000 appends/s, heartbeat 100 ms", p50, "ms");
  summary("lag p99", p99, "ms");
  summary("lag max", mx, "ms");
  return 0;
}
