/*
 * Folds rows into per-group states and closes each state into one result row. A factory checks the
 * group_by and pairs a state type with two lambdas, one that folds a row in and one that turns the
 * state into a value; GroupedAggregator runs them over a Groups map. Rows go in through add, and
 * finish then walks the map in key order. The execute functions drive this loop over a whole row
 * set, while make_aggregator hands the aggregator to a caller that feeds the rows itself.
 */
#include "query/aggregate.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <map>
#include <set>

#include "query/payload.h"
#include "query/row.h"

namespace vyx::query {

namespace {

using Kind = AggregateValue::Kind;

// The row's own origin and seq are fixed at 0, so the group can be read only from the encoded
// payload.
ResultRow aggregate_row(const std::optional<GroupKey>& group, AggregateValue value) {
  return ResultRow{0, SeqNum{0}, encode_aggregate({group, value})};
}

// Must run before any key is built: group_key_for has no case for Field and would group such rows
// by origin.
std::expected<void, MeshError> check_group_by(const std::optional<JoinKeyMode>& group_by) {
  if (group_by && group_by->kind == JoinKeyMode::Kind::Field) {
    return std::unexpected(
        MeshError::planner("aggregate group_by must be origin, seq or origin and seq"));
  }
  return {};
}

// The part of the key that the mode does not use is set to 0, so rows that differ only in that
// part fall into one group.
GroupKey group_key_for(const JoinKeyMode& group_by, std::uint64_t origin, SeqNum seq) {
  switch (group_by.kind) {
    case JoinKeyMode::Kind::Seq: return {GroupKey::Kind::Seq, 0, seq.value};
    case JoinKeyMode::Kind::OriginSeq: return {GroupKey::Kind::OriginSeq, origin, seq.value};
    default: return {GroupKey::Kind::Origin, origin, 0};
  }
}

// A group's place among the groups: its key bytes (the group_by's 8 or 16 little-endian bytes)
// as two integers that order as those bytes do, the first 8 bytes in the first.
using GroupOrder = std::pair<std::uint64_t, std::uint64_t>;

GroupOrder group_order(const GroupKey& g) {
  // Swapping the bytes makes an integer compare act like a byte compare of the little-endian form:
  // 1 becomes 0x0100000000000000 and 256 becomes 0x0001000000000000, so 256 sorts first.
  const auto be = [](std::uint64_t v) { return std::byteswap(v); };  // LE bytes, compared high first
  switch (g.kind) {
    case GroupKey::Kind::Seq: return {be(g.seq), 0};
    case GroupKey::Kind::OriginSeq: return {be(g.origin), be(g.seq)};
    default: return {be(g.origin), 0};
  }
}

// The groups of one aggregate (a single one without a group_by), in key byte order.
template <class State>
class Groups {
 public:
  explicit Groups(const std::optional<JoinKeyMode>& group_by) : group_by_(group_by) {}

  // The state of the row's group, created on first sight. Rows of one group tend to come
  // together, so the last group found is tried first.
  State& of(const RowFields& row) {
    // Stays empty without a group_by; every row then shares the order {0, 0}. That cannot clash
    // with a real key of the same order, since one Groups object has either a group_by or none for
    // its whole life.
    std::optional<GroupKey> group;
    if (group_by_) group = group_key_for(*group_by_, row.origin(), row.seq());
    const GroupOrder order = group ? group_order(*group) : GroupOrder{};
    if (last_ == groups_.end() || last_->first != order) {
      // A new entry's state is value-initialised, so a count starts at 0 and the containers start
      // empty.
      auto [it, fresh] = groups_.try_emplace(order);
      if (fresh) it->second.first = group;
      last_ = it;
    }
    return last_->second.second;
  }

  // Calls emit(group, state) per group in key order; without a group_by exactly once, with a
  // fresh state when no row came.
  template <class Emit>
  void each(Emit&& emit) {
    // With a group_by and no rows nothing is emitted, so the result is empty. Without one, a count
    // over no rows still gives a row with 0.
    if (!group_by_ && groups_.empty()) {
      State none{};
      emit(std::optional<GroupKey>{}, none);
      return;
    }
    for (auto& [order, entry] : groups_) emit(entry.first, entry.second);
  }

