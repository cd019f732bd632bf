/*
 * Serialises changes to a shared file through an flock on a sidecar file, so that cooperating
 * writers don't lose each other's updates. A read-modify-write derives the sidecar path, acquires
 * the lock, reads, calls the callback and replaces the file, in that order. The lock is a local
 * object there, so every return, early or not, unlocks through its destructor. Writers that skip
 * the lock are not held back, since flock is advisory.
 */
#include "core/file_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <thread>
#include <utility>

namespace vyx::core {

namespace fs = std::filesystem;

std::expected<LockedFile, FileError> LockedFile::acquire(const fs::path& lock_path,
                                                         std::chrono::milliseconds timeout) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + timeout;
  auto opened = open_lock_file(lock_path, kOwnerOnlyFileMode, true);
  if (!opened) return std::unexpected(std::move(opened.error()));
  const int fd = opened->get();
  // Short sleeps first: an uncontended holder usually lets go within a millisecond or two.
  auto pause = std::chrono::milliseconds(1);
  constexpr auto kMaxPause = std::chrono::milliseconds(20);
  for (;;) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return LockedFile(opened->release(), lock_path);
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) return std::unexpected(file_error_from_errno("flock", lock_path));
    const auto now = Clock::now();
    if (now >= deadline) {
      return std::unexpected(FileError{FileErrc::kLockTimeout, lock_path.string(), "flock", 0,
                                       static_cast<std::uint64_t>(timeout.count())});
    }
    // The sleep is cut to the time left, so one last try follows the deadline: with 50 ms, tries
    // fall at about 0, 1, 3, 7, 15, 31 and 50 ms.
    std::this_thread::sleep_for(
        std::min<Clock::duration>(pause, deadline - now));
    pause = std::min(pause * 2, kMaxPause);
  }
}

LockedFile::LockedFile(LockedFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)) {}

LockedFile& LockedFile::operator=(LockedFile&& other) noexcept {
  if (this != &other) {
    release();
    fd_ = std::exchange(other.fd_, -1);
    path_ = std::move(other.path_);
  }
  return *this;
}

LockedFile::~LockedFile() { release(); }

// Leaves the lock file on disk: unlinking it could let a waiter lock the old inode while a
// newcomer locks a fresh file at the same path.
void LockedFile::release() noexcept {
  if (fd_ < 0) return;
  ::flock(fd_, LOCK_UN);
  ::close(fd_);
  fd_ = -1;
}

std::expected<fs::path, FileError> lock_path_for(const fs::path& path) {
  const std::string& text = path.native();
  // Without a slash, rfind gives npos and npos + 1 wraps to 0, so "x.json" is taken whole;
  // "x.json/" leaves an empty name.
  const std::string_view last = std::string_view(text).substr(text.rfind('/') + 1);
  if (last.empty() || last == "." || last == "..") {
    return std::unexpected(FileError{FileErrc::kNotAFileName, path.string()});
  }
  fs::path p = path;
  p += ".lock";
  return p;
}

std::expected<bool, FileError> locked_read_modify_write(const fs::path& path, const ModifyFn& fn,
                                                        const ModifyOptions& options) {
  auto lock_path = lock_path_for(path);
  if (!lock_path) return std::unexpected(std::move(lock_path.error()));
  auto lock = LockedFile::acquire(*lock_path, options.lock_timeout);
  if (!lock) return std::unexpected(lock.error());
  // Reloaded under the lock: whatever was read before may have been replaced since.
  std::optional<Bytes> current;
  if (auto bytes = read_file(path, options.read)) {
    current = std::move(*bytes);
  } else if (bytes.error().code != FileErrc::kNotFound) {
    // Only a missing file counts as no content; after any other read error, calling fn could
    // overwrite data that is still there.
    return std::unexpected(bytes.error());
  }
  auto next = fn(current);
  if (!next) return false;
  if (auto w = write_atomic(path, *next, options.mode); !w) return std::unexpected(w.error());
  return true;
}

}  // namespace vyx::core
