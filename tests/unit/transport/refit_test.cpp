// A held packet cut to a path that shrank, and a receiver that hands its stream on in sequence
// order: what was sent in order is delivered in order, and a message that never completes
// holds nothing back past the wait's bound.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <deque>
#include <functional>
#include <numeric>
#include <random>
#include <string>
#include <tuple>

#include "core/endian.h"
#include "transport/header.h"
#include "transport/pieces.h"
#include "transport/refit.h"
#include "transport/reliable_stream.h"
#include "transport/session.h"
#include "transport/stream_ack_ranges.h"
#include "transport/stream_control.h"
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

// Two ends of a reliable stream over a path that shrinks: a sender whose stream has `window`
// bytes, and a receiver whose stream has `rx_window` (the default 64 KiB, a packet window of
// 128). Time runs on the sender's clock in steps of a millisecond, and a packet crosses at once
// or is lost: larger than the path, or as `lose` says. The receiver answers each packet it gets
// (taken, a repeat, or refused as too far ahead) with its acknowledgement, and asks for its gaps
// at every step (either lost where `lose_answer` says); the sender resends at its time-outs, at
// the requests, and once a marker's answer shows a held packet missing, each cut as the send
// path cuts it. A receiver that tells its reach (`rx_tells_reach`) puts it in its grant, which
// goes with each acknowledgement.
struct ShrinkingPath {
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  std::shared_ptr<VyxSession> session;
  std::shared_ptr<StreamState> tx;
  OrderedReceiver rx;
  std::deque<Bytes> store;  // what the pieces view
  std::size_t path = MAX_PACKET_SIZE;
  std::function<bool(const RetransmitDescriptor&)> lose;
  std::function<bool()> lose_answer;
  bool answer_owed = false;
  bool rx_tells_reach = false;
  std::vector<SharedDescriptor> markers;  // every marker that went, a copy each
  std::size_t dropped_for_size = 0;       // packets larger than the path, dropped
  std::size_t past_reach = 0;             // packets the receiver dropped as too far ahead

  ShrinkingPath(std::uint32_t window, bool ordered, std::uint32_t rx_window = 65536) {
    rx.stream = StreamState::new_full_with_epoch(true, 1, rx_window, 1);
    SessionKeys k;
    k.session_id = 9;
    k.peer_takes_pieces = true;
    session = *VyxSession::create(k, SocketAddress::v4(0x0a000002, 9000), 1, false, clock);
    session->open_stream_full(kStream, true, 1, window);
    tx = session->find_stream(kStream);
    rx.ordered = ordered;
  }
  MonoInstant now() const { return clock->now(); }
  std::uint64_t sequence_now() const { return tx->tx_seq(); }

