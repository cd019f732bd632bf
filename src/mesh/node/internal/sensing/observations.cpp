/*
 * Updates what the node remembers of the beats it received and drops it when a key goes away. A
 * beat's (incarnation, epoch) is ranked against the pair stored for its provider, and consumer
 * cells report whether the view a local consumer sees has moved. The member functions take no
 * lock, so their caller holds the observations mutex. The free function at the end takes the
 * table's mutex and then the observations mutex itself, one after the other, and wakes watchers
 * last.
 */
#include "mesh/node/internal/sensing/observations.h"

namespace vyx::mesh::node::sensing {

OriginVerdict SensingObservations::note_origin(std::uint64_t origin, std::uint64_t incarnation, std::uint64_t epoch) {
  auto [it, fresh] = origins.try_emplace(origin, incarnation, epoch);
  if (fresh) return OriginVerdict::First;
  const auto known = it->second;
  const std::pair seen{incarnation, epoch};
  if (seen == known) return OriginVerdict::Same;
  // Pairs compare by incarnation first: with (3, 9) known, (4, 1) is newer, while (3, 8) and (2,
  // 50) are stale and leave the record as it is.
  if (seen < known) return OriginVerdict::Stale;
  it->second = seen;
  return known.first < incarnation ? OriginVerdict::IncarnationAdvanced : OriginVerdict::EpochAdvanced;
}

void SensingObservations::update_upstream_interval(const ProviderInterestKey& key, std::optional<WireDuration> interval) {
  if (!interval) return;
  if (auto it = cells.find(key); it != cells.end()) it->second.update_interval(*interval);
}

bool SensingObservations::feed_consumer_cell(const ProviderInterestKey& key, const ReadinessAttestation& attestation,
                                             bool primary, WireDuration interval, std::uint32_t miss_factor,
                                             MonoTime now) {
  // An existing cell ignores these arguments, hence the separate interval update below.
  auto it = consumer_cells.try_emplace(key, now, interval, miss_factor).first;
  ObservationCell& cell = it->second;
  cell.update_interval(interval);
  const ConsumerView before = cell.consumer_view();
  cell.on_admitted_beat(now, BeatRecord::of(attestation, primary));
  return cell.consumer_view() != before;
}

void SensingObservations::reclaim_status(const ProviderInterestKey& key) {
  latest.erase(key);
  cells.erase(key);
  consumer_cells.erase(key);
  std::erase_if(slots, [&](const auto& kv) { return kv.first.first == key; });
  auto names = [&](const auto& map) {
    for (const auto& [k, v] : map) {
      if (k.provider == key.provider) return true;
    }
    return false;
  };
  // A refusal still held for the provider keeps its origin record.
  if (!names(latest) && !names(held)) origins.erase(key.provider);
}

void SensingObservations::reclaim_branch(const ProviderInterestKey& key) {
  // Must go first, or this entry would keep the origin record alive in the scan that follows.
  held.erase(key);
  reclaim_status(key);
}

void reconcile_local_consumer_cell(TableCell& table, ObservationsCell& observations,
                                   const rt::WatchSender<std::uint64_t>& watch, const ProviderInterestKey& key,
                                   MonoTime now) {
  std::optional<WireDuration> interval;
  {
    std::lock_guard lock(table.mutex);
    interval = table.table.local_consumer_interval(key, now);
  }
  bool changed = false;
  {
    std::lock_guard lock(observations.mutex);
    auto& cells = observations.observations.consumer_cells;
    auto it = cells.find(key);
    if (!interval) {
      changed = it != cells.end();
      if (changed) cells.erase(it);
    } else if (it != cells.end()) {
      const ReadinessState before = it->second.consumer_view().status;
      it->second.update_interval(*interval);
      changed = it->second.consumer_view().status != before;
    }
  }
  if (changed) watch.send_modify([](std::uint64_t& v) { ++v; });
}

}  // namespace vyx::mesh::node::sensing
