#include <gtest/gtest.h>

#include <thread>

#include "unit/rezaz/rezaz_support.h"

namespace vyx::rezaz {
namespace {

using namespace test;

TEST(RezazManager, OneFilePerNameWhateverTheLaterConfiguration) {
  auto rz = Rezaz::create();
  auto a = rz->open_file(name("chan/one"), {.retention_max_events = 1});
  auto b = rz->open_file(name("chan/one"), {.retention_max_events = 9, .tail_buffer_size = 3});
  ASSERT_TRUE(a && b);
  EXPECT_TRUE(a->same_file(*b));
  ASSERT_TRUE(a->append(bytes_of("x")));
  EXPECT_EQ(b->next_seq(), 1u);
  EXPECT_EQ(b->config().retention_max_events, std::optional<std::uint64_t>(1));
  auto other = rz->open_file(name("chan/two"), {});
  EXPECT_FALSE(other->same_file(*a));
  EXPECT_EQ(rz->file_count(), 2u);
}

TEST(RezazManager, PersistentWithoutDirectoryFailsAndLeavesNoEntry) {
  auto rz = Rezaz::create();
  auto r = rz->open_file(name("p"), {.persistent = true});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "channel error: config.persistent=true requires Rezaz::with_persistent_dir(...)");
  EXPECT_EQ(rz->file_count(), 0u);
  auto mem = rz->open_file(name("p"), {});
  ASSERT_TRUE(mem);
  EXPECT_FALSE(mem->is_persistent());
  // The first configuration stays: a later persistent request gets the in-memory file.
  auto again = rz->open_file(name("p"), {.persistent = true});
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->is_persistent());
}

TEST(RezazManager, ConcurrentFirstOpensShareOneFile) {
  auto rt = make_runtime();
  auto entered = rt.enter();
  TempDir dir;
  auto rz = Rezaz::create(dir.path());
  std::vector<std::optional<RezazFile>> got(8);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < got.size(); ++i) {
    threads.emplace_back([&, i] {
      auto e = rt.enter();
      auto f = rz->open_file(name("race/x"), {.persistent = true});
      if (f) got[i] = *f;
    });
  }
  for (auto& t : threads) t.join();
  for (auto& g : got) {
    ASSERT_TRUE(g);
    EXPECT_TRUE(g->same_file(*got[0]));
  }
  EXPECT_TRUE(got[0]->is_persistent());
}

TEST(RezazManager, ClosedFileStaysInTheTable) {
  auto rz = Rezaz::create();
  auto f = rz->open_file(name("c"), {});
  ASSERT_TRUE(f->close());
  auto again = rz->open_file(name("c"), {});
  EXPECT_TRUE(again->same_file(*f));
  EXPECT_TRUE(again->is_closed());
}

TEST(RezazManager, PersistentFilesReopenThroughANewManager) {
  auto rt = make_runtime();
  auto entered = rt.enter();
  TempDir dir;
  {
    auto rz = Rezaz::create(dir.path());
    auto f = rz->open_file(name("logs/app"), {.persistent = true});
    ASSERT_TRUE(f);
    ASSERT_TRUE(f->append_batch(payloads({"a", "b"})));
    ASSERT_TRUE(f->close());
  }
  auto rz = Rezaz::create(dir.path());
  auto f = rz->open_file(name("logs/app"), {.persistent = true});
  ASSERT_TRUE(f);
  EXPECT_EQ(texts(f->read_range(0, 9)), (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "logs" / "app" / "v0000000001" / "idx"));
}

}  // namespace
}  // namespace vyx::rezaz
