/*
 * Checks Reed-Solomon coding from the arithmetic up. Parity from RsEncoder is compared with a slow
 * reference that shares no code with it, then shards are dropped and rebuilt, both in place and
 * into caller buffers. RsStriper sits on top of the encoder: it collects data chunks until k are
 * present, closes the stripe with m parity shards, and finalize turns a leftover partial stripe
 * into a replicated one. StripeMembershipIndex is tested by itself, as the map from a chunk hash
 * to the stripes that contain it.
 */
#include <gtest/gtest.h>

#include "storage/blob/erasure.h"
#include "unit/blob/blob_support.h"

namespace vyx::blob {
namespace {

using test::b3sum;
using test::pseudo_random_bytes;

// A GF(2^8) reference written independently of the code under test: carry-less multiplication
// reduced by 0x11D bit by bit, inverses by exhaustive search.
std::uint8_t ref_mul(std::uint8_t a, std::uint8_t b) {
  // Wider than 8 bits so that the carry of the doubling stays visible as bit 8, where 0x11D folds
  // it back. For 0x80 * 2, x becomes 0x100, then 0x100 ^ 0x11D = 0x1D, which is the product.
  unsigned r = 0, x = a;
  for (unsigned y = b; y != 0; y >>= 1) {
    if (y & 1) r ^= x;
    x <<= 1;
    if (x & 0x100) x ^= 0x11D;
  }
  return static_cast<std::uint8_t>(r);
}
// Zero comes back only for a = 0, which has no inverse. The caller never passes that: its
// denominators multiply j ^ i with j != i, and a product of non-zero field elements is non-zero.
std::uint8_t ref_inv(std::uint8_t a) {
  for (unsigned b = 1; b < 256; ++b) {
    if (ref_mul(a, static_cast<std::uint8_t>(b)) == 1) return static_cast<std::uint8_t>(b);
  }
  return 0;
}

// The code is systematic over the Vandermonde matrix, so each byte column of a codeword is the
// polynomial of degree < k through the points (r, data_r), r = 0..k-1, evaluated at r = k + i
// for parity i. Lagrange interpolation gives that value without building any matrix.
std::uint8_t lagrange_parity(const std::vector<Bytes>& data, std::size_t col, unsigned x) {
  // Subtraction in this field is XOR, hence x ^ i and j ^ i. With k = 3 and x = 3 the weights are
  // 2/2, 3/3 and 6/6, all 1, so the first parity byte is the plain XOR of the three data bytes.
  // With k = 1 both products are empty and parity is a copy of the data.
  const unsigned k = static_cast<unsigned>(data.size());
  std::uint8_t acc = 0;
  for (unsigned j = 0; j < k; ++j) {
    std::uint8_t num = 1, den = 1;
    for (unsigned i = 0; i < k; ++i) {
      if (i == j) continue;
      num = ref_mul(num, static_cast<std::uint8_t>(x ^ i));
      den = ref_mul(den, static_cast<std::uint8_t>(j ^ i));
    }
    acc ^= ref_mul(data[j][col], ref_mul(num, ref_inv(den)));
  }
  return acc;
}

std::shared_ptr<RsEncoder> encoder(std::uint8_t k, std::uint8_t m) {
  auto e = RsEncoder::create({k, m});
  EXPECT_TRUE(e) << e.error().message();
  return *e;
}

// Needs at least one shard, as data[0] sets the parity length. The spans point into `parity`, so
// its buffers must keep their size until encode_sep returns.
std::vector<Bytes> encode(const RsEncoder& enc, const std::vector<Bytes>& data) {
  std::vector<Bytes> parity(enc.params().m, Bytes(data[0].size()));
  std::vector<ByteView> in(data.begin(), data.end());
  std::vector<std::span<std::uint8_t>> out(parity.begin(), parity.end());
  auto ok = enc.encode_sep(in, out);
  EXPECT_TRUE(ok) << ok.error().message();
  return parity;
}

std::vector<Bytes> random_shards(unsigned k, std::size_t len, std::uint64_t seed) {
  std::vector<Bytes> d;
  for (unsigned i = 0; i < k; ++i) d.push_back(pseudo_random_bytes(len, seed + i));
  return d;
}

TEST(RsParams, Validation) {
  // 128 + 127 = 255 is the largest total allowed. 200 + 56 is one more, and a sum kept in 8 bits
  // would wrap to 0 and slip through, so the message has to show 256.
  const struct {
    RsParams p;
    std::string expect;
  } cases[] = {
      {{1, 1}, "ok"},
      {{10, 4}, "ok"},
      {{128, 127}, "ok"},
      {{0, 4}, "blob backend error: RS params: k must be >= 1; zero-data stripe is invalid"},
      {{4, 0},
       "blob backend error: RS params: m must be >= 1; zero-parity stripe cannot reconstruct "
       "losses"},
      {{200, 56}, "blob backend error: RS params: k + m = 256 exceeds the wire-format maximum 255"},
  };
  for (const auto& c : cases) {
    auto r = c.p.validate();
    EXPECT_EQ(r ? "ok" : r.error().message(), c.expect);
    EXPECT_EQ(RsEncoder::create(c.p).has_value(), c.expect == "ok");
  }
}

TEST(RsEncoder, ParityMatchesAnIndependentReference) {
  for (auto [k, m] : {std::pair{1, 1}, {3, 2}, {10, 4}, {6, 6}}) {
    auto enc = encoder(static_cast<std::uint8_t>(k), static_cast<std::uint8_t>(m));
    // 97 is one more than a multiple of 32, so an encoder working in blocks of 2 to 32 bytes also
    // has to get a leftover byte right.
    const auto data = random_shards(k, 97, 1000u * k + m);
    const auto parity = encode(*enc, data);
    for (int i = 0; i < m; ++i) {
      for (std::size_t col = 0; col < 97; ++col) {
        ASSERT_EQ(parity[i][col], lagrange_parity(data, col, static_cast<unsigned>(k + i)))
            << "RS(" << k << "," << m << ") parity " << i << " byte " << col;
      }
    }
    // The top of the matrix is the identity: the code is systematic.
    const auto mat = enc->encoding_matrix();
    // The matrix is stored row by row with k columns; rows 0 to k-1 belong to the data shards.
    for (int r = 0; r < k; ++r) {
      for (int c = 0; c < k; ++c) EXPECT_EQ(mat[r * k + c], r == c ? 1 : 0);
    }
  }
}

TEST(RsEncoder, RebuildsFromEveryPatternOfUpToMLosses) {
  for (auto [k, m] : {std::pair{3, 2}, {4, 3}, {10, 4}}) {
    auto enc = encoder(static_cast<std::uint8_t>(k), static_cast<std::uint8_t>(m));
    const auto data = random_shards(k, 33, 7u * k);
    const auto parity = encode(*enc, data);
    std::vector<Bytes> all = data;
    all.insert(all.end(), parity.begin(), parity.end());
    const unsigned n = static_cast<unsigned>(k + m);
    std::size_t patterns = 0;
    // Bit i of `lost` stands for shard i, data first and then parity. Masks with more than m bits
    // are skipped as unrecoverable, which leaves 5 + 10 = 15 patterns for RS(3,2) and 14 + 91 +
    // 364 + 1001 = 1470 for RS(10,4).
    for (unsigned lost = 1; lost < (1u << n); ++lost) {
      if (std::popcount(lost) > m) continue;
      ++patterns;
      std::vector<std::optional<Bytes>> slots(n);
      for (unsigned i = 0; i < n; ++i) {
        if (!(lost >> i & 1)) slots[i] = all[i];
      }
      ASSERT_TRUE(enc->reconstruct_data(slots)) << "lost mask " << lost;
      for (int i = 0; i < k; ++i) {
        ASSERT_TRUE(slots[i]);
        ASSERT_EQ(*slots[i], data[i]) << "lost mask " << lost << " shard " << i;
      }
      // Only data shards are rebuilt: a parity slot that was empty stays empty.
      for (unsigned i = k; i < n; ++i) EXPECT_EQ(slots[i].has_value(), !(lost >> i & 1));
    }
    // One decode matrix per pattern that lost data; none for parity-only losses.
    EXPECT_LE(enc->cached_patterns(), patterns);
    EXPECT_GT(enc->cached_patterns(), 0u);
  }
}

TEST(RsEncoder, RebuildsIntoCallerBuffers) {
  auto enc = encoder(4, 2);
  const auto data = random_shards(4, 64, 21);
  const auto parity = encode(*enc, data);
  // In this form an empty view marks a missing shard. Output buffers go with the missing data
  // shards in ascending order, so out0 receives shard 0 and out2 receives shard 2; passing one
  // buffer for two gaps is an error.
  std::vector<ByteView> slots = {ByteView{}, data[1], ByteView{}, data[3], parity[0], parity[1]};
  Bytes out0(64), out2(64);
  const std::span<std::uint8_t> outs[] = {out0, out2};
  ASSERT_TRUE(enc->reconstruct_data_into(slots, outs));
  EXPECT_EQ(out0, data[0]);
  EXPECT_EQ(out2, data[2]);
  EXPECT_EQ(enc->reconstruct_data_into(slots, std::span(outs).first(1)).error().message(),
            "blob backend error: RS reconstruct_data failed: output buffers do not match the "
            "missing shards");
}

TEST(RsEncoder, ReconstructFaults) {
  auto enc = encoder(3, 2);
  const auto data = random_shards(3, 16, 5);
  const auto parity = encode(*enc, data);
  // Builds fresh slots for each case so that one fault cannot carry over into the next.
  auto full = [&] {
    std::vector<std::optional<Bytes>> s;
    for (const auto& d : data) s.emplace_back(d);
    for (const auto& p : parity) s.emplace_back(p);
    return s;
  };
  auto message = [&](std::vector<std::optional<Bytes>> s) {
    auto r = enc->reconstruct_data(s);
    return r ? std::string("ok") : r.error().message();
  };
  auto all_present = full();
  EXPECT_EQ(message(all_present), "ok");
  auto too_few = full();
  too_few[0].reset();
  too_few[1].reset();
  // Shards 2 and 4 remain, one fewer than k = 3.
  too_few[3].reset();
  EXPECT_EQ(message(too_few),
            "blob backend error: RS reconstruct_data failed: too few shards present");
  auto uneven = full();
  uneven[4]->push_back(0);
  EXPECT_EQ(message(uneven),
            "blob backend error: RS reconstruct_data failed: incorrect shard size");
  // Unlike in reconstruct_data_into, a slot that holds zero bytes is a present but broken shard,
  // not a missing one.
  auto empty = full();
  empty[1] = Bytes{};
  EXPECT_EQ(message(empty), "blob backend error: RS reconstruct_data failed: empty shard");
  // Four shards would be enough to rebuild from, but a missing shard must keep its empty slot,
  // since position tells which shard is which.
  auto short_list = full();
  short_list.pop_back();
  EXPECT_EQ(message(short_list),
            "blob backend error: RS reconstruct_data: expected 5 shard slots (k=3 + m=2), got 4");
}

TEST(RsEncoder, EncodeChecks) {
  auto enc = encoder(3, 2);
  Bytes a(4), b(4), c(5), p0(4), p1(4);
  std::span<std::uint8_t> parity[] = {p0, p1};
  auto msg = [&](std::vector<ByteView> d) {
    auto r = enc->encode_sep(d, parity);
    return r ? std::string("ok") : r.error().message();
  };
  EXPECT_EQ(msg({a, b}), "blob backend error: RS encode: expected 3 data shards, got 2");
  EXPECT_EQ(msg({a, b, c}),
            "blob backend error: RS encode: all data shards must be the same length (caller is "
            "responsible for zero-padding short chunks)");
  // All three lengths are equal at zero, so the equal-length rule does not catch this and a
  // separate one is needed.
  EXPECT_EQ(msg({ByteView{}, ByteView{}, ByteView{}}),
            "blob backend error: RS encode: data shards must be non-empty");
  EXPECT_EQ(msg({a, b, a}), "ok");
}

ChunkRefV3 ref_of(const Bytes& b) {
  return {b3sum(b), static_cast<std::uint32_t>(b.size()), ChunkRole::data()};
}

TEST(RsStriper, ClosesStripesWithPaddedParity) {
  auto enc = encoder(3, 2);
  RsStriper striper({3, 2}, enc);
  const Bytes c0 = pseudo_random_bytes(10, 1), c1 = pseudo_random_bytes(7, 2),
              c2 = pseudo_random_bytes(10, 3);
  // The outer result reports errors, the inner optional holds a stripe only once the k-th chunk
  // has arrived.
  ASSERT_FALSE(*striper.push_chunk(c0, ref_of(c0)));
  ASSERT_FALSE(*striper.push_chunk(c1, ref_of(c1)));
  EXPECT_EQ(striper.pending_bytes(), 17u);

  // Digest and size are correct, so the role alone causes the refusal. The chunk must leave no
  // trace: pending bytes stay at 10 + 7 = 17.
  auto refused = striper.push_chunk(c2, {b3sum(c2), 10, ChunkRole::parity(0)});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "blob backend error: RsStriper::push_chunk received a non-data chunk; striper only "
            "accepts Data role chunks (parity is computed internally)");
  EXPECT_EQ(striper.pending_bytes(), 17u);

