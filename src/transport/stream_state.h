#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <tbb/concurrent_queue.h>

#include "core/clock.h"
#include "core/rt/notify.h"
#include "core/stored_event.h"
#include "transport/mono_clock.h"
#include "transport/pieces.h"
#include "transport/reliability.h"
#include "transport/round_trip.h"
#include "transport/shared_bytes.h"

namespace vyx::transport {

// What the receive path learnt from accepting (or not) one data packet of a stream.
struct ReceiveDecision {
  bool deliver = false;
  // The stream's new received-bytes total, to report to the peer in a credit grant; absent
  // when nothing was accepted or the stream has no receive window.
  std::optional<std::uint64_t> grant_consumed;
};

// What lets the loop that resends timed-out packets (and asks for missing ones) sleep while no
// stream needs it. The loop arms the watch before it looks at every stream; from then on, the
// first stream that comes to need a timer (ReliabilityMode::needs_timer) wakes it, once. The
// stream's check runs under its reliability lock, as the loop's look does, so a stream the loop
// saw idle and that changes afterwards finds the watch armed. Shared by the sessions of a node.
class ReliabilityWatch {
 public:
  explicit ReliabilityWatch(std::shared_ptr<rt::Notify> wake) noexcept : wake_(std::move(wake)) {}

  // `held_only`: only a stream that holds packets wakes the loop (one that only needs it for
  // its gaps waits for the loop's regular tick).
  void arm(bool held_only = false) noexcept {
    held_only_.store(held_only, std::memory_order_relaxed);
    armed_.store(true, std::memory_order_seq_cst);
  }
  // The loop found work itself: no stream needs to wake it.
  void disarm() noexcept { armed_.store(false, std::memory_order_relaxed); }
  bool armed() const noexcept { return armed_.load(std::memory_order_seq_cst); }
  // A stream needs the timer: wakes the loop if it is armed (and, armed for held packets only,
  // if the stream holds some).
  void need(bool holds_packets) {
    if (!holds_packets && held_only_.load(std::memory_order_relaxed)) return;
    if (armed_.exchange(false, std::memory_order_acq_rel)) wake_->notify_one();
  }
  rt::Notify& wake() noexcept { return *wake_; }

  // The loop sleeps until the earliest timer of a held packet: armed so, the first stream whose
  // parts held unsent may go (ReliabilityMode::parts_ready: an acknowledgement opened its
  // window) wakes it, once, on parts(), so that they need not wait for that timer.
  void arm_parts() noexcept { parts_armed_.store(true, std::memory_order_seq_cst); }
  void disarm_parts() noexcept { parts_armed_.store(false, std::memory_order_relaxed); }
  bool parts_armed() const noexcept { return parts_armed_.load(std::memory_order_seq_cst); }
  void parts_ready() {
    if (parts_armed_.exchange(false, std::memory_order_acq_rel)) parts_.notify_one();
  }
  rt::Notify& parts() noexcept { return parts_; }

 private:
  std::atomic<bool> armed_{false};
  std::atomic<bool> held_only_{false};
  std::shared_ptr<rt::Notify> wake_;
  std::atomic<bool> parts_armed_{false};
  rt::Notify parts_;
};

// One stream of a session: its own sequence numbers, an inbound queue of received events,
// its reliability mode behind a short lock, and credit-based flow control. Sending takes
// transmit credit (returned when the packet never left); the peer's credit grants raise it
// again, up to the window; a `tx_window` of 0 disables flow control. Shared between the
// session's map and whoever is using the stream; counters and credit are atomics.
class StreamState {
 public:
  static constexpr std::uint32_t kDefaultWindowBytes = 65536;

  static std::shared_ptr<StreamState> new_full_with_epoch(bool reliable, std::uint8_t fairness_weight,
                                                          std::uint32_t window_bytes, std::uint64_t epoch,
                                                          std::shared_ptr<const MonoClock> clock = steady_mono_clock());
  StreamState(bool reliable, std::uint8_t fairness_weight, std::uint32_t window_bytes, std::uint64_t epoch,
              std::shared_ptr<const MonoClock> clock);
  StreamState(const StreamState&) = delete;
  StreamState& operator=(const StreamState&) = delete;

