#include <gtest/gtest.h>

#include "bus/consumer/cursor.h"
#include "bus/consumer/merge.h"
#include "bus_test_util.h"
#include "core/base64.h"

namespace vyx::bus {
namespace {

using namespace std::chrono_literals;
using testing::RecordingAdapter;

StoredEvent stored(std::string id, std::string raw, std::uint64_t ts, std::uint16_t shard) {
  return StoredEvent{std::move(id), std::nullopt, Bytes(raw.begin(), raw.end()), ts, shard};
}

std::vector<std::string> ids(const ConsumeResponse& r) {
  std::vector<std::string> out;
  for (const auto& e : r.events) out.push_back(e.id);
  return out;
}

// Every case runs twice: with the reads in tasks of their own, and with a back end of held
// events whose small reads run one after another in the poll's task.
class MergeTest : public testing::RuntimeTest, public ::testing::WithParamInterface<bool> {
 protected:
  MergeTest() { adapter_->held_reads = GetParam(); }
  std::expected<ConsumeResponse, ConsumerError> poll(ConsumeRequest req) {
    return run(merger_.poll(std::move(req)));
  }
  CompositeCursor cursor_of(const ConsumeResponse& r) { return *CompositeCursor::decode(*r.next_id); }

  std::shared_ptr<RecordingAdapter> adapter_ = std::make_shared<RecordingAdapter>();
  PollMerger merger_{adapter_, {0, 1, 2, 3}};
};

TEST_P(MergeTest, LimitZeroAndEmptyShardListsReadNothing) {
  auto r = poll({.limit = 0, .cursor = "not base64!"});
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->events.empty());
  EXPECT_FALSE(r->next_id);
  EXPECT_FALSE(r->has_more);

  r = poll({.limit = 5, .shards = std::vector<std::uint16_t>{}});
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->next_id);
  EXPECT_TRUE(adapter_->reads.empty());

  auto bad = poll({.limit = 5, .cursor = "not base64!", .shards = std::vector<std::uint16_t>{}});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().code, ConsumerErrc::kInvalidCursor);

  r = poll({.limit = 5});  // empty bus, no cursor
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->events.empty());
  EXPECT_FALSE(r->next_id);
  EXPECT_FALSE(r->has_more);
}

// A large limit reads the shards at once, unless the back end reads held events and its
// shards hold few between them: a consumer polling a quiet bus then costs no spawns.
TEST(MergeReadPlacement, ShardsHoldingFewEventsAreReadInTurnWhateverTheLimit) {
  struct Case {
    bool held_reads;
    std::optional<std::uint64_t> held;
    int concurrent;  // reads under way at once
  };
  const std::vector<Case> cases = {
      {false, 0, 4},             // other back ends: always at once
      {true, std::nullopt, 4},   // a back end that cannot tell
      {true, 0, 1},              // nothing held
      {true, 250, 1},            // 1,000 between the four shards
      {true, 251, 4},            // more than that
  };
  auto runtime = testing::make_runtime();
  for (const auto& c : cases) {
    auto adapter = std::make_shared<RecordingAdapter>();
    adapter->held_reads = c.held_reads;
    adapter->held_count = c.held;
    adapter->read_pause = 20ms;
    PollMerger merger(adapter, {0, 1, 2, 3});
    auto r = rt::block_on(runtime, merger.poll({.limit = 40000}));
    ASSERT_TRUE(r);
    EXPECT_EQ(adapter->reads.size(), 4u);
    EXPECT_EQ(adapter->max_active_reads, c.concurrent)
        << "held_reads " << c.held_reads << " held " << c.held.value_or(~0ull);
  }
}

