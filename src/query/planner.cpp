/*
 * Writes operator trees as compact bytes or debug text, and manages the shared ownership of their
 * nodes. Both outputs use the same loop, walk, which keeps its own stack and asks Encoder or
 * Printer for one part of an operator at a time: what comes before a child, then, after that child
 * is finished, what comes next. Tree depth thus costs heap memory rather than call stack, and the
 * node destructor follows the same idea. Nodes may be shared between trees, so Child::own copies a
 * shared node before handing it out for changes.
 */
#include "query/planner.h"

#include <fmt/format.h>

#include <type_traits>
#include <utility>

#include "core/codec.h"
#include "core/json_text.h"
#include "mesh/capability/predicate.h"

namespace vyx::query {

namespace {

using mesh::capability::Predicate;
using mesh::capability::PredicateNodeWire;

template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};

// Detects a member named `input`. An operator that keeps its child under another name needs its
// own branch in child_slots, or it counts as a leaf there and its child is missed by children()
// and by the destructor's list.
template <class T>
constexpr bool kHasInput = requires(T t) { t.input; };

// The child slots of an operator, in evaluation order; null where the operator has none.
std::array<Child*, 2> child_slots(OperatorPlan& op) noexcept {
  return std::visit(
      [](auto& x) -> std::array<Child*, 2> {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, HashJoin>) {
          return {&x.left, &x.right};
        } else if constexpr (kHasInput<T>) {
          return {&x.input, nullptr};
        } else {
          return {nullptr, nullptr};
        }
      },
      op);
}

// Moves the shares of the children of `op` onto `out`.
void take_children(OperatorPlan& op, std::vector<std::shared_ptr<OperatorNode>>& out) {
  for (Child* slot : child_slots(op)) {
    if (slot != nullptr && *slot) out.push_back(slot->take());
  }
}

// One step of a walk over a tree: the part of an operator's output that comes before its child
// number `stage` (or after its last child), and that child.
struct Step {
  // With `done` set the operator is finished. Otherwise a non-null `child` is walked before the
  // next stage, and a null one makes walk call the same operator again with the next stage
  // straight away.
  bool done;
  const OperatorNode* child;
};

// Walks the tree from `root` with a heap stack. part(frame_op, node, stage) writes one part of
// an operator and says what follows; `node` is null for an operator printed without its node.
template <class Part>
void walk(const OperatorPlan& root_op, const OperatorNode* root, Part&& part) {
  // One entry per operator being written, from the root down to the current one; `stage` is the
  // number of the next part to ask for.
  struct Frame {
    const OperatorPlan* op;
    const OperatorNode* node;
    int stage;
  };
  std::vector<Frame> stack{{&root_op, root, 0}};
  while (!stack.empty()) {
    Frame& f = stack.back();
    // The stage is advanced before a child is pushed, so the parent resumes at its next part. The
    // push may move the stack's storage and leave `f` dangling, so nothing below reads `f`.
    const Step step = part(*f.op, f.node, f.stage++);
    if (step.done) {
      stack.pop_back();
    } else if (step.child != nullptr) {
      stack.push_back({&step.child->op, step.child, 0});
    }
  }
}

// ---- compact encoding ----

class Encoder {
 public:
  explicit Encoder(Bytes& out) : w_(out) {}

  // An operator's bytes are its variant index, its children with its own fields, and last the
  // targets and cost from tail. The index comes from the position in OperatorPlan, so reordering
  // the alternatives changes the encoding.
  Step part(const OperatorPlan& op, const OperatorNode* node, int stage) {
    if (stage == 0) w_.write_u8(static_cast<std::uint8_t>(op.index()));
    Step step = std::visit([&](const auto& x) { return fields(x, stage); }, op);
    // Needs a non-null node, which encode provides for the root and walk for each child.
    if (step.done) tail(*node);
    return step;
  }

 private:
  void tail(const OperatorNode& node) {
    w_.write_count(node.target_nodes.size());
    for (std::uint64_t id : node.target_nodes) w_.write_u64(id);
    w_.write_u64(node.cost.bandwidth_bytes);
    w_.write_u64(node.cost.latency_ms);
  }

