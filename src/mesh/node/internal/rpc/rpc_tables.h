// The node's RPC tables: inbound vRPC handlers, client calls in flight with their deadlines,
// routes per service, reply-channel subscriptions and the subscribes under way, tool
// descriptors, per-service metrics, cancellation notifiers, the optional observer of outbound
// calls, and the servers' tasks in a group of their own. Owned by the RPC client and servers;
// built empty with the node.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "core/rt/channel.h"
#include "core/rt/join_handle.h"
#include "core/rt/task_group.h"
#include "core/rt/watch.h"
#include "core/sharded_map.h"
#include "mesh/node/internal/channels/channels.h"
#include "mesh/node/internal/rpc/client_deadlines.h"
#include "mesh/node/rpc_inbound_handler.h"
#include "mesh/rpc/cancel.h"
#include "mesh/rpc/error.h"
#include "mesh/rpc/inbound.h"
#include "mesh/rpc/metrics.h"
#include "mesh/rpc/observer.h"
#include "mesh/rpc/pending.h"
#include "mesh/rpc/served_calls.h"
#include "mesh/rpc/tool.h"

namespace vyx::mesh::node::rpc_tables {

// Whether the message in pieces whose first bytes (the start of its frame) are given is wanted
// still, while the rest of it is on its way: a reply stream's receiver tells by its calls.
using WantsMessage = std::function<bool(ByteView frame_start)>;

struct InboundRegistration {
  std::uint64_t handler_id = 0;
  std::uint64_t channel_hash = 0;
  std::shared_ptr<const InboundHandler> handler;
  // None: every message is wanted.
  std::shared_ptr<const WantsMessage> wants;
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

using InboundTable = core::ShardedMap<std::uint16_t, std::vector<InboundRegistration>, std::hash<std::uint16_t>>;

// Frames this node sends to itself. A call whose target is this node never leaves it: each of
// its frames (request, response, cancel, credit) is handed to the callback registered for its
// channel as the packet intake hands a peer's frame, with this node as the sender and its own
// origin hash, so every check a server makes of its caller runs as for a remote one. Frames
// are handed over in the order they were queued, one at a time, by one task of the node's RPC
// group (started with the first frame), never on the sender's stack: a callback may itself
// send to this node, and a sender may hold a lock that its callback takes. The queue is
// bounded; a sender that may wait waits for room, one that may not is told so and makes the
// waiting send (as a stream without credit tells it). Stopping the group ends the task: frames
// still queued are dropped, as a peer's are once the node has stopped.
class LocalDelivery {
 public:
  static constexpr std::size_t kCapacity = 1024;

  struct Frames {
    std::uint64_t channel_hash = 0;
    std::vector<rpc::SharedBytes> frames;
    std::uint64_t origin = 0;
    std::uint64_t node = 0;
  };

  LocalDelivery(std::shared_ptr<InboundTable> table, rt::TaskGroupRef tasks);
  LocalDelivery(const LocalDelivery&) = delete;
  LocalDelivery& operator=(const LocalDelivery&) = delete;

  // Queues `frames` for the callback of `channel_hash`, all or none, without waiting; false
  // when they do not fit now (or the node has stopped).
  bool try_deliver(std::uint64_t channel_hash, std::vector<rpc::SharedBytes> frames, std::uint64_t origin,
                   std::uint64_t node);
  // The same, waiting for room; false once the node has stopped.
  rt::awaitable<bool> deliver(std::uint64_t channel_hash, std::vector<rpc::SharedBytes> frames, std::uint64_t origin,
                              std::uint64_t node);

 private:
  LocalDelivery(std::shared_ptr<InboundTable> table, rt::TaskGroupRef tasks,
                std::pair<rt::Sender<Frames>, rt::Receiver<Frames>> queue);
  // The queue's sending end, its task started on first use.
  const rt::Sender<Frames>& sender();