TEST_P(MergeTest, PerShardReadSize) {
  struct Case {
    std::vector<std::uint16_t> shards;
    std::uint64_t limit;
    bool filter;
    std::uint64_t read;
    bool capped;
  };
  const std::vector<Case> cases = {
      {{0, 1, 2, 3}, 10, false, 6, false}, {{0, 1, 2, 3}, 10, true, 9, false},
      {{0}, 5000, false, 10000, false},   {{0}, 6000, false, 10000, true},
      {{0, 0, 1}, 1, false, 2, false},    {{0}, ~0ull, false, 10000, true},
  };
  for (const auto& c : cases) {
    adapter_->reads.clear();
    ConsumeRequest req{.limit = c.limit, .shards = c.shards};
    if (c.filter) req.filter = *Filter::parse(R"({"$and":[]})");
    auto r = poll(std::move(req));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->per_shard_limit_capped, c.capped);
    std::set<std::uint16_t> read_shards;
    for (const auto& rd : adapter_->reads) {
      EXPECT_EQ(rd.limit, c.read) << c.limit;
      read_shards.insert(rd.shard);
    }
    EXPECT_EQ(adapter_->reads.size(), read_shards.size());  // a duplicated id is read once
  }
}

TEST_P(MergeTest, CutAtTheLimitResumesAfterTheLastReturnedEvent) {
  adapter_->pages[0] = ShardPollResult{{stored("1-0", "{}", 10, 0), stored("1-1", "{}", 11, 0)}, "1-1", false};
  adapter_->pages[1] = ShardPollResult{{stored("2-0", "{}", 1, 1), stored("2-1", "{}", 2, 1)}, "2-1", false};
  auto r = poll({.limit = 3, .shards = std::vector<std::uint16_t>{0, 1}});
  ASSERT_TRUE(r);
  EXPECT_EQ(ids(*r), (std::vector<std::string>{"1-0", "1-1", "2-0"}));
  EXPECT_TRUE(r->has_more);
  auto c = cursor_of(*r);
  EXPECT_EQ(**c.get(0), "1-1");
  EXPECT_EQ(**c.get(1), "2-0");

  // Ordered by timestamp instead: shard 1's events come first.
  r = poll({.limit = 3, .ordering = Ordering::kInsertionTs, .shards = std::vector<std::uint16_t>{0, 1}});
  EXPECT_EQ(ids(*r), (std::vector<std::string>{"2-0", "2-1", "1-0"}));
  c = cursor_of(*r);
  EXPECT_EQ(**c.get(0), "1-0");
  EXPECT_EQ(**c.get(1), "2-1");

  // The next poll starts from the cursor.
  adapter_->reads.clear();
  (void)poll({.limit = 3, .cursor = r->next_id, .shards = std::vector<std::uint16_t>{0, 1}});
  ASSERT_EQ(adapter_->reads.size(), 2u);
  EXPECT_EQ(adapter_->reads[0].from, "1-0");
  EXPECT_EQ(adapter_->reads[1].from, "2-1");
}

TEST_P(MergeTest, InsertionOrderBreaksTiesByShardThenStreamId) {
  adapter_->pages[0] = ShardPollResult{{stored("5-10", "{}", 7, 0), stored("5-2", "{}", 7, 0)}, "5-2", false};
  adapter_->pages[1] = ShardPollResult{{stored("10", "{}", 7, 1), stored("9", "{}", 7, 1)}, "9", false};
  auto r = poll({.limit = 10, .ordering = Ordering::kInsertionTs, .shards = std::vector<std::uint16_t>{1, 0}});
  ASSERT_TRUE(r);
  EXPECT_EQ(ids(*r), (std::vector<std::string>{"5-2", "5-10", "9", "10"}));
}

TEST_P(MergeTest, FilterThatMatchesNothingStillAdvances) {
  adapter_->pages[0] = ShardPollResult{{stored("1-0", R"({"a":1})", 1, 0)}, "1-0", false};
  auto r = poll({.limit = 10, .filter = *Filter::parse(R"({"path":"a","value":2})"),
                 .shards = std::vector<std::uint16_t>{0}});
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->events.empty());
  ASSERT_TRUE(r->next_id);
  EXPECT_EQ(**cursor_of(*r).get(0), "1-0");
  EXPECT_TRUE(r->has_more);
}

