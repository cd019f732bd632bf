// Fold broadcasts (subprotocol 0x1000), handed with the sending peer's entity to the node's
// fold router, and blob chunk requests (0x1100), each answered by the blob transfer engine in
// a task of its own. Both services are optional: while one is not installed its packets are
// dropped.
//
// A reservation (fold kind 3) is also taken from a peer that hands on another node's: it is
// checked under that node's identity, from its relayed announcement. One the fold takes goes on
// to every other peer but its publisher; one it keeps out while another claim stands is answered
// with that claim's reservation, once per claim and peer. One whose publisher's identity has not
// arrived yet is held until it does (announce::HeldReservations).
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <span>

#include "core/rt/runtime.h"
#include "core/rt/task_group.h"
#include "core/sharded_map.h"
#include "mesh/fold/dispatch.h"
#include "mesh/node/internal/hooks/storage_hooks.h"
#include "mesh/node/internal/intake/peers.h"
#include "mesh/node/internal/intake/protocol_common.h"

namespace vyx::mesh::node::announce {
class AnnounceState;
}
namespace vyx::mesh::node::intake {
struct IntakeUses;
}

namespace vyx::mesh::node::intake {

// Chunk requests one peer may have answered at once, and how many more of its requests wait
// for one of those answers to end. A request past both is dropped (the requester asks again),
// so a peer can make the node run neither unbounded answer tasks nor hold unbounded requests.
// Requests past the first bound wait rather than being dropped: a dropped request costs its
// pull the requester's resend delay (200 ms at first), so a requester with more pulls in flight
// than the bound would run slower than one with fewer.
inline constexpr std::uint32_t kMaxBlobRequestsPerPeer = 16;
inline constexpr std::size_t kMaxQueuedBlobRequestsPerPeer = 256;

// One chunk request: the stream its answer goes on, the chunk's hash, and the peer's session
// when it came, the one it is answered over (0: none); a request that waits is answered only
// while that session is still the peer's.
struct BlobRequest {
  std::uint64_t stream_id = 0;
  std::array<std::uint8_t, 32> hash{};
  std::uint64_t session_id = 0;
};

// Counts the answer tasks running per peer and keeps the requests waiting for them.
class BlobRequestLimiter {
 public:
  enum class Admission : std::uint8_t {
    kRun,      // one more answer task for the peer: the caller starts it
    kQueued,   // waits for a running answer of the peer to end
    kDropped,  // the peer's queue is full, or already holds a request on that stream
  };
  Admission admit(std::uint64_t peer, const BlobRequest& request);
  // An answer task of `peer` ended: the request it answers next, first in the queue; none when
  // the queue is empty, and the task then counts no more.
  std::optional<BlobRequest> next_or_release(std::uint64_t peer);
  // An answer task of `peer` ends without taking the queue (its engine went away).
  void release(std::uint64_t peer);
  std::uint32_t running(std::uint64_t peer) const;
  std::size_t queued(std::uint64_t peer) const;

 private:
  struct PeerRequests {
    std::uint32_t running = 0;
    std::deque<BlobRequest> waiting;
  };
  core::ShardedMap<std::uint64_t, PeerRequests, std::hash<std::uint64_t>> peers_;
};

struct FoldBlobIntakeCtx {
  // The fold router lives in the announce part's state, under its lock; reached per packet.
  std::weak_ptr<const announce::AnnounceState> announce;
  SharedMap<std::uint64_t, identity::EntityId> peer_entity_ids;
  std::shared_ptr<PeerTables::PeerMap> peers;
  // A claim kept out is answered, and a reservation taken is handed on, over it.
  std::optional<transport::VyxSocket> socket;
  std::uint64_t node_id = 0;
  std::shared_ptr<hooks::HookSlot<hooks::BlobTransferEngine>> blob_transfer;
  std::shared_ptr<BlobRequestLimiter> blob_requests = std::make_shared<BlobRequestLimiter>();
  // The intake part's task group, where blob answers run.
  std::optional<rt::TaskGroupRef> tasks;
};

FoldBlobIntakeCtx fold_blob_intake_ctx(const IntakeUses& uses);

void handle_fold(const FoldBlobIntakeCtx& ctx, const IntakePacket& packet);
// Takes fold frames that `sender` brought, as handle_fold does for a packet's.
void take_fold_frames(const FoldBlobIntakeCtx& ctx, std::uint64_t sender, std::span<const ByteView> frames);
void handle_blob_transfer(const FoldBlobIntakeCtx& ctx, const IntakePacket& packet);

}  // namespace vyx::mesh::node::intake
