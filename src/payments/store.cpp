#include "payments/store.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <algorithm>
#include <atomic>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include <fmt/format.h>

#include "core/file_error.h"
#include "core/file_io.h"
#include "core/file_lock.h"
#include "core/rt/per_process.h"
#include "core/rt/runtime.h"
#include "core/rt/thread_role.h"
#include "core/rt/time.h"
#include "core/utf8.h"

namespace vyx::payments {

namespace fs = std::filesystem;

std::string display_path(const fs::path& path) {
  const std::string& raw = path.native();
  if (core::is_valid_utf8(raw)) return raw;
  std::string out;
  for (std::size_t i = 0; i < raw.size();) {
    // The longest valid sequence at i, else one replacement character for the byte.
    std::size_t len = 1;
    const auto c = static_cast<unsigned char>(raw[i]);
    if (c >= 0xF0) len = 4; else if (c >= 0xE0) len = 3; else if (c >= 0xC0) len = 2;
    if (i + len <= raw.size() && core::is_valid_utf8(std::string_view(raw).substr(i, len))) {
      out.append(raw, i, len);
      i += len;
    } else {
      out += "\xEF\xBF\xBD";
      ++i;
    }
  }
  return out;
}

StoreError StoreError::io(const fs::path& path, std::string_view detail) {
  return {Kind::Io, display_path(path), std::string(detail)};
}

StoreError StoreError::corrupt(const fs::path& path, std::string_view detail) {
  return {Kind::Corrupt, display_path(path), std::string(detail)};
}

std::string StoreError::message() const {
  if (kind == Kind::Corrupt) return fmt::format("payment store at {} is corrupt: {}", path, detail);
  return fmt::format("payment store I/O error at {}: {}", path, detail);
}

namespace store {

namespace {

std::string os_text(int err) { return std::strerror(err); }

// Runs `fn` on the current runtime's blocking pool when called from a worker; a thread that
// may block (outside a runtime, a pool thread, one that drives its own task) runs it itself.
template <class F>
rt::awaitable<std::expected<std::invoke_result_t<F&>, std::string>> on_blocking(F fn) {
  auto runtime = rt::Runtime::current();
  if (!runtime || !rt::on_worker_thread()) co_return fn();
  auto job = runtime->spawn_blocking(std::move(fn));
  auto r = co_await job.result();
  if (!r) co_return std::unexpected(std::string(r.error().message()));
  co_return std::move(*r);
}

int create_dirs_for(const fs::path& file) {
  const fs::path parent = file.parent_path();
  if (parent.empty()) return 0;
  std::error_code ec;
  fs::create_directories(parent, ec);
  return ec ? ec.value() : 0;
}

// The saves of this process to one temporary path, one at a time.
class TempPathLocks {
 public:
  std::shared_ptr<std::mutex> get(const std::string& path) {
    std::lock_guard lock(mu_);
    auto& slot = locks_[path];
    auto m = slot.lock();
    if (!m) {
      m = std::make_shared<std::mutex>();
      slot = m;
    }
    if (locks_.size() > 64) std::erase_if(locks_, [](const auto& e) { return e.second.expired(); });
    return m;
  }