  // Runs f(ReliabilityMode&) under the reliability lock, held only while f runs. A change
  // that leaves nothing unacknowledged raises drained() while a DrainWatch is held; a change
  // after which a packet may be sent raises credit_raised() while a RoomWatch is held; a
  // change after which the stream needs a timer wakes the armed reliability watch.
  template <class F>
  decltype(auto) with_reliability(F&& f) {
    std::lock_guard lock(reliability_mutex_);
    struct Check {
      StreamState& s;
      ~Check() {
        if (s.drain_watchers_.load(std::memory_order_acquire) != 0 && !s.reliability_->has_pending()) {
          s.drained_.notify_one();
        }
        if (s.room_watchers_.load(std::memory_order_acquire) != 0 && s.reliability_->can_send()) {
          s.signal_credit_raised();
        }
        if (s.watch_ && s.watch_->armed() && s.reliability_->needs_timer()) s.watch_->need(s.reliability_->has_pending());
        if (s.watch_ && s.watch_->parts_armed() && s.reliability_->parts_ready()) s.watch_->parts_ready();
        if (!s.piece_holds_.empty()) s.release_piece_holds_below(s.reliability_->peer_cumulative());
      }
    } check{*this};
    return f(*reliability_);
  }

  // Held while waiting for the reliability window to drain: only then do changes raise
  // drained(), whose one stored permit covers a drain just before the wait began.
  class DrainWatch {
   public:
    explicit DrainWatch(std::shared_ptr<StreamState> s) : s_(std::move(s)) {
      s_->drain_watchers_.fetch_add(1, std::memory_order_acq_rel);
    }
    ~DrainWatch() { s_->drain_watchers_.fetch_sub(1, std::memory_order_acq_rel); }
    DrainWatch(const DrainWatch&) = delete;
    DrainWatch& operator=(const DrainWatch&) = delete;

   private:
    std::shared_ptr<StreamState> s_;
  };
  rt::Notify& drained() noexcept { return drained_; }

  // Held while waiting for room in the window of unacknowledged packets: every change under
  // the reliability lock after which a packet may be sent then raises credit_raised(), so a
  // waiter that registered late still wakes on the next acknowledgement.
  class RoomWatch {
   public:
    explicit RoomWatch(std::shared_ptr<StreamState> s) : s_(std::move(s)) {
      s_->room_watchers_.fetch_add(1, std::memory_order_acq_rel);
    }
    ~RoomWatch() { s_->room_watchers_.fetch_sub(1, std::memory_order_acq_rel); }
    RoomWatch(const RoomWatch&) = delete;
    RoomWatch& operator=(const RoomWatch&) = delete;

   private:
    std::shared_ptr<StreamState> s_;
  };

  // Room for up to `most` packets in the stream's windows (ReliabilityMode::claim_room), held
  // from before their numbers are taken until they are recorded as sent (or their numbers given
  // back), then released. A look at can_send() alone is no claim: senders racing on the stream
  // would each pass it for the same last place, and the record of a packet past a full window of
  // unacknowledged ones is refused, which fails the stream and leaves the packet's number a gap.
  // An empty claim (default, or moved from) holds nothing.
  class RoomClaim {
   public:
    RoomClaim() = default;
    RoomClaim(std::shared_ptr<StreamState> s, std::size_t most) : s_(std::move(s)) {
      count_ = s_->with_reliability([&](ReliabilityMode& m) { return m.claim_room(most); });
    }
    ~RoomClaim() { release(); }
    RoomClaim(RoomClaim&& o) noexcept : s_(std::move(o.s_)), count_(std::exchange(o.count_, 0)) {}
    RoomClaim& operator=(RoomClaim&& o) noexcept {
      if (this != &o) {
        release();
        s_ = std::move(o.s_);
        count_ = std::exchange(o.count_, 0);
      }
      return *this;
    }
    std::size_t count() const noexcept { return count_; }
    void release() noexcept {
      if (s_ && count_ != 0) s_->with_reliability([&](ReliabilityMode& m) { m.release_room(count_); });
      count_ = 0;
      s_.reset();
    }

   private:
    std::shared_ptr<StreamState> s_;
    std::size_t count_ = 0;
  };

