/*
 * Drives OrgRevocationStore against real files: a test writes the JSON state, opens it and
 * compares floors, error code and message. Handles on one path share a core within the process,
 * and it lives as long as some handle does. Many tests therefore keep one handle, rewrite the file
 * and open again, which merges the file into the core by maximum, raises the generation and
 * notifies subscribers. Openings take a lock on a sidecar file next to the state file. Forked
 * children stand in for other processes that hold this lock, write the file or get killed.
 */
#include "mesh/org/revocation.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <limits>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "mesh/org/internal/revocation_core.h"
#include "support/temp_dir.h"

namespace vyx::mesh::org {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

OrgId org(std::uint8_t b) {
  Bytes32 raw{};
  raw.fill(b);
  return OrgId(raw);
}
EntityId member(std::uint8_t b) {
  std::array<std::uint8_t, 32> raw{};
  raw.fill(b);
  return EntityId(raw);
}
std::string hex(std::uint8_t b) { return org(b).to_hex(); }

std::string entry(std::uint8_t o, std::uint8_t m, const std::string& floor) {
  return "{\"org\":\"" + hex(o) + "\",\"member\":\"" + hex(m) + "\",\"floor\":" + floor + "}";
}

// Overwrites in place, without the sidecar lock and without merging, so tests can lower floors or
// write broken text, which write_revocation_state() would not do.
void write_text(const fs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

class RevocationFile : public ::testing::Test {
 protected:
  // Declared first because the paths below are initialised from it, and members are initialised in
  // order of declaration.
  test::TempDir dir{"vyx-revocation"};
  fs::path path = dir.path() / "revocation-state.json";
  fs::path lock = dir.path() / "revocation-state.json.lock";
  // The path as the caller gave it, which is the form most error messages are expected to show.
  std::string shown = path.string();

  // Opens anew on each call. Where a test drops the returned handle at once, the opening still
  // acts on the core that another handle keeps alive.
  std::expected<OrgRevocationStore, OrgRevocationError> open() {
    return OrgRevocationStore::open_existing(path, 2000ms);
  }
  // Replaces the whole file: pairs not named in `floors` vanish from disk.
  void write_floors(const FloorMap& floors) {
    write_text(path, encode_revocation_state(floors));
  }
};

// ---- reading the file ----

struct ParseCase {
  const char* name;
  std::string text;
  OrgRevocationErrc error;  // kIo stands for "opens"
  std::string detail = {};  // a piece of the corrupt detail
  FloorMap floors = {};
};

TEST_F(RevocationFile, ReadsTheStateFileAndRefusesEveryMalformedOne) {
  // Can double as the mark for success because no case here expects a real I/O error.
  const auto ok = OrgRevocationErrc::kIo;
  const auto corrupt = OrgRevocationErrc::kStateCorrupt;
  const FloorKey k11{org(1), member(1)};
  // Zero floors are skipped before duplicates are looked for: 0 and 5 for one pair give 5, two
  // zeros give nothing, but 5 and 7 are refused. The version is judged after the whole text has
  // been parsed, so version 2 with `floors` missing or malformed counts as corrupt, and only a
  // well-formed file gives kUnsupportedVersion.
  const std::vector<ParseCase> cases = {
      {"empty floors", R"({"version":1,"floors":[]})", ok},
      {"whitespace everywhere", " \n{ \"floors\" : [ ] ,\t\"version\" : 1 }\n\n", ok},
      {"zero floor skipped beside a real one",
       "{\"version\":1,\"floors\":[" + entry(1, 1, "0") + "," + entry(1, 1, "5") + "]}", ok, {}, {{k11, 5}}},
      {"two zero floors for one pair",
       "{\"version\":1,\"floors\":[" + entry(1, 1, "0") + "," + entry(1, 1, "0") + "]}", ok},
      {"largest floor",
       "{\"version\":1,\"floors\":[" + entry(1, 1, "4294967295") + "]}", ok, {}, {{k11, 4294967295u}}},
      {"members of an entry in another order",
       "{\"version\":1,\"floors\":[{\"floor\":3,\"member\":\"" + hex(1) + "\",\"org\":\"" + hex(1) + "\"}]}",
       ok, {}, {{k11, 3}}},
      {"upper-case hex", "{\"version\":1,\"floors\":[{\"org\":\"" + std::string(64, 'A') +
                             "\",\"member\":\"" + hex(1) + "\",\"floor\":3}]}",
       ok, {}, {{FloorKey{org(0xaa), member(1)}, 3}}},
      {"duplicate nonzero pair",
       "{\"version\":1,\"floors\":[" + entry(1, 1, "5") + "," + entry(1, 1, "7") + "]}", corrupt,
       "duplicate (org, member) floor entry"},
      {"floor too large", "{\"version\":1,\"floors\":[" + entry(1, 1, "4294967296") + "]}", corrupt, "u32"},
      {"negative floor", "{\"version\":1,\"floors\":[" + entry(1, 1, "-1") + "]}", corrupt, "u32"},
      {"fractional floor", "{\"version\":1,\"floors\":[" + entry(1, 1, "1.5") + "]}", corrupt, "u32"},
      {"version without floors", R"({"version":2})", corrupt, "missing field `floors`"},
      {"extra top-level member", R"({"version":1,"floors":[],"note":"x"})", corrupt, "unknown field `note`"},
      {"extra entry member",
       "{\"version\":1,\"floors\":[{\"org\":\"" + hex(1) + "\",\"member\":\"" + hex(1) +
           "\",\"floor\":1,\"note\":1}]}",
       corrupt, "unknown field `note`"},
      {"member given twice", R"({"version":1,"version":1,"floors":[]})", corrupt, "duplicate field `version`"},
      {"trailing text", R"({"version":1,"floors":[]} x)", corrupt, "trailing characters"},
      {"top level array", R"([1,[]])", corrupt, "invalid type"},
      {"entry as array", "{\"version\":1,\"floors\":[[\"" + hex(1) + "\",\"" + hex(1) + "\",1]]}", corrupt,
       "invalid type"},
      {"short org", "{\"version\":1,\"floors\":[{\"org\":\"abcd\",\"member\":\"" + hex(1) + "\",\"floor\":1}]}",
       corrupt, "org_id must be 32 bytes"},
      {"short member", "{\"version\":1,\"floors\":[{\"org\":\"" + hex(1) + "\",\"member\":\"abcd\",\"floor\":1}]}",
       corrupt, "entity_id must be 32 bytes"},
      {"bad hex", "{\"version\":1,\"floors\":[{\"org\":\"zz\",\"member\":\"" + hex(1) + "\",\"floor\":1}]}",
       corrupt, "hex"},
      {"empty file", "", corrupt, "EOF"},
      {"malformed with a wrong version", R"({"version":2,"floors":[} )", corrupt, ""},
      {"unsupported version", R"({"version":2,"floors":[]})", OrgRevocationErrc::kUnsupportedVersion},
  };
  for (const auto& c : cases) {
    write_text(path, c.text);
    // The handle ends with each round and its core with it. If it lived on, the next case would be
    // merged into the floors of this one.
    auto store = open();
    if (c.error == ok) {
      ASSERT_TRUE(store.has_value()) << c.name << ": " << message(store.error());
      EXPECT_EQ(store->snapshot()->floors(), c.floors) << c.name;
      continue;
    }
    ASSERT_FALSE(store.has_value()) << c.name;
    EXPECT_EQ(store.error().code, c.error) << c.name << ": " << message(store.error());
    EXPECT_EQ(store.error().path, shown) << c.name;
    if (c.error == corrupt) {
      EXPECT_NE(store.error().detail.find(c.detail), std::string::npos) << c.name << ": " << store.error().detail;
      // The duplicate pair is the one corrupt case not expected to give a position; the others
      // must name a line.
      if (c.detail != "duplicate (org, member) floor entry") {
        EXPECT_NE(store.error().detail.find(" at line "), std::string::npos) << c.name << ": " << store.error().detail;
      }
    }
  }
}

TEST_F(RevocationFile, FloorForAbsentPairsIsZero) {
  write_floors({{{org(1), member(2)}, 9}});
  auto store = open();
  ASSERT_TRUE(store) << message(store.error());
  auto snap = store->snapshot();
  EXPECT_EQ(snap->floor_for(org(1), member(2)), 9u);
  // This line changes the org and the next one the member, so a lookup by half of the key would be
  // caught.
  EXPECT_EQ(snap->floor_for(org(2), member(2)), 0u);
  EXPECT_EQ(snap->floor_for(org(1), member(1)), 0u);
}

TEST_F(RevocationFile, MessagesSayWhatFailedAndWhere) {
  auto missing = open();
  ASSERT_FALSE(missing);
  EXPECT_EQ(message(missing.error()),
            "revocation state file missing at " + shown +
                "; refusing to start with implicitly empty floors — run `vyx node adopt` to provision");
  write_text(path, R"({"version":7,"floors":[]})");
  EXPECT_EQ(message(open().error()), "revocation state file at " + shown +
                                         " has unsupported version 7 (this build supports 1)");
  write_text(path, "{\"version\":1,\"floors\":[" + entry(1, 1, "5") + "," + entry(1, 1, "7") + "]}");
  EXPECT_EQ(message(open().error()),
            "revocation state file at " + shown +
                " is corrupt (duplicate (org, member) floor entry); refusing to start against silently weaker floors");
  // The last three errors are built by hand, as the openings in this test do not produce them.
  // Here the text after the colon comes from the OrgError.
  EXPECT_EQ(message(OrgRevocationError{OrgRevocationErrc::kBundleRejected, "", "", 0, OrgError::InvalidSignature}),
            "revocation bundle rejected: invalid signature");
  EXPECT_EQ(message(OrgRevocationError{OrgRevocationErrc::kIo, "/x", "boom"}), "revocation state I/O at /x: boom");
  EXPECT_EQ(message(OrgRevocationError{OrgRevocationErrc::kWouldLowerInstalled, "/x"}),
            "refusing to replace the installed revocation store with /x: its live view is lower on at least one "
            "(org, member) floor — an installed floor never lowers; apply a bundle instead");
}

// ---- the path and its file kinds ----

TEST_F(RevocationFile, MissingFileLeavesAnOwnerOnlyEmptySidecar) {
  // The opening fails, yet the sidecar is there afterwards: the lock is taken before the state
  // file is looked for.
  auto store = open();
  ASSERT_FALSE(store);
  EXPECT_EQ(store.error().code, OrgRevocationErrc::kStateMissing);
  struct stat st{};
  ASSERT_EQ(::stat(lock.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_size, 0);
}

TEST_F(RevocationFile, RefusesPathsWithoutAFinalName) {
  // Here `sub` does not exist, and the refusal still speaks of the final name, so the path is
  // judged by its text first.
  for (const fs::path& p : {fs::path("/"), fs::path("."), dir.path() / "..", dir.path() / "sub/.."}) {
    auto store = OrgRevocationStore::open_existing(p, 100ms);
    ASSERT_FALSE(store) << p;
    EXPECT_EQ(store.error().code, OrgRevocationErrc::kIo) << p;
    EXPECT_EQ(store.error().detail, "backing path has no final component") << p;
    EXPECT_EQ(store.error().path, p.string());
  }
  // A trailing "/" or "/." names a directory, not the state file: refused, with no sidecar made.
  for (const fs::path& p : {fs::path(path.string() + "/"), fs::path(path.string() + "/.")}) {
    auto store = OrgRevocationStore::open_existing(p, 100ms);
    ASSERT_FALSE(store) << p;
    EXPECT_EQ(store.error().code, OrgRevocationErrc::kIo) << p;
    EXPECT_EQ(store.error().detail, "'" + p.string() + "' names no file: it is empty or ends in '/', '.' or '..'") << p;
    EXPECT_FALSE(fs::exists(lock)) << p;
  }
  // The parent directory is resolved before a sidecar could be made in it, so a missing parent is
  // reported as such and not as a lock failure.
  auto no_parent = OrgRevocationStore::open_existing(dir.path() / "nope" / "revocation-state.json", 100ms);
  ASSERT_FALSE(no_parent);
  EXPECT_EQ(no_parent.error().detail,
            "cannot canonicalize parent directory: No such file or directory (os error 2)");
}

TEST_F(RevocationFile, RefusesNonRegularBackingFiles) {
  write_floors({});
  const auto real = dir.path() / "real.json";
  // The link leads to a valid state file, so the refusal can only come from the link itself.
  fs::rename(path, real);
  fs::create_symlink(real, path);
  auto link = open();
  ASSERT_FALSE(link);
  EXPECT_EQ(link.error().code, OrgRevocationErrc::kIo);
  EXPECT_EQ(link.error().path, shown);
  EXPECT_EQ(link.error().detail,
            "refusing non-regular backing path (symlink/FIFO/other): refusing symlink: authority files must be "
            "regular files");

  // Removes the link and not its target; the path is then free for the next file kind.
  fs::remove(path);
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  auto fifo = open();  // must not hang on the FIFO
  ASSERT_FALSE(fifo);
  EXPECT_EQ(fifo.error().detail,
            "refusing non-regular backing path (symlink/FIFO/other): refusing non-regular file: authority files must "
            "be regular files");

  fs::remove(path);
  fs::create_directory(path);
  EXPECT_EQ(open().error().detail,
            "refusing non-regular backing path (symlink/FIFO/other): refusing non-regular file: authority files must "
            "be regular files");
}

TEST_F(RevocationFile, ParentThroughASymlinkIsCanonicalised) {
  write_floors({{{org(1), member(1)}, 4}});
  const auto alias = dir.path() / "alias";
  fs::create_directory_symlink(dir.path(), alias);
  auto store = OrgRevocationStore::open_existing(alias / "revocation-state.json", 1000ms);
  ASSERT_TRUE(store) << message(store.error());
  // Symbolic links in the parent are followed, while one in the final name is refused. Two
  // spellings of the directory thus lead to the same backing path.
  EXPECT_EQ(store->backing_path(), fs::canonical(dir.path()) / "revocation-state.json");
  EXPECT_EQ(store->snapshot()->floor_for(org(1), member(1)), 4u);
}

TEST_F(RevocationFile, RefusesUnsafeSidecars) {
  write_floors({});
  // A symbolic link as the sidecar: the system's link-loop error.
  fs::create_symlink(dir.path() / "elsewhere", lock);
  auto link = open();
  ASSERT_FALSE(link);
  EXPECT_EQ(link.error().code, OrgRevocationErrc::kIo);
  EXPECT_EQ(link.error().detail, "state lock: Too many levels of symbolic links (os error 40)");
  // Creating the lock through the dangling link would have made this file.
  EXPECT_FALSE(fs::exists(dir.path() / "elsewhere"));

  // A FIFO with a reader opens for writing; it is refused as non-regular.
  fs::remove(lock);
  ASSERT_EQ(::mkfifo(lock.c_str(), 0600), 0);
  // O_NONBLOCK lets the read end open without waiting for a writer. With no reader, a non-blocking
  // open for writing would fail before the file kind could be checked.
  const int reader = ::open(lock.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  EXPECT_EQ(open().error().detail, "state lock: refusing non-regular file: lock files must be regular files");
  ::close(reader);

  // A hard-linked sidecar would alias two backing paths.
  fs::remove(lock);
  write_text(lock, "");
  // The second name raises the link count to 2, the number given in the message.
  fs::create_hard_link(lock, dir.path() / "other.lock");
  EXPECT_EQ(open().error().detail,
            "state lock: refusing .lock sidecar with 2 hard links (expected 1) — a hard-linked sidecar would alias "
            "two backing paths");
}

TEST_F(RevocationFile, RelativeSingleNameOpensInTheWorkingDirectory) {
  write_floors({{{org(3), member(3)}, 2}});
  // The working directory belongs to the whole process. It is put back before the first assert,
  // since a failing assert leaves the test at once.
  const auto old = fs::current_path();
  fs::current_path(dir.path());
  auto store = OrgRevocationStore::open_existing("revocation-state.json", 1000ms);
  fs::current_path(old);
  ASSERT_TRUE(store) << message(store.error());
  EXPECT_EQ(store->backing_path(), fs::canonical(dir.path()) / "revocation-state.json");
}

// ---- the sidecar lock ----

// A child process that takes the sidecar lock, reports that it holds it, and keeps it until
// `hold` has passed (or until it is killed).
pid_t hold_lock_in_child(const fs::path& lock, std::chrono::milliseconds hold) {
  // The pipe carries one byte once the lock is held, so the caller cannot race ahead of the child.
  int ready[2];
  if (::pipe(ready) != 0) std::abort();
  const pid_t pid = ::fork();
  if (pid == 0) {
    // Created here if needed, because the tests write the state file directly and that makes no
    // sidecar.
    const int fd = ::open(lock.c_str(), O_WRONLY | O_CREAT, 0600);
    // _exit() ends the child without running exit handlers or flushing output buffers copied from
    // the parent.
    if (fd < 0 || ::flock(fd, LOCK_EX) != 0) ::_exit(1);
    char c = 1;
    if (::write(ready[1], &c, 1) != 1) ::_exit(1);
    std::this_thread::sleep_for(hold);
    ::_exit(0);
  }
  ::close(ready[1]);
  // The parent has closed its write end, so a child that dies early gives a read of 0 and a failed
  // check instead of an endless wait.
  char c = 0;
  EXPECT_EQ(::read(ready[0], &c, 1), 1);
  ::close(ready[0]);
  return pid;
}

TEST_F(RevocationFile, LockHeldByAnotherProcessTimesOutWithAnIoErrorNamingTheFile) {
  write_floors({});
  const pid_t child = hold_lock_in_child(lock, 60s);
  const auto start = std::chrono::steady_clock::now();
  auto store = OrgRevocationStore::open_existing(path, 300ms);
  // Taken before the child is killed and reaped, so it measures the opening alone. The asserts
  // follow the cleanup, so a failing one leaves no child holding the lock.
  const auto waited = std::chrono::steady_clock::now() - start;
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  ASSERT_FALSE(store);
  EXPECT_EQ(store.error().code, OrgRevocationErrc::kIo);
  EXPECT_EQ(message(store.error()), "revocation state I/O at " + shown +
                                        ": state lock: timed out after 300 ms waiting for the exclusive lock on " +
                                        lock.string());
  EXPECT_GE(waited, 300ms);
  // Far below the 60 seconds of the child, so the opening gave up by itself and did not get the
  // lock late. The bound is loose to allow for slow machines.
  EXPECT_LT(waited, 5s);
  EXPECT_EQ(kRevocationLockTimeout, 5000ms);

  // The holder gone, the same opening succeeds.
  auto after = OrgRevocationStore::open_existing(path, 300ms);
  EXPECT_TRUE(after) << message(after.error());
}

TEST_F(RevocationFile, OpeningWaitsForAShortHolderAndProceeds) {
  write_floors({});
  const pid_t child = hold_lock_in_child(lock, 200ms);
  const auto start = std::chrono::steady_clock::now();
  auto store = OrgRevocationStore::open_existing(path, 5000ms);
  // Less than the full 200 ms is asked for, because the child's sleep may begin before this clock
  // is started.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 150ms);
  ::waitpid(child, nullptr, 0);
  EXPECT_TRUE(store) << message(store.error());
}

// ---- one rising core per file ----

TEST_F(RevocationFile, TwoOpeningsShareOneCoreAndFloorsOnlyRise) {
  const FloorKey a{org(1), member(1)}, b{org(1), member(2)}, c{org(2), member(1)};
  write_floors({{a, 5}, {b, 2}});
  auto first = open();
  ASSERT_TRUE(first) << message(first.error());
  std::vector<std::vector<RaisedFloor>> seen;
  // The span does not own its entries, so they are copied for comparison after the callback has
  // returned.
  auto sub = first->subscribe_floors_raised([&](std::span<const RaisedFloor> r) {
    seen.emplace_back(r.begin(), r.end());
  });
  // The opening that creates a core publishes generation 0; each later successful opening adds
  // one.
  EXPECT_EQ(first->publication().generation, 0u);

  // Unchanged file: a second handle on the same core, generation 1, nothing raised.
  auto second = open();
  ASSERT_TRUE(second);
  EXPECT_TRUE(second->shares_core_with(*first));
  EXPECT_EQ(first->publication().generation, 1u);
  EXPECT_TRUE(seen.empty());

  // One floor raised on disk: raised live, one entry notified, others as they were.
  write_floors({{a, 5}, {b, 8}});
  // The handle is dropped at once, but `first` keeps the core alive and sees the new floor. This
  // is generation 2.
  ASSERT_TRUE(open());
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0], (std::vector<RaisedFloor>{{org(1), member(2), 8}}));
  EXPECT_EQ(first->snapshot()->floors(), (FloorMap{{a, 5}, {b, 8}}));

  // Floors lowered on disk and one dropped, one new: live floors stay, the new one is raised.
  auto before = first->snapshot();
  // a falls from 5 to 1, b is gone and c is new. The merge gives max(5, 1) = 5 for a, keeps 8 for
  // b and adds 3 for c.
  write_floors({{a, 1}, {c, 3}});
  ASSERT_TRUE(open());
  EXPECT_EQ(first->snapshot()->floors(), (FloorMap{{a, 5}, {b, 8}, {c, 3}}));
  EXPECT_EQ(first->publication().generation, 3u);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1], (std::vector<RaisedFloor>{{org(2), member(1), 3}}));
  // A snapshot taken earlier does not move.
  EXPECT_EQ(before->floors(), (FloorMap{{a, 5}, {b, 8}}));

