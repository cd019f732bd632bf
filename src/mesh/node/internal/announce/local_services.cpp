/*
 * Keeps the node's served names in a sharded map and tells watchers when what may be discovered
 * has changed. The insert and removal paths decide under the shard lock whether the change counts,
 * raise the withdrawal generation there if needed, and signal only after the lock is gone. A
 * watcher woken by the signal therefore already finds the new entry and the new generation.
 */
#include "mesh/node/internal/announce/local_services.h"

namespace vyx::mesh::node::announce {

std::string service_tag(std::string_view name) {
  std::string t = "vrpc:";
  t += name;
  return t;
}

LocalServiceRegistry::LocalServiceRegistry(std::shared_ptr<rt::WatchSender<std::uint64_t>> changed)
    : changed_(std::move(changed)) {}

void LocalServiceRegistry::signal() const {
  // The watch is optional: with a null pointer, changes are still recorded but wake nobody.
  if (changed_) changed_->send_modify([](std::uint64_t& v) { ++v; });
}

void LocalServiceRegistry::insert(const std::string& name, std::uint64_t registration,
                                  LocalServiceVisibility visibility) {
  const bool changed = entries_.write(name, [&](auto& m) {
    auto it = m.find(name);
    if (it == m.end()) {
      m.emplace(name, LocalServiceEntry{registration, visibility});
      return true;
    }
    const LocalServiceVisibility old = it->second.visibility;
    // Public to Granted raises the generation, and so does Granted to OwnerScoped; OwnerScoped to
    // Public does not, though it still signals.
    if (visibility != LocalServiceVisibility::Public && visibility != old) withdrawal_generation_.fetch_add(1);
    it->second = LocalServiceEntry{registration, visibility};
    return visibility != old;
  });
  if (changed) signal();
}

void LocalServiceRegistry::remove_if(const std::string& name, std::uint64_t registration) {
  const bool removed = entries_.write(name, [&](auto& m) {
    auto it = m.find(name);
    // A late removal must not end a newer registration: after inserts under 1 and then 2, a
    // removal for 1 finds 2 and changes nothing.
    if (it == m.end() || it->second.registration != registration) return false;
    withdrawal_generation_.fetch_add(1);
    m.erase(it);
    return true;
  });
  if (removed) signal();
}

bool LocalServiceRegistry::is_private(const std::string& name) const {
  return entries_.read(name, [](const LocalServiceEntry* e) {
    // An unknown name counts as not private.
    return e != nullptr && e->visibility != LocalServiceVisibility::Public;
  });
}

std::vector<std::string> LocalServiceRegistry::snapshot_of(LocalServiceVisibility v) const {
  std::vector<std::string> out;
  entries_.for_each_shard([&](const auto& m) {
    for (const auto& [name, e] : m) {
      if (e.visibility == v) out.push_back(name);
    }
  });
  return out;
}

std::vector<std::string> LocalServiceRegistry::all_names() const {
  std::vector<std::string> out;
  entries_.for_each_shard([&](const auto& m) {
    for (const auto& kv : m) out.push_back(kv.first);
  });
  return out;
}

std::size_t LocalServiceRegistry::size() const { return entries_.size(); }

}  // namespace vyx::mesh::node::announce
