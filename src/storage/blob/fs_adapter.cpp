#include "storage/blob/fs_adapter.h"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <system_error>
#include <unordered_map>

#include "core/clock.h"
#include "core/file_io.h"
#include "core/rt/channel.h"
#include "core/rt/runtime.h"
#include "core/rt/task_group.h"
#include "storage/blob/digest.h"

namespace vyx::blob {

namespace fs = std::filesystem;

struct FileSystemAdapter::Shared {
  explicit Shared(fs::path r) : root(std::move(r)) {}

  const fs::path root;
  std::mutex root_mutex;  // guards canonical_root only; never held during a file-system call
  std::optional<fs::path> canonical_root;
  rt::Semaphore permits{kConcurrencyLimit};

  // The stream readers, made with the first stream (the adapter has no runtime of its own):
  // each runs on its caller's runtime, and the adapter's destruction stops and waits for them.
  // `lines` holds a sender of every reader still running, for that destruction to close.
  std::mutex readers_mutex;
  std::optional<rt::TaskGroup> readers;
  std::uint64_t next_reader = 0;
  std::unordered_map<std::uint64_t, rt::Sender<BlobResult<Bytes>>> lines;
};

namespace {

using Shared = FileSystemAdapter::Shared;

// Temporary names must differ across threads and processes writing the same blob.
std::atomic<std::uint64_t> TMP_COUNTER{0};

constexpr const char* kSmallOnly =
    "FileSystemAdapter operates on Small blobs only; chunked blobs are handled by the layer above";

BlobError backend_error(std::string text) { return BlobError::backend(std::move(text)); }

BlobError os_error(std::string_view op, const fs::path& path, int err) {
  return backend_error(fmt::format("{} {}: {}", op, path.string(), std::generic_category().message(err)));
}

BlobError os_error(std::string_view op, const fs::path& path, const std::error_code& ec) {
  return backend_error(fmt::format("{} {}: {}", op, path.string(), ec.message()));
}

bool is_missing(int err) { return err == ENOENT || err == ENOTDIR; }
bool is_missing(const std::error_code& ec) {
  return ec == std::errc::no_such_file_or_directory || ec == std::errc::not_a_directory;
}

using core::Fd;

// Whole path components of `path` begin with those of `root`.
bool lies_under(const fs::path& path, const fs::path& root) {
  auto [r, p] = std::mismatch(root.begin(), root.end(), path.begin(), path.end());
  return r == root.end();
}

BlobResult<std::optional<fs::path>> cached_root_canonical(Shared& sh) {
  {
    std::lock_guard lock(sh.root_mutex);
    if (sh.canonical_root) return sh.canonical_root;
  }
  std::error_code ec;
  fs::path canonical = fs::canonical(sh.root, ec);
  if (ec) {
    if (is_missing(ec)) return std::optional<fs::path>{};
    return std::unexpected(os_error("canonicalize", sh.root, ec));
  }
  std::lock_guard lock(sh.root_mutex);
  sh.canonical_root = canonical;
  return sh.canonical_root;
}

BlobResult<bool> path_within_root(Shared& sh, const fs::path& path) {
  std::error_code ec;
  const fs::path canonical = fs::canonical(path, ec);
  if (ec) {
    if (is_missing(ec)) return false;
    return std::unexpected(os_error("canonicalize", path, ec));
  }
  auto root = cached_root_canonical(sh);
  if (!root) return std::unexpected(root.error());
  if (!*root) return false;
  if (!lies_under(canonical, **root)) {
    return std::unexpected(backend_error("fs adapter: resolved blob path escapes adapter root: " + path.string()));
  }
  return true;
}

// Reads exactly `n` bytes from the current offset; ENODATA stands for an early end of file.
int read_exact(int fd, std::uint8_t* out, std::size_t n) {
  while (n > 0) {
    const ssize_t r = ::read(fd, out, n);
    if (r < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (r == 0) return ENODATA;
    out += r;
    n -= static_cast<std::size_t>(r);
  }
  return 0;
}

// Blob files are opened without following a link planted at the blob's own name and without
// blocking on a FIFO or device there: anything but a regular file is refused. No blob is larger
// than the cap, so a file that is (a sparse one costs no disk) is refused from its size rather
// than hashed or read to its end.
constexpr core::ReadOptions kBlobFile{.no_follow = true, .max_size = kBlobSizeCap};

bool is_missing(const core::FileError& e) {
  return e.code == core::FileErrc::kNotFound ||
         (e.code == core::FileErrc::kIo && is_missing(e.sys_errno));
}

// A failed open or read as the store reports it: a missing file is NotFound, anything else
// Backend with the file operation's text.
BlobError read_error(const core::FileError& e, const std::string& uri_for_error) {
  if (is_missing(e)) return BlobError::not_found(uri_for_error);
  return backend_error(core::message(e));
}

// The process id in the name of a blob's temporary file, "<64 hex digits>.<pid>-<n>-<ns>.tmp"
// (store_work's name), or nothing for any other name.
std::optional<pid_t> temp_file_pid(std::string_view name) {
  constexpr std::size_t kHex = 64;
  constexpr std::string_view kEnd = ".tmp";
  if (name.size() <= kHex + 1 + kEnd.size() || name[kHex] != '.' || !name.ends_with(kEnd)) return std::nullopt;
  if (!std::all_of(name.begin(), name.begin() + kHex,
                   [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); })) {
    return std::nullopt;
  }
  const std::string_view rest = name.substr(kHex + 1, name.size() - kHex - 1 - kEnd.size());
  const auto first = rest.find('-');
  const auto second = first == std::string_view::npos ? first : rest.find('-', first + 1);
  if (second == std::string_view::npos) return std::nullopt;
  const auto digits = [](std::string_view d) {
    return !d.empty() && std::all_of(d.begin(), d.end(), [](char c) { return c >= '0' && c <= '9'; });
  };
  if (!digits(rest.substr(first + 1, second - first - 1)) || !digits(rest.substr(second + 1))) return std::nullopt;
  return core::pid_of_digits(rest.substr(0, first));
}

BlobResult<void> store_work(Shared& sh, const fs::path& path, const Hash32& hash,
                            ByteView content) {
  const Hash32 got = blake3_digest(content);
  if (got != hash) return std::unexpected(BlobError::hash_mismatch(hash, got));

  const fs::path parent = path.parent_path();
  if (!parent.empty()) {
    if (auto made = core::create_private_dir(parent); !made) {
      return std::unexpected(backend_error(core::message(made.error())));
    }
    std::error_code ec;
    const fs::path canonical_parent = fs::canonical(parent, ec);
    if (ec) return std::unexpected(os_error("canonicalize", parent, ec));
    auto root = cached_root_canonical(sh);
    if (!root) return std::unexpected(root.error());
    if (!*root)
      return std::unexpected(backend_error("fs adapter: root vanished between create + canonicalize"));
    if (!lies_under(canonical_parent, **root)) {
      return std::unexpected(
          backend_error(fmt::format("fs adapter: shard dir escapes root (parent={:?} root={:?})",
                              canonical_parent.string(), (*root)->string())));
    }
  }

  if (!path.has_filename()) return std::unexpected(backend_error("path has no file name"));
  // A store killed while it wrote left its temporary file beside the blobs, as large as its
  // blob: the first store of each process into a directory removes those of gone processes.
  if (!parent.empty()) core::remove_files_of_gone_writers_once(parent, temp_file_pid);
  const fs::path tmp = core::temp_path_beside(
      path, "",
      fmt::format(".{}-{}-{}.tmp", static_cast<std::uint32_t>(::getpid()),
                  TMP_COUNTER.fetch_add(1, std::memory_order_relaxed), core::unix_ns()));
  // A torn temporary file is never made visible, and one that fails is removed, keeping the
  // shard clean.
  if (auto w = core::write_new_file(tmp, content, core::kOwnerOnlyFileMode,
                                    core::CreateMode::kTruncate);
      !w) {
    return std::unexpected(os_error(w.error().op, w.error().path, w.error().sys_errno));
  }

  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    const int rename_err = errno;
    auto existing = core::read_file(path, kBlobFile);
    ::unlink(tmp.c_str());
    if (existing) {
      if (blake3_digest(*existing) != hash) {
        return std::unexpected(backend_error(fmt::format(
            "fs adapter: canonical path exists with mismatched content (rename err: {})",
            std::generic_category().message(rename_err))));
      }
      // Already stored by someone else: the blob is in place.
    } else if (is_missing(existing.error())) {
      return std::unexpected(os_error("rename", tmp, rename_err));
    } else {
      return std::unexpected(backend_error(core::message(existing.error())));
    }
  }

