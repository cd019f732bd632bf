#include <gtest/gtest.h>

#include "core/endian.h"
#include "core/hex.h"

namespace vyx::core {
namespace {

TEST(Endian, FieldsAreLittleEndianAtAnyOffset) {
  // One byte of lead-in puts every field off its natural alignment.
  Bytes out = {0xAA};
  append_le<std::uint16_t>(out, 0x0102);
  append_le<std::uint32_t>(out, 0x03040506);
  append_le<std::uint64_t>(out, 0x0708090A0B0C0D0EULL);
  std::size_t wide = 0x1234'5678;  // wider than the field: its low bytes are written
  append_le<std::uint16_t>(out, wide);
  EXPECT_EQ(to_hex(out), "aa" "0201" "06050403" "0e0d0c0b0a090807" "7856");

  EXPECT_EQ(load_le<std::uint16_t>(out.data() + 1), 0x0102);
  EXPECT_EQ(load_le<std::uint32_t>(out.data() + 3), 0x03040506u);
  EXPECT_EQ(load_le<std::uint64_t>(out.data() + 7), 0x0708090A0B0C0D0EULL);

  std::uint8_t buf[9] = {};
  store_le<std::uint64_t>(buf + 1, 0x8000000000000001ULL);
  EXPECT_EQ(buf[1], 0x01);
  EXPECT_EQ(buf[8], 0x80);
  EXPECT_EQ(buf[0], 0x00);
}

}  // namespace
}  // namespace vyx::core
