// The pin store on real files: its exact text, what loads and what is refused, the verbs'
// transitions, the lock against another process, a failed save, and where blocking is allowed.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "core/rt/block_on.h"
#include "core/rt/runtime.h"
#include "sdk/pins/pin_store.h"
#include "support/temp_dir.h"

namespace vyx::sdk::pins {
namespace {

namespace fs = std::filesystem;

// Dereferences the parse result unchecked, so the text must be a valid capability id.
CapabilityId id(const char* text) { return *CapabilityId::parse(text); }

std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The chmod is needed because the umask cuts the mode a new file gets: under 022 a file meant to
// be 0666 would be 0644, and the world-writable case would test nothing. The stream is a
// temporary, so the text is written and the file closed before the mode is set.
void write_text(const fs::path& p, const std::string& text, mode_t mode = 0600) {
  std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
  ::chmod(p.c_str(), mode);
}

unsigned mode_of(const fs::path& p) {
  struct stat st{};
  ::stat(p.c_str(), &st);
  // Drops the file type bits and keeps the permissions with the set-id and sticky bits.
  return st.st_mode & 07777;
}

// Each test gets its own directory, and pins_ does not exist until a test makes it. The files
// beside it are named differently: the lock appends to the whole name, "mcp-pins.json.lock", while
// the temporary replaces the extension, "mcp-pins.tmp." and the process id.
class PinStoreFiles : public ::testing::Test {
 protected:
  test::TempDir dir_{"vyx-pins"};
  fs::path pins_ = dir_.path() / "mcp-pins.json";
};

// The first record is given as "b/x" and comes out second, because the text follows the order of
// the keys. Quotes inside a key are escaped.
TEST(PinFileText, IsPrettyPrintedInKeyOrderWithoutAFinalNewline) {
  EXPECT_EQ(write_pin_file({}), "{\n  \"pins\": []\n}");
  EXPECT_EQ(write_pin_file({{"b/x", PinState::Pending}, {"a/\"q\"", PinState::Approved}}),
            "{\n"
            "  \"pins\": [\n"
            "    {\n"
            "      \"cap_id\": \"a/\\\"q\\\"\",\n"
            "      \"state\": \"approved\"\n"
            "    },\n"
            "    {\n"
            "      \"cap_id\": \"b/x\",\n"
            "      \"state\": \"pending\"\n"
            "    }\n"
            "  ]\n"
            "}");
}

// The rows with thousands of brackets require a parser that does not use up the stack on nested
// input. Nesting under "pins" is an error, while the same depth under an unknown key is skipped
// and the file loads.
TEST_F(PinStoreFiles, LoadsWhatIsAPinFileAndRefusesTheRestAsCorrupt) {
  struct Case {
    const char* name;
    std::string text;
    PinMap pins;              // when it loads
    // An empty fault marks a row that must load, and only then is pins compared.
    const char* fault = "";   // part of the detail when it does not
  } cases[] = {
      {"empty object", "{}", {}},
      {"empty array", "{\"pins\": []}", {}},
      {"unknown keys", R"({"v": 2, "pins": [{"cap_id": "a/b", "state": "approved", "note": [1]}]})",
       {{"a/b", PinState::Approved}}},
      {"repeated record, last wins", R"({"pins": [{"cap_id": "a/b", "state": "approved"},
                                                   {"cap_id": "a/b", "state": "pending"}]})",
       {{"a/b", PinState::Pending}}},
      {"key kept as written", R"({"pins": [{"cap_id": "0x1F/read_file", "state": "approved"}]})",
       {{"0x1F/read_file", PinState::Approved}}},
      {"missing state", R"({"pins": [{"cap_id": "a/b"}]})", {}, "missing field `state`"},
      {"unknown state", R"({"pins": [{"cap_id": "a/b", "state": "denied"}]})", {},
       "unknown variant `denied`, expected `pending` or `approved`"},
      {"repeated key", R"({"pins": [{"cap_id": "a/b", "cap_id": "a/c", "state": "pending"}]})", {},
       "duplicate field `cap_id`"},
      {"null pins", R"({"pins": null})", {}, "invalid type: null"},
      {"not JSON", "hello", {}, "line 1 column"},
      {"truncated", "{\"pins\": [", {}, "EOF while parsing"},
      {"deep nesting", "{\"pins\": " + std::string(5000, '[') + std::string(5000, ']') + "}", {},
       "line 1 column"},
      {"deep and unterminated", "{\"pins\": " + std::string(100000, '['), {}, "EOF while parsing"},
      {"deep inside an ignored key", "{\"x\": " + std::string(5000, '[') + std::string(5000, ']') + "}", {}},
  };
  for (const auto& c : cases) {
    write_text(pins_, c.text);
    auto store = PinStore::load_blocking(pins_);
    if (*c.fault == '\0') {
      ASSERT_TRUE(store) << c.name << ": " << store.error().message();
      EXPECT_EQ(store->pins(), c.pins) << c.name;
      continue;
    }
    ASSERT_FALSE(store) << c.name;
    EXPECT_EQ(store.error().code, PinStoreErrc::Corrupt) << c.name;
    // Only a part of the detail is compared, so a row can leave out the exact column.
    EXPECT_NE(store.error().detail.find(c.fault), std::string::npos) << c.name << ": " << store.error().detail;
    EXPECT_EQ(store.error().message().rfind("pin store at " + pins_.string() + " is corrupt: ", 0), 0u) << c.name;
    // A corrupt store is never overwritten.
    auto changed = PinStore::mutate_blocking(pins_, [](PinStore& s) { return s.approve(id("a/b")); });
    EXPECT_FALSE(changed) << c.name;
    EXPECT_EQ(read_text(pins_), c.text) << c.name;
  }
}

