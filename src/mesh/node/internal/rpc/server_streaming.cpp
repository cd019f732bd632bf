// The server-streaming, client-streaming and duplex servers: one registration pattern over the
// three state machines. Replies are published by the task that produced them (no response
// queue, no reply-channel cache); every frame passes the public pre-check.
#include "mesh/node/internal/rpc/mesh_rpc_node.h"
#include "mesh/node/internal/rpc/rpc_tables.h"
#include "mesh/node/internal/rpc/rpc_uses.h"
#include "mesh/node/internal/rpc/server_common.h"
#include "mesh/node/internal/rpc/server_node.h"
#include "mesh/node/internal/rpc/serve.h"
#include "mesh/node/rpc_server.h"
#include "mesh/rpc/admission.h"
#include "mesh/rpc/client_streaming_fold.h"
#include "mesh/rpc/duplex_fold.h"
#include "mesh/rpc/frame.h"
#include "mesh/rpc/grants.h"
#include "mesh/rpc/precheck.h"
#include "mesh/rpc/reply.h"
#include "mesh/rpc/streaming_fold.h"

#include <mutex>
#include <type_traits>
#include <variant>

namespace vyx::mesh::node::rpc_server {

namespace {

// The state machine of one served service together with the mutex that serialises access to it.
// The serve loop takes `mu` around each call it makes into `fold`.
template <class Fold>
struct GuardedStreamFold {
  std::mutex mu;
  Fold fold;
};

// Everything one serve loop works with. The loop coroutine owns it through a unique_ptr, so these
// shares of the port, the reply path and the fold last as long as the loop's frame, not just as
// long as the serve call that spawned it.
template <class Fold>
struct StreamServeLoop {
  std::string service;
  rt::Receiver<rpc::RpcInboundEvent> rx;
  std::shared_ptr<rpc::RpcNode> port;
  std::shared_ptr<NodeCapabilityGate> capabilities;
  std::shared_ptr<rpc::StreamingReplyPath> replies;  // its cache is the authenticated destinations
  std::shared_ptr<rpc::ServiceMetricsAtomic> metrics;
  std::shared_ptr<GuardedStreamFold<Fold>> fold;
  // Set from `takes_request_chunks`: true for client-streaming and duplex services, false for
  // server-streaming ones.
  bool refuse_relayed_flow_control;  // services that take request chunks
};

template <class Fold>
rt::awaitable<void> stream_serve_loop(std::unique_ptr<StreamServeLoop<Fold>> loop) {
  const std::string tag = rpc::service_tag(loop->service);
  while (true) {
    // An empty receive is the loop's only exit; a refused or denied event just moves on to the
    // next one.
    std::optional<rpc::RpcInboundEvent> event = co_await loop->rx.recv();
    if (!event) break;
    // The outcome is a variant. A dispatch goes on to the fold and a denial is answered below; an
    // outcome of another kind matches neither branch, so the loop does nothing more with that
    // event.
    rpc::PreflightOutcome outcome = rpc::bridge_preflight(*loop->port, *loop->capabilities, loop->replies->destinations(),
                                                          *event, loop->service, tag, loop->metrics.get());
    if (auto* go = std::get_if<rpc::PreflightDispatch>(&outcome)) {
      if (loop->refuse_relayed_flow_control &&
          rpc::reject_relayed_flow_controlled_request(*loop->port, loop->metrics.get(), go->event)) {
        continue;
      }
      // The lock spans only the synchronous `apply_inbound`. Keep every co_await out of this
      // block: a coroutine may resume on another thread, and a std::mutex must be unlocked by the
      // thread that locked it.
      std::lock_guard lock(loop->fold->mu);
      loop->fold->fold.apply_inbound(go->event);
    } else if (auto* denied = std::get_if<rpc::PreflightDenied>(&outcome)) {
      // Counted before the denial is sent, so the metric does not depend on how that send ends.
      loop->metrics->capability_denied_total.fetch_add(1, std::memory_order_relaxed);
      const std::uint64_t origin = denied->caller_origin, call_id = denied->call_id, caller = denied->caller_node;
      co_await rpc::emit_capability_denial(*loop->port, loop->service, origin, call_id, caller);
    }
  }
}

// Holds the path for as long as the publication runs.
rt::awaitable<void> publish_client_stream_reply(std::shared_ptr<rpc::StreamingReplyPath> replies,
                                                std::optional<std::uint64_t> destination, rpc::CallKey key,
                                                rpc::RpcResponsePayload response) {
  // The publication's result is dropped in the next line: by now the fold has handed the response
  // over, and nobody waits for this task's outcome.
  auto op = replies->publish_to(destination, key, std::move(response));
  (void)co_await std::move(op);
}

// The one response of a client-streaming call is published by a task of its own; the call's
// destination entry goes whatever the response says. An answer in pieces stops part-way at
// the call's CANCEL, as a streamed item does.
rpc::UnaryResponder client_stream_responder(rt::TaskGroupRef tasks, std::shared_ptr<rpc::StreamingReplyPath> replies) {
  return [tasks = std::move(tasks), replies = std::move(replies)](std::uint64_t node, std::uint64_t origin,
                                                                 std::uint64_t call_id, rpc::RpcResponsePayload response) {
    const rpc::CallKey key{node, origin, call_id};
    // Read before the removal below, which would leave nothing to find. The task gets the
    // looked-up destination as a value because the entry is already gone when it runs.
    auto destination = replies->destinations().get(key);
    replies->destinations().remove(key);
    tasks.spawn(publish_client_stream_reply(replies, destination, key, std::move(response)));
  };
}

// What the serve functions' factories build a fold from. It is passed as a mutable reference and
// the factories move `options` out, so `options` must not be read after `make_fold`; the other
// members are still used afterwards.
struct StreamServeParts {
  rt::Handle runtime;
  std::shared_ptr<rpc::RpcNode> port;
  std::shared_ptr<rpc::StreamingReplyPath> replies;
  std::shared_ptr<rpc::ServiceMetricsAtomic> metrics;
  rpc::FoldOptions options;
  // The node's RPC task group, where client-stream replies are published.
  rt::TaskGroupRef tasks;
};

// Common path of the three serve functions. It prepares the channel, fills the parts, builds the
// fold, registers the queue, enters the local service and spawns the loop, in that order.
// `make_fold` supplies the handler and responder of the shape, and `takes_request_chunks` decides
// both on grants and on refusing relayed flow-controlled requests.
template <class Fold, class MakeFold>
ServeResult serve_stream_shape(const std::shared_ptr<const rpc_tables::RpcUses>& uses, std::string_view service_name,
                               const ServeLimits& limits, bool takes_request_chunks, MakeFold&& make_fold) {
  auto channel = server_detail::prepare_request_channel(*uses, service_name);
  if (!channel) return std::unexpected(std::move(channel.error()));
  const std::string service(service_name);
  // `replies` and `metrics` start as null and are filled in below; both must be set before
  // `make_fold` gets the parts.
  StreamServeParts parts{server_detail::serving_runtime(*uses), rpc_node_of(uses), nullptr, nullptr,
                         rpc::FoldOptions{.max_concurrent_calls = limits.max_in_flight,
                                          .blocking = server_detail::blocking_limit(limits),
                                          .tasks = uses->rpc.tasks().ref()},
                         uses->rpc.tasks().ref()};
  // `first` is the sending end, given to the inbound registration; `second` is the receiving end,
  // given to the loop.
  auto queue = rt::channel<rpc::RpcInboundEvent>(server_detail::kInboundQueueCapacity);
  parts.replies = std::make_shared<rpc::StreamingReplyPath>(parts.port, service);
  // Has to be set before `make_fold` moves the options into the fold. The callback keeps its own
  // share of the reply path, so it can run after this function has returned.
  parts.options.answered_cancel = [replies = parts.replies](const rpc::CallKey& key) { replies->cut_answer(key); };
  std::optional<rpc::GrantEmitter> grants;
  if (takes_request_chunks) grants = rpc::build_request_grant_emitter(parts.runtime, parts.port, service);
  parts.metrics = uses->rpc.metrics()->for_service(service);

  Fold built = make_fold(parts, service);
  // Decided at compile time, so the server-streaming fold needs no `with_grant_emitter` member at
  // all; `grants` is empty for that shape anyway.
  if constexpr (!std::is_same_v<Fold, rpc::RpcServerStreamingFold>) {
    if (grants) (void)std::move(built).with_grant_emitter(std::move(*grants));
  }
  built.set_metrics(parts.metrics);
  // Done while `built` is still a local, before it moves into the guarded fold. The reply path
  // goes in as a weak pointer, so this entry by itself does not keep the path alive once the
  // service is gone.
  uses->rpc.served_calls()->add(
      built.caller_gone(),
      rpc::server_going(built.all_calls_ender(), std::weak_ptr(parts.replies),
                        [](std::shared_ptr<rpc::StreamingReplyPath> path, std::vector<rpc::CallKey> keys,
                           const rpc::RpcResponsePayload& r, std::chrono::steady_clock::time_point until) {
                          // Builds one awaitable for each ended call and returns them for the
                          // caller to run. All of them share the same time limit `until`, so a
                          // long list of calls does not extend it.
                          std::vector<rt::awaitable<void>> out;
                          for (const rpc::CallKey& k : keys) {
                            out.push_back(rpc::StreamingReplyPath::answer_ended_call(path, k, r, until));
                          }
                          return out;
                        }));
  // A mutex can be neither copied nor moved, so the aggregate is brace-initialised directly in the
  // new expression: `{}` makes the mutex in place and only the fold is moved in.
  auto fold = std::shared_ptr<GuardedStreamFold<Fold>>(new GuardedStreamFold<Fold>{{}, std::move(built)});

  // A failure here is reported as the service being served already. It returns before the local
  // service is entered and before a loop is spawned, so neither has to be undone.
  auto registration = server_detail::register_inbound_queue(*uses, channel->hash, std::move(queue.first));
  if (!registration) return std::unexpected(server_detail::already_serving(service));
  server_detail::enter_local_service(*uses, service, *registration, announce::LocalServiceVisibility::Public);
  // Spawned last. The receiving end already exists when the queue is registered, so events
  // arriving in between wait in the queue for the loop's first receive.
  auto loop = parts.runtime.spawn(stream_serve_loop<Fold>(std::make_unique<StreamServeLoop<Fold>>(StreamServeLoop<Fold>{
      service, std::move(queue.second), parts.port, std::make_shared<NodeCapabilityGate>(uses), parts.replies, parts.metrics, fold, takes_request_chunks})));
  return ServeHandle(service, std::move(loop), uses, channel->hash, *registration, std::nullopt);
}

}  // namespace

// One request, many replies: with `takes_request_chunks` false, no grant emitter is built and the
// loop skips the relayed flow-control check. The factory captures by reference, which holds
// because `serve_stream_shape` calls it before returning.
ServeResult serve_streaming(const std::shared_ptr<const rpc_tables::RpcUses>& uses, std::string_view service,
                            std::shared_ptr<rpc::RpcStreamingHandler> handler, ServeLimits limits) {
  return serve_stream_shape<rpc::RpcServerStreamingFold>(
      uses, service, limits, false, [&](StreamServeParts& p, const std::string&) {
        return rpc::RpcServerStreamingFold(p.runtime, std::move(handler), rpc::streaming_responder(p.replies),
                                           std::move(p.options));
      });
}

// Many request chunks, one reply: grants are built, and the single response goes through
// `client_stream_responder`, which spawns its publication on the task group in `p.tasks`.
ServeResult serve_client_stream(const std::shared_ptr<const rpc_tables::RpcUses>& uses, std::string_view service,
                                std::shared_ptr<rpc::RpcClientStreamingHandler> handler, ServeLimits limits) {
  return serve_stream_shape<rpc::RpcStreamingRequestFold>(
      uses, service, limits, true, [&](StreamServeParts& p, const std::string&) {
        return rpc::RpcStreamingRequestFold(p.runtime, std::move(handler), client_stream_responder(p.tasks, p.replies),
                                            std::move(p.options));
      });
}

// Chunks both ways: the request side is set up as for client streaming, while replies use the same
// streaming responder as server streaming.
ServeResult serve_duplex(const std::shared_ptr<const rpc_tables::RpcUses>& uses, std::string_view service,
                         std::shared_ptr<rpc::RpcDuplexHandler> handler, ServeLimits limits) {
  return serve_stream_shape<rpc::RpcDuplexFold>(
      uses, service, limits, true, [&](StreamServeParts& p, const std::string&) {
        return rpc::RpcDuplexFold(p.runtime, std::move(handler), rpc::streaming_responder(p.replies),
                                  std::move(p.options));
      });
}

}  // namespace vyx::mesh::node::rpc_server
