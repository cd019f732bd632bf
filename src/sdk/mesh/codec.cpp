#include "sdk/mesh/codec.h"

#include <cstring>
#include <optional>
#include <string>

#include "core/json_reader.h"
#include "core/json_record.h"

namespace vyx::sdk::mesh_rpc {

namespace {

// The decimal text of every byte value, and its length.
struct DecimalTable {
  std::uint8_t text[256][3];
  std::uint8_t len[256];
  constexpr DecimalTable() : text{}, len{} {
    for (int b = 0; b < 256; ++b) {
      int n = 0;
      if (b >= 100) text[b][n++] = static_cast<std::uint8_t>('0' + b / 100);
      if (b >= 10) text[b][n++] = static_cast<std::uint8_t>('0' + b / 10 % 10);
      text[b][n++] = static_cast<std::uint8_t>('0' + b % 10);
      len[b] = static_cast<std::uint8_t>(n);
    }
  }
};
constexpr DecimalTable kDecimal;

bool json_space(std::uint8_t c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool digit(std::uint8_t c) { return c >= '0' && c <= '9'; }

// The common case read straight off the text: an array of plain decimal integers 0..255 with
// JSON whitespace. Anything else (an error, or a form this scan does not take) gives nothing,
// and the general reader decides with its own message.
std::optional<Bytes> scan_plain_array(ByteView t) {
  std::size_t i = 0;
  const std::size_t n = t.size();
  auto skip = [&] {
    while (i < n && json_space(t[i])) ++i;
  };
  skip();
  if (i == n || t[i] != '[') return std::nullopt;
  ++i;
  skip();
  Bytes out;
  // Each element takes at least two characters but the last.
  out.reserve((n - i) / 2 + 1);
  if (i < n && t[i] == ']') {
    ++i;
  } else {
    for (;;) {
      if (i == n || !digit(t[i])) return std::nullopt;
      unsigned v = 0;
      const std::size_t start = i;
      while (i < n && digit(t[i]) && i - start < 4) v = v * 10 + (t[i++] - '0');
      const std::size_t len = i - start;
      if (len > 3 || v > 255 || (len > 1 && t[start] == '0')) return std::nullopt;
      out.push_back(static_cast<std::uint8_t>(v));
      skip();
      if (i == n) return std::nullopt;
      if (t[i] == ']') {
        ++i;
        break;
      }
      if (t[i] != ',') return std::nullopt;
      ++i;
      skip();
    }
  }
  skip();
  if (i != n) return std::nullopt;
  return out;
}

}  // namespace

Bytes encode_byte_array(Codec codec, ByteView bytes) {
  if (bytes.empty()) return Bytes{'[', ']'};
  const bool pretty = codec.pretty();
  // At most three digits, a comma and, pretty, a newline and two spaces per byte, the
  // brackets and a last newline; each value is copied as three bytes, so two bytes more.
  Bytes out(bytes.size() * (pretty ? 7 : 4) + 5);
  std::uint8_t* p = out.data();
  *p++ = '[';
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i > 0) *p++ = ',';
    if (pretty) {
      *p++ = '\n';
      *p++ = ' ';
      *p++ = ' ';
    }
    const std::uint8_t b = bytes[i];
    std::memcpy(p, kDecimal.text[b], 3);
    p += kDecimal.len[b];
  }
  if (pretty) *p++ = '\n';
  *p++ = ']';
  out.resize(static_cast<std::size_t>(p - out.data()));
  return out;
}

std::expected<Bytes, SdkError> decode_byte_array(ByteView text) {
  if (auto plain = scan_plain_array(text)) return std::move(*plain);
  namespace json = core::json;
  // Nesting past the reader's limit is refused while parsing ("recursion limit exceeded").
  auto doc = json::Document::parse(as_text(text));
  auto read = doc ? json::read<Bytes>(doc->root()) : std::unexpected(doc.error());
  if (!read) return std::unexpected(SdkError::config("rpc codec decode: " + read.error().to_string()));
  return std::move(*read);
}

}  // namespace vyx::sdk::mesh_rpc