// Even the parent directories stay absent after a load; only a change creates them.
TEST_F(PinStoreFiles, AMissingFileIsEmptyAndReadingCreatesNothing) {
  const fs::path nested = dir_.path() / "a" / "b" / "mcp-pins.json";
  auto store = PinStore::load_blocking(nested);
  ASSERT_TRUE(store);
  EXPECT_TRUE(store->pins().empty());
  EXPECT_FALSE(store->is_approved(id("a/b")));
  EXPECT_EQ(store->state(id("a/b")), std::nullopt);
  EXPECT_FALSE(fs::exists(dir_.path() / "a"));
}

TEST_F(PinStoreFiles, AHugeFileFailsWithoutBeingRead) {
  write_text(pins_, "");
  // Sets the length to 300 MiB without writing any data. The load must answer Io, not Corrupt: the
  // content is never judged.
  ASSERT_EQ(::truncate(pins_.c_str(), off_t{300} << 20), 0);  // sparse
  auto store = PinStore::load_blocking(pins_);
  ASSERT_FALSE(store);
  EXPECT_EQ(store.error().code, PinStoreErrc::Io);
}

TEST_F(PinStoreFiles, VerbsFollowTheTransitionTable) {
  enum class Before { None, Pending, Approved };
  // The result is what the verb returns, as text: request gives the state after it, approve tells
  // whether it changed anything, and reject whether there was a record to remove. A request does
  // not turn an approved pin back to pending, and a rejected pin leaves no record behind.
  struct Case {
    Before before;
    const char* verb;
    std::string result;
    std::optional<PinState> after;
  } cases[] = {
      {Before::None, "request", "pending", PinState::Pending},
      {Before::None, "approve", "true", PinState::Approved},
      {Before::None, "reject", "false", std::nullopt},
      {Before::Pending, "request", "pending", PinState::Pending},
      {Before::Pending, "approve", "true", PinState::Approved},
      {Before::Pending, "reject", "true", std::nullopt},
      {Before::Approved, "request", "approved", PinState::Approved},
      {Before::Approved, "approve", "false", PinState::Approved},
      {Before::Approved, "reject", "true", std::nullopt},
  };
  // Parsing drops the spaces and turns 0x1f into 31, so this id matches the key "31/tool" written
  // below.
  const auto cap = id(" 0x1f /tool");
  for (const auto& c : cases) {
    fs::remove(pins_);
    // Without a previous state there is no file at all, so these rows also cover a change to a
    // missing store.
    if (c.before != Before::None) {
      write_text(pins_, write_pin_file({{"31/tool", c.before == Before::Pending ? PinState::Pending : PinState::Approved},
                                        {"zz-not-an-id", PinState::Approved}}));
    }
    // The return type is spelled out because the branches return a std::string and string
    // literals, from which a lambda cannot deduce one type.
    auto result = PinStore::mutate_blocking(pins_, [&](PinStore& s) -> std::string {
      if (std::string_view(c.verb) == "request") return std::string(to_string(s.request(cap)));
      if (std::string_view(c.verb) == "approve") return s.approve(cap) ? "true" : "false";
      return s.remove(cap) ? "true" : "false";
    });
    ASSERT_TRUE(result) << c.verb;
    EXPECT_EQ(*result, c.result) << c.verb;
    auto after = PinStore::load_blocking(pins_);
    ASSERT_TRUE(after);
    EXPECT_EQ(after->state(cap), c.after) << c.verb;
    // Every transaction saves, also when nothing changed: mode 0600, no temporary file left.
    EXPECT_EQ(mode_of(pins_), 0600u);
    EXPECT_FALSE(fs::exists(dir_.path() / ("mcp-pins.tmp." + std::to_string(::getpid()))));
    // A key that is no capability id is carried through every save.
    if (c.before != Before::None) { EXPECT_EQ(after->pins().count("zz-not-an-id"), 1u); }
  }
  // The lock file is left in place after the transactions; its presence does not mean that anybody
  // holds the lock.
  EXPECT_TRUE(fs::exists(dir_.path() / "mcp-pins.json.lock"));
}

