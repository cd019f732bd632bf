#pragma once

// The payloads of the rows that joins, aggregates and windows make, in the compact binary
// encoding (core/codec.h). The engine writes them and the bindings read them back; both sides
// use these functions, so the layouts below are the one definition.
//
//   row                origin u64, seq u64, payload bytes
//   JoinedRowPayload   left option<row>, right option<row>
//   WindowBoundary     start u64, end u64, rows sequence<row>
//   AggregateRowPayload
//                      group option<GroupKey>: variant 0 Origin(origin u64), 1 Seq(seq u64),
//                                              2 OriginSeq(origin u64, seq u64)
//                      value AggregateValue:   variant 0 Count(u64), 1 Sum(f64), 2 Avg(option<f64>),
//                                              3 Min(option<f64>), 4 Max(option<f64>),
//                                              5 DistinctCount(u64), 6 Percentile(option<f64>)
//
// Nothing precedes or follows a record. Writing into memory cannot fail. The decoders return
// nothing for input that does not parse (truncated, a bad option byte or variant index, an
// overlong or overflowing varint) and ignore bytes left after a complete record; a declared
// row count reserves no more than the remaining input could hold.

#include <cstdint>
#include <optional>

#include "core/bytes.h"
#include "query/query.h"

namespace vyx::query {

struct JoinedRowPayload {
  std::optional<ResultRow> left;
  std::optional<ResultRow> right;
  friend bool operator==(const JoinedRowPayload&, const JoinedRowPayload&) = default;
};

struct AggregateValue {
  enum class Kind : std::uint8_t { Count, Sum, Avg, Min, Max, DistinctCount, Percentile };
  Kind kind = Kind::Count;
  // Count and DistinctCount.
  std::uint64_t count = 0;
  // Sum (always present), Avg, Min, Max and Percentile (absent when the group held no value).
  std::optional<double> number;

  static AggregateValue counted(Kind kind, std::uint64_t n) { return {kind, n, std::nullopt}; }
  static AggregateValue numeric(Kind kind, std::optional<double> v) { return {kind, 0, v}; }
};

struct AggregateRowPayload {
  std::optional<GroupKey> group;
  AggregateValue value;
};

Bytes encode_joined(const JoinedRowPayload& p);
// The same bytes, written straight from the rows of either side (null: absent).
Bytes encode_joined(const ResultRow* left, const ResultRow* right);
Bytes encode_window(const WindowBoundary& w);
Bytes encode_aggregate(const AggregateRowPayload& p);

std::optional<JoinedRowPayload> decode_joined(ByteView payload);
std::optional<WindowBoundary> decode_window(ByteView payload);
std::optional<AggregateRowPayload> decode_aggregate(ByteView payload);

}  // namespace vyx::query
