// The daemons a node hosts, by origin hash, and the factories of daemons it expects to arrive.
//
// Locking: a host sits in a cell with its own lock; the sharded map's shard locks are held only
// for lookups, inserts, swaps and removals. Delivery, snapshot and reads lock the cell and then
// check that it is still the one registered (its retired flag) to refuse with Stale when the
// host was swapped or removed meanwhile; unregister and replace only try the cell's lock
// without waiting. The lifecycle observer is told with no shard lock held. Deliveries block the
// calling thread while the daemon works: call them from threads that may block.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <vector>

#include "compute/daemon/host.h"
#include "core/sharded_map.h"

namespace vyx::compute::daemon {

// The lock of one host: a word a thread that finds it held sleeps on until it is given back.
// Free, it costs one compare-and-swap to take and one exchange to give back. Every operation
// on the word is sequentially consistent: the registry orders a host's release against it.
class HostMutex {
 public:
  void lock() noexcept {
    std::uint32_t free = 0;
    if (!state_.compare_exchange_strong(free, 1)) lock_contended();
  }
  bool try_lock() noexcept {
    std::uint32_t free = 0;
    return state_.compare_exchange_strong(free, 1);
  }
  void unlock() noexcept {
    if (state_.exchange(0) == 2) state_.notify_one();
  }

 private:
  void lock_contended() noexcept;
  std::atomic<std::uint32_t> state_{0};  // 0 free, 1 held, 2 held and a thread may be asleep on it
};

// A registered host with its lock. A cell lives as long as a HostHandle holds it (the map while
// it is registered, an operation in progress, a list()) or a thread remembers it (see
// DaemonRegistry::find); the host in it only as long as a handle holds it. When the last handle
// goes while a thread that found the cell through its memory holds the lock, that thread
// destroys the host as it gives the lock back.
class HostCell : public std::enable_shared_from_this<HostCell> {
 public:
  explicit HostCell(DaemonHost h) : name(h.daemon().name()), host_(std::in_place, std::move(h)) {}

  // The daemon's name as registered: a removal reports it without waiting for a call that
  // still holds the host, under the name its registration was reported with.
  const std::string name;
  HostMutex mutex;
  // Set, under the shard's write lock, when the cell is taken out of the map or swapped for
  // another; a cell never goes back in.
  std::atomic<bool> retired{false};

  // Under `mutex`, with a handle to the cell held or the cell found not retired.
  DaemonHost& host() noexcept { return *host_; }

 private:
  friend class DaemonRegistry;
  std::optional<DaemonHost> host_;     // guarded by mutex; emptied once no handle is left
  std::atomic<bool> released_{false};  // no handle is left
};
// A handle keeps the host alive; it points into the cell and shares the ownership of a holder
// that releases the host when the last handle goes.
using HostHandle = std::shared_ptr<HostCell>;

struct U64Hash {
  std::size_t operator()(std::uint64_t v) const noexcept { return static_cast<std::size_t>(v); }
};

class DaemonRegistry {
 public:
  void set_lifecycle_observer(std::shared_ptr<DaemonLifecycleObserver> observer);

  // "daemon {origin} already registered" (ProcessFailed) when the origin is taken.
  std::expected<void, DaemonError> register_host(DaemonHost host);
  std::expected<void, DaemonError> unregister(std::uint64_t origin);
  // Puts the host in place of any host of its origin.
  void replace(DaemonHost host);

  std::expected<std::vector<CausalEvent>, DaemonError> deliver(std::uint64_t origin, const CausalEvent& event);
  // The same, appending the emitted events to `events`: the error, or nothing.
  std::optional<DaemonError> deliver_into(std::uint64_t origin, const CausalEvent& event, std::vector<CausalEvent>& events);
  // The same without waiting: nothing (and nothing done) while another call holds the host.
  std::expected<std::optional<std::vector<CausalEvent>>, DaemonError> try_deliver(std::uint64_t origin,
                                                                                 const CausalEvent& event);
  std::expected<std::optional<StateSnapshot>, DaemonError> snapshot(std::uint64_t origin);
  std::expected<CausalLink, DaemonError> host_head_link(std::uint64_t origin);
  std::optional<mesh::identity::EntityKeypair> daemon_keypair(std::uint64_t origin);
  // The host's bindings (a copy), or nothing when it is not registered or was swapped.
  std::optional<std::vector<SubscriptionBinding>> bindings_of(std::uint64_t origin);
  // f(DaemonHost&) under the host's lock after the lookup and re-check.
  template <class F>
  auto with_host(std::uint64_t origin, F&& f) -> std::expected<decltype(f(std::declval<DaemonHost&>())), DaemonError> {
    const Found cell = find(origin);
    if (!cell) return std::unexpected(DaemonError::not_found(origin));
    std::lock_guard lock(cell->mutex);
    if (!still_registered(cell.get())) return std::unexpected(DaemonError::stale(origin));
    return f(cell->host());
  }

