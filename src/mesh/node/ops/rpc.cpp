// The node's vRPC operations: the inbound handlers of its channels, serving (the organisation's
// and the subnet export's checks before the rpc part's servers), and calls: the unary call
// (route, reply subscription, pending entry, REQUEST, then the wait for the response, the
// deadline or the cancel token), the streaming call shapes, and calls addressed to a service.
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <atomic>

#include "core/clock.h"
#include "core/json_text.h"
#include "mesh/fold/capability_bridge.h"
#include "mesh/fold/credentials.h"
#include "mesh/identity/entity_keypair.h"
#include "mesh/node/internal/announce/announce.h"
#include "mesh/node/internal/discovery/queries.h"
#include "mesh/node/internal/discovery/subnets.h"
#include "mesh/node/internal/intake/peers.h"
#include "mesh/node/internal/lifecycle/lifecycle.h"
#include "mesh/node/internal/org/org_state.h"
#include "mesh/node/internal/rpc/client_steps.h"
#include "mesh/node/internal/rpc/mesh_rpc_node.h"
#include "mesh/node/internal/rpc/rpc_tables.h"
#include "mesh/node/internal/rpc/rpc_uses.h"
#include "mesh/node/internal/rpc/serve.h"
#include "mesh/node/internal/rpc/server_admission.h"
#include "mesh/node/mesh_node.h"
#include "mesh/node/rpc_client.h"
#include "mesh/node/rpc_server.h"
#include "mesh/rpc/call_objects.h"
#include "mesh/rpc/cancel.h"
#include "mesh/rpc/frame.h"
#include "mesh/rpc/metrics.h"
#include "mesh/rpc/node.h"
#include "mesh/rpc/pending.h"
#include "mesh/rpc/request.h"
#include "mesh/subnet/admission_gate.h"

