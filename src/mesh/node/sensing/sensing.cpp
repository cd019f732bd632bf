#include "mesh/node/sensing/sensing.h"

#include "core/rt/time.h"

namespace vyx::mesh::node::sensing {

SensingState::SensingState(const MeshNodeConfig& config, std::uint64_t node_id, const Key32& entity_id,
                           const rt::TaskGroup& node_tasks)
    : sensing_audience(config.sensing_audience.value_or(entity_id)),
      interest_table(std::make_shared<Table>(config.interest_table_capacity)),
      tasks(node_tasks.child()) {
  if (config.sensing_enabled && config.sensing_incarnation) {
    const Duration beat = sensing_beat(config);
    origin_emitter->emitter =
        OriginEmitter{node_id, *config.sensing_incarnation, beat, std::chrono::steady_clock::now() + beat, 0};
  }
  auto [tx, rx] = rt::watch<std::uint64_t>(0);
  sensing_changed = std::make_shared<rt::WatchSender<std::uint64_t>>(std::move(tx));
}

bool SensingState::has_origin_emitter() const {
  std::lock_guard lock(origin_emitter->mutex);
  return origin_emitter->emitter.has_value();
}

namespace {

rt::awaitable<void> woken(std::shared_ptr<rt::Notify> wake) { co_await wake->notified(); }

}  // namespace

namespace {

// The emitter's next beat, or nothing once it is gone.
std::optional<std::chrono::steady_clock::time_point> next_beat(SensingState::Emitter& emitter) {
  std::lock_guard lock(emitter.mutex);
  if (!emitter.emitter) return std::nullopt;
  return emitter.emitter->next_beat;
}

// Building and sending the beats to interested consumers is sensing's.
void send_due_beats(SensingState::Emitter& emitter) {
  std::lock_guard lock(emitter.mutex);
  auto& e = *emitter.emitter;
  const auto now = std::chrono::steady_clock::now();
  if (now < e.next_beat) return;
  ++e.beats_sent;
  e.next_beat = now + e.beat_interval;
}

}  // namespace

rt::awaitable<void> sensing_emitter_loop(std::shared_ptr<SensingState::Emitter> emitter,
                                         std::shared_ptr<rt::Notify> wake, rt::StopSignal stop) {
  while (!stop.stop_requested()) {
    const auto due = next_beat(*emitter);
    if (!due) break;
    auto wait = rt::timeout(*due - std::chrono::steady_clock::now(), woken(wake));
    const auto r = co_await stop.until_stopped(std::move(wait));
    if (!r) break;
    send_due_beats(*emitter);
  }
}

}  // namespace vyx::mesh::node::sensing
