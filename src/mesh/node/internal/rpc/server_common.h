// The registration steps the unary and streaming servers share.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/rt/channel.h"
#include "core/rt/runtime.h"
#include "mesh/channel/channel_name.h"
#include "mesh/node/internal/announce/local_services.h"
#include "mesh/node/rpc_server.h"
#include "mesh/rpc/error.h"
#include "mesh/rpc/inbound.h"

namespace vyx::mesh::node::rpc_tables {
struct RpcUses;
}

namespace vyx::mesh::node::rpc_server::server_detail {

// Frames waiting for a service's request loop. Beyond it a protected service answers a request
// with the overload status; a streaming service drops the frame unanswered.
inline constexpr std::size_t kInboundQueueCapacity = 1024;

// The calling thread's runtime, else the node's.
rt::Handle serving_runtime(const rpc_tables::RpcUses& uses);

struct RequestChannel {
  channel::ChannelName name;
  std::uint64_t hash;
};
// Validates "<service>.requests" and installs the service's default channel configurations
// when the node has a registry.
std::expected<RequestChannel, rpc::ServeError> prepare_request_channel(const rpc_tables::RpcUses& uses,
                                                                      std::string_view service);

// Registers a callback that offers each frame to `tx` without waiting; none when the channel
// already has a registration (the callback is released).
std::optional<std::uint64_t> register_inbound_queue(const rpc_tables::RpcUses& uses, std::uint64_t channel_hash,
                                                    rt::Sender<rpc::RpcInboundEvent> tx);

// Enters the service in the local service registry and re-indexes the node's own entry.
void enter_local_service(const rpc_tables::RpcUses& uses, const std::string& service, std::uint64_t registration,
                         announce::LocalServiceVisibility visibility);

rpc::ServeError already_serving(std::string_view service);
std::shared_ptr<rpc::BlockingWorkLimit> blocking_limit(const ServeLimits& limits);

}  // namespace vyx::mesh::node::rpc_server::server_detail
