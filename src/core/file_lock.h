#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <type_traits>

#include "core/bytes.h"
#include "core/file_error.h"
#include "core/file_io.h"

namespace vyx::core {

// An exclusive advisory lock (flock) held on a lock file for as long as this object lives.
// The lock belongs to the open file, so two LockedFile objects on the same path exclude each
// other within one process as well as across processes. Move-only.
class LockedFile {
 public:
  // Opens (creating it owner-only, never through a symbolic link) and locks lock_path,
  // polling without blocking in short sleeps; gives up with kLockTimeout once `timeout` has
  // passed instead of waiting for a holder that may never let go.
  static std::expected<LockedFile, FileError> acquire(const std::filesystem::path& lock_path,
                                                     std::chrono::milliseconds timeout);

  LockedFile(LockedFile&& other) noexcept;
  LockedFile& operator=(LockedFile&& other) noexcept;
  LockedFile(const LockedFile&) = delete;
  LockedFile& operator=(const LockedFile&) = delete;
  ~LockedFile();

  // Unlocks and closes now; the destructor then does nothing.
  void release() noexcept;
  const std::filesystem::path& path() const noexcept { return path_; }

 private:
  LockedFile(int fd, std::filesystem::path path) noexcept : fd_(fd), path_(std::move(path)) {}
  int fd_ = -1;
  std::filesystem::path path_;
};

// The sidecar lock file of a shared file: "<path>.lock" next to it. The file itself is
// replaced by rename, so it cannot carry the lock. A path that names no file (empty, or ending
// in "/", "." or "..") is refused with kNotAFileName: its "lock" would be a file inside the
// directory it names ("x.json/.lock", "..lock"), made along with that directory, before the
// store's own open could fail. Every store that locks its file derives the lock path here first.
std::expected<std::filesystem::path, FileError> lock_path_for(const std::filesystem::path& path);

inline constexpr std::chrono::milliseconds kDefaultLockTimeout{5000};

// Runs fn() while holding the lock on lock_path.
template <class F>
auto with_file_lock(const std::filesystem::path& lock_path, std::chrono::milliseconds timeout,
                    F&& fn) -> std::expected<std::invoke_result_t<F>, FileError> {
  auto lock = LockedFile::acquire(lock_path, timeout);
  if (!lock) return std::unexpected(lock.error());
  if constexpr (std::is_void_v<std::invoke_result_t<F>>) {
    std::invoke(std::forward<F>(fn));
    return {};
  } else {
    return std::invoke(std::forward<F>(fn));
  }
}

struct ModifyOptions {
  std::chrono::milliseconds lock_timeout = kDefaultLockTimeout;
  ReadOptions read = {};
  unsigned mode = kOwnerOnlyFileMode;  // of the replacement file
};

// Given the current content (nullopt when the file does not exist), returns the new content,
// or nullopt to leave the file as it is.
using ModifyFn = std::function<std::optional<Bytes>(const std::optional<Bytes>& current)>;

// Locked read-modify-write of a file shared between processes: takes the lock on
// lock_path_for(path), reads the file afresh, calls fn and atomically replaces the file with
// what fn returns, then unlocks. Returns whether the file was written.
std::expected<bool, FileError> locked_read_modify_write(const std::filesystem::path& path,
                                                        const ModifyFn& fn,
                                                        const ModifyOptions& options = {});

}  // namespace vyx::core