// list and ids_in parse each key, so "0x1F/read_file" is shown as 31/read_file and "junk", which
// is no id, is left out: three records, two listed. A lookup compares the canonical text
// "31/read_file" with the keys as stored and does not find the hex spelling.
TEST_F(PinStoreFiles, ListsParseKeysButLookupsMatchOnlyTheCanonicalForm) {
  write_text(pins_, write_pin_file({{"0x1F/read_file", PinState::Approved}, {"b/x", PinState::Pending},
                                    {"junk", PinState::Approved}}));
  auto store = PinStore::load_blocking(pins_);
  ASSERT_TRUE(store);
  ASSERT_EQ(store->list().size(), 2u);
  EXPECT_EQ(store->list()[0].first.display(), "31/read_file");
  ASSERT_EQ(store->ids_in(PinState::Approved).size(), 1u);
  EXPECT_EQ(store->ids_in(PinState::Approved)[0].display(), "31/read_file");
  EXPECT_FALSE(store->is_approved(id("31/read_file")));
  EXPECT_EQ(store->state(id("b/x")), PinState::Pending);
}

TEST_F(PinStoreFiles, FirstChangeCreatesTheDirectoryTheLockAndTheFile) {
  const fs::path nested = dir_.path() / "new" / "dir" / "mcp-pins.json";
  // Neither "new" nor "dir" exists yet, and the lock file needs its directory before the lock can
  // be taken, so a change must create the directories first.
  auto r = PinStore::mutate_blocking(nested, [](PinStore& s) { return s.request(id("a/b")); });
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, PinState::Pending);
  EXPECT_TRUE(fs::exists(nested.string() + ".lock"));
  EXPECT_EQ(read_text(nested), "{\n  \"pins\": [\n    {\n      \"cap_id\": \"a/b\",\n      \"state\": \"pending\"\n    }\n  ]\n}");
}

