#include "sdk/locked_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <fmt/format.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "core/bytes.h"
#include "core/file_lock.h"

namespace vyx::sdk {

namespace fs = std::filesystem;

std::string os_text(int err) { return std::strerror(err); }

std::string file_error_text(const core::FileError& e) {
  return e.sys_errno != 0 ? os_text(e.sys_errno) : core::message(e);
}

namespace {

core::ReadOptions store_read_options() {
  core::ReadOptions options;
  options.no_follow = true;
  options.require_owner_write_only = true;
  return options;
}

}  // namespace

std::expected<std::optional<Bytes>, StoreReadError> read_store_file(const fs::path& path) {
  auto bytes = core::read_file(path, store_read_options());
  if (bytes) return std::optional<Bytes>(std::move(*bytes));
  const core::FileError& e = bytes.error();
  if (auto problem = core::untrusted_problem(e)) return std::unexpected(StoreReadError{true, std::move(*problem)});
  if (e.code == core::FileErrc::kNotFound) return std::optional<Bytes>{};
  return std::unexpected(StoreReadError{false, file_error_text(e)});
}

bool store_file_holds(const fs::path& path, std::string_view text) {
  const core::ReadOptions options = store_read_options();
  if (text.size() > options.max_size) return false;
  auto opened = core::open_regular_file(path, options);
  if (!opened || opened->size != text.size()) return false;
  thread_local std::array<char, 64 * 1024> piece;
  std::size_t at = 0;
  for (;;) {
    const ssize_t n = ::read(opened->fd.get(), piece.data(), piece.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return at == text.size();
    const auto got = static_cast<std::size_t>(n);
    if (got > text.size() - at || std::memcmp(piece.data(), text.data() + at, got) != 0) return false;
    at += got;
  }
}

namespace {

// The one thread that waits in flock for a lock file, shared by the callers that wait for that
// lock with a bound. It hands the lock to a caller still waiting, or lets it go when none is
// (every caller's time ran out): a holder that never lets go leaves one such thread per lock.
struct LockWaiter {
  std::mutex mu;
  std::condition_variable cv;
  std::size_t waiting = 0;
  bool done = false;
  int error = 0;
  std::optional<core::Fd> got;

  // The waiter of `lock_path`, counted as waited for; started on `fd` (which it then takes) when
  // there is none.
  static std::shared_ptr<LockWaiter> join(const fs::path& lock_path, std::optional<core::Fd>& fd) {
    static std::mutex registry_mu;
    static std::map<std::string, std::shared_ptr<LockWaiter>> registry;
    std::lock_guard reg(registry_mu);
    auto& slot = registry[lock_path.string()];
    if (!slot) {
      slot = std::make_shared<LockWaiter>();
      std::thread([waiter = slot, key = lock_path.string(), owned = std::move(*fd)]() mutable {
        int err = 0;
        while (::flock(owned.get(), LOCK_EX) != 0) {
          if (errno != EINTR) {
            err = errno;
            break;
          }
        }
        {
          std::lock_guard g(registry_mu);
          registry.erase(key);
        }
        std::lock_guard g(waiter->mu);
        waiter->done = true;
        waiter->error = err;
        // Closing the descriptor lets the lock go.
        if (err == 0 && waiter->waiting > 0) waiter->got.emplace(std::move(owned));
        waiter->cv.notify_all();
      }).detach();
      fd.reset();
    }
    std::lock_guard g(slot->mu);
    ++slot->waiting;
    return slot;
  }
};

}  // namespace

std::expected<SidecarLock, std::string> SidecarLock::acquire(const fs::path& store,
                                                          std::optional<std::chrono::milliseconds> wait) {
  auto named = core::lock_path_for(store);
  if (!named) return std::unexpected(core::message(named.error()));
  const fs::path lock_path = std::move(*named);
  // Never through a link, and refused at once unless it is a regular file: a FIFO planted
  // there would otherwise hang the open, and with it every change of the store.
  auto open_lock = [&lock_path] { return core::open_lock_file(lock_path, core::kOwnerOnlyFileMode, true); };
  // The folder is there nearly always: it is made (and the open tried again) only when the
  // first open fails, so that a failure reports what it did before.
  auto held = open_lock();
  if (!held) {
    if (const fs::path dir = store.parent_path(); !dir.empty()) {
      if (auto made = core::create_dirs(dir); !made) return std::unexpected(file_error_text(made.error()));
    }
    held = open_lock();
  }
  if (!held) return std::unexpected(file_error_text(held.error()));
  if (!wait) {
    // A blocking lock: the kernel wakes us when the holder lets go.
    while (::flock(held->get(), LOCK_EX) != 0) {
      if (errno != EINTR) return std::unexpected(os_text(errno));
    }
    return SidecarLock(std::move(*held));
  }
  if (::flock(held->get(), LOCK_EX | LOCK_NB) == 0) return SidecarLock(std::move(*held));
  if (errno != EWOULDBLOCK && errno != EINTR) return std::unexpected(os_text(errno));
  // A bounded wait: a thread of the lock's blocks in flock, the kernel waking it when the holder
  // lets go, and the callers wait for it until their time is up.
  const auto until = std::chrono::steady_clock::now() + *wait;
  std::optional<core::Fd> mine(std::move(*held));
  for (;;) {
    if (!mine) {
      auto again = open_lock();
      if (!again) return std::unexpected(file_error_text(again.error()));
      mine.emplace(std::move(*again));
    }
    std::shared_ptr<LockWaiter> waiter = LockWaiter::join(lock_path, mine);
    std::unique_lock lk(waiter->mu);
    const bool done = waiter->cv.wait_until(lk, until, [&] { return waiter->done; });
    --waiter->waiting;
    if (!done) {
      return std::unexpected(fmt::format("{} was held by another process for {} ms", lock_path.string(), wait->count()));
    }
    if (waiter->error != 0) return std::unexpected(os_text(waiter->error));
    if (waiter->got) return SidecarLock(std::move(*std::exchange(waiter->got, std::nullopt)));
    // Another caller took that one: wait on a new one.
  }
}

std::expected<void, std::string> replace_store_file(const fs::path& path, std::string_view text) {
  // The next read would refuse a larger file, and with it everything the store held.
  if (const std::uint64_t limit = store_read_options().max_size; text.size() > limit) return std::unexpected(core::saving_too_large(path, limit));
  fs::path temp = path;
  temp.replace_extension("tmp." + std::to_string(::getpid()));
  // Those of saves killed in processes that are gone, once per process.
  core::remove_files_of_gone_processes_once(fs::path(path).replace_extension("tmp."));
  ::unlink(temp.c_str());
  const ByteView bytes = as_bytes(text);
  if (auto w = core::write_new_file(temp, bytes, core::kOwnerOnlyFileMode, core::CreateMode::kExclusive); !w) {
    return std::unexpected(file_error_text(w.error()));
  }
  // The directory's flush is best effort here, as it always was for these stores: the new
  // content is in place, and only its survival of a power cut is in doubt.
  if (auto renamed = core::rename_durably(temp, path); !renamed && renamed.error().op == "rename") {
    ::unlink(temp.c_str());
    return std::unexpected(os_text(renamed.error().sys_errno));
  }
  return {};
}

namespace {

std::optional<StoreChangeCheck::Stamp> lstat_stamp(const fs::path& path, int& err) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    err = errno;
    return std::nullopt;
  }
  err = 0;
  auto ns = [](const timespec& t) { return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec; };
  return StoreChangeCheck::Stamp{st.st_dev, st.st_ino, st.st_size, st.st_mode, st.st_uid, ns(st.st_mtim), ns(st.st_ctim)};
}

}  // namespace

std::int64_t StoreChangeCheck::realtime_nanos() noexcept {
  timespec t{};
  ::clock_gettime(CLOCK_REALTIME, &t);
  return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

StoreChangeCheck::Probe StoreChangeCheck::probe(const fs::path& path) {
  Probe p;
  p.started_ns = now_();
  int err = 0;
  p.before = lstat_stamp(path, err);
  std::lock_guard lock(mu_);
  if (!p.before) {
    known_.reset();
    // Only a plain absence is an empty store without reading; any other failure is the
    // reader's to report.
    if (err == ENOENT) p.kind = Probe::Kind::Missing;
    return p;
  }
  if (known_ && *known_ == *p.before) {
    p.kind = Probe::Kind::Unchanged;
  } else {
    known_.reset();
  }
  return p;
}

void StoreChangeCheck::read_ok(const fs::path& path, const Probe& probe) {
  if (probe.kind != Probe::Kind::Read || !probe.before) return;
  if (probe.before->ctime_ns > probe.started_ns - kSettledAgeNanos) return;
  int err = 0;
  const auto after = lstat_stamp(path, err);
  if (!after || *after != *probe.before) return;
  std::lock_guard lock(mu_);
  known_ = *after;
}

}  // namespace vyx::sdk
