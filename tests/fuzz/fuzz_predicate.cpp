// The two capability readers that take bytes from peers: the predicate node list (JSON) and
// the capability set (compact form, or JSON after a '{'). A predicate that decodes stays
// within the reader's node, depth and text budgets, evaluates to one answer whichever way it is
// evaluated, and survives its own wire form; a set that decodes survives its compact and JSON
// forms.

#include <cstddef>
#include <cstdint>
#include <algorithm>
#include <cstdlib>
#include <type_traits>
#include <variant>
#include <string_view>
#include <vector>

#include "mesh/capability/capability_set.h"
#include "mesh/capability/predicate.h"
#include "mesh/capability/predicate_wire.h"

namespace {

using namespace vyx::mesh::capability;

void require(bool ok) {
  if (!ok) std::abort();
}

// A node with a little of everything the leaves look at: flags, both separators, numbers,
// versions, an opaque and a reserved tag, and metadata.
const CapabilitySet& fixture() {
  static const CapabilitySet set = [] {
    CapabilitySet s;
    s.add_tag("hardware.gpu")
        .add_tag("hardware.memory_gb=16")
        .add_tag("hardware.cpu_cores:8")
        .add_tag("software.os=linux")
        .add_tag("software.runtime.python=3.11.4")
        .add_tag("software.version:1.2.3-beta+7")
        .add_tag("devices.camera")
        .add_tag("gpu-node")
        .with_subnet_local_scope()
        .with_metadata("region", "eu-west")
        .with_metadata("max_batch", "32")
        .with_metadata("model", "llama-3");
    return s;
  }();
  return set;
}

struct Shape {
  std::size_t nodes = 0;
  std::size_t depth = 0;
  std::size_t text = 0;
};

std::size_t leaf_text(const Predicate& p) {
  return std::visit(
      [](const auto& x) -> std::size_t {
        std::size_t n = 0;
        if constexpr (requires { x.key.key.size(); }) {
          n += x.key.key.size();
        } else if constexpr (requires { x.key.size(); }) {
          n += x.key.size();
        }
        if constexpr (requires { x.value; }) n += x.value.size();
        if constexpr (requires { x.version; }) n += x.version.size();
        if constexpr (requires { x.prefix; }) n += x.prefix.size();
        if constexpr (requires { x.pattern; }) n += x.pattern.size();
        return n;
      },
      p.node());
}

// Counted over the rebuilt tree, shared sub-trees once per use, without recursion.
Shape shape_of(const Predicate& root) {
  Shape s;
  struct Item {
    const Predicate* p;
    std::size_t depth;
  };
  std::vector<Item> work{{&root, 1}};
  while (!work.empty()) {
    auto [p, depth] = work.back();
    work.pop_back();
    ++s.nodes;
    s.depth = std::max(s.depth, depth);
    if (p->is_leaf()) {
      s.text += leaf_text(*p);
    } else if (p->kind() == Predicate::Kind::Not) {
      work.push_back({&p->child(), depth + 1});
    } else {
      for (const Predicate& c : p->children()) work.push_back({&c, depth + 1});
    }
  }
  return s;
}

void check_predicate(std::string_view text) {
  auto wire = PredicateWire::deserialize(text);
  if (!wire) {
    require(wire.error().position().has_value());
    return;
  }
  // The reader refuses non-finite numbers, so the node list survives its JSON form exactly.
  auto reread = PredicateWire::deserialize(wire->to_json());
  require(reread.has_value() && *reread == *wire);

  auto p = wire->into_predicate();
  if (!p) {
    (void)p.error();
    return;
  }
  require(!wire->nodes.empty() && wire->nodes.size() <= PredicateWire::kMaxNodes);
  const Shape s = shape_of(*p);
  require(s.nodes <= PredicateWire::kMaxRebuiltNodes);
  require(s.depth <= PredicateWire::kMaxDepth);
  require(s.text <= PredicateWire::kMaxRebuiltTextBytes);

  const CapabilitySet& set = fixture();
  const std::vector<Tag> tags(set.tags.begin(), set.tags.end());
  const bool planned = p->evaluate(set);
  require(p->evaluate(tags, set.metadata) == planned);
  require(p->evaluate_unplanned(tags, set.metadata) == planned);
  auto [traced, trace] = p->evaluate_with_trace(tags, set.metadata);
  require(traced == planned && trace.result == planned);
  // The empty set: every leaf sees nothing, and the modes still agree.
  const Metadata none;
  require(p->evaluate({}, none) == p->evaluate_unplanned({}, none));

  (void)p->label();
  if (s.nodes <= 4096) (void)p->debug_string();

  // The flat form of the rebuilt tree rebuilds the same tree.
  auto back = p->to_wire().into_predicate();
  require(back.has_value() && *back == *p);
}

void check_set(vyx::ByteView bytes) {
  auto set = CapabilitySet::from_bytes(bytes);
  if (!set) return;
  auto compact = CapabilitySet::from_bytes(set->to_bytes_compact());
  require(compact.has_value() && *compact == *set);
  auto json = CapabilitySet::from_json(set->to_json());
  require(json.has_value() && *json == *set);
  require(CapabilitySet::from_bytes(vyx::as_bytes(set->to_json())) == set);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  check_predicate(std::string_view(reinterpret_cast<const char*>(data), size));
  check_set(vyx::ByteView(data, size));
  return 0;
}
