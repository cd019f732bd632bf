// Capability announcements (subprotocol 0x0C00) and route withdrawals (0x0C01) from peers.
// An accepted announcement binds a direct peer's entity (and proves the session it came on),
// installs a route to its origin through the sender, is forwarded one hop further and is
// ingested into the capability fold; a withdrawal drops the route through the sender and,
// when that was the last way to the destination, repairs it or floods the withdrawal on.
// Every frame is handled on its own; refusals are silent.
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
#include "mesh/node/announce/announce.h"
#include "mesh/node/intake/peers.h"
#include "mesh/node/intake/protocol_common.h"
#include "mesh/node/liveness/failure.h"
#include "mesh/node/liveness/withdrawal.h"
#include "mesh/node/org/org_state.h"
#include "mesh/subnet/subnet_policy.h"
#include "mesh/transport/routing_table.h"

namespace vyx::mesh::node {
class MeshNode;
}

namespace vyx::mesh::node::intake {

inline constexpr std::size_t kMaxAllowListEntries = 64;
// Announcements received with a smaller hop count are forwarded.
inline constexpr std::uint8_t kAnnounceForwardHops = 15;

struct AnnounceIntakeCtx {
  transport::VyxSocket socket;
  std::uint64_t local_node_id = 0;
  bool require_signed = true;
  bool route_withdrawal_enabled = true;
  bool sensing_enabled = false;
  PeerTables peers;
  std::shared_ptr<PeerInstaller> installer;
  std::shared_ptr<transport::RoutingTable> routing_table;
  std::shared_ptr<fold::ProximityGraph> proximity_graph;
  std::shared_ptr<capability::WithdrawalSeqGate> withdrawal_gate;
  std::shared_ptr<fold::CapabilityFoldHandle> capability_fold;
  // (origin, version, direct) -> when first accepted; the capability clean-up ages it out.
  std::shared_ptr<announce::AnnounceSeen> seen;
  // The clock the clean-up ages `seen` by (the announce state's, which tests may set).
  std::shared_ptr<const transport::MonoClock> clock;
  std::shared_ptr<const subnet::SubnetPolicy> subnet_policy;
  std::shared_ptr<liveness::AckRangeCache> ack_range_cache;
  std::shared_ptr<org_state::StoreSlot> revocation_store;
  std::shared_ptr<rt::WatchSender<std::uint64_t>> capability_changed;
  std::shared_ptr<const transport::FailureDetector> failure_detector;
  // What a withdrawal that cost the node its last route hands to the repair-or-flood task.
  liveness::WithdrawalRepairInputs withdrawal_repair;
  std::optional<rt::Handle> runtime;
};

AnnounceIntakeCtx announce_intake_ctx(MeshNode& node);

void handle_capability_announcement(const AnnounceIntakeCtx& ctx, const IntakePacket& packet);
void handle_route_withdrawal(const AnnounceIntakeCtx& ctx, const IntakePacket& packet);

}  // namespace vyx::mesh::node::intake