  // Best effort: the blob is in place, and a store that finds it again succeeds.
  if (!parent.empty()) (void)core::fsync_dir(parent);
  return {};
}

// Reads an open file to its end a piece at a time, handing each piece to `take` (which returns
// false to stop): true once the end was reached, false when `take` stopped the reading.
template <class Take>
BlobResult<bool> read_pieces(const Fd& fd, const fs::path& path, Take&& take) {
  Bytes buf(FileSystemAdapter::kStreamPieceBytes);
  for (;;) {
    const ssize_t r = ::read(fd.get(), buf.data(), buf.size());
    if (r < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(os_error("read", path, errno));
    }
    if (r == 0) return true;
    if (!take(ByteView(buf.data(), static_cast<std::size_t>(r)))) return false;
  }
}

// A whole blob is only returned when its bytes still hash to its name: a file overwritten or
// planted in the store is refused, not handed on. A file of another size than the reference
// gives is hashed a piece at a time before any of it is held, so that a damaged one as large as
// the disk costs the reading and not the memory.
BlobResult<Bytes> fetch_work(Shared& sh, const fs::path& path, const Hash32& hash, std::uint64_t ref_size,
                             const std::string& uri_for_error) {
  auto inside = path_within_root(sh, path);
  if (!inside) return std::unexpected(inside.error());
  if (!*inside) return std::unexpected(BlobError::not_found(uri_for_error));
  auto file = core::open_regular_file(path, kBlobFile);
  if (!file) return std::unexpected(read_error(file.error(), uri_for_error));
  if (file->size != ref_size) {
    crypto::Blake3Hasher hasher;
    auto read = read_pieces(file->fd, path, [&](ByteView piece) {
      hasher.update(piece);
      return true;
    });
    if (!read) return std::unexpected(read.error());
    if (const Hash32 got = hasher.finalize(); got != hash) return std::unexpected(BlobError::hash_mismatch(hash, got));
    if (::lseek(file->fd.get(), 0, SEEK_SET) != 0) return std::unexpected(os_error("lseek", path, errno));
  }
  auto bytes = core::read_open_file(*file, path, kBlobFile);
  if (!bytes) return std::unexpected(read_error(bytes.error(), uri_for_error));
  if (const Hash32 got = blake3_digest(*bytes); got != hash) {
    return std::unexpected(BlobError::hash_mismatch(hash, got));
  }
  return std::move(*bytes);
}

BlobResult<Bytes> fetch_range_work(Shared& sh, const fs::path& path,
                                   const std::string& uri_for_error, std::uint64_t start,
                                   std::uint64_t end) {
  auto inside = path_within_root(sh, path);
  if (!inside) return std::unexpected(inside.error());
  if (!*inside) return std::unexpected(BlobError::not_found(uri_for_error));
  auto file = core::open_regular_file(path, kBlobFile);
  if (!file) return std::unexpected(read_error(file.error(), uri_for_error));
  const Fd& fd = file->fd;
  // The file's length bounds what can be read: a range beyond it is refused before any buffer
  // of the requested size is reserved.
  const std::uint64_t len = file->size;
  if (end > len) {
    return std::unexpected(
        backend_error(fmt::format("read {}: unexpected end of file (range [{}, {}) of a {}-byte file)",
                            path.string(), start, end, len)));
  }
  if (::lseek(fd.get(), static_cast<off_t>(start), SEEK_SET) < 0) {
    return std::unexpected(os_error("seek", path, errno));
  }
  Bytes out(static_cast<std::size_t>(end - start));
  if (int e = read_exact(fd.get(), out.data(), out.size()); e != 0) {
    if (e == ENODATA) {
      return std::unexpected(
          backend_error(fmt::format("read {}: unexpected end of file", path.string())));
    }
    return std::unexpected(os_error("read", path, e));
  }
  return out;
}

BlobResult<bool> exists_work(Shared& sh, const fs::path& path) {
  auto inside = path_within_root(sh, path);
  if (!inside) return std::unexpected(inside.error());
  if (!*inside) return false;
  // The blob's own file, as fetch would read it: a link planted at its name answers false.
  std::error_code ec;
  return fs::is_regular_file(fs::symlink_status(path, ec));
}

BlobResult<BlobStat> stat_work(const fs::path& path, const std::string& uri_for_error,
                               std::uint64_t ref_size) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    if (is_missing(errno)) return std::unexpected(BlobError::not_found(uri_for_error));
    return std::unexpected(os_error("stat", path, errno));
  }
  BlobStat out;
  out.size = std::max(static_cast<std::uint64_t>(st.st_size), ref_size);
  if (st.st_mtim.tv_sec >= 0) {
    out.modified_ms = static_cast<std::uint64_t>(st.st_mtim.tv_sec) * 1000 +
                      static_cast<std::uint64_t>(st.st_mtim.tv_nsec) / 1000000;
  }
  return out;
}