  std::shared_ptr<InboundTable> table_;
  rt::TaskGroupRef tasks_;
  std::once_flag started_;
  rt::Sender<Frames> tx_;
  std::optional<rt::Receiver<Frames>> rx_;  // until the task takes it
  rt::JoinHandle<void> hand_over_;           // the task, once started
};

struct StringHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};

using RouteCache = core::ShardedMap<std::string, std::shared_ptr<const RpcRoute>, StringHash>;

// The node's RPC tables. Each table keeps its own locks (the sharded maps, the pending calls,
// the registries); the tables handed to other parts and to call objects are shared pointers
// fixed at construction, read through the getters below without a copy.
class RpcTables {
 public:
  // Tool changes are published through the local services' change signal.
  RpcTables(std::shared_ptr<rt::WatchSender<std::uint64_t>> local_services_changed, const rt::TaskGroup& node_tasks);

  // ---- inbound vRPC registration ----
  // Whoever consumes the vRPC frames of a channel (a server on its request channel, the
  // caller on each reply channel it listens on) registers one callback for that channel, and
  // the packet intake hands every frame that names the channel in its route word straight to
  // it (intake/channel_intake.cpp). The table is keyed by the 16-bit channel hint of the
  // packet header; several channels may share a hint, at most one registration per full
  // channel hash.
  //
  // Registration ids come from one per-node counter: the first is 1, none is reused. A
  // callback runs on the packet intake path, possibly on several threads at once, and must
  // not wait; it may still be called shortly after its unregistration returned, with frames
  // of packets that were being delivered at that moment.

  // The table the packet intake reads.
  const std::shared_ptr<InboundTable>& inbound_handlers() const noexcept { return inbound_handlers_; }
  // The new registration's id, or none (and the callback is released) when the channel hash
  // is registered already; an existing registration is never replaced.
  // `wants`, when given, tells of a message in pieces for the channel whether it is wanted
  // still (InboundRegistration).
  std::optional<std::uint64_t> register_inbound(std::uint64_t channel_hash, InboundHandler callback,
                                                WantsMessage wants = {});
  // Removes the registration carrying both the hash and the id and returns its callback
  // (null when none matches; nothing changes then). Releasing the returned callback is what
  // lets the consumer behind it see the end of its input.
  std::shared_ptr<const InboundHandler> unregister_inbound(std::uint64_t channel_hash, std::uint64_t registration_id);
  // Whether any registration exists under the hint of `channel_hash` (the hint's packets then
  // bypass the ordinary channel delivery).
  bool hint_registered(std::uint64_t channel_hash) const;
  // Whether `channel_hash` itself has a registration.
  bool inbound_registered(std::uint64_t channel_hash) const;
  // The channel of a service that is closed keeps `refuser` registered (ServeHandle::close),
  // so that frames its callers still send reach no other consumer (the node's queues) and
  // their REQUESTs are answered: the registration carrying both the hash and the id takes it
  // in one step, and its callback is returned (null when none matches; nothing changes then).
  // A later registration of the channel (the service served again) takes the refuser's place
  // in one step too.
  std::shared_ptr<const InboundHandler> replace_with_refuser(std::uint64_t channel_hash, std::uint64_t registration_id,
                                                             InboundHandler refuser);

  // Frames to this node itself (a call whose target is this node).
  LocalDelivery& local_delivery() noexcept { return *local_delivery_; }

  // ---- client calls ----
  const std::shared_ptr<rpc::RpcClientPending>& pending() const noexcept { return pending_; }
  // The deadlines of the unary calls waiting for their responses, on one timer of the node's
  // runtime.
  const std::shared_ptr<rpc_client::CallDeadlines>& call_deadlines() const noexcept { return call_deadlines_; }
  const std::shared_ptr<rpc::CancelRegistry>& cancel_registry() const noexcept { return cancel_registry_; }
  // The observer of outbound calls (empty until one is set).
  const std::shared_ptr<rpc::RpcObserverSlot>& observer() const noexcept { return observer_; }
  const std::shared_ptr<rpc::RpcMetricsRegistry>& metrics() const noexcept { return metrics_; }
  // How many unary calls have sent their request and wait for its response; the receive thread
  // reads it to look longer for the response before it sleeps.
  const std::shared_ptr<std::atomic<std::uint32_t>>& replies_awaited() const noexcept { return replies_awaited_; }

