#pragma once

// Running a query: the executor looks the plan up in its result cache, evaluates it through the
// chain reader on a miss (evaluate.h) and stores the rows, and hands the result out as a row
// stream that the caller may cancel. An execution does all of its work inside execute_with on
// the calling thread and never waits; callers on a runtime run it on one of their tasks.

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "query/cache.h"
#include "query/chain_reader.h"
#include "query/error.h"
#include "query/planner.h"

namespace vyx::query {

struct ExecuteOptions {
  // Neither look the plan up nor store its result.
  bool bypass_cache = false;
  // Stored with a result that this execution caches.
  CachePolicy cache_policy = CachePolicy::time_bound({5, 0});
};

// The rows of one execution, handed out one per pull. Once the shared cancel flag is set, every
// further pull releases its row and yields QueryCancelled instead, until the rows run out.
class RowStream {
 public:
  RowStream(std::vector<ResultRow> rows, std::shared_ptr<std::atomic<bool>> cancel_flag)
      : rows_(std::move(rows)), cancel_flag_(std::move(cancel_flag)) {}

  // The next row, QueryCancelled, or nothing at the end.
  std::optional<std::expected<ResultRow, MeshError>> next();
  // Exactly the number of rows not yet pulled.
  std::size_t size_hint() const noexcept { return rows_.size() - next_; }

 private:
  std::vector<ResultRow> rows_;
  std::size_t next_ = 0;
  std::shared_ptr<std::atomic<bool>> cancel_flag_;
};

struct QueryExecution {
  std::shared_ptr<std::atomic<bool>> cancel_flag;
  std::uint64_t execution_id = 0;
  RowStream rows;
};

class MeshQueryExecutor {
 public:
  virtual ~MeshQueryExecutor() = default;
  virtual std::expected<QueryExecution, MeshError> execute_with(ExecutionPlan plan,
                                                               ExecuteOptions options) = 0;
};

// The cache key's digest of an encoded plan: SipHash-1-3 with zero keys over the encoding's
// length as 8 little-endian bytes, then the encoding.
std::uint64_t query_digest(ByteView plan_encoding);

// Shared by every caller; any number of executions may run at once. The cache is used only when
// both it and the scope function are given and the options do not bypass it. Execution ids
// count from 1, one per execution that gets one: a failed evaluation on the cached path takes
// none, on the uncached path it has taken one.
class LocalMeshQueryExecutor final : public MeshQueryExecutor {
 public:
  using ScopeFn = std::function<std::uint64_t()>;

  LocalMeshQueryExecutor(std::shared_ptr<const ChainReader> reader,
                         std::shared_ptr<ResultCache> cache = nullptr, ScopeFn cache_scope = {})
      : reader_(std::move(reader)), cache_(std::move(cache)), cache_scope_(std::move(cache_scope)) {}

  std::expected<QueryExecution, MeshError> execute_with(ExecutionPlan plan,
                                                       ExecuteOptions options) override;

  const std::shared_ptr<ResultCache>& cache() const noexcept { return cache_; }
  const std::shared_ptr<const ChainReader>& reader() const noexcept { return reader_; }

 private:
  QueryExecution start(std::vector<ResultRow> rows);

  std::shared_ptr<const ChainReader> reader_;
  std::atomic<std::uint64_t> next_execution_id_{1};
  std::shared_ptr<ResultCache> cache_;
  ScopeFn cache_scope_;
};

}  // namespace vyx::query