  // The path follows only for Field, so the kind byte decides whether a string comes next.
  void key_mode(const JoinKeyMode& m) {
    w_.write_u8(static_cast<std::uint8_t>(m.kind));
    if (m.kind == JoinKeyMode::Kind::Field) w_.write_string(m.path);
  }
  void group_by(const std::optional<JoinKeyMode>& g) {
    w_.write_option_tag(g.has_value());
    if (g) key_mode(*g);
  }
  void reduction(const NumericReductionKind& k) {
    w_.write_u8(static_cast<std::uint8_t>(k.kind));
    if (k.kind == NumericReductionKind::Kind::Percentile) w_.write_f64(k.p);
  }
  void tag_key(const mesh::capability::TagKey& k) {
    w_.write_u8(static_cast<std::uint8_t>(k.axis));
    w_.write_string(k.key);
  }
  void indices(const std::vector<std::uint32_t>& v) {
    w_.write_count(v.size());
    for (std::uint32_t i : v) w_.write_u32(i);
  }
  // The tree is written as its flat node list, with children given as indices into it, so nesting
  // needs no recursion. Each node starts with its kind name, and the root's index closes the list.
  void predicate(const PredicateWire& p) {
    w_.write_count(p.nodes.size());
    for (const PredicateNodeWire& n : p.nodes) {
      w_.write_string(mesh::capability::kind_name(n));
      std::visit(
          [&](const auto& x) {
            using T = std::decay_t<decltype(x)>;
            if constexpr (std::is_same_v<T, PredicateWire::AndNode> ||
                          std::is_same_v<T, PredicateWire::OrNode>) {
              indices(x.children);
            } else if constexpr (std::is_same_v<T, PredicateWire::NotNode>) {
              w_.write_u32(x.child);
            } else {
              // Some leaf nodes have a plain string as key and others a tag key with an axis; the
              // member's type selects the form.
              if constexpr (std::is_same_v<std::decay_t<decltype(x.key)>, std::string>) {
                w_.write_string(x.key);
              } else {
                tag_key(x.key);
              }
              // These checks select the fields a leaf type has, at compile time, and their order
              // is the byte order. A leaf field whose name is not tested here is not written, so a
              // new one needs its own line.
              if constexpr (requires { x.value; }) w_.write_string(x.value);
              if constexpr (requires { x.threshold; }) w_.write_f64(x.threshold);
              if constexpr (requires { x.min; }) {
                w_.write_f64(x.min);
                w_.write_f64(x.max);
              }
              if constexpr (requires { x.version; }) w_.write_string(x.version);
              if constexpr (requires { x.prefix; }) w_.write_string(x.prefix);
              if constexpr (requires { x.pattern; }) w_.write_string(x.pattern);
            }
          },
          n);
    }
    w_.write_u32(p.root_idx);
  }

  // Leaf operators finish on the first call, so the stage is of no interest to them.
  Step fields(const AtRead& x, int) {
    w_.write_u64(x.origin);
    w_.write_u64(x.seq.value);
    return {true, nullptr};
  }
  Step fields(const BetweenRead& x, int) {
    w_.write_u64(x.origin);
    w_.write_u64(x.start.value);
    w_.write_u64(x.end.value);
    return {true, nullptr};
  }
  Step fields(const LatestRead& x, int) {
    w_.write_u64(x.origin);
    return {true, nullptr};
  }
  // Stage 0 writes nothing and sends the walk into the input; stage 1 writes the fields. The
  // child's bytes thus come ahead of the predicate. The other operators with a single `input` work
  // the same way, except NotYetImplemented.
  Step fields(const Filter& x, int stage) {
    if (stage == 0) return {false, x.input.get()};
    predicate(x.predicate);
    return {true, nullptr};
  }
  // A leaf in spite of its list: the entries are plain data, written here behind their count, and
  // not child nodes.
  Step fields(const LineageEmit& x, int) {
    w_.write_u64(x.origin);
    w_.write_u8(static_cast<std::uint8_t>(x.direction));
    w_.write_count(x.entries.size());
    for (const LineageEntry& e : x.entries) {
      w_.write_u64(e.origin);
      w_.write_u32(e.depth);
      w_.write_option_tag(e.tip_seq.has_value());
      if (e.tip_seq) w_.write_u64(e.tip_seq->value);
    }
    return {true, nullptr};
  }
  Step fields(const AggregateCount& x, int stage) {
    if (stage == 0) return {false, x.input.get()};
    group_by(x.group_by);
    return {true, nullptr};
  }
  Step fields(const AggregateNumeric& x, int stage) {
    if (stage == 0) return {false, x.input.get()};
    group_by(x.group_by);
    w_.write_string(x.field_path);
    w_.write_u8(static_cast<std::uint8_t>(x.kind));
    return {true, nullptr};
  }
  Step fields(const AggregateReduction& x, int stage) {
    if (stage == 0) return {false, x.input.get()};
    group_by(x.group_by);
    w_.write_string(x.field_path);
    reduction(x.kind);
    return {true, nullptr};
  }
  Step fields(const AggregateDistinct& x, int stage) {
    if (stage == 0) return {false, x.input.get()};
    group_by(x.group_by);
    w_.write_string(x.field_path);
    return {true, nullptr};
  }
  Step fields(const Window& x, int stage) {
    if (stage == 0) return {false, x.input.get()};
    // A constant byte goes ahead of the size and is part of the layout.
    w_.write_u8(0);
    w_.write_u64(x.spec.size);
    return {true, nullptr};
  }
  // Takes three calls: the left child, the right child, then the join's own fields.
  Step fields(const HashJoin& x, int stage) {
    if (stage == 0) return {false, x.left.get()};
    if (stage == 1) return {false, x.right.get()};
    key_mode(x.key_mode);
    w_.write_u8(static_cast<std::uint8_t>(x.kind));
    w_.write_u8(static_cast<std::uint8_t>(x.strategy));
    w_.write_u64(x.watermark.secs);
    w_.write_u32(x.watermark.nanos);
    return {true, nullptr};
  }
  // The detail and a tag for the optional input come before the child, unlike in the operators
  // above. Without an input, stage 0 returns neither `done` nor a child, and walk calls again for
  // stage 1, which ends the operator.
  Step fields(const NotYetImplemented& x, int stage) {
    if (stage == 0) {
      w_.write_string(x.detail);
      w_.write_option_tag(x.input != nullptr);
      return {false, x.input.get()};
    }
    return {true, nullptr};
  }

