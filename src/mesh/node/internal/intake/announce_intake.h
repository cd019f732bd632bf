// Capability announcements (subprotocol 0x0C00) and route withdrawals (0x0C01) from peers.
// Announcements go to the node's one inbound path (announce/inbound.h): checked in order, a
// direct peer's entity bound (and the session it came on proved), a route learned toward a
// relayed origin through the sender, forwarded one hop further and folded. A withdrawal drops
// the route through the sender and, when that was the last way to the destination, repairs it
// or floods the withdrawal on. Every frame is handled on its own; refusals are silent.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>

#include "core/rt/runtime.h"
#include "core/rt/watch.h"
#include "mesh/capability/announcement.h"
#include "mesh/capability/withdrawal_gate.h"
#include "mesh/fold/capability_bridge.h"
#include "mesh/fold/proximity.h"
#include "mesh/node/internal/announce/announce.h"
#include "mesh/node/internal/announce/inbound.h"
#include "mesh/node/internal/intake/peers.h"
#include "mesh/node/internal/intake/protocol_common.h"
#include "mesh/node/internal/liveness/failure.h"
#include "mesh/node/internal/liveness/withdrawal.h"
#include "mesh/node/internal/org/org_state.h"
#include "mesh/subnet/subnet_policy.h"
#include "transport/routing_table.h"

namespace vyx::mesh::node::intake {
struct IntakeUses;
}

namespace vyx::mesh::node::intake {

inline constexpr std::size_t kMaxAllowListEntries = announce::kMaxAllowListEntries;
// Announcements received with a smaller hop count are forwarded.
inline constexpr std::uint8_t kAnnounceForwardHops = announce::kRelayHopLimit;

// The inbound path's handles, and what withdrawals need besides.
struct AnnounceIntakeCtx : announce::InboundCtx {
  bool route_withdrawal_enabled = true;
  std::shared_ptr<fold::ProximityGraph> proximity_graph;
  std::shared_ptr<capability::WithdrawalSeqGate> withdrawal_gate;
  std::shared_ptr<const transport::FailureDetector> failure_detector;
  // What a withdrawal that cost the node its last route hands to the repair-or-flood task.
  liveness::WithdrawalRepairInputs withdrawal_repair;
  // The liveness part's task group, where that task runs.
  std::optional<rt::TaskGroupRef> liveness_tasks;
  // With sensing: told of every applied withdrawal (destination, a route dropped, a route
  // left, the next hop changed), to disrupt what the destination provided.
  std::function<void(std::uint64_t, bool, bool, bool)> sensing_withdrawn;
};

AnnounceIntakeCtx announce_intake_ctx(const IntakeUses& uses);

void handle_capability_announcement(const AnnounceIntakeCtx& ctx, const IntakePacket& packet);
void handle_route_withdrawal(const AnnounceIntakeCtx& ctx, const IntakePacket& packet);

}  // namespace vyx::mesh::node::intake
