/*
 * Runs the aggregates over a set of rows: count, sum and average, minimum, maximum and percentile,
 * and distinct count. Each executor first refuses grouping by a field, then feeds the rows in one
 * pass into Groups, which keeps one state per group, and finally turns the states into result rows
 * in key order. The field aggregates extract the value before asking for the group, so a group in
 * which no row has a usable value yields no row at all. Without a group_by there is exactly one
 * result row, even for empty input.
 */
#include "compute/derira/aggregate.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <map>
#include <set>

#include "compute/derira/payload.h"
#include "compute/derira/row.h"

namespace vyx::derira {

namespace {

using Kind = AggregateValue::Kind;

// The group and the value travel in the encoded payload; the row's own origin and sequence are
// zero and do not identify the group.
ResultRow aggregate_row(const std::optional<GroupKey>& group, AggregateValue value) {
  return ResultRow{0, SeqNum{0}, encode_aggregate({group, value})};
}

// No group_by passes. This has to run before grouping, as group_key_for would label a field group
// by its origin.
std::expected<void, MeshError> check_group_by(const std::optional<JoinKeyMode>& group_by) {
  if (group_by && group_by->kind == JoinKeyMode::Kind::Field) {
    return std::unexpected(
        MeshError::planner("aggregate group_by must be origin, seq or origin and seq"));
  }
  return {};
}

// The groups of one aggregate, by group map key (empty without a group_by), in key order.
template <class State>
class Groups {
 public:
  // Only a reference is kept, so the group_by must outlive this object; the executors pass their
  // own parameter.
  explicit Groups(const std::optional<JoinKeyMode>& group_by) : group_by_(group_by) {}

  // The state of the row's group, created on first sight; null for a row without a key.
  State* of(const ResultRow& row) {
    // Stays empty without a group_by, which puts every row into the same entry.
    std::string key;
    std::optional<GroupKey> group;
    if (group_by_) {
      auto k = try_encode_join_key(row, *group_by_);
      if (!k) return nullptr;
      key = std::move(*k);
      group = group_key_for(*group_by_, row);
    }
    // A new state is value-initialized, so a counter starts at 0. Map nodes do not move, so the
    // returned pointer stays valid as other groups are added.
    auto [it, fresh] = groups_.try_emplace(std::move(key));
    if (fresh) it->second.first = group;
    return &it->second.second;
  }

  // Calls emit(group, state) per group in key order; without a group_by exactly once, with a
  // fresh state when no row came.
  template <class Emit>
  void each(Emit&& emit) {
    // Counting no rows gives a single 0 without a group_by, but no rows at all with one.
    if (!group_by_ && groups_.empty()) {
      State none{};
      emit(std::optional<GroupKey>{}, none);
      return;
    }
    // The state is passed as a mutable reference, which lets the percentile sort its values in
    // place.
    for (auto& [key, entry] : groups_) emit(entry.first, entry.second);
  }