BlobResult<void> remove_work(const fs::path& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT)
    return std::unexpected(os_error("remove", path, errno));
  return {};
}

template <class T>
using BlockingWork = std::move_only_function<BlobResult<T>(Shared&)>;

// Runs `work` on the blocking pool under one of the adapter's permits. Everything `work` touches
// is owned by it, so a caller that stops waiting leaves nothing dangling. The work is taken as one
// function type per result, so the operations of one result share one copy of this wait.
template <class T>
rt::awaitable<BlobResult<T>> run_blocking(std::shared_ptr<Shared> sh, BlockingWork<T> work) {
  rt::SemaphorePermit permit = co_await sh->permits.acquire();
  auto handle = rt::Runtime::current();
  if (!handle) co_return std::unexpected(backend_error("fs adapter: no runtime to run file work on"));
  auto job = handle->spawn_blocking(
      [sh, permit = std::move(permit), work = std::move(work)]() mutable -> BlobResult<T> {
        const rt::SemaphorePermit held = std::move(permit);  // returned when the work ends
        return work(*sh);
      });
  auto result = co_await job.result();
  if (!result)
    co_return std::unexpected(backend_error(fmt::format("join error: {}", result.error().message())));
  co_return std::move(*result);
}

// An operation answered before any file work starts (a refused reference, an empty range).
template <class T>
rt::awaitable<BlobResult<T>> settled(BlobResult<T> result) {
  co_return result;
}

