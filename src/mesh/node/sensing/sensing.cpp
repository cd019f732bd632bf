#include "mesh/node/sensing/sensing.h"

#include "core/rt/time.h"

namespace vyx::mesh::node::sensing {

SensingState::SensingState(const MeshNodeConfig& config, std::uint64_t node_id, const Key32& entity_id)
    : sensing_audience(config.sensing_audience.value_or(entity_id)) {
  interest_table->table.capacity = config.interest_table_capacity;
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

rt::awaitable<void> sensing_emitter_loop(std::shared_ptr<SensingState::Emitter> emitter,
                                         std::shared_ptr<rt::Notify> wake, rt::StopSignal stop) {
  for (;;) {
    if (stop.stop_requested()) co_return;
    std::chrono::steady_clock::time_point due;
    {
      std::lock_guard lock(emitter->mutex);
      if (!emitter->emitter) co_return;
      due = emitter->emitter->next_beat;
    }
    const auto left = due - std::chrono::steady_clock::now();
    auto r = co_await stop.until_stopped(rt::timeout(left, woken(wake)));
    if (!r) co_return;
    std::lock_guard lock(emitter->mutex);
    auto& e = *emitter->emitter;
    const auto now = std::chrono::steady_clock::now();
    if (now >= e.next_beat) {
      // Building and sending the beats to interested consumers is sensing's.
      ++e.beats_sent;
      e.next_beat = now + e.beat_interval;
    }
  }
}

}  // namespace vyx::mesh::node::sensing