 private:
  const std::optional<JoinKeyMode>& group_by_;
  std::map<std::string, std::pair<std::optional<GroupKey>, State>> groups_;
};

// Stays at the maximum instead of wrapping to 0.
std::uint64_t saturating_inc(std::uint64_t n) {
  return n == std::numeric_limits<std::uint64_t>::max() ? n : n + 1;
}

// IEEE-754 total order as an unsigned key: negative NaNs, -inf, ..., -0, +0, ..., +inf, NaNs.
std::uint64_t total_order_key(double v) {
  const auto bits = std::bit_cast<std::uint64_t>(v);
  // Negative values are inverted so that a larger magnitude sorts lower; others get the top bit
  // and land above them. -2.0 becomes 0x3FFF..., -1.0 becomes 0x400F... and 1.0 becomes 0xBFF0...,
  // in ascending order.
  return bits & (std::uint64_t{1} << 63) ? ~bits : bits | (std::uint64_t{1} << 63);
}

// May reorder `values`. Nothing comes back for an empty list, which the executor passes only when
// there is no group_by and no row had a number.
std::optional<double> reduce(std::vector<double>& values, const NumericReductionKind& kind) {
  if (values.empty()) return std::nullopt;
  switch (kind.kind) {
    case NumericReductionKind::Kind::Min: {
      double m = values[0];
      // fmin, like fmax below, passes over a NaN when the other operand is a number, so the result
      // is NaN only if all the values are.
      for (std::size_t i = 1; i < values.size(); ++i) m = std::fmin(m, values[i]);
      return m;
    }
    case NumericReductionKind::Kind::Max: {
      double m = values[0];
      for (std::size_t i = 1; i < values.size(); ++i) m = std::fmax(m, values[i]);
      return m;
    }
    case NumericReductionKind::Kind::Percentile: {
      const double p = std::fmin(1.0, std::fmax(0.0, kind.p));  // a NaN p reads as 0
      // Plain < is no valid sort order once a NaN is among the values. Under this order positive
      // NaNs come last, so a high percentile can return one where Max would not.
      std::stable_sort(values.begin(), values.end(), [](double a, double b) {
        return total_order_key(a) < total_order_key(b);
      });
      // Takes the element at the lower rank without interpolating: for 10, 20, 30, 40 and p = 0.5,
      // 3 * 0.5 = 1.5 gives index 1, so 20.
      const double at = std::floor(static_cast<double>(values.size() - 1) * p);
      const auto index = at >= 0 ? static_cast<std::size_t>(at) : std::size_t{0};
      // The min keeps the index in range should the conversion of the size to double round up.
      return values[std::min(index, values.size() - 1)];
    }
  }
  return std::nullopt;
}

}  // namespace

// The part of the key that the mode does not use is set to 0.
GroupKey group_key_for(const JoinKeyMode& group_by, const ResultRow& row) {
  switch (group_by.kind) {
    case JoinKeyMode::Kind::Seq: return {GroupKey::Kind::Seq, 0, row.seq.value};
    case JoinKeyMode::Kind::OriginSeq: return {GroupKey::Kind::OriginSeq, row.origin, row.seq.value};
    default: return {GroupKey::Kind::Origin, row.origin, 0};
  }
}

RowsOrError execute_aggregate_count(Rows rows, const std::optional<JoinKeyMode>& group_by) {
  if (auto ok = check_group_by(group_by); !ok) return std::unexpected(std::move(ok.error()));
  Groups<std::uint64_t> groups(group_by);
  for (const ResultRow& row : rows) {
    // Rows without a key for the group_by are left out of the count.
    if (std::uint64_t* n = groups.of(row)) *n = saturating_inc(*n);
  }
  Rows out;
  groups.each([&](const std::optional<GroupKey>& g, std::uint64_t n) {
    out.push_back(aggregate_row(g, AggregateValue::counted(Kind::Count, n)));
  });
  return out;
}

RowsOrError execute_aggregate_numeric(Rows rows, const std::optional<JoinKeyMode>& group_by,
                                      std::string_view field_path, NumericAggregateKind kind) {
  if (auto ok = check_group_by(group_by); !ok) return std::unexpected(std::move(ok.error()));
  struct Sum {
    double sum = 0.0;
    std::uint64_t count = 0;
  };
  Groups<Sum> groups(group_by);
  for (const ResultRow& row : rows) {
    // Looked up before the group, so a row without a number neither creates a group nor enters the
    // average's divisor.
    auto v = extract_numeric(row, field_path);
    if (!v) continue;
    if (Sum* s = groups.of(row)) {
      // Added in row order as doubles, so rounding can depend on that order, and one NaN makes the
      // group's sum NaN.
      s->sum += *v;
      s->count = saturating_inc(s->count);
    }
  }
  Rows out;
  groups.each([&](const std::optional<GroupKey>& g, const Sum& s) {
    if (kind == NumericAggregateKind::Sum) {
      out.push_back(aggregate_row(g, AggregateValue::numeric(Kind::Sum, s.sum)));
    } else {
      // Stays empty when no number was seen, avoiding 0 / 0; the sum of the same input is 0.
      // Values 2 and 4 give a sum of 6 and an average of 3.
      std::optional<double> avg;
      if (s.count > 0) avg = s.sum / static_cast<double>(s.count);
      out.push_back(aggregate_row(g, AggregateValue::numeric(Kind::Avg, avg)));
    }
  });
  return out;
}

RowsOrError execute_aggregate_reduction(Rows rows, const std::optional<JoinKeyMode>& group_by,
                                        std::string_view field_path, NumericReductionKind kind) {
  if (auto ok = check_group_by(group_by); !ok) return std::unexpected(std::move(ok.error()));
  // Holds each extracted number until the end, also for Min and Max, so memory grows with the
  // rows.
  Groups<std::vector<double>> groups(group_by);
  for (const ResultRow& row : rows) {
    auto v = extract_numeric(row, field_path);
    if (!v) continue;
    if (auto* values = groups.of(row)) values->push_back(*v);
  }
  const Kind value_kind = kind.kind == NumericReductionKind::Kind::Min   ? Kind::Min
                          : kind.kind == NumericReductionKind::Kind::Max ? Kind::Max
                                                                         : Kind::Percentile;
  Rows out;
  groups.each([&](const std::optional<GroupKey>& g, std::vector<double>& values) {
    out.push_back(aggregate_row(g, AggregateValue::numeric(value_kind, reduce(values, kind))));
  });
  return out;
}

RowsOrError execute_aggregate_distinct(Rows rows, const std::optional<JoinKeyMode>& group_by,
                                       std::string_view field_path) {
  if (auto ok = check_group_by(group_by); !ok) return std::unexpected(std::move(ok.error()));
  Groups<std::set<std::string>> groups(group_by);
  for (const ResultRow& row : rows) {
    // Values are compared as projected text: two that project to the same string count once, and
    // rows without a projection are skipped.
    auto text = extract_string_projection(row, field_path);
    if (!text) continue;
    if (auto* set = groups.of(row)) set->insert(std::move(*text));
  }
  Rows out;
  groups.each([&](const std::optional<GroupKey>& g, const std::set<std::string>& set) {
    out.push_back(aggregate_row(g, AggregateValue::counted(Kind::DistinctCount, set.size())));
  });
  return out;
}

}  // namespace vyx::derira