  // Lowered only: nothing notified, generation still rises.
  write_floors({});
  ASSERT_TRUE(open());
  EXPECT_EQ(seen.size(), 2u);
  EXPECT_EQ(first->publication().generation, 4u);
  // The second handle has taken no part in the later openings and still sees the merged floors,
  // since both read one core.
  EXPECT_EQ(second->snapshot()->floors(), (FloorMap{{a, 5}, {b, 8}, {c, 3}}));
}

TEST_F(RevocationFile, AFailedReopeningChangesNothing) {
  write_floors({{{org(1), member(1)}, 5}});
  auto store = open();
  ASSERT_TRUE(store);
  // The text fails to parse, so nothing is merged: neither the generation nor the floor may move.
  write_text(path, "{broken");
  auto failed = open();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().code, OrgRevocationErrc::kStateCorrupt);
  EXPECT_EQ(store->publication().generation, 0u);
  EXPECT_EQ(store->snapshot()->floor_for(org(1), member(1)), 5u);
}

// Runs fn in a forked child; the child's exit status is fn's result.
int in_child_process(const std::function<int()>& fn) {
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(fn());
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A child ended by a signal has no exit status; 255 keeps it from passing for a success.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 255;
}

TEST_F(RevocationFile, FloorsMaxMergeAcrossTwoProcesses) {
  const FloorKey a{org(1), member(1)}, b{org(2), member(2)};
  write_floors({{a, 5}});
  // The other process opens first, so its core holds a = 5 before the file is lowered.
  int ready[2], go[2];
  // `ready` runs from child to parent and `go` from parent to child. Together they force the
  // order: child opens, parent rewrites and opens, child opens again.
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(go), 0);
  const pid_t pid = ::fork();
  if (pid == 0) {
    auto theirs = OrgRevocationStore::open_existing(path, 2000ms);
    char c = theirs ? 1 : 0;
    // The byte is sent even after a failed opening. The parent keeps its own copy of the write end
    // open, so it would see no end of file and would wait for ever.
    if (::write(ready[1], &c, 1) != 1 || !theirs) ::_exit(1);
    if (::read(go[0], &c, 1) != 1) ::_exit(1);
    // The second opening merges the lowered file into the child's own core: max(5, 2) = 5 for a,
    // and 9 for b as a new pair. The exit codes tell a failed opening (2) from wrong floors (3).
    if (!OrgRevocationStore::open_existing(path, 2000ms)) ::_exit(2);
    ::_exit(theirs->snapshot()->floors() == FloorMap{{a, 5}, {b, 9}} ? 0 : 3);
  }
  char c = 0;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  ASSERT_EQ(c, 1);
  // Lowered behind the writer's back (the writer never lowers): a fresh core in this process
  // sees the file as it is, the other process keeps its higher floor.
  write_text(path, encode_revocation_state({{a, 2}, {b, 9}}));
  auto mine = open();
  ASSERT_TRUE(mine);
  EXPECT_EQ(mine->snapshot()->floors(), (FloorMap{{a, 2}, {b, 9}}));
  ASSERT_EQ(::write(go[1], &c, 1), 1);
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  // Closed at the very end because both processes use the pipes up to the child's exit.
  for (int fd : {ready[0], ready[1], go[0], go[1]}) ::close(fd);

  // The writer in another process raises a and keeps b; this process picks it up.
  EXPECT_EQ(in_child_process([&] { return write_revocation_state(path, {{a, 7}}, 2000ms) ? 0 : 1; }), 0);
  ASSERT_TRUE(open());
  // The writer merged a = 7 into the file's {2, 9}, and the reopening carried the result into the
  // core that `mine` holds.
  EXPECT_EQ(mine->snapshot()->floors(), (FloorMap{{a, 7}, {b, 9}}));
}

