/*
 * Exercises the adapter registry and the behaviour an adapter has without overriding the optional
 * operations, using an in-memory adapter. The registry tests cover unique ids, removal while an
 * adapter is in use and registration from many threads. The others run coroutines to completion
 * through run and compare what the stat, list and streaming operations return with what was
 * stored.
 */
#include <gtest/gtest.h>

#include <thread>

#include "storage/blob/adapter.h"
#include "unit/blob/blob_support.h"
#include "unit/blob/memory_adapter.h"

namespace vyx::blob {
namespace {

using test::MemoryAdapter;
using test::run;

// The references differ only in their URI; the hash and the size of 3 are the same for each. The
// streaming test relies on this: after storing mem:/a, a fetch of mem:/none must still be
// NotFound.
BlobRef small_ref(std::string uri = "mem:/a") {
  return BlobRef::small(test::filled_hash(1), 3, std::move(uri));
}

TEST(BlobAdapterRegistry, OneAdapterPerId) {
  BlobAdapterRegistry registry;
  EXPECT_TRUE(registry.ids().empty());
  auto first = std::make_shared<MemoryAdapter>("X");
  auto second = std::make_shared<MemoryAdapter>("X");
  ASSERT_TRUE(registry.register_adapter(first));
  auto taken = registry.register_adapter(second);
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error().message(), "blob adapter id already registered: X");
  EXPECT_EQ(registry.get("X"), first);
  EXPECT_EQ(registry.get("x"), nullptr);  // ids are case-sensitive
  EXPECT_EQ(registry.ids(), std::vector<std::string>{"X"});
  // The one remaining owner is the local variable, so a refused registration must release its copy
  // of the pointer.
  EXPECT_EQ(second.use_count(), 1);  // the refused adapter was not kept
}

TEST(BlobAdapterRegistry, UnregisterKeepsAdaptersInUseAlive) {
  BlobAdapterRegistry registry;
  ASSERT_TRUE(registry.register_adapter(std::make_shared<MemoryAdapter>("m")));
  EXPECT_EQ(registry.unregister("unknown"), nullptr);
  std::shared_ptr<BlobAdapter> held = registry.get("m");
  ASSERT_NE(held, nullptr);
  // The removed adapter is returned, and that pointer is dropped at once. From here held is what
  // keeps the adapter alive for the store and fetch below.
  EXPECT_NE(registry.unregister("m"), nullptr);
  EXPECT_EQ(registry.get("m"), nullptr);
  EXPECT_TRUE(registry.ids().empty());
  // The adapter obtained before removal still completes its operations.
  const BlobRef ref = small_ref();
  const Bytes content = {1, 2, 3};
  EXPECT_TRUE(run(
      [&]() -> rt::awaitable<BlobResult<void>> { co_return co_await held->store(ref, content); }));
  EXPECT_EQ(run([&]() -> rt::awaitable<BlobResult<Bytes>> {
              co_return co_await held->fetch(ref);
            }).value(),
            content);
}

// Eight threads each try the same 200 ids, 1600 attempts in all, and each id may be won once,
// whichever thread comes first.
TEST(BlobAdapterRegistry, ConcurrentRegistrationsOfOneIdAdmitExactlyOne) {
  BlobAdapterRegistry registry;
  std::atomic<int> wins{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        if (registry.register_adapter(std::make_shared<MemoryAdapter>("id-" + std::to_string(i))))
          ++wins;
        (void)registry.get("id-" + std::to_string(i / 2));
        (void)registry.ids();
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(wins.load(), 200);
  EXPECT_EQ(registry.ids().size(), 200u);
}

TEST(BlobAdapterRegistry, GlobalRegistryIsOneInstance) {
  EXPECT_EQ(&global_registry(), &global_registry());
}

TEST(BlobAdapterDefaults, OptionalOperations) {
  MemoryAdapter a("m");
  // The single chunk of 9 bytes matches the total of 9. Nothing is stored under this reference, so
  // the stat below can take its size and encoding only from the reference itself.
  BlobRef manifest{BlobRef::Manifest{
      kManifestVersion, "mem:/m", Encoding::reed_solomon(10, 4), {{test::filled_hash(2), 9}}, 9}};
  const BlobRef small = small_ref();
  EXPECT_TRUE(a.accepted_schemes().empty());
  EXPECT_FALSE(a.is_ephemeral());
  EXPECT_TRUE(
      run([&]() -> rt::awaitable<BlobResult<void>> { co_return co_await a.remove(small); }));
  EXPECT_TRUE(
      run([&]() -> rt::awaitable<BlobResult<void>> { co_return co_await a.prefetch(small); }));
  EXPECT_TRUE(run([&]() -> rt::awaitable<BlobResult<std::vector<BlobRef>>> {
                co_return co_await a.list();
              })->empty());
  EXPECT_EQ(run([&]() -> rt::awaitable<BlobResult<BlobStat>> {
              co_return co_await a.stat(manifest);
            }).value(),
            (BlobStat{9, Encoding::reed_solomon(10, 4), std::nullopt}));
  // A small reference has no encoding to report, so only its size of 3 comes back.
  EXPECT_EQ(run([&]() -> rt::awaitable<BlobResult<BlobStat>> {
              co_return co_await a.stat(small);
            }).value(),
            (BlobStat{3, std::nullopt, std::nullopt}));
  // None of the optional operations may have fallen back on writing something.
  EXPECT_EQ(a.stores.load(), 0);
}

// Reads until next() gives an empty optional. An error item is collected like any other and does
// not end the loop, so a test can see what follows it. The stream is taken by reference and must
// outlive the coroutine.
rt::awaitable<std::vector<BlobResult<Bytes>>> drain(BlobStream& s) {
  std::vector<BlobResult<Bytes>> out;
  while (auto item = co_await s.next()) out.push_back(std::move(*item));
  co_return out;
}

TEST(BlobAdapterDefaults, FetchStreamYieldsTheWholeContentOnce) {
  MemoryAdapter a("m");
  const BlobRef ref = small_ref();
  const Bytes content = {7, 8, 9};
  auto items = run([&]() -> rt::awaitable<std::vector<BlobResult<Bytes>>> {
    co_await a.store(ref, content);
    auto s = co_await a.fetch_stream(ref);
    // The first dereference unwraps the result, the second the stream pointer.
    co_return co_await drain(**s);
  });
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].value(), content);
  // For absent content the error comes from fetch_stream itself, not as the first item of a
  // stream.
  auto missing = run([&]() -> rt::awaitable<BlobResult<BlobStreamPtr>> {
    co_return co_await a.fetch_stream(small_ref("mem:/none"));
  });
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, BlobErrorKind::NotFound);
}