  void cross(const SharedDescriptor& d) {
    if (d->events.empty()) markers.push_back(d);
    if (packet_charge(*d) > path) {
      ++dropped_for_size;
      return;
    }
    if (lose && lose(*d)) return;
    const auto [cumulative, reach] = rx.stream->with_reliability([](ReliabilityMode& m) {
      return std::pair(m.rx_ack_seq(), m.reach().value_or(0));
    });
    if (d->sequence > cumulative + reach) ++past_reach;
    rx.take(*d);
    answer_owed = true;
  }
  void resend(const std::vector<SharedDescriptor>& due) {
    for (const auto& held : due) {
      auto fitted = fit_held_packet(*session, *tx, held);
      if (fitted.empty()) fitted.push_back(held);  // no room to cut: whole, this time
      for (const auto& d : fitted) cross(d);
    }
    answer();
  }
  void answer() {
    if (!std::exchange(answer_owed, false) || (lose_answer && lose_answer())) return;
    const auto [cumulative, ranges, reach] = rx.stream->with_reliability([](ReliabilityMode& m) {
      return std::tuple(m.rx_ack_seq(), m.build_ack_ranges(StreamAckRanges::kMaxRanges), m.reach());
    });
    if (rx_tells_reach) {
      const auto grant = StreamGrant::decode(StreamGrant{kStream, 0, cumulative, reach}.encode());
      session->apply_credit_grant(grant->stream_id, grant->consumed, grant->acknowledged, grant->reach);
    }
    tx->with_reliability([&](ReliabilityMode& m) { m.on_ack_ranges(cumulative, ranges); });
    resend(tx->with_reliability([&](ReliabilityMode& m) { return m.take_answered_markers(session->max_packet()); }));
  }
  // Sends what the windows let go of `events` (one packet each), as `flags`.
  void send(std::deque<Bytes>& events, std::uint8_t flags) {
    while (!events.empty() && tx->with_reliability([](ReliabilityMode& m) { return m.can_send(); })) {
      store.push_back(std::move(events.front()));
      events.pop_front();
      auto d = std::make_shared<RetransmitDescriptor>();
      d->events.push_back(store.back());
      d->sequence = tx->take_tx_seq();
      d->stream_id = kStream;
      d->flags = flags;
      ASSERT_TRUE(tx->with_reliability([&](ReliabilityMode& m) { return m.on_send(d); }));
      cross(d);
    }
    answer();
  }
  void step() {
    clock->advance(std::chrono::milliseconds(1));
    const auto nack = rx.stream->with_reliability([](ReliabilityMode& m) { return m.build_nack(); });
    if (nack && !(lose_answer && lose_answer())) {
      if (judged) {
        for (const auto& d : resend_on_request(*session, *tx, nack->base, nack->mask)) cross(d);
        answer();
        note_if_fallen();
      } else {
        resend(tx->with_reliability([&](ReliabilityMode& m) { return m.on_nack(nack->base, nack->mask); }));
      }
    }
    std::vector<TimedOut> timeouts;
    const auto due = tx->with_reliability([&](ReliabilityMode& m) { return m.get_timed_out(timeouts); });
    if (fall_at_next_timeout && !due.empty()) fall();
    if (judged) {
      // As the node's retransmission tick judges them, the peer heard (it keeps answering).
      for (std::size_t i = 0; i < due.size(); ++i) {
        (void)session->note_timeout(timeouts[i].timeouts, packet_charge(*due[i]), timeouts[i].last_try,
                                    timeouts[i].heard_before_send);
      }
      note_if_fallen();
    }
    resend(due);
  }
  void note_if_fallen() {
    if (judged && !fell && session->max_packet() < MAX_PACKET_SIZE) fell = now();
  }
  // The session falls to the path, as the time-outs of its large packets find it.
  void fall() {
    fall_at_next_timeout = false;
    session->fit_packets_to(path);
    fell = now();
  }
  bool fall_at_next_timeout = false;
  // Whether the session judges the path itself, as the node has it: the time-outs of its large
  // packets count toward its fall, and so do the requests for them. `fell` is when it fell.
  bool judged = false;
  std::optional<MonoInstant> fell;
  bool delivered() const { return std::find(rx.delivered.begin(), rx.delivered.end(), 1u) != rx.delivered.end(); }
};

// A sender with a far larger window than its receiver's (a log leader's 4 MiB stream to a
// follower that opened its end with the default): a piece lost, and its resends lost too once
// the path shrinks, with more than the receiver's window of packets sent past it. The marker
// that would ask whether the piece is missing can only go at a number past what the receiver
// takes in: the piece goes cut unasked instead, and the message arrives soon after the session
// falls to the path, where it used to wait until the piece was given up (half a minute) and
// never came. A sender and receiver of one window are as before.
TEST(Refit, APieceHeldBackPastTheReceiversWindowGoesCutSoonAfterTheFall) {
  using namespace std::chrono_literals;
  struct Case {
    const char* name;
    std::uint32_t window;
    bool ordered;
  };
  for (const Case c : {Case{"4 MiB to 64 KiB, as it comes", 4u << 20, false},
                       Case{"4 MiB to 64 KiB, in order", 4u << 20, true},
                       Case{"64 KiB both ends", 65536, false}}) {
    SCOPED_TRACE(c.name);
    ShrinkingPath link(c.window, c.ordered);
    // Small events first, which open the congestion window.
    std::deque<Bytes> small;
    for (int i = 0; i < 1000; ++i) small.push_back(indexed_event(0, 100));
    while (!small.empty()) {
      link.send(small, kFlagReliable);
      link.step();
    }
    // The message in one burst: its 21st piece lost, and the path shrinks at once.
    std::deque<Bytes> pieces;
    for (const auto& p : cut_into_pieces(indexed_event(1, 200 * MAX_PIECE_DATA), 8, MAX_PIECE_DATA)) {
      pieces.emplace_back(p.view().begin(), p.view().end());
    }
    const std::uint64_t lost = link.sequence_now() + 20;
    link.lose = [&, first = true](const RetransmitDescriptor& d) mutable {
      return d.sequence == lost && std::exchange(first, false);
    };
    link.send(pieces, kFlagReliable | kFlagPiece);
    link.path = 1214;  // the floor: a path of 1,280-byte datagrams
    // Its resends, and what goes after it, lost to the path until the session falls.
    auto run = [&] {
      link.step();
      link.send(pieces, kFlagReliable | kFlagPiece);
    };
    for (int i = 0; i < 300; ++i) run();
    ASSERT_FALSE(link.delivered());
    link.fall();
    const MonoInstant fell = *link.fell;
    while (!link.delivered() && link.now() - fell < 40s) run();
    ASSERT_TRUE(link.delivered()) << "never came";
    EXPECT_LT(link.now() - fell, 500ms) << std::chrono::duration_cast<std::chrono::milliseconds>(link.now() - fell).count()
                                        << " ms from the fall";
    EXPECT_EQ(std::count(link.rx.delivered.begin(), link.rx.delivered.end(), 1u), 1);
    EXPECT_EQ(link.rx.assembly.messages_held(), 0u);
  }
}

