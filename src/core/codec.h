#pragma once

// The compact binary encoding of records on the wire and in snapshots. Field by field, no
// framing and no field tags:
//   u8, bool            one byte (a bool byte must be 0 or 1)
//   u16, u32, u64       little-endian base-128 varint, low seven bits first
//   i16, i32, i64       zig-zag, then as the unsigned varint of the same width
//   f32, f64            IEEE 754 bits, little-endian
//   bytes, string       varint length, then the bytes (a string must be UTF-8)
//   sequence            varint count, then the elements
//   fixed array         the bytes, no length
//   enumeration         varint variant index, then the variant's fields
//   option              byte 0 (absent) or 1 followed by the value
//   record              its fields in order
// Writer and Reader below are the two halves; every record codec is built from them.

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/bytes.h"
#include "core/utf8.h"

namespace vyx::core {

enum class CodecErrc : std::uint8_t {
  kUnexpectedEnd,       // "unexpected end of input"
  kVarintTooLong,       // "varint too long"
  kVarintOverflow,      // "varint overflows u<width>"
  kInvalidBool,         // "invalid bool byte <b>"
  kInvalidOptionTag,    // "invalid option tag <b>"
  kInvalidUtf8,         // "invalid UTF-8"
  kLengthExceedsInput,  // "length exceeds remaining input"
  kInvalidEnumVariant,  // "invalid enum variant <index>"
};

// A decoding failure: what went wrong, the offending value where there is one (the varint
// width in bits, the bad byte, the variant index) and the input offset of the field.
struct CodecError {
  CodecErrc code;
  std::uint64_t value = 0;
  std::size_t offset = 0;

  friend bool operator==(const CodecError&, const CodecError&) = default;
};
std::string message(const CodecError& e);

// Appends encoded fields to a byte buffer. *out must outlive the Writer. Encoding into memory
// cannot fail.
class Writer {
 public:
  explicit Writer(Bytes& out) noexcept : out_(&out) {}

  void write_u8(std::uint8_t v) { out_->push_back(v); }
  void write_bool(bool v) { out_->push_back(v ? 1 : 0); }
  void write_u16(std::uint16_t v) { write_varint(v); }
  void write_u32(std::uint32_t v) { write_varint(v); }
  void write_u64(std::uint64_t v) { write_varint(v); }
  void write_i16(std::int16_t v) { write_varint(zigzag(v)); }
  void write_i32(std::int32_t v) { write_varint(zigzag(v)); }
  void write_i64(std::int64_t v) { write_varint(zigzag(v)); }
  void write_f32(float v) { write_le(std::bit_cast<std::uint32_t>(v)); }
  void write_f64(double v) { write_le(std::bit_cast<std::uint64_t>(v)); }

  // Length-prefixed byte string and text. The text is written as given; producing UTF-8 is
  // the caller's duty (the reader refuses anything else).
  void write_bytes(ByteView v) {
    write_varint(v.size());
    write_fixed(v);
  }
  void write_string(std::string_view v) { write_bytes(as_bytes(v)); }

  // The element count of a sequence; the caller then writes the elements.
  void write_count(std::size_t n) { write_varint(n); }
  // Bytes of a fixed-size array, without a length.
  void write_fixed(ByteView v) { out_->insert(out_->end(), v.begin(), v.end()); }
  // An enumeration's variant index; the caller then writes the variant's fields.
  void write_variant(std::uint32_t index) { write_varint(index); }
  // The presence byte of an option; when present, the caller then writes the value.
  void write_option_tag(bool present) { out_->push_back(present ? 1 : 0); }

  std::size_t size() const noexcept { return out_->size(); }

  static std::uint64_t zigzag(std::int64_t v) noexcept {
    return (static_cast<std::uint64_t>(v) << 1) ^ static_cast<std::uint64_t>(v >> 63);
  }

 private:
  [[gnu::always_inline]] void write_varint(std::uint64_t v) {
    if (v < 0x80) {
      out_->push_back(static_cast<std::uint8_t>(v));
      return;
    }
    // Grow by the longest form, write in place, then trim: cheaper than inserting a range.
    const std::size_t old = out_->size();
    out_->resize(old + 10);
    std::uint8_t* p = out_->data() + old;
    std::size_t n = 0;
    while (v >= 0x80) {
      p[n++] = static_cast<std::uint8_t>(v | 0x80);
      v >>= 7;
    }
    p[n++] = static_cast<std::uint8_t>(v);
    out_->resize(old + n);
  }
  template <class U>
  void write_le(U v) {
    if constexpr (std::endian::native == std::endian::big) v = std::byteswap(v);
    const std::size_t old = out_->size();
    out_->resize(old + sizeof(U));
    std::memcpy(out_->data() + old, &v, sizeof(U));
  }