 private:
  std::mutex mu_;
  std::map<std::string, std::weak_ptr<std::mutex>> locks_;
};

TempPathLocks& temp_path_locks() {
  static TempPathLocks locks;
  return locks;
}

// A store decides what this user's processes may do (spend limits, operator approvals, claimed
// quotes), so it is read only as a regular file of this user that nobody else may write,
// reached without a final symbolic link; other readers are allowed. Every save leaves mode 0600.
core::ReadOptions store_read_options(std::uint64_t max_bytes) {
  core::ReadOptions options;
  options.no_follow = true;
  options.require_owner_write_only = true;
  options.max_size = max_bytes;
  return options;
}

std::string read_failure_text(const core::FileError& e) {
  if (auto problem = core::untrusted_problem(e)) {
    return "not trusted: " + *problem + "; a payment store must be a regular file of this user that nobody else may write";
  }
  return e.sys_errno != 0 ? os_text(e.sys_errno) : core::message(e);
}

// The whole file, nothing when it does not exist, or why it cannot be read. Opened without
// blocking and refused unless it is a regular file, so that a FIFO at the path fails at once
// instead of hanging the reader; one larger than `max_bytes` is refused unread.
std::expected<std::optional<Bytes>, std::string> read_whole(const fs::path& store_path, std::uint64_t max_bytes) {
  auto bytes = core::read_file(store_path, store_read_options(max_bytes));
  if (bytes) return std::optional<Bytes>(std::move(*bytes));
  const core::FileError& e = bytes.error();
  if (e.code == core::FileErrc::kNotFound) return std::optional<Bytes>{};
  return std::unexpected(read_failure_text(e));
}

// The lock file opened for writing (created when absent, its directories too), or the error.
// Never through a symbolic link: opening one planted at the name would create the file it names,
// wherever that is, and take the mode bits off an empty file of ours there. Anything other than a
// regular file is refused at once.
std::expected<int, std::string> open_lock_file(const fs::path& lp) {
  if (int e = create_dirs_for(lp)) return std::unexpected(os_text(e));
  auto fd = core::open_lock_file(lp, core::kOwnerOnlyFileMode, true);
  if (!fd) {
    const core::FileError& e = fd.error();
    if (e.code == core::FileErrc::kSymlinkRefused) return std::unexpected(core::message(e));
    return std::unexpected(e.sys_errno != 0 ? os_text(e.sys_errno) : core::message(e));
  }
  return fd->release();
}

// Unnamed files beside the stores stay unused in this process once one could not be made or
// named (a file system without them, no /proc to name them through).
std::atomic<bool> unnamed_files_unusable{false};

// An unnamed owner-only file for writing in the directory of `tmp`, or -1.
int open_unnamed_beside(const fs::path& tmp) {
  if (unnamed_files_unusable.load(std::memory_order_relaxed)) return -1;
  const fs::path parent = tmp.parent_path();
  const char* dir = parent.empty() ? "." : parent.c_str();
  int fd;
  do {
    fd = ::open(dir, O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
  } while (fd < 0 && errno == EINTR);
  // Not supported here: EOPNOTSUPP, or EISDIR from a kernel that does not know the flag. Any
  // other failure is left to the named file to report.
  if (fd < 0 && (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL)) {
    unnamed_files_unusable.store(true, std::memory_order_relaxed);
  }
  return fd;
}

// Gives the unnamed file `fd` the name `tmp`, replacing a leftover there; false when it cannot
// be named, and then the caller names a file of its own.
bool link_unnamed(int fd, const fs::path& tmp) {
  const std::string self = fmt::format("/proc/self/fd/{}", fd);
  auto link = [&] { return ::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, tmp.c_str(), AT_SYMLINK_FOLLOW) == 0; };
  if (link()) return true;
  if (errno == EEXIST) {
    (void)::unlink(tmp.c_str());  // a leftover of a save that did not finish
    if (link()) return true;
  }
  if (errno == ENOENT || errno == EPERM || errno == EACCES || errno == EXDEV || errno == EINVAL) {
    unnamed_files_unusable.store(true, std::memory_order_relaxed);
  }
  return false;
}

}  // namespace

// errno of the failed write, kZeroWrite for a write that accepted nothing, 0 when all went.
int write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) return kZeroWrite;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

std::string write_error_text(int e) { return e == kZeroWrite ? "failed to write whole buffer" : std::strerror(e); }

// The store's lock file, or the error of a path that names no file (refused before anything
// is made for it).
StoreResult<fs::path> lock_path(const fs::path& store_path) {
  auto lp = core::lock_path_for(store_path);
  if (!lp) return std::unexpected(StoreError::io(store_path, core::message(lp.error())));
  return std::move(*lp);
}

fs::path temp_path(const fs::path& store_path) {
  fs::path p = store_path;
  p.replace_extension(fmt::format("tmp.{}", ::getpid()));
  return p;
}

LockGuard& LockGuard::operator=(LockGuard&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(o.fd_, -1);
  }
  return *this;
}

LockGuard::~LockGuard() {
  if (fd_ >= 0) ::close(fd_);
}