  auto closed = striper.push_chunk(c2, ref_of(c2));
  ASSERT_TRUE(closed && *closed);
  const ClosedStripe& s = **closed;
  EXPECT_EQ(s.block.encoding, Encoding::reed_solomon(3, 2));
  ASSERT_EQ(s.block.chunks.size(), 5u);
  EXPECT_EQ(s.block.chunks[0], ref_of(c0));
  // The recorded size stays 7 although parity was computed over 10 bytes, the longest chunk.
  // Whoever rebuilds this shard needs that size to cut off the padding.
  EXPECT_EQ(s.block.chunks[1].size, 7u);
  EXPECT_EQ(s.block.chunks[2], ref_of(c2));
  ASSERT_EQ(s.parity.size(), 2u);
  for (std::uint8_t i = 0; i < 2; ++i) {
    EXPECT_EQ(s.block.chunks[3 + i], (ChunkRefV3{b3sum(s.parity[i]), 10, ChunkRole::parity(i)}));
  }
  EXPECT_EQ(striper.pending_bytes(), 0u);
  EXPECT_EQ(striper.stripes_closed(), 1u);

  // The short chunk comes back from parity as its bytes followed by the padding.
  std::vector<std::optional<Bytes>> slots = {c0, std::nullopt, c2, s.parity[0], s.parity[1]};
  ASSERT_TRUE(enc->reconstruct_data(slots));
  ASSERT_EQ(slots[1]->size(), 10u);
  EXPECT_EQ(Bytes(slots[1]->begin(), slots[1]->begin() + 7), c1);
  EXPECT_EQ(Bytes(slots[1]->begin() + 7, slots[1]->end()), Bytes(3, 0));
}

TEST(RsStriper, PartialLastStripeIsReplicated) {
  // With k = 3, seven chunks close stripes at the third and sixth push and leave one over; six
  // leave nothing, and finalize then returns no stripe.
  for (auto [n, expect_rs, expect_tail] : {std::tuple{7, 2, 1}, {6, 2, 0}}) {
    RsStriper striper({3, 2}, encoder(3, 2));
    int rs = 0;
    for (int i = 0; i < n; ++i) {
      const Bytes c = pseudo_random_bytes(5, static_cast<std::uint64_t>(i));
      auto r = striper.push_chunk(c, ref_of(c));
      ASSERT_TRUE(r);
      rs += r->has_value();
    }
    EXPECT_EQ(rs, expect_rs);
    auto tail = std::move(striper).finalize();
    EXPECT_EQ(tail.has_value(), expect_tail > 0);
    if (tail) {
      EXPECT_EQ(tail->block.encoding, Encoding::replicated());
      EXPECT_EQ(tail->block.chunks.size(), static_cast<std::size_t>(expect_tail));
      EXPECT_TRUE(tail->parity.empty());
      EXPECT_TRUE(tail->block.validate());
    }
  }
}

TEST(StripeMembershipIndex, RecordsEachStripeOnce) {
  StripeMembershipIndex index;
  const std::vector<Hash32> members = {test::filled_hash(1), test::filled_hash(2),
                                       test::filled_hash(3)};
  index.register_stripe(members, 2);
  index.register_stripe(members, 2);
  EXPECT_EQ(index.stripe_count(), 1u);
  ASSERT_EQ(index.stripes_of(members[1]).size(), 1u);
  EXPECT_EQ(index.stripes_of(members[1])[0], (StripeRecord{members, 2}));
  // k is part of a stripe's identity, so the same members with another k form a second stripe.
  index.register_stripe(members, 1);
  EXPECT_EQ(index.stripe_count(), 2u);
  EXPECT_EQ(index.stripes_of(members[0]).size(), 2u);
  // A stripe with k = 0 or without members is ignored silently, and the count stays at 2.
  index.register_stripe(members, 0);
  index.register_stripe({}, 3);
  EXPECT_EQ(index.stripe_count(), 2u);
  EXPECT_TRUE(index.stripes_of(test::filled_hash(9)).empty());
  // The id is BLAKE3 of the members in order followed by k.
  Bytes id_input;
  for (const auto& h : members) id_input.insert(id_input.end(), h.begin(), h.end());
  id_input.push_back(2);
  EXPECT_EQ(StripeMembershipIndex::stripe_id(members, 2), b3sum(id_input));
}

}  // namespace
}  // namespace vyx::blob