  Bytes* out_;
};

// Decodes fields from a byte view in one pass, front to back. The input is never copied:
// read_bytes and read_string return views into it, so the input must outlive what they
// return. Every read either consumes its field or fails without moving; nothing on truncated
// or hostile input crashes or allocates beyond what the input can justify.
class Reader {
 public:
  template <class T>
  using Result = std::expected<T, CodecError>;

  explicit Reader(ByteView in) noexcept
      : begin_(in.data()), cur_(in.data()), end_(in.data() + in.size()) {}

  std::size_t remaining() const noexcept { return static_cast<std::size_t>(end_ - cur_); }
  std::size_t position() const noexcept { return static_cast<std::size_t>(cur_ - begin_); }
  bool at_end() const noexcept { return cur_ == end_; }
  // The unread rest of the input.
  ByteView rest() const noexcept { return {cur_, remaining()}; }

  Result<std::uint8_t> read_u8() {
    if (cur_ == end_) return fail(CodecErrc::kUnexpectedEnd);
    return *cur_++;
  }
  Result<bool> read_bool() {
    if (cur_ == end_) return fail(CodecErrc::kUnexpectedEnd);
    if (*cur_ > 1) return fail(CodecErrc::kInvalidBool, *cur_);
    return *cur_++ == 1;
  }

  // Width caps: u16 takes at most 3 bytes with a last byte of at most 3, u32 at most 5 with a
  // last byte of at most 15, u64 at most 10 with a last byte of at most 1. Shorter over-long
  // forms (redundant continuation bytes) are accepted.
  Result<std::uint16_t> read_u16() {
    auto v = read_varint<3, 0x03, 16>();
    if (!v) return std::unexpected(v.error());
    return static_cast<std::uint16_t>(*v);
  }
  Result<std::uint32_t> read_u32() {
    auto v = read_varint<5, 0x0F, 32>();
    if (!v) return std::unexpected(v.error());
    return static_cast<std::uint32_t>(*v);
  }
  Result<std::uint64_t> read_u64() { return read_varint<10, 0x01, 64>(); }

  Result<std::int16_t> read_i16() {
    auto v = read_u16();
    if (!v) return std::unexpected(v.error());
    return static_cast<std::int16_t>(unzigzag(*v));
  }
  Result<std::int32_t> read_i32() {
    auto v = read_u32();
    if (!v) return std::unexpected(v.error());
    return static_cast<std::int32_t>(unzigzag(*v));
  }
  Result<std::int64_t> read_i64() {
    auto v = read_u64();
    if (!v) return std::unexpected(v.error());
    return unzigzag(*v);
  }

  // Taken bit for bit: NaN and infinities decode; judging them is the record's business.
  Result<float> read_f32() {
    auto v = read_le<std::uint32_t>();
    if (!v) return std::unexpected(v.error());
    return std::bit_cast<float>(*v);
  }
  Result<double> read_f64() {
    auto v = read_le<std::uint64_t>();
    if (!v) return std::unexpected(v.error());
    return std::bit_cast<double>(*v);
  }

  Result<ByteView> read_bytes() {
    const std::uint8_t* start = cur_;
    auto len = read_u64();
    if (!len) return std::unexpected(len.error());
    if (*len > remaining()) {
      cur_ = start;
      return fail(CodecErrc::kLengthExceedsInput, *len);
    }
    ByteView out{cur_, static_cast<std::size_t>(*len)};
    cur_ += *len;
    return out;
  }
  Result<std::string_view> read_string() {
    const std::uint8_t* start = cur_;
    auto b = read_bytes();
    if (!b) return std::unexpected(b.error());
    std::string_view s = as_text(*b);
    if (!is_valid_utf8(s)) {
      cur_ = start;
      return fail(CodecErrc::kInvalidUtf8);
    }
    return s;
  }
  Result<Bytes> read_bytes_owned() {
    auto b = read_bytes();
    if (!b) return std::unexpected(b.error());
    return Bytes(b->begin(), b->end());
  }
  Result<std::string> read_string_owned() {
    auto s = read_string();
    if (!s) return std::unexpected(s.error());
    return std::string(*s);
  }

  // n bytes without a length prefix.
  Result<ByteView> read_raw(std::size_t n) {
    if (n > remaining()) return fail(CodecErrc::kUnexpectedEnd);
    ByteView out{cur_, n};
    cur_ += n;
    return out;
  }
  template <std::size_t N>
  Result<std::array<std::uint8_t, N>> read_fixed() {
    if (N > remaining()) return fail(CodecErrc::kUnexpectedEnd);
    std::array<std::uint8_t, N> out;
    std::memcpy(out.data(), cur_, N);
    cur_ += N;
    return out;
  }

