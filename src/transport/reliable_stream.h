#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <limits>
#include <memory>
#include <optional>
#include <vector>

#include "transport/mono_clock.h"
#include "transport/reliability.h"
#include "transport/round_trip.h"

namespace vyx::transport {

// The reliable mode. Receiving: a cumulative point below which everything arrived, plus at most 32
// disjoint ranges received above it; packets are delivered as they arrive (out of order included),
// duplicates are dropped. Sending: unacknowledged packets in send order, resent on negative
// acknowledgement or retransmission time-out; each time-out of a packet doubles its next one (from
// the stream's RTO, never above kMaxRto, nor above kRoomRetry for a piece its peer refuses for
// room), and until a round-trip sample comes every packet's timer,
// a new one's too, is doubled once per time-out event after the first (what Karn's rule needs to
// find a round trip longer than the RTO). A packet's timer and its round trip run from when it left
// the send queue, and the timer restarts whenever the peer's cumulative acknowledgement moves; a
// packet the peer asks for counts as lost (resent, and the window halved) only once out for a round
// trip and a reordering window (a quarter of it, less on a path whose delay hardly varies, none
// until a resend proved needless), so that packets a varying path delivers out of order are not
// resent; a packet asked for again is resent once its earlier resend had as long to arrive and the
// peer has something sent after that resend (or the resend had a time-out's worth to arrive), and
// the losses of one window halve the window once (given back when every resend of the event is
// acknowledged within half the least round trip of it: the first copies were late). A packet is
// given up (the stream is marked failed) only once it was resent at least kMaxRetransmissions times
// and went unacknowledged for kGiveUpAfter (a piece of a message, kGiveUpPiece) since it was first
// sent, at its next time-out or at the next request for it: a sender or receiver that was not
// scheduled for a while spends a few resends, not the packet. Once told when the peer was heard
// from (note_peer_heard), it also needs the latest resend to have met a path that carries (the
// peer heard shortly before it left and again after): through an outage (a cable pulled, a
// Wi-Fi roam) packets are held and resent until the path carries again, or until the failure
// detector gives the peer up (held kGiveUpUnheard at the most). A congestion window limits what
// is in flight, and nothing is sent a window or more past the peer's cumulative acknowledgement
// (or the resume point), nor, toward a peer that told its reach (note_peer_reach), as far as that:
// packets acknowledged in ranges above a gap leave the flight but keep their place, as the peer
// takes nothing further ahead; but for a marker, which may take the one number past, where a
// peer of this window, or of the reach told, still takes it in. A
// stream that gave a packet up stays broken: the receiver can never fill that gap, so each resend
// request it sends afterwards marks the stream failed again (and the peer is told again, should the
// first word of it have been lost). Toward a peer that takes it, the sender resumes instead: the
// peer is told the sequence to go on from (resume, skip_to), and only a resend request from below
// that point fails the stream again.
// Invariant: at most `window` packets are unacknowledged; nothing is ever evicted unsent.
class ReliableStream final : public ReliabilityMode {
 public:
  static constexpr std::size_t kMaxReceiveRanges = 32;
  static constexpr std::uint8_t kMaxRetransmissions = 3;
  static constexpr std::uint64_t kMinWindow = 32;
  static constexpr std::uint64_t kMaxWindow = 16384;
  static constexpr std::size_t kAckScanDepth = 32;
  static constexpr std::chrono::nanoseconds kInitialRto = std::chrono::milliseconds(50);
  static constexpr std::chrono::nanoseconds kMinRto = std::chrono::milliseconds(10);
  static constexpr std::chrono::nanoseconds kMaxRto = std::chrono::seconds(2);
  // Doublings of a time-out that reach kMaxRto from the smallest RTO (10 ms).
  static constexpr std::uint8_t kMaxBackoff = 8;
  // The least time before a packet already resent goes again when the peer asks for it once
  // more. Requests that left the peer before the resend reached it ask for it too, and on a
  // fast link the round-trip samples miss most of what delays a resend (the task that sends
  // it, the receiver working through its queue): asked again sooner, nearly every resend would
  // go twice.
  static constexpr std::chrono::nanoseconds kMinRepeat = std::chrono::microseconds(250);
  // The reordering window at the most, as a share of the smoothed round trip (a quarter): how
  // much later than its round trip a packet may still arrive before a request for it counts as
  // a loss.
  static constexpr std::int64_t kReorderShare = 4;
  // How long a packet stays held, at the least, before it may be given up.
  static constexpr std::chrono::nanoseconds kGiveUpAfter = std::chrono::seconds(5);
  // How long before a transmission left the peer may last have been heard from for the path to
  // count as carrying then: a peer that talks (acknowledgements, its own traffic) is heard far
  // more often, and through an outage it is not heard at all.
  static constexpr std::chrono::nanoseconds kHeardBeforeSend = std::chrono::seconds(1);
  // How long a packet is held at the most when its resends never meet a path that carries (a
  // peer heard from only by its heartbeats, which takes nothing): the session time-out's
  // default, by which a peer that went silent is declared failed and everything held given up.
  static constexpr std::chrono::nanoseconds kGiveUpUnheard = std::chrono::seconds(30);
  // How long a packet carrying a piece of a message is held at the least, the peer heard or
  // not: a receiver whose room for messages in pieces is taken (by its other peers' messages, which
  // this sender cannot see) takes in no piece of a new message until room comes back, as the
  // messages it holds complete or time out, and leaves the pieces unacknowledged meanwhile. The
  // peer is heard all the while, acknowledging the rest; given up after kGiveUpAfter, the
  // message would be lost to a receiver that is only busy.
  static constexpr std::chrono::nanoseconds kGiveUpPiece = kGiveUpUnheard;
  // How far apart, at the most, the resends of a piece are once its peer was seen to refuse its
  // message for room (note_refused_for_room): what a message waits past the room coming back.
  static constexpr std::chrono::nanoseconds kRoomRetry = std::chrono::milliseconds(250);
  // How long a resend has, at the least, before a request for it again gives the packet up.
  static constexpr std::chrono::nanoseconds kGiveUpSettle = std::chrono::milliseconds(50);
  // The least quiet before a tail probe, whatever the round trip: a receiver's answer waits on
  // its intake and its grants, which a busy machine serves late.
  static constexpr std::chrono::nanoseconds kTailProbeMin = std::chrono::milliseconds(1);
  // Tail probes of one quiet spell, each after twice the wait of the one before.
  static constexpr unsigned kTailProbes = 2;
  // How far past its cumulative point every receiver takes packets in, whatever its window (the
  // far-ahead limit of a window of 32 packets): a peer opened with a smaller window than this
  // side's refuses anything further while a packet below is missing.
  static constexpr std::uint64_t kPeerReachFloor = 64;

