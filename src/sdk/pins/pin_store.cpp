#include "sdk/pins/pin_store.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "core/file_io.h"
#include "core/file_lock.h"
#include "core/rt/block_on.h"
#include "core/rt/runtime.h"
#include "core/rt/time.h"
#include "core/utf8.h"
#include "sdk/store_dir.h"

namespace vyx::sdk::pins {

namespace fs = std::filesystem;

std::string PinStoreError::message() const {
  switch (code) {
    case PinStoreErrc::Io: return fmt::format("pin store I/O error at {}: {}", path, detail);
    case PinStoreErrc::Corrupt: return fmt::format("pin store at {} is corrupt: {}", path, detail);
    case PinStoreErrc::Untrusted: return fmt::format("pin store at {} is not trusted: {}", path, detail);
  }
  return fmt::format("pin store error at {}: {}", path, detail);
}

namespace {

PinStoreError io_error(const fs::path& path, std::string detail) {
  return {PinStoreErrc::Io, path.string(), std::move(detail)};
}

// The operating system's text for a failed call.
std::string os_text(int err) { return std::strerror(err); }

std::string file_error_text(const core::FileError& e) {
  return e.sys_errno != 0 ? os_text(e.sys_errno) : core::message(e);
}

// The fix that every refusal names.
std::string untrusted_reason(std::string problem) {
  return fmt::format("{}; the pin store must be a regular file owned by uid {} with mode 0600", problem, ::geteuid());
}

// The retry delays of a held lock: 1, 2, 4, ... ms, then 50 ms apart.
class Backoff {
 public:
  std::chrono::milliseconds next() noexcept {
    const auto d = delay_;
    delay_ = std::min(delay_ * 2, kMax);
    return d;
  }

 private:
  static constexpr std::chrono::milliseconds kMax{50};
  std::chrono::milliseconds delay_{1};
};

PinResult<fs::path> lock_path_of(const fs::path& pin_file) {
  auto lp = core::lock_path_for(pin_file);
  if (!lp) return std::unexpected(io_error(pin_file, core::message(lp.error())));
  return std::move(*lp);
}

// Creates the lock file's directory and opens the lock file, never through a link and never
// waiting on a FIFO put in its place (anything but a regular file is refused at once).
PinResult<core::Fd> open_lock_file(const fs::path& lock_path) {
  if (const fs::path dir = lock_path.parent_path(); !dir.empty()) {
    if (auto made = core::create_dirs(dir); !made) return std::unexpected(io_error(lock_path, file_error_text(made.error())));
  }
  auto fd = core::open_lock_file(lock_path, core::kOwnerOnlyFileMode, true);
  if (!fd) return std::unexpected(io_error(lock_path, file_error_text(fd.error())));
  return std::move(*fd);
}

// True when the lock was taken, false when another holder has it.
PinResult<bool> try_lock(int fd, const fs::path& lock_path) {
  for (;;) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return true;
    if (errno == EINTR) continue;
    if (errno == EWOULDBLOCK) return false;
    return std::unexpected(io_error(lock_path, os_text(errno)));
  }
}

// The temporary file of a save by this process: "mcp-pins.json" gives "mcp-pins.tmp.<pid>".
fs::path temp_path_of(const fs::path& pin_file) {
  fs::path p = pin_file;
  p.replace_extension("tmp." + std::to_string(::getpid()));
  return p;
}

// The largest store a read takes: a save that would pass it is refused, so that a store stays
// readable whatever a request adds to it.
constexpr std::uint64_t kMaxPinFileBytes = core::ReadOptions{}.max_size;

PinResult<PinMap> read_pins(const fs::path& path) {
  core::ReadOptions options;
  options.no_follow = true;
  options.require_owner_write_only = true;
  options.max_size = kMaxPinFileBytes;
  auto bytes = core::read_file(path, options);
  if (!bytes) {
    const core::FileError& e = bytes.error();
    if (auto problem = core::untrusted_problem(e)) {
      return std::unexpected(PinStoreError{PinStoreErrc::Untrusted, path.string(), untrusted_reason(std::move(*problem))});
    }
    switch (e.code) {
      case core::FileErrc::kNotFound: return PinMap{};
      default: return std::unexpected(io_error(path, file_error_text(e)));
    }
  }
  auto pins = parse_pin_file(as_text(*bytes));
  if (!pins) return std::unexpected(PinStoreError{PinStoreErrc::Corrupt, path.string(), pins.error().to_string()});
  return std::move(*pins);
}

PinResult<void> write_pins(const fs::path& path, const PinMap& pins) {
  if (const fs::path dir = path.parent_path(); !dir.empty()) {
    if (auto made = core::create_dirs(dir); !made) return std::unexpected(io_error(path, file_error_text(made.error())));
  }
  for (const auto& [key, state] : pins) {
    if (!core::is_valid_utf8(key)) return std::unexpected(io_error(path, "serialize pin store: cap_id is not valid UTF-8"));
  }
  const std::string text = write_pin_file(pins);
  if (text.size() > kMaxPinFileBytes) return std::unexpected(io_error(path, core::saving_too_large(path, kMaxPinFileBytes)));
  const fs::path temp = temp_path_of(path);
  // Those of saves killed in processes that are gone, once per process.
  core::remove_files_of_gone_processes_once(fs::path(path).replace_extension("tmp."));
  // A leftover of an earlier save by a process with this pid is removed first (whatever it is:
  // a link put there is removed, its target never touched), then the file is created afresh
  // with mode 0600; it is removed again on failure.
  ::unlink(temp.c_str());
  if (auto w = core::write_new_file(temp, as_bytes(text), core::kOwnerOnlyFileMode, core::CreateMode::kExclusive); !w) {
    return std::unexpected(io_error(path, file_error_text(w.error())));
  }
  if (auto renamed = core::rename_durably(temp, path); !renamed) {
    if (renamed.error().op == "rename") ::unlink(temp.c_str());
    return std::unexpected(io_error(path, os_text(renamed.error().sys_errno)));
  }
  return {};
}

// One try of a transaction on an open lock file: nothing when the lock is held elsewhere.
PinResult<bool> transaction_step(int lock_fd, const fs::path& lock_path, const fs::path& path,
                                 const std::function<void(PinStore&)>& change) {
  auto taken = try_lock(lock_fd, lock_path);
  if (!taken || !*taken) return taken;
  auto store = PinStore::load_blocking(path);
  if (!store) return std::unexpected(std::move(store.error()));
  change(*store);
  if (auto saved = store->save_blocking(); !saved) return std::unexpected(std::move(saved.error()));
  return true;
}

// Runs `work` on the blocking pool of the runtime the caller runs in.
template <class T, class F>
rt::awaitable<PinResult<T>> on_blocking_pool(F work, PinStoreError failed) {
  auto handle = rt::Runtime::current();
  if (!handle) co_return std::unexpected(std::move(failed));
  auto job = handle->spawn_blocking(std::move(work));
  auto result = co_await job.result();
  if (!result) co_return std::unexpected(std::move(failed));
  co_return std::move(*result);
}

}  // namespace