namespace vyx::mesh::node {

// ---- inbound handlers ----

std::optional<std::uint64_t> MeshNode::register_rpc_inbound(std::uint64_t channel_hash,
                                                            rpc_tables::InboundHandler callback) {
  return rpc_uses().rpc.register_inbound(channel_hash, std::move(callback));
}

std::shared_ptr<const rpc_tables::InboundHandler> MeshNode::unregister_rpc_inbound(std::uint64_t channel_hash,
                                                                                   std::uint64_t registration_id) {
  return rpc_uses().rpc.unregister_inbound(channel_hash, registration_id);
}

// ---- serving ----
// Registering organisation-protected unary services: the checks made before the generic
// registration, whose own refusals follow.

namespace {

rpc::ServeError no_authority(std::string_view service) {
  return {rpc::ServeError::Kind::NoNodeAuthority, std::string(service)};
}

}  // namespace

rpc_server::ServeResult MeshNode::serve_rpc_unary_impl(const std::shared_ptr<MeshNode>& node, std::string_view service,
                                                       std::shared_ptr<rpc::RpcHandler> handler,
                                                       rpc_server::ServeAccess access, rpc_server::ServeLimits limits) {
  return rpc_server::serve_unary(node->shared_rpc_uses(), service, std::move(handler), std::move(access), limits);
}

rpc_server::ServeResult MeshNode::serve_rpc_org(const std::shared_ptr<MeshNode>& node, std::string_view service,
                                                std::shared_ptr<rpc::RpcHandler> handler,
                                                rpc_server::ServeAccess access, rpc_server::ServeLimits limits) {
  if (!node->rpc_uses().org.authority()) return std::unexpected(no_authority(service));
  return serve_rpc_unary_impl(node, service, std::move(handler), std::move(access), limits);
}

rpc_server::ServeResult MeshNode::serve_rpc_subnet_exported(const std::shared_ptr<MeshNode>& node,
                                                            std::string_view service, std::string_view export_name,
                                                            std::shared_ptr<rpc::RpcHandler> handler,
                                                            rpc_server::ProviderPolicy policy,
                                                            rpc_server::ServeLimits limits) {
  const auto& uses = node->rpc_uses();
  const auto& exports = uses.subnets.subnet_exports();
  const auto* entry = exports ? exports->find(export_name) : nullptr;
  if (entry == nullptr) {
    constexpr auto kind = subnet::SubnetProvisionError::UnknownExportName;
    return std::unexpected(rpc::ServeError{
        rpc::ServeError::Kind::InvalidProtected,
        fmt::format("{}: no configured subnet export named {}", subnet::message(kind), core::json::debug_quote(export_name)),
        static_cast<std::uint8_t>(kind)});
  }
  if (!uses.org.authority()) return std::unexpected(no_authority(service));
  const rpc_server::NodeSubnetView view(uses);
  if (auto facts = subnet::org_admission_gate::verify_subnet_export(view, entry->binding, core::current_timestamp());
      !facts) {
    return std::unexpected(rpc::ServeError{rpc::ServeError::Kind::SubnetExportUnauthorized,
                                           fmt::format("{}: {}", service, subnet::debug_name(facts.error()))});
  }
  const std::uint8_t mode = entry->access == subnet::SubnetExportAccess::SameOrg ? 1 : 2;
  return serve_rpc_unary_impl(node, service, std::move(handler),
                              rpc_server::ServeAccess::subnet_exported(mode, entry->binding, std::move(policy)), limits);
}

rpc_server::ServeResult MeshNode::serve_rpc_streaming(const std::shared_ptr<MeshNode>& node, std::string_view service,
                                                     std::shared_ptr<rpc::RpcStreamingHandler> handler,
                                                     rpc_server::ServeLimits limits) {
  return rpc_server::serve_streaming(node->shared_rpc_uses(), service, std::move(handler), limits);
}

rpc_server::ServeResult MeshNode::serve_rpc_client_stream(const std::shared_ptr<MeshNode>& node,
                                                         std::string_view service,
                                                         std::shared_ptr<rpc::RpcClientStreamingHandler> handler,
                                                         rpc_server::ServeLimits limits) {
  return rpc_server::serve_client_stream(node->shared_rpc_uses(), service, std::move(handler), limits);
}

rpc_server::ServeResult MeshNode::serve_rpc_duplex(const std::shared_ptr<MeshNode>& node, std::string_view service,
                                                  std::shared_ptr<rpc::RpcDuplexHandler> handler,
                                                  rpc_server::ServeLimits limits) {
  return rpc_server::serve_duplex(node->shared_rpc_uses(), service, std::move(handler), limits);
}

// ---- the reply-channel subscription ----

rt::awaitable<std::expected<void, rpc::RpcError>> MeshNode::ensure_reply_subscription(
    std::uint64_t target, std::string service, std::shared_ptr<const std::string> reply_channel,
    std::uint64_t reply_hash, std::optional<std::chrono::steady_clock::time_point> deadline) {
  return rpc_client::ensure_reply_subscription(shared_rpc_uses(), target, std::move(service), std::move(reply_channel),
                                               reply_hash, deadline);
}

// ---- the unary call ----
// The unary call: route, reply subscription, pending entry, REQUEST, then the wait for the
// response, the deadline or the cancel token, in that order of priority (cancel first; a
// response already there wins over a passed deadline).

namespace {

using CallClock = std::chrono::steady_clock;

std::uint64_t call_millis_since(CallClock::time_point from) {
  const auto now = CallClock::now();
  if (now < from) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(now - from).count());
}

// How long a REQUEST may wait for the credit and the window of its stream: until the call's
// deadline, and while the peer keeps granting credit on the stream (a request queued behind
// others takes its turn as they go).
std::chrono::milliseconds request_send_stall(const std::optional<CallClock::time_point>& deadline) {
  if (!deadline) return rpc::kNoSendBound;
  const auto now = CallClock::now();
  if (*deadline <= now) return std::chrono::milliseconds{0};
  return std::chrono::ceil<std::chrono::milliseconds>(*deadline - now);
}

rpc::RpcError admission_error(std::string text) { return rpc::RpcError::codec(rpc::CodecDirection::Encode, std::move(text)); }

// The digest that binds an admission proof to the request (without its proof header).
crypto::Digest256 request_digest_for_proof(const rpc::RpcRequestPayload& request) {
  std::vector<subnet::RpcHeaderView> headers;
  headers.reserve(request.headers.size());
  for (const auto& h : request.headers) headers.push_back({h.name, h.value});
  const subnet::RpcRequestView view{request.service, request.deadline_ns, request.flags, headers, request.body.view()};
  auto digest = subnet::org_admission_gate::org_request_digest(view);
  return digest ? *digest : crypto::Digest256{};
}

// Appends the signed admission header bound to the target's pinned identity.
std::expected<void, rpc::RpcError> attach_admission(const rpc_tables::RpcUses& uses, std::uint64_t target,
                                                    const rpc::OrgCallAdmission& admission, std::uint64_t call_id,
                                                    rpc::RpcRequestPayload& request) {
  // A call to this node itself binds the proof to its own identity.
  const auto entity =
      target == uses.node_id ? std::optional(uses.identity->entity_id()) : uses.peers.entity_of(target);
  if (!entity) {
    return std::unexpected(
        admission_error(fmt::format("org admission: target {:#x} has no pinned entity to bind the proof to", target)));
  }
  if (entity->bytes() != admission.provider_entity_id) {
    return std::unexpected(admission_error(
        fmt::format("org admission: proof provider does not match the pinned entity of target {:#x}", target)));
  }
  for (const auto& h : request.headers) {
    if (h.name == rpc::kHeaderOrgAdmission) {
      return std::unexpected(admission_error("org admission: request already carries a vyx-org-admission header"));
    }
  }
  auto header = rpc::sign_admission_proof(admission, call_id, request, request_digest_for_proof);
  if (!header) return std::unexpected(std::move(header.error()));
  request.headers.push_back({std::move(header->name), std::move(header->value)});
  if (auto bounds = request.validate_wire_bounds(); !bounds) {
    return std::unexpected(admission_error(
        fmt::format("org admission: finalized request exceeds wire bounds: {}", rpc::message(bounds.error()))));
  }
  return {};
}

// Where a call's CANCEL goes: the node's rpc group sends it to the call's server.
struct CancelRoute {
  rt::TaskGroupRef tasks;
  std::shared_ptr<rpc::RpcNode> node;
  std::shared_ptr<const std::string> request_channel;
  std::uint64_t target;
  std::uint64_t origin;
  std::uint64_t call_id;
  void spawn() const { rpc::spawn_cancel_publish(tasks, node, target, *request_channel, origin, call_id); }
};

// Owned by a call once its REQUEST left: the pending entry goes with it, and a call that ends
// without an answer (deadline, cancel, or its caller dropping it) tells the server.
struct UnaryCallGuard {
  std::shared_ptr<rpc::RpcClientPending> pending;
  CancelRoute cancel;
  bool completed = false;