  // The packet window of a stream with this byte window: one packet per 512 bytes above
  // 16,895 bytes, else 32 (also for 0), never above 16,384.
  static std::uint64_t packet_window_for(std::uint32_t window_bytes) noexcept;

  // `window` is clamped to [32, 16384].
  explicit ReliableStream(std::uint64_t window, std::shared_ptr<const MonoClock> clock = steady_mono_clock());

  bool on_send(SharedDescriptor descriptor) override;
  bool on_receive(std::uint64_t sequence) override;
  bool would_receive(std::uint64_t sequence) const override;
  bool is_reliable() const override { return true; }
  std::optional<Nack> build_nack() const override;
  std::vector<SharedDescriptor> on_nack(std::uint64_t base, std::uint64_t mask) override;
  // A packet resent on a request counts its latest transmission lost (TimedOut::timeouts), as a
  // time-out would, unless that turn sent a marker in its place (the packet did not go) or it
  // is a piece seen refused for room.
  std::vector<SharedDescriptor> on_nack(std::uint64_t base, std::uint64_t mask, std::vector<TimedOut>& lost) override;
  std::vector<SharedDescriptor> get_timed_out() override;
  // A packet that times out after a request named it missing (UnackedPacket::named) was found
  // lost by that request, whose wait for the reordering window the timer only outran: its loss
  // halves the window once per window of losses, as a request's does. Any other time-out falls
  // to a window of two packets.
  std::vector<SharedDescriptor> get_timed_out(std::vector<TimedOut>& timeouts) override;
  bool take_failed() override;
  std::uint64_t rx_ack_seq() const override { return next_expected_; }
  void on_ack(std::uint64_t cumulative) override;
  void on_ack_ranges(std::uint64_t cumulative, std::span<const SeqRange> ranges) override;
  std::vector<SeqRange> build_ack_ranges(std::size_t max_count) const override;
  bool can_send() const override;
  std::size_t send_room() const override;
  std::size_t claim_room(std::size_t most) override;
  void release_room(std::size_t count) override;
  bool has_pending() const override { return !unacked_.empty(); }
  SharedDescriptor credit_probe() const override { return unacked_.empty() ? last_sent_ : nullptr; }
  bool needs_timer() const override { return !unacked_.empty() || !receive_ranges_.empty() || failed_; }
  std::string_view name() const override { return "reliable"; }
  std::optional<ResumePoint> resume() override;
  std::size_t give_up_all() override;
  std::uint64_t packets_given_up() const override { return given_up_after_resends_; }
  DeliveredSizes delivered_sizes() const override { return delivered_sizes_; }
  std::uint64_t largest_delivered() const override { return largest_delivered_; }
  void note_refused_for_room(std::uint64_t sequence) override;
  std::optional<MonoInstant> next_due() const override;
  void skip_to(std::uint64_t sequence) override;
  std::optional<std::uint64_t> reach() const override { return far_limit(); }
  void note_peer_reach(std::uint64_t reach) override;
  void note_peer_heard(MonoInstant at) override;
  SharedDescriptor answer_probe() const override;
  std::uint64_t peer_cumulative() const override { return peer_cumulative_; }
  SharedDescriptor tail_probe() override;
  std::size_t replace_held(const RetransmitDescriptor& held, std::vector<std::shared_ptr<RetransmitDescriptor>>& cut,
                           const std::function<std::uint64_t()>& next) override;
  bool parts_ready() const override;
  void left_uncut(const RetransmitDescriptor& held) override;
  bool shown_missing(const RetransmitDescriptor& held) const override;
  SharedDescriptor marker_after(const RetransmitDescriptor& held, const std::function<std::uint64_t()>& next,
                                bool& made) override;
  bool marker_out_of_reach(const RetransmitDescriptor& held) const override;
  std::vector<SharedDescriptor> take_answered_markers(std::uint64_t bytes) override;

