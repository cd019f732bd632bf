#pragma once

// The one error of a query. Each variant has a fixed message (message()) and the kind word under
// which the bindings expose it (kind_name()). The local executor produces PlannerError,
// ExecutorError for node 0, JoinMemoryExceeded and QueryCancelled; the other variants are the
// vocabulary of planners and remote executors, displayed and mapped like the rest.

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "query/query.h"

namespace vyx::query {

struct SeqRange {
  SeqNum start;
  SeqNum end;
};

enum class BudgetMetric : std::uint8_t { MaxRows, MaxDuration, MaxBytesScanned };

struct MeshError {
  struct HistoricalRangeUnavailable {
    std::uint64_t origin = 0;
    SeqRange requested;
    std::vector<SeqRange> available;
  };
  struct LineageMaxDepthExceeded {
    std::uint64_t origin = 0;
    std::uint32_t max_depth = 0;
  };
  struct LineageCycleDetected {
    std::uint64_t origin = 0;
    std::vector<std::uint64_t> cycle;
  };
  struct JoinMemoryExceeded {
    std::uint64_t threshold = 0;
    std::string context;
  };
  struct QueryBudgetExceeded {
    BudgetMetric metric = BudgetMetric::MaxRows;
    std::uint64_t used = 0;
    std::uint64_t limit = 0;
  };
  struct PartialResult {
    std::vector<ResultRow> rows;
    std::string note;  // not shown
    std::string reason;
  };
  struct PlannerError {
    std::string text;
  };
  struct ExecutorError {
    std::uint64_t node = 0;
    std::string message;
  };
  struct NoCapableHolder {
    std::uint64_t origin = 0;
    std::string requirement;
  };
  struct AmbiguousDiscovery {
    std::vector<std::uint64_t> origins;
    std::string predicate;
  };
  struct QueryCancelled {};
  struct Unauthorized {};

  // In variant order.
  enum class Kind : std::uint8_t {
    HistoricalRangeUnavailable,
    LineageMaxDepthExceeded,
    LineageCycleDetected,
    JoinMemoryExceeded,
    QueryBudgetExceeded,
    PartialResult,
    PlannerError,
    ExecutorError,
    NoCapableHolder,
    AmbiguousDiscovery,
    QueryCancelled,
    Unauthorized,
  };

  std::variant<HistoricalRangeUnavailable, LineageMaxDepthExceeded, LineageCycleDetected,
               JoinMemoryExceeded, QueryBudgetExceeded, PartialResult, PlannerError,
               ExecutorError, NoCapableHolder, AmbiguousDiscovery, QueryCancelled, Unauthorized>
      detail;

  Kind kind() const noexcept { return static_cast<Kind>(detail.index()); }

  static MeshError planner(std::string text) { return {PlannerError{std::move(text)}}; }
  static MeshError executor(std::uint64_t node, std::string message) {
    return {ExecutorError{node, std::move(message)}};
  }
  static MeshError cancelled() { return {QueryCancelled{}}; }
};

// "planner error: Window size must be >= 1", "query cancelled", ...
std::string message(const MeshError& e);
// "planner_error", ...; "unknown" for Unauthorized.
std::string_view kind_name(MeshError::Kind kind) noexcept;

}  // namespace vyx::query
