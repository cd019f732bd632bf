#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include <boost/container/small_vector.hpp>

#include "core/bytes.h"
#include "transport/departure.h"
#include "transport/mono_clock.h"
#include "transport/shared_bytes.h"

namespace vyx::transport {

// Everything needed to send a stream packet again: a retransmission is a new packet (new
// nonce) with the same sequence number. The event views stay valid while `owner` lives (the
// sender keeps whatever buffer the events came from there). Shared between the stream's mode
// and the resend path.
struct RetransmitDescriptor {
  // Most held packets carry one or two events (a large event each): their views live in the
  // record itself.
  boost::container::small_vector<ByteView, 2> events;
  std::shared_ptr<const void> owner;
  std::uint64_t sequence = 0;
  std::uint64_t stream_id = 0;
  std::uint8_t flags = 0;
  // The header fields the first packet carried, which a resend repeats: the receiver routes
  // call frames by the channel hint.
  std::uint16_t channel_hint = 0;
  std::optional<std::uint64_t> origin_hash;
  // For a packet that waited in a send queue: when it left. A packet without one left before
  // the mode recorded it.
  std::shared_ptr<DepartureMark> departure;
};
using SharedDescriptor = std::shared_ptr<const RetransmitDescriptor>;

// Points `d` at `events` and makes its owner keep them: the one block they all lie in when
// they share one (a front end puts a call's events in one block), without copying their
// windows; otherwise a copy of the windows.
void hold_events(RetransmitDescriptor& d, std::span<const SharedBytes> events);

// A run of sequence numbers [start, end).
struct SeqRange {
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  friend bool operator==(const SeqRange&, const SeqRange&) = default;
};

// A negative acknowledgement: `base` is the receiver's next expected sequence (always
// missing); bit i of `mask` reports base + 1 + i missing.
struct Nack {
  std::uint64_t base = 0;
  std::uint64_t mask = 0;
  friend bool operator==(const Nack&, const Nack&) = default;
};

// Where a stream that gave packets up starts over: the first sequence its peer is to expect
// (everything below it was acknowledged or given up), and the credit cost of the packets given
// up since the last restart, which no grant will ever return.
struct ResumePoint {
  std::uint64_t sequence = 0;
  std::uint64_t given_up_bytes = 0;
};

// The credit a stream packet of these events costs: its header, tag and framed events.
std::uint64_t packet_charge(const RetransmitDescriptor& d) noexcept;

// The packets of one or more streams that the peer acknowledged, by their credit cost: for the
// largest few costs, when the latest such packet left. Only packets sent once are noted (the
// acknowledgement of one resent may be of an earlier copy). A packet that timed out again and
// again while as large a one that left after it was acknowledged met no path that drops large
// datagrams: for a piece, its peer may have left it unacknowledged for want of room for a new
// message.
class DeliveredSizes {
 public:
  static constexpr std::size_t kSizes = 4;
  void note(std::uint64_t charge, MonoInstant left) noexcept;
  void merge(const DeliveredSizes& other) noexcept;
  // When the latest acknowledged packet of `charge` bytes or more left, among those noted.
  std::optional<MonoInstant> latest_at_least(std::uint64_t charge) const noexcept;

 private:
  std::array<std::pair<std::uint64_t, MonoInstant>, kSizes> sizes_{};  // a cost of 0: a free place
};

// What one packet resent on time-out has seen (ReliabilityMode::get_timed_out), or resent on a
// request that found its latest transmission lost (ReliabilityMode::on_nack).
struct TimedOut {
  // How many of its transmissions were found lost, by a time-out or by a request for it once
  // that transmission had had time to arrive, this one included (of a piece refused for room,
  // since it was last seen so).
  std::uint8_t timeouts = 0;
  bool last_try = false;
  // When the transmission that timed out left: a peer heard from since then was reachable
  // while the packet went unanswered.
  MonoInstant previous_send{};
  // Whether the peer had been heard from shortly before that transmission left. One that left
  // into an outage had not: the peer heard again once the path came back says nothing of what
  // the transmission met.
  bool heard_before_send = true;
  // When the latest of the transmissions found lost left, newest first (previous_send leads):
  // the first min(timeouts, kLossesKept) places hold them.
  static constexpr std::size_t kLossesKept = 4;
  std::array<MonoInstant, kLossesKept> lost_left{};
  // How many of the losses counted are not explained by a packet as large that left after them
  // and reached the peer, the latest such having left at `crossed`: the path carried the size
  // after an earlier loss, which was its own (a random drop), not a sign that it drops the size.
  // All of them (`timeouts`) when none crossed, or when every loss kept came after it.
  unsigned losses_since(std::optional<MonoInstant> crossed) const noexcept {
    if (!crossed) return timeouts;
    const std::size_t kept = std::min<std::size_t>(timeouts, kLossesKept);
    std::size_t after = 0;
    while (after < kept && lost_left[after] >= *crossed) ++after;
    return after == kLossesKept ? timeouts : static_cast<unsigned>(after);
  }
};

// What a stream does with its packets: which received sequences are delivered, which sent
// packets are held for retransmission and when they go out again, and how much may be in
// flight. A mode keeps state and answers; it never sends. Not thread-safe: every call is made
// under the owning stream's reliability lock. Operations in the interface's fixed order.
class ReliabilityMode {
 public:
  virtual ~ReliabilityMode() = default;