  // State and counters, for statistics and tests.
  std::uint64_t window() const noexcept { return window_; }
  double cwnd() const noexcept { return cwnd_; }
  double ssthresh() const noexcept { return ssthresh_; }
  std::chrono::nanoseconds rto() const noexcept { return base_rto(); }
  std::optional<std::chrono::nanoseconds> srtt() const noexcept { return srtt_; }
  std::chrono::nanoseconds rttvar() const noexcept { return rttvar_; }
  std::size_t unacked_count() const noexcept { return unacked_.size(); }
  const std::deque<SeqRange>& receive_ranges() const noexcept { return receive_ranges_; }
  std::uint64_t out_of_order_accepted() const noexcept { return out_of_order_; }
  std::uint64_t dropped_too_far_ahead() const noexcept { return dropped_too_far_ahead_; }
  std::uint64_t dropped_too_many_ranges() const noexcept { return dropped_too_many_ranges_; }
  std::uint64_t nacks_for_acked() const noexcept { return nacks_for_acked_; }
  std::uint64_t refused_full_window() const noexcept { return refused_full_window_; }
  // How far past its cumulative point the peer surely takes packets in: kPeerReachFloor, or as
  // far as its acknowledgements showed it took one or it told (at most kMaxWindow).
  std::uint64_t peer_reach() const noexcept { return peer_reach_; }
  // The session's estimate, which every round-trip sample of the stream goes to as well; set
  // before the stream is shared (it outlives the stream's mode).
  void set_round_trip(SessionRoundTrip* round_trip) noexcept { round_trip_ = round_trip; }

