#pragma once

// The aggregates: count, sum and average, minimum, maximum and percentile, and the exact
// distinct count. Each reduces its input to one row per group, or to exactly one row without
// a group_by. Result rows have origin 0 and seq 0 and carry an AggregateRowPayload (payload.h).
//
// Groups are keyed by try_encode_join_key (join.h) of the group_by, so they come out in the
// byte order of 8 or 16 little-endian bytes, not in numeric order: seq 256 (00 01 ...) before
// seq 1 (01 00 ...). A row without the aggregated value is skipped and makes no group. A group
// by a payload Field, which no query builder makes, is refused as a planner error.
// The distinct count keeps every distinct projected text of every group until the end; it has
// no memory bound of its own.

#include <memory>
#include <optional>

#include "query/join.h"

namespace vyx::query {

class RowFields;

GroupKey group_key_for(const JoinKeyMode& group_by, const ResultRow& row);

// An aggregate fed its input one row at a time, then closed into its result rows.
class Aggregator {
 public:
  virtual ~Aggregator() = default;
  virtual void add(RowFields& row) = 0;
  // The result rows; called once, after the last add.
  virtual Rows finish() = 0;
};

// The aggregator of an AggregateCount, AggregateNumeric, AggregateReduction or AggregateDistinct
// operator (null for any other operator), or the planner error of its group_by.
std::expected<std::unique_ptr<Aggregator>, MeshError> make_aggregator(const OperatorPlan& op);

RowsOrError execute_aggregate_count(Rows rows, const std::optional<JoinKeyMode>& group_by);
RowsOrError execute_aggregate_numeric(Rows rows, const std::optional<JoinKeyMode>& group_by,
                                      std::string_view field_path, NumericAggregateKind kind);
// Min and Max ignore NaN operands. Percentile p (clamped into [0, 1]) is the value at index
// floor((n - 1) * p) of the values sorted by IEEE total order: the lower neighbour, so p 0.5
// over four values is the second smallest.
RowsOrError execute_aggregate_reduction(Rows rows, const std::optional<JoinKeyMode>& group_by,
                                        std::string_view field_path, NumericReductionKind kind);
RowsOrError execute_aggregate_distinct(Rows rows, const std::optional<JoinKeyMode>& group_by,
                                       std::string_view field_path);

}  // namespace vyx::query