TEST_F(RevocationFile, RecreatedSidecarWhileTheCoreLivesIsRefused) {
  write_floors({{{org(1), member(1)}, 5}});
  auto store = open();
  ASSERT_TRUE(store);
  // Replace the sidecar with a new file (made before the old one goes, so its inode differs).
  write_text(dir.path() / "new.lock", "");
  // The live core is bound to the identity of the old sidecar. A lock on the new file would not
  // exclude holders of the old one, so the path must not be opened through it.
  fs::rename(dir.path() / "new.lock", lock);
  auto refused = open();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, OrgRevocationErrc::kSidecarIdentityChanged);
  EXPECT_EQ(message(refused.error()),
            "revocation store path " + fs::canonical(dir.path()).string() +
                "/revocation-state.json is bound to a different .lock sidecar identity than the one just opened — the "
                "sidecar was recreated or replaced while a same-path core is still live; refusing to fork the path "
                "into two independent security views");
  // The refused opening has not published anything on the live core.
  EXPECT_EQ(store->publication().generation, 0u);

  // Overwriting the handle with an error destroys it, and the core goes too. The next opening then
  // builds a new core, at generation 0, on the new sidecar.
  store = std::unexpected(refused.error());  // the last handle goes
  auto fresh = open();
  ASSERT_TRUE(fresh) << message(fresh.error());
  EXPECT_EQ(fresh->publication().generation, 0u);
}