// Values handed to a coroutine are named first: g++ 12 may destroy a temporary passed straight
// into a coroutine call twice.
template <class T>
rt::awaitable<BlobResult<T>> refused(std::string text) {
  BlobResult<T> result = std::unexpected(backend_error(std::move(text)));
  return settled(std::move(result));
}

// A stream's queue ends cleanly only when its reader got every item into it; a reader cut off
// (its adapter dropped, its job dropped by a stopping runtime) ends the stream with an error.
class ChannelStream final : public BlobStream {
 public:
  ChannelStream(rt::Receiver<BlobResult<Bytes>> rx, std::shared_ptr<std::atomic<bool>> complete)
      : rx_(std::move(rx)), complete_(std::move(complete)) {}
  rt::awaitable<std::optional<BlobResult<Bytes>>> next() override {
    if (cut_) co_return std::nullopt;
    auto item = co_await rx_.recv();
    if (item || complete_->load(std::memory_order_acquire)) co_return item;
    cut_ = true;
    co_return BlobResult<Bytes>(std::unexpected(backend_error(kStreamCut)));
  }

 private:
  static constexpr const char* kStreamCut = "fs adapter: stream cut off before its end (adapter or runtime gone)";
  rt::Receiver<BlobResult<Bytes>> rx_;
  std::shared_ptr<std::atomic<bool>> complete_;
  bool cut_ = false;
};

// True when every item the reader had got into the queue.
bool stream_reader(Shared& sh, const fs::path& path, const Hash32& hash,
                   const std::string& uri_for_error, const rt::Sender<BlobResult<Bytes>>& tx) {
  auto inside = path_within_root(sh, path);
  if (!inside) {
    return tx.blocking_send(std::unexpected(inside.error())).has_value();
  }
  if (!*inside) {
    return tx.blocking_send(std::unexpected(BlobError::not_found(uri_for_error))).has_value();
  }
  auto file = core::open_regular_file(path, kBlobFile);
  if (!file) {
    return tx.blocking_send(std::unexpected(read_error(file.error(), uri_for_error))).has_value();
  }
  const Fd& fd = file->fd;
  // The pieces go out as they are read; a file whose bytes do not hash to the blob's name ends
  // the stream with HashMismatch in place of a clean end.
  crypto::Blake3Hasher hasher;
  // A send that finds the stream dropped ends the reader.
  auto read = read_pieces(fd, path, [&](ByteView piece) {
    hasher.update(piece);
    return tx.blocking_send(Bytes(piece.begin(), piece.end())).has_value();
  });
  if (!read) return tx.blocking_send(std::unexpected(read.error())).has_value();
  if (!*read) return false;
  if (const Hash32 got = hasher.finalize(); got != hash) {
    return tx.blocking_send(std::unexpected(BlobError::hash_mismatch(hash, got))).has_value();
  }
  return true;
}

}  // namespace