  // Records a sent packet. False when the mode cannot hold it (a reliable window already
  // full): the packet is then not tracked, and the stream is marked failed so that the loss
  // shows. Senders that ask can_send() first never see false.
  virtual bool on_send(SharedDescriptor descriptor) = 0;
  // True to deliver a received packet, false to drop it.
  virtual bool on_receive(std::uint64_t sequence) = 0;
  // Whether the stream's packets carry the reliable flag and senders keep descriptors.
  virtual bool is_reliable() const = 0;
  virtual std::optional<Nack> build_nack() const = 0;
  // Descriptors to resend now.
  virtual std::vector<SharedDescriptor> on_nack(std::uint64_t base, std::uint64_t mask) = 0;
  // As on_nack, with `lost[i]` what the i-th packet returned has seen, as get_timed_out tells
  // it: the request found its latest transmission lost, which counts as a time-out of it
  // would (a packet the peer keeps asking for is resent before its timer can run out). A mode
  // that does not count them reports none lost (a count of 0).
  virtual std::vector<SharedDescriptor> on_nack(std::uint64_t base, std::uint64_t mask, std::vector<TimedOut>& lost) {
    auto d = on_nack(base, mask);
    lost.assign(d.size(), TimedOut{});
    return d;
  }
  virtual std::vector<SharedDescriptor> get_timed_out() = 0;
  // As get_timed_out, with `timeouts[i]` what the i-th packet returned has seen: how many times
  // it has now timed out (this one included), and whether this resend is its last try (it is
  // given up at its next time-out).
  virtual std::vector<SharedDescriptor> get_timed_out(std::vector<TimedOut>& timeouts) {
    auto d = get_timed_out();
    timeouts.assign(d.size(), TimedOut{1, false});
    return d;
  }
  // Whether a packet was given up (or refused) since the last call, or the peer asked for a
  // packet again after one was given up.
  virtual bool take_failed() = 0;
  // The cumulative acknowledgement to report to the peer.
  virtual std::uint64_t rx_ack_seq() const = 0;
  virtual void on_ack(std::uint64_t cumulative) = 0;
  virtual void on_ack_ranges(std::uint64_t cumulative, std::span<const SeqRange> ranges) = 0;
  // Up to `max_count` received ranges above the cumulative point, highest first.
  virtual std::vector<SeqRange> build_ack_ranges(std::size_t max_count) const = 0;
  virtual bool can_send() const = 0;
  // How many more packets may go now before can_send() turns false, if none is acknowledged
  // meanwhile: a run sent at once stays within the windows.
  virtual std::size_t send_room() const = 0;
  // Takes up to `most` packets of send_room() for a run about to be built and sent: until
  // release_room gives them back, can_send() and send_room() count them as sent, so that
  // senders racing on one stream do not each size a run by the same room. The claimer records
  // what it sent (on_send) before it releases. How many it took.
  virtual std::size_t claim_room(std::size_t most) { return std::min(most, send_room()); }
  virtual void release_room(std::size_t /*count*/) {}
  // Whether any sent packet is still unacknowledged.
  virtual bool has_pending() const = 0;
  // What a sender starved of credit sends to have the peer repeat its grant, once everything
  // it sent is acknowledged: the latest packet sent, which the peer takes as a duplicate and
  // answers with its current total. None while a packet is unacknowledged (its resends ask
  // already) or for a mode that keeps no packets.
  virtual SharedDescriptor credit_probe() const = 0;
  // Whether the stream needs a timer's look: a sent packet unacknowledged, a packet received
  // above a gap, or a failure not yet taken.
  virtual bool needs_timer() const = 0;
  // The earliest instant at which a held packet's retransmission timer runs out (on the clock
  // the mode was given); none for a mode that holds nothing.
  virtual std::optional<MonoInstant> next_due() const { return std::nullopt; }
  virtual std::string_view name() const = 0;
  // The sending side's restart after a packet was given up, for a peer that takes the resuming
  // reset: the point to send it, after which the stream counts as whole again (a resend request
  // from below the point, a reset that went astray, fails the stream again). None for a mode
  // that gives nothing up.
  virtual std::optional<ResumePoint> resume() { return std::nullopt; }
  // Gives up every packet held, at once, as if each had run out of resends: for a peer that
  // will acknowledge none of them (declared failed). The stream is marked failed as by any
  // give-up, and resumes the same way. How many were given up; none for a mode that holds none.
  virtual std::size_t give_up_all() { return 0; }
  // The packets the peer acknowledged, by size (none for a mode that holds none).
  virtual DeliveredSizes delivered_sizes() const { return {}; }
  // The credit cost of the largest packet known to have reached the peer (acknowledged, or shown
  // arrived by a resend request), whichever of its transmissions it was: a datagram that large
  // crossed the path. 0 before any, or for a mode that holds none.
  virtual std::uint64_t largest_delivered() const { return 0; }
  // The held packet of `sequence`, a piece, timed out while its peer took packets as large sent
  // after it: the peer refuses its message for want of room, and takes it in once room comes
  // back. Its resends are kept no more than ReliableStream::kRoomRetry apart from then on (the
  // room would otherwise lie unused until a backed-off time-out, up to 2 s), as are those of
  // the parts it is cut into, and its count of time-outs (TimedOut::timeouts) starts again:
  // the time-outs so far were the refusal's, and say nothing of the path. Nothing for a mode
  // that holds none.
  virtual void note_refused_for_room(std::uint64_t /*sequence*/) {}
  // How many packets the stream has given up after their resends went unanswered, ever (not
  // those give_up_all gave up, which the peer's verdict explains). 0 for a mode that holds none.
  virtual std::uint64_t packets_given_up() const { return 0; }
  // How far past its cumulative point this side takes a packet in, the far end included: what it
  // tells its peer's sender (StreamGrant::reach). None for a mode that refuses nothing ahead.
  virtual std::optional<std::uint64_t> reach() const { return std::nullopt; }
  // The peer told its reach: nothing new goes further past its cumulative point than that (nor
  // than this side's window), so that the number at the far end stays free for a marker
  // (marker_after) however far this side's window reaches. Nothing for a mode that holds none.
  virtual void note_peer_reach(std::uint64_t /*reach*/) {}
  // The receiving side of that restart: every sequence below `sequence` counts as received.
  virtual void skip_to(std::uint64_t /*sequence*/) {}
  // The peer was last heard from (any packet of it opened) at `at`. A mode told this gives a
  // packet up only after a resend the peer could have answered: while the peer is silent (the
  // path is down, or the peer paused) it keeps resending, and the session's failure detector
  // decides when the peer is gone.
  virtual void note_peer_heard(MonoInstant /*at*/) {}
  // A packet of no events at a sequence the peer has acknowledged (below its cumulative point,
  // or in a range above it): the peer answers such a repeat with its acknowledgement, so it
  // tells whether the path carries small packets while large ones time out. None before the
  // peer acknowledged anything, or for a mode that holds nothing.
  virtual SharedDescriptor answer_probe() const { return nullptr; }
  // The peer's highest cumulative acknowledgement: every packet below it arrived. 0 for a mode
  // that holds nothing.
  virtual std::uint64_t peer_cumulative() const { return 0; }
  // The newest held packet once more, when nothing was acknowledged and nothing left for a
  // while (a few round trips) with packets still held: the loss of a burst's last packets shows
  // no gap to the peer, and the peer's answer to the repeat names the gaps below it (or, a
  // repeat, acknowledges it) well before a time-out. Counted as that packet's resend; two per
  // quiet spell at the most (the second after twice the wait, should the first or its answer be
  // lost), none after a time-out until something is acknowledged (the time-outs' resends and
  // back-off recover the flight). None when nothing is due, or for a mode that holds nothing.
  virtual SharedDescriptor tail_probe() { return nullptr; }
  // Whether on_receive would take `sequence` now (neither a repeat nor dropped), changing
  // nothing: a receiver that keeps a packet's content elsewhere before the stream takes the
  // packet in (the pieces of a message) keeps only what the stream will take.
  virtual bool would_receive(std::uint64_t /*sequence*/) const { return true; }
  // Puts the packets of `cut` in the place of the held packet `sequence` (one cut smaller):
  // the first of them takes that sequence and its timer, the others the numbers `next` gives.
  // Returns how many of them (the first ones) go now, held as just sent; the others lie past
  // what the peer takes in, or past what the congestion window lets fly (the first takes the
  // held packet's place in it), and are held unsent until its cumulative point moves far
  // enough and acknowledgements open the window, when get_timed_out hands them out
  // (parts_ready tells when). Zero, with nothing changed, when the packet is no longer
  // held (`held`: the very packet that was cut, not one put at its sequence since, as another
  // cut of it puts), or for a mode that holds nothing. The others may hold the stream's window
  // past full: new packets wait until they are acknowledged.
  virtual std::size_t replace_held(const RetransmitDescriptor& /*held*/,
                                   std::vector<std::shared_ptr<RetransmitDescriptor>>& /*cut*/,
                                   const std::function<std::uint64_t()>& /*next*/) {
    return 0;
  }
  // Whether a part held unsent (replace_held) may go now: get_timed_out would hand it out. False
  // for a mode that holds nothing.
  virtual bool parts_ready() const { return false; }
  // The held packet `held` (the very one) no longer fits the path and was left whole at its
  // turn (no room to cut it): it cannot arrive as it is, so it no longer counts toward the
  // flight the congestion window bounds, until it is handed out again.
  virtual void left_uncut(const RetransmitDescriptor& /*held*/) {}
  // Whether the held packet `held` (the very one), being resent, is known to be missing at the
  // peer: a packet sent once that left after its transmission before this one (its only one,
  // before any resend) reached the peer while it did not. A path keeps the order packets are
  // sent in but for a little reordering, so the earlier transmissions were lost (or refused),
  // not only their answers. A resend on time-out alone shows nothing: the packet may have
  // arrived, its answer on the way. False when it is no longer held, or a resend request showed
  // it arrived; true for a mode that holds nothing.
  virtual bool shown_missing(const RetransmitDescriptor& /*held*/) const { return true; }
  // A packet of no events that goes in the place of the held packet `held`'s resend, not yet
  // shown missing, for the peer's answer to show whether it is: held as just sent at the number
  // `next` gives (`made`), or the one such packet held already that first left after `held`'s
  // transmission before this one, counted as resent with this turn (each copy of a marker left
  // after its first, so that any of them arriving tells as much). A marker is resent on time-out
  // at the stream's pace, not backed off by the time-outs of the packets it asks for. Once the
  // peer has it while `held` is still unacknowledged, a request for `held` resends it at once.
  // None when the window has no room for one, when a request showed `held` arrived, or for a
  // mode that holds nothing.
  virtual SharedDescriptor marker_after(const RetransmitDescriptor& /*held*/,
                                        const std::function<std::uint64_t()>& /*next*/, bool& made) {
    made = false;
    return nullptr;
  }
  // Whether the held packet `held`, not shown missing, can have no marker its peer takes in: none
  // held serves it, and a new one's number would lie past what the peer surely takes in (a peer
  // whose window is smaller than this side's refuses anything that far past its cumulative
  // point, unacknowledged, while a packet below it is missing), or the window has no room for
  // one. False when a request showed it arrived, or for a mode that holds nothing.
  virtual bool marker_out_of_reach(const RetransmitDescriptor& /*held*/) const { return false; }
  // The held packets larger than `bytes` whose marker (marker_after) the peer now has while
  // they are still unacknowledged: shown missing, they are to go again now, cut to the path
  // that fell below them, rather than at their time-out or at a request for them, which may be
  // lost on the way. Counted as resent. None for a mode that holds nothing.
  virtual std::vector<SharedDescriptor> take_answered_markers(std::uint64_t /*bytes*/) { return {}; }
};

}  // namespace vyx::transport
