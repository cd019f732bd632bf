#pragma once

#include <cstdint>
#include <string>

// The failures of the capability model, each with its fixed wording in one message()
// function. Peers and host programs see these texts, so they never change.
namespace vyx::mesh::capability {

// Why a tag text was refused.
struct CapabilityTagError {
  enum class Kind : std::uint8_t {
    Empty,           // "capability tag must be non-empty"
    ReservedPrefix,  // "tag {tag:?} starts with reserved prefix {prefix:?}; user code cannot
                     //  emit reserved-prefix tags"
  };
  Kind kind = Kind::Empty;
  std::string prefix;  // ReservedPrefix: the reserved prefix, colon included
  std::string tag;     // ReservedPrefix: the whole refused text

  friend bool operator==(const CapabilityTagError&, const CapabilityTagError&) = default;
};
std::string message(const CapabilityTagError& e);

// Why a flat predicate could not be rebuilt into a tree. Rendered in the struct style peers
// match on: "Empty", "RootOutOfBounds { root_idx: 7, len: 3 }",
// "ChildOutOfBounds { child: 7, len: 3 }", "CycleDetected { parent: 2, child: 5 }". The last
// three variants bound what a received document may cost to rebuild:
// "TooManyNodes { len: N, max: M }" (the node list itself), "TooDeep { index: I, max_depth: D }"
// (the node at which the tree nests too deep) and
// "TooLarge { max_nodes: M, max_text_bytes: B }" (sub-trees shared by several parents would
// expand past M nodes or B bytes of copied text).
struct PredicateWireError {
  enum class Kind : std::uint8_t {
    Empty,
    RootOutOfBounds,
    ChildOutOfBounds,
    CycleDetected,
    TooManyNodes,
    TooDeep,
    TooLarge,
  };
  Kind kind = Kind::Empty;
  // RootOutOfBounds: root_idx; ChildOutOfBounds: child; CycleDetected: parent; TooDeep: index.
  std::uint32_t a = 0;
  // CycleDetected: child.
  std::uint32_t b = 0;
  // RootOutOfBounds, ChildOutOfBounds, TooManyNodes: the node count.
  std::uint64_t len = 0;
  // TooManyNodes: the node limit; TooDeep: the depth limit; TooLarge: the node limit.
  std::uint64_t limit = 0;
  // TooLarge: the text limit in bytes.
  std::uint64_t text_limit = 0;

  static PredicateWireError empty() { return {Kind::Empty}; }
  static PredicateWireError root_out_of_bounds(std::uint32_t root_idx, std::uint64_t len) {
    return {Kind::RootOutOfBounds, root_idx, 0, len, 0, 0};
  }
  static PredicateWireError child_out_of_bounds(std::uint32_t child, std::uint64_t len) {
    return {Kind::ChildOutOfBounds, child, 0, len, 0, 0};
  }
  static PredicateWireError cycle_detected(std::uint32_t parent, std::uint32_t child) {
    return {Kind::CycleDetected, parent, child, 0, 0, 0};
  }
  static PredicateWireError too_many_nodes(std::uint64_t len, std::uint64_t max) {
    return {Kind::TooManyNodes, 0, 0, len, max, 0};
  }
  static PredicateWireError too_deep(std::uint32_t index, std::uint64_t max_depth) {
    return {Kind::TooDeep, index, 0, 0, max_depth, 0};
  }
  static PredicateWireError too_large(std::uint64_t max_nodes, std::uint64_t max_text_bytes) {
    return {Kind::TooLarge, 0, 0, 0, max_nodes, max_text_bytes};
  }

  friend bool operator==(const PredicateWireError&, const PredicateWireError&) = default;
};
std::string message(const PredicateWireError& e);

}  // namespace vyx::mesh::capability
