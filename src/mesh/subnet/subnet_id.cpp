/*
 * Converts subnet ids to and from dotted text and renders their errors. Parsed text and level
 * lists go through the same packing step, so equal levels give equal ids. Printing stops at the
 * stored depth, so trailing zero levels are lost: "3.0" parses to an id that prints as "3".
 */
#include "mesh/subnet/subnet_id.h"

#include <charconv>

#include <fmt/format.h>

namespace vyx::mesh::subnet {

std::string SubnetId::to_string() const {
  // The root has depth 0, so the loop below would yield an empty string, which parse_subnet_id
  // refuses.
  if (raw_ == 0) return "global";
  std::string out;
  const unsigned d = depth();
  for (unsigned i = 0; i < d; ++i) {
    if (i) out.push_back('.');
    out += fmt::format("{}", level(i));
  }
  return out;
}

std::string SubnetId::debug_string() const { return fmt::format("SubnetId({})", raw_); }

namespace {

// Quoted the way a debug rendering quotes text: double quotes, with backslash escapes for
// quotes, backslashes and control characters.
std::string quoted(std::string_view s) {
  std::string out = "\"";
  // Unsigned, so bytes from 0x80 up are not negative and do not fall into the control range; UTF-8
  // text passes through unchanged.
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\u{{{:x}}}", c);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out.push_back('"');
  return out;
}

}  // namespace

std::string SubnetError::debug_string() const {
  struct Visitor {
    std::string operator()(const LevelOutOfRange& e) const {
      return fmt::format("LevelOutOfRange {{ got: {} }}", e.got);
    }
    std::string operator()(const LevelValueReserved&) const { return "LevelValueReserved"; }
    std::string operator()(const TooManyLevels& e) const {
      return fmt::format("TooManyLevels {{ got: {}, max: {} }}", e.got, e.max);
    }
    std::string operator()(const ParseFailed& e) const {
      return fmt::format("ParseFailed {{ input: {}, reason: {} }}", quoted(e.input),
                         quoted(e.reason));
    }
  };
  return std::visit(Visitor{}, kind);
}

bool operator==(const SubnetError& a, const SubnetError& b) noexcept {
  // Equality follows the rendered text, so a change to debug_string can change which errors
  // compare equal. The leading alternative name keeps different kinds apart.
  return a.debug_string() == b.debug_string();
}

std::expected<SubnetId, SubnetError> subnet_from_levels(std::span<const std::uint8_t> levels) {
  if (levels.size() > SubnetId::kMaxLevels) {
    return std::unexpected(SubnetError{SubnetError::TooManyLevels{
        levels.size(), static_cast<std::uint8_t>(SubnetId::kMaxLevels)}});
  }
  std::uint32_t raw = 0;
  for (std::size_t i = 0; i < levels.size(); ++i) raw |= std::uint32_t{levels[i]} << (24 - 8 * i);
  return SubnetId{raw};
}

std::expected<SubnetId, SubnetError> parse_subnet_id(std::string_view text) {
  auto fail = [&](std::string_view reason) {
    return std::unexpected(SubnetError{SubnetError::ParseFailed{std::string(text), std::string(reason)}});
  };
  if (text == "global") return SubnetId::global();
  if (text.empty()) return fail("empty subnet id");
  std::uint8_t levels[SubnetId::kMaxLevels] = {};
  std::size_t count = 0;
  std::size_t pos = 0;
  while (true) {
    const std::size_t dot = text.find('.', pos);
    const std::string_view part = text.substr(pos, dot == std::string_view::npos ? text.size() - pos : dot - pos);
    // Guards the write to levels and stops at the fifth part, so got is 5 even for "1.2.3.4.5.6";
    // subnet_from_levels reports the full count.
    if (count == SubnetId::kMaxLevels) {
      return std::unexpected(SubnetError{SubnetError::TooManyLevels{
          count + 1, static_cast<std::uint8_t>(SubnetId::kMaxLevels)}});
    }
    // Catches "1..2", a leading dot and a trailing one, where pos equals the text size and the
    // part is empty.
    if (part.empty()) return fail("empty level");
    unsigned value = 0;
    auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), value);
    // The end check rejects "12x". A number too large for unsigned also lands here, while 300 fits
    // and gets the next message.
    if (ec != std::errc{} || end != part.data() + part.size()) return fail("level is not a decimal number");
    if (value > 255) return fail("level above 255");
    levels[count++] = static_cast<std::uint8_t>(value);
    if (dot == std::string_view::npos) break;
    pos = dot + 1;
  }
  return subnet_from_levels(std::span<const std::uint8_t>(levels, count));
}

}  // namespace vyx::mesh::subnet
