// The services this node itself serves, each with who may discover it. The service servers
// insert a service when it starts serving and remove it (by the registration that served it)
// when its serve handle goes; composition reads the three visibility lists, and emission
// compares the withdrawal generation, which moves whenever a service is removed or hidden.
// Every effective change raises the node's capability-change signal after the shard lock is
// released.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/rt/watch.h"
#include "core/sharded_map.h"

namespace vyx::mesh::node::announce {

enum class LocalServiceVisibility : std::uint8_t { Public = 0, OwnerScoped = 1, Granted = 2 };

struct LocalServiceEntry {
  std::uint64_t registration = 0;
  LocalServiceVisibility visibility = LocalServiceVisibility::Public;
};

// The capability tag that advertises the service `name`.
std::string service_tag(std::string_view name);

class LocalServiceRegistry {
 public:
  explicit LocalServiceRegistry(std::shared_ptr<rt::WatchSender<std::uint64_t>> changed);

  // A new name signals; a known name under the same visibility is replaced silently; a move to
  // a non-public visibility also raises the withdrawal generation.
  void insert(const std::string& name, std::uint64_t registration, LocalServiceVisibility visibility);
  // Removes `name` only while it is still served under `registration`.
  void remove_if(const std::string& name, std::uint64_t registration);
  bool is_private(const std::string& name) const;

  // Names of one visibility, in no meaningful order; not a consistent cut.
  std::vector<std::string> public_snapshot() const { return snapshot_of(LocalServiceVisibility::Public); }
  std::vector<std::string> owner_scoped_snapshot() const { return snapshot_of(LocalServiceVisibility::OwnerScoped); }
  std::vector<std::string> granted_snapshot() const { return snapshot_of(LocalServiceVisibility::Granted); }
  std::vector<std::string> all_names() const;
  std::size_t size() const;

  std::uint64_t withdrawal_generation() const noexcept { return withdrawal_generation_.load(); }

 private:
  std::vector<std::string> snapshot_of(LocalServiceVisibility v) const;
  void signal() const;

  core::ShardedMap<std::string, LocalServiceEntry, std::hash<std::string>> entries_;
  std::shared_ptr<rt::WatchSender<std::uint64_t>> changed_;
  std::atomic<std::uint64_t> withdrawal_generation_{0};
};

}  // namespace vyx::mesh::node::announce