  UnaryCallGuard(std::shared_ptr<rpc::RpcClientPending> p, CancelRoute c) : pending(std::move(p)), cancel(std::move(c)) {}
  UnaryCallGuard(const UnaryCallGuard&) = delete;
  UnaryCallGuard& operator=(const UnaryCallGuard&) = delete;
  ~UnaryCallGuard() {
    pending->remove(cancel.call_id);
    if (!completed) cancel.spawn();
  }
};

// The pending entry of a call whose REQUEST has not left yet: gone with the call, whether it
// failed or its caller dropped it meanwhile; no CANCEL is owed.
struct PendingUntilSent {
  std::shared_ptr<rpc::RpcClientPending> pending;
  std::uint64_t call_id;
  bool armed = true;
  ~PendingUntilSent() {
    if (armed) pending->remove(call_id);
  }
};

// Between a call and the task that sends its REQUEST: a REQUEST that leaves after its caller
// stopped waiting (the deadline passed, or the call was dropped) starts a handler nobody waits
// for, which its CANCEL stops. Exactly one of the two sends that CANCEL: the task when the
// REQUEST leaves after the call gave up, the call when it gives up after the REQUEST left but
// before it took the outcome.
struct RequestHandOff {
  enum State : std::uint8_t { Leaving, Left, Abandoned };
  std::atomic<std::uint8_t> state{Leaving};
};

// A unary REQUEST's send, its outcome told to the call, which may have stopped waiting; then
// the call's CANCEL, right behind the REQUEST on its stream, when it has.
rt::awaitable<void> send_request(std::shared_ptr<rpc::RpcNode> port, std::uint64_t target, std::uint64_t channel_hash,
                                 std::uint64_t stream_id, Bytes frame, std::chrono::milliseconds stall,
                                 rt::OneshotSender<std::expected<void, bus::AdapterError>> told,
                                 std::shared_ptr<RequestHandOff> hand_off, std::uint64_t origin, std::uint64_t call_id) {
  auto publish = rpc::publish_to_peer(*port, target, channel_hash, stream_id, std::move(frame), stall);
  auto sent = co_await std::move(publish);
  const bool left = sent.has_value();
  (void)told.send(std::move(sent));
  if (left && hand_off->state.exchange(RequestHandOff::Left) == RequestHandOff::Abandoned) {
    auto cancel = rpc::publish_cancel(std::move(port), target, channel_hash, origin, call_id);
    co_await std::move(cancel);
  }
}

// Held by a call while its REQUEST leaves from send_request: a call that ends without taking
// the send's outcome gives the REQUEST up, and sends the CANCEL itself when it had just left.
struct AbandonUnlessTaken {
  std::shared_ptr<RequestHandOff> hand_off;
  CancelRoute cancel;
  bool taken = false;
  AbandonUnlessTaken(std::shared_ptr<RequestHandOff> h, CancelRoute c) : hand_off(std::move(h)), cancel(std::move(c)) {}
  AbandonUnlessTaken(const AbandonUnlessTaken&) = delete;
  AbandonUnlessTaken& operator=(const AbandonUnlessTaken&) = delete;
  ~AbandonUnlessTaken() {
    if (taken || hand_off->state.exchange(RequestHandOff::Abandoned) != RequestHandOff::Left) return;
    cancel.spawn();
  }
};

// What a call that waits for its REQUEST's send until its deadline hears: the send's outcome,
// Closed when the node shut down first, or TimedOut.
using SentWithin = std::expected<std::expected<std::expected<void, bus::AdapterError>, rt::Error>, rt::TimedOut>;

// Tells the call the outcome of its REQUEST's send, or the time-out once `left` has passed
// first; the send itself goes on. The timer is this task's, on a worker of the node's runtime:
// made in the calling thread's private context, it would start that context's reactor for good,
// and every later call driven in the context would then poll it through epoll_wait and be woken
// through epoll_ctl (under eight callers of one peer, whose requests now and then find the
// stream's turn held, that soon was every context).
rt::awaitable<void> tell_sent_within(CallClock::duration left,
                                     rt::OneshotReceiver<std::expected<void, bus::AdapterError>> sent,
                                     rt::OneshotSender<SentWithin> told) {
  auto waited = co_await rt::timeout(left, sent.recv());
  (void)told.send(std::move(waited));
}

// Why a unary call to `target` ended without its response, as its caller is told: a failed
// node by its id, as a new call to it is told.
std::string lost_call_text(rpc::CallLost why, std::uint64_t target) {
  if (why == rpc::CallLost::PeerFailed) {
    return fmt::format(
        "node {:#x} was declared failed (no heartbeat within the session time-out): no response will arrive", target);
  }
  return std::string(rpc::call_lost_text(why));
}

enum class UnaryWake : std::uint8_t { Cancelled, Deadline, Dropped, Lost, Response };
struct UnaryWait {
  UnaryWake wake;
  std::optional<rpc::RpcResponsePayload> response;
  rpc::CallLost lost = rpc::CallLost::Broken;  // Lost: why
};

// `notify` is null for a call without a cancel token: its wait races nothing but the deadline.
// The deadline is the node's table's: once it passes, the table takes the call's pending entry,
// and the receive ends closed.
rt::awaitable<UnaryWait> wait_unary(rt::OneshotReceiver<rpc::AwaitedResponse>& rx, std::shared_ptr<rt::Notify> notify,
                                    std::optional<CallClock::time_point> deadline, std::shared_ptr<rpc_client::CallDeadlines> deadlines,
                                    std::uint64_t call_id) {
  using namespace boost::asio::experimental::awaitable_operators;
  // A receiver closed without a response at or past the deadline was closed by the table.
  auto take = [&deadline](std::expected<rpc::AwaitedResponse, rt::Error> got) {
    if (got && *got) return UnaryWait{UnaryWake::Response, std::move(**got)};
    if (got) return UnaryWait{UnaryWake::Lost, std::nullopt, got->error()};
    if (deadline && CallClock::now() >= *deadline) return UnaryWait{UnaryWake::Deadline, std::nullopt};
    return UnaryWait{UnaryWake::Dropped, std::nullopt};
  };
  std::optional<rpc_client::CallDeadlines::Registration> registered;
  if (deadline) {
    // A response already delivered wins over a deadline that has passed.
    if (auto ready = rx.try_recv(); ready || ready.error() == rt::Error::Closed) co_return take(std::move(ready));
    if (*deadline <= CallClock::now()) co_return UnaryWait{UnaryWake::Deadline, std::nullopt};
    registered.emplace(std::move(deadlines), *deadline, call_id);
  }
  if (!notify) {
    auto got = co_await rx.recv();
    co_return take(std::move(got));
  }
  auto which = co_await (notify->notified() || rx.recv());
  if (which.index() == 0) co_return UnaryWait{UnaryWake::Cancelled, std::nullopt};
  co_return take(std::move(std::get<1>(which)));
}

}  // namespace

