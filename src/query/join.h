#pragma once

// Joins of two row lists on a key computed from each row. Every joined row has origin 0 and
// seq 0 and carries a JoinedRowPayload (payload.h) holding copies of the matched rows, either of
// which may be absent on an outer join. A row without a key never matches and appears only on
// a side its join kind preserves.
//
// The hash joins keep the whole build side in a table charged key + payload + 64 bytes per
// keyed build row and refuse a build side past kJoinMemoryThreshold (JoinMemoryExceeded,
// context "broadcast-hash"); the probe side, the output and the sort-merge join are not
// bounded. The hash table's seed is drawn per table, so the order of a hash outer join's
// unmatched keyed rows is unspecified.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "query/error.h"
#include "query/planner.h"

namespace vyx::query {

inline constexpr std::uint64_t kJoinMemoryThreshold = std::uint64_t{256} << 20;
inline constexpr std::uint64_t kJoinRowOverheadBytes = 64;

using Rows = std::vector<ResultRow>;
using RowsOrError = std::expected<Rows, MeshError>;

// The key bytes: origin or seq as 8 little-endian bytes, both as 16 (origin first) for
// OriginSeq and for the Field paths exactly "origin", "seq" and "origin,seq"; any other Field
// path is the row's string projection (row.h), none when it has none.
std::optional<std::string> try_encode_join_key(const ResultRow& row, const JoinKeyMode& mode);

// A joined row of copies of `left` and `right` (null: absent).
ResultRow encode_joined_row(const ResultRow* left, const ResultRow* right);

// Inner, LeftOuter (keep_unmatched) and RightOuter (keep_unmatched, build_is_right) by hash:
// matched rows per probe row in probe order, then unmatched keyed build rows, then keyless
// build rows in input order.
RowsOrError hash_join_one_sided(Rows build, Rows probe, const JoinKeyMode& mode,
                                bool keep_unmatched, bool build_is_right);
// FullOuter by hash, building on the right: per left row its partners or the left row alone,
// then unmatched keyed right rows, then keyless right rows.
RowsOrError hash_join_full_outer(Rows left, Rows right, const JoinKeyMode& mode);
// Any kind by merging both sides sorted (stably) by key bytes: pairs left-major within a key,
// unmatched preserved rows at their key's place, then left leftovers and keyless left rows, then
// right ones, as the kind preserves them.
RowsOrError sort_merge_join(Rows left, Rows right, const JoinKeyMode& mode, JoinKind kind);

// The join of HashJoin, by strategy and kind.
RowsOrError execute_join(Rows left, Rows right, const JoinKeyMode& mode, JoinKind kind,
                         JoinStrategy strategy);

}  // namespace vyx::query
