#include "transport/refit.h"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <optional>

#include "core/endian.h"
#include "transport/header.h"
#include "transport/pieces.h"
#include "transport/session.h"

namespace vyx::transport {

namespace {

// Cuts the piece `piece` (header and data) into pieces of at most `piece_data` bytes of data.
void cut_piece(ByteView piece, std::size_t piece_data, std::vector<SharedBytes>& out) {
  const auto [id, total, offset] = read_piece_header(piece.data());
  const ByteView data = piece.subspan(PIECE_HEADER_SIZE);
  for (std::size_t at = 0; at < data.size(); at += piece_data) {
    const std::size_t n = std::min(piece_data, data.size() - at);
    SharedBytes::Block block = std::make_shared_for_overwrite<std::uint8_t[]>(PIECE_HEADER_SIZE + n);
    std::uint8_t* p = block.get();
    core::store_le<std::uint32_t>(p + piece_offset::kMessageId, id);
    core::store_le<std::uint32_t>(p + piece_offset::kTotalLen, total);
    core::store_le<std::uint32_t>(p + piece_offset::kOffset, static_cast<std::uint32_t>(offset + at));
    std::memcpy(p + PIECE_HEADER_SIZE, data.data() + at, n);
    out.emplace_back(std::move(block), 0, PIECE_HEADER_SIZE + n);
  }
}

// A packet too large for the path that finds no room to be cut this turn: it is cut at its
// next, and meanwhile cannot arrive, so the window does not count it as flying.
std::vector<SharedDescriptor> left_whole(StreamState& stream, const RetransmitDescriptor& held) {
  stream.with_reliability([&](ReliabilityMode& m) { m.left_uncut(held); });
  return {};
}

struct Owned {
  std::shared_ptr<const void> first;
  std::vector<SharedBytes> pieces;
};

}  // namespace

SharedDescriptor hold_marker(StreamState& stream, const RetransmitDescriptor& held) {
  bool made = false;
  auto marker = stream.with_reliability(
      [&](ReliabilityMode& m) { return m.marker_after(held, [&] { return stream.take_tx_seq(); }, made); });
  if (made) stream.charge_extra(packet_charge(*marker));
  return marker;
}

std::vector<SharedDescriptor> fit_held_packet(VyxSession& session, StreamState& stream, const SharedDescriptor& held) {
  if (packet_charge(*held) <= session.max_packet()) return {held};
  // Cut, its parts after the first go under new numbers, which a receiver that has the packet
  // takes as new: a resend on time-out may be of a packet that arrived, its answer on the way.
  // Until the peer shows it missing, a marker goes in its place and asks. A packet of one event
  // is cut into nothing but pieces: of a new message whose head keeps the packet's number, which
  // a receiver that has the packet drops as a repeat, so that the message never completes; or,
  // a piece, of its own message, where a copy that arrived and the parts overlap. Either way the
  // cut brings nothing twice, and such a packet goes cut unasked where no marker the peer takes
  // in can go (a peer opened with a smaller window refuses one that far past its cumulative
  // point, which the packet holds back).
  const bool ask = stream.with_reliability([&](ReliabilityMode& m) {
    return !m.shown_missing(*held) && (held->events.size() != 1 || !m.marker_out_of_reach(*held));
  });
  if (ask) {
    auto marker = hold_marker(stream, *held);
    if (!marker) return left_whole(stream, *held);
    return {marker};
  }
  const std::size_t max_event = session.max_event();
  const std::size_t max_payload = session.max_payload();
  const bool was_piece = (held->flags & kFlagPiece) != 0;
  const auto plain_flags = static_cast<std::uint8_t>(held->flags & ~kFlagPiece);

  auto owned = std::make_shared<Owned>();
  owned->first = held->owner;
  std::vector<std::shared_ptr<RetransmitDescriptor>> cut;
  auto packet = [&](std::uint8_t flags) {
    auto d = std::make_shared<RetransmitDescriptor>();
    d->owner = owned;
    d->stream_id = held->stream_id;
    d->flags = flags;
    d->channel_hint = held->channel_hint;
    d->origin_hash = held->origin_hash;
    cut.push_back(d);
    return d;
  };
  // Whole events packed as they come; each piece a packet of its own.
  std::shared_ptr<RetransmitDescriptor> open;
  std::size_t open_bytes = 0;
  for (const ByteView e : held->events) {
    const bool piece = was_piece || needs_pieces(e.size(), max_event);
    if (!piece) {
      if (!open || open_bytes + e.size() + 4 > max_payload) {
        open = packet(plain_flags);
        open_bytes = 0;
      }
      open->events.push_back(e);
      open_bytes += e.size() + 4;
      continue;
    }
    open.reset();
    const std::size_t from = owned->pieces.size();
    if (was_piece) {
      if (e.size() <= max_event) {
        packet(held->flags)->events.push_back(e);
        continue;
      }
      cut_piece(e, session.max_piece_data(), owned->pieces);
    } else {
      for (auto& p : cut_into_pieces(e, session.next_piece_message_id(), session.max_piece_data())) {
        owned->pieces.push_back(std::move(p));
      }
    }
    for (std::size_t i = from; i < owned->pieces.size(); ++i) {
      packet(static_cast<std::uint8_t>(plain_flags | kFlagPiece))->events.push_back(owned->pieces[i].view());
    }
  }
  // (The views into the pieces point at their blocks, which the vector only moves handles of.)
  const std::uint64_t before = packet_charge(*held);
  const std::size_t going = stream.with_reliability([&](ReliabilityMode& m) {
    return m.replace_held(*held, cut, [&] { return stream.take_tx_seq(); });
  });
  if (going == 0) return left_whole(stream, *held);
  std::uint64_t after = 0;
  for (const auto& d : cut) after += packet_charge(*d);
  if (after > before) stream.charge_extra(after - before);
  // The parts past the peer's reach are held, and go out with the stream's resends once the
  // front moves.
  return {cut.begin(), cut.begin() + static_cast<std::ptrdiff_t>(going)};
}

static_assert(TimedOut::kLossesKept >= PathWatch::kTimeoutsToFall, "a fall needs that many losses told apart");

std::vector<SharedDescriptor> resend_on_request(VyxSession& session, StreamState& stream, std::uint64_t base,
                                                std::uint64_t mask) {
  std::vector<TimedOut> lost;
  const auto due = stream.with_reliability([&](ReliabilityMode& m) { return m.on_nack(base, mask, lost); });
  std::optional<DeliveredSizes> delivered;  // of every stream of the session, once needed
  for (std::size_t i = 0; i < due.size(); ++i) {
    const TimedOut& t = lost[i];
    const auto bytes = packet_charge(*due[i]);
    if (t.timeouts == 0 || !session.probes_after_timeout(bytes)) continue;
    if (!delivered) {
      delivered.emplace();
      session.for_each_stream([&](std::uint64_t, const std::shared_ptr<StreamState>& s) {
        s->with_reliability([&](ReliabilityMode& m) { delivered->merge(m.delivered_sizes()); });
      });
    }
    // Only the losses since the latest packet as large crossed count: on a lossy path one packet
    // lost a few times over, while others as large crossed between its tries, is no black hole.
    const unsigned losses = t.losses_since(delivered->latest_at_least(bytes));
    if (losses == 0) continue;
    (void)session.note_timeout(losses, bytes, t.last_try, t.heard_before_send);
  }
  std::vector<SharedDescriptor> out;
  for (const auto& d : due) {
    auto fitted = fit_held_packet(session, stream, d);
    out.insert(out.end(), std::make_move_iterator(fitted.begin()), std::make_move_iterator(fitted.end()));
  }
  return out;
}

}  // namespace vyx::transport
