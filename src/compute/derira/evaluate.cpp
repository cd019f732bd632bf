/*
 * Evaluates an operator tree from its leaves up into one list of rows. collect_operator_rows walks
 * the tree with its own stack; once a node's children are done it hands their rows to apply, which
 * calls the operator's function or, for a leaf, reads the chains through read_leaf. Rows are moved
 * from child to parent, and the first error ends the walk. execute_window is one of the operators
 * and turns its input into one encoded row per window.
 */
#include "compute/derira/evaluate.h"

#include <algorithm>
#include <limits>
#include <map>

#include "compute/derira/aggregate.h"
#include "compute/derira/filter.h"
#include "compute/derira/payload.h"

namespace vyx::derira {

namespace {

// An absent chain or position adds no row and is not an error, so the result may be empty. An
// operator of none of the four kinds tested here gives an empty result too.
RowsOrError read_leaf(const OperatorPlan& op, const ChainReader& reader) {
  Rows out;
  if (const auto* at = std::get_if<AtRead>(&op)) {
    if (auto payload = reader.read_one(at->origin, at->seq)) {
      out.push_back({at->origin, at->seq, std::move(*payload)});
    }
  } else if (const auto* between = std::get_if<BetweenRead>(&op)) {
    auto entries = reader.read_range(between->origin, between->start, between->end);
    out.reserve(entries.size());
    for (auto& [seq, payload] : entries) out.push_back({between->origin, seq, std::move(payload)});
  } else if (const auto* latest = std::get_if<LatestRead>(&op)) {
    // These are two separate reads, so an append may land between them; the row still pairs the
    // sequence number found first with a payload stored at that number.
    if (auto seq = reader.latest_seq(latest->origin)) {
      if (auto payload = reader.read_one(latest->origin, *seq)) {
        out.push_back({latest->origin, *seq, std::move(*payload)});
      }
    }
  } else if (const auto* lineage = std::get_if<LineageEmit>(&op)) {
    out.reserve(lineage->entries.size());
    for (const LineageEntry& e : lineage->entries) {
      // An entry without a tip gives the same row as one whose tip is 0.
      out.push_back({e.origin, e.tip_seq.value_or(SeqNum{0}), {}});
    }
  }
  return out;
}

// The node's own work once its evaluated children's rows are in `inputs` (left before right).
RowsOrError apply(const OperatorNode& node, std::vector<Rows>& inputs, const ChainReader& reader) {
  return std::visit(
      [&](const auto& x) -> RowsOrError {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, Filter>) {
          return execute_filter(std::move(inputs[0]), x.predicate);
        } else if constexpr (std::is_same_v<T, AggregateCount>) {
          return execute_aggregate_count(std::move(inputs[0]), x.group_by);
        } else if constexpr (std::is_same_v<T, AggregateNumeric>) {
          return execute_aggregate_numeric(std::move(inputs[0]), x.group_by, x.field_path, x.kind);
        } else if constexpr (std::is_same_v<T, AggregateReduction>) {
          return execute_aggregate_reduction(std::move(inputs[0]), x.group_by, x.field_path,
                                             x.kind);
        } else if constexpr (std::is_same_v<T, AggregateDistinct>) {
          return execute_aggregate_distinct(std::move(inputs[0]), x.group_by, x.field_path);
        } else if constexpr (std::is_same_v<T, Window>) {
          return execute_window(std::move(inputs[0]), x.spec);
        } else if constexpr (std::is_same_v<T, HashJoin>) {
          return execute_join(std::move(inputs[0]), std::move(inputs[1]), x.key_mode, x.kind,
                              x.strategy);
        } else if constexpr (std::is_same_v<T, NotYetImplemented>) {
          return std::unexpected(MeshError::planner("operator not yet implemented: " + x.detail));
        } else {
          return read_leaf(node.op, reader);
        }
      },
      node.op);
}

}  // namespace

// A join J over leaves A and B runs like this: A is evaluated and done holds [A], then B and done
// holds [A, B]; J takes both, done is empty again, and J's rows are returned. Keeping the frames
// in a vector means a deep tree does not use up the call stack.
RowsOrError collect_operator_rows(const OperatorNode& root, const ChainReader& reader) {
  struct Frame {
    const OperatorNode* node;
    std::size_t next_child;
  };
  std::vector<Frame> stack{{&root, 0}};
  // The finished children's rows, innermost last; a frame's own inputs are the top entries.
  std::vector<Rows> done;
  while (true) {
    Frame& f = stack.back();
    // A NotYetImplemented's input is never evaluated.
    const auto children = std::holds_alternative<NotYetImplemented>(f.node->op)
                              ? std::array<const OperatorNode*, 2>{}
                              : f.node->children();
    // Relies on a single child standing in slot 0, since next_child indexes the slots from there.
    const std::size_t count = (children[0] != nullptr) + (children[1] != nullptr);
    if (f.next_child < count) {
      // push_back may move the frames and leave f dangling, so the loop starts over and fetches it
      // again.
      stack.push_back({children[f.next_child++], 0});
      continue;
    }
    std::vector<Rows> inputs(std::make_move_iterator(done.end() - count),
                             std::make_move_iterator(done.end()));
    done.resize(done.size() - count);
    auto rows = apply(*f.node, inputs, reader);
    // Siblings still waiting are not evaluated: a join whose left side fails does not read its
    // right side.
    if (!rows) return rows;
    stack.pop_back();
    if (stack.empty()) return rows;
    done.push_back(std::move(*rows));
  }
}

// A row's window is seq / size: with size 10, rows at 7, 12 and 19 give windows [0, 10) and [10,
// 20) with one and two members. The ordered map yields them by ascending start, and a window
// without rows is absent. Rows of different origins can share a window.
RowsOrError execute_window(Rows rows, const WindowSpec& spec) {
  if (spec.size == 0) return std::unexpected(MeshError::planner("Window size must be >= 1"));
  std::map<std::uint64_t, Rows> windows;
  for (ResultRow& row : rows) windows[row.seq.value / spec.size].push_back(std::move(row));
  Rows out;
  out.reserve(windows.size());
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  for (auto& [index, members] : windows) {
    std::stable_sort(members.begin(), members.end(), [](const ResultRow& a, const ResultRow& b) {
      return a.seq != b.seq ? a.seq < b.seq : a.origin < b.origin;
    });
    // index * size <= seq, so only the end can pass the largest value.
    const std::uint64_t start = index * spec.size;
    // With size 10 and start 2^64 - 6, only 5 is left up to the largest value, so the end becomes
    // that value instead of wrapping round to 4.
    const std::uint64_t end = spec.size > kMax - start ? kMax : start + spec.size;
    WindowBoundary boundary{start, end, std::move(members)};
    out.push_back({0, SeqNum{start}, encode_window(boundary)});
  }
  return out;
}

}  // namespace vyx::derira