TEST_F(PinStoreFiles, RefusesAFileThatAnotherUserCouldHaveWritten) {
  const std::string text = write_pin_file({{"a/b", PinState::Approved}});
  struct Case {
    const char* name;
    std::function<void()> make;
    const char* reason;
  } cases[] = {
      {"group writable", [&] { write_text(pins_, text, 0620); }, "mode 0620 lets group or others write it"},
      {"world writable", [&] { write_text(pins_, text, 0666); }, "mode 0666"},
      {"a symbolic link", [&] {
         // The target has the right owner, mode and text, so the link alone is the reason for the
         // refusal.
         write_text(dir_.path() / "elsewhere.json", text);
         fs::create_symlink(dir_.path() / "elsewhere.json", pins_);
       }, "symbolic link"},
      {"another owner", [&] {
         write_text(pins_, text);
         // An assertion that fails in here leaves only this lambda, not the test.
         if (::geteuid() == 0) { ASSERT_EQ(::chown(pins_.c_str(), 4321, 4321), 0); }
       }, "owned by uid 4321"},
  };
  for (const auto& c : cases) {
    // Removes the link itself, not its target, so the next case starts with a plain path.
    fs::remove(pins_);
    if (std::string_view(c.name) == "another owner" && ::geteuid() != 0) continue;  // needs chown
    c.make();
    auto store = PinStore::load_blocking(pins_);
    ASSERT_FALSE(store) << c.name;
    EXPECT_EQ(store.error().code, PinStoreErrc::Untrusted) << c.name;
    EXPECT_NE(store.error().detail.find(c.reason), std::string::npos) << store.error().detail;
    EXPECT_NE(store.error().message().find("is not trusted: "), std::string::npos);
    EXPECT_NE(store.error().message().find("mode 0600"), std::string::npos);
    auto changed = PinStore::mutate_blocking(pins_, [](PinStore& s) { return s.remove(id("a/b")); });
    ASSERT_FALSE(changed) << c.name;
    EXPECT_EQ(changed.error().code, PinStoreErrc::Untrusted);
    // A refused file is left as it was: the link is still a link, and a regular file keeps its
    // text.
    EXPECT_TRUE(fs::is_symlink(pins_) || read_text(pins_) == text) << c.name;
  }
  // Readable by others is fine: the file is not secret.
  fs::remove(pins_);
  // Only the write bits for group and others count; 0644 has the same write access as 0600.
  write_text(pins_, text, 0644);
  auto store = PinStore::load_blocking(pins_);
  ASSERT_TRUE(store);
  EXPECT_TRUE(store->is_approved(id("a/b")));
}

TEST_F(PinStoreFiles, NeitherTheLockNorTheTemporaryFileIsOpenedThroughALink) {
  const fs::path target = dir_.path() / "target";
  // The target does not exist, so an open that followed the link while creating the lock would
  // create it. Its absence afterwards shows that the link was not followed.
  fs::create_symlink(target, pins_.string() + ".lock");
  auto locked = PinStore::mutate_blocking(pins_, [](PinStore& s) { return s.approve(id("a/b")); });
  ASSERT_FALSE(locked);
  EXPECT_EQ(locked.error().code, PinStoreErrc::Io);
  EXPECT_EQ(locked.error().path, pins_.string() + ".lock");
  EXPECT_FALSE(fs::exists(target));

  const fs::path temp = dir_.path() / ("mcp-pins.tmp." + std::to_string(::getpid()));
  write_text(temp, "left by a save that died");
  fs::remove(temp);
  fs::create_symlink(target, temp);  // or a link put in its place
  // Built directly from the path, this store neither loads the file nor takes the lock;
  // save_blocking writes just what it holds.
  PinStore store(pins_);
  store.approve(id("a/b"));
  ASSERT_TRUE(store.save_blocking());
  EXPECT_FALSE(fs::exists(target));
  EXPECT_FALSE(fs::exists(temp) || fs::is_symlink(temp));
  // symlink_status looks at the entry itself, so this would fail if the link had been renamed into
  // place.
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(pins_)));
}

TEST_F(PinStoreFiles, AFailedRenameKeepsTheOldFileAndLeavesNoTemporary) {
  fs::create_directories(pins_ / "in-the-way");  // a non-empty directory cannot be renamed over
  PinStore store(pins_);
  store.approve(id("a/b"));
  auto saved = store.save_blocking();
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().code, PinStoreErrc::Io);
  // The error names the store's path, not the temporary file that was being renamed.
  EXPECT_EQ(saved.error().path, pins_.string());
  EXPECT_TRUE(fs::is_directory(pins_ / "in-the-way"));
  EXPECT_FALSE(fs::exists(dir_.path() / ("mcp-pins.tmp." + std::to_string(::getpid()))));
}

