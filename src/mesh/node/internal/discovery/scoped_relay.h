// The relay of announcements: every node passes on an org-scoped announcement (subprotocol
// 0x0C04) its relay gate admits, whether or not it can read it, one hop count higher, and a
// capability announcement (0x0C00) it accepted, to every connected peer but the one it came
// from. Each relay is a task of its own, so a slow peer never holds up the receive path.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "core/bytes.h"
#include "core/rt/runtime.h"
#include "core/rt/task_group.h"
#include "mesh/node/internal/intake/peers.h"
#include "mesh/node/internal/intake/piece_copies.h"
#include "transport/routing_table.h"
#include "transport/socket.h"

namespace vyx::mesh::node::discovery {

inline constexpr std::uint16_t kScopedAnnouncementSubprotocol = 0x0C04;
inline constexpr std::uint8_t kMaxScopedHops = 15;
// A relayed send that has not gone out by then is given up.
inline constexpr std::chrono::seconds kScopedRelaySendLimit{5};

// The relayed copy of one received event: byte 0 the event version 1, byte 1 the hop count
// plus one, the announcement unchanged. Nothing for a hop count of 15 or more, or an event
// shorter than its two header bytes.
std::optional<Bytes> relayed_scoped_event(ByteView event);

// One relay pass, the same for capability announcements (0x0C00) and org-scoped ones (0x0C04):
// the connected peers but `sender` at the time the task runs, less the suppressed addresses and
// the next hop toward `origin` when a route to it is known (split horizon), each sent one
// sealed packet of `subprotocol` (stream id the same) carrying `event`, one after another, each
// send given up after kScopedRelaySendLimit. Nothing is retried or acknowledged; `admit`, when
// set, is asked about each remaining peer just before its send and skips it on false, and the
// pass first waits `hold` (so that copies the peers send meanwhile can tell admit they hold it).
// With `copies`, an event that went to a peer in pieces goes to it again after each of
// intake::kPieceCopyDelays under the same number, as the origin's own copies go: one lost piece
// of a single copy lost the whole event at that hop, and with it every node beyond, until the
// origin's next announcement.
struct RelayPass {
  std::shared_ptr<const intake::PeerTables::PeerMap> peers;
  std::shared_ptr<const intake::PeerTables::AddressSet> suppressed;
  transport::VyxSocket socket;
  std::uint16_t subprotocol = kScopedAnnouncementSubprotocol;
  Bytes event;
  std::uint64_t sender = 0;
  // Split horizon: the routing table and the origin whose next hop is skipped.
  std::shared_ptr<const transport::RoutingTable> routing;
  std::uint64_t origin = 0;
  std::function<bool(std::uint64_t peer)> admit;
  std::chrono::nanoseconds hold{0};
  // Whether a peer takes events in pieces: an event past one packet goes only to those.
  std::function<bool(std::uint64_t peer)> takes_pieces;
  // The numbers events were cut under, per peer: copies of one event share them.
  std::shared_ptr<intake::PieceCopies> copies;
  // The relaying part's stop: the copies end with it (spawn_relay sets it).
  std::optional<rt::StopSignal> stop;
};

// Runs the pass.
rt::awaitable<void> relay_pass(RelayPass pass);

// Spawns the pass as a member of `tasks` and returns at once. Without a group nothing is sent.
void spawn_relay(RelayPass pass, const std::optional<rt::TaskGroupRef>& tasks);

// The 0x0C04 relay of one received event: its relayed copy, when the hop count allows one.
void forward_scoped_announcement(const rt::TaskGroupRef& tasks, const intake::PeerTables& peers,
                                 transport::VyxSocket socket, ByteView event, std::uint64_t sender);

}  // namespace vyx::mesh::node::discovery
