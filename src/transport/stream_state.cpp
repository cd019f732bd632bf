/*
 * Keeps one stream's flow control and delivery bookkeeping, for sending and receiving. Credit is
 * taken before a send and comes back through apply_credit_grant, which then passes the
 * acknowledgement to the reliability mode; accept_received asks the mode first and then counts
 * bytes for the next grant. Credit and byte totals are atomics, changed by compare-exchange loops
 * where a limit applies, while the mode, the sent ledger and the grant marks each have their own
 * mutex. Packets that answer an opening or pass a noted grant also feed the session's round-trip
 * estimate.
 */
#include "transport/stream_state.h"

#include <algorithm>
#include <limits>

#include "core/clock.h"
#include "transport/fire_and_forget.h"
#include "transport/reliable_stream.h"

namespace vyx::transport {

namespace {
constexpr std::uint32_t kU32Max = std::numeric_limits<std::uint32_t>::max();
}

std::shared_ptr<StreamState> StreamState::new_full_with_epoch(bool reliable, std::uint8_t fairness_weight,
                                                              std::uint32_t window_bytes, std::uint64_t epoch,
                                                              std::shared_ptr<const MonoClock> clock) {
  return std::make_shared<StreamState>(reliable, fairness_weight, window_bytes, epoch, std::move(clock));
}

// A fairness weight of 0 becomes 1. rx_credit_limit_ starts at the window, so the bytes received
// so far are that limit less rx_window_, which accept_received relies on.
StreamState::StreamState(bool reliable, std::uint8_t fairness_weight, std::uint32_t window_bytes,
                         std::uint64_t epoch, std::shared_ptr<const MonoClock> clock)
    : rx_credit_limit_(window_bytes),
      rx_window_(window_bytes),
      epoch_(epoch),
      tx_window_(window_bytes),
      tx_credit_remaining_(window_bytes),
      fairness_weight_(std::max<std::uint8_t>(fairness_weight, 1)),
      reliable_(reliable) {
  // The packets one waiting message holds back stay within a few of the stream's packet windows: the
  // mode takes in nothing further than a window above its cumulative point, which a piece still
  // missing keeps at or below that piece.
  order_hold_cap_ = 4 * ReliableStream::packet_window_for(window_bytes);
  // Copied before the reliable branch moves `clock` away; the stream's own round-trip samples read
  // clock_.
  clock_ = clock;
  if (reliable) {
    reliability_ = std::make_unique<ReliableStream>(ReliableStream::packet_window_for(window_bytes), std::move(clock));
  } else {
    reliability_ = std::make_unique<FireAndForget>();
  }
}


// Takes the credit whole or not at all. A failed exchange reloads `left`, so the comparison runs
// again on the fresh value and two racing senders cannot spend the same credit.
bool StreamState::try_take_credit(std::uint32_t bytes) noexcept {
  if (tx_window_ != 0) {
    std::uint32_t left = tx_credit_remaining_.load(std::memory_order_acquire);
    do {
      if (left < bytes) {
        backpressure_events_.fetch_add(1, std::memory_order_relaxed);
        return false;
      }
    } while (!tx_credit_remaining_.compare_exchange_weak(left, left - bytes, std::memory_order_acq_rel));
    tx_bytes_consumed_.fetch_add(bytes, std::memory_order_acq_rel);
    credit_moved();
  }
  return true;
}

// Saturates instead of failing: with 100 left and 150 charged, the credit drops to 0 but the
// consumed total rises by the full 150, keeping step with what the receiver counts.
void StreamState::charge_extra(std::uint64_t bytes) noexcept {
  if (tx_window_ == 0 || bytes == 0) return;
  std::uint32_t left = tx_credit_remaining_.load(std::memory_order_acquire);
  while (!tx_credit_remaining_.compare_exchange_weak(
      left, left > bytes ? static_cast<std::uint32_t>(left - bytes) : 0, std::memory_order_acq_rel)) {
  }
  tx_bytes_consumed_.fetch_add(bytes, std::memory_order_acq_rel);
}

// Undoes try_take_credit on both counters. The consumed total must go down too, because
// apply_credit_grant clamps the peer's total to it. The bounds are tested before the arithmetic,
// so neither counter wraps.
void StreamState::return_credit(std::uint32_t bytes) noexcept {
  if (tx_window_ == 0) return;
  std::uint32_t left = tx_credit_remaining_.load(std::memory_order_acquire);
  while (!tx_credit_remaining_.compare_exchange_weak(
      left, left > kU32Max - bytes ? kU32Max : left + bytes, std::memory_order_acq_rel)) {
  }
  std::uint64_t used = tx_bytes_consumed_.load(std::memory_order_acquire);
  while (!tx_bytes_consumed_.compare_exchange_weak(used, used > bytes ? used - bytes : 0, std::memory_order_acq_rel)) {
  }
}

void StreamState::add_credit(std::uint64_t bytes) {
  if (tx_window_ == 0 || bytes == 0) return;
  // Clamped so that the 64-bit sum below cannot overflow, however much the ledger gives back.
  const std::uint64_t grow = std::min<std::uint64_t>(bytes, kU32Max);
  std::uint32_t left = tx_credit_remaining_.load(std::memory_order_acquire);
  std::uint32_t next;
  do {
    next = static_cast<std::uint32_t>(std::min<std::uint64_t>(std::uint64_t{left} + grow, tx_window_));
  } while (!tx_credit_remaining_.compare_exchange_weak(left, next, std::memory_order_acq_rel));
  // After a successful exchange `left` still holds the old value, so a window already full wakes
  // nobody.
  if (next > left) signal_credit_raised();
}

std::optional<std::uint64_t> StreamState::resume_after_give_up() {
  const auto point = with_reliability([&](ReliabilityMode& m) {
    auto p = m.resume();
    // Everything below the point was acknowledged or given up: the peer holds no piece of those
    // messages it is still to complete (a message that lost a piece it drops at its time-out).
    if (p) release_piece_holds_below(p->sequence);
    return p;
  });
  if (!point) return std::nullopt;
  // Given-up bytes leave the consumed total as well as returning as credit: 1000 consumed with 300
  // given up becomes 700, the total later grants are clamped to.
  if (tx_window_ != 0 && point->given_up_bytes != 0) {
    std::uint64_t spent = tx_bytes_consumed_.load(std::memory_order_acquire);
    std::uint64_t less;
    do {
      less = spent > point->given_up_bytes ? spent - point->given_up_bytes : 0;
    } while (!tx_bytes_consumed_.compare_exchange_weak(spent, less, std::memory_order_acq_rel));
    add_credit(point->given_up_bytes);
  }
  return point->sequence;
}

void StreamState::hold_piece_room(std::uint64_t last_sequence, PieceSendBudget::Hold hold) {
  with_reliability([&](ReliabilityMode& m) {
    // A mode that acknowledges nothing (a stream first opened fire-and-forget, sent on through a
    // reliable handle) would hold the room for good.
    if (!m.is_reliable() || m.peer_cumulative() > last_sequence) return;
    piece_holds_.emplace_back(last_sequence, std::move(hold));
    // Raised to the present acknowledgement so that only a later advance counts as progress: the
    // check that ends with_reliability may call release_piece_holds_below with this same value at
    // once.
    piece_holds_acknowledged_ = std::max(piece_holds_acknowledged_, m.peer_cumulative());
  });
}

void StreamState::release_piece_holds_below(std::uint64_t sequence) {
  if (piece_holds_.empty() || sequence <= piece_holds_acknowledged_) return;
  piece_holds_acknowledged_ = sequence;
  // Taken before the erase below, which may remove the front entry.
  if (PieceSendBudget* budget = piece_holds_.front().second.budget()) {
    budget->note_progress(std::chrono::steady_clock::now());
  }
  // `sequence` is the next one expected, hence the strict comparison: at 8, a hold for packet 7
  // goes and one for packet 8 stays.
  std::erase_if(piece_holds_, [&](const auto& h) { return h.first < sequence; });
}

void StreamState::note_untold_failure(std::string what) {
  std::lock_guard lock(reliability_mutex_);
  untold_failure_ = std::move(what);
  has_untold_failure_.store(true, std::memory_order_release);
}

std::optional<std::string> StreamState::take_untold_failure() {
  // Every publish to the member asks: the lock is taken only when there is something to take.
  if (!has_untold_failure_.load(std::memory_order_acquire)) return std::nullopt;
  std::lock_guard lock(reliability_mutex_);
  has_untold_failure_.store(false, std::memory_order_relaxed);
  // Two callers may both have seen the flag set; under the lock one takes the text and the
  // exchange leaves the other nothing.
  return std::exchange(untold_failure_, std::nullopt);
}

std::uint64_t StreamState::take_untold_give_ups() {
  return with_reliability([&](ReliabilityMode& m) {
    const std::uint64_t given_up = m.packets_given_up();
    // The min keeps the subtraction from wrapping: a count of 3 against 5 already told gives 0.
    const std::uint64_t untold = given_up - std::min(given_up, given_up_told_);
    given_up_told_ = given_up;
    return untold;
  });
}

void StreamState::signal_credit_raised() {
  credit_moved();
  credit_raised_.notify_waiters();
  credit_raised_.notify_one();
}

bool StreamState::wake_at_credit(std::uint32_t bytes, std::uint32_t need) noexcept {
  // With a window of 65536, bytes = 40000 and need = 1200 give 16384, a quarter of the window;
  // need = 20000 gives 20000. A threshold of 0 lets every rise wake.
  const std::uint32_t at =
      tx_window_ == 0 || bytes == 0 ? 0 : std::max(std::min(bytes, tx_window_ / 4), std::min(need, tx_window_));
  credit_wake_at_.store(at, std::memory_order_seq_cst);
  // Paired with the grant's fence: either the grant sees the threshold, or this look sees its
  // credit.
  std::atomic_thread_fence(std::memory_order_seq_cst);
  return at != 0 && tx_credit_remaining_.load(std::memory_order_seq_cst) >= at;
}

// Must run after the new credit is stored, since the fence orders that store before the look at
// the threshold. A rise short of the threshold wakes nobody but still restarts the probe schedule.
void StreamState::granted_to(std::uint32_t now) {
  std::atomic_thread_fence(std::memory_order_seq_cst);
  if (now >= credit_wake_at_.load(std::memory_order_seq_cst)) {
    signal_credit_raised();
  } else {
    credit_moved();
  }
}

// The look that finds no schedule only sets one, so the first probe is due 50 ms after it, the
// next 100 ms after that probe, then 200 ms. credit_moved clears both the time and the count.
bool StreamState::idle_credit_probe_due(std::uint64_t now_ns) noexcept {
  if (!awaits_idle_credit()) return false;
  const std::uint64_t at = idle_probe_at_ns_.load(std::memory_order_relaxed);
  if (at == 0) {
    idle_probe_at_ns_.store(now_ns + kFirstIdleCreditProbeNs, std::memory_order_relaxed);
    return false;
  }
  if (now_ns < at) return false;
  const std::uint32_t sent = idle_probes_.fetch_add(1, std::memory_order_relaxed) + 1;
  idle_probe_at_ns_.store(now_ns + (kFirstIdleCreditProbeNs << std::min<std::uint32_t>(sent, 16)),
                          std::memory_order_relaxed);
  return true;
}

// Recording the first packet switches apply_credit_grant from the receiver's byte total to this
// ledger for the rest of the stream's life.
void StreamState::note_sent(std::uint64_t sequence, std::uint32_t bytes, std::uint64_t sent_ns) {
  if (reliable_ || tx_window_ == 0) return;
  std::lock_guard lock(ledger_mutex_);
  sent_ledger_[sequence] = SentPacket{bytes, sent_ns};
  ledger_used_.store(true, std::memory_order_release);
}

// Walks the whole ledger, which is ordered by sequence and not by time; a packet sent exactly at
// `before_ns` stays. Erasing each entry as it is summed keeps a later grant from returning its
// cost again.
std::uint64_t StreamState::reclaim_sent_before(std::uint64_t before_ns) {
  std::uint64_t back = 0;
  {
    std::lock_guard lock(ledger_mutex_);
    for (auto it = sent_ledger_.begin(); it != sent_ledger_.end();) {
      if (it->second.sent_ns >= before_ns) {
        ++it;
        continue;
      }
      back += it->second.bytes;
      it = sent_ledger_.erase(it);
    }
  }
  add_credit(back);
  return back;
}

void StreamState::apply_credit_grant(std::uint64_t consumed, std::uint64_t acknowledged,
                                     std::optional<std::uint64_t> reach) {
  credit_grants_received_.fetch_add(1, std::memory_order_relaxed);
  if (tx_window_ != 0 && !reliable_ && ledger_used_.load(std::memory_order_acquire)) {
    std::uint64_t back = 0;
    {
      std::lock_guard lock(ledger_mutex_);
      // The bound itself is excluded: with packets 4, 5 and 7 recorded and acknowledged = 6, the
      // costs of 4 and 5 come back and 7 stays.
      const auto end = sent_ledger_.lower_bound(acknowledged);
      for (auto it = sent_ledger_.begin(); it != end; ++it) back += it->second.bytes;
      sent_ledger_.erase(sent_ledger_.begin(), end);
    }
    // With a ledger in use the watermark decides no credit; it just follows the highest total
    // reported.
    std::uint64_t mark = granted_watermark_.load(std::memory_order_acquire);
    while (consumed > mark && !granted_watermark_.compare_exchange_weak(mark, consumed, std::memory_order_acq_rel)) {
    }
    add_credit(back);
  } else if (tx_window_ != 0) {
    // Clamped to what was sent, so a larger reported total earns nothing extra. Totals are
    // cumulative: from a watermark of 1000, a report of 1500 adds 500, and a late 1200 then adds
    // nothing.
    const std::uint64_t v = std::min(consumed, tx_bytes_consumed_.load(std::memory_order_acquire));
    std::uint64_t mark = granted_watermark_.load(std::memory_order_acquire);
    while (v > mark && !granted_watermark_.compare_exchange_weak(mark, v, std::memory_order_acq_rel)) {
    }
    // True only for the call that won the exchange; `mark` then still holds the old watermark, so
    // concurrent grants never credit the same bytes twice.
    if (v > mark) {
      const auto grow = static_cast<std::uint32_t>(std::min<std::uint64_t>(v - mark, kU32Max));
      std::uint32_t left = tx_credit_remaining_.load(std::memory_order_acquire);
      std::uint32_t next;
      do {
        const std::uint64_t sum = std::uint64_t{left} + grow;
        next = static_cast<std::uint32_t>(std::min<std::uint64_t>(sum, tx_window_));
      } while (!tx_credit_remaining_.compare_exchange_weak(left, next, std::memory_order_acq_rel));
      if (next > left) granted_to(next);
    }
  }
  // Runs even without flow control, as the grant also carries an acknowledgement.
  with_reliability([&](ReliabilityMode& m) {
    if (reach) m.note_peer_reach(*reach);
    m.on_ack(acknowledged);
  });
}

ReceiveDecision StreamState::accept_received(std::uint64_t sequence, std::uint64_t packet_bytes, bool tracked,
                                             bool held) {
  ReceiveDecision d;
  d.deliver = !tracked || with_reliability([&](ReliabilityMode& m) { return m.on_receive(sequence); });
  // A packet the mode refuses must leave before the counters below, or its bytes would count
  // toward a grant.
  if (!d.deliver) return d;
  touch();
  if (opened_ns_.load(std::memory_order_relaxed) != -1) sample_answer();
  std::uint64_t seen = rx_seq_.load(std::memory_order_relaxed);
  while (sequence > seen && !rx_seq_.compare_exchange_weak(seen, sequence, std::memory_order_relaxed)) {
  }
  if (rx_window_ != 0) {
    // A first packet of 1200 bytes under a window of 65536 moves the limit to 66736, so `received`
    // is 1200.
    const std::uint64_t received = rx_credit_limit_.fetch_add(packet_bytes, std::memory_order_relaxed) + packet_bytes -
                                   rx_window_;
    // The first mark reads as the highest value when none is noted, which spares the mutex for
    // most packets.
    if (received > grant_mark_first_.load(std::memory_order_relaxed)) sample_past_marks(received);
    d.grant_consumed = held ? rx_bytes_consumed_.load(std::memory_order_acquire) : credit_consumed(packet_bytes);
  }
  return d;
}

void StreamState::set_round_trip(std::shared_ptr<SessionRoundTrip> round_trip) {
  round_trip_ = std::move(round_trip);
  // The cast holds because the constructor makes a ReliableStream exactly when reliable_ is true.
  // The mode gets a raw pointer, with round_trip_ keeping the estimate alive.
  if (reliable_) static_cast<ReliableStream&>(*reliability_).set_round_trip(round_trip_.get());
}

void StreamState::note_opened() noexcept {
  std::int64_t none = 0;
  const std::int64_t now = std::chrono::duration_cast<std::chrono::nanoseconds>(clock_->now().time_since_epoch()).count();
  // The exchange succeeds only from 0, so no time is noted once a packet has come (-1). Raising
  // the reading to at least 1 keeps it apart from both special values.
  opened_ns_.compare_exchange_strong(none, std::max<std::int64_t>(now, 1), std::memory_order_relaxed);
}

void StreamState::sample_answer() noexcept {
  // Swapping in -1 hands the opening time to a single caller, so a stream gives at most one such
  // sample.
  const std::int64_t opened = opened_ns_.exchange(-1, std::memory_order_relaxed);
  if (opened <= 0 || !round_trip_) return;
  const MonoInstant now = clock_->now();
  const std::int64_t at = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
  if (at > opened) round_trip_->sample(std::chrono::nanoseconds(at - opened), now);
}

void StreamState::mark_grant(std::uint64_t limit) {
  std::lock_guard lock(grant_marks_mutex_);
  // Checked again under the lock, because note_grant_built looked without it and another thread
  // may have noted a grant since.
  if (limit < grant_mark_next_.load(std::memory_order_relaxed) || grant_marks_.size() >= kGrantMarks) return;
  grant_marks_.push_back(GrantMark{limit, clock_->now()});
  // A window of 65536 spaces the marks 8192 bytes apart; the minimum of 1 keeps limits rising for
  // windows under 8.
  grant_mark_next_.store(limit + std::max<std::uint64_t>(rx_window_ / 8, 1), std::memory_order_relaxed);
  grant_mark_first_.store(grant_marks_.front().limit, std::memory_order_relaxed);
}

void StreamState::sample_past_marks(std::uint64_t total) {
  std::optional<MonoInstant> built;
  {
    std::lock_guard lock(grant_marks_mutex_);
    // Goes on to the latest mark passed, which gives the closest bound: with marks at 100, 200 and
    // 300 and a total of 250, 200 is sampled and 300 stays.
    while (!grant_marks_.empty() && grant_marks_.front().limit < total) {
      built = grant_marks_.front().built;
      grant_marks_.pop_front();
    }
    grant_mark_first_.store(grant_marks_.empty() ? UINT64_MAX : grant_marks_.front().limit, std::memory_order_relaxed);
  }
  if (!built) return;
  const MonoInstant now = clock_->now();
  // round_trip_ needs no null test here, since marks are made only through note_grant_built, which
  // requires it.
  if (now > *built) round_trip_->sample(std::chrono::duration_cast<std::chrono::nanoseconds>(now - *built), now);
}

}  // namespace vyx::transport
