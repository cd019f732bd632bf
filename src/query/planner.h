#pragma once

// The query tree. A query is an ExecutionPlan whose root OperatorNode reads chains at its leaves
// and filters, aggregates, windows, joins or emits lineage rows above them. Trees are plain
// values: a copy is independent of the tree it came from, and nothing changes after a tree is
// built. Copies share the nodes below their root until one of them changes one (Child), so
// wrapping a tree in one more operator costs one node, whatever its depth, and building a tree
// of n levels costs n nodes.
//
// Encoding, printing and destroying a tree walk it with a heap stack, never the call stack, so
// a tree of any depth is safe to handle (evaluation does the same, evaluate.h).
//
// Compact encoding of a node (core/codec.h rules; every variant index and small enum one byte):
//   node       operator variant index (0..11), the variant's fields in declaration order,
//              target_nodes (count, ids), cost.bandwidth_bytes, cost.latency_ms
//   child      the child's complete node encoding, in place; an optional child is 00 or 01 child
//   JoinKeyMode  index byte; Field then its path string
//   NumericReductionKind  index byte; Percentile then p as f64
//   WindowSpec 00 then size; watermark: seconds, then nanoseconds, both varints
//   LineageEntry  origin, depth, option<tip_seq>
//   PredicateWire  node count, each node as its kind name string and its fields (a TagKey is its
//              axis byte and key string; floats f64; children a count and indices), root_idx
// A plan is its root's encoding, then estimated_cost's two fields. Equal trees give equal
// bytes, and a difference in any field, target_nodes and cost included, gives different bytes.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/bytes.h"
#include "mesh/capability/predicate_wire.h"
#include "query/query.h"

namespace vyx::query {

using PredicateWire = mesh::capability::PredicateWire;

struct OperatorNode;

// A child node: shared between copies of a tree, and made the handle's own (copied, one node)
// the first time it is reached through a non-const handle while another tree shares it, so
// that changing a copy never changes the tree it came from. Required children are never null;
// an optional child is null when absent.
class Child {
 public:
  Child() noexcept = default;
  Child(std::nullptr_t) noexcept {}
  explicit Child(std::shared_ptr<OperatorNode> node) noexcept : node_(std::move(node)) {}

  const OperatorNode* get() const noexcept { return node_.get(); }
  const OperatorNode& operator*() const noexcept { return *node_; }
  const OperatorNode* operator->() const noexcept { return node_.get(); }
  OperatorNode& operator*() { return *own(); }
  OperatorNode* operator->() { return own(); }
  explicit operator bool() const noexcept { return node_ != nullptr; }
  friend bool operator==(const Child& c, std::nullptr_t) noexcept { return c.node_ == nullptr; }

  // Gives up this handle's share of the node, for a walk that frees a tree level by level.
  std::shared_ptr<OperatorNode> take() noexcept { return std::move(node_); }

 private:
  OperatorNode* own();
  std::shared_ptr<OperatorNode> node_;
};

struct CostEstimate {
  std::uint64_t bandwidth_bytes = 0;
  std::uint64_t latency_ms = 0;
  friend bool operator==(const CostEstimate&, const CostEstimate&) = default;
};

// How rows are keyed: by origin, seq, both, or the projection of a payload path (row.h). A join
// key, and (without Field) an aggregate's grouping.
struct JoinKeyMode {
  enum class Kind : std::uint8_t { Origin, Seq, OriginSeq, Field };
  Kind kind = Kind::Origin;
  std::string path;  // Field only
  friend bool operator==(const JoinKeyMode&, const JoinKeyMode&) = default;
};

enum class JoinStrategy : std::uint8_t { HashBroadcast, SortMerge };
enum class LineageDirection : std::uint8_t { Back, Forward };

// One chain reached by a lineage walk the caller made; depth 0 is where the walk started.
struct LineageEntry {
  std::uint64_t origin = 0;
  std::uint32_t depth = 0;
  std::optional<SeqNum> tip_seq;
  friend bool operator==(const LineageEntry&, const LineageEntry&) = default;
};

struct AtRead {
  std::uint64_t origin = 0;
  SeqNum seq;
};
// The half-open range [start, end).
struct BetweenRead {
  std::uint64_t origin = 0;
  SeqNum start;
  SeqNum end;
};
struct LatestRead {
  std::uint64_t origin = 0;
};
struct Filter {
  Child input;
  PredicateWire predicate;
};
struct LineageEmit {
  std::uint64_t origin = 0;
  LineageDirection direction = LineageDirection::Back;
  std::vector<LineageEntry> entries;
};
struct AggregateCount {
  Child input;
  std::optional<JoinKeyMode> group_by;
};
struct AggregateNumeric {
  Child input;
  std::optional<JoinKeyMode> group_by;
  std::string field_path;
  NumericAggregateKind kind = NumericAggregateKind::Sum;
};
struct AggregateReduction {
  Child input;
  std::optional<JoinKeyMode> group_by;
  std::string field_path;
  NumericReductionKind kind;
};
struct AggregateDistinct {
  Child input;
  std::optional<JoinKeyMode> group_by;
  std::string field_path;
};
struct Window {
  Child input;
  WindowSpec spec;
};
struct HashJoin {
  Child left;
  Child right;
  JoinKeyMode key_mode;
  JoinKind kind = JoinKind::Inner;
  JoinStrategy strategy = JoinStrategy::HashBroadcast;
  Duration watermark;  // carried and encoded, never read by evaluation
};
// Evaluating it fails with its detail; its input is never evaluated.
struct NotYetImplemented {
  std::string detail;
  Child input;  // optional
};

// The variant index is the encoding's operator number.
using OperatorPlan =
    std::variant<AtRead, BetweenRead, LatestRead, Filter, LineageEmit, AggregateCount,
                 AggregateNumeric, AggregateReduction, AggregateDistinct, Window, HashJoin,
                 NotYetImplemented>;

struct OperatorNode {
  OperatorPlan op;
  // Where a planner would run the operator; trees built by the bindings leave both empty.
  std::vector<std::uint64_t> target_nodes;
  CostEstimate cost;

  OperatorNode() = default;
  explicit OperatorNode(OperatorPlan op) : op(std::move(op)) {}
  OperatorNode(const OperatorNode& other) = default;
  OperatorNode& operator=(const OperatorNode& other) = default;
  OperatorNode(OperatorNode&&) noexcept = default;
  OperatorNode& operator=(OperatorNode&&) noexcept = default;
  ~OperatorNode();

  // The children in evaluation order (left before right); a null slot is an absent optional
  // child or an unfilled one.
  std::array<const OperatorNode*, 2> children() const noexcept;
};

struct ExecutionPlan {
  OperatorNode root;
  CostEstimate estimated_cost;
};

// A new child holding `node`.
inline Child child(OperatorNode node) { return Child(std::make_shared<OperatorNode>(std::move(node))); }

Bytes encode(const OperatorNode& node);
Bytes encode(const ExecutionPlan& plan);

// OperatorNode { operator: AtRead { origin: 5, seq: SeqNum(7) }, target_nodes: [], cost: CostEstimate
// { bandwidth_bytes: 0, latency_ms: 0 } }: records as `Name { field: value, ... }`, tuples as
// `Name(value)`, options as None or Some(...), strings quoted with escapes.
std::string debug_string(const OperatorNode& node);
std::string debug_string(const OperatorPlan& op);  // the operator of one node, children included
std::string debug_string(const JoinKeyMode& mode);
std::string debug_string(const LineageEntry& entry);

}  // namespace vyx::query
