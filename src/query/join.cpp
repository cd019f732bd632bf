/*
 * Pairs up rows of two lists whose key bytes are equal, either through a hash table or by sorting
 * both sides. execute_join picks the algorithm and which input is the build side. The hash paths
 * load the keyed build rows into a size-limited table, then look up each row of the other side and
 * mark the entries it hits. Unmarked entries and keyless rows are what an outer join adds, so that
 * step has to follow the last lookup. The sort-merge path needs no marks, since a row without a
 * partner shows up during the walk.
 */
#include "query/join.h"

#include <algorithm>
#include <limits>
#include <unordered_map>

#include "core/random.h"
#include "crypto/xxh3.h"
#include "query/payload.h"
#include "query/row.h"

namespace vyx::query {

namespace {

// Least significant byte first: 258 becomes 02 01 and six zero bytes. The fixed width keeps origin
// and seq apart when both are in one key. Byte order is not numeric order, so a sort by key puts
// 256 (00 01 ...) before 1 (01 00 ...).
void append_le(std::string& out, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) out += static_cast<char>(v >> (8 * i));
}

struct SeededHash {
  std::uint64_t seed;
  std::size_t operator()(const std::string& key) const noexcept {
    return crypto::xxh3_64(std::string_view(key), seed);
  }
};

// The flag is set while probing and read by emit_unmatched.
struct JoinEntry {
  ResultRow row;
  bool matched = false;
};

// Build-side entries by key, each key's list in arrival order.
using JoinHashTable = std::unordered_map<std::string, std::vector<JoinEntry>, SeededHash>;
using Keyed = std::vector<std::pair<std::string, ResultRow>>;

// Either every keyed row gets in or the whole build fails; no partial table is returned. Rows with
// equal keys share one list but are each charged in full.
std::expected<JoinHashTable, MeshError> build_hash_join_table_from_keyed(Keyed keyed) {
  // Sized for every key being distinct, so that filling it never rehashes; no more rows than
  // the threshold holds at their least charge can get in.
  const std::size_t most = std::min<std::size_t>(keyed.size(), kJoinMemoryThreshold / kJoinRowOverheadBytes);
  JoinHashTable table(most, SeededHash{core::random_u64("derira", "join hash table seed")});
  std::uint64_t total = 0;
  for (auto& [key, row] : keyed) {
    // Has to be computed before the key and row are moved below. An 8-byte key with a 100-byte
    // payload is charged 8 + 100 + 64 = 172.
    const std::uint64_t charge = key.size() + row.payload.size() + kJoinRowOverheadBytes;
    // Saturates instead of wrapping, so a huge sum cannot come out small and pass the check below.
    total = charge > std::numeric_limits<std::uint64_t>::max() - total
                ? std::numeric_limits<std::uint64_t>::max()
                : total + charge;
    // A total of exactly the threshold is still accepted.
    if (total > kJoinMemoryThreshold) {
      return std::unexpected(
          MeshError{MeshError::JoinMemoryExceeded{kJoinMemoryThreshold, "broadcast-hash"}});
    }
    table[std::move(key)].push_back({std::move(row), false});
  }
  return table;
}

// Splits rows into (key, row) pairs and, when `keyless` is given, the rows without a key.
Keyed split_keyed(Rows& rows, const JoinKeyMode& mode, Rows* keyless) {
  Keyed keyed;
  keyed.reserve(rows.size());
  for (ResultRow& row : rows) {
    if (auto key = try_encode_join_key(row, mode)) {
      keyed.emplace_back(std::move(*key), std::move(row));
    } else if (keyless != nullptr) {
      // With a null `keyless` such rows are dropped, which is right only for a side that is not
      // preserved.
      keyless->push_back(std::move(row));
    }
  }
  // The rows left here have been moved from, so the caller's list is emptied.
  rows.clear();
  return keyed;
}

// Puts the build row back on its own side, whichever input the table was built from. A null
// `other` gives the row of an unmatched build entry.
ResultRow joined(const ResultRow* build, const ResultRow* other, bool build_is_right) {
  return build_is_right ? encode_joined_row(other, build) : encode_joined_row(build, other);
}

void emit_unmatched(const JoinHashTable& table, const Rows& keyless, bool build_is_right,
                    Rows& out) {
  for (const auto& [key, entries] : table) {
    for (const JoinEntry& e : entries) {
      if (!e.matched) out.push_back(joined(&e.row, nullptr, build_is_right));
    }
  }
  for (const ResultRow& row : keyless) out.push_back(joined(&row, nullptr, build_is_right));
}

}  // namespace

std::optional<std::string> try_encode_join_key(const ResultRow& row, const JoinKeyMode& mode) {
  using K = JoinKeyMode::Kind;
  K kind = mode.kind;
  // These three paths are turned into the fixed-width kinds, so they never reach the string
  // projection.
  if (kind == K::Field) {
    if (mode.path == "origin") kind = K::Origin;
    else if (mode.path == "seq") kind = K::Seq;
    else if (mode.path == "origin,seq") kind = K::OriginSeq;
  }
  std::string key;
  switch (kind) {
    case K::Origin: append_le(key, row.origin); return key;
    case K::Seq: append_le(key, row.seq.value); return key;
    case K::OriginSeq:
      append_le(key, row.origin);
      append_le(key, row.seq.value);
      return key;
    case K::Field: return extract_string_projection(row, mode.path);
  }
  return std::nullopt;
}

// As origin and seq are both 0, a further join of such rows on Origin or Seq would give all of
// them the same key.
ResultRow encode_joined_row(const ResultRow* left, const ResultRow* right) {
  return ResultRow{0, SeqNum{0}, encode_joined(left, right)};
}

