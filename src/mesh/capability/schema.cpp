/*
 * Walks a capability set once and collects findings without changing the set. Each structured tag
 * is looked up in the tables of its axis: first as a whole key, then through the key families, and
 * if neither decides it, it becomes an UnknownKey warning. Both routes judge values through
 * check_value, which is where type mismatches are recorded. The metadata is checked after the
 * tags, so its warnings come last.
 */
#include "mesh/capability/schema.h"

#include <limits>

#include "mesh/capability/scope_list.h"
#include "mesh/capability/tag_codec.h"

namespace vyx::mesh::capability::schema {

namespace {

using K = ValueKind;

// Dots have no special meaning in these names, as they are compared with the whole key. "limits."
// is not a family, so an unlisted key such as "limits.foo" ends as an unknown key.
constexpr KeySpec kHardwareKeys[] = {
    {"cpu_cores", K::Number},
    {"cpu_threads", K::Number},
    {"memory_gb", K::Number},
    {"gpu", K::Presence},
    {"gpu.vendor", K::Enumeration},
    {"gpu.model", K::String},
    {"gpu.vram_gb", K::Number},
    {"gpu.compute_units", K::Number},
    {"gpu.tensor_cores", K::Number},
    {"gpu.fp16_tflops_x10", K::Number},
    {"storage_gb", K::Number},
    {"network_gbps", K::Number},
    {"limits.max_concurrent_requests", K::Number},
    {"limits.max_tokens_per_request", K::Number},
    {"limits.rate_limit_rpm", K::Number},
    {"limits.max_batch_size", K::Number},
    {"limits.max_input_bytes", K::Number},
    {"limits.max_output_bytes", K::Number},
};

constexpr KeySpec kSoftwareKeys[] = {
    {"os", K::String},
    {"os_version", K::String},
    {"cuda_version", K::String},
};

constexpr KeySpec kModelFields[] = {
    {"id", K::String},
    {"family", K::String},
    {"parameters_b_x10", K::Number},
    {"context_length", K::Number},
    {"quantization", K::String},
    {"modalities", K::Csv},
    {"tokens_per_sec", K::Number},
    {"loaded", K::Bool},
};

constexpr KeySpec kToolFields[] = {
    {"tool_id", K::String},
    {"name", K::String},
    {"version", K::String},
    {"requires", K::Csv},
    {"estimated_time_ms", K::Number},
    {"stateless", K::Bool},
};

// Each prefix ends in a dot and none begins another, so a key can match at most one family. The
// kind in the two indexed rows is not consulted, because their fields carry their own kinds.
constexpr KeyFamily kSoftwareFamilies[] = {
    {"runtime.", false, K::String, {}},
    {"framework.", false, K::String, {}},
    {"driver.", false, K::String, {}},
    {"model.", true, K::String, kModelFields},
    {"tool.", true, K::String, kToolFields},
};

constexpr AxisSchema kHardware{kHardwareKeys, {}};
constexpr AxisSchema kSoftware{kSoftwareKeys, kSoftwareFamilies};
constexpr AxisSchema kEmpty{{}, {}};

constexpr std::string_view kNoValue = "<no value>";

// Steps of one structured tag after its whole keys; true when a family decided the tag.
bool check_families(const AxisSchema& schema, const Tag& tag, std::vector<SchemaError>& errors,
                    std::vector<ValidationWarning>& warnings) {
  const std::string_view key = tag.key();
  const bool has_value = tag.is_key_value();
  for (const KeyFamily& family : schema.families) {
    if (!key.starts_with(family.prefix)) continue;
    const std::string_view rest = key.substr(family.prefix.size());
    if (!family.indexed) {
      // A bare prefix such as "runtime." names nothing, so it is left undecided and reported as an
      // unknown key by the caller.
      if (rest.empty()) continue;
      // The spec is built from the prefix, so a mismatch on "runtime.foo" is reported under the
      // key "runtime.".
      check_value({family.prefix, family.kind}, has_value, tag.value(), tag.axis(), errors);
      return true;
    }
    // Splits at the first dot after the prefix: "model.0.id" gives index "0" and field "id", while
    // "model.0.a.b" gives field "a.b", which no entry matches. Without a second dot, as in
    // "model.0", the tag stays undecided.
    const std::size_t dot = rest.find('.');
    if (dot == std::string_view::npos) continue;
    const std::string_view index = rest.substr(0, dot);
    const std::string_view field = rest.substr(dot + 1);
    // The index is checked before the field, so "model.x.foo" yields one IndexMalformed error and
    // no unknown-key warning.
    if (!tag_codec::parse_decimal(index, std::numeric_limits<std::uint32_t>::max())) {
      errors.push_back(IndexMalformed{tag.axis(), std::string(family.prefix), std::string(index),
                                      tag.to_string()});
      return true;
    }
    for (const KeySpec& spec : family.fields) {
      if (spec.name == field) {
        check_value(spec, has_value, tag.value(), tag.axis(), errors);
        return true;
      }
    }
    // Returning true here keeps the caller from adding a second UnknownKey for the same tag.
    warnings.push_back(UnknownKey{tag.axis(), std::string(key)});
    return true;
  }
  return false;
}

}  // namespace

std::string_view to_text(ValueKind kind) noexcept {
  switch (kind) {
    case K::Presence: return "presence";
    case K::Number: return "number";
    case K::String: return "string";
    case K::Enumeration: return "enumeration";
    case K::Bool: return "bool";
    case K::Csv: return "csv";
  }
  // Reached only by a value outside the enumerators.
  return "string";
}

const AxisSchema& axis_schema(TaxonomyAxis axis) noexcept {
  switch (axis) {
    case TaxonomyAxis::Hardware: return kHardware;
    case TaxonomyAxis::Software: return kSoftware;
    // An axis without tables gets the empty schema, so every structured tag on it is reported as
    // an unknown key.
    default: return kEmpty;
  }
}

std::string_view kind_name(const SchemaError& e) noexcept {
  return std::holds_alternative<TypeMismatch>(e) ? "type_mismatch" : "index_malformed";
}

std::string_view kind_name(const ValidationWarning& w) noexcept {
  // The case numbers are positions in ValidationWarning, so reordering that variant or adding to
  // it requires changing this switch too.
  switch (w.index()) {
    case 0: return "unknown_key";
    case 1: return "metadata_oversize";
    case 2: return "legacy_tag";
    default: return "metadata_reserved_key";
  }
}

// A missing value and an empty one both fail a Number, Bool or text kind, but the report tells
// them apart: `actual` is "<no value>" for the first and empty for the second.
void check_value(const KeySpec& spec, bool has_value, std::string_view value, TaxonomyAxis axis,
                 std::vector<SchemaError>& errors) {
  bool ok = false;
  if (spec.kind == K::Presence) {
    ok = !has_value;
  } else if (has_value) {
    switch (spec.kind) {
      case K::Number:
        ok = tag_codec::parse_decimal(value, std::numeric_limits<std::uint64_t>::max()).has_value();
        break;
      case K::Bool: ok = value == "true" || value == "false"; break;
      default: ok = !value.empty(); break;
    }
  }
  if (!ok) {
    errors.push_back(TypeMismatch{axis, std::string(spec.name), spec.kind,
                                  has_value ? std::string(value) : std::string(kNoValue)});
  }
}

ValidationReport validate_capabilities_against(const CapabilitySet& set) {
  ValidationReport report;
  for (const Tag& tag : set.tags) {
    if (tag.kind() == Tag::Kind::Reserved) continue;
    if (tag.kind() == Tag::Kind::Opaque) {
      report.warnings.push_back(LegacyTag{std::string(tag.text())});
      continue;
    }
    const AxisSchema& schema = axis_schema(tag.axis());
    bool decided = false;
    for (const KeySpec& spec : schema.keys) {
      if (spec.name == tag.key()) {
        check_value(spec, tag.is_key_value(), tag.value(), tag.axis(), report.errors);
        decided = true;
        break;
      }
    }
    if (!decided) decided = check_families(schema, tag, report.errors, report.warnings);
    if (!decided) report.warnings.push_back(UnknownKey{tag.axis(), std::string(tag.key())});
  }
  if (!set.metadata.empty()) {
    std::uint64_t bytes = 0;
    for (const auto& [key, value] : set.metadata) {
      // Reserved keys are warned about and still count towards the size.
      if (is_reserved_metadata_key(key)) report.warnings.push_back(MetadataReservedKey{key});
      bytes += key.size() + value.size();
    }
    // Exactly 4096 bytes pass; 4097 give the warning.
    if (bytes > kMetadataSoftCapBytes) {
      report.warnings.push_back(MetadataOversize{kMetadataSoftCapBytes, bytes});
    }
  }
  return report;
}

}  // namespace vyx::mesh::capability::schema
