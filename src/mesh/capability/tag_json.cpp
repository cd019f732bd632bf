/*
 * Converts taxonomy axes and tag keys from parsed JSON values, and appends tag keys as JSON text.
 * Reading a tag key passes its axis member through read_axis; failures come back as the error side
 * of the result. Writing appends straight to the caller's string.
 */
#include "mesh/capability/tag_json.h"

#include "core/json_text.h"

namespace vyx::mesh::capability {

namespace json = core::json;

json::Result<TaxonomyAxis> read_axis(json::Value v) {
  switch (v.kind()) {
    case json::Kind::String: {
      // The index found in kAxisNames is cast straight to the enum, so the names must stand in the
      // order of the enumerator values.
      auto i = json::read_unit_variant(v, kAxisNames);
      if (!i) return std::unexpected(i.error());
      return static_cast<TaxonomyAxis>(*i);
    }
    case json::Kind::U64:
      // Compared before the cast: with four names, 3 passes and 4 is refused, so no out-of-range
      // number becomes an axis.
      if (v.as_u64() >= kAxisNames.size()) {
        return std::unexpected(json::invalid_value(v, "variant index 0 <= i < 4"));
      }
      return static_cast<TaxonomyAxis>(v.as_u64());
    case json::Kind::Object: {
      if (auto d = json::check_depth(v); !d) return std::unexpected(d.error());
      if (v.size() != 1) return std::unexpected(json::invalid_type(v, "enum TaxonomyAxis"));
      const json::Member m = v.member(0);
      auto i = json::read_unit_variant(m.key, kAxisNames);
      if (!i) return std::unexpected(i.error());
      const bool unit = m.value.is_null() || (m.value.is_object() && m.value.size() == 0 &&
                                              !m.value.too_deep());
      if (!unit) return std::unexpected(json::invalid_type(m.value, "unit variant"));
      return static_cast<TaxonomyAxis>(*i);
    }
    default: return std::unexpected(json::invalid_type(v, "enum TaxonomyAxis"));
  }
}

json::Result<TagKey> read_tag_key(json::Value v) {
  TagKey key;
  auto r = json::RecordReader::for_struct(v, "TagKey");
  r.required("axis", key.axis, read_axis)
      .required("key", key.key)
      .sequence_excess(json::SeqExcess::InvalidLength);
  if (auto done = r.finish(); !done) return std::unexpected(done.error());
  return key;
}

void append_tag_key(std::string& out, const TagKey& key) {
  out += "{\"axis\":\"";
  out += to_text(key.axis);
  out += "\",\"key\":";
  json::append_json_string(out, key.key);
  out += '}';
}

void append_tag_key_member(std::string& object_text, const TagKey& key) {
  // The last byte decides: an empty string or one ending in '{' gets no comma, while {"a":1 gets
  // one.
  if (!object_text.empty() && object_text.back() != '{') object_text += ',';
  object_text += "\"key\":";
  append_tag_key(object_text, key);
}

}  // namespace vyx::mesh::capability
