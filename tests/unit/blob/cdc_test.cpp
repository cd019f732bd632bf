/*
 * Checks content-defined chunking on two paths that must agree: cdc_chunk_lengths cuts a whole
 * buffer, and CdcStreamChunker cuts data that arrives in pieces. The whole-buffer cutter is held
 * to fixed lengths, size bounds and resynchronisation behind a shifted prefix, and its output then
 * serves as the expected value for the stream. A stream chunker goes through create, then append
 * and try_next_chunk in turn, then finalize on an rvalue, which hands back what is still buffered.
 * Inputs are seeded pseudo-random bytes or zeros, so runs repeat exactly.
 */
#include <gtest/gtest.h>

#include <numeric>

#include "storage/blob/cdc.h"
#include "unit/blob/blob_support.h"

namespace vyx::blob {
namespace {

using test::pseudo_random_bytes;

// Each value is the lowest that validate() accepts for its field, so a few kilobytes already give
// many chunks and 1024 zeros are enough to force a cut at max.
constexpr CdcParams kSmall{64, 256, 1024};

TEST(CdcParams, ValidationMessages) {
  // Each bad row breaks a single rule, so the expected text does not depend on the order of the
  // checks: {64, 255, 1024} is still ascending, while {4096, 4096, 8192} is in range throughout
  // and fails on min == avg alone.
  const struct {
    CdcParams p;
    std::string expect;
  } cases[] = {
      {{64, 256, 1024}, "ok"},
      {CdcParams::production(), "ok"},
      {{63, 256, 1024}, "blob backend error: CDC params: min 63 outside [64, 1048576]"},
      {{1048577, 2097152, 4194304},
       "blob backend error: CDC params: min 1048577 outside [64, 1048576]"},
      {{64, 255, 1024}, "blob backend error: CDC params: avg 255 outside [256, 4194304]"},
      {{64, 4194305, 8388608},
       "blob backend error: CDC params: avg 4194305 outside [256, 4194304]"},
      {{64, 256, 1023}, "blob backend error: CDC params: max 1023 outside [1024, 16777216]"},
      {{64, 256, 16777217},
       "blob backend error: CDC params: max 16777217 outside [1024, 16777216]"},
      {{4096, 4096, 8192},
       "blob backend error: CDC params: must hold min < avg < max; got min=4096 avg=4096 max=8192"},
      {{64, 2048, 1024},
       "blob backend error: CDC params: must hold min < avg < max; got min=64 avg=2048 max=1024"},
  };
  for (const auto& c : cases) {
    auto r = c.p.validate();
    EXPECT_EQ(r ? "ok" : r.error().message(), c.expect);
    EXPECT_EQ(CdcStreamChunker::create(c.p).has_value(), c.expect == "ok");
  }
}

// Cut points are part of the storage format. These were computed by a separate script that
// implements FastCDC 2020 from the published description over the same pseudo-random bytes.
TEST(FastCdc, CutPointsMatchTheFormat) {
  const struct {
    std::size_t len;
    std::uint64_t seed;
    CdcParams params;
    std::size_t count;
    std::vector<std::size_t> first;
  } cases[] = {
      {262144,
       42,
       {64, 256, 1024},
       907,
       {250, 509, 685, 347, 261, 302, 88, 315, 458, 341, 375, 123}},
      {262144,
       42,
       {1024, 4096, 16384},
       59,
       {5268, 5942, 4989, 5883, 4299, 2701, 4202, 4938, 5302, 4468, 2582, 4115}},
      {33554432,
       11,
       CdcParams::production(),
       8,
       {4211717, 4935758, 4315955, 6843603, 2827708, 4935392, 3409692, 2074607}},
  };
  for (const auto& c : cases) {
    const Bytes data = pseudo_random_bytes(c.len, c.seed);
    const auto lengths = cdc_chunk_lengths(data, c.params);
    EXPECT_EQ(lengths.size(), c.count);
    // Must stop the test on failure, because the next line reads first.size() elements of lengths.
    // The last row lists all 8 of its chunks, which add up to 33554432.
    ASSERT_GE(lengths.size(), c.first.size());
    EXPECT_EQ(std::vector<std::size_t>(lengths.begin(), lengths.begin() + c.first.size()), c.first);
    EXPECT_EQ(std::accumulate(lengths.begin(), lengths.end(), std::size_t{0}), c.len);
  }
}

TEST(FastCdc, ChunksRespectTheBounds) {
  const Bytes data = pseudo_random_bytes(1 << 20, 3);
  for (const CdcParams p :
       {CdcParams{64, 256, 1024}, CdcParams{1024, 4096, 16384}, CdcParams{8192, 16384, 20000}}) {
    const auto lengths = cdc_chunk_lengths(data, p);
    // The last chunk is left out: it holds whatever remains and may be shorter than min.
    for (std::size_t i = 0; i + 1 < lengths.size(); ++i) {
      EXPECT_GE(lengths[i], p.min);
      EXPECT_LE(lengths[i], p.max);
    }
    const double mean = static_cast<double>(data.size()) / static_cast<double>(lengths.size());
    EXPECT_GT(mean, p.avg * 0.5);
    EXPECT_LT(mean, p.avg * 2.0);
  }
  // Content without any cut point is cut at max.
  const FastCdc cdc(kSmall);
  const Bytes zeros(5000, 0);
  // cut() treats its argument as all the data there is. 5000 zeros are cut at max, but 64 bytes
  // (just min) and 700 bytes (between min and max, no cut point) come back whole, so a result
  // equal to the input length need not be a real cut point.
  EXPECT_EQ(cdc.cut(zeros), 1024u);
  EXPECT_EQ(cdc.cut(ByteView(zeros).first(64)), 64u);
  EXPECT_EQ(cdc.cut(ByteView(zeros).first(700)), 700u);
}

TEST(FastCdc, SameContentAtDifferentOffsetsConverges) {
  const Bytes shared = pseudo_random_bytes(1 << 20, 99);
  const CdcParams p{1024, 4096, 16384};
  std::vector<std::vector<std::size_t>> cuts_in_shared;
  for (std::size_t prefix_len : {0u, 1u, 777u, 10000u}) {
    Bytes stream = pseudo_random_bytes(prefix_len, prefix_len + 5);
    stream.insert(stream.end(), shared.begin(), shared.end());
    std::vector<std::size_t> cuts;
    std::size_t pos = 0;
    for (std::size_t len : cdc_chunk_lengths(stream, p)) {
      pos += len;
      // Positions are counted from the start of the shared part so that streams compare directly:
      // a cut at 6000 behind the 777-byte prefix becomes 5223. Cuts inside the prefix or exactly
      // at its end are dropped.
      if (pos > prefix_len) cuts.push_back(pos - prefix_len);
    }
    cuts_in_shared.push_back(std::move(cuts));
  }
  // Past the first few chunks, every stream cuts the shared content at the same places.
  const auto& base = cuts_in_shared[0];
  for (std::size_t s = 1; s < cuts_in_shared.size(); ++s) {
    const auto& other = cuts_in_shared[s];
    auto it = std::find_first_of(other.begin(), other.end(), base.begin(), base.end());
    ASSERT_NE(it, other.end());
    // Each stream also ends with a cut at the end of the shared content, so a common cut exists in
    // any case; what matters is that the first one lies below 4 * 16384 = 65536. From there both
    // streams see the same bytes, so the rest must match, including the number of cuts.
    EXPECT_LT(*it, 4u * p.max) << "resynchronised late";
    const auto bit = std::find(base.begin(), base.end(), *it);
    EXPECT_TRUE(std::equal(it, other.end(), bit, base.end()));
  }
}

// Drains the chunker after each append, since one large piece can complete several chunks, and
// copies them into owned buffers. `piece` must be above zero or the loop never advances, and `p`
// must be valid.
std::vector<Bytes> chunk_in_pieces(const Bytes& data, std::size_t piece, const CdcParams& p) {
  auto chunker = CdcStreamChunker::create(p);
  EXPECT_TRUE(chunker);
  std::vector<Bytes> out;
  for (std::size_t off = 0; off < data.size(); off += piece) {
    chunker->append(ByteView(data).subspan(off, std::min(piece, data.size() - off)));
    while (auto c = chunker->try_next_chunk()) out.emplace_back(c->begin(), c->end());
  }
  for (auto& c : std::move(*chunker).finalize()) out.push_back(std::move(c));
  return out;
}

TEST(CdcStreamChunker, PiecesOfAnySizeCutLikeTheWholeStream) {
  const Bytes data = pseudo_random_bytes(200000, 17);
  std::vector<Bytes> whole;
  std::size_t off = 0;
  for (std::size_t len : cdc_chunk_lengths(data, kSmall)) {
    whole.emplace_back(data.begin() + off, data.begin() + off + len);
    off += len;
  }
  // 63 is one byte under min, 4096 is four times max, and 200000 delivers everything in a single
  // append.
  for (std::size_t piece : {1u, 63u, 4096u, 200000u}) {
    EXPECT_EQ(chunk_in_pieces(data, piece, kSmall), whole) << "piece " << piece;
  }
  // Production bounds over 32 MiB fed in 1 MiB and odd-sized pieces: the cut lengths agree.
  const Bytes big = pseudo_random_bytes(33554432, 11);
  const auto big_whole = cdc_chunk_lengths(big, CdcParams::production());
  for (std::size_t piece : {std::size_t{1} << 20, std::size_t{999999}}) {
    std::vector<std::size_t> lengths;
    for (const auto& c : chunk_in_pieces(big, piece, CdcParams::production()))
      lengths.push_back(c.size());
    EXPECT_EQ(lengths, big_whole) << "piece " << piece;
  }
  // Runs without cut points (zeros) interleaved with random data exercise the max rule.
  Bytes mixed = pseudo_random_bytes(3000, 1);
  mixed.insert(mixed.end(), 5000, 0);
  const Bytes tail = pseudo_random_bytes(3000, 2);
  mixed.insert(mixed.end(), tail.begin(), tail.end());
  EXPECT_EQ(chunk_in_pieces(mixed, 1, kSmall), chunk_in_pieces(mixed, mixed.size(), kSmall));
}

TEST(CdcStreamChunker, ShortBufferWaitsAndTrickleDoesNotRescan) {
  auto chunker = CdcStreamChunker::create(kSmall);
  ASSERT_TRUE(chunker);
  EXPECT_FALSE(chunker->try_next_chunk());  // empty: no scan at all
  EXPECT_EQ(chunker->scan_count(), 0u);

  const Bytes zeros(2000, 0);
  chunker->append(ByteView(zeros).first(63));
  EXPECT_FALSE(chunker->try_next_chunk());
  EXPECT_EQ(chunker->scan_count(), 1u);
  // Fewer than min new bytes since the scan that found nothing: no new scan.
  chunker->append(ByteView(zeros).first(63));
  EXPECT_FALSE(chunker->try_next_chunk());
  EXPECT_EQ(chunker->scan_count(), 1u);
  // 63 + 63 + 1 = 127 bytes are buffered now, 64 of them since the first scan, which reaches min
  // and allows the second scan.
  chunker->append(ByteView(zeros).first(1));
  EXPECT_FALSE(chunker->try_next_chunk());
  EXPECT_EQ(chunker->scan_count(), 2u);
  // Reaching max releases exactly max bytes of content without a cut point.
  chunker->append(ByteView(zeros).first(1024 - 127));
  auto c = chunker->try_next_chunk();
  ASSERT_TRUE(c);
  EXPECT_EQ(c->size(), 1024u);
  EXPECT_EQ(chunker->buffered(), 0u);

  chunker->append(ByteView(zeros).first(10));
  EXPECT_FALSE(chunker->try_next_chunk());
  auto rest = std::move(*chunker).finalize();
  ASSERT_EQ(rest.size(), 1u);
  EXPECT_EQ(rest[0].size(), 10u);
}

TEST(CdcStreamChunker, FinalizeOfEmptyStreamIsEmpty) {
  auto chunker = CdcStreamChunker::create(kSmall);
  ASSERT_TRUE(chunker);
  EXPECT_TRUE(std::move(*chunker).finalize().empty());
}

}  // namespace
}  // namespace vyx::blob
