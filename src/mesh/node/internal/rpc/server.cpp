#include "mesh/node/rpc_server.h"

#include "core/rt/channel.h"
#include "core/rt/runtime.h"
#include "mesh/channel/channel_name.h"
#include "mesh/channel/config_registry.h"
#include "mesh/node/internal/announce/announce.h"
#include "mesh/node/internal/channels/channels.h"
#include "mesh/node/internal/lifecycle/lifecycle.h"
#include "mesh/node/internal/rpc/mesh_rpc_node.h"
#include "mesh/node/internal/rpc/rpc_tables.h"
#include "mesh/node/internal/rpc/rpc_uses.h"
#include "mesh/node/internal/rpc/server_admission.h"
#include "mesh/node/internal/rpc/server_common.h"
#include "mesh/node/internal/rpc/server_node.h"
#include "mesh/node/internal/rpc/serve.h"
#include "mesh/rpc/admission.h"
#include "mesh/rpc/frame.h"
#include "mesh/rpc/precheck.h"
#include "mesh/rpc/reply.h"
#include "mesh/rpc/unary_fold.h"

#include <atomic>
#include <variant>

namespace vyx::mesh::node::rpc_server {

// ---- the handle ----

ServeHandle::ServeHandle(std::string service, rt::JoinHandle<void> request_loop,
                         std::shared_ptr<const rpc_tables::RpcUses> uses,
                         std::uint64_t channel_hash, std::uint64_t registration_id,
                         std::optional<rt::JoinHandle<void>> publisher)
    : service_(std::move(service)),
      request_loop_(std::move(request_loop)),
      uses_(std::move(uses)),
      channel_hash_(channel_hash),
      registration_id_(registration_id),
      publisher_(std::move(publisher)) {}

ServeHandle::~ServeHandle() { close(); }

ServeHandle::ServeHandle(ServeHandle&& o) noexcept
    : service_(std::move(o.service_)),
      request_loop_(std::move(o.request_loop_)),
      uses_(std::move(o.uses_)),
      channel_hash_(o.channel_hash_),
      registration_id_(o.registration_id_),
      publisher_(std::move(o.publisher_)) {
  o.uses_.reset();
}

ServeHandle& ServeHandle::operator=(ServeHandle&& o) noexcept {
  if (this != &o) {
    close();
    service_ = std::move(o.service_);
    request_loop_ = std::move(o.request_loop_);
    uses_ = std::move(o.uses_);
    o.uses_.reset();
    channel_hash_ = o.channel_hash_;
    registration_id_ = o.registration_id_;
    publisher_ = std::move(o.publisher_);
  }
  return *this;
}

namespace {

// A member of the RPC part's task group: the node's stop ends the answer's wait (for the
// caller's credit, say), so its shutdown never waits on a refusal.
rt::awaitable<void> refuse_request(rt::StopSignal stop, std::shared_ptr<rpc::StreamingReplyPath> path,
                                   std::uint64_t caller_node, std::uint64_t caller_origin, std::uint64_t call_id) {
  auto op = path->publish(caller_node, caller_origin, call_id,
                          rpc::RpcResponsePayload::with_text(rpc::RpcStatus::Fixed::Overloaded, rpc::kServiceClosedText));
  (void)co_await stop.until_stopped(std::move(op));
}

// What a closed service's channel keeps: each REQUEST is refused with status 4, as a server
// that is shutting down refuses it (the handler never ran), rather than left to its caller's
// deadline; the call's other frames are dropped. Holds the node weakly: the node's own table
// keeps it.
rpc_tables::InboundHandler closed_service_refuser(const std::shared_ptr<const rpc_tables::RpcUses>& uses,
                                                  std::string service) {
  return [weak = std::weak_ptr<const rpc_tables::RpcUses>(uses), service = std::move(service)](
             const rpc::RpcInboundEvent& e) {
    const auto env = rpc::read_envelope(e.payload.view());
    if (!env || env->dispatch != static_cast<std::uint8_t>(rpc::Dispatch::Request) || e.from_node == 0) return;
    auto u = weak.lock();
    if (!u) return;
    auto path = std::make_shared<rpc::StreamingReplyPath>(rpc_node_of(u), service);
    auto& tasks = u->rpc.tasks();
    tasks.spawn(refuse_request(tasks.signal(), std::move(path), e.from_node, env->origin, env->call_id));
  };
}

}  // namespace

void ServeHandle::close() {
  if (!uses_) return;
  std::shared_ptr<const rpc_tables::RpcUses> uses = std::move(uses_);
  uses_.reset();
  // Callers that still send to the service (their reply channel is subscribed here) are told
  // it is closed: a refuser takes the service's place in one step. Before, their REQUESTs,
  // having no handler, went to the node's inbound queue for its poll, and each call waited out
  // its deadline, or for ever without one. Releasing the callback drops the inbound queue's
  // only sending end: the request loop handles what is queued and ends.
  (void)uses->rpc.replace_with_refuser(channel_hash_, registration_id_, closed_service_refuser(uses, service_));
  uses->announce.local_services()->remove_if(service_, registration_id_);
  publisher_.reset();
}

// ---- what the servers share ----

namespace server_detail {

rt::Handle serving_runtime(const rpc_tables::RpcUses& uses) {
  if (auto current = rt::Runtime::current()) return *current;
  return uses.lifecycle.runtime();
}

std::expected<RequestChannel, rpc::ServeError> prepare_request_channel(const rpc_tables::RpcUses& uses,
                                                                      std::string_view service) {
  auto name = channel::ChannelName::create(rpc::request_channel_name(service));
  if (!name) return std::unexpected(rpc::ServeError{rpc::ServeError::Kind::InvalidServiceName, channel::message(name.error())});
  RequestChannel out{std::move(*name), 0};
  out.hash = channel::channel_hash(out.name.str());
  if (const auto registry = uses.channels.installed().registry) {
    if (auto installed = registry->install_rpc_service_defaults(service); !installed) {
      return std::unexpected(rpc::ServeError{rpc::ServeError::Kind::InvalidServiceName, installed.error().service});
    }
  }
  return out;
}

std::optional<std::uint64_t> register_inbound_queue(const rpc_tables::RpcUses& uses, std::uint64_t channel_hash,
                                                    rt::Sender<rpc::RpcInboundEvent> tx) {
  // Never waits: a full queue, or one whose loop is gone, drops the frame unanswered.
  return uses.rpc.register_inbound(channel_hash,
                                   [tx = std::move(tx)](const rpc::RpcInboundEvent& e) { (void)tx.try_send(e); });
}

void enter_local_service(const rpc_tables::RpcUses& uses, const std::string& service, std::uint64_t registration,
                         announce::LocalServiceVisibility visibility) {
  uses.announce.local_services()->insert(service, registration, visibility);
  uses.index_local_services();
}

rpc::ServeError already_serving(std::string_view service) {
  return rpc::ServeError{rpc::ServeError::Kind::AlreadyServing, std::string(service)};
}

std::shared_ptr<rpc::BlockingWorkLimit> blocking_limit(const ServeLimits& limits) {
  return std::make_shared<rpc::BlockingWorkLimit>(limits.max_blocking_jobs);
}

}  // namespace server_detail

// ---- the unary server ----

namespace {

constexpr std::chrono::seconds kServeAnnounceTtl{300};

announce::LocalServiceVisibility visibility_of(ServeAccess::Kind kind) {
  switch (kind) {
    case ServeAccess::Kind::SameOrg: return announce::LocalServiceVisibility::OwnerScoped;
    case ServeAccess::Kind::Granted: return announce::LocalServiceVisibility::Granted;
    default: return announce::LocalServiceVisibility::Public;
  }
}

std::expected<subnet::RegisteredRpcService, subnet::RegisteredServiceError> registered_service(
    const ServeAccess& access, std::uint64_t registration, const std::string& service) {
  auto hook = std::make_shared<const PolicyHook>(access.policy);
  switch (access.kind) {
    case ServeAccess::Kind::Public: return subnet::RegisteredRpcService::make_public(registration, service);
    case ServeAccess::Kind::Protected:
      return subnet::RegisteredRpcService::make_protected(registration, service, access.admission_mode, hook);
    case ServeAccess::Kind::SubnetExported:
      if (!access.subnet_export) return std::unexpected(subnet::RegisteredServiceError::RequiresProtectedMode);
      return subnet::RegisteredRpcService::subnet_exported(registration, service, access.admission_mode,
                                                           *access.subnet_export, hook);
    case ServeAccess::Kind::SameOrg:
    case ServeAccess::Kind::Granted: {
      subnet::RegisteredRpcService r;
      r.service = std::make_shared<const std::string>(service);
      r.registration_id = registration;
      r.admission_hook = hook;
      r.class_byte = static_cast<std::uint8_t>(visibility_of(access.kind));
      r.mode = access.kind == ServeAccess::Kind::SameOrg ? 1 : 2;
      return r;
    }
  }
  return std::unexpected(subnet::RegisteredServiceError::RequiresProtectedMode);
}

struct UnaryLoop {
  std::string service;
  rt::Receiver<rpc::RpcInboundEvent> rx;
  std::shared_ptr<rpc::RpcNode> port;
  std::shared_ptr<NodeCapabilityGate> capabilities;
  std::shared_ptr<rpc::UnaryReplyPath> replies;
  std::shared_ptr<rpc::ServiceMetricsAtomic> metrics;
  std::shared_ptr<rpc::GuardedUnaryFold> fold;
  std::shared_ptr<rpc::OrgAdmissionGate> gate;  // organisation-protected services only
  // With a gate: the count of frames queued for the loop or in its hands, and of the one
  // being admitted on the intake path (ProtectedDispatch).
  std::shared_ptr<std::atomic<std::size_t>> protected_pending;
};

// One event at a time, in queue order; the loop waits only for the admission and for a
// capability denial's publication, never for a handler.
rt::awaitable<void> unary_request_loop(std::unique_ptr<UnaryLoop> loop) {
  const std::string tag = rpc::service_tag(loop->service);
  while (true) {
    std::optional<rpc::RpcInboundEvent> event = co_await loop->rx.recv();
    if (!event) break;
    if (loop->gate) {
      rpc::admit_and_dispatch_protected(*loop->port, *loop->gate, *loop->replies, *event, loop->service, tag,
                                        loop->metrics.get(), *loop->fold);
      loop->protected_pending->fetch_sub(1, std::memory_order_acq_rel);
      continue;
    }
    rpc::PreflightOutcome outcome = rpc::bridge_preflight(*loop->port, *loop->capabilities, loop->replies->destinations(),
                                                          *event, loop->service, tag, loop->metrics.get());
    if (auto* go = std::get_if<rpc::PreflightDispatch>(&outcome)) {
      std::lock_guard lock(loop->fold->mu);
      loop->fold->fold.apply_frame(go->event.from_node, go->event.payload, std::nullopt);
    } else if (auto* denied = std::get_if<rpc::PreflightDenied>(&outcome)) {
      loop->metrics->capability_denied_total.fetch_add(1, std::memory_order_relaxed);
      const std::uint64_t origin = denied->caller_origin, call_id = denied->call_id, caller = denied->caller_node;
      co_await rpc::emit_capability_denial(*loop->port, loop->service, origin, call_id, caller);
    }
  }
}

// What a public service's frames meet on the intake path: the pre-check and the fold, right
// there, so that a REQUEST reaches its handler without a turn of the request loop. Only a
// denial, which waits for its publication, leaves the intake path, in a task of its own.
struct InlineDispatch {
  std::string service;
  std::string tag;
  // The node's RPC task group, where denials are published.
  rt::TaskGroupRef tasks;
  std::shared_ptr<rpc::RpcNode> port;
  std::shared_ptr<NodeCapabilityGate> capabilities;
  std::shared_ptr<rpc::UnaryReplyPath> replies;
  std::shared_ptr<rpc::ServiceMetricsAtomic> metrics;
  std::shared_ptr<rpc::GuardedUnaryFold> fold;
  // Unused: it keeps the request loop, which ends with the registration, running as long as
  // this registration exists, as for every other service.
  rt::Sender<rpc::RpcInboundEvent> loop_tx;
};

rt::awaitable<void> emit_denial(std::shared_ptr<rpc::RpcNode> port, std::string service, std::uint64_t origin,
                                std::uint64_t call_id, std::uint64_t caller) {
  co_await rpc::emit_capability_denial(*port, std::move(service), origin, call_id, caller);
}

void dispatch_inline(const InlineDispatch& d, const rpc::RpcInboundEvent& event) {
  rpc::PreflightOutcome outcome = rpc::bridge_preflight(*d.port, *d.capabilities, d.replies->destinations(), event,
                                                        d.service, d.tag, d.metrics.get());
  if (auto* go = std::get_if<rpc::PreflightDispatch>(&outcome)) {
    std::lock_guard lock(d.fold->mu);
    d.fold->fold.apply_frame(go->event.from_node, go->event.payload, std::nullopt);
  } else if (auto* denied = std::get_if<rpc::PreflightDenied>(&outcome)) {
    d.metrics->capability_denied_total.fetch_add(1, std::memory_order_relaxed);
    d.tasks.spawn(emit_denial(d.port, d.service, denied->caller_origin, denied->call_id, denied->caller_node));
  }
}

// What an organisation-protected service's frames meet on the intake path. A frame that finds
// nothing queued for the request loop or in its hands, and no other frame being admitted here,
// is admitted right there and reaches its handler without a turn of the loop; any other frame
// queues behind those, so the service's frames keep their order; a request its full queue
// cannot take is answered with the overload status. Until the gate is set (registration builds
// it last) every frame queues.
struct ProtectedDispatch {
  std::string service;
  std::string tag;
  std::shared_ptr<rpc::RpcNode> port;
  std::shared_ptr<rpc::UnaryReplyPath> replies;
  std::shared_ptr<rpc::ServiceMetricsAtomic> metrics;
  std::shared_ptr<rpc::GuardedUnaryFold> fold;
  rt::Sender<rpc::RpcInboundEvent> loop_tx;  // the queue's only sending end
  std::shared_ptr<std::atomic<std::size_t>> pending;  // shared with the request loop
  std::atomic<std::shared_ptr<rpc::OrgAdmissionGate>> gate;
};

void dispatch_protected(const ProtectedDispatch& d, const rpc::RpcInboundEvent& event) {
  if (d.pending->fetch_add(1, std::memory_order_acq_rel) == 0) {
    if (auto gate = d.gate.load(std::memory_order_acquire)) {
      rpc::admit_and_dispatch_protected(*d.port, *gate, *d.replies, event, d.service, d.tag, d.metrics.get(), *d.fold);
      d.pending->fetch_sub(1, std::memory_order_acq_rel);
      return;
    }
  }
  if (auto queued = d.loop_tx.try_send(event); !queued) {
    d.pending->fetch_sub(1, std::memory_order_acq_rel);
    // A request the full queue cannot take is refused at once, never dropped unanswered.
    if (queued.error().reason == rt::Error::Full) {
      rpc::emit_queue_overload(*d.port, *d.replies, event, d.service, server_detail::kInboundQueueCapacity, d.metrics.get());
    }
  }
}

rt::awaitable<void> announce_service(std::shared_ptr<const rpc_tables::RpcUses> uses) {
  (void)co_await uses->announce_from_baseline(std::chrono::duration_cast<Duration>(kServeAnnounceTtl));
}

}  // namespace

ServeResult serve_unary(const std::shared_ptr<const rpc_tables::RpcUses>& uses, std::string_view service_name,
                        std::shared_ptr<rpc::RpcHandler> handler, ServeAccess access, ServeLimits limits) {
  auto& tables = uses->rpc;
  auto channel = server_detail::prepare_request_channel(*uses, service_name);
  if (!channel) return std::unexpected(std::move(channel.error()));
  const std::string service(service_name);
  const bool direct_only = access.kind != ServeAccess::Kind::Public;
  const rt::Handle runtime = server_detail::serving_runtime(*uses);

  auto queue = rt::channel<rpc::RpcInboundEvent>(server_detail::kInboundQueueCapacity);
  auto port = rpc_node_of(uses);
  auto replies = std::make_shared<rpc::UnaryReplyPath>(port, service, direct_only, tables.tasks().ref());
  auto metrics = tables.metrics()->for_service(service);
  rpc::FoldOptions options{.max_concurrent_calls = limits.max_in_flight,
                           .blocking = server_detail::blocking_limit(limits),
                           .early_responder = rpc::unary_early_responder(replies),
                           .answered_cancel = [replies](const rpc::CallKey& key) { replies->cut_answer(key); },
                           .tasks = tables.tasks().ref()};
  auto fold = std::shared_ptr<rpc::GuardedUnaryFold>(new rpc::GuardedUnaryFold{
      {}, rpc::RpcServerFold(runtime, std::move(handler), rpc::unary_responder(replies), std::move(options))});
  fold->fold.set_metrics(metrics);
  tables.served_calls()->add(
      fold->fold.caller_gone(),
      rpc::server_going(fold->fold.all_calls_ender(), std::weak_ptr(replies),
                        [](std::shared_ptr<rpc::UnaryReplyPath> path, std::vector<rpc::CallKey> keys,
                           const rpc::RpcResponsePayload& r, std::chrono::steady_clock::time_point until) {
                          std::vector<rt::awaitable<void>> out;
                          for (const rpc::CallKey& k : keys) {
                            out.push_back(rpc::UnaryReplyPath::answer_ended_call(path, k, r, until));
                          }
                          return out;
                        }));

  // A public service answers on the intake path; the others pass organisation admission
  // first, on the intake path too while their request loop is idle.
  auto capabilities = std::make_shared<NodeCapabilityGate>(uses);
  auto protected_pending = std::make_shared<std::atomic<std::size_t>>(0);
  std::shared_ptr<ProtectedDispatch> protected_dispatch;
  std::optional<std::uint64_t> registration;
  if (!direct_only) {
    auto inline_dispatch = std::make_shared<const InlineDispatch>(InlineDispatch{
        service, rpc::service_tag(service), tables.tasks().ref(), port, capabilities, replies, metrics, fold, std::move(queue.first)});
    registration = tables.register_inbound(channel->hash, [inline_dispatch](const rpc::RpcInboundEvent& e) {
      dispatch_inline(*inline_dispatch, e);
    });
  } else {
    protected_dispatch = std::shared_ptr<ProtectedDispatch>(new ProtectedDispatch{
        service, rpc::service_tag(service), port, replies, metrics, fold, std::move(queue.first), protected_pending, {}});
    registration = tables.register_inbound(channel->hash, [protected_dispatch](const rpc::RpcInboundEvent& e) {
      dispatch_protected(*protected_dispatch, e);
    });
  }
  if (!registration) return std::unexpected(server_detail::already_serving(service));
  server_detail::enter_local_service(*uses, service, *registration, visibility_of(access.kind));

  auto registered = registered_service(access, *registration, service);
  if (!registered) {
    (void)tables.unregister_inbound(channel->hash, *registration);
    uses->announce.local_services()->remove_if(service, *registration);
    return std::unexpected(
        rpc::ServeError{rpc::ServeError::Kind::InvalidProtected, std::string(subnet::message(registered.error()))});
  }

  std::shared_ptr<rpc::OrgAdmissionGate> gate;
  if (registered->mode != subnet::kPublicAuthenticated) {
    gate = make_org_admission_gate(uses, std::move(*registered), access);
  }
  if (protected_dispatch) protected_dispatch->gate.store(gate, std::memory_order_release);
  auto loop = runtime.spawn(unary_request_loop(std::make_unique<UnaryLoop>(
      UnaryLoop{service, std::move(queue.second), port, capabilities, replies, metrics, fold,
                std::move(gate), std::move(protected_pending)})));
  auto publisher = replies->spawn_publisher(runtime, direct_only);
  tables.tasks().spawn(announce_service(uses));
  return ServeHandle(service, std::move(loop), uses, channel->hash, *registration, std::move(publisher));
}

}  // namespace vyx::mesh::node::rpc_server
