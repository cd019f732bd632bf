#include <gtest/gtest.h>

#include <algorithm>

#include "compute/migration/reassembler.h"
#include "compute/migration/wire.h"
#include "core/endian.h"

namespace vyx::compute::migration {
namespace {

Bytes le_fields(std::uint8_t tag, std::initializer_list<std::pair<std::uint64_t, int>> fields) {
  Bytes out{tag};
  for (auto [v, width] : fields) {
    for (int i = 0; i < width; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  }
  return out;
}

std::string decode_error(const Bytes& b) {
  auto r = wire::decode(b);
  return r ? std::string("decoded") : message(r.error());
}

TEST(MigrationWire, EveryMessageRoundTripsAtItsSize) {
  const CausalLink link{1, 2, 3, 4};
  const std::vector<std::pair<MigrationMessage, std::size_t>> cases = {
      {msg::TakeSnapshot{1, 2}, 17},
      {msg::TakeSnapshot{1, 2, true}, 18},
      {msg::SnapshotReady{1, 2, 0, 1, SharedBytes::copy_of(Bytes(10, 9))}, 39},
      {msg::SnapshotReady{1, 2, 0, 1, SharedBytes::copy_of(Bytes(10, 9)), 3}, 47},
      {msg::RestoreComplete{1, 2}, 17},
      {msg::RestoreComplete{1, 2, msg::ChunksWanted{9, {}}}, 23},
      {msg::RestoreComplete{1, 2, msg::ChunksWanted{9, {{1, 2}, {5, 4}}}}, 39},
      {msg::ReplayComplete{1, 2, link}, 49},
      {msg::CutoverNotify{1, 2}, 17},
      {msg::CutoverNotify{1, 2, 3}, 25},
      {msg::CutoverNotify{1, 2, 3, 4}, 33},
      {msg::CleanupComplete{1}, 9},
      {msg::MigrationFailed{1, MigrationFailureReason::of(MigrationFailureReason::Code::ComputeNotSupported)}, 11},
      {msg::MigrationFailed{1, MigrationFailureReason::state_failed("boom")}, 17},
      {msg::MigrationFailed{1, MigrationFailureReason::not_ready_timeout(6)}, 12},
      {msg::MigrationFailed{1, MigrationFailureReason::state_failed("boom"), msg::Settle::Ask}, 18},
      {msg::MigrationFailed{1, MigrationFailureReason::not_ready_timeout(6), msg::Settle::Kept}, 13},
      {msg::MigrationFailed{1, MigrationFailureReason::of(MigrationFailureReason::Code::NotReady), msg::Settle::Kept}, 12},
      {msg::BufferedEvents{1, {{SharedBytes::copy_of(Bytes(5, 1)), link, 77}}}, 13 + 44 + 5},
      {msg::ActivateTarget{1}, 9},
      {msg::ActivateAck{1, 2}, 17},
  };
  for (const auto& [m, size] : cases) {
    const Bytes b = wire::encode(m).value();
    EXPECT_EQ(b.size(), size) << debug_string(m);
    EXPECT_EQ(b[0], m.index());
    const auto back = wire::decode(b).value();
    EXPECT_EQ(wire::encode(back).value(), b) << debug_string(m);
  }
  EXPECT_EQ(wire::encode(msg::TakeSnapshot{0x0102030405060708, 9}).value(),
            (Bytes{0, 8, 7, 6, 5, 4, 3, 2, 1, 9, 0, 0, 0, 0, 0, 0, 0}));
  // The fields added at the end are read only where they are: a chunk's payload is not taken
  // for them, and an older sender's message decodes without them.
  const auto chunk = std::get<msg::SnapshotReady>(
      wire::decode(wire::encode(msg::SnapshotReady{1, 2, 0, 1, SharedBytes::copy_of(Bytes(10, 9)), 0xc}).value()).value());
  EXPECT_EQ(chunk.snapshot_bytes.size(), 10u);
  EXPECT_EQ(chunk.orchestrator, 0xcu);
  EXPECT_FALSE(std::get<msg::SnapshotReady>(wire::decode(wire::encode(msg::SnapshotReady{1, 2, 0, 1, SharedBytes::copy_of(Bytes(10, 9))}).value()).value())
                   .orchestrator);
  Bytes asked = wire::encode(msg::MigrationFailed{1, MigrationFailureReason::state_failed("boom")}).value();
  asked.push_back(1);
  EXPECT_EQ(std::get<msg::MigrationFailed>(wire::decode(asked).value()).settle, msg::Settle::Ask);
  asked.back() = 7;  // not a value this build knows: no question
  EXPECT_EQ(std::get<msg::MigrationFailed>(wire::decode(asked).value()).settle, msg::Settle::None);
  // The chunk ranges of a RestoreComplete: read back as sent, and not read from a tail too short
  // for the ranges it declares (nor past the most one message carries).
  const msg::ChunksWanted wanted{700, {{0, 3}, {10, 1}, {699, 1}}};
  Bytes answer = wire::encode(msg::RestoreComplete{1, 2, wanted}).value();
  EXPECT_EQ(std::get<msg::RestoreComplete>(wire::decode(answer).value()).wanted, wanted);
  answer.pop_back();
  const auto cut = std::get<msg::RestoreComplete>(wire::decode(answer).value());
  EXPECT_FALSE(cut.wanted);
  EXPECT_EQ(cut.restored_seq, 2u);
  EXPECT_FALSE(wire::encode(msg::RestoreComplete{1, 2, msg::ChunksWanted{700, std::vector<msg::ChunkRange>(101)}}));
  // An answer's messages say how many there are and which each is; one of a build that does
  // not say (or says something impossible) reads as not saying.
  const msg::ChunksWanted third{700, {{0, 3}}, 3, 2};
  Bytes numbered = wire::encode(msg::RestoreComplete{1, 2, third}).value();
  EXPECT_EQ(numbered.size(), 23u + 8 + 2);
  EXPECT_EQ(std::get<msg::RestoreComplete>(wire::decode(numbered).value()).wanted, third);
  numbered.resize(numbered.size() - 2);
  EXPECT_EQ(std::get<msg::RestoreComplete>(wire::decode(numbered).value()).wanted, (msg::ChunksWanted{700, {{0, 3}}}));
  numbered.push_back(3);
  numbered.push_back(3);
  EXPECT_EQ(std::get<msg::RestoreComplete>(wire::decode(numbered).value()).wanted->parts, 0u);
  auto too_long = wire::encode(msg::MigrationFailed{1, MigrationFailureReason::state_failed(std::string(70000, 'x'))});
  EXPECT_EQ(message(too_long.error()), "state operation failed: failure reason message length 70000 exceeds u16::MAX");
}

// The messages of one answer add up in any order, a copy the path doubled adding nothing, and
// the answer is whole once each of them came.
TEST(MigrationWire, AnAnswerIsWholeOnceEachOfItsMessagesCame) {
  msg::ChunksWanted sum{700, {}};
  for (const std::uint8_t part : {2, 0, 0}) {
    sum.add(msg::ChunksWanted{700, {{part * 10u, 1}}, 3, part});
    EXPECT_FALSE(sum.whole());
  }
  sum.add(msg::ChunksWanted{700, {{10, 1}}, 3, 1});
  EXPECT_TRUE(sum.whole());
  EXPECT_EQ(sum.ranges, (std::vector<msg::ChunkRange>{{20, 1}, {0, 1}, {10, 1}}));
  msg::ChunksWanted unnumbered{700, {}};
  unnumbered.add(msg::ChunksWanted{700, {{0, 700}}});
  EXPECT_FALSE(unnumbered.whole());  // a build that does not number them: its last one says
}

TEST(MigrationWire, DecodingRefusesInTheOrderOfItsChecks) {
  Bytes take18 = le_fields(0, {{1, 8}, {2, 8}});
  take18.push_back(0xee);
  auto ready = [](std::uint32_t index, std::uint32_t total, std::uint32_t len, std::size_t body) {
    Bytes b = le_fields(1, {{1, 8}, {2, 8}, {index, 4}, {total, 4}, {len, 4}});
    b.resize(b.size() + body, 0);
    return b;
  };
  Bytes bad_utf8 = le_fields(6, {{1, 8}, {3, 2}, {2, 2}});
  bad_utf8.push_back('a');
  bad_utf8.push_back(0xff);
  Bytes cut_utf8 = le_fields(6, {{1, 8}, {5, 2}, {2, 2}});
  cut_utf8.push_back('a');
  cut_utf8.push_back(0xe2);
  Bytes big_payload_event = le_fields(7, {{1, 8}, {1, 4}, {0, 8}, {0, 8}, {0, 8}, {0, 8}, {7001, 4}});
  big_payload_event.resize(big_payload_event.size() + 8, 0);
  struct Case {
    std::string name;
    Bytes bytes;
    std::string error;
  } cases[] = {
      {"empty", {}, "state operation failed: empty message"},
      {"tag 10", {10}, "state operation failed: unknown message type: 10"},
      {"16-byte TakeSnapshot", Bytes(take18.begin(), take18.begin() + 16), "state operation failed: truncated TakeSnapshot"},
      {"18-byte TakeSnapshot", take18, "decoded"},
      {"8-byte ActivateTarget", {8, 1, 2, 3, 4, 5, 6, 7}, "state operation failed: truncated ActivateTarget"},
      {"48-byte ReplayComplete", Bytes(48, 3), "state operation failed: truncated ReplayComplete"},
      {"28-byte SnapshotReady", Bytes(28, 1), "state operation failed: truncated SnapshotReady"},
      {"zero total before the index", ready(5, 0, 1, 1), "state operation failed: SnapshotReady: total_chunks must be >= 1"},
      {"700001 chunks", ready(0, 700001, 1, 1),
       "state operation failed: SnapshotReady: total_chunks 700001 exceeds MAX_TOTAL_CHUNKS (700000)"},
      {"700000 chunks", ready(0, 700000, 1, 1), "decoded"},
      {"index at total", ready(3, 3, 1, 1), "state operation failed: SnapshotReady: chunk_index 3 out of range for total_chunks 3"},
      {"7001-byte chunk", ready(0, 1, 7001, 7001),
       "state operation failed: SnapshotReady: chunk len 7001 exceeds MAX_SNAPSHOT_CHUNK_SIZE (7000)"},
      {"payload cut short", ready(0, 1, 10, 9), "state operation failed: truncated snapshot payload"},
      {"10-byte MigrationFailed", Bytes(10, 6), "state operation failed: truncated MigrationFailed header"},
      {"NotReadyTimeout without attempts", le_fields(6, {{1, 8}, {6, 2}}),
       "state operation failed: truncated NotReadyTimeout attempts field"},
      {"reason code 7", le_fields(6, {{1, 8}, {7, 2}}), "state operation failed: unknown MigrationFailureReason code 7"},
      {"StateFailed without length", le_fields(6, {{1, 8}, {3, 2}}),
       "state operation failed: truncated StateFailed message length prefix"},
      {"StateFailed body short", le_fields(6, {{1, 8}, {3, 2}, {4, 2}}), "state operation failed: truncated StateFailed message body"},
      {"invalid UTF-8", bad_utf8,
       "state operation failed: StateFailed message is not valid UTF-8: invalid utf-8 sequence of 1 bytes from index 1"},
      {"incomplete UTF-8", cut_utf8,
       "state operation failed: IdentityTransportFailed message is not valid UTF-8: incomplete utf-8 byte sequence from index 1"},
      {"12-byte BufferedEvents", Bytes(12, 7), "state operation failed: truncated BufferedEvents"},
      {"14 bytes declaring one event", [] { Bytes b = le_fields(7, {{1, 8}, {1, 4}}); b.push_back(0); return b; }(),
       "state operation failed: BufferedEvents: count 1 exceeds bound (remaining=1, min_event_size=44, max_possible=0, "
       "hard_cap=1000000)"},
      {"event payload over the cap", big_payload_event,
       "state operation failed: buffered event payload 7001 exceeds per-event cap 7000"},
      {"event payload cut short", [] { Bytes b = le_fields(7, {{1, 8}, {1, 4}, {0, 8}, {0, 8}, {0, 8}, {0, 8}, {9, 4}}); b.resize(b.size() + 9); return b; }(),
       "state operation failed: truncated event payload"},
  };
  for (const auto& c : cases) EXPECT_EQ(decode_error(c.bytes), c.error) << c.name;
}

TEST(SnapshotChunks, CutsAtSevenThousandBytes) {
  struct Case {
    std::size_t n;
    std::vector<std::size_t> sizes;
  } cases[] = {{0, {0}}, {7000, {7000}}, {7001, {7000, 1}}, {21000, {7000, 7000, 7000}}};
  for (const auto& c : cases) {
    Bytes snap(c.n);
    for (std::size_t i = 0; i < c.n; ++i) snap[i] = static_cast<std::uint8_t>(i * 31);
    auto chunks = chunk_snapshot(5, snap, 9).value();
    ASSERT_EQ(chunks.size(), c.sizes.size()) << c.n;
    Bytes joined;
    for (std::size_t i = 0; i < chunks.size(); ++i) {
      const auto& r = std::get<msg::SnapshotReady>(chunks[i]);
      EXPECT_EQ(r.chunk_index, i);
      EXPECT_EQ(r.total_chunks, c.sizes.size());
      EXPECT_EQ(r.seq_through, 9u);
      EXPECT_EQ(r.snapshot_bytes.size(), c.sizes[i]);
      joined.insert(joined.end(), r.snapshot_bytes.data(), r.snapshot_bytes.data() + r.snapshot_bytes.size());
    }
    EXPECT_EQ(joined, snap) << c.n;
  }
}

// A snapshot cut again smaller (to fit one packet of a narrow path) joins back to the same bytes
// through a target's reassembler; chunks that already fit, or that are not one whole
// snapshot's, are left as they are.
bool same_chunks(const std::vector<MigrationMessage>& a, const std::vector<MigrationMessage>& b) {
  return std::ranges::equal(a, b, [](const MigrationMessage& x, const MigrationMessage& y) {
    return wire::encode(x).value() == wire::encode(y).value();
  });
}

TEST(SnapshotChunks, CutAgainSmallerTheyJoinToTheSameSnapshot) {
  Bytes snap(20'000);
  for (std::size_t i = 0; i < snap.size(); ++i) snap[i] = static_cast<std::uint8_t>(i * 7);
  auto chunks = chunk_snapshot(5, snap, 9).value();
  std::reverse(chunks.begin(), chunks.end());  // in any order
  const auto cut = rechunk_snapshot(chunks, 1200);
  ASSERT_EQ(cut.size(), 17u);
  SnapshotReassembler r;
  std::optional<Bytes> whole;
  for (const auto& m : cut) {
    const auto& c = std::get<msg::SnapshotReady>(m);
    EXPECT_LE(c.snapshot_bytes.size(), 1200u);
    EXPECT_EQ(c.seq_through, 9u);
    EXPECT_TRUE(same_chunks({wire::decode(wire::encode(m).value()).value()}, {m}));
    whole = r.feed(5, 9, c.chunk_index, c.total_chunks, c.snapshot_bytes.view()).value();
  }
  ASSERT_TRUE(whole.has_value());
  EXPECT_EQ(*whole, snap);

  // Chunks a source sends to the target itself: cut again, each still names the orchestrator.
  auto named = chunks;
  for (auto& m : named) std::get<msg::SnapshotReady>(m).orchestrator = 0xc;
  for (const auto& m : rechunk_snapshot(named, 1200)) EXPECT_EQ(std::get<msg::SnapshotReady>(m).orchestrator, 0xcu);

  EXPECT_TRUE(same_chunks(rechunk_snapshot(chunks, 7000), chunks));  // they fit
  auto partial = chunks;
  partial.pop_back();
  EXPECT_TRUE(same_chunks(rechunk_snapshot(partial, 1200), partial));  // a chunk missing
  auto mixed = chunk_snapshot(5, snap, 9).value();
  std::get<msg::SnapshotReady>(mixed[1]).seq_through = 8;
  EXPECT_TRUE(same_chunks(rechunk_snapshot(mixed, 1200), mixed));  // two snapshots' chunks
}

Bytes chunk(std::uint8_t fill, std::size_t n = 3) { return Bytes(n, fill); }

TEST(SnapshotReassembly, ChunksInAnyOrderWithReplacedDuplicates) {
  SnapshotReassembler r;
  EXPECT_FALSE(r.feed(1, 10, 2, 3, chunk(2)).value().has_value());
  EXPECT_FALSE(r.feed(1, 10, 1, 3, chunk(9)).value().has_value());
  EXPECT_FALSE(r.feed(1, 10, 1, 3, chunk(1)).value().has_value());
  auto whole = r.feed(1, 10, 0, 3, chunk(0)).value();
  ASSERT_TRUE(whole.has_value());
  EXPECT_EQ(*whole, (Bytes{0, 0, 0, 1, 1, 1, 2, 2, 2}));
  EXPECT_EQ(r.pending_count(), 0u);
}

TEST(SnapshotReassembly, SaysWhichChunksItLacks) {
  using R = std::vector<msg::ChunkRange>;
  SnapshotReassembler r;
  EXPECT_EQ(r.missing(1, 10, 7, 100), (R{{0, 7}}));  // nothing held
  for (std::uint32_t i : {1u, 2u, 5u}) ASSERT_TRUE(r.feed(1, 10, i, 7, chunk(1)));
  EXPECT_EQ(r.missing(1, 10, 7, 100), (R{{0, 1}, {3, 2}, {6, 1}}));
  EXPECT_EQ(r.missing(1, 10, 7, 2), (R{{0, 1}, {3, 2}}));  // the lowest first, as many as asked for
  EXPECT_EQ(r.missing(1, 10, 8, 100), (R{{0, 8}}));  // another total: another snapshot
  EXPECT_EQ(r.missing(1, 11, 7, 100), (R{{0, 7}}));
  ASSERT_TRUE(r.feed(1, 10, 0, 7, chunk(1)));
  ASSERT_TRUE(r.feed(1, 10, 6, 7, chunk(1)));
  EXPECT_EQ(r.missing(1, 10, 7, 100), (R{{3, 2}}));
}

TEST(SnapshotReassembly, RefusalsLeaveTheRestAsItWas) {
  SnapshotReassembler r;
  ASSERT_TRUE(r.feed(1, 10, 0, 3, chunk(0)).has_value());
  struct Case {
    std::string name;
    std::uint64_t seq;
    std::uint32_t index, total;
    Bytes bytes;
    std::string error;
  } cases[] = {
      {"zero total with index 5", 10, 5, 0, chunk(1), "ZeroTotalChunks"},
      {"total too large", 10, 0, 700001, chunk(1), "TotalChunksTooLarge { total_chunks: 700001 }"},
      {"index out of range", 10, 4, 3, chunk(1), "ChunkIndexOutOfRange { chunk_index: 4, total_chunks: 3 }"},
      {"empty chunk", 10, 1, 3, {}, "ChunkTooLarge { len: 0 }"},
      {"7001-byte chunk", 10, 1, 3, chunk(1, 7001), "ChunkTooLarge { len: 7001 }"},
      {"other total", 10, 1, 4, chunk(1), "TotalChunksMismatch { got: 4, expected: 3 }"},
      {"single chunk over a partial", 10, 0, 1, chunk(1), "TotalChunksMismatch { got: 1, expected: 3 }"},
      {"older seq_through", 9, 0, 1, chunk(1), "StaleSeqThrough { got: 9, latest: 10 }"},
  };
  for (const auto& c : cases) {
    auto fed = r.feed(1, c.seq, c.index, c.total, c.bytes);
    ASSERT_FALSE(fed.has_value()) << c.name;
    EXPECT_EQ(debug_string(fed.error()), c.error) << c.name;
  }
  EXPECT_EQ(r.pending_count(), 1u);
  ASSERT_FALSE(r.feed(1, 10, 1, 3, chunk(1)).value().has_value());
  EXPECT_TRUE(r.feed(1, 10, 2, 3, chunk(2)).value().has_value());
}

TEST(SnapshotReassembly, NewerSnapshotsIdlenessAndTheByteCap) {
  SnapshotReassembler r;
  const auto t0 = SnapshotReassembler::Clock::now();
  ASSERT_TRUE(r.feed(1, 10, 0, 2, chunk(0), t0).has_value());
  ASSERT_TRUE(r.feed(1, 11, 0, 2, chunk(0), t0).has_value());
  EXPECT_EQ(r.pending_count(), 1u);  // seq 10 superseded
  ASSERT_TRUE(r.feed(2, 1, 0, 2, chunk(0), t0).has_value());
  EXPECT_EQ(r.pending_count(), 2u);
  // 300 s after its last chunk a reassembly is dropped by the next feed.
  ASSERT_TRUE(r.feed(2, 1, 1, 3, chunk(0), t0 + std::chrono::seconds(300)).has_value());
  EXPECT_EQ(r.pending_count(), 1u);

  SnapshotReassembler big;
  const std::uint32_t total = 700000;
  const Bytes full(7000, 1);
  const std::size_t fits = (64u << 20) / 7000;  // 9586 chunks fit, the next does not
  for (std::uint32_t i = 0; i < fits; ++i) ASSERT_TRUE(big.feed(3, 1, i, total, full).has_value()) << i;
  auto over = big.feed(3, 1, static_cast<std::uint32_t>(fits), total, full);
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(debug_string(over.error()),
            "TooManyPendingBytes { buffered: " + std::to_string(fits * 7000) + ", incoming: 7000, cap: 67108864 }");
  // Replacing a held chunk counts only the difference.
  EXPECT_TRUE(big.feed(3, 1, 0, total, full).has_value());
}

}  // namespace
}  // namespace vyx::compute::migration