// A child process takes the lock, tells the parent when it took it (the monotonic clock is
// the machine's, so the parent can measure from that moment even if it runs only later), holds
// it `hold` and exits.
pid_t hold_lock_in_child(const fs::path& lock_path, std::chrono::milliseconds hold,
                         std::chrono::steady_clock::time_point& taken) {
  int ready[2];
  if (::pipe(ready) != 0) std::abort();
  // The runtime of the calling test already has threads, and only the calling thread exists in the
  // child, so locks held by the others would stay locked there. The child therefore makes plain
  // system calls and leaves with _exit, which runs no destructors or exit handlers and so does not
  // remove the parent's directory. Its exit closes the descriptor, which releases the lock.
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int fd = ::open(lock_path.c_str(), O_WRONLY | O_CREAT, 0666);
    if (fd < 0 || ::flock(fd, LOCK_EX) != 0) ::_exit(1);
    const auto now = std::chrono::steady_clock::now().time_since_epoch().count();
    (void)!::write(ready[1], &now, sizeof now);
    ::usleep(static_cast<useconds_t>(hold.count() * 1000));
    ::_exit(0);
  }
  ::close(ready[1]);
  std::chrono::steady_clock::rep when = 0;
  // Blocks until the child holds the lock. The parent's write end is closed first, so if the child
  // fails and exits, the read returns 0 and the test aborts instead of hanging.
  if (::read(ready[0], &when, sizeof when) != sizeof when) std::abort();
  ::close(ready[0]);
  taken = std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(when));
  // The caller has to reap this process with waitpid.
  return pid;
}

TEST_F(PinStoreFiles, AChangeWaitsForAnotherProcessHoldingTheLock) {
  using clock = std::chrono::steady_clock;
  auto runtime = rt::Runtime::create({.worker_threads = 2}).value();
  // Both runs work on the same pin file, so the second finds what the first one stored.
  for (bool async : {false, true}) {
    clock::time_point start;
    const pid_t child = hold_lock_in_child(pins_.string() + ".lock", std::chrono::milliseconds(100), start);
    auto approve = [](PinStore& s) { return s.approve(id("a/b")); };
    auto r = async ? rt::block_on(runtime, PinStore::mutate(pins_, approve)) : PinStore::mutate_blocking(pins_, approve);
    // Taken before waitpid, so that reaping the child does not count as waiting.
    const auto waited = clock::now() - start;
    ASSERT_TRUE(r) << r.error().message();
    int status = 0;
    ::waitpid(child, &status, 0);
    // What a change costs with nobody holding the lock, measured now: on a loaded machine its
    // write and flush alone took several hundred milliseconds.
    const auto alone_start = clock::now();
    // Uses an id that is not in the file yet, so that this is a real change like the one being
    // measured.
    ASSERT_TRUE(PinStore::mutate_blocking(pins_, [&](PinStore& s) { return s.approve(id(async ? "e/f" : "c/d")); }));
    const auto alone = clock::now() - alone_start;
    // Retries after 1, 2, 4, ..., 50 ms: the change lands within one 50 ms step of the release.
    EXPECT_GE(waited, std::chrono::milliseconds(95)) << async;
    // If a change alone takes 20 ms, the limit is 400 + 2 * 20 = 440 ms.
    EXPECT_LT(waited, std::chrono::milliseconds(100 + 50 + 250) + 2 * alone) << async;  // slack for a loaded machine
    EXPECT_EQ(*r, !async);  // the second run finds a/b approved already
  }
}

// Both tasks start while the test holds the lock, so neither can save before the other is waiting
// too. Both changes survive only if each task reads the file after it has the lock; one that
// loaded earlier would write back a store without the other's pin.
TEST_F(PinStoreFiles, TasksOfOneProcessExcludeEachOtherAndKeepBothChanges) {
  auto runtime = rt::Runtime::create({.worker_threads = 4}).value();
  // Kept as a result, not a bare guard, so that assigning an error to it later destroys the guard
  // at a chosen moment.
  auto held = PinResult<LockGuard>(rt::block_on(runtime, LockGuard::acquire(pins_)));
  ASSERT_TRUE(held);
  auto first = runtime.spawn(PinStore::mutate(pins_, [](PinStore& s) { return s.approve(id("a/x")); }));
  auto second = runtime.spawn(PinStore::mutate(pins_, [](PinStore& s) { return s.approve(id("a/y")); }));
  std::this_thread::sleep_for(std::chrono::milliseconds(60));
  EXPECT_FALSE(first.is_finished());
  EXPECT_FALSE(fs::exists(pins_));
  held = std::unexpected(PinStoreError{});  // drops the guard: the lock goes with it
  EXPECT_TRUE(first.join().value());
  EXPECT_TRUE(second.join().value());
  auto store = PinStore::load_blocking(pins_);
  ASSERT_TRUE(store);
  EXPECT_TRUE(store->is_approved(id("a/x")) && store->is_approved(id("a/y")));
}