  // ---- routes ----
  // The route of `service` (cached up to 256 services), or a no-route error for `target`:
  // "invalid service name: ..." when "<service>.requests" is no channel name, "invalid reply
  // channel name: ..." when the reply channel is none (a service name over 230 bytes).
  std::expected<std::shared_ptr<const RpcRoute>, rpc::RpcError> route_or_no_route(std::uint64_t own_origin,
                                                                                  std::uint64_t target,
                                                                                  std::string_view service);
  // The services whose routes are cached.
  std::size_t cached_routes() const { return routes_.size(); }

  // ---- reply subscriptions ----
  // The subscriptions, shared with the liveness part (a failed target's are dropped).
  const std::shared_ptr<ReplySubscriptionMap>& reply_subscriptions() const noexcept { return reply_subscriptions_; }
  // True when a subscription of exactly this service at the target is held.
  bool reply_subscription_covers(std::uint64_t target, std::uint64_t service_hash, std::string_view service) const;
  // The subscribes under way, shared with each one's lead call.
  const std::shared_ptr<ReplySubscribeFlights>& reply_subscribe_flights() const noexcept {
    return reply_subscribe_flights_;
  }

  // ---- served calls ----
  // Every serving state machine of the node, to end a failed caller's calls (the liveness
  // part does at the verdict).
  const std::shared_ptr<rpc::ServedCalls>& served_calls() const noexcept { return served_calls_; }

  // ---- calls withdrawn at a verdict ----
  // Sends the CANCELs of the calls withdrawn at a peer's verdict (RpcClientPending::
  // take_withdrawn) once that peer is heard again from the same process: set once by the node,
  // which owns the port they leave through, before the failure detector's callbacks run.
  const std::shared_ptr<std::function<void(std::uint64_t)>>& withdrawn_teller() const noexcept {
    return withdrawn_teller_;
  }

  // ---- tools ----
  const std::shared_ptr<rpc::ToolMetadataRegistry>& tool_metadata() const noexcept { return tool_metadata_; }

  // ---- tasks ----
  // The server's own tasks (capability denials, service announcements, client-stream replies,
  // cancels of withdrawn calls): a child of the node's group, stopped with it and waited for
  // by shutdown.
  rt::TaskGroup& tasks() noexcept { return tasks_; }

 private:
  std::shared_ptr<InboundTable> inbound_handlers_ = std::make_shared<InboundTable>();
  std::atomic<std::uint64_t> inbound_next_id_{0};
  // The refusers' registrations, by channel hash.
  std::mutex refusers_mu_;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> refusers_;
  std::shared_ptr<rpc::RpcClientPending> pending_ = std::make_shared<rpc::RpcClientPending>();
  std::shared_ptr<ReplySubscriptionMap> reply_subscriptions_ = std::make_shared<ReplySubscriptionMap>();
  std::shared_ptr<ReplySubscribeFlights> reply_subscribe_flights_ = std::make_shared<ReplySubscribeFlights>();
  std::shared_ptr<rpc::ServedCalls> served_calls_ = std::make_shared<rpc::ServedCalls>();
  std::shared_ptr<std::function<void(std::uint64_t)>> withdrawn_teller_ =
      std::make_shared<std::function<void(std::uint64_t)>>();
  RouteCache routes_;
  std::shared_ptr<rpc::ToolMetadataRegistry> tool_metadata_;
  std::shared_ptr<rpc::RpcMetricsRegistry> metrics_ = std::make_shared<rpc::RpcMetricsRegistry>();
  std::shared_ptr<rpc::RpcObserverSlot> observer_ = std::make_shared<rpc::RpcObserverSlot>();
  std::shared_ptr<rpc::CancelRegistry> cancel_registry_ = std::make_shared<rpc::CancelRegistry>();
  std::shared_ptr<rpc_client::CallDeadlines> call_deadlines_;
  std::shared_ptr<std::atomic<std::uint32_t>> replies_awaited_ = std::make_shared<std::atomic<std::uint32_t>>(0);
  rt::TaskGroup tasks_;
  std::unique_ptr<LocalDelivery> local_delivery_ = std::make_unique<LocalDelivery>(inbound_handlers_, tasks_.ref());
};

}  // namespace vyx::mesh::node::rpc_tables