  core::Writer w_;
};

// ---- debug text ----

constexpr std::string_view kOperatorNames[] = {
    "AtRead",           "BetweenRead",       "LatestRead",        "Filter",
    "LineageEmit",      "AggregateCount",    "AggregateNumeric",  "AggregateReduction",
    "AggregateDistinct", "Window",           "HashJoin",          "NotYetImplemented",
};
// Catches a missing or surplus name but not a wrong order; the names must follow the order of the
// OperatorPlan alternatives, as they are looked up by index.
static_assert(std::size(kOperatorNames) == std::variant_size_v<OperatorPlan>);

// This table and the three below are indexed by enumerator value. They need one name per
// enumerator, in declaration order, and no check enforces it.
constexpr std::string_view kKeyModeNames[] = {"Origin", "Seq", "OriginSeq", "Field"};
constexpr std::string_view kJoinKindNames[] = {"Inner", "LeftOuter", "RightOuter", "FullOuter"};
constexpr std::string_view kStrategyNames[] = {"HashBroadcast", "SortMerge"};
constexpr std::string_view kDirectionNames[] = {"Back", "Forward"};

std::string seq_text(SeqNum s) { return fmt::format("SeqNum({})", s.value); }

std::string group_by_text(const std::optional<JoinKeyMode>& g) {
  return g ? "Some(" + debug_string(*g) + ")" : "None";
}

std::string reduction_text(const NumericReductionKind& k) {
  switch (k.kind) {
    case NumericReductionKind::Kind::Min: return "Min";
    case NumericReductionKind::Kind::Max: return "Max";
    case NumericReductionKind::Kind::Percentile:
      return "Percentile { p: " + mesh::capability::format_debug(k.p) + " }";
  }
  // Reached only if `kind` holds a value outside the enum; the text is then empty.
  return {};
}

std::string indices_text(const std::vector<std::uint32_t>& v) {
  return fmt::format("[{}]", fmt::join(v, ", "));
}

// Prints the flat node list in order. And, Or and Not are formatted here because their children
// are indices, as in "And { children: [1, 2] }", while leaf nodes are turned into a Predicate that
// prints itself.
std::string predicate_text(const PredicateWire& p) {
  std::string out = "PredicateWire { nodes: [";
  for (std::size_t i = 0; i < p.nodes.size(); ++i) {
    if (i) out += ", ";
    out += std::visit(
        [](const auto& x) -> std::string {
          using T = std::decay_t<decltype(x)>;
          if constexpr (std::is_same_v<T, PredicateWire::AndNode>) {
            return "And { children: " + indices_text(x.children) + " }";
          } else if constexpr (std::is_same_v<T, PredicateWire::OrNode>) {
            return "Or { children: " + indices_text(x.children) + " }";
          } else if constexpr (std::is_same_v<T, PredicateWire::NotNode>) {
            return fmt::format("Not {{ child: {} }}", x.child);
          } else {
            return Predicate(x).debug_string();
          }
        },
        p.nodes[i]);
  }
  return out + fmt::format("], root_idx: {} }}", p.root_idx);
}

