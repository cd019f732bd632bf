// Capability announcements taken in by one receive task: 0x0C00 events (JSON decoding, a
// strict Ed25519 verification, identity binding, de-duplication and the fold) handed to a
// node one after another, beside a raw strict Ed25519 verification loop over a message of the
// same size in the same run; and node discovery by capability filter over a fold of 10,000
// entries beside a linear scan of the same entries for the same answer. Prints the rates and
// their ratios after the benchmark table.

#include <benchmark/benchmark.h>
#include <sodium.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <memory>
#include <vector>

#include "core/clock.h"
#include "core/rt/block_on.h"
#include "core/rt/runtime.h"
#include "mesh/capability/announcement.h"
#include "mesh/node/internal/announce/inbound.h"
#include "mesh/fold/capability_bridge.h"
#include "mesh/node/mesh_node.h"
#include "ns_per_op.h"
#include "support/node_access.h"

namespace {

using namespace vyx;
using namespace vyx::mesh;

constexpr std::size_t kAnnouncements = 4096;
constexpr std::size_t kOrigins = 64;

// A node with no peers (nothing to relay to) and a pool of signed direct announcements of
// distinct (origin, version), each taken in once.
struct InboundWorld {
  rt::Runtime runtime = *rt::Runtime::create(rt::RuntimeOptions{.worker_threads = 1, .thread_name = "bench-ann"});
  std::shared_ptr<node::MeshNode> n;
  std::vector<identity::EntityKeypair> origins;
  std::vector<std::pair<Bytes, std::uint64_t>> events;  // event, sender
  Bytes signed_message;
  identity::Signature signature{};
  identity::EntityId signer;

  InboundWorld() {
    auto config = node::MeshNodeConfig::make(transport::SocketAddress::v4(0x7f000001, 0), node::Key32{7});
    config.capability_gc_interval = node::kForever;
    n = *rt::block_on(runtime, node::MeshNode::create(identity::EntityKeypair::generate(), std::move(config)));
    for (std::size_t i = 0; i < kOrigins; ++i) origins.push_back(identity::EntityKeypair::generate());
    refill(0);
    const auto& k = origins.front();
    capability::CapabilityAnnouncement a = make(k, 1);
    signed_message = a.signed_payload();
    signature = k.sign(signed_message);
    signer = k.entity_id();
  }

  static capability::CapabilityAnnouncement make(const identity::EntityKeypair& k, std::uint64_t version) {
    capability::CapabilityAnnouncement a;
    a.node_id = k.node_id();
    a.entity_id = k.entity_id();
    a.version = version;
    a.timestamp_ns = core::unix_ns();
    a.ttl_secs = 300;
    a.capabilities.add_tag("hardware.gpu").add_tag("software.os=linux").add_tag("vrpc:echo");
    a.capabilities.with_metadata("region", "eu-west");
    (void)a.sign(k);
    return a;
  }