// The session falls to a shrunk path while a large event sent after the shrink is held, its
// time-out backed off to a second and more: a marker goes in its place, and once that is
// answered the event goes cut. The marker lost, or every answer to it lost, it goes again at the stream's
// pace (its resend tells as much as its first copy): the message comes within a few round trips
// of the fall, where it used to wait for the backed-off time-outs, seconds.
TEST(Refit, ALostMarkerOrItsLostAnswerDelaysTheCutByARoundTripOrSo) {
  using namespace std::chrono_literals;
  enum class Lost { kNothing, kMarker, kAnswers };
  struct Case {
    const char* name;
    Lost lost;
  };
  for (const Case c : {Case{"nothing lost", Lost::kNothing}, Case{"the marker lost", Lost::kMarker},
                       Case{"the answers to it lost", Lost::kAnswers}}) {
    SCOPED_TRACE(c.name);
    ShrinkingPath link(65536, false);
    std::deque<Bytes> small;
    for (int i = 0; i < 100; ++i) small.push_back(indexed_event(0, 100));
    while (!small.empty()) {
      link.send(small, kFlagReliable);
      link.step();
    }
    link.path = 1214;
    std::deque<Bytes> large{indexed_event(1, MAX_EVENT_SIZE)};
    link.send(large, kFlagReliable);
    ASSERT_TRUE(large.empty());
    for (int i = 0; i < 1000; ++i) link.step();
    link.fall_at_next_timeout = true;
    std::size_t markers_lost = 0;
    link.lose = [&](const RetransmitDescriptor& d) {
      return c.lost == Lost::kMarker && d.events.empty() && markers_lost++ == 0;
    };
    // The receiver's requests and acknowledgements for what the first marker's turn brought.
    MonoInstant answers_back{};
    link.lose_answer = [&] {
      if (c.lost != Lost::kAnswers || link.markers.empty()) return false;
      if (answers_back == MonoInstant{}) answers_back = link.now() + 5ms;
      return link.now() < answers_back;
    };
    for (int i = 0; i < 10000 && !link.fell; ++i) link.step();
    ASSERT_TRUE(link.fell);
    while (!link.delivered() && link.now() - *link.fell < 10s) link.step();
    ASSERT_TRUE(link.delivered()) << "never came";
    ASSERT_FALSE(link.markers.empty());
    EXPECT_LT(link.now() - *link.fell, 200ms)
        << std::chrono::duration_cast<std::chrono::milliseconds>(link.now() - *link.fell).count() << " ms from the fall";
  }
}

