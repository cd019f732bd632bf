#pragma once

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>

#include "core/bytes.h"
#include "core/file_error.h"

namespace vyx::core {

inline constexpr unsigned kOwnerOnlyFileMode = 0600;
inline constexpr unsigned kOwnerOnlyDirMode = 0700;

// Replaces path with data so that a reader (or a crash) sees either the old content or the
// new, never a mix: a fresh temporary file in the same directory is written, flushed to disk,
// given `mode` exactly (whatever the umask), renamed over path, and the directory is flushed.
// On failure before the rename the temporary file is removed and path is untouched. A failure
// to flush the directory after the rename is still reported: the new content is in place but
// may not survive a crash, and writing again is safe.
std::expected<void, FileError> write_atomic(const std::filesystem::path& path, ByteView data,
                                            unsigned mode = kOwnerOnlyFileMode);

// Creates path with data and mode 0600, refusing (kAlreadyExists) if anything exists there,
// a symbolic link included. As durable and all-or-nothing as write_atomic.
std::expected<void, FileError> create_owner_only(const std::filesystem::path& path,
                                                 ByteView data);

// Creates dir and any missing parents with mode 0700. An existing directory is accepted as
// it is; anything else in the way is an error.
std::expected<void, FileError> create_private_dir(const std::filesystem::path& dir);
// The same with mode 0777 less the process's umask, for directories whose owner decides who
// may read them (a private umask, or a private directory above them).
std::expected<void, FileError> create_dirs(const std::filesystem::path& dir);

// Removes what writers killed in the middle of a save leave: the regular files of this user in
// `dir` named `prefix` and a process id (decimal digits, no leading zero), with `then_sequence`
// followed by "." and more digits, for each id but this process's whose process is gone. A live
// writer's file has a live id, and an id in use again by another process keeps its file. A
// directory that cannot be read is left as it is. Returns how many files went.
std::size_t remove_files_of_gone_processes(const std::filesystem::path& dir, std::string_view prefix,
                                           bool then_sequence = false);

// The same for the directory and name of `prefix` ("<dir>/<stem>.tmp."), done once per process
// for each: a store calls it before each save, and only its first save in a process pays for
// the listing.
void remove_files_of_gone_processes_once(const std::filesystem::path& prefix, bool then_sequence = false);

// The process id a temporary name carries as decimal digits (no leading zero, more than 0).
std::optional<pid_t> pid_of_digits(std::string_view digits);

// The same for writers whose temporary names take another form: `pid_in` reads the writing
// process's id from a name of `dir` (nothing for a name that is no such file). Done once per
// process for each `dir`.
using PidInName = std::function<std::optional<pid_t>(std::string_view name)>;
void remove_files_of_gone_writers_once(const std::filesystem::path& dir, const PidInName& pid_in);

struct ReadOptions {
  // Open with O_NOFOLLOW: a symbolic link as the last path component is refused.
  bool no_follow = false;
  // After opening: the file must be owned by the current user with no group or other bits.
  bool require_owner_only = false;
  // After opening: the file must be owned by the current user and writable by nobody else
  // (no group or other write bit); other readers are allowed. For shared state that is not
  // secret but decides what this user's processes may do.
  bool require_owner_write_only = false;
  // Larger files are refused instead of read.
  std::uint64_t max_size = std::uint64_t{256} << 20;
};

// Reads a whole regular file. The checks apply to the opened file itself (fstat), so the file
// checked is the file read.
std::expected<Bytes, FileError> read_file(const std::filesystem::path& path,
                                          const ReadOptions& options = {});

// Options for key and trust files: never through a link, owner-only.
inline ReadOptions secret_file_options() { return {.no_follow = true, .require_owner_only = true}; }

// The pieces the functions above are made of, for stores that lay out their own files.

// A file descriptor, closed when it goes out of scope (nothing for a negative one).
class Fd {
 public:
  explicit Fd(int fd) noexcept : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  Fd(Fd&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  Fd& operator=(Fd&& o) noexcept;
  ~Fd();
  int get() const noexcept { return fd_; }
  bool ok() const noexcept { return fd_ >= 0; }
  // Closes now and returns close's result (errno set on -1): close can be the first call to
  // see a write error, so a file whose content matters is closed this way.
  int close() noexcept;
  // Gives the descriptor up: it is returned and no longer closed here.
  int release() noexcept {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_;
};

// A regular file open for reading and its size when it was opened.
struct OpenFile {
  Fd fd;
  std::uint64_t size = 0;
};

// Opens path for reading as read_file does, with the same checks: O_NONBLOCK, so that a FIFO
// or device planted at the path never blocks the open (it is refused as kNotRegularFile), and
// O_NOFOLLOW when options.no_follow (kSymlinkRefused). A regular file reads normally whatever
// O_NONBLOCK says.
std::expected<OpenFile, FileError> open_regular_file(const std::filesystem::path& path,
                                                     const ReadOptions& options = {});

// The rest of read_file: reads `opened` from where its offset stands to its end, within
// options.max_size; `path` names it in errors.
std::expected<Bytes, FileError> read_open_file(const OpenFile& opened, const std::filesystem::path& path,
                                               const ReadOptions& options = {});

// Opens the lock file at path for writing, creating it with `mode` (before the umask) when it
// is missing. Never blocks: a FIFO, socket or device planted at the path is refused at once as
// kNotRegularFile, where a plain open would wait for a FIFO's other end and hang every writer
// of the store. O_NOFOLLOW when `no_follow` (kSymlinkRefused). An existing empty lock file of
// this user that group or others may open beyond what `mode` allows loses those bits. The lock
// itself is the caller's.
std::expected<Fd, FileError> open_lock_file(const std::filesystem::path& path, unsigned mode, bool no_follow);

// Writes all of data to fd, continuing after interrupted and partial writes; a failure is
// reported as the call "write" on path.
std::expected<void, FileError> write_all(int fd, ByteView data, const std::filesystem::path& path);

// Flushes the directory itself to disk, so that a rename or link made in it survives a crash.
std::expected<void, FileError> fsync_dir(const std::filesystem::path& dir);

// The last step of every save by write, flush and rename: renames `from` (a file already
// flushed) over `to`, then flushes the directory of `to`, so that once this returns a power
// loss can no longer bring back what `to` held before. A failed rename (op "rename", `to` as
// the path) leaves both names as they were and `from` for the caller to remove; a failed flush
// (op "open directory" or "fsync directory") is reported with `to` already replaced, where
// writing again is safe.
std::expected<void, FileError> rename_durably(const std::filesystem::path& from, const std::filesystem::path& to);

// A path for a temporary file beside path: prefix, then path's file name, then suffix. Only the
// first 160 bytes of the file name are kept, so that a target whose name is near the 255-byte
// limit still gets a temporary name the file system accepts; the suffix must tell the names
// apart.
std::filesystem::path temp_path_beside(const std::filesystem::path& path, std::string_view prefix,
                                       std::string_view suffix);

enum class CreateMode : std::uint8_t {
  kExclusive,  // refuse (kAlreadyExists from "create") when anything is at the path
  kTruncate,   // reuse and truncate a regular file already there
};

// Creates the file at path, never through a symbolic link, gives it `mode` exactly (whatever
// the umask), writes data, flushes it to disk and closes it. A failure names its call:
// "create", "chmod", "write", "fsync" or "close"; after the create, a failure removes the file.
std::expected<void, FileError> write_new_file(const std::filesystem::path& path, ByteView data,
                                              unsigned mode, CreateMode how);

}  // namespace vyx::core