RowsOrError hash_join_one_sided(Rows build, Rows probe, const JoinKeyMode& mode,
                                bool keep_unmatched, bool build_is_right) {
  Rows keyless;
  auto table = build_hash_join_table_from_keyed(
      split_keyed(build, mode, keep_unmatched ? &keyless : nullptr));
  if (!table) return std::unexpected(std::move(table.error()));
  Rows out;
  for (const ResultRow& p : probe) {
    // A probe row without a key or a partner leaves no trace in the output, so a side to be
    // preserved must be passed as `build`.
    auto key = try_encode_join_key(p, mode);
    if (!key) continue;
    auto hit = table->find(*key);
    if (hit == table->end()) continue;
    // Each partner gives one row: two build rows and three probe rows with one key make six.
    for (JoinEntry& e : hit->second) {
      e.matched = true;
      out.push_back(joined(&e.row, &p, build_is_right));
    }
  }
  if (keep_unmatched) emit_unmatched(*table, keyless, build_is_right, out);
  return out;
}

RowsOrError hash_join_full_outer(Rows left, Rows right, const JoinKeyMode& mode) {
  Rows keyless;
  auto table = build_hash_join_table_from_keyed(split_keyed(right, mode, &keyless));
  if (!table) return std::unexpected(std::move(table.error()));
  Rows out;
  for (const ResultRow& l : left) {
    auto key = try_encode_join_key(l, mode);
    // A left row without a key is treated as a miss, so it is still emitted alone.
    auto hit = key ? table->find(*key) : table->end();
    if (hit == table->end()) {
      out.push_back(encode_joined_row(&l, nullptr));
      continue;
    }
    for (JoinEntry& e : hit->second) {
      e.matched = true;
      out.push_back(encode_joined_row(&l, &e.row));
    }
  }
  emit_unmatched(*table, keyless, true, out);
  return out;
}

// Sorts both sides by key and advances through them together, emitting the pairs of equal runs.
// Rows without a key stay out of the walk and are added at the end if their side is preserved.
RowsOrError sort_merge_join(Rows left, Rows right, const JoinKeyMode& mode, JoinKind kind) {
  const bool keep_left = kind == JoinKind::LeftOuter || kind == JoinKind::FullOuter;
  const bool keep_right = kind == JoinKind::RightOuter || kind == JoinKind::FullOuter;
  Rows left_keyless;
  Rows right_keyless;
  Keyed l = split_keyed(left, mode, &left_keyless);
  Keyed r = split_keyed(right, mode, &right_keyless);
  // Looks at the key only; together with the stable sort this keeps rows of equal key in input
  // order.
  const auto by_key = [](const auto& a, const auto& b) { return a.first < b.first; };
  std::stable_sort(l.begin(), l.end(), by_key);
  std::stable_sort(r.begin(), r.end(), by_key);

  Rows out;
  std::size_t i = 0;
  std::size_t j = 0;
  while (i < l.size() && j < r.size()) {
    const int c = l[i].first.compare(r[j].first);
    if (c == 0) {
      // Both runs of the equal key are measured first and then crossed as a whole. Two left and
      // three right rows give six pairs, after which i moves by 2 and j by 3.
      std::size_t i_end = i;
      while (i_end < l.size() && l[i_end].first == l[i].first) ++i_end;
      std::size_t j_end = j;
      while (j_end < r.size() && r[j_end].first == r[j].first) ++j_end;
      for (std::size_t a = i; a < i_end; ++a) {
        for (std::size_t b = j; b < j_end; ++b) {
          out.push_back(encode_joined_row(&l[a].second, &r[b].second));
        }
      }
      i = i_end;
      j = j_end;
    } else if (c < 0) {
      // The left key is smaller than every right key still ahead, so this row can have no partner.
      if (keep_left) out.push_back(encode_joined_row(&l[i].second, nullptr));
      ++i;
    } else {
      if (keep_right) out.push_back(encode_joined_row(nullptr, &r[j].second));
      ++j;
    }
  }
  if (keep_left) {
    // The walk stops once one side is used up, so at most one of the two leftover loops has rows
    // to emit.
    for (; i < l.size(); ++i) out.push_back(encode_joined_row(&l[i].second, nullptr));
    for (const ResultRow& row : left_keyless) out.push_back(encode_joined_row(&row, nullptr));
  }
  if (keep_right) {
    for (; j < r.size(); ++j) out.push_back(encode_joined_row(nullptr, &r[j].second));
    for (const ResultRow& row : right_keyless) out.push_back(encode_joined_row(nullptr, &row));
  }
  return out;
}

RowsOrError execute_join(Rows left, Rows right, const JoinKeyMode& mode, JoinKind kind,
                         JoinStrategy strategy) {
  if (strategy == JoinStrategy::SortMerge) {
    return sort_merge_join(std::move(left), std::move(right), mode, kind);
  }
  switch (kind) {
    case JoinKind::Inner:
      return hash_join_one_sided(std::move(left), std::move(right), mode, false, false);
    case JoinKind::LeftOuter:
      // Only the build side keeps its unmatched rows, so a left outer join builds on the left and
      // a right outer join swaps the inputs. The memory limit therefore applies to the preserved
      // side.
      return hash_join_one_sided(std::move(left), std::move(right), mode, true, false);
    case JoinKind::RightOuter:
      return hash_join_one_sided(std::move(right), std::move(left), mode, true, true);
    case JoinKind::FullOuter:
      return hash_join_full_outer(std::move(left), std::move(right), mode);
  }
  return Rows{};
}

}  // namespace vyx::query
