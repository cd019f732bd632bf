// bench_query: the query engine in C++ (a filter plus a grouped average over 1,000,000
// JSON events, evaluated and served from the result cache), then bench/derira.py, which prints
// the figures the engine is judged by from Python: MeshQueryRunner.execute beside the same query
// on an in-memory SQLite table with json_extract, and a cache hit beside a miss.
#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include "mesh/capability/predicate.h"
#include "python_launcher.h"
#include "query/executor.h"
#include "query/in_memory_store.h"

namespace {

using namespace vyx::query;
using P = vyx::mesh::capability::Predicate;

constexpr std::uint64_t kEvents = 1'000'000;

std::shared_ptr<InMemoryStore> events() {
  static auto store = [] {
    auto s = std::make_shared<InMemoryStore>();
    std::uint64_t x = 1;
    for (std::uint64_t seq = 0; seq < kEvents; ++seq) {
      x = x * 6364136223846793005ull + 1442695040888963407ull;
      const std::string p = fmt::format(R"({{"service":"api-{}","latency_ms":{},"ok":{}}})", seq % 8,
                                        (x >> 33) % 101, seq % 7 != 0 ? "true" : "false");
      s->append(1, SeqNum{seq}, vyx::Bytes(p.begin(), p.end()));
    }
    return s;
  }();
  return store;
}

ExecutionPlan query() {
  OperatorNode filter(Filter{child(OperatorNode(BetweenRead{1, SeqNum{0}, SeqNum{kEvents}})),
                             P(P::NumericAtLeast{{vyx::mesh::capability::TaxonomyAxis::Dorozivod, "latency_ms"}, 50})
                                 .to_wire()});
  return {OperatorNode(AggregateNumeric{child(std::move(filter)), JoinKeyMode{JoinKeyMode::Kind::Origin, {}},
                                        "latency_ms", NumericAggregateKind::Avg}),
          {}};
}

void run(benchmark::State& state, bool bypass) {
  LocalMeshQueryExecutor executor(events(),
                                  std::make_shared<LruResultCache>(LruResultCache::kDefaultMaxEntries,
                                                                   LruResultCache::kDefaultMaxBytes),
                                  [] { return std::uint64_t{0}; });
  ExecuteOptions options;
  options.bypass_cache = bypass;
  options.cache_policy = CachePolicy::permanent();
  if (!bypass) (void)executor.execute_with(query(), options);  // the miss that fills the cache
  for (auto _ : state) {
    auto e = executor.execute_with(query(), options);
    benchmark::DoNotOptimize(e->rows.next());
  }
}

void BM_FilterAvgEvaluated(benchmark::State& state) { run(state, true); }
void BM_FilterAvgCacheHit(benchmark::State& state) { run(state, false); }
BENCHMARK(BM_FilterAvgEvaluated)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FilterAvgCacheHit)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::fflush(stdout);
  return run_python_bench("bench_query", "derira.py");
}
