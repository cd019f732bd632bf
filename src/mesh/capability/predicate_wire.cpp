/*
 * Turns predicate trees into a flat node list, where combinators name their children by index, and
 * back again, with JSON as the text form of the list. Going out, to_wire walks the tree so that
 * children get smaller indexes than their parent; to_json prints such a list, while
 * wire_json_within prints straight from the tree under a byte budget. Coming in, deserialize
 * settles only the JSON shape, and into_predicate then checks the list size and the root before
 * Rebuilder copies what the root reaches, holding it to the child-before-parent rule and to limits
 * on depth, nodes and text. Both directions rely on the node variant, Predicate::Kind and
 * kNodeVariants having the same order.
 */
#include "mesh/capability/predicate_wire.h"

#include <cmath>

#include "core/json_text.h"
#include "core/json_writer.h"
#include "mesh/capability/tag_json.h"

namespace vyx::mesh::capability {

namespace json = core::json;
using P = Predicate;

namespace {

// Joins several lambdas into one visitor for std::visit by inheriting all their call operators. A
// lambda naming the exact type wins over a const auto& one, so the generic one acts as the
// fallback.
template <class... F>
struct WireOverloads : F... {
  using F::operator()...;
};
// Lets the lambda types be deduced from the braces, since they cannot be written out.
template <class... F>
WireOverloads(F...) -> WireOverloads<F...>;

// Bytes of text a leaf owns; copies of shared leaves are charged against the text budget.
std::size_t leaf_text_bytes(const PredicateNodeWire& n) {
  // Only string bytes count: an Equals with a 3-byte key and a 5-byte value is charged 8, and
  // thresholds and the axis are free. The combinators own no text and fall through to the generic
  // lambda.
  return std::visit(
      WireOverloads{
          [](const P::Exists& x) { return x.key.key.size(); },
          [](const P::Equals& x) { return x.key.key.size() + x.value.size(); },
          [](const P::NumericAtLeast& x) { return x.key.key.size(); },
          [](const P::NumericAtMost& x) { return x.key.key.size(); },
          [](const P::NumericInRange& x) { return x.key.key.size(); },
          [](const P::SemverAtLeast& x) { return x.key.key.size() + x.version.size(); },
          [](const P::SemverAtMost& x) { return x.key.key.size() + x.version.size(); },
          [](const P::SemverCompatible& x) { return x.key.key.size() + x.version.size(); },
          [](const P::StringPrefix& x) { return x.key.key.size() + x.prefix.size(); },
          [](const P::StringMatches& x) { return x.key.key.size() + x.pattern.size(); },
          [](const P::MetadataExists& x) { return x.key.size(); },
          [](const P::MetadataEquals& x) { return x.key.size() + x.value.size(); },
          [](const P::MetadataMatches& x) { return x.key.size() + x.pattern.size(); },
          [](const P::MetadataNumericAtLeast& x) { return x.key.size(); },
          [](const auto&) { return std::size_t{0}; },
      },
      n);
}

// Rebuilding recurses once per level, which kMaxDepth bounds; the budgets bound what shared
// sub-trees may expand to.
class Rebuilder {
 public:
  // Borrows the nodes, so they must outlive the Rebuilder. The budgets run from construction on,
  // so one object serves one rebuild.
  Rebuilder(std::span<const PredicateNodeWire> nodes, std::size_t count)
      : nodes_(nodes), count_(count) {}

