// The provider side of sensing: one stream slot per interest digest this node serves, with
// its cadence, next due time and beat sequence, limits on live streams and remembered slots,
// and the refusal beat that tells a consumer its interval is shorter than this provider
// accepts. Retired slots are remembered so that a digest registered again keeps counting its
// sequence upward: a consumer's beat gate refuses a restarted sequence of one incarnation.
// Called with the node's emitter mutex held; takes no lock itself.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <vector>

#include "mesh/node/internal/sensing/frames.h"
#include "mesh/node/internal/sensing/table.h"

namespace vyx::mesh::node::sensing {

// What a readiness evaluator is shown of an interest.
struct CompiledPredicate {
  CapabilityId capability;
  std::optional<WireDuration> duration_a;
  std::optional<WireDuration> duration_b;
  CanonicalConstraints constraints;
};

struct ReadinessOutcome {
  enum class Kind : std::uint8_t { Ready = 0, NotReady = 1, Declined = 2, Unknown = 3, Failed = 4 };
  Kind kind = Kind::Unknown;
  WireDuration window;     // Ready
  std::uint16_t code = 0;  // NotReady
};

// Registered per capability by an embedding program; callable from any thread. No outcome
// counts as no evaluator.
class ReadinessEvaluator {
 public:
  virtual ~ReadinessEvaluator() = default;
  virtual std::optional<ReadinessOutcome> evaluate(const CompiledPredicate& predicate) = 0;
};

// The node's evaluators; empty unless a host adds one.
struct ReadinessEvaluators {
  mutable std::shared_mutex mutex;
  std::map<CapabilityId, std::shared_ptr<ReadinessEvaluator>> by_capability;  // guarded by mutex

  std::shared_ptr<ReadinessEvaluator> find(const CapabilityId& capability) const;
};

// The status, reason and window of a beat from an evaluator's outcome (or its absence).
struct BeatStatus {
  ReadinessState status = ReadinessState::Unavailable;
  StatusReason reason{StatusReason::Kind::NoEvaluator, 0};
  std::optional<WireDuration> window;
};
BeatStatus beat_status(const std::optional<ReadinessOutcome>& outcome);

struct ActiveStream {
  CapabilityId capability;
  Digest256 interest{};
  WireDuration cadence;
  MonoTime next_due;
  std::optional<MonoTime> last_emitted;
  std::shared_ptr<const CompiledPredicate> predicate;
  AudienceScopeCommitment audience{};
};

struct StreamSlot {
  std::optional<ActiveStream> stream;  // present while live
  std::uint64_t registered_tick = 0;
  std::uint64_t seq = 0;  // the next beat's; only grows until the slot is evicted
  std::uint64_t touched_tick = 0;
};

// One beat taken out of the emitter, to be evaluated, signed and sent without its lock.
struct DueBeat {
  CapabilityId capability;
  Digest256 interest{};
  WireDuration cadence;
  std::shared_ptr<const CompiledPredicate> predicate;
  AudienceScopeCommitment audience{};
  std::uint64_t origin = 0;
  std::uint64_t incarnation = 0;
  std::uint64_t epoch = 0;
  std::uint64_t seq = 0;
  std::uint64_t tick = 0;  // of the sweep that took it
};

struct EmitterRegistration {
  enum class Kind : std::uint8_t { Accepted, Full, BelowMinimum };
  Kind kind = Kind::Accepted;
  WireDuration minimum;  // BelowMinimum
  friend bool operator==(const EmitterRegistration&, const EmitterRegistration&) = default;
};

// Half of a duration: the seconds halved (remainder dropped) and the nanoseconds, plus half a
// second when the seconds were odd.
WireDuration half(const WireDuration& d) noexcept;
// `at` + `d`, or 365 days after `at` when the sum leaves the clock's range.
MonoTime add_or_year(MonoTime at, const WireDuration& d) noexcept;

class OriginEmitter {
 public:
  static constexpr std::size_t kMaxLive = 1024;
  static constexpr std::size_t kEvictAbove = 8192;
  static constexpr std::size_t kEvictTo = 6144;
  static constexpr std::chrono::milliseconds kDefaultMinimum{50};

  // A zero minimum becomes 50 ms.
  OriginEmitter(std::uint64_t origin, std::uint64_t incarnation, WireDuration minimum);

  // Below the minimum interval nothing changes; a 1025th live stream is Full. A new stream is
  // due at once; a refresh moves its next beat only when its cadence changed.
  EmitterRegistration register_interest(const InterestSpec& spec, WireDuration interval, MonoTime now);
  // A refusal of `spec` with `floor` as its interval; takes the digest's next seq.
  UnsignedAttestation refusal_beat(const InterestSpec& spec, WireDuration floor, std::uint64_t epoch);
  // Retires the digest's stream unless it was registered after `cutoff`.
  void retire_if_stale(const Digest256& interest, std::uint64_t cutoff);
  // The earliest next due among live streams.
  std::optional<MonoTime> earliest_due() const;
  // One sweep: every live stream due at `now` takes its next seq and moves on by its cadence.
  std::vector<DueBeat> take_due(MonoTime now, std::uint64_t epoch);

  std::uint64_t tick() const noexcept { return tick_; }
  std::size_t live() const noexcept { return live_; }
  std::size_t size() const noexcept { return streams_.size(); }
  std::uint64_t origin() const noexcept { return origin_; }
  std::uint64_t incarnation() const noexcept { return incarnation_; }
  WireDuration minimum_interval() const noexcept { return minimum_; }
  const StreamSlot* slot(const Digest256& interest) const;

 private:
  void evict_retired();

  std::map<Digest256, StreamSlot> streams_;
  std::uint64_t origin_;
  std::uint64_t incarnation_;
  std::size_t live_ = 0;
  std::uint64_t tick_ = 0;
  WireDuration minimum_;
};

}  // namespace vyx::mesh::node::sensing