 private:
  struct UnackedPacket {
    MonoInstant sent_at;  // of the latest transmission (the first: when it was recorded)
    SharedDescriptor descriptor;
    std::uint8_t retransmissions = 0;  // saturates at 255
    MonoInstant first_sent;
    // Of its transmissions, those found lost since it was last seen refused for room: by a
    // time-out, or by a request for it that resent it; saturates at 255.
    std::uint8_t timeouts = 0;
    MonoInstant heard_at_send{};  // when the peer was last heard from as the latest transmission left
    bool asked = false;  // its first resend answered a request
    MonoInstant sent_before{};  // of the transmission before the latest, once it was resent
    bool refused_for_room = false;  // a piece its peer has no room for yet: resent every kRoomRetry at the most
    bool awaits_marker = false;     // its latest turn sent a marker (marker_after) in its place
    bool marker = false;            // a marker itself: every copy of it left after the packets it asks for
    bool shown_arrived = false;     // a resend request showed the peer has it
    // A resend request named it missing after its latest transmission left, too soon to take it
    // for lost (within the reordering window, or before that resend had a round trip to arrive).
    bool named = false;
    // When the transmissions found lost left, newest first (TimedOut::lost_left).
    std::array<MonoInstant, TimedOut::kLossesKept> lost_left{};
    // A part of a cut packet numbered past what the peer takes in: not sent yet, so it has no
    // timer; it goes once the peer's cumulative point brings it within reach (take_in_reach).
    bool unsent = false;
    // Too large for the path and left whole at its latest turn (ReliabilityMode::left_uncut):
    // it cannot arrive, so it is not counted in the flight the congestion window bounds.
    bool uncut = false;
    // A part of a cut packet past its first (which took the packet's place).
    bool cut_part = false;
    // When the first of its latest transmissions found lost, one after the other, on a path
    // that carried (carried) left: its give-up age counts from there, so that after an outage
    // it has as long on the path back as any packet has on a path that never went away (one
    // that left just before the outage, lost on a path that carried then, counts afresh).
    std::optional<MonoInstant> carried_from;
  };
  // What a loss event found by requests halved, kept until its resends show whether they were
  // needed: when each of them is acknowledged too soon after it to be the resend's own
  // acknowledgement, the first copies were only late, and the window goes back to what it was.
  struct Undo {
    double cwnd;
    double ssthresh;
    std::size_t resent;
    std::size_t spurious;
  };
  void note_if_spurious(const UnackedPacket& p, MonoInstant now);
  // The peer has `p` (acknowledged, or shown arrived by a request): its latest transmission
  // may be the latest of any that arrived.
  void note_delivered(const UnackedPacket& p);
  // When the latest transmission known to have reached the peer left: a resend that left
  // before it and is still asked for was lost again (unless reordered).
  std::optional<MonoInstant> delivered_sent_;
  // The same, of the packets sent once: a transmission that surely left after what it is
  // compared with.
  std::optional<MonoInstant> delivered_once_sent_;
  DeliveredSizes delivered_sizes_;
  std::uint64_t largest_delivered_ = 0;
  void undo_if_spurious();
  std::optional<Undo> undo_;
  // Whether a packet resent on request proved to have arrived late (reordered): until then the
  // stream takes a request for a packet out a round trip as a loss, as on a path that keeps
  // order a request always comes a round trip after the packet left.
  bool reordering_seen_ = false;
  std::optional<std::chrono::nanoseconds> min_rtt_;  // the least round-trip sample

