#include "storage/rezaz/internal/fs.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <new>
#include <thread>
#include <utility>

#include "core/file_io.h"
#include "core/rt/per_process.h"

namespace vyx::rezaz::detail {

namespace fs = std::filesystem;

Fd& Fd::operator=(Fd&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.release();
  }
  return *this;
}

Fd::~Fd() {
  if (fd_ >= 0) ::close(fd_);
}

namespace {

RezazError not_regular(const fs::path& path) {
  return RezazError::io(core::message(core::FileError{core::FileErrc::kNotRegularFile, path.string()}));
}

// New files get 0666 less the umask: who may read a log is the owner's choice of umask or of
// directory, as for any other file the process writes. The open never blocks: a FIFO (or
// device) planted at the path would otherwise hold the open, and the channel's hold with it,
// until someone opened its other end; with `regular_only` anything but a regular file is
// refused, and the descriptor handed out is a blocking one again.
RezazResult<Fd> open_flags(const fs::path& path, int flags, std::string_view op, bool regular_only = true) {
  int raw;
  do {
    raw = ::open(path.c_str(), flags | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY, 0666);
  } while (raw < 0 && errno == EINTR);
  if (raw < 0) {
    // ENXIO: a FIFO without a reader, or a device without its driver, opened for writing.
    if (errno == ENXIO) return std::unexpected(not_regular(path));
    return std::unexpected(RezazError::io_errno(op, path.string(), errno));
  }
  Fd fd(raw);
  if (!regular_only) return fd;
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(RezazError::io_errno("stat", path.string(), errno));
  if (!S_ISREG(st.st_mode)) return std::unexpected(not_regular(path));
  const int fl = ::fcntl(fd.get(), F_GETFL);
  if (fl < 0 || ::fcntl(fd.get(), F_SETFL, fl & ~O_NONBLOCK) != 0) {
    return std::unexpected(RezazError::io_errno("fcntl", path.string(), errno));
  }
  return fd;
}

}  // namespace

RezazResult<Fd> open_append(const fs::path& path) {
  return open_flags(path, O_RDWR | O_APPEND | O_CREAT, "open");
}

RezazResult<Fd> open_read_write(const fs::path& path) { return open_flags(path, O_RDWR | O_CREAT, "open"); }

RezazResult<Fd> open_truncate(const fs::path& path) {
  return open_flags(path, O_WRONLY | O_CREAT | O_TRUNC, "create");
}

RezazResult<Fd> open_write(const fs::path& path) { return open_flags(path, O_WRONLY, "open"); }

RezazResult<Fd> dup_fd(const Fd& fd, const fs::path& path) {
  const int d = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, 0);
  if (d < 0) return std::unexpected(RezazError::io_errno("dup", path.string(), errno));
  return Fd(d);
}