  // Versions above every one handed out so far, so none is a duplicate.
  void refill(std::uint64_t round) {
    events.clear();
    for (std::size_t i = 0; i < kAnnouncements; ++i) {
      const auto& k = origins[i % kOrigins];
      events.emplace_back(make(k, round * kAnnouncements + i + 1).to_bytes(), k.node_id());
    }
  }
};

InboundWorld& world() {
  static InboundWorld w;
  return w;
}

void BM_RawEd25519Verify(benchmark::State& state) {
  auto& w = world();
  for (auto _ : state) {
    bool ok = w.signer.verify(w.signed_message, w.signature) == identity::VerifyOutcome::Valid;
    benchmark::DoNotOptimize(ok);
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_CapabilityAnnouncementIntake(benchmark::State& state) {
  auto& w = world();
  // Every run (the library repeats it with more iterations) starts on fresh versions.
  static std::uint64_t round = 1;
  w.refill(round++);
  std::size_t next = 0;
  benchmark::IterationCount accepted = 0;
  for (auto _ : state) {
    if (next == w.events.size()) {
      state.PauseTiming();
      w.refill(round++);
      next = 0;
      state.ResumeTiming();
    }
    const auto& [event, sender] = w.events[next++];
    if (node::announce::handle_one_announcement(node::node_access::announce_uses(*w.n), event, sender) == node::announce::InboundVerdict::kAccepted) {
      ++accepted;
    }
  }
  if (accepted != state.iterations()) state.SkipWithError("an announcement was not taken in");
  state.SetItemsProcessed(state.iterations());
}

// ---- discovery over the capability fold ----

constexpr std::size_t kFoldEntries = 10'000;
constexpr std::size_t kServices = 100;  // each served by one node in a hundred

struct FoldWorld {
  rt::Runtime runtime = *rt::Runtime::create(rt::RuntimeOptions{.worker_threads = 1, .thread_name = "bench-fold"});
  std::shared_ptr<fold::CapabilityFoldHandle> fold;
  capability::CapabilityFilter filter;
  std::string wanted = "vrpc:svc-7";

  FoldWorld() {
    fold = fold::CapabilityFoldHandle::create();
    for (std::size_t i = 0; i < kFoldEntries; ++i) {
      fold::SignedAnnouncement<fold::CapabilityMembership> a;
      a.header.kind_id = fold::kCapabilityKind;
      a.header.node_id = i + 1;
      a.header.generation = 1;
      a.header.ttl_secs = 3600;
      a.payload.tags = {"software.os=linux", "hardware.gpu", "vrpc:svc-" + std::to_string(i % kServices)};
      a.signature = Bytes(64, 0);
      (void)fold->apply(std::move(a));
    }
    filter.require_tags = {wanted};
  }
};

FoldWorld& fold_world() {
  static FoldWorld w;
  return w;
}

void BM_FindNodes(benchmark::State& state) {
  auto& w = fold_world();
  std::size_t found = 0;
  for (auto _ : state) {
    auto nodes = fold::capability_bridge::find_nodes_matching(*w.fold, w.filter);
    found = nodes.size();
    benchmark::DoNotOptimize(nodes);
  }
  if (found != kFoldEntries / kServices) state.SkipWithError("find_nodes found the wrong nodes");
  state.SetItemsProcessed(state.iterations());
}

// The same answer without the index: every entry's tags compared under the read lock.
void BM_FindNodesLinearScan(benchmark::State& state) {
  auto& w = fold_world();
  std::size_t found = 0;
  for (auto _ : state) {
    std::vector<std::uint64_t> nodes;
    w.fold->read([&](const auto& s) {
      for (const auto& [key, entry] : s.entries) {
        const auto& tags = entry.payload.tags;
        if (std::find(tags.begin(), tags.end(), w.wanted) != tags.end()) nodes.push_back(key.node_id);
      }
    });
    std::sort(nodes.begin(), nodes.end());
    nodes.erase(std::unique(nodes.begin(), nodes.end()), nodes.end());
    found = nodes.size();
    benchmark::DoNotOptimize(nodes);
  }
  if (found != kFoldEntries / kServices) state.SkipWithError("the scan found the wrong nodes");
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_RawEd25519Verify);
BENCHMARK(BM_CapabilityAnnouncementIntake);
BENCHMARK(BM_FindNodes);
BENCHMARK(BM_FindNodesLinearScan);

}  // namespace

int main(int argc, char** argv) {
  if (sodium_init() < 0) return 1;
  benchmark::Initialize(&argc, argv);
  vyx::bench::NsPerOpReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  auto get = [&](const char* name) { return reporter.ns_per_op(name); };
  auto line = [](const char* what, double ns) {
    if (ns > 0) std::printf("  %s: %.0f/s (%.1f ns)\n", what, 1e9 / ns, ns);
  };
  auto ratio = [](const char* what, double ours, double baseline, const char* unit) {
    if (baseline > 0 && ours > 0) std::printf("ratio %s: %.2f%s\n", what, ours / baseline, unit);
  };
  const double raw = get("BM_RawEd25519Verify");
  const double intake = get("BM_CapabilityAnnouncementIntake");
  std::printf("\nCapability announcements\n");
  line("raw Ed25519 verify", raw);
  line("0x0C00 announcements taken in by one receive task (JSON + Ed25519)", intake);
  ratio("announcement_intake/raw_verify", intake, raw, " raw verifies per announcement");
  const double indexed = get("BM_FindNodes");
  const double scan = get("BM_FindNodesLinearScan");
  std::printf("\nDiscovery over %zu fold entries\n", kFoldEntries);
  line("find_nodes (capability index)", indexed);
  line("linear scan", scan);
  ratio("find_nodes/linear_scan", indexed, scan, " of the scan's time");
  benchmark::Shutdown();
  return 0;
}