TEST_P(MergeTest, FilteredCutShardResumesWhereItsMatchesWereCut) {
  // Shard 0's back end places next_id past a skipped tail; its matches exceed the limit.
  adapter_->pages[0] = ShardPollResult{
      {stored("1-0", R"({"k":1})", 1, 0), stored("1-1", R"({"k":1})", 2, 0), stored("1-2", R"({"k":0})", 3, 0)},
      "1-9", false};
  adapter_->pages[1] = ShardPollResult{{stored("2-0", R"({"k":0})", 4, 1)}, "2-5", false};
  auto r = poll({.limit = 1, .filter = *Filter::parse(R"({"path":"k","value":1})"),
                 .shards = std::vector<std::uint16_t>{0, 1}});
  ASSERT_TRUE(r);
  EXPECT_EQ(ids(*r), (std::vector<std::string>{"1-0"}));
  auto c = cursor_of(*r);
  EXPECT_EQ(**c.get(0), "1-0");  // cut: after its last returned event
  EXPECT_EQ(**c.get(1), "2-5");  // not cut: jumps to the back end's position
  EXPECT_TRUE(r->has_more);
}

TEST_P(MergeTest, PositionOfAnotherKindFailsTheShardOnly) {
  CompositeCursor start;
  start.set_checked(0, "1-0");
  start.set_checked(1, "2-0");
  start.set_checked(7, "keep-me");
  adapter_->pages[0] = ShardPollResult{{stored("17", "{}", 1, 0)}, "17", false};
  adapter_->pages[1] = ShardPollResult{{stored("2-1", "{}", 2, 1)}, "2-1", true};
  auto r = poll({.limit = 10, .cursor = start.encode(), .shards = std::vector<std::uint16_t>{0, 1}});
  ASSERT_TRUE(r);
  EXPECT_EQ(ids(*r), (std::vector<std::string>{"2-1"}));
  EXPECT_EQ(r->failed_shards, (std::vector<std::uint16_t>{0}));
  auto c = cursor_of(*r);
  EXPECT_EQ(**c.get(0), "1-0");
  EXPECT_EQ(**c.get(1), "2-1");
  EXPECT_EQ(**c.get(7), "keep-me");  // shards outside the subset come back unchanged
  EXPECT_TRUE(r->has_more);

  // A failing read: listed, position kept, other shards served.
  adapter_->pages[0] = std::unexpected(AdapterError::transient("down"));
  r = poll({.limit = 10, .cursor = start.encode(), .shards = std::vector<std::uint16_t>{0, 1}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->failed_shards, (std::vector<std::uint16_t>{0}));
  EXPECT_EQ(**cursor_of(*r).get(0), "1-0");

  // Every read failing is the back end being down: the poll fails with the first shard's error
  // instead of answering an empty page.
  adapter_->pages[1] = std::unexpected(AdapterError::connection("refused"));
  r = poll({.limit = 10, .cursor = start.encode(), .shards = std::vector<std::uint16_t>{0, 1}});
  ASSERT_FALSE(r);
  EXPECT_EQ(message(r.error()), "adapter error: transient error: down");
}

TEST_P(MergeTest, NoProgressReportsStalledShardsAndKeepsTheCursorText) {
  CompositeCursor start;
  start.set_checked(0, "1-0");
  const auto text = start.encode();
  adapter_->pages[0] = ShardPollResult{{}, std::nullopt, true};
  auto r = poll({.limit = 10, .cursor = text, .shards = std::vector<std::uint16_t>{0}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->stalled_shards, (std::vector<std::uint16_t>{0}));
  EXPECT_EQ(r->next_id, text);
  EXPECT_FALSE(r->has_more);
}

INSTANTIATE_TEST_SUITE_P(ReadModes, MergeTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& p) { return p.param ? "InTurn" : "InTasks"; });

}  // namespace
}  // namespace vyx::bus
