// Who the node's floods and heartbeats go to: every peer's path address (its own address when
// direct, its relay's when routed) with the peer's session, taken one shard at a time under
// read locks before anything is sent.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "core/rt/runtime.h"
#include "core/rt/task_group.h"
#include "mesh/node/internal/intake/peers.h"

namespace vyx::mesh::node::liveness {

struct PeerRecipient {
  std::uint64_t node_id = 0;
  transport::SocketAddress addr;
  std::shared_ptr<transport::VyxSession> session;
};

// Every peer but `skip_a` and `skip_b`; peers without a session are left out.
inline std::vector<PeerRecipient> snapshot_recipients(const intake::PeerTables::PeerMap& peers,
                                                      std::optional<std::uint64_t> skip_a = std::nullopt,
                                                      std::optional<std::uint64_t> skip_b = std::nullopt) {
  std::vector<PeerRecipient> out;
  out.reserve(4);
  peers.for_each_shard([&](const intake::PeerTables::PeerMap::Map& m) {
    for (const auto& [id, peer] : m) {
      if (!peer.session || id == skip_a || id == skip_b) continue;
      out.push_back({id, peer.address, peer.session});
    }
  });
  return out;
}

// Where the liveness tasks started by callbacks (floods) run: in the liveness part's task
// group, and not at all once the node is stopping. Callbacks hold this, never the node.
struct Spawner {
  std::optional<rt::TaskGroupRef> tasks;

  bool stopping() const { return tasks && tasks->stop_requested(); }
  // The group's stop signal; none without a group.
  std::optional<rt::StopSignal> stop() const {
    if (!tasks) return std::nullopt;
    return tasks->signal();
  }
  // Runs `task` as a member of the group; false (the task dropped) without a group or while
  // stopping.
  bool spawn(rt::awaitable<void> task) const {
    if (!tasks || stopping()) return false;
    tasks->spawn(std::move(task));
    return true;
  }
};

}  // namespace vyx::mesh::node::liveness
