/*
 * Runs a plan to completion before returning, then hands its rows out through a stream that checks
 * a shared cancel flag. With a cache and a scope source, and no bypass, a stored result is tried
 * first and a fresh one is stored; errors are never stored.
 */
#include "query/executor.h"

#include "core/codec.h"
#include "crypto/siphash.h"
#include "query/evaluate.h"

namespace vyx::query {

std::optional<std::expected<ResultRow, MeshError>> RowStream::next() {
  // The end is tested before the flag, so an exhausted stream reports its end even when cancelled.
  if (next_ == rows_.size()) return std::nullopt;
  ResultRow row = std::move(rows_[next_++]);
  if (cancel_flag_->load(std::memory_order_relaxed)) return std::unexpected(MeshError::cancelled());
  return row;
}

std::uint64_t query_digest(ByteView plan_encoding) {
  Bytes framed;
  framed.reserve(8 + plan_encoding.size());
  // The length goes in low byte first: 258 becomes 2, 1 and six zeros.
  for (int i = 0; i < 8; ++i) framed.push_back(static_cast<std::uint8_t>(plan_encoding.size() >> (8 * i)));
  framed.insert(framed.end(), plan_encoding.begin(), plan_encoding.end());
  return crypto::siphash13(0, 0, framed);
}

QueryExecution LocalMeshQueryExecutor::start(std::vector<ResultRow> rows) {
  auto flag = std::make_shared<std::atomic<bool>>(false);
  const std::uint64_t id = next_execution_id_.fetch_add(1, std::memory_order_relaxed);
  return QueryExecution{flag, id, RowStream(std::move(rows), flag)};
}

std::expected<QueryExecution, MeshError> LocalMeshQueryExecutor::execute_with(
    ExecutionPlan plan, ExecuteOptions options) {
  if (!cache_ || !cache_scope_ || options.bypass_cache) {
    auto flag = std::make_shared<std::atomic<bool>>(false);
    const std::uint64_t id = next_execution_id_.fetch_add(1, std::memory_order_relaxed);
    auto rows = collect_operator_rows(plan.root, *reader_);
    if (!rows) return std::unexpected(std::move(rows.error()));
    return QueryExecution{flag, id, RowStream(std::move(*rows), flag)};
  }
  // Read before the chains are, so a scope change during evaluation leaves the result under the
  // old scope.
  const std::uint64_t scope = cache_scope_();
  const CacheKey key{query_digest(encode(plan)), scope};
  if (auto hit = cache_->get(key)) return start(std::move(hit->rows));
  auto rows = collect_operator_rows(plan.root, *reader_);
  if (!rows) return std::unexpected(std::move(rows.error()));
  // Copies the rows, because the originals move into the stream below.
  CachedResult stored{*rows, std::chrono::steady_clock::now(), options.cache_policy,
                      result_size_bytes(*rows)};
  cache_->insert(key, std::move(stored));
  return start(std::move(*rows));
}

}  // namespace vyx::query
