// What a node has observed of the beats it takes in: the last attestation and refusal per key,
// the last (incarnation, epoch) per provider, the observation cells of relayed keys and of the
// node's own consumers, and the per-branch delivery slots. Held by the node behind one mutex,
// never together with the interest table's.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <utility>

#include "core/rt/watch.h"
#include "mesh/node/internal/sensing/continuity.h"
#include "mesh/node/internal/sensing/delivery.h"

namespace vyx::mesh::node::sensing {

inline constexpr std::size_t kMaxObservedKeys = 4096;

// What an admitted beat's (incarnation, epoch) says about its provider.
enum class OriginVerdict : std::uint8_t { First, Same, IncarnationAdvanced, EpochAdvanced, Stale };

struct SensingObservations {
  std::map<ProviderInterestKey, ReadinessAttestation> latest;
  std::map<ProviderInterestKey, std::pair<ReadinessAttestation, MonoTime>> held;
  std::map<std::uint64_t, std::pair<std::uint64_t, std::uint64_t>> origins;  // (incarnation, epoch)
  std::map<ProviderInterestKey, ObservationCell> cells;
  std::map<std::pair<ProviderInterestKey, DownstreamId>, DeliverySlot> slots;
  std::map<ProviderInterestKey, ObservationCell> consumer_cells;

  // Records the provider's (incarnation, epoch) unless it is older than the one known.
  OriginVerdict note_origin(std::uint64_t origin, std::uint64_t incarnation, std::uint64_t epoch);
  void update_upstream_interval(const ProviderInterestKey& key, std::optional<WireDuration> interval);
  // Feeds a local consumer's cell, made when missing; whether the consumer's view changed
  // (status, status window or epoch; incarnation and sequence alone do not count).
  bool feed_consumer_cell(const ProviderInterestKey& key, const ReadinessAttestation& attestation, bool primary,
                          WireDuration interval, std::uint32_t miss_factor, MonoTime now);
  // Forgets the key's observation state; the provider's origin record goes with its last key
  // in the latest and held maps.
  void reclaim_status(const ProviderInterestKey& key);
  // The same after dropping the key's held refusal: a relay branch died.
  void reclaim_branch(const ProviderInterestKey& key);
};

// After a key's rows changed: the local consumers' interval (read under the table's mutex)
// moves their cell, or its absence removes it (under the observations mutex); the watch is
// bumped once the mutexes are released, when the consumer view changed.
struct TableCell {
  explicit TableCell(std::uint64_t row_limit = InterestTable::kDefaultRowLimit) : table(row_limit) {}
  std::mutex mutex;
  InterestTable table;  // guarded by mutex
};
struct ObservationsCell {
  std::mutex mutex;
  SensingObservations observations;  // guarded by mutex
};
void reconcile_local_consumer_cell(TableCell& table, ObservationsCell& observations,
                                   const rt::WatchSender<std::uint64_t>& watch, const ProviderInterestKey& key,
                                   MonoTime now);

}  // namespace vyx::mesh::node::sensing
