#include <gtest/gtest.h>

#include "core/rt/time.h"
#include "storage/zuzove/tasks/tasks.h"
#include "unit/zuzove/zuzove_support.h"

namespace vyx::zuzove {
namespace {

using namespace test;
using namespace std::chrono_literals;

constexpr std::uint64_t kOrigin = 0xfeed;

struct Tasks : ModelFixture {
  TasksAdapter open() {
    auto a = run([&] { return TasksAdapter::open_with_config(*rz, {}, kOrigin); });
    EXPECT_TRUE(a);
    return std::move(*a);
  }
  template <class F>
  void apply_and_wait(const TasksAdapter& a, F&& writes) {
    std::uint64_t last = 0;
    writes(last);
    wait_seq(a, last);
  }
};

TEST_F(Tasks, FoldAppliesEachRule) {
  auto a = open();
  apply_and_wait(a, [&](std::uint64_t& last) {
    ASSERT_TRUE(a.create(7, "a", 1));
    last = *a.create(7, "b", 2);                 // replaces task 7 wholesale
    last = *a.rename(9, "ghost", 3);             // unknown id: appended, no change
    last = *a.create(1, "one", 4);
    last = *a.complete(1, 5);
    last = *a.complete(1, 6);                    // only updated_ns moves
    last = *a.rename(1, "still done", 7);        // completed stays completed
    last = *a.create(2, "", 8);                  // empty title is legal
    last = *a.remove(2);
    last = *a.rename(2, "after delete", 9);      // ignored
  });
  EXPECT_EQ(a.count(), 2u);
  EXPECT_EQ(*a.get(7), (Task{7, "b", TaskStatus::Pending, 2, 2}));
  EXPECT_EQ(*a.get(1), (Task{1, "still done", TaskStatus::Completed, 4, 7}));
  EXPECT_FALSE(a.get(9));
  EXPECT_FALSE(a.get(2));
  EXPECT_EQ(to_string(TaskStatus::Completed), "completed");
  // An empty title is the single byte 00 in the body.
  const auto ev = raw_file(kTasksChannel).read_range(7, 8);
  EXPECT_EQ(Bytes(ev[0].bytes().begin() + 24, ev[0].bytes().end()), (Bytes{2, 0, 8}));
  // A second adapter folding the same file reaches the same state.
  auto b = run([&] { return TasksAdapter::open_with_config(*rz, {}, 0x77); });
  EXPECT_EQ(b->core().read([](const TasksState& s) { return s; }), a.core().read([](const TasksState& s) { return s; }));
}

// A replicated log serves its readers only part of what it holds while it waits to be checked
// against its leader's, or for good once it parts from it. A model over it opens with what
// readers are served (more than a tail's queue, so its fold catches up by range reads) and
// folds the rest once uncovered.
TEST_F(Tasks, AModelFoldsWhatItsLogServesAndTheRestOnceUncovered) {
  auto a = open();
  std::uint64_t last = 0;
  for (std::uint64_t i = 0; i < 3000; ++i) last = *a.create(i, "t", i);
  wait_seq(a, last);
  auto raw = raw_file(kTasksChannel);
  raw.set_read_limit(1500);
  auto b = run([&] { return rt::timeout(5s, TasksAdapter::open_with_config(*rz, {}, 0x77)); });
  ASSERT_TRUE(b) << "the open waits for hidden events";
  ASSERT_TRUE(*b) << (*b).error().message();
  EXPECT_EQ((*b)->count(), 1500u);
  raw.set_read_limit(rezaz::kNoReadLimit);
  wait_seq(**b, last);
  EXPECT_EQ((*b)->count(), 3000u);
  EXPECT_TRUE((*b)->core().is_running());
}

// A model behind on a log whose read limit falls below what it has folded (its log found to
// part from its leader's there, after a check) neither folds again what the limit uncovers nor
// keeps folding: its fold stops at the withdrawal.
TEST_F(Tasks, AModelBehindWhenItsLogWithdrawsWhatItFoldedStopsWithoutRefolding) {
  auto a = open();
  auto raw = raw_file(kTasksChannel);
  std::uint64_t last = 0;
  {
    std::unique_lock hold(a.core().cell()->mu);  // the fold waits; its tail's queue fills and lags
    for (std::uint64_t i = 0; i < 3000; ++i) last = *a.create(i, "t", i);
    raw.set_read_limit(500);
  }
  wait_seq(a, 900);  // the queued events, past the limit; then its catch-up finds nothing served
  raw.withdraw_from(800, rezaz::RezazError::channel("parted"));
  auto stopped = run([&] { return rt::timeout(5s, a.core().wait_for_seq(last)); });
  ASSERT_TRUE(stopped) << "the fold goes on; folded through " << *a.core().folded_through();
  EXPECT_FALSE(*stopped);
  EXPECT_FALSE(a.is_running());
  EXPECT_GT(*a.core().folded_through(), 900u) << "nothing folded twice";
  EXPECT_EQ(a.count(), *a.core().folded_through() + 1);
}

TEST_F(Tasks, SnapshotsRoundTrip) {
  auto a = open();
  const auto empty = a.snapshot();
  EXPECT_EQ(empty.bytes, (Bytes{0, 1, 0}));
  EXPECT_EQ(empty.last_seq, std::nullopt);
  apply_and_wait(a, [&](std::uint64_t& last) {
    ASSERT_TRUE(a.create(1, "x", 10));
    last = *a.complete(1, 11);
  });
  const auto snap = a.snapshot();
  EXPECT_EQ(snap.last_seq, std::optional<std::uint64_t>(1));
  auto state = decode_tasks_state(core::Reader(snap.bytes).rest().subspan(2));
  ASSERT_TRUE(state);
  EXPECT_EQ(state->tasks.at(1), (Task{1, "x", TaskStatus::Completed, 10, 11}));
  // A bad status index is a decoding error.
  EXPECT_FALSE(decode_tasks_state(Bytes{1, 1, 1, 1, 'x', 2, 0, 0}));
}

TEST(TaskQueries, NeedleMatching) {
  struct Case {
    const char* needle;
    const char* hay;
    bool match;
  } cases[] = {
      {"PAY", "Pay rent", true},       {"PAY", "prepay", true},      {"", "anything", true},
      {"pay", "pa", false},            {"Ä", "ä", true},             {"Ä", "Ä", true},
      {"k", "\u212A", false},  // the Kelvin sign is not folded on the ASCII path
      {"é", "CAFÉ", true},             {"xyz", "XY", false},
  };
  for (const auto& c : cases) EXPECT_EQ(AsciiInsensitiveNeedle(c.needle).matches(c.hay), c.match) << c.needle << " in " << c.hay;
  EXPECT_FALSE(AsciiInsensitiveNeedle("Ä").ascii());
}

TEST(TaskQueries, FiltersOrderAndLimit) {
  TasksState s;
  s.tasks = {{1, {1, "Pay rent", TaskStatus::Pending, 10, 20}},
             {2, {2, "prepay", TaskStatus::Completed, 10, 30}},
             {3, {3, "walk", TaskStatus::Pending, 5, 40}},
             {4, {4, "PAYROLL", TaskStatus::Pending, 12, 12}}};
  auto ids = [&](const TasksQuery& q) {
    std::vector<std::uint64_t> out;
    for (const auto& t : q.spec().execute(s)) out.push_back(t.id);
    return out;
  };
  EXPECT_EQ(ids(TasksQuery().title_contains("pay").order_by(OrderBy::IdAsc)), (std::vector<std::uint64_t>{1, 2, 4}));
  EXPECT_EQ(ids(TasksQuery().status(TaskStatus::Pending).order_by(OrderBy::IdDesc)), (std::vector<std::uint64_t>{4, 3, 1}));
  EXPECT_EQ(ids(TasksQuery().created_after_ns(10).created_before_ns(10).order_by(OrderBy::IdAsc)),
            (std::vector<std::uint64_t>{1, 2}));
  EXPECT_EQ(ids(TasksQuery().updated_after_ns(20).updated_before_ns(30).order_by(OrderBy::UpdatedDesc)),
            (std::vector<std::uint64_t>{2, 1}));
  EXPECT_EQ(ids(TasksQuery().limit(0)), (std::vector<std::uint64_t>{}));
  EXPECT_EQ(ids(TasksQuery().title_contains("pay").limit(5)).size(), 3u);
  EXPECT_EQ(ids(TasksQuery().order_by(OrderBy::CreatedAsc).limit(2)), (std::vector<std::uint64_t>{3, ids(TasksQuery().order_by(OrderBy::CreatedAsc))[1]}));
  // Equal keys keep the map's iteration order.
  const auto unordered = ids(TasksQuery().created_after_ns(10).created_before_ns(10));
  EXPECT_EQ(ids(TasksQuery().created_after_ns(10).created_before_ns(10).order_by(OrderBy::CreatedAsc)), unordered);
  EXPECT_EQ(order_by_from_text("updated_desc"), std::optional<OrderBy>(OrderBy::UpdatedDesc));
  EXPECT_EQ(order_by_from_text("sideways"), std::nullopt);
  EXPECT_EQ(to_string(OrderBy::CreatedAsc), "created_asc");
}

// The next list of a watch, waiting at most a second; nullopt when none came.
std::optional<std::optional<ZuzoveResult<std::vector<Task>>>> next_within(ModelFixture& f, TasksWatchStream& s,
                                                                          std::chrono::milliseconds limit = 1000ms) {
  auto r = f.run([&]() -> rt::awaitable<std::optional<std::optional<ZuzoveResult<std::vector<Task>>>>> {
    auto got = co_await rt::timeout(limit, s.next());
    if (!got) co_return std::nullopt;
    co_return std::move(*got);
  });
  return r;
}

std::vector<std::uint64_t> ids_of(const std::vector<Task>& ts) {
  std::vector<std::uint64_t> out;
  for (const auto& t : ts) out.push_back(t.id);
  return out;
}

TEST_F(Tasks, WatchesYieldChangedListsOnlyAndEndWithClosed) {
  auto a = open();
  apply_and_wait(a, [&](std::uint64_t& last) { last = *a.create(1, "pay", 1); });
  TasksFilterSpec spec;
  spec.title_contains.emplace("pay");
  auto stream = run([&]() -> rt::awaitable<TasksWatchStream> { co_return a.watch(spec); });
  auto first = next_within(*this, stream);
  ASSERT_TRUE(first && *first && **first);
  EXPECT_EQ(ids_of(***first), (std::vector<std::uint64_t>{1}));
  // A change outside the filter yields nothing.
  apply_and_wait(a, [&](std::uint64_t& last) { last = *a.create(2, "walk", 2); });
  EXPECT_FALSE(next_within(*this, stream, 100ms));
  // A burst lands as one list (or a few), the latest one last.
  apply_and_wait(a, [&](std::uint64_t& last) {
    for (std::uint64_t i = 3; i < 8; ++i) last = *a.create(i, "pay more", i);
  });
  std::vector<std::uint64_t> latest;
  int lists = 0;
  while (auto n = next_within(*this, stream, 100ms)) {
    ASSERT_TRUE(*n && **n);
    latest = ids_of(***n);
    ++lists;
  }
  EXPECT_GE(lists, 1);
  EXPECT_LE(lists, 5);
  EXPECT_EQ(latest, (std::vector<std::uint64_t>{1, 3, 4, 5, 6, 7}));
  // Closing the adapter ends the watch with the closed error instead of leaving it open.
  a.close();
  auto closed = next_within(*this, stream);
  ASSERT_TRUE(closed && *closed);
  ASSERT_FALSE(**closed);
  EXPECT_EQ((*closed)->error().message(), "adapter closed");
  auto end = next_within(*this, stream);
  ASSERT_TRUE(end);
  EXPECT_FALSE(*end);
}

TEST_F(Tasks, SnapshotAndWatchDoesNotRepeatTheSnapshot) {
  auto a = open();
  apply_and_wait(a, [&](std::uint64_t& last) { last = *a.create(1, "x", 1); });
  auto [now, stream] = run([&]() -> rt::awaitable<std::pair<std::vector<Task>, TasksWatchStream>> {
    co_return a.snapshot_and_watch();
  });
  EXPECT_EQ(ids_of(now), (std::vector<std::uint64_t>{1}));
  EXPECT_FALSE(next_within(*this, stream, 100ms));
  apply_and_wait(a, [&](std::uint64_t& last) { last = *a.create(2, "y", 2); });
  auto n = next_within(*this, stream);
  ASSERT_TRUE(n && *n && **n);
  EXPECT_EQ(ids_of(***n), (std::vector<std::uint64_t>{1, 2}));
}

}  // namespace
}  // namespace vyx::zuzove
