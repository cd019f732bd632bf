// The machine-shared record of an operator's consent: for each capability id, whether invoking
// it is approved or only pending. One JSON file per user (default_pin_store_path), shared by
// every process of that user that takes part in consent; an approval made anywhere is honoured
// everywhere because every read loads a fresh snapshot and every change is a locked
// read-modify-write.
//
// Files, all in the pin file's directory:
//   mcp-pins.json          the store (pin_file.h), mode 0600, replaced whole by rename
//   mcp-pins.json.lock     the writers' advisory lock (flock), created on first use with mode
//                          0600 (whoever opens it can hold it), never deleted, never opened
//                          through a link
//   mcp-pins.tmp.<pid>     a save in progress; replaced by the next save of the same pid, and
//                          removed by the first save of any process once <pid> is gone
//
// Trust: the file decides what this user's processes may invoke, so a pin file that is a
// symbolic link, belongs to another user, or is writable by group or others is refused
// (Untrusted) like a corrupt one: nothing in it is granted and no change overwrites it.
//
// Concurrency: writers exclude each other with the lock, across processes and within one (each
// acquisition opens the lock file anew), from before the load until after the rename. Readers
// take no lock: a rename replaces the file whole, so they see the old or the new version.
// The asynchronous operations run their file work on the runtime's blocking pool and wait for
// a held lock on the runtime's timer; the blocking ones do both on the calling thread, which
// must not be one that runs a runtime's tasks (may_block_here).
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/file_io.h"
#include "core/rt/channel.h"
#include "core/rt/join_handle.h"
#include "sdk/consent/capability_id.h"
#include "sdk/pins/error.h"
#include "sdk/pins/pin_file.h"

namespace vyx::sdk::pins {

using consent::CapabilityId;
using ApprovedSet = std::set<CapabilityId, consent::DisplayOrder>;

// <local data>/vyx-mesh/mcp-pins.json: the local data directory is XDG_DATA_HOME when it holds
// an absolute path, else ".local/share" under the home directory (HOME when set and not empty,
// else the password database); without either, nothing. Neither created nor tested.
std::optional<std::filesystem::path> default_pin_store_path();

// Whether the calling thread may block on pin-store work: not on a thread that runs a
// runtime's tasks (a worker, or a thread inside block_on), where blocking starves or
// deadlocks that runtime. A blocking-pool thread outside a task may.
bool may_block_here() noexcept;

// Proof that the caller holds the store's cross-process lock: the open lock file, closed (and
// the lock released) when the guard goes.
class LockGuard {
 public:
  // Opens "<pin file>.lock" (creating its directory and the file as needed) and takes an
  // exclusive flock, retrying a held lock after 1, 2, 4, ... ms, at most 50 ms apart, without
  // limit. Failures name the lock file.
  static rt::awaitable<PinResult<LockGuard>> acquire(std::filesystem::path pin_file);
  static PinResult<LockGuard> acquire_blocking(const std::filesystem::path& pin_file);

  // Closing the lock file releases the lock.
  LockGuard(LockGuard&&) noexcept = default;
  LockGuard& operator=(LockGuard&&) noexcept = default;

 private:
  explicit LockGuard(core::Fd fd) noexcept : fd_(std::move(fd)) {}
  core::Fd fd_;
};

struct PinChange;
class PinWatcher;
struct Subscription;

// A snapshot of one pin file: its path and its records in ascending order of their keys. A
// plain value; two snapshots of one file are independent.
class PinStore {
 public:
  explicit PinStore(std::filesystem::path path) : path_(std::move(path)) {}

  // A fresh snapshot. A missing file is an empty store; an unreadable one Io, a damaged one
  // Corrupt, a refused one Untrusted: never an empty store in their place.
  static rt::awaitable<PinResult<PinStore>> load(std::filesystem::path path);
  static PinResult<PinStore> load_blocking(const std::filesystem::path& path);

  // Replaces the file with this snapshot (mode 0600) through "<stem>.tmp.<pid>"; a failure
  // leaves the old file as it was and no temporary file behind. Failures name the pin file.
  rt::awaitable<PinResult<void>> save() const;
  PinResult<void> save_blocking() const;

  // The locked read-modify-write: lock, load, change, save (always, also when the change
  // altered nothing), unlock; the change's result. A failed lock or load applies nothing.
  template <class F>
  static rt::awaitable<PinResult<std::invoke_result_t<F&, PinStore&>>> mutate(std::filesystem::path path, F change);
  template <class F>
  static PinResult<std::invoke_result_t<F&, PinStore&>> mutate_blocking(const std::filesystem::path& path, F change);

  // The approved ids and a watch of later changes, in one step with no gap between them
  // (the watch is in place before the load). Creates the directory when missing.
  static rt::awaitable<PinResult<Subscription>> snapshot_and_watch(std::filesystem::path path);

  const std::filesystem::path& path() const noexcept { return path_; }
  const PinMap& pins() const noexcept { return pins_; }

