// How the mesh functions read their JSON documents. One set of rules for every record: one
// JSON value with optional whitespace around it; keys compared exactly; unknown keys skipped
// (they may repeat); a known key given twice, a wrong JSON type, or an integer with a
// fraction, an exponent, a sign or a value outside its field fails the document; null means
// absent for optional values and fails elsewhere; a record may also be an array of its values
// in key order. A failed document is one outcome (Bad): each function answers it with its own
// code, and no reader's text reaches the caller.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/json_reader.h"

namespace vyx::ffi::mesh {

struct Bad {};
template <class T>
using Read = std::expected<T, Bad>;
// A failed read of a T.
template <class T>
Read<T> bad() {
  return std::unexpected(Bad{});
}
using core::json::Value;
using Field = std::optional<Value>;  // absent, or the value as written (null included)

// Parses a whole document.
Read<core::json::Document> parse_document(std::string_view text);

// The fields of a record in key order. An object gives each known key's value (twice: Bad);
// an array gives its elements in order and must hold `min_array` to keys.size() of them.
// Anything else is Bad.
Read<std::vector<Field>> record_fields(Value v, std::span<const std::string_view> keys, std::size_t min_array);

// Typed fields. "opt_" readers take absent and null as nothing; the others take absent as the
// default and refuse null.
Read<std::optional<std::uint64_t>> opt_uint(const Field& f, std::uint64_t max);
Read<std::uint64_t> uint_or(const Field& f, std::uint64_t max, std::uint64_t otherwise);
Read<std::optional<bool>> opt_bool(const Field& f);
Read<std::optional<std::string_view>> opt_text(const Field& f);
Read<std::string_view> text_or(const Field& f, std::string_view otherwise);
Read<std::vector<std::string>> text_list(const Field& f);  // absent: empty
// A required value of any kind but null.
Read<Value> required(const Field& f);

// ASCII-only lower case: A to Z become a to z, every other byte stays.
std::string ascii_lower(std::string_view s);

}  // namespace vyx::ffi::mesh
