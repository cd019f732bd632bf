#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "mesh/capability/capability_set.h"
#include "mesh/capability/tag.h"

namespace vyx::mesh::capability {

struct PredicateWire;

// One evaluated clause of a traced evaluation: its label, its result and the traces of the
// children that were evaluated, in evaluation order (children skipped by a short circuit do
// not appear). Destruction and copying walk the tree without recursion, so traces of any
// depth are safe to drop.
struct ClauseTrace {
  std::string label;
  bool result = false;
  std::vector<ClauseTrace> children;

  ClauseTrace() = default;
  ClauseTrace(std::string label, bool result) : label(std::move(label)), result(result) {}
  ClauseTrace(const ClauseTrace& other);
  ClauseTrace& operator=(const ClauseTrace& other);
  ClauseTrace(ClauseTrace&&) noexcept = default;
  ClauseTrace& operator=(ClauseTrace&&) noexcept = default;
  ~ClauseTrace();

  friend bool operator==(const ClauseTrace& a, const ClauseTrace& b);
};

// A boolean expression over one node's tags and string metadata: 14 leaf kinds and the
// combinators And, Or and Not. Evaluation is pure and never fails: a value that is not a
// number or not a version simply does not match.
//
// Tag leaves see only KeyValue tags whose axis and key equal the leaf's TagKey byte for byte
// (Exists also sees the Flag tag of that key); the separator does not matter and any one
// matching tag makes the leaf true. Text comparisons are exact bytes.
//
// Trees are immutable once built; each node keeps its static cost, so planning a combinator
// is linear in its children. Evaluation, copying, comparison, rendering and destruction use
// explicit stacks, never the call stack, so a tree of any depth is safe to handle.
class Predicate {
 public:
  struct Exists {
    TagKey key;
    friend bool operator==(const Exists&, const Exists&) = default;
  };
  struct Equals {
    TagKey key;
    std::string value;
    friend bool operator==(const Equals&, const Equals&) = default;
  };
  struct NumericAtLeast {
    TagKey key;
    double threshold = 0;
    friend bool operator==(const NumericAtLeast&, const NumericAtLeast&) = default;
  };
  struct NumericAtMost {
    TagKey key;
    double threshold = 0;
    friend bool operator==(const NumericAtMost&, const NumericAtMost&) = default;
  };
  struct NumericInRange {
    TagKey key;
    double min = 0;
    double max = 0;
    friend bool operator==(const NumericInRange&, const NumericInRange&) = default;
  };
  struct SemverAtLeast {
    TagKey key;
    std::string version;
    friend bool operator==(const SemverAtLeast&, const SemverAtLeast&) = default;
  };
  struct SemverAtMost {
    TagKey key;
    std::string version;
    friend bool operator==(const SemverAtMost&, const SemverAtMost&) = default;
  };
  struct SemverCompatible {
    TagKey key;
    std::string version;
    friend bool operator==(const SemverCompatible&, const SemverCompatible&) = default;
  };
  struct StringPrefix {
    TagKey key;
    std::string prefix;
    friend bool operator==(const StringPrefix&, const StringPrefix&) = default;
  };
  struct StringMatches {
    TagKey key;
    std::string pattern;
    friend bool operator==(const StringMatches&, const StringMatches&) = default;
  };
  struct MetadataExists {
    std::string key;
    friend bool operator==(const MetadataExists&, const MetadataExists&) = default;
  };
  struct MetadataEquals {
    std::string key;
    std::string value;
    friend bool operator==(const MetadataEquals&, const MetadataEquals&) = default;
  };
  struct MetadataMatches {
    std::string key;
    std::string pattern;
    friend bool operator==(const MetadataMatches&, const MetadataMatches&) = default;
  };
  struct MetadataNumericAtLeast {
    std::string key;
    double threshold = 0;
    friend bool operator==(const MetadataNumericAtLeast&,
                           const MetadataNumericAtLeast&) = default;
  };
  struct And { std::vector<Predicate> children; };
  struct Or { std::vector<Predicate> children; };
  struct Not { std::unique_ptr<Predicate> child; };

  // The variant order is the kind order of the wire form.
  using Node = std::variant<Exists, Equals, NumericAtLeast, NumericAtMost, NumericInRange,
                            SemverAtLeast, SemverAtMost, SemverCompatible, StringPrefix,
                            StringMatches, MetadataExists, MetadataEquals, MetadataMatches,
                            MetadataNumericAtLeast, And, Or, Not>;
  enum class Kind : std::uint8_t {
    Exists, Equals, NumericAtLeast, NumericAtMost, NumericInRange, SemverAtLeast, SemverAtMost,
    SemverCompatible, StringPrefix, StringMatches, MetadataExists, MetadataEquals,
    MetadataMatches, MetadataNumericAtLeast, And, Or, Not,
  };