  // The RTO the timers run from: the stream's own once it has a round-trip sample. Before that,
  // three times the session's estimate where the session knows one (what a first sample that
  // long would give), within [kMinRto, kInitialRto]: a stream whose first flight was lost whole
  // while the session's other streams were answered waits a time-out of the path, not 50 ms.
  // Read when a timer is looked at, so that a sample another stream takes meanwhile counts.
  std::chrono::nanoseconds base_rto() const noexcept;
  // Takes a round-trip sample taken at `now`, which the session's estimate sees too.
  void update_rto(std::chrono::nanoseconds sample, MonoInstant now);
  // When `p`'s latest transmission left: none while its first still waits in a send queue.
  static std::optional<MonoInstant> left_at(const UnackedPacket& p);
  // Where `p`'s retransmission timer runs from: none while it has not left.
  std::optional<MonoInstant> timer_start(const UnackedPacket& p, MonoInstant now) const;
  // How long `p` may wait unacknowledged from its latest transmission: the RTO doubled once
  // per resend so far, or as often as the stream is backed off if that is more, at most kMaxRto
  // (kRoomRetry for a piece refused for room).
  std::chrono::nanoseconds timeout_of(const UnackedPacket& p) const { return timeout_of(p, backoff_); }
  std::chrono::nanoseconds timeout_of(const UnackedPacket& p, std::uint8_t backoff) const;
  // That of a packet resent `retransmissions` times under `backoff`.
  std::chrono::nanoseconds timeout_with(std::uint8_t retransmissions, std::uint8_t backoff) const;
  // How long after its latest resend a packet asked for again goes again: the smoothed round
  // trip and the reordering window, at least kMinRepeat, at most the time-out (the RTO before
  // the first sample).
  std::chrono::nanoseconds repeat_after() const;
  // How much later than the smoothed round trip a packet may arrive and still be only late,
  // once the stream saw a packet arrive late: a quarter of the round trip, or three times its
  // variation where that is less (about the widest spread of round trips a path whose delay
  // varies evenly shows). A path whose delay hardly varies reorders little, and its time-out
  // (the round trip and four times the variation) comes soon after the round trip: the request
  // for a lost packet must come first. None before any reordering was seen.
  std::chrono::nanoseconds reorder_window() const;
  // How long a packet sent once must have been out before a request for it counts as a loss:
  // the smoothed round trip and the reordering window, at most the time-out; none before the
  // first round-trip sample, or before any reordering was seen.
  std::chrono::nanoseconds reorder_after() const;
  void count_resend(UnackedPacket& p, MonoInstant now) const;
  // Whether the peer was heard from shortly before `p`'s latest transmission left (it is about
  // to go again): one that left into an outage says nothing of the path.
  bool heard_before_latest(const UnackedPacket& p) const;
  // Counts `p`'s latest transmission lost and resends it now: what it has seen.
  TimedOut count_lost_resend(UnackedPacket& p, MonoInstant now, std::uint8_t backoff) const;
  // Whether `p`, lost once more, is given up: resent kMaxRetransmissions times and held for
  // kGiveUpAfter (kGiveUpPiece for a piece) since a transmission of it first met a path that
  // carries, its latest too; or held for kGiveUpUnheard in any case.
  bool past_give_up(const UnackedPacket& p, MonoInstant now) const;
  // `p`'s latest transmission was found lost: when it met a path that carries, its give-up age
  // counts from there unless it counts already; when it did not, it counts afresh later.
  void note_loss(UnackedPacket& p) const;
  // How long `p` is held at the least before it may be given up when its resends meet a path
  // that carries.
  static std::chrono::nanoseconds give_up_age(const UnackedPacket& p) noexcept;
  // Whether `p`'s latest transmission met a path that carries: the peer was heard from shortly
  // before it left and again after. Always, for a stream never told when the peer was heard.
  // Never when that turn sent a marker for it (awaits_marker), in its place or beside it: the
  // answers show that the path carries the marker, a small packet, and nothing of `p`, a large
  // one held while its session finds whether the path drops large datagrams (and cut once the
  // marker shows it missing).
  bool carried(const UnackedPacket& p) const;
  // Whether the peer takes `sequence` in, by what this side knows of its cumulative point.
  bool within_reach(std::uint64_t sequence) const noexcept;
  // Whether the part `p`, held unsent, may go now: within reach, and the congestion window above
  // what is in flight (sent and unacknowledged). The parts of a piece refused for room go as it
  // goes: the time-outs that shrank the window were the refusal's, and tell nothing of the path.
  // `flight`: window_flight(), with the parts sent since it was counted.
  bool part_may_go(const UnackedPacket& p, std::size_t flight) const noexcept {
    return within_reach(p.descriptor->sequence) && (p.refused_for_room || cwnd_ > static_cast<double>(flight));
  }
  // What the congestion window bounds: the packets sent and unacknowledged, but for those left
  // whole too large for the path (a stream whose packets all went before the path shrank would
  // otherwise hold its cut parts back behind packets that can never be acknowledged), and the
  // room claimed for runs being sent.
  std::size_t window_flight() const noexcept;
  // The held parts of cut packets past their first (replace_held): what may hold the window
  // past full.
  std::size_t cut_parts() const noexcept;
  // Marks the unsent parts that may go now sent, in order, and hands them out with their entries.
  void take_in_reach(MonoInstant now, std::vector<SharedDescriptor>& out, std::vector<TimedOut>& timeouts);
  std::size_t unsent_ = 0;  // held parts marked unsent
  // Drops `p` for good, marking the stream failed and broken; the next packet.
  std::deque<UnackedPacket>::iterator give_up(std::deque<UnackedPacket>::iterator it);
  // The held packet whose descriptor is `held` itself.
  std::deque<UnackedPacket>::const_iterator find_held(const RetransmitDescriptor& held) const;
  // Whether the marker that went in `p`'s place (awaits_marker) reached the peer.
  bool marker_answered(const UnackedPacket& p) const;
  // Whether some held packet may await a marker (awaits_marker): take_answered_markers looks
  // through the held packets only then.
  bool markers_out_ = false;
  // When `p`'s transmission before the latest left: its only one, before any resend.
  static MonoInstant previous_left(const UnackedPacket& p);
  // A marker held already that serves `p` (it left after `p`'s transmission before its latest).
  std::deque<UnackedPacket>::const_iterator marker_for(const UnackedPacket& p) const;
  // How far past the peer's cumulative point (as this side knows it) a new marker and the runs
  // being built would reach, where this side's window lets a marker go: at most as far as a
  // peer of this side's window takes packets in. None when the window has no room for one.
  std::optional<std::uint64_t> new_marker_span() const;
  // Whether a new marker's number would lie where the peer surely takes it in, and the window
  // has room.
  bool new_marker_reaches() const;
  void grow_cwnd_once();
  // `resent` packets, the lowest of them `lowest`, found lost by the peer's requests: the window
  // halves once per window of losses, and the halving is kept for giving back (Undo) should
  // every resend of the event prove needless.
  void halve_for_requested_loss(std::uint64_t lowest, std::size_t resent);
  // The round-trip sample of a packet being removed, if Karn's rule allows one.
  std::optional<std::chrono::nanoseconds> sample_of(const UnackedPacket& p, MonoInstant now) const;