TEST_F(RevocationFile, ExhaustedGenerationStaysAtTheMaximum) {
  write_floors({});
  auto store = open();
  ASSERT_TRUE(store);
  {
    // The counter is set by hand, as no test could reach it by reopening. The block ends before
    // open(), so the lock is free again when the reopening publishes.
    std::unique_lock w(store->core()->published);
    store->core()->generation = std::numeric_limits<std::uint64_t>::max() - 1;
  }
  ASSERT_TRUE(open());
  EXPECT_EQ(store->publication().generation, std::numeric_limits<std::uint64_t>::max());
  // Reaching the maximum is still a proper step. The next publication has no number left: the
  // counter stays, instead of wrapping to 0, and `exhausted` is set.
  EXPECT_FALSE(store->publication().exhausted);
  ASSERT_TRUE(open());
  EXPECT_EQ(store->publication().generation, std::numeric_limits<std::uint64_t>::max());
  EXPECT_TRUE(store->publication().exhausted);
  auto pin = store->pin_publication();
  // From now on several publications share this number, so an equal generation no longer proves an
  // unchanged state and must not match.
  EXPECT_FALSE(pin.matches(std::numeric_limits<std::uint64_t>::max()));
}

TEST_F(RevocationFile, APinHoldsOffRepublication) {
  write_floors({});
  auto store = open();
  ASSERT_TRUE(store);
  // Declared outside the pin's block because a future from std::async waits in its destructor.
  // Declared after the pin inside the block, it would be destroyed first and wait for an opening
  // that the pin holds off.
  std::future<bool> reopened;
  {
    auto pin = store->pin_publication();
    EXPECT_TRUE(pin.matches(0));
    reopened = std::async(std::launch::async, [&] { return open().has_value(); });
    // A timeout means the opening is still blocked after 100 ms; the pinned generation has not
    // moved.
    EXPECT_EQ(reopened.wait_for(100ms), std::future_status::timeout);
    EXPECT_EQ(pin.generation(), 0u);
  }
  // The pin is gone by now, so the opening can publish and finish.
  EXPECT_TRUE(reopened.get());
  EXPECT_EQ(store->publication().generation, 1u);
}

