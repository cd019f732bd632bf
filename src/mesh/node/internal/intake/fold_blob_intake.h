// Fold broadcasts (subprotocol 0x1000), handed with the sending peer's entity to the node's
// fold router, and blob chunk requests (0x1100), each answered by the blob transfer engine in
// a task of its own. Both services are optional: while one is not installed its packets are
// dropped.
#pragma once

#include <cstdint>
#include <memory>
#include <shared_mutex>

#include "core/rt/runtime.h"
#include "core/rt/task_group.h"
#include "core/sharded_map.h"
#include "mesh/fold/dispatch.h"
#include "mesh/node/internal/hooks/storage_hooks.h"
#include "mesh/node/internal/intake/peers.h"
#include "mesh/node/internal/intake/protocol_common.h"

namespace vyx::mesh::node {
class MeshNode;
}

namespace vyx::mesh::node::intake {

// Chunk requests one peer may have answered at once; a request beyond it is dropped (the
// requester asks again), so a peer cannot make the node run unbounded answer tasks.
inline constexpr std::uint32_t kMaxBlobRequestsPerPeer = 16;

// Counts the answer tasks running per peer.
class BlobRequestLimiter {
 public:
  // One more task for `peer`, unless it has kMaxBlobRequestsPerPeer running.
  bool try_acquire(std::uint64_t peer);
  void release(std::uint64_t peer);
  std::uint32_t running(std::uint64_t peer) const;

 private:
  core::ShardedMap<std::uint64_t, std::uint32_t, std::hash<std::uint64_t>> running_;
};

struct FoldBlobIntakeCtx {
  // The fold router lives in the node's announce state, under its lock; reached per packet.
  std::weak_ptr<MeshNode> node;
  SharedMap<std::uint64_t, identity::EntityId> peer_entity_ids;
  std::shared_ptr<hooks::HookSlot<hooks::BlobTransferEngine>> blob_transfer;
  std::shared_ptr<BlobRequestLimiter> blob_requests = std::make_shared<BlobRequestLimiter>();
  // The intake part's task group, where blob answers run.
  std::optional<rt::TaskGroupRef> tasks;
};

FoldBlobIntakeCtx fold_blob_intake_ctx(MeshNode& node);

void handle_fold(const FoldBlobIntakeCtx& ctx, const IntakePacket& packet);
void handle_blob_transfer(const FoldBlobIntakeCtx& ctx, const IntakePacket& packet);

}  // namespace vyx::mesh::node::intake
