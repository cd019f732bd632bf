#pragma once

// The capacity documents: which capability entries take part (TagMatcher), which buckets they
// fall into (GroupBy), what is computed per bucket (Aggregation), and the capacity ranking's
// query (CapacityQuery). Only read, never written. The tagged unions name their variant in a
// member "kind" anywhere in the object, or as the first element of the positional array form.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/json_record.h"
#include "mesh/capability/tag.h"

namespace vyx::mesh::fold {

using capability::TaxonomyAxis;

struct TagMatcher {
  struct Exact { std::string value; friend bool operator==(const Exact&, const Exact&) = default; };
  struct Prefix { std::string value; friend bool operator==(const Prefix&, const Prefix&) = default; };
  struct Axis { TaxonomyAxis axis; friend bool operator==(const Axis&, const Axis&) = default; };
  struct AxisKey {
    TaxonomyAxis axis;
    std::string key;
    friend bool operator==(const AxisKey&, const AxisKey&) = default;
  };
  struct Regex { std::string pattern; friend bool operator==(const Regex&, const Regex&) = default; };
  struct VersionRange {
    std::string axis_key;  // split at its first dot when evaluated
    std::optional<std::string> min;
    std::optional<std::string> max;
    friend bool operator==(const VersionRange&, const VersionRange&) = default;
  };
  std::variant<Exact, Prefix, Axis, AxisKey, Regex, VersionRange> form;
  friend bool operator==(const TagMatcher&, const TagMatcher&) = default;
};

struct GroupBy {
  struct Class { friend bool operator==(const Class&, const Class&) = default; };
  struct State { friend bool operator==(const State&, const State&) = default; };
  struct Region { friend bool operator==(const Region&, const Region&) = default; };
  struct Publisher { friend bool operator==(const Publisher&, const Publisher&) = default; };
  struct TagStem { std::string prefix; friend bool operator==(const TagStem&, const TagStem&) = default; };
  struct TagValue {
    TaxonomyAxis axis;
    std::string key;
    friend bool operator==(const TagValue&, const TagValue&) = default;
  };
  std::variant<Class, State, Region, Publisher, TagStem, TagValue> form;
  friend bool operator==(const GroupBy&, const GroupBy&) = default;
};

struct Aggregation {
  struct Count { friend bool operator==(const Count&, const Count&) = default; };
  struct DistinctPublishers {
    friend bool operator==(const DistinctPublishers&, const DistinctPublishers&) = default;
  };
  struct DistinctValues {
    TaxonomyAxis axis;
    std::string key;
    friend bool operator==(const DistinctValues&, const DistinctValues&) = default;
  };
  struct SumNumericTag { std::string axis_key; friend bool operator==(const SumNumericTag&, const SumNumericTag&) = default; };
  struct MinNumericTag { std::string axis_key; friend bool operator==(const MinNumericTag&, const MinNumericTag&) = default; };
  struct MaxNumericTag { std::string axis_key; friend bool operator==(const MaxNumericTag&, const MaxNumericTag&) = default; };
  std::variant<Count, DistinctPublishers, DistinctValues, SumNumericTag, MinNumericTag, MaxNumericTag> form;
  friend bool operator==(const Aggregation&, const Aggregation&) = default;
};

struct CapacityQuery {
  std::optional<TagMatcher> matcher;  // absent: every entry
  GroupBy group_by;
  std::optional<std::uint32_t> max_rtt_ms;   // absent: no cut-off
  std::optional<std::string> sum_axis_key;   // absent: no sum
  std::uint64_t limit = 0;                   // 0: every row
  friend bool operator==(const CapacityQuery&, const CapacityQuery&) = default;
};

// Readers of parsed values, for documents that embed these.
core::json::Result<TagMatcher> read_tag_matcher(core::json::Value v);
core::json::Result<GroupBy> read_group_by(core::json::Value v);
core::json::Result<Aggregation> read_aggregation(core::json::Value v);
core::json::Result<CapacityQuery> read_capacity_query(core::json::Value v);

// Readers of one complete JSON text each; whitespace around the document is allowed.
core::json::Result<TagMatcher> parse_tag_matcher(std::string_view text);
core::json::Result<GroupBy> parse_group_by(std::string_view text);
core::json::Result<Aggregation> parse_aggregation(std::string_view text);
core::json::Result<CapacityQuery> parse_capacity_query(std::string_view text);

}  // namespace vyx::mesh::fold