  // Returns a new tree for the node at index, with depth 1 for the node the rebuild starts at. A
  // node named by two parents is copied once for each, so the result never shares sub-trees. The
  // first error ends the whole rebuild and is passed up unchanged.
  std::expected<Predicate, PredicateWireError> build(std::uint32_t index, std::size_t depth) {
    // The second test keeps nodes_[index] in range even if the caller's count is larger than the
    // span; the error reports the caller's count.
    if (index >= count_ || index >= nodes_.size()) {
      return std::unexpected(PredicateWireError::child_out_of_bounds(index, count_));
    }
    // Depth starts at 1, so a tree of exactly kMaxDepth levels still passes. Testing before any
    // child is entered is what bounds the recursion.
    if (depth > PredicateWire::kMaxDepth) {
      return std::unexpected(PredicateWireError::too_deep(index, PredicateWire::kMaxDepth));
    }
    // Counts copies made, not distinct nodes. With a leaf at 0, And[0,0] at 1 and And[1,1] at 2,
    // three wire nodes cost 1 + 2 + 4 = 7; each further level of this shape about doubles the
    // total, so the list size alone would not bound the work.
    if (++built_ > PredicateWire::kMaxRebuiltNodes) return too_large();
    const PredicateNodeWire& node = nodes_[index];
    if (const auto* a = std::get_if<PredicateWire::AndNode>(&node)) {
      auto kids = build_children(index, a->children, depth);
      if (!kids) return std::unexpected(kids.error());
      return Predicate::all_of(std::move(*kids));
    }
    if (const auto* o = std::get_if<PredicateWire::OrNode>(&node)) {
      auto kids = build_children(index, o->children, depth);
      if (!kids) return std::unexpected(kids.error());
      return Predicate::any_of(std::move(*kids));
    }
    if (const auto* n = std::get_if<PredicateWire::NotNode>(&node)) {
      // A child must have a smaller index than its parent, so a Not at 3 may name 0 to 2 but not 3
      // or 5. Indexes then fall on every step down, which rules out endless recursion without a
      // visited set.
      if (n->child >= index) {
        return std::unexpected(PredicateWireError::cycle_detected(index, n->child));
      }
      auto kid = build(n->child, depth + 1);
      if (!kid) return kid;
      return Predicate::negate(std::move(*kid));
    }
    // Charged before the leaf is copied, so a leaf that goes over the budget is refused without
    // its text being duplicated.
    text_ += leaf_text_bytes(node);
    if (text_ > PredicateWire::kMaxRebuiltTextBytes) return too_large();
    return std::visit(
        [](const auto& leaf) -> Predicate {
          if constexpr (Predicate::kIsLeaf<std::decay_t<decltype(leaf)>>) {
            return Predicate(leaf);
          } else {
            return Predicate();  // not reached: combinators are handled above
          }
        },
        node);
  }

 private:
  // Rebuilds the children in written order, which the unplanned evaluation and the wire form
  // depend on. A child listed twice is built and charged twice. If one fails, those already built
  // are dropped with the local vector.
  std::expected<std::vector<Predicate>, PredicateWireError> build_children(
      std::uint32_t index, const std::vector<std::uint32_t>& children, std::size_t depth) {
    // The ordering rule is checked for every child before any is rebuilt.
    for (std::uint32_t c : children) {
      // For a node at 5 with children [0, 7], the 7 is refused here before the sub-tree at 0 is
      // built or charged to the budgets.
      if (c >= index) return std::unexpected(PredicateWireError::cycle_detected(index, c));
    }
    std::vector<Predicate> out;
    out.reserve(children.size());
    for (std::uint32_t c : children) {
      auto kid = build(c, depth + 1);
      if (!kid) return std::unexpected(kid.error());
      out.push_back(std::move(*kid));
    }
    return out;
  }

  // Both budgets share this error and it carries both limits, so it does not tell which of the two
  // was passed.
  static std::unexpected<PredicateWireError> too_large() {
    return std::unexpected(PredicateWireError::too_large(PredicateWire::kMaxRebuiltNodes,
                                                          PredicateWire::kMaxRebuiltTextBytes));
  }

