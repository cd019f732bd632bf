/*
 * Judges one provider's beats in a cell made of a state, a cause and a deadline. Each admitted
 * beat may move the state and is then stored in the `last_*` fields, which the next beat is
 * compared with; a changed interval shifts the deadline, and `consumer_view` turns state and last
 * beat into what a consumer sees. No method here checks whether the deadline has passed: the
 * cell's holder has to do that and set the state itself. Duration arithmetic runs in 128-bit
 * nanoseconds and saturates instead of wrapping.
 */
#include "mesh/node/internal/sensing/continuity.h"

#include <algorithm>
#include <limits>

namespace vyx::mesh::node::sensing {

namespace {

constexpr unsigned __int128 kNs = 1'000'000'000U;

// Splits nanoseconds into seconds and remainder: 2'500'000'000 becomes {2, 500'000'000}. Seconds
// beyond 64 bits give the largest duration.
WireDuration from_nanos(unsigned __int128 ns) {
  const unsigned __int128 secs = ns / kNs;
  if (secs > std::numeric_limits<std::uint64_t>::max()) return {std::numeric_limits<std::uint64_t>::max(), 999'999'999};
  return {static_cast<std::uint64_t>(secs), static_cast<std::uint32_t>(ns % kNs)};
}

// The clock's duration of `d`, saturating.
MonoTime::duration to_clock(const WireDuration& d) {
  const unsigned __int128 ns = d.total_nanos();
  const auto max = std::chrono::duration_cast<std::chrono::nanoseconds>(MonoTime::duration::max()).count();
  // Compared while still 128 bits wide; casting to 64 bits first could turn a huge duration into a
  // small or negative one.
  if (ns >= static_cast<unsigned __int128>(max)) return MonoTime::duration::max();
  return std::chrono::duration_cast<MonoTime::duration>(std::chrono::nanoseconds(static_cast<std::int64_t>(ns)));
}

}  // namespace

WireDuration saturating_mul(const WireDuration& d, std::uint32_t factor) {
  const unsigned __int128 ns = d.total_nanos();
  // Tests by division because the product itself would wrap. The zero check guards that division,
  // and a factor of 0 then yields a zero duration.
  if (factor != 0 && ns > std::numeric_limits<unsigned __int128>::max() / factor) {
    return {std::numeric_limits<std::uint64_t>::max(), 999'999'999};
  }
  return from_nanos(ns * factor);
}

BeatRecord BeatRecord::of(const ReadinessAttestation& a, bool primary) {
  const UnsignedAttestation& b = a.body;
  return {b.interval, b.status_window, b.incarnation, b.epoch, b.seq, b.status, primary};
}

ObservationCell::ObservationCell(MonoTime now, WireDuration interval_, std::uint32_t miss)
    : deadline(saturating_add(now, saturating_mul(interval_, miss))), interval(interval_), miss_factor(miss) {}

// With interval 2s, a last beat announcing 5s and a miss factor of 3, the span is 15s while
// continuous and 6s in the other states.
WireDuration ObservationCell::span() const {
  if (state != Continuity::Continuous) return saturating_mul(interval, miss_factor);
  return saturating_mul(std::max(interval, last_interval.value_or(WireDuration{})), miss_factor);
}

// A primary beat makes the cell continuous from any state, Broken included. Off the primary
// stream, a changed incarnation breaks only a continuous cell, while a changed epoch also moves a
// broken cell back to unconfirmed. The first beat ever is kept out of both tests, since the stored
// incarnation and epoch are still initial zeros.
std::pair<Continuity, ReadinessState> ObservationCell::on_admitted_beat(MonoTime now, const BeatRecord& beat) {
  Continuity verdict = state;
  if (beat.primary) {
    state = Continuity::Continuous;
    cause = ContinuityCause::None;
    // Uses the beat's own interval instead of `span()`, because `last_interval` still holds the
    // previous beat's value at this point.
    deadline = saturating_add(now, saturating_mul(std::max(interval, beat.interval), miss_factor));
    verdict = Continuity::Continuous;
  } else if (!last_beat_at) {
    // A first beat off the primary stream is recorded but confirms nothing.
  } else if (state == Continuity::Continuous && beat.incarnation != last_incarnation) {
    state = Continuity::Broken;
    cause = ContinuityCause::IncarnationChanged;
    verdict = Continuity::Broken;
  } else if (beat.epoch != last_epoch) {
    state = Continuity::Unconfirmed;
    cause = ContinuityCause::EpochChanged;
    // Must follow the state change: `span()` now leaves the last beat's interval out and counts
    // only the agreed one.
    deadline = saturating_add(now, span());
    verdict = Continuity::Unconfirmed;
  }
  last_interval = beat.interval;
  last_beat_at = now;
  last_status_window = beat.status_window;
  last_incarnation = beat.incarnation;
  last_epoch = beat.epoch;
  last_seq = beat.seq;
  last_status = beat.status;
  last_verdict = verdict;
  return {verdict, beat.status};
}

void ObservationCell::update_interval(WireDuration next) {
  if (next == interval) return;
  // A broken cell has no running deadline to shift; the beat that revives it computes a new one
  // from the stored interval.
  if (state == Continuity::Broken) {
    interval = next;
    return;
  }
  // Spans are compared, not intervals, because a longer last beat can hide the change. At miss
  // factor 3, going from 2s to 4s moves an unconfirmed deadline 6s later, but moves nothing in a
  // continuous cell whose last beat said 5s.
  const WireDuration before = span();
  interval = next;
  const WireDuration after = span();
  if (after >= before) {
    const auto diff = from_nanos(after.total_nanos() - before.total_nanos());
    deadline = saturating_add(deadline, diff);
  } else {
    const auto diff = to_clock(from_nanos(before.total_nanos() - after.total_nanos()));
    // Skips the subtraction when it would fall below the clock's smallest time; the deadline then
    // stays where it was.
    if (deadline.time_since_epoch() >= MonoTime::duration::min() + diff) deadline -= diff;
  }
}

ConsumerView ObservationCell::consumer_view() const {
  if (!last_beat_at) return {};
  switch (state) {
    case Continuity::Continuous: return {last_status, last_status_window, last_epoch};
    case Continuity::Unconfirmed:
      // Bad news is passed on without confirmation, but any other status of an unconfirmed
      // provider shows as Unavailable.
      return {last_status == ReadinessState::NotReady ? ReadinessState::NotReady : ReadinessState::Unavailable,
              last_status_window, last_epoch};
    case Continuity::Broken: break;
  }
  return {ReadinessState::Unavailable, last_status_window, last_epoch};
}

}  // namespace vyx::mesh::node::sensing