// Appends to the caller's string, which must outlive the printer. It follows the same stages as
// Encoder, but puts labels and brackets around them.
class Printer {
 public:
  explicit Printer(std::string& out) : out_(out) {}

  // Opens the text at stage 0 and closes it when the fields report `done`, so each operator gets
  // one matching pair of braces. Only the root can have a null node; it is then printed without
  // the node wrapper, targets and cost.
  Step part(const OperatorPlan& op, const OperatorNode* node, int stage) {
    if (stage == 0) {
      if (node != nullptr) out_ += "OperatorNode { operator: ";
      out_ += kOperatorNames[op.index()];
      out_ += " { ";
    }
    Step step = std::visit([&](const auto& x) { return fields(x, stage); }, op);
    if (step.done) {
      out_ += " }";
      if (node != nullptr) {
        out_ += fmt::format(", target_nodes: [{}], cost: CostEstimate {{ bandwidth_bytes: {}, "
                            "latency_ms: {} }} }}",
                            fmt::join(node->target_nodes, ", "), node->cost.bandwidth_bytes,
                            node->cost.latency_ms);
      }
    }
    return step;
  }

 private:
  // The input child first, then the fields after it.
  Step after_input(const Child& input, int stage, const std::string& rest) {
    if (stage == 0) {
      out_ += "input: ";
      return {false, input.get()};
    }
    // Callers build `rest` on both calls, but it is used only on the second, once the input has
    // been printed.
    out_ += rest;
    return {true, nullptr};
  }

  Step fields(const AtRead& x, int) {
    out_ += fmt::format("origin: {}, seq: {}", x.origin, seq_text(x.seq));
    return {true, nullptr};
  }
  Step fields(const BetweenRead& x, int) {
    out_ += fmt::format("origin: {}, start: {}, end: {}", x.origin, seq_text(x.start),
                        seq_text(x.end));
    return {true, nullptr};
  }
  Step fields(const LatestRead& x, int) {
    out_ += fmt::format("origin: {}", x.origin);
    return {true, nullptr};
  }
  // The predicate text starts with a comma because it lands directly behind the printed input.
  Step fields(const Filter& x, int stage) {
    return after_input(x.input, stage, ", predicate: " + predicate_text(x.predicate));
  }
  Step fields(const LineageEmit& x, int) {
    out_ += fmt::format("origin: {}, direction: {}, entries: [", x.origin,
                        kDirectionNames[static_cast<std::size_t>(x.direction)]);
    for (std::size_t i = 0; i < x.entries.size(); ++i) {
      if (i) out_ += ", ";
      out_ += debug_string(x.entries[i]);
    }
    out_ += "]";
    return {true, nullptr};
  }
  Step fields(const AggregateCount& x, int stage) {
    return after_input(x.input, stage, ", group_by: " + group_by_text(x.group_by));
  }
  Step fields(const AggregateNumeric& x, int stage) {
    return after_input(x.input, stage,
                       fmt::format(", group_by: {}, field_path: {}, kind: {}",
                                   group_by_text(x.group_by),
                                   core::json::debug_quote(x.field_path),
                                   x.kind == NumericAggregateKind::Sum ? "Sum" : "Avg"));
  }
  Step fields(const AggregateReduction& x, int stage) {
    return after_input(x.input, stage,
                       fmt::format(", group_by: {}, field_path: {}, kind: {}",
                                   group_by_text(x.group_by),
                                   core::json::debug_quote(x.field_path), reduction_text(x.kind)));
  }
  Step fields(const AggregateDistinct& x, int stage) {
    return after_input(x.input, stage,
                       fmt::format(", group_by: {}, field_path: {}", group_by_text(x.group_by),
                                   core::json::debug_quote(x.field_path)));
  }
  Step fields(const Window& x, int stage) {
    return after_input(x.input, stage,
                       fmt::format(", spec: TumblingSeq {{ size: {} }}", x.spec.size));
  }
  // The label of each child is written before walk descends into it, and the remaining fields
  // follow once both children are printed.
  Step fields(const HashJoin& x, int stage) {
    if (stage == 0) {
      out_ += "left: ";
      return {false, x.left.get()};
    }
    if (stage == 1) {
      out_ += ", right: ";
      return {false, x.right.get()};
    }
    out_ += fmt::format(
        ", key_mode: {}, kind: {}, strategy: {}, watermark: Duration {{ secs: {}, nanos: {} }}",
        debug_string(x.key_mode), kJoinKindNames[static_cast<std::size_t>(x.kind)],
        kStrategyNames[static_cast<std::size_t>(x.strategy)], x.watermark.secs,
        x.watermark.nanos);
    return {true, nullptr};
  }
  // A missing input ends the operator at stage 0, so the closing parenthesis of stage 1 is only
  // written when "Some(" was.
  Step fields(const NotYetImplemented& x, int stage) {
    if (stage == 0) {
      out_ += "detail: " + core::json::debug_quote(x.detail) + ", input: ";
      if (x.input == nullptr) {
        out_ += "None";
        return {true, nullptr};
      }
      out_ += "Some(";
      return {false, x.input.get()};
    }
    out_ += ")";
    return {true, nullptr};
  }

