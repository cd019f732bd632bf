// Operator signatures: the signing payloads of admin commands and emergency actions, the
// blast-radius digest, the operator registry and the verifier with its freshness and cooldown
// policy.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <unordered_set>
#include <vector>

#include "core/bytes.h"
#include "supervisor/event.h"

namespace vyx::supervisor {

// Findings of an emergency-action simulation; the alternative index is the encoding's.
namespace warn {
struct ClusterFreezeBlocksOperatorActions { bool operator==(const ClusterFreezeBlocksOperatorActions&) const = default; };
struct ThawResumesPendingReconciles { bool operator==(const ThawResumesPendingReconciles&) const = default; };
struct ThawHasNoFreezeToCancel { bool operator==(const ThawHasNoFreezeToCancel&) const = default; };
struct GlobalAvoidFlushMayReEmit { bool operator==(const GlobalAvoidFlushMayReEmit&) const = default; };
struct AvoidFlushLocalToTargetNodeOnly { bool operator==(const AvoidFlushLocalToTargetNodeOnly&) const = default; };
struct AvoidFlushRecoversPeer { std::uint64_t peer = 0; bool operator==(const AvoidFlushRecoversPeer&) const = default; };
struct ForcedEvictionBypassesCooldown { std::uint64_t chain = 0, victim = 0; bool operator==(const ForcedEvictionBypassesCooldown&) const = default; };
struct ForcedEvictionTargetsUnknownChain { std::uint64_t chain = 0; bool operator==(const ForcedEvictionTargetsUnknownChain&) const = default; };
struct ForcedEvictionTargetsNonHolder { std::uint64_t chain = 0, victim = 0; bool operator==(const ForcedEvictionTargetsNonHolder&) const = default; };
struct ForcedRestartBypassesBackoff { std::uint64_t daemon_id = 0; bool operator==(const ForcedRestartBypassesBackoff&) const = default; };
struct ForcedRestartTargetsUnknownDaemon { std::uint64_t daemon_id = 0; bool operator==(const ForcedRestartTargetsUnknownDaemon&) const = default; };
struct ForcedRestartDaemonNotInBackoff { std::uint64_t daemon_id = 0; bool operator==(const ForcedRestartDaemonNotInBackoff&) const = default; };
struct ForcedCutoverBypassesPlacementScorer { std::uint64_t chain = 0, target = 0; bool operator==(const ForcedCutoverBypassesPlacementScorer&) const = default; };
struct ForcedCutoverTargetsUnknownChain { std::uint64_t chain = 0; bool operator==(const ForcedCutoverTargetsUnknownChain&) const = default; };
struct ForcedCutoverTargetAlreadyHolder { std::uint64_t chain = 0, target = 0; bool operator==(const ForcedCutoverTargetAlreadyHolder&) const = default; };
struct KillMigrationDispatcherIntegrationPending { std::uint64_t migration = 0; bool operator==(const KillMigrationDispatcherIntegrationPending&) const = default; };
}  // namespace warn

using BlastWarning = std::variant<
    warn::ClusterFreezeBlocksOperatorActions, warn::ThawResumesPendingReconciles, warn::ThawHasNoFreezeToCancel,
    warn::GlobalAvoidFlushMayReEmit, warn::AvoidFlushLocalToTargetNodeOnly, warn::AvoidFlushRecoversPeer,
    warn::ForcedEvictionBypassesCooldown, warn::ForcedEvictionTargetsUnknownChain, warn::ForcedEvictionTargetsNonHolder,
    warn::ForcedRestartBypassesBackoff, warn::ForcedRestartTargetsUnknownDaemon, warn::ForcedRestartDaemonNotInBackoff,
    warn::ForcedCutoverBypassesPlacementScorer, warn::ForcedCutoverTargetsUnknownChain,
    warn::ForcedCutoverTargetAlreadyHolder, warn::KillMigrationDispatcherIntegrationPending>;

struct BlastRadius {
  std::vector<std::uint64_t> affected_nodes;
  std::vector<std::uint64_t> affected_replicas;
  std::vector<DaemonRef> affected_daemons;
  std::optional<Duration> estimated_drain_delay;
  float placement_stability_delta = 0.0f;
  std::vector<BlastWarning> warnings;
};

using BlastHash = std::array<std::uint8_t, 32>;

// Compact encodings of the commands as they are signed.
Bytes encode_admin_event(const AdminEvent& e);
Bytes encode_ice_proposal(const IceActionProposal& p);
Bytes encode_blast_radius(const BlastRadius& b);

Bytes admin_event_signing_payload(const AdminEvent& e, std::uint64_t issued_at_ms);
Bytes ice_proposal_signing_payload(const IceActionProposal& p, std::uint64_t issued_at_ms, const BlastHash& blast_hash);
BlastHash blast_radius_hash(const BlastRadius& b);

struct VerifyError {
  enum class Kind : std::uint8_t {
    NotAuthorized,
    SignatureInvalid,
    InsufficientSignatures,
    EnvelopeExpired,
    EnvelopeFromFuture,
    SimulationRequired,
    IceCooldownActive,
    EnvelopeReplayed,
    ReplayRecordFull,
  };
  Kind kind = Kind::NotAuthorized;
  std::string message;