  // Takes `bytes` of transmit credit (always succeeds without flow control); false, counted
  // as a backpressure event, when less is left. Never lets the credit go below zero.
  bool try_take_credit(std::uint32_t bytes) noexcept;
  // Gives credit taken for a packet that never left back.
  void return_credit(std::uint32_t bytes) noexcept;
  // Counts `bytes` more as sent, taking what credit is left toward them: the extra headers of
  // a held packet cut into smaller ones, which the receiver counts in its totals too.
  void charge_extra(std::uint64_t bytes) noexcept;
  // Raises the credit by `bytes`, capped at the window.
  void add_credit(std::uint64_t bytes);
  // A credit grant from the peer reporting `consumed` received bytes: raises the credit by
  // the growth of the confirmed total (capped at the window), then acknowledges `acknowledged`
  // cumulatively in the reliability mode, which first notes the peer's `reach` when the grant
  // told it (ReliabilityMode::note_peer_reach).
  void apply_credit_grant(std::uint64_t consumed, std::uint64_t acknowledged,
                          std::optional<std::uint64_t> reach = std::nullopt);
  // A reliable stream that gave packets up starts over past them (ReliabilityMode::resume): the
  // sequence the peer is to go on from. The given-up packets' credit comes back, as no grant will
  // ever count their bytes. None for a stream whose mode gives nothing up.
  std::optional<std::uint64_t> resume_after_give_up();
  // Room in the session's PieceSendBudget taken by a message whose last piece went as packet
  // `last_sequence` of this stream: given back once the peer's cumulative acknowledgement passes
  // that packet (the peer has every piece and so the whole message), once the stream starts over
  // past it after a give-up, or with the stream; at once on a stream whose mode acknowledges
  // nothing.
  void hold_piece_room(std::uint64_t last_sequence, PieceSendBudget::Hold hold);
  // How many packets the stream gave up after their resends (ReliabilityMode::packets_given_up)
  // since the last call: what a sender on it is to be told once.
  std::uint64_t take_untold_give_ups();
  // The failure of a send already reported sent (the rest of its message went on from a task),
  // kept for the stream's next send to tell; the latest one is kept, and taken once.
  void note_untold_failure(std::string what);
  std::optional<std::string> take_untold_failure();
  // Fire-and-forget streams under flow control cannot count on the receiver's byte total
  // alone: a lost packet is never received, so its cost would never be granted back and the
  // stream would stall once losses added up to the window. The sender therefore records the
  // cost of every packet that left (note_sent); a grant whose acknowledged value is the
  // receiver's highest received sequence + 1 then returns the cost of every recorded packet
  // below it, delivered or lost (a late arrival adds nothing: its cost is already back). Until
  // the first note_sent the receiver's byte total decides, as for reliable streams.
  void note_sent(std::uint64_t sequence, std::uint32_t bytes, std::uint64_t sent_ns);
  // Returns the cost of the recorded packets sent before `before_ns` (steady clock) that no
  // grant resolved yet: the sender's resynchronisation when grants stay away (lost grants, or
  // the last packets lost). Returns the credit given back.
  std::uint64_t reclaim_sent_before(std::uint64_t before_ns);
  // Signalled whenever a grant (or a resolved ledger) raises the transmit credit, so that a
  // sender waiting for credit tries again at once instead of at the end of its back-off. A
  // rise with nobody waiting leaves one permit: a sender that found too little credit just
  // before the rise still wakes at once.
  rt::Notify& credit_raised() noexcept { return credit_raised_; }
  // Wakes every sender waiting on credit_raised and leaves one permit for the next one.
  void signal_credit_raised();
  // A sender about to wait for credit to send a run of packets may ask that grants wake it
  // only once the credit reaches `bytes` (capped at a quarter of the window), rather than at
  // every rise: a grant comes every few packets, and a wake-up each costs the receive path
  // more than the packets. 0 again: every rise wakes. Other raises of credit (a reclaim, a
  // resume, a closed stream) always wake; so does the waiter's own time-out. True when the
  // credit is there already (the caller then need not wait). The threshold is never below
  // `need` (capped at the window), the cost of the packet the sender is to send next: credit
  // short of that is no reason to stop waiting, and a sender told it was there would try
  // again at once, fail, and look again, without ever waiting for the grant (nor letting the
  // thread it runs on apply it).
  bool wake_at_credit(std::uint32_t bytes, std::uint32_t need = 0) noexcept;

