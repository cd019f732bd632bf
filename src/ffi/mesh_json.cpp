// The document rules of the mesh functions (mesh_json.h).
#include "ffi/mesh_json.h"

namespace vyx::ffi::mesh {

Read<core::json::Document> parse_document(std::string_view text) {
  core::json::ParseOptions options;
  // Repeated keys have to survive parsing so that record_fields can fail a repeated known key and
  // still skip a repeated unknown one.
  options.duplicate_keys = core::json::DuplicateKeys::KeepAll;  // the record decides, by key
  auto doc = core::json::Document::parse(text, options);
  if (!doc) return std::unexpected(Bad{});
  return std::move(*doc);
}

Read<std::vector<Field>> record_fields(Value v, std::span<const std::string_view> keys, std::size_t min_array) {
  std::vector<Field> out(keys.size());
  if (v.is_object()) {
    for (auto m : v.members()) {
      const auto name = m.name();
      for (std::size_t i = 0; i < keys.size(); ++i) {
        if (keys[i] != name) continue;
        // A stored null also counts as given, because the Field then holds a value;
        // {"id":null,"id":1} therefore fails.
        if (out[i]) return std::unexpected(Bad{});
        out[i] = m.value;
        break;
      }
    }
    return out;
  }
  if (v.is_array()) {
    // A short array leaves the remaining fields absent: with three keys and a minimum of 1, [7]
    // fills the first field only, while [] and a four-element array fail.
    if (v.size() < min_array || v.size() > keys.size()) return std::unexpected(Bad{});
    for (std::size_t i = 0; i < v.size(); ++i) out[i] = v.element(i);
    return out;
  }
  return std::unexpected(Bad{});
}

Read<std::optional<std::uint64_t>> opt_uint(const Field& f, std::uint64_t max) {
  if (!f || f->is_null()) return std::optional<std::uint64_t>{};
  // The kind is tested before the value is read, and the bound is inclusive: with a maximum of
  // 65535, 65535 passes and 65536 fails.
  if (f->kind() != core::json::Kind::U64 || f->as_u64() > max) return std::unexpected(Bad{});
  return f->as_u64();
}

Read<std::uint64_t> uint_or(const Field& f, std::uint64_t max, std::uint64_t otherwise) {
  // Only absence yields the default; null has another kind and fails on the next line. The default
  // itself isn't checked against max.
  if (!f) return otherwise;
  if (f->kind() != core::json::Kind::U64 || f->as_u64() > max) return std::unexpected(Bad{});
  return f->as_u64();
}

Read<std::optional<bool>> opt_bool(const Field& f) {
  if (!f || f->is_null()) return std::optional<bool>{};
  if (!f->is_bool()) return std::unexpected(Bad{});
  return f->as_bool();
}

Read<std::optional<std::string_view>> opt_text(const Field& f) {
  if (!f || f->is_null()) return std::optional<std::string_view>{};
  if (!f->is_string()) return std::unexpected(Bad{});
  return f->as_string();
}

Read<std::string_view> text_or(const Field& f, std::string_view otherwise) {
  if (!f) return otherwise;
  if (!f->is_string()) return std::unexpected(Bad{});
  return f->as_string();
}

// One element that isn't a string, null included, fails the whole list. Empty strings and repeats
// are kept in their order.
Read<std::vector<std::string>> text_list(const Field& f) {
  std::vector<std::string> out;
  if (!f) return out;
  if (!f->is_array()) return std::unexpected(Bad{});
  out.reserve(f->size());
  for (auto e : f->elements()) {
    if (!e.is_string()) return std::unexpected(Bad{});
    out.emplace_back(e.as_string());
  }
  return out;
}

Read<Value> required(const Field& f) {
  if (!f || f->is_null()) return std::unexpected(Bad{});
  return *f;
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace vyx::ffi::mesh
