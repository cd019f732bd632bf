#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <random>

#include "core/endian.h"
#include "transport/pieces.h"

namespace vyx::transport {
namespace {

Bytes event_of(std::size_t n) {
  Bytes out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(i * 31 + 7);
  return out;
}

// The event behind its 4-byte length, as a completed message hands it on.
Bytes framed(const Bytes& event) {
  Bytes out(4 + event.size());
  core::store_le<std::uint32_t>(out.data(), static_cast<std::uint32_t>(event.size()));
  std::copy(event.begin(), event.end(), out.begin() + 4);
  return out;
}

Bytes bytes_of(const SharedBytes& b) { return Bytes(b.data(), b.data() + b.size()); }

// A piece whose data bytes are all `fill`.
Bytes piece(std::uint32_t id, std::uint32_t total, std::uint32_t offset, std::size_t n, std::uint8_t fill = 0xAB) {
  Bytes out(PIECE_HEADER_SIZE + n, fill);
  core::store_le<std::uint32_t>(out.data() + piece_offset::kMessageId, id);
  core::store_le<std::uint32_t>(out.data() + piece_offset::kTotalLen, total);
  core::store_le<std::uint32_t>(out.data() + piece_offset::kOffset, offset);
  return out;
}

const MonoInstant t0{};

TEST(Pieces, AnEventComesBackWholeOnceWhateverTheOrderAndRepeats) {
  // Full-size pieces, and the pieces of a session fitted to a narrow path (1,280 and 1,500 MTU).
  const std::size_t narrowest = MIN_MAX_EVENT_SIZE - PIECE_HEADER_SIZE;
  const std::size_t ethernet = 1472 - HEADER_SIZE - TAG_SIZE - 4 - PIECE_HEADER_SIZE;
  struct Case {
    std::size_t size;
    std::size_t piece_data;
  } cases[] = {{MAX_EVENT_SIZE + 1, MAX_PIECE_DATA}, {100'000, MAX_PIECE_DATA}, {1 << 20, MAX_PIECE_DATA},
               {MIN_MAX_EVENT_SIZE + 1, narrowest}, {8000, narrowest}, {1 << 20, ethernet}};
  for (const auto [size, piece_data] : cases) {
    const Bytes event = event_of(size);
    auto pieces = cut_into_pieces(event, 9, piece_data);
    EXPECT_EQ(pieces.size(), (size + piece_data - 1) / piece_data) << size;
    for (const auto& p : pieces) EXPECT_LE(p.size(), PIECE_HEADER_SIZE + piece_data) << size;
    std::mt19937 rng(static_cast<unsigned>(size));
    std::shuffle(pieces.begin(), pieces.end(), rng);
    pieces.push_back(pieces.front());  // a repeat of a held piece
    PieceAssembly assembly(std::make_shared<PieceBudget>());
    int complete = 0;
    for (const auto& p : pieces) {
      auto r = assembly.add(3, p.view(), t0);
      if (r.outcome == PieceAssembly::Outcome::kComplete) {
        ++complete;
        EXPECT_EQ(bytes_of(r.framed), framed(event)) << size;
      }
    }
    EXPECT_EQ(complete, 1) << size;
    // A resend of a piece of the delivered message is not a new message.
    EXPECT_EQ(assembly.add(3, pieces.back().view(), t0).outcome, PieceAssembly::Outcome::kDuplicate) << size;
    EXPECT_EQ(assembly.bytes_held(), 0u) << size;
  }
}

TEST(Pieces, MessagesOfOtherStreamsAndIdsAreKeptApart) {
  const Bytes a = event_of(20'000), b = event_of(9'000);
  PieceAssembly assembly(std::make_shared<PieceBudget>());
  auto pa = cut_into_pieces(a, 1), pb = cut_into_pieces(b, 1);
  EXPECT_EQ(assembly.add(1, pa[0].view(), t0).outcome, PieceAssembly::Outcome::kIncomplete);
  EXPECT_EQ(assembly.add(2, pb[0].view(), t0).outcome, PieceAssembly::Outcome::kIncomplete);
  EXPECT_EQ(assembly.messages_held(), 2u);
  EXPECT_EQ(assembly.add(2, pb[1].view(), t0).outcome, PieceAssembly::Outcome::kComplete);
  for (std::size_t i = 1; i < pa.size(); ++i) (void)assembly.add(1, pa[i].view(), t0);
  EXPECT_EQ(assembly.messages_held(), 0u);
}

TEST(Pieces, MalformedPiecesAreRefused) {
  const std::uint32_t total = 20'000;
  struct Case {
    const char* name;
    Bytes first;
    Bytes second;  // empty: only the first is added
  } cases[] = {
      {"shorter than its header", Bytes(PIECE_HEADER_SIZE - 1), {}},
      {"a message that fits one packet of any path", piece(1, MIN_MAX_EVENT_SIZE, 0, 100), {}},
      {"past the largest message", piece(1, MAX_MESSAGE_SIZE + 1, 0, 100), {}},
      {"no data", piece(1, total, 0, 0), {}},
      {"data past the end", piece(1, total, total - 10, 11), {}},
      {"offset at the end", piece(1, total, total, 1), {}},
      {"another total for the same message", piece(1, total, 0, 8000), piece(1, total + 1, 8000, 100)},
      // Pieces that overlap must agree where they do.
      {"an overlap from below with other bytes", piece(1, total, 8000, 8000), piece(1, total, 7000, 1001, 0xCD)},
      {"an overlap from above with other bytes", piece(1, total, 8000, 8000), piece(1, total, 15999, 100, 0xCD)},
      {"the same offset with other bytes", piece(1, total, 0, 8000), piece(1, total, 0, 7000, 0xCD)},
  };
  for (const auto& c : cases) {
    auto budget = std::make_shared<PieceBudget>();
    PieceAssembly assembly(budget);
    auto r = assembly.add(1, c.first, t0);
    if (!c.second.empty()) r = assembly.add(1, c.second, t0);
    EXPECT_EQ(r.outcome, PieceAssembly::Outcome::kRefused) << c.name;
    EXPECT_EQ(budget->refused.load(), 1u) << c.name;
    EXPECT_EQ(assembly.bytes_held(), 0u) << c.name;  // a spoiled message is let go
  }
}

// A piece resent cut smaller, on a path that shrank before the sender heard that its first copy
// had arrived, comes as parts that overlap that copy (or that the copy, arriving late, overlaps).
// Whichever comes first, the message completes once with its own bytes; a part that brings
// nothing new is a repeat. (An overlap used to spoil the message: dropped, it never came, and
// a replication answer of 8 MiB in pieces was asked for and shipped again.)
TEST(Pieces, PiecesCutTwoWaysCompleteTheMessageOnce) {
  const Bytes event = event_of(5 * 8000 + 300);
  const auto whole = cut_into_pieces(event, 4, 8000);
  const auto parts = cut_into_pieces(event, 4, 1100);
  struct Case {
    const char* name;
    std::vector<std::pair<bool, std::size_t>> order;  // (a part, index) in arrival order
  };
  std::vector<Case> cases;
  auto all = [](const std::vector<SharedBytes>& v, bool part) {
    std::vector<std::pair<bool, std::size_t>> out;
    for (std::size_t i = 0; i < v.size(); ++i) out.emplace_back(part, i);
    return out;
  };
  {
    Case c{"every piece, then every part", all(whole, false)};
    for (auto p : all(parts, true)) c.order.push_back(p);
    cases.push_back(c);
  }
  {
    Case c{"every part but the last, then every piece", all(parts, true)};
    c.order.pop_back();
    for (auto p : all(whole, false)) c.order.push_back(p);
    cases.push_back(c);
  }
  {
    Case c{"every other piece, then every part", {}};
    for (std::size_t i = 0; i < whole.size(); i += 2) c.order.emplace_back(false, i);
    for (auto p : all(parts, true)) c.order.push_back(p);
    cases.push_back(c);
  }
  {
    Case c{"pieces and parts shuffled", all(whole, false)};
    for (auto p : all(parts, true)) c.order.push_back(p);
    std::mt19937 rng(7);
    std::shuffle(c.order.begin(), c.order.end(), rng);
    cases.push_back(c);
  }
  for (const auto& c : cases) {
    auto budget = std::make_shared<PieceBudget>();
    PieceAssembly assembly(budget);
    int complete = 0;
    std::size_t repeats = 0;
    for (const auto& [part, i] : c.order) {
      auto r = assembly.add(3, (part ? parts : whole)[i].view(), t0);
      ASSERT_NE(r.outcome, PieceAssembly::Outcome::kRefused) << c.name << ": " << part << " " << i;
      if (r.outcome == PieceAssembly::Outcome::kDuplicate) ++repeats;
      if (r.outcome == PieceAssembly::Outcome::kComplete) {
        ++complete;
        EXPECT_EQ(bytes_of(r.framed), framed(event)) << c.name;
      }
    }
    EXPECT_EQ(complete, 1) << c.name;
    EXPECT_GT(repeats, 0u) << c.name;
    EXPECT_EQ(assembly.bytes_held(), 0u) << c.name;
    EXPECT_EQ(budget->held.load(), 0u) << c.name;
    EXPECT_EQ(budget->refused.load(), 0u) << c.name;
  }
}

TEST(Pieces, MemoryIsBoundedPerSessionAndPerNodeAndStalledMessagesExpire) {
  // A message held from its first piece: its buffer (the event behind its length) and the
  // entries of the three pieces of 8,000 bytes it takes.
  constexpr std::size_t kOne = 20'000 + 4 + 3 * PieceAssembly::kPieceBookkeeping;
  auto budget = std::make_shared<PieceBudget>();
  budget->max_bytes = 3 * kOne;
  PieceAssembly::Limits limits;
  limits.max_session_bytes = 2 * kOne;
  limits.timeout = std::chrono::seconds(30);
  PieceAssembly one(budget, limits), two(budget, limits);
  const auto first = [](std::uint32_t id) { return piece(id, 20'000, 0, 8000); };
  EXPECT_EQ(one.add(1, first(1), t0).outcome, PieceAssembly::Outcome::kIncomplete);
  EXPECT_EQ(one.add(1, first(2), t0).outcome, PieceAssembly::Outcome::kIncomplete);
  EXPECT_EQ(one.add(1, first(3), t0).outcome, PieceAssembly::Outcome::kNoRoom);  // the session's bound
  EXPECT_EQ(two.add(1, first(1), t0).outcome, PieceAssembly::Outcome::kIncomplete);
  EXPECT_EQ(two.add(1, first(2), t0).outcome, PieceAssembly::Outcome::kNoRoom);  // the node's bound
  EXPECT_EQ(budget->held.load(), 3 * kOne);
  // A sender that stopped half-way is let go after the time-out, and the bytes come back.
  const MonoInstant later = t0 + std::chrono::seconds(31);
  EXPECT_EQ(one.expire(later), 2u);
  EXPECT_EQ(budget->timed_out.load(), 2u);
  EXPECT_EQ(budget->held.load(), kOne);
  EXPECT_EQ(two.add(1, first(2), later).outcome, PieceAssembly::Outcome::kIncomplete);
}

// A reliable message the node had no room for waits its turn: the room that comes back is kept
// for it, and a newer message of another session is refused until it came in. Before, the newer
// message took the room whenever its first piece came first, and a sender whose resends had
// backed off could lose every time, for as long as newer messages kept coming. A message whose
// sender stops asking is forgotten, and no longer keeps any room.
TEST(Pieces, AMessageTheNodeHadNoRoomForIsTakenInBeforeNewerOnes) {
  constexpr std::size_t kOne = 20'000 + 4 + 3 * PieceAssembly::kPieceBookkeeping;
  auto budget = std::make_shared<PieceBudget>();
  budget->max_bytes = 2 * kOne + kOne / 2;
  PieceAssembly x(budget), y(budget), z(budget);
  const auto first = [](std::uint32_t id) { return piece(id, 20'000, 0, 8000); };
  const auto rest = [](std::uint32_t id) { return std::vector{piece(id, 20'000, 8000, 8000), piece(id, 20'000, 16'000, 4000)}; };
  using O = PieceAssembly::Outcome;
  EXPECT_EQ(x.add(1, first(1), t0).outcome, O::kIncomplete);
  EXPECT_EQ(y.add(1, first(1), t0).outcome, O::kIncomplete);
  EXPECT_EQ(z.add(1, first(1), t0).outcome, O::kNoRoom);  // z waits
  for (const auto& p : rest(1)) (void)x.add(1, p, t0);
  EXPECT_EQ(budget->held.load(), kOne);
  const MonoInstant later = t0 + std::chrono::seconds(1);
  EXPECT_EQ(x.add(1, first(2), later).outcome, O::kNoRoom) << "a newer message took z's turn";
  EXPECT_EQ(x.add(1, first(2), later, 0, false).outcome, O::kNoRoom) << "and so did a fire-and-forget one";
  EXPECT_EQ(z.add(1, first(1), later).outcome, O::kIncomplete);
  EXPECT_EQ(budget->held.load(), 2 * kOne);
  // x's message waits now, and its sender stops asking for it; y's comes to an end.
  for (const auto& p : rest(1)) (void)y.add(1, p, later);
  EXPECT_EQ(budget->held.load(), kOne);
  EXPECT_EQ(y.add(1, first(2), later + std::chrono::seconds(1)).outcome, O::kNoRoom) << "x's turn is kept";
  EXPECT_EQ(y.add(1, first(2), later + PieceBudget::kWaitingForgotten).outcome, O::kIncomplete)
      << "x's turn is forgotten, and y's came next";
}

// The turn of a waiting message goes with its session: a session closed while its message
// waited keeps no room for it, and the next message is taken in at once.
TEST(Pieces, AWaitingMessageOfASessionThatWentKeepsNoRoom) {
  constexpr std::size_t kOne = 20'000 + 4 + 3 * PieceAssembly::kPieceBookkeeping;
  auto budget = std::make_shared<PieceBudget>();
  budget->max_bytes = 2 * kOne + kOne / 2;
  PieceAssembly x(budget), y(budget);
  auto z = std::make_unique<PieceAssembly>(budget);
  const auto first = [](std::uint32_t id) { return piece(id, 20'000, 0, 8000); };
  using O = PieceAssembly::Outcome;
  EXPECT_EQ(x.add(1, first(1), t0).outcome, O::kIncomplete);
  EXPECT_EQ(y.add(1, first(1), t0).outcome, O::kIncomplete);
  EXPECT_EQ(z->add(1, first(1), t0).outcome, O::kNoRoom);
  for (const auto& p : {piece(1, 20'000, 8000, 8000), piece(1, 20'000, 16'000, 4000)}) (void)x.add(1, p, t0);
  z.reset();
  EXPECT_EQ(y.add(1, first(2), t0).outcome, O::kIncomplete) << "room was kept for a session that went";
}

// Mended: fire-and-forget messages left incomplete (a piece lost on the way, never resent) held
// the room of the session's reliable messages until they timed out, which no sender counts: a
// reliable first piece that found it taken went unacknowledged until given up. Each kind now
// fills a bound of its own, and gives it back when its messages complete or expire.
TEST(Pieces, FireAndForgetMessagesTakeNoRoomFromReliableOnes) {
  constexpr std::size_t kOne = 20'000 + 4 + 3 * PieceAssembly::kPieceBookkeeping;
  PieceAssembly::Limits limits;
  limits.max_session_bytes = 2 * kOne;
  limits.max_unreliable_session_bytes = kOne;
  PieceAssembly assembly(std::make_shared<PieceBudget>(), limits);
  const auto first = [](std::uint32_t id) { return piece(id, 20'000, 0, 8000); };
  constexpr bool kReliable = true, kFireAndForget = false;
  EXPECT_EQ(assembly.add(1, first(1), t0, 0, kFireAndForget).outcome, PieceAssembly::Outcome::kIncomplete);
  EXPECT_EQ(assembly.add(1, first(2), t0, 0, kFireAndForget).outcome, PieceAssembly::Outcome::kNoRoom);
  EXPECT_EQ(assembly.add(2, first(1), t0, 0, kReliable).outcome, PieceAssembly::Outcome::kIncomplete);
  EXPECT_EQ(assembly.add(2, first(2), t0, 0, kReliable).outcome, PieceAssembly::Outcome::kIncomplete);
  EXPECT_EQ(assembly.add(2, first(3), t0, 0, kReliable).outcome, PieceAssembly::Outcome::kNoRoom);
  EXPECT_EQ(assembly.bytes_held(), 3 * kOne);
  // A message keeps the bound of its first piece: its entries are charged there, and what it
  // held goes back there, whatever its later packets say.
  EXPECT_EQ(assembly.add(1, piece(1, 20'000, 8000, 8000), t0, 0, kReliable).outcome,
            PieceAssembly::Outcome::kIncomplete);
  EXPECT_EQ(assembly.add(1, piece(1, 20'000, 16'000, 4000), t0, 0, kReliable).outcome,
            PieceAssembly::Outcome::kComplete);
  EXPECT_EQ(assembly.add(1, first(2), t0, 0, kFireAndForget).outcome, PieceAssembly::Outcome::kIncomplete);
  EXPECT_EQ(assembly.add(2, first(3), t0, 0, kReliable).outcome, PieceAssembly::Outcome::kNoRoom);
  EXPECT_EQ(assembly.expire(t0 + std::chrono::seconds(31)), 3u);
  EXPECT_EQ(assembly.bytes_held(), 0u);
  EXPECT_EQ(assembly.add(2, first(3), t0 + std::chrono::seconds(31), 0, kReliable).outcome,
            PieceAssembly::Outcome::kIncomplete);
}

// Messages taken in up to the session's bound all complete: a later message takes only the room
// the earlier ones leave with the entries of all their pieces counted, and one with no room is
// told apart from a refusal (its packet is not taken in, and comes again). Before, the first
// message's later entries found the bound filled by the second, and it was dropped.
TEST(Pieces, MessagesTakenInUpToTheBoundAllComplete) {
  const std::size_t cut = 1'200;
  const Bytes a = event_of(100'000), b = event_of(60'000);
  const auto a_pieces = cut_into_pieces(a, 1, cut), b_pieces = cut_into_pieces(b, 2, cut);
  PieceAssembly::Limits limits;
  limits.max_session_bytes = a.size() + 4 + b.size() + 4 + (a_pieces.size() + b_pieces.size()) * PieceAssembly::kPieceBookkeeping;
  PieceAssembly assembly(std::make_shared<PieceBudget>(), limits);
  ASSERT_EQ(assembly.add(1, a_pieces[0].view(), t0).outcome, PieceAssembly::Outcome::kIncomplete);
  ASSERT_EQ(assembly.add(2, b_pieces[0].view(), t0).outcome, PieceAssembly::Outcome::kIncomplete);
  EXPECT_EQ(assembly.add(3, piece(3, 2'000, 0, 1'200), t0).outcome, PieceAssembly::Outcome::kNoRoom);
  std::vector<Bytes> done;
  for (std::size_t i = 1; i < std::max(a_pieces.size(), b_pieces.size()); ++i) {
    for (const auto* cut_of : {&a_pieces, &b_pieces}) {
      if (i >= cut_of->size()) continue;
      auto r = assembly.add(cut_of == &a_pieces ? 1 : 2, (*cut_of)[i].view(), t0);
      ASSERT_NE(r.outcome, PieceAssembly::Outcome::kRefused) << i;
      if (r.outcome == PieceAssembly::Outcome::kComplete) done.push_back(bytes_of(r.framed));
    }
  }
  EXPECT_EQ(done, (std::vector<Bytes>{framed(b), framed(a)}));
  EXPECT_EQ(assembly.bytes_held(), 0u);
}

// A sender of tiny pieces, each leaving a gap, holds an entry per piece: the entries count
// against the session's bound with the data, so such a message is dropped at the bound, not
// kept at many times it. Honest messages at the narrowest path's piece size, as many at once as
// the default bound holds, still come whole.
TEST(Pieces, TinyPiecesCountAgainstTheBound) {
  const std::uint32_t total = 20'000;
  auto budget = std::make_shared<PieceBudget>();
  PieceAssembly::Limits limits;
  limits.max_session_bytes = 2 * (total + 4);
  PieceAssembly assembly(budget, limits);
  std::optional<std::uint32_t> refused_at;
  for (std::uint32_t offset = 0; offset < total && !refused_at; offset += 2) {
    const auto r = assembly.add(1, piece(1, total, offset, 1), t0);
    if (r.outcome == PieceAssembly::Outcome::kRefused) refused_at = offset / 2;
    EXPECT_LE(assembly.bytes_held(), limits.max_session_bytes);
  }
  ASSERT_TRUE(refused_at.has_value()) << "10,000 one-byte pieces of a 20,000-byte message all held";
  EXPECT_EQ(*refused_at, (total + 4) / PieceAssembly::kPieceBookkeeping);
  EXPECT_EQ(assembly.bytes_held(), 0u);
  EXPECT_EQ(budget->held.load(), 0u);

  PieceAssembly honest(std::make_shared<PieceBudget>());
  const std::size_t narrowest = MIN_MAX_EVENT_SIZE - PIECE_HEADER_SIZE;
  std::vector<Bytes> events;
  std::vector<std::vector<SharedBytes>> cut;
  for (std::uint32_t id = 0; id < 3; ++id) {
    events.push_back(event_of(MAX_MESSAGE_SIZE - id));
    cut.push_back(cut_into_pieces(events.back(), id, narrowest));
  }
  int complete = 0;
  for (std::size_t i = 0; i < cut.front().size(); ++i) {
    for (std::uint32_t id = 0; id < 3; ++id) {
      if (i >= cut[id].size()) continue;
      auto r = honest.add(1, cut[id][i].view(), t0);
      ASSERT_NE(r.outcome, PieceAssembly::Outcome::kRefused) << id << " " << i;
      if (r.outcome == PieceAssembly::Outcome::kComplete) {
        ++complete;
        EXPECT_EQ(bytes_of(r.framed), framed(events[id]));
      }
    }
  }
  EXPECT_EQ(complete, 3);
}

// A sender that starts as many of the smallest messages as the session's bound holds, none
// finished: each new message looks for stalled ones to let go, and that look stays cheap
// however many are held (a walk over all of them for every new message made the receive
// thread's cost grow with their square).
TEST(Pieces, ManyUnfinishedMessagesCostLittleEach) {
  PieceAssembly assembly(std::make_shared<PieceBudget>());
  const std::uint32_t total = MIN_MAX_EVENT_SIZE + 1;
  // Each held from its first piece with the entries of the two pieces it takes.
  const std::size_t held = PieceAssembly::Limits{}.max_session_bytes / (total + 4 + 2 * PieceAssembly::kPieceBookkeeping);
  const auto started = std::chrono::steady_clock::now();
  MonoInstant now = t0;
  for (std::uint32_t id = 0; id < held; ++id) {
    now += std::chrono::microseconds(10);
    ASSERT_EQ(assembly.add(1, piece(id, total, 0, 1000), now).outcome, PieceAssembly::Outcome::kIncomplete) << id;
  }
  EXPECT_EQ(assembly.add(1, piece(held, total, 0, 1000), now).outcome, PieceAssembly::Outcome::kNoRoom);
  const auto took = std::chrono::steady_clock::now() - started;
  EXPECT_LT(took, std::chrono::seconds(2)) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count();
  EXPECT_EQ(assembly.messages_held(), held);
  // The stalled ones still go, and their room is taken again.
  const MonoInstant later = now + std::chrono::seconds(31);
  EXPECT_EQ(assembly.add(1, piece(held + 1, total, 0, 1000), later).outcome, PieceAssembly::Outcome::kIncomplete);
  EXPECT_EQ(assembly.messages_held(), 1u);
}

}  // namespace
}  // namespace vyx::transport
