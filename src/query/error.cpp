/*
 * Turns a MeshError into text in two ways: a fixed word looked up by the position of its kind, and
 * a sentence built from the fields of the alternative it holds. The lookup relies on the name
 * table, the Kind enumerators and the variant's alternatives sharing one order. Both functions
 * only read their argument.
 */
#include "query/error.h"

#include <fmt/format.h>

namespace vyx::query {

namespace {

// PlannerError is alternative 6, for example, and so picks "planner_error".
constexpr std::string_view kKindNames[] = {
    "historical_range_unavailable", "lineage_max_depth_exceeded", "lineage_cycle_detected",
    "join_memory_exceeded",         "query_budget_exceeded",      "partial_result",
    "planner_error",                "executor_error",             "no_capable_holder",
    "ambiguous_discovery",          "query_cancelled",            "unknown",
};
// Catches an alternative added without a name, but not two names in the wrong order.
static_assert(std::size(kKindNames) == std::variant_size_v<decltype(MeshError::detail)>);

// Indexed by the value of BudgetMetric, so the order must follow its enumerators.
constexpr std::string_view kMetricNames[] = {"MaxRows", "MaxDuration", "MaxBytesScanned"};

// A range from 3 to 7 reads "SeqNum(3)..SeqNum(7)".
std::string range_text(const SeqRange& r) {
  return fmt::format("SeqNum({})..SeqNum({})", r.start.value, r.end.value);
}

}  // namespace

std::string_view kind_name(MeshError::Kind kind) noexcept {
  // The index is not checked, so kind must be one of the enumerators.
  return kKindNames[static_cast<std::size_t>(kind)];
}

std::string message(const MeshError& e) {
  using E = MeshError;
  // The branch is chosen at compile time for each alternative, so each one can use fields that the
  // others lack.
  return std::visit(
      [](const auto& v) -> std::string {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, E::HistoricalRangeUnavailable>) {
          std::string available;
          for (const SeqRange& r : v.available) {
            // The separator goes before every range but the first; with no ranges the message ends
            // in "(available: [])".
            if (!available.empty()) available += ", ";
            available += range_text(r);
          }
          return fmt::format("no holder for chain {:#x} seq range {} (available: [{}])", v.origin,
                             range_text(v.requested), available);
        } else if constexpr (std::is_same_v<T, E::LineageMaxDepthExceeded>) {
          // Origins print in hexadecimal with a prefix, so 255 appears as 0xff.
          return fmt::format("lineage walk for {:#x} exceeded max_depth={}", v.origin, v.max_depth);
        } else if constexpr (std::is_same_v<T, E::LineageCycleDetected>) {
          return fmt::format("lineage cycle detected starting at {:#x}; cycle length={}", v.origin,
                             v.cycle.size());
        } else if constexpr (std::is_same_v<T, E::JoinMemoryExceeded>) {
          return fmt::format("join memory exceeded threshold={} bytes for {}", v.threshold,
                             v.context);
        } else if constexpr (std::is_same_v<T, E::QueryBudgetExceeded>) {
          return fmt::format("query budget exceeded ({}): used={} limit={}",
                             kMetricNames[static_cast<std::size_t>(v.metric)], v.used, v.limit);
        } else if constexpr (std::is_same_v<T, E::PartialResult>) {
          // Only the number of rows goes into the text, not their contents.
          return fmt::format("partial result: {} ({} rows)", v.reason, v.rows.size());
        } else if constexpr (std::is_same_v<T, E::PlannerError>) {
          return "planner error: " + v.text;
        } else if constexpr (std::is_same_v<T, E::ExecutorError>) {
          return fmt::format("executor error on node {:#x}: {}", v.node, v.message);
        } else if constexpr (std::is_same_v<T, E::NoCapableHolder>) {
          return fmt::format("no node holds chain {:#x} matching the requirement: {}", v.origin,
                             v.requirement);
        } else if constexpr (std::is_same_v<T, E::AmbiguousDiscovery>) {
          return fmt::format("discovered predicate is ambiguous ({} origins match): {}",
                             v.origins.size(), v.predicate);
        } else if constexpr (std::is_same_v<T, E::QueryCancelled>) {
          return "query cancelled";
        } else {
          // Unauthorized lands here because no branch above names it; a newly added alternative
          // without its own branch would compile and get this text too.
          return "caller is not authorized to read one of the chains in this query";
        }
      },
      e.detail);
}

}  // namespace vyx::query
