#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/json_record.h"
#include "mesh/capability/error.h"
#include "mesh/capability/predicate.h"

namespace vyx::mesh::capability {

// A predicate as it crosses process and network boundaries: a flat node list in which
// combinators name their children by position, plus the root's position. A valid list is
// not empty, its root exists and every child stands strictly before its parent (which also
// rules out cycles). Unreached nodes are ignored; a node named by several parents is rebuilt
// once per naming.
//
// JSON: {"nodes":[{"kind":"exists","key":{"axis":"hardware","key":"gpu"}}, ...],"root_idx":N}
// with "kind" one of the 17 snake-case kind names and the kind's fields in declaration order.
struct PredicateWire {
  struct AndNode {
    std::vector<std::uint32_t> children;
    friend bool operator==(const AndNode&, const AndNode&) = default;
  };
  struct OrNode {
    std::vector<std::uint32_t> children;
    friend bool operator==(const OrNode&, const OrNode&) = default;
  };
  struct NotNode {
    std::uint32_t child = 0;
    friend bool operator==(const NotNode&, const NotNode&) = default;
  };
  // The leaves are those of Predicate; the kinds are in the same order.
  using Node = std::variant<Predicate::Exists, Predicate::Equals, Predicate::NumericAtLeast,
                            Predicate::NumericAtMost, Predicate::NumericInRange,
                            Predicate::SemverAtLeast, Predicate::SemverAtMost,
                            Predicate::SemverCompatible, Predicate::StringPrefix,
                            Predicate::StringMatches, Predicate::MetadataExists,
                            Predicate::MetadataEquals, Predicate::MetadataMatches,
                            Predicate::MetadataNumericAtLeast, AndNode, OrNode, NotNode>;

  // What a received document may cost. Larger lists, deeper trees, and trees whose shared
  // sub-trees expand past the node or text budget are refused before anything is built
  // beyond the budget, so no document can exhaust the stack or memory.
  static constexpr std::size_t kMaxNodes = 65'536;
  static constexpr std::size_t kMaxDepth = 256;
  static constexpr std::size_t kMaxRebuiltNodes = 65'536;
  static constexpr std::size_t kMaxRebuiltTextBytes = 16u << 20;

  std::vector<Node> nodes;
  std::uint32_t root_idx = 0;

  // Validates and rebuilds the tree. The first broken rule in the order of a depth-first walk
  // from the root (children in listed order, every child of a combinator checked against it
  // before any is rebuilt) is the error; nothing partial is returned.
  std::expected<Predicate, PredicateWireError> into_predicate() &&;
  std::expected<Predicate, PredicateWireError> into_predicate() const&;

  // The compact JSON form; numbers in their shortest round-trip form, non-finite ones as null
  // (which the reader refuses, so they do not survive the JSON form).
  std::string to_json() const;
  // Reads one JSON document (surrounding whitespace allowed). Checks syntax, kinds, and the
  // presence, uniqueness and types of fields; positions are left to into_predicate.
  static core::json::Result<PredicateWire> deserialize(std::string_view text);

  friend bool operator==(const PredicateWire&, const PredicateWire&) = default;
};

using PredicateNodeWire = PredicateWire::Node;

// The compact JSON of predicate.to_wire(), written straight from the tree and abandoned as soon
// as it passes `max_bytes`: a tree whose shared sub-trees were rebuilt once per parent costs
// no more than the budget. Nothing when the whole text is longer than `max_bytes`.
std::optional<std::string> wire_json_within(const Predicate& predicate, std::size_t max_bytes);

// The step of into_predicate for one position, with the node list's own limits applied.
std::expected<Predicate, PredicateWireError> rebuild_predicate(
    std::span<const PredicateNodeWire> nodes, std::size_t node_count, std::uint32_t index);

// The node's kind as its JSON form names it: "exists", ..., "and", "or", "not".
std::string_view kind_name(const PredicateNodeWire& node) noexcept;

// Reader of one node, for documents that embed nodes.
core::json::Result<PredicateNodeWire> read_predicate_node(core::json::Value v);

}  // namespace vyx::mesh::capability
