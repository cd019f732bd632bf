// The C debug report over 100,000 candidates given as JSON, beside the C++ traced evaluation
// and trace fold over the same candidates already parsed: what reading the candidates' JSON and
// handing the report out cost on top of the evaluation itself (goal: at most 4x). Prints the
// rates and the ratio after the benchmark table.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>
#include <vector>

#include "mesh/capability/capability_set.h"
#include "mesh/capability/predicate.h"
#include "mesh/capability/predicate_wire.h"
#include "mesh/capability/tag.h"
#include "mesh/capability/trace_stats.h"
#include "ns_per_op.h"
#include "vyx/vyx.h"

namespace {

using namespace vyx::mesh::capability;

constexpr int kCandidates = 100'000;

// and(metadata_exists(region), numeric_at_least(hardware.memory_gb >= 16),
//     or(exists(hardware.gpu), string_prefix(software.os, "lin")))
const char* kPredicate =
    R"({"nodes":[{"kind":"metadata_exists","key":"region"},)"
    R"({"kind":"numeric_at_least","key":{"axis":"hardware","key":"memory_gb"},"threshold":16},)"
    R"({"kind":"exists","key":{"axis":"hardware","key":"gpu"}},)"
    R"({"kind":"string_prefix","key":{"axis":"software","key":"os"},"prefix":"lin"},)"
    R"({"kind":"or","children":[2,3]},{"kind":"and","children":[0,1,4]}],"root_idx":5})";

struct Candidate {
  std::vector<Tag> tags;
  Metadata metadata;
};

// Candidates of five shapes, so that every clause decides for some of them.
struct Fixture {
  std::string json = "[";
  std::vector<Candidate> parsed;
  Predicate predicate;

  Fixture() {
    parsed.reserve(kCandidates);
    for (int i = 0; i < kCandidates; ++i) {
      std::vector<std::string> tags = {"hardware.cpu_cores=" + std::to_string(4 + i % 60),
                                       "hardware.memory_gb=" + std::to_string(8 << (i % 4)),
                                       i % 3 ? "software.os=linux" : "software.os=darwin"};
      if (i % 5 == 0) tags.push_back("hardware.gpu");
      Metadata metadata;
      if (i % 7) metadata.emplace("region", i % 2 ? "eu-west" : "us-east");
      metadata.emplace("owner", "ops");
      if (i) json += ',';
      json += "{\"tags\":[";
      Candidate c;
      for (std::size_t t = 0; t < tags.size(); ++t) {
        if (t) json += ',';
        json += '"' + tags[t] + '"';
        c.tags.push_back(*Tag::parse(tags[t]));
      }
      json += "],\"metadata\":{";
      bool first = true;
      for (const auto& [k, v] : metadata) {
        if (!first) json += ',';
        first = false;
        json += '"' + k + "\":\"" + v + '"';
      }
      json += "}}";
      c.metadata = std::move(metadata);
      parsed.push_back(std::move(c));
    }
    json += ']';
    predicate = *PredicateWire::deserialize(kPredicate)->into_predicate();
  }
};

const Fixture& fixture() {
  static const Fixture f;
  return f;
}

void BM_CDebugReport(benchmark::State& state) {
  const Fixture& f = fixture();
  for (auto _ : state) {
    char* out = nullptr;
    std::size_t len = 0;
    if (vyx_predicate_aggregate_debug_report(kPredicate, f.json.c_str(), &out, &len) != 0) {
      state.SkipWithError("the report failed");
      break;
    }
    benchmark::DoNotOptimize(out);
    vyx_free_string(out);
  }
  state.SetItemsProcessed(state.iterations() * kCandidates);
}
BENCHMARK(BM_CDebugReport)->Unit(benchmark::kMillisecond);

void BM_CppTraceLoop(benchmark::State& state) {
  const Fixture& f = fixture();
  for (auto _ : state) {
    ClauseStatsTable table;
    std::uint64_t matched = 0;
    for (const Candidate& c : f.parsed) {
      const auto [ok, trace] = f.predicate.evaluate_with_trace(c.tags, c.metadata);
      matched += ok;
      accumulate_trace(trace, table);
    }
    benchmark::DoNotOptimize(matched);
    benchmark::DoNotOptimize(table);
  }
  state.SetItemsProcessed(state.iterations() * kCandidates);
}
BENCHMARK(BM_CppTraceLoop)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  vyx::bench::NsPerOpReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const double c = reporter.ns_per_op("BM_CDebugReport");
  const double cpp = reporter.ns_per_op("BM_CppTraceLoop");
  std::printf("\nDebug report over %d candidates (%zu bytes of JSON)\n", kCandidates,
              fixture().json.size());
  if (c > 0) std::printf("  vyx_predicate_aggregate_debug_report: %.0f candidates/s\n", kCandidates * 1e9 / c);
  if (cpp > 0) std::printf("  C++ evaluate_with_trace + fold, parsed: %.0f candidates/s\n", kCandidates * 1e9 / cpp);
  if (c > 0 && cpp > 0) std::printf("  ratio C report / C++ loop: %.2fx (goal at most 4x)\n", c / cpp);
  benchmark::Shutdown();
  return 0;
}