  // A reliable sender with nothing left unacknowledged and less credit than its window waits
  // for the grant that gives the rest back. That grant may have been lost, and no resend asks
  // for it again: the retransmit loop then sends the credit probe (credit_probe), at growing
  // intervals from the last send or rise of credit, a few times at most. True when one is due
  // at `now_ns` (steady clock); the next is scheduled then. A send or a rise of credit starts
  // the schedule over.
  bool idle_credit_probe_due(std::uint64_t now_ns) noexcept;
  // Whether the loop is still to look at the stream for that: short of credit, probes left.
  bool awaits_idle_credit() const noexcept {
    return tx_window_ != 0 && reliable_ && tx_credit_remaining_.load(std::memory_order_acquire) < tx_window_ &&
           idle_probes_.load(std::memory_order_relaxed) < kIdleCreditProbes;
  }
  static constexpr std::uint32_t kIdleCreditProbes = 6;
  static constexpr std::uint64_t kFirstIdleCreditProbeNs = 50'000'000;

  // The receive rule: the mode decides; an accepted packet refreshes the activity time, raises
  // rx_seq and, with a receive window, counts its bytes for the next grant. A packet that is
  // not `tracked` (sent without the reliable flag, so never resent) is accepted without asking
  // the mode: waiting for it to fill its gap would hold back everything after it for good.
  // A `held` packet's events wait for a consumer: its bytes count for a grant only once the
  // consumer has taken them (credit_consumed), so that the window bounds what this side holds;
  // its grant, until then, acknowledges without raising the total.
  ReceiveDecision accept_received(std::uint64_t sequence, std::uint64_t packet_bytes, bool tracked = true,
                                  bool held = false);
  // Counts the bytes of held packets whose events the consumer took; the new total to grant.
  std::uint64_t credit_consumed(std::uint64_t bytes) noexcept {
    return rx_bytes_consumed_.fetch_add(bytes, std::memory_order_acq_rel) + bytes;
  }
  // The byte total of the latest grant built for the peer. A total a quarter of the receive
  // window past it is pressing: the sender may be waiting for that much credit (it is woken at
  // a quarter window), so its grant should not wait for the end of a long receive batch.
  // With a session estimate, a grant that raised the sender's limit far enough past the last one
  // noted is noted too: a packet that comes past the limit it raised can only have been sent
  // after a later grant reached the sender, so the time since it was built is a round trip at
  // the least (a receiver that only takes in, as a fetcher does, measures its round trip so).
  void note_grant_built(std::uint64_t consumed) noexcept {
    std::uint64_t seen = rx_granted_.load(std::memory_order_relaxed);
    while (consumed > seen && !rx_granted_.compare_exchange_weak(seen, consumed, std::memory_order_relaxed)) {
    }
    if (round_trip_ && rx_window_ != 0 && consumed + rx_window_ >= grant_mark_next_.load(std::memory_order_relaxed)) {
      mark_grant(consumed + rx_window_);
    }
  }
  bool grant_pressing(std::uint64_t consumed) const noexcept {
    return rx_window_ != 0 && consumed >= rx_granted_.load(std::memory_order_relaxed) + rx_window_ / 4;
  }

