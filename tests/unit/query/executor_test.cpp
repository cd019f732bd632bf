/*
 * Runs plans through LocalMeshQueryExecutor over an in-memory store and checks caching, execution
 * ids, cancellation and very deep operator trees, then pins the text of MeshError messages. A test
 * builds a plan, calls execute_with and pulls rows from the returned stream. The fixture keeps its
 * own handles on the store and cache the executors use, so a test can append a row or count
 * entries between executions and tell a cached answer from a fresh one.
 */
#include <gtest/gtest.h>

#include <thread>

#include "fixtures.h"

namespace {

using namespace derira_test;

struct Fixture {
  // The store and cache must be declared before the executors, because members are initialised in
  // declaration order and the executors take both as arguments.
  std::shared_ptr<InMemoryStore> store = std::make_shared<InMemoryStore>();
  std::shared_ptr<LruResultCache> cache =
      std::make_shared<LruResultCache>(LruResultCache::kDefaultMaxEntries, LruResultCache::kDefaultMaxBytes);
  // The last argument is the scope function. Returning a constant puts every execution in one
  // scope, so equal plans can share a cache entry.
  LocalMeshQueryExecutor executor{store, cache, [] { return std::uint64_t{0}; }};
  LocalMeshQueryExecutor uncached{store};

  Fixture() {
    // Origin 1 gets seq 0 to 4, so a read over 0 to 9 yields five rows and has room for rows
    // appended later.
    for (std::uint64_t s = 0; s < 5; ++s) store->append(1, SeqNum{s}, bytes("{}"));
  }
};

ExecutionPlan plan(OperatorNode root) { return {std::move(root), {}}; }
ExecutionPlan failing() { return plan(OperatorNode(NotYetImplemented{"x", nullptr})); }

// Reads until the stream ends and takes the value of each item without testing for an error, so
// use it only where every item should be a row.
Rows drain(QueryExecution&& e) {
  Rows out;
  while (auto item = e.rows.next()) out.push_back(std::move(item->value()));
  return out;
}

TEST(Executor, ServesARepeatedPlanFromTheCache) {
  Fixture f;
  auto first = f.executor.execute_with(plan(between(1, 0, 9)), {});
  ASSERT_TRUE(first);
  EXPECT_EQ(drain(std::move(*first)).size(), 5u);
  // Seq 6 lies inside the range 0 to 9, so a fresh read would return six rows; still getting five
  // proves the answer came from the cache.
  f.store->append(1, SeqNum{6}, bytes("{}"));
  auto second = f.executor.execute_with(plan(between(1, 0, 9)), {});
  EXPECT_EQ(drain(std::move(*second)).size(), 5u);  // cached, without the new row
  EXPECT_EQ(f.cache->len(), 1u);

  ExecuteOptions bypass;
  bypass.bypass_cache = true;
  auto fresh = f.executor.execute_with(plan(between(1, 0, 9)), bypass);
  EXPECT_EQ(drain(std::move(*fresh)).size(), 6u);
  EXPECT_EQ(f.cache->len(), 1u);

  // A different cost is a different plan.
  ExecutionPlan costly = plan(between(1, 0, 9));
  costly.estimated_cost.bandwidth_bytes = 1;
  // The changed cost misses the cache, so this run reads the store, sees seq 6 and adds a second
  // entry.
  EXPECT_EQ(drain(*f.executor.execute_with(std::move(costly), {})).size(), 6u);
  EXPECT_EQ(f.cache->len(), 2u);

  // Without a scope function the cache is never used.
  LocalMeshQueryExecutor no_scope(f.store, f.cache);
  EXPECT_EQ(drain(*no_scope.execute_with(plan(latest(1)), {})).size(), 1u);
  EXPECT_EQ(f.cache->len(), 2u);
}

TEST(Executor, ConsumesAnIdForAFailureOnlyWithoutTheCache) {
  Fixture f;
  EXPECT_EQ(f.executor.execute_with(plan(latest(1)), {})->execution_id, 1u);
  // With the cache in use a failed execution takes no id, so the next success gets 2 rather than
  // 3.
  auto err = f.executor.execute_with(failing(), {});
  EXPECT_EQ(message(err.error()), "planner error: operator not yet implemented: x");
  EXPECT_EQ(f.executor.execute_with(plan(latest(1)), {})->execution_id, 2u);  // a hit takes one too

  // Without the cache the failure uses up id 2: the successes around it get 1 and 3.
  EXPECT_EQ(f.uncached.execute_with(plan(latest(1)), {})->execution_id, 1u);
  EXPECT_FALSE(f.uncached.execute_with(failing(), {}));
  EXPECT_EQ(f.uncached.execute_with(plan(latest(1)), {})->execution_id, 3u);
}

TEST(Executor, ACancelledStreamYieldsCancelledForEveryRemainingRow) {
  Fixture f;
  auto e = f.uncached.execute_with(plan(between(1, 0, 9)), {});
  ASSERT_TRUE(e);
  EXPECT_EQ(e->rows.size_hint(), 5u);
  EXPECT_TRUE(e->rows.next()->has_value());
  EXPECT_TRUE(e->rows.next()->has_value());
  // Two of the five rows are already read when the flag is set. The other three are not dropped:
  // each comes out as a QueryCancelled error, and only then does the stream end.
  e->cancel_flag->store(true);
  for (int i = 0; i < 3; ++i) {
    auto item = e->rows.next();
    ASSERT_TRUE(item);
    ASSERT_FALSE(item->has_value());
    EXPECT_EQ(item->error().kind(), MeshError::Kind::QueryCancelled);
  }
  EXPECT_FALSE(e->rows.next());
}

TEST(Executor, RunsADeepFilterChainOnASmallStack) {
  // A worker thread with far less stack than one frame per level would need.
  Fixture f;
  OperatorNode node = between(1, 0, 9);
  // The payloads are empty objects, yet seq exists for each row because it is taken from the row
  // itself. All five rows therefore pass every one of the 5000 filters.
  for (int i = 0; i < 5000; ++i) node = filter(std::move(node), P(P::Exists{field("seq")}));
  std::size_t rows = 0;
  std::thread worker([&] {
    auto e = f.executor.execute_with(plan(std::move(node)), {});
    if (e) rows = drain(std::move(*e)).size();
  });
  // The worker writes rows through a reference, so it has to be joined before the count is read. A
  // failed execution leaves the count at 0 and fails the check below.
  worker.join();
  EXPECT_EQ(rows, 5u);
}

TEST(MeshErrors, DisplayTheirFixedMessages) {
  using E = MeshError;
  // Ids print in hex, so 255 appears as 0xff. Counts come from list sizes: three cycle members
  // give length=3 and four rows give "(4 rows)". The "note" of a partial result does not appear in
  // its message.
  const std::pair<E, const char*> cases[] = {
      {E::executor(0, "abc"), "executor error on node 0x0: abc"},
      {E{E::LineageMaxDepthExceeded{255, 8}}, "lineage walk for 0xff exceeded max_depth=8"},
      {E{E::LineageCycleDetected{4096, {1, 2, 3}}}, "lineage cycle detected starting at 0x1000; cycle length=3"},
      {E{E::HistoricalRangeUnavailable{16, {SeqNum{3}, SeqNum{9}}, {{SeqNum{0}, SeqNum{2}}}}},
       "no holder for chain 0x10 seq range SeqNum(3)..SeqNum(9) (available: [SeqNum(0)..SeqNum(2)])"},
      {E{E::PartialResult{{row(1, 1), row(1, 2), row(1, 3), row(1, 4)}, "note", "abc"}}, "partial result: abc (4 rows)"},
      {E{E::AmbiguousDiscovery{{1, 2, 3}, "abc"}}, "discovered predicate is ambiguous (3 origins match): abc"},
      {E{E::JoinMemoryExceeded{268435456, "abc"}}, "join memory exceeded threshold=268435456 bytes for abc"},
      {E{E::QueryBudgetExceeded{BudgetMetric::MaxRows, 11, 10}}, "query budget exceeded (MaxRows): used=11 limit=10"},
      {E{E::NoCapableHolder{0xab, "gpu"}}, "no node holds chain 0xab matching the requirement: gpu"},
      {E::cancelled(), "query cancelled"},
      {E{E::Unauthorized{}}, "caller is not authorized to read one of the chains in this query"},
  };
  for (const auto& [e, text] : cases) EXPECT_EQ(message(e), text);
  EXPECT_EQ(kind_name(E::Kind::PlannerError), "planner_error");
  EXPECT_EQ(kind_name(E::Kind::Unauthorized), "unknown");
  EXPECT_EQ(kind_name(E::Kind::HistoricalRangeUnavailable), "historical_range_unavailable");
}

}  // namespace
