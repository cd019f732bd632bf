/*
 * Keeps one slot per interest digest in an ordered map and turns registrations into timed beats.
 * Registering gives a slot a live stream, a sweep takes the due beats out, and retiring drops the
 * stream but leaves the slot with its sequence number. A single counter, raised by registrations,
 * refusals and sweeps, stamps the slots; those stamps decide whether a retirement is outdated and
 * which retired slots are evicted first. The live count is kept by hand beside the map, so it must
 * change wherever a stream is set or reset.
 */
#include "mesh/node/internal/sensing/emitter.h"

#include <algorithm>
#include <mutex>

namespace vyx::mesh::node::sensing {

namespace {

constexpr WireDuration kYear{365ULL * 24 * 3600, 0};

}  // namespace

std::shared_ptr<ReadinessEvaluator> ReadinessEvaluators::find(const CapabilityId& capability) const {
  // The returned shared_ptr is a copy made under the lock, so the evaluator outlives a removal
  // from the map while a caller is still using it.
  std::shared_lock lock(mutex);
  auto it = by_capability.find(capability);
  return it == by_capability.end() ? nullptr : it->second;
}

BeatStatus beat_status(const std::optional<ReadinessOutcome>& outcome) {
  using K = ReadinessOutcome::Kind;
  using R = StatusReason::Kind;
  if (!outcome) return {};
  switch (outcome->kind) {
    case K::Ready: return {ReadinessState::Ready, {R::Nominal, 0}, outcome->window};
    case K::NotReady: return {ReadinessState::NotReady, {R::Code, outcome->code}, std::nullopt};
    case K::Declined: return {ReadinessState::Unavailable, {R::Declined, 0}, std::nullopt};
    case K::Failed: return {ReadinessState::Unavailable, {R::Failed, 0}, std::nullopt};
    case K::Unknown: break;
  }
  // Unknown ends here and gives the same beat as no outcome at all: Unavailable with reason
  // NoEvaluator.
  return {};
}

WireDuration half(const WireDuration& d) noexcept {
  WireDuration h{d.secs / 2, d.nanos / 2};
  if (d.secs % 2 == 1) h.nanos += 500'000'000;
  return h;
}

MonoTime add_or_year(MonoTime at, const WireDuration& d) noexcept {
  const MonoTime sum = saturating_add(at, d);
  return sum == MonoTime::max() ? saturating_add(at, kYear) : sum;
}

OriginEmitter::OriginEmitter(std::uint64_t origin, std::uint64_t incarnation, WireDuration minimum)
    : origin_(origin), incarnation_(incarnation), minimum_(minimum) {
  if (minimum_ == WireDuration{}) minimum_ = {0, static_cast<std::uint32_t>(kDefaultMinimum.count() * 1'000'000)};
}

EmitterRegistration OriginEmitter::register_interest(const InterestSpec& spec, WireDuration interval, MonoTime now) {
  if (interval < minimum_) return {EmitterRegistration::Kind::BelowMinimum, minimum_};
  // Beats run at twice the requested rate but never below the minimum: with a 50 ms minimum, an
  // interval of 3 s gives 1.5 s, and one of 80 ms gives 50 ms, not 40.
  const WireDuration cadence = std::max(minimum_, half(interval));
  const Digest256 digest = spec.interest_digest();
  auto found = streams_.find(digest);
  const bool refresh = found != streams_.end() && found->second.stream;
  // Checked before the map is indexed below, so a Full answer leaves no empty slot behind.
  if (!refresh && live_ >= kMaxLive) return {EmitterRegistration::Kind::Full, {}};
  ++tick_;
  StreamSlot& slot = streams_[digest];
  slot.touched_tick = tick_;
  slot.registered_tick = tick_;
  if (!refresh) {
    slot.stream = ActiveStream{spec.capability,
                               digest,
                               cadence,
                               now,
                               std::nullopt,
                               std::make_shared<const CompiledPredicate>(CompiledPredicate{
                                   spec.capability, spec.duration_a, spec.duration_b, spec.constraints}),
                               spec.audience};
    ++live_;
  } else if (slot.stream->cadence != cadence) {
    ActiveStream& s = *slot.stream;
    s.cadence = cadence;
    // The new cadence counts from the last beat, but never lands in the past: last beat at 1000 ms
    // and a new cadence of 200 ms give 1200, or 1300 if it is already 1300.
    s.next_due = s.last_emitted ? std::max(now, add_or_year(*s.last_emitted, cadence)) : now;
  }
  evict_retired();
  return {};
}

UnsignedAttestation OriginEmitter::refusal_beat(const InterestSpec& spec, WireDuration floor, std::uint64_t epoch) {
  ++tick_;
  const Digest256 digest = spec.interest_digest();
  StreamSlot& slot = streams_[digest];
  slot.touched_tick = tick_;
  // Refusals and ordinary beats draw on one counter. The number is copied out before the eviction,
  // which may erase slots.
  const std::uint64_t seq = slot.seq++;
  evict_retired();
  UnsignedAttestation a;
  a.interest_digest = digest;
  a.origin = origin_;
  a.incarnation = incarnation_;
  a.capability = spec.capability;
  a.epoch = epoch;
  a.status = ReadinessState::Unavailable;
  a.reason = {StatusReason::Kind::Refused, 0};
  a.seq = seq;
  a.interval = floor;
  a.audience = spec.audience;
  return a;
}

void OriginEmitter::retire_if_stale(const Digest256& interest, std::uint64_t cutoff) {
  auto it = streams_.find(interest);
  // A registration after the cutoff was taken has a higher tick and survives; an equal tick is
  // retired.
  if (it == streams_.end() || !it->second.stream || it->second.registered_tick > cutoff) return;
  it->second.stream.reset();
  --live_;
}

std::optional<MonoTime> OriginEmitter::earliest_due() const {
  std::optional<MonoTime> earliest;
  for (const auto& [digest, slot] : streams_) {
    if (slot.stream && (!earliest || slot.stream->next_due < *earliest)) earliest = slot.stream->next_due;
  }
  return earliest;
}

std::vector<DueBeat> OriginEmitter::take_due(MonoTime now, std::uint64_t epoch) {
  std::vector<DueBeat> due;
  const std::uint64_t t = ++tick_;
  for (auto& [digest, slot] : streams_) {
    if (!slot.stream || slot.stream->next_due > now) continue;
    ActiveStream& s = *slot.stream;
    const std::uint64_t seq = slot.seq++;
    slot.touched_tick = t;
    s.last_emitted = now;
    // Counted from the sweep, not from the missed due time, so a late sweep sends one beat and no
    // burst.
    s.next_due = add_or_year(now, s.cadence);
    due.push_back({s.capability, s.interest, s.cadence, s.predicate, s.audience, origin_, incarnation_, epoch, seq, t});
  }
  return due;
}

const StreamSlot* OriginEmitter::slot(const Digest256& interest) const {
  auto it = streams_.find(interest);
  return it == streams_.end() ? nullptr : &it->second;
}

void OriginEmitter::evict_retired() {
  if (streams_.size() <= kEvictAbove) return;
  std::vector<std::pair<std::uint64_t, Digest256>> retired;
  for (const auto& [digest, slot] : streams_) {
    if (!slot.stream) retired.emplace_back(slot.touched_tick, digest);
  }
  std::stable_sort(retired.begin(), retired.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  // Live streams are never erased, since their sequence would restart. With 8193 slots the excess
  // is 2049, so the oldest 2049 retired ones go, or all of them if fewer exist.
  const std::size_t excess = streams_.size() - kEvictTo;
  const std::size_t n = std::min(excess, retired.size());
  for (std::size_t i = 0; i < n; ++i) streams_.erase(retired[i].second);
}

}  // namespace vyx::mesh::node::sensing
