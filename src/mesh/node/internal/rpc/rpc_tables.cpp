/*
 * Keeps the callbacks that take inbound RPC frames, carries the frames a node sends to itself, and
 * caches the channel names and hashes of a service's route. Registrations sit in lists keyed by a
 * short hint, and the full channel hash picks the entry. A closing service can leave a refuser in
 * its place, noted under a separate mutex, which the next registration on that channel replaces.
 * Local frames pass through a queue to one task, started by the first send, which looks up the
 * callback and runs it.
 */
#include "mesh/node/internal/rpc/rpc_tables.h"

#include <fmt/format.h>

#include <algorithm>

#include "mesh/channel/channel_name.h"
#include "mesh/rpc/frame.h"

namespace vyx::mesh::node::rpc_tables {

namespace {
// Keeps the low 16 bits, so different channels can share a hint: 0x12345678 and 0xABCD5678 both
// give 0x5678. Code that wants one channel must still compare the full hash.
constexpr std::uint16_t inbound_hint_of(std::uint64_t channel_hash) noexcept {
  return static_cast<std::uint16_t>(channel_hash & 0xFFFF);
}
}  // namespace

RpcTables::RpcTables(std::shared_ptr<rt::WatchSender<std::uint64_t>> local_services_changed,
                     const rt::TaskGroup& node_tasks)
    : tool_metadata_(std::make_shared<rpc::ToolMetadataRegistry>(
          rpc::ToolMetadataRegistry::with_change_signal(std::move(local_services_changed)))),
      call_deadlines_(std::make_shared<rpc_client::CallDeadlines>(node_tasks.runtime().executor(), pending_)),
      tasks_(node_tasks.child()) {
  // Spawned in the body because it needs both call_deadlines_ and tasks_ built; it gets the stop
  // signal of the same child group that runs it.
  tasks_.spawn(rpc_client::CallDeadlines::disarm_at_stop(call_deadlines_, tasks_.signal()));
}

// ---- inbound vRPC registration ----

std::optional<std::uint64_t> RpcTables::register_inbound(std::uint64_t channel_hash, InboundHandler callback,
                                                         WantsMessage wants) {
  // Taking the note out under the mutex lets only one of two racing registrations learn the
  // refuser's id; the other finds the place taken and gets nullopt.
  std::optional<std::uint64_t> refuser;
  {
    std::lock_guard lock(refusers_mu_);
    auto it = std::find_if(refusers_.begin(), refusers_.end(), [&](const auto& r) { return r.first == channel_hash; });
    if (it != refusers_.end()) {
      refuser = it->second;
      refusers_.erase(it);
    }
  }
  const std::uint16_t hint = inbound_hint_of(channel_hash);
  // Allocated before the table write, so that the shard lock is not held for it.
  auto shared = std::make_shared<const InboundHandler>(std::move(callback));
  auto shared_wants = wants ? std::make_shared<const WantsMessage>(std::move(wants)) : nullptr;
  std::shared_ptr<const InboundHandler> replaced;
  const auto id = inbound_handlers_->write(hint, [&](auto& m) -> std::optional<std::uint64_t> {
    // Creates the list for a new hint. The refusal below cannot leave an empty one behind, since
    // it needs an entry already there.
    auto& list = m[hint];
    auto taken = std::find_if(list.begin(), list.end(),
                              [&](const InboundRegistration& r) { return r.channel_hash == channel_hash; });
    // A closed service's refuser gives its place in the same step, so that no frame of a
    // caller falls between the two into the node's queues.
    if (taken != list.end() && (!refuser || taken->handler_id != *refuser)) return std::nullopt;
    // Relaxed order is enough: the counter only has to give distinct ids, and the entry itself is
    // published by the table's write.
    const std::uint64_t next = inbound_next_id_.fetch_add(1, std::memory_order_relaxed) + 1;
    if (taken == list.end()) {
      list.push_back(InboundRegistration{next, channel_hash, shared, shared_wants});
    } else {
      replaced = std::move(taken->handler);
      *taken = InboundRegistration{next, channel_hash, shared, shared_wants};
    }
    return next;
  });
  // A refused callback, or the refuser replaced, is released here, outside the shard lock.
  return id;
}

// Swaps a service's callback for a refuser, but only while the registration is still the one
// named. With id 7 registered and 8 next, the entry becomes 8 and (channel_hash, 8) is noted; the
// next register_inbound sees 8 in both places and takes over as 9. With no match nothing is
// installed or noted, and the result is null.
std::shared_ptr<const InboundHandler> RpcTables::replace_with_refuser(std::uint64_t channel_hash,
                                                                      std::uint64_t registration_id,
                                                                      InboundHandler refuser) {
  const std::uint16_t hint = inbound_hint_of(channel_hash);
  auto shared = std::make_shared<const InboundHandler>(std::move(refuser));
  std::shared_ptr<const InboundHandler> removed;
  // Held across the table write so that the refuser and its note change as one step for others
  // that take this mutex. The order is this mutex, then the shard lock; taking it inside a table
  // write would risk a deadlock.
  std::lock_guard lock(refusers_mu_);
  inbound_handlers_->write(hint, [&](auto& m) {
    auto it = m.find(hint);
    if (it == m.end()) return;
    auto reg = std::find_if(it->second.begin(), it->second.end(), [&](const InboundRegistration& r) {
      return r.channel_hash == channel_hash && r.handler_id == registration_id;
    });
    if (reg == it->second.end()) return;
    // A fresh id, so a late unregister_inbound with the service's old id matches nothing and
    // leaves the refuser in place.
    const std::uint64_t next = inbound_next_id_.fetch_add(1, std::memory_order_relaxed) + 1;
    removed = std::move(reg->handler);
    *reg = InboundRegistration{next, channel_hash, shared};
    refusers_.emplace_back(channel_hash, next);
  });
  return removed;
}

// Hash and id must both match, so a stale id cannot remove a successor on the same channel. The
// callback is handed back so that its last reference is not dropped under the shard lock.
std::shared_ptr<const InboundHandler> RpcTables::unregister_inbound(std::uint64_t channel_hash,
                                                                    std::uint64_t registration_id) {
  const std::uint16_t hint = inbound_hint_of(channel_hash);
  std::shared_ptr<const InboundHandler> removed;
  inbound_handlers_->write(hint, [&](auto& m) {
    auto it = m.find(hint);
    if (it == m.end()) return;
    auto& list = it->second;
    auto reg = std::find_if(list.begin(), list.end(), [&](const InboundRegistration& r) {
      return r.channel_hash == channel_hash && r.handler_id == registration_id;
    });
    if (reg == list.end()) return;
    removed = std::move(reg->handler);
    list.erase(reg);
  });
  // Stored handlers come from make_shared and are not null, so null here means that nothing
  // matched and there is no list to tidy.
  if (!removed) return nullptr;
  // A second section: a registration that joined the hint in between keeps its list.
  inbound_handlers_->write(hint, [&](auto& m) {
    auto it = m.find(hint);
    if (it != m.end() && it->second.empty()) m.erase(it);
  });
  return removed;
}

// A coarse test: true also when only another channel with the same low 16 bits is registered, and
// for a moment while unregister_inbound has emptied a list but not yet erased it.
bool RpcTables::hint_registered(std::uint64_t channel_hash) const {
  return inbound_handlers_->contains(inbound_hint_of(channel_hash));
}

// Exact for the channel, but a refuser counts as registered too, since it sits in the same list.
bool RpcTables::inbound_registered(std::uint64_t channel_hash) const {
  return inbound_handlers_->read(inbound_hint_of(channel_hash), [&](const std::vector<InboundRegistration>* list) {
    return list && std::any_of(list->begin(), list->end(),
                               [&](const InboundRegistration& r) { return r.channel_hash == channel_hash; });
  });
}

// ---- frames to this node itself ----

namespace {

// The callback registered for exactly this channel, if any.
std::shared_ptr<const InboundHandler> handler_of(const InboundTable& table, std::uint64_t channel_hash) {
  // The shared pointer is copied out, so the callback runs after the read has ended and stays
  // alive even if it is unregistered meanwhile.
  return table.read(inbound_hint_of(channel_hash), [&](const std::vector<InboundRegistration>* list) {
    std::shared_ptr<const InboundHandler> found;
    if (!list) return found;
    for (const auto& r : *list) {
      if (r.channel_hash == channel_hash) found = r.handler;
    }
    return found;
  });
}

rt::awaitable<void> hand_over_local_frames(std::shared_ptr<InboundTable> table,
                                           rt::Receiver<LocalDelivery::Frames> rx, rt::StopSignal stop) {
  while (true) {
    auto next = co_await stop.until_stopped(rx.recv());
    // The outer value is missing when the stop signal came first, the inner one when the queue is
    // closed; either ends the task.
    if (!next || !*next) break;
    const LocalDelivery::Frames& item = **next;
    // Looked up per item, as the intake looks up per packet: a registration made or dropped
    // between two frames counts from the next one.
    auto handler = handler_of(*table, item.channel_hash);
    // Frames for a channel without a callback are dropped here, although their sender was already
    // told that they were queued.
    if (!handler || !*handler) continue;
    // Callbacks run one after another on this single task, which keeps local frames in order; a
    // slow one delays every local frame behind it, whatever its channel.
    for (const auto& frame : item.frames) {
      (*handler)(rpc::RpcInboundEvent{frame, item.channel_hash, item.origin, item.node});
    }
  }
}

}  // namespace

// Delegates so that both ends of the queue come from a single rt::channel call and can be moved
// into separate members.
LocalDelivery::LocalDelivery(std::shared_ptr<InboundTable> table, rt::TaskGroupRef tasks)
    : LocalDelivery(std::move(table), std::move(tasks), rt::channel<Frames>(kCapacity)) {}

LocalDelivery::LocalDelivery(std::shared_ptr<InboundTable> table, rt::TaskGroupRef tasks,
                             std::pair<rt::Sender<Frames>, rt::Receiver<Frames>> queue)
    : table_(std::move(table)), tasks_(std::move(tasks)), tx_(std::move(queue.first)), rx_(std::move(queue.second)) {}

const rt::Sender<LocalDelivery::Frames>& LocalDelivery::sender() {
  // Senders racing for the first use wait here until the task has been spawned, so the receiver is
  // moved out exactly once.
  std::call_once(started_, [this] {
    // Refused once the group has stopped: the receiver goes with the task, closing the queue.
    hand_over_ = tasks_.spawn(hand_over_local_frames(table_, std::move(*rx_), tasks_.signal()));
    rx_.reset();
  });
  return tx_;
}

// Never waits: false means the queue was full or closed. The frames were moved in and are not
// given back, so a caller that wants to retry must keep its own copy.
bool LocalDelivery::try_deliver(std::uint64_t channel_hash, std::vector<rpc::SharedBytes> frames, std::uint64_t origin,
                                std::uint64_t node) {
  return sender().try_send(Frames{channel_hash, std::move(frames), origin, node}).has_value();
}

// Waits for room instead of failing on a full queue. True means queued, not handled; false means
// that the queue has closed.
rt::awaitable<bool> LocalDelivery::deliver(std::uint64_t channel_hash, std::vector<rpc::SharedBytes> frames,
                                           std::uint64_t origin, std::uint64_t node) {
  auto op = sender().send(Frames{channel_hash, std::move(frames), origin, node});
  auto sent = co_await std::move(op);
  co_return sent.has_value();
}

// ---- routes ----

std::expected<std::shared_ptr<const RpcRoute>, rpc::RpcError> RpcTables::route_or_no_route(std::uint64_t own_origin,
                                                                                           std::uint64_t target,
                                                                                           std::string_view service) {
  // The service name alone is the key, though the reply channel also depends on own_origin, so one
  // table must be asked with one own_origin. The target appears only in errors, and one route
  // serves all targets.
  auto cached = routes_.read(service, [](const std::shared_ptr<const RpcRoute>* r) {
    return r ? *r : std::shared_ptr<const RpcRoute>{};
  });
  if (cached) return cached;

  auto request = channel::ChannelName::create(rpc::request_channel_name(service));
  if (!request) {
    // Failures are returned before the cache is touched, so a bad name is checked again at each
    // call.
    return std::unexpected(
        rpc::RpcError::no_route(target, fmt::format("invalid service name: {}", channel::message(request.error()))));
  }
  auto reply = channel::ChannelName::create(rpc::reply_channel_name(service, own_origin));
  if (!reply) {
    return std::unexpected(rpc::RpcError::no_route(
        target, fmt::format("invalid reply channel name: {}", channel::message(reply.error()))));
  }
  auto route = std::make_shared<RpcRoute>();
  route->request_channel = std::make_shared<const std::string>(request->to_string());
  route->reply_channel = std::make_shared<const std::string>(reply->to_string());
  route->request_hash = channel::channel_hash(*route->request_channel);
  route->request_stream = rpc::channel_stream_id(route->request_hash);
  route->reply_hash = channel::channel_hash(*route->reply_channel);
  // Made const before it is shared, as concurrent calls may hold the same route.
  std::shared_ptr<const RpcRoute> built = std::move(route);

  // Past the cap a route is rebuilt on every call; the count and the insert are not one step,
  // so racing first calls may take the cache a little past it.
  if (routes_.size() >= kRouteCacheCap) return built;
  // Looks again under the write lock, since another call may have inserted the route after the
  // first read; the loser drops its own and returns the stored one.
  return routes_.write(service, [&](auto& m) {
    auto it = m.find(service);
    if (it != m.end()) return it->second;
    m.emplace(std::string(service), built);
    return built;
  });
}

// ---- reply subscriptions ----

bool RpcTables::reply_subscription_covers(std::uint64_t target, std::uint64_t service_hash,
                                          std::string_view service) const {
  // The name is compared as well as the hash, so a subscription for another service whose hash
  // collides does not count as covering this one.
  return reply_subscriptions_->read(std::pair{target, service_hash}, [&](const ReplySubscription* s) {
    return s && s->service && *s->service == service;
  });
}

}  // namespace vyx::mesh::node::rpc_tables
