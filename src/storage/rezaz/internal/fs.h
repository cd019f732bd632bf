#pragma once

// Small file-system helpers of the log's disk side: an owning descriptor, whole writes,
// flushes, and creation that never follows a symbolic link. Files are created 0666 and
// directories 0777, both less the process's umask.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string_view>

#include "core/bytes.h"
#include "storage/rezaz/error.h"

namespace vyx::rezaz::detail {

// Closes on scope exit unless released.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) noexcept : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(o.release()) {}
  Fd& operator=(Fd&& o) noexcept;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd();

  int get() const noexcept { return fd_; }
  bool valid() const noexcept { return fd_ >= 0; }
  int release() noexcept {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_ = -1;
};

// Opens (creating it when missing) for reading and appending, never through a symbolic
// link.
RezazResult<Fd> open_append(const std::filesystem::path& path);
// Opens (creating it when missing) for reading and for writing at given offsets, never through
// a symbolic link.
RezazResult<Fd> open_read_write(const std::filesystem::path& path);
// Opens for writing, created or truncated, never through a symbolic link.
RezazResult<Fd> open_truncate(const std::filesystem::path& path);
// Opens an existing file for writing, never through a symbolic link.
RezazResult<Fd> open_write(const std::filesystem::path& path);
RezazResult<Fd> dup_fd(const Fd& fd, const std::filesystem::path& path);

// Writes all of `data`, retrying short writes and EINTR.
RezazResult<void> write_all(int fd, ByteView data, const std::filesystem::path& path);
// The same, returning 0 or the errno of the failed write: for the append path, which names
// the file only when a write fails.
int write_all_errno(int fd, ByteView data) noexcept;
// Writes all of `data` at `offset`, retrying short writes and EINTR; 0 or the errno of the
// failed write.
int write_all_at_errno(int fd, ByteView data, std::uint64_t offset) noexcept;
// Reserves the file's blocks from `offset` for `len` bytes, extending its length over them
// (they read as zeros): 0 or the errno of the refusal (EOPNOTSUPP where the file system cannot).
int preallocate_errno(int fd, std::uint64_t offset, std::uint64_t len) noexcept;
// Flushes the file's data (and the metadata needed to read it back) to stable storage.
RezazResult<void> flush_fd(int fd, const std::filesystem::path& path);
// Opens a directory (or file) read-only and flushes it.
RezazResult<void> fsync_path(const std::filesystem::path& path);
// Cuts the file at `path` to `len` bytes and flushes it.
RezazResult<void> truncate_file(const std::filesystem::path& path, std::uint64_t len);
RezazResult<std::uint64_t> file_length(int fd, const std::filesystem::path& path);

// Creates `dir` and any missing parents; an existing directory is kept as it is.
RezazResult<void> create_dirs(const std::filesystem::path& dir);

// The whole file, never through a link; `missing` is true (and the bytes empty) when it does not
// exist. A file larger than `max_size` is refused before any of it is read.
RezazResult<Bytes> read_whole(const std::filesystem::path& path, bool* missing = nullptr,
                              std::uint64_t max_size = UINT64_MAX);

// The first `limit` bytes of a file (all of it when shorter), never through a link, with the
// file's whole length: for a file of which only a known prefix can matter, however long it is.
// Both readers below refuse, naming the file, what cannot be allocated.
struct FilePrefix {
  Bytes bytes;
  std::uint64_t file_size = 0;
  bool missing = false;  // no such file: bytes empty, file_size 0
};
RezazResult<FilePrefix> read_prefix(const std::filesystem::path& path, std::uint64_t limit);

// A file of fixed-size records whose unwritten tail reads as zeros: read up to the end of its
// last written extent (rounded up to whole `record` bytes), so that a long hole at its end (a
// sparse file) is never read; bytes past that are zeros. Refused when what is to be read is
// larger than `max_size`.
RezazResult<FilePrefix> read_written(const std::filesystem::path& path, std::uint64_t record, std::uint64_t max_size);

// The machine's physical memory in bytes: a file that is read whole into memory and is larger
// than this can never be held, so it is refused instead of read.
std::uint64_t physical_memory_bytes() noexcept;

bool is_plain_file(const std::filesystem::path& path) noexcept;

// An exclusive hold (flock) on a channel directory against other processes, kept while the
// returned handle lives: a second process opening the same log fails at once, instead of
// cutting the first one's unsynced appends as a torn tail and interleaving its records with
// theirs. Within one process every opener of the directory shares the one hold.
RezazResult<std::shared_ptr<const void>> hold_directory(const std::filesystem::path& dir);

// Test hook: a hold whose last holder lets go waits this many microseconds before it gives up
// its lock (0, the default: none), so that a test can open the directory meanwhile; counts the
// holds that began such a wait.
void set_hold_release_pause_for_test(std::uint64_t micros) noexcept;
std::uint64_t hold_release_pauses_for_test() noexcept;

}  // namespace vyx::rezaz::detail