 private:
  std::optional<JoinKeyMode> group_by_;
  using Map = std::map<GroupOrder, std::pair<std::optional<GroupKey>, State>>;
  Map groups_;
  // Declared after groups_ because its initialiser reads that map. Map inserts leave iterators
  // valid, so it survives new groups, but a copied Groups would hold an iterator into the source's
  // map.
  typename Map::iterator last_ = groups_.end();
};

std::uint64_t saturating_inc(std::uint64_t n) {
  return n == std::numeric_limits<std::uint64_t>::max() ? n : n + 1;
}

// IEEE-754 total order as an unsigned key: negative NaNs, -inf, ..., -0, +0, ..., +inf, NaNs.
std::uint64_t total_order_key(double v) {
  const auto bits = std::bit_cast<std::uint64_t>(v);
  // A negative value has all its bits flipped, so a larger magnitude gives a smaller key; a
  // positive one only gains the top bit. So -0 maps to 0x7FFFFFFFFFFFFFFF and +0 to
  // 0x8000000000000000, right next to each other.
  return bits & (std::uint64_t{1} << 63) ? ~bits : bits | (std::uint64_t{1} << 63);
}

// Reorders `values` in place for a percentile. An empty input has no value, which is how a
// reduction without a group_by answers when no row carried a number.
std::optional<double> reduce(std::vector<double>& values, const NumericReductionKind& kind) {
  if (values.empty()) return std::nullopt;
  switch (kind.kind) {
    case NumericReductionKind::Kind::Min: {
      double m = values[0];
      // fmin returns the other operand when one is NaN, so a NaN in values[0] is replaced by the
      // first real number; the result is NaN only if all values are.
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
      // A plain < is not a valid sort order once NaNs are present; the integer keys order every
      // double. Positive NaNs go last, so a high percentile can return one.
      std::stable_sort(values.begin(), values.end(), [](double a, double b) {
        return total_order_key(a) < total_order_key(b);
      });
      // Five values with p 0.9 give 4 * 0.9 = 3.6, so index 3, the fourth smallest. The min below
      // keeps the index in range should the size round up when converted to double.
      const double at = std::floor(static_cast<double>(values.size() - 1) * p);
      const auto index = at >= 0 ? static_cast<std::size_t>(at) : std::size_t{0};
      return values[std::min(index, values.size() - 1)];
    }
  }
  return std::nullopt;
}

// The aggregates, by the state each group keeps: `take` folds a row into its group (or skips
// it), `result` turns a group's state into its value.
template <class State, class Take, class Result>
class GroupedAggregator final : public Aggregator {
 public:
  GroupedAggregator(const std::optional<JoinKeyMode>& group_by, Take take, Result result)
      : groups_(group_by), take_(std::move(take)), result_(std::move(result)) {}

  // The group is passed as a callable, not as a state, because calling it is what creates the
  // group. A take that returns without calling it leaves no trace of the row.
  void add(RowFields& row) override { take_(row, [&]() -> State& { return groups_.of(row); }); }

  Rows finish() override {
    Rows out;
    // The state is passed by mutable reference, which lets the percentile sort its values without
    // a copy.
    groups_.each([&](const std::optional<GroupKey>& g, State& s) {
      out.push_back(aggregate_row(g, result_(s)));
    });
    return out;
  }