  std::optional<std::uint64_t> last_nack_base_;
  std::deque<SeqRange> receive_ranges_;
  std::vector<SeqRange> sacked_;
  std::deque<UnackedPacket> unacked_;
  SharedDescriptor last_sent_;  // kept after its acknowledgement, for credit_probe
  std::chrono::nanoseconds rto_ = kInitialRto;
  std::chrono::nanoseconds rttvar_{0};
  std::optional<std::chrono::nanoseconds> srtt_;
  std::optional<MonoInstant> last_progress_;  // the latest rise of the peer's cumulative acknowledgement
  std::optional<MonoInstant> last_acked_at_;  // when the peer last acknowledged anything held
  std::optional<MonoInstant> tail_probed_at_;
  unsigned tail_probes_ = 0;  // sent in the quiet spell of the latest
  bool timed_out_ = false;  // a time-out resent packets and nothing was acknowledged since
  // When a tail probe is due: a few round trips after the later of the last acknowledgement and
  // the newest held packet's latest departure; none before a round-trip sample, with nothing
  // held, or after a time-out until something is acknowledged; while the newest packet waits in
  // a send queue, no sooner than a quiet spell from now.
  std::optional<MonoInstant> tail_probe_due(MonoInstant now) const;
  // When the quiet spell began: the later of the newest held packet's latest departure and the
  // last acknowledgement; none while that packet waits in a send queue. Needs a held packet.
  std::optional<MonoInstant> quiet_since() const;
  // Whether a tail probe went in the spell that began at `quiet_from`.
  bool probed_since(MonoInstant quiet_from) const;
  // The peer acknowledged held packets: a new quiet spell, and time-outs' recovery over.
  void note_acknowledged(MonoInstant now);
  std::optional<std::uint64_t> recovery_until_;  // the loss event in progress covers packets below
  std::uint64_t next_expected_ = 0;
  std::uint64_t next_after_sent_ = 0;  // one past the highest sequence sent
  std::uint64_t peer_cumulative_ = 0;  // the highest cumulative acknowledgement from the peer
  std::uint64_t peer_reach_ = kPeerReachFloor;
  // The reach the peer told (note_peer_reach), within [kPeerReachFloor, kMaxWindow].
  std::optional<std::uint64_t> told_reach_;
  // How far past the peer's cumulative point (as this side knows it) a packet may go, a marker
  // aside: this side's window, or the peer's told reach where that is less.
  std::uint64_t span_limit() const noexcept {
    return told_reach_ ? std::min(window_, *told_reach_) : window_;
  }
  // How far past its cumulative point this side takes a packet in, the far end included.
  std::uint64_t far_limit() const noexcept {
    return std::min(std::max(window_, kPeerReachFloor), kMaxWindow);
  }
  std::uint64_t given_up_bytes_ = 0;   // credit cost of the packets given up since the last resume
  std::uint64_t given_up_after_resends_ = 0;
  std::optional<std::uint64_t> resumed_at_;
  std::uint64_t out_of_order_ = 0;
  std::uint64_t dropped_too_far_ahead_ = 0;
  std::uint64_t dropped_too_many_ranges_ = 0;
  std::uint64_t nacks_for_acked_ = 0;
  std::uint64_t window_;
  std::uint64_t refused_full_window_ = 0;
  std::uint64_t claimed_ = 0;  // room claimed for runs being sent, counted as in flight
  double cwnd_ = 32.0;
  double ssthresh_ = std::numeric_limits<double>::max();
  // Time-out events since the last round-trip sample but the first after it (at most one per
  // backed-off RTO): every packet's timer, new ones included, is doubled as often. Without it
  // a path whose round trip is longer than the RTO (the first 50 ms before any sample) would
  // have every packet resent before its acknowledgement could come, so that Karn's rule
  // refuses every sample and the RTO never grows to the path.
  std::uint8_t backoff_ = 0;
  std::optional<MonoInstant> backed_off_at_;
  bool sampled_since_event_ = false;  // a round-trip sample came since the last time-out event
  std::optional<MonoInstant> peer_heard_;  // when the peer was last heard from, once told
  bool failed_ = false;
  bool broken_ = false;  // a packet was given up
  SessionRoundTrip* round_trip_ = nullptr;
  std::shared_ptr<const MonoClock> clock_;
};

}  // namespace vyx::transport