  std::string& out_;
};

}  // namespace

// Gives access for changes without touching other trees: if the node has another share, this Child
// first switches to a copy of its own. An empty Child returns null.
OperatorNode* Child::own() {
  if (node_ && node_.use_count() > 1) node_ = std::make_shared<OperatorNode>(std::as_const(*node_));
  return node_.get();
}

OperatorNode::~OperatorNode() {
  // Children are released one level at a time from a heap list, so that a deep tree does not
  // unwind as deep a chain of destructor calls. A child that another tree still shares only
  // loses this tree's share; the last share of a node takes its children onto the list first.
  std::vector<std::shared_ptr<OperatorNode>> pending;
  take_children(op, pending);
  while (!pending.empty()) {
    // The share is moved out and the slot popped first, because take_children appends to the same
    // list and may move its storage.
    std::shared_ptr<OperatorNode> c = std::move(pending.back());
    pending.pop_back();
    // A count of 1 means that `c` is the last share and its node dies at the end of this pass.
    // With its children already on the list, that node's own destructor finds nothing to release
    // and goes no deeper. In a chain of 100,000 single-input operators the list never holds more
    // than one entry.
    if (c.use_count() == 1) take_children(c->op, pending);
  }
}

// child_slots takes a mutable operator, but it only forms addresses, so nothing is changed through
// the cast. A null result can mean that the operator has no such slot or that the slot is empty,
// as for a NotYetImplemented without input.
std::array<const OperatorNode*, 2> OperatorNode::children() const noexcept {
  const auto slots = child_slots(const_cast<OperatorPlan&>(op));
  return {slots[0] ? slots[0]->get() : nullptr, slots[1] ? slots[1]->get() : nullptr};
}

// The encoder writes straight into `out`, so `out` must be declared first and is complete when
// walk returns.
Bytes encode(const OperatorNode& node) {
  Bytes out;
  Encoder e(out);
  walk(node.op, &node, [&](const OperatorPlan& op, const OperatorNode* n, int stage) {
    return e.part(op, n, stage);
  });
  return out;
}

// The plan's bytes are those of its root, which already end with the root's own cost, followed by
// the estimate for the whole plan. The second writer is opened over a buffer that is not empty and
// relies on adding to its end.
Bytes encode(const ExecutionPlan& plan) {
  Bytes out = encode(plan.root);
  core::Writer w(out);
  w.write_u64(plan.estimated_cost.bandwidth_bytes);
  w.write_u64(plan.estimated_cost.latency_ms);
  return out;
}

std::string debug_string(const OperatorNode& node) {
  std::string out;
  Printer p(out);
  walk(node.op, &node, [&](const OperatorPlan& op, const OperatorNode* n, int stage) {
    return p.part(op, n, stage);
  });
  return out;
}

// Passes a null node, so the operator itself is printed bare while the nodes below it still show
// their targets and costs.
std::string debug_string(const OperatorPlan& op) {
  std::string out;
  Printer p(out);
  walk(op, nullptr, [&](const OperatorPlan& o, const OperatorNode* n, int stage) {
    return p.part(o, n, stage);
  });
  return out;
}

// Only Field shows its path, quoted and in parentheses; the other kinds are just their name.
std::string debug_string(const JoinKeyMode& mode) {
  std::string out(kKeyModeNames[static_cast<std::size_t>(mode.kind)]);
  if (mode.kind == JoinKeyMode::Kind::Field) out += "(" + core::json::debug_quote(mode.path) + ")";
  return out;
}

std::string debug_string(const LineageEntry& e) {
  // The doubled braces are how fmt writes literal ones. An absent tip prints as None, a tip of 7
  // as Some(SeqNum(7)).
  return fmt::format("LineageEntry {{ origin: {}, depth: {}, tip_seq: {} }}", e.origin, e.depth,
                     e.tip_seq ? "Some(" + seq_text(*e.tip_seq) + ")" : std::string("None"));
}

}  // namespace vyx::query
