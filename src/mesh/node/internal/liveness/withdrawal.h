// Route withdrawals the node sends: when it loses its way to a destination (a failed direct
// peer, or a received withdrawal that cost it its last route) it tells its peers, in one pass,
// so that they stop sending traffic for that destination through it. The flood spreads only
// because receivers that lose their last route flood in turn.
//
// Wire (the single event of a sealed packet, stream and subprotocol 0x0C01), little-endian:
//   0  u64 destination   8  u64 sequence (the sender's withdrawal counter, one per flood)
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>

#include "core/rt/task_group.h"
#include "core/sharded_map.h"
#include "mesh/fold/proximity.h"
#include "mesh/node/internal/intake/peers.h"
#include "mesh/node/internal/liveness/recipients.h"
#include "transport/failure.h"
#include "transport/routing_table.h"
#include "transport/socket.h"

namespace vyx::mesh::node::liveness {

inline constexpr std::uint16_t kRouteWithdrawalSubprotocol = 0x0C01;
inline constexpr std::uint64_t kRouteWithdrawalStream = kRouteWithdrawalSubprotocol;
inline constexpr std::size_t kWithdrawalFrameSize = 16;
// Identical floods (same destination and excluded peer) closer together than this are one.
inline constexpr std::chrono::seconds kWithdrawalDedupWindow{1};
// Above this many remembered floods, those older than the window are pruned.
inline constexpr std::size_t kWithdrawalDedupPrune = 1024;
// Floods started by the withdrawal intake that may run at once.
inline constexpr std::uint64_t kMaxIntakeWithdrawalFloods = 64;

std::array<std::uint8_t, kWithdrawalFrameSize> encode_withdrawal(std::uint64_t destination, std::uint64_t sequence);

struct WithdrawalFloodKey {
  std::uint64_t destination = 0;
  std::optional<std::uint64_t> excluded;
  friend bool operator==(const WithdrawalFloodKey&, const WithdrawalFloodKey&) = default;
};
struct WithdrawalFloodKeyHash {
  std::size_t operator()(const WithdrawalFloodKey& k) const noexcept;
};
using WithdrawalFloodDedup =
    core::ShardedMap<WithdrawalFloodKey, std::chrono::steady_clock::time_point, WithdrawalFloodKeyHash>;

struct WithdrawalFloodInputs {
  std::shared_ptr<std::atomic<std::uint64_t>> withdrawal_seq;
  std::shared_ptr<WithdrawalFloodDedup> dedup;
  transport::VyxSocket socket;
  std::shared_ptr<intake::PeerTables::PeerMap> peers;
};

// One pass: unless an identical flood started less than a second ago, sends the withdrawal of
// `destination` to every peer but the destination itself and `excluded`. A flood with no
// recipient takes no sequence number. Send errors skip that recipient only.
rt::awaitable<void> run_route_withdrawal_flood(WithdrawalFloodInputs in, std::uint64_t destination,
                                               std::optional<std::uint64_t> excluded);
// The flood of a failed peer, detached on `spawner`; returns at once.
void spawn_route_withdrawal_flood(const WithdrawalFloodInputs& in, const Spawner& spawner, std::uint64_t destination);

// Whether `candidate` (the destination's address in peer_addrs) may carry its route again
// after the neighbour at `withdrawing` withdrew it: a different address, registered for the
// destination in addr_to_node, and the destination neither suspect nor failed.
bool promotable_direct_hop(const core::ShardedMap<transport::SocketAddress, std::uint64_t,
                                                  transport::SocketAddressHash>& addr_to_node,
                           const transport::FailureDetector& detector, std::uint64_t destination,
                           const transport::SocketAddress& candidate, const transport::SocketAddress& withdrawing);

// What the withdrawal intake hands over when a received withdrawal cost the node its last
// route to `destination`.
struct WithdrawalRepairInputs {
  WithdrawalFloodInputs flood;
  std::uint64_t local_node_id = 0;
  std::shared_ptr<fold::ProximityGraph> graph;
  std::shared_ptr<transport::RoutingTable> routing_table;
  std::shared_ptr<const transport::PeerAddressMap> peer_addrs;
  intake::SharedMap<transport::SocketAddress, std::uint64_t, transport::SocketAddressHash> addr_to_node;
  std::shared_ptr<const transport::FailureDetector> detector;
  std::shared_ptr<std::atomic<std::uint64_t>> floods_in_flight;
};

// Counts one intake flood in, unless 64 run already (false: start none).
bool claim_intake_withdrawal_flood(std::atomic<std::uint64_t>& in_flight);

// The intake's task, after claim_intake_withdrawal_flood: a path to the destination in the
// proximity graph that avoids the withdrawing sender, through a connected peer that
// promotable_direct_hop accepts, gets an authenticated route (metric the path's node count,
// at least 2) and no flood; otherwise the destination is withdrawn towards every peer but
// the sender. The claim is released in every case.
rt::awaitable<void> repair_or_flood_withdrawal(WithdrawalRepairInputs in, std::uint64_t destination,
                                               std::uint64_t sender, transport::SocketAddress sender_addr);

}  // namespace vyx::mesh::node::liveness
