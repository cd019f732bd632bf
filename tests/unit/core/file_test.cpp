/*
 * Exercises the file and lock helpers on a real file system, because what they promise concerns
 * modes, links, renames and other processes. The fixture gives each test an empty directory, and
 * comparing its listing shows whether a temporary file was left behind. Some tests fork; a gtest
 * check in a child would not count in the parent, so children report by exit status or through a
 * pipe. The umask belongs to the whole process, so tests that change it put it back before they
 * end.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "core/file_io.h"
#include "core/file_lock.h"

namespace vyx::core {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;

// Owns one temporary directory per test, and the helpers build and inspect paths inside it.
class FileTest : public ::testing::Test {
 protected:
  // mkdtemp replaces the XXXXXX in place, so it needs a writable string, and only afterwards does
  // tmpl hold the real name. A failed ASSERT here keeps the test body from running.
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "vyx-file-test-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  // remove_all deletes symbolic links themselves and does not follow them, so planted links do no
  // harm outside the directory.
  void TearDown() override { fs::remove_all(dir_); }

  fs::path path(std::string_view name) const { return dir_ / name; }
  // Sorted, because a directory is listed in no particular order. Subdirectories appear by name
  // but are not entered.
  std::vector<std::string> entries() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir_)) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }
  // lstat reports on a link itself, not on its target. The mask keeps the set-id and sticky bits,
  // so an unexpected one fails the comparison too.
  static unsigned mode_of(const fs::path& p) {
    struct stat st{};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0);
    return st.st_mode & 07777;
  }
  // Reads with the default options, which follow links. A failure is recorded and gives an empty
  // string, so the caller's comparison still runs.
  static std::string read_text(const fs::path& p) {
    auto b = read_file(p);
    EXPECT_TRUE(b.has_value()) << message(b.error());
    return b ? std::string(as_text(*b)) : std::string();
  }

  fs::path dir_;
};

// Runs fn in a child process and returns its exit status (fn's return value).
template <class F>
int in_child(F&& fn) {
  // The child leaves by _exit, which skips exit handlers and does not flush stdio buffers copied
  // from the parent. The parent gets the low eight bits of fn's result, or 128 plus the signal
  // number if the child was killed.
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(fn());
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

TEST_F(FileTest, AtomicWriteReplacesContentWithTheExactModeAndNoLeftovers) {
  const fs::path p = path("state.json");
  ASSERT_TRUE(write_atomic(p, as_bytes("first")).has_value());
  EXPECT_EQ(mode_of(p), 0600u);
  // Under umask 077 a plain create with 0644 would end up as 0600, so the later mode check proves
  // that the mode is set explicitly. The mask is restored before the ASSERT, which could leave the
  // test early.
  const mode_t old_umask = ::umask(077);
  auto w = write_atomic(p, as_bytes("second, longer"), 0644);
  ::umask(old_umask);
  ASSERT_TRUE(w.has_value()) << message(w.error());
  EXPECT_EQ(read_text(p), "second, longer");
  EXPECT_EQ(mode_of(p), 0644u) << "the umask must not change the requested mode";
  // Empty content makes an empty file; it does not remove the old one.
  ASSERT_TRUE(write_atomic(p, {}).has_value());
  EXPECT_EQ(read_text(p), "");
  EXPECT_EQ(entries(), std::vector<std::string>{"state.json"});
}

TEST_F(FileTest, FailedAtomicWriteLeavesTargetAndDirectoryUntouched) {
  // The rename fails: a directory stands at the target.
  const fs::path d = path("occupied");
  fs::create_directory(d);
  auto r = write_atomic(d, as_bytes("data"));
  ASSERT_FALSE(r.has_value());
  // The operation name shows that the failure came at the last step, when the data already lay in
  // a temporary file. The directory listing below proves that this file was removed.
  EXPECT_EQ(r.error().op, "rename");
  EXPECT_TRUE(fs::is_directory(d));
  EXPECT_EQ(entries(), std::vector<std::string>{"occupied"});

  // The write fails part way: the file-size limit stops it after 8 bytes.
  const fs::path p = path("key");
  ASSERT_TRUE(write_atomic(p, as_bytes("original")).has_value());
  // The limit and the ignored signal would stay in force for the rest of the process, so they are
  // set in a child.
  const int status = in_child([&] {
    // By default SIGXFSZ would kill the child. Ignored, it lets the write fail with EFBIG, which
    // is the error the helper has to report.
    std::signal(SIGXFSZ, SIG_IGN);
    rlimit lim{8, 8};
    ::setrlimit(RLIMIT_FSIZE, &lim);
    auto w = write_atomic(p, as_bytes("a replacement longer than eight bytes"));
    return !w && w.error().code == FileErrc::kIo && w.error().sys_errno == EFBIG ? 0 : 1;
  });
  EXPECT_EQ(status, 0);
  // Only the temporary file met the limit; the target keeps its old bytes, and the listing shows
  // that the child cleaned up after itself.
  EXPECT_EQ(read_text(p), "original");
  EXPECT_EQ(entries(), (std::vector<std::string>{"key", "occupied"}));

  auto missing = write_atomic(path("no-such-dir/file"), as_bytes("x"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().code, FileErrc::kNotFound);
}

TEST_F(FileTest, CreateOwnerOnlyNeverReplacesAnything) {
  const fs::path p = path("device.key");
  ASSERT_TRUE(create_owner_only(p, as_bytes("secret")).has_value());
  EXPECT_EQ(mode_of(p), 0600u);
  // A second create is refused even though the first file is the caller's own, and the old content
  // stays.
  auto again = create_owner_only(p, as_bytes("other"));
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().code, FileErrc::kAlreadyExists);
  EXPECT_EQ(read_text(p), "secret");

  // A dangling link must not be followed to create its target.
  const fs::path link = path("planted.key");
  fs::create_symlink(path("elsewhere"), link);
  // The link itself occupies the name, although it points to nothing, so the answer is the same as
  // for an existing file.
  EXPECT_EQ(create_owner_only(link, as_bytes("secret")).error().code, FileErrc::kAlreadyExists);
  EXPECT_FALSE(fs::exists(path("elsewhere")));
  EXPECT_EQ(entries(), (std::vector<std::string>{"device.key", "planted.key"}));
}

TEST_F(FileTest, NamesNearTheFileSystemLimitCanBeWritten) {
  // The temporary file's name must fit too, though it adds a prefix and a suffix.
  const std::string name(255, 'n');
  ASSERT_TRUE(write_atomic(path(name), as_bytes("one")).has_value());
  ASSERT_TRUE(write_atomic(path(name), as_bytes("two")).has_value());
  EXPECT_EQ(read_text(path(name)), "two");
  const std::string key_name(254, 'k');
  auto created = create_owner_only(path(key_name), as_bytes("secret"));
  ASSERT_TRUE(created.has_value()) << message(created.error());
  // The list is in sorted order, k before n, and holds just the two targets.
  EXPECT_EQ(entries(), (std::vector<std::string>{key_name, name}));
}

TEST_F(FileTest, NewFilesAreExactModeNeverThroughALinkAndGoneOnFailure) {
  const mode_t old_umask = ::umask(077);
  const fs::path p = path("blob.tmp");
  // The umask of 077 would take the group's read bit from 0640, so the exact mode has to be set
  // apart from the create.
  auto made = write_new_file(p, as_bytes("first"), 0640, CreateMode::kExclusive);
  ::umask(old_umask);
  ASSERT_TRUE(made.has_value()) << message(made.error());
  EXPECT_EQ(mode_of(p), 0640u);
  auto again = write_new_file(p, as_bytes("second"), 0600, CreateMode::kExclusive);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().code, FileErrc::kAlreadyExists);
  EXPECT_EQ(again.error().op, "create");
  EXPECT_EQ(read_text(p), "first") << "a refused create leaves the file as it was";
  // "2nd" is shorter than "first"; without truncation the file would read "2ndst". The mode must
  // change as well, from 0640 to 0600, though open applies its mode argument only to files it
  // creates.
  ASSERT_TRUE(write_new_file(p, as_bytes("2nd"), 0600, CreateMode::kTruncate).has_value());
  EXPECT_EQ(read_text(p), "2nd");
  EXPECT_EQ(mode_of(p), 0600u);

  // A link planted at the name is refused in either mode, and its target is not created.
  const fs::path link = path("planted.tmp");
  fs::create_symlink(path("elsewhere"), link);
  // Truncating is allowed to reuse an existing file, but not to reach one through a link, so both
  // modes must stop at the create step.
  for (auto how : {CreateMode::kExclusive, CreateMode::kTruncate}) {
    auto r = write_new_file(link, as_bytes("x"), 0600, how);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().op, "create");
  }
  EXPECT_FALSE(fs::exists(path("elsewhere")));

  EXPECT_EQ(entries(), (std::vector<std::string>{"blob.tmp", "planted.tmp"}));
}

TEST_F(FileTest, TemporaryNamesKeepAPrefixOfLongTargetNames) {
  const fs::path beside = temp_path_beside(path("state.json"), ".", ".tmp-1");
  EXPECT_EQ(beside, path(".state.json.tmp-1"));
  const fs::path long_one = temp_path_beside(path(std::string(255, 'n')), "", ".123-0-9.tmp");
  // Of the 255 letters 160 are kept, and with the 12 characters of the suffix the name has 172.
  // The suffix stays whole, since it is what tells temporary files apart.
  EXPECT_EQ(long_one, path(std::string(160, 'n') + ".123-0-9.tmp"));
  // A target without a directory part gives a relative name without one.
  EXPECT_EQ(temp_path_beside("bare", "", ".t"), fs::path("bare.t"));
}

TEST_F(FileTest, PrivateDirectoriesAreOwnerOnly) {
  // With no umask at all, directories made with default permissions would be open to everyone.
  // Each level is checked below, as the parents created on the way must be private too.
  const mode_t old_umask = ::umask(0);
  auto r = create_private_dir(path("a/b/c"));
  ::umask(old_umask);
  ASSERT_TRUE(r.has_value()) << message(r.error());
  for (auto sub : {"a", "a/b", "a/b/c"}) EXPECT_EQ(mode_of(path(sub)), 0700u) << sub;
  // An existing directory counts as success, so callers may repeat the call.
  EXPECT_TRUE(create_private_dir(path("a/b/c")).has_value());
  ASSERT_TRUE(write_atomic(path("a/file"), as_bytes("x")).has_value());
  // A regular file in the middle of the path is an error.
  EXPECT_FALSE(create_private_dir(path("a/file/d")).has_value());
}

TEST_F(FileTest, SymlinkedKeyFileIsRefused) {
  const fs::path real = path("real.key");
  ASSERT_TRUE(write_atomic(real, as_bytes("k")).has_value());
  const fs::path link = path("link.key");
  fs::create_symlink(real, link);
  auto r = read_file(link, secret_file_options());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code, FileErrc::kSymlinkRefused);
  // The message names the link that was asked for, not its target.
  EXPECT_EQ(message(r.error()), "refusing to follow symbolic link: " + link.string());
  EXPECT_EQ(read_text(link), "k") << "without no_follow the link is an ordinary path";
}

TEST_F(FileTest, OwnerOnlyCheckRefusesGroupAndOtherBits) {
  struct Case {
    unsigned mode;
    bool accepted;
  };
  // Only the group and other bits matter, so 0400 passes although the owner cannot write. One
  // stray bit is enough for a refusal, even execute for others in 0601.
  const Case cases[] = {{0600, true}, {0400, true}, {0640, false}, {0604, false},
                        {0660, false}, {0601, false}};
  const fs::path p = path("trust.json");
  ASSERT_TRUE(write_atomic(p, as_bytes("{}")).has_value());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    ASSERT_EQ(::chmod(p.c_str(), c.mode), 0);
    auto r = read_file(p, secret_file_options());
    EXPECT_EQ(r.has_value(), c.accepted);
    if (!r) {
      EXPECT_EQ(r.error().code, FileErrc::kInsecureMode);
      char mode[8];
      // Four octal digits with a leading zero, as in "0640", to match the helper's message.
      std::snprintf(mode, sizeof mode, "%04o", c.mode);
      EXPECT_EQ(message(r.error()), "insecure permissions on " + p.string() + ": mode " + mode +
                                        " allows group or other access");
    }
  }
}

TEST_F(FileTest, ReadRefusesWhatIsNotASmallRegularFile) {
  EXPECT_EQ(read_file(path("missing")).error().code, FileErrc::kNotFound);
  EXPECT_EQ(read_file(dir_).error().code, FileErrc::kNotRegularFile);
  const fs::path fifo = path("fifo");
  // Nobody has this FIFO open for writing, so an ordinary blocking open for reading would wait for
  // ever.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_EQ(read_file(fifo).error().code, FileErrc::kNotRegularFile) << "and without hanging";

  const fs::path p = path("blob");
  const Bytes data(100'000, 0x42);
  ASSERT_TRUE(write_atomic(p, data).has_value());
  // The limit is inclusive: 100000 bytes pass with a limit of 100000 and fail with 99999.
  EXPECT_EQ(read_file(p, {.max_size = 100'000}).value(), data);
  auto big = read_file(p, {.max_size = 99'999});
  ASSERT_FALSE(big.has_value());
  EXPECT_EQ(message(big.error()), p.string() + " is larger than the limit of 99999 bytes");
  // Files whose size fstat does not know are read to the end.
  EXPECT_FALSE(read_file("/proc/self/status").value().empty());
}

// A lock file that is not a regular file is refused at once: a FIFO with or without a reader
// (an open for writing would wait for one), a socket, a directory; a link only when asked.
TEST_F(FileTest, LockFilesThatAreNotRegularFilesAreRefusedAtOnce) {
  const fs::path fifo = path("fifo.lock");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_EQ(open_lock_file(fifo, 0600, true).error().code, FileErrc::kNotRegularFile);
  {
    // With O_NONBLOCK a FIFO opens for reading without waiting for a writer. Once a reader exists,
    // opening it for writing succeeds, so the refusal must then come from the file's type and not
    // from a failed open.
    Fd reader(::open(fifo.c_str(), O_RDONLY | O_NONBLOCK));
    ASSERT_TRUE(reader.ok());
    EXPECT_EQ(open_lock_file(fifo, 0600, true).error().code, FileErrc::kNotRegularFile);
  }
  // acquire hands on the refusal instead of treating it as a lock that is busy and reporting a
  // timeout.
  auto locked = LockedFile::acquire(fifo, milliseconds(0));
  ASSERT_FALSE(locked.has_value());
  EXPECT_EQ(message(locked.error()), "not a regular file: " + fifo.string());

  const fs::path sock = path("sock.lock");
  Fd listener(::socket(AF_UNIX, SOCK_STREAM, 0));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // sun_path is a short fixed array, so a long temporary directory would not fit. The strict
  // comparison leaves room for the terminating zero, which comes from the zeroed struct because
  // memcpy copies only the name.
  ASSERT_LT(sock.string().size(), sizeof addr.sun_path);
  std::memcpy(addr.sun_path, sock.c_str(), sock.string().size());
  ASSERT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  EXPECT_EQ(open_lock_file(sock, 0600, true).error().code, FileErrc::kNotRegularFile);
  EXPECT_EQ(open_lock_file(dir_, 0600, true).error().code, FileErrc::kIo);  // EISDIR

  const fs::path target = path("real.lock");
  const fs::path link = path("link.lock");
  fs::create_symlink(target, link);
  // The target does not exist yet. With the last argument true the link is refused; with false it
  // is followed, which creates the target with the asked mode.
  EXPECT_EQ(open_lock_file(link, 0600, true).error().code, FileErrc::kSymlinkRefused);
  ASSERT_TRUE(open_lock_file(link, 0600, false).has_value());
  EXPECT_EQ(mode_of(target), 0600u);
}

// Whoever can open a lock file can hold its lock: an empty one of ours that others may open
// loses what the asked mode does not give, under any umask; a file with content (a link
// followed to some other file) keeps its mode, and so does one the asked mode allows.
TEST_F(FileTest, AnEmptyLockFileOpenToOthersIsNarrowedToTheAskedMode) {
  // With no umask the mode of a new file depends on the asked mode alone.
  const mode_t old_umask = ::umask(0);
  struct Case {
    const char* name;
    mode_t before;  // 0: no file yet
    std::string_view content;
    unsigned asked;
    mode_t after;
  };
  // An empty file ends up with the bits common to both modes: 0604 and 0640 leave 0600, 0640 and
  // 0660 leave 0640. Bits are taken away but not added, so 0400 stays 0400 when 0600 is asked for.
  // The last row keeps 0644 because the file has content.
  const Case cases[] = {
      {"new", 0, "", 0600, 0600},
      {"empty 0644", 0644, "", 0600, 0600},
      {"empty 0666", 0666, "", 0600, 0600},
      {"empty 0640, group asked for", 0640, "", 0660, 0640},
      {"empty 0604", 0604, "", 0640, 0600},
      {"empty 0400", 0400, "", 0600, 0400},
      {"a file with content, 0644", 0644, "kept", 0600, 0644},
  };
  for (const Case& c : cases) {
    const fs::path lock = path(std::string(c.name) + ".lock");
    if (c.before != 0) {
      // Created as 0600 and changed only after the content is written; fchmod does not affect the
      // descriptor already open, so the 0400 row can be prepared in the same way.
      Fd made(::open(lock.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600));
      ASSERT_TRUE(made.ok()) << c.name;
      ASSERT_TRUE(write_all(made.get(), as_bytes(c.content), lock).has_value());
      ASSERT_EQ(::fchmod(made.get(), c.before), 0);
    }
    auto opened = open_lock_file(lock, c.asked, false);
    if (c.before == 0400) {  // not ours to write to: refused as before (root writes anyway)
      if (!opened) {
        EXPECT_EQ(opened.error().sys_errno, EACCES) << c.name;
        continue;
      }
    }
    ASSERT_TRUE(opened.has_value()) << c.name;
    EXPECT_EQ(mode_of(lock), c.after) << c.name;
  }
  ::umask(old_umask);
}

// The id of a process that has exited and been reaped.
pid_t gone_pid() {
  // The wait matters: until it is reaped, an exited child is a zombie whose id still counts as an
  // existing process.
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(0);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return pid;
}

// What saves killed before their rename leave: only "<prefix><id of a gone process>" files go.
TEST_F(FileTest, OnlyTheFilesOfGoneProcessesAreRemoved) {
  const std::string gone = std::to_string(gone_pid());
  const std::string self = std::to_string(::getpid());
  const std::vector<std::string> removed_names = {"s.tmp." + gone};
  // The id must be written the way std::to_string writes it, so a leading zero, a sign or trailing
  // text keeps a file even if the digits name a gone process. 0 names no single process,
  // 99999999999999999999 fits no 64-bit integer, and the last two names do not match the prefix.
  const std::vector<std::string> kept_names = {
      "s.tmp." + self,        // this process's own save
      "s.tmp.1",              // init: alive
      "s.tmp.0", "s.tmp.0" + gone, "s.tmp.+" + gone, "s.tmp.-" + gone, "s.tmp." + gone + ".1",
      "s.tmp.99999999999999999999", "s.tmp.", "t.tmp." + gone, "s.tmp" + gone};
  for (const auto& name : removed_names) ASSERT_TRUE(write_atomic(path(name), as_bytes("x")).has_value());
  for (const auto& name : kept_names) ASSERT_TRUE(write_atomic(path(name), as_bytes("x")).has_value());
  // A second gone id is needed, because a file already has the name with the first. The directory
  // matches the pattern in full, yet it must stay and not be counted.
  const std::string other_gone = std::to_string(gone_pid());
  fs::create_directory(path("s.tmp." + other_gone));
  EXPECT_EQ(remove_files_of_gone_processes(dir_, "s.tmp."), removed_names.size());
  for (const auto& name : removed_names) EXPECT_FALSE(fs::exists(path(name))) << name;
  for (const auto& name : kept_names) EXPECT_TRUE(fs::exists(path(name))) << name;
  EXPECT_TRUE(fs::is_directory(path("s.tmp." + other_gone)));
  // A missing directory gives a count of zero and no exception.
  EXPECT_EQ(remove_files_of_gone_processes(dir_ / "missing", "s.tmp."), 0u);

  // With a sequence number after the id: "<prefix><pid>.<n>" only.
  const std::vector<std::string> sequenced_removed = {"d.tmp." + gone + ".0", "d.tmp." + gone + ".17"};
  // With the flag set, the bare id is no longer enough: the name must go on with a dot and digits.
  // The two forms exclude each other, just as the ".1" name was kept above without the flag.
  const std::vector<std::string> sequenced_kept = {"d.tmp." + gone, "d.tmp." + gone + ".", "d.tmp." + gone + ".x",
                                                   "d.tmp." + self + ".0", "d.tmp..0", "d.tmp.0" + gone + ".0"};
  for (const auto& name : sequenced_removed) ASSERT_TRUE(write_atomic(path(name), as_bytes("x")).has_value());
  for (const auto& name : sequenced_kept) ASSERT_TRUE(write_atomic(path(name), as_bytes("x")).has_value());
  EXPECT_EQ(remove_files_of_gone_processes(dir_, "d.tmp.", true), sequenced_removed.size());
  for (const auto& name : sequenced_removed) EXPECT_FALSE(fs::exists(path(name))) << name;
  for (const auto& name : sequenced_kept) EXPECT_TRUE(fs::exists(path(name))) << name;
}

TEST_F(FileTest, LockTimeoutIsAnErrorWithinTheBoundedWait) {
  const fs::path lock = *lock_path_for(path("policy.json"));
  EXPECT_EQ(lock.filename(), "policy.json.lock");
  // A wait of zero means the lock is taken at once or not at all.
  auto held = LockedFile::acquire(lock, milliseconds(0));
  ASSERT_TRUE(held.has_value());
  EXPECT_EQ(mode_of(lock), 0600u);

  const auto start = std::chrono::steady_clock::now();
  // The same process asks again and must be kept out, so the lock has to belong to the open file
  // and not to the process. Classic fcntl record locks would be granted a second time here.
  auto second = LockedFile::acquire(lock, milliseconds(150));
  const auto waited = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(message(second.error()),
            "timed out after 150 ms waiting for lock on " + lock.string());
  EXPECT_GE(waited, milliseconds(150));
  // The upper bound is ten times the timeout, which leaves room for a slow machine and still
  // catches a wait without end.
  EXPECT_LT(waited, milliseconds(1500));

  // The lock is given up while the object still exists, and the next attempt succeeds without
  // waiting.
  held->release();
  EXPECT_TRUE(LockedFile::acquire(lock, milliseconds(0)).has_value());
}

TEST_F(FileTest, LockHeldByAnotherProcessExcludesUntilItExits) {
  const fs::path lock = path("shared.lock");
  // Through the pipe the child says that it holds the lock, so the parent does not have to guess
  // with a sleep.
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t pid = ::fork();
  if (pid == 0) {
    // The child leaves by _exit, so this object's destructor does not run; the lock goes when the
    // kernel closes the child's descriptors. It holds the lock for about 400 ms after reporting,
    // longer than the 50 ms the parent first waits.
    auto l = LockedFile::acquire(lock, milliseconds(1000));
    char c = l ? 'y' : 'n';
    [[maybe_unused]] auto n = ::write(ready[1], &c, 1);
    ::usleep(400'000);
    ::_exit(0);
  }
  char c = 0;
  // Blocks until the child has tried to take the lock; 'n' would mean that it failed.
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  ASSERT_EQ(c, 'y');
  EXPECT_EQ(LockedFile::acquire(lock, milliseconds(50)).error().code, FileErrc::kLockTimeout);
  // The child's lock goes with it; waiting long enough succeeds.
  auto after = LockedFile::acquire(lock, milliseconds(5000));
  EXPECT_TRUE(after.has_value());
  int status = 0;
  ::waitpid(pid, &status, 0);
  ::close(ready[0]);
  ::close(ready[1]);
}

TEST_F(FileTest, LockedReadModifyWriteSerialisesProcesses) {
  const fs::path p = path("counter");
  // Each call reads, adds one and writes back under the lock. An absent file arrives as an empty
  // optional and counts as 0, so the first call writes "1".
  auto increment = [&] {
    return locked_read_modify_write(p, [](const std::optional<Bytes>& current) {
      const int n = current ? std::stoi(std::string(as_text(*current))) : 0;
      const std::string next = std::to_string(n + 1);
      return std::optional<Bytes>(Bytes(next.begin(), next.end()));
    });
  };
  // Four processes race on one file; a lost update would show as a smaller count.
  constexpr int kProcs = 4, kRounds = 25;
  std::vector<pid_t> pids;
  for (int i = 0; i < kProcs; ++i) {
    const pid_t pid = ::fork();
    if (pid == 0) {
      for (int r = 0; r < kRounds; ++r) {
        auto w = increment();
        // An error and a call that reports no write both count as failure, and the child's exit
        // status carries that to the parent.
        if (!w || !*w) ::_exit(1);
      }
      ::_exit(0);
    }
    // The ids are collected first and waited for later, so the children overlap; waiting inside
    // this loop would run them one after another.
    pids.push_back(pid);
  }
  for (pid_t pid : pids) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  EXPECT_EQ(read_text(p), std::to_string(kProcs * kRounds));
  EXPECT_EQ(mode_of(p), 0600u);

  // Returning nothing leaves the file as it is.
  auto unchanged = locked_read_modify_write(p, [](const auto&) { return std::optional<Bytes>(); });
  ASSERT_TRUE(unchanged.has_value());
  // The inner value tells whether the file was written, so declining to write is a success that
  // holds false.
  EXPECT_FALSE(*unchanged);
  // The lock file stays beside the data file after the lock is released.
  EXPECT_EQ(entries(), (std::vector<std::string>{"counter", "counter.lock"}));

  // A file that cannot be read under the options is an error, not an absent file.
  ASSERT_EQ(::chmod(p.c_str(), 0644), 0);
  // Were the refusal taken for an absent file, the callback's single byte would replace the
  // counter.
  auto refused = locked_read_modify_write(
      p, [](const auto&) { return std::optional<Bytes>(Bytes{1}); },
      {.read = secret_file_options()});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().code, FileErrc::kInsecureMode);
}

// A path that names a directory has no lock file of its own: refused before anything is made,
// where "x.json/" used to leave an "x.json/" directory and "." a "..lock" file behind.
TEST_F(FileTest, PathsThatNameNoFileAreRefusedBeforeAnythingIsMade) {
  fs::create_directory(path("sub"));
  // Would write if it were ever called, so the unchanged listings below show that the refusal
  // comes first.
  const auto write_one = [](const std::optional<Bytes>&) { return std::optional<Bytes>(Bytes{1}); };
  for (const std::string name : {"x.json/", "x.json//", "sub/", "sub/.", "sub/..", ".", ".."}) {
    // Joined as plain text, so the trailing slashes and dots reach the helper as they stand in the
    // list.
    const fs::path p = dir_.string() + "/" + name;
    auto lp = lock_path_for(p);
    ASSERT_FALSE(lp.has_value()) << name;
    EXPECT_EQ(lp.error().code, FileErrc::kNotAFileName) << name;
    EXPECT_EQ(message(lp.error()), "'" + p.string() + "' names no file: it is empty or ends in '/', '.' or '..'");
    auto w = locked_read_modify_write(p, write_one);
    ASSERT_FALSE(w.has_value()) << name;
    EXPECT_EQ(w.error().code, FileErrc::kNotAFileName) << name;
    EXPECT_EQ(entries(), std::vector<std::string>{"sub"}) << name;
    // "sub/" and "sub/." lead into an existing directory, so that one is checked for leftovers as
    // well.
    EXPECT_TRUE(fs::is_empty(path("sub"))) << name;
  }
  EXPECT_FALSE(lock_path_for("").has_value());
  // A final name with dots in it is a file name like any other.
  for (const std::string name : {"...", ".x", "x.", "a/..b"}) {
    // ".lock" is added to the whole path, directory part included: "a/..b" gives "a/..b.lock".
    // Only a final name of exactly "." or ".." is special.
    EXPECT_EQ(lock_path_for(name), fs::path(name + ".lock")) << name;
  }
}

TEST_F(FileTest, WithFileLockReturnsTheResultOrTheLockError) {
  const fs::path lock = path("x.lock");
  auto r = with_file_lock(lock, milliseconds(100), [] { return 42; });
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, 42);
  // Taking the lock without waiting also shows that with_file_lock released it when the callback
  // returned.
  auto held = LockedFile::acquire(lock, milliseconds(0));
  ASSERT_TRUE(held.has_value());
  bool ran = false;
  // A callback that returns nothing still gives a result to test, and that result holds only the
  // lock error here. The flag proves that the callback is not run without the lock.
  auto v = with_file_lock(lock, milliseconds(20), [&] { ran = true; });
  EXPECT_FALSE(v.has_value());
  EXPECT_FALSE(ran);
}

}  // namespace
}  // namespace vyx::core