  // The same without waiting: nothing (and `f` not called) while another call holds the host.
  template <class F>
  auto try_with_host(std::uint64_t origin, F&& f)
      -> std::expected<std::optional<decltype(f(std::declval<DaemonHost&>()))>, DaemonError> {
    const Found cell = find(origin);
    if (!cell) return std::unexpected(DaemonError::not_found(origin));
    std::unique_lock lock(cell->mutex, std::try_to_lock);
    if (!lock.owns_lock()) return std::nullopt;
    if (!still_registered(cell.get())) return std::unexpected(DaemonError::stale(origin));
    return f(cell->host());
  }

  std::vector<std::pair<std::uint64_t, HostHandle>> list() const;
  std::size_t size() const { return hosts_.size(); }
  bool contains(std::uint64_t origin) const { return hosts_.contains(origin); }

 private:
  // The cell found for one operation: through a handle, or through this thread's memory of the
  // cell (no handle then: the memory keeps the cell, and the host stays while it is
  // registered). Destroy it after giving the cell's lock back: a cell found through the memory
  // whose last handle went meanwhile has its host destroyed then.
  class Found {
   public:
    Found() = default;
    explicit Found(HostHandle held) noexcept : cell_(held.get()), held_(std::move(held)) {}
    static Found remembered(HostCell* cell) noexcept {
      Found f;
      f.cell_ = cell;
      f.remembered_ = true;
      return f;
    }
    Found(Found&& o) noexcept
        : cell_(std::exchange(o.cell_, nullptr)), held_(std::move(o.held_)), remembered_(std::exchange(o.remembered_, false)) {}
    Found& operator=(Found&&) = delete;
    ~Found();
    explicit operator bool() const noexcept { return cell_ != nullptr; }
    HostCell* get() const noexcept { return cell_; }
    HostCell* operator->() const noexcept { return cell_; }

   private:
    HostCell* cell_ = nullptr;
    HostHandle held_;
    bool remembered_ = false;
  };

  Found find(std::uint64_t origin) const;
  HostHandle lookup(std::uint64_t origin) const;
  // Whether the map still holds `cell` (the re-check after locking a host).
  static bool still_registered(const HostCell* cell) { return !cell->retired.load(std::memory_order_acquire); }
  // The end of an operation on a cell found through the memory, its lock given back.
  static void after_remembered(HostCell* cell) noexcept;
  // A new cell around `host` and the first handle to it.
  static HostHandle hold(DaemonHost host);
  // The last handle to `cell` went: the host is destroyed now when its lock is free, otherwise
  // by the thread holding it (after_remembered).
  static void release(HostCell& cell) noexcept;
  static void reap(HostCell& cell) noexcept;
  void fire(DaemonLifecycleEvent::Kind kind, std::uint64_t origin, std::string name);

  // Tells this registry apart from any other, also one built later at the same address.
  static std::uint64_t next_serial() noexcept;
  const std::uint64_t serial_ = next_serial();
  core::ShardedMap<std::uint64_t, HostHandle, U64Hash> hosts_;
  mutable std::shared_mutex observer_mutex_;
  std::shared_ptr<DaemonLifecycleObserver> observer_;  // guarded by observer_mutex_
};

using DaemonConstructor = std::function<std::unique_ptr<MeshDaemon>()>;

// How to rebuild a daemon whose state arrives from another node.
struct FactoryEntry {
  // The only node whose snapshot of the daemon is accepted; nothing: any sender.
  std::optional<std::uint64_t> expected_source;
  std::optional<mesh::identity::EntityKeypair> keypair;
  std::shared_ptr<const DaemonConstructor> constructor;
  DaemonHostConfig config;
};

class DaemonFactoryRegistry {
 public:
  // False (and nothing changes) when the origin has an entry.
  bool insert(std::uint64_t origin, FactoryEntry entry);
  std::optional<FactoryEntry> get(std::uint64_t origin) const;
  void set_keypair(std::uint64_t origin, mesh::identity::EntityKeypair keypair);
  // Dropping an absent entry does nothing.
  void remove(std::uint64_t origin);
  bool contains(std::uint64_t origin) const { return entries_.contains(origin); }

 private:
  core::ShardedMap<std::uint64_t, FactoryEntry, U64Hash> entries_;
};

}  // namespace vyx::compute::daemon