// Cut unasked, a packet that did arrive (its answer lost, and more than any receiver's reach
// sent after it) brings nothing twice when it is one event: the head of its pieces comes at its
// own number, a repeat, and the message never completes. A packet of several events is not cut
// so: a marker goes in its place.
TEST(Refit, APacketCutUnaskedBringsNothingTwice) {
  for (const bool ordered : {true, false}) {
    SCOPED_TRACE(ordered ? "in order" : "as it comes");
    ShrinkingPath link(4u << 20, ordered);
    auto held = [&](std::vector<Bytes> events) {
      auto d = std::make_shared<RetransmitDescriptor>();
      for (auto& e : events) {
        link.store.push_back(std::move(e));
        d->events.push_back(link.store.back());
      }
      d->sequence = link.tx->take_tx_seq();
      d->stream_id = kStream;
      d->flags = kFlagReliable;
      EXPECT_TRUE(link.tx->with_reliability([&](ReliabilityMode& m) { return m.on_send(d); }));
      return d;
    };
    const auto one = held({indexed_event(1, 5000)});
    const auto several = held({indexed_event(2, 900), indexed_event(3, 900), indexed_event(4, 900)});
    link.rx.take(*one);
    link.rx.take(*several);  // both arrived; their answers are lost
    for (std::uint64_t i = 0; i <= ReliableStream::kPeerReachFloor; ++i) (void)held({indexed_event(5, 10)});
    link.path = 1214;
    link.fall();
    const std::uint64_t sent_after_end = link.tx->tx_seq();
    auto parts = fit_held_packet(*link.session, *link.tx, one);
    ASSERT_FALSE(parts.empty());
    EXPECT_EQ(parts.front()->sequence, one->sequence);
    const auto asked = fit_held_packet(*link.session, *link.tx, several);
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_TRUE(asked.front()->events.empty()) << "a marker";
    // The other parts of `one` wait for room in the congestion window, which what was sent
    // after it fills: the peer's acknowledgement of those lets them go.
    const SeqRange sent_after{several->sequence + 1, sent_after_end};
    link.tx->with_reliability([&](ReliabilityMode& m) {
      m.on_ack_ranges(0, std::span<const SeqRange>(&sent_after, 1));
      for (auto& p : m.get_timed_out()) parts.push_back(std::move(p));
    });
    ASSERT_GE(parts.size(), 2u);
    for (const auto& p : parts) link.rx.take(*p);
    EXPECT_EQ(link.rx.delivered, (std::vector<std::uint32_t>{1, 2, 3, 4}));
  }
}

// A held packet of several events lost, its whole resends too once the path shrinks, and `after`
// events sent after it (one a packet, as the windows let them go), which cross; then the path
// shrinks and the session falls to it. How long after the fall the held packet's events all
// came (none: not within 40 s), having checked that nothing came twice, the held packet's
// events in their own order, and everything else in order where the receiver hands it on so.
std::optional<std::chrono::nanoseconds> several_events_after_the_fall(
    ShrinkingPath& link, int after, const std::vector<std::size_t>& held_sizes = std::vector<std::size_t>(8, 900)) {
  const auto held_count = static_cast<std::uint32_t>(held_sizes.size());
  using namespace std::chrono_literals;
  std::uint32_t index = 100;
  std::deque<Bytes> small;
  for (int i = 0; i < 1000; ++i) small.push_back(indexed_event(index++, 100));
  while (!small.empty()) {
    link.send(small, kFlagReliable);
    link.step();
  }
  // The held packet: events that fit one full-size packet, never one of the floor's.
  auto held = std::make_shared<RetransmitDescriptor>();
  for (std::uint32_t i = 1; i <= held_count; ++i) {
    link.store.push_back(indexed_event(i, held_sizes[i - 1]));
    held->events.push_back(link.store.back());
  }
  held->sequence = link.tx->take_tx_seq();
  held->stream_id = kStream;
  held->flags = kFlagReliable;
  EXPECT_TRUE(link.tx->with_reliability([&](ReliabilityMode& m) { return m.on_send(held); }));
  link.path = 1214;  // lost, and so are its whole resends
  for (int i = 0; i < after; ++i) small.push_back(indexed_event(index++, 100));
  for (int i = 0; i < 300; ++i) {
    link.send(small, kFlagReliable);
    link.step();
  }
  EXPECT_EQ(std::count(link.rx.delivered.begin(), link.rx.delivered.end(), 1u), 0);
  link.fall();
  const MonoInstant fell = *link.fell;
  auto all_came = [&] {
    for (std::uint32_t i = 1; i <= held_count; ++i) {
      if (std::find(link.rx.delivered.begin(), link.rx.delivered.end(), i) == link.rx.delivered.end()) return false;
    }
    return true;
  };
  while (!all_came() && link.now() - fell < 40s) {
    link.send(small, kFlagReliable);
    link.step();
  }
  std::vector<std::uint32_t> mine, rest;
  for (const std::uint32_t e : link.rx.delivered) (e <= held_count ? mine : rest).push_back(e);
  if (all_came()) {
    std::vector<std::uint32_t> expected(held_count);
    std::iota(expected.begin(), expected.end(), 1u);
    EXPECT_EQ(mine, expected);
  } else {
    EXPECT_TRUE(mine.empty()) << "some of the held packet's events only";
  }
  if (link.rx.ordered) {
    EXPECT_TRUE(std::is_sorted(rest.begin(), rest.end()));
  }
  std::sort(rest.begin(), rest.end());
  EXPECT_EQ(std::adjacent_find(rest.begin(), rest.end()), rest.end()) << "an event twice";
  if (!all_came()) return std::nullopt;
  return link.now() - fell;
}

