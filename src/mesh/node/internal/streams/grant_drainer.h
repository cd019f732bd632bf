// The way back of stream credit: the receive path queues, per (session, stream), the latest
// byte total it accepted; this node loop takes the whole table at once and sends each peer
// its grants (0x0B00, up to 289 records a packet), with the resend requests (0x0B01) and
// acknowledgement ranges (0x0B03) of the same streams. A stream that receives many packets
// between two passes gets one grant with the latest total.
//
// Fire-and-forget streams: the grant's acknowledged field carries the highest sequence
// received + 1, so that the sender can account for the packets lost below it.
#pragma once

#include <memory>
#include <vector>

#include "core/rt/notify.h"
#include "core/rt/task_group.h"
#include "mesh/fold/capability_index.h"
#include "mesh/node/internal/channels/channels.h"
#include "mesh/node/internal/intake/inbound_queues.h"
#include "mesh/node/internal/intake/peers.h"
#include "mesh/node/internal/liveness/failure.h"
#include "mesh/node/internal/liveness/retransmit.h"
#include "transport/socket.h"

namespace vyx::mesh::node {
struct MeshNodeConfig;
class TransportState;
}  // namespace vyx::mesh::node
namespace vyx::mesh::node::liveness {
class LivenessState;
}
namespace vyx::mesh::node::announce {
class AnnounceState;
}

namespace vyx::mesh::node::streams {

struct GrantDrainerInputs {
  std::shared_ptr<channels::ChannelState::StreamGrants> grants;
  std::shared_ptr<rt::Notify> wake;
  intake::PeerTables tables;
  transport::VyxSocket socket;
  std::shared_ptr<channels::StreamControlCounters> stats;
  std::shared_ptr<liveness::AckRangeCache> ack_range_cache;
  std::shared_ptr<fold::CapabilityFoldHandle> capability_fold;
  bool ack_ranges_enabled = true;
};

// What the stream grant drainer uses of the node's other parts, handed over when the node is
// built: the grant queue the receive path fills (channels), the peer tables and socket it
// sends over, the acknowledgement-range answers (liveness) and the capability fold. The
// receive path owns the exchange: it queues grants and wakes the drainer, which only sends.
struct StreamsUses {
  const MeshNodeConfig& config;
  const channels::ChannelState& channels;
  const intake::PeerTables& peers;
  const TransportState& transport;
  const liveness::LivenessState& liveness;
  const announce::AnnounceState& announce;
};

GrantDrainerInputs grant_drainer_inputs(const StreamsUses& uses);

// One pass: takes the queued grants and sends them. Returns the number of grants taken.
rt::awaitable<std::size_t> drain_stream_grants(const GrantDrainerInputs& in);

// The same pass on the receive loop, once it has handled what had arrived: the grants those
// packets earned leave without waiting for the drainer's turn on the runtime.
rt::awaitable<void> flush_stream_grants(GrantDrainerInputs in);
// The same pass made at once on the calling thread (the receive thread, inside the runtime's
// context), with no task and no wait: what the socket takes leaves from here; from the first
// packet it refuses for want of room, the rest goes, in order, from a task of `tasks`. With
// `hold`, the grants queued to be held back stay while they may (StreamGrants::take_due).
void flush_stream_grants_now(const GrantDrainerInputs& in, const rt::TaskGroupRef& tasks, bool hold = false);
// Whether a flush would find anything to send: the receive thread runs the flush only then.
bool stream_grants_pending(const GrantDrainerInputs& in);
// Whether one of them is a grant its sender may be waiting for: the receive thread runs the
// flush within a long batch only then, and at the batch's end in any case.
bool stream_grants_pressing(const GrantDrainerInputs& in);
// Whether grants are held back (flush_stream_grants_now's `hold`), and whether one of them has
// been held long enough to go.
bool stream_grants_held(const GrantDrainerInputs& in);
bool stream_grants_held_due(const GrantDrainerInputs& in);

// Gives back the credit of the packets whose last event a poll took: each stream's consumed
// total grows by their bytes, and its grant with the new total is queued for the drainer.
void grant_taken_credit(channels::ChannelState::StreamGrants& grants, rt::Notify& wake,
                        const std::vector<intake::HeldCredit>& taken);

// Waits for the wake-up (or the stop) and drains; ends at the stop, leaving what is queued.
rt::awaitable<void> stream_grant_drainer_loop(GrantDrainerInputs in, rt::StopSignal stop);

}  // namespace vyx::mesh::node::streams
