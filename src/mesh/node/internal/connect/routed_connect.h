// Routed connect: a session with a peer that this node reaches through a relay. The Noise
// handshake travels inside "RT" routed frames to the relay address, the relay forwards them
// to the peer, the peer answers the same way, and the session is installed with a routed path
// through that relay. The reply can only arrive through the receive loop, so the node must be
// started (on a node that is not, every attempt times out). Given the peer's own public
// address as the relay address, the same handshake makes a direct path (NAT-aware connect and
// the upgrade loop do so).
#pragma once

#include <cstdint>
#include <expected>

#include "mesh/node/node_error.h"
#include "core/rt/runtime.h"
#include "mesh/node/config.h"
#include "transport/address.h"
#include "transport/noise.h"

namespace vyx::mesh::node::connect {

struct ConnectUses;

// One attempt. Errors, each with its fixed text: fatal "handshake init failed: ...";
// connection "write_message failed: ...", "connect_via: handshake already in flight for peer
// 0x<id>" (another routed connect to a node id with the same low 32 bits is pending), "send
// failed: ...", "handshake timeout", "handshake channel dropped"; fatal "handshake failed:
// ..." when the peer's answer fails in the Noise layer. The pending entry is removed on every
// way out, abandonment included, unless a newer attempt owns it. When the peer's own first
// message crossed this one and won (this node answered it, which made the session), the error is
// the connection error "handshake crossed by the peer's, whose answer made the session" and
// `*crossed` (when given) is set.
rt::awaitable<std::expected<transport::SessionKeys, NodeError>> try_connect_via_once(
    const ConnectUses& u, transport::SocketAddress relay, Key32 peer_static_key, std::uint64_t peer,
    bool* crossed = nullptr);

// Retries the attempt (handshake_max_attempts, attempt x 100 ms apart) and installs the
// session with a routed path through `relay`, then sends the peer this node's announcement over
// it (a freshly versioned one when the node had a session with the peer before, which the peer
// staged). A peer already reached at `relay` under that key, whose session has been active
// within the session timeout, is connected: it returns at once; so is a peer whose live session
// this node answered, unless that session's process is known to be another one (the peer's
// announcement on it named another static key, or a later process announced itself). Returns
// the peer's node id or the last error; an attempt crossed by the peer's own (which made the
// session) ends it with the peer's id. A session that replaces one whose process had another
// static key (the peer restarted) ends the calls in flight to the peer and drops the reply
// subscriptions held at it.
// With `direct`, `relay` is the peer's own address and the session is installed on a direct
// path there; `attempts` (0: the configured number) bounds the handshakes tried.
rt::awaitable<std::expected<std::uint64_t, NodeError>> connect_via(const ConnectUses& u,
                                                                         transport::SocketAddress relay,
                                                                         Key32 peer_static_key, std::uint64_t peer,
                                                                         bool direct = false, std::uint64_t attempts = 0);

// "0x" and the lowercase hexadecimal digits of the id, without padding.
std::string hex_node_id(std::uint64_t id);

}  // namespace vyx::mesh::node::connect