  // The presence byte of an option: false for absent, true when the value follows.
  Result<bool> read_option_tag() {
    if (cur_ == end_) return fail(CodecErrc::kUnexpectedEnd);
    if (*cur_ > 1) return fail(CodecErrc::kInvalidOptionTag, *cur_);
    return *cur_++ == 1;
  }

  // An enumeration's variant index, refused unless below variant_count.
  Result<std::uint32_t> read_variant(std::uint32_t variant_count) {
    const std::uint8_t* start = cur_;
    auto v = read_u32();
    if (!v) return std::unexpected(v.error());
    if (*v >= variant_count) {
      cur_ = start;
      return fail(CodecErrc::kInvalidEnumVariant, *v);
    }
    return *v;
  }

  // A sequence's element count. Not checked against the input here: a count larger than the
  // input fails on the first missing element. Reserve with reserve_hint, not with the count.
  Result<std::uint64_t> read_count() { return read_u64(); }

  // How many elements may be reserved in advance for a declared count: none when the count
  // cannot fit in the remaining input (each element takes at least min_wire_bytes), otherwise
  // at most 1 MiB worth of elements of in-memory size element_size.
  std::size_t reserve_hint(std::uint64_t count, std::size_t element_size,
                           std::size_t min_wire_bytes = 1) const noexcept {
    if (min_wire_bytes == 0) min_wire_bytes = 1;
    if (count > remaining() / min_wire_bytes) return 0;
    const std::size_t cap = kMaxReserveBytes / std::max<std::size_t>(element_size, 1);
    return static_cast<std::size_t>(std::min<std::uint64_t>(count, cap));
  }

  static constexpr std::size_t kMaxReserveBytes = std::size_t{1} << 20;

  static std::int64_t unzigzag(std::uint64_t v) noexcept {
    return static_cast<std::int64_t>(v >> 1) ^ -static_cast<std::int64_t>(v & 1);
  }

 private:
  template <unsigned MaxBytes, std::uint8_t LastMax, unsigned Width>
  Result<std::uint64_t> read_varint() {
    const std::uint8_t* p = cur_;
    if (p != end_ && *p < 0x80) {
      cur_ = p + 1;
      return *p;
    }
    std::uint64_t v = 0;
    for (unsigned i = 0; i < MaxBytes; ++i, ++p) {
      if (p == end_) return fail(CodecErrc::kUnexpectedEnd);
      const std::uint8_t b = *p;
      if (i == MaxBytes - 1) {
        if (b > LastMax) {
          return b & 0x80 ? fail(CodecErrc::kVarintTooLong)
                          : fail(CodecErrc::kVarintOverflow, Width);
        }
        v |= static_cast<std::uint64_t>(b) << (7 * i);
        cur_ = p + 1;
        return v;
      }
      v |= static_cast<std::uint64_t>(b & 0x7F) << (7 * i);
      if (!(b & 0x80)) {
        cur_ = p + 1;
        return v;
      }
    }
    return v;  // not reached: the last byte always returns above
  }

  template <class U>
  Result<U> read_le() {
    if (remaining() < sizeof(U)) return fail(CodecErrc::kUnexpectedEnd);
    U v;
    std::memcpy(&v, cur_, sizeof(U));
    if constexpr (std::endian::native == std::endian::big) v = std::byteswap(v);
    cur_ += sizeof(U);
    return v;
  }

  // Errors carry the offset of the field that failed; cur_ stays at that field.
  [[gnu::cold]] std::unexpected<CodecError> fail(CodecErrc code, std::uint64_t value = 0) const {
    return std::unexpected(CodecError{code, value, position()});
  }

  const std::uint8_t* begin_;
  const std::uint8_t* cur_;
  const std::uint8_t* end_;
};

// Reads a count-prefixed sequence with read_one(reader) -> Reader::Result<T> per element,
// reserving only what reserve_hint allows.
template <class T, class F>
Reader::Result<std::vector<T>> read_sequence(Reader& r, F&& read_one,
                                             std::size_t min_wire_bytes = 1) {
  auto count = r.read_count();
  if (!count) return std::unexpected(count.error());
  std::vector<T> out;
  out.reserve(r.reserve_hint(*count, sizeof(T), min_wire_bytes));
  for (std::uint64_t i = 0; i < *count; ++i) {
    auto v = read_one(r);
    if (!v) return std::unexpected(v.error());
    out.push_back(std::move(*v));
  }
  return out;
}

// Reads an option: the presence byte, then read_one(reader) -> Reader::Result<T> if present.
template <class T, class F>
Reader::Result<std::optional<T>> read_option(Reader& r, F&& read_one) {
  auto present = r.read_option_tag();
  if (!present) return std::unexpected(present.error());
  if (!*present) return std::optional<T>{};
  auto v = read_one(r);
  if (!v) return std::unexpected(v.error());
  return std::optional<T>{std::move(*v)};
}

}  // namespace vyx::core