void MeshNode::cancel(std::uint64_t token) {
  if (token != 0) rpc_uses().rpc.cancel_registry()->cancel(token);
}

void MeshNode::fire_rpc_observer_outbound(std::uint64_t callee, std::string_view method, std::uint32_t latency_ms,
                                          rpc::RpcCallStatus status, std::uint32_t request_bytes,
                                          std::uint32_t response_bytes) const {
  rpc_uses().rpc.observer()->fire_outbound(node_id(), callee, method, latency_ms, std::move(status), request_bytes,
                                           response_bytes);
}

std::expected<std::shared_ptr<const rpc_tables::RpcRoute>, rpc::RpcError> MeshNode::rpc_route_or_no_route(
    std::uint64_t target, std::string_view service) {
  return rpc_uses().rpc.route_or_no_route(identity_origin_hash(), target, service);
}

std::expected<identity::EntityId, rpc_client::DirectCallerError> MeshNode::resolve_direct_caller(
    std::uint64_t caller_node, std::uint64_t claimed_origin) const {
  if (caller_node != 0 && caller_node == node_id()) {
    const auto& own = keys().identity->entity_id();
    if (identity::origin_hash_of(own) != claimed_origin) return std::unexpected(rpc_client::DirectCallerError::OriginMismatch);
    return own;
  }
  return rpc_client::resolve_direct_caller(*rpc_uses().peers.peer_entity_ids(), caller_node, claimed_origin);
}