// A full window sent after the held packet, which the receiver takes. Cut into parts under new
// numbers, the packet would bring its later events twice had a resend arrived, so a marker asks
// first: the one number past a full flight, which a receiver of the sender's window still takes
// in. (No marker went: the packet went whole, which the path drops, until it was given up some
// five seconds on, its events never delivered.) A flight short of the window asks past the
// reach the receiver has shown, as before.
TEST(Refit, AHeldPacketOfSeveralEventsPastAFullFlightArrivesOnceSoonAfterTheFall) {
  using namespace std::chrono_literals;
  struct Case {
    const char* name;
    std::uint32_t window;
    bool ordered;
    int after;
  };
  for (const Case c : {Case{"64 KiB both ends, the window full, as it comes", 65536, false, 20000},
                       Case{"64 KiB both ends, the window full, in order", 65536, true, 20000},
                       Case{"4 MiB both ends, the window full", 4u << 20, false, 20000},
                       Case{"4 MiB both ends, past the reach shown", 4u << 20, false, 1000}}) {
    SCOPED_TRACE(c.name);
    ShrinkingPath link(c.window, c.ordered, c.window);
    const auto took = several_events_after_the_fall(link, c.after);
    ASSERT_TRUE(took) << "never came";
    EXPECT_LT(*took, 500ms) << std::chrono::duration_cast<std::chrono::milliseconds>(*took).count() << " ms from the fall";
    EXPECT_FALSE(link.markers.empty()) << "cut only once a marker showed it missing";
  }
}

// The flight at its far end when the held packet is cut (a full window of small events sent
// past it): its first part goes at its own number, and the others at the next ones, past what
// the receiver takes in until the head arrives. They wait for the acknowledgement of the head
// to move the front, and go then; sent at once behind a head that was lost, the receiver
// dropped them, and they went again only on their time-outs.
TEST(Refit, ThePartsOfAPacketCutAtTheFlightsFarEndGoOnlyWhereTheReceiverTakesThem) {
  using namespace std::chrono_literals;
  struct Case {
    const char* name;
    std::vector<std::size_t> held;
    bool ordered;
  };
  for (const Case& c : {Case{"one event in pieces, as it comes", {MAX_EVENT_SIZE}, false},
                        Case{"one event in pieces, in order", {MAX_EVENT_SIZE}, true},
                        Case{"several events", std::vector<std::size_t>(8, 900), false}}) {
    SCOPED_TRACE(c.name);
    ShrinkingPath link(65536, c.ordered);
    // The head's first copy after the fall lost, as one in ten is on a lossy path: the others
    // then lie past what the receiver takes in until the head's resend comes.
    link.lose = [&, lost = false](const RetransmitDescriptor& d) mutable {
      if (lost || !link.fell || d.events.empty()) return false;
      const auto front = link.rx.stream->with_reliability([](ReliabilityMode& m) { return m.rx_ack_seq(); });
      return lost = d.sequence == front;
    };
    const auto took = several_events_after_the_fall(link, 20000, c.held);
    ASSERT_TRUE(took) << "never came";
    EXPECT_LT(*took, 300ms) << std::chrono::duration_cast<std::chrono::milliseconds>(*took).count()
                            << " ms from the fall";
    EXPECT_EQ(link.past_reach, 0u) << "parts sent past the receiver's reach";
  }
}

