// Inbound vRPC registration: whoever consumes the vRPC frames of a channel (a server on its
// request channel, the caller on each reply channel it listens on) registers one callback
// for that channel, and the packet intake hands every frame that names the channel in its
// route word straight to it (intake/channel_intake.cpp). The registry is keyed by the 16-bit
// channel hint of the packet header; several channels may share a hint, at most one
// registration per full channel hash.
//
// Registration ids come from one per-node counter: the first is 1, none is reused. A
// callback runs on the packet intake path, possibly on several threads at once, and must
// not wait; it may still be called shortly after its unregistration returned, with frames
// of packets that were being delivered at that moment.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "mesh/node/rpc/rpc_tables.h"

namespace vyx::mesh::node::rpc_inbound {

using Callback = std::shared_ptr<const rpc_tables::InboundHandler>;

// The new registration's id, or none (and the callback is released) when the channel hash
// is registered already; an existing registration is never replaced.
std::optional<std::uint64_t> register_inbound(rpc_tables::RpcTables& tables, std::uint64_t channel_hash,
                                              rpc_tables::InboundHandler callback);

// Removes the registration carrying both the hash and the id and returns its callback
// (null when none matches; nothing changes then). Releasing the returned callback is what
// lets the consumer behind it see the end of its input.
Callback unregister_inbound(rpc_tables::RpcTables& tables, std::uint64_t channel_hash, std::uint64_t registration_id);

// Whether any registration exists under the hint of `channel_hash` (the hint's packets then
// bypass the ordinary channel delivery).
bool hint_registered(const rpc_tables::RpcTables& tables, std::uint64_t channel_hash);

}  // namespace vyx::mesh::node::rpc_inbound
