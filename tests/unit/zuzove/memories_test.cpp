/*
 * Exercises the memories model: how its fold changes stored records, how snapshots carry them, and
 * how filters select them. The fold tests write through an adapter and wait for the last seq
 * before reading, while the query test fills a state directly and needs no file. Records are
 * shared and immutable, so a reader may keep one while the fold moves on.
 */
#include <gtest/gtest.h>

#include "storage/zuzove/memories/memories.h"
#include "unit/zuzove/zuzove_support.h"

namespace vyx::zuzove {
namespace {

using namespace test;

constexpr std::uint64_t kOrigin = 0xabc;

struct Memories : ModelFixture {
  MemoriesAdapter open() {
    auto a = run([&] { return MemoriesAdapter::open_with_config(*rz, {}, kOrigin); });
    EXPECT_TRUE(a);
    return std::move(*a);
  }
};

TEST_F(Memories, FoldAppliesEachRuleAndReadersKeepTheirRecords) {
  auto a = open();
  ASSERT_TRUE(a.store(1, "first", {"a", "b"}, "src", 10));
  ASSERT_TRUE(a.pin(1, 11));
  wait_seq(a, 1);
  // Held across the later writes: the fold must put a new record in the map instead of editing
  // this one.
  const MemoryRef before = a.get(1);
  std::uint64_t last = 0;
  // A braced list is evaluated left to right, so the writes get their seqs in the order shown and
  // the last result is the highest.
  for (auto r : {a.store(1, "second", {"c"}, "other", 12),  // replaces content, tags, source
                 a.pin(1, 13),                              // already pinned: only updated_ns
                 a.retag(9, {"x"}, 14), a.pin(9, 14), a.unpin(9, 14), a.remove(9),  // unknown ids
                 a.store(2, "two", {}, "", 15), a.remove(2), a.store(2, "again", {}, "", 16)}) {
    ASSERT_TRUE(r);
    last = *r;
  }
  // An event of another model in the same file is skipped without error.
  Bytes foreign;
  begin_event(foreign, 1, kOrigin, 999);
  seal_event(foreign);
  last = *raw_file(kMemoriesChannel).append(foreign);
  wait_seq(a, last);
  // Storing over an existing id keeps the creation time 10 and the pin; 13 comes from the second
  // pin. Memory 2 was removed first, so its store starts afresh with both times at 16 and no pin.
  EXPECT_EQ(*a.get(1), (Memory{1, "second", {"c"}, "other", 10, 13, true}));
  EXPECT_EQ(*a.get(2), (Memory{2, "again", {}, "", 16, 16, false}));
  EXPECT_EQ(a.count(), 2u);
  EXPECT_EQ(*before, (Memory{1, "first", {"a", "b"}, "src", 10, 11, true}));
  // An event of another model counts as applied, unlike one that fails to decode.
  EXPECT_EQ(a.core().applied_through(), std::optional<std::uint64_t>(last));
  // Pinning memory 5 at 300 has the body 05 AC 02.
  const auto pin = *a.pin(5, 300);
  const auto ev = raw_file(kMemoriesChannel).read_range(pin, pin + 1);
  // Seven bits per byte, low bits first: 300 = 2 * 128 + 44, so 0x2C with the continuation bit is
  // AC, then 02.
  EXPECT_EQ(Bytes(ev[0].bytes().begin() + 24, ev[0].bytes().end()), (Bytes{0x05, 0xAC, 0x02}));
  EXPECT_EQ(ev[0].bytes()[0], DISPATCH_MEMORY_PINNED);
}

TEST_F(Memories, ShortEventsAreSkippedAndSnapshotsRoundTrip) {
  auto a = open();
  EXPECT_EQ(a.snapshot().bytes, (Bytes{0, 1, 0}));
  MemoriesState s;
  auto r = MemoriesFold::apply(rezaz::RezazEvent({.seq = 3}, rezaz::Payload(Bytes(23, 1))), s);
  EXPECT_EQ(r.error().message(), "decode failed: memories payload too short: 23 bytes (need >= 24)");

  ASSERT_TRUE(a.store(1, "x", {"t1", "t2"}, "s", 5));
  ASSERT_TRUE(a.pin(1, 6));
  wait_seq(a, 1);
  a.close();
  ASSERT_FALSE(a.store(2, "late", {}, "", 7));  // refused, but its origin number is used
  const auto snap = a.snapshot();
  // Store and pin used 0 and 1, and the refused store used 2, so the next number is 3.
  EXPECT_EQ(snap.bytes[0], 3u);  // the origin counter
  auto b = run([&] { return MemoriesAdapter::open_from_snapshot_with_config(*rz, {}, kOrigin, snap.bytes, snap.last_seq); });
  ASSERT_TRUE(b);
  EXPECT_EQ(*b->get(1), *a.get(1));
  EXPECT_EQ(b->core().origin_seq_counter(), 3u);
  auto replay = run([&] { return MemoriesAdapter::open_with_config(*rz, {}, 0x1); });
  // One state comes from the snapshot and the other from a full replay, so they hold separate
  // records and equality has to compare contents, not pointers.
  EXPECT_EQ(replay->core().read([](const MemoriesState& s) { return s; }),
            b->core().read([](const MemoriesState& s) { return s; }));
}

TEST(MemoryQueries, TagsSourcePinnedAndContent) {
  MemoriesState s;
  auto put = [&](Memory m) { s.memories[m.id] = std::make_shared<const Memory>(std::move(m)); };
  put({1, "Buy milk", {"a", "b"}, "chat", 10, 10, false});
  put({2, "buy MILK now", {"b"}, "mail", 20, 30, true});
  put({3, "nothing", {}, "chat", 30, 30, false});
  auto ids = [&](MemoriesFilterSpec spec) {
    // A fixed order makes the expected lists independent of how the map iterates.
    spec.order_by = OrderBy::IdAsc;
    std::vector<std::uint64_t> out;
    for (const auto& m : spec.execute(s).items) out.push_back(m->id);
    return out;
  };
  using V = std::vector<std::uint64_t>;
  EXPECT_EQ(ids({.all_tags = std::vector<std::string>{"a", "b"}}), (V{1}));
  EXPECT_EQ(ids({.any_tag = std::vector<std::string>{"c", "b"}}), (V{1, 2}));
  EXPECT_EQ(ids({.tag = "a"}), (V{1}));
  EXPECT_EQ(ids({.tag = "A"}), (V{}));
  // An empty tag list sets no restriction, rather than matching nothing.
  EXPECT_EQ(ids({.any_tag = std::vector<std::string>{}}), (V{1, 2, 3}));
  EXPECT_EQ(ids({.source = "chat"}), (V{1, 3}));
  EXPECT_EQ(ids({.pinned = true}), (V{2}));
  EXPECT_EQ(ids({.content_contains = AsciiInsensitiveNeedle("milk")}), (V{1, 2}));
  // The bound is inclusive: memories 2 and 3 were both updated at exactly 30.
  EXPECT_EQ(ids({.updated_after_ns = 30}), (V{2, 3}));
  // Lists share the stored records.
  MemoriesFilterSpec all;
  EXPECT_EQ(all.execute(s).items.size(), 3u);
  for (const auto& m : all.execute(s).items) EXPECT_EQ(m.get(), s.memories.at(m->id).get());
}

}  // namespace
}  // namespace vyx::zuzove