rt::awaitable<std::expected<rpc_client::RpcReply, rpc::RpcError>> MeshNode::call(std::uint64_t target,
                                                                                 std::string service,
                                                                                 rpc::SharedBytes body,
                                                                                 rpc_client::CallOptions options) {
  using Outcome = rpc::CallMetricsGuard::Outcome;
  using Status = rpc::RpcCallStatus;
  const auto uses = shared_rpc_uses();
  auto& tables = uses->rpc;
  // The caller's own start where it gave one: its deadline counts from there, and so does the
  // elapsed time of a time-out, however much of it the route, the subscribe or the send took.
  const auto started = options.started.value_or(CallClock::now());
  const auto request_bytes = static_cast<std::uint32_t>(body.size());
  const std::optional<std::uint64_t> token =
      options.cancel && *options.cancel != 0 ? options.cancel : std::optional<std::uint64_t>{};

  auto route = rpc_route_or_no_route(target, service);
  if (!route) co_return std::unexpected(std::move(route.error()));
  const std::uint64_t origin = identity_origin_hash();
  const std::uint64_t call_id = rpc::mint_random_call_id();

  rpc::RpcRequestPayload request;
  request.service = service;
  if (options.trace) {
    request.headers = rpc::build_trace_headers(*options.trace);
    request.flags = rpc::kFlagTraceContext;
  }
  for (auto& h : options.headers) request.headers.push_back(std::move(h));
  request.body = std::move(body);
  request.deadline_ns = options.deadline ? rpc_client::instant_to_unix_nanos(*options.deadline) : 0;
  if (options.org_proof_intent) {
    if (auto attached = attach_admission(*uses, target, *options.org_proof_intent, call_id, request); !attached) {
      co_return std::unexpected(std::move(attached.error()));
    }
  }

  rpc::CallMetricsGuard metrics(tables.metrics()->for_service(service));
  auto report = [&](Status status, std::uint32_t response_bytes) {
    fire_rpc_observer_outbound(target, service, static_cast<std::uint32_t>(call_millis_since(started)), std::move(status),
                               request_bytes, response_bytes);
  };
  auto fail = [&](Outcome outcome, rpc::RpcError e) {
    if (outcome != Outcome::kUnset) metrics.set_outcome(outcome);
    report(Status{Status::Kind::Error, rpc::message(e)}, 0);
    return std::unexpected(std::move(e));
  };

  auto subscribe =
      ensure_reply_subscription(target, service, (*route)->reply_channel, (*route)->reply_hash, options.deadline);
  auto subscribed = co_await std::move(subscribe);
  if (!subscribed) {
    if (subscribed.error().kind == rpc::RpcError::Kind::Timeout) {
      metrics.set_outcome(Outcome::kTimeout);
      report(Status{Status::Kind::Timeout, {}}, 0);
      co_return std::unexpected(rpc::RpcError::timeout(call_millis_since(started)));
    }
    co_return fail(Outcome::kNoRoute, std::move(subscribed.error()));
  }

  auto rx = tables.pending()->register_unary(call_id, target, rpc::channel_stream_id((*route)->reply_hash));
  PendingUntilSent unsent{tables.pending(), call_id};
  // Every length is written in its field's width: a request outside the wire bounds would be
  // read as something else by the server, so it never leaves.
  auto frame = rpc::encode_request_frame(origin, call_id, (*route)->request_hash, request);
  if (!frame) co_return fail(Outcome::kUnset, std::move(frame.error()));
  tables.pending()->mark_sending(call_id);
  const auto sent_at = CallClock::now();
  // A burst of calls waits its turn on the request stream, for its credit and for room in its
  // window, within the call's deadline: a REQUEST sent past the window goes untracked, and the
  // stream's restart that follows would cut off every later call to the target.
  auto port = rpc_node_of(uses);
  std::expected<void, bus::AdapterError> published;
  // The REQUEST leaves at once when it can (with a deadline, a request in pieces has the rest
  // sent by a task that holds the stream's turn; without one, the call's send reports its last
  // piece); else its send, which may outlast the deadline (the credit of a stream a stopped
  // server no longer grants, the turn behind a request in pieces), goes on from a task of the
  // rpc group, and the call waits for it, with a deadline only until then. A REQUEST cut short
  // would leave its stream a message in pieces that never ends. None of the waits made here
  // has a timer of its own: the calling thread may drive the call in a private context, whose
  // reactor a timer starts for good (see tell_sent_within).
  const auto now = options.deadline
                       ? rpc::publish_to_peer_now(*port, target, (*route)->request_hash, (*route)->request_stream,
                                                  ByteView(*frame))
                       : rpc::publish_whole_to_peer_now(*port, target, (*route)->request_hash,
                                                        (*route)->request_stream, ByteView(*frame));
  if (now && (!*now || **now != rpc::PeerSend::Backpressured)) {
    if (!*now) {
      published = std::unexpected(std::move(now->error()));
    } else if (**now == rpc::PeerSend::NoSession) {
      published = std::unexpected(
          bus::AdapterError::no_session_to(fmt::format("publish: no session for subscriber {:#x}", target)));
    }
  } else {
    auto [sent_tx, sent_rx] = rt::oneshot<std::expected<void, bus::AdapterError>>();
    auto hand_off = std::make_shared<RequestHandOff>();
    AbandonUnlessTaken leaving{hand_off, {tables.tasks().ref(), port, (*route)->request_channel, target, origin, call_id}};
    tables.tasks().spawn(send_request(port, target, (*route)->request_hash, (*route)->request_stream,
                                      std::move(*frame), request_send_stall(options.deadline), std::move(sent_tx),
                                      std::move(hand_off), origin, call_id));
    std::optional<std::expected<std::expected<void, bus::AdapterError>, rt::Error>> waited;
    if (options.deadline) {
      const auto left = std::max(CallClock::duration::zero(), *options.deadline - CallClock::now());
      auto [told_tx, told_rx] = rt::oneshot<SentWithin>();
      tables.tasks().spawn(tell_sent_within(left, std::move(sent_rx), std::move(told_tx)));
      auto told = co_await told_rx.recv();
      if (told && !*told) {
        metrics.set_outcome(Outcome::kTimeout);
        report(Status{Status::Kind::Timeout, {}}, 0);
        co_return std::unexpected(rpc::RpcError::timeout(call_millis_since(started)));
      }
      if (told) waited.emplace(std::move(**told));
    } else {
      waited.emplace(co_await sent_rx.recv());
    }
    if (!waited || !*waited) co_return fail(Outcome::kTransport, rpc::RpcError::transport_error(bus::AdapterError::connection(
                                                                     "MeshNode has been shut down")));
    published = std::move(**waited);
    leaving.taken = true;
  }
  if (!published) {
    const bus::AdapterError& a = published.error();
    if (a.no_session) co_return fail(Outcome::kNoRoute, rpc::RpcError::no_route(target, bus::message(a)));
    if (options.deadline && CallClock::now() >= *options.deadline) {
      metrics.set_outcome(Outcome::kTimeout);
      report(Status{Status::Kind::Timeout, {}}, 0);
      co_return std::unexpected(rpc::RpcError::timeout(call_millis_since(started)));
    }
    co_return fail(Outcome::kTransport, rpc::request_send_error(a));
  }

  unsent.armed = false;
  tables.pending()->mark_sent(call_id, (*route)->request_hash);
  UnaryCallGuard guard{tables.pending(), {tables.tasks().ref(), std::move(port), (*route)->request_channel, target, origin, call_id}};
  auto notify = token ? tables.cancel_registry()->register_notify(*token) : nullptr;
  auto wait = wait_unary(rx, notify, options.deadline, tables.call_deadlines(), call_id);
  // Counted while the response is awaited (for the receive thread), however the wait ends.
  struct Awaiting {
    std::atomic<std::uint32_t>& count;
    explicit Awaiting(std::atomic<std::uint32_t>& c) : count(c) { count.fetch_add(1, std::memory_order_relaxed); }
    ~Awaiting() { count.fetch_sub(1, std::memory_order_relaxed); }
  };
  std::optional<Awaiting> awaiting(std::in_place, *tables.replies_awaited());
  UnaryWait woke = co_await std::move(wait);
  awaiting.reset();
  if (token) {
    // Cancellation wins over a response that came at the same moment.
    if (tables.cancel_registry()->cancelled_at(*token)) woke.wake = UnaryWake::Cancelled;
    tables.cancel_registry()->release(*token);
  }

  switch (woke.wake) {
    case UnaryWake::Cancelled:
      metrics.set_outcome(Outcome::kTransport);
      report(Status{Status::Kind::Canceled, {}}, 0);
      co_return std::unexpected(rpc::RpcError::cancelled());
    case UnaryWake::Deadline:
      metrics.set_outcome(Outcome::kTimeout);
      report(Status{Status::Kind::Timeout, {}}, 0);
      co_return std::unexpected(rpc::RpcError::timeout(call_millis_since(started)));
    case UnaryWake::Lost:
      guard.completed = true;
      co_return fail(Outcome::kTransport, rpc::RpcError::transport_error(bus::AdapterError::connection(
                                              lost_call_text(woke.lost, target))));
    case UnaryWake::Dropped:
      guard.completed = true;
      // The node's own shutdown drops every pending call: the caller learns why.
      if (tables.pending()->closed()) {
        co_return fail(Outcome::kTransport, rpc::RpcError::transport_error(bus::AdapterError::connection(
                                                std::string(rpc::kCallerShutDownText))));
      }
      co_return fail(Outcome::kTransport, rpc::RpcError::transport_error(bus::AdapterError::connection(
                                              "rpc client pending sender dropped (no response will arrive)")));
    case UnaryWake::Response: break;
  }
  guard.completed = true;
  rpc::RpcResponsePayload& response = *woke.response;
  const auto response_bytes = static_cast<std::uint32_t>(response.body.size());
  if (!response.status.is_ok()) {
    metrics.set_outcome(Outcome::kServer);
    std::string text = rpc::body_message(response.body.view());
    report(Status{Status::Kind::Error, text}, response_bytes);
    if (response.status.code() == static_cast<std::uint16_t>(rpc::RpcStatus::Fixed::CapabilityDenied)) {
      co_return std::unexpected(rpc::RpcError::capability_denied(target, service));
    }
    auto e = rpc::RpcError::server(response.status.code(), std::move(text), std::move(response.headers));
    e.body = std::move(response.body);
    co_return std::unexpected(std::move(e));
  }
  metrics.set_outcome(Outcome::kOk);
  report(Status{Status::Kind::Ok, {}}, response_bytes);
  const auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(CallClock::now() - sent_at).count();
  co_return rpc_client::RpcReply{std::move(response.headers), std::move(response.body),
                                 static_cast<std::uint64_t>(std::max<std::int64_t>(elapsed, 0))};
}