rt::awaitable<StoreResult<LockGuard>> LockGuard::acquire(fs::path store_path) {
  auto named = lock_path(store_path);
  if (!named) co_return std::unexpected(std::move(named.error()));
  const fs::path lp = std::move(*named);
  // Named, not a temporary of the co_await expression (g++ 12 destroys those twice).
  auto opened_work = [lp]() { return open_lock_file(lp); };
  auto opened = co_await on_blocking(std::move(opened_work));
  if (!opened) co_return std::unexpected(StoreError::io(lp, opened.error()));
  if (!*opened) co_return std::unexpected(StoreError::io(lp, opened->error()));
  LockGuard guard(**opened);
  if (auto held = co_await guard.wait_for_lock(lp); !held) co_return std::unexpected(std::move(held.error()));
  co_return std::move(guard);
}

// Tries the lock until it is taken, pausing on timers (1 ms doubling to 50 ms) while another
// holder has it.
rt::awaitable<StoreResult<void>> LockGuard::wait_for_lock(const fs::path& lp) {
  auto pause = std::chrono::milliseconds(1);
  for (;;) {
    if (::flock(fd_, LOCK_EX | LOCK_NB) == 0) co_return StoreResult<void>{};
    if (errno != EWOULDBLOCK) co_return std::unexpected(StoreError::io(lp, os_text(errno)));
    co_await rt::sleep(pause);
    pause = std::min(pause * 2, std::chrono::milliseconds(50));
  }
}

StoreResult<std::optional<core::OpenFile>> open_for_reading(const fs::path& store_path, std::uint64_t max_bytes) {
  auto opened = core::open_regular_file(store_path, store_read_options(max_bytes));
  if (opened) return std::optional<core::OpenFile>(std::move(*opened));
  const core::FileError& e = opened.error();
  if (e.code == core::FileErrc::kNotFound) return std::optional<core::OpenFile>{};
  StoreError refused = StoreError::io(store_path, read_failure_text(e));
  if (struct stat st{}; e.code == core::FileErrc::kTooLarge && ::lstat(store_path.c_str(), &st) == 0) {
    refused.oversize = static_cast<std::uint64_t>(st.st_size);
  }
  return std::unexpected(std::move(refused));
}

rt::awaitable<StoreResult<std::optional<Bytes>>> load_bytes(fs::path store_path, std::uint64_t max_bytes) {
  // Named, not a temporary of the co_await expression (g++ 12 destroys those twice).
  auto read_work = [store_path, max_bytes]() { return read_whole(store_path, max_bytes); };
  auto read = co_await on_blocking(std::move(read_work));
  if (!read) co_return std::unexpected(StoreError::io(store_path, read.error()));
  if (!*read) co_return std::unexpected(StoreError::io(store_path, read->error()));
  co_return std::move(**read);
}

