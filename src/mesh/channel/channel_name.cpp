/*
 * Validates channel names, words the errors and computes the hashes for channels and queue groups.
 * Creation goes from whole-text checks to a byte scan and then a segment scan, and the first
 * broken rule decides the error. The text is copied into shared storage only after all checks
 * pass.
 */
#include "mesh/channel/channel_name.h"

#include <fmt/format.h>

#include "core/utf8.h"
#include "crypto/xxh3.h"

namespace vyx::mesh::channel {

std::string message(const ChannelError& e) {
  using K = ChannelError::Kind;
  switch (e.kind) {
    case K::Empty: return "channel name is empty";
    // A name of 300 bytes reads "channel name too long (300 > 255)"; the length counts bytes, not
    // characters.
    case K::TooLong: return fmt::format("channel name too long ({} > {})", e.length, kMaxChannelNameLength);
    case K::InvalidChar: return fmt::format("invalid character '{}' in channel name", e.detail);
    case K::InvalidFormat: return fmt::format("invalid channel name format: {}", e.detail);
    case K::AlreadyExists: return fmt::format("channel '{}' already exists", e.detail);
  }
  return "channel error";
}

namespace {

// The whole character starting at `pos` (a multi-byte UTF-8 sequence when there is a valid
// one), for the error text; U+FFFD for a byte that starts no valid sequence.
std::string character_at(std::string_view text, std::size_t pos) {
  const auto c = core::first_utf8_char(text.substr(pos));
  if (c.valid) return std::string(text.substr(pos, c.length));
  return "\xEF\xBF\xBD";
}

bool allowed(unsigned char c) noexcept {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '/' || c == '_';
}

ChannelError format_error(std::string reason) {
  return ChannelError{ChannelError::Kind::InvalidFormat, 0, std::move(reason)};
}

}  // namespace

std::expected<ChannelName, ChannelError> ChannelName::create(std::string_view text) {
  // Must come first, since front() and back() below need at least one byte.
  if (text.empty()) return std::unexpected(ChannelError{ChannelError::Kind::Empty});
  if (text.size() > kMaxChannelNameLength) {
    return std::unexpected(ChannelError{ChannelError::Kind::TooLong, text.size(), {}});
  }
  if (text.front() == '/' || text.back() == '/') {
    return std::unexpected(format_error("must not start or end with '/'"));
  }
  if (text.find("//") != std::string_view::npos) return std::unexpected(format_error("must not contain '//'"));
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    // Tested ahead of allowed(), which would also refuse capitals but only with the general
    // InvalidChar error.
    if (c >= 'A' && c <= 'Z') {
      return std::unexpected(format_error(fmt::format(
          "uppercase character '{}' not allowed \xE2\x80\x94 channel names are lowercase only", static_cast<char>(c))));
    }
    // Every byte before i was allowed ASCII, so i is the start of a character. For "caf\xC3\xA9"
    // the scan stops at 3 and the error carries both bytes of the last character.
    if (!allowed(c)) return std::unexpected(ChannelError{ChannelError::Kind::InvalidChar, 0, character_at(text, i)});
  }
  std::size_t start = 0;
  // For "a/b" the first round takes "a" and moves start to 2; the second finds no slash, takes "b"
  // and stops. Only whole segments are compared, so "a..b" and "..." are accepted.
  while (start <= text.size()) {
    const std::size_t slash = text.find('/', start);
    const std::string_view segment = text.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (segment == "." || segment == "..") {
      return std::unexpected(format_error(fmt::format("segment \"{}\" is reserved", segment)));
    }
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return ChannelName(std::make_shared<const std::string>(text));
}

std::uint64_t channel_hash(std::string_view name) noexcept { return crypto::xxh3_64(name); }

std::uint64_t queue_group_hash(std::string_view channel, std::string_view group) noexcept {
  std::string text;
  text.reserve(channel.size() + 1 + group.size());
  // A validated channel name cannot contain '#', so the first '#' marks where the channel ends,
  // even if the group has one too: "a" with "b#c" gives "a#b#c".
  text.append(channel).push_back('#');
  text.append(group);
  return crypto::xxh3_64(text);
}

}  // namespace vyx::mesh::channel
