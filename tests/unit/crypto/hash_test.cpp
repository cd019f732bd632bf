/*
 * Pins the hash functions to fixed expected values and checks that their different entry points
 * agree: incremental against one-shot, text against bytes, default against explicit seed. The
 * container test shows why that agreement matters, since a lookup by another key type works only
 * if both types hash alike. The SipHash test reads its expected values from a data file in the
 * source tree, so it depends on VYX_SOURCE_DIR.
 */
#include <boost/unordered/unordered_flat_map.hpp>
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <unordered_map>

#include "crypto/blake2s.h"
#include "crypto/fnv1a.h"
#include "crypto/sha256.h"
#include "crypto/siphash.h"
#include "crypto/xxh3.h"
#include "test_util.h"

namespace vyx::crypto {
namespace {

using test::from_hex;
using test::pattern;
using test::to_hex;

TEST(Sha256, KnownDigestsAndIncrementalEqualsOneShot) {
  EXPECT_EQ(to_hex(sha256({})), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(to_hex(sha256(as_bytes("abc"))), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  const Bytes data = pattern(1000);
  Sha256Hasher hasher;
  // The pieces are 1, 500 and 499 bytes, so updates start and end inside a 64-byte block and the
  // hasher must carry a partial block over.
  hasher.update(ByteView(data).first(1)).update(ByteView(data).subspan(1, 500)).update(ByteView(data).subspan(501));
  EXPECT_EQ(hasher.finalize(), sha256(data));
  // Finalising starts the hasher over.
  EXPECT_EQ(hasher.update(as_bytes("abc")).finalize(), sha256(as_bytes("abc")));
}

// Expected values from Python's hashlib.blake2s and hmac modules.
TEST(Blake2s, PlainAndKeyedMatchAnIndependentImplementation) {
  EXPECT_EQ(to_hex(blake2s(as_bytes("abc"))), "508c5e8c327c14e2e1a72ba34eeb452f37458b209ed63a294d999b4c86675982");
  const Bytes key = pattern(32);
  EXPECT_EQ(to_hex(blake2s_keyed(key, {}).value()), "48a8997da407876b3d79c0d92325ad3b89cbb754d86ab71aee047ad345fd2c49");
  // 64 bytes of message fill exactly one BLAKE2s block after the key block.
  EXPECT_EQ(to_hex(blake2s_keyed(key, pattern(64)).value()),
            "8975b0577fd35566d750b362b0897a26c399136df07bababbde6203ff2954ed4");
  // A short key, as the node-id derivation uses.
  EXPECT_EQ(to_hex(blake2s_keyed(as_bytes("qip-lurk-ob-z8"), pattern(32)).value()),
            "06b210ff196e41a0a0b1e09352b99370cd8abdeb5d9d8d1581501fccd1ff8389");

  // A keyed hash takes 1 to 32 key bytes; the empty key is an error and does not fall back to the
  // plain hash.
  EXPECT_EQ(blake2s_keyed({}, as_bytes("x")).error(), Error::kInvalidKeyLength);
  EXPECT_EQ(blake2s_keyed(pattern(33), as_bytes("x")).error(), Error::kInvalidKeyLength);
  EXPECT_EQ(Blake2sHasher::keyed(pattern(33)).error(), Error::kInvalidKeyLength);
}

TEST(Blake2s, IncrementalKeyedEqualsOneShotAroundTheBlockBoundary) {
  // 57 bytes of header and tag plus a payload: 7 bytes fill the first block exactly.
  const Bytes key = pattern(32);
  // With the 57 leading bytes these give totals of 57, 63, 64, 65, 128, 129 and 257. BLAKE2s marks
  // its last block, so a full block may be compressed only once more input is known to follow; 64
  // and 128 catch a hasher that does it too early.
  for (const std::size_t payload : {0, 6, 7, 8, 71, 72, 200}) {
    const Bytes message = pattern(57 + payload);
    auto hasher = Blake2sHasher::keyed(key);
    ASSERT_TRUE(hasher);
    // The first two updates cover 23 + 34 = 57 bytes; for payload 0 the third is empty and must
    // change nothing.
    hasher->update(ByteView(message).first(23)).update(ByteView(message).subspan(23, 34)).update(
        ByteView(message).subspan(57));
    EXPECT_EQ(hasher->finalize(), blake2s_keyed(key, message).value()) << payload;
  }
  Blake2sHasher plain;
  plain.update(as_bytes("a")).update(as_bytes("bc"));
  EXPECT_EQ(plain.finalize(), blake2s(as_bytes("abc")));
}

TEST(Blake2s, HmacMatchesAnIndependentImplementation) {
  const ByteView message = as_bytes("The quick brown fox jumps over the lazy dog");
  struct Case {
    Bytes key;
    const char* expected;
  };
  // The key lengths 3, 64 and 65 surround the 64-byte HMAC block: a shorter key is zero-padded, an
  // exact fit is used as it is.
  const Case cases[] = {
      {Bytes{'k', 'e', 'y'}, "f93215bb90d4af4c3061cd932fb169fb8bb8a91d0b4022baea1271e1323cd9a0"},
      {pattern(64), "6f63987034d431c748d559dc973b62adbd732bf4e23c55298188267797da210c"},
      {pattern(65), "966a91f7f2e1fc97cbb0d3a3d4b5162b3c2927d8a3cbff08224362e45c969cab"},  // hashed first
  };
  for (const auto& c : cases) EXPECT_EQ(to_hex(hmac_blake2s(c.key, message)), c.expected) << c.key.size();
}

TEST(Xxh3, KnownValuesAndSeeds) {
  EXPECT_EQ(xxh3_64(ByteView{}), 0x2d06800538d394c2ULL);
  EXPECT_EQ(xxh3_64(std::string_view{}), 0x2d06800538d394c2ULL);
  // Seed 0 must equal the unseeded call, while seed 1 below must give another value.
  EXPECT_EQ(xxh3_64(ByteView{}, 0), xxh3_64(ByteView{}));
  EXPECT_EQ(xxh3_64(as_bytes("events/orders"), 0), xxh3_64("events/orders"));
  EXPECT_NE(xxh3_64(as_bytes("events/orders"), 1), xxh3_64("events/orders"));
}

TEST(FastHash, LooksUpTextAndBytesKeysWithoutConverting) {
  // The transparent std::equal_to<> is needed along with FastHash for find() to take a string_view
  // without building a std::string.
  boost::unordered_flat_map<std::string, int, FastHash, std::equal_to<>> by_name;
  by_name.emplace("alpha", 1);
  by_name.emplace("beta", 2);
  EXPECT_EQ(by_name.find(std::string_view("beta"))->second, 2);
  EXPECT_EQ(by_name.count(std::string_view("gamma")), 0u);

  std::unordered_map<Bytes, int, FastHash> by_bytes;
  by_bytes[Bytes{1, 2, 3}] = 7;
  EXPECT_EQ(by_bytes.at(Bytes{1, 2, 3}), 7);
  const Bytes key{1, 2, 3};
  // Owned bytes, a byte view and text with the same content must hash alike, or a lookup by view
  // would search the wrong place.
  EXPECT_EQ(FastHash{}(key), FastHash{}(ByteView(key)));
  EXPECT_EQ(FastHash{}(std::string_view("\x01\x02\x03")), FastHash{}(ByteView(key)));
}

TEST(Fnv1a, KnownValues) {
  // Empty input leaves the starting value untouched. The static_assert also requires the function
  // to stay usable at compile time.
  static_assert(fnv1a_64(std::string_view{}) == kFnv64OffsetBasis);
  static_assert(fnv1a_64(std::string_view("a")) == 0xaf63dc4c8601ec8cULL);
  EXPECT_EQ(fnv1a_64(std::string_view("foobar")), 0x85944171f73967e8ULL);
  EXPECT_EQ(fnv1a_64(as_bytes("foobar")), 0x85944171f73967e8ULL);
  // XOR with 0 changes nothing, so one multiplication remains, wrapping modulo 2^64: the word is
  // mixed in one step, not byte by byte.
  EXPECT_EQ(fnv1a_64_mix_word(kFnv64OffsetBasis, 0), kFnv64OffsetBasis * kFnv64Prime);
}

TEST(SipHash13, MatchesAllPublishedVectors) {
  const std::string path = std::string(VYX_SOURCE_DIR) + "/tests/unit/crypto/data/siphash-1-3.txt";
  std::ifstream in(path);
  ASSERT_TRUE(in) << path;
  std::array<std::uint8_t, 16> key{};
  // The key is the bytes 0 to 15, and each message below counts up from 0 in the same way.
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(i);
  int checked = 0;
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream fields(line);
    std::size_t length = 0;
    std::string hex;
    fields >> length >> hex;
    const Bytes message = [&] {
      Bytes m(length);
      for (std::size_t i = 0; i < length; ++i) m[i] = static_cast<std::uint8_t>(i);
      return m;
    }();
    const std::uint64_t expected = std::stoull(hex, nullptr, 16);
    EXPECT_EQ(siphash13(key, message), expected) << "length " << length;
    // The same key as two little-endian words: bytes 00 to 07 read as 0x0706050403020100.
    EXPECT_EQ(siphash13(0x0706050403020100ULL, 0x0f0e0d0c0b0a0908ULL, message), expected);
    ++checked;
  }
  // Without this count, a data file that is empty or cut short would pass with few or no
  // comparisons.
  EXPECT_EQ(checked, 64);
}

}  // namespace
}  // namespace vyx::crypto