  // Queries, keyed by the id's display form.
  bool is_approved(const CapabilityId& id) const;
  std::optional<PinState> state(const CapabilityId& id) const;
  // Every record whose key parses, in key order.
  std::vector<std::pair<CapabilityId, PinState>> list() const;
  std::vector<CapabilityId> ids_in(PinState state) const;

  // Changes. A request adds a pending record and never upgrades or downgrades one.
  PinState request(const CapabilityId& id);
  // Whether the store changed (the record was absent or pending).
  bool approve(const CapabilityId& id);
  // The reject verb: whether a record existed.
  bool remove(const CapabilityId& id);

 private:
  using Change = std::function<void(PinStore&)>;
  static rt::awaitable<PinResult<void>> mutate_erased(std::filesystem::path path, std::shared_ptr<Change> change);
  static PinResult<void> mutate_blocking_erased(const std::filesystem::path& path, Change& change);

  std::filesystem::path path_;
  PinMap pins_;
};

// One change of the approved set since the previous one delivered: never both empty, each
// sorted ascending by display form. Pending records never appear.
struct PinChange {
  std::vector<CapabilityId> added;
  std::vector<CapabilityId> removed;
};
PinChange diff_approved(const ApprovedSet& before, const ApprovedSet& after);

enum class WatchSignal : std::uint8_t { Changed, Failed };

// A subscription to the approved set of one pin file, fed by the kernel's file notification on
// the file's directory (creation, close after writing, moves and deletion of the pin file),
// which runs on a thread of its own. Owned by one consumer; one next() at a time. Dropping it
// ends the watch and joins its thread.
class PinWatcher {
 public:
  PinWatcher(PinWatcher&&) noexcept;
  PinWatcher& operator=(PinWatcher&&) noexcept;
  ~PinWatcher();

  // The next change, or nothing once the watch has ended (a notification error, or the
  // notification side gone); nothing more follows. A burst of events settles for 120 ms and
  // costs one reload; a reload that fails (a file being replaced by hand, say) is skipped, as
  // is a burst that changed only pending records. Abandoning a call leaves the baseline as it
  // was, so the next change carries the accumulated difference.
  rt::awaitable<std::optional<PinChange>> next();

  // Takes every signal already queued without waiting; true when one of them was Failed.
  bool drain_burst();

  // The baseline the next change is measured against (a copy: rewind may run on another thread).
  ApprovedSet approved() const;
  // Puts the baseline back to `before` and wakes a waiting next(): for a change that was made
  // but never reached its reader (its awaitable was abandoned as the change completed), so the
  // next change carries it too.
  void rewind(ApprovedSet before);

  static constexpr std::chrono::milliseconds kQuietPeriod{120};

 private:
  friend class PinStore;
  struct Notifier;
  PinWatcher(std::filesystem::path path, std::unique_ptr<Notifier> notifier, rt::Receiver<WatchSignal> signals,
             rt::Sender<WatchSignal> poke);

  std::filesystem::path path_;
  std::unique_ptr<std::mutex> baseline_mu_ = std::make_unique<std::mutex>();
  ApprovedSet approved_;   // under baseline_mu_
  bool recheck_ = false;   // under baseline_mu_: reload without waiting for a signal
  std::optional<rt::Sender<WatchSignal>> poke_;
  std::unique_ptr<Notifier> notifier_;
  std::optional<rt::Receiver<WatchSignal>> signals_;
  bool ended_ = false;
};

struct Subscription {
  std::vector<CapabilityId> approved;  // ids_in(Approved), in key order
  PinWatcher watcher;
};

template <class F>
rt::awaitable<PinResult<std::invoke_result_t<F&, PinStore&>>> PinStore::mutate(std::filesystem::path path, F change) {
  using R = std::invoke_result_t<F&, PinStore&>;
  // The change runs on the blocking pool and may outlive an abandoned caller: it owns its state.
  struct State {
    F change;
    std::optional<R> result;
  };
  auto state = std::make_shared<State>(State{std::move(change), std::nullopt});
  auto erased = std::make_shared<Change>([state](PinStore& s) { state->result.emplace(state->change(s)); });
  auto op = mutate_erased(std::move(path), std::move(erased));  // named: see pin_store.cpp
  auto done = co_await std::move(op);
  if (!done) co_return std::unexpected(std::move(done.error()));
  co_return std::move(*state->result);
}

template <class F>
PinResult<std::invoke_result_t<F&, PinStore&>> PinStore::mutate_blocking(const std::filesystem::path& path, F change) {
  using R = std::invoke_result_t<F&, PinStore&>;
  std::optional<R> result;
  Change erased = [&](PinStore& s) { result.emplace(change(s)); };
  if (auto done = mutate_blocking_erased(path, erased); !done) return std::unexpected(std::move(done.error()));
  return std::move(*result);
}

}  // namespace vyx::sdk::pins