// ---- the streaming calls ----
// The streaming call shapes: checks of the admission option and the windows, then the steps
// they share with the unary call (route, reply subscription), then the call object.

namespace {

rpc::RpcError streaming_refusal(std::string text) {
  return rpc::RpcError::codec(rpc::CodecDirection::Encode, std::move(text));
}

constexpr std::string_view kUnaryOnlyProof =
    "org admission (org_proof_intent) is unary-only; use `call` for a protected service";
constexpr std::string_view kZeroRequestWindow = "request_window_initial must be None or >= 1; Some(0) deadlocks send";
constexpr std::string_view kZeroStreamWindow =
    "stream_window_initial must be None or >= 1; Some(0) deadlocks the response pump";

std::optional<std::uint64_t> stream_cancel_token(const rpc_client::CallOptions& o) {
  return o.cancel && *o.cancel != 0 ? o.cancel : std::nullopt;
}

std::uint64_t stream_wire_deadline(const rpc_client::CallOptions& o) {
  return o.deadline ? rpc_client::instant_to_unix_nanos(*o.deadline) : 0;
}

// The node's state that a call object works with; its credit pump runs on the calling runtime,
// its other tasks in the node's rpc group.
rpc::RpcClientState caller_state(const std::shared_ptr<const rpc_tables::RpcUses>& uses) {
  auto handle = rt::Runtime::current();
  auto& tables = uses->rpc;
  return rpc::RpcClientState{rpc_node_of(uses), tables.pending(), tables.cancel_registry(), tables.observer(),
                             handle ? *handle : uses->lifecycle.runtime(), tables.tasks().ref()};
}

// What every streaming shape does before it opens: the route to `service` on `target`, and this
// node's reply channel subscribed there. A subscribe cut off by the deadline reports the time
// since the call began.
rt::awaitable<std::expected<void, rpc::RpcError>> subscribed_route(MeshNode& node, std::uint64_t target,
                                                                   std::string service,
                                                                   const rpc_client::CallOptions& options) {
  const auto started = options.started.value_or(CallClock::now());
  auto route = node.rpc_route_or_no_route(target, service);
  if (!route) co_return std::unexpected(std::move(route.error()));
  auto subscribe = node.ensure_reply_subscription(target, std::move(service), (*route)->reply_channel,
                                                  (*route)->reply_hash, options.deadline);
  auto subscribed = co_await std::move(subscribe);
  if (!subscribed && subscribed.error().kind == rpc::RpcError::Kind::Timeout) {
    co_return std::unexpected(rpc::RpcError::timeout(call_millis_since(started)));
  }
  co_return subscribed;
}

}  // namespace

