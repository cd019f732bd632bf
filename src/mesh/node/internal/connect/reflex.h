// The node's reflexive address and NAT class, learned from its peers: a probe asks one
// connected peer (an empty event of subprotocol 0x0D00 over its session) which address the
// node's packets come from; a sweep probes every peer at once and classifies the NAT from
// the answers against the socket's bound address. A sweep commits only when at least two
// peers answered, and never while a manual override pins the address.
#pragma once

#include <cstdint>
#include <expected>

#include "core/rt/runtime.h"
#include "mesh/node/internal/connect/nat.h"

namespace vyx::mesh::node::connect {

// The address the peer observed. "peer-not-reachable" when the peer has no path address
// (nothing is registered); "transport" with the send error's text; "reflex-timeout" after
// the probe time-out, or at once when a newer probe of the same peer replaced this one.
rt::awaitable<std::expected<transport::SocketAddress, TraversalError>> probe_reflex(TraversalHandles h,
                                                                                    std::uint64_t peer);

// One classification sweep; at most one runs at a time (a call meanwhile returns at once).
// Needs two connected peers; nothing is committed when fewer than two answer or the sweep
// time-out passes first. Never fails.
rt::awaitable<void> reclassify_nat(TraversalHandles h);

}  // namespace vyx::mesh::node::connect