  // A view of the caller's list; nothing is copied until a leaf is rebuilt.
  std::span<const PredicateNodeWire> nodes_;
  // The bound the caller gave for valid indexes, also quoted in out-of-bounds errors.
  std::size_t count_;
  // Copies started so far over the whole rebuild; it never goes down when a branch is finished.
  std::size_t built_ = 0;
  // Leaf text bytes charged so far, likewise summed over all branches.
  std::size_t text_ = 0;
};

}  // namespace

// Each call starts with fresh budgets at depth 1. Any index can serve as the start, and only nodes
// reachable from it are looked at. The list length is not held to kMaxNodes here; into_predicate
// does that.
std::expected<Predicate, PredicateWireError> rebuild_predicate(
    std::span<const PredicateNodeWire> nodes, std::size_t node_count, std::uint32_t index) {
  return Rebuilder(nodes, node_count).build(index, 1);
}

// Leaves the wire form untouched. The empty list is tested first so that it gets its own error
// instead of a root out of bounds.
std::expected<Predicate, PredicateWireError> PredicateWire::into_predicate() const& {
  if (nodes.empty()) return std::unexpected(PredicateWireError::empty());
  if (nodes.size() > kMaxNodes) {
    return std::unexpected(PredicateWireError::too_many_nodes(nodes.size(), kMaxNodes));
  }
  // The root need not be the last node, although to_wire puts it there. Nodes the root does not
  // reach count toward kMaxNodes but are otherwise not examined, so a bad one among them causes no
  // error.
  if (root_idx >= nodes.size()) {
    return std::unexpected(PredicateWireError::root_out_of_bounds(root_idx, nodes.size()));
  }
  return rebuild_predicate(nodes, nodes.size(), root_idx);
}

// For a wire form that is no longer needed: the cast selects the copying overload above, then the
// list is released whether or not the rebuild succeeded. The result owns copies of its leaves, so
// clearing the nodes does not affect it.
std::expected<Predicate, PredicateWireError> PredicateWire::into_predicate() && {
  auto result = static_cast<const PredicateWire&>(*this).into_predicate();
  nodes.clear();
  nodes.shrink_to_fit();
  return result;
}

// ---- flattening ----

PredicateWire Predicate::to_wire() const {
  // Post-order with explicit stacks: every child's sub-tree precedes its parent, the first
  // child's sub-tree comes first, and the root is written last.
  struct Work {
    // Visit writes a leaf or schedules a combinator's children; the Finish steps write the
    // combinator once the indexes of its children are known.
    enum class Step : std::uint8_t { Visit, FinishCombinator, FinishNot } step;
    const Predicate* node;
  };
  PredicateWire wire;
  std::vector<Work> work;
  work.reserve(8);
  // Wire positions of finished sub-trees whose parent is not written yet. For And(A, Not(B)) it
  // goes [0], [0,1], [0,2], [3]: A is node 0, B is 1, the Not is 2 with child 1, and the And is 3
  // with children [0,2].
  std::vector<std::uint32_t> indexes;
  work.push_back({Work::Step::Visit, this});
  while (!work.empty()) {
    // Copied before the pop, because the pushes below may reuse or reallocate the storage.
    const Work w = work.back();
    work.pop_back();
    const Predicate& p = *w.node;
    switch (w.step) {
      case Work::Step::Visit:
        if (p.is_leaf()) {
          std::visit(
              [&](const auto& leaf) {
                // The visitor is instantiated for And, Or and Not as well, which have no wire node
                // of the same type; the test drops the body for them.
                if constexpr (Predicate::kIsLeaf<std::decay_t<decltype(leaf)>>) {
                  wire.nodes.emplace_back(leaf);
                }
              },
              p.node());
          indexes.push_back(static_cast<std::uint32_t>(wire.nodes.size() - 1));
        } else if (p.kind() == Kind::Not) {
          // Pushed below the child's step, so it runs only after the child's whole sub-tree is
          // written.
          work.push_back({Work::Step::FinishNot, &p});
          work.push_back({Work::Step::Visit, &p.child()});
        } else {
          work.push_back({Work::Step::FinishCombinator, &p});
          const auto cs = p.children();
          // Pushed last to first, so the first child is popped first and its sub-tree is written
          // first.
          for (std::size_t i = cs.size(); i-- > 0;) work.push_back({Work::Step::Visit, &cs[i]});
        }
        break;
      case Work::Step::FinishCombinator: {
        const std::size_t n = p.children().size();
        // The top n entries belong to this node's children, already in written order. An empty And
        // or Or takes none and gets an empty list.
        std::vector<std::uint32_t> kids(indexes.end() - static_cast<std::ptrdiff_t>(n),
                                        indexes.end());
        indexes.resize(indexes.size() - n);
        if (p.kind() == Kind::And) {
          wire.nodes.emplace_back(PredicateWire::AndNode{std::move(kids)});
        } else {
          wire.nodes.emplace_back(PredicateWire::OrNode{std::move(kids)});
        }
        indexes.push_back(static_cast<std::uint32_t>(wire.nodes.size() - 1));
        break;
      }
      case Work::Step::FinishNot: {
        const std::uint32_t child = indexes.back();
        // The size before the append is the position the Not is about to take; it replaces the
        // child's entry in place.
        indexes.back() = static_cast<std::uint32_t>(wire.nodes.size());
        wire.nodes.emplace_back(PredicateWire::NotNode{child});
        break;
      }
    }
  }
  // Each finished sub-tree leaves exactly one entry, so the only one left is the root's.
  wire.root_idx = indexes.back();
  return wire;
}

// ---- JSON ----

namespace {

// The order is part of the contract: append_node and kind_name look up an entry by the variant
// index of a node, and read_predicate_node casts a position in this table to Predicate::Kind. A
// new kind must take the same place in all of them.
constexpr json::Variant kNodeVariants[] = {
    {"exists", "Exists"},
    {"equals", "Equals"},
    {"numeric_at_least", "NumericAtLeast"},
    {"numeric_at_most", "NumericAtMost"},
    {"numeric_in_range", "NumericInRange"},
    {"semver_at_least", "SemverAtLeast"},
    {"semver_at_most", "SemverAtMost"},
    {"semver_compatible", "SemverCompatible"},
    {"string_prefix", "StringPrefix"},
    {"string_matches", "StringMatches"},
    {"metadata_exists", "MetadataExists"},
    {"metadata_equals", "MetadataEquals"},
    {"metadata_matches", "MetadataMatches"},
    {"metadata_numeric_at_least", "MetadataNumericAtLeast"},
    {"and", "And"},
    {"or", "Or"},
    {"not", "Not"},
};
constexpr json::TaggedUnion kNodeUnion{"PredicateNodeWire", kNodeVariants};

// JSON has no literal for NaN or the infinities, so each of them becomes null and the text no
// longer tells which it was.
void append_number(std::string& out, double v) {
  if (std::isfinite(v)) {
    json::append_f64(out, v);
  } else {
    out += "null";
  }
}

// The leading comma means another member must already be in the object; append_node writes the
// kind first for this reason. The name goes out unescaped and must be a plain literal, while the
// value is escaped.
void append_text_member(std::string& out, std::string_view name, std::string_view value) {
  out += ",\"";
  out += name;
  out += "\":";
  json::append_json_string(out, value);
}

// Needs a member before it, just as append_text_member does.
void append_number_member(std::string& out, std::string_view name, double value) {
  out += ",\"";
  out += name;
  out += "\":";
  append_number(out, value);
}

// Writes [0,2] without blanks, and [] for no children.
void append_indexes(std::string& out, const std::vector<std::uint32_t>& indexes) {
  out += '[';
  for (std::size_t i = 0; i < indexes.size(); ++i) {
    if (i) out += ',';
    out += std::to_string(indexes[i]);
  }
  out += ']';
}

// Writes one node as an object with its kind first. Both to_json and wire_json_within go through
// here, which keeps their texts identical. The visitor has no generic fallback, so a node type
// without a lambda of its own does not compile.
void append_node(std::string& out, const PredicateNodeWire& node) {
  out += "{\"kind\":\"";
  out += kNodeVariants[node.index()].tag;
  out += '"';
  std::visit(WireOverloads{
                 [&](const P::Exists& x) { append_tag_key_member(out, x.key); },
                 [&](const P::Equals& x) {
                   append_tag_key_member(out, x.key);
                   append_text_member(out, "value", x.value);
                 },
                 [&](const P::NumericAtLeast& x) {
                   append_tag_key_member(out, x.key);
                   append_number_member(out, "threshold", x.threshold);
                 },
                 [&](const P::NumericAtMost& x) {
                   append_tag_key_member(out, x.key);
                   append_number_member(out, "threshold", x.threshold);
                 },
                 [&](const P::NumericInRange& x) {
                   append_tag_key_member(out, x.key);
                   append_number_member(out, "min", x.min);
                   append_number_member(out, "max", x.max);
                 },
                 [&](const P::SemverAtLeast& x) {
                   append_tag_key_member(out, x.key);
                   append_text_member(out, "version", x.version);
                 },
                 [&](const P::SemverAtMost& x) {
                   append_tag_key_member(out, x.key);
                   append_text_member(out, "version", x.version);
                 },
                 [&](const P::SemverCompatible& x) {
                   append_tag_key_member(out, x.key);
                   append_text_member(out, "version", x.version);
                 },
                 [&](const P::StringPrefix& x) {
                   append_tag_key_member(out, x.key);
                   append_text_member(out, "prefix", x.prefix);
                 },
                 [&](const P::StringMatches& x) {
                   append_tag_key_member(out, x.key);
                   append_text_member(out, "pattern", x.pattern);
                 },
                 [&](const P::MetadataExists& x) { append_text_member(out, "key", x.key); },
                 [&](const P::MetadataEquals& x) {
                   append_text_member(out, "key", x.key);
                   append_text_member(out, "value", x.value);
                 },
                 [&](const P::MetadataMatches& x) {
                   append_text_member(out, "key", x.key);
                   append_text_member(out, "pattern", x.pattern);
                 },
                 [&](const P::MetadataNumericAtLeast& x) {
                   append_text_member(out, "key", x.key);
                   append_number_member(out, "threshold", x.threshold);
                 },
                 [&](const PredicateWire::AndNode& x) {
                   out += ",\"children\":";
                   append_indexes(out, x.children);
                 },
                 [&](const PredicateWire::OrNode& x) {
                   out += ",\"children\":";
                   append_indexes(out, x.children);
                 },
                 [&](const PredicateWire::NotNode& x) {
                   out += ",\"child\":";
                   out += std::to_string(x.child);
                 },
             },
             node);
  out += '}';
}

// The required() calls of a case are chained without looking at their outcome, so this is where a
// missing or ill-typed field surfaces. The leaf may be half filled until then and is moved out
// only on success.
template <class T>
json::Result<PredicateNodeWire> finish(json::RecordReader& r, T& leaf) {
  if (auto done = r.finish(); !done) return std::unexpected(done.error());
  return PredicateNodeWire(std::move(leaf));
}

// Stops at the first element that is not a valid node; the nodes read before it are discarded.
json::Result<std::vector<PredicateNodeWire>> read_nodes(json::Value v) {
  if (!v.is_array()) return std::unexpected(json::invalid_type(v, "a sequence"));
  if (auto d = json::check_depth(v); !d) return std::unexpected(d.error());
  std::vector<PredicateNodeWire> out;
  out.reserve(v.size());
  for (json::Value e : v.elements()) {
    auto node = read_predicate_node(e);
    if (!node) return std::unexpected(node.error());
    out.push_back(std::move(*node));
  }
  return out;
}

}  // namespace

// Reads one node by its kind tag and then exactly the fields of that kind. Child indexes are taken
// as plain numbers: whether they exist and precede their parent is decided when the list is
// rebuilt.
json::Result<PredicateNodeWire> read_predicate_node(json::Value v) {
  auto tagged = json::read_tagged(v, kNodeUnion);
  if (!tagged) return std::unexpected(tagged.error());
  json::RecordReader r = tagged->fields();
  // The index is the tag's position in kNodeVariants: "equals" stands second, so it has index 1,
  // which is Kind::Equals.
  switch (static_cast<Predicate::Kind>(tagged->index())) {
    case Predicate::Kind::Exists: {
      P::Exists x;
      r.required("key", x.key, read_tag_key);
      return finish(r, x);
    }
    case Predicate::Kind::Equals: {
      P::Equals x;
      r.required("key", x.key, read_tag_key).required("value", x.value);
      return finish(r, x);
    }
    case Predicate::Kind::NumericAtLeast: {
      P::NumericAtLeast x;
      r.required("key", x.key, read_tag_key).required("threshold", x.threshold);
      return finish(r, x);
    }
    case Predicate::Kind::NumericAtMost: {
      P::NumericAtMost x;
      r.required("key", x.key, read_tag_key).required("threshold", x.threshold);
      return finish(r, x);
    }
    case Predicate::Kind::NumericInRange: {
      P::NumericInRange x;
      r.required("key", x.key, read_tag_key).required("min", x.min).required("max", x.max);
      return finish(r, x);
    }
    case Predicate::Kind::SemverAtLeast: {
      P::SemverAtLeast x;
      r.required("key", x.key, read_tag_key).required("version", x.version);
      return finish(r, x);
    }
    case Predicate::Kind::SemverAtMost: {
      P::SemverAtMost x;
      r.required("key", x.key, read_tag_key).required("version", x.version);
      return finish(r, x);
    }
    case Predicate::Kind::SemverCompatible: {
      P::SemverCompatible x;
      r.required("key", x.key, read_tag_key).required("version", x.version);
      return finish(r, x);
    }
    case Predicate::Kind::StringPrefix: {
      P::StringPrefix x;
      r.required("key", x.key, read_tag_key).required("prefix", x.prefix);
      return finish(r, x);
    }
    case Predicate::Kind::StringMatches: {
      P::StringMatches x;
      r.required("key", x.key, read_tag_key).required("pattern", x.pattern);
      return finish(r, x);
    }
    case Predicate::Kind::MetadataExists: {
      P::MetadataExists x;
      r.required("key", x.key);
      return finish(r, x);
    }
    case Predicate::Kind::MetadataEquals: {
      P::MetadataEquals x;
      r.required("key", x.key).required("value", x.value);
      return finish(r, x);
    }
    case Predicate::Kind::MetadataMatches: {
      P::MetadataMatches x;
      r.required("key", x.key).required("pattern", x.pattern);
      return finish(r, x);
    }
    case Predicate::Kind::MetadataNumericAtLeast: {
      P::MetadataNumericAtLeast x;
      r.required("key", x.key).required("threshold", x.threshold);
      return finish(r, x);
    }
    case Predicate::Kind::And: {
      PredicateWire::AndNode x;
      r.required("children", x.children);
      return finish(r, x);
    }
    case Predicate::Kind::Or: {
      PredicateWire::OrNode x;
      r.required("children", x.children);
      return finish(r, x);
    }
    case Predicate::Kind::Not: {
      PredicateWire::NotNode x;
      r.required("child", x.child);
      return finish(r, x);
    }
  }
  // Every case returns, so this is reached only by an index that matches no Kind.
  return std::unexpected(json::no_matching_variant("PredicateNodeWire", v));
}

// Gives the same text as to_wire() followed by to_json(), or nullopt if that is longer than
// max_bytes; a text of exactly max_bytes is returned. No node list is built, only the text and the
// two stacks.
std::optional<std::string> wire_json_within(const Predicate& predicate, std::size_t max_bytes) {
  // The walk of Predicate::to_wire, writing each node as it is appended; the text only grows,
  // so it stops as soon as it passes the budget, whatever the tree would expand to.
  struct Work {
    enum class Step : std::uint8_t { Visit, FinishCombinator, FinishNot } step;
    const Predicate* node;
  };
  std::string out = "{\"nodes\":[";
  // Nodes written so far, which is also the index the next one gets; it does the job of
  // wire.nodes.size() in to_wire.
  std::uint32_t count = 0;
  std::vector<Work> work;
  std::vector<std::uint32_t> indexes;
  // Writes a node, records its index and tells whether the text still fits. The test comes after
  // the write, so the text can exceed the budget by at most the node just added before the walk
  // ends.
  const auto append = [&](const PredicateNodeWire& node) {
    if (count) out += ',';
    append_node(out, node);
    indexes.push_back(count++);
    return out.size() <= max_bytes;
  };
  work.push_back({Work::Step::Visit, &predicate});
  while (!work.empty()) {
    const Work w = work.back();
    work.pop_back();
    const Predicate& p = *w.node;
    // Stays true for steps that only schedule work and write nothing.
    bool within = true;
    switch (w.step) {
      case Work::Step::Visit:
        if (p.is_leaf()) {
          std::visit(
              [&](const auto& leaf) {
                if constexpr (Predicate::kIsLeaf<std::decay_t<decltype(leaf)>>) {
                  within = append(PredicateNodeWire{leaf});
                }
              },
              p.node());
        } else if (p.kind() == Predicate::Kind::Not) {
          work.push_back({Work::Step::FinishNot, &p});
          work.push_back({Work::Step::Visit, &p.child()});
        } else {
          work.push_back({Work::Step::FinishCombinator, &p});
          const auto cs = p.children();
          for (std::size_t i = cs.size(); i-- > 0;) work.push_back({Work::Step::Visit, &cs[i]});
        }
        break;
      case Work::Step::FinishCombinator: {
        const std::size_t n = p.children().size();
        // Taken off the stack before append runs, since append pushes this node's own index on
        // top.
        std::vector<std::uint32_t> kids(indexes.end() - static_cast<std::ptrdiff_t>(n),
                                        indexes.end());
        indexes.resize(indexes.size() - n);
        within = p.kind() == Predicate::Kind::And
                     ? append(PredicateWire::AndNode{std::move(kids)})
                     : append(PredicateWire::OrNode{std::move(kids)});
        break;
      }
      case Work::Step::FinishNot: {
        // Popped first for the same reason: with [0,1] and count 2, the 1 is removed and append
        // pushes 2, leaving [0,2].
        const std::uint32_t child = indexes.back();
        indexes.pop_back();
        within = append(PredicateWire::NotNode{child});
        break;
      }
    }
    if (!within) return std::nullopt;
  }
  out += "],\"root_idx\":";
  out += std::to_string(indexes.back());
  out += '}';
  // The closing part has not been measured yet: for root 3 it adds 15 bytes, which can push a text
  // over the limit after its last node still fitted.
  if (out.size() > max_bytes) return std::nullopt;
  return out;
}

// Prints the list as it stands without validating it, so a list that into_predicate would refuse
// is still written; with no nodes and root 0 it gives {"nodes":[],"root_idx":0}.
std::string PredicateWire::to_json() const {
  std::string out = "{\"nodes\":[";
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    if (i) out += ',';
    append_node(out, nodes[i]);
  }
  out += "],\"root_idx\":";
  out += std::to_string(root_idx);
  out += '}';
  return out;
}

// Success means only that the text has the right shape. An empty list, a root out of range or a
// child that does not precede its parent still gets through and is reported by into_predicate.
json::Result<PredicateWire> PredicateWire::deserialize(std::string_view text) {
  return json::read_document(text, [](json::Value v) -> json::Result<PredicateWire> {
    PredicateWire wire;
    auto r = json::RecordReader::for_struct(v, "PredicateWire");
    r.required("nodes", wire.nodes, read_nodes).required("root_idx", wire.root_idx);
    if (auto done = r.finish(); !done) return std::unexpected(done.error());
    return wire;
  });
}

// The same word that JSON shows under "kind". It comes from the static table, so the view stays
// valid after the node is gone.
std::string_view kind_name(const PredicateNodeWire& node) noexcept {
  return kNodeVariants[node.index()].tag;
}

}  // namespace vyx::mesh::capability
