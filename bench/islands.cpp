// Islands: how long a reservation takes to settle on a peer beside the round trip of a 64-byte
// vRPC unary call between the same two loopback nodes in the same run, and matching islands
// over 10,000 records beside a plain scan of the same records.
//
// Reserve-to-settled is the time from the reserve call until the peer's reservation fold names
// the reserving node as holder; the caller's own "won" comes half a second later, once the
// claim's settle window has passed (printed apart).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "core/rt/block_on.h"
#include "core/rt/runtime.h"
#include "mesh/capability/capability_set.h"
#include "mesh/channel/config_registry.h"
#include "mesh/fold/capability_index.h"
#include "mesh/fold/gang.h"
#include "mesh/fold/island.h"
#include "mesh/identity/entity_keypair.h"
#include "mesh/node/config.h"
#include "mesh/node/internal/announce/announce.h"
#include "mesh/node/internal/transport/transport_state.h"
#include "mesh/node/mesh_node.h"
#include "mesh/node/rpc_client.h"
#include "mesh/node/rpc_server.h"
#include "mesh/rpc/handler.h"
#include "ns_per_op.h"

namespace {

using namespace std::chrono_literals;
using namespace vyx;
using mesh::node::MeshNode;
namespace fold = vyx::mesh::fold;

using Clock = std::chrono::steady_clock;

// ---- matching over 10,000 records ----

constexpr std::size_t kHosts = 1000;
// With 1000 hosts this gives the 10,000 records; the id formula in record() relies on it to keep
// ids unique.
constexpr std::size_t kIslandsPerHost = 10;

// Every tenth host has a GPU; hosts carry a handful of other tags besides.
std::vector<std::string> host_tags(std::size_t h) {
  // Host 10, for example, gets zone:3, rack:10 and, being a multiple of ten, gpu. That makes 100
  // GPU hosts with 1000 islands between them.
  std::vector<std::string> tags = {"os:linux", "arch:x86_64", "zone:" + std::to_string(h % 7), "rack:" + std::to_string(h % 40)};
  if (h % 10 == 0) tags.push_back("gpu");
  return tags;
}

// Everything derives from the id, so the data is the same on each run. Host index 2 and island
// index 3 give id 24 on host 3, with one unit (1 + 24 % 8), model:11, load 0.88 (888 % 100) and a
// latency of 124 us.
fold::IslandRecord record(std::size_t h, std::size_t i) {
  fold::IslandRecord r;
  r.id = h * kIslandsPerHost + i + 1;
  r.host = h + 1;
  r.units.assign(1 + (r.id % 8), 0);
  r.capabilities = {"model:" + std::to_string(r.id % 13)};
  r.load = static_cast<float>((r.id * 37) % 100) / 100.0F;
  r.p50_latency_us = 100 + static_cast<std::uint32_t>(r.id % 900);
  return r;
}

// Of the 1000 GPU islands, the unit limit drops ids divisible by 8, which have a single unit, and
// the load limit drops ids ending in 08, whose load is 0.96. That leaves 850 matches, so the
// benchmark also measures a sizeable sort.
fold::MatchCriteria gpu_criteria() {
  fold::MatchCriteria c;
  c.tags_all = {"gpu"};
  c.min_units = 2;
  c.max_load = 0.9F;
  return c;
}

// An envelope for a fold's own use: kept an hour, so nothing expires while the benchmark runs.
fold::AnnouncementHeader header(std::uint16_t kind, std::uint64_t node) {
  fold::AnnouncementHeader h;
  h.kind_id = kind;
  h.node_id = node;
  h.generation = 1;
  h.ttl_secs = 3600;
  return h;
}

// Holds the same data twice, in the folds and in plain containers, so that both matchers answer
// one question. An island's host number equals the node id of that host's capability announcement,
// and this links an island to its host's tags.
struct Population {
  std::shared_ptr<fold::CapabilityFoldHandle> caps = fold::CapabilityFoldHandle::create();
  std::shared_ptr<fold::IslandFoldHandle> islands = fold::IslandFoldHandle::create();
  // The same records and host tags, as a plain scan reads them.
  std::vector<fold::IslandRecord> records;
  std::unordered_map<std::uint64_t, std::vector<std::string>> tags_of;

