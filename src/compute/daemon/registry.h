// The daemons a node hosts, by origin hash, and the factories of daemons it expects to arrive.
//
// Locking: a host sits in a shared cell with its own mutex; the sharded map's shard locks are
// held only for lookups, inserts, swaps and removals. Delivery, snapshot and reads lock the
// cell and then check that it is still the one registered (its retired flag) to refuse with
// Stale when the host was swapped or removed meanwhile; unregister and replace only try the
// cell mutex without waiting. The lifecycle observer is told with no shard lock held. Deliveries block the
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

struct HostCell {
  explicit HostCell(DaemonHost h) : host(std::move(h)) {}
  std::mutex mutex;
  DaemonHost host;  // guarded by mutex
  // Set, under the shard's write lock, when the cell is taken out of the map or swapped for
  // another; a cell never goes back in.
  std::atomic<bool> retired{false};
};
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
    auto cell = find(origin);
    if (!cell) return std::unexpected(DaemonError::not_found(origin));
    std::lock_guard lock(cell->mutex);
    if (!still_registered(cell.get())) return std::unexpected(DaemonError::stale(origin));
    return f(cell->host);
  }

  std::vector<std::pair<std::uint64_t, HostHandle>> list() const;
  std::size_t size() const { return hosts_.size(); }
  bool contains(std::uint64_t origin) const { return hosts_.contains(origin); }

 private:
  HostHandle find(std::uint64_t origin) const;
  // Whether the map still holds `cell` (the re-check after locking a host).
  static bool still_registered(const HostCell* cell) { return !cell->retired.load(std::memory_order_acquire); }
  void fire(DaemonLifecycleEvent::Kind kind, std::uint64_t origin, std::string name);
  static std::string name_if_free(const HostHandle& cell);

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