std::optional<fs::path> default_pin_store_path() {
  auto dir = vyx_mesh_dir();
  if (!dir) return std::nullopt;
  return *dir / "mcp-pins.json";
}

bool may_block_here() noexcept { return !rt::in_runtime_context() || rt::on_blocking_thread(); }

// ---- LockGuard ----

rt::awaitable<PinResult<LockGuard>> LockGuard::acquire(fs::path pin_file) {
  auto named = lock_path_of(pin_file);
  if (!named) co_return std::unexpected(std::move(named.error()));
  const fs::path lock_path = std::move(*named);
  // Every awaited operation is built as a named value first: g++ 12 destroys some temporaries
  // of a co_await expression twice.
  auto open_op = on_blocking_pool<core::Fd>([lock_path] { return open_lock_file(lock_path); },
                                            io_error(lock_path, "pin-store lock task panicked: background task failed"));
  auto opened = co_await std::move(open_op);
  if (!opened) co_return std::unexpected(std::move(opened.error()));
  core::Fd fd = std::move(*opened);
  Backoff backoff;
  for (;;) {
    auto taken = try_lock(fd.get(), lock_path);
    if (!taken) co_return std::unexpected(std::move(taken.error()));
    if (*taken) co_return LockGuard(std::move(fd));
    const auto pause = backoff.next();
    co_await rt::sleep(pause);
  }
}

PinResult<LockGuard> LockGuard::acquire_blocking(const fs::path& pin_file) {
  auto named = lock_path_of(pin_file);
  if (!named) return std::unexpected(std::move(named.error()));
  const fs::path lock_path = std::move(*named);
  auto fd = open_lock_file(lock_path);
  if (!fd) return std::unexpected(std::move(fd.error()));
  Backoff backoff;
  for (;;) {
    auto taken = try_lock(fd->get(), lock_path);
    if (!taken) return std::unexpected(std::move(taken.error()));
    if (*taken) break;
    std::this_thread::sleep_for(backoff.next());  // a lock back-off: the holder tells no one
  }
  return LockGuard(std::move(*fd));
}

