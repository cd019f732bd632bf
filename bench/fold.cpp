// The capability fold at 10,000 live entries: announcement apply with index maintenance,
// candidate resolution through the index and the capacity ranking, each beside a plain linear
// scan over the same entries measured in the same run. Prints the rates and ratios after the
// benchmark table.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "ns_per_op.h"
#include "mesh/fold/capability_bridge.h"
#include "mesh/fold/capacity.h"

namespace {

using namespace vyx::mesh::fold;

constexpr std::uint64_t kEntries = 10'000;

// Node n announces a region, one of 50 models, a software tag shared by a tenth of the nodes
// and a numeric slot count: what discovery and capacity queries look at.
CapabilityMembership membership_of(std::uint64_t n) {
  CapabilityMembership m;
  m.tags = {"software.os=linux",
            "software.model.0.id=model-" + std::to_string(n % 50),
            "software.runtime=" + std::string(n % 10 == 0 ? "rare" : "common"),
            "hardware.slots=" + std::to_string(1 + n % 8),
            "scope:region:r" + std::to_string(n % 5)};
  m.region = "r" + std::to_string(n % 5);
  m.node_state = static_cast<NodeState>(n % 3);
  if (n % 2 == 0) m.hardware = HardwareSummary{"nvidia", 1, 64, 24};
  return m;
}

SignedAnnouncement<CapabilityMembership> announcement(std::uint64_t node, std::uint64_t gen,
                                                      CapabilityMembership m) {
  SignedAnnouncement<CapabilityMembership> a;
  a.header.kind_id = kCapabilityKind;
  a.header.node_id = node;
  a.header.generation = gen;
  a.payload = std::move(m);
  return a;
}

struct Fixture {
  std::shared_ptr<CapabilityFoldHandle> fold = CapabilityFoldHandle::create();
  // The apply baseline: the same entries in a vector, searched front to back.
  struct Plain {
    std::uint64_t node;
    std::uint64_t generation;
    CapabilityMembership payload;
  };
  std::vector<Plain> plain;
  Fixture() {
    for (std::uint64_t n = 1; n <= kEntries; ++n) {
      (void)fold->apply(announcement(n, 1, membership_of(n)));
      plain.push_back({n, 1, membership_of(n)});
    }
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

// The query both sides answer: nodes with the rare runtime serving model-10.
CapabilityIndexFilter rare_model_filter() {
  CapabilityIndexFilter f;
  f.require_tags = {"software.runtime=rare"};
  f.tag_groups = {{"model:model-10"}};
  return f;
}

// Re-announcements of every node in turn with a rising generation. Successive passes
// alternate between two tag sets, so every apply moves the entry in the index.
struct Reannouncements {
  std::uint64_t node = 0;
  std::uint64_t generation = 2;
  CapabilityMembership next() {
    node = node % kEntries + 1;
    if (node == 1) ++generation;
    return membership_of(node + (generation % 2) * 7);
  }
};

void BM_FoldApplyWithIndex(benchmark::State& state) {
  auto& f = fixture();
  Reannouncements r;
  for (auto _ : state) {
    auto m = r.next();
    benchmark::DoNotOptimize(f.fold->apply(announcement(r.node, r.generation, std::move(m))));
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_LinearApply(benchmark::State& state) {
  auto& f = fixture();
  Reannouncements r;
  for (auto _ : state) {
    auto m = r.next();
    auto it = std::find_if(f.plain.begin(), f.plain.end(), [&](const auto& p) { return p.node == r.node; });
    if (it != f.plain.end() && it->generation < r.generation) {
      it->generation = r.generation;
      it->payload = std::move(m);
    }
    benchmark::DoNotOptimize(it);
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_CandidateResolution(benchmark::State& state) {
  auto& f = fixture();
  const CapabilityIndexFilter filter = rare_model_filter();
  for (auto _ : state) {
    std::size_t n = f.fold->read_indexed([&](const auto& s, const auto& index) {
      return resolve_candidate_keys(s.entries, index, filter).keys().size();
    });
    benchmark::DoNotOptimize(n);
  }
  state.SetItemsProcessed(state.iterations());
}

// The same question by walking the fold's own entries.
void BM_LinearResolution(benchmark::State& state) {
  auto& f = fixture();
  for (auto _ : state) {
    std::size_t n = f.fold->read([](const auto& s) {
      std::size_t hits = 0;
      for (const auto& [key, entry] : s.entries) {
        const auto& t = entry.payload.tags;
        const bool rare = std::find(t.begin(), t.end(), "software.runtime=rare") != t.end();
        const bool model = std::find(t.begin(), t.end(), "software.model.0.id=model-10") != t.end();
        hits += rare && model;
      }
      return hits;
    });
    benchmark::DoNotOptimize(n);
  }
  state.SetItemsProcessed(state.iterations());
}

CapacityQuery ranking_query() {
  CapacityQuery q;
  q.group_by = GroupBy{GroupBy::Region{}};
  q.sum_axis_key = "hardware.slots";
  return q;
}

void BM_CapacityRanking(benchmark::State& state) {
  auto& f = fixture();
  const CapacityQuery q = ranking_query();
  for (auto _ : state) benchmark::DoNotOptimize(capacity_ranking(*f.fold, q, {}));
  state.SetItemsProcessed(state.iterations());
}

// The same buckets and sums by a plain scan of the fold's own entries that knows the tag
// layout in advance.
void BM_LinearCapacityScan(benchmark::State& state) {
  auto& f = fixture();
  for (auto _ : state) {
    std::vector<std::pair<std::string, std::uint64_t>> rows;
    f.fold->read([&](const auto& s) {
      for (const auto& [key, entry] : s.entries) {
        const std::string& region = *entry.payload.region;
        auto it = std::find_if(rows.begin(), rows.end(), [&](const auto& r) { return r.first == region; });
        if (it == rows.end()) it = rows.insert(rows.end(), {region, 0});
        for (const auto& t : entry.payload.tags) {
          if (t.starts_with("hardware.slots=")) it->second += std::stoull(t.substr(15));
        }
      }
    });
    std::sort(rows.begin(), rows.end());
    benchmark::DoNotOptimize(rows);
  }
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_FoldApplyWithIndex);
BENCHMARK(BM_LinearApply);
BENCHMARK(BM_CandidateResolution);
BENCHMARK(BM_LinearResolution);
BENCHMARK(BM_CapacityRanking);
BENCHMARK(BM_LinearCapacityScan);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  vyx::bench::NsPerOpReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  auto get = [&](const char* name) { return reporter.ns_per_op(name); };
  std::printf("\nCapability fold, %llu live entries\n", static_cast<unsigned long long>(kEntries));
  auto line = [](const char* what, double ns) {
    if (ns > 0) std::printf("  %s: %.0f/s (%.1f ns)\n", what, 1e9 / ns, ns);
  };
  auto ratio = [](const char* what, double baseline, double ours, const char* goal) {
    if (baseline > 0 && ours > 0) std::printf("ratio %s: %.2fx%s\n", what, baseline / ours, goal);
  };
  const double apply = get("BM_FoldApplyWithIndex"), lapply = get("BM_LinearApply");
  const double res = get("BM_CandidateResolution"), lres = get("BM_LinearResolution");
  const double rank = get("BM_CapacityRanking"), lrank = get("BM_LinearCapacityScan");
  line("apply with index maintenance", apply);
  line("linear-scan apply", lapply);
  line("candidate resolution", res);
  line("linear-scan resolution", lres);
  line("capacity ranking", rank);
  line("linear capacity scan", lrank);
  ratio("apply with index / linear-scan apply (higher is faster)", lapply, apply, "");
  ratio("candidate resolution / linear scan (higher is faster)", lres, res, " (goal 10x)");
  ratio("capacity ranking / linear capacity scan (higher is faster)", lrank, rank, "");
  benchmark::Shutdown();
  return 0;
}
