#include "query/evaluate.h"

#include <algorithm>
#include <limits>
#include <map>

#include "query/aggregate.h"
#include "query/field_scan.h"
#include "query/filter.h"
#include "query/payload.h"
#include "query/row.h"

namespace vyx::query {

namespace {

bool is_aggregate(const OperatorPlan& op) {
  return std::holds_alternative<AggregateCount>(op) || std::holds_alternative<AggregateNumeric>(op) ||
         std::holds_alternative<AggregateReduction>(op) ||
         std::holds_alternative<AggregateDistinct>(op);
}

bool is_read_leaf(const OperatorPlan& op) {
  return std::holds_alternative<AtRead>(op) || std::holds_alternative<BetweenRead>(op) ||
         std::holds_alternative<LatestRead>(op) || std::holds_alternative<LineageEmit>(op);
}

// Calls visit(origin, seq, payload) for each row of a read leaf, in order; the payload views
// the reader's shared bytes (a lineage row's is empty).
template <class Visit>
void each_leaf_row(const OperatorPlan& op, const ChainReader& reader, Visit&& visit) {
  const auto one = [&](std::uint64_t origin, SeqNum seq) {
    if (auto payload = reader.read_one(origin, seq)) visit(origin, seq, ByteView(*payload));
  };
  if (const auto* at = std::get_if<AtRead>(&op)) {
    one(at->origin, at->seq);
  } else if (const auto* between = std::get_if<BetweenRead>(&op)) {
    // The payloads of a range lie wherever they were allocated, each behind its own header: a
    // row's header and bytes are fetched ahead (its header first), so that reading a row does
    // not wait for memory twice.
    constexpr std::size_t kAhead = 32;
    const auto rows = reader.share_range(between->origin, between->start, between->end);
    for (std::size_t i = 0; i < rows.size(); ++i) {
      if (i + kAhead < rows.size()) __builtin_prefetch(rows[i + kAhead].second.get());
      if (i + kAhead / 2 < rows.size()) {
        const Bytes& ahead = *rows[i + kAhead / 2].second;
        __builtin_prefetch(ahead.data());
        if (ahead.size() > 64) __builtin_prefetch(ahead.data() + 64);
      }
      visit(between->origin, rows[i].first, ByteView(*rows[i].second));
    }
  } else if (const auto* latest = std::get_if<LatestRead>(&op)) {
    if (auto seq = reader.latest_seq(latest->origin)) one(latest->origin, *seq);
  } else if (const auto* lineage = std::get_if<LineageEmit>(&op)) {
    for (const LineageEntry& e : lineage->entries) {
      visit(e.origin, e.tip_seq.value_or(SeqNum{0}), ByteView());
    }
  }
}

// A read leaf under a run of zero or more Filters: evaluated row by row, each row's payload
// read at most once for all of them and nothing copied out of the reader for a dropped row.
struct Scan {
  const OperatorNode* leaf = nullptr;
  std::vector<const PredicateWire*> filters;  // innermost first
};

std::optional<Scan> scan_of(const OperatorNode& node) {
  Scan scan;
  const OperatorNode* n = &node;
  while (const auto* f = std::get_if<Filter>(&n->op)) {
    scan.filters.push_back(&f->predicate);
    n = f->input.get();
  }
  if (!is_read_leaf(n->op)) return std::nullopt;
  std::reverse(scan.filters.begin(), scan.filters.end());
  scan.leaf = n;
  return scan;
}

// The scan's filters, rebuilt innermost first (the first failure is the error).
std::expected<std::vector<RowFilter>, MeshError> rebuild_filters(const Scan& scan) {
  std::vector<RowFilter> filters;
  filters.reserve(scan.filters.size());
  for (const PredicateWire* wire : scan.filters) {
    auto filter = RowFilter::rebuild(*wire);
    if (!filter) return std::unexpected(std::move(filter.error()));
    filters.push_back(std::move(*filter));
  }
  return filters;
}

// The payload paths that the filters and the aggregate read ("origin" and "seq" too: a filter
// sees a payload member of that name beside the row's own).
std::vector<std::string> payload_paths(const std::vector<RowFilter>& filters, const OperatorPlan* aggregate) {
  std::vector<std::string> paths;
  for (const RowFilter& f : filters) {
    for (const auto& field : f.selection().fields) paths.push_back(field.path);
  }
  if (aggregate != nullptr) {
    std::visit(
        [&](const auto& x) {
          if constexpr (requires { x.field_path; }) paths.push_back(x.field_path);
        },
        *aggregate);
  }
  return paths;
}

// Hands take(fields) every leaf row that all the filters keep, in order. The payloads are read
// for the paths the filters and the aggregate look at by one FieldScan, and as documents
// where it gives up.
template <class Take>
void run_scan(const Scan& scan, std::vector<RowFilter>& filters, const OperatorPlan* aggregate,
              const ChainReader& reader, Take&& take) {
  core::json::Document document;
  const std::vector<std::string> paths = payload_paths(filters, aggregate);
  FieldScan field_scan(paths);
  // A distinct count projects whole values, which only the document gives.
  const bool scanned = !paths.empty() && (aggregate == nullptr || !std::holds_alternative<AggregateDistinct>(*aggregate));
  each_leaf_row(scan.leaf->op, reader, [&](std::uint64_t origin, SeqNum seq, ByteView payload) {
    RowFields fields(origin, seq, payload, document);
    if (scanned && field_scan.scan(payload)) fields.use_scan(&field_scan);
    if (std::all_of(filters.begin(), filters.end(),
                    [&](RowFilter& f) { return f.keeps(fields); })) {
      take(fields);
    }
  });
}

// The rows of a scan, or of an aggregate over one; none for any other node.
std::optional<RowsOrError> evaluate_scan(const OperatorNode& node, const ChainReader& reader) {
  const bool aggregate = is_aggregate(node.op);
  auto scan = scan_of(aggregate ? *node.children()[0] : node);
  if (!scan) return std::nullopt;
  auto filters = rebuild_filters(*scan);
  if (!filters) return std::unexpected(std::move(filters.error()));
  if (aggregate) {
    auto aggregator = make_aggregator(node.op);
    if (!aggregator) return std::unexpected(std::move(aggregator.error()));
    run_scan(*scan, *filters, &node.op, reader, [&](RowFields& fields) { (*aggregator)->add(fields); });
    return (*aggregator)->finish();
  }
  Rows out;
  run_scan(*scan, *filters, nullptr, reader, [&](RowFields& fields) {
    out.push_back({fields.origin(), fields.seq(), Bytes(fields.payload().begin(), fields.payload().end())});
  });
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
          return *evaluate_scan(node, reader);  // a read leaf
        }
      },
      node.op);
}

}  // namespace