// A sender of 4 MiB toward a receiver of 64 KiB, which refuses what lies further than its window
// past its cumulative point: the flight past the held packet takes every number the receiver
// takes in, and no marker can ask. A receiver that tells its reach has the sender keep its
// flight within it, the far end free for a marker: the packet is asked for and cut soon after
// the fall. (It was held half a minute and given up, the stream failed.) Toward a receiver that
// does not tell, it still is: nothing shows it missing, and it is not cut unasked.
TEST(Refit, AHeldPacketOfSeveralEventsTowardASmallerWindowArrivesOnceWhereTheReceiverTellsItsReach) {
  using namespace std::chrono_literals;
  for (const bool ordered : {false, true}) {
    for (const bool told : {true, false}) {
      SCOPED_TRACE(std::string(ordered ? "in order" : "as it comes") + (told ? ", told" : ", not told"));
      ShrinkingPath link(4u << 20, ordered, 65536);
      link.rx_tells_reach = told;
      const auto took = several_events_after_the_fall(link, 20000);
      const bool failed = link.tx->with_reliability([](ReliabilityMode& m) { return m.take_failed(); });
      if (!told) {
        EXPECT_FALSE(took);
        EXPECT_TRUE(failed) << "given up";
        continue;
      }
      ASSERT_TRUE(took) << "never came";
      EXPECT_LT(*took, 500ms) << std::chrono::duration_cast<std::chrono::milliseconds>(*took).count()
                              << " ms from the fall";
      EXPECT_FALSE(link.markers.empty()) << "cut only once a marker showed it missing";
      EXPECT_FALSE(failed);
    }
  }
}

// Small events stream on while the path shrinks under a held packet larger than it now takes: the
// receiver, which gets the small ones, keeps asking for the held one, and each request has it
// resent whole, which the path drops, before its timer can run out. Those unanswered resends
// bring the session's fall as its time-outs would, within a few of them; the packet then goes
// cut and arrives, every event once, where it used to be resent whole until it was given up
// (5 s on), the session never falling.
TEST(Refit, APacketAskedForAgainAndAgainOnAShrunkPathBringsTheFallAndArrives) {
  using namespace std::chrono_literals;
  struct Case {
    const char* name;
    std::vector<std::size_t> held;  // its events' sizes
    bool ordered;
  };
  for (const Case& c : {Case{"one event of 5,000 bytes, in order", {5000}, true},
                        Case{"eight events of 900 bytes, in order", std::vector<std::size_t>(8, 900), true},
                        Case{"eight events of 900 bytes, as they come", std::vector<std::size_t>(8, 900), false}}) {
    SCOPED_TRACE(c.name);
    ShrinkingPath link(65536, c.ordered);
    link.judged = true;
    std::uint32_t index = 100;
    std::deque<Bytes> small;
    for (int i = 0; i < 1000; ++i) small.push_back(indexed_event(index++, 100));
    while (!small.empty()) {
      link.send(small, kFlagReliable);
      link.step();
    }
    link.path = 1400;
    const MonoInstant shrank = link.now();
    auto held = std::make_shared<RetransmitDescriptor>();
    for (std::uint32_t i = 0; i < c.held.size(); ++i) {
      link.store.push_back(indexed_event(i + 1, c.held[i]));
      held->events.push_back(link.store.back());
    }
    held->sequence = link.tx->take_tx_seq();
    held->stream_id = kStream;
    held->flags = kFlagReliable;
    ASSERT_TRUE(link.tx->with_reliability([&](ReliabilityMode& m) { return m.on_send(held); }));
    link.cross(held);
    auto mine = [&] {
      std::vector<std::uint32_t> out;
      for (const std::uint32_t e : link.rx.delivered) {
        if (e <= c.held.size()) out.push_back(e);
      }
      return out;
    };
    while (mine().size() < c.held.size() && link.now() - shrank < 10s) {
      for (int i = 0; i < 2; ++i) small.push_back(indexed_event(index++, 100));
      link.send(small, kFlagReliable);
      link.step();
    }
    ASSERT_TRUE(link.fell) << "never fell in " << std::chrono::duration_cast<std::chrono::milliseconds>(link.now() - shrank).count()
                           << " ms; the path dropped the packet " << link.dropped_for_size << " times, its events "
                           << (mine().empty() ? "never came" : "came");
    EXPECT_LE(link.dropped_for_size, 5u) << "whole tries before the fall";
    EXPECT_LT(*link.fell - shrank, 100ms);
    EXPECT_LT(link.now() - shrank, 200ms) << std::chrono::duration_cast<std::chrono::milliseconds>(link.now() - shrank).count()
                                          << " ms from the shrink";
    std::vector<std::uint32_t> in_order(c.held.size());
    std::iota(in_order.begin(), in_order.end(), 1u);
    EXPECT_EQ(mine(), in_order);
    // Everything sent came once, and in order where the receiver hands the stream on so.
    while (!small.empty() && link.now() - shrank < 10s) {
      link.send(small, kFlagReliable);
      link.step();
    }
    for (int i = 0; i < 100; ++i) link.step();
    std::vector<std::uint32_t> rest;
    for (const std::uint32_t e : link.rx.delivered) {
      if (e > c.held.size()) rest.push_back(e);
    }
    if (c.ordered) {
      EXPECT_TRUE(std::is_sorted(rest.begin(), rest.end()));
    }
    std::sort(rest.begin(), rest.end());
    std::vector<std::uint32_t> all_small(index - 100);
    std::iota(all_small.begin(), all_small.end(), 100u);
    EXPECT_EQ(rest, all_small) << "every small event once";
    EXPECT_FALSE(link.tx->with_reliability([](ReliabilityMode& m) { return m.take_failed(); })) << "nothing given up";
  }
}