rt::awaitable<std::expected<std::unique_ptr<rpc::RpcStream>, rpc::RpcError>> MeshNode::call_streaming(
    std::uint64_t target, std::string service, rpc::SharedBytes body, rpc_client::CallOptions options) {
  if (options.org_proof_intent) co_return std::unexpected(streaming_refusal(std::string(kUnaryOnlyProof)));
  if (options.stream_window_initial == 0u) co_return std::unexpected(streaming_refusal(std::string(kZeroStreamWindow)));
  const auto uses = shared_rpc_uses();
  auto subscribe = subscribed_route(*this, target, service, options);
  auto subscribed = co_await std::move(subscribe);
  if (!subscribed) co_return std::unexpected(std::move(subscribed.error()));

  rpc::RpcRequestPayload request;
  request.service = service;
  request.deadline_ns = stream_wire_deadline(options);
  request.headers = std::move(options.headers);
  request.body = std::move(body);
  auto open = rpc::RpcStream::open(caller_state(uses), rpc::CallTarget{target, std::move(service), options.started}, std::move(request),
                                   options.stream_window_initial, stream_cancel_token(options), std::move(options.trace));
  co_return co_await std::move(open);
}

rt::awaitable<std::expected<std::unique_ptr<rpc::ClientStreamCallRaw>, rpc::RpcError>> MeshNode::call_client_stream(
    std::uint64_t target, std::string service, rpc_client::CallOptions options) {
  if (options.org_proof_intent) co_return std::unexpected(streaming_refusal(std::string(kUnaryOnlyProof)));
  if (options.request_window_initial == 0u) {
    co_return std::unexpected(streaming_refusal(std::string(kZeroRequestWindow)));
  }
  const auto uses = shared_rpc_uses();
  auto subscribe = subscribed_route(*this, target, service, options);
  auto subscribed = co_await std::move(subscribe);
  if (!subscribed) co_return std::unexpected(std::move(subscribed.error()));
  co_return rpc::ClientStreamCallRaw::start(caller_state(uses), rpc::CallTarget{target, std::move(service), options.started},
                                            std::move(options.headers), stream_wire_deadline(options),
                                            options.request_window_initial, stream_cancel_token(options), std::move(options.trace));
}