  template <class T>
  static constexpr bool kIsLeaf =
      std::is_same_v<T, Exists> || std::is_same_v<T, Equals> ||
      std::is_same_v<T, NumericAtLeast> || std::is_same_v<T, NumericAtMost> ||
      std::is_same_v<T, NumericInRange> || std::is_same_v<T, SemverAtLeast> ||
      std::is_same_v<T, SemverAtMost> || std::is_same_v<T, SemverCompatible> ||
      std::is_same_v<T, StringPrefix> || std::is_same_v<T, StringMatches> ||
      std::is_same_v<T, MetadataExists> || std::is_same_v<T, MetadataEquals> ||
      std::is_same_v<T, MetadataMatches> || std::is_same_v<T, MetadataNumericAtLeast>;

  // The empty And: always true.
  Predicate() = default;
  template <class T>
    requires kIsLeaf<std::decay_t<T>>
  Predicate(T&& leaf) : node_(std::forward<T>(leaf)), cost_(leaf_cost(node_.index())) {}

  static Predicate all_of(std::vector<Predicate> children);
  static Predicate any_of(std::vector<Predicate> children);
  static Predicate negate(Predicate child);

  Predicate(const Predicate& other);
  Predicate& operator=(const Predicate& other);
  Predicate(Predicate&&) noexcept = default;
  Predicate& operator=(Predicate&&) noexcept = default;
  ~Predicate();

  Kind kind() const noexcept { return static_cast<Kind>(node_.index()); }
  bool is_leaf() const noexcept { return node_.index() < 14; }
  const Node& node() const noexcept { return node_; }
  // And and Or: the children in written order; empty for every other kind.
  std::span<const Predicate> children() const noexcept;
  // Not: the one child.
  const Predicate& child() const noexcept { return *std::get<Not>(node_).child; }

  // Exists 20, Equals 21, numeric 30, versions 60, StringPrefix 40, StringMatches 50,
  // MetadataExists 10, MetadataEquals 11, MetadataMatches 45, MetadataNumericAtLeast 25;
  // And and Or sum their children (saturating at 2^32 - 1), Not is its child's cost.
  std::uint32_t static_cost() const noexcept { return cost_; }

  // Planned: the children of every And and Or run cheapest first (ties in written order) and
  // stop at the first deciding child. Leaves allocate nothing; combinators of up to eight
  // children order them in place.
  bool evaluate(std::span<const Tag> tags, const Metadata& metadata) const;
  bool evaluate(const CapabilitySet& set) const;
  // Children in written order with the same short circuit; always the same result.
  bool evaluate_unplanned(std::span<const Tag> tags, const Metadata& metadata) const;
  // Planned, recording every evaluated clause; the boolean equals the root trace's result.
  std::pair<bool, ClauseTrace> evaluate_with_trace(std::span<const Tag> tags,
                                                   const Metadata& metadata) const;
  // A leaf on its own; combinators are routed by the three modes above.
  bool evaluate_leaf(std::span<const Tag> tags, const Metadata& metadata) const;

  // The clause label of traces: "Exists(hardware.gpu)", "NumericAtLeast(hardware.memory_gb >=
  // 16)", "StringPrefix(software.os starts with \"lin\")", "And(2 clauses)", "Not", ...
  std::string label() const;
  // Exists { key: TagKey { axis: Hardware, key: "gpu" } }, And([..., ...]), Not(...); numbers
  // always show a fraction or an exponent (8.0, 1e16, 1e-5).
  std::string debug_string() const;

  // The flat wire form (predicate_wire.h): post-order, first child first, root last.
  PredicateWire to_wire() const;

  friend bool operator==(const Predicate& a, const Predicate& b);

 private:
  static std::uint32_t leaf_cost(std::size_t index) noexcept;
  bool has_children() const noexcept;

  Node node_{And{}};
  std::uint32_t cost_ = 0;
};

// The predicate language's own lax version reading, for its three version leaves only: cut
// at the first '+' or '-', split on '.', trim blanks around each part; one to three parts of
// decimal digits that fit in 64 bits, missing minor and patch reading as 0. "1" is 1.0.0,
// "1.2.3-beta+7" is 1.2.3; "1.", "1.2.3.4", "V1.2" and "" are not versions. Strict SemVer 2.0.0
// (core/semver.h) is a different rule used elsewhere.
std::optional<std::array<std::uint64_t, 3>> parse_semver(std::string_view text) noexcept;

// A decimal floating-point number as the numeric leaves read it: optional sign, digits with
// an optional fraction (".5" and "5." too), optional exponent, or inf, infinity and nan in
// any letter case. No blanks, digit separators or hexadecimal.
std::optional<double> parse_number(std::string_view text) noexcept;

// Whether `value` holds `pattern` as a contiguous run of bytes (the empty pattern is in every
// value), in time linear in value.size() whatever the pattern: patterns come from remote
// queries and may be as long as the value. Allocates nothing.
bool contains_text(std::string_view value, std::string_view pattern) noexcept;

// Numbers as the labels print them: the shortest text that reads back to the same value,
// never in exponent form, without a fraction when whole ("8", "0.5", "1e-7" as "0.0000001",
// "NaN", "inf").
std::string format_plain(double v);
// Numbers as debug renderings print them: always with a fraction or an exponent ("8.0", "0.5",
// "1e16", "1e-5"), exponent form below 1e-4 and from 1e16 on, zero as "0.0".
std::string format_debug(double v);

}  // namespace vyx::mesh::capability
