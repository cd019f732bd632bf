#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/bytes.h"
#include "core/json_reader.h"
#include "bus/consumer/payload_view.h"

// The JSON event filter of a poll: equalities at dotted paths joined by and, or and not.
namespace vyx::bus {

class CompiledFilter;

// The filter as read from JSON. Each object is tried as, in order: {"$and": [..]},
// {"$or": [..]}, {"$not": f}, {"$eq": {"path": p, "value": v}} or {"$eq": [p, v]}, and
// {"path": p, "value": v}; members a form does not read are ignored. Expected values stay in
// the parsed document, which the filter shares.
class Filter {
 public:
  enum class Kind : std::uint8_t { kAnd, kOr, kNot, kEqWrapped, kEq };

  // Parses text (only white space may follow the value) and reads it as a filter. Syntax
  // errors carry their position; a value no form accepts gives "data did not match any
  // variant of untagged enum Filter" without one.
  static std::expected<Filter, core::json::Error> parse(std::string_view text);
  // Reads a value of a document the caller shares; parse it with DuplicateKeys::KeepAll so
  // that repeated members can be told apart.
  static std::expected<Filter, core::json::Error> from_value(
      core::json::Value value, std::shared_ptr<const core::json::Document> doc);

  Kind kind() const noexcept { return kind_; }
  const std::vector<Filter>& children() const noexcept { return children_; }  // and, or, not
  const std::string& path() const noexcept { return path_; }                  // eq forms
  core::json::Value expected_value() const noexcept { return *value_; }       // eq forms

  CompiledFilter compile() const;

 private:
  Kind kind_ = Kind::kAnd;
  std::vector<Filter> children_;
  std::string path_;
  std::optional<core::json::Value> value_;
  std::shared_ptr<const core::json::Document> doc_;
};

// One piece of a dotted path: the text, and its value when the text is an optional '+' and
// decimal digits that fit in 64 bits. A digit segment is a member name at an object and an
// index at an array.
struct CompiledSegment {
  std::string key;
  std::optional<std::uint64_t> index;

  static CompiledSegment from_str(std::string_view piece);
  bool operator==(const CompiledSegment&) const = default;
};

// Splits at every '.', keeping empty pieces; the empty path has no segments.
std::vector<CompiledSegment> compile_path(std::string_view path);

// The filter with paths split and indices parsed once. Immutable; only read while matching.
class CompiledFilter {
 public:
  enum class Kind : std::uint8_t { kAnd, kOr, kNot, kEq };

  Kind kind() const noexcept { return kind_; }
  // A parsed payload (read with DuplicateKeys::LastWins).
  bool matches(core::json::Value doc) const;
  // The same test on a payload read in place: the same result as on its parsed document.
  bool matches(const PayloadView& payload) const;

 private:
  friend class Filter;
  friend struct FilterWalk;
  Kind kind_ = Kind::kAnd;
  std::vector<CompiledFilter> children_;
  std::vector<CompiledSegment> segments_;
  std::optional<core::json::Value> expected_;
  std::shared_ptr<const core::json::Document> doc_;
};

// Checks an event's payload (white space around it allowed, nothing after it) and tests it in
// place, reading only the paths the filter names; a payload that is not JSON matches no
// filter, a negation included.
bool event_matches_filter(ByteView raw, const CompiledFilter& filter);

// JSON value equality as filters use it: the same kind and value, objects in any member order
// (the last of repeated members counting), integers never equal to floating-point numbers.
bool json_values_equal(core::json::Value a, core::json::Value b);

}  // namespace vyx::bus
