// The stream window control family (subprotocols 0x0B00 to 0x0B03), received on a peer's
// session and applied to that session's streams: credit grants, resend requests (answered by
// rebuilding the stored packets, sent from a task of their own), stream resets and
// acknowledgement ranges. Every frame is handled on its own; a frame that fails a check is
// ignored.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string_view>

#include "core/rt/notify.h"
#include "core/rt/runtime.h"
#include "core/rt/task_group.h"
#include "mesh/node/internal/channels/stream_control_counters.h"
#include "mesh/node/internal/hooks/storage_hooks.h"
#include "mesh/node/internal/intake/peers.h"
#include "mesh/node/internal/intake/protocol_common.h"
#include "mesh/rpc/pending.h"
#include "transport/socket.h"

namespace vyx::transport {
class FairScheduler;
}

namespace vyx::mesh::node::intake {
struct IntakeUses;
}

namespace vyx::mesh::node::intake {

// The reason a blob transfer fails with when its holder resets the stream.
inline constexpr std::string_view kHolderResetReason = "transfer: holder reset stream (retransmit exhausted)";

struct WindowIntakeCtx {
  transport::VyxSocket socket;
  // The intake part's task group, where resends run: the node's shutdown stops and joins them.
  rt::TaskGroupRef tasks;
  std::shared_ptr<hooks::HookSlot<hooks::BlobTransferEngine>> blob_transfer;
  // The node's stream control counters: a resent packet counts as retransmitted.
  std::shared_ptr<channels::StreamControlCounters> stream_counters;
  // The node's calls in flight: a reset of the stream a call's responses travel on breaks it.
  std::shared_ptr<rpc::RpcClientPending> rpc_pending;
  // The most streams a session keeps (a resuming reset may name a stream not held here).
  std::size_t stream_cap = 0;
  // Where the peers are reached (a notice goes where the peer's other control packets go).
  PeerTables peers;
  // The router's scheduler: the resends of a stream whose packets leave through it join its
  // queue (none: every resend goes to the socket).
  std::shared_ptr<transport::FairScheduler> scheduler;
};

WindowIntakeCtx window_intake_ctx(const IntakeUses& uses);

// A grant that tells the reach shows that its sender takes such grants (VyxSession::note_reach_grant);
// a shorter one from a peer owed the notice that this node takes them has it sent, at once, to
// the peer's address (VyxSession::take_reach_notice): a grant of the longer form naming the
// control stream, which no stream has, so that a peer that reads the longer form but not the
// notice ignores it as a grant of an unknown stream.
void handle_stream_grant(const WindowIntakeCtx& ctx, const IntakePacket& packet);
// All resends of one packet go out through one task, to the address the request came from;
// those of a stream with a queue in the router's scheduler join that queue instead.
void handle_stream_nack(const WindowIntakeCtx& ctx, const IntakePacket& packet);
// Closes each named stream; a blob transfer on it fails, and the vRPC streaming calls whose
// responses come from the sender on it end as broken.
void handle_stream_reset(const WindowIntakeCtx& ctx, const IntakePacket& packet);
void handle_stream_ack_ranges(const WindowIntakeCtx& ctx, const IntakePacket& packet);

}  // namespace vyx::mesh::node::intake
