#include "storage/dirxfer/store.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <ctime>
#include <optional>

#include <fmt/format.h>

#include "core/file_io.h"
#include "core/rt/semaphore.h"
#include "core/rt/time.h"
#include "crypto/blake3.h"
#include "storage/dirxfer/blocking.h"
#include "storage/meshblob/mesh_blob_adapter.h"

namespace vyx::dirxfer {

namespace fs = std::filesystem;

namespace {

struct WalkRecord {
  std::string relative;  // lossy UTF-8, "/"-joined
  struct stat meta;
  std::string full;      // the root and on_disk joined, for messages only
  std::string on_disk;   // the names as found below the root, "/"-joined: what is opened
};

DirError io_error(int err, std::string_view path) {
  const auto ec = std::error_code(err, std::generic_category());
  return DirError::from_io(ec, lossy_utf8(path) + ": " + ec.message());
}

std::string joined(std::string_view dir, std::string_view name) {
  std::string out(dir);
  if (!out.empty() && !out.ends_with('/')) out += '/';
  out += name;
  return out;
}

int open_at(int dir_fd, const char* name, int flags) {
  int fd;
  do {
    fd = ::openat(dir_fd, name, flags | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// Set once the kernel (or a filter in front of it) refuses openat2.
std::atomic<bool> g_no_openat2{false};

// `names` ("/"-joined) below `dir_fd` in one openat2 call that refuses every link on the way
// and anything leading out; -1 with errno set, or -2 where the call is not to be had (refused
// by the kernel, or a rename racing it again and again).
int resolve_beneath(int dir_fd, const std::string& names) {
  if (g_no_openat2.load(std::memory_order_relaxed)) return -2;
  open_how how{};
  how.flags = O_PATH | O_DIRECTORY | O_CLOEXEC;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS;
  for (int attempt = 0; attempt < 4; ++attempt) {
    const auto fd = static_cast<int>(::syscall(SYS_openat2, dir_fd, names.c_str(), &how, sizeof how));
    if (fd >= 0) return fd;
    if (errno == ENOSYS || errno == EPERM) {
      g_no_openat2.store(true, std::memory_order_relaxed);
      return -2;
    }
    if (errno != EINTR && errno != EAGAIN) return -1;
  }
  return -2;
}

// The directory that `names` ("/"-joined names, none of them a link) leads to below `dir_fd`,
// as an O_PATH descriptor, or -1 with errno set. The kernel resolves as many names at once as
// one path may hold; where it cannot, they are opened one at a time with O_NOFOLLOW.
int open_dirs_beneath(int dir_fd, std::string_view names) {
  core::Fd dir(::fcntl(dir_fd, F_DUPFD_CLOEXEC, 0));
  if (!dir.ok()) return -1;
  while (!names.empty()) {
    // Names are at most NAME_MAX bytes, so a piece of up to PATH_MAX - 1 ends at a '/'.
    std::string_view piece = names;
    if (piece.size() > PATH_MAX - 1) piece = piece.substr(0, piece.rfind('/', PATH_MAX - 1));
    int next = resolve_beneath(dir.get(), std::string(piece));
    if (next == -2) {
      piece = piece.substr(0, std::min(piece.find('/'), piece.size()));
      next = open_at(dir.get(), std::string(piece).c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW);
    }
    if (next < 0) return -1;
    dir = core::Fd(next);
    names.remove_prefix(std::min(piece.size() + 1, names.size()));
  }
  return dir.release();
}

// Every entry is reached from the root's descriptor without following a link below the root:
// a directory swapped for a link while the call runs (to a secret, /proc or another tree)
// fails the call instead of leading it outside the root.
// Opens the directory that holds `on_disk`'s last name and returns it with that name.
std::expected<std::pair<core::Fd, std::string>, DirError> open_parent_beneath(int root_fd, std::string_view on_disk,
                                                                              std::string_view full) {
  const auto slash = on_disk.rfind('/');
  const auto dirs = slash == std::string_view::npos ? std::string_view{} : on_disk.substr(0, slash);
  core::Fd dir(open_dirs_beneath(root_fd, dirs));
  if (!dir.ok()) return std::unexpected(io_error(errno, full));
  return std::pair{std::move(dir), std::string(slash == std::string_view::npos ? on_disk : on_disk.substr(slash + 1))};
}

// The walk holds the descriptors of at most this many directories of the path it is on; one
// further up is opened again, through "..", when the walk comes back to it.
inline constexpr std::size_t kHeldDirs = 32;

// One directory on the walk's path: its descriptor (closed while it is far above the walk),
// what it was when opened, and the subdirectories it holds that are still to be walked.
struct WalkLevel {
  core::Fd fd;
  dev_t dev;
  ino_t ino;
  std::vector<std::size_t> subdirs;  // indices of their records, walked from the back
};

// Lists one directory: a record for each entry, and the subdirectories to walk.
std::expected<void, DirError> list_dir(WalkLevel& level, const std::string& full, const std::string& relative,
                                       const std::string& on_disk, std::vector<WalkRecord>& out) {
  core::Fd listed(::fcntl(level.fd.get(), F_DUPFD_CLOEXEC, 0));
  if (!listed.ok()) return std::unexpected(io_error(errno, full));
  DIR* d = ::fdopendir(listed.get());
  if (!d) return std::unexpected(io_error(errno, full));
  listed.release();
  // A duplicate shares its offset: the listing starts at the directory's beginning.
  ::rewinddir(d);
  struct Closer {
    DIR* d;
    ~Closer() { ::closedir(d); }
  } closer{d};
  for (;;) {
    errno = 0;
    const dirent* e = ::readdir(d);
    if (!e) {
      if (errno != 0) return std::unexpected(io_error(errno, full));
      return {};
    }
    const std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    WalkRecord rec;
    rec.full = joined(full, name);
    if (::fstatat(level.fd.get(), e->d_name, &rec.meta, AT_SYMLINK_NOFOLLOW) != 0) {
      return std::unexpected(io_error(errno, rec.full));
    }
    rec.relative = relative.empty() ? lossy_utf8(name) : relative + "/" + lossy_utf8(name);
    rec.on_disk = on_disk.empty() ? std::string(name) : on_disk + "/" + std::string(name);
    if (S_ISDIR(rec.meta.st_mode)) level.subdirs.push_back(out.size());
    out.push_back(std::move(rec));
  }
}

std::expected<WalkLevel, DirError> open_level(int fd, std::string_view full) {
  WalkLevel level{core::Fd(fd), 0, 0, {}};
  if (!level.fd.ok()) return std::unexpected(io_error(errno, full));
  struct stat st;
  if (::fstat(level.fd.get(), &st) != 0) return std::unexpected(io_error(errno, full));
  level.dev = st.st_dev;
  level.ino = st.st_ino;
  return level;
}

// Walks the tree below `root_fd` depth first without recursing, so that neither the stack nor
// the descriptors it holds grow with the tree's depth. A directory whose descriptor was let go
// is opened again from its subdirectory's "..", and must be the directory it was: one moved
// meanwhile fails the walk rather than leading it elsewhere.
std::expected<void, DirError> walk(int root_fd, const std::string& root, std::vector<WalkRecord>& out) {
  std::vector<WalkLevel> path;
  auto first = open_level(::fcntl(root_fd, F_DUPFD_CLOEXEC, 0), root);
  if (!first) return std::unexpected(first.error());
  path.push_back(std::move(*first));
  std::vector<std::size_t> records{SIZE_MAX};  // the record of each directory on the path; none for the root
  const auto full_of = [&](std::size_t depth) -> const std::string& {
    return records[depth] == SIZE_MAX ? root : out[records[depth]].full;
  };
  if (auto r = list_dir(path[0], root, "", "", out); !r) return r;
  while (!path.empty()) {
    auto& level = path.back();
    if (level.subdirs.empty()) {
      const std::size_t depth = path.size() - 1;
      if (depth > 0 && !path[depth - 1].fd.ok()) {
        auto& parent = path[depth - 1];
        const auto& parent_full = full_of(depth - 1);
        core::Fd up(open_at(level.fd.get(), "..", O_RDONLY | O_DIRECTORY | O_NOFOLLOW));
        if (!up.ok()) return std::unexpected(io_error(errno, parent_full));
        struct stat st;
        if (::fstat(up.get(), &st) != 0) return std::unexpected(io_error(errno, parent_full));
        if (st.st_dev != parent.dev || st.st_ino != parent.ino) {
          return std::unexpected(DirError::from_io(std::make_error_code(std::errc::no_such_file_or_directory),
                                                   lossy_utf8(full_of(depth)) + ": moved while the tree was walked"));
        }
        parent.fd = std::move(up);
      }
      path.pop_back();
      records.pop_back();
      continue;
    }
    const std::size_t index = level.subdirs.back();
    level.subdirs.pop_back();
    // Copied: listing the subdirectory grows `out`.
    const std::string full = out[index].full;
    const std::string relative = out[index].relative;
    const std::string on_disk = out[index].on_disk;
    const std::string name = on_disk.substr(on_disk.rfind('/') == std::string::npos ? 0 : on_disk.rfind('/') + 1);
    auto sub = open_level(open_at(level.fd.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW), full);
    if (!sub) return std::unexpected(sub.error());
    path.push_back(std::move(*sub));
    records.push_back(index);
    if (path.size() > kHeldDirs) path[path.size() - 1 - kHeldDirs].fd = core::Fd(-1);
    if (auto r = list_dir(path.back(), full, relative, on_disk, out); !r) return r;
  }
  return {};
}

// Up to `n` bytes, fewer at the end of the file. The buffer starts near `expected` (the size the
// walk saw) and grows only as the file turns out longer.
std::expected<Bytes, DirError> read_up_to(int fd, std::size_t n, std::size_t expected = 0) {
  constexpr std::size_t kFirstRead = 65536;
  Bytes buf(std::min(n, std::max(expected + 1, kFirstRead)));
  std::size_t got = 0;
  for (;;) {
    if (got == buf.size()) {
      if (buf.size() == n) break;
      buf.resize(std::min(n, buf.size() * 2));
    }
    const auto r = ::read(fd, buf.data() + got, buf.size() - got);
    if (r < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(DirError::from_errno(errno));
    }
    if (r == 0) break;
    got += static_cast<std::size_t>(r);
  }
  buf.resize(got);
  return buf;
}

// A read failure names the file it came from.
DirError read_failed(DirError e, std::string_view path) {
  if (e.kind == DirErrorKind::Io) e.text = lossy_utf8(path) + ": " + e.text;
  return e;
}

struct Shared {
  std::shared_ptr<meshblob::MeshBlobAdapter> adapter;
  std::shared_ptr<const core::Fd> root;  // every entry is opened beneath it
  rt::Semaphore bytes{kByteBudget};
  std::atomic<bool> stop{false};
};

// Stores a whole buffer as one Small or Manifest blob and returns its reference.
rt::awaitable<std::expected<blob::BlobRef, DirError>> store_whole(meshblob::MeshBlobAdapter& adapter, Bytes bytes) {
  auto chunked = blob::chunk_payload(bytes);
  if (!chunked) co_return std::unexpected(DirError::from_blob(chunked.error()));
  auto ref = std::move(*chunked).into_blob_ref(mesh_uri(crypto::blake3(bytes)));
  if (!ref) co_return std::unexpected(DirError::from_blob(ref.error()));
  if (auto ok = co_await adapter.store(*ref, bytes); !ok) co_return std::unexpected(DirError::from_blob(ok.error()));
  co_return std::move(*ref);
}

// What a file's descriptor shows of its content's version. Writing to a file moves its change
// time (and its size or modification time with it). Equal versions before and after a read on
// one descriptor mean the bytes read are one version, with two exceptions the caller guards
// against: a change in the same clock tick as the first look may carry the same change time
// (see changed_this_tick), and a write under way at the first look changes the bytes without
// moving the times again (see changed_lately).
struct FileVersion {
  dev_t dev;
  ino_t ino;
  off_t size;
  timespec mtime;
  timespec ctime;
};

FileVersion version_of(const struct stat& st) { return {st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_ctim}; }

bool same_time(const timespec& a, const timespec& b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; }

bool same_version(const FileVersion& a, const FileVersion& b) {
  return a.dev == b.dev && a.ino == b.ino && a.size == b.size && same_time(a.mtime, b.mtime) &&
         same_time(a.ctime, b.ctime);
}

std::chrono::nanoseconds since_epoch(const timespec& t) {
  return std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec);
}

// The kernel stamps a change with its coarse clock, so a change in the tick in which the file
// was first looked at can leave the change time as it was. `before` is the coarse clock read
// just before that look: a change after the look is stamped no earlier than it, so a change
// time older than `before` cannot come again. A file changed at or after it (in the current
// tick) is read again once the tick has passed; returns how long to wait for that, or nothing
// when its change time is older (or far ahead of the clock, set back since: any new change then
// moves it backwards, which the comparison sees).
std::optional<std::chrono::nanoseconds> changed_this_tick(const FileVersion& v, const timespec& before) {
  timespec res{};
  if (::clock_getres(CLOCK_REALTIME_COARSE, &res) != 0) return std::nullopt;
  const auto tick = std::max(since_epoch(res), std::chrono::nanoseconds(1));
  const auto ahead = since_epoch(v.ctime) - since_epoch(before);
  if (ahead < std::chrono::nanoseconds(0) || ahead >= 2 * tick) return std::nullopt;
  return ahead + tick;
}

// A write already under way when the file is first looked at shows no change: the kernel stamps
// a write's times once, as the write begins, so a read that runs past one long write() in place
// sees the same times after it as before while the bytes behind it change. A file changed within
// this long before the look (or at or after it, or ahead of the clock) is read a second time, and
// the two reads must agree; a write under way moves on between them. One write() of 256 MiB
// from memory takes some 20 ms; one whose source pages come from the disk a page at a time, or
// that the kernel holds back for writeback, takes seconds. Older files cost nothing more. The
// second read waits for a write under way to end first (wait_for_write_under_way), where the
// file system lets it; elsewhere a write that lands nothing between the two reads is not seen
// (one that pages its source in lands up to 2 MiB at a time, so a small file read twice in a
// moment can meet the same mix twice).
inline constexpr std::chrono::seconds kWriteWindow{2};

bool changed_lately(const FileVersion& v, const timespec& before) {
  auto window = std::chrono::nanoseconds(kWriteWindow);
  // Times without a fraction of a second come from a file system that keeps whole seconds (or
  // two-second steps): its change time may lie that much before the change.
  if (v.ctime.tv_nsec == 0 && v.mtime.tv_nsec == 0) window += std::chrono::seconds(2);
  return since_epoch(v.ctime) > since_epoch(before) - window;
}

// Returns once a write(2) that is under way in the file has ended. A write holds the file's
// inode lock from before it stamps the file's times until its last byte is in place, and on
// ext4 and tmpfs a seek for data takes that lock (0.3 us when nobody holds it). Called
// between the two reads, it lets a write under way at the first look end before the second read
// begins, so the second read sees all of it, not only what it landed meanwhile: a write that
// pages its source in from a cold disk lands 2 MiB and then nothing for a while, and under load
// for longer than both reads took. Elsewhere the seek returns at once, and the reads see what
// such a write lands between them. A file held whole of up to kInlineIoBytes is read again on
// the runtime's thread, as it was read first: the wait for its writer is then the runtime's, as
// the wait for the disk is. The seek moves the descriptor's offset, which no read after it uses.
void wait_for_write_under_way(int fd) noexcept { (void)::lseek(fd, 0, SEEK_DATA); }

// The second read goes through a buffer of this size, which divides a chunk.
inline constexpr std::size_t kRereadPiece = 65536;
static_assert(kFileReservationCap % kRereadPiece == 0);

// Reads the first `size` bytes of `fd` again from its start, a piece at a time, handing each
// to `same` with its offset; false once `same` says a piece differs or the file ends early.
template <class Same>
std::expected<bool, DirError> reread_matches(int fd, std::uint64_t size, Same&& same) {
  Bytes piece(static_cast<std::size_t>(std::min<std::uint64_t>(size, kRereadPiece)));
  for (std::uint64_t at = 0; at < size;) {
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(size - at, piece.size()));
    std::size_t got = 0;
    while (got < want) {
      const auto r = ::pread(fd, piece.data() + got, want - got, static_cast<off_t>(at + got));
      if (r < 0) {
        if (errno == EINTR) continue;
        return std::unexpected(DirError::from_errno(errno));
      }
      if (r == 0) return false;
      got += static_cast<std::size_t>(r);
    }
    if (!same(at, ByteView(piece.data(), want))) return false;
    at += want;
  }
  return true;
}

inline constexpr int kReadAttempts = 3;

struct OpenedFile {
  core::Fd fd;
  FileVersion version;
  std::optional<std::chrono::nanoseconds> settle;  // changed_this_tick at the open
  bool lately;                                     // changed_lately at the open
};

// The file read once: its reference, or nothing when the descriptor shows that it changed while
// it was read (the bytes may then mix two versions, and no blob of the whole is stored).
using ReadOnce = std::expected<std::optional<blob::BlobRef>, DirError>;

// A file's whole content as one blob, unless the look after reading it found it changed.
rt::awaitable<ReadOnce> store_unchanged(meshblob::MeshBlobAdapter& adapter, std::expected<bool, DirError> unchanged,
                                        Bytes bytes) {
  if (!unchanged) co_return std::unexpected(unchanged.error());
  if (!*unchanged) co_return std::nullopt;
  auto ref = co_await store_whole(adapter, std::move(bytes));
  if (!ref) co_return std::unexpected(ref.error());
  co_return std::move(*ref);
}

// A regular file, opened beneath the root without following a link and never blocking on a
// FIFO put in its place; only what the descriptor shows to be a regular file is read.
// `settle` gets changed_this_tick of the file as it was opened.
rt::awaitable<ReadOnce> store_file_once(Shared& shared, const WalkRecord& rec,
                                        std::optional<std::chrono::nanoseconds>& settle) {
  const auto walk_size = static_cast<std::uint64_t>(rec.meta.st_size);
  const auto too_large = [&rec] {
    return DirError::from_blob(blob::BlobError::backend(lossy_utf8(rec.full) +
                                                        ": payload exceeds the 16 GiB blob size cap"));
  };
  // A (sparse) file larger than a blob can be is refused before any of it is read.
  if (walk_size > blob::kBlobSizeCap) co_return std::unexpected(too_large());
  const bool small = walk_size <= kInlineIoBytes;
  // The job may run on the pool: it owns what it uses.
  auto open_file = [root = shared.root, on_disk = rec.on_disk, full = rec.full]() -> std::expected<OpenedFile, DirError> {
    auto parent = open_parent_beneath(root->get(), on_disk, full);
    if (!parent) return std::unexpected(parent.error());
    core::Fd fd(open_at(parent->first.get(), parent->second.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK));
    if (!fd.ok()) return std::unexpected(io_error(errno, full));
    timespec before{};
    const bool clock_ok = ::clock_gettime(CLOCK_REALTIME_COARSE, &before) == 0;
    struct stat st;
    if (::fstat(fd.get(), &st) != 0) return std::unexpected(io_error(errno, full));
    if (!S_ISREG(st.st_mode)) {
      return std::unexpected(DirError::from_io(std::make_error_code(std::errc::invalid_argument),
                                               "not a regular file: " + lossy_utf8(full)));
    }
    const auto version = version_of(st);
    return OpenedFile{std::move(fd), version, clock_ok ? changed_this_tick(version, before) : std::nullopt,
                      !clock_ok || changed_lately(version, before)};
  };
  auto opened = co_await run_io(small, std::move(open_file));
  if (!opened) co_return std::unexpected(opened.error());
  const FileVersion seen = opened->version;
  settle = opened->settle;
  // An attempt that is to be made again after the tick is not read twice.
  const bool reread = opened->lately && !settle;
  auto fd = std::make_shared<core::Fd>(std::move(opened->fd));
  // Once the read has reached the end of the file, before its last blob is stored: a file
  // changed lately is read again, `same` comparing each piece with what the first read saw,
  // and then the descriptor is looked at, which covers both reads. False when the file changed.
  auto confirm = [fd, seen, reread, full = rec.full](std::uint64_t size, auto same) -> std::expected<bool, DirError> {
    if (reread) {
      wait_for_write_under_way(fd->get());
      auto agreed = reread_matches(fd->get(), size, same);
      if (!agreed) return std::unexpected(read_failed(agreed.error(), full));
      if (!*agreed) return false;
    }
    struct stat st;
    if (::fstat(fd->get(), &st) != 0) return std::unexpected(io_error(errno, full));
    return same_version(seen, version_of(st));
  };

  auto read_first = [fd, walk_size] { return read_up_to(fd->get(), kFileReservationCap, walk_size); };
  auto first = co_await run_io(small, std::move(read_first));
  if (!first) co_return std::unexpected(read_failed(first.error(), rec.full));
  // One byte of look-ahead tells a file of exactly one chunk from a longer one.
  Bytes carry;
  if (first->size() == kFileReservationCap) {
    auto peek_next = [fd] { return read_up_to(fd->get(), 1); };
    auto peek = co_await run_io(true, std::move(peek_next));
    if (!peek) co_return std::unexpected(read_failed(peek.error(), rec.full));
    carry = std::move(*peek);
  }
  if (carry.empty()) {
    // The job may run on the pool: it shares the bytes it compares with.
    auto held = std::make_shared<Bytes>(std::move(*first));
    auto check = [confirm, held] {
      return confirm(held->size(), [&bytes = *held](std::uint64_t at, ByteView piece) {
        return std::equal(piece.begin(), piece.end(), bytes.begin() + static_cast<std::ptrdiff_t>(at));
      });
    };
    auto same = co_await run_io(small || !reread, std::move(check));
    co_return co_await store_unchanged(*shared.adapter, std::move(same), std::move(*held));
  }

  // One chunk in memory at a time: each is stored as it is read, the whole content hashed on
  // the way.
  crypto::Blake3Hasher whole;
  std::vector<blob::ChunkRef> chunks;
  std::uint64_t total = 0;
  Bytes chunk = std::move(*first);
  for (;;) {
    if (total + chunk.size() > blob::kBlobSizeCap) co_return std::unexpected(too_large());
    whole.update(chunk);
    const auto hash = crypto::blake3(chunk);
    if (auto ok = co_await shared.adapter->store_chunk_with_lock(hash, chunk); !ok) {
      co_return std::unexpected(DirError::from_blob(ok.error()));
    }
    chunks.push_back({hash, static_cast<std::uint32_t>(chunk.size())});
    total += chunk.size();
    if (carry.empty()) break;
    auto read_next = [fd, c = std::move(carry)]() mutable -> std::expected<Bytes, DirError> {
      auto rest = read_up_to(fd->get(), kFileReservationCap - c.size(), kFileReservationCap);
      if (!rest) return rest;
      c.insert(c.end(), rest->begin(), rest->end());
      return c;
    };
    auto next = co_await run_io(false, std::move(read_next));
    if (!next) co_return std::unexpected(read_failed(next.error(), rec.full));
    chunk = std::move(*next);
    carry.clear();
    if (chunk.size() == kFileReservationCap) {
      auto peek_more = [fd] { return read_up_to(fd->get(), 1); };
      auto more = co_await run_io(true, std::move(peek_more));
      if (!more) co_return std::unexpected(read_failed(more.error(), rec.full));
      carry = std::move(*more);
    }
    if (chunk.empty()) break;
  }
  // The chunks stay stored either way, as they do when a later entry fails the call. The read's
  // buffers go before a second read, which compares the hash of each chunk.
  Bytes().swap(chunk);
  Bytes().swap(carry);
  auto check = [confirm, stored = reread ? chunks : std::vector<blob::ChunkRef>{}, total] {
    crypto::Blake3Hasher hasher;
    std::size_t index = 0;
    return confirm(total, [&](std::uint64_t at, ByteView piece) {
      hasher.update(piece);
      const auto end = at + piece.size();
      if (end % kFileReservationCap != 0 && end != total) return true;
      const bool agreed = hasher.finalize() == stored[index++].hash;
      hasher.reset();
      return agreed;
    });
  };
  auto same = co_await run_io(!reread, std::move(check));
  if (!same) co_return std::unexpected(same.error());
  if (!*same) co_return std::nullopt;
  if (auto sizes = blob::validate_chunk_sizes(chunks); !sizes) co_return std::unexpected(DirError::from_blob(sizes.error()));
  blob::BlobRef::Manifest m;
  m.uri = mesh_uri(whole.finalize());
  m.encoding = blob::Encoding::replicated();
  m.chunks = std::move(chunks);
  m.total_size = total;
  co_return blob::BlobRef{std::move(m)};
}

// A file written to while it is read is read again from its start, up to kReadAttempts times;
// one that changes during every read fails the call instead of storing a mix of versions.
rt::awaitable<std::expected<blob::BlobRef, DirError>> store_file(Shared& shared, const WalkRecord& rec) {
  for (int attempt = 1;; ++attempt) {
    std::optional<std::chrono::nanoseconds> wait;
    auto once = co_await store_file_once(shared, rec, wait);
    if (!once) co_return std::unexpected(once.error());
    if (*once && !wait) co_return std::move(**once);
    if (attempt == kReadAttempts) {
      co_return std::unexpected(DirError::from_io(
          std::make_error_code(std::errc::resource_unavailable_try_again),
          fmt::format("{}: changed while it was read, {} times in a row", lossy_utf8(rec.full), attempt)));
    }
    if (wait) co_await rt::sleep(*wait);
  }
}

// One walk record as a manifest entry; nothing for the kinds a manifest does not carry.
rt::awaitable<std::expected<std::optional<DirEntry>, DirError>> make_entry(std::shared_ptr<Shared> shared,
                                                                           WalkRecord rec) {
  using Out = std::expected<std::optional<DirEntry>, DirError>;
  if (shared->stop.load(std::memory_order_acquire)) co_return Out{};
  const auto mode = static_cast<std::uint32_t>(rec.meta.st_mode);
  if (S_ISDIR(rec.meta.st_mode)) co_return DirEntry{rec.relative, DirEntry::Dir{mode}};
  if (S_ISLNK(rec.meta.st_mode)) {
    auto read_link = [&]() -> std::expected<std::string, DirError> {
      auto parent = open_parent_beneath(shared->root->get(), rec.on_disk, rec.full);
      if (!parent) return std::unexpected(parent.error());
      std::string buf(static_cast<std::size_t>(std::max<off_t>(rec.meta.st_size, 255)) + 1, '\0');
      for (;;) {
        const auto n = ::readlinkat(parent->first.get(), parent->second.c_str(), buf.data(), buf.size());
        if (n < 0) return std::unexpected(io_error(errno, rec.full));
        if (static_cast<std::size_t>(n) < buf.size()) return buf.substr(0, static_cast<std::size_t>(n));
        buf.resize(buf.size() * 2);
      }
    };
    auto target = co_await run_io(true, std::move(read_link));
    if (!target) co_return std::unexpected(target.error());
    co_return DirEntry{rec.relative, DirEntry::Symlink{lossy_utf8(*target)}};
  }
  if (!S_ISREG(rec.meta.st_mode)) co_return Out{};

  const auto want = std::clamp<std::uint64_t>(static_cast<std::uint64_t>(rec.meta.st_size), 1, kFileReservationCap);
  auto permit = co_await shared->bytes.acquire(static_cast<std::size_t>(want));
  auto ref = co_await store_file(*shared, rec);
  if (!ref) co_return std::unexpected(ref.error());
  co_return DirEntry{rec.relative, DirEntry::File{mode, ref->encode()}};
}

// A task of the call: holds its slot of the 16 until it ends and raises the stop flag on failure.
rt::awaitable<std::expected<std::optional<DirEntry>, DirError>> entry_task(std::shared_ptr<Shared> shared,
                                                                           WalkRecord rec, [[maybe_unused]] rt::SemaphorePermit slot) {
  auto out = co_await make_entry(shared, std::move(rec));
  if (!out) shared->stop.store(true, std::memory_order_release);
  co_return out;
}

}  // namespace

std::string mesh_uri(const blob::Hash32& hash) { return "mesh://" + blob::hex32(hash); }

std::expected<void, DirError> check_unique_paths(const std::vector<DirEntry>& entries) {
  std::vector<std::string_view> paths;
  paths.reserve(entries.size());
  for (const auto& e : entries) paths.push_back(e.path);
  std::sort(paths.begin(), paths.end());
  for (std::size_t i = 1; i < paths.size(); ++i) {
    if (paths[i] == paths[i - 1]) return std::unexpected(DirError::bad_manifest("duplicate path " + quote_text(paths[i])));
  }
  return {};
}

std::expected<void, DirError> sort_and_check_paths(std::vector<DirEntry>& entries) {
  std::stable_sort(entries.begin(), entries.end(), [](const DirEntry& a, const DirEntry& b) { return a.path < b.path; });
  return check_unique_paths(entries);
}

rt::awaitable<std::expected<blob::BlobRef, DirError>> store_dir(std::shared_ptr<meshblob::MeshBlobAdapter> adapter,
                                                                fs::path root) {
  auto runtime = rt::Runtime::current();
  if (!runtime) {
    co_return std::unexpected(DirError::from_io(std::make_error_code(std::errc::operation_not_permitted),
                                                "store_dir must run on the runtime"));
  }
  // The root itself is followed if it is a link; nothing below it is.
  auto shared = std::make_shared<Shared>();
  shared->adapter = adapter;
  auto walk_root = [root, shared]() -> std::expected<std::vector<WalkRecord>, DirError> {
    core::Fd fd(open_at(AT_FDCWD, root.c_str(), O_RDONLY | O_DIRECTORY));
    if (!fd.ok()) return std::unexpected(io_error(errno, root.native()));
    std::vector<WalkRecord> out;
    if (auto r = walk(fd.get(), root.native(), out); !r) return std::unexpected(r.error());
    shared->root = std::make_shared<const core::Fd>(std::move(fd));
    return out;
  };
  auto walked = co_await run_io(false, std::move(walk_root));
  if (!walked) co_return std::unexpected(walked.error());
  auto& records = *walked;
  std::stable_sort(records.begin(), records.end(),
                   [](const WalkRecord& a, const WalkRecord& b) { return a.relative < b.relative; });

  rt::Semaphore window(kStoreTasks);
  std::vector<rt::JoinHandle<std::expected<std::optional<DirEntry>, DirError>>> tasks;
  tasks.reserve(records.size());
  for (auto& rec : records) {
    auto slot = co_await window.acquire();
    tasks.push_back(runtime->spawn(entry_task(shared, std::move(rec), std::move(slot))));
  }

  // Every task is waited for, whatever fails: none outlives the call.
  std::vector<DirEntry> entries;
  std::optional<DirError> first_error;
  for (auto& t : tasks) {
    auto r = co_await t.result();
    if (!r) {
      if (!first_error) first_error = join_failed(r.error());
    } else if (!*r) {
      if (!first_error) first_error = std::move(r->error());
    } else if (**r) {
      entries.push_back(std::move(***r));
    }
  }
  if (first_error) co_return std::unexpected(std::move(*first_error));
  if (auto ok = sort_and_check_paths(entries); !ok) co_return std::unexpected(ok.error());

  DirManifest manifest;
  manifest.entries = std::move(entries);
  co_return co_await store_whole(*adapter, manifest.encode());
}

}  // namespace vyx::dirxfer