namespace detail {

class LockAccess {
 public:
  static LockGuard adopt(int fd) { return LockGuard(fd); }
  static rt::awaitable<StoreResult<void>> wait(LockGuard& g, const fs::path& lp) { return g.wait_for_lock(lp); }
};

std::shared_ptr<KeptBase> kept_slot(const std::string& key, std::shared_ptr<KeptBase> (*make)()) {
  // One set of slots for each process (never destroyed, as the queues): a child that fork()
  // made starts with none, as a lock a parent thread held at the fork would stay held there.
  struct Slots {
    std::mutex mu;
    std::map<std::string, std::shared_ptr<KeptBase>> by_key;
  };
  static rt::PerProcess<Slots> per_process;
  Slots& slots = per_process.get();
  std::lock_guard lock(slots.mu);
  auto it = slots.by_key.find(key);
  if (it != slots.by_key.end()) return it->second;
  // A process that goes through many stores keeps the last few; one in use stays.
  if (slots.by_key.size() >= 16) std::erase_if(slots.by_key, [](const auto& e) { return e.second.use_count() == 1; });
  return slots.by_key.emplace(key, make()).first->second;
}

StoreResult<bool> read_into(const fs::path& store_path, std::string& buffer, std::uint64_t max_bytes) {
  buffer.clear();
  auto opened = open_for_reading(store_path, max_bytes);
  if (!opened) return std::unexpected(std::move(opened.error()));
  if (!*opened) return false;
  // The size is a hint: read to the end, growing the buffer while it fills up, never past one
  // byte over the limit (a file that grows while it is read). Growing never writes the new room
  // first, and a buffer as large as the last file needs no allocation.
  const int fd = (*opened)->fd.get();
  const std::uint64_t cap = max_bytes == UINT64_MAX ? UINT64_MAX : max_bytes + 1;
  std::size_t used = 0;
  int failed = 0;
  for (bool full = true; full && failed == 0 && used < cap;) {
    const std::size_t wanted = used == 0 ? static_cast<std::size_t>((*opened)->size) + 1 : std::max<std::size_t>(used / 2, 16384);
    const auto room = static_cast<std::size_t>(std::min<std::uint64_t>(wanted, cap - used));
    // With room to grow: a file that gains a little at every save finds the buffer large enough.
    if (used + room > buffer.capacity()) buffer.reserve(used + room + (used + room) / 4);
    buffer.resize_and_overwrite(used + room, [&](char* p, std::size_t n) {
      while (used < n) {
        const ssize_t got = ::read(fd, p + used, n - used);
        if (got < 0) {
          if (errno == EINTR) continue;
          failed = errno;
          break;
        }
        if (got == 0) break;
        used += static_cast<std::size_t>(got);
      }
      full = used == n;
      return used;
    });
  }
  if (failed != 0) {
    buffer.clear();
    return std::unexpected(StoreError::io(store_path, os_text(failed)));
  }
  if (used > max_bytes) {
    buffer.clear();
    StoreError refused = StoreError::io(
        store_path, core::message(core::FileError{core::FileErrc::kTooLarge, store_path.string(), {}, 0, max_bytes}));
    refused.oversize = used;  // at least: the file grew while it was read
    return std::unexpected(std::move(refused));
  }
  return true;
}

StoreResult<bool> file_holds(const fs::path& store_path, std::string_view text, std::string& scratch,
                             std::uint64_t max_bytes) {
  auto opened = open_for_reading(store_path, max_bytes);
  if (!opened) return std::unexpected(std::move(opened.error()));
  if (!*opened) return false;
  if ((*opened)->size != text.size()) return false;
  constexpr std::size_t kPiece = 64 * 1024;
  const int fd = (*opened)->fd.get();
  std::size_t at = 0;
  bool same = true;
  int failed = 0;
  scratch.resize_and_overwrite(kPiece, [&](char* p, std::size_t n) {
    for (;;) {
      const ssize_t got = ::read(fd, p, n);
      if (got < 0) {
        if (errno == EINTR) continue;
        failed = errno;
        break;
      }
      if (got == 0) break;
      const auto piece = static_cast<std::size_t>(got);
      if (piece > text.size() - at || std::memcmp(p, text.data() + at, piece) != 0) {
        same = false;
        break;
      }
      at += piece;
    }
    return std::size_t{0};
  });
  if (failed != 0) return std::unexpected(StoreError::io(store_path, os_text(failed)));
  return same && at == text.size();
}

StoreResult<void> save_now(const fs::path& store_path, const std::string& text, core::Fd* replaced) {
  if (int e = create_dirs_for(store_path)) return std::unexpected(StoreError::io(store_path, os_text(e)));
  const fs::path tmp = temp_path(store_path);
  auto serial = temp_path_locks().get(tmp.native());
  std::lock_guard held(*serial);
  // A save killed before its rename left its temporary file: once per process, those of
  // processes that are gone are removed (a state's copy may be hundreds of megabytes).
  core::remove_files_of_gone_processes_once(fs::path(store_path).replace_extension("tmp."));
  // The content is written and flushed in a file without a name first, and given the temporary
  // name only once it is on the disk: the flush then carries no directory entry, which on ext4
  // is a fifth of its time (0.08 ms of 0.44 for 300 KB), and a save killed before the link
  // leaves nothing behind. Where unnamed files are not to be had, the temporary file is named
  // from the start.
  auto write_and_flush = [&](int fd) {
    int err = write_all(fd, text);
    if (err == 0 && ::fsync(fd) != 0) err = errno;
    return err;
  };
  int e = 0;
  core::Fd file(open_unnamed_beside(tmp));
  if (file.ok()) {
    if ((e = write_and_flush(file.get())) != 0) return std::unexpected(StoreError::io(tmp, write_error_text(e)));
    if (!link_unnamed(file.get(), tmp)) file = core::Fd(-1);
  }
  if (!file.ok()) {
    auto create = [&] {
      int fd;
      do {
        fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
      } while (fd < 0 && errno == EINTR);
      return fd;
    };
    file = core::Fd(create());
    if (!file.ok() && errno == EEXIST) {
      (void)::unlink(tmp.c_str());  // a leftover of a save that did not finish
      file = core::Fd(create());
    }
    if (!file.ok()) {
      e = errno;
      (void)::unlink(tmp.c_str());
      return std::unexpected(StoreError::io(tmp, os_text(e)));
    }
    e = write_and_flush(file.get());
  }
  if (e == 0 && file.close() != 0) e = errno;
  if (e != 0) {
    (void)::unlink(tmp.c_str());
    return std::unexpected(StoreError::io(tmp, write_error_text(e)));
  }
  // Held open across the rename, the file it replaces is not freed by the rename itself: on
  // ext4 freeing the blocks of a file of some hundred kilobytes is most of the rename's time
  // (0.2 ms of 0.21). The caller closes it once its own callers have their answer.
  core::Fd old(-1);
  if (replaced) {
    int o;
    do {
      o = ::open(store_path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
    } while (o < 0 && errno == EINTR);
    old = core::Fd(o);  // none (-1) when there is no file yet: nothing to hold
  }
  // The directory is flushed too: until it is, a power loss can bring back the content this
  // save replaced, a claim or a bill the callers were told is stored.
  if (auto renamed = core::rename_durably(tmp, store_path); !renamed) {
    const core::FileError& failed = renamed.error();
    if (failed.op == "rename") {
      (void)::unlink(tmp.c_str());
      return std::unexpected(StoreError::io(store_path, os_text(failed.sys_errno)));
    }
    if (replaced) *replaced = std::move(old);
    const std::string why = "flushing its directory after the save: " + os_text(failed.sys_errno);
    return std::unexpected(StoreError::io(store_path, why));
  }
  if (replaced) *replaced = std::move(old);
  return {};
}

void close_later(core::Fd fd) {
  auto runtime = rt::Runtime::current();
  if (!runtime || runtime->is_shutting_down()) return;  // closed here, by `fd`
  auto held = std::make_shared<core::Fd>(std::move(fd));
  // Dropped, the handle lets the job run on; a job the runtime never runs closes it as it goes.
  (void)runtime->spawn_blocking([held] { (void)held->close(); });
}

namespace {

struct Queue {
  std::deque<std::shared_ptr<Pending>> waiting;
  bool leading = false;  // a caller or a running batch answers for the next batch
};

struct Queues {
  std::mutex mu;
  std::map<std::string, Queue> by_key;
};

// One for each process, never destroyed (callers may outlive static destruction): a child that
// fork() made waits in queues of its own, not behind the parent's callers and their lock.
Queues& queues() {
  static rt::PerProcess<Queues> per_process;
  return per_process.get();
}

// Requires `queues().mu`.
void pass_on_locked(Queues& all, std::map<std::string, Queue>::iterator it) {
  Queue& q = it->second;
  for (const auto& p : q.waiting) {
    std::lock_guard held(p->mu);
    if (p->state != Pending::State::Queued) continue;
    p->state = Pending::State::Leading;
    q.leading = true;
    p->wake.notify_one();
    return;
  }
  q.leading = false;
  if (q.waiting.empty()) all.by_key.erase(it);
}

}  // namespace

bool enqueue(const std::string& key, std::shared_ptr<Pending> p) {
  Queues& all = queues();
  std::lock_guard lock(all.mu);
  Queue& q = all.by_key[key];
  const bool lead = !q.leading;
  if (lead) {
    std::lock_guard held(p->mu);
    p->state = Pending::State::Leading;
    q.leading = true;
  }
  q.waiting.push_back(std::move(p));
  return lead;
}

std::vector<std::shared_ptr<Pending>> take_batch(const std::string& key) {
  Queues& all = queues();
  std::lock_guard lock(all.mu);
  std::vector<std::shared_ptr<Pending>> batch;
  auto it = all.by_key.find(key);
  if (it == all.by_key.end()) return batch;
  for (auto& p : it->second.waiting) {
    std::lock_guard held(p->mu);
    if (p->state != Pending::State::Queued && p->state != Pending::State::Leading) continue;
    p->state = Pending::State::Running;
    batch.push_back(std::move(p));
  }
  it->second.waiting.clear();
  return batch;
}

void pass_on(const std::string& key) {
  Queues& all = queues();
  std::lock_guard lock(all.mu);
  if (auto it = all.by_key.find(key); it != all.by_key.end()) pass_on_locked(all, it);
}

void leave(const std::string& key, const std::shared_ptr<Pending>& p) {
  Queues& all = queues();
  std::lock_guard lock(all.mu);
  Pending::State was;
  {
    std::lock_guard held(p->mu);
    was = p->state;
    if (was == Pending::State::Queued || was == Pending::State::Leading || was == Pending::State::Running) {
      p->state = Pending::State::Abandoned;
    }
  }
  auto it = all.by_key.find(key);
  if (it == all.by_key.end()) return;
  std::erase(it->second.waiting, p);
  if (was == Pending::State::Leading) pass_on_locked(all, it);
}

std::string describe(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& x) {
    return x.what();
  } catch (...) {
    return "an exception that is not a std::exception";
  }
}

rt::awaitable<bool> run_job(std::move_only_function<void()> job) {
  auto runtime = rt::Runtime::current();
  if (!runtime || !rt::on_worker_thread()) {
    job();
    co_return true;
  }
  auto handle = runtime->spawn_blocking(std::move(job));
  auto r = co_await handle.result();
  co_return r.has_value();
}

rt::awaitable<std::optional<StoreError>> wait_batched(fs::path path, std::string key, std::shared_ptr<Pending> p,
                                                      BatchRunner run) {
  // Refused before it joins a batch: a path that names no file has no lock to share.
  auto named = lock_path(path);
  if (!named) co_return std::move(named.error());
  const fs::path lp = std::move(*named);
  // A caller that goes away while its change waits takes it out (or has it skipped).
  struct Leave {
    const std::string& key;
    std::shared_ptr<Pending> p;
    ~Leave() {
      if (p) leave(key, p);
    }
  } on_unwind{key, p};
  if (!enqueue(key, p)) co_await p->wake.notified();
  for (;;) {
    Pending::State state;
    {
      std::lock_guard held(p->mu);
      state = p->state;
    }
    if (state == Pending::State::Done) break;
    if (state != Pending::State::Leading) {
      // Another batch has taken it, or will.
      co_await p->wake.notified();
      continue;
    }
    // This change leads the next batch; the lock wait may be abandoned, the batch is not. One
    // trip to the blocking pool opens the lock file, tries the lock and, when it is free, runs
    // the batch there and then; only a lock held elsewhere comes back here to wait on timers.
    struct Tried {
      std::optional<std::string> error;
      std::optional<LockGuard> busy;  // the lock file, its lock held elsewhere
      bool ran = false;
    };
    auto tried = std::make_shared<Tried>();
    auto first = [path, lp, key, run, tried]() {
      auto opened = open_lock_file(lp);
      if (!opened) {
        tried->error = std::move(opened.error());
        return;
      }
      LockGuard guard = LockAccess::adopt(*opened);
      if (::flock(*opened, LOCK_EX | LOCK_NB) != 0) {
        if (errno == EWOULDBLOCK) {
          tried->busy.emplace(std::move(guard));
        } else {
          tried->error = os_text(errno);
        }
        return;
      }
      tried->ran = true;
      run(path, key, std::move(guard));
    };
    const bool done = co_await run_job(std::move(first));
    if (tried->ran) continue;
    std::optional<StoreError> refused;
    if (!done) refused = StoreError::io(lp, "the store task did not run");
    if (tried->error) refused = StoreError::io(lp, *tried->error);
    if (!refused && tried->busy) {
      LockGuard guard = std::move(*tried->busy);
      if (auto held = co_await LockAccess::wait(guard, lp); !held) {
        refused = std::move(held.error());
      } else {
        auto job = [path, key, run, g = std::move(guard)]() mutable { run(path, key, std::move(g)); };
        if (!co_await run_job(std::move(job))) refused = StoreError::io(path, "the store task did not run");
        if (!refused) continue;
      }
    }
    if (!refused) refused = StoreError::io(lp, "the store task did not run");
    // Only this change sees the failure; the next one tries for itself.
    on_unwind.p.reset();
    leave(key, p);
    co_return std::move(*refused);
  }
  on_unwind.p.reset();
  if (p->thrown) std::rethrow_exception(p->thrown);
  co_return std::move(p->error);
}

}  // namespace detail

