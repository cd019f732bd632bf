// bench_supervisor: ZiveVoSnapshotReader::read of a snapshot with full rings (256 audit
// records, 2,048 log lines) and 1,000 daemons beside an empty one. A read copies the maps and
// shares the rings, so the rings should cost next to nothing. And the daemon rows' build.
#include <benchmark/benchmark.h>

#include "supervisor/snapshot.h"

namespace {

using namespace vyx::supervisor;

std::shared_ptr<SnapshotSlot> slot_of(bool full) {
  ZiveVoState s;
  std::deque<AdminAuditRecord> audit;
  std::deque<LogRecord> logs;
  if (full) {
    for (std::uint64_t i = 0; i < 1000; ++i) s.daemons[{i, "daemon-" + std::to_string(i)}].lifecycle = Lifecycle::Running;
    for (std::uint64_t i = 1; i <= 256; ++i) audit.push_back({i, i, admin::Cordon{i}, {1}, {}, false});
    for (std::uint64_t i = 1; i <= 2048; ++i) logs.push_back({i, i, LogLevel::Info, 1, 2, "a log line of some length", false});
  }
  auto snap = ZiveVoSnapshot::from_state_at(s, 0, {}, {}, {}, {}, audit, logs, 7);
  return std::make_shared<SnapshotSlot>(std::move(snap));
}

void BM_ReadEmpty(benchmark::State& st) {
  const ZiveVoSnapshotReader r(slot_of(false));
  for (auto _ : st) benchmark::DoNotOptimize(r.read());
}
void BM_ReadDaemonsOnly(benchmark::State& st) {
  ZiveVoState s;
  for (std::uint64_t i = 0; i < 1000; ++i) s.daemons[{i, "daemon-" + std::to_string(i)}].lifecycle = Lifecycle::Running;
  const ZiveVoSnapshotReader r(std::make_shared<SnapshotSlot>(ZiveVoSnapshot::from_state_at(s, 0, {}, {}, {}, {}, {}, {}, 7)));
  for (auto _ : st) benchmark::DoNotOptimize(r.read());
}
void BM_ReadFull(benchmark::State& st) {
  const ZiveVoSnapshotReader r(slot_of(true));
  for (auto _ : st) benchmark::DoNotOptimize(r.read());
}
// The rows of 1,000 daemons, built on every tick (twice).
void BM_BuildDaemonRows(benchmark::State& st) {
  ZiveVoState s;
  for (std::uint64_t i = 0; i < 1000; ++i) s.daemons[{i, "daemon-" + std::to_string(i)}].lifecycle = Lifecycle::Running;
  for (auto _ : st) benchmark::DoNotOptimize(ZiveVoSnapshot::from_state_at(s, 0, {}, {}, {}, {}, {}, {}, 7));
}
BENCHMARK(BM_BuildDaemonRows);
BENCHMARK(BM_ReadEmpty);
BENCHMARK(BM_ReadDaemonsOnly);
BENCHMARK(BM_ReadFull);

}  // namespace

BENCHMARK_MAIN();
