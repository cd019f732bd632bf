/*
 * Pins the exact text of the listed BlobError values and the hex form in which hashes appear
 * inside those texts. A table pairs errors built by the factory functions with their expected
 * messages, and one loop checks both the message and the numeric kind.
 */
#include <gtest/gtest.h>

#include "storage/blob/error.h"

namespace vyx::blob {
namespace {

Hash32 counting_hash(std::uint8_t first) {
  Hash32 h{};
  for (std::size_t i = 0; i < h.size(); ++i) h[i] = static_cast<std::uint8_t>(first + i);
  return h;
}

TEST(BlobError, EveryVariantHasItsFixedMessage) {
  const Hash32 a = counting_hash(0xA0);
  const Hash32 b = counting_hash(0x00);
  const std::string ha = "a0a1a2a3a4a5a6a7a8a9aaabacadaeafb0b1b2b3b4b5b6b7b8b9babbbcbdbebf";
  const std::string hb = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";
  const struct {
    BlobError error;
    std::string text;
  } cases[] = {
      {BlobError::hash_mismatch(a, b), "blob hash mismatch (expected " + ha + ", got " + hb + ")"},
      {BlobError::unsupported_scheme("FILE:/x"), "blob scheme not supported: FILE:/x"},
      {BlobError::not_found("file:/gone"), "blob not found: file:/gone"},
      {BlobError::backend("disk on fire"), "blob backend error: disk on fire"},
      {BlobError::cancelled(), "blob fetch cancelled"},
      {BlobError::unsupported_version(7), "blob ref version 7 not supported"},
      {BlobError::decode("bad"), "blob ref decode failed: bad"},
      {BlobError::adapter_not_configured(),
       "blob adapter not configured: channel's RezazFileConfig has no blob_adapter_id"},
      {BlobError::adapter_not_registered("abc"), "blob adapter \"abc\" not registered"},
      {BlobError::unauthorized("no grant"), "blob op unauthorized: no grant"},
      {BlobError::chunk_too_short(a, 10, 20, 3),
       "blob chunk " + ha + " too short: requested bytes [10, 20); backend returned 3 bytes"},
  };
  // The row index doubles as the expected numeric value of kind, so rows must stay in enum order:
  // hash_mismatch is 0, unsupported_scheme is 1, and a row inserted in the middle shifts the later
  // ones.
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(static_cast<std::size_t>(cases[i].error.kind), i);
    EXPECT_EQ(cases[i].error.message(), cases[i].text);
  }
}

TEST(BlobError, Hex32IsLowercaseHighNibbleFirst) {
  Hash32 h{};
  h[0] = 0xAB;
  // Bytes 1 to 30 stay zero and give the 60 zeros; 0x0F must print as 0f, so a dropped leading
  // zero would show here.
  h[31] = 0x0F;
  EXPECT_EQ(hex32(h), "ab" + std::string(60, '0') + "0f");
}

}  // namespace
}  // namespace vyx::blob