rt::awaitable<StoreResult<void>> save_bytes(fs::path store_path, std::string text) {
  // Named, not a temporary of the co_await expression (g++ 12 destroys those twice).
  auto saved_work = [store_path, text = std::move(text)]() -> StoreResult<void> { return detail::save_now(store_path, text); };
  auto saved = co_await on_blocking(std::move(saved_work));
  if (!saved) co_return std::unexpected(StoreError::io(temp_path(store_path), saved.error()));
  co_return std::move(*saved);
}

}  // namespace store

namespace file_mode {

namespace {

// Copies the content of `from` into `to` (both at offset 0, `to` empty and not in append mode)
// piece by piece, keeping holes as holes: only the data extents are read and written, and the
// size is set at the end. A sparse file of gigabytes copies in the time its data takes. 0 or
// the failing call's errno.
int copy_keeping_holes(int from, int to) {
  struct stat st{};
  if (::fstat(from, &st) != 0) return errno;
  const off_t size = st.st_size;
  std::vector<char> buf(64 << 10);
  for (off_t at = 0; at < size;) {
    off_t data = ::lseek(from, at, SEEK_DATA);
    if (data < 0) {
      if (errno == ENXIO) break;  // holes to the end
      if (errno != EINVAL) return errno;
      data = at;  // no hole search here: copy everything
    }
    off_t hole = ::lseek(from, data, SEEK_HOLE);
    if (hole < 0) hole = size;
    for (off_t pos = data; pos < hole;) {
      const auto want = static_cast<std::size_t>(std::min<off_t>(hole - pos, static_cast<off_t>(buf.size())));
      const ssize_t n = ::pread(from, buf.data(), want, pos);
      if (n < 0) {
        if (errno == EINTR) continue;
        return errno;
      }
      if (n == 0) {  // shrunk underneath
        hole = pos;
        break;
      }
      for (ssize_t done = 0; done < n;) {
        const ssize_t w = ::pwrite(to, buf.data() + done, static_cast<std::size_t>(n - done), pos + done);
        if (w < 0) {
          if (errno == EINTR) continue;
          return errno;
        }
        if (w == 0) return store::kZeroWrite;
        done += w;
      }
      pos += n;
    }
    at = hole;
  }
  int rc;
  do {
    rc = ::ftruncate(to, size);
  } while (rc != 0 && errno == EINTR);
  return rc == 0 ? 0 : errno;
}

}  // namespace

std::expected<core::Fd, int> migrate_to_a_fresh_owner_only_file(const fs::path& path, core::Fd old) {
  fs::path tmp = path;
  tmp.replace_extension(fmt::format("owner-only-migrate.{}", ::getpid()));
  (void)::unlink(tmp.c_str());
  int fd;
  do {
    fd = ::open(tmp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::unexpected(errno);
  core::Fd fresh(fd);
  auto fail = [&](int e) {
    (void)::unlink(tmp.c_str());
    return std::unexpected(e);
  };
  if (int e = copy_keeping_holes(old.get(), fresh.get())) return fail(e);
  (void)old.close();
  // Appends from here on: the copy wrote at offsets, which append mode would not.
  if (::fcntl(fresh.get(), F_SETFL, O_APPEND) != 0) return fail(errno);
  if (::fsync(fresh.get()) != 0) return fail(errno);
  if (auto renamed = core::rename_durably(tmp, path); !renamed) {
    if (renamed.error().op == "rename") return fail(renamed.error().sys_errno);
    return std::unexpected(renamed.error().sys_errno);
  }
  return fresh;
}

}  // namespace file_mode

}  // namespace vyx::payments
