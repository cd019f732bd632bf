// The node as the org routing registry's source of facts: consistent snapshots of the
// providers of a batch of slots, commit pins that hold the node's org state still while the
// registry commits, the source's liveness and the current session projection.
//
// Lock order (shared with authority installation and scoped ingest): the routing authority
// generation lock, then the scoped commit lock, then the consumer grants' lock; the
// scoped discovery state's mutex is taken inside and released at once.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "mesh/node/internal/discovery/session_routing.h"
#include "mesh/node/internal/org/org_state.h"
#include "mesh/org/routing_registry.h"

namespace vyx::mesh::node::org_state {

// The facts a slot was built under: the routing authority generation and, for a granted slot,
// the grant's serial and its expiry bound.
struct SlotStamp final : org::ScopedDiscoveryAuthorityStamp {
  std::uint64_t authority_generation = 0;
  std::uint64_t grant_serial = 0;
  std::uint64_t expiry_bound = org::kNoExpiry;
};

// A grant is installed for a granted slot from 300 s before its window opens to 300 s after
// it closes.
inline constexpr std::uint64_t kGrantInstallSkewSecs = 300;
// The consumer-grant generation that marks the generation exhausted.
inline constexpr std::uint64_t kGrantGenerationExhausted = kConsumerGrantGenerationLimit;

class ScopedSlotSource final : public org::SlotSource {
 public:
  ScopedSlotSource(const OrgState& org, std::shared_ptr<discovery::NodeSessionRouting> sessions);

  std::unique_ptr<org::SourceSnapshot> snapshot(std::span<const org::SlotKey> keys) override;
  std::unique_ptr<org::SourceCommitPin> pin_if_current(std::span<const org::SlotKey> keys,
                                                       const org::SourceToken& token) override;
  org::SourceLiveness liveness() override;
  org::SessionObservation session_view() override;

  // Slot keys a snapshot produced no entry for.
  std::uint64_t misses() const noexcept { return misses_.load(std::memory_order_relaxed); }

  struct RevocationView {
    std::uint64_t version = 0;  // 0 without a store or with a poisoned one
    bool poisoned = false;
    std::shared_ptr<org::OrgRevocationStore> store;
  };
  RevocationView revocation_view() const;

 private:
  std::shared_ptr<StoreSlot> revocation_store_;
  std::shared_ptr<org::ScopedDiscovery> scoped_;
  std::shared_ptr<discovery::ScopedMutationPublication> publication_;
  std::shared_ptr<const ConsumerGrants> consumer_grants_;
  std::shared_ptr<AuthorityGeneration> authority_generation_;
  std::shared_ptr<std::atomic<std::uint64_t>> snapshot_counter_;
  std::shared_ptr<discovery::NodeSessionRouting> sessions_;
  std::atomic<std::uint64_t> misses_{0};
};

}  // namespace vyx::mesh::node::org_state