// ---- subscriptions ----

TEST_F(RevocationFile, SubscriptionReleasedInsideItsCallbackDoesNotBlockAndIsNotCalledAgain) {
  write_floors({});
  auto store = open();
  ASSERT_TRUE(store);
  int calls = 0;
  // Declared before the lambda, which captures it by reference. The callback runs at a later
  // opening, when the real subscription has been assigned.
  RaiseSubscription sub;
  sub = store->subscribe_floors_raised([&](std::span<const RaisedFloor>) {
    ++calls;
    // This release runs inside the very callback it would otherwise wait for; waiting here would
    // be a deadlock.
    sub.release();
  });
  int other_calls = 0;
  auto other = store->subscribe_floors_raised([&](std::span<const RaisedFloor>) { ++other_calls; });
  EXPECT_NE(sub.id(), other.id());
  write_floors({{{org(1), member(1)}, 1}});
  ASSERT_TRUE(open());
  write_floors({{{org(1), member(1)}, 2}});
  ASSERT_TRUE(open());
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(other_calls, 2);
  // The released subscriber has left the list as well, and just `other` remains.
  EXPECT_EQ(store->core()->subscribers.size(), 1u);
}

TEST_F(RevocationFile, ReleaseOnAnotherThreadWaitsForTheRunningCallback) {
  write_floors({});
  auto store = open();
  ASSERT_TRUE(store);
  std::promise<void> entered;
  std::atomic<bool> finished{false};
  std::atomic<int> calls{0};
  auto sub = store->subscribe_floors_raised([&](std::span<const RaisedFloor>) {
    // Signals on the first call alone, since setting a promise twice throws.
    if (calls++ == 0) entered.set_value();
    // Keeps the callback running long enough for release() on the test thread to meet it in
    // flight.
    std::this_thread::sleep_for(200ms);
    finished = true;
  });
  write_floors({{{org(1), member(1)}, 1}});
  auto notifier = std::async(std::launch::async, [&] { return open().has_value(); });
  entered.get_future().wait();
  sub.release();
  // `finished` is set at the end of the callback. Were release() to return early, it would still
  // be false, and the owner could destroy what the callback uses.
  EXPECT_TRUE(finished.load());
  EXPECT_TRUE(notifier.get());
  write_floors({{{org(1), member(1)}, 2}});
  ASSERT_TRUE(open());
  EXPECT_EQ(calls.load(), 1);
}

