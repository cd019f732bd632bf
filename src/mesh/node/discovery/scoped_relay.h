// The relay of org-scoped announcements (subprotocol 0x0C04): every node passes on what its
// relay gate admits, whether or not it can read it, one hop count higher, to every connected
// peer but the one it came from.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "core/bytes.h"
#include "core/rt/runtime.h"
#include "mesh/node/intake/peers.h"
#include "mesh/transport/socket.h"

namespace vyx::mesh::node::discovery {

inline constexpr std::uint16_t kScopedAnnouncementSubprotocol = 0x0C04;
inline constexpr std::uint8_t kMaxScopedHops = 15;
// A relayed send that has not gone out by then is given up.
inline constexpr std::chrono::seconds kScopedRelaySendLimit{5};

// The relayed copy of one received event: byte 0 the event version 1, byte 1 the hop count
// plus one, the announcement unchanged. Nothing for a hop count of 15 or more, or an event
// shorter than its two header bytes.
std::optional<Bytes> relayed_scoped_event(ByteView event);

// Whether an address is one every send path skips.
using AddressFilter = std::function<bool(const transport::SocketAddress&)>;

// Spawns the relay task on `runtime` and returns at once: one pass over the connected peers
// (all but `sender`), each served in turn and given up after kScopedRelaySendLimit; failures
// are ignored. Nothing is spawned when the hop count allows no relay.
void forward_scoped_announcement(const rt::Handle& runtime, std::shared_ptr<const intake::PeerTables::PeerMap> peers,
                                 transport::VyxSocket socket, ByteView event, std::uint64_t sender,
                                 AddressFilter suppressed = {});

}  // namespace vyx::mesh::node::discovery
