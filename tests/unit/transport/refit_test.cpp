// A held packet cut to a path that shrank, and a receiver that hands its stream on in sequence
// order: what was sent in order is delivered in order, and a message that never completes
// holds nothing back past the wait's bound.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "core/endian.h"
#include "transport/header.h"
#include "transport/pieces.h"
#include "transport/refit.h"
#include "transport/reliable_stream.h"
#include "transport/session.h"
#include "transport/stream_state.h"

namespace vyx::transport {
namespace {

constexpr std::uint64_t kStream = 4;
constexpr std::uint64_t kBound = 1000;  // the receiver's wait bound, in its clock's nanoseconds

// An event of `size` bytes that starts with its index.
Bytes indexed_event(std::uint32_t index, std::size_t size) {
  Bytes e(size, 0x5a);
  core::store_le<std::uint32_t>(e.data(), index);
  return e;
}

// The sending side: a session whose peer takes pieces, one reliable stream, and the packets it
// holds (each a descriptor of events, as the send path records them).
struct CutSender {
  std::shared_ptr<VyxSession> session;
  std::shared_ptr<StreamState> stream;
  std::vector<Bytes> store;  // keeps the events the descriptors view
  CutSender() {
    SessionKeys k;
    k.session_id = 9;
    k.peer_takes_pieces = true;
    session = *VyxSession::create(k, SocketAddress::v4(0x0a000002, 9000), 1, false);
    stream = session->get_or_create_stream_for_packet(kStream, true);
    store.reserve(256);
  }
  SharedDescriptor send(std::vector<Bytes> events, std::uint8_t flags = kFlagReliable) {
    auto d = std::make_shared<RetransmitDescriptor>();
    for (auto& e : events) {
      store.push_back(std::move(e));
      d->events.push_back(store.back());
    }
    d->sequence = stream->take_tx_seq();
    d->stream_id = kStream;
    d->flags = flags;
    stream->with_reliability([&](ReliabilityMode& m) { return m.on_send(d); });
    return d;
  }
  // The peer acknowledges `d` (sent after a held packet: it shows the held one missing).
  void arrived(const SharedDescriptor& d) {
    stream->with_reliability([&](ReliabilityMode& m) {
      const SeqRange got{d->sequence, d->sequence + 1};
      m.on_ack_ranges(0, std::span<const SeqRange>(&got, 1));
    });
  }
};

// The receiving side, as the node's intake takes a reliable stream: a piece goes through the
// session's assembly first (only in a packet the stream would take: a repeat is not kept), then
// every packet through the order rule, or, for a stream whose events are taken as they come
// (log replication), through the plain receive rule.
struct OrderedReceiver {
  std::shared_ptr<StreamState> stream = StreamState::new_full_with_epoch(true, 1, 65536, 1);
  PieceAssembly assembly{std::make_shared<PieceBudget>()};
  std::vector<std::uint32_t> delivered;  // event indices, in the order handed on
  std::uint64_t now = 0;
  bool ordered = true;

