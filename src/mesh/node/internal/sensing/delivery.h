// Relaying admitted attestations toward the branches that registered for them: each branch
// is served at most once per its interval unless the status changes, and the newest held-back
// attestation waits (pending) for the heartbeat flush. The relay state of the rendezvous
// leader is used only under the leader's mutex; the upstream damper, which limits how often
// one registration is re-sent to one peer, is a sharded map of its own.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <utility>
#include <vector>

#include "core/sharded_map.h"
#include "mesh/node/internal/sensing/continuity.h"
#include "mesh/node/internal/sensing/incarnation.h"
#include "mesh/node/internal/sensing/table.h"

namespace vyx::mesh::node::sensing {

struct DeliverySlot {
  std::optional<std::pair<std::uint64_t, std::uint64_t>> last_forwarded;  // (incarnation, seq)
  MonoTime next_allowed;
  bool pending = false;
  std::optional<ReadinessState> last_status;
};

// One attestation owed to one branch.
struct Delivery {
  DownstreamId downstream;
  SemanticAttestation record;
  bool continuous = false;
};

struct RelayKeyState {
  std::optional<SemanticAttestation> last;
  ObservationCell cell;
};

class SensingRelay {
 public:
  explicit SensingRelay(std::uint32_t miss_factor, std::uint64_t row_limit = InterestTable::kDefaultRowLimit)
      : table_(row_limit), miss_factor_(miss_factor) {}

  // Registers the branch in the relay's table; a branch new to the relay is served at once
  // from the key's last admitted attestation, if any (not as continuous).
  std::pair<RegisterResult, std::optional<Delivery>> register_downstream(const ProviderInterestKey& key,
                                                                         const DownstreamId& downstream,
                                                                         WireDuration interval, WireDuration lease,
                                                                         const std::array<std::uint8_t, 32>& scope,
                                                                         MonoTime now);
  // An attestation verified by the node (`primary`: it came on the primary stream): nothing
  // without a key state or past a gate refusal; otherwise the deliveries its branches are due.
  std::vector<Delivery> on_attestation(MonoTime now, const SemanticAttestation& record, bool primary);
  void gc_dead_slots(MonoTime now);
  // The key's cell follows its row's new aggregate.
  void update_cell_interval(const ProviderInterestKey& key, WireDuration interval);
  // The heartbeat's part: silent cells break (their verdict reaches the row), and pending
  // slots of live branches whose interval has passed are served the key's newer last record.
  std::vector<Delivery> upkeep(MonoTime now);
  void reclaim_branch(const ProviderInterestKey& key);
  std::vector<std::uint64_t> branch_providers() const;
  void disrupt_provider(std::uint64_t provider, ContinuityCause cause);

  InterestTable& table() noexcept { return table_; }
  const DeliverySlot* slot(const ProviderInterestKey& key, const DownstreamId& downstream) const;
  const RelayKeyState* key_state(const ProviderInterestKey& key) const;
  std::size_t slot_count() const noexcept { return slots_.size(); }

 private:
  IncarnationSeqGate gate_;
  InterestTable table_;
  std::map<ProviderInterestKey, RelayKeyState> keys_;
  std::map<std::pair<ProviderInterestKey, DownstreamId>, DeliverySlot> slots_;
  std::uint32_t miss_factor_;
};

// (peer, interest digest) → when a registration was last admitted toward that peer.
struct DamperKey {
  std::uint64_t peer = 0;
  Digest256 interest{};
  friend bool operator==(const DamperKey&, const DamperKey&) = default;
};
struct DamperKeyHash {
  std::size_t operator()(const DamperKey& k) const noexcept;
};
using UpstreamDamper = core::ShardedMap<DamperKey, MonoTime, DamperKeyHash>;
inline constexpr std::size_t kDamperPruneAbove = 4096;
inline constexpr std::chrono::milliseconds kDamperPruneAge{100};

// Whether a registration toward `peer` for `interest` may go now: not while less than `window`
// (under a second) has passed since the last one admitted. Above 4096 entries, the entries at
// least 100 ms old are dropped.
bool sensing_upstream_damper_admits(UpstreamDamper& damper, std::uint64_t peer, const Digest256& interest,
                                    std::chrono::nanoseconds window, MonoTime now = std::chrono::steady_clock::now());

}  // namespace vyx::mesh::node::sensing
