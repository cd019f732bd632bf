/*
 * Answers capacity questions over the capability fold: aggregate gives one number per bucket of
 * entries, and capacity_ranking counts entries by node state per bucket and ranks the buckets.
 * Both first compile the optional tag matcher, so an unsupported one fails before the fold is
 * read, then accumulate inside a read callback and sort afterwards, because the hash maps give no
 * stable order. Work is saved where the index already knows the answer: unmatched tag groupings
 * are counted from its tag map, and the ranking reads per-entry facts instead of parsing tags.
 * Views into entries or index texts are copied into owned strings before the callback ends. Counts
 * and sums saturate instead of wrapping.
 */
#include "mesh/fold/capacity.h"

#include <algorithm>
#include <limits>
#include <boost/container/small_vector.hpp>

#include <set>

#include <fmt/format.h>

#include "mesh/fold/hash.h"
#include "core/json_text.h"

namespace vyx::mesh::fold {

namespace {

// The test subtracts from the maximum instead of adding first, so it cannot itself overflow. With
// b = 3 and a two below the maximum, a exceeds max - 3 and the result is the maximum.
std::uint64_t add_sat(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max()
                                                          : a + b;
}

// The value of tags "axis.key=value" (or ':') for one axis and key, found by comparing the tag's
// head with "axis.key" once instead of parsing every tag: the same answer as axis_value_view,
// since axis names hold no '.' and keys read from tags hold neither '=' nor ':' (a key that
// does matches no tag).
class AxisValueKey {
 public:
  AxisValueKey(TaxonomyAxis axis, std::string_view key)
      : possible_(key.find_first_of("=:") == std::string_view::npos) {
    // The 16 is just room for the axis name and the dot; a longer name costs a reallocation,
    // nothing else.
    head_.reserve(16 + key.size());
    head_ += capability::to_text(axis);
    head_ += '.';
    head_ += key;
  }
  std::optional<std::string_view> value_of(std::string_view tag) const noexcept {
    const std::size_t n = head_.size();
    // The size test must come before tag[n] is read. Testing the separator next rejects most
    // longer keys cheaply: for the head "software.tool", "software.toolbox=x" has 'b' at n and
    // fails, while "software.tool:x" goes on to the full comparison.
    if (!possible_ || tag.size() <= n || (tag[n] != '=' && tag[n] != ':') || !tag.starts_with(head_)) {
      return std::nullopt;
    }
    // The view points into the caller's tag and may be empty: "axis.key=" has a value of no
    // characters, which differs from having none.
    return tag.substr(n + 1);
  }