  // A packet of a reliable stream whose receiver hands packets on in sequence order: the
  // mode accepts packets as they arrive, so one taken in above a gap waits here until the
  // gap fills (the sender's resends) or the stream skips past it (the sender gave it up).
  struct OrderedPacket {
    std::uint64_t sequence = 0;
    SharedBytes plaintext;
    std::uint16_t event_count = 0;
    std::uint16_t channel_hint = 0;
    std::uint64_t origin_hash = 0;
    std::uint64_t sender = 0;
    // For a piece packet: where it stands in its message.
    PiecePlace piece{};
  };
  // Under the order lock: the receive rule (accept_received, tracked) for `packet`, then, when
  // it was accepted, every packet held or just accepted that now lies below the cumulative
  // receive point, in sequence order, passed to `hand_on` while the lock is held, so that two
  // receiving threads never hand on packets of the stream out of order.
  // A message in pieces is handed on at the place of its head: the packet that brought the
  // head of a message still incomplete waits (and everything after it) until the packet that
  // completes the message comes; its event then goes on in the head's packet, and the
  // completing packet goes on empty at its own place. A completion whose head does not wait
  // here is dropped: its head came in a packet the stream had taken in already (a packet
  // received whole, cut for a resend its acknowledgement overtook), or its wait ended.
  // A packet held longer than `hold_at_most` (a waiting head: since the latest piece of its
  // message came), or more packets held than the cap (a few of the stream's packet windows),
  // end the wait: everything held goes on in order, gaps included (a receiver that lost track
  // of the sender's numbering never stalls for good), a waiting head empty: its message is
  // dropped, as one whose pieces time out.
  template <class F>
  ReceiveDecision accept_in_order(OrderedPacket packet, std::uint64_t packet_bytes, std::uint64_t now_ns,
                                  std::uint64_t hold_at_most_ns, F&& hand_on) {
    return accept_in_order(std::move(packet), packet_bytes, now_ns, hold_at_most_ns, std::forward<F>(hand_on),
                           [](const OrderedPacket&) { return true; });
  }
  // The same, where `wanted(head)` tells whether the message of a head that waits in its turn
  // (every packet before it handed on) is wanted still; asked as each packet comes while it
  // waits so. One that is not (its sender may have stopped it part-way: the call it would
  // answer was given up) is dropped as drop_waiting_heads drops it, so that what follows it on
  // the stream goes on at once, rather than at the bound, which would end the wait of every
  // other head held behind it too.
  template <class F, class W>
  ReceiveDecision accept_in_order(OrderedPacket packet, std::uint64_t packet_bytes, std::uint64_t now_ns,
                                  std::uint64_t hold_at_most_ns, F&& hand_on, W&& wanted) {
    std::lock_guard lock(order_mutex_);
    const ReceiveDecision d = accept_received(packet.sequence, packet_bytes, true, false);
    if (!d.deliver) return d;
    if (packet.piece.head_sequence) {
      auto head = order_held_.find(*packet.piece.head_sequence);
      if (head != order_held_.end() && head->second.packet.piece.head_waits) {
        OrderedPacket& h = head->second.packet;
        h.plaintext = std::move(packet.plaintext);
        h.event_count = packet.event_count;
        h.piece = {};
      }
      packet.plaintext = {};
      packet.event_count = 0;
      packet.piece.head_sequence.reset();
    }
    const std::uint64_t below = with_reliability([](ReliabilityMode& m) { return m.rx_ack_seq(); });
    if (packet.sequence + 1 == below && order_held_.empty() && !packet.piece.head_waits) {
      hand_on(packet);
      return d;
    }
    // Packets of no event (the pieces of a message but its head) wait like the others, but
    // only those with events count against the cap: a message's own pieces never end its wait.
    const bool counts = packet.event_count != 0 || packet.piece.head_waits;
    const std::uint64_t seq = packet.sequence;
    // A head waits for its message as long as the message is still arriving: a further piece
    // of the message whose head is the oldest held starts that head's time over, so a message
    // that takes longer than the bound to arrive, on a slow path, is not cut off while its
    // pieces still come. A head whose message stopped coming still ends its wait at the bound.
    if (packet.piece.piece_of && !order_held_.empty() && order_held_.begin()->first == *packet.piece.piece_of &&
        order_held_.begin()->second.packet.piece.head_waits) {
      order_held_.begin()->second.since_ns = now_ns;
    }
    if (order_held_.emplace(seq, Held{std::move(packet), now_ns}).second && counts) ++order_counted_;
    const bool overdue =
        now_ns - order_held_.begin()->second.since_ns > hold_at_most_ns || order_counted_ > order_hold_cap_;
    (void)hand_on_held_locked(below, overdue, hand_on, wanted);
    return d;
  }
  std::size_t order_held() {
    std::lock_guard lock(order_mutex_);
    return order_held_.size();
  }
  // When the wait of what is held here ends at its bound (`hold_at_most_ns` after the oldest
  // held packet's time, on the clock accept_in_order is given); none while nothing is held.
  std::optional<std::uint64_t> order_wait_ends_ns(std::uint64_t hold_at_most_ns) {
    std::lock_guard lock(order_mutex_);
    if (order_held_.empty()) return std::nullopt;
    return order_held_.begin()->second.since_ns + hold_at_most_ns;
  }
  // The wait's bound reached with no packet arriving (the message a head waits for stopped
  // coming: its pieces were given up, or its sender went): once the oldest held packet waited
  // past `hold_at_most_ns` at `now_ns`, everything held goes to `hand_on` in order, gaps
  // included, a waiting head empty, as accept_in_order hands it on at the bound. Without this,
  // what waited behind such a message went on only when some later packet came. How many
  // packets went.
  template <class F>
  std::size_t release_overdue(std::uint64_t now_ns, std::uint64_t hold_at_most_ns, F&& hand_on) {
    std::lock_guard lock(order_mutex_);
    if (order_held_.empty() || now_ns - order_held_.begin()->second.since_ns <= hold_at_most_ns) return 0;
    auto every = [](const OrderedPacket&) { return true; };
    return hand_on_held_locked(0, true, hand_on, every);
  }
  // What is held looked at again with no packet arriving: everything past its bound at
  // `now_ns` goes as release_overdue lets it go; short of it, what now lies below the cumulative
  // receive point goes on in order, up to a head still `wanted` (as accept_in_order asks). After
  // the stream skipped past a gap its sender gave up, or a head waiting was dropped, what waited
  // behind goes on so at once. How many packets went.
  template <class F, class W>
  std::size_t release_held(std::uint64_t now_ns, std::uint64_t hold_at_most_ns, F&& hand_on, W&& wanted) {
    std::lock_guard lock(order_mutex_);
    if (order_held_.empty()) return 0;
    const bool overdue = now_ns - order_held_.begin()->second.since_ns > hold_at_most_ns;
    const std::uint64_t below = with_reliability([](ReliabilityMode& m) { return m.rx_ack_seq(); });
    return hand_on_held_locked(below, overdue, hand_on, wanted);
  }
  // Asks the owner of the stream's held packets (the one whose timer ends their wait) to look at
  // them again now (release_held): a head waiting was dropped, or the stream skipped past a gap.
  // The request waits, should the owner not wait yet, for its next look.
  void look_at_held_again() { held_look_->notify_one(); }
  // What that owner waits on: shared, so that its wait need not keep the stream.
  const std::shared_ptr<rt::Notify>& held_look() const noexcept { return held_look_; }
  // The one timer that ends the wait at its bound (release_overdue): true when the caller is to
  // arm it, none being armed; order_timer_done when it ends, after which the owner looks again.
  bool claim_order_timer() noexcept { return !order_timer_.exchange(true, std::memory_order_acq_rel); }
  void order_timer_done() noexcept { order_timer_.store(false, std::memory_order_release); }
  // The messages whose heads wait here are wanted no more (the calls they would answer were
  // withdrawn): each is dropped as one whose wait ended, and the owner of the held packets is
  // asked to look again (look_at_held_again), so that what follows it on the stream goes on in
  // order at once, rather than with the next packet taken in or at the bound after its sender
  // stopped sending its pieces. Its further pieces, should they still come, carry nothing. How
  // many were dropped.
  std::size_t drop_waiting_heads() {
    std::lock_guard lock(order_mutex_);
    std::size_t dropped = 0;
    for (auto& entry : order_held_) {
      OrderedPacket& p = entry.second.packet;
      if (!p.piece.head_waits) continue;
      p.event_count = 0;
      p.piece = {};
      --order_counted_;
      ++dropped;
    }
    if (dropped != 0) held_look_->notify_one();
    return dropped;
  }