// A change that never reached its reader is handed out again after a rewind, at once and with
// no further write, and then together with what changed since.
TEST_F(PinStoreFiles, ARewoundChangeComesAgainWithWhatFollowed) {
  auto runtime = rt::Runtime::create({.worker_threads = 2}).value();
  auto sub = rt::block_on(runtime, PinStore::snapshot_and_watch(pins_));
  ASSERT_TRUE(sub);
  // Refers into sub, which has to outlive it.
  PinWatcher& watcher = sub->watcher;
  // The approved set as it was before the first change. Handing it back to rewind makes the
  // watcher compare against that state again.
  const auto before = watcher.approved();
  ASSERT_TRUE(PinStore::mutate_blocking(pins_, [](PinStore& s) { return s.approve(id("a/x")); }));
  auto first = rt::block_on(runtime, watcher.next());
  ASSERT_TRUE(first);
  ASSERT_EQ(first->added.size(), 1u);

  watcher.rewind(before);  // as if the first change had been lost on its way to its reader
  // Nothing is written between the rewind and this call, so next has to compare the file at once;
  // waiting for a new write would hang here.
  auto again = rt::block_on(runtime, watcher.next());
  ASSERT_TRUE(again);
  EXPECT_EQ(again->added, first->added);

  watcher.rewind(before);
  ASSERT_TRUE(PinStore::mutate_blocking(pins_, [](PinStore& s) { return s.approve(id("a/y")); }));
  auto both = rt::block_on(runtime, watcher.next());
  ASSERT_TRUE(both);
  // a/x and a/y arrive in a single change, since the watcher is back at the state before both.
  EXPECT_EQ(both->added.size(), 2u);
}

// Blocking is allowed on the test's own thread and on a spawn_blocking thread, and refused inside
// a coroutine that block_on runs: with one worker, a blocked task would hold up every other.
TEST(PinStoreBlocking, IsRefusedOnlyWhereARuntimesTasksRun) {
  auto runtime = rt::Runtime::create({.worker_threads = 1}).value();
  EXPECT_TRUE(may_block_here());
  EXPECT_FALSE(rt::block_on(runtime, []() -> rt::awaitable<bool> { co_return may_block_here(); }()));
  EXPECT_TRUE(runtime.spawn_blocking([] { return may_block_here(); }).join());
}

TEST(DefaultPinStorePath, FollowsTheDataDirectoryRule) {
  const char* saved_xdg = std::getenv("XDG_DATA_HOME");
  const char* saved_home = std::getenv("HOME");
  // Copies the values now, because setenv may invalidate what getenv returned. A null pointer
  // becomes "" here, as a std::string cannot be built from null.
  const std::string xdg = saved_xdg ? saved_xdg : "", home = saved_home ? saved_home : "";
  ::setenv("XDG_DATA_HOME", "/data", 1);
  EXPECT_EQ(default_pin_store_path(), fs::path("/data/vyx-mesh/mcp-pins.json"));
  ::setenv("XDG_DATA_HOME", "relative/dir", 1);
  ::setenv("HOME", "/home/u", 1);
  // A relative XDG_DATA_HOME counts as unset, and the path falls back to .local/share under HOME.
  EXPECT_EQ(default_pin_store_path(), fs::path("/home/u/.local/share/vyx-mesh/mcp-pins.json"));
  ::unsetenv("XDG_DATA_HOME");
  EXPECT_EQ(default_pin_store_path(), fs::path("/home/u/.local/share/vyx-mesh/mcp-pins.json"));
  // The saved pointers are only tested for null, which tells a variable that was unset from one
  // that was set but empty. Without this step, later tests in the process would see /home/u as
  // HOME.
  saved_xdg ? ::setenv("XDG_DATA_HOME", xdg.c_str(), 1) : ::unsetenv("XDG_DATA_HOME");
  saved_home ? ::setenv("HOME", home.c_str(), 1) : ::unsetenv("HOME");
}

}  // namespace
}  // namespace vyx::sdk::pins