TEST_F(RevocationFile, CallbackThatThrowsLeavesItsLeaseReleasable) {
  write_floors({});
  auto store = open();
  ASSERT_TRUE(store);
  auto sub = store->subscribe_floors_raised([](std::span<const RaisedFloor>) { throw std::runtime_error("x"); });
  write_floors({{{org(1), member(1)}, 1}});
  // The exception passes out through open(), so callbacks run on the thread that does the opening.
  EXPECT_THROW((void)open(), std::runtime_error);
  sub.release();  // returns: no run is counted in flight
  // The sidecar lock was released before the callback ran.
  EXPECT_TRUE(open());
}

TEST_F(RevocationFile, SubscriptionOutlivingItsCoreReleasesQuietly) {
  write_floors({});
  auto store = open();
  ASSERT_TRUE(store);
  auto sub = store->subscribe_floors_raised([](std::span<const RaisedFloor>) {});
  // Drops the last store handle while the subscription is still held, so the release below must
  // manage without one.
  store = std::unexpected(OrgRevocationError{OrgRevocationErrc::kIo, ""});
  sub.release();
}

// ---- poison ----

TEST_F(RevocationFile, PoisonedPathRecoversThroughALockedRereadAndNotifiesTwice) {
  const FloorKey a{org(1), member(1)};
  write_floors({{a, 1}});
  auto store = open();
  ASSERT_TRUE(store);
  std::vector<std::vector<RaisedFloor>> seen;
  auto sub = store->subscribe_floors_raised([&](std::span<const RaisedFloor> r) {
    seen.emplace_back(r.begin(), r.end());
  });

  // The poison is set from outside the handle, by identity and path, and both the store and a pin
  // taken from it report it.
  poison_backing(store->backing_id(), store->backing_path());
  EXPECT_TRUE(store->is_poisoned());
  EXPECT_TRUE(store->pin_publication().poisoned());
  write_floors({{a, 4}});
  // A successful reopening is what clears the poison; the handle opened before recovers with it.
  auto recovered = open();
  ASSERT_TRUE(recovered) << message(recovered.error());
  EXPECT_FALSE(store->is_poisoned());
  // Recovery notifies twice: first the raised floors, then an empty span as the sign that the
  // authority changed. Callbacks must therefore accept an empty span.
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0], (std::vector<RaisedFloor>{{org(1), member(1), 4}}));
  EXPECT_TRUE(seen[1].empty());

  // Nothing rose: only the authority-changed signal.
  poison_backing(store->backing_id(), store->backing_path());
  ASSERT_TRUE(open());
  // The file is unchanged, so the list of raised floors is left out and the third call is the
  // empty one.
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_TRUE(seen[2].empty());
}

