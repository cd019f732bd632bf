/*
 * Renders each error value as its fixed text, choosing the wording by kind and filling in only the
 * fields that kind uses.
 */
#include "mesh/capability/error.h"

#include <fmt/format.h>

#include "core/json_text.h"

namespace vyx::mesh::capability {

std::string message(const CapabilityTagError& e) {
  // There is no default label, so compilers can warn when a new kind lacks a case; the return
  // after the switch covers values outside the enumeration.
  switch (e.kind) {
    case CapabilityTagError::Kind::Empty: return "capability tag must be non-empty";
    case CapabilityTagError::Kind::ReservedPrefix:
      return fmt::format(
          "tag {} starts with reserved prefix {}; user code cannot emit reserved-prefix tags",
          core::json::debug_quote(e.tag), core::json::debug_quote(e.prefix));
  }
  return "invalid capability tag";
}

std::string message(const PredicateWireError& e) {
  using K = PredicateWireError::Kind;
  // Field a holds a root, child, parent or node index depending on the kind, so each case must
  // label it accordingly. Doubled braces in the format strings print as single ones.
  switch (e.kind) {
    case K::Empty: return "Empty";
    case K::RootOutOfBounds:
      return fmt::format("RootOutOfBounds {{ root_idx: {}, len: {} }}", e.a, e.len);
    case K::ChildOutOfBounds:
      return fmt::format("ChildOutOfBounds {{ child: {}, len: {} }}", e.a, e.len);
    case K::CycleDetected:
      return fmt::format("CycleDetected {{ parent: {}, child: {} }}", e.a, e.b);
    case K::TooManyNodes:
      return fmt::format("TooManyNodes {{ len: {}, max: {} }}", e.len, e.limit);
    case K::TooDeep: return fmt::format("TooDeep {{ index: {}, max_depth: {} }}", e.a, e.limit);
    case K::TooLarge:
      return fmt::format("TooLarge {{ max_nodes: {}, max_text_bytes: {} }}", e.limit,
                         e.text_limit);
  }
  return "invalid predicate";
}

}  // namespace vyx::mesh::capability