rt::awaitable<std::expected<rpc::DuplexCallRaw, rpc::RpcError>> MeshNode::call_duplex(std::uint64_t target,
                                                                                     std::string service,
                                                                                     rpc_client::CallOptions options) {
  if (options.org_proof_intent) co_return std::unexpected(streaming_refusal(std::string(kUnaryOnlyProof)));
  if (options.request_window_initial == 0u) {
    co_return std::unexpected(streaming_refusal(std::string(kZeroRequestWindow)));
  }
  if (options.stream_window_initial == 0u) co_return std::unexpected(streaming_refusal(std::string(kZeroStreamWindow)));
  const auto uses = shared_rpc_uses();
  auto subscribe = subscribed_route(*this, target, service, options);
  auto subscribed = co_await std::move(subscribe);
  if (!subscribed) co_return std::unexpected(std::move(subscribed.error()));
  co_return rpc::DuplexCallRaw::start(caller_state(uses), rpc::CallTarget{target, std::move(service), options.started},
                                      std::move(options.headers), stream_wire_deadline(options),
                                      options.request_window_initial, stream_cancel_token(options), options.stream_window_initial,
                                      std::move(options.trace));
}

// ---- calls addressed to a service ----
// Calls addressed to a service: the nodes advertising "vrpc:<service>", less those the
// proximity graph marks unhealthy, less those that do not let this node execute there (or,
// with an admission proof, all but the proof's provider), then one picked by the policy.

// The chosen target, or the error that ends the call before it starts.
static std::expected<std::uint64_t, rpc::RpcError> choose_service_target(MeshNode& node,
                                                                         const rpc_tables::RpcUses& uses,
                                                                         std::string_view service,
                                                                         const rpc_client::CallOptions& options) {
  std::vector<std::uint64_t> candidates = node.find_service_nodes(service);
  if (candidates.empty()) {
    return std::unexpected(rpc::RpcError::no_route(
        0, fmt::format("no nodes advertise `vrpc:{}` (have any servers for this service called serve_rpc + "
                       "announce_capabilities?)",
                       service)));
  }
  if (options.health_filter) {
    const auto& graph = *uses.announce.proximity_graph();
    std::erase_if(candidates, [&](std::uint64_t c) { return discovery::marked_unhealthy(graph, c); });
    if (candidates.empty()) {
      return std::unexpected(rpc::RpcError::no_route(
          0, fmt::format("every node advertising `vrpc:{}` is marked unhealthy by the local proximity graph", service)));
    }
  }
  std::sort(candidates.begin(), candidates.end());
  candidates.erase(std::unique(candidates.begin(), candidates.end()), candidates.end());

  const std::string tag = rpc::service_tag(service);
  if (!options.org_proof_intent) {
    const std::uint64_t smallest = candidates.front();
    const auto allowed = fold::capability_bridge::may_execute_batch(*uses.announce.capability_fold(), candidates, tag,
                                                                    node.node_id(), fold::NoCallerCredentials{});
    std::vector<std::uint64_t> kept;
    for (std::size_t i = 0; i < candidates.size(); ++i) {
      if (i < allowed.size() && allowed[i]) kept.push_back(candidates[i]);
    }
    if (kept.empty()) return std::unexpected(rpc::RpcError::capability_denied(smallest, std::string(service)));
    candidates = std::move(kept);
  } else {
    const auto& provider = options.org_proof_intent->provider_entity_id;
    std::erase_if(candidates, [&](std::uint64_t c) {
      const auto entity = c == node.node_id() ? std::optional(node.keys().identity->entity_id()) : node.peer_entity_id(c);
      return !entity || entity->bytes() != provider;
    });
    if (candidates.empty()) {
      return std::unexpected(rpc::RpcError::codec(
          rpc::CodecDirection::Encode,
          fmt::format("org admission: no advertising candidate for `vrpc:{}` matches the proof's bound provider",
                      service)));
    }
  }
  return node.select_target(candidates, discovery::TargetPolicy{options.selection_policy, options.selection_key});
}

rt::awaitable<std::expected<rpc_client::RpcReply, rpc::RpcError>> MeshNode::call_service(
    std::string service, rpc::SharedBytes body, rpc_client::CallOptions options) {
  auto self = shared_from_this();
  auto target = choose_service_target(*this, rpc_uses(), service, options);
  if (!target) co_return std::unexpected(std::move(target.error()));
  auto op = call(*target, std::move(service), std::move(body), std::move(options));
  co_return co_await std::move(op);
}

rt::awaitable<std::expected<std::unique_ptr<rpc::RpcStream>, rpc::RpcError>> MeshNode::call_service_streaming(
    std::string service, rpc::SharedBytes body, rpc_client::CallOptions options) {
  if (options.org_proof_intent) {
    co_return std::unexpected(rpc::RpcError::codec(
        rpc::CodecDirection::Encode,
        "org admission (org_proof_intent) is unary-only; use `call_service` for a protected service"));
  }
  auto self = shared_from_this();
  auto target = choose_service_target(*this, rpc_uses(), service, options);
  if (!target) co_return std::unexpected(std::move(target.error()));
  auto op = call_streaming(*target, std::move(service), std::move(body), std::move(options));
  co_return co_await std::move(op);
}

}  // namespace vyx::mesh::node