  void take(const RetransmitDescriptor& d) {
    StreamState::OrderedPacket p;
    p.sequence = d.sequence;
    std::vector<ByteView> events(d.events.begin(), d.events.end());
    PieceAssembly::Result r;  // a whole message, viewed below
    if ((d.flags & kFlagPiece) != 0) {
      ASSERT_EQ(d.events.size(), 1u);
      if (stream->with_reliability([&](ReliabilityMode& m) { return m.would_receive(d.sequence); })) {
        r = assembly.add(kStream, d.events.front(), MonoInstant{}, d.sequence);
      }
      p.piece = r.place;
      events.clear();
      if (r.outcome == PieceAssembly::Outcome::kComplete) events.push_back(r.framed.view().subspan(4));
    }
    Bytes plain;
    for (const ByteView e : events) {
      const std::size_t at = plain.size();
      plain.resize(at + 4 + e.size());
      core::store_le<std::uint32_t>(plain.data() + at, static_cast<std::uint32_t>(e.size()));
      std::memcpy(plain.data() + at + 4, e.data(), e.size());
    }
    p.plaintext = SharedBytes::copy_of(plain);
    p.event_count = static_cast<std::uint16_t>(events.size());
    auto hand_on = [&](const StreamState::OrderedPacket& q) {
      for (const auto& f : EventFrame::read_events(q.plaintext, q.event_count)) {
        delivered.push_back(core::load_le<std::uint32_t>(f.data()));
      }
    };
    if (!ordered) {
      if (stream->accept_received(p.sequence, 100).deliver) hand_on(p);
      return;
    }
    (void)stream->accept_in_order(std::move(p), 100, now, kBound, hand_on);
  }
};

std::vector<std::uint32_t> indices_below(std::uint32_t n) {
  std::vector<std::uint32_t> v(n);
  for (std::uint32_t i = 0; i < n; ++i) v[i] = i;
  return v;
}

// The held packets the path no longer takes: one large event, and several events that fit
// one by one but not together.
TEST(Refit, ACutPacketKeepsItsPlaceAmongThePacketsSentAfterIt) {
  struct Case {
    const char* name;
    std::vector<std::size_t> held;  // the sizes of the held packet's events
    bool whole_order;               // whether every event keeps the sender's order
  } cases[] = {
      {"one event in pieces", {7000}, true},
      {"a piece cut smaller", {0}, true},  // (the held packet is itself a piece: see below)
      {"several events", {900, 900, 900, 900}, false},
  };
  for (const auto& c : cases) {
    CutSender tx;
    OrderedReceiver rx;
    std::vector<SharedDescriptor> sent;
    sent.push_back(tx.send({indexed_event(0, 100)}));
    std::uint32_t next_index = 1;
    SharedDescriptor held;
    std::vector<std::uint32_t> held_indices;
    if (c.held.front() == 0) {
      // A message of two pieces of the full size; its second piece is the one held.
      const Bytes big = indexed_event(next_index++, 2 * MAX_PIECE_DATA - 100);
      held_indices.push_back(next_index - 1);
      auto pieces = cut_into_pieces(big, 77);
      for (std::size_t i = 0; i < pieces.size(); ++i) {
        auto d = tx.send({Bytes(pieces[i].view().begin(), pieces[i].view().end())}, kFlagReliable | kFlagPiece);
        if (i == 0) {
          sent.push_back(d);
        } else {
          held = d;
        }
      }
    } else {
      std::vector<Bytes> events;
      for (const std::size_t size : c.held) {
        held_indices.push_back(next_index);
        events.push_back(indexed_event(next_index++, size));
      }
      held = tx.send(std::move(events));
    }
    for (int i = 0; i < 3; ++i) sent.push_back(tx.send({indexed_event(next_index++, 100)}));
    tx.arrived(sent.back());

    tx.session->fit_packets_to(1200);
    const auto parts = fit_held_packet(*tx.session, *tx.stream, held);
    ASSERT_GT(parts.size(), 1u) << c.name;
    EXPECT_EQ(parts.front()->sequence, held->sequence) << c.name;
    for (std::size_t i = 1; i < parts.size(); ++i) {
      EXPECT_EQ(parts[i]->sequence, held->sequence + 3 + i) << c.name << ": the stream's next numbers";
    }
    for (const auto& p : parts) EXPECT_LE(packet_charge(*p), tx.session->max_packet()) << c.name;
    // The stream now holds the parts in the place of the held packet.
    EXPECT_EQ(tx.stream->with_reliability([](ReliabilityMode& m) {
      return static_cast<ReliableStream&>(m).unacked_count();
    }), sent.size() - 1 + parts.size()) << c.name;

    // The held packet was lost: the packets after it arrive, then its parts, then more.
    for (const auto& d : sent) rx.take(*d);
    for (const auto& p : parts) rx.take(*p);
    const auto after = tx.send({indexed_event(next_index++, 100)});
    rx.take(*after);
    if (c.whole_order) {
      EXPECT_EQ(rx.delivered, indices_below(next_index)) << c.name;
    } else {
      // Whole events that fit together stay in the first part, the rest come after the
      // packets sent since; nothing is lost or repeated.
      auto sorted = rx.delivered;
      std::sort(sorted.begin(), sorted.end());
      EXPECT_EQ(sorted, indices_below(next_index)) << c.name;
      EXPECT_EQ(rx.delivered.front(), 0u);
      EXPECT_EQ(rx.delivered[1], held_indices.front()) << c.name;
    }
    EXPECT_EQ(rx.stream->order_held(), 0u) << c.name;
  }
}

TEST(Refit, AMessageWhoseLastPieceIsLostHoldsBackOnlyUntilTheWaitEnds) {
  CutSender tx;
  OrderedReceiver rx;
  const auto first = tx.send({indexed_event(0, 100)});
  const auto held = tx.send({indexed_event(1, 5000)});
  const auto later = tx.send({indexed_event(2, 100)});
  tx.arrived(later);
  tx.session->fit_packets_to(1200);
  const auto parts = fit_held_packet(*tx.session, *tx.stream, held);
  ASSERT_GE(parts.size(), 3u);

  rx.take(*first);
  rx.take(*parts.front());  // the head, in its place
  rx.take(*later);
  for (std::size_t i = 1; i + 1 < parts.size(); ++i) rx.take(*parts[i]);  // all but the last piece
  EXPECT_EQ(rx.delivered, (std::vector<std::uint32_t>{0})) << "what follows the head waits for its message";
  EXPECT_EQ(rx.stream->order_held(), parts.size());

  // Past the wait's bound the next packet releases everything held, in order; the message,
  // incomplete, is not delivered (its pieces expire from the assembly).
  rx.now = kBound + 1;
  const auto next = tx.send({indexed_event(3, 100)});
  rx.take(*next);
  EXPECT_EQ(rx.delivered, (std::vector<std::uint32_t>{0, 2, 3}));
  EXPECT_EQ(rx.stream->order_held(), 0u);
  EXPECT_EQ(rx.assembly.expire(MonoInstant{} + std::chrono::minutes(1)), 1u);
}

// A slow path: the pieces of a message come one after another, each within the wait's bound
// of the one before, the whole message past it. The head waits as long as its pieces come, and
// the message goes on in its place (before, the head's wait ended at the bound from its own
// arrival and the completed message was dropped: a 2 MiB reply over a 20 ms path never came).
TEST(Refit, AMessageStillArrivingPastTheBoundIsDeliveredInItsPlace) {
  CutSender tx;
  OrderedReceiver rx;
  const auto first = tx.send({indexed_event(0, 100)});
  const auto held = tx.send({indexed_event(1, 8000)});
  const auto later = tx.send({indexed_event(2, 100)});
  tx.arrived(later);
  tx.session->fit_packets_to(1200);
  const auto parts = fit_held_packet(*tx.session, *tx.stream, held);
  ASSERT_GE(parts.size(), 4u);

  rx.take(*first);
  rx.take(*parts.front());
  rx.take(*later);
  for (std::size_t i = 1; i < parts.size(); ++i) {
    EXPECT_EQ(rx.delivered, (std::vector<std::uint32_t>{0})) << "piece " << i;
    rx.now += kBound * 3 / 4;
    rx.take(*parts[i]);
  }
  EXPECT_GT(rx.now, 2 * kBound);
  EXPECT_EQ(rx.delivered, (std::vector<std::uint32_t>{0, 1, 2}));
  EXPECT_EQ(rx.stream->order_held(), 0u);
}

// A large message on a slow path: its pieces keep coming, each well within the wait's bound
// of the one before, but the whole takes several bounds. The head waits for it, and what was
// sent after it waits too; the head used to be given up a bound after it came, and its
// message with it (a reply of 1.4 MB through a lossy 1,500-byte path never arrived).
TEST(Refit, AMessageWhosePiecesKeepComingIsWaitedForPastTheBound) {
  CutSender tx;
  OrderedReceiver rx;
  const auto first = tx.send({indexed_event(0, 100)});
  const Bytes big = indexed_event(1, 8 * 1000);
  std::vector<SharedDescriptor> pieces;
  for (const auto& p : cut_into_pieces(big, 5, 1000)) {
    pieces.push_back(tx.send({Bytes(p.view().begin(), p.view().end())}, kFlagReliable | kFlagPiece));
  }
  const auto after = tx.send({indexed_event(2, 100)});
  rx.take(*first);
  rx.take(*pieces.front());
  rx.take(*after);  // overtook the rest of the message
  for (std::size_t i = 1; i < pieces.size(); ++i) {
    rx.now = i * kBound / 2;
    rx.take(*pieces[i]);
    if (i + 1 < pieces.size()) {
      EXPECT_EQ(rx.delivered, (std::vector<std::uint32_t>{0})) << i;
    }
  }
  ASSERT_GT(rx.now, 3 * kBound);
  EXPECT_EQ(rx.delivered, (std::vector<std::uint32_t>{0, 1, 2}));
  EXPECT_EQ(rx.stream->order_held(), 0u);
}

// The path shrinks while held pieces of a message are on their way, and the first copy of one
// of them arrived, its acknowledgement not back yet. It goes again cut: its first part under its
// own number (a repeat the stream drops), the others under new ones, which overlap the copy; or
// the copy, come late, overlaps the parts that overtook it. Either way the message is delivered
// once, in its place. (The overlap spoiled the message, which never came: a follower stopped for
// half a second had both its 4 MiB and 8 MiB log entries asked for and shipped again.)
TEST(Refit, APieceCutAfterItsFirstCopyArrivedStillCompletesItsMessage) {
  for (const bool ordered : {true, false}) {
    for (const bool copy_first : {true, false}) {
      const std::string name = std::string(ordered ? "in order" : "as it comes") +
                               (copy_first ? ", the copy before the parts" : ", the copy after the parts");
      CutSender tx;
      OrderedReceiver rx;
      rx.ordered = ordered;
      const auto first = tx.send({indexed_event(0, 100)});
      std::vector<SharedDescriptor> pieces;
      for (const auto& p : cut_into_pieces(indexed_event(1, 3 * MAX_PIECE_DATA - 100), 8)) {
        pieces.push_back(tx.send({Bytes(p.view().begin(), p.view().end())}, kFlagReliable | kFlagPiece));
      }
      const auto after = tx.send({indexed_event(2, 100)});
      rx.take(*first);
      rx.take(*pieces[0]);
      if (copy_first) rx.take(*pieces[1]);
      tx.arrived(after);  // (as the sender sees it: the copy's acknowledgement is still on the way)
      tx.session->fit_packets_to(1200);
      const auto cut = fit_held_packet(*tx.session, *tx.stream, pieces[1]);
      const auto last = fit_held_packet(*tx.session, *tx.stream, pieces[2]);
      ASSERT_GE(cut.size(), 2u) << name;
      for (std::size_t i = 1; i < cut.size(); ++i) rx.take(*cut[i]);
      if (!copy_first) rx.take(*pieces[1]);
      rx.take(*cut.front());
      for (const auto& p : last) rx.take(*p);
      rx.take(*after);
      EXPECT_EQ(rx.delivered, (std::vector<std::uint32_t>{0, 1, 2})) << name;
      EXPECT_EQ(rx.assembly.messages_held(), 0u) << name;
      EXPECT_EQ(rx.stream->order_held(), 0u) << name;
    }
  }
}

// A held packet that may have arrived, its answer on the way: cut, its parts under new numbers
// would bring its later events to the peer again. A packet of no events goes in its place (one
// for every such packet of the turn), and once the peer has that, the packet is cut.
TEST(Refit, AHeldPacketNotShownMissingSendsAMarkerFirst) {
  CutSender tx;
  const auto a = tx.send({indexed_event(0, 2048), indexed_event(1, 3072)});
  const auto b = tx.send({indexed_event(2, 5000)});
  tx.session->fit_packets_to(1200);
  const auto asked = fit_held_packet(*tx.session, *tx.stream, a);
  ASSERT_EQ(asked.size(), 1u);
  const SharedDescriptor marker = asked.front();
  EXPECT_EQ(marker->sequence, 2u);
  EXPECT_TRUE(marker->events.empty());
  EXPECT_EQ(marker->stream_id, kStream);
  EXPECT_EQ(marker->flags, kFlagReliable);
  EXPECT_EQ(fit_held_packet(*tx.session, *tx.stream, b), asked) << "the same marker asks for both";

  tx.arrived(marker);
  const auto cut = fit_held_packet(*tx.session, *tx.stream, a);
  ASSERT_GE(cut.size(), 2u);
  EXPECT_EQ(cut.front()->sequence, a->sequence);
  EXPECT_EQ(cut[1]->sequence, 3u);
  EXPECT_FALSE(cut.front()->events.empty());
}

TEST(Refit, APacketThatFitsOrIsNoLongerHeldIsNotCut) {
  CutSender tx;
  const auto small = tx.send({indexed_event(0, 500)});
  const auto big = tx.send({indexed_event(1, 5000)});
  tx.session->fit_packets_to(1200);
  const auto same = fit_held_packet(*tx.session, *tx.stream, small);
  ASSERT_EQ(same.size(), 1u);
  EXPECT_EQ(same.front(), small);
  tx.stream->with_reliability([](ReliabilityMode& m) { m.on_ack(2); });
  EXPECT_TRUE(fit_held_packet(*tx.session, *tx.stream, big).empty());
}

// A resend request and a time-out can each hold the same packet and cut it: the second cut
// finds the first's part at the packet's sequence and sends nothing, where it used to put its
// own parts there and under new numbers, so the packet's events arrived twice.
TEST(Refit, APacketCutTwiceIsCutOnce) {
  CutSender tx;
  const auto held = tx.send({indexed_event(0, 2048), indexed_event(1, 3072)});
  tx.arrived(tx.send({indexed_event(2, 100)}));
  tx.session->fit_packets_to(1200);
  const auto numbers_before = tx.stream->with_reliability([](ReliabilityMode& m) {
    return static_cast<ReliableStream&>(m).unacked_count();
  });
  const auto first = fit_held_packet(*tx.session, *tx.stream, held);
  ASSERT_GE(first.size(), 2u);
  const auto second = fit_held_packet(*tx.session, *tx.stream, held);
  EXPECT_TRUE(second.empty());
  const auto numbers_after = tx.stream->with_reliability([](ReliabilityMode& m) {
    return static_cast<ReliableStream&>(m).unacked_count();
  });
  EXPECT_EQ(numbers_after, numbers_before + first.size() - 1) << "only the first cut's parts are held";
}

}  // namespace
}  // namespace vyx::transport
