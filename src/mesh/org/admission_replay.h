// The two pieces of state organisation admission keeps per node, built once with the node and
// shared by all its protected services:
//   AdmissionReplayGuard: remembers every admitted call proof until well after it expires, so
//     a proof is admitted once and a call id is not reused with another proof while its entry
//     lives. Bounded overall, per caller, per external organisation, and by a share that only
//     callers of the provider's own organisation may use.
//   AdmissionFailureLimiter: a token bucket per calling peer, drained by failed admissions; a
//     peer with an empty bucket is refused before any check runs.
// Neither runs anything on a timer: expired replay entries go lazily, when a limit is reached
// or when the same (caller, call id) comes again. Times are instants of the monotonic clock,
// given by the caller.
#pragma once

#include <boost/unordered/unordered_flat_map.hpp>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <string>

#include "mesh/identity/entity_id.h"
#include "mesh/org/ids.h"

namespace vyx::mesh::org {

using MonoInstant = std::chrono::steady_clock::time_point;

struct AdmissionReplayConfig {
  std::size_t max_entries = 65'536;
  std::size_t max_entries_per_caller = 4'096;
  // Entries that external callers can never occupy: their pool is max_entries minus this.
  std::size_t owner_reserved_entries = 16'384;
  std::size_t max_entries_per_external_org = 4'096;
};

// Which limit rule failed, in the order they are checked; message() names the values.
struct ReplayConfigError {
  enum class Rule : std::uint8_t {
    MaxEntriesZero,           // "replay max_entries must be > 0"
    PerCallerZero,            // "replay max_entries_per_caller must be > 0"
    PerCallerNotBelowMax,     // "replay max_entries_per_caller ({}) must be < max_entries ({})"
    PerExternalOrgZero,       // "replay max_entries_per_external_org must be > 0"
    ReserveNotBelowMax,       // "replay owner_reserved_entries ({}) must be < max_entries ({}); ..."
    PerExternalOrgAbovePool,  // "replay max_entries_per_external_org ({}) must be <= the external pool ..."
  };
  Rule rule;
  std::size_t first = 0;
  std::size_t second = 0;
  friend bool operator==(const ReplayConfigError&, const ReplayConfigError&) = default;
};
std::string message(const ReplayConfigError& error);

std::expected<void, ReplayConfigError> validate(const AdmissionReplayConfig& config) noexcept;

enum class ReplayOutcome : std::uint8_t {
  Admitted,
  Replay,            // this proof was admitted before and its entry lives
  CallIdCollision,   // the caller's call id lives with another proof
  ReplayCapacity,    // all entries are taken
  PerCallerReplayCapacity,
  PerOrganizationReplayCapacity,  // the caller's external organisation has its share
  ExternalPoolReplayCapacity,     // external callers have their whole pool
};

// One admitted proof; live while now < deadline.
struct ReplayEntry {
  MonoInstant deadline;
  Bytes32 replay_key{};
  OrgId caller_org;
  bool external = false;  // the caller's organisation is not the provider's
};

// The guard's bookkeeping, behind the guard's one mutex.
struct ReplayState {
  using CallerEntries = boost::unordered_flat_map<std::uint64_t, ReplayEntry>;
  boost::unordered_flat_map<identity::EntityId, CallerEntries, identity::EntityIdHash> entries;
  // Live entries by the caller's organisation, the provider's own included; no zero counts.
  boost::unordered_flat_map<OrgId, std::size_t, OrgIdHash> per_org;
  std::size_t total = 0;
  std::size_t external_total = 0;
  // No live entry has an earlier deadline (entries that leave can only raise the true
  // minimum), so a reclamation before it has nothing to find and skips the walk: a full guard
  // refuses in constant time.
  MonoInstant earliest_deadline = MonoInstant::max();

  // Counts one entry that has left the maps.
  void release(const ReplayEntry& entry);
  void add(const ReplayEntry& entry);
  void note_deadline(MonoInstant deadline) noexcept { earliest_deadline = std::min(earliest_deadline, deadline); }
  // Removes every entry whose deadline is at or before now.
  void reclaim_all(MonoInstant now);
};

class AdmissionReplayGuard {
 public:
  static std::expected<std::unique_ptr<AdmissionReplayGuard>, ReplayConfigError> create(
      const AdmissionReplayConfig& config);

  // Records the proof of `call_id` of `caller` (acting for `caller_org`) at a provider of
  // `provider_org`, live until `deadline`; or says why not. Holds the guard's mutex
  // throughout, reclamation included.
  ReplayOutcome admit(const identity::EntityId& caller, const OrgId& caller_org, const OrgId& provider_org,
                      std::uint64_t call_id, const Bytes32& replay_key, MonoInstant deadline, MonoInstant now);

  const AdmissionReplayConfig& config() const noexcept { return config_; }
  std::size_t live_total() const;

 private:
  explicit AdmissionReplayGuard(const AdmissionReplayConfig& config) : config_(config) {}

  const AdmissionReplayConfig config_;
  mutable std::mutex mu_;
  ReplayState state_;
};

struct AdmissionRateLimitConfig {
  std::uint64_t max_peers = 4'096;
  std::uint32_t burst = 64;
  std::uint32_t refill_per_sec = 8;
};

class AdmissionFailureLimiter {
 public:
  static std::unique_ptr<AdmissionFailureLimiter> with_defaults();
  // A burst or refill of 0 is rule 1, then max_peers of 0 is rule 0 (the messages are the
  // replay limits').
  static std::expected<std::unique_ptr<AdmissionFailureLimiter>, ReplayConfigError> try_new(
      const AdmissionRateLimitConfig& config);

  // Whether the peer may try an admission now; an untracked peer may, and is not tracked by
  // asking. Takes no token.
  bool may_attempt(std::uint64_t peer_node, MonoInstant now);
  // One failed admission of the peer: tracks it (evicting the least recently seen peer when
  // full) and takes a token.
  void on_failure(std::uint64_t peer_node, MonoInstant now);

  std::size_t tracked_peers() const;

 private:
  struct PeerBucket {
    std::uint32_t tokens;
    MonoInstant last_refill;
    MonoInstant last_seen;
  };
  explicit AdmissionFailureLimiter(const AdmissionRateLimitConfig& config) : config_(config) {}
  void refill(PeerBucket& bucket, MonoInstant now) const noexcept;

  const AdmissionRateLimitConfig config_;
  mutable std::mutex mu_;
  boost::unordered_flat_map<std::uint64_t, PeerBucket> buckets_;
};

}  // namespace vyx::mesh::org