 private:
  Groups<State> groups_;
  Take take_;
  Result result_;
};

template <class State, class Take, class Result>
std::expected<std::unique_ptr<Aggregator>, MeshError> grouped(
    const std::optional<JoinKeyMode>& group_by, Take take, Result result) {
  if (auto ok = check_group_by(group_by); !ok) return std::unexpected(std::move(ok.error()));
  return std::make_unique<GroupedAggregator<State, Take, Result>>(group_by, std::move(take),
                                                                  std::move(result));
}

// Calls group() for every row and reads no field, so no row is skipped here, unlike in the other
// aggregates.
auto count_aggregator(const std::optional<JoinKeyMode>& group_by) {
  return grouped<std::uint64_t>(
      group_by, [](RowFields&, auto group) { std::uint64_t& n = group(); n = saturating_inc(n); },
      [](std::uint64_t n) { return AggregateValue::counted(Kind::Count, n); });
}

auto numeric_aggregator(const std::optional<JoinKeyMode>& group_by, std::string field_path,
                        NumericAggregateKind kind) {
  struct Sum {
    double sum = 0.0;
    std::uint64_t count = 0;
  };
  return grouped<Sum>(
      group_by,
      [path = std::move(field_path)](RowFields& row, auto group) {
        // The value is extracted before the group is touched, so a group whose rows all lack the
        // number never appears in the result.
        auto v = extract_numeric(row, path);
        if (!v) return;
        Sum& s = group();
        s.sum += *v;
        s.count = saturating_inc(s.count);
      },
      [kind](const Sum& s) {
        if (kind == NumericAggregateKind::Sum) return AggregateValue::numeric(Kind::Sum, s.sum);
        std::optional<double> avg;
        // The count covers only rows that had a number: 2, 4 and a row without one average to 6 /
        // 2 = 3. It is 0 only for the single ungrouped state that no row reached; the average is
        // then absent, while the sum is 0.
        if (s.count > 0) avg = s.sum / static_cast<double>(s.count);
        return AggregateValue::numeric(Kind::Avg, avg);
      });
}

auto reduction_aggregator(const std::optional<JoinKeyMode>& group_by, std::string field_path,
                          NumericReductionKind kind) {
  const Kind value_kind = kind.kind == NumericReductionKind::Kind::Min   ? Kind::Min
                          : kind.kind == NumericReductionKind::Kind::Max ? Kind::Max
                                                                         : Kind::Percentile;
  // Keeps every number of every group until finish, even for the minimum and maximum, so memory
  // grows with the rows.
  return grouped<std::vector<double>>(
      group_by,
      [path = std::move(field_path)](RowFields& row, auto group) {
        if (auto v = extract_numeric(row, path)) group().push_back(*v);
      },
      [kind, value_kind](std::vector<double>& values) {
        return AggregateValue::numeric(value_kind, reduce(values, kind));
      });
}

auto distinct_aggregator(const std::optional<JoinKeyMode>& group_by, std::string field_path) {
  return grouped<std::set<std::string>>(
      group_by,
      [path = std::move(field_path)](RowFields& row, auto group) {
        if (auto text = extract_string_projection(row, path)) group().insert(std::move(*text));
      },
      [](const std::set<std::string>& set) {
        return AggregateValue::counted(Kind::DistinctCount, set.size());
      });
}

RowsOrError aggregate_all(std::expected<std::unique_ptr<Aggregator>, MeshError> aggregator,
                          const Rows& rows) {
  if (!aggregator) return std::unexpected(std::move(aggregator.error()));
  // One document serves all rows in turn. The states hold only numbers and owned strings, so
  // nothing in them refers to a row once its turn is over.
  core::json::Document document;
  for (const ResultRow& row : rows) {
    RowFields fields(row, document);
    (*aggregator)->add(fields);
  }
  return (*aggregator)->finish();
}

}  // namespace

// Makes no check of the mode: a Field group_by yields the origin key here.
GroupKey group_key_for(const JoinKeyMode& group_by, const ResultRow& row) {
  return group_key_for(group_by, row.origin, row.seq);
}

std::expected<std::unique_ptr<Aggregator>, MeshError> make_aggregator(const OperatorPlan& op) {
  return std::visit(
      [](const auto& x) -> std::expected<std::unique_ptr<Aggregator>, MeshError> {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, AggregateCount>) {
          return count_aggregator(x.group_by);
        } else if constexpr (std::is_same_v<T, AggregateNumeric>) {
          return numeric_aggregator(x.group_by, x.field_path, x.kind);
        } else if constexpr (std::is_same_v<T, AggregateReduction>) {
          return reduction_aggregator(x.group_by, x.field_path, x.kind);
        } else if constexpr (std::is_same_v<T, AggregateDistinct>) {
          return distinct_aggregator(x.group_by, x.field_path);
        } else {
          // This is a success that holds a null pointer, so a caller must test the pointer as well
          // as the expected.
          return nullptr;
        }
      },
      op);
}

RowsOrError execute_aggregate_count(Rows rows, const std::optional<JoinKeyMode>& group_by) {
  return aggregate_all(count_aggregator(group_by), rows);
}

RowsOrError execute_aggregate_numeric(Rows rows, const std::optional<JoinKeyMode>& group_by,
                                      std::string_view field_path, NumericAggregateKind kind) {
  return aggregate_all(numeric_aggregator(group_by, std::string(field_path), kind), rows);
}

RowsOrError execute_aggregate_reduction(Rows rows, const std::optional<JoinKeyMode>& group_by,
                                        std::string_view field_path, NumericReductionKind kind) {
  return aggregate_all(reduction_aggregator(group_by, std::string(field_path), kind), rows);
}

RowsOrError execute_aggregate_distinct(Rows rows, const std::optional<JoinKeyMode>& group_by,
                                       std::string_view field_path) {
  return aggregate_all(distinct_aggregator(group_by, std::string(field_path)), rows);
}

}  // namespace vyx::query
