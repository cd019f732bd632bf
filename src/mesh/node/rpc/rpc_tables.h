// The node's RPC tables: inbound vRPC handlers, client calls in flight, routes per service,
// reply-channel subscriptions, tool descriptors, per-service metrics, cancellation notifiers
// and the optional observer of outbound calls. Owned by the RPC client and servers; built
// empty with the node.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "core/rt/task_group.h"
#include "core/rt/watch.h"
#include "core/sharded_map.h"
#include "mesh/node/channels/channels.h"
#include "mesh/rpc/cancel.h"
#include "mesh/rpc/error.h"
#include "mesh/rpc/inbound.h"
#include "mesh/node/rpc/client_deadlines.h"
#include "mesh/node/rpc/inbound_handler.h"
#include "mesh/rpc/metrics.h"
#include "mesh/rpc/observer.h"
#include "mesh/rpc/pending.h"
#include "mesh/rpc/tool.h"

namespace vyx::mesh::node::rpc_tables {

struct InboundRegistration {
  std::uint64_t handler_id = 0;
  std::uint64_t channel_hash = 0;
  std::shared_ptr<const InboundHandler> handler;
};

// The two channels of a service as this node calls it: the request channel
// "<service>.requests" and this node's reply channel "<service>.replies.<origin, 16 hex>",
// with their hashes. Built once per service and shared by every call.
struct RpcRoute {
  std::shared_ptr<const std::string> request_channel;
  std::shared_ptr<const std::string> reply_channel;
  std::uint64_t request_hash = 0;
  std::uint64_t request_stream = 0;  // request_hash with bit 48 set
  std::uint64_t reply_hash = 0;
};
inline constexpr std::size_t kRouteCacheCap = 256;

// A reply channel subscribed at a target, keyed by (target node, XXH3-64 of the service
// name). `generation` is the target's failure generation read before the subscribe that the
// target accepted.
struct ReplySubscription {
  std::shared_ptr<const std::string> service;
  std::uint64_t generation = 0;
};
inline constexpr std::size_t kReplySubscriptionCap = 1024;
using ReplySubscriptionMap =
    core::ShardedMap<std::pair<std::uint64_t, std::uint64_t>, ReplySubscription, channels::PairHash>;

// A reply-channel subscribe under way for one (target, service): every call of the pair that
// misses the registry meanwhile waits for its outcome instead of sending a subscribe of its own.
// The outcome is empty until the subscribe ended; a flight whose sender goes without one (its
// call was dropped) is taken over by the next waiter.
using ReplySubscribeOutcome = std::shared_ptr<const std::expected<void, rpc::RpcError>>;
struct ReplySubscribeFlight {
  std::shared_ptr<const std::string> service;
  rt::WatchReceiver<ReplySubscribeOutcome> outcome;
};
using ReplySubscribeFlights =
    core::ShardedMap<std::pair<std::uint64_t, std::uint64_t>, ReplySubscribeFlight, channels::PairHash>;

struct StringHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};

struct RpcTables {
  std::shared_ptr<core::ShardedMap<std::uint16_t, std::vector<InboundRegistration>, std::hash<std::uint16_t>>>
      inbound_handlers = std::make_shared<
          core::ShardedMap<std::uint16_t, std::vector<InboundRegistration>, std::hash<std::uint16_t>>>();
  std::shared_ptr<std::atomic<std::uint64_t>> inbound_next_id = std::make_shared<std::atomic<std::uint64_t>>(0);
  std::shared_ptr<rpc::RpcClientPending> pending = std::make_shared<rpc::RpcClientPending>();
  std::shared_ptr<std::atomic<std::uint64_t>> target_cursor = std::make_shared<std::atomic<std::uint64_t>>(0);
  std::shared_ptr<ReplySubscriptionMap> reply_subscriptions = std::make_shared<ReplySubscriptionMap>();
  std::shared_ptr<ReplySubscribeFlights> reply_subscribe_flights = std::make_shared<ReplySubscribeFlights>();
  std::shared_ptr<core::ShardedMap<std::string, std::shared_ptr<const RpcRoute>, StringHash>> routes =
      std::make_shared<core::ShardedMap<std::string, std::shared_ptr<const RpcRoute>, StringHash>>();
  std::shared_ptr<rpc::ToolMetadataRegistry> tool_metadata;
  std::shared_ptr<rpc::RpcMetricsRegistry> metrics = std::make_shared<rpc::RpcMetricsRegistry>();
  std::shared_ptr<rpc::RpcObserverSlot> observer = std::make_shared<rpc::RpcObserverSlot>();
  std::shared_ptr<rpc::CancelRegistry> cancel_registry = std::make_shared<rpc::CancelRegistry>();
  // The deadlines of the unary calls waiting for their responses, on one timer of the node's
  // runtime.
  std::shared_ptr<rpc_client::CallDeadlines> call_deadlines;

  // The server's own tasks (capability denials, service announcements, client-stream replies):
  // a child of the node's group, stopped with it and waited for by shutdown.
  rt::TaskGroup tasks;

  // Tool changes are published through the local services' change signal.
  RpcTables(std::shared_ptr<rt::WatchSender<std::uint64_t>> local_services_changed, const rt::TaskGroup& node_tasks);
};

}  // namespace vyx::mesh::node::rpc_tables