// ---- PinStore ----

rt::awaitable<PinResult<PinStore>> PinStore::load(fs::path path) {
  auto op = on_blocking_pool<PinStore>([path] { return load_blocking(path); }, io_error(path, "background task failed"));
  co_return co_await std::move(op);
}

PinResult<PinStore> PinStore::load_blocking(const fs::path& path) {
  auto pins = read_pins(path);
  if (!pins) return std::unexpected(std::move(pins.error()));
  PinStore store(path);
  store.pins_ = std::move(*pins);
  return store;
}

rt::awaitable<PinResult<void>> PinStore::save() const {
  auto op = on_blocking_pool<void>([copy = *this] { return copy.save_blocking(); }, io_error(path_, "background task failed"));
  co_return co_await std::move(op);
}

PinResult<void> PinStore::save_blocking() const { return write_pins(path_, pins_); }

rt::awaitable<PinResult<void>> PinStore::mutate_erased(fs::path path, std::shared_ptr<Change> change) {
  auto named = lock_path_of(path);
  if (!named) co_return std::unexpected(std::move(named.error()));
  const fs::path lock_path = std::move(*named);
  // The lock file stays open across the retries; the job that finds the lock free does the
  // whole transaction in one visit to the blocking pool.
  auto lock = std::make_shared<core::Fd>(-1);
  Backoff backoff;
  for (;;) {
    auto attempt = on_blocking_pool<bool>(
        [lock, lock_path, path, change]() -> PinResult<bool> {
          if (!lock->ok()) {
            auto fd = open_lock_file(lock_path);
            if (!fd) return std::unexpected(std::move(fd.error()));
            *lock = std::move(*fd);
          }
          auto r = transaction_step(lock->get(), lock_path, path, *change);
          if (!r || *r) *lock = core::Fd(-1);  // done or failed: closing releases the lock
          return r;
        },
        io_error(path, "background task failed"));
    auto done = co_await std::move(attempt);
    if (!done) co_return std::unexpected(std::move(done.error()));
    if (*done) co_return PinResult<void>{};
    const auto pause = backoff.next();
    co_await rt::sleep(pause);
  }
}

PinResult<void> PinStore::mutate_blocking_erased(const fs::path& path, Change& change) {
  auto named = lock_path_of(path);
  if (!named) return std::unexpected(std::move(named.error()));
  const fs::path lock_path = std::move(*named);
  auto lock = open_lock_file(lock_path);
  if (!lock) return std::unexpected(std::move(lock.error()));
  Backoff backoff;
  for (;;) {
    auto done = transaction_step(lock->get(), lock_path, path, change);
    if (!done) return std::unexpected(std::move(done.error()));
    if (*done) return {};
    std::this_thread::sleep_for(backoff.next());  // a lock back-off: the holder tells no one
  }
}

bool PinStore::is_approved(const CapabilityId& id) const { return state(id) == PinState::Approved; }

std::optional<PinState> PinStore::state(const CapabilityId& id) const {
  auto it = pins_.find(id.display());
  if (it == pins_.end()) return std::nullopt;
  return it->second;
}

std::vector<std::pair<CapabilityId, PinState>> PinStore::list() const {
  std::vector<std::pair<CapabilityId, PinState>> out;
  for (const auto& [key, state] : pins_) {
    if (auto id = CapabilityId::parse(key)) out.emplace_back(std::move(*id), state);
  }
  return out;
}

std::vector<CapabilityId> PinStore::ids_in(PinState wanted) const {
  std::vector<CapabilityId> out;
  for (const auto& [key, state] : pins_) {
    if (state != wanted) continue;
    if (auto id = CapabilityId::parse(key)) out.push_back(std::move(*id));
  }
  return out;
}

PinState PinStore::request(const CapabilityId& id) {
  return pins_.try_emplace(id.display(), PinState::Pending).first->second;
}

bool PinStore::approve(const CapabilityId& id) {
  auto [it, inserted] = pins_.try_emplace(id.display(), PinState::Approved);
  if (inserted) return true;
  if (it->second == PinState::Approved) return false;
  it->second = PinState::Approved;
  return true;
}

bool PinStore::remove(const CapabilityId& id) { return pins_.erase(id.display()) > 0; }

}  // namespace vyx::sdk::pins
