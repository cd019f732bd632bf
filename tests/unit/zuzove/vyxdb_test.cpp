/*
 * Checks how a VyxDb snapshot is encoded and how the database opens, restores and closes its
 * optional tasks and memories models. The byte-level test works on VyxDbSnapshot alone, while the
 * others go through Db, whose helpers drive each asynchronous open to its end on the fixture's
 * runtime. Adapters within a test share one log manager, so a write made through one of them
 * reaches a model restored later. Folding runs apart from the writes, hence the waits before
 * folded tasks are checked.
 */
#include <gtest/gtest.h>

#include "storage/zuzove/vyxdb.h"
#include "unit/zuzove/zuzove_support.h"

namespace vyx::zuzove {
namespace {

using namespace test;

struct Db : ModelFixture {
  VyxDb open(VyxDbOpenOptions o) {
    auto db = run([&] { return VyxDb::open(rz, o); });
    EXPECT_TRUE(db) << (db ? "" : db.error().message());
    return std::move(*db);
  }
  std::expected<VyxDb, std::variant<VyxDbError, ZuzoveAdapterError>> restore(VyxDbOpenOptions o, const Bytes& b) {
    return run([&] { return VyxDb::open_from_snapshot(rz, o, b); });
  }
};

TEST(VyxDbSnapshot, BundleBytes) {
  EXPECT_EQ(*VyxDbSnapshot{}.encode(), (Bytes{0, 0}));
  EXPECT_EQ(*VyxDbSnapshot::decode(Bytes{0, 0}), VyxDbSnapshot{});
  EXPECT_EQ(VyxDbSnapshot::decode(Bytes{0}).error().message(), "snapshot: unexpected end of input");
  EXPECT_FALSE(VyxDbSnapshot::decode(Bytes{2, 0}));
  const VyxDbSnapshot only_tasks{.tasks = SnapshotBytes{{9, 9, 9}, std::nullopt}};
  // Read in order: 1 marks the tasks entry as present, 3 is its length, then come the three bytes,
  // 0 for no last_seq and 0 for no memories entry.
  EXPECT_EQ(*only_tasks.encode(), (Bytes{1, 3, 9, 9, 9, 0, 0}));
  const VyxDbSnapshot both{.tasks = SnapshotBytes{{1}, 300}, .memories = SnapshotBytes{{}, 0}};
  const Bytes enc = *both.encode();
  // 300 takes two varint bytes: 0xAC gives 44 plus a continuation bit, and 0x02 adds 2 * 128. The
  // memories entry is empty but present, and its last_seq of 0 stays distinct from none.
  EXPECT_EQ(enc, (Bytes{1, 1, 1, 1, 0xAC, 0x02, 1, 0, 1, 0}));
  Bytes trailing = enc;
  trailing.push_back(77);  // ignored
  EXPECT_EQ(*VyxDbSnapshot::decode(trailing), both);
}

TEST_F(Db, SnapshotAndRestoreTheIncludedModels) {
  auto db = open({.origin_hash = 5, .with_tasks = true});
  EXPECT_FALSE(db.memories());
  ASSERT_TRUE(db.tasks()->create(1, "t", 1));
  wait_seq(*db.tasks(), 0);
  const Bytes snap = *db.snapshot();
  EXPECT_EQ(snap.back(), 0);  // no memories entry
  EXPECT_EQ(Bytes(snap.end() - 3, snap.end() - 1), (Bytes{1, 0}));  // the tasks entry carries last_seq 0

  // A memories file written meanwhile is replayed from its start for a model without entry.
  auto writer = run([&] { return MemoriesAdapter::open_with_config(*rz, {}, 5); });
  ASSERT_TRUE(writer->store(7, "m", {}, "", 1));
  ASSERT_TRUE(db.tasks()->create(2, "after", 2));
  auto both = restore({.origin_hash = 5, .with_tasks = true, .with_memories = true}, snap);
  ASSERT_TRUE(both);
  wait_seq(*both->tasks(), 1);
  EXPECT_EQ(both->tasks()->count(), 2u);
  // The snapshot covered seq 0, so folding resumes at 1 and picks up only the second create.
  EXPECT_EQ(both->tasks()->core().start_seq(), 1u);
  EXPECT_EQ(both->memories()->count(), 1u);

  // The snapshot holds both entries, yet the options decide which models exist, so neither is
  // opened.
  auto none = restore({.origin_hash = 5}, *both->snapshot());
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->tasks());
  EXPECT_FALSE(none->memories());
  // The lone 1 announces a tasks entry whose length is then absent.
  auto bad = restore({.origin_hash = 5, .with_tasks = true}, Bytes{1});
  ASSERT_FALSE(bad);
  EXPECT_EQ(std::get<VyxDbError>(bad.error()).message(), "snapshot: unexpected end of input");
  both->close();
  both->close();
  EXPECT_EQ(both->tasks()->create(3, "x", 3).error().message(), "adapter closed");
}

TEST_F(Db, AFailedMemoriesOpenClosesTheTasksModel) {
  ASSERT_TRUE(raw_file(kMemoriesChannel).skip_to(3));  // nothing retained: the fold stops
  auto peek = run([&] { return TasksAdapter::open_with_config(*rz, {}, 5); });
  auto db = run([&] { return VyxDb::open(rz, {.origin_hash = 5, .with_tasks = true, .with_memories = true}); });
  ASSERT_FALSE(db);
  EXPECT_EQ(db.error().kind, ZuzoveAdapterError::Kind::FoldStopped);
  // The tasks adapter that the failed open made is closed: its fold task ended.
  ASSERT_TRUE(peek->create(1, "still writable through another adapter", 1));
  EXPECT_EQ(rz->file_count(), 2u);
}

}  // namespace
}  // namespace vyx::zuzove
