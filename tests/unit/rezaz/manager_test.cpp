/*
 * Exercises the manager as a table from names to shared log files: repeated, concurrent and
 * refused opens, closing, and reopening from disk. Tests that write to disk first enter a runtime,
 * on each opening thread, and work under a temporary directory. Handles are compared with
 * same_file, while a non-blocking flock on a file's directory tells whether it is still held.
 * Order matters in the sharing tests: a file stays open until the last manager that opened it
 * closes.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include <fmt/format.h>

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
  // One append through a moves b's next_seq to 1, so the two handles share state and not only an
  // identity.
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
  // The refused open must not occupy the name, or the in-memory open that follows would meet a
  // leftover entry.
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
  // One slot per thread, sized before any starts, so the openers write distinct elements without a
  // lock; they are read only after the joins.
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
  // Closing a file does not free its name: the second open returns the same closed file instead of
  // a fresh one.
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
  // The first manager and its handle ended with their scope, so both events have to come from
  // disk.
  auto rz = Rezaz::create(dir.path());
  auto f = rz->open_file(name("logs/app"), {.persistent = true});
  ASSERT_TRUE(f);
  EXPECT_EQ(texts(f->read_range(0, 9)), (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "logs" / "app" / "v0000000001" / "idx"));
}

// Whether another opener of the directory (another process, as far as its lock goes) could
// take it now.
bool directory_is_free(const std::filesystem::path& dir) {
  // An flock belongs to the open file description, so this separate open conflicts with a holder
  // even inside the same process.
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  // LOCK_NB makes a held lock fail at once instead of blocking the test. Closing the descriptor
  // then drops a lock the probe took.
  const bool taken = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
  ::close(fd);
  return taken;
}

// Two managers over one directory share its file: the first one's close leaves it open for the
// second, the second's gives the directory back at once, while every handle still lives.
TEST(RezazManager, CloseGivesBackWhatNoOtherManagerHolds) {
  auto rt = make_runtime();
  auto entered = rt.enter();
  TempDir dir;
  auto first = Rezaz::create(dir.path());
  auto second = Rezaz::create(dir.path());
  auto a = first->open_file(name("shared"), {.persistent = true});
  auto b = second->open_file(name("shared"), {.persistent = true});
  auto own = first->open_file(name("own"), {.persistent = true});
  auto mem = first->open_file(name("mem"), {});
  ASSERT_TRUE(a && b && own && mem);
  ASSERT_TRUE(a->same_file(*b));
  ASSERT_TRUE(a->append(bytes_of("before")));

  // Only first opened own and mem, so its close ends both; second still holds shared, which has to
  // keep accepting appends.
  ASSERT_TRUE(first->close());
  EXPECT_TRUE(first->is_closed());
  EXPECT_TRUE(own->is_closed() && mem->is_closed());
  EXPECT_TRUE(directory_is_free(dir.path() / "own"));
  EXPECT_FALSE(b->is_closed());
  ASSERT_TRUE(b->append(bytes_of("after")));
  EXPECT_FALSE(directory_is_free(dir.path() / "shared"));
  // A manager of the process opening it now joins the open file.
  auto third = Rezaz::create(dir.path());
  auto c = third->open_file(name("shared"), {.persistent = true});
  ASSERT_TRUE(c && c->same_file(*b));

  // A repeated close succeeds and must not release shared twice: with three managers on it, a
  // double release here plus second's close would already shut c.
  ASSERT_TRUE(first->close());
  auto refused = first->open_file(name("again"), {});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "channel error: the manager is closed");
  ASSERT_TRUE(second->close());
  EXPECT_FALSE(c->is_closed());
  ASSERT_TRUE(third->close());
  // b was opened through second, yet it closes only now, with third, the last holder.
  EXPECT_TRUE(b->is_closed());
  EXPECT_TRUE(directory_is_free(dir.path() / "shared"));

  auto reopened = Rezaz::create(dir.path())->open_file(name("shared"), {.persistent = true});
  ASSERT_TRUE(reopened);
  EXPECT_EQ(texts(reopened->read_range(0, 9)), (std::vector<std::string>{"before", "after"}));
}

// Opens racing the close either get a file the close gives back or are refused: none is left
// holding its directory.
TEST(RezazManager, OpensRacingCloseLeaveNoDirectoryHeld) {
  auto rt = make_runtime();
  auto entered = rt.enter();
  TempDir dir;
  for (int round = 0; round < 20; ++round) {
    auto rz = Rezaz::create(dir.path() / std::to_string(round));
    std::atomic<bool> go{false};
    std::vector<std::thread> openers;
    for (int t = 0; t < 3; ++t) {
      openers.emplace_back([&, t] {
        auto e = rt.enter();
        while (!go.load()) std::this_thread::yield();
        // Names differ by thread and index, up to 24 files a round. Results are dropped because a
        // refusal is as valid as a file here.
        for (int i = 0; i < 8; ++i) (void)rz->open_file(name(fmt::format("c{}x{}", t, i)), {.persistent = true});
      });
    }
    go = true;
    // The pause cycles through 0, 200, 400, 600 and 800 us, so close lands at different points of
    // the opening; round 7 waits 400 us.
    std::this_thread::sleep_for(std::chrono::microseconds(200 * (round % 5)));
    ASSERT_TRUE(rz->close());
    // Joined before probing, so no open is still in progress when the directories are checked.
    for (auto& t : openers) t.join();
    const auto root = dir.path() / std::to_string(round);
    if (!std::filesystem::exists(root)) continue;  // closed before the first open
    for (const auto& entry : std::filesystem::directory_iterator(root)) {
      EXPECT_TRUE(directory_is_free(entry.path())) << round << " " << entry.path();
    }
  }
}

}  // namespace
}  // namespace vyx::rezaz
