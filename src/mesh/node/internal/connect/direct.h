// NAT-aware direct connect: a session with a peer whose node id and static key are known,
// made the way both NAT classes allow — a handshake straight to the peer's announced public
// address, a hole punch coordinated by a third node followed by such a handshake, or a
// session relayed through the coordinator. A failed direct or punched attempt always falls
// back to a routed session, so the caller sees the punch only in the traversal counters. A
// peer whose session runs on a direct path already is neither punched nor relayed: the pair
// keeps that session.
// This is the requester side of hole punching: it registers the waiters rendezvous intake
// completes and sends the PunchRequest; nothing here spawns a task.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>

#include "core/rt/runtime.h"
#include "mesh/node/config.h"
#include "mesh/node/internal/connect/nat.h"

namespace vyx::mesh::node::connect {

struct ConnectUses;

// Returns the peer's id, or "peer-not-reachable" (no announced address for a direct attempt;
// a coordinator without a path) or "transport" with the text of the last handshake's error.
rt::awaitable<std::expected<std::uint64_t, TraversalError>> connect_direct(const ConnectUses& u, std::uint64_t peer,
                                                                          Key32 peer_static_key,
                                                                          std::uint64_t coordinator);
// The same with the coordinator chosen by select_punch_coordinator; "rendezvous-no-relay"
// when a punch or relay is needed and no coordinator is there.
rt::awaitable<std::expected<std::uint64_t, TraversalError>> connect_direct_auto(const ConnectUses& u, std::uint64_t peer,
                                                                               Key32 peer_static_key);
// The relay of the current route to the target, else a direct peer announcing
// "relay-capable", else any direct peer (chosen at random); never the target or this node.
std::optional<std::uint64_t> select_punch_coordinator(const ConnectUses& u, std::uint64_t target);

}  // namespace vyx::mesh::node::connect