  const char* kind_word() const;
};

class OperatorRegistry {
 public:
  void insert(std::uint64_t operator_id, const std::array<std::uint8_t, 32>& public_key) { keys_[operator_id] = public_key; }
  std::expected<void, VerifyError> verify(const OperatorSignature& sig, ByteView payload) const;
  std::expected<void, VerifyError> verify_bundle(const std::vector<OperatorSignature>& sigs, ByteView payload,
                                                 std::size_t threshold) const;
  const std::map<std::uint64_t, std::array<std::uint8_t, 32>>& keys() const { return keys_; }

 private:
  std::map<std::uint64_t, std::array<std::uint8_t, 32>> keys_;
};

struct IceCooldownState {
  std::optional<std::uint64_t> global_until;
  std::map<std::uint64_t, std::uint64_t> per_target;
};

class AdminVerifier {
 public:
  AdminVerifier(std::shared_ptr<const OperatorRegistry> registry, std::size_t threshold)
      : AdminVerifier(std::move(registry), threshold, Duration::from_secs(300), Duration::from_secs(30),
                      Duration::from_secs(300)) {}
  static AdminVerifier with_freshness(std::shared_ptr<const OperatorRegistry> registry, std::size_t threshold,
                                      Duration freshness_window, Duration future_skew) {
    return AdminVerifier(std::move(registry), threshold, freshness_window, future_skew, Duration::from_secs(300));
  }
  static AdminVerifier with_full_policy(std::shared_ptr<const OperatorRegistry> registry, std::size_t threshold,
                                        Duration freshness_window, Duration future_skew, Duration ice_cooldown) {
    return AdminVerifier(std::move(registry), threshold, freshness_window, future_skew, ice_cooldown);
  }

  std::size_t threshold() const { return threshold_; }
  std::uint64_t freshness_window_ms() const { return freshness_window_.millis(); }
  std::uint64_t future_skew_ms() const { return future_skew_.millis(); }
  std::uint64_t ice_cooldown_ms() const { return ice_cooldown_.millis(); }

  std::expected<void, VerifyError> verify_admin(const ev::SignedAdmin& cmd, std::uint64_t now_ms) const;
  // check_ice, then record_ice_cooldown when it passed.
  std::expected<void, VerifyError> verify_ice(const ev::IceCommit& commit, std::uint64_t now_ms) const;
  // Everything verify_ice refuses for (sentinel, freshness, cooldown, signatures); records nothing.
  std::expected<void, VerifyError> check_ice(const ev::IceCommit& commit, std::uint64_t now_ms) const;
  // The cooldown of an accepted commit, and the pruning of the ended ones.
  void record_ice_cooldown(const IceActionProposal& proposal, std::uint64_t now_ms) const;
  std::expected<void, VerifyError> check_freshness(std::uint64_t issued_at_ms, std::uint64_t now_ms) const;
  // The last wall-clock millisecond at which an envelope issued at `issued_at_ms` is still fresh.
  std::uint64_t fresh_until_ms(std::uint64_t issued_at_ms) const;

  IceCooldownState cooldowns() const {
    std::lock_guard lock(cooldown_->mutex);
    return cooldown_->state;
  }

 private:
  AdminVerifier(std::shared_ptr<const OperatorRegistry> registry, std::size_t threshold, Duration freshness,
                Duration skew, Duration cooldown)
      : threshold_(threshold == 0 ? 1 : threshold),
        registry_(std::move(registry)),
        freshness_window_(freshness),
        future_skew_(skew),
        ice_cooldown_(cooldown) {}

  struct Cooldown {
    std::mutex mutex;
    IceCooldownState state;  // guarded by mutex
  };

  std::size_t threshold_;
  std::shared_ptr<const OperatorRegistry> registry_;
  std::shared_ptr<Cooldown> cooldown_ = std::make_shared<Cooldown>();
  Duration freshness_window_;
  Duration future_skew_;
  Duration ice_cooldown_;
};

// What names one signed envelope for the replay record: the signing payload, and for an admin
// command its signer too (two operators may sign the same command).
BlastHash admin_envelope_digest(const ev::SignedAdmin& cmd);
BlastHash ice_envelope_digest(const ev::IceCommit& commit);

// The signed envelopes a loop has applied, each kept until its freshness window ends, so that a
// copy is refused while it would still pass as fresh. Holds at most `capacity` envelopes (about
// 130 bytes each, 4.2 MB full): when full, a new envelope is refused until the oldest windows end.
class AppliedEnvelopes {
 public:
  static constexpr std::size_t kDefaultCapacity = 32'768;
  explicit AppliedEnvelopes(std::size_t capacity = kDefaultCapacity) : capacity_(capacity) {}

  // Refuses an envelope applied before ("envelope_replayed") or one that finds the record full
  // ("replay_record_full"); otherwise keeps it until `fresh_until_ms` has passed. An envelope
  // whose window ends no later than that of one already let go is refused too
  // ("envelope_expired"): only a wall clock set back after it let that one go makes it fresh,
  // and a copy of what went could not be told from the first.
  std::expected<void, VerifyError> admit(const BlastHash& digest, std::uint64_t issued_at_ms,
                                         std::uint64_t fresh_until_ms, std::uint64_t now_ms);
  std::size_t size() const { return seen_.size(); }

 private:
  struct DigestHash {
    std::size_t operator()(const BlastHash& d) const noexcept;
  };
  std::size_t capacity_;
  std::uint64_t let_go_until_ms_ = 0;  // the latest window end of an envelope let go
  std::set<std::pair<std::uint64_t, BlastHash>> by_end_;  // (fresh until, digest)
  std::unordered_set<BlastHash, DigestHash> seen_;
};

}  // namespace vyx::supervisor
