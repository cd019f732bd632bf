// The shared write path of the per-user JSON stores of the "vyx-mesh" directory (the device
// inventory, the revocation store): every change is a read-modify-write under an exclusive
// advisory lock on a sidecar file "<name>.lock", ended by an atomic replacement of the store.
// Readers take no lock; they see a whole old or a whole new file.
#pragma once

#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/bytes.h"
#include "core/file_error.h"
#include "core/file_io.h"

namespace vyx::sdk {

// The operating system's description of errno `err`, and of a failed file call.
std::string os_text(int err);
std::string file_error_text(const core::FileError& e);

// A failed read of a store: an untrusted file (`problem` says why: a link, another owner,
// writable by others) or another failure (the operating system's description).
struct StoreReadError {
  bool untrusted = false;
  std::string problem;
};
// The bytes of the store at `path`, opened without following a link and refused unless owned
// by the effective user and written by no one else; nothing when it does not exist.
std::expected<std::optional<Bytes>, StoreReadError> read_store_file(const std::filesystem::path& path);

// Whether the store at `path`, opened and checked as read_store_file does, holds exactly
// `text`; read in pieces, none of it kept. Any failure is false: the caller then reads the
// file to learn what it holds or why it cannot be read.
bool store_file_holds(const std::filesystem::path& path, std::string_view text);

// Holds the exclusive lock on a store's sidecar file until destroyed. Acquiring creates the
// store's directory (mode 0777 before the umask) and the lock file (0600, since whoever opens
// it can hold the lock; never through a link, refused at once unless it is a regular file),
// then waits for the lock as long as it takes, or at most `wait` ("<lock> was held by another
// process for <n> ms"). Errors are the operating system's description, or the refusal's.
class SidecarLock {
 public:
  static std::expected<SidecarLock, std::string> acquire(const std::filesystem::path& store,
                                                         std::optional<std::chrono::milliseconds> wait = std::nullopt);

 private:
  explicit SidecarLock(core::Fd fd) : fd_(std::move(fd)) {}
  core::Fd fd_;
};

// Replaces the file at `path` with `text`: written to "<stem>.tmp.<pid>" beside it, mode
// 0600, flushed, renamed over `path`, then the directory flushed (a failure of that last
// flush is ignored). A leftover temporary of this process is removed first, whatever it is,
// and the temporary is created exclusively and never through a link. Nothing but the rename
// changes `path`; on failure the temporary is removed. A text longer than a read of the store
// takes is refused and nothing written.
std::expected<void, std::string> replace_store_file(const std::filesystem::path& path, std::string_view text);

// Tells a reader that polls a store on every use (a delegation gate reads the revocation store
// on every call) whether the file is still the one it last read, from one lstat. Writers
// replace a store by rename, which gives it a new inode; anything else that changes the file
// moves its change time. A file is remembered only once that change time lies kSettledAge or
// more before the read began, so that a later change, even in place and within the file
// system's timestamp granularity, shows as a different stamp. Safe to share between threads.
class StoreChangeCheck {
 public:
  static constexpr std::int64_t kSettledAgeNanos = 2'000'000'000;
  using NowNanosFn = std::int64_t (*)() noexcept;
  static std::int64_t realtime_nanos() noexcept;

  explicit StoreChangeCheck(NowNanosFn now = realtime_nanos) : now_(now) {}

  struct Stamp {
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = 0;
    mode_t mode = 0;
    uid_t uid = 0;
    std::int64_t mtime_ns = 0;
    std::int64_t ctime_ns = 0;
    friend bool operator==(const Stamp&, const Stamp&) = default;
  };
  // What to do before using the file: nothing (unchanged since a good read), nothing (it does
  // not exist: an empty store), or read it and then call `read_ok` with this probe.
  struct Probe {
    enum class Kind : std::uint8_t { Unchanged, Missing, Read } kind = Kind::Read;
    std::optional<Stamp> before;
    std::int64_t started_ns = 0;
  };
  Probe probe(const std::filesystem::path& path);
  // After a read that succeeded: remembers the file when it is still as the probe saw it and
  // settled. A failed read remembers nothing, so the next probe reads again.
  void read_ok(const std::filesystem::path& path, const Probe& probe);

 private:
  NowNanosFn now_;
  std::mutex mu_;
  std::optional<Stamp> known_;
};

}  // namespace vyx::sdk