FileSystemAdapter::FileSystemAdapter(std::string id, fs::path root)
    : id_(std::move(id)), root_(std::move(root)), shared_(std::make_shared<Shared>(root_)) {}

FileSystemAdapter::~FileSystemAdapter() {
  std::unordered_map<std::uint64_t, rt::Sender<BlobResult<Bytes>>> lines;
  rt::TaskGroup* readers = nullptr;
  {
    std::lock_guard lock(shared_->readers_mutex);
    if (!shared_->readers) return;
    readers = &*shared_->readers;
    readers->stop();
    lines.swap(shared_->lines);
  }
  // Readers waiting for room see their queue closed and end; the queued ones are dropped. They
  // run on blocking threads only, so waiting here holds up no runtime worker they need.
  for (const auto& [line, tx] : lines) tx.close();
  lines.clear();
  readers->cancel();
  (void)readers->join_blocking(kReadersJoinBound);
}

std::size_t FileSystemAdapter::available_permits() const {
  return shared_->permits.available_permits();
}

fs::path FileSystemAdapter::path_for(const fs::path& root, const Hash32& hash) {
  const std::string h = hex32(hash);
  return root / h.substr(0, 2) / h;
}

std::string FileSystemAdapter::sanitize_uri_for_error(std::string_view uri) {
  constexpr std::size_t kMax = 256;
  // Longest prefix of at most kMax bytes that ends on a character boundary.
  std::size_t keep = uri.size();
  const bool cut = keep > kMax;
  if (cut) {
    keep = kMax;
    while (keep > 0 && (static_cast<unsigned char>(uri[keep]) & 0xC0) == 0x80) --keep;
  }
  std::string out;
  out.reserve(keep + 8);
  for (std::size_t i = 0; i < keep;) {
    const auto b = static_cast<unsigned char>(uri[i]);
    if (b < 0x20 || b == 0x7F) {
      out += fmt::format("\\x{:02X}", b);
      ++i;
    } else if (b == 0xC2 && i + 1 < keep && static_cast<unsigned char>(uri[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(uri[i + 1]) <= 0x9F) {
      // U+0080 to U+009F, the second block of control characters.
      out += fmt::format("\\x{:02X}", static_cast<unsigned char>(uri[i + 1]));
      i += 2;
    } else {
      out += uri[i];
      ++i;
    }
  }
  if (cut) out += "\u2026";
  return out;
}

rt::awaitable<BlobResult<void>> FileSystemAdapter::store(const BlobRef& ref, ByteView content) {
  const auto* s = ref.as_small();
  if (s == nullptr) return refused<void>(kSmallOnly);
  // The blocking work owns a copy: it must not read the caller's buffer after the caller has
  // stopped waiting (a cancelled caller returns while the work may still run).
  BlockingWork<void> work = [path = path_for(root_, s->hash), hash = s->hash,
                             data = Bytes(content.begin(), content.end())](Shared& sh) {
    return store_work(sh, path, hash, data);
  };
  return run_blocking<void>(shared_, std::move(work));
}

rt::awaitable<BlobResult<Bytes>> FileSystemAdapter::fetch(const BlobRef& ref) {
  const auto* s = ref.as_small();
  if (s == nullptr) return refused<Bytes>(kSmallOnly);
  BlockingWork<Bytes> work = [path = path_for(root_, s->hash), hash = s->hash, size = s->size,
                              uri = sanitize_uri_for_error(s->uri)](Shared& sh) {
    return fetch_work(sh, path, hash, size, uri);
  };
  return run_blocking<Bytes>(shared_, std::move(work));
}

rt::awaitable<BlobResult<Bytes>> FileSystemAdapter::fetch_range(const BlobRef& ref,
                                                                std::uint64_t start,
                                                                std::uint64_t end) {
  if (end < start) {
    return refused<Bytes>(fmt::format("range.start ({}) > range.end ({})", start, end));
  }
  if (end == start) {
    BlobResult<Bytes> empty = Bytes{};
    return settled(std::move(empty));
  }
  const auto* s = ref.as_small();
  if (s == nullptr) return refused<Bytes>(kSmallOnly);
  BlockingWork<Bytes> work = [path = path_for(root_, s->hash), uri = sanitize_uri_for_error(s->uri), start,
                              end](Shared& sh) { return fetch_range_work(sh, path, uri, start, end); };
  return run_blocking<Bytes>(shared_, std::move(work));
}

rt::awaitable<BlobResult<bool>> FileSystemAdapter::exists(const BlobRef& ref) {
  const auto* s = ref.as_small();
  if (s == nullptr) return refused<bool>(kSmallOnly);
  BlockingWork<bool> work = [path = path_for(root_, s->hash)](Shared& sh) { return exists_work(sh, path); };
  return run_blocking<bool>(shared_, std::move(work));
}

rt::awaitable<BlobResult<BlobStat>> FileSystemAdapter::stat(const BlobRef& ref) {
  const auto* s = ref.as_small();
  if (s == nullptr) return refused<BlobStat>(kSmallOnly);
  BlockingWork<BlobStat> work = [path = path_for(root_, s->hash), uri = sanitize_uri_for_error(s->uri),
                                 size = s->size](Shared&) { return stat_work(path, uri, size); };
  return run_blocking<BlobStat>(shared_, std::move(work));
}

rt::awaitable<BlobResult<void>> FileSystemAdapter::remove(const BlobRef& ref) {
  const auto* s = ref.as_small();
  if (s == nullptr) return refused<void>(kSmallOnly);
  BlockingWork<void> work = [path = path_for(root_, s->hash)](Shared&) { return remove_work(path); };
  return run_blocking<void>(shared_, std::move(work));
}

rt::awaitable<BlobResult<BlobStreamPtr>> FileSystemAdapter::fetch_stream(const BlobRef& ref) {
  const auto* s = ref.as_small();
  if (s == nullptr) co_return std::unexpected(backend_error(kSmallOnly));
  const fs::path path = path_for(root_, s->hash);
  std::string uri = sanitize_uri_for_error(s->uri);
  rt::SemaphorePermit permit = co_await shared_->permits.acquire();
  auto handle = rt::Runtime::current();
  if (!handle) co_return std::unexpected(backend_error("fs adapter: no runtime to run file work on"));
  auto [tx, rx] = rt::channel<BlobResult<Bytes>>(kStreamQueueItems);
  auto complete = std::make_shared<std::atomic<bool>>(false);
  // The reader ends by itself at the end of the file, once the stream is dropped, or when the
  // adapter goes (it closes the reader's queue).
  std::optional<rt::TaskGroupRef> readers;
  std::uint64_t line = 0;
  {
    std::lock_guard lock(shared_->readers_mutex);
    if (!shared_->readers) shared_->readers.emplace(*handle);
    readers = shared_->readers->ref_on(*handle);
    line = shared_->next_reader++;
    shared_->lines.emplace(line, tx);
  }
  // The reader's sender leaves `lines` with the job, run or dropped unrun (refused by a stopped
  // group or a stopping runtime); a job dropped unrun leaves `complete` false, and the stream
  // ends with an error. Spawned without the lock: a refused job is dropped right here.
  struct Line {
    std::shared_ptr<Shared> sh;
    std::uint64_t id;
    Line(std::shared_ptr<Shared> s, std::uint64_t i) : sh(std::move(s)), id(i) {}
    Line(Line&& o) noexcept : sh(std::move(o.sh)), id(o.id) {}
    ~Line() {
      if (!sh) return;
      std::lock_guard lock(sh->readers_mutex);
      sh->lines.erase(id);
    }
  };
  readers->spawn_blocking([at = Line(shared_, line), path, hash = s->hash, uri = std::move(uri), tx = std::move(tx),
                           permit = std::move(permit), complete]() mutable {
    const rt::SemaphorePermit held = std::move(permit);
    const auto sender = std::move(tx);  // the stream ends when the reader does
    complete->store(stream_reader(*at.sh, path, hash, uri, sender), std::memory_order_release);
  });
  co_return std::make_unique<ChannelStream>(std::move(rx), std::move(complete));
}

}  // namespace vyx::blob
