#include "mesh/node/connect/connect.h"

#include "mesh/node/lifecycle/periodic.h"
#include "mesh/node/mesh_node.h"

namespace vyx::mesh::node::connect {

ConnectState::ConnectState(const std::optional<transport::SocketAddress>& configured_override) {
  if (configured_override) {
    reflex_override.store(std::make_shared<const transport::SocketAddress>(*configured_override));
    reflex_override_set->store(true);
    nat_class->store(kNatOverride);
  }
}

std::optional<transport::SocketAddress> ConnectState::current_reflex_override() const {
  auto a = reflex_override.load();
  if (!a) return std::nullopt;
  return *a;
}

void ConnectState::publish_nat_class(std::uint8_t code) {
  if (nat_class->exchange(code) == code) return;
  const auto now = std::chrono::steady_clock::now();
  upgrade_cache->for_each_shard_mut([&](ById<UpgradeCacheEntry>::Map& m) {
    for (auto& [id, e] : m) {
      e.next_attempt = now;
      e.failures = 0;
      e.done = false;
    }
  });
}

rt::awaitable<void> direct_upgrade_loop(std::weak_ptr<MeshNode> node, rt::StopSignal stop) {
  {
    auto n = node.lock();
    if (!n || !n->config().auto_direct_upgrade) co_return;
  }
  auto cycle = [node] {
    if (auto n = node.lock()) n->try_direct_upgrades();
  };
  co_await lifecycle::run_every(kDirectUpgradePeriod, std::move(stop), std::move(cycle));
}

}  // namespace vyx::mesh::node::connect