 private:
  std::string head_;
  bool possible_;
};

std::optional<std::string_view> axis_value_view(std::string_view tag, TaxonomyAxis axis,
                                                std::string_view key) {
  auto v = axis_view(tag);
  // A tag without a separator has no value and is refused here even when its axis and key agree.
  if (!v || !v->value || v->axis != axis || v->key != key) return std::nullopt;
  return v->value;
}

}  // namespace

// Allocates nothing: the walks parse every tag of every entry they match or group by tags.
std::optional<AxisView> axis_view(std::string_view text) {
  // No reserved-prefix test is needed: every reserved prefix ends in ':' and holds no '.', so
  // the text before the first dot of a reserved tag is never an axis name.
  const std::size_t dot = text.find('.');
  if (dot == std::string_view::npos) return std::nullopt;
  const auto axis = capability::axis_from_text(text.substr(0, dot));
  if (!axis) return std::nullopt;
  const std::string_view rest = text.substr(dot + 1);
  for (std::size_t i = 0; i < rest.size(); ++i) {
    // The first separator of either kind ends the key, and later ones belong to the value:
    // "software.a:b=c" gives key "a" and value "b=c".
    if (rest[i] == '=' || rest[i] == ':') return AxisView{*axis, rest.substr(0, i), rest.substr(i + 1)};
  }
  // Without a separator the whole rest is the key and the value stays absent, so AxisKey can match
  // such a tag while a version range cannot.
  return AxisView{*axis, rest, std::nullopt};
}

std::string TagMatcherError::message() const {
  return "TagMatcher::Regex { pattern: " + core::json::debug_quote(pattern) +
         " }: regular-expression matching is not available; use one of the other matchers "
         "(Exact / Prefix / Axis / AxisKey / VersionRange)";
}

// Splits at the first dot, so "software.model.0.id" has the key "model.0.id". Unlike axis_view it
// does not look for a separator: an '=' stays in the key, which then matches no tag value. The key
// is a view into the text, which must outlive it.
std::optional<std::pair<TaxonomyAxis, std::string_view>> split_axis_key(std::string_view text) {
  const auto dot = text.find('.');
  if (dot == std::string_view::npos) return std::nullopt;
  auto axis = capability::axis_from_text(text.substr(0, dot));
  if (!axis) return std::nullopt;
  return std::pair{*axis, text.substr(dot + 1)};
}

std::optional<std::string> axis_value_for(std::string_view tag, TaxonomyAxis axis, std::string_view key) {
  auto v = axis_value_view(tag, axis, key);
  return v ? std::optional<std::string>(*v) : std::nullopt;
}

// Accepts decimal digits after at most one '+', so "+7" and "007" are both 7, while "", "+",
// "++7", "-1" and "7 " give nothing. A number above 64 bits also gives nothing instead of
// saturating.
std::optional<std::uint64_t> parse_unsigned_tag_value(std::string_view value) {
  if (value.starts_with('+')) value.remove_prefix(1);
  if (value.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (const char c : value) {
    if (c < '0' || c > '9') return std::nullopt;
    const std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    // Checks before multiplying that v * 10 + d still fits. The maximum ends in ...1615: with v =
    // 1844674407370955161, a last digit of 5 passes, and a 6 lowers the quotient by one and is
    // refused.
    if (v > (std::numeric_limits<std::uint64_t>::max() - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

// Does the work that depends on the matcher alone once, so that matches_any need not split the
// axis key or parse the bounds again for each tag. Regex is the one form that yields an error.
std::expected<CompiledMatcher, TagMatcherError> CompiledMatcher::compile(const TagMatcher& m) {
  CompiledMatcher c;
  if (const auto* r = std::get_if<TagMatcher::Regex>(&m.form)) {
    return std::unexpected(TagMatcherError{r->pattern});
  }
  if (const auto* v = std::get_if<TagMatcher::VersionRange>(&m.form)) {
    auto split = split_axis_key(v->axis_key);
    if (!split) {
      // A key without a known axis is no error: the matcher compiles to a form that matches no
      // tag, and the query returns no rows.
      c.form_ = Nothing{};
      return c;
    }
    Range range{split->first, std::string(split->second), {}, {}};
    auto bound = [](const std::optional<std::string>& text) -> std::optional<core::Semver> {
      if (!text) return std::nullopt;
      auto parsed = core::Semver::parse(*text);
      return parsed ? std::optional<core::Semver>(std::move(*parsed)) : std::nullopt;
    };
    range.min = bound(v->min);
    range.max = bound(v->max);
    c.form_ = std::move(range);
    return c;
  }
  // Regex and VersionRange have returned above; the compile-time test leaves the assignment out
  // for those two types. The other forms are copied as they are.
  std::visit(
      [&](const auto& f) {
        using F = std::decay_t<decltype(f)>;
        if constexpr (!std::is_same_v<F, TagMatcher::Regex> && !std::is_same_v<F, TagMatcher::VersionRange>) {
          c.form_ = f;
        }
      },
      m.form);
  return c;
}

// One matching tag is enough, and each tag is judged alone. An entry without tags never matches,
// not even an empty prefix.
bool CompiledMatcher::matches_any(std::span<const std::string> tags) const {
  return std::any_of(tags.begin(), tags.end(), [&](const std::string& t) {
    return std::visit(
        [&](const auto& f) -> bool {
          using F = std::decay_t<decltype(f)>;
          if constexpr (std::is_same_v<F, TagMatcher::Exact>) {
            return t == f.value;
          } else if constexpr (std::is_same_v<F, TagMatcher::Prefix>) {
            return t.starts_with(f.value);
          } else if constexpr (std::is_same_v<F, TagMatcher::Axis>) {
            auto tag = axis_view(t);
            return tag && tag->axis == f.axis;
          } else if constexpr (std::is_same_v<F, TagMatcher::AxisKey>) {
            auto tag = axis_view(t);
            return tag && tag->axis == f.axis && tag->key == f.key;
          } else if constexpr (std::is_same_v<F, Range>) {
            auto value = axis_value_view(t, f.axis, f.key);
            if (!value) return false;
            auto v = core::Semver::parse(*value);
            if (!v) return false;
            // Both ends are inclusive and an absent bound is open. With 1.2.0 to 2.0.0, a tag
            // value of 2.0.0 matches and 2.0.1 does not; with no bounds, any value that parses as
            // a version matches.
            return (!f.min || *v >= *f.min) && (!f.max || *v <= *f.max);
          } else {
            return false;
          }
        },
        form_);
  });
}

namespace {

// The TagStem bucket of one tag: "(present)" for the prefix itself, else the segment after
// "prefix." up to the next '.', ':' or '='.
std::optional<std::string_view> stem_key(std::string_view tag, std::string_view prefix) {
  // For the prefix "software.model", the tag "software.model" gives "(present)" and
  // "software.model.0.id=x" gives "0". "software.models.0" and "software.model=x" give nothing
  // because no dot follows the prefix, and "software.model." gives nothing because its segment is
  // empty.
  if (!tag.starts_with(prefix)) return std::nullopt;
  if (tag.size() == prefix.size()) return std::string_view("(present)");
  if (tag[prefix.size()] != '.') return std::nullopt;
  std::string_view rest = tag.substr(prefix.size() + 1);
  rest = rest.substr(0, rest.find_first_of(".:="));
  if (rest.empty()) return std::nullopt;
  return rest;
}

// Calls fn(key) for each bucket key of the entry, in ascending order for the tag groupings;
// single-key groupings allocate nothing. `tag_value` is the grouping's key for TagValue.
template <class F>
void for_each_bucket_key(const GroupBy& group_by, const AxisValueKey* tag_value, const CapabilityMembership& m,
                         std::uint64_t publisher, F&& fn) {
  // The views handed to fn may point into temporaries or into the entry's tags, so fn must copy
  // what it keeps. A TagValue grouping requires a non-null tag_value, which is dereferenced
  // without a test.
  std::visit(
      [&](const auto& g) {
        using G = std::decay_t<decltype(g)>;
        if constexpr (std::is_same_v<G, GroupBy::Class>) {
          // The formatted string is a temporary that lives until the end of this statement, long
          // enough for fn but no longer.
          fn(std::string_view(fmt::format("0x{:x}", m.membership_id)));
        } else if constexpr (std::is_same_v<G, GroupBy::State>) {
          fn(to_text(m.node_state));
        } else if constexpr (std::is_same_v<G, GroupBy::Region>) {
          fn(m.region ? std::string_view(*m.region) : std::string_view("(none)"));
        } else if constexpr (std::is_same_v<G, GroupBy::Publisher>) {
          fn(std::string_view(fmt::format("0x{:x}", publisher)));
        } else {
          boost::container::small_vector<std::string_view, 4> keys;
          for (const std::string& t : m.tags) {
            if constexpr (std::is_same_v<G, GroupBy::TagStem>) {
              if (auto k = stem_key(t, g.prefix)) keys.push_back(*k);
            } else {
              if (auto v = tag_value->value_of(t)) keys.push_back(*v);
            }
          }
          // unique removes neighbours only, so the sort has to come first. Without this step an
          // entry tagged both "axis.k=v" and "axis.k:v" would be counted twice in bucket v.
          std::sort(keys.begin(), keys.end());
          keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
          for (std::string_view k : keys) fn(k);
        }
      },
      group_by.form);
}

// The TagValue grouping's key, when the grouping is one.
std::optional<AxisValueKey> tag_value_key(const GroupBy& group_by) {
  if (const auto* g = std::get_if<GroupBy::TagValue>(&group_by.form)) return AxisValueKey(g->axis, g->key);
  return std::nullopt;
}

}  // namespace

// Copies the keys because the views end with the walk. The result is empty when a tag grouping
// finds no fitting tag in the entry.
std::vector<std::string> bucket_keys(const GroupBy& group_by, const CapabilityMembership& m,
                                     std::uint64_t publisher) {
  std::vector<std::string> out;
  const auto key = tag_value_key(group_by);
  for_each_bucket_key(group_by, key ? &*key : nullptr, m, publisher, [&](std::string_view k) { out.emplace_back(k); });
  return out;
}

namespace {

// Running totals of one bucket, from which the aggregation picks one at the end. min and max stay
// absent until a number is seen, so that a starting 0 cannot pass for the smallest value.
struct BucketAccum {
  std::uint64_t count = 0;
  boost::unordered_flat_set<std::uint64_t> publishers;
  boost::unordered_flat_set<std::string, SeededHash, std::equal_to<>> values;
  std::uint64_t sum = 0;
  std::optional<std::uint64_t> min;
  std::optional<std::uint64_t> max;
};

// summed_capacity stays absent unless a sum was asked for, which keeps "no sum" apart from a sum
// of 0. There is no counter for faulty entries because the ranking skips them.
struct CapacityAccum {
  std::optional<std::uint64_t> summed_capacity;
  std::uint64_t idle = 0;
  std::uint64_t busy = 0;
  std::uint64_t reserved = 0;
};

// An empty inner optional means no matcher was given and callers let every entry through; the
// outer error means the matcher cannot be used.
std::expected<std::optional<CompiledMatcher>, TagMatcherError> compile_optional(
    const std::optional<TagMatcher>& m) {
  if (!m) return std::optional<CompiledMatcher>{};
  auto c = CompiledMatcher::compile(*m);
  if (!c) return std::unexpected(c.error());
  return std::optional<CompiledMatcher>(std::move(*c));
}

}  // namespace

namespace {

// Buckets named by tags alone, counted by entries or publishers, over every entry: the index's
// tag map already lists, per distinct tag text, the entries that carry it, so the answer comes
// from the distinct tags instead of every tag of every entry. An entry whose tags name one
// bucket twice (two spellings of one value) still counts once. Nothing for other queries.
std::optional<std::vector<AggregateRow>> aggregate_by_tag_index(const CapabilityFoldHandle& fold,
                                                                const GroupBy& group_by,
                                                                const Aggregation& aggregation) {
  // Nothing is returned for the other aggregations because they need tag values, not just the
  // identity of the entries that carry a tag.
  const bool count = std::holds_alternative<Aggregation::Count>(aggregation.form);
  if (!count && !std::holds_alternative<Aggregation::DistinctPublishers>(aggregation.form)) return std::nullopt;
  const auto* stem = std::get_if<GroupBy::TagStem>(&group_by.form);
  const auto value_key = tag_value_key(group_by);
  if (stem == nullptr && !value_key) return std::nullopt;

  std::vector<AggregateRow> rows;
  fold.read_indexed([&](const auto&, const CapabilityIndexInner& index) {
    boost::unordered_flat_map<std::string_view, boost::container::small_vector<const CapabilityKeySet*, 2>,
                              SeededHash, std::equal_to<>>
        buckets;
    for (const auto& [tag, keys] : index.by_tag) {
      const auto name = stem != nullptr ? stem_key(tag, stem->prefix) : value_key->value_of(tag);
      // Different tags can share a bucket: under the stem "software.model", the tags
      // "software.model.0.id=x" and "software.model.0.name=y" both fall into "0". Their key sets
      // are collected first and united below.
      if (name && !keys.empty()) buckets[*name].push_back(&keys);
    }
    rows.reserve(buckets.size());
    for (const auto& [name, sets] : buckets) {
      std::uint64_t value = 0;
      // A key occurs once in a set, so the size of a lone set is already the count and nothing is
      // copied.
      if (sets.size() == 1 && count) {
        value = sets.front()->size();
      } else if (count) {
        CapabilityKeySet all;
        // Sets of one bucket may overlap, so their sizes cannot be added: sets of 3 and 2 keys
        // that share one key hold 4 entries, not 5.
        for (const CapabilityKeySet* k : sets) all.insert(k->begin(), k->end());
        value = all.size();
      } else {
        // Even a lone set has to be walked here, since one node can hold keys under several
        // membership ids and counts once.
        boost::unordered_flat_set<std::uint64_t> publishers;
        for (const CapabilityKeySet* k : sets) {
          for (const CapabilityKey& key : *k) publishers.insert(key.node_id);
        }
        value = publishers.size();
      }
      // The bucket names are views into the index's own tag texts, so they are copied into the
      // rows before the callback returns.
      rows.emplace_back(std::string(name), value);
    }
  });
  std::sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  return rows;
}

}  // namespace

// Takes the index shortcut when it applies, otherwise walks all entries and accumulates per
// bucket. Node state is not tested, so faulty entries count here, unlike in capacity_ranking.
std::expected<std::vector<AggregateRow>, TagMatcherError> aggregate(
    const CapabilityFoldHandle& fold, const std::optional<TagMatcher>& matcher,
    const GroupBy& group_by, const Aggregation& aggregation) {
  auto compiled = compile_optional(matcher);
  if (!compiled) return std::unexpected(compiled.error());
  if (!*compiled) {
    // The shortcut needs the absence of a matcher because a matcher may look at tags other than
    // the one that names the bucket. An empty row list is still an answer; only an absent one
    // leads to the walk.
    if (auto rows = aggregate_by_tag_index(fold, group_by, aggregation)) return std::move(*rows);
  }
  std::optional<AxisValueKey> distinct, numeric;
  if (const auto* d = std::get_if<Aggregation::DistinctValues>(&aggregation.form)) distinct.emplace(d->axis, d->key);
  std::visit(
      [&](const auto& a) {
        // Picks out the aggregation forms that have an axis_key member. If its text names no known
        // axis, numeric stays empty and the buckets still appear, with the value 0.
        if constexpr (requires { a.axis_key; }) {
          if (auto s = split_axis_key(a.axis_key)) numeric.emplace(s->first, s->second);
        }
      },
      aggregation.form);
  const bool publishers = std::holds_alternative<Aggregation::DistinctPublishers>(aggregation.form);
  const auto grouping_key = tag_value_key(group_by);

  boost::unordered_flat_map<std::string, BucketAccum, SeededHash, std::equal_to<>> buckets;
  fold.read([&](const auto& state) {
    for (const auto& [key, entry] : state.entries) {
      const CapabilityMembership& m = entry.payload;
      if (*compiled && !(*compiled)->matches_any(m.tags)) continue;
      for_each_bucket_key(group_by, grouping_key ? &*grouping_key : nullptr, m, entry.publisher, [&](std::string_view b) {
        // Looking up by view first means a string is built only for a new bucket. The reference
        // acc holds because nothing is inserted into buckets until this call ends; a later
        // insertion may move the elements of a flat map.
        auto it = buckets.find(b);
        if (it == buckets.end()) it = buckets.try_emplace(std::string(b)).first;
        BucketAccum& acc = it->second;
        acc.count = add_sat(acc.count, 1);
        if (publishers) acc.publishers.insert(entry.publisher);
        if (!distinct && !numeric) return;
        for (const std::string& t : m.tags) {
          if (distinct) {
            if (auto v = distinct->value_of(t)) acc.values.emplace(*v);
          }
          if (numeric) {
            auto v = numeric->value_of(t);
            auto n = v ? parse_unsigned_tag_value(*v) : std::nullopt;
            // A tag with another key or a value that is not an unsigned number is passed over
            // without dropping its entry. An entry with "software.slots=4" and "software.slots:x"
            // adds 4 and is still counted.
            if (!n) continue;
            acc.sum = add_sat(acc.sum, *n);
            acc.min = acc.min ? std::min(*acc.min, *n) : *n;
            acc.max = acc.max ? std::max(*acc.max, *n) : *n;
          }
        }
      });
    }
  });

  std::vector<AggregateRow> rows;
  rows.reserve(buckets.size());
  for (auto& [bucket, acc] : buckets) {
    const std::uint64_t value = std::visit(
        [&](const auto& a) -> std::uint64_t {
          using A = std::decay_t<decltype(a)>;
          if constexpr (std::is_same_v<A, Aggregation::Count>) return acc.count;
          else if constexpr (std::is_same_v<A, Aggregation::DistinctPublishers>) return acc.publishers.size();
          else if constexpr (std::is_same_v<A, Aggregation::DistinctValues>) return acc.values.size();
          else if constexpr (std::is_same_v<A, Aggregation::SumNumericTag>) return acc.sum;
          else if constexpr (std::is_same_v<A, Aggregation::MinNumericTag>) return acc.min.value_or(0);
          else return acc.max.value_or(0);
        },
        aggregation.form);
    rows.emplace_back(bucket, value);
  }
  std::sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  return rows;
}

// Collects state counts and an optional capacity sum per bucket, either in numbered slots or
// directly by name, then sorts and cuts the rows. The sum key is a view into the query, which must
// stay alive during the call.
std::expected<std::vector<CapacityRow>, TagMatcherError> capacity_ranking(
    const CapabilityFoldHandle& fold, const CapacityQuery& query, const RttLookup& rtt_ms) {
  auto compiled = compile_optional(query.matcher);
  if (!compiled) return std::unexpected(compiled.error());
  std::optional<std::pair<TaxonomyAxis, std::string_view>> sum;
  if (query.sum_axis_key) sum = split_axis_key(*query.sum_axis_key);

  boost::unordered_flat_map<std::string, CapacityAccum, SeededHash, std::equal_to<>> buckets;
  auto merge = [&](std::string_view bucket, const CapacityAccum& from) {
    auto it = buckets.find(bucket);
    if (it == buckets.end()) it = buckets.try_emplace(std::string(bucket)).first;
    CapacityAccum& acc = it->second;
    acc.idle = add_sat(acc.idle, from.idle);
    acc.busy = add_sat(acc.busy, from.busy);
    acc.reserved = add_sat(acc.reserved, from.reserved);
    // Taking over a sum only when the source has one keeps the result absent when no sum was asked
    // for.
    if (from.summed_capacity) acc.summed_capacity = add_sat(acc.summed_capacity.value_or(0), *from.summed_capacity);
  };
  // The walk reads each entry's facts from the index (its state, region and numeric sums), and
  // the entry itself only for a tag matcher or a grouping by tags. Grouped by region or state it
  // adds into one slot per region id or state, named and merged by text afterwards.
  const bool by_region = std::holds_alternative<GroupBy::Region>(query.group_by.form);
  const bool by_state = std::holds_alternative<GroupBy::State>(query.group_by.form);
  const auto grouping_key = tag_value_key(query.group_by);
  fold.read_indexed([&](const auto& state, const CapabilityIndexInner& index) {
    std::optional<std::uint32_t> sum_id;
    // No id means that no live entry carries this key. The sum was still asked for, so buckets
    // then report 0 instead of an absent sum; that is why sum and sum_id are tested separately
    // below.
    if (sum) sum_id = index.numeric_keys.find(numeric_axis_text(sum->first, sum->second));
    // Region ids start at 1 and slot 0 takes entries without a region, hence max_id() + 1. For
    // states, 256 slots cover every index the 8-bit cast below can produce. Other groupings leave
    // slots empty, which the next line uses as its test.
    std::vector<CapacityAccum> slots(by_region ? index.regions.max_id() + 1 : by_state ? 256 : 0);
    const bool needs_entry = *compiled || slots.empty();
    for (const auto& [key, facts] : index.facts) {
      if (facts.node_state == NodeState::Faulty) continue;
      const CapabilityEntry* entry = nullptr;
      if (needs_entry) {
        auto it = state.entries.find(key);
        if (it == state.entries.end()) continue;
        entry = &it->second;
      }
      if (*compiled && !(*compiled)->matches_any(entry->payload.tags)) continue;
      // Every entry's publisher is its key's node.
      if (query.max_rtt_ms) {
        auto it = rtt_ms.find(key.node_id);
        // With a limit set, a node of unknown round-trip time is left out; one exactly at the
        // limit stays.
        if (it == rtt_ms.end() || it->second > *query.max_rtt_ms) continue;
      }
      std::uint64_t entry_sum = 0;
      if (sum_id) {
        for (const auto& [id, value] : facts.numeric) {
          // The facts hold one entry per key with its values already summed, so assigning is
          // enough: tags with 4 and 2 under one key appear as a single 6.
          if (id == *sum_id) entry_sum = value;
        }
      }
      auto add = [&](CapacityAccum& acc) {
        // Faulty entries were skipped above, so whatever is neither idle nor busy counts as
        // reserved.
        std::uint64_t& slot = facts.node_state == NodeState::Idle   ? acc.idle
                              : facts.node_state == NodeState::Busy ? acc.busy
                                                                    : acc.reserved;
        slot = add_sat(slot, 1);
        // Tests sum, not entry_sum, so that an entry without the key still turns an absent total
        // into 0.
        if (sum) acc.summed_capacity = add_sat(acc.summed_capacity.value_or(0), entry_sum);
      };
      if (by_region) {
        add(slots[facts.region]);
      } else if (by_state) {
        add(slots[static_cast<std::uint8_t>(facts.node_state)]);
      } else {
        // An entry with no bucket key falls into no bucket; its sum is then never used.
        CapacityAccum one;
        add(one);
        // entry is set here: without slots needs_entry is true, and a failed lookup has already
        // moved on to the next key.
        for_each_bucket_key(query.group_by, grouping_key ? &*grouping_key : nullptr, entry->payload, key.node_id,
                            [&](std::string_view b) { merge(b, one); });
      }
    }
    for (std::size_t i = 0; i < slots.size(); ++i) {
      const CapacityAccum& acc = slots[i];
      // Every entry added to a slot raises one of the three counts, so all zeros means an unused
      // slot. This drops region ids that are free for reuse and slot numbers that no entry's state
      // had, before either is turned into text.
      if (acc.idle == 0 && acc.busy == 0 && acc.reserved == 0) continue;
      if (by_state) {
        merge(to_text(static_cast<NodeState>(i)), acc);
      } else {
        merge(i == 0 ? std::string_view("(none)") : std::string_view(index.regions.text(static_cast<std::uint32_t>(i))), acc);
      }
    }
  });

  std::vector<CapacityRow> rows;
  rows.reserve(buckets.size());
  for (auto& [bucket, acc] : buckets) {
    rows.push_back({bucket, acc.idle, acc.busy, acc.reserved,
                    add_sat(add_sat(acc.idle, acc.busy), acc.reserved), acc.summed_capacity});
  }
  // Bucket names are unique in the map, so breaking ties by name fixes the order completely and
  // repeated queries over the same state rank alike.
  std::stable_sort(rows.begin(), rows.end(), [](const CapacityRow& a, const CapacityRow& b) {
    if (a.available != b.available) return a.available > b.available;
    return a.bucket < b.bucket;
  });
  // The cut has to follow the sort so that the highest-ranked rows remain; a limit of 0 keeps them
  // all.
  if (query.limit != 0 && rows.size() > query.limit) rows.resize(query.limit);
  return rows;
}

}  // namespace vyx::mesh::fold
