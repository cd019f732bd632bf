#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <vector>

#include "core/rt/block_on.h"
#include "core/rt/time.h"
#include "transport/fire_and_forget.h"
#include "transport/mono_clock.h"
#include "transport/pieces.h"
#include "transport/reliable_stream.h"
#include "transport/session.h"
#include "transport/stream_ack_ranges.h"
#include "transport/stream_control.h"
#include "transport/stream_state.h"

namespace vyx::transport {
namespace {

using namespace std::chrono_literals;

SharedDescriptor packet(std::uint64_t seq) {
  auto d = std::make_shared<RetransmitDescriptor>();
  d->sequence = seq;
  d->stream_id = 7;
  d->flags = 0x01;
  return d;
}

std::vector<std::uint64_t> seqs(const std::vector<SharedDescriptor>& ds) {
  std::vector<std::uint64_t> out;
  for (const auto& d : ds) out.push_back(d->sequence);
  return out;
}

struct Sender {
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  ReliableStream mode{128, clock};
  void send(std::uint64_t from, std::uint64_t to) {
    for (auto s = from; s < to; ++s) ASSERT_TRUE(mode.on_send(packet(s)));
  }
  // Packet 0 acknowledged 1 ms after it left: the RTO's 10 ms floor, from one sample.
  void sample_one_ms() {
    send(0, 1);
    clock->advance(std::chrono::milliseconds(1));
    mode.on_ack(1);
    ASSERT_EQ(mode.rto(), std::chrono::milliseconds(10));
  }
};

TEST(ReliableReceive, GapsAreTrackedAsRangesAndCloseWhenFilled) {
  ReliableStream r(32);
  for (std::uint64_t s : {0, 1, 3, 4}) EXPECT_TRUE(r.on_receive(s)) << s;
  EXPECT_EQ(r.rx_ack_seq(), 2u);
  ASSERT_EQ(r.receive_ranges().size(), 1u);
  EXPECT_EQ(r.receive_ranges().front(), (SeqRange{3, 5}));
  EXPECT_EQ(r.build_nack(), (Nack{2, 0})) << "3 and 4 arrived, nothing above them is known missing";
  EXPECT_EQ(r.build_ack_ranges(16), (std::vector<SeqRange>{{3, 5}}));
  EXPECT_TRUE(r.on_receive(2));
  EXPECT_EQ(r.rx_ack_seq(), 5u);
  EXPECT_TRUE(r.receive_ranges().empty());
  EXPECT_FALSE(r.build_nack());
  EXPECT_FALSE(r.on_receive(3)) << "duplicate below the cumulative point";
  EXPECT_EQ(r.out_of_order_accepted(), 2u);
}

TEST(ReliableReceive, DuplicatesInsideRangesAndMergingNeighbours) {
  ReliableStream r(32);
  EXPECT_TRUE(r.on_receive(5));
  EXPECT_FALSE(r.on_receive(5));
  EXPECT_TRUE(r.on_receive(7));
  EXPECT_TRUE(r.on_receive(6)) << "extends (5,6) and merges (7,8)";
  EXPECT_EQ(r.receive_ranges(), (std::deque<SeqRange>{{5, 8}}));
  EXPECT_TRUE(r.on_receive(3));
  EXPECT_TRUE(r.on_receive(4)) << "lowers the start of (5,8)... after joining (3,4)";
  EXPECT_EQ(r.receive_ranges(), (std::deque<SeqRange>{{3, 8}}));
  EXPECT_EQ(r.build_ack_ranges(0).size(), 0u);
}

TEST(ReliableReceive, FarAheadLimitFollowsTheWindow) {
  ReliableStream w128(ReliableStream::packet_window_for(65536));
  EXPECT_EQ(w128.window(), 128u);
  EXPECT_FALSE(w128.on_receive(129));
  EXPECT_EQ(w128.dropped_too_far_ahead(), 1u);
  EXPECT_TRUE(w128.on_receive(128));

  ReliableStream w32(32);
  EXPECT_FALSE(w32.on_receive(65)) << "a 32-packet window still looks 64 ahead";
  EXPECT_TRUE(w32.on_receive(64));
}

TEST(ReliableReceive, AThirtyThirdGapIsRefusedAndTheOthersStay) {
  ReliableStream r(128);
  for (std::uint64_t i = 0; i < 32; ++i) ASSERT_TRUE(r.on_receive(2 + 2 * i));
  EXPECT_EQ(r.receive_ranges().size(), 32u);
  EXPECT_FALSE(r.on_receive(100));
  EXPECT_EQ(r.dropped_too_many_ranges(), 1u);
  EXPECT_EQ(r.receive_ranges().size(), 32u);
  EXPECT_TRUE(r.on_receive(3)) << "joining two ranges still works";
  EXPECT_EQ(r.receive_ranges().size(), 31u);
}

TEST(ReliableReceive, NackMasks) {
  struct Case {
    std::vector<std::uint64_t> received;
    Nack expected;
  };
  constexpr std::uint64_t kAll = ~std::uint64_t{0};
  const std::vector<Case> cases = {
      {{0, 2, 5}, {1, 0b0110}},  // 3 and 4 missing below the highest seen (5)
      {{0, 3}, {1, 0b0001}},     // 2 missing
      {{0, 1, 70}, {2, kAll}},   // a range beyond the 64-number span: every unreceived bit
      {{0, 1, 3, 66}, {2, kAll & ~(std::uint64_t{1} | std::uint64_t{1} << 63)}},  // 66 = n + 64 is inside
  };
  for (const auto& c : cases) {
    ReliableStream r(128);
    for (auto s : c.received) ASSERT_TRUE(r.on_receive(s));
    EXPECT_EQ(r.build_nack(), c.expected) << c.received.back();
  }
}

TEST(ReliableSend, NackIsProcessedOncePerBaseAndHalvesTheWindow) {
  Sender s;
  s.send(0, 20);
  EXPECT_EQ(seqs(s.mode.on_nack(10, 0)), (std::vector<std::uint64_t>{10}));
  EXPECT_EQ(s.mode.cwnd(), 16.0);
  EXPECT_EQ(s.mode.ssthresh(), 16.0);
  EXPECT_TRUE(s.mode.on_nack(10, 0).empty()) << "same base again";
  EXPECT_TRUE(s.mode.on_nack(9, 0).empty()) << "older base";
  EXPECT_EQ(seqs(s.mode.on_nack(11, 0b101)), (std::vector<std::uint64_t>{11, 12, 14}));
}

TEST(ReliableSend, NackSkipsSelectivelyAcknowledgedSequences) {
  Sender s;
  s.send(0, 12);
  const std::vector<SeqRange> sack = {{8, 10}};
  s.mode.on_ack_ranges(5, sack);
  EXPECT_EQ(s.mode.unacked_count(), 5u) << "0..4 by the cumulative ack, 8 and 9 by the range";
  // 9 is selectively acknowledged: counted, not resent.
  EXPECT_EQ(seqs(s.mode.on_nack(6, 0b1101)), (std::vector<std::uint64_t>{6, 7, 10}));
  EXPECT_EQ(s.mode.nacks_for_acked(), 1u);
}

// Mended: the time-out did not back off and a packet was given up after its third resend, so
// a sender (or receiver) not scheduled for a few tens of milliseconds spent every resend at
// once and broke the stream. Each time-out now doubles the next one, and a packet is given up
// only once it has also gone unacknowledged for kGiveUpAfter.
TEST(ReliableSend, AStallSpendsResendsNotThePacket) {
  Sender s;
  s.send(0, 1);
  // Ten looks 100 ms apart: resent at 100, 300 and 600 ms (time-outs of 50, 100 and 200 ms
  // from the latest send), and still held at 1 s.
  std::vector<int> resent_at;
  for (int i = 1; i <= 10; ++i) {
    s.clock->advance(100ms);
    if (!s.mode.get_timed_out().empty()) resent_at.push_back(i * 100);
  }
  EXPECT_EQ(resent_at, (std::vector<int>{100, 300, 600}));
  EXPECT_TRUE(s.mode.has_pending());
  EXPECT_FALSE(s.mode.take_failed());
  s.mode.on_ack(1);
  EXPECT_FALSE(s.mode.has_pending());
  EXPECT_FALSE(s.mode.take_failed());
}

TEST(ReliableSend, TimeOutsDoubleUpToTheMaximumAndAPacketIsGivenUpByAge) {
  Sender s;
  s.sample_one_ms();
  s.send(1, 2);
  // The time-out after n resends: 10 ms doubled n times, at most 2 s. 4.55 s in all.
  const std::vector<std::chrono::nanoseconds> timeouts = {10ms, 20ms, 40ms, 80ms, 160ms, 320ms, 640ms, 1280ms, 2s};
  for (std::size_t n = 0; n < timeouts.size(); ++n) {
    s.clock->advance(timeouts[n]);
    EXPECT_TRUE(s.mode.get_timed_out().empty()) << "not yet due after " << n << " resends";
    s.clock->advance(1ns);
    EXPECT_EQ(seqs(s.mode.get_timed_out()), (std::vector<std::uint64_t>{1})) << "after " << n << " resends";
  }
  EXPECT_FALSE(s.mode.take_failed());
  s.clock->advance(2s);
  EXPECT_TRUE(s.mode.get_timed_out().empty()) << "the time-out stays at its 2 s cap";
  EXPECT_TRUE(s.mode.has_pending());
  // Held for more than kGiveUpAfter: its next time-out gives it up, once.
  s.clock->advance(1ns);
  EXPECT_TRUE(s.mode.get_timed_out().empty());
  EXPECT_FALSE(s.mode.has_pending());
  EXPECT_TRUE(s.mode.take_failed());
  EXPECT_FALSE(s.mode.take_failed());
}

// Mended: a packet held through an outage (a cable pulled, a Wi-Fi roam) was given up 5 s after
// it was first sent, at a time-out that came before any resend after the path was back, and
// the stream carried on without its events. A packet is now given up only after a resend met a
// path that carries: the peer heard from within a second before it left and again after.
TEST(ReliableSend, APacketHeldThroughAnOutageIsGivenUpOnlyOnceAResendMetAPathThatCarries) {
  Sender s;
  s.mode.note_peer_heard(s.clock->now());
  s.sample_one_ms();
  s.send(1, 2);
  auto resends_within = [&](std::chrono::milliseconds span) {
    std::size_t resent = 0;
    for (auto t = 0ms; t < span; t += 10ms) {
      s.clock->advance(10ms);
      resent += s.mode.get_timed_out().size();
    }
    return resent;
  };
  // Twenty seconds with nothing heard: resent every 2 s at the cap, never given up.
  EXPECT_GE(resends_within(20s), 14u);
  EXPECT_TRUE(s.mode.has_pending());
  EXPECT_FALSE(s.mode.take_failed());
  // The path is back but for this packet: the peer heard from throughout, the packet goes
  // unacknowledged. Its resends after the return meet the path, and once they have had
  // kGiveUpAfter there (not sooner: see the next test) a time-out gives it up.
  const auto back = s.clock->now();
  for (int i = 0; i < 1000 && s.mode.has_pending(); ++i) {
    s.mode.note_peer_heard(s.clock->now());
    s.clock->advance(10ms);
    (void)s.mode.get_timed_out();
  }
  EXPECT_FALSE(s.mode.has_pending());
  EXPECT_TRUE(s.mode.take_failed());
  EXPECT_GE(s.clock->now() - back, ReliableStream::kGiveUpAfter);

  // Never heard from again: held for kGiveUpUnheard at the most.
  Sender quiet;
  quiet.mode.note_peer_heard(quiet.clock->now());
  quiet.send(0, 1);
  auto run_for = [&](std::chrono::nanoseconds span) {
    for (std::chrono::nanoseconds t{0}; t < span; t += 10ms) {
      quiet.clock->advance(10ms);
      (void)quiet.mode.get_timed_out();
    }
  };
  run_for(ReliableStream::kGiveUpUnheard - 3s);
  EXPECT_TRUE(quiet.mode.has_pending());
  run_for(5s);  // its next time-out past the bound
  EXPECT_FALSE(quiet.mode.has_pending());
  EXPECT_TRUE(quiet.mode.take_failed());
}

// After an outage every packet held is past kGiveUpAfter, and each resend that met the path
// back was its last: on a lossy path, of the hundreds a blob fetch holds, one resend lost (or a
// request for it) broke its stream, and the fetch failed with "retransmit exhausted" though the
// path carried again. The packet gets kGiveUpAfter of resends on the path that carries: the
// first resend after the return lost, the next one acknowledged, nothing is given up. So also
// for a packet that left just before the outage and was first found lost on the path then.
TEST(ReliableSend, APacketHeldThroughAnOutageHasTheGiveUpAgeOnThePathBackBeforeItIsGivenUp) {
  Sender s;
  s.mode.note_peer_heard(s.clock->now());
  s.sample_one_ms();
  s.send(1, 2);
  s.clock->advance(5ms);
  s.mode.note_peer_heard(s.clock->now());  // the last of the peer's packets before the outage
  for (auto t = 0ms; t < 20s; t += 10ms) {  // nothing heard: resent every 2 s at the cap
    s.clock->advance(10ms);
    (void)s.mode.get_timed_out();
  }
  const auto back = s.clock->now();
  std::size_t resends = 0;
  while (s.mode.has_pending() && s.clock->now() - back < ReliableStream::kGiveUpAfter) {
    s.mode.note_peer_heard(s.clock->now());
    s.clock->advance(10ms);
    resends += s.mode.get_timed_out().size();
    if (resends == 2) s.mode.on_ack(2);  // the first resend on the path back was lost
  }
  EXPECT_FALSE(s.mode.take_failed());
  EXPECT_FALSE(s.mode.has_pending());
  EXPECT_EQ(resends, 2u);
}

// A held packet whose turns each sent a marker in its place (its session fell below its size,
// and it waits to be cut): the peer, heard from throughout and acknowledging the markers, shows
// that the path carries them, not that it carried the packet, which did not go. It stays held
// past kGiveUpAfter, and is given up only by kGiveUpUnheard.
TEST(ReliableSend, APacketWhoseTurnsSentMarkersInItsPlaceIsNotGivenUpForTheirAnswers) {
  Sender s;
  s.mode.note_peer_heard(s.clock->now());
  s.sample_one_ms();
  const auto held = packet(1);
  ASSERT_TRUE(s.mode.on_send(held));
  std::uint64_t next = 2;
  std::size_t turns = 0;
  auto run_for = [&](std::chrono::nanoseconds span) {
    for (std::chrono::nanoseconds t{0}; t < span; t += 10ms) {
      s.mode.note_peer_heard(s.clock->now());
      s.clock->advance(10ms);
      for (const auto& d : s.mode.get_timed_out()) {
        if (d != held) continue;
        ++turns;
        bool made = false;
        ASSERT_NE(s.mode.marker_after(*held, [&] { return next++; }, made), nullptr);
        s.clock->advance(1ms);
        const SeqRange markers{2, next};
        s.mode.on_ack_ranges(1, std::span<const SeqRange>(&markers, 1));
      }
    }
  };
  run_for(ReliableStream::kGiveUpAfter + 5s);
  ASSERT_GE(turns, 5u);
  EXPECT_TRUE(s.mode.has_pending());
  EXPECT_FALSE(s.mode.take_failed());
  run_for(ReliableStream::kGiveUpUnheard - ReliableStream::kGiveUpAfter);
  EXPECT_FALSE(s.mode.has_pending());
  EXPECT_TRUE(s.mode.take_failed());
}

// A piece of a message that the peer, heard from throughout, leaves unacknowledged is held
// past kGiveUpAfter: a receiver without room for a new message refuses its pieces until the
// messages it holds for other peers complete. It is still given up, once, by kGiveUpPiece.
TEST(ReliableSend, APieceThePeerKeepsRefusingIsHeldLongerButNotForEver) {
  Sender s;
  s.mode.note_peer_heard(s.clock->now());
  s.sample_one_ms();
  auto piece = std::make_shared<RetransmitDescriptor>(*packet(1));
  piece->flags |= kFlagPiece;
  ASSERT_TRUE(s.mode.on_send(piece));
  auto run_for = [&](std::chrono::nanoseconds span) {
    for (std::chrono::nanoseconds t{0}; t < span; t += 10ms) {
      s.mode.note_peer_heard(s.clock->now());
      s.clock->advance(10ms);
      (void)s.mode.get_timed_out();
    }
  };
  run_for(ReliableStream::kGiveUpAfter + 5s);
  EXPECT_TRUE(s.mode.has_pending());
  EXPECT_FALSE(s.mode.take_failed());
  run_for(ReliableStream::kGiveUpPiece - ReliableStream::kGiveUpAfter - 5s + 3s);
  EXPECT_FALSE(s.mode.has_pending());
  EXPECT_TRUE(s.mode.take_failed());
}

// Once seen refused for room, a piece backed off to 2 s goes again at least every kRoomRetry, so
// that it finds the room soon after it comes back; it is still given up by kGiveUpPiece. A whole
// packet keeps its backed-off time-out.
TEST(ReliableSend, APieceRefusedForRoomIsResentOftenerButGivenUpAsBefore) {
  for (const bool is_piece : {true, false}) {
    SCOPED_TRACE(is_piece ? "piece" : "whole packet");
    Sender s;
    s.mode.note_peer_heard(s.clock->now());
    s.sample_one_ms();
    auto held = std::make_shared<RetransmitDescriptor>(*packet(1));
    if (is_piece) held->flags |= kFlagPiece;
    ASSERT_TRUE(s.mode.on_send(held));
    auto resends_within = [&](std::chrono::nanoseconds span) {
      std::size_t resent = 0;
      for (std::chrono::nanoseconds t{0}; t < span; t += 10ms) {
        s.mode.note_peer_heard(s.clock->now());
        s.clock->advance(10ms);
        resent += s.mode.get_timed_out().size();
      }
      return resent;
    };
    (void)resends_within(4s);  // backed off to the 2 s cap
    EXPECT_LE(resends_within(4s), 2u);
    s.mode.note_refused_for_room(1);
    if (!is_piece) {
      EXPECT_LE(resends_within(4s), 2u);
      continue;
    }
    ASSERT_TRUE(s.mode.next_due());
    EXPECT_LE(*s.mode.next_due(), s.clock->now() + ReliableStream::kRoomRetry);
    EXPECT_GE(resends_within(4s), 15u);
    (void)resends_within(ReliableStream::kGiveUpPiece - 12s - 1s);
    EXPECT_TRUE(s.mode.has_pending());
    (void)resends_within(2s);
    EXPECT_FALSE(s.mode.has_pending());
    EXPECT_TRUE(s.mode.take_failed());
  }
}

// A packet leaves before its sender records it, and on a loaded machine the peer's answer can
// come in between: one the peer acknowledged so is not held. Held, it waited for its time-out,
// nothing more coming for it (2 s on a stream backed off by pieces refused for room).
TEST(ReliableSend, APacketAcknowledgedBeforeItIsRecordedIsNotHeld) {
  Sender s;
  s.sample_one_ms();
  s.mode.on_ack(3);  // 1 and 2 answered before they were recorded
  s.send(1, 4);
  s.clock->advance(1s);
  EXPECT_EQ(seqs(s.mode.get_timed_out()), std::vector<std::uint64_t>{3});
  s.mode.on_ack(4);
  EXPECT_FALSE(s.mode.has_pending());
}

// A piece seen refused for room counts its time-outs afresh from then (those before were the
// refusal's, and would have the session fall at its first time-out with nothing as large
// crossing); cut smaller, as on a session that fell to the floor, it goes on in parts that are
// resent as often as it was, not after the stream's backed-off 2 s.
TEST(ReliableSend, APieceRefusedForRoomCountsItsTimeOutsAfreshAndItsPartsGoAgainAsOften) {
  Sender s;
  s.mode.note_peer_heard(s.clock->now());
  s.sample_one_ms();
  auto piece = [](std::uint64_t seq) {
    auto d = std::make_shared<RetransmitDescriptor>(*packet(seq));
    d->flags |= kFlagPiece;
    return d;
  };
  auto held = piece(1);
  ASSERT_TRUE(s.mode.on_send(held));
  std::vector<std::uint64_t> resent;
  unsigned count = 0;  // the latest time-out's count
  auto run_for = [&](std::chrono::nanoseconds span) {
    resent.clear();
    std::vector<TimedOut> timeouts;
    for (std::chrono::nanoseconds t{0}; t < span; t += 10ms) {
      s.mode.note_peer_heard(s.clock->now());
      s.clock->advance(10ms);
      for (const auto& d : s.mode.get_timed_out(timeouts)) resent.push_back(d->sequence);
      if (!timeouts.empty()) count = timeouts.back().timeouts;
    }
  };
  run_for(4s);  // backed off to the 2 s cap
  ASSERT_GE(count, 8u);
  s.mode.note_refused_for_room(1);
  run_for(ReliableStream::kRoomRetry + 10ms);
  ASSERT_EQ(resent, std::vector<std::uint64_t>{1});
  EXPECT_EQ(count, 1u) << "counted afresh from the refusal";
  std::vector<std::shared_ptr<RetransmitDescriptor>> cut = {piece(0), piece(0), piece(0)};
  std::uint64_t next = 2;
  ASSERT_EQ(s.mode.replace_held(*held, cut, [&] { return next++; }), 3u);
  run_for(1s);
  for (const std::uint64_t seq : {1u, 2u, 3u}) {
    EXPECT_GE(std::count(resent.begin(), resent.end(), seq), 3) << "part " << seq;
  }
}

// A packet cut into parts right after a time-out shrank the congestion window to 2: its first
// part goes in its place, as the resend, and the others go only as far as the window has room,
// then as acknowledgements open it (the loop is due at once for them, not at a timer), in
// order, never more in flight than the window; none is left behind.
TEST(ReliableSend, ThePartsOfAPacketCutAfterATimeOutGoAsTheCongestionWindowOpens) {
  Sender s;
  s.sample_one_ms();
  const auto held = packet(1);
  ASSERT_TRUE(s.mode.on_send(held));
  s.clock->advance(100ms);
  ASSERT_EQ(seqs(s.mode.get_timed_out()), std::vector<std::uint64_t>{1});
  ASSERT_EQ(s.mode.cwnd(), 2.0);
  std::vector<std::shared_ptr<RetransmitDescriptor>> cut;
  for (int i = 0; i < 8; ++i) cut.push_back(std::make_shared<RetransmitDescriptor>(*packet(0)));
  std::uint64_t next = 2;
  const std::size_t going = s.mode.replace_held(*held, cut, [&] { return next++; });
  EXPECT_EQ(going, 2u) << "the window of 2 takes the resend and one part";
  std::vector<std::uint64_t> left;  // every part sent, in order
  for (std::size_t i = 0; i < going; ++i) left.push_back(cut[i]->sequence);
  auto in_flight = [&] { return left.size() - (s.mode.peer_cumulative() - 1); };
  // Each step: the peer acknowledges the oldest part in flight.
  while (s.mode.peer_cumulative() < 10 && s.mode.peer_cumulative() <= left.back()) {
    s.clock->advance(1ms);
    s.mode.on_ack(s.mode.peer_cumulative() + 1);
    if (left.size() < cut.size()) {
      EXPECT_EQ(s.mode.next_due(), s.clock->now()) << "parts wait to go after " << left.size();
    }
    for (const auto& d : s.mode.get_timed_out()) left.push_back(d->sequence);
    EXPECT_LE(static_cast<double>(in_flight()), s.mode.cwnd()) << "after " << left.size();
  }
  EXPECT_EQ(left, (std::vector<std::uint64_t>{1, 2, 3, 4, 5, 6, 7, 8})) << "every part went, in order";
}

// A whole window of packets that a shrunk path no longer carries: each is cut at its turn though
// its parts take the window past full (were none cut for want of room, nothing would ever cross),
// the parts wait for the peer's reach and the congestion window, no new packet goes meanwhile, and
// as the peer acknowledges what came, every part goes, in order, and the window is free again.
TEST(ReliableSend, AWindowFullOfPacketsTooLargeForAShrunkPathIsCutAndCrosses) {
  Sender s;
  s.sample_one_ms();
  const std::uint64_t window = s.mode.window();
  std::vector<const RetransmitDescriptor*> whole;
  for (std::uint64_t q = 1; q <= window; ++q) {
    auto d = packet(q);
    whole.push_back(d.get());
    ASSERT_TRUE(s.mode.on_send(d));
  }
  ASSERT_FALSE(s.mode.can_send());
  std::uint64_t next = window + 1;
  std::vector<bool> sent(1, true);  // by sequence: what left, as the peer would see it
  auto went = [&](std::uint64_t q) {
    if (sent.size() <= q) sent.resize(q + 1, false);
    sent[q] = true;
  };
  std::size_t cuts = 0;
  std::uint64_t cumulative = 1;
  for (int step = 0; step < 20000 && cumulative < next; ++step) {
    s.clock->advance(1ms);
    for (const auto& d : s.mode.get_timed_out()) {
      if (std::find(whole.begin(), whole.end(), d.get()) == whole.end()) {
        went(d->sequence);
        continue;
      }
      std::vector<std::shared_ptr<RetransmitDescriptor>> cut;
      for (int i = 0; i < 4; ++i) cut.push_back(std::make_shared<RetransmitDescriptor>(*packet(0)));
      const std::size_t going = s.mode.replace_held(*d, cut, [&] { return next++; });
      ASSERT_GE(going, 1u) << "packet " << d->sequence << " cut with " << cuts << " cut before it";
      ++cuts;
      for (std::size_t i = 0; i < going; ++i) went(cut[i]->sequence);
    }
    while (cumulative < sent.size() && sent[cumulative]) ++cumulative;
    s.mode.on_ack(cumulative);
    if (cuts < window) EXPECT_FALSE(s.mode.can_send()) << "a new packet while parts wait, at " << cumulative;
  }
  EXPECT_EQ(cuts, window);
  EXPECT_EQ(cumulative, next) << "every part went and was acknowledged";
  EXPECT_TRUE(s.mode.can_send());
  EXPECT_TRUE(s.mode.on_send(packet(next)));
}

// A held packet resent on time-out with a marker in its place (its resend would cut it): a
// request for it waits out the settling time as any resend's would, until the peer shows it has
// the marker, which tells that the packet is missing; then the packet goes at once. A marker
// that left before the packet's latest transmission shows nothing of it.
TEST(ReliableSend, AHeldPacketGoesAtOnceWhenItsMarkerArrivedAndOnlyThen) {
  using namespace std::chrono_literals;
  Sender s;
  s.sample_one_ms();
  const auto held = packet(1);
  ASSERT_TRUE(s.mode.on_send(held));
  s.clock->advance(20ms);
  ASSERT_EQ(s.mode.get_timed_out().size(), 1u);
  EXPECT_FALSE(s.mode.shown_missing(*held)) << "a time-out shows nothing";
  bool made = false;
  std::uint64_t next = 2;
  const auto marker = s.mode.marker_after(*held, [&] { return next++; }, made);
  ASSERT_NE(marker, nullptr);
  EXPECT_TRUE(made);
  EXPECT_EQ(marker->sequence, 2u);
  EXPECT_TRUE(s.mode.on_nack(1, 0).empty()) << "resent a moment ago";

  s.clock->advance(500us);
  const SeqRange got{2, 3};
  s.mode.on_ack_ranges(1, std::span<const SeqRange>(&got, 1));
  const auto again = s.mode.on_nack(1, 0);
  ASSERT_EQ(again.size(), 1u) << "the marker arrived: the packet is missing";
  EXPECT_EQ(again.front(), held);
  EXPECT_TRUE(s.mode.shown_missing(*held));

  // Its next turn asks again: the marker went before this resend.
  s.clock->advance(100ms);
  ASSERT_EQ(s.mode.get_timed_out().size(), 1u);
  EXPECT_FALSE(s.mode.shown_missing(*held));
  EXPECT_NE(s.mode.marker_after(*held, [&] { return next++; }, made), marker);
  EXPECT_TRUE(made);
}

// A full flight past a held packet, all of it taken but the packet: a receiver takes a packet as
// far past its cumulative point as its window reaches, the far end included, one number further
// than a full flight goes. A marker takes that number, where none went (and a held packet of
// several events, which is not cut unasked, went whole until given up); but not toward a
// receiver that has shown a smaller reach.
TEST(ReliableSend, AMarkerPastAFullFlightTakesTheLastNumberAReceiverOfTheSameWindowTakesIn) {
  Sender s;
  ReliableStream rx(128);
  s.sample_one_ms();
  ASSERT_TRUE(rx.on_receive(0));
  const auto held = packet(1);
  ASSERT_TRUE(s.mode.on_send(held));
  s.send(2, 129);
  EXPECT_FALSE(s.mode.can_send()) << "the window is full";
  for (std::uint64_t seq = 2; seq < 129; ++seq) ASSERT_TRUE(rx.on_receive(seq));
  s.clock->advance(1ms);
  const auto ranges = rx.build_ack_ranges(16);
  s.mode.on_ack_ranges(rx.rx_ack_seq(), ranges);
  // Resent once on time-out, whole (its session still took its size); then again.
  for (const bool missing : {true, false}) {
    s.clock->advance(100ms);
    ASSERT_EQ(seqs(s.mode.get_timed_out()), (std::vector<std::uint64_t>{1}));
    EXPECT_EQ(s.mode.shown_missing(*held), missing) << "the resend before this one may be what arrives yet";
  }

  bool made = false;
  std::uint64_t next = 129;
  const auto marker = s.mode.marker_after(*held, [&] { return next++; }, made);
  ASSERT_NE(marker, nullptr);
  EXPECT_TRUE(made);
  EXPECT_EQ(marker->sequence, 129u);
  EXPECT_TRUE(rx.would_receive(129));
  EXPECT_FALSE(rx.would_receive(130)) << "the far end of the receiver's window";
  EXPECT_FALSE(s.mode.can_send());
  EXPECT_EQ(s.mode.send_room(), 0u);

  // A sender of twice the window toward that receiver: its full flight went past what the
  // receiver took, and no marker goes where the receiver refuses it.
  ReliableStream wide(256, s.clock);
  ASSERT_TRUE(wide.on_send(packet(0)));
  s.clock->advance(1ms);
  wide.on_ack(1);
  const auto far = packet(1);
  ASSERT_TRUE(wide.on_send(far));
  for (std::uint64_t seq = 2; seq < 257; ++seq) ASSERT_TRUE(wide.on_send(packet(seq)));
  EXPECT_FALSE(wide.can_send());
  s.clock->advance(1ms);
  wide.on_ack_ranges(rx.rx_ack_seq(), ranges);
  for (int turn = 0; turn < 2; ++turn) {
    s.clock->advance(100ms);
    (void)wide.get_timed_out();
  }
  ASSERT_FALSE(wide.shown_missing(*far));
  std::uint64_t wide_next = 257;
  EXPECT_EQ(wide.marker_after(*far, [&] { return wide_next++; }, made), nullptr);
}

// A sender of twice the window told its receiver's reach sends no further past the receiver's
// cumulative point than that: a full flight past a held packet leaves the far end free, where a
// marker goes and the receiver takes it in. A told reach beyond this side's window changes
// nothing, and one below what every receiver takes in counts as that.
TEST(ReliableSend, ASenderToldThePeersReachKeepsItsFlightWithinItAndTheMarkerTakesTheFarEnd) {
  struct Case {
    const char* name;
    std::uint64_t told;
    std::uint64_t flight;  // packets past the cumulative point that may go, the held one included
  };
  for (const Case c : {Case{"the receiver's window", 128, 128}, Case{"past this side's window", 16384, 256},
                       Case{"below every receiver's", 3, ReliableStream::kPeerReachFloor}}) {
    SCOPED_TRACE(c.name);
    auto clock = std::make_shared<ManualClock>();
    ReliableStream wide(256, clock);
    ReliableStream rx(128);
    // Acknowledged, the first 300 open the congestion window past this side's window.
    constexpr std::uint64_t kBase = 300;
    for (std::uint64_t seq = 0; seq < kBase; ++seq) {
      ASSERT_TRUE(wide.on_send(packet(seq)));
      ASSERT_TRUE(rx.on_receive(seq));
      wide.on_ack(rx.rx_ack_seq());
    }
    wide.note_peer_reach(c.told);
    const auto held = packet(kBase);
    ASSERT_TRUE(wide.on_send(held));
    std::uint64_t next = kBase + 1;
    EXPECT_EQ(wide.send_room(), c.flight - 1);
    while (wide.can_send()) ASSERT_TRUE(wide.on_send(packet(next++)));
    EXPECT_EQ(next, kBase + c.flight);
    if (c.told != 128) continue;
    for (std::uint64_t seq = kBase + 1; seq < next; ++seq) ASSERT_TRUE(rx.on_receive(seq));
    clock->advance(1ms);
    wide.on_ack_ranges(rx.rx_ack_seq(), rx.build_ack_ranges(16));
    for (int turn = 0; turn < 2; ++turn) {
      clock->advance(100ms);
      (void)wide.get_timed_out();
    }
    ASSERT_FALSE(wide.shown_missing(*held));
    EXPECT_FALSE(wide.marker_out_of_reach(*held));
    bool made = false;
    const auto marker = wide.marker_after(*held, [&] { return next++; }, made);
    ASSERT_NE(marker, nullptr);
    EXPECT_EQ(marker->sequence, kBase + 128);
    EXPECT_TRUE(rx.on_receive(marker->sequence)) << "the far end of the receiver's window";
    clock->advance(1ms);
    wide.on_ack_ranges(rx.rx_ack_seq(), rx.build_ack_ranges(16));
    EXPECT_TRUE(wide.shown_missing(*held));
  }
}

// Acknowledgements name only the highest ranges received: a packet in a lower one stays held
// while later ones are acknowledged. A request that showed it arrived keeps it from being taken
// for missing (its resend would be cut, and its later events come again under new numbers).
TEST(ReliableSend, APacketARequestShowedArrivedIsNeverTakenForMissing) {
  using namespace std::chrono_literals;
  Sender s;
  s.sample_one_ms();
  std::vector<SharedDescriptor> held;
  for (std::uint64_t seq = 1; seq < 4; ++seq) {
    held.push_back(packet(seq));
    ASSERT_TRUE(s.mode.on_send(held.back()));
  }
  s.clock->advance(2ms);
  (void)s.mode.on_nack(1, 0b10);  // 1 and 3 missing, 2 arrived
  s.send(4, 5);
  s.clock->advance(1ms);
  const SeqRange got{4, 5};
  s.mode.on_ack_ranges(1, std::span<const SeqRange>(&got, 1));
  s.clock->advance(100ms);
  ASSERT_EQ(s.mode.get_timed_out().size(), 3u);
  bool made = false;
  std::uint64_t next = 5;
  EXPECT_FALSE(s.mode.shown_missing(*held[1])) << "2 arrived";
  EXPECT_EQ(s.mode.marker_after(*held[1], [&] { return next++; }, made), nullptr);
  EXPECT_TRUE(s.mode.shown_missing(*held[2])) << "3 did not, and 4, sent after it, arrived";
}

// The probe a large packet's time-out sends beside it: no events, at a sequence the peer has
// acknowledged (which it answers as a repeat), on the held packets' stream.
TEST(ReliableSend, TheAnswerProbeRepeatsAnAcknowledgedSequenceWithNoEvents) {
  Sender s;
  s.send(0, 3);
  EXPECT_EQ(s.mode.answer_probe(), nullptr) << "nothing acknowledged yet";
  s.mode.on_ack(2);
  const auto probe = s.mode.answer_probe();
  ASSERT_NE(probe, nullptr);
  EXPECT_EQ(probe->sequence, 1u);
  EXPECT_EQ(probe->stream_id, 7u);
  EXPECT_EQ(probe->flags, 0x01);
  EXPECT_TRUE(probe->events.empty());
  s.mode.on_ack(3);
  EXPECT_EQ(s.mode.answer_probe(), nullptr) << "nothing held: nothing to learn";
}

// The first packets held (large ones a path drops) and a later one acknowledged in a range
// above them: the probe repeats the one acknowledged, as nothing is below the cumulative point.
TEST(ReliableSend, TheAnswerProbeRepeatsASequenceAcknowledgedInARangeWhenNothingIsCumulative) {
  Sender s;
  s.send(0, 5);
  const std::vector<SeqRange> got{{4, 5}};
  s.mode.on_ack_ranges(0, got);
  const auto probe = s.mode.answer_probe();
  ASSERT_NE(probe, nullptr);
  EXPECT_EQ(probe->sequence, 4u);
  EXPECT_TRUE(probe->events.empty());
  s.mode.on_ack(2);
  ASSERT_NE(s.mode.answer_probe(), nullptr);
  EXPECT_EQ(s.mode.answer_probe()->sequence, 1u) << "below the cumulative point once there is one";
}

// A first time-out event since a round-trip sample backs nothing off (the next sample of a lossy
// path comes a round trip later); packets that time out one after another within one RTO are
// one event; the next event with no sample between doubles every timer once.
TEST(ReliableSend, OnlyTimeOutEventsWithNoSampleBetweenThemBackTheTimersOff) {
  Sender s;
  s.sample_one_ms();
  for (std::uint64_t seq = 1; seq <= 4; ++seq) {
    s.send(seq, seq + 1);
    s.clock->advance(1ms);
  }
  std::size_t resent = 0;
  for (int ms = 0; ms < 12; ++ms) {
    s.clock->advance(1ms);
    resent += s.mode.get_timed_out().size();
  }
  ASSERT_EQ(resent, 4u) << "each timed out once, a millisecond apart";
  s.mode.on_ack(5);  // all four resent: no sample
  auto timer_of_a_new_packet = [&](std::uint64_t seq) {
    s.send(seq, seq + 1);
    for (auto waited = 1ms;; waited += 1ms) {
      s.clock->advance(1ms);
      if (!s.mode.get_timed_out().empty()) return waited;
    }
  };
  EXPECT_EQ(timer_of_a_new_packet(5), 11ms) << "the first event doubled nothing";
  s.mode.on_ack(6);
  EXPECT_EQ(timer_of_a_new_packet(6), 21ms) << "the second, with no sample between, doubled it";
}

// The resend after which the next time-out gives the packet up is marked its last try, and only
// that one: from 10 ms, resends at 10, 30, 70, ... 2,550 and 4,550 ms, given up at 6,550.
TEST(ReliableSend, OnlyTheResendBeforeTheGiveUpIsTheLastTry) {
  Sender s;
  s.send(0, 1);
  s.clock->advance(1ms);
  s.mode.on_ack(1);
  s.send(1, 2);
  std::vector<bool> last_tries;
  std::vector<TimedOut> counts;
  for (int ms = 0; ms < 7000 && s.mode.has_pending(); ++ms) {
    s.clock->advance(1ms);
    if (!s.mode.get_timed_out(counts).empty()) last_tries.push_back(counts.at(0).last_try);
  }
  EXPECT_EQ(last_tries, (std::vector<bool>{false, false, false, false, false, false, false, false, true}));
  EXPECT_TRUE(s.mode.take_failed());
}

// What tells a path that drops large datagrams: each packet's own count of transmissions found
// lost, by a time-out or by a request that resends it (which tells the same), and only those a
// request found lost: one it names while the resend has not had time to arrive is not counted.
TEST(ReliableSend, EachTimedOutPacketComesWithItsOwnCountOfTimeouts) {
  Sender s;
  s.send(0, 2);
  s.clock->advance(60ms);
  std::vector<TimedOut> counts;
  auto timeouts_of = [&] {
    std::vector<unsigned> out;
    for (const auto& c : counts) out.push_back(c.timeouts);
    return out;
  };
  EXPECT_EQ(seqs(s.mode.get_timed_out(counts)), (std::vector<std::uint64_t>{0, 1}));
  EXPECT_EQ(timeouts_of(), (std::vector<unsigned>{1, 1}));
  s.send(2, 3);
  EXPECT_EQ(seqs(s.mode.on_nack(2, 0, counts)), (std::vector<std::uint64_t>{2})) << "2 is resent on request";
  EXPECT_EQ(timeouts_of(), (std::vector<unsigned>{1}));
  EXPECT_TRUE(s.mode.on_nack(2, 0, counts).empty()) << "asked again at once: its resend is on the way";
  EXPECT_TRUE(counts.empty());
  s.clock->advance(150ms);
  EXPECT_EQ(seqs(s.mode.get_timed_out(counts)), (std::vector<std::uint64_t>{0, 1, 2}));
  EXPECT_EQ(timeouts_of(), (std::vector<unsigned>{2, 2, 2}));
}

// A packet lost on each of its tries, time-outs and requests alike, tells when each lost try left,
// newest first, and how many of its losses came after a packet as large crossed: those before it
// were the path's own drops.
TEST(ReliableSend, ALostPacketTellsWhenItsLostTriesLeftAndCountsOnlyThoseSinceACrossing) {
  Sender s;
  s.sample_one_ms();
  s.send(1, 2);
  std::vector<MonoInstant> left = {s.clock->now()};  // of each try, oldest first
  std::vector<TimedOut> lost;
  for (int i = 0; i < 5; ++i) {
    s.clock->advance(500ms);  // past its time-out, and the whole well before it may be given up
    const auto resent = i % 2 == 0 ? s.mode.get_timed_out(lost) : s.mode.on_nack(1, 0, lost);
    ASSERT_EQ(seqs(resent), std::vector<std::uint64_t>{1}) << "try " << i + 2;
    left.push_back(s.clock->now());
  }
  const TimedOut& t = lost.front();
  ASSERT_EQ(t.timeouts, 5u);
  EXPECT_EQ(t.previous_send, left[4]);
  EXPECT_EQ(std::vector<MonoInstant>(t.lost_left.begin(), t.lost_left.end()),
            (std::vector<MonoInstant>{left[4], left[3], left[2], left[1]}));
  struct Case {
    const char* name;
    std::optional<MonoInstant> crossed;
    unsigned losses;
  };
  for (const Case& c : {Case{"nothing crossed", std::nullopt, 5}, Case{"one crossed before every try", left[0] - 1ms, 5},
                        Case{"one crossed before the four kept", left[1] - 1ms, 5},
                        Case{"one crossed between the third and fourth lost tries", left[2] + 1ms, 2},
                        Case{"one crossed after the latest lost try", left[4] + 1ms, 0}}) {
    EXPECT_EQ(t.losses_since(c.crossed), c.losses) << c.name;
  }
}

// Mended: a large packet that left into an outage and timed out once the path was back had the
// peer heard from after it, as on a path that drops large datagrams, and the session fell to
// the floor: the held packets were cut into parts of new numbers, and one that had arrived
// before the outage (its acknowledgement lost) came twice. A time-out tells of the path only
// when the peer was heard from before its transmission left as well: after the transmission
// before it, for a resend.
TEST(ReliableSend, ATransmissionCountsThePeerHeardBeforeItOnlyWhenItWasHeardSinceTheOneBefore) {
  Sender s;
  s.mode.note_peer_heard(s.clock->now());
  s.sample_one_ms();
  s.send(1, 2);
  std::vector<TimedOut> out;
  // Each look 10 ms apart, the peer heard before it or not; what the time-outs said.
  auto look = [&](bool heard) {
    std::vector<bool> said;
    for (int i = 0; i < 400 && said.empty(); ++i) {
      if (heard) s.mode.note_peer_heard(s.clock->now());
      s.clock->advance(10ms);
      if (!s.mode.get_timed_out(out).empty()) said.push_back(out.at(0).heard_before_send);
    }
    return said;
  };
  EXPECT_EQ(look(false), std::vector<bool>{true}) << "first sent with the peer heard a moment before";
  // An outage: the resends wait ever longer, the peer heard before none of them.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(look(false), std::vector<bool>{false}) << "resend " << i;
  // The path back: the peer heard after the last resend, which still left into the outage.
  EXPECT_EQ(look(true), std::vector<bool>{false});
  // From that time-out's resend on, the path drops only this packet: the peer heard between
  // every two of its resends (until one that met such a path gives it up, past 5 s).
  EXPECT_EQ(look(true), std::vector<bool>{true});
  EXPECT_EQ(look(true), std::vector<bool>{true});
}

TEST(ReliableSend, ResendRequestsAreAnsweredWhileThePacketIsHeldAndOneAfterAGiveUpFailsTheStreamAgain) {
  Sender s;
  s.send(0, 7);
  // Packet 5 asked for five times, each after its resend had a round trip's time to arrive:
  // each request is answered.
  for (std::uint64_t base = 0; base < 5; ++base) {
    EXPECT_EQ(seqs(s.mode.on_nack(base, std::uint64_t{1} << (4 - base))), (std::vector<std::uint64_t>{base, 5})) << base;
    s.clock->advance(s.mode.rto());
  }
  // Resent five times and held for 6 s: its time-out gives it up; the others are resent.
  s.clock->advance(6s);
  EXPECT_EQ(seqs(s.mode.get_timed_out()), (std::vector<std::uint64_t>{0, 1, 2, 3, 4, 6}));
  EXPECT_TRUE(s.mode.take_failed());
  EXPECT_FALSE(s.mode.take_failed());
  // The receiver, still missing packet 5, asks for it again: the stream is reported again.
  EXPECT_TRUE(s.mode.on_nack(5, 0).empty());
  EXPECT_TRUE(s.mode.take_failed());
  EXPECT_FALSE(s.mode.take_failed());
}

// The resuming reset's two ends: the sender goes on from its oldest packet still held (past
// what it gave up), with the given-up packets' cost, and only a resend request from below that
// point fails the stream again; the receiver counts everything below the point as received.
TEST(ReliableSend, AStreamThatGaveAPacketUpResumesPastIt) {
  Sender s;
  s.send(0, 4);
  s.mode.on_ack(2);  // 0 and 1 acknowledged; 2 and 3 held
  for (int i = 0; i < 3; ++i) {
    s.clock->advance(3s);
    (void)s.mode.get_timed_out();
  }
  s.send(4, 6);
  s.clock->advance(3s);
  EXPECT_EQ(seqs(s.mode.get_timed_out()), (std::vector<std::uint64_t>{4, 5})) << "2 and 3 are given up";
  ASSERT_TRUE(s.mode.take_failed());
  const auto point = s.mode.resume();
  ASSERT_TRUE(point);
  EXPECT_EQ(point->sequence, 4u) << "the oldest packet still held";
  EXPECT_EQ(point->given_up_bytes, 2 * std::uint64_t{HEADER_SIZE + TAG_SIZE});
  EXPECT_EQ(s.mode.resume()->given_up_bytes, 0u) << "counted once";
  s.clock->advance(s.mode.rto());  // 4's latest resend had a time-out's worth to arrive
  EXPECT_TRUE(s.mode.on_nack(4, 0).size() == 1);
  EXPECT_FALSE(s.mode.take_failed()) << "asked from the point on: the stream is whole";
  (void)s.mode.on_nack(3, 0);
  EXPECT_TRUE(s.mode.take_failed()) << "asked from below: the reset went astray, it is sent again";
  s.mode.on_ack(6);
  EXPECT_EQ(s.mode.resume()->sequence, 6u) << "nothing held: one past the last sent";

  ReliableStream r(128);
  for (std::uint64_t seq : {0, 1, 5, 6, 9}) EXPECT_TRUE(r.on_receive(seq));
  r.skip_to(1);  // behind the cumulative point: nothing changes
  EXPECT_EQ(r.rx_ack_seq(), 2u);
  r.skip_to(5);  // lands on a range: the point goes to its end
  EXPECT_EQ(r.rx_ack_seq(), 7u);
  EXPECT_EQ(r.receive_ranges(), (std::deque<SeqRange>{{9, 10}}));
  r.skip_to(200);  // past everything, further than a window ahead
  EXPECT_EQ(r.rx_ack_seq(), 200u);
  EXPECT_TRUE(r.receive_ranges().empty());
  EXPECT_FALSE(r.on_receive(150));
  EXPECT_TRUE(r.on_receive(200));
}

// A receiver that holds the packets above a gap asks for it every look (25 ms apart): a request
// that comes once the latest resend had its time-out (30 ms) to arrive resends it and so
// restarts its timer, which then never runs out. The request that comes once it is old enough
// gives it up instead.
TEST(ReliableSend, APacketAskedForOverAndOverIsGivenUpByAge) {
  Sender s;
  s.send(0, 3);
  s.clock->advance(10ms);
  const std::vector<SeqRange> above = {{1, 3}};
  s.mode.on_ack_ranges(0, above);  // a 10 ms round trip: RTO 30 ms
  std::size_t resends = 0;
  for (int look = 1; look < 200; ++look) {  // up to 4,985 ms after it was sent
    s.clock->advance(25ms);
    resends += s.mode.on_nack(0, 0).size();
    ASSERT_TRUE(s.mode.has_pending()) << "given up early, after " << resends << " resends";
    EXPECT_TRUE(s.mode.get_timed_out().empty()) << "the requests keep its timer from running out";
  }
  EXPECT_EQ(resends, 100u) << "every other look";
  EXPECT_FALSE(s.mode.take_failed());
  // Past its age, a request that came before the latest resend had kGiveUpSettle to arrive
  // neither resends nor gives up; the next one gives it up.
  s.clock->advance(25ms);
  EXPECT_TRUE(s.mode.on_nack(0, 0).empty());
  EXPECT_TRUE(s.mode.has_pending());
  s.clock->advance(25ms);
  EXPECT_TRUE(s.mode.on_nack(0, 0).empty());
  EXPECT_FALSE(s.mode.has_pending());
  EXPECT_TRUE(s.mode.take_failed());
  EXPECT_EQ(s.mode.resume()->sequence, 3u) << "everything above it was acknowledged in ranges";
}

// Packets acknowledged in ranges leave the flight but not the window: the receiver takes
// nothing a window past its cumulative point, so the sender waits for that point to move (or
// for the resume point past a packet it gave up).
TEST(ReliableSend, RangesAboveAGapFreeTheFlightButNotTheWindow) {
  // 0 to 31 sent, 0 missing at the receiver and 1 to 31 acknowledged in ranges.
  struct Gap {
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
    ReliableStream mode{32, clock};
    Gap() {
      for (std::uint64_t seq = 0; seq < 32; ++seq) EXPECT_TRUE(mode.on_send(packet(seq)));
      const std::vector<SeqRange> above = {{1, 32}};
      mode.on_ack_ranges(0, above);
    }
  };
  {
    Gap g;
    EXPECT_EQ(g.mode.unacked_count(), 1u);
    EXPECT_GT(g.mode.cwnd(), 1.0);
    EXPECT_FALSE(g.mode.can_send()) << "sequence 32 is a window past the receiver's point";
    g.mode.on_ack(1);
    EXPECT_TRUE(g.mode.can_send());
    ASSERT_TRUE(g.mode.on_send(packet(32)));
    EXPECT_FALSE(g.mode.can_send());
  }
  {
    Gap g;  // 0 is lost for good: its give-up and the resume move the point
    for (int i = 0; i < 4; ++i) {
      g.clock->advance(2s);
      (void)g.mode.get_timed_out();
    }
    ASSERT_TRUE(g.mode.take_failed());
    EXPECT_FALSE(g.mode.can_send()) << "until the stream resumes";
    EXPECT_EQ(g.mode.resume()->sequence, 32u);
    EXPECT_TRUE(g.mode.can_send());
  }
}

TEST(ReliableSend, TheLargestPacketKnownArrivedCountsResendsAndEveryKindOfAnswer) {
  // Packets of one event each, by size: 0 small, 1 large (resent before its acknowledgement),
  // 2 medium, 3 the largest (shown arrived only by a request for 4), 4 small.
  static const std::string bytes(3000, 'e');
  const std::size_t sizes[] = {10, 2000, 500, 3000, 10};
  auto sized = [&](std::uint64_t seq) {
    auto d = std::make_shared<RetransmitDescriptor>();
    d->sequence = seq;
    d->flags = 0x01;
    d->events.push_back(ByteView(reinterpret_cast<const std::uint8_t*>(bytes.data()), sizes[seq]));
    return SharedDescriptor(d);
  };
  auto charge = [&](std::uint64_t seq) { return packet_charge(*sized(seq)); };
  auto clock = std::make_shared<ManualClock>();
  ReliableStream mode{128, clock};
  EXPECT_EQ(mode.largest_delivered(), 0u);
  for (std::uint64_t seq = 0; seq < 5; ++seq) ASSERT_TRUE(mode.on_send(sized(seq)));
  mode.on_ack(1);
  EXPECT_EQ(mode.largest_delivered(), charge(0));
  const std::vector<SeqRange> two = {{2, 3}};
  mode.on_ack_ranges(1, two);
  EXPECT_EQ(mode.largest_delivered(), charge(2)) << "a range";
  (void)mode.on_nack(1, 0b100);  // 1 and 4 missing: 2 and 3 arrived
  EXPECT_EQ(mode.largest_delivered(), charge(3)) << "shown arrived by a request";
  clock->advance(3s);
  ASSERT_EQ(seqs(mode.get_timed_out()), (std::vector<std::uint64_t>{1, 3, 4}));
  mode.on_ack(5);
  EXPECT_EQ(mode.largest_delivered(), charge(3)) << "never falls";

  ReliableStream again{128, clock};
  ASSERT_TRUE(again.on_send(sized(1)));
  clock->advance(3s);
  ASSERT_EQ(again.get_timed_out().size(), 1u);
  again.on_ack(2);
  EXPECT_EQ(again.largest_delivered(), charge(1)) << "whichever transmission arrived";
}

TEST(ReliableSend, TimeoutIsStrictlyOlderThanRto) {
  Sender s;
  s.send(0, 1);
  s.clock->advance(50ms);
  EXPECT_TRUE(s.mode.get_timed_out().empty());
  s.clock->advance(1ns);
  EXPECT_EQ(s.mode.get_timed_out().size(), 1u);
}

TEST(ReliableSend, RtoFromSamples) {
  struct Case {
    std::vector<std::chrono::nanoseconds> samples;
    std::chrono::nanoseconds rto;
  };
  const std::vector<Case> cases = {
      {{100ms}, 300ms},
      {{1ms}, 10ms},  // 3 ms, raised to the minimum
      {{1s}, 2s},     // 3 s, cut to the maximum
      {{100ms, 200ms}, std::chrono::nanoseconds(362'500'000)},  // rttvar 62.5, srtt 112.5
  };
  for (const auto& c : cases) {
    Sender s;
    std::uint64_t seq = 0;
    for (auto sample : c.samples) {
      s.send(seq, seq + 1);
      s.clock->advance(sample);
      s.mode.on_ack(++seq);
    }
    EXPECT_EQ(s.mode.rto(), c.rto) << c.samples.size();
  }
}

// Before its own first sample a stream times out from what its session knows of the round
// trip: a stream whose whole first flight was lost, beside streams that were answered, waits a
// time-out of that path, not the 50 ms of a path nobody measured yet; never longer than that.
// The estimate is read when the timer is looked at, so one that came after the packet left
// counts too.
TEST(ReliableSend, TheFirstTimeOutFollowsTheSessionsRoundTrip) {
  struct Case {
    std::optional<std::chrono::nanoseconds> session_rtt;
    std::chrono::nanoseconds first_timeout;
  };
  const std::vector<Case> cases = {
      {std::nullopt, 50ms},
      {100us, 10ms},  // 300 us, raised to the minimum
      {5ms, 15ms},
      {40ms, 50ms},  // 120 ms, cut to the first RTO of an unmeasured path
  };
  for (const auto& c : cases) {
    Sender s;
    SessionRoundTrip session;
    s.mode.set_round_trip(&session);
    s.send(0, 4);
    s.clock->advance(1ms);
    if (c.session_rtt) session.sample(*c.session_rtt, s.clock->now());
    EXPECT_EQ(s.mode.rto(), c.first_timeout);
    s.clock->advance(c.first_timeout - 1ms - 1us);
    EXPECT_TRUE(s.mode.get_timed_out().empty()) << c.first_timeout.count();
    s.clock->advance(2us);
    EXPECT_EQ(seqs(s.mode.get_timed_out()), (std::vector<std::uint64_t>{0, 1, 2, 3})) << c.first_timeout.count();
    // The stream's own sample takes over from the session's.
    s.send(4, 5);
    s.clock->advance(30ms);
    s.mode.on_ack(5);
    ASSERT_TRUE(s.mode.srtt());
    EXPECT_EQ(s.mode.rto(), 90ms) << c.first_timeout.count();
  }
}

TEST(ReliableSend, RetransmittedPacketsGiveNoSample) {
  Sender s;
  s.send(0, 1);
  s.clock->advance(60ms);
  ASSERT_EQ(s.mode.get_timed_out().size(), 1u);
  s.clock->advance(5ms);
  s.mode.on_ack(1);
  EXPECT_FALSE(s.mode.srtt());
  EXPECT_EQ(s.mode.rto(), 50ms);
}

// A path whose round trip (500 ms) is far longer than the first RTO (50 ms), carrying bursts
// that each wait for the one before to be acknowledged: the first bursts are resent while their
// acknowledgements are on the way, which gives no sample, and without the stream's time-outs
// backing off every burst after them would be too (three resends a packet, for ever).
TEST(ReliableSend, ARoundTripLongerThanTheRtoIsFoundAndSpuriousResendsEnd) {
  Sender s;
  constexpr auto kRoundTrip = 500ms;
  std::uint64_t next = 0;
  std::vector<std::size_t> resent_per_burst;
  for (int burst = 0; burst < 12; ++burst) {
    const std::uint64_t end = next + 8;
    s.send(next, end);
    std::size_t resent = 0;
    for (auto waited = 0ms; waited < kRoundTrip; waited += 10ms) {
      s.clock->advance(10ms);
      resent += s.mode.get_timed_out().size();
    }
    s.mode.on_ack(end);
    resent_per_burst.push_back(resent);
    next = end;
  }
  EXPECT_EQ(std::vector<std::size_t>(resent_per_burst.begin() + 6, resent_per_burst.end()),
            std::vector<std::size_t>(6, 0))
      << "bursts resent: " << ::testing::PrintToString(resent_per_burst);
  ASSERT_TRUE(s.mode.srtt());
  EXPECT_GE(s.mode.rto(), kRoundTrip);
  EXPECT_FALSE(s.mode.take_failed());
}

// A packet that waits in a send queue is neither late nor lost: its timer and its round trip
// run from when it left.
TEST(ReliableSend, AQueuedPacketIsTimedFromItsDeparture) {
  Sender s;
  auto d = std::make_shared<RetransmitDescriptor>(*packet(0));
  d->departure = std::make_shared<DepartureMark>(s.clock);
  ASSERT_TRUE(s.mode.on_send(d));
  s.clock->advance(300ms);
  EXPECT_TRUE(s.mode.get_timed_out().empty()) << "still queued";
  EXPECT_FALSE(s.mode.next_due() < s.clock->now()) << "no timer runs out while it waits";
  d->departure->mark();
  s.clock->advance(40ms);
  EXPECT_EQ(s.mode.next_due(), s.clock->now() + 10ms) << "50 ms from its departure";
  EXPECT_TRUE(s.mode.get_timed_out().empty());
  s.clock->advance(2ms);
  s.mode.on_ack(1);
  EXPECT_EQ(s.mode.srtt(), 42ms) << "the sample leaves out the 300 ms in the queue";
  EXPECT_EQ(s.mode.cwnd(), 33.0);
  // A queue that stopped draining: once it held the packet for the longest time-out, the
  // packet counts as sent when it was queued.
  auto stuck = std::make_shared<RetransmitDescriptor>(*packet(1));
  stuck->departure = std::make_shared<DepartureMark>(s.clock);
  ASSERT_TRUE(s.mode.on_send(stuck));
  s.clock->advance(ReliableStream::kMaxRto + 1ms);
  EXPECT_EQ(seqs(s.mode.get_timed_out()), (std::vector<std::uint64_t>{1}));
}

// While the cumulative acknowledgement moves, the packets behind it are timed from its latest
// move: a standing queue on the path longer than the time-out resends nothing and keeps the
// window; a front that stops moving times out as before.
TEST(ReliableSend, TimersRunFromTheLatestProgressOfTheAcknowledgement) {
  Sender s;
  s.sample_one_ms();
  s.send(1, 33);
  for (std::uint64_t a = 2; a <= 20; ++a) {
    s.clock->advance(8ms);  // each packet 8 ms older than the last look: all far past 10 ms
    EXPECT_TRUE(s.mode.get_timed_out().empty()) << a;
    s.mode.on_ack(a);
  }
  EXPECT_GT(s.mode.cwnd(), 32.0) << "no collapse on a link that loses nothing";
  const auto due = s.mode.next_due();
  ASSERT_TRUE(due);
  EXPECT_LE(*due, s.clock->now() + s.mode.rto()) << "one time-out from the latest acknowledgement, at the latest";
  s.clock->advance(s.mode.rto() + 1ns);
  EXPECT_EQ(s.mode.get_timed_out().size(), 13u) << "no progress for a time-out: 20 to 32 resent";
  EXPECT_EQ(s.mode.cwnd(), 2.0);
}

// The last packets of a burst lost show the peer no gap: once nothing was acknowledged and
// nothing left for two round trips (at least kTailProbeMin), the newest packet goes again, and
// once more after twice that wait, without a time-out's collapse of the window. None before a
// round-trip sample, while the newest packet is still queued, or after a time-out until
// something is acknowledged.
TEST(ReliableSend, AQuietFlightSendsItsNewestPacketAgainAsATailProbe) {
  Sender fresh;
  fresh.send(0, 4);
  fresh.clock->advance(5ms);
  EXPECT_EQ(fresh.mode.tail_probe(), nullptr) << "no round trip known yet";

  Sender s;
  s.sample_one_ms();  // srtt 1 ms: the probe two round trips after the quiet begins
  s.send(1, 6);
  const double cwnd = s.mode.cwnd();
  ASSERT_TRUE(s.mode.next_due());
  EXPECT_EQ(*s.mode.next_due(), s.clock->now() + 2ms) << "the probe is the first timer";
  s.clock->advance(2ms - 1ns);
  EXPECT_EQ(s.mode.tail_probe(), nullptr);
  s.clock->advance(1ns);
  auto probe = s.mode.tail_probe();
  ASSERT_NE(probe, nullptr);
  EXPECT_EQ(probe->sequence, 5u) << "the newest held packet";
  EXPECT_EQ(s.mode.tail_probe(), nullptr);
  // Unanswered, once more after twice the wait; then the time-out is the backstop.
  s.clock->advance(4ms - 1ns);
  EXPECT_EQ(s.mode.tail_probe(), nullptr);
  s.clock->advance(1ns);
  probe = s.mode.tail_probe();
  ASSERT_NE(probe, nullptr);
  EXPECT_EQ(probe->sequence, 5u);
  s.clock->advance(3ms);
  EXPECT_EQ(s.mode.tail_probe(), nullptr) << "two per quiet spell";
  EXPECT_EQ(s.mode.cwnd(), cwnd);
  EXPECT_TRUE(s.mode.get_timed_out().empty()) << "the time-out is still the backstop";
  // The peer's answer, a round trip later, acknowledges 1 and 2: a new spell, probed again two
  // round trips on.
  s.clock->advance(1ms);
  s.mode.on_ack(3);
  s.clock->advance(2 * *s.mode.srtt());
  probe = s.mode.tail_probe();
  ASSERT_NE(probe, nullptr);
  EXPECT_EQ(probe->sequence, 5u);
  // A packet still in the send queue is not probed, however long the quiet.
  s.mode.on_ack(6);
  auto queued = std::make_shared<RetransmitDescriptor>(*packet(6));
  queued->departure = std::make_shared<DepartureMark>(s.clock);
  ASSERT_TRUE(s.mode.on_send(queued));
  s.clock->advance(50ms);
  EXPECT_EQ(s.mode.tail_probe(), nullptr);
  queued->departure->mark();
  s.clock->advance(2 * *s.mode.srtt());
  EXPECT_NE(s.mode.tail_probe(), nullptr);
  // After a time-out its resends and back-off recover the flight: no probe until something is
  // acknowledged.
  s.mode.on_ack(7);
  s.send(7, 9);
  s.clock->advance(s.mode.rto() + 1ns);
  ASSERT_EQ(s.mode.get_timed_out().size(), 2u);
  s.clock->advance(s.mode.rto());
  EXPECT_EQ(s.mode.tail_probe(), nullptr);
  s.mode.on_ack(8);
  s.clock->advance(s.mode.rto());
  EXPECT_NE(s.mode.tail_probe(), nullptr);
}

// A resend request from the same cumulative point names losses found since the first one: they
// are resent at once, what was resent already only after a round trip, and the window halves
// once for the losses of one window.
TEST(ReliableSend, RepeatedResendRequestsRecoverNewLossesAndHalveTheWindowOnce) {
  Sender s;
  s.send(0, 1);
  s.clock->advance(2ms);
  s.mode.on_ack(1);  // srtt 2 ms
  s.send(1, 40);
  const double before = s.mode.cwnd();
  EXPECT_EQ(seqs(s.mode.on_nack(1, 0)), (std::vector<std::uint64_t>{1}));
  EXPECT_EQ(s.mode.cwnd(), before / 2);
  // 1 still missing (its resend on the way), 5 and 9 lost since.
  EXPECT_EQ(seqs(s.mode.on_nack(1, (1u << 3) | (1u << 7))), (std::vector<std::uint64_t>{5, 9}));
  EXPECT_EQ(s.mode.cwnd(), before / 2) << "the same loss event";
  s.clock->advance(2ms);
  s.send(40, 41);
  const std::vector<SeqRange> forty = {{40, 41}};
  s.mode.on_ack_ranges(1, forty);
  EXPECT_EQ(seqs(s.mode.on_nack(1, 0)), (std::vector<std::uint64_t>{1}))
      << "its resend had its round trip, and a packet sent after it arrived";
  EXPECT_TRUE(s.mode.on_nack(0, 0).empty()) << "from below the latest request: stale";
  // Everything of that window acknowledged; a loss of the next one is a new event.
  s.mode.on_ack(41);
  s.send(41, 50);
  const double grown = s.mode.cwnd();
  EXPECT_EQ(seqs(s.mode.on_nack(42, 0)), (std::vector<std::uint64_t>{42}));
  EXPECT_EQ(s.mode.cwnd(), grown / 2);
}

// A path whose delay varies (20 ms +- 5 ms each way) delivers a burst out of order, and the
// receiver's requests name every gap at once. Until a resend proves needless (acknowledged
// sooner after it than half the least round trip) a named packet is resent at once; from then
// on one named before it was out a round trip and a quarter may be on its way still, and is
// neither resent nor counted as a loss. Named again once out that long (a later request), it
// is lost: resent, and the window halves, well before its time-out. One still waiting in a send
// queue is not lost at all.
TEST(ReliableSend, APacketNamedWithinTheReorderingWindowIsNotTakenForALoss) {
  Sender s;
  s.send(0, 1);
  s.clock->advance(40ms);
  s.mode.on_ack(1);  // srtt 40 ms, RTO 120 ms
  ASSERT_EQ(s.mode.rto(), 120ms);
  s.send(1, 2);
  s.clock->advance(1ms);
  const double before = s.mode.cwnd();
  ASSERT_EQ(seqs(s.mode.on_nack(1, 0)), (std::vector<std::uint64_t>{1})) << "no reordering seen yet";
  s.clock->advance(2ms);
  s.mode.on_ack(2);  // 2 ms after its resend: the first copy came
  EXPECT_GE(s.mode.cwnd(), before) << "the halving is given back";

  s.send(2, 22);  // from now on lost once out for 50 ms
  auto queued = std::make_shared<RetransmitDescriptor>(*packet(22));
  queued->departure = std::make_shared<DepartureMark>(s.clock);
  ASSERT_TRUE(s.mode.on_send(queued));
  const MonoInstant sent = s.clock->now();
  const double cwnd = s.mode.cwnd();
  const std::uint64_t three_and_six = (1u << 0) | (1u << 3);  // base 2; bits for 3 and 6
  for (auto at : {1ms, 25ms, 49ms}) {
    s.clock->advance(sent + at - s.clock->now());
    EXPECT_TRUE(s.mode.on_nack(2, three_and_six).empty()) << at.count();
    EXPECT_EQ(s.mode.cwnd(), cwnd) << at.count();
  }
  EXPECT_TRUE(s.mode.get_timed_out().empty());
  s.clock->advance(1ms);  // out for 50 ms
  EXPECT_EQ(seqs(s.mode.on_nack(2, three_and_six)), (std::vector<std::uint64_t>{2, 3, 6}));
  EXPECT_EQ(s.mode.cwnd(), cwnd / 2);
  s.mode.on_ack(22);
  s.clock->advance(1s);
  EXPECT_TRUE(s.mode.on_nack(22, 0).empty()) << "still queued";
  queued->departure->mark();
  s.clock->advance(s.mode.rto() - 1ms);
  EXPECT_EQ(seqs(s.mode.on_nack(22, 0)), (std::vector<std::uint64_t>{22}));
}

// A request that names a packet within the reordering window leaves it unsent, and the next
// request may come only after the packet's timer (a time-out near the round trip on a path
// whose delay varies, requests a grant or a look apart). The request found the loss: at its
// time-out the packet goes again and the window halves, as for a request, rather than falling
// to two packets. A packet no request named that times out falls to two, as before.
TEST(ReliableSend, APacketNamedMissingThatTimesOutHalvesTheWindowOnly) {
  for (const bool named : {true, false}) {
    Sender s;
    s.send(0, 1);
    s.clock->advance(40ms);
    s.mode.on_ack(1);  // srtt 40 ms, RTO 120 ms
    s.send(1, 2);
    s.clock->advance(1ms);
    ASSERT_EQ(seqs(s.mode.on_nack(1, 0)), (std::vector<std::uint64_t>{1}));
    s.clock->advance(2ms);
    s.mode.on_ack(2);  // the first copy came: reordering seen, lost once out for 50 ms
    s.send(2, 12);
    const MonoInstant sent = s.clock->now();
    s.clock->advance(20ms);
    const std::vector<SeqRange> above = {{3, 12}};
    s.mode.on_ack_ranges(2, above);
    const double cwnd = s.mode.cwnd();
    if (named) {
      ASSERT_TRUE(s.mode.on_nack(2, 0).empty()) << "within the reordering window";
    }
    s.clock->advance(sent + s.mode.rto() + 1ms - s.clock->now());
    ASSERT_EQ(seqs(s.mode.get_timed_out()), (std::vector<std::uint64_t>{2})) << named;
    EXPECT_EQ(s.mode.cwnd(), named ? cwnd / 2 : 2.0) << named;
    // Resent, it is named afresh: the next time-out unnamed falls to two packets.
    s.clock->advance(10 * s.mode.rto());
    ASSERT_EQ(seqs(s.mode.get_timed_out()), (std::vector<std::uint64_t>{2})) << named;
    EXPECT_EQ(s.mode.cwnd(), 2.0) << named;
  }
}

// A packet asked for and resent, then acknowledged a few milliseconds after that resend (far
// sooner than the resend could have made a round trip), was late rather than lost: once every
// resend of the loss event proves so, the window goes back to what it was before the event. One
// acknowledged a round trip after its resend was lost, and the halving stays.
TEST(ReliableSend, ALossEventWhoseResendsAllProveNeedlessGivesTheWindowBack) {
  for (const bool late : {true, false}) {
    Sender s;
    s.send(0, 1);
    s.clock->advance(40ms);
    s.mode.on_ack(1);  // srtt 40 ms
    s.send(1, 21);
    s.clock->advance(50ms);
    const double cwnd = s.mode.cwnd();
    ASSERT_EQ(seqs(s.mode.on_nack(1, 1u << 1)), (std::vector<std::uint64_t>{1, 3}));
    ASSERT_EQ(s.mode.cwnd(), cwnd / 2);
    s.clock->advance(late ? 5ms : 40ms);
    const std::vector<SeqRange> three = {{3, 4}};
    s.mode.on_ack_ranges(1, three);
    EXPECT_LT(s.mode.cwnd(), cwnd * 0.75) << late << ": 1 is still to be acknowledged";
    s.mode.on_ack(21);
    if (late) {
      EXPECT_GE(s.mode.cwnd(), cwnd);
      EXPECT_GT(s.mode.ssthresh(), cwnd) << "slow start goes on";
    } else {
      EXPECT_LT(s.mode.cwnd(), cwnd);
    }
  }
}

// On a path whose delay hardly varies the time-out comes soon after the round trip (RTO 100.05
// ms for a steady 100 ms): once reordering was seen, the reordering window shrinks with the
// variation, and a request for a lost packet still resends it before the timer would, as a
// halving rather than a time-out's fall to two packets.
TEST(ReliableSend, OnASteadyPathARequestForALostPacketComesBeforeItsTimeOut) {
  Sender s;
  for (std::uint64_t i = 0; i < 30; ++i) {
    s.send(i, i + 1);
    s.clock->advance(100ms);
    s.mode.on_ack(i + 1);
  }
  ASSERT_LT(s.mode.rto(), 101ms);
  s.send(30, 31);
  ASSERT_EQ(seqs(s.mode.on_nack(30, 0)), (std::vector<std::uint64_t>{30}));
  s.clock->advance(1ms);
  s.mode.on_ack(31);  // a needless resend: reordering seen
  s.send(31, 40);
  s.clock->advance(s.mode.rto() - 1us);
  EXPECT_EQ(seqs(s.mode.on_nack(31, 0)), (std::vector<std::uint64_t>{31}));
  EXPECT_TRUE(s.mode.get_timed_out().empty());
  EXPECT_GT(s.mode.cwnd(), 2.0);
}

// On a fast link the receiver asks for a resent packet again many times before the resend
// reaches it: the packet goes again only once its resend had the floor's time, or the round
// trip where that is longer (and a packet sent after the resend arrived); before any round trip
// was measured, the initial time-out.
TEST(ReliableSend, APacketAskedForAgainWaitsForTheRepeatFloorOrTheRoundTrip) {
  struct Case {
    std::chrono::nanoseconds sample;  // none when zero
    std::chrono::nanoseconds too_soon;
    std::chrono::nanoseconds late_enough;
  };
  for (const Case& c : {Case{20us, 200us, 250us}, Case{3ms, 2900us, 3ms}, Case{0ns, 49ms, 50ms}}) {
    Sender s;
    s.send(0, 1);
    if (c.sample != 0ns) {
      s.clock->advance(c.sample);
      s.mode.on_ack(1);
    }
    s.send(1, 10);
    ASSERT_EQ(seqs(s.mode.on_nack(1, 0)), (std::vector<std::uint64_t>{1}));
    s.clock->advance(c.too_soon);
    s.send(10, 11);
    const std::uint64_t ten_arrived = std::uint64_t{1} << 9;  // 11 named missing: 10 below it came
    EXPECT_TRUE(s.mode.on_nack(1, ten_arrived).empty()) << c.sample.count();
    s.clock->advance(c.late_enough - c.too_soon);
    EXPECT_EQ(seqs(s.mode.on_nack(1, ten_arrived)), (std::vector<std::uint64_t>{1})) << c.sample.count();
  }
}

// A request handled late (behind a burst of resends, on a sender's busy receive thread) names
// the resends still on their way: a resent packet counts as lost again only once the peer shows
// it has a packet that left after the resend, in the request itself or in acknowledgements. With
// nothing later arrived (a resend lost with everything after it) it goes again once the resend
// had a time-out's worth to arrive.
TEST(ReliableSend, AResendIsLostAgainOnlyOnceSomethingSentAfterItArrived) {
  for (const bool in_ranges : {false, true}) {
    Sender s;
    s.sample_one_ms();  // srtt 1 ms, RTO 10 ms
    s.send(1, 10);
    ASSERT_EQ(seqs(s.mode.on_nack(1, 0)), (std::vector<std::uint64_t>{1}));
    s.clock->advance(2ms);  // past the round trip
    EXPECT_TRUE(s.mode.on_nack(1, 0).empty()) << in_ranges << ": only packets sent before the resend arrived";
    const std::vector<SeqRange> before_it = {{2, 10}};
    s.mode.on_ack_ranges(1, before_it);
    EXPECT_TRUE(s.mode.on_nack(1, 0).empty()) << in_ranges;
    s.send(10, 11);
    s.clock->advance(100us);
    if (in_ranges) {
      const std::vector<SeqRange> after_it = {{2, 11}};
      s.mode.on_ack_ranges(1, after_it);
      EXPECT_EQ(seqs(s.mode.on_nack(1, 0)), (std::vector<std::uint64_t>{1}));
    } else {
      // 11 named missing, so 10 below it arrived.
      EXPECT_EQ(seqs(s.mode.on_nack(1, std::uint64_t{1} << 9)), (std::vector<std::uint64_t>{1}));
    }
  }
  Sender s;
  s.sample_one_ms();
  s.send(1, 10);
  ASSERT_EQ(seqs(s.mode.on_nack(1, 0)), (std::vector<std::uint64_t>{1}));
  s.clock->advance(s.mode.rto() - 1us);
  EXPECT_TRUE(s.mode.on_nack(1, 0).empty());
  s.clock->advance(1us);
  EXPECT_EQ(seqs(s.mode.on_nack(1, 0)), (std::vector<std::uint64_t>{1})) << "its resend had a time-out to arrive";
}

TEST(ReliableSend, CongestionWindowAfterATimeout) {
  Sender s;
  s.send(0, 32);
  EXPECT_FALSE(s.mode.can_send()) << "cwnd 32 with 32 in flight";
  s.clock->advance(51ms);
  EXPECT_EQ(s.mode.get_timed_out().size(), 32u);
  EXPECT_EQ(s.mode.ssthresh(), 16.0);
  EXPECT_EQ(s.mode.cwnd(), 2.0);
  s.mode.on_ack(14);  // 14 packets: slow start 2 -> 16
  EXPECT_EQ(s.mode.cwnd(), 16.0);
  s.mode.on_ack(15);  // congestion avoidance from here
  EXPECT_DOUBLE_EQ(s.mode.cwnd(), 16.0 + 1.0 / 16.0);
}

// The room a run is sized by is exactly what can_send lets through one packet at a time: the
// congestion window fresh, after a time-out (2) and in avoidance (a fraction past 16), the
// window of 32 packets, and the span past a receiver's point behind a gap.
TEST(ReliableSend, SendRoomIsWhatCanSendLetsThroughOneAtATime) {
  const auto drain = [](ReliableStream& mode, std::uint64_t& next) {
    std::size_t sent = 0;
    while (mode.can_send()) {
      EXPECT_TRUE(mode.on_send(packet(next++)));
      ++sent;
    }
    return sent;
  };
  Sender s;
  std::uint64_t next = 0;
  std::size_t room = s.mode.send_room();
  EXPECT_EQ(room, 32u) << "the initial congestion window";
  EXPECT_EQ(drain(s.mode, next), room);
  EXPECT_EQ(s.mode.send_room(), 0u);
  s.clock->advance(51ms);
  (void)s.mode.get_timed_out();
  room = s.mode.send_room();
  EXPECT_EQ(room, 0u) << "cwnd 2 below the 32 still held";
  s.mode.on_ack(31);  // 31 acknowledged: slow start, then avoidance past 16
  room = s.mode.send_room();
  EXPECT_GT(room, 0u);
  EXPECT_EQ(drain(s.mode, next), room) << s.mode.cwnd();

  auto clock = std::make_shared<ManualClock>();
  ReliableStream small(32, clock);
  for (std::uint64_t seq = 0; seq < 20; ++seq) ASSERT_TRUE(small.on_send(packet(seq)));
  const std::vector<SeqRange> above = {{1, 20}};
  small.on_ack_ranges(0, above);  // 0 missing: the span still counts from it
  std::uint64_t at = 20;
  room = small.send_room();
  EXPECT_EQ(room, 12u);
  EXPECT_EQ(drain(small, at), room);

  FireAndForget f;
  EXPECT_GT(f.send_room(), 1u << 20);
}

TEST(ReliableSend, AFullWindowRefusesInsteadOfEvicting) {
  auto clock = std::make_shared<ManualClock>();
  ReliableStream mode(32, clock);
  for (std::uint64_t s = 0; s < 32; ++s) ASSERT_TRUE(mode.on_send(packet(s)));
  EXPECT_FALSE(mode.can_send());
  EXPECT_FALSE(mode.on_send(packet(32)));
  EXPECT_EQ(mode.refused_full_window(), 1u);
  EXPECT_TRUE(mode.take_failed()) << "a refused packet is reported, not forgotten";
  EXPECT_EQ(mode.unacked_count(), 32u);
  clock->advance(51ms);
  EXPECT_EQ(seqs(mode.get_timed_out()).front(), 0u) << "the oldest packet is still held for resending";
}

TEST(ReliableSend, AckLooksPastANewerFront) {
  Sender s;
  for (std::uint64_t seq : {5, 1, 2, 3}) ASSERT_TRUE(s.mode.on_send(packet(seq)));
  s.mode.on_ack(4);
  EXPECT_EQ(s.mode.unacked_count(), 1u);
}

TEST(ReliableSend, AckRangeGrowthIsCappedPerMessage) {
  Sender s;
  s.send(0, 40);
  s.clock->advance(51ms);
  ASSERT_EQ(s.mode.get_timed_out().size(), 40u);  // cwnd 2
  const std::vector<SeqRange> ranges = {{10, 30}};
  s.mode.on_ack_ranges(0, ranges);
  EXPECT_EQ(s.mode.unacked_count(), 20u);
  EXPECT_EQ(s.mode.cwnd(), 4.0) << "20 packets removed, growth capped at ceil(2) steps";
  s.mode.on_ack_ranges(0, {});
  EXPECT_EQ(s.mode.unacked_count(), 20u) << "an empty list keeps the previous ranges and changes nothing";
}

// A held packet's events must stay readable after the sender has dropped its own handles on
// them, whether they lie in one block (a front end's call) or in several (pieces cut apart).
TEST(HeldEvents, ViewsStayValidOnceTheSenderLetsGo) {
  struct Case {
    const char* name;
    bool one_block;
  };
  for (const Case c : {Case{"one block", true}, Case{"a block each", false}}) {
    RetransmitDescriptor d;
    long block_uses = 0;
    {
      std::vector<SharedBytes> events;
      if (c.one_block) {
        const SharedBytes all = SharedBytes::copy_of(Bytes{1, 2, 3, 4, 5, 6});
        events = {all.slice(0, 2), SharedBytes(), all.slice(2, 4)};
      } else {
        events = {SharedBytes::copy_of(Bytes{1, 2}), SharedBytes(), SharedBytes::copy_of(Bytes{3, 4, 5, 6})};
      }
      hold_events(d, events);
      block_uses = events[0].block_use_count();
    }
    ASSERT_EQ(d.events.size(), 3u) << c.name;
    EXPECT_EQ(Bytes(d.events[0].begin(), d.events[0].end()), (Bytes{1, 2})) << c.name;
    EXPECT_TRUE(d.events[1].empty()) << c.name;
    EXPECT_EQ(Bytes(d.events[2].begin(), d.events[2].end()), (Bytes{3, 4, 5, 6})) << c.name;
    // One block is held as itself (two events and the record), several through a copy of the
    // windows (the first event and its copy).
    EXPECT_EQ(block_uses, c.one_block ? 3 : 2) << c.name;
    EXPECT_EQ(packet_charge(d), HEADER_SIZE + TAG_SIZE + 3 * 4 + 6) << c.name;
  }
}

TEST(FireAndForgetMode, DeliversEverythingAndKeepsNothing) {
  FireAndForget f;
  EXPECT_TRUE(f.on_receive(9));
  EXPECT_TRUE(f.on_receive(3));
  EXPECT_TRUE(f.on_receive(3));
  EXPECT_EQ(f.highest_received(), 9u);
  EXPECT_TRUE(f.on_send(packet(1)));
  EXPECT_FALSE(f.has_pending());
  EXPECT_FALSE(f.is_reliable());
  EXPECT_TRUE(f.can_send());
  EXPECT_EQ(f.rx_ack_seq(), 0u);
  EXPECT_EQ(f.name(), "fire-and-forget");
  EXPECT_EQ(ReliableStream(32).name(), "reliable");
}

TEST(PacketWindow, FromByteWindow) {
  const std::vector<std::pair<std::uint32_t, std::uint64_t>> cases = {
      {65536, 128}, {16895, 32}, {16896, 33}, {8u << 20, 16384}, {0xFFFFFFFFu, 16384}, {0, 32}};
  for (auto [bytes, packets] : cases) EXPECT_EQ(ReliableStream::packet_window_for(bytes), packets) << bytes;
}

TEST(AckRangesMessage, RoundTripAndValidation) {
  const std::vector<SeqRange> ranges = {{20, 25}, {10, 12}};
  const Bytes m = StreamAckRanges::encode(7, 5, ranges);
  ASSERT_EQ(m.size(), 48u);
  auto d = StreamAckRanges::decode(m);
  ASSERT_TRUE(d);
  EXPECT_EQ(*d, (StreamAckRanges{7, 5, ranges}));

  auto refused = [](std::uint64_t cum, std::vector<SeqRange> rs) {
    return !StreamAckRanges::decode(StreamAckRanges::encode(1, cum, rs));
  };
  EXPECT_TRUE(refused(5, {{10, 12}, {20, 25}})) << "ascending";
  EXPECT_TRUE(refused(5, {{12, 14}, {10, 12}})) << "touching neighbours";
  EXPECT_TRUE(refused(5, {{5, 8}})) << "start at the cumulative point";
  EXPECT_TRUE(refused(5, {{9, 9}})) << "empty range";
  EXPECT_TRUE(refused(5, {})) << "no range";
  std::vector<SeqRange> seventeen;
  for (std::uint64_t i = 17; i > 0; --i) seventeen.push_back({10 * i, 10 * i + 1});
  EXPECT_TRUE(refused(5, seventeen)) << "16 + 16 x 17 bytes";
  seventeen.pop_back();
  EXPECT_FALSE(refused(5, seventeen)) << "16 ranges is the maximum";
  Bytes odd = m;
  odd.push_back(0);
  EXPECT_FALSE(StreamAckRanges::decode(odd));
}

// A grant is 24 bytes, or 32 where it tells the receiver's reach; anything else is refused. The
// reach mark counts only right after the pieces mark.
TEST(GrantMessage, BothFormsRoundTripAndTheReachMarkFollowsThePiecesMark) {
  for (const StreamGrant g : {StreamGrant{7, 1000, 12, std::nullopt}, StreamGrant{7, 1000, 12, 128}}) {
    const Bytes m = g.encode();
    EXPECT_EQ(m.size(), g.reach ? StreamGrant::kReachSize : StreamGrant::kSize);
    EXPECT_EQ(StreamGrant::decode(m), g);
    for (const std::size_t size : {m.size() - 1, m.size() + 1}) {
      Bytes other = m;
      other.resize(size, 0);
      EXPECT_FALSE(StreamGrant::decode(other)) << size << " bytes";
    }
  }
  const auto both = pieces_and_reach_marks();
  Bytes routed(8 + both.size(), 0xee);
  std::copy(both.begin(), both.end(), routed.begin() + 8);
  struct Case {
    const char* name;
    Bytes payload;
    std::size_t at;
    bool shows;
  };
  for (const Case& c : {Case{"both", Bytes(both.begin(), both.end()), 0, true},
                        Case{"both, after an id", routed, 8, true},
                        Case{"the pieces mark alone", Bytes(kPiecesMark.begin(), kPiecesMark.end()), 0, false},
                        Case{"the reach mark alone", Bytes(kReachMark.begin(), kReachMark.end()), 0, false},
                        Case{"both, looked for at another place", routed, 0, false}}) {
    EXPECT_EQ(shows_reach_mark(c.payload, c.at), c.shows) << c.name;
    EXPECT_TRUE(!c.shows || shows_pieces_mark(c.payload, c.at)) << c.name << ": an older node reads the pieces mark";
  }
}

// A graceful close waits for the reliability window to drain: the acknowledgement that empties
// it raises drained() while someone watches, and nothing is left behind for later watchers.
TEST(StreamDrain, TheAcknowledgementThatEmptiesTheWindowRaisesDrained) {
  auto runtime = *rt::Runtime::create(rt::RuntimeOptions{.worker_threads = 1, .thread_name = "drain-test"});
  auto s = StreamState::new_full_with_epoch(true, 1, 65536, 1);
  auto raised = [&] { return rt::block_on(runtime, rt::timeout(20ms, s->drained().notified())).has_value(); };
  auto send = [&](std::uint64_t seq) { s->with_reliability([&](ReliabilityMode& m) { return m.on_send(packet(seq)); }); };
  send(0);
  send(1);
  {
    const StreamState::DrainWatch watch(s);
    s->apply_credit_grant(0, 1);
    EXPECT_FALSE(raised()) << "packet 1 is still unacknowledged";
    s->apply_credit_grant(0, 2);
    EXPECT_TRUE(raised());
  }
  send(2);
  s->apply_credit_grant(0, 3);
  EXPECT_FALSE(raised()) << "unwatched drains store nothing";
}

// The retransmit loop sleeps while no stream needs it: an armed watch is woken (once) by the
// first change after which a stream holds an unacknowledged packet, a gap or a failure, and by
// nothing else; every stream of a session, however made, wakes the session's watch.
TEST(ReliabilityWatchTest, AStreamWakesTheArmedWatchOnlyWhenItComesToNeedTheTimer) {
  auto runtime = *rt::Runtime::create(rt::RuntimeOptions{.worker_threads = 1, .thread_name = "watch-test"});
  auto wake = std::make_shared<rt::Notify>();
  auto watch = std::make_shared<ReliabilityWatch>(wake);
  auto woken = [&] { return rt::block_on(runtime, rt::timeout(20ms, wake->notified())).has_value(); };
  SessionKeys keys;
  auto session = *VyxSession::create(keys, SocketAddress::v4(0x7f000001, 9), 1, false);
  session->set_reliability_watch(watch);
  (void)session->open_stream_full(3, true, 1, 65536);
  const auto opened = session->find_stream(3);
  const auto implicit = session->get_or_create_stream_for_packet(4, true);
  const auto unreliable = session->get_or_create_stream_for_packet(5, false);

  struct Step {
    const char* name;
    std::function<void()> change;
    bool wakes;
  };
  const Step steps[] = {
      {"an in-order packet leaves no gap", [&] { (void)implicit->accept_received(0, 10); }, false},
      {"a packet above a gap", [&] { (void)implicit->accept_received(2, 10); }, true},
      {"the gap filled", [&] { (void)implicit->accept_received(1, 10); }, false},
      {"a packet sent", [&] { opened->with_reliability([&](ReliabilityMode& m) { return m.on_send(packet(0)); }); }, true},
      {"its acknowledgement", [&] { opened->apply_credit_grant(0, 1); }, false},
      {"a fire-and-forget stream's gap", [&] { (void)unreliable->accept_received(9, 10); }, false},
  };
  for (const auto& step : steps) {
    watch->arm();
    step.change();
    EXPECT_EQ(!watch->armed(), step.wakes) << step.name;
    EXPECT_EQ(woken(), step.wakes) << step.name;
  }

  // Unarmed (the loop is ticking anyway), a stream's need stores nothing.
  watch->disarm();
  opened->with_reliability([&](ReliabilityMode& m) { return m.on_send(packet(1)); });
  EXPECT_FALSE(woken());
  // Still needing the timer, the stream wakes the next arming at its next look under its lock.
  watch->arm();
  opened->with_reliability([](ReliabilityMode& m) { return m.has_pending(); });
  EXPECT_TRUE(woken());
}

// The loop asleep until a held packet's timer, armed for parts: the acknowledgement that opens
// the congestion window for a cut packet's parts held unsent wakes it, once; a change that
// leaves them waiting (a send, an acknowledgement of nothing) does not.
TEST(ReliabilityWatchTest, AnAcknowledgementThatLetsHeldPartsGoWakesTheLoop) {
  auto runtime = *rt::Runtime::create(rt::RuntimeOptions{.worker_threads = 1, .thread_name = "parts-test"});
  auto watch = std::make_shared<ReliabilityWatch>(std::make_shared<rt::Notify>());
  auto woken = [&] { return rt::block_on(runtime, rt::timeout(20ms, watch->parts().notified())).has_value(); };
  auto clock = std::make_shared<ManualClock>();
  auto s = StreamState::new_full_with_epoch(true, 1, 0, 1, clock);
  s->set_reliability_watch(watch);
  const auto held = packet(0);
  s->with_reliability([&](ReliabilityMode& m) { ASSERT_TRUE(m.on_send(held)); });
  clock->advance(2s);
  s->with_reliability([](ReliabilityMode& m) { ASSERT_EQ(m.get_timed_out().size(), 1u); });
  std::vector<std::shared_ptr<RetransmitDescriptor>> cut;
  for (int i = 0; i < 6; ++i) cut.push_back(std::make_shared<RetransmitDescriptor>(*packet(0)));
  std::uint64_t next = 1;
  s->with_reliability([&](ReliabilityMode& m) { ASSERT_EQ(m.replace_held(*held, cut, [&] { return next++; }), 2u); });
  watch->arm_parts();
  s->with_reliability([](ReliabilityMode& m) { m.on_ack(0); });
  EXPECT_FALSE(woken()) << "nothing acknowledged: the parts still wait";
  s->with_reliability([](ReliabilityMode& m) { m.on_ack(1); });
  EXPECT_TRUE(woken()) << "the window has room again";
  s->with_reliability([](ReliabilityMode& m) { m.on_ack(2); });
  EXPECT_FALSE(woken()) << "once per arming";
  EXPECT_FALSE(watch->parts_armed());
}

// A receiver that hands a reliable stream's packets on in order: a packet above a gap waits
// for the resend that fills it, duplicates go nowhere, a skip past a gap given up releases
// what waited above it, and a wait past its bound releases everything held, gaps included.
TEST(StreamOrderTest, PacketsAboveAGapWaitForItAndGoOnInSequenceOrder) {
  auto stream = StreamState::new_full_with_epoch(true, 1, 65536, 1);
  std::vector<std::uint64_t> handed;
  constexpr std::uint64_t kBound = 1000;
  auto arrive = [&](std::uint64_t seq, std::uint64_t now = 0) {
    StreamState::OrderedPacket p;
    p.sequence = seq;
    return stream->accept_in_order(std::move(p), 100, now, kBound,
                                   [&](const StreamState::OrderedPacket& q) { handed.push_back(q.sequence); })
        .deliver;
  };
  struct Step {
    std::uint64_t seq;
    bool accepted;
    std::vector<std::uint64_t> handed_so_far;
  };
  const Step steps[] = {
      {0, true, {0}},
      {2, true, {0}},        // 1 is missing
      {4, true, {0}},
      {2, false, {0}},       // a duplicate of one held
      {1, true, {0, 1, 2}},  // the resend fills the first gap
      {0, false, {0, 1, 2}},
      {3, true, {0, 1, 2, 3, 4}},
      {5, true, {0, 1, 2, 3, 4, 5}},
  };
  for (const auto& step : steps) {
    EXPECT_EQ(arrive(step.seq), step.accepted) << "sequence " << step.seq;
    EXPECT_EQ(handed, step.handed_so_far) << "after sequence " << step.seq;
  }
  EXPECT_EQ(stream->order_held(), 0u);

  // The sender gave 6 up and skipped past it: what waited above it goes on with the next packet.
  EXPECT_TRUE(arrive(7));
  stream->with_reliability([](ReliabilityMode& m) { m.skip_to(7); });
  EXPECT_TRUE(arrive(8));
  EXPECT_EQ(handed, (std::vector<std::uint64_t>{0, 1, 2, 3, 4, 5, 7, 8}));

  // A gap that never fills holds its packets only for the bound.
  EXPECT_TRUE(arrive(10, 5000));
  EXPECT_TRUE(arrive(11, 5000 + kBound));
  EXPECT_EQ(stream->order_held(), 2u);
  EXPECT_TRUE(arrive(13, 5001 + kBound));
  EXPECT_EQ(handed, (std::vector<std::uint64_t>{0, 1, 2, 3, 4, 5, 7, 8, 10, 11, 13}));
  EXPECT_EQ(stream->order_held(), 0u);
}

// A message in pieces whose head waits holds back what follows it on the stream; once its
// receiver no longer wants it (its sender cut it short: the call it answers was given up), the
// next packet to arrive lets everything behind it go on, and a later message's head, still
// wanted, waits for its own pieces as before.
TEST(StreamOrderTest, AHeadNoLongerWantedStopsHoldingBackWhatFollows) {
  auto stream = StreamState::new_full_with_epoch(true, 1, 65536, 1);
  constexpr std::uint64_t kBound = 1000;
  std::vector<std::uint64_t> handed;
  std::vector<std::uint64_t> unwanted;  // the heads given up, by sequence
  auto arrive = [&](std::uint64_t seq, PiecePlace place = {}, std::uint16_t events = 1) {
    StreamState::OrderedPacket p;
    p.sequence = seq;
    p.event_count = events;
    p.piece = place;
    (void)stream->accept_in_order(
        std::move(p), 100, 0, kBound, [&](const StreamState::OrderedPacket& q) { handed.push_back(q.sequence); },
        [&](const StreamState::OrderedPacket& head) {
          return std::find(unwanted.begin(), unwanted.end(), head.sequence) == unwanted.end();
        });
  };
  arrive(0, PiecePlace{.head_waits = true});
  arrive(1, PiecePlace{.piece_of = 0}, 0);  // a further piece of it
  arrive(2);                                // a whole event behind it
  EXPECT_TRUE(handed.empty()) << "the head waits for the rest of its message";
  unwanted.push_back(0);
  arrive(3, PiecePlace{.head_waits = true});  // the next message's head
  EXPECT_EQ(handed, (std::vector<std::uint64_t>{0, 1, 2})) << "the cut message holds nothing back any more";
  arrive(4);
  EXPECT_EQ(handed, (std::vector<std::uint64_t>{0, 1, 2})) << "the next message's head waits for its own pieces";
  arrive(5, PiecePlace{.head_sequence = 3});  // its last piece
  EXPECT_EQ(handed, (std::vector<std::uint64_t>{0, 1, 2, 3, 4, 5}));
  EXPECT_EQ(stream->order_held(), 0u);
}

// A message in pieces that stops coming (its pieces given up, its sender gone) holds back what
// follows it only for the bound, even when nothing arrives after it: the timer's release lets
// everything held go on in order, the head empty, once the bound has passed and not before.
TEST(StreamOrderTest, TheBoundEndsTheWaitBehindAStalledMessageWithoutAnotherPacket) {
  auto stream = StreamState::new_full_with_epoch(true, 1, 65536, 1);
  constexpr std::uint64_t kBound = 1000;
  std::vector<std::pair<std::uint64_t, std::uint16_t>> handed;  // sequence, events
  auto hand_on = [&](const StreamState::OrderedPacket& q) { handed.emplace_back(q.sequence, q.event_count); };
  auto arrive = [&](std::uint64_t seq, std::uint64_t now, PiecePlace place = {}) {
    StreamState::OrderedPacket p;
    p.sequence = seq;
    p.event_count = 1;
    p.piece = place;
    (void)stream->accept_in_order(std::move(p), 100, now, kBound, hand_on);
  };
  EXPECT_EQ(stream->order_wait_ends_ns(kBound), std::nullopt) << "nothing held";
  arrive(0, 10, PiecePlace{.head_waits = true});
  arrive(1, 20);
  arrive(2, 30);
  EXPECT_TRUE(handed.empty());
  EXPECT_EQ(stream->order_wait_ends_ns(kBound), std::optional<std::uint64_t>(10 + kBound));
  EXPECT_EQ(stream->release_overdue(10 + kBound, kBound, hand_on), 0u) << "not before the bound";
  EXPECT_TRUE(handed.empty());
  EXPECT_EQ(stream->release_overdue(11 + kBound, kBound, hand_on), 3u);
  EXPECT_EQ(handed, (std::vector<std::pair<std::uint64_t, std::uint16_t>>{{0, 0}, {1, 1}, {2, 1}}));
  EXPECT_EQ(stream->order_held(), 0u);
  EXPECT_EQ(stream->order_wait_ends_ns(kBound), std::nullopt);
  // The stream goes on: the next packet in sequence is handed on at once.
  arrive(3, 2000);
  EXPECT_EQ(handed.back(), (std::pair<std::uint64_t, std::uint16_t>{3, 1}));
  // One timer at a time.
  EXPECT_TRUE(stream->claim_order_timer());
  EXPECT_FALSE(stream->claim_order_timer());
  stream->order_timer_done();
  EXPECT_TRUE(stream->claim_order_timer());
}

// A sender's room for messages in pieces toward one session: a message's room is taken before
// its first piece leaves and comes back only once the peer's cumulative acknowledgement passes
// its last piece (the peer then holds all of it, whole), or the stream starts over past it.
// Without that, a fourth 8 MiB message found no room at the receiver and, on a lossy path, its
// first piece was given up while the send said ok.
TEST(PieceSendRoom, AMessagesRoomComesBackOnceThePeerAcknowledgedItsLastPiece) {
  auto runtime = *rt::Runtime::create(rt::RuntimeOptions{.worker_threads = 1, .thread_name = "room-test"});
  const std::size_t eight = PieceAssembly::charge_for(MAX_MESSAGE_SIZE);
  auto budget = std::make_shared<PieceSendBudget>();
  auto s = StreamState::new_full_with_epoch(true, 1, 0, 1);
  auto send = [&](std::uint64_t from, std::uint64_t to) {
    s->with_reliability([&](ReliabilityMode& m) {
      for (auto q = from; q < to; ++q) ASSERT_TRUE(m.on_send(packet(q)));
    });
  };
  // 32 MiB takes three 8 MiB messages at the most the receiver charges them.
  std::vector<PieceSendBudget::Hold> holds;
  for (int i = 0; i < 3; ++i) holds.push_back(*budget->try_take(eight));
  EXPECT_FALSE(budget->try_take(eight)) << "a fourth finds no room";
  send(0, 10);
  s->hold_piece_room(4, std::move(holds[0]));  // pieces 0-4
  s->hold_piece_room(9, std::move(holds[1]));  // pieces 5-9
  auto released = [&] { return rt::block_on(runtime, rt::timeout(20ms, budget->released().notified())).has_value(); };
  s->apply_credit_grant(0, 4);
  EXPECT_FALSE(budget->has_room(eight)) << "its last piece is not acknowledged yet";
  s->apply_credit_grant(0, 5);
  EXPECT_TRUE(budget->has_room(eight));
  EXPECT_TRUE(released()) << "a sender waiting for room is woken";
  EXPECT_EQ(budget->held(), 2 * eight);
  // A packet given up: the stream goes on past it, and the message's room comes back.
  s->with_reliability([](ReliabilityMode& m) { (void)m.give_up_all(); });
  ASSERT_TRUE(s->resume_after_give_up());
  EXPECT_EQ(budget->held(), eight) << "the one whose last piece has not left yet keeps its room";
  holds.clear();
  EXPECT_EQ(budget->held(), 0u);
  // A stream whose mode acknowledges nothing (opened fire-and-forget first) keeps no room.
  auto plain = StreamState::new_full_with_epoch(false, 1, 0, 1);
  plain->hold_piece_room(0, *budget->try_take(eight));
  EXPECT_EQ(budget->held(), 0u);
}

// A packet given up after its resends is told to the stream's sender once; what give_up_all
// gives up for a peer declared failed is not (the verdict says it).
TEST(PieceSendRoom, APacketGivenUpAfterItsResendsIsToldOnce) {
  auto clock = std::make_shared<ManualClock>();
  auto s = StreamState::new_full_with_epoch(true, 1, 0, 1, clock);
  s->with_reliability([](ReliabilityMode& m) { ASSERT_TRUE(m.on_send(packet(0))); });
  s->with_reliability([](ReliabilityMode& m) { (void)m.give_up_all(); });
  EXPECT_EQ(s->take_untold_give_ups(), 0u);
  s->with_reliability([](ReliabilityMode& m) { ASSERT_TRUE(m.on_send(packet(1))); });
  for (int i = 0; i < 12; ++i) {
    clock->advance(2100ms);
    s->with_reliability([](ReliabilityMode& m) { (void)m.get_timed_out(); });
  }
  EXPECT_EQ(s->take_untold_give_ups(), 1u);
  EXPECT_EQ(s->take_untold_give_ups(), 0u);
}

}  // namespace
}  // namespace vyx::transport
