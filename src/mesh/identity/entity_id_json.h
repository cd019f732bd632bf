#pragma once

#include <string>

#include "core/json_record.h"
#include "mesh/identity/entity_id.h"

// EntityId in JSON: a string of 64 lowercase hexadecimal digits. Reading accepts a string
// only ("invalid type: ..., expected a string"); digits of either case are decoded; bad hex
// fails with the hex decoder's message and a decoded length other than 32 bytes with
// "entity_id must be 32 bytes".
namespace vyx::core::json {

template <>
struct FromJson<mesh::identity::EntityId> {
  static Result<mesh::identity::EntityId> read(Value v);
};

}  // namespace vyx::core::json

namespace vyx::mesh::identity {

// The JSON text of an id, quotes included.
inline std::string to_json(const EntityId& id) { return "\"" + id.to_hex() + "\""; }

}  // namespace vyx::mesh::identity
