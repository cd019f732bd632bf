#pragma once

#include <string>

#include "core/json_record.h"
#include "mesh/capability/tag.h"

// TaxonomyAxis and TagKey in JSON. Their readers take values that an enclosing reader has
// already parsed (tagged records buffer their members until they know the kind).
namespace vyx::mesh::capability {

// Accepts one of the four names exactly ("unknown variant `x`, expected one of `hardware`,
// `software`, `devices`, `dorozivod`"), a position 0 to 3 ("invalid value: integer `4`,
// expected variant index 0 <= i < 4" beyond), or an object with one member named after an
// axis whose value is null or an empty object.
core::json::Result<TaxonomyAxis> read_axis(core::json::Value v);

// {"axis": A, "key": K} with the members in any order (others ignored), or the two-element
// array [A, K]; anything else is "invalid type: ..., expected struct TagKey".
core::json::Result<TagKey> read_tag_key(core::json::Value v);

// {"axis":"software","key":"os"}
void append_tag_key(std::string& out, const TagKey& key);
// Appends the member "key":{...} to the object being written in `object_text`, with a comma
// first unless the object is still empty.
void append_tag_key_member(std::string& object_text, const TagKey& key);

}  // namespace vyx::mesh::capability

namespace vyx::core::json {

template <>
struct FromJson<mesh::capability::TaxonomyAxis> {
  static Result<mesh::capability::TaxonomyAxis> read(Value v) {
    return mesh::capability::read_axis(v);
  }
};
template <>
struct FromJson<mesh::capability::TagKey> {
  static Result<mesh::capability::TagKey> read(Value v) {
    return mesh::capability::read_tag_key(v);
  }
};

}  // namespace vyx::core::json