  // The next transmit sequence number. The first of a stream this node opens is noted: the
  // first packet the peer sends back on it comes a round trip later at the least (a fetcher's
  // request and the first of the data it asked for).
  std::uint64_t take_tx_seq() noexcept {
    const std::uint64_t sequence = tx_seq_.fetch_add(1, std::memory_order_relaxed);
    if (sequence == 0 && round_trip_) note_opened();
    return sequence;
  }
  // Gives back the number of a packet that never left, only while no later one was taken.
  bool give_back_tx_seq(std::uint64_t sequence) noexcept {
    std::uint64_t expected = sequence + 1;
    return tx_seq_.compare_exchange_strong(expected, sequence, std::memory_order_relaxed);
  }
  void touch() noexcept { activity_.touch(); }
  // As VyxSession's: the wall-clock time for display, idle_ns on the monotonic clock.
  void set_last_activity_ns(std::uint64_t ns) noexcept { activity_.set_wall_ns(ns); }
  std::uint64_t idle_ns() const noexcept { return activity_.idle_ns(); }
  // The monotonic instant of the last activity (what the least recently active are found by).
  std::uint64_t last_activity_mono_ns() const noexcept { return activity_.mono_ns(); }

  tbb::concurrent_queue<core::StoredEvent>& inbound() noexcept { return inbound_; }
  std::size_t inbound_pending() const noexcept { return static_cast<std::size_t>(inbound_.unsafe_size()); }

