#pragma once

// Evaluation of the capacity documents against a capability fold: matchers compiled once per
// walk, bucket keys per entry, the bucketed aggregation and the capacity ranking. Both walks
// hold the fold's state read lock from the first entry to the last, so they see one state.

#include <boost/unordered/unordered_flat_map.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/semver.h"
#include "mesh/fold/capability_index.h"
#include "mesh/fold/capacity_query.h"

namespace vyx::mesh::fold {

// A Regex matcher: this system evaluates no regular expressions.
struct TagMatcherError {
  std::string pattern;
  std::string message() const;
  friend bool operator==(const TagMatcherError&, const TagMatcherError&) = default;
};

class CompiledMatcher {
 public:
  static std::expected<CompiledMatcher, TagMatcherError> compile(const TagMatcher& matcher);
  // True as soon as one tag passes; an empty list never does.
  bool matches_any(std::span<const std::string> tags) const;

 private:
  struct Range {
    TaxonomyAxis axis;
    std::string key;
    std::optional<core::Semver> min;
    std::optional<core::Semver> max;
  };
  struct Nothing {};
  std::variant<TagMatcher::Exact, TagMatcher::Prefix, TagMatcher::Axis, TagMatcher::AxisKey, Range,
               Nothing>
      form_;
};

// The axis reading of a tag text, exactly as Tag::parse reads it, without building the tag.
struct AxisView {
  TaxonomyAxis axis;
  std::string_view key;
  std::optional<std::string_view> value;  // absent for a tag without a value
};
std::optional<AxisView> axis_view(std::string_view text);

// "software.version" -> (Software, "version"); nothing without a dot or a known axis before it.
std::optional<std::pair<TaxonomyAxis, std::string_view>> split_axis_key(std::string_view text);
// The value of an axis tag with a value whose axis and key are these.
std::optional<std::string> axis_value_for(std::string_view tag, TaxonomyAxis axis, std::string_view key);
// An optional "+" and one or more ASCII digits that fit 64 bits.
std::optional<std::uint64_t> parse_unsigned_tag_value(std::string_view value);

std::vector<std::string> bucket_keys(const GroupBy& group_by, const CapabilityMembership& m,
                                     std::uint64_t publisher);

using AggregateRow = std::pair<std::string, std::uint64_t>;

// One value per bucket, rows by bucket in byte order. Every entry takes part, faulty ones too.
std::expected<std::vector<AggregateRow>, TagMatcherError> aggregate(
    const CapabilityFoldHandle& fold, const std::optional<TagMatcher>& matcher,
    const GroupBy& group_by, const Aggregation& aggregation);

struct CapacityRow {
  std::string bucket;
  std::uint64_t idle = 0;
  std::uint64_t busy = 0;
  std::uint64_t reserved = 0;
  std::uint64_t available = 0;  // saturating sum of the three
  std::optional<std::uint64_t> summed_capacity;
  friend bool operator==(const CapacityRow&, const CapacityRow&) = default;
};

using RttLookup = boost::unordered_flat_map<std::uint64_t, std::uint32_t>;

// Usable (non-faulty) entries per bucket by state, larger totals first, ties by bucket.
std::expected<std::vector<CapacityRow>, TagMatcherError> capacity_ranking(
    const CapabilityFoldHandle& fold, const CapacityQuery& query, const RttLookup& rtt_ms);

}  // namespace vyx::mesh::fold
