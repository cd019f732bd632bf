#pragma once

// The values that flow through a query: rows, and the small vocabulary that operators and their
// result payloads share (join kinds, windows, groups, aggregate kinds).

#include <compare>
#include <cstdint>
#include <vector>

#include "core/bytes.h"

namespace vyx::query {

// A position within one chain.
struct SeqNum {
  std::uint64_t value = 0;
  friend auto operator<=>(const SeqNum&, const SeqNum&) = default;
};

// One row between operators and out of a query. Read operators carry the stored chain payload;
// joins, aggregates and windows make rows with origin 0 whose payload is an encoded record
// (payload.h); lineage rows carry an empty payload.
struct ResultRow {
  std::uint64_t origin = 0;
  SeqNum seq;
  Bytes payload;
  friend bool operator==(const ResultRow&, const ResultRow&) = default;
};

// A span of time as whole seconds and nanoseconds (nanos < 1'000'000'000): a join's watermark
// and a cache entry's time to live.
struct Duration {
  std::uint64_t secs = 0;
  std::uint32_t nanos = 0;
  friend bool operator==(const Duration&, const Duration&) = default;
};

enum class JoinKind : std::uint8_t { Inner, LeftOuter, RightOuter, FullOuter };

// Tumbling windows over seq, `size` sequence numbers wide (the only window kind).
struct WindowSpec {
  std::uint64_t size = 0;
  friend bool operator==(const WindowSpec&, const WindowSpec&) = default;
};

// One window of a Window operator: [start, end) and the rows that fell into it.
struct WindowBoundary {
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  std::vector<ResultRow> rows;
  friend bool operator==(const WindowBoundary&, const WindowBoundary&) = default;
};

// The group of an aggregate row. Origin uses `origin` only, Seq `seq` only.
struct GroupKey {
  enum class Kind : std::uint8_t { Origin, Seq, OriginSeq };
  Kind kind = Kind::Origin;
  std::uint64_t origin = 0;
  std::uint64_t seq = 0;
  friend bool operator==(const GroupKey&, const GroupKey&) = default;
};

enum class NumericAggregateKind : std::uint8_t { Sum, Avg };

// Min, Max, or the percentile at rank fraction `p` (read only for Percentile).
struct NumericReductionKind {
  enum class Kind : std::uint8_t { Min, Max, Percentile };
  Kind kind = Kind::Min;
  double p = 0;
};

}  // namespace vyx::query