TEST(BlobAdapterDefaults, StoreStreamGathersThenStores) {
  MemoryAdapter a("m");
  const BlobRef ref = small_ref();
  std::vector<BlobResult<Bytes>> pieces;
  pieces.emplace_back(Bytes{1, 2});
  // An empty piece in the middle must not be taken for the end of the stream: the 3 after it still
  // has to arrive.
  pieces.emplace_back(Bytes{});
  pieces.emplace_back(Bytes{3});
  EXPECT_TRUE(run([&]() -> rt::awaitable<BlobResult<void>> {
    co_return co_await a.store_stream(ref, stream_of(std::move(pieces)), 3);
  }));
  EXPECT_EQ(a.stored(ref), (Bytes{1, 2, 3}));

  // An empty stream stores empty content.
  const BlobRef empty_ref = small_ref("mem:/e");
  EXPECT_TRUE(run([&]() -> rt::awaitable<BlobResult<void>> {
    co_return co_await a.store_stream(empty_ref, stream_of({}), std::nullopt);
  }));
  EXPECT_EQ(a.stored(empty_ref), Bytes{});

  // An error item ends the operation with that error, nothing stored.
  std::vector<BlobResult<Bytes>> failing;
  failing.emplace_back(Bytes{1});
  failing.emplace_back(std::unexpected(BlobError::unauthorized("nope")));
  const BlobRef bad_ref = small_ref("mem:/bad");
  auto r = run([&]() -> rt::awaitable<BlobResult<void>> {
    // The stream's own error must come back even with the largest possible value as the last
    // argument, so that value must not be used as a size to allocate.
    co_return co_await a.store_stream(bad_ref, stream_of(std::move(failing)), UINT64_MAX);
  });
  EXPECT_EQ(r.error(), BlobError::unauthorized("nope"));
  EXPECT_FALSE(a.stored(bad_ref));
}

// The pieces add up to 6, 10 and 11 bytes against a cap of 10. Reaching the cap exactly is
// allowed; the third piece breaks it, and the message gives the total including that piece.
TEST(BlobAdapterDefaults, GatheringStopsAtTheCap) {
  std::vector<BlobResult<Bytes>> pieces;
  pieces.emplace_back(Bytes(6, 1));
  pieces.emplace_back(Bytes(4, 2));
  pieces.emplace_back(Bytes(1, 3));
  auto stream = stream_of(std::move(pieces));
  auto r = run([&]() { return detail::gather_stream(*stream, std::nullopt, 10); });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "blob backend error: store_stream: accumulated 11 bytes exceeds 10 cap");
}

}  // namespace
}  // namespace vyx::blob