int write_all_errno(int fd, ByteView data) noexcept {
  const std::uint8_t* p = data.data();
  std::size_t n = data.size();
  while (n > 0) {
    const ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return 0;
}

int write_all_at_errno(int fd, ByteView data, std::uint64_t offset) noexcept {
  const std::uint8_t* p = data.data();
  std::size_t n = data.size();
  while (n > 0) {
    const ssize_t w = ::pwrite(fd, p, n, static_cast<off_t>(offset));
    if (w < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    p += w;
    n -= static_cast<std::size_t>(w);
    offset += static_cast<std::uint64_t>(w);
  }
  return 0;
}

int preallocate_errno(int fd, std::uint64_t offset, std::uint64_t len) noexcept {
  int r;
  do {
    r = ::fallocate(fd, 0, static_cast<off_t>(offset), static_cast<off_t>(len));
  } while (r != 0 && errno == EINTR);
  return r == 0 ? 0 : errno;
}

RezazResult<void> write_all(int fd, ByteView data, const fs::path& path) {
  if (const int err = write_all_errno(fd, data); err != 0) {
    return std::unexpected(RezazError::io_errno("write", path.string(), err));
  }
  return {};
}

RezazResult<void> flush_fd(int fd, const fs::path& path) {
  int r;
  do {
    r = ::fdatasync(fd);
  } while (r != 0 && errno == EINTR);
  if (r != 0) return std::unexpected(RezazError::io_errno("fsync", path.string(), errno));
  return {};
}

RezazResult<void> fsync_path(const fs::path& path) {
  auto fd = open_flags(path, O_RDONLY, "open", false);
  if (!fd) return std::unexpected(fd.error());
  if (::fsync(fd->get()) != 0) {
    return std::unexpected(RezazError::io_errno("fsync", path.string(), errno));
  }
  return {};
}

RezazResult<void> truncate_file(const fs::path& path, std::uint64_t len) {
  auto fd = open_flags(path, O_WRONLY, "open");
  if (!fd) return std::unexpected(fd.error());
  if (::ftruncate(fd->get(), static_cast<off_t>(len)) != 0) {
    return std::unexpected(RezazError::io_errno("truncate", path.string(), errno));
  }
  return flush_fd(fd->get(), path);
}

RezazResult<std::uint64_t> file_length(int fd, const fs::path& path) {
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    return std::unexpected(RezazError::io_errno("stat", path.string(), errno));
  }
  return static_cast<std::uint64_t>(st.st_size);
}

RezazResult<void> create_dirs(const fs::path& dir) {
  // Most calls find the parent in place: one mkdir then, not one per component from the root
  // (each of which locks its parent directory, however long the path and however shared).
  if (::mkdir(dir.c_str(), 0777) == 0) return {};
  if (errno == EEXIST) {
    struct stat st;
    if (::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
  }
  // Anything else takes the walk, which creates the missing parents and names what failed.
  if (auto r = core::create_dirs(dir); !r) {
    return std::unexpected(RezazError::io(core::message(r.error())));
  }
  return {};
}

RezazResult<Bytes> read_whole(const fs::path& path, bool* missing, std::uint64_t max_size) {
  if (missing) *missing = false;
  core::ReadOptions opts{.no_follow = true, .max_size = max_size};
  auto r = core::read_file(path, opts);
  if (!r) {
    if (r.error().code == core::FileErrc::kNotFound) {
      if (missing) *missing = true;
      return Bytes{};
    }
    return std::unexpected(RezazError::io(core::message(r.error())));
  }
  return std::move(*r);
}

namespace {

// Where the hole that runs to the end of the file begins: the end of its last extent holding
// data (the size itself where the file system keeps no holes, or the file ends in data).
std::uint64_t written_end(int fd, std::uint64_t size) {
  std::uint64_t end = 0;
  for (off_t pos = 0;;) {
    const off_t data = ::lseek(fd, pos, SEEK_DATA);
    if (data < 0) return errno == ENXIO ? end : size;
    const off_t hole = ::lseek(fd, data, SEEK_HOLE);
    if (hole < 0) return size;
    end = static_cast<std::uint64_t>(hole);
    if (end >= size) return size;
    pos = hole;
  }
}

RezazResult<FilePrefix> read_opened_prefix(const fs::path& path, std::uint64_t limit, std::uint64_t record,
                                           std::uint64_t max_size) {
  FilePrefix out;
  auto opened = core::open_regular_file(path, {.no_follow = true, .max_size = UINT64_MAX});
  if (!opened) {
    if (opened.error().code == core::FileErrc::kNotFound) {
      out.missing = true;
      return out;
    }
    return std::unexpected(RezazError::io(core::message(opened.error())));
  }
  out.file_size = opened->size;
  if (record != 0) {
    const std::uint64_t end = written_end(opened->fd.get(), opened->size);
    limit = std::min(limit, (end + record - 1) / record * record);
  }
  const std::uint64_t want = std::min(limit, opened->size);
  if (want > max_size) {
    return std::unexpected(
        RezazError::io(core::message(core::FileError{core::FileErrc::kTooLarge, path.string(), {}, 0, max_size})));
  }
  // What the index names may be more than this process can hold (a length grown by damage over
  // a long sparse dat, under an address-space limit): that is this open's failure, not the
  // process's.
  try {
    out.bytes.resize(static_cast<std::size_t>(want));
  } catch (const std::bad_alloc&) {
    return std::unexpected(
        RezazError::io(fmt::format("{}: the {} bytes to read do not fit in this process's memory", path.string(), want)));
  }
  std::size_t got = 0;
  while (got < out.bytes.size()) {
    const ssize_t n = ::pread(opened->fd.get(), out.bytes.data() + got, out.bytes.size() - got, static_cast<off_t>(got));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(RezazError::io_errno("read", path.string(), errno));
    }
    if (n == 0) break;  // cut shorter since it was opened
    got += static_cast<std::size_t>(n);
  }
  out.bytes.resize(got);
  return out;
}

}  // namespace

RezazResult<FilePrefix> read_prefix(const fs::path& path, std::uint64_t limit) {
  return read_opened_prefix(path, limit, 0, UINT64_MAX);
}

RezazResult<FilePrefix> read_written(const fs::path& path, std::uint64_t record, std::uint64_t max_size) {
  return read_opened_prefix(path, UINT64_MAX, record, max_size);
}

std::uint64_t physical_memory_bytes() noexcept {
  const long pages = ::sysconf(_SC_PHYS_PAGES);
  const long page = ::sysconf(_SC_PAGE_SIZE);
  if (pages <= 0 || page <= 0) return UINT64_MAX;
  return static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(page);
}

bool is_plain_file(const fs::path& path) noexcept {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

namespace {

using DirectoryKey = std::pair<dev_t, ino_t>;

struct DirectoryHold;

std::atomic<std::uint64_t> g_release_pause{0}, g_release_pauses{0};  // the test hook's

// The holds of this process by directory identity. A hold's entry goes only once its
// descriptor, and with it the lock, is closed (~DirectoryHold): an entry whose hold has no
// holder left is one still giving up its lock, which an opener of the directory waits for. It
// used to find the entry released while the descriptor was still open, and the lock refused
// it as taken by another process: a log closed or let go on one thread (a model's fold task
// ending after the model's close) and reopened at once on another failed to open, now and then.
// A child made by fork() starts with none: the parent's holds came along in its memory, and a
// child that took one found the parent's directory its own and wrote over the records the
// parent wrote next (the log then failed to open, "damaged log"); the child's own lock is
// refused, as the parent's open file holds it, and the directory is reported open in another
// process. Never destroyed, as every value per process.
struct Holds {
  struct Entry {
    std::weak_ptr<DirectoryHold> hold;
    const DirectoryHold* owner;  // the hold whose end removes the entry
  };
  std::mutex mu;
  std::condition_variable gone;        // an entry went
  std::map<DirectoryKey, Entry> held;  // guarded by mu
};

Holds& holds() {
  static rt::PerProcess<Holds> per_process;
  return per_process.get();
}

struct DirectoryHold {
  DirectoryHold(Fd f, DirectoryKey k) : fd(std::move(f)), key(k) {}
  DirectoryHold(const DirectoryHold&) = delete;
  DirectoryHold& operator=(const DirectoryHold&) = delete;
  ~DirectoryHold() {
    // A test widens the gap between the last holder letting go and the lock going by a set
    // delay: nothing waits on it, and it is off outside that test.
    if (const auto pause = g_release_pause.load(std::memory_order_relaxed)) {
      g_release_pauses.fetch_add(1, std::memory_order_relaxed);
      std::this_thread::sleep_for(std::chrono::microseconds(pause));
    }
    fd = Fd();
    if (!listed) return;
    // The holds of the process this runs in: a parent's hold let go in a child made by fork()
    // is in none of the child's entries.
    auto& h = holds();
    {
      std::lock_guard lock(h.mu);
      if (auto it = h.held.find(key); it != h.held.end() && it->second.owner == this) h.held.erase(it);
    }
    h.gone.notify_all();
  }

  Fd fd;
  const DirectoryKey key;
  bool listed = false;  // set under Holds::mu once its entry is in place
};

}  // namespace

void set_hold_release_pause_for_test(std::uint64_t micros) noexcept {
  g_release_pause.store(micros, std::memory_order_relaxed);
}

std::uint64_t hold_release_pauses_for_test() noexcept { return g_release_pauses.load(std::memory_order_relaxed); }

RezazResult<std::shared_ptr<const void>> hold_directory(const fs::path& dir) {
  int raw;
  do {
    raw = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  } while (raw < 0 && errno == EINTR);
  if (raw < 0) return std::unexpected(RezazError::io_errno("open", dir.string(), errno));
  Fd fd(raw);
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(RezazError::io_errno("stat", dir.string(), errno));
  auto& h = holds();
  std::unique_lock lock(h.mu);
  const DirectoryKey key{st.st_dev, st.st_ino};
  for (auto it = h.held.find(key); it != h.held.end(); it = h.held.find(key)) {
    if (auto held = it->second.hold.lock()) return held;
    h.gone.wait(lock);
  }
  int rc;
  do {
    rc = ::flock(fd.get(), LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    if (errno == EWOULDBLOCK) {
      return std::unexpected(RezazError::io(fmt::format("{} is open in another process", dir.string())));
    }
    return std::unexpected(RezazError::io_errno("lock", dir.string(), errno));
  }
  auto held = std::make_shared<DirectoryHold>(std::move(fd), key);
  h.held[key] = Holds::Entry{held, held.get()};
  held->listed = true;
  return held;
}

}  // namespace vyx::rezaz::detail
