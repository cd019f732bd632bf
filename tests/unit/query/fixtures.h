// Small builders for query trees and rows, shared by the engine's tests.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/hex.h"
#include "mesh/capability/predicate.h"
#include "query/evaluate.h"
#include "query/executor.h"
#include "query/in_memory_store.h"
#include "query/payload.h"

namespace derira_test {

using namespace vyx::query;
using vyx::Bytes;
using P = vyx::mesh::capability::Predicate;
using vyx::mesh::capability::TagKey;
using vyx::mesh::capability::TaxonomyAxis;

// Copies the characters as they are, without adding a terminator.
inline Bytes bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }
inline std::string hex(const Bytes& b) { return vyx::core::to_hex(b); }

// The default payload is zero bytes long, which is not the same as an empty JSON object; pass "{}"
// where a document is needed.
inline ResultRow row(std::uint64_t origin, std::uint64_t seq, std::string_view payload = "") {
  return ResultRow{origin, SeqNum{seq}, bytes(payload)};
}

inline OperatorNode at(std::uint64_t origin, std::uint64_t seq) {
  return OperatorNode(AtRead{origin, SeqNum{seq}});
}
inline OperatorNode between(std::uint64_t origin, std::uint64_t start, std::uint64_t end) {
  return OperatorNode(BetweenRead{origin, SeqNum{start}, SeqNum{end}});
}
inline OperatorNode latest(std::uint64_t origin) { return OperatorNode(LatestRead{origin}); }
// Takes the input by value so that a tree can be grown in place, as in node =
// filter(std::move(node), p). The node holds the predicate in its wire form.
inline OperatorNode filter(OperatorNode input, const P& predicate) {
  return OperatorNode(Filter{child(std::move(input)), predicate.to_wire()});
}
// Fixes the axis to Dorozivod, the one under which a filter finds a row's own fields, such as seq.
inline TagKey field(std::string key) { return TagKey{TaxonomyAxis::Dorozivod, std::move(key)}; }

inline JoinKeyMode key(JoinKeyMode::Kind kind, std::string path = {}) { return {kind, std::move(path)}; }
inline JoinKeyMode field_key(std::string path) { return {JoinKeyMode::Kind::Field, std::move(path)}; }

// Evaluates a tree against a store; the rows or the error's message.
inline RowsOrError run(const OperatorNode& node, const InMemoryStore& store) {
  return collect_operator_rows(node, store);
}

// A row's payload read as an aggregate: "group=<kind>:<origin>:<seq> <kind>=<value>".
inline std::string aggregate_text(const ResultRow& r) {
  // A payload that does not decode becomes plain text, so a comparison fails with a readable value
  // instead of dereferencing an empty result.
  auto p = decode_aggregate(r.payload);
  if (!p) return "undecodable";
  // Indexed by the integer value of the aggregate's kind, so the names must stay in enumerator
  // order. A kind added without a name here would read the wrong entry or run past the end.
  static constexpr const char* kValue[] = {"count", "sum", "avg", "min", "max", "distinct", "percentile"};
  std::string out;
  if (p->group) {
    // Any kind other than Origin and Seq is printed as the pair: origin 1 with seq 2 gives
    // "origin_seq=1/2".
    out += p->group->kind == GroupKey::Kind::Origin ? "origin=" + std::to_string(p->group->origin)
           : p->group->kind == GroupKey::Kind::Seq  ? "seq=" + std::to_string(p->group->seq)
                                                    : "origin_seq=" + std::to_string(p->group->origin) +
                                                          "/" + std::to_string(p->group->seq);
    out += " ";
  }
  out += kValue[static_cast<int>(p->value.kind)];
  out += "=";
  using K = AggregateValue::Kind;
  // The two counting kinds carry an integer in count. The others carry an optional number, and an
  // absent one prints as "none".
  if (p->value.kind == K::Count || p->value.kind == K::DistinctCount) {
    out += std::to_string(p->value.count);
  } else if (p->value.number) {
    std::string n = std::to_string(*p->value.number);
    // std::to_string writes six decimals, so 2.500000 becomes "2.5" and 10.000000 becomes "10."
    // and then "10". The decimal point stops the trimming before it can reach the zeros of the
    // whole part.
    n.erase(n.find_last_not_of('0') + 1);
    if (n.back() == '.') n.pop_back();
    out += n;
  } else {
    out += "none";
  }
  return out;
}

// Keeps the order of the rows, so comparing the result with a list checks order as well as
// content.
inline std::vector<std::string> aggregate_texts(const Rows& rows) {
  std::vector<std::string> out;
  for (const ResultRow& r : rows) out.push_back(aggregate_text(r));
  return out;
}

// A joined row as "L<origin>.<seq>|R<origin>.<seq>", with "-" for an absent side.
inline std::string joined_text(const ResultRow& r) {
  auto p = decode_joined(r.payload);
  // A joined row must itself carry origin 0 and seq 0, so each test that compares these texts
  // checks that too.
  if (!p || r.origin != 0 || r.seq.value != 0) return "undecodable";
  auto side = [](const std::optional<ResultRow>& s) {
    // A left row of origin 1 and seq 2 without a partner gives "1.2|-".
    return s ? std::to_string(s->origin) + "." + std::to_string(s->seq.value) : std::string("-");
  };
  return side(p->left) + "|" + side(p->right);
}

inline std::vector<std::string> joined_texts(const Rows& rows) {
  std::vector<std::string> out;
  for (const ResultRow& r : rows) out.push_back(joined_text(r));
  return out;
}

}  // namespace derira_test
