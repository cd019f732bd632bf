#include "storage/dirxfer/staging.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cerrno>
#include <chrono>
#include <optional>
#include <vector>

#include <fmt/format.h>

namespace vyx::dirxfer {

namespace fs = std::filesystem;

namespace {

std::atomic<std::uint64_t> g_seq{0};

DirError already_exists(const char* text) {
  return DirError::from_io(std::make_error_code(std::errc::file_exists), text);
}

// An io error for `err` that names the path it concerned.
DirError path_error(int err, const fs::path& path) {
  const auto ec = std::error_code(err, std::generic_category());
  return DirError::from_io(ec, lossy_utf8(path.native()) + ": " + ec.message());
}

// The destination's name as the staging and backup names carry it: cut (at a character) so that
// the ".", the ".replaced_" and the suffix around it still fit a name of the file system, for a
// destination whose own name is near that length.
std::string name_within(std::string_view name) {
  constexpr std::size_t kRoom = NAME_MAX - 32;
  if (name.size() <= kRoom) return std::string(name);
  std::size_t cut = kRoom;
  while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;
  return std::string(name.substr(0, cut));
}

}  // namespace

std::uint64_t unique_suffix() {
  std::uint64_t n = g_seq.fetch_add(1, std::memory_order_relaxed);
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  if (since_epoch.count() >= 0) {
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since_epoch);
    const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch - secs);
    const std::uint64_t t = static_cast<std::uint64_t>(secs.count()) * 1'000'000'000ULL +
                            static_cast<std::uint64_t>(nanos.count());
    n ^= std::rotl(t, 17);
  }
  n ^= std::rotl(static_cast<std::uint64_t>(::getpid()), 43);
  return n;
}

std::string suffix_text(std::uint64_t suffix) { return fmt::format("{:016x}", suffix); }

std::expected<DestinationSplit, DirError> split_destination(const fs::path& dest) {
  std::string_view text = dest.native();
  const auto refuse = [&] { return std::unexpected(DirError::unsafe_path(lossy_utf8(dest.native()))); };
  while (text.size() > 1 && text.ends_with('/')) text.remove_suffix(1);
  const auto slash = text.rfind('/');
  const std::string_view last = slash == std::string_view::npos ? text : text.substr(slash + 1);
  if (last.empty() || last == "." || last == "..") return refuse();
  // "a/./" and "a/." split with "." dropped, so their last component is "a" in the manifest
  // rules; a destination is taken literally and such a final "." is refused above.
  DestinationSplit out;
  if (slash == std::string_view::npos) {
    out.parent = ".";
  } else {
    std::string_view parent = text.substr(0, slash);
    while (parent.size() > 1 && parent.ends_with('/')) parent.remove_suffix(1);
    out.parent = parent.empty() ? fs::path("/") : fs::path(std::string(parent));
  }
  out.name = lossy_utf8(last);
  out.leaf = std::string(last);
  return out;
}

