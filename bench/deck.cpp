// bench_deck: the console's status text and its operator signatures beside Python's own tools.
//
// The snapshot a large node publishes (1,000 daemons, a full audit ring of 256 records and a
// full log ring of 2,048 lines) cannot be grown from Python without the daemon SDK, so this
// program builds it here and times what DeckClient.status() does with it (the JSON text of the
// published snapshot, written in place), three rounds. It writes the text to a file and hands
// both to bench/deck.py, which times json.dumps of the same content as Python dicts (and the
// str the binding makes of the text), then sign_payload plus OperatorRegistry.verify of a
// 59-byte payload beside python3-cryptography's sign and verify.
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "python_launcher.h"
#include "supervisor/json.h"
#include "supervisor/snapshot.h"

namespace {

using namespace vyx::supervisor;

ZiveVoSnapshot large() {
  ZiveVoState s;
  for (std::uint64_t i = 0; i < 1000; ++i) {
    auto& d = s.daemons[{i, "daemon-" + std::to_string(i)}];
    d.lifecycle = Lifecycle::Running;
    d.health = DaemonHealth{};
    d.saturation = 0.25f;
  }
  for (std::uint64_t i = 0; i < 16; ++i) s.peer_health[100 + i] = NodeHealth::Healthy;
  std::deque<AdminAuditRecord> audit;
  for (std::uint64_t i = 1; i <= 256; ++i) {
    audit.push_back({i, 1'798'000'000'000 + i, admin::Drain{i, Duration{30, 0}}, {}, {}, false});
  }
  std::deque<LogRecord> logs;
  for (std::uint64_t i = 1; i <= 2048; ++i) {
    logs.push_back({i, 1'798'000'000'000 + i, LogLevel::Info, i % 1000, 7, "daemon heartbeat ok, queue depth 3", false});
  }
  ZiveVoSnapshot snap = ZiveVoSnapshot::from_state_at(s, 0, {}, {}, {}, {}, audit, logs, 7);
  snap.runtime_epoch_id = 42;
  return snap;
}

}  // namespace

int main() {
  SnapshotSlot slot(large());
  constexpr int kCalls = 200;
  std::string text;
  std::vector<std::string> per_call_us;
  for (int round = 0; round < 3; ++round) {
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kCalls; ++i) text = snapshot_json(*slot.load());
    const std::chrono::duration<double, std::micro> took = std::chrono::steady_clock::now() - start;
    per_call_us.push_back(std::to_string(took.count() / kCalls));
  }
  const std::string path = "/tmp/bench_deck_snapshot.json";
  std::ofstream(path) << text;
  setenv("VYX_DECK_SNAPSHOT", path.c_str(), 1);
  setenv("VYX_DECK_STATUS_US", (per_call_us[0] + "," + per_call_us[1] + "," + per_call_us[2]).c_str(), 1);
  return run_python_bench("bench_deck", "deck.py");
}
