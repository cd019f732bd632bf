#include "transport/reliable_stream.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <iterator>

#include "transport/header.h"
#include "transport/pieces.h"
#include "transport/stream_ack_ranges.h"

namespace vyx::transport {

namespace {

constexpr std::uint64_t kNackSpan = 64;

bool in_any(std::span<const SeqRange> ranges, std::uint64_t s) {
  return std::any_of(ranges.begin(), ranges.end(), [s](const SeqRange& r) { return r.start <= s && s < r.end; });
}

// Bits lo..hi (inclusive, both below 64) set.
std::uint64_t bit_run(std::uint64_t lo, std::uint64_t hi) {
  return (~std::uint64_t{0} >> (63 - (hi - lo))) << lo;
}

}  // namespace

std::uint64_t packet_charge(const RetransmitDescriptor& d) noexcept {
  std::uint64_t sum = HEADER_SIZE + TAG_SIZE;
  for (const ByteView& e : d.events) sum += e.size() + 4;
  return sum;
}

void DeliveredSizes::note(std::uint64_t charge, MonoInstant left) noexcept {
  if (charge == 0) return;
  auto* smallest = &sizes_[0];
  for (auto& e : sizes_) {
    if (e.first == charge) {
      e.second = std::max(e.second, left);
      return;
    }
    if (e.first < smallest->first) smallest = &e;
  }
  // A free place, or the smallest cost noted, if smaller than this one.
  if (smallest->first < charge) *smallest = {charge, left};
}

void DeliveredSizes::merge(const DeliveredSizes& other) noexcept {
  for (const auto& [charge, left] : other.sizes_) note(charge, left);
}

std::optional<MonoInstant> DeliveredSizes::latest_at_least(std::uint64_t charge) const noexcept {
  std::optional<MonoInstant> out;
  for (const auto& [c, left] : sizes_) {
    if (c != 0 && c >= charge && (!out || left > *out)) out = left;
  }
  return out;
}

void hold_events(RetransmitDescriptor& d, std::span<const SharedBytes> events) {
  d.events.clear();
  d.events.reserve(events.size());
  const SharedBytes::Block* shared = nullptr;
  bool one_block = true;
  for (const SharedBytes& e : events) {
    d.events.push_back(e.view());
    if (!e.block()) continue;  // an empty event views nothing
    if (!shared) {
      shared = &e.block();
    } else if (e.block() != *shared) {
      one_block = false;
    }
  }
  if (!shared) {
    d.owner.reset();
  } else if (one_block) {
    d.owner = *shared;
  } else {
    d.owner = std::make_shared<const std::vector<SharedBytes>>(events.begin(), events.end());
  }
}

std::uint64_t ReliableStream::packet_window_for(std::uint32_t window_bytes) noexcept {
  const std::uint64_t w = window_bytes > 16895 ? window_bytes / 512 : kMinWindow;
  return std::min(w, kMaxWindow);
}

ReliableStream::ReliableStream(std::uint64_t window, std::shared_ptr<const MonoClock> clock)
    : window_(std::clamp(window, kMinWindow, kMaxWindow)), clock_(std::move(clock)) {}

bool ReliableStream::on_send(SharedDescriptor descriptor) {
  if (unacked_.size() >= window_ && unacked_.size() - cut_parts() >= window_) {
    // Dropping the oldest unacknowledged packet here would lose it silently; refuse instead
    // and let the stream report the failure. (The parts of packets cut for a shrunk path may
    // hold the window past full for a while: room claimed before they were cut still holds.)
    ++refused_full_window_;
    failed_ = true;
    return false;
  }
  const MonoInstant now = clock_->now();
  next_after_sent_ = std::max(next_after_sent_, descriptor->sequence + 1);
  last_sent_ = descriptor;
  UnackedPacket sent{now, std::move(descriptor), 0, now, 0, peer_heard_.value_or(now)};
  // Acknowledged already: a packet leaves before its sender records it, and on a loaded machine
  // the peer's answer can come in between. Held, it would wait for its time-out (2 s on a stream
  // backed off, after its pieces were refused for room), as nothing more comes for it.
  if (sent.descriptor->sequence < peer_cumulative_) {
    note_delivered(sent);
    last_progress_ = now;
    note_acknowledged(now);
    grow_cwnd_once();
    return true;
  }
  unacked_.push_back(std::move(sent));
  return true;
}

std::size_t ReliableStream::replace_held(const RetransmitDescriptor& held,
                                         std::vector<std::shared_ptr<RetransmitDescriptor>>& cut,
                                         const std::function<std::uint64_t()>& next) {
  if (cut.empty()) return 0;
  const std::uint64_t sequence = held.sequence;
  auto it = std::find_if(unacked_.begin(), unacked_.end(),
                         [&](const UnackedPacket& p) { return p.descriptor->sequence == sequence; });
  // A packet cut twice at once (a resend request and a time-out, each with the packet in hand)
  // is cut by the first only: the second finds the first's part at the sequence, and would
  // otherwise send the packet's events again under numbers of its own. The parts may take the
  // window past full: with every place held by packets too large for the path, none could be
  // cut otherwise, and nothing would ever cross (new packets wait until it is below full again).
  if (it == unacked_.end() || it->descriptor.get() != &held) {
    return 0;
  }
  const MonoInstant now = clock_->now();
  cut.front()->sequence = sequence;
  it->descriptor = cut.front();
  // Its transmissions so far were of a size the path no longer carries: its age toward the
  // give-up counts from the first that fits it.
  it->first_sent = now;
  // The parts of a piece its peer refuses for room are refused as it was, and go again as often.
  const bool refused_for_room = it->refused_for_room;
  // The others take the next numbers, as packets sent now would. With the flight at its far end
  // those lie past what the peer takes in, which drops them; past the congestion window (a
  // time-out that just shrank it, as the one that has the packet resent), they would go as a
  // burst where the window takes one or two. Either way they wait, numbered and held but unsent,
  // until its cumulative point moves and acknowledgements open the window (new packets wait
  // behind them, as the numbers they took count toward the flight's span and its window).
  it->uncut = false;
  std::size_t going = 1;
  std::size_t flight = window_flight();
  for (std::size_t i = 1; i < cut.size(); ++i) {
    cut[i]->sequence = next();
    next_after_sent_ = std::max(next_after_sent_, cut[i]->sequence + 1);
    const bool room = refused_for_room || cwnd_ > static_cast<double>(flight);
    unacked_.push_back(UnackedPacket{now, cut[i], 0, now, 0, peer_heard_.value_or(now)});
    unacked_.back().refused_for_room = refused_for_room;
    unacked_.back().cut_part = true;
    if (going == i && room && within_reach(cut[i]->sequence)) {
      ++going;
      ++flight;
    } else {
      unacked_.back().unsent = true;
      ++unsent_;
    }
  }
  return going;
}

bool ReliableStream::parts_ready() const {
  if (unsent_ == 0) return false;
  for (const UnackedPacket& p : unacked_) {
    if (p.unsent) return part_may_go(p, window_flight());
  }
  return false;
}

void ReliableStream::left_uncut(const RetransmitDescriptor& held) {
  const auto found = find_held(held);
  if (found == unacked_.end()) return;
  auto& packet = unacked_[static_cast<std::size_t>(found - unacked_.begin())];
  if (!packet.unsent) packet.uncut = true;
}

std::size_t ReliableStream::cut_parts() const noexcept {
  std::size_t parts = 0;
  for (const UnackedPacket& p : unacked_) parts += p.cut_part;
  return parts;
}

std::size_t ReliableStream::window_flight() const noexcept {
  std::size_t flight = claimed_;
  for (const UnackedPacket& p : unacked_) flight += !p.unsent && !p.uncut;
  return flight;
}

bool ReliableStream::within_reach(std::uint64_t sequence) const noexcept {
  // As can_send bounds a new packet: less than the span past the peer's cumulative point.
  const std::uint64_t base = std::max(peer_cumulative_, resumed_at_.value_or(0));
  return sequence < base + span_limit();
}

void ReliableStream::take_in_reach(MonoInstant now, std::vector<SharedDescriptor>& out,
                                   std::vector<TimedOut>& timeouts) {
  if (unsent_ == 0) return;
  std::size_t flight = window_flight();
  for (UnackedPacket& p : unacked_) {
    if (!p.unsent) continue;
    // In number order: one out of reach, or past the window, leaves every later one waiting too.
    if (!part_may_go(p, flight)) break;
    ++flight;
    p.unsent = false;
    --unsent_;
    p.sent_at = now;
    p.first_sent = now;
    p.heard_at_send = peer_heard_.value_or(now);
    out.push_back(p.descriptor);
    // A first transmission: no loss found, nothing for the caller to judge.
    timeouts.push_back(TimedOut{0, false, now, true});
  }
}

std::deque<ReliableStream::UnackedPacket>::const_iterator ReliableStream::find_held(const RetransmitDescriptor& held) const {
  return std::find_if(unacked_.begin(), unacked_.end(), [&](const UnackedPacket& p) { return p.descriptor.get() == &held; });
}

// (A packet recorded after another left after it: an instant shared is after it too.)
bool ReliableStream::marker_answered(const UnackedPacket& p) const {
  return p.awaits_marker && delivered_once_sent_ && *delivered_once_sent_ >= p.sent_at;
}

MonoInstant ReliableStream::previous_left(const UnackedPacket& p) {
  return p.retransmissions != 0 ? p.sent_before : left_at(p).value_or(p.sent_at);
}

bool ReliableStream::shown_missing(const RetransmitDescriptor& held) const {
  const auto it = find_held(held);
  return it != unacked_.end() && !it->shown_arrived && delivered_once_sent_ &&
         *delivered_once_sent_ >= previous_left(*it);
}

std::vector<SharedDescriptor> ReliableStream::take_answered_markers(std::uint64_t bytes) {
  std::vector<SharedDescriptor> out;
  if (!markers_out_) return out;
  const MonoInstant now = clock_->now();
  bool left = false;
  for (UnackedPacket& p : unacked_) {
    if (!p.awaits_marker) continue;
    // A packet sent once that left after the packet's latest turn (the marker of that turn, or
    // one after it) arrived while the packet did not: every transmission of it is missing. The
    // marker, a small packet, says nothing of whether the packet itself can cross. Only where
    // the peer's acknowledgement named all it has above the packet (it names the highest
    // ranges): one lower may have arrived unnamed, and a request for it will tell.
    const bool in_view = sacked_.size() < StreamAckRanges::kMaxRanges ||
                         p.descriptor->sequence >= sacked_.back().start;
    if (!p.shown_arrived && in_view && marker_answered(p) && packet_charge(*p.descriptor) > bytes) {
      out.push_back(p.descriptor);
      count_resend(p, now);
    } else {
      left = true;
    }
  }
  markers_out_ = left;
  return out;
}

std::deque<ReliableStream::UnackedPacket>::const_iterator ReliableStream::marker_for(const UnackedPacket& p) const {
  // One marker serves every packet whose earlier transmissions all left before it; resent, it
  // still does, as each copy of it left later than its first.
  for (auto it = unacked_.rbegin(); it != unacked_.rend(); ++it) {
    if (!it->marker) continue;
    if (it->first_sent < previous_left(p)) break;
    return std::prev(it.base());
  }
  return unacked_.end();
}

std::optional<std::uint64_t> ReliableStream::new_marker_span() const {
  if (unacked_.size() + claimed_ >= window_) return std::nullopt;
  const std::uint64_t base = std::max(peer_cumulative_, resumed_at_.value_or(0));
  const std::uint64_t used = next_after_sent_ > base ? next_after_sent_ - base : 0;
  // A receiver takes in a packet as far past its cumulative point as its window reaches, the
  // far end included: one number further than a full flight goes (can_send). That last place
  // is free for a marker while no run is being built (claimed), whose packets would go past it,
  // where the peer has taken packets as far as the flight goes: a peer of a smaller window
  // refuses it, and the packet it asks for would wait on its answer until given up. A peer
  // that told its reach has the flight end short of it, and takes the marker there.
  const std::uint64_t limit = span_limit();
  if (claimed_ != 0 ? used + claimed_ >= limit : used > limit) return std::nullopt;
  if (!told_reach_ && used == window_ && peer_reach_ + 1 < window_) return std::nullopt;
  return used + claimed_;
}

bool ReliableStream::new_marker_reaches() const {
  // Within the span the peer takes in, and within what the peer surely takes in past its
  // cumulative point.
  const auto span = new_marker_span();
  return span && *span <= peer_reach_;
}

bool ReliableStream::marker_out_of_reach(const RetransmitDescriptor& held) const {
  const auto found = find_held(held);
  if (found == unacked_.end() || found->shown_arrived) return false;
  return marker_for(*found) == unacked_.end() && !new_marker_reaches();
}

SharedDescriptor ReliableStream::marker_after(const RetransmitDescriptor& held,
                                              const std::function<std::uint64_t()>& next, bool& made) {
  made = false;
  const auto found = find_held(held);
  if (found == unacked_.end()) return nullptr;
  auto& packet = unacked_[static_cast<std::size_t>(found - unacked_.begin())];
  // A request showed it arrived (acknowledgements name only the highest ranges): nothing to ask.
  if (packet.shown_arrived) return nullptr;
  const MonoInstant now = clock_->now();
  if (const auto it = marker_for(packet); it != unacked_.end()) {
    auto& marker = unacked_[static_cast<std::size_t>(it - unacked_.begin())];
    packet.awaits_marker = true;
    markers_out_ = true;
    // It goes again with this turn: its own time-out starts over.
    if (marker.sent_at < now) count_resend(marker, now);
    return marker.descriptor;
  }
  // Past the peer's proven reach only within this side's window: a peer with a window as large
  // as this side's takes it in, and a caller that can cut the packet safely unasked does so
  // instead (marker_out_of_reach).
  if (!new_marker_span()) return nullptr;
  auto marker = std::make_shared<RetransmitDescriptor>();
  marker->sequence = next();
  marker->stream_id = held.stream_id;
  marker->flags = static_cast<std::uint8_t>(held.flags & ~kFlagPiece);
  marker->channel_hint = held.channel_hint;
  marker->origin_hash = held.origin_hash;
  next_after_sent_ = std::max(next_after_sent_, marker->sequence + 1);
  last_sent_ = marker;
  packet.awaits_marker = true;
  markers_out_ = true;
  unacked_.push_back(UnackedPacket{now, marker, 0, now, 0, peer_heard_.value_or(now)});
  unacked_.back().marker = true;
  made = true;
  return marker;
}

bool ReliableStream::would_receive(std::uint64_t s) const {
  const std::uint64_t n = next_expected_;
  if (s < n) return false;
  if (s == n) return true;
  if (s - n > far_limit()) return false;
  auto next = std::upper_bound(receive_ranges_.begin(), receive_ranges_.end(), s,
                               [](std::uint64_t v, const SeqRange& r) { return v < r.start; });
  if (next != receive_ranges_.begin()) {
    auto prev = std::prev(next);
    if (s < prev->end) return false;
    if (s == prev->end) return true;
  }
  if (next != receive_ranges_.end() && next->start == s + 1) return true;
  return receive_ranges_.size() < kMaxReceiveRanges;
}

bool ReliableStream::on_receive(std::uint64_t s) {
  const std::uint64_t n = next_expected_;
  if (s < n) return false;
  if (s == n) {
    next_expected_ = s + 1;
    if (!receive_ranges_.empty() && receive_ranges_.front().start == s + 1) {
      next_expected_ = receive_ranges_.front().end;
      receive_ranges_.pop_front();
    }
    return true;
  }
  if (s - n > far_limit()) {
    ++dropped_too_far_ahead_;
    return false;
  }
  // The first range starting above s; the one before it is the last starting at or below s.
  auto next = std::upper_bound(receive_ranges_.begin(), receive_ranges_.end(), s,
                               [](std::uint64_t v, const SeqRange& r) { return v < r.start; });
  if (next != receive_ranges_.begin()) {
    auto prev = std::prev(next);
    if (s < prev->end) return false;
    if (s == prev->end) {
      prev->end = s + 1;
      if (next != receive_ranges_.end() && next->start == s + 1) {
        prev->end = next->end;
        receive_ranges_.erase(next);
      }
      ++out_of_order_;
      return true;
    }
  }
  if (next != receive_ranges_.end() && next->start == s + 1) {
    next->start = s;
    ++out_of_order_;
    return true;
  }
  if (receive_ranges_.size() >= kMaxReceiveRanges) {
    ++dropped_too_many_ranges_;
    return false;
  }
  receive_ranges_.insert(next, SeqRange{s, s + 1});
  ++out_of_order_;
  return true;
}

std::optional<Nack> ReliableStream::build_nack() const {
  if (receive_ranges_.empty()) return std::nullopt;
  const std::uint64_t n = next_expected_;
  const std::uint64_t span_lo = n + 1;
  const std::uint64_t span_hi = n + kNackSpan;
  std::uint64_t received = 0;
  bool beyond = false;
  std::optional<std::uint64_t> highest;
  for (const SeqRange& r : receive_ranges_) {
    const std::uint64_t last = r.end - 1;
    if (last > span_hi || r.start > span_hi) beyond = true;
    const std::uint64_t lo = std::max(r.start, span_lo);
    const std::uint64_t hi = std::min(last, span_hi);
    if (lo > hi) continue;
    received |= bit_run(lo - span_lo, hi - span_lo);
    highest = std::max(highest.value_or(0), hi);
  }
  std::uint64_t mask = ~received;
  if (!beyond) {
    // Only numbers below the highest one received can be known to be missing.
    mask = highest ? (~received & bit_run(0, *highest - span_lo)) : 0;
  }
  return Nack{n, mask};
}

std::vector<SharedDescriptor> ReliableStream::on_nack(std::uint64_t base, std::uint64_t mask) {
  std::vector<TimedOut> lost;
  return on_nack(base, mask, lost);
}

std::vector<SharedDescriptor> ReliableStream::on_nack(std::uint64_t base, std::uint64_t mask,
                                                      std::vector<TimedOut>& lost) {
  std::vector<SharedDescriptor> resend;
  lost.clear();
  if (peer_heard_) note_peer_heard(clock_->now());
  if (broken_ || (resumed_at_ && base < *resumed_at_)) failed_ = true;
  // A request from below an earlier one is stale (it was overtaken on the way). One from the
  // same point is the receiver's newer view of the same gap: it may name losses found since,
  // and it names again what was resent already, which goes again only once that resend has
  // had a round trip to arrive.
  if (last_nack_base_ && *last_nack_base_ > base) return resend;
  last_nack_base_ = base;
  const MonoInstant now = clock_->now();
  const auto settle = repeat_after();
  const auto reorder = reorder_after();
  // What the request shows arrived: the numbers of its span below the highest one it names
  // as missing. The latest transmission among those still held tells, with what was
  // acknowledged before, whether a resend can have been overtaken by the request.
  if (mask != 0) {
    const unsigned top = 63u - static_cast<unsigned>(std::countl_zero(mask));
    for (UnackedPacket& p : unacked_) {
      const std::uint64_t s = p.descriptor->sequence;
      if (s <= base || s > base + 1 + top) continue;
      if ((mask & (std::uint64_t{1} << (s - base - 1))) == 0) {
        note_delivered(p);
        p.shown_arrived = true;
      }
    }
  }
  auto consider = [&](std::uint64_t seq) {
    if (in_any(sacked_, seq)) {
      if (nacks_for_acked_ != std::numeric_limits<std::uint64_t>::max()) ++nacks_for_acked_;
      return;
    }
    // Held packets are in send order, which is sequence order but for senders that raced
    // each other to record theirs: a look where the sequence should be, else a scan.
    auto it = std::lower_bound(unacked_.begin(), unacked_.end(), seq,
                               [](const UnackedPacket& p, std::uint64_t s) { return p.descriptor->sequence < s; });
    if (it == unacked_.end() || it->descriptor->sequence != seq) {
      it = std::find_if(unacked_.begin(), unacked_.end(),
                        [seq](const UnackedPacket& p) { return p.descriptor->sequence == seq; });
    }
    // A part not yet sent is asked for by no request the peer could make.
    if (it == unacked_.end() || it->unsent) return;
    // Every packet still held may be asked for: one is given up by time, not by count.
    // One whose turn sent a marker in its place is missing once the marker arrived: it goes now.
    const bool marked = marker_answered(*it);
    // Its latest turn sent only a marker, not yet known to have arrived: a request that left the
    // peer before it says nothing of the packet's resends, nor gives it up.
    if (it->awaits_marker && !marked) return;
    if (it->retransmissions != 0 && now - it->sent_at < settle && !marked) {
      it->named = true;
      return;
    }
    // A request leaves the peer only while the packet has not arrived there, so one that names
    // a packet out for less than a round trip may have crossed it on the way: the packet may
    // only be late, behind later ones on a path whose delay varies. It counts as lost (and is
    // resent, and halves the window) once it has been out a round trip and a reordering window
    // (a later request, which comes with the next grant or look, names it again if still
    // missing); a packet still waiting in a send queue is not lost at all.
    if (it->retransmissions == 0 && reorder.count() > 0) {
      const auto left = left_at(*it);
      if (!left) return;
      if (now - *left < reorder) {
        it->named = true;
        return;
      }
    }
    // Asked for again once its latest resend had time to arrive, it was lost again, as a
    // time-out would show. Requests that keep coming restart its timer with each resend, so
    // the time-out alone would never give up a packet the peer keeps asking for: past its age
    // it is given up here, once its latest resend had kGiveUpSettle to arrive. A request can
    // leave the peer before a resend reaches it, and after an outage the resends of every
    // stream arrive behind one another, later than the round trip measured before.
    note_loss(*it);
    if (past_give_up(*it, now) && !marked) {
      if (now - it->sent_at >= kGiveUpSettle) {
        give_up(it);
        ++given_up_after_resends_;
      }
      return;
    }
    // A packet resent already is lost again only once the peer has something that left after
    // that resend: a request that shows nothing later arrived may have left the peer before the
    // resend could reach it (a request that is handled late, behind a burst of resends, names
    // every resend still on its way). It goes again on such a request only once its resend had
    // a time-out's worth to arrive, for a resend lost with everything sent after it.
    if (it->retransmissions != 0 && !marked && !(delivered_sent_ && *delivered_sent_ > it->sent_at) &&
        now - it->sent_at < base_rto()) {
      it->named = true;
      return;
    }
    // Lost as surely as a time-out would find it: the requests that keep coming resend it
    // before its timer can run out, so its count goes on here. Not so a turn that sent only a
    // marker in its place, nor a piece its peer was seen to refuse for room (which asks for it
    // while it has none: only its time-outs are judged, against what crossed meanwhile).
    resend.push_back(it->descriptor);
    it->asked = it->retransmissions == 0;
    if (marked || it->refused_for_room) {
      count_resend(*it, now);
      lost.push_back(TimedOut{0, false, now, false});
    } else {
      lost.push_back(count_lost_resend(*it, now, backoff_));
    }
  };
  consider(base);
  for (unsigned i = 0; i < kNackSpan; ++i) {
    if (mask & (std::uint64_t{1} << i)) consider(base + 1 + i);
  }
  if (!resend.empty()) halve_for_requested_loss(base, resend.size());
  return resend;
}

void ReliableStream::halve_for_requested_loss(std::uint64_t lowest, std::size_t resent) {
  // One loss event per window: the losses of the packets sent before the first resend of an
  // event halve the window once.
  if (!recovery_until_ || lowest >= *recovery_until_) {
    recovery_until_ = next_after_sent_;
    undo_ = Undo{cwnd_, ssthresh_, 0, 0};
    cwnd_ = std::max(cwnd_ * 0.5, 2.0);
    ssthresh_ = cwnd_;
  }
  if (undo_) undo_->resent += resent;
}

std::vector<SharedDescriptor> ReliableStream::get_timed_out() {
  std::vector<TimedOut> timeouts;
  return get_timed_out(timeouts);
}

std::vector<SharedDescriptor> ReliableStream::get_timed_out(std::vector<TimedOut>& timeouts) {
  std::vector<SharedDescriptor> resend;
  timeouts.clear();
  const MonoInstant now = clock_->now();
  // Whether a resend now is a new time-out event, and the back-off it leaves. One doubling per
  // event: packets that time out one after another within the (backed-off) RTO double it once,
  // as one timer would. A first event since a round-trip sample doubles nothing: the RTO
  // followed the path a moment ago, and on a lossy path the next sample comes within a round
  // trip; only events with no sample between them (or before any sample) tell of a round trip
  // the RTO does not reach.
  const bool new_event = !backed_off_at_ || now - *backed_off_at_ >= timeout_with(0, backoff_);
  const auto backoff = static_cast<std::uint8_t>(
      new_event && !sampled_since_event_ ? std::min<unsigned>(backoff_ + 1u, kMaxBackoff) : backoff_);
  // Whether every packet that timed out had been named missing by a request, and the lowest.
  bool all_named = true;
  std::optional<std::uint64_t> lowest_named;
  // Whether only markers timed out: a marker lost tells nothing of the flight's congestion, and
  // backs nothing off.
  bool markers_only = true;
  for (auto it = unacked_.begin(); it != unacked_.end();) {
    if (it->unsent) {
      ++it;
      continue;
    }
    const auto from = timer_start(*it, now);
    if (from && now - *from > timeout_of(*it)) {
      note_loss(*it);
      if (past_give_up(*it, now)) {
        it = give_up(it);
        ++given_up_after_resends_;
        continue;
      }
      if (!it->marker) markers_only = false;
      if (it->named) {
        if (!lowest_named || it->descriptor->sequence < *lowest_named) lowest_named = it->descriptor->sequence;
        it->asked = it->retransmissions == 0;
      } else {
        all_named = false;
      }
      resend.push_back(it->descriptor);
      timeouts.push_back(count_lost_resend(*it, now, backoff));
    }
    ++it;
  }
  // The parts of cut packets that may go now (the peer's cumulative point brought them within
  // reach, and the window has room) go with the resends; they tell nothing of the flight's
  // losses.
  if (markers_only) {
    take_in_reach(now, resend, timeouts);
    return resend;
  }
  if (!resend.empty() && all_named) {
    halve_for_requested_loss(*lowest_named, resend.size());
  } else if (!resend.empty()) {
    undo_.reset();
    timed_out_ = true;
    recovery_until_ = next_after_sent_;
    ssthresh_ = std::max(cwnd_ * 0.5, 2.0);
    cwnd_ = 2.0;
    if (new_event) {
      backoff_ = backoff;
      sampled_since_event_ = false;
      backed_off_at_ = now;
    }
  }
  take_in_reach(now, resend, timeouts);
  return resend;
}

std::chrono::nanoseconds ReliableStream::give_up_age(const UnackedPacket& p) noexcept {
  return (p.descriptor->flags & kFlagPiece) != 0 ? kGiveUpPiece : kGiveUpAfter;
}

bool ReliableStream::past_give_up(const UnackedPacket& p, MonoInstant now) const {
  if (p.retransmissions < kMaxRetransmissions) return false;
  const bool carried_long = p.carried_from && now - *p.carried_from >= give_up_age(p) && carried(p);
  return carried_long || now - p.first_sent >= std::max(kGiveUpUnheard, give_up_age(p));
}

void ReliableStream::note_loss(UnackedPacket& p) const {
  if (carried(p)) {
    if (!p.carried_from) p.carried_from = p.sent_at;
  } else if (peer_heard_ && p.sent_at - p.heard_at_send > kHeardBeforeSend) {
    p.carried_from.reset();  // it left into an outage: the count starts again after it
  }
}

bool ReliableStream::carried(const UnackedPacket& p) const {
  if (p.awaits_marker) return false;
  return !peer_heard_ || (*peer_heard_ > p.sent_at && p.sent_at - p.heard_at_send <= kHeardBeforeSend);
}

SharedDescriptor ReliableStream::answer_probe() const {
  if (unacked_.empty()) return nullptr;
  // The last sequence below the cumulative point; while there is none (the stream's first
  // packets are the ones held, as when only a small packet after large ones crossed), one the
  // peer acknowledged in a range. Any sequence the peer ever acknowledged stays received there.
  std::optional<std::uint64_t> sequence;
  if (peer_cumulative_ != 0) {
    sequence = peer_cumulative_ - 1;
  } else if (!sacked_.empty() && sacked_.front().start < sacked_.front().end) {
    sequence = sacked_.front().start;
  }
  if (!sequence) return nullptr;
  const RetransmitDescriptor& held = *unacked_.front().descriptor;
  auto probe = std::make_shared<RetransmitDescriptor>();
  probe->sequence = *sequence;
  probe->stream_id = held.stream_id;
  probe->flags = static_cast<std::uint8_t>(held.flags & ~kFlagPiece);
  probe->channel_hint = held.channel_hint;
  probe->origin_hash = held.origin_hash;
  return probe;
}

void ReliableStream::note_peer_reach(std::uint64_t reach) {
  // Every receiver takes in as far as the floor; a peer's own window is at most kMaxWindow.
  told_reach_ = std::clamp(reach, kPeerReachFloor, kMaxWindow);
  peer_reach_ = std::max(peer_reach_, *told_reach_);
}

void ReliableStream::note_peer_heard(MonoInstant at) {
  if (!peer_heard_ || at > *peer_heard_) peer_heard_ = at;
}

std::deque<ReliableStream::UnackedPacket>::iterator ReliableStream::give_up(std::deque<UnackedPacket>::iterator it) {
  given_up_bytes_ += packet_charge(*it->descriptor);
  if (it->unsent) --unsent_;
  failed_ = true;
  broken_ = true;
  return unacked_.erase(it);
}

std::size_t ReliableStream::give_up_all() {
  const std::size_t held = unacked_.size();
  for (auto it = unacked_.begin(); it != unacked_.end();) it = give_up(it);
  return held;
}

std::chrono::nanoseconds ReliableStream::repeat_after() const {
  if (!srtt_) return base_rto();
  return std::clamp<std::chrono::nanoseconds>(*srtt_ + reorder_window(), std::min(kMinRepeat, rto_), rto_);
}

std::chrono::nanoseconds ReliableStream::reorder_window() const {
  if (!srtt_ || !reordering_seen_) return std::chrono::nanoseconds(0);
  return std::min<std::chrono::nanoseconds>(*srtt_ / kReorderShare, 3 * rttvar_);
}

std::chrono::nanoseconds ReliableStream::reorder_after() const {
  if (!srtt_ || !reordering_seen_) return std::chrono::nanoseconds(0);
  return std::min<std::chrono::nanoseconds>(*srtt_ + reorder_window(), rto_);
}

std::chrono::nanoseconds ReliableStream::timeout_of(const UnackedPacket& p, std::uint8_t backoff) const {
  // A marker is small, and the answers to it show that the path carries small packets: the
  // stream's back-off (the time-outs of the large packets it asks for) is not its own. Lost, or
  // its answer lost, it goes again at the stream's pace, not seconds later.
  if (p.marker) return timeout_with(p.retransmissions, 0);
  const auto t = timeout_with(p.retransmissions, backoff);
  return p.refused_for_room ? std::min<std::chrono::nanoseconds>(t, kRoomRetry) : t;
}

void ReliableStream::note_refused_for_room(std::uint64_t sequence) {
  for (UnackedPacket& p : unacked_) {
    if (p.descriptor->sequence != sequence || (p.descriptor->flags & kFlagPiece) == 0) continue;
    p.refused_for_room = true;
    p.timeouts = 0;
  }
}

std::chrono::nanoseconds ReliableStream::timeout_with(std::uint8_t retransmissions, std::uint8_t backoff) const {
  // kMaxRto is reached from the smallest RTO (10 ms) after 8 doublings.
  const unsigned doublings = std::min<unsigned>(std::max(retransmissions, backoff), kMaxBackoff);
  return std::min<std::chrono::nanoseconds>(base_rto() * (std::int64_t{1} << doublings), kMaxRto);
}

bool ReliableStream::heard_before_latest(const UnackedPacket& p) const {
  // A resend counts the peer as heard before it left when the peer was heard after the
  // transmission before it (the probe that went with that one was answered, say); through an
  // outage nothing is, however long the resends wait between them.
  return !peer_heard_ || (p.retransmissions > 0 ? p.heard_at_send > p.sent_before
                                                : p.sent_at - p.heard_at_send <= kHeardBeforeSend);
}

TimedOut ReliableStream::count_lost_resend(UnackedPacket& p, MonoInstant now, std::uint8_t backoff) const {
  const MonoInstant previous_send = left_at(p).value_or(p.sent_at);
  const bool heard_before_send = heard_before_latest(p);
  count_resend(p, now);
  if (p.timeouts != std::numeric_limits<std::uint8_t>::max()) ++p.timeouts;
  std::copy_backward(p.lost_left.begin(), p.lost_left.end() - 1, p.lost_left.end());
  p.lost_left.front() = previous_send;
  // Its last try when its next time-out would end past the give-up point.
  const bool last = p.retransmissions >= kMaxRetransmissions && p.carried_from &&
                    now + timeout_of(p, backoff) - *p.carried_from >= give_up_age(p);
  return TimedOut{p.timeouts, last, previous_send, heard_before_send, p.lost_left};
}

void ReliableStream::count_resend(UnackedPacket& p, MonoInstant now) const {
  if (p.retransmissions != std::numeric_limits<std::uint8_t>::max()) ++p.retransmissions;
  p.sent_before = p.sent_at;
  p.sent_at = now;
  p.heard_at_send = peer_heard_.value_or(now);
  p.awaits_marker = false;
  p.named = false;
  p.uncut = false;
}

std::optional<ResumePoint> ReliableStream::resume() {
  std::uint64_t from = next_after_sent_;
  for (const UnackedPacket& p : unacked_) from = std::min(from, p.descriptor->sequence);
  from = std::max(from, resumed_at_.value_or(0));
  resumed_at_ = from;
  broken_ = false;
  const ResumePoint point{from, given_up_bytes_};
  given_up_bytes_ = 0;
  return point;
}

void ReliableStream::skip_to(std::uint64_t sequence) {
  if (sequence <= next_expected_) return;
  next_expected_ = sequence;
  // Ranges are disjoint and never adjacent: at most the first one left can reach past the point.
  while (!receive_ranges_.empty() && receive_ranges_.front().start <= next_expected_) {
    next_expected_ = std::max(next_expected_, receive_ranges_.front().end);
    receive_ranges_.pop_front();
  }
}

bool ReliableStream::take_failed() {
  const bool f = failed_;
  failed_ = false;
  return f;
}

std::optional<MonoInstant> ReliableStream::timer_start(const UnackedPacket& p, MonoInstant now) const {
  auto from = left_at(p);
  // A packet still in the send queue has not been lost; only a queue that stopped draining
  // for as long as the longest time-out has it counted from when it was queued.
  if (!from) return now - p.sent_at > kMaxRto ? std::optional(p.sent_at) : std::nullopt;
  // While the peer's cumulative acknowledgement keeps moving, what waits behind it waits in
  // the path's queues, not lost: the timer runs from the latest move (a loss among them shows
  // as a gap, which the peer asks for).
  if (last_progress_ && *last_progress_ > *from) from = last_progress_;
  return from;
}

std::optional<MonoInstant> ReliableStream::quiet_since() const {
  const auto newest = left_at(unacked_.back());
  if (!newest) return std::nullopt;
  return last_acked_at_ ? std::max(*newest, *last_acked_at_) : *newest;
}

bool ReliableStream::probed_since(MonoInstant quiet_from) const {
  return tail_probed_at_ && *tail_probed_at_ >= quiet_from;
}

std::optional<MonoInstant> ReliableStream::tail_probe_due(MonoInstant now) const {
  // None while time-outs recover the flight: their resends and back-off run their course; nor
  // while the newest held is a part not yet sent, which goes once the front moves.
  if (unacked_.empty() || !srtt_ || timed_out_ || unacked_.back().unsent) return std::nullopt;
  const auto quiet = std::max<std::chrono::nanoseconds>(2 * *srtt_, kTailProbeMin);
  const auto quiet_from = quiet_since();
  if (!quiet_from) return now + quiet;  // not before it left, and a quiet spell after
  if (probed_since(*quiet_from)) {
    // Probed this spell: once more after twice the wait, should the probe or its answer be lost.
    if (tail_probes_ >= kTailProbes) return std::nullopt;
    return *tail_probed_at_ + 2 * quiet;
  }
  return *quiet_from + quiet;
}

SharedDescriptor ReliableStream::tail_probe() {
  const MonoInstant now = clock_->now();
  const auto due = tail_probe_due(now);
  if (!due || now < *due) return nullptr;
  tail_probes_ = probed_since(*quiet_since()) ? tail_probes_ + 1 : 1;  // due: the newest has left
  UnackedPacket& newest = unacked_.back();
  count_resend(newest, now);
  tail_probed_at_ = now;
  return newest.descriptor;
}

void ReliableStream::note_acknowledged(MonoInstant now) {
  last_acked_at_ = now;
  timed_out_ = false;
}

std::optional<MonoInstant> ReliableStream::next_due() const {
  const MonoInstant now = clock_->now();
  std::optional<MonoInstant> due = tail_probe_due(now);
  bool unsent_seen = false;
  for (const UnackedPacket& p : unacked_) {
    if (p.unsent) {
      // The first unsent part stops take_in_reach: only it tells whether any goes.
      if (!unsent_seen && part_may_go(p, window_flight())) return now;
      unsent_seen = true;
      continue;
    }
    const auto from = timer_start(p, now);
    // One still queued times out no sooner than its time-out after now, by which it has
    // mostly left; or once queued for kMaxRto.
    const MonoInstant at = from ? *from + timeout_of(p) : std::min(now + timeout_of(p), p.sent_at + kMaxRto);
    if (!due || at < *due) due = at;
  }
  return due;
}

std::optional<MonoInstant> ReliableStream::left_at(const UnackedPacket& p) {
  if (p.retransmissions != 0 || !p.descriptor->departure) return p.sent_at;
  return p.descriptor->departure->left_at();
}

std::optional<std::chrono::nanoseconds> ReliableStream::sample_of(const UnackedPacket& p, MonoInstant now) const {
  if (p.retransmissions != 0) return std::nullopt;  // Karn's rule: ambiguous samples are skipped
  // Acknowledged before its departure was marked (the mark races the reply): it left at the
  // earliest when it was recorded.
  const MonoInstant from = left_at(p).value_or(p.sent_at);
  return now > from ? std::chrono::duration_cast<std::chrono::nanoseconds>(now - from) : std::chrono::nanoseconds(0);
}

void ReliableStream::on_ack(std::uint64_t a) {
  const MonoInstant now = clock_->now();
  if (peer_heard_) note_peer_heard(now);
  std::optional<std::chrono::nanoseconds> sample;
  std::size_t removed = 0;
  auto take = [&](const UnackedPacket& p) {
    if (p.unsent) --unsent_;  // (acknowledged past: the peer moved on, as on a resume)
    if (auto s = sample_of(p, now)) sample = s;
    note_if_spurious(p, now);
    note_delivered(p);
    ++removed;
  };
  while (!unacked_.empty() && unacked_.front().descriptor->sequence < a) {
    take(unacked_.front());
    unacked_.pop_front();
  }
  if (removed > 0) last_progress_ = now;
  peer_cumulative_ = std::max(peer_cumulative_, a);
  // Retransmissions may leave older sequences behind a newer front; look a little further.
  std::size_t scan = std::min(kAckScanDepth, unacked_.size());
  for (auto it = unacked_.begin(); scan > 0; --scan) {
    if (it->descriptor->sequence < a) {
      take(*it);
      it = unacked_.erase(it);
    } else {
      ++it;
    }
  }
  if (removed > 0) note_acknowledged(now);
  if (sample) update_rto(*sample, now);
  for (std::size_t i = 0; i < removed; ++i) grow_cwnd_once();
  undo_if_spurious();
  if (last_nack_base_ && *last_nack_base_ < a) last_nack_base_.reset();
}

void ReliableStream::on_ack_ranges(std::uint64_t a, std::span<const SeqRange> ranges) {
  on_ack(a);
  if (ranges.empty()) return;
  sacked_.assign(ranges.begin(), ranges.end());
  // The peer took in the top of each range while its cumulative point was at `a` or below.
  for (const SeqRange& r : ranges) {
    if (r.end > a + 1) peer_reach_ = std::clamp(r.end - 1 - a, peer_reach_, kMaxWindow);
  }
  const MonoInstant now = clock_->now();
  std::optional<std::chrono::nanoseconds> sample;
  std::size_t removed = 0;
  for (auto it = unacked_.begin(); it != unacked_.end();) {
    if (in_any(ranges, it->descriptor->sequence)) {
      if (it->unsent) --unsent_;
      if (auto s = sample_of(*it, now)) sample = s;
      note_if_spurious(*it, now);
      note_delivered(*it);
      ++removed;
      it = unacked_.erase(it);
    } else {
      ++it;
    }
  }
  if (removed > 0) note_acknowledged(now);
  if (sample) update_rto(*sample, now);
  const auto cap = static_cast<std::size_t>(std::max(std::ceil(cwnd_), 1.0));
  for (std::size_t i = 0; i < std::min(removed, cap); ++i) grow_cwnd_once();
  undo_if_spurious();
}

void ReliableStream::note_delivered(const UnackedPacket& p) {
  const MonoInstant sent = left_at(p).value_or(p.sent_at);
  if (!delivered_sent_ || sent > *delivered_sent_) delivered_sent_ = sent;
  const std::uint64_t charge = packet_charge(*p.descriptor);
  largest_delivered_ = std::max(largest_delivered_, charge);
  if (p.retransmissions == 0) {
    delivered_sizes_.note(charge, sent);
    if (!delivered_once_sent_ || sent > *delivered_once_sent_) delivered_once_sent_ = sent;
  } else if (p.marker && (!delivered_once_sent_ || p.first_sent > *delivered_once_sent_)) {
    // Whichever copy of a marker arrived left after its first: it tells as much as one sent once.
    delivered_once_sent_ = p.first_sent;
  }
}

void ReliableStream::note_if_spurious(const UnackedPacket& p, MonoInstant now) {
  // Resent once on request, and acknowledged sooner after that resend than half the least round
  // trip measured: the acknowledgement is of the first copy, which was late, not lost.
  if (!min_rtt_ || !p.asked || p.retransmissions != 1 || now - p.sent_at >= *min_rtt_ / 2) return;
  reordering_seen_ = true;
  if (undo_) ++undo_->spurious;
}

void ReliableStream::undo_if_spurious() {
  if (!undo_ || undo_->resent == 0 || undo_->spurious < undo_->resent) return;
  cwnd_ = std::min(std::max(cwnd_, undo_->cwnd), static_cast<double>(window_));
  ssthresh_ = undo_->ssthresh;
  recovery_until_.reset();
  undo_.reset();
}

std::vector<SeqRange> ReliableStream::build_ack_ranges(std::size_t max_count) const {
  std::vector<SeqRange> out;
  for (auto it = receive_ranges_.rbegin(); it != receive_ranges_.rend() && out.size() < max_count; ++it) {
    out.push_back(*it);
  }
  return out;
}

bool ReliableStream::can_send() const {
  // The peer takes packets at most a window past its cumulative point (as far as it told,
  // where it did): packets it acknowledged in ranges above a gap still count, or the next ones
  // would land where it drops them. A resume moves the point past what was given up. Room
  // claimed for a run counts as sent.
  const std::uint64_t base = std::max(peer_cumulative_, resumed_at_.value_or(0));
  const std::uint64_t span = (next_after_sent_ > base ? next_after_sent_ - base : 0) + claimed_;
  const std::uint64_t unacked = unacked_.size() + claimed_;
  return span < span_limit() && unacked < window_ && cwnd_ > static_cast<double>(unacked);
}

std::size_t ReliableStream::send_room() const {
  // The same three bounds as can_send, as counts: each packet sent adds one to the span and to
  // the unacknowledged, and may go while the congestion window is above the unacknowledged.
  const std::uint64_t base = std::max(peer_cumulative_, resumed_at_.value_or(0));
  const std::uint64_t span = (next_after_sent_ > base ? next_after_sent_ - base : 0) + claimed_;
  const std::uint64_t unacked = unacked_.size() + claimed_;
  const std::uint64_t limit = span_limit();
  if (span >= limit || unacked >= window_ || cwnd_ <= static_cast<double>(unacked)) return 0;
  const auto by_cwnd = static_cast<std::uint64_t>(std::ceil(cwnd_ - static_cast<double>(unacked)));
  return static_cast<std::size_t>(std::min({limit - span, window_ - unacked, by_cwnd}));
}

std::size_t ReliableStream::claim_room(std::size_t most) {
  const std::size_t room = std::min(most, send_room());
  claimed_ += room;
  return room;
}

void ReliableStream::release_room(std::size_t count) { claimed_ -= std::min<std::uint64_t>(count, claimed_); }

void ReliableStream::grow_cwnd_once() {
  if (ssthresh_ > cwnd_) {
    cwnd_ += 1.0;
  } else {
    cwnd_ += 1.0 / cwnd_;
  }
  cwnd_ = std::min(cwnd_, static_cast<double>(window_));
}

std::chrono::nanoseconds ReliableStream::base_rto() const noexcept {
  if (srtt_ || !round_trip_) return rto_;
  const auto known = round_trip_->estimate();
  if (!known) return rto_;
  return std::clamp<std::chrono::nanoseconds>(3 * *known, kMinRto, kInitialRto);
}

void ReliableStream::update_rto(std::chrono::nanoseconds r, MonoInstant now) {
  if (round_trip_) round_trip_->sample(r, now);
  backoff_ = 0;
  backed_off_at_.reset();
  sampled_since_event_ = true;
  min_rtt_ = min_rtt_ ? std::min(*min_rtt_, r) : r;
  if (!srtt_) {
    srtt_ = r;
    rttvar_ = r / 2;
  } else {
    const auto diff = *srtt_ > r ? *srtt_ - r : r - *srtt_;
    rttvar_ = (3 * rttvar_ + diff) / 4;
    srtt_ = (7 * *srtt_ + r) / 8;
  }
  rto_ = std::clamp(*srtt_ + 4 * rttvar_, std::chrono::nanoseconds(kMinRto), std::chrono::nanoseconds(kMaxRto));
}

}  // namespace vyx::transport