  std::uint64_t tx_seq() const noexcept { return tx_seq_.load(std::memory_order_relaxed); }
  std::uint64_t rx_seq() const noexcept { return rx_seq_.load(std::memory_order_relaxed); }
  std::uint64_t last_activity_ns() const noexcept { return activity_.wall_ns(); }
  std::uint64_t tx_bytes_consumed() const noexcept { return tx_bytes_consumed_.load(); }
  std::uint64_t granted_watermark() const noexcept { return granted_watermark_.load(); }
  std::uint64_t backpressure_events() const noexcept { return backpressure_events_.load(); }
  std::uint64_t credit_grants_received() const noexcept { return credit_grants_received_.load(); }
  std::uint64_t credit_grants_sent() const noexcept { return credit_grants_sent_.load(); }
  void count_credit_grant_sent() noexcept { credit_grants_sent_.fetch_add(1, std::memory_order_relaxed); }
  // Waits for credit that a rise of the credit ended (the others ended at their back-off).
  std::uint64_t credit_waits_woken() const noexcept { return credit_waits_woken_.load(); }
  void count_credit_wait_woken() noexcept { credit_waits_woken_.fetch_add(1, std::memory_order_relaxed); }
  std::uint64_t rx_credit_limit() const noexcept { return rx_credit_limit_.load(); }
  std::uint64_t rx_bytes_consumed() const noexcept { return rx_bytes_consumed_.load(); }
  std::uint32_t rx_window() const noexcept { return rx_window_; }
  std::uint64_t epoch() const noexcept { return epoch_; }
  std::uint32_t tx_window() const noexcept { return tx_window_; }
  std::uint32_t tx_credit_remaining() const noexcept { return tx_credit_remaining_.load(); }
  bool active() const noexcept { return active_; }
  std::uint8_t fairness_weight() const noexcept { return fairness_weight_; }
  bool reliable() const noexcept { return reliable_; }
  // The watch this stream wakes; set once, by the session, before the stream is shared.
  void set_reliability_watch(std::shared_ptr<ReliabilityWatch> watch) noexcept { watch_ = std::move(watch); }
  // The session's round-trip estimate, which the stream's samples go to (as a reliable sender,
  // from its acknowledgements; as a receiver under a window, from its grants: note_grant_built);
  // set once, by the session, before the stream is shared.
  void set_round_trip(std::shared_ptr<SessionRoundTrip> round_trip);

 private:

