#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "mesh/capability/capability_set.h"
#include "mesh/capability/tag.h"

// Checks a capability set against the built-in schema of the structured tags the system
// itself reads and writes, and against the metadata rules. It reports and never refuses:
// announcing and indexing do not call it.
namespace vyx::mesh::capability::schema {

// The shape a value must have. Every kind but Presence needs a value.
enum class ValueKind : std::uint8_t {
  Presence,     // no value at all; any value, even an empty one, is a mismatch
  Number,       // decimal u64, optionally after one '+'
  String,       // any non-empty value
  Enumeration,  // any non-empty value (the words are not checked)
  Bool,         // exactly "true" or "false"
  Csv,          // any non-empty value (the list is not split)
};
// "presence", "number", "string", "enumeration", "bool", "csv".
std::string_view to_text(ValueKind kind) noexcept;

struct KeySpec {
  std::string_view name;
  ValueKind kind;
};

// A family of keys under a prefix: plain (every key longer than the prefix takes `kind`) or
// indexed (prefix, index, '.', one of `fields`).
struct KeyFamily {
  std::string_view prefix;
  bool indexed;
  ValueKind kind;                  // plain families
  std::span<const KeySpec> fields;  // indexed families
};

struct AxisSchema {
  std::span<const KeySpec> keys;         // matched against the whole key, in order
  std::span<const KeyFamily> families;  // tried in order
};

const AxisSchema& axis_schema(TaxonomyAxis axis) noexcept;

// "type_mismatch": `key` names the schema entry checked against (the whole key, a plain
// family's prefix, or an indexed family's field name); `actual` is the value or "<no value>".
struct TypeMismatch {
  TaxonomyAxis axis;
  std::string key;
  ValueKind expected;
  std::string actual;
  friend bool operator==(const TypeMismatch&, const TypeMismatch&) = default;
};
// "index_malformed": the index segment of an indexed family is not a decimal u32.
struct IndexMalformed {
  TaxonomyAxis axis;
  std::string prefix;
  std::string index;
  std::string tag;  // the whole tag as it prints
  friend bool operator==(const IndexMalformed&, const IndexMalformed&) = default;
};
using SchemaError = std::variant<TypeMismatch, IndexMalformed>;

// "unknown_key": a structured tag's whole key matches no schema entry.
struct UnknownKey {
  TaxonomyAxis axis;
  std::string key;
  friend bool operator==(const UnknownKey&, const UnknownKey&) = default;
};
// "metadata_oversize": keys and values together exceed the soft cap.
struct MetadataOversize {
  std::uint64_t soft_cap_bytes = 4096;
  std::uint64_t actual_bytes = 0;
  friend bool operator==(const MetadataOversize&, const MetadataOversize&) = default;
};
// "legacy_tag": a tag that is neither structured nor reserved.
struct LegacyTag {
  std::string tag;
  friend bool operator==(const LegacyTag&, const LegacyTag&) = default;
};
// "metadata_reserved_key": a metadata key the system reserves (owner, intent, ...).
struct MetadataReservedKey {
  std::string key;
  friend bool operator==(const MetadataReservedKey&, const MetadataReservedKey&) = default;
};
using ValidationWarning = std::variant<UnknownKey, MetadataOversize, LegacyTag, MetadataReservedKey>;

// The names of the variants as reports render them in their "kind" member.
std::string_view kind_name(const SchemaError& e) noexcept;
std::string_view kind_name(const ValidationWarning& w) noexcept;

inline constexpr std::uint64_t kMetadataSoftCapBytes = 4096;

// Errors and warnings in the order found; tag findings follow the set's iteration order,
// which is not fixed, so callers needing a stable order sort the report.
struct ValidationReport {
  std::vector<SchemaError> errors;
  std::vector<ValidationWarning> warnings;
  bool empty() const noexcept { return errors.empty() && warnings.empty(); }
};

ValidationReport validate_capabilities_against(const CapabilitySet& set);

// Appends at most one TypeMismatch for a value checked against `spec`.
void check_value(const KeySpec& spec, bool has_value, std::string_view value, TaxonomyAxis axis,
                 std::vector<SchemaError>& errors);

}  // namespace vyx::mesh::capability::schema