  Population() {
    for (std::size_t h = 0; h < kHosts; ++h) {
      fold::SignedAnnouncement<fold::CapabilityMembership> m;
      m.header = header(fold::kCapabilityKind, h + 1);
      m.payload.tags = host_tags(h);
      // The tags are copied out before the announcement is moved into the fold; the order matters.
      tags_of[h + 1] = m.payload.tags;
      (void)caps->apply(std::move(m));
      for (std::size_t i = 0; i < kIslandsPerHost; ++i) {
        fold::SignedAnnouncement<fold::IslandRecord> a;
        a.header = header(fold::kIslandKind, h + 1);
        a.payload = record(h, i);
        records.push_back(a.payload);
        (void)islands->apply(std::move(a));
      }
    }
  }
};

// Built once, on first use, and shared by both matching benchmarks, which fetch it before their
// timed loops.
Population& population() {
  static Population p;
  return p;
}

// The scan a caller would write over the records themselves: every record, its host's tags
// looked up and searched, the record limits checked, the matches ranked least loaded first.
std::vector<std::uint64_t> plain_scan(const Population& p, const fold::MatchCriteria& c) {
  // Pointers rather than copies, valid because the record vector does not change during the scan.
  std::vector<const fold::IslandRecord*> hits;
  for (const auto& r : p.records) {
    auto tags = p.tags_of.find(r.host);
    if (tags == p.tags_of.end()) continue;
    // An empty tag list is satisfied by every host that has an entry in the map.
    bool all = std::all_of(c.tags_all.begin(), c.tags_all.end(), [&](const std::string& t) {
      return std::find(tags->second.begin(), tags->second.end(), t) != tags->second.end();
    });
    if (!all || r.units.size() < c.min_units) continue;
    // Written as a negated comparison so that a NaN load is rejected too. A load equal to the
    // limit passes.
    if (c.max_load && !(r.load <= *c.max_load)) continue;
    hits.push_back(&r);
  }
  // Loads repeat often, since they take at most 100 values. The id breaks ties and makes the order
  // fully determined.
  std::sort(hits.begin(), hits.end(), [](const auto* a, const auto* b) {
    return a->load != b->load ? a->load < b->load : a->id < b->id;
  });
  std::vector<std::uint64_t> ids;
  ids.reserve(hits.size());
  for (const auto* r : hits) ids.push_back(r->id);
  return ids;
}

void BM_MatchIslands10k(benchmark::State& state) {
  auto& p = population();
  const auto c = gpu_criteria();
  for (auto _ : state) benchmark::DoNotOptimize(fold::match_islands(*p.caps, *p.islands, c, {}));
}
BENCHMARK(BM_MatchIslands10k);

void BM_PlainScan10k(benchmark::State& state) {
  auto& p = population();
  const auto c = gpu_criteria();
  for (auto _ : state) benchmark::DoNotOptimize(plain_scan(p, c));
}
BENCHMARK(BM_PlainScan10k);

// ---- two nodes on loopback ----

struct EchoHandler final : mesh::rpc::RpcHandler {
  // Returns the request body unchanged, so the reply carries the same 64 bytes as the call. The
  // context is taken by value and lives in the coroutine's own frame.
  rt::awaitable<mesh::rpc::HandlerResult<mesh::rpc::RpcResponsePayload>> call(mesh::rpc::RpcContext ctx) override {
    co_return mesh::rpc::RpcResponsePayload{mesh::rpc::RpcStatus::Fixed::Ok, {}, ctx.request.body};
  }
};

std::shared_ptr<MeshNode> make_node(rt::Runtime& runtime) {
  auto config = mesh::node::MeshNodeConfig::make(transport::SocketAddress::v4(0x7f000001, 0), mesh::node::Key32{7, 7, 7});
  auto n = rt::block_on(runtime, MeshNode::create(mesh::identity::EntityKeypair::generate(), std::move(config)));
  if (!n) {
    std::fprintf(stderr, "node: %s\n", bus::message(to_adapter_error(n.error())).c_str());
    std::exit(1);
  }
  return *n;
}

// Takes a copy because it sorts. For an even count it picks the upper middle value, so 300 samples
// give the 151st smallest; an empty list gives 0. It converts no units, whatever its name says.
double median_us(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

struct NodeFigures {
  double rtt_us = 0;
  double settled_us = 0;
  double won_ms = 0;
  std::size_t failures = 0;
};

// Sets up the pair, measures the round trips, then the claims, and shuts both nodes down. Setup
// errors end the process, while failed calls and claims are counted and reported.
NodeFigures two_nodes() {
  rt::RuntimeOptions o;
  o.worker_threads = 2;
  o.thread_name = "bench-islands";
  auto runtime = rt::Runtime::create(o).value();
  auto a = make_node(runtime);
  auto b = make_node(runtime);
  b->set_channel_configs(std::make_shared<mesh::channel::ChannelConfigRegistry>());
  // Spawned rather than awaited, as the connect that follows blocks this thread and needs the
  // other side to be answering.
  auto accepted = runtime.spawn(b->accept(a->node_id()));
  auto connected = rt::block_on(runtime, a->connect(b->local_address(),
                                                    b->keys().static_keypair.public_key, b->node_id()));
  auto got = rt::block_on(runtime, accepted.result());
  // The result is two-layered: got says whether the spawned task delivered a value, and the inner
  // value whether the accept itself succeeded.
  if (!connected || !got || !got->has_value()) {
    std::fprintf(stderr, "handshake failed\n");
    std::exit(1);
  }
  rt::block_on(runtime, [](MeshNode& x, MeshNode& y) -> rt::awaitable<void> {
    (void)x.start_arc();
    (void)y.start_arc();
    co_return;
  }(*a, *b));

  NodeFigures out;
  auto served = MeshNode::serve_rpc_unary_impl(b, "bench.echo", std::make_shared<EchoHandler>(),
                                               mesh::node::rpc_server::ServeAccess::make_public());
  if (!served) std::exit(1);
  (void)rt::block_on(runtime, b->announce_from_baseline(300s));
  // Gives b's announcement time to reach a before a makes its first call.
  std::this_thread::sleep_for(200ms);

  // 64-byte unary calls: a warm-up, then the measured ones.
  const std::string body(64, 'x');
  auto calls = [&](std::size_t n) {
    return rt::block_on(runtime, [](MeshNode& caller, std::uint64_t target, std::string body, std::size_t n,
                                    std::size_t& failures) -> rt::awaitable<std::vector<double>> {
      std::vector<double> lat;
      for (std::size_t i = 0; i < n; ++i) {
        mesh::node::rpc_client::CallOptions options;
        // Set inside the loop, so each call gets a full five seconds of its own.
        options.deadline = mesh::node::rpc_client::CallOptions::deadline_in(5s);
        const auto t0 = Clock::now();
        auto r = co_await caller.call(target, "bench.echo", mesh::rpc::shared_text(body), options);
        const auto t1 = Clock::now();
        // A failed call is counted, but its elapsed time stays among the samples.
        if (!r) ++failures;
        lat.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
      }
      co_return lat;
    }(*a, b->node_id(), body, n, out.failures));
  };
  (void)calls(200);
  // Drops failures from the 200 warm-up calls, so the reported number covers the measured calls
  // and the claims.
  out.failures = 0;
  out.rtt_us = median_us(calls(2000));

  // Fresh claims, one island after another: the peer names the holder long before the
  // caller's answer, which waits out the settle window; the answers run meanwhile.
  constexpr std::size_t kClaims = 300;
  std::vector<double> settled, won;
  std::vector<rt::JoinHandle<double>> answers;
  for (std::size_t i = 0; i < kClaims; ++i) {
    // Ids run from 1,000,000 to 1,000,299 and none is used twice, so no claim meets an earlier
    // holder.
    const std::uint64_t id = 1'000'000 + i;
    const auto t0 = Clock::now();
    // The lambda captures nothing and gets its values as parameters, which are copied into the
    // coroutine frame. The lambda object is gone at the end of this statement while the coroutine
    // runs on, so captures would dangle. The shared pointer keeps the node alive meanwhile.
    answers.push_back(runtime.spawn([](std::shared_ptr<MeshNode> n, std::uint64_t id, Clock::time_point t0)
                                        -> rt::awaitable<double> {
      auto r = co_await n->reserve_island(id, std::numeric_limits<std::uint64_t>::max());
      const bool ok = r && *r == mesh::node::islands::ReservationOutcome::kWon;
      // A steady clock gives no negative duration, so -1 can mark a claim that was not won; the
      // collecting loop counts it as a failure.
      co_return ok ? std::chrono::duration<double, std::milli>(Clock::now() - t0).count() : -1.0;
    }(a, id, t0)));
    // Polls without sleeping, because a sleep would add its own granularity to a time measured in
    // microseconds. After two seconds it gives up, and the time elapsed so far is recorded.
    while (b->island_holder(id) != a->node_id()) {
      if (Clock::now() - t0 > 2s) break;
    }
    settled.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  // The answers are collected after the last claim. Waiting for each in turn would add the
  // half-second window 300 times, about 150 seconds, whereas this way the windows overlap.
  for (auto& h : answers) {
    const double ms = rt::block_on(runtime, h.wait());
    if (ms < 0) ++out.failures;
    won.push_back(ms);
  }
  out.settled_us = median_us(settled);
  // These samples are already in milliseconds, unlike the settled ones, and the median keeps that
  // unit.
  out.won_ms = median_us(won);
  (void)rt::block_on(runtime, a->shutdown());
  (void)rt::block_on(runtime, b->shutdown());
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  vyx::bench::NsPerOpReporter reporter;
  // The matching benchmarks finish before two_nodes() creates its runtime, so the node threads do
  // not compete with them for the processor.
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const double match = reporter.ns_per_op("BM_MatchIslands10k");
  const double scan = reporter.ns_per_op("BM_PlainScan10k");
  std::printf("\nMatching islands, %zu records on %zu hosts (gpu hosts, at least 2 units, load at most 0.9)\n",
              kHosts * kIslandsPerHost, kHosts);
  if (match > 0) std::printf("  match_islands: %.1f us\n", match / 1e3);
  if (scan > 0) std::printf("  plain scan of the same records: %.1f us\n", scan / 1e3);
  // Above 1 means match_islands is the faster: 500 us for the scan against 50 us prints 10.00.
  // Both figures must be present, as either may have been filtered out on the command line.
  if (match > 0 && scan > 0) std::printf("ratio plain scan / match_islands: %.2f (goal at least 5)\n", scan / match);

  const NodeFigures f = two_nodes();
  std::printf("Two loopback nodes\n");
  std::printf("  64-byte vRPC unary round trip: p50 %.1f us\n", f.rtt_us);
  std::printf("  reserve to settled on the peer: p50 %.1f us\n", f.settled_us);
  std::printf("  reserve to \"won\" on the caller (settle window %lld ms): p50 %.1f ms\n",
              static_cast<long long>(fold::kReservationSettleWindow.count()), f.won_ms);
  if (f.failures) std::printf("  %zu calls or claims failed\n", f.failures);
  // Both medians are in microseconds, so the ratio needs no conversion; the test avoids dividing
  // by zero.
  if (f.rtt_us > 0) std::printf("ratio reserve-to-settled / round trip: %.2f (goal at most 3)\n", f.settled_us / f.rtt_us);
  return 0;
}