TEST_F(RevocationFile, PoisonKeyIsRememberedAfterTheFileGoes) {
  write_floors({});
  const auto canonical = fs::canonical(path);
  EXPECT_EQ(poison_path_key(path), canonical);
  fs::remove(path);
  // The file can no longer be canonicalised, so the key comes from the earlier lookup. Without
  // that memory the poison would be filed under another key once the file is gone.
  EXPECT_EQ(poison_path_key(path), canonical);
  const BackingId other{BackingInode{1, 2}};
  poison_backing(other, path);
  // Another identity, same path key: poisoned through the path.
  EXPECT_TRUE(is_poisoned(BackingId{BackingInode{3, 4}}, path));
  // An unknown path that cannot be canonicalised keys as itself.
  EXPECT_EQ(poison_path_key(dir.path() / "never"), dir.path() / "never");
}

TEST(RevocationPoisonMessages, AreFixed) {
  EXPECT_EQ(message(OrgRevocationError{OrgRevocationErrc::kPoisoned, "/d/revocation-state.json"}),
            "revocation store path /d/revocation-state.json is poisoned after a durability-uncertain write; recovery "
            "requires a locked reread republished through the shared store plus a successful parent-directory fsync "
            "(restarting the process is one route, not the requirement)");
  // Built by hand, since these tests cause no failing fsync. The detail goes into the brackets.
  EXPECT_EQ(message(OrgRevocationError{OrgRevocationErrc::kParentSyncFailed, "/d/r.json", "EIO"}),
            "revocation state at /d/r.json: rename landed but the parent-directory fsync failed (EIO); disk and "
            "memory can no longer be proven synchronized — path poisoned until a locked reread and a successful "
            "parent-directory fsync recover it");
}