std::expected<void, DirError> check_destination(const fs::path& dest) {
  struct stat st;
  if (::stat(dest.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
  } else if (errno != ENOENT) {
    return std::unexpected(path_error(errno, dest));
  } else if (::lstat(dest.c_str(), &st) != 0) {
    return {};  // absent (and no link to nothing)
  }
  return std::unexpected(DirError::from_io(std::make_error_code(std::errc::not_a_directory),
                                           lossy_utf8(dest.native()) +
                                               ": exists and is not a directory (only a directory is replaced)"));
}

namespace {

constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
// remove_beneath keeps the descriptors of this many levels open; a level further up is opened
// again through ".." from the one below it when the walk comes back to it.
constexpr std::size_t kOpenLevels = 32;

bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// The names in the directory open at `fd` ("." and ".." left out) that start with `prefix`,
// or nothing when it cannot be read.
std::optional<std::vector<std::string>> list_names(int fd, std::string_view prefix = {}) {
  const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return std::nullopt;
  DIR* d = ::fdopendir(copy);
  if (d == nullptr) {
    ::close(copy);
    return std::nullopt;
  }
  ::rewinddir(d);
  std::vector<std::string> out;
  errno = 0;
  while (const dirent* e = ::readdir(d)) {
    const std::string_view n = e->d_name;
    if (n != "." && n != ".." && n.starts_with(prefix)) out.emplace_back(n);
  }
  const bool ok = errno == 0;
  ::closedir(d);
  if (!ok) return std::nullopt;
  return out;
}

struct Doomed {
  std::string name;  // in the level above
  struct stat st;
  core::Fd fd{-1};
  std::vector<std::string> left;  // names still to remove
  bool kept = false;              // something below could not be removed
};

std::optional<Doomed> open_doomed(int parent_fd, const std::string& name) {
  Doomed level{.name = name};
  level.fd = core::Fd(::openat(parent_fd, name.c_str(), kDirFlags));
  if (!level.fd.ok() || ::fstat(level.fd.get(), &level.st) != 0) return std::nullopt;
  auto names = list_names(level.fd.get());
  if (!names) return std::nullopt;
  level.left = std::move(*names);
  return level;
}

bool is_hex_suffix(std::string_view s) {
  return s.size() == 16 && std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// Reads the short text a lock file holds (the destination's final name).
std::string read_small(int fd) {
  std::string out(NAME_MAX + 1, '\0');
  std::size_t have = 0;
  while (have < out.size()) {
    const auto n = ::pread(fd, out.data() + have, out.size() - have, static_cast<off_t>(have));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    have += static_cast<std::size_t>(n);
  }
  out.resize(have);
  return out;
}

bool write_whole(int fd, std::string_view text) {
  while (!text.empty()) {
    const auto n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Removes everything in the staging directory open at `dir_fd` but its lock file, then (when
// all of that went) the lock file and the directory itself, named `name` in `parent_fd`.
bool remove_staging(int parent_fd, const std::string& name, int dir_fd) {
  auto names = list_names(dir_fd);
  if (!names) return false;
  bool all = true;
  for (const auto& n : *names) {
    if (n != kStagingLock && !remove_beneath(dir_fd, n)) all = false;
  }
  if (!all) return false;
  if (::unlinkat(dir_fd, kStagingLock, 0) != 0 && errno != ENOENT) return false;
  return ::unlinkat(parent_fd, name.c_str(), AT_REMOVEDIR) == 0 || errno == ENOENT;
}

// The directory that holds `dir`, open for the *at calls, and the name of `dir` in it.
std::pair<core::Fd, std::string> open_parent_of(const fs::path& dir) {
  const auto parent = dir.has_parent_path() ? dir.parent_path() : fs::path(".");
  return {core::Fd(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)), dir.filename().string()};
}

}  // namespace

bool remove_beneath(int dir_fd, const std::string& name) {
  struct stat st;
  if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT;
  if (!S_ISDIR(st.st_mode)) return ::unlinkat(dir_fd, name.c_str(), 0) == 0 || errno == ENOENT;
  std::vector<Doomed> levels;
  auto first = open_doomed(dir_fd, name);
  if (!first || !same_file(first->st, st)) return false;
  levels.push_back(std::move(*first));
  while (true) {
    Doomed& top = levels.back();
    if (!top.left.empty()) {
      const std::string child = std::move(top.left.back());
      top.left.pop_back();
      struct stat cst;
      if (::fstatat(top.fd.get(), child.c_str(), &cst, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno != ENOENT) top.kept = true;
        continue;
      }
      if (!S_ISDIR(cst.st_mode)) {
        if (::unlinkat(top.fd.get(), child.c_str(), 0) != 0 && errno != ENOENT) top.kept = true;
        continue;
      }
      auto below = open_doomed(top.fd.get(), child);
      if (!below || !same_file(below->st, cst)) {
        top.kept = true;
        continue;
      }
      if (levels.size() >= kOpenLevels) levels[levels.size() - kOpenLevels].fd = core::Fd(-1);
      levels.push_back(std::move(*below));
      continue;
    }
    // Every name below this level is handled: the level itself goes from the one above.
    Doomed done = std::move(levels.back());
    levels.pop_back();
    int parent_fd = dir_fd;
    if (!levels.empty()) {
      Doomed& up = levels.back();
      if (!up.fd.ok()) {
        core::Fd again(::openat(done.fd.get(), "..", kDirFlags));
        struct stat ust;
        // A level moved elsewhere meanwhile: stop rather than remove anything outside the tree.
        if (!again.ok() || ::fstat(again.get(), &ust) != 0 || !same_file(ust, up.st)) return false;
        up.fd = std::move(again);
      }
      parent_fd = up.fd.get();
    }
    const bool gone = !done.kept && (::unlinkat(parent_fd, done.name.c_str(), AT_REMOVEDIR) == 0 || errno == ENOENT);
    if (levels.empty()) return gone;
    if (!gone) levels.back().kept = true;
  }
}

void Staging::remove() {
  if (!dir_fd_.ok()) return;
  auto [parent_fd, name] = open_parent_of(dir_);
  if (parent_fd.ok()) (void)remove_staging(parent_fd.get(), name, dir_fd_.get());
  dir_fd_ = core::Fd(-1);
  lock_ = core::Fd(-1);
}

std::expected<Staging, DirError> alloc_temp_dir(const DestinationSplit& dest) {
  std::error_code ec;
  fs::create_directories(dest.parent, ec);
  if (ec) return std::unexpected(DirError::from_io(ec, lossy_utf8(dest.parent.native()) + ": " + ec.message()));
  for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
    auto path = dest.parent / ("." + name_within(dest.name) + ".fetch_" + suffix_text(unique_suffix()));
    if (::mkdir(path.c_str(), 0700) != 0) {
      if (errno == EEXIST) continue;
      return std::unexpected(path_error(errno, dest.parent));
    }
    core::Fd dir_fd(::open(path.c_str(), kDirFlags));
    if (!dir_fd.ok()) continue;  // gone or swapped for a link already: not ours to use
    // The lock file is made under its name and locked after: a sweep that locks it first is
    // removing the directory, and this fetch takes the next name.
    core::Fd lock(::openat(dir_fd.get(), kStagingLock, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!lock.ok()) {
      if (errno == ENOENT || errno == EEXIST) continue;
      const int err = errno;
      (void)::unlinkat(AT_FDCWD, path.c_str(), AT_REMOVEDIR);
      return std::unexpected(path_error(err, dest.parent));
    }
    const bool written = write_whole(lock.get(), dest.leaf);
    const int write_err = errno;
    if (::flock(lock.get(), LOCK_EX | LOCK_NB) != 0) continue;
    struct stat held, named;
    if (::fstat(lock.get(), &held) != 0 ||
        ::fstatat(dir_fd.get(), kStagingLock, &named, AT_SYMLINK_NOFOLLOW) != 0 || !same_file(held, named)) {
      continue;  // removed by a sweep between the two
    }
    Staging staging(std::move(path), std::move(dir_fd), std::move(lock));
    if (!written || ::mkdirat(staging.dir_fd_.get(), kStagingTree, 0700) != 0) {
      const int err = written ? errno : write_err;
      staging.remove();
      return std::unexpected(path_error(err, dest.parent));
    }
    return staging;
  }
  return std::unexpected(already_exists("fetch_dir: could not allocate a unique temp directory"));
}

std::expected<void, DirError> install_tree(Staging& staging, const fs::path& dest) {
  // The staging directory goes whatever happens, unless it holds the only copy of the old tree.
  struct Cleanup {
    Staging& s;
    bool keep = false;
    ~Cleanup() {
      if (!keep) s.remove();
    }
  } cleanup{staging};
  // Checked again here: the destination may have changed while the tree was fetched.
  if (auto ok = check_destination(dest); !ok) return ok;
  const int dir_fd = staging.dir_fd_.get();
  auto split = split_destination(dest);
  if (!split) return std::unexpected(split.error());
  // A tree that replaces an old one reaches the disk before it takes the destination's name, and
  // the name is flushed with the directory that holds it before the fetch says it is done: else
  // a power cut after a fetch that returned can leave the new tree's names over files that are
  // empty, with the old tree gone as well. One syncfs flushes the whole staged tree (every file
  // and directory) at once, where a flush per file would cost one disk round trip each. A tree
  // fetched to a new name is not flushed, as a download is not: a power cut then can lose only
  // what this fetch wrote, and the flush would cost a large fetch a fifth of its time.
  auto flush_parent = [&]() -> std::expected<void, DirError> {
    if (auto flushed = core::fsync_dir(split->parent); !flushed) {
      return std::unexpected(path_error(flushed.error().sys_errno, split->parent));
    }
    return {};
  };
  struct stat st;
  if (::stat(dest.c_str(), &st) != 0) {
    if (::renameat(dir_fd, kStagingTree, AT_FDCWD, dest.c_str()) != 0) return std::unexpected(path_error(errno, dest));
    return {};
  }
  if (::syncfs(dir_fd) != 0) return std::unexpected(path_error(errno, staging.tree()));

  // One atomic exchange: no moment without a destination, even across a crash. The old tree
  // then lies in the staging directory and goes with it.
  if (::renameat2(dir_fd, kStagingTree, AT_FDCWD, dest.c_str(), RENAME_EXCHANGE) == 0) return flush_parent();
  if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP) return std::unexpected(path_error(errno, dest));

  // Two renames, with the destination absent between them. The old tree waits inside the
  // locked staging directory, where a later fetch finds it and moves it back should this
  // process die there.
  if (::renameat(AT_FDCWD, dest.c_str(), dir_fd, kStagingOld) != 0) return std::unexpected(path_error(errno, dest));
  if (::renameat(dir_fd, kStagingTree, AT_FDCWD, dest.c_str()) != 0) {
    const int err = errno;
    // Should the old tree not go back, it stays where a later fetch to `dest` finds it.
    if (::renameat(dir_fd, kStagingOld, AT_FDCWD, dest.c_str()) != 0) cleanup.keep = true;
    return std::unexpected(path_error(err, dest));
  }
  return flush_parent();
}

SweepReport sweep_leftovers(const DestinationSplit& dest) {
  SweepReport report;
  core::Fd parent(::open(dest.parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!parent.ok()) return report;  // no parent yet: nothing beside the destination
  const std::string stem = "." + name_within(dest.name) + ".";
  auto names = list_names(parent.get(), stem);
  if (!names) return report;
  const uid_t me = ::geteuid();
  const auto now = std::chrono::system_clock::now();
  for (const auto& n : *names) {
    const std::string_view rest = std::string_view(n).substr(stem.size());
    const bool staging = rest.starts_with("fetch_") && is_hex_suffix(rest.substr(6));
    const bool backup = rest.starts_with("replaced_") && is_hex_suffix(rest.substr(9));
    if (!staging && !backup) continue;
    struct stat st;
    if (::fstatat(parent.get(), n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != me) {
      continue;
    }
    if (backup) {
      // An older build's: garbage once the destination is whole again.
      struct stat ds;
      if (::fstatat(parent.get(), dest.leaf.c_str(), &ds, 0) == 0 && S_ISDIR(ds.st_mode) &&
          remove_beneath(parent.get(), n)) {
        ++report.removed;
      }
      continue;
    }
    core::Fd dir(::openat(parent.get(), n.c_str(), kDirFlags));
    struct stat opened;
    if (!dir.ok() || ::fstat(dir.get(), &opened) != 0 || !same_file(opened, st)) continue;
    core::Fd lock(::openat(dir.get(), kStagingLock, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!lock.ok()) {
      if (errno != ENOENT) continue;
      // No lock file: an older build's (live or not), or one of this build's between its
      // making and its lock. Only an empty one that has not changed for a while goes.
      const auto changed = std::chrono::system_clock::time_point(
          std::chrono::duration_cast<std::chrono::system_clock::duration>(
              std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
      auto inside = list_names(dir.get());
      if (inside && inside->empty() && now - changed >= kEmptyStagingAge &&
          ::unlinkat(parent.get(), n.c_str(), AT_REMOVEDIR) == 0) {
        ++report.removed;
      }
      continue;
    }
    struct stat lst;
    if (::fstat(lock.get(), &lst) != 0 || !S_ISREG(lst.st_mode) || lst.st_uid != me) continue;
    if (::flock(lock.get(), LOCK_EX | LOCK_NB) != 0) continue;  // its fetch runs
    struct stat old;
    if (::fstatat(dir.get(), kStagingOld, &old, AT_SYMLINK_NOFOLLOW) == 0) {
      // A fetch killed between its two renames: the old tree is the only copy of what the
      // destination held, and only a fetch to that destination may put it back.
      if (read_small(lock.get()) != dest.leaf) continue;
      struct stat ds;
      if (::fstatat(parent.get(), dest.leaf.c_str(), &ds, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno != ENOENT || ::renameat(dir.get(), kStagingOld, parent.get(), dest.leaf.c_str()) != 0) continue;
        report.restored = true;
      } else if (::fstatat(parent.get(), dest.leaf.c_str(), &ds, 0) != 0 || !S_ISDIR(ds.st_mode)) {
        continue;  // something else took the destination's name: the old tree stays
      }
    }
    if (remove_staging(parent.get(), n, dir.get())) ++report.removed;
  }
  return report;
}

}  // namespace vyx::dirxfer