  tbb::concurrent_queue<core::StoredEvent> inbound_;
  std::atomic<std::uint64_t> tx_seq_{0};
  std::atomic<std::uint64_t> rx_seq_{0};
  std::mutex reliability_mutex_;
  std::unique_ptr<ReliabilityMode> reliability_;
  std::shared_ptr<ReliabilityWatch> watch_;  // set before the stream is shared
  // Guarded by reliability_mutex_: the room held for messages whose last piece left, by that
  // piece's sequence; the peer's cumulative acknowledgement they last saw; give-ups told; the
  // failure not told yet (and, readable without the lock, whether there is one).
  std::vector<std::pair<std::uint64_t, PieceSendBudget::Hold>> piece_holds_;
  std::uint64_t piece_holds_acknowledged_ = 0;
  std::uint64_t given_up_told_ = 0;
  std::optional<std::string> untold_failure_;
  std::atomic<bool> has_untold_failure_{false};
  // Under the reliability lock: gives back the room of the messages whose last piece lies below
  // `sequence`, noting the progress of the peer's acknowledgements for a sender waiting on room.
  void release_piece_holds_below(std::uint64_t sequence);
  core::ActivityTime activity_;
  std::atomic<std::uint64_t> tx_bytes_consumed_{0};
  std::atomic<std::uint64_t> granted_watermark_{0};
  std::atomic<std::uint64_t> backpressure_events_{0};
  std::atomic<std::uint64_t> credit_grants_received_{0};
  std::atomic<std::uint64_t> credit_grants_sent_{0};
  std::atomic<std::uint64_t> credit_waits_woken_{0};
  std::atomic<std::uint64_t> rx_credit_limit_;
  std::atomic<std::uint64_t> rx_bytes_consumed_{0};
  std::atomic<std::uint64_t> rx_granted_{0};
  std::uint32_t rx_window_;
  // The grants noted for round-trip samples (note_grant_built): the sender's byte limit each
  // raised and when it was built, in order, at most kGrantMarks, each at least an eighth of the
  // window past the one before.
  struct GrantMark {
    std::uint64_t limit = 0;
    MonoInstant built{};
  };
  static constexpr std::size_t kGrantMarks = 16;
  std::shared_ptr<SessionRoundTrip> round_trip_;  // set before the stream is shared
  std::shared_ptr<const MonoClock> clock_;
  std::mutex grant_marks_mutex_;
  std::deque<GrantMark> grant_marks_;  // guarded by grant_marks_mutex_
  // The least limit a grant must raise to be noted, and the least noted one (the highest value
  // when none is): a received total past it is a sample.
  std::atomic<std::uint64_t> grant_mark_next_{0};
  std::atomic<std::uint64_t> grant_mark_first_{UINT64_MAX};
  void mark_grant(std::uint64_t limit);
  // When this node sent the stream's first packet, before any came from the peer (steady-clock
  // nanoseconds); 0 before either, -1 once a packet came.
  std::atomic<std::int64_t> opened_ns_{0};
  void note_opened() noexcept;
  void sample_answer() noexcept;
  // The received byte total reached `total`: the round trip since the latest noted grant whose
  // limit lies below it, and the notes below it dropped.
  void sample_past_marks(std::uint64_t total);
  struct Held {
    OrderedPacket packet;
    std::uint64_t since_ns = 0;
  };
  // Hands on, from the oldest, the held packets below `below` (a head whose message is still
  // wanted stops it), or all of them when `overdue`; how many went. Under order_mutex_.
  template <class F, class W>
  std::size_t hand_on_held_locked(std::uint64_t below, bool overdue, F& hand_on, W& wanted) {
    std::size_t went = 0;
    for (auto it = order_held_.begin(); it != order_held_.end();) {
      OrderedPacket& p = it->second.packet;
      if (!overdue && (it->first >= below || (p.piece.head_waits && wanted(std::as_const(p))))) break;
      if (p.piece.head_waits) {
        p.event_count = 0;
        p.piece = {};
        --order_counted_;
      } else if (p.event_count != 0) {
        --order_counted_;
      }
      hand_on(p);
      it = order_held_.erase(it);
      ++went;
    }
    return went;
  }
  std::atomic<bool> order_timer_{false};
  std::shared_ptr<rt::Notify> held_look_ = std::make_shared<rt::Notify>();
  std::mutex order_mutex_;
  std::map<std::uint64_t, Held> order_held_;  // guarded by order_mutex_
  std::size_t order_hold_cap_ = 0;
  std::size_t order_counted_ = 0;  // packets held with events, or heads waiting
  std::mutex ledger_mutex_;
  struct SentPacket {
    std::uint32_t bytes = 0;
    std::uint64_t sent_ns = 0;
  };
  std::map<std::uint64_t, SentPacket> sent_ledger_;  // guarded by ledger_mutex_
  std::atomic<bool> ledger_used_{false};
  std::uint64_t epoch_;
  std::uint32_t tx_window_;
  std::atomic<std::uint32_t> tx_credit_remaining_;
  rt::Notify credit_raised_;
  std::atomic<std::uint32_t> credit_wake_at_{0};
  // Raises credit_raised for a grant that brought the credit to `now`: unless a waiter asked
  // for more.
  void granted_to(std::uint32_t now);
  // The idle credit probes: when the next is due (0: not scheduled yet), and how many went
  // since credit last moved.
  std::atomic<std::uint64_t> idle_probe_at_ns_{0};
  std::atomic<std::uint32_t> idle_probes_{0};
  void credit_moved() noexcept {
    if (idle_probe_at_ns_.load(std::memory_order_relaxed) != 0) idle_probe_at_ns_.store(0, std::memory_order_relaxed);
    if (idle_probes_.load(std::memory_order_relaxed) != 0) idle_probes_.store(0, std::memory_order_relaxed);
  }
  std::atomic<int> drain_watchers_{0};
  std::atomic<int> room_watchers_{0};
  rt::Notify drained_;
  bool active_ = true;
  std::uint8_t fairness_weight_;
  bool reliable_;
};

}  // namespace vyx::transport