RowsOrError collect_operator_rows(const OperatorNode& root, const ChainReader& reader) {
  struct Frame {
    const OperatorNode* node;
    std::size_t next_child;
    // Its parent is a Filter, which found no scan through it.
    bool under_filter;
  };
  std::vector<Frame> stack{{&root, 0, false}};
  // The finished children's rows, innermost last; a frame's own inputs are the top entries.
  std::vector<Rows> done;
  while (true) {
    Frame& f = stack.back();
    const bool is_filter = std::holds_alternative<Filter>(f.node->op);
    std::optional<RowsOrError> rows;
    if (f.next_child == 0 && !(f.under_filter && is_filter)) rows = evaluate_scan(*f.node, reader);
    if (!rows) {
      // A NotYetImplemented's input is never evaluated.
      const auto children = std::holds_alternative<NotYetImplemented>(f.node->op)
                                ? std::array<const OperatorNode*, 2>{}
                                : f.node->children();
      const std::size_t count = (children[0] != nullptr) + (children[1] != nullptr);
      if (f.next_child < count) {
        stack.push_back({children[f.next_child++], 0, is_filter});
        continue;
      }
      std::vector<Rows> inputs(std::make_move_iterator(done.end() - count),
                               std::make_move_iterator(done.end()));
      done.resize(done.size() - count);
      rows = apply(*f.node, inputs, reader);
    }
    if (!*rows) return std::move(*rows);
    stack.pop_back();
    if (stack.empty()) return std::move(*rows);
    done.push_back(std::move(**rows));
  }
}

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
    const std::uint64_t end = spec.size > kMax - start ? kMax : start + spec.size;
    WindowBoundary boundary{start, end, std::move(members)};
    out.push_back({0, SeqNum{start}, encode_window(boundary)});
  }
  return out;
}

}  // namespace vyx::query
