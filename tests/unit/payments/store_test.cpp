// The locked JSON stores and the billing log on real files, with several tasks and processes.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <atomic>
#include <stdexcept>
#include <chrono>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "core/file_lock.h"
#include "core/json_record.h"
#include "core/rt/block_on.h"
#include "core/rt/runtime.h"
#include "core/rt/task_group.h"
#include "payments/billing_event.h"
#include "payments/billing_log.h"
#include "payments/store.h"
#include "support/self_exec.h"
#include "support/temp_dir.h"
#include "unit/payments/fixtures.h"

namespace vyx::payments {
namespace {

namespace fs = std::filesystem;
using namespace test;

// The smallest store record: one number.
struct Counter {
  std::uint64_t n = 0;
  static std::expected<Counter, core::json::Error> from_store_json(std::string_view text) {
    return core::json::read_document(text, [](core::json::Value v) -> core::json::Result<Counter> {
      Counter c;
      auto done = core::json::RecordReader::for_struct(v, "Counter").required("n", c.n).finish();
      if (!done) return std::unexpected(done.error());
      return c;
    });
  }
  std::string to_store_json() const { return fmt::format(R"({{"n":{}}})", n); }
};

// A record that is just a text, to tell the content of two stores apart.
struct Note {
  std::string text;
  static std::expected<Note, core::json::Error> from_store_json(std::string_view t) {
    return core::json::read_document(t, [](core::json::Value v) -> core::json::Result<Note> {
      auto s = core::json::read_string(v);
      if (!s) return std::unexpected(s.error());
      return Note{*s};
    });
  }
  std::string to_store_json() const { return "\"" + text + "\""; }
};

std::string slurp(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

unsigned mode_of(const fs::path& p) {
  struct stat st{};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

ino_t inode_of(const fs::path& p) {
  struct stat st{};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_ino;
}

class StoreTest : public ::testing::Test {
 protected:
  template <class T>
  T run(rt::awaitable<T> op) {
    return rt::block_on(runtime_, std::move(op));
  }
  rt::Runtime runtime_ = *rt::Runtime::create({.worker_threads = 2, .thread_name = "store-test"});
  vyx::test::TempDir dir_{"vyx-pay"};
};

rt::awaitable<StoreResult<std::uint64_t>> increment(fs::path path) {
  co_return co_await store::mutate_json<Counter>(path, [](Counter& c) { return ++c.n; });
}

// The other processes of these tests: this program started again (see support/self_exec.h),
// each with a runtime of its own.

// <path> <count>: increments the counter at <path> <count> times; exits with the number that failed.
TEST(StoreChild, Increments) {
  const auto args = vyx::test::self_exec_args();
  if (!args) GTEST_SKIP() << "runs only as a child of the store tests";
  auto child = rt::Runtime::create({.worker_threads = 1, .thread_name = "child"});
  int bad = 0;
  for (int i = 0, n = std::stoi(args->at(1)); i < n; ++i) {
    if (!rt::block_on(*child, increment(args->at(0)))) ++bad;
  }
  child->shutdown();
  ::_exit(bad);
}

// <path>: increments the counter at <path> once and dies at once, whether or not the file the
// save replaced was closed yet.
TEST(StoreChild, IncrementsAndDies) {
  const auto args = vyx::test::self_exec_args();
  if (!args) GTEST_SKIP() << "runs only as a child of the store tests";
  auto child = rt::Runtime::create({.worker_threads = 1, .thread_name = "child"});
  (void)rt::block_on(*child, increment(args->at(0)));
  ::kill(::getpid(), SIGKILL);
}

// <path> <n>: saves the counter at <path> as <n>.
TEST(StoreChild, SetsTheCounter) {
  const auto args = vyx::test::self_exec_args();
  if (!args) GTEST_SKIP() << "runs only as a child of the store tests";
  auto child = rt::Runtime::create({.worker_threads = 1, .thread_name = "child"});
  const std::uint64_t n = std::stoull(args->at(1));
  (void)rt::block_on(*child, store::mutate_json<Counter>(args->at(0), [n](Counter& c) { c.n = n; }));
  child->shutdown();
  ::_exit(0);
}

// Waits for a child of this program and returns its status.
int wait_for(pid_t pid) {
  int status = 0;
  EXPECT_GT(pid, 0);
  if (pid > 0) {
    EXPECT_EQ(::waitpid(pid, &status, 0), pid);
  }
  return status;
}

TEST_F(StoreTest, LoadSaveAndTheFilesAround) {
  const fs::path path = dir_.path() / "sub" / "dir" / "policy.json";
  EXPECT_EQ(core::lock_path_for(path), dir_.path() / "sub" / "dir" / "policy.json.lock");
  EXPECT_EQ(store::temp_path(path), dir_.path() / "sub" / "dir" / fmt::format("policy.tmp.{}", ::getpid()));
  EXPECT_EQ(store::temp_path(dir_.path() / "state"), dir_.path() / fmt::format("state.tmp.{}", ::getpid()));

  EXPECT_EQ(run(store::load_json<Counter>(path))->n, 0u);
  EXPECT_FALSE(fs::exists(path.parent_path()));
  EXPECT_EQ(*run(increment(path)), 1u);
  EXPECT_EQ(slurp(path), R"({"n":1})");
  EXPECT_EQ(mode_of(path), 0600u);
  EXPECT_TRUE(fs::exists(dir_.path() / "sub" / "dir" / "policy.json.lock"));

  // A leftover temporary file of this process is removed; a 0644 store comes out 0600.
  { std::ofstream(store::temp_path(path)) << "junk"; }
  ::chmod(path.c_str(), 0644);
  EXPECT_EQ(*run(increment(path)), 2u);
  EXPECT_EQ(mode_of(path), 0600u);
  EXPECT_FALSE(fs::exists(store::temp_path(path)));

  // No change reported: the file is left byte for byte and inode alone; mutate_json rewrites.
  const auto before = inode_of(path);
  auto same = run(store::mutate_json_if_changed<Counter>(path, [](Counter& c) { return std::pair{c.n, false}; }));
  EXPECT_EQ(*same, 2u);
  EXPECT_EQ(inode_of(path), before);
  EXPECT_TRUE(run(store::mutate_json<Counter>(path, [](Counter&) {})));
  EXPECT_NE(inode_of(path), before);
  EXPECT_EQ(slurp(path), R"({"n":2})");
}

// Descriptors of this process open on a file of `dir` that no name reaches any more.
int open_on_removed_files(const fs::path& dir) {
  int n = 0;
  for (const auto& e : fs::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    const std::string target = fs::read_symlink(e.path(), ec).string();
    if (!ec && target.starts_with(dir.string()) && target.ends_with(" (deleted)")) ++n;
  }
  return n;
}

// A save holds the file it replaces open across the rename and closes it afterwards, off the
// callers' path: every such file is closed, saved from a worker as from a plain thread that
// drives its own task, and a process killed while it holds one leaves the store whole.
TEST_F(StoreTest, TheFilesASaveReplacedAreAllClosed) {
  const fs::path path = dir_.path() / "state.json";
  for (int i = 0; i < 40; ++i) ASSERT_TRUE(run(increment(path)));
  for (int i = 0; i < 40; ++i) {
    auto r = rt::block_on(runtime_, [&]() -> rt::awaitable<StoreResult<std::uint64_t>> {
      // Eight at once: batches of one save each hold one replaced file.
      std::vector<rt::JoinHandle<StoreResult<std::uint64_t>>> all;
      for (int k = 0; k < 8; ++k) all.push_back(rt::Runtime::current()->spawn(increment(path)));
      StoreResult<std::uint64_t> last = 0;
      for (auto& h : all) {
        auto r = co_await h.result();
        if (r && !*r) last = std::move(*r);
      }
      co_return last;
    }());
    ASSERT_TRUE(r);
  }
  std::thread([&] {
    for (int i = 0; i < 20; ++i) ASSERT_TRUE(rt::run_here(runtime_.handle(), increment(path)));
  }).join();
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (open_on_removed_files(dir_.path()) > 0 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(open_on_removed_files(dir_.path()), 0);
  EXPECT_EQ(run(store::load_json<Counter>(path))->n, 40u + 320u + 20u);

  const int status = wait_for(vyx::test::spawn_self("StoreChild.IncrementsAndDies", {path.string()}));
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(run(increment(path)).value_or(0), 382u);
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(dir_.path())) names.insert(e.path().filename().string());
  EXPECT_EQ(names, (std::set<std::string>{"state.json", "state.json.lock"}));
}

TEST_F(StoreTest, CorruptFilesBlockChangesAndARenameFailureLeavesNoTemporary) {
  const fs::path path = dir_.path() / "state.json";
  for (const char* text : {"", "  \n", R"({"n":1} x)", R"({"n":1,"n":2})"}) {
    { std::ofstream(path, std::ios::trunc) << text; }
    auto r = run(increment(path));
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error().kind, StoreError::Kind::Corrupt) << text;
    EXPECT_TRUE(r.error().message().starts_with("payment store at " + path.string() + " is corrupt: ")) << r.error().message();
    EXPECT_EQ(slurp(path), text);
  }
  EXPECT_EQ(run(increment(path)).error().message(),
            "payment store at " + path.string() + " is corrupt: duplicate field `n` at line 1 column 10");
  // The lock was released every time: another acquisition succeeds at once.
  EXPECT_TRUE(run(store::LockGuard::acquire(path)));

  const fs::path blocked = dir_.path() / "blocked.json";
  fs::create_directories(blocked / "inside");
  auto r = run(increment(blocked));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("payment store I/O error at " + blocked.string() + ": ")) << r.error().message();
  EXPECT_FALSE(fs::exists(store::temp_path(blocked)));
}

// What may sit at a store's path instead of a store: each fails at once with an error naming
// the file, reads nothing into memory, and leaves what is there as it was.
TEST_F(StoreTest, HostileFilesAtTheStorePathFailAtOnceAndStayAsTheyWere) {
  struct Case {
    std::string name;
    std::function<void(const fs::path&)> plant;
    std::string detail;  // the message after "payment store I/O error at <path>: "
  };
  const fs::path path = dir_.path() / "state.json";
  const std::string huge_text = path.string() + " is larger than the limit of " +
                                std::to_string(store::kDefaultMaxStoreBytes) + " bytes";
  const Case cases[] = {
      {"2 GiB sparse file",
       [](const fs::path& p) {
         { std::ofstream(p) << R"({"n":1})"; }
         ::chmod(p.c_str(), 0600);
         ASSERT_EQ(::truncate(p.c_str(), off_t{2} << 30), 0);
       },
       huge_text},
      {"named pipe", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, "not a regular file: " + path.string()},
      {"directory", [](const fs::path& p) { fs::create_directory(p); }, "not a regular file: " + path.string()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(path);
    c.plant(path);
    struct stat before{};
    ASSERT_EQ(::lstat(path.c_str(), &before), 0);
    const auto started = std::chrono::steady_clock::now();
    auto changed = run(increment(path));
    auto looked = run(store::inspect_json<Counter>(path, [](const Counter& v) { return v.n; }));
    auto loaded = run(store::load_json<Counter>(path));
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
    const std::string want = "payment store I/O error at " + path.string() + ": " + c.detail;
    ASSERT_FALSE(changed);
    EXPECT_EQ(changed.error().message(), want);
    ASSERT_FALSE(looked);
    EXPECT_EQ(looked.error().message(), want);
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error().message(), want);
    struct stat after{};
    ASSERT_EQ(::lstat(path.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_size, before.st_size);
    EXPECT_FALSE(fs::exists(store::temp_path(path)));
  }

  // The limit is the caller's: a store that may grow larger is read with a larger one, and a
  // file that passes the limit between two changes is refused by the second.
  fs::remove_all(path);
  ASSERT_EQ(*run(store::mutate_json<Counter>(path, [](Counter& v) { return ++v.n; }, 7)), 1u);
  ASSERT_EQ(*run(store::mutate_json<Counter>(path, [](Counter& v) { return v.n += 9; }, 8)), 10u);
  auto over = run(store::mutate_json<Counter>(path, [](Counter& v) { return ++v.n; }, 7));
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message(), "payment store I/O error at " + path.string() + ": " + path.string() +
                                        " is larger than the limit of 7 bytes");
  EXPECT_EQ(over.error().oversize, 8u);
  EXPECT_EQ(slurp(path), R"({"n":10})");
  // A change whose save would pass the limit fails, and the file stays as it was, readable:
  // the store never writes what its next read refuses.
  auto grown = run(store::mutate_json<Counter>(path, [](Counter& v) { return v.n += 90; }, 8));
  ASSERT_FALSE(grown);
  EXPECT_EQ(grown.error().message(), "payment store I/O error at " + path.string() + ": saving would make " +
                                         path.string() + " larger than the limit of 8 bytes, so it was left as it was");
  EXPECT_EQ(grown.error().oversize, 9u);
  EXPECT_EQ(slurp(path), R"({"n":10})");
  EXPECT_EQ(*run(store::mutate_json<Counter>(path, [](Counter& v) { return ++v.n; }, 8)), 11u);
}

// "x.json" and "x.state" share "x.tmp.<pid>": their saves must not take each other's file.
TEST_F(StoreTest, TwoStoresOfOneStemSavedAtOnceKeepTheirOwnContent) {
  const fs::path a = dir_.path() / "x.json";
  const fs::path b = dir_.path() / "x.state";
  ASSERT_EQ(store::temp_path(a), store::temp_path(b));
  std::atomic<int> failures{0};
  auto writer = [&](fs::path path, std::string text) -> rt::awaitable<void> {
    for (int i = 0; i < 150; ++i) {
      const Note note{text + std::to_string(i)};
      auto saved = co_await store::save_json(path, note);
      if (!saved) ++failures;
      auto now = co_await store::load_json<Note>(path);
      if (!now || !now->text.starts_with(text)) ++failures;
    }
  };
  auto ja = runtime_.spawn(writer(a, "a"));
  auto jb = runtime_.spawn(writer(b, "b"));
  ja.join();
  jb.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(slurp(a), "\"a149\"");
  EXPECT_EQ(slurp(b), "\"b149\"");
}

TEST_F(StoreTest, TasksAndProcessesContendForOneLock) {
  const fs::path path = dir_.path() / "counter.json";
  constexpr int kProcs = 4, kTasks = 4, kEach = 25;
  std::vector<pid_t> children;
  for (int p = 0; p < kProcs; ++p) {
    const pid_t pid = vyx::test::spawn_self("StoreChild.Increments", {path.string(), std::to_string(kEach)});
    ASSERT_GT(pid, 0);
    children.push_back(pid);
  }
  std::vector<rt::JoinHandle<int>> tasks;
  for (int t = 0; t < kTasks; ++t) {
    tasks.push_back(runtime_.spawn([](fs::path p) -> rt::awaitable<int> {
      int bad = 0;
      for (int i = 0; i < kEach; ++i) {
        if (!co_await increment(p)) ++bad;
      }
      co_return bad;
    }(path)));
  }
  for (auto& t : tasks) EXPECT_EQ(t.join(), 0);
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  EXPECT_EQ(run(store::load_json<Counter>(path))->n, static_cast<std::uint64_t>((kProcs + kTasks) * kEach));

  // A held lock keeps the next acquisition waiting until it is dropped.
  auto first = run(store::LockGuard::acquire(path));
  ASSERT_TRUE(first);
  std::optional<store::LockGuard> held(std::move(*first));
  std::atomic<bool> got{false};
  auto waiter = runtime_.spawn([](fs::path p, std::atomic<bool>& flag) -> rt::awaitable<void> {
    auto g = co_await store::LockGuard::acquire(p);
    flag = g.has_value();
  }(path, got));
  std::this_thread::sleep_for(std::chrono::milliseconds(120));
  EXPECT_FALSE(got.load());
  const auto released = std::chrono::steady_clock::now();
  held.reset();
  waiter.join();
  EXPECT_TRUE(got.load());
  EXPECT_LT(std::chrono::steady_clock::now() - released, std::chrono::milliseconds(500));
}

// This process keeps what it last saved and does not parse it again; whatever happens to the
// file in between is still seen by the next change and the next look.
TEST_F(StoreTest, AChangeUnderneathIsSeenByTheNextChange) {
  // The simple changes are made by a forked child with plain system calls; a save by another
  // process, by this program started again.
  auto forked = [](auto body) {
    const pid_t pid = ::fork();
    if (pid == 0) {
      body();
      ::_exit(0);
    }
    return pid;
  };
  struct Case {
    std::string name;
    std::function<pid_t(const fs::path&)> underneath;  // starts the other process
    std::uint64_t after;                               // what the next increment returns
  };
  const std::vector<Case> cases = {
      {"saved by another process", [](const fs::path& p) {
         return vyx::test::spawn_self("StoreChild.SetsTheCounter", {p.string(), "40"});
       }, 41},
      // The same size, inode and (coarse) time: only the bytes differ.
      {"written in place", [&](const fs::path& p) {
         return forked([&] {
           const int fd = ::open(p.c_str(), O_WRONLY);
           (void)!::pwrite(fd, "7", 1, 5);
           ::close(fd);
         });
       }, 8},
      {"removed", [&](const fs::path& p) { return forked([&] { ::unlink(p.c_str()); }); }, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path path = dir_.path() / (c.name + ".json");
    ASSERT_EQ(*run(increment(path)), 1u);
    ASSERT_EQ(*run(increment(path)), 2u);
    ASSERT_EQ(slurp(path), R"({"n":2})");
    const int status = wait_for(c.underneath(path));
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    // A look without the lock sees the file too, not the value kept from the last save.
    EXPECT_EQ(*run(store::look_json<Counter>(path, [](const Counter& v) { return v.n; })), c.after - 1);
    EXPECT_EQ(*run(store::inspect_json<Counter>(path, [](const Counter& v) { return v.n; })), c.after - 1);
    EXPECT_EQ(*run(increment(path)), c.after);
    EXPECT_EQ(run(store::load_json<Counter>(path))->n, c.after);
  }

  // A change that alters its value but asks for no save leaves the file, and the next change
  // starts from the file, not from the altered value.
  const fs::path path = dir_.path() / "unsaved.json";
  ASSERT_EQ(*run(increment(path)), 1u);
  ASSERT_TRUE(run(store::mutate_json_if_changed<Counter>(path, [](Counter& v) { v.n = 99; return std::pair{0, false}; })));
  EXPECT_EQ(*run(increment(path)), 2u);
  // A change that throws leaves nothing behind either.
  EXPECT_THROW(run(store::mutate_json<Counter>(path, [](Counter& v) { v.n = 99; throw std::runtime_error("no"); })),
               std::runtime_error);
  EXPECT_EQ(*run(increment(path)), 3u);
}

// A record of one text that writes into the buffer the store hands it, as the engine state
// does: the store then reuses its read and save buffers from one change to the next.
struct Tape {
  std::string text;
  static std::expected<Tape, core::json::Error> from_store_json(std::string_view t) {
    auto n = Note::from_store_json(t);
    if (!n) return std::unexpected(n.error());
    return Tape{std::move(n->text)};
  }
  std::string to_store_json() const { return "\"" + text + "\""; }
  void write_store_json(std::string& out) const {
    out += '"';
    out += text;
    out += '"';
  }
};

// <path> <text file>: saves the tape at <path> as the content of <text file>.
TEST(StoreChild, SetsTheTape) {
  const auto args = vyx::test::self_exec_args();
  if (!args) GTEST_SKIP() << "runs only as a child of the store tests";
  const std::string text = slurp(args->at(1));
  auto child = rt::Runtime::create({.worker_threads = 1, .thread_name = "child"});
  (void)rt::block_on(*child, store::mutate_json<Tape>(args->at(0), [&](Tape& t) { t.text = text; }));
  child->shutdown();
  ::_exit(0);
}

// <path>: dies in the middle of a save of the tape at <path>, its temporary file half written
// and the lock held.
TEST(StoreChild, DiesInTheMiddleOfATapeSave) {
  const auto args = vyx::test::self_exec_args();
  if (!args) GTEST_SKIP() << "runs only as a child of the store tests";
  const fs::path path = args->at(0);
  auto child = rt::Runtime::create({.worker_threads = 1, .thread_name = "child"});
  (void)rt::block_on(*child, store::mutate_json<Tape>(path, [&](Tape& t) {
    std::ofstream(store::temp_path(path), std::ios::binary) << "\"" << t.text.substr(0, t.text.size() / 2);
    ::kill(::getpid(), SIGKILL);
  }));
  ::_exit(0);
}

// The buffers of the last read and save never show through: whatever another process leaves,
// longer or shorter than what this one last wrote, or a save it died in, the next change
// starts from the file as it is.
TEST_F(StoreTest, ReusedBuffersNeverStandInForTheFile) {
  const fs::path path = dir_.path() / "tape.json";
  auto append = [&](std::string more) {
    return run(store::mutate_json<Tape>(path, [more](Tape& t) {
      t.text += more;
      return t.text;
    }));
  };
  // The text goes to the other process in a file: it may be far longer than an environment allows.
  const fs::path text_file = dir_.path() / "next-text";
  auto set_in_child = [&](const std::string& text) {
    { std::ofstream(text_file, std::ios::binary | std::ios::trunc) << text; }
    const int status = wait_for(vyx::test::spawn_self("StoreChild.SetsTheTape", {path.string(), text_file.string()}));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  };
  ASSERT_EQ(*append(std::string(1000, 'a')), std::string(1000, 'a'));
  ASSERT_EQ(*append("b"), std::string(1000, 'a') + "b");
  struct Case {
    std::string name;
    std::function<std::string(const std::string&)> text;  // what another process saves after `last`
  };
  const std::vector<Case> cases = {
      {"far longer than the buffers", [](const std::string& last) { return last + std::string(3 << 20, 'c'); }},
      {"much shorter", [](const std::string&) { return "d"; }},
      {"the last text with one byte more", [](const std::string& last) { return last + "+"; }},
      {"the first half of the last text", [](const std::string& last) { return last.substr(0, last.size() / 2); }},
      {"empty", [](const std::string&) { return ""; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string last = run(store::load_json<Tape>(path))->text;
    const std::string text = c.text(last);
    set_in_child(text);
    ASSERT_EQ(slurp(path), "\"" + text + "\"");
    EXPECT_EQ(*append("!"), text + "!");
    EXPECT_EQ(slurp(path), "\"" + text + "!\"");
    // And once more from what this process kept.
    EXPECT_EQ(*append("?"), text + "!?");
  }

  // A process killed in the middle of its save, its temporary file half written and the lock
  // held: the store keeps its last whole content, the lock goes with the process, and the next
  // change starts from that content.
  const std::string whole = slurp(path);
  const int status = wait_for(vyx::test::spawn_self("StoreChild.DiesInTheMiddleOfATapeSave", {path.string()}));
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(slurp(path), whole);
  auto after = append("#");
  ASSERT_TRUE(after) << after.error().message();
  EXPECT_EQ("\"" + *after + "\"", whole.substr(0, whole.size() - 1) + "#\"");
  EXPECT_EQ(run(store::load_json<Tape>(path))->text, *after);
}

// A counter that counts how often it is written, to see saves shared by a batch.
struct CountedCounter {
  std::uint64_t n = 0;
  static inline std::atomic<int> writes{0};
  static std::expected<CountedCounter, core::json::Error> from_store_json(std::string_view text) {
    auto c = Counter::from_store_json(text);
    if (!c) return std::unexpected(c.error());
    return CountedCounter{c->n};
  }
  std::string to_store_json() const {
    ++writes;
    return Counter{n}.to_store_json();
  }
};

TEST_F(StoreTest, ConcurrentChangesOfOneProcessShareALockedSaveInArrivalOrder) {
  const fs::path path = dir_.path() / "batched.json";
  ASSERT_TRUE(run(store::mutate_json<CountedCounter>(path, [](CountedCounter& c) { c.n = 0; })));
  // Another holder keeps the lock while the changes queue up behind the first.
  auto held = run(store::LockGuard::acquire(path));
  ASSERT_TRUE(held);
  std::optional<store::LockGuard> guard(std::move(*held));
  CountedCounter::writes = 0;
  constexpr int kChanges = 12;
  std::vector<rt::JoinHandle<StoreResult<std::uint64_t>>> changes;
  for (int i = 0; i < kChanges; ++i) {
    changes.push_back(runtime_.spawn(
        store::mutate_json<CountedCounter>(path, [](CountedCounter& c) -> std::uint64_t { return ++c.n; })));
  }
  // One that asks for no save, and one whose caller goes away while it waits: never applied.
  auto unchanged = runtime_.spawn(store::mutate_json_if_changed<CountedCounter>(
      path, [](CountedCounter& c) -> std::pair<std::uint64_t, bool> { return {c.n, false}; }));
  auto dropped = runtime_.spawn(
      store::mutate_json<CountedCounter>(path, [](CountedCounter& c) -> std::uint64_t { return c.n += 1000; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  dropped.cancel();
  EXPECT_FALSE(dropped.join_result().has_value());
  guard.reset();

  std::vector<std::uint64_t> seen;
  for (auto& c : changes) {
    auto r = c.join();
    ASSERT_TRUE(r) << r.error().message();
    seen.push_back(*r);
  }
  std::sort(seen.begin(), seen.end());
  for (int i = 0; i < kChanges; ++i) EXPECT_EQ(seen[static_cast<std::size_t>(i)], static_cast<std::uint64_t>(i + 1));
  auto u = unchanged.join();
  ASSERT_TRUE(u);
  EXPECT_LE(*u, static_cast<std::uint64_t>(kChanges));
  EXPECT_EQ(run(store::load_json<Counter>(path))->n, static_cast<std::uint64_t>(kChanges));
  // Queued while the lock was held elsewhere, they were saved together, not one by one.
  EXPECT_LT(CountedCounter::writes.load(), kChanges);

  // A change that reports nothing, alone, leaves the file as it was.
  const ino_t before = inode_of(path);
  CountedCounter::writes = 0;
  ASSERT_TRUE(run(store::mutate_json_if_changed<CountedCounter>(
      path, [](CountedCounter& c) -> std::pair<std::uint64_t, bool> { return {c.n, false}; })));
  EXPECT_EQ(CountedCounter::writes.load(), 0);
  EXPECT_EQ(inode_of(path), before);

  // A change that throws: its caller gets the exception, the others of its batch a store error,
  // and nothing of the batch is saved.
  {
    auto again = run(store::LockGuard::acquire(path));
    ASSERT_TRUE(again);
    std::optional<store::LockGuard> hold(std::move(*again));
    auto before_throw = runtime_.spawn(
        store::mutate_json<CountedCounter>(path, [](CountedCounter& c) -> std::uint64_t { return ++c.n; }));
    auto throwing = runtime_.spawn(store::mutate_json<CountedCounter>(path, [](CountedCounter& c) -> std::uint64_t {
      ++c.n;
      throw std::runtime_error("boom");
    }));
    auto after_throw = runtime_.spawn(
        store::mutate_json<CountedCounter>(path, [](CountedCounter& c) -> std::uint64_t { return ++c.n; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    hold.reset();
    EXPECT_THROW(throwing.join(), std::runtime_error);
    for (auto* other : {&before_throw, &after_throw}) {
      auto r = other->join();
      // Queued together, all three are in the one batch that the throw spoils.
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), "payment store I/O error at " + path.string() + ": a change of the store failed: boom");
    }
    EXPECT_EQ(run(store::load_json<Counter>(path))->n, static_cast<std::uint64_t>(kChanges));
  }

  // A corrupt store fails every change of a batch, and the queue goes on afterwards.
  { std::ofstream(path, std::ios::binary | std::ios::trunc) << "{"; }
  std::vector<rt::JoinHandle<StoreResult<std::uint64_t>>> refused;
  for (int i = 0; i < 4; ++i) {
    refused.push_back(runtime_.spawn(
        store::mutate_json<CountedCounter>(path, [](CountedCounter& c) -> std::uint64_t { return ++c.n; })));
  }
  for (auto& r : refused) {
    auto got = r.join();
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind, StoreError::Kind::Corrupt);
  }
  EXPECT_EQ(slurp(path), "{");
  fs::remove(path);
  EXPECT_EQ(*run(store::mutate_json<CountedCounter>(path, [](CountedCounter& c) -> std::uint64_t { return ++c.n; })), 1u);
}

TEST_F(StoreTest, MigrationGivesAFreshOwnerOnlyFileOfTheSameContent) {
  const fs::path path = dir_.path() / "log.jsonl";
  { std::ofstream(path) << "line\n"; }
  ::chmod(path.c_str(), 0640);
  const auto before = inode_of(path);
  core::Fd old(::open(path.c_str(), O_RDWR | O_APPEND));
  auto fresh = file_mode::migrate_to_a_fresh_owner_only_file(path, std::move(old));
  ASSERT_TRUE(fresh);
  EXPECT_NE(inode_of(path), before);
  EXPECT_EQ(mode_of(path), 0600u);
  ASSERT_EQ(::write(fresh->get(), "more\n", 5), 5);
  EXPECT_EQ(slurp(path), "line\nmore\n");
}

// ---- billing log ----

BillingEvent event(int i, const EntityKeypair& payee = provider_key()) {
  BillingEvent e;
  e.capability = "tool:echo";
  e.quote_id = fmt::format("{:064x}", i);
  e.payer = caller_key().entity_id();
  e.payee = payee.entity_id();
  e.network = "mock:vyx";
  e.asset = "musd";
  e.amount = AtomicAmount(static_cast<u128>(i));
  e.occurred_at_ns = static_cast<std::uint64_t>(i);
  e.idempotency_key = IdempotencyScope{e.payer, e.payee, e.capability, e.quote_id}.key();
  e.billing_event_id = billing_event_id_for(e.idempotency_key);
  EXPECT_TRUE(sign(e, payee));
  return e;
}

std::string line_of(const BillingEvent& e) { return *canonical_bytes(e) + "\n"; }

TEST_F(StoreTest, BillingLogAppendsOnceAndReadsBackWithoutRepeats) {
  const fs::path path = dir_.path() / "a" / "b" / "billing.jsonl";
  auto log = BillingLog::create(path);
  EXPECT_FALSE(fs::exists(path.parent_path()));
  EXPECT_TRUE(run(log->read_all())->empty());
  auto sub = log->subscribe();
  ASSERT_TRUE(run(log->append(event(1))));
  ASSERT_TRUE(run(log->append(event(2))));
  ASSERT_TRUE(run(log->append(event(1))));
  EXPECT_EQ(mode_of(path), 0600u);
  EXPECT_EQ(slurp(path), line_of(event(1)) + line_of(event(2)) + line_of(event(1)));
  auto all = run(log->read_all());
  ASSERT_TRUE(all) << all.error().message();
  ASSERT_EQ(all->size(), 2u);
  EXPECT_EQ((*all)[0].quote_id, event(1).quote_id);
  EXPECT_EQ((*all)[1].quote_id, event(2).quote_id);
  // Every append was offered to the subscriber, in order.
  EXPECT_EQ(run(sub.recv())->quote_id, event(1).quote_id);
  EXPECT_EQ(sub.try_recv()->quote_id, event(2).quote_id);
  EXPECT_EQ(sub.try_recv()->quote_id, event(1).quote_id);
  EXPECT_FALSE(sub.try_recv());
}

TEST_F(StoreTest, BillingLogReadRefusalsNameTheLine) {
  const fs::path path = dir_.path() / "billing.jsonl";
  auto log = BillingLog::create(path);
  // Line 3 is bad, line 2 blank: the number still counts it.
  { std::ofstream(path) << line_of(event(1)) << "\n" << "{\"object\":1}\n" << line_of(event(2)); }
  auto r = run(log->read_all());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, BillingError::Kind::InvalidRecord);
  EXPECT_TRUE(r.error().message().starts_with("billing log at " + path.string() +
                                              " holds an invalid record (line 3): envelope does not canonicalize: "))
      << r.error().message();
  // No trailing line feed, and a carriage return before it, still read.
  { std::ofstream(path, std::ios::trunc) << *canonical_bytes(event(1)) << "\r\n" << *canonical_bytes(event(2)); }
  EXPECT_EQ(run(log->read_all())->size(), 2u);
  // A broken signature fails the whole read.
  auto broken = event(3);
  broken.occurred_at_ns = 4;
  { std::ofstream(path, std::ios::trunc) << line_of(event(1)) << line_of(broken); }
  EXPECT_EQ(run(log->read_all()).error().message(),
            "billing log at " + path.string() +
                " holds an invalid record (line 2): envelope signature does not verify against the signer identity");
  // Another payee's valid event is accepted: the file is owner-only, its content trusted.
  { std::ofstream(path, std::ios::trunc) << line_of(event(5, caller_key())); }
  EXPECT_EQ(run(log->read_all())->size(), 1u);
}

// A crash mid-append leaves part of a line at the end: reading passes over it, the next append
// cuts it and writes its own line whole after the last complete one; a whole event left without
// its line feed is kept and ended.
TEST_F(StoreTest, BillingLogRecoversFromATornLastLine) {
  const fs::path path = dir_.path() / "billing.jsonl";
  const std::string one = line_of(event(1)), two = line_of(event(2));
  const struct Case {
    const char* name;
    std::string before;
    std::size_t read_before;
    std::string after;  // the file once event 3 is appended
  } cases[] = {
      {"torn mid-record", one + two.substr(0, two.size() / 2), 1, one + line_of(event(3))},
      {"torn after one byte", one + two.substr(0, 1), 1, one + line_of(event(3))},
      {"only a torn record", two.substr(0, 40), 0, line_of(event(3))},
      {"whole but no line feed", one + two.substr(0, two.size() - 1), 2, one + two + line_of(event(3))},
      {"torn in a long string", one + "{\"capability\":\"" + std::string(100'000, 'x'), 1, one + line_of(event(3))},
  };
  for (const auto& c : cases) {
    { std::ofstream(path, std::ios::trunc | std::ios::binary) << c.before; }
    fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write);
    auto log = BillingLog::create(path);
    auto before = run(log->read_all());
    ASSERT_TRUE(before) << c.name << ": " << before.error().message();
    EXPECT_EQ(before->size(), c.read_before) << c.name;
    ASSERT_TRUE(run(log->append(event(3)))) << c.name;
    EXPECT_EQ(slurp(path), c.after) << c.name;
    auto after = run(log->read_all());
    ASSERT_TRUE(after) << c.name << ": " << after.error().message();
    ASSERT_EQ(after->size(), c.read_before + 1) << c.name;
    EXPECT_EQ(after->back().quote_id, event(3).quote_id) << c.name;
  }
  // Damage is no cut-short append: before the last line, or garbage (zeros, a stray byte) at
  // the end, fails the read, and an append keeps it and starts its own line after it.
  for (const std::string& damaged : {two.substr(0, 30) + "\n" + one, one + std::string(70'000, '\0'), one + "x"}) {
    { std::ofstream(path, std::ios::trunc | std::ios::binary) << damaged; }
    auto log = BillingLog::create(path);
    EXPECT_EQ(run(log->read_all()).error().kind, BillingError::Kind::InvalidRecord) << damaged.size();
    ASSERT_TRUE(run(log->append(event(3))));
    const std::string ended = damaged.ends_with('\n') ? damaged : damaged + "\n";
    EXPECT_EQ(slurp(path), ended + line_of(event(3))) << damaged.size();
  }
}

TEST_F(StoreTest, BillingLogFileModesAndKinds) {
  // 0644: replaced by an owner-only copy (new inode), then appended to.
  const fs::path open_log = dir_.path() / "open.jsonl";
  { std::ofstream(open_log) << line_of(event(1)); }
  ::chmod(open_log.c_str(), 0644);
  const auto before = inode_of(open_log);
  ASSERT_TRUE(run(BillingLog::create(open_log)->append(event(2))));
  EXPECT_NE(inode_of(open_log), before);
  EXPECT_EQ(mode_of(open_log), 0600u);
  EXPECT_EQ(slurp(open_log), line_of(event(1)) + line_of(event(2)));

  // 0700: narrowed in place.
  const fs::path exec_log = dir_.path() / "exec.jsonl";
  { std::ofstream(exec_log) << ""; }
  ::chmod(exec_log.c_str(), 0700);
  const auto exec_inode = inode_of(exec_log);
  ASSERT_TRUE(run(BillingLog::create(exec_log)->append(event(1))));
  EXPECT_EQ(inode_of(exec_log), exec_inode);
  EXPECT_EQ(mode_of(exec_log), 0600u);

  // A link, a directory and a named pipe are refused, each named for what it is, and nothing is
  // written; the pipe does not wait for a reader.
  const fs::path target = dir_.path() / "target.jsonl";
  { std::ofstream(target) << ""; }
  const fs::path link = dir_.path() / "link.jsonl";
  fs::create_symlink(target, link);
  const fs::path directory = dir_.path() / "dir.jsonl";
  fs::create_directory(directory);
  const fs::path fifo = dir_.path() / "fifo.jsonl";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  struct Case {
    fs::path path;
    std::string want;  // suffix of the message
  };
  const Case cases[] = {
      {link, link.string() + " is a symbolic link; refusing to append bearer-adjacent records through it"},
      {directory, directory.string() + " is not a regular file; refusing to append bearer-adjacent records through it"},
      {fifo, fifo.string() + " is not a regular file; refusing to append bearer-adjacent records through it"},
  };
  for (const auto& c : cases) {
    const auto started = std::chrono::steady_clock::now();
    auto r = run(BillingLog::create(c.path)->append(event(1)));
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
    ASSERT_FALSE(r) << c.path;
    EXPECT_EQ(r.error().kind, BillingError::Kind::Io);
    EXPECT_TRUE(r.error().message().starts_with("billing log I/O error at " + c.path.string() + ": ")) << r.error().message();
    EXPECT_TRUE(r.error().message().ends_with(c.want)) << r.error().message();
  }
  EXPECT_EQ(slurp(target), "");
}

// A line longer than any event (the state's limit) is damage however it ends: reading refuses
// it holding no more than the limit, and an append keeps it and starts its own line after it,
// where a line that long read as an append cut short was held whole, passed over and cut.
TEST_F(StoreTest, BillingLogLinesPastTheLimitAreDamageNeverHeldWhole) {
  const fs::path base = fs::exists("/dev/shm") ? fs::path("/dev/shm") : dir_.path();
  vyx::test::TempDir shm_dir((base / "vyx-pay-long").string());
  const fs::path path = shm_dir.path() / "billing.jsonl";
  const std::string one = line_of(event(1)), two = line_of(event(2)), three = line_of(event(3));
  const struct Case {
    const char* name;
    std::string head, tail;  // around the limit's worth of 'x' that follows `one`
  } cases[] = {
      {"an unterminated last line cut short of a long string", "{\"capability\":\"", ""},
      {"an unterminated last line of garbage", "", "x"},
      {"a long line before the last", "", "x\n" + two},
  };
  const std::string block(1 << 20, 'x');
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::ofstream out(path, std::ios::trunc | std::ios::binary);
      out << one << c.head;
      for (std::uint64_t n = 0; n < store::kDefaultMaxStoreBytes; n += block.size()) out << block;
      out << c.tail;
    }
    fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write);
    const std::uint64_t size = fs::file_size(path);
    auto log = BillingLog::create(path);
    auto read = run(log->read_all());
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().message(), "billing log at " + path.string() +
                                          " holds an invalid record (line 2): a line longer than 268435456 bytes, "
                                          "which no event is");
    ASSERT_TRUE(run(log->append(event(3))));
    // Kept whole, ended, and the new line after it.
    const std::string end = c.tail.ends_with('\n') ? three : "\n" + three;
    ASSERT_EQ(fs::file_size(path), size + end.size());
    std::ifstream in(path, std::ios::binary);
    std::string head(one.size() + c.head.size() + 1, '\0'), last(end.size(), '\0');
    in.read(head.data(), static_cast<std::streamsize>(head.size()));
    in.seekg(static_cast<std::streamoff>(size));
    in.read(last.data(), static_cast<std::streamsize>(last.size()));
    EXPECT_EQ(head, one + c.head + "x");
    EXPECT_EQ(last, end);
  }
}

// A log file that a truncate made huge and sparse (its holes read as zeros, which no event
// holds): reading ends at the first zero with the line it is on, an append lands after what is
// there, and an owner-only copy of an open one keeps its holes; none reads the holes through.
TEST_F(StoreTest, BillingLogOfAHugeSparseFileIsNeitherReadThroughNorCopiedWhole) {
  constexpr off_t kHuge = off_t{64} << 30;
  const struct Case {
    const char* name;
    std::string head;  // written before the file is stretched
    unsigned mode;
    std::uint64_t bad_line;
  } cases[] = {
      {"only holes", "", 0600, 1},
      {"an event, then holes", line_of(event(1)), 0600, 2},
      {"open to others: copied owner-only", line_of(event(1)) + line_of(event(2)), 0644, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path path = dir_.path() / "sparse.jsonl";
    fs::remove(path);
    { std::ofstream(path, std::ios::binary) << c.head; }
    ASSERT_EQ(::chmod(path.c_str(), c.mode), 0);
    ASSERT_EQ(::truncate(path.c_str(), kHuge), 0);
    auto log = BillingLog::create(path);
    const auto started = std::chrono::steady_clock::now();
    auto read = run(log->read_all());
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().kind, BillingError::Kind::InvalidRecord);
    EXPECT_EQ(read.error().line, c.bad_line) << read.error().message();
    auto appended = run(log->append(event(3)));
    ASSERT_TRUE(appended) << appended.error().message();
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
    // What was there is kept, holes and all, and the new line starts on its own after it.
    const std::string tail = "\n" + line_of(event(3));
    struct stat st{};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_size, kHuge + static_cast<off_t>(tail.size()));
    EXPECT_LT(st.st_blocks * 512, off_t{64} << 20);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    std::ifstream f(path, std::ios::binary);
    std::string head(c.head.size(), '\0'), end(tail.size(), '\0');
    f.read(head.data(), static_cast<std::streamsize>(head.size()));
    f.seekg(kHuge);
    f.read(end.data(), static_cast<std::streamsize>(end.size()));
    EXPECT_EQ(head, c.head);
    EXPECT_EQ(end, tail);
    fs::remove(path);
  }
}

// <path> <writer> <count>: appends <count> events of its own to the billing log at <path>, and
// one event every writer appends; exits with the number of appends that failed.
TEST(StoreChild, AppendsEvents) {
  const auto args = vyx::test::self_exec_args();
  if (!args) GTEST_SKIP() << "runs only as a child of the store tests";
  const int p = std::stoi(args->at(1)), each = std::stoi(args->at(2));
  auto child = rt::Runtime::create({.worker_threads = 1, .thread_name = "child"});
  auto log = BillingLog::create(args->at(0));
  int bad = 0;
  for (int i = 0; i < each; ++i) {
    // Each writer appends its own events, and one event all of them share.
    if (!rt::block_on(*child, log->append(event(1000 + p * each + i)))) ++bad;
    if (i == 0 && !rt::block_on(*child, log->append(event(1)))) ++bad;
  }
  log.reset();
  child->shutdown();
  ::_exit(bad);
}

TEST_F(StoreTest, EightProcessesAppendWholeLines) {
  const fs::path path = dir_.path() / "shared.jsonl";
  constexpr int kProcs = 8, kEach = 12;
  std::vector<pid_t> children;
  for (int p = 0; p < kProcs; ++p) {
    const pid_t pid =
        vyx::test::spawn_self("StoreChild.AppendsEvents", {path.string(), std::to_string(p), std::to_string(kEach)});
    ASSERT_GT(pid, 0);
    children.push_back(pid);
  }
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  const std::string text = slurp(path);
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), kProcs * (kEach + 1));
  auto all = run(BillingLog::create(path)->read_all());
  ASSERT_TRUE(all) << all.error().message();
  EXPECT_EQ(all->size(), static_cast<std::size_t>(kProcs * kEach + 1));
  std::set<std::string> ids;
  for (const auto& e : *all) ids.insert(e.billing_event_id);
  EXPECT_EQ(ids.size(), all->size());
}

TEST_F(StoreTest, ASubscriberThatFallsBehindLosesTheOldestAndNeverHoldsAnAppend) {
  // On tmpfs where there is one: the test appends more than a thousand synced lines.
  const fs::path base = fs::exists("/dev/shm") ? fs::path("/dev/shm") : dir_.path();
  vyx::test::TempDir shm_dir((base / "vyx-pay-lag").string());
  auto log = BillingLog::create(shm_dir.path() / "lag.jsonl");
  auto slow = log->subscribe();
  const int total = static_cast<int>(kBillingBroadcastCapacity) + 5;
  auto appended = run([](std::shared_ptr<BillingLog> l, BillingEvent e, int n) -> rt::awaitable<int> {
    int ok = 0;
    for (int i = 0; i < n; ++i) {
      if (co_await l->append(e)) ++ok;
    }
    co_return ok;
  }(log, event(1), total));
  EXPECT_EQ(appended, total);
  EXPECT_EQ(slow.lagged(), 5u);
  std::size_t queued = 0;
  while (slow.try_recv()) ++queued;
  EXPECT_EQ(queued, kBillingBroadcastCapacity);
  // The log going away ends a waiting subscriber.
  log.reset();
  EXPECT_FALSE(run(slow.recv()));
}

}  // namespace
}  // namespace vyx::payments
