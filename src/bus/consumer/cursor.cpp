/*
 * Turns cursor text into a map from shard id to position and back, and sorts position texts into
 * kinds for comparing and replacing them. Decoding runs from Base64 to JSON to checked shard ids,
 * and a failure at any stage returns an invalid-cursor error instead of a partial cursor. One
 * strict digit parser underlies shard ids, stream ids and plain numbers, so they share the same
 * syntax and overflow rules.
 */
#include "bus/consumer/cursor.h"

#include <charconv>

#include <fmt/format.h>

#include "core/base64.h"
#include "core/json_reader.h"
#include "core/json_text.h"

namespace vyx::bus {

namespace json = core::json;

namespace {

enum class PositionKind : std::uint8_t { kStreamId, kNumber, kOther };

// An optional '+' and one or more ASCII digits, without overflow of T.
template <typename T>
std::optional<T> parse_unsigned(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  T v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const T d = static_cast<T>(c - '0');
    // Tests before multiplying, so v never wraps. For 32 bits, v = 429496729 accepts a final digit
    // 5 (4294967295) but refuses 6.
    if (v > (static_cast<T>(-1) - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

// A number too large for 128 bits counts as kOther, as does a malformed id such as "5-x".
PositionKind kind_of(std::string_view s) {
  if (split_redis_id(s)) return PositionKind::kStreamId;
  if (parse_unsigned<unsigned __int128>(s)) return PositionKind::kNumber;
  return PositionKind::kOther;
}

}  // namespace

std::optional<std::pair<std::uint64_t, std::uint64_t>> split_redis_id(std::string_view id) {
  const auto dash = id.find('-');
  // Splitting at the first dash leaves a second one in the sequence part, where the digit parser
  // refuses it: "5-1-2" is no stream id, nor are "-5" and "5-".
  if (dash == std::string_view::npos || dash == 0) return std::nullopt;
  auto ms = parse_unsigned<std::uint64_t>(id.substr(0, dash));
  auto seq = parse_unsigned<std::uint64_t>(id.substr(dash + 1));
  if (!ms || !seq) return std::nullopt;
  return std::pair{*ms, *seq};
}

std::strong_ordering compare_stream_ids(std::string_view a, std::string_view b) {
  auto sa = split_redis_id(a);
  auto sb = split_redis_id(b);
  // Numeric order puts "9-1" before "10-0", which byte order would reverse. Positions of different
  // kinds fall through to the byte comparison.
  if (sa && sb) return *sa <=> *sb;
  auto na = parse_unsigned<unsigned __int128>(a);
  auto nb = parse_unsigned<unsigned __int128>(b);
  if (na && nb) return *na <=> *nb;
  return a.compare(b) <=> 0;
}

std::expected<CompositeCursor, ConsumerError> CompositeCursor::decode(std::string_view text) {
  auto bytes = core::from_base64(text);
  if (!bytes) return std::unexpected(ConsumerError::invalid_cursor(core::describe(bytes.error())));
  // Every member is kept so that each value, a repeated one included, must be a string; the
  // map below lets the last of repeated names count.
  json::ParseOptions opts;
  opts.duplicate_keys = json::DuplicateKeys::KeepAll;
  auto doc = json::Document::parse(as_text(*bytes), opts);
  if (!doc) return std::unexpected(ConsumerError::invalid_cursor(doc.error().to_string()));
  const auto root = doc->root();
  if (!root.is_object()) {
    auto err = json::Error::invalid_type(root.describe(), "a map", root.end_position());
    return std::unexpected(ConsumerError::invalid_cursor(err.to_string()));
  }
  // Values are all checked before any name is read, so a non-string value is reported ahead of a
  // bad shard key.
  for (auto m : root.members()) {
    if (!m.value.is_string()) {
      auto err = json::Error::invalid_type(m.value.describe(), "a string", m.value.end_position());
      return std::unexpected(ConsumerError::invalid_cursor(err.to_string()));
    }
  }
  CompositeCursor cursor;
  for (auto m : root.members()) {
    const auto name = m.name();
    auto id = parse_unsigned<std::uint32_t>(name);
    // Parsing as 32 bits lets 70000 through to this range check; without it the cast to 16 bits
    // below would turn it into shard 4464.
    if (!id || *id > 65535) {
      return std::unexpected(ConsumerError::invalid_cursor(
          fmt::format("shard key {} is not a valid u16", json::debug_quote(name))));
    }
    const auto canonical = std::to_string(*id);
    // "+7" and "007" both parse to 7; refusing them leaves one spelling per shard.
    if (canonical != name) {
      return std::unexpected(ConsumerError::invalid_cursor(
          fmt::format("non-canonical shard key {} (parses to {}, canonical form is {})",
                      json::debug_quote(name), *id, canonical)));
    }
    cursor.positions_[static_cast<std::uint16_t>(*id)] =
        std::make_shared<const std::string>(m.value.as_string());
  }
  return cursor;
}

std::string CompositeCursor::encode() const {
  std::string text = "{";
  bool first = true;
  for (const auto& [id, pos] : positions_) {
    if (!first) text += ',';
    first = false;
    text += '"';
    text += std::to_string(id);
    text += "\":";
    json::append_json_string(text, *pos);
  }
  text += '}';
  return core::to_base64(as_bytes(text));
}

// The position must not be null, since its text is dereferenced here and by encode.
bool CompositeCursor::set_checked(std::uint16_t shard_id, Position position) {
  auto it = positions_.find(shard_id);
  if (it == positions_.end()) {
    positions_.emplace(shard_id, std::move(position));
    return true;
  }
  if (kind_of(*it->second) != kind_of(*position)) return false;
  it->second = std::move(position);
  return true;
}

void CompositeCursor::restore(std::uint16_t shard_id, const std::optional<Position>& position) {
  if (position) {
    positions_[shard_id] = *position;
  } else {
    positions_.erase(shard_id);
  }
}

std::optional<CompositeCursor::Position> CompositeCursor::get(std::uint16_t shard_id) const {
  auto it = positions_.find(shard_id);
  if (it == positions_.end()) return std::nullopt;
  return it->second;
}

bool CompositeCursor::same_positions(const CompositeCursor& o) const {
  // With equal sizes, finding each shard of one side in the other proves the id sets match. Texts
  // are compared exactly, so "+5" and "5" differ here though compare_stream_ids ranks them equal.
  if (positions_.size() != o.positions_.size()) return false;
  for (const auto& [id, pos] : positions_) {
    auto it = o.positions_.find(id);
    if (it == o.positions_.end() || *it->second != *pos) return false;
  }
  return true;
}

}  // namespace vyx::bus