// A path that carries every size and loses a few per cent of what crosses it either way: the
// requests for the large packets lost, and for their lost resends, never bring the fall, which
// would cut every large packet to the floor for a minute.
TEST(Refit, ALossyPathThatCarriesEverySizeKeepsTheFullSize) {
  using namespace std::chrono_literals;
  struct Case {
    const char* name;
    double loss;
    int large_every;  // every so many events is one of 5,000 bytes
  };
  for (const Case c : {Case{"1 %, one event in ten large", 0.01, 10}, Case{"3 %, one event in ten large", 0.03, 10},
                       Case{"10 %, every event large", 0.10, 1}}) {
    SCOPED_TRACE(c.name);
    ShrinkingPath link(65536, true);
    link.judged = true;
    std::mt19937 rng(7);
    std::bernoulli_distribution lost(c.loss);
    link.lose = [&](const RetransmitDescriptor&) { return lost(rng); };
    link.lose_answer = [&] { return lost(rng); };
    constexpr std::uint32_t kEvents = 4000;
    std::deque<Bytes> events;
    for (std::uint32_t i = 0; i < kEvents; ++i) {
      events.push_back(indexed_event(i, i % c.large_every == 0 ? 5000 : 100));
    }
    const MonoInstant start = link.now();
    while ((!events.empty() || link.rx.delivered.size() < kEvents) && link.now() - start < 120s) {
      link.send(events, kFlagReliable);
      link.step();
    }
    EXPECT_FALSE(link.fell) << "fell " << std::chrono::duration_cast<std::chrono::milliseconds>(*link.fell - start).count()
                            << " ms in";
    EXPECT_EQ(link.session->max_packet(), MAX_PACKET_SIZE);
    EXPECT_EQ(link.rx.delivered, indices_below(kEvents));
  }
}

// A path that carries every size and drops one large packet on four tries in a row, packets as
// large crossing between its tries, until the packets sent after its fourth try are lost as well
// (a window collapsed to a packet or two, at 10 % loss both ways): the request that finds the
// fourth try lost sees nothing cross after it. The earlier losses were explained by the packets
// that crossed after them, and one loss left unexplained is no black hole: the session keeps its
// full size (it fell, and sent the rest of the stream in floor-sized packets for a minute).
TEST(Refit, APacketLostOnFourTriesWhileOthersAsLargeCrossKeepsTheFullSize) {
  using namespace std::chrono_literals;
  ShrinkingPath link(65536, false);
  link.judged = true;
  constexpr std::uint64_t kUnlucky = 40;
  int unlucky_tries = 0;
  link.lose = [&](const RetransmitDescriptor& d) {
    if (d.sequence == kUnlucky) return ++unlucky_tries <= 4;
    return unlucky_tries == 4;  // everything between its fourth and its fifth try
  };
  constexpr std::uint32_t kEvents = 400;
  std::deque<Bytes> events;
  for (std::uint32_t i = 0; i < kEvents; ++i) events.push_back(indexed_event(i, 5000));
  const MonoInstant start = link.now();
  while ((!events.empty() || link.rx.delivered.size() < kEvents) && link.now() - start < 60s) {
    link.send(events, kFlagReliable);
    link.step();
  }
  ASSERT_GE(unlucky_tries, 5) << "its fifth try crossed";
  EXPECT_FALSE(link.fell) << "fell " << std::chrono::duration_cast<std::chrono::milliseconds>(*link.fell - start).count()
                          << " ms in";
  EXPECT_EQ(link.session->max_packet(), MAX_PACKET_SIZE);
  std::vector<std::uint32_t> got = link.rx.delivered;
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, indices_below(kEvents));
}

}  // namespace
}  // namespace vyx::transport