// ---- the writer ----

TEST_F(RevocationFile, WriterNeverLowersAFloorTheFileHeld) {
  const FloorKey a{org(1), member(1)}, b{org(1), member(2)};
  // Unlike an opening, the writer accepts a missing file and creates it.
  ASSERT_TRUE(write_revocation_state(path, {{a, 5}}));
  // The writer merges with what is on disk: max(5, 3) = 5 for a, and b joins with 2.
  ASSERT_TRUE(write_revocation_state(path, {{a, 3}, {b, 2}}));
  auto store = open();
  ASSERT_TRUE(store);
  EXPECT_EQ(store->snapshot()->floors(), (FloorMap{{a, 5}, {b, 2}}));
  write_text(path, "{");
  // The writer has to read the old floors before it can merge. When it cannot, it refuses, as
  // overwriting would lose floors it never saw.
  auto refused = write_revocation_state(path, {{a, 9}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, OrgRevocationErrc::kStateCorrupt);
}

TEST_F(RevocationFile, AKilledWriterLeavesTheOldOrTheNewFileNeverATornOne) {
  // Large enough that a torn write would be visible: many entries, all carrying the round.
  auto floors_of = [&](std::uint32_t round) {
    FloorMap m;
    // Stops at 200, within the range of the 8-bit counter, which gives 200 different pairs.
    for (std::uint8_t i = 1; i <= 200; ++i) m[{org(i), member(i)}] = round;
    return m;
  };
  ASSERT_TRUE(write_revocation_state(path, floors_of(1)));
  // The fixed seed repeats the same delays in each run; where the kill lands still depends on
  // scheduling.
  std::mt19937 rng(7);
  for (int trial = 0; trial < 12; ++trial) {
    const pid_t pid = ::fork();
    if (pid == 0) {
      // Starts at 100000 in trial 0 and 200000 in trial 1, far above what a few milliseconds of
      // writing can reach. The writer keeps the higher floor, so a lower round would leave the
      // file's content as it was.
      for (std::uint32_t round = (trial + 1) * 100000;; ++round) {
        if (!write_revocation_state(path, floors_of(round))) ::_exit(1);
      }
    }
    // Waits 5 to 44 ms, so the kills fall at different points of the write loop.
    std::this_thread::sleep_for(std::chrono::milliseconds(5 + rng() % 40));
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    // The killed writer may have held the sidecar lock; the system drops it with the process, so
    // this opening must succeed. The handle ends with the trial, so the next one reads the file
    // into a fresh core.
    auto store = OrgRevocationStore::open_existing(path, 2000ms);
    ASSERT_TRUE(store) << "trial " << trial << ": " << message(store.error());
    const auto& floors = store->snapshot()->floors();
    ASSERT_EQ(floors.size(), 200u) << "trial " << trial;
    // One round number across the 200 entries proves that the file stems from a single write and
    // is no mixture of two.
    const std::uint32_t round = floors.begin()->second;
    for (const auto& [key, floor] : floors) ASSERT_EQ(floor, round) << "trial " << trial;
  }
}

}  // namespace
}  // namespace vyx::mesh::org
