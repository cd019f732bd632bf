// The streaming call shapes: checks of the admission option and the windows, then the steps
// they share with the unary call (route, reply subscription), then the call object.
#include "mesh/node/internal/lifecycle/lifecycle.h"
#include "mesh/node/internal/rpc/client_steps.h"
#include "mesh/node/internal/rpc/mesh_rpc_node.h"
#include "mesh/node/internal/rpc/rpc_tables.h"
#include "mesh/node/internal/rpc/rpc_uses.h"
#include "mesh/node/mesh_node.h"
#include "mesh/node/rpc_client.h"
#include "mesh/rpc/call_objects.h"

namespace vyx::mesh::node {

namespace {

// Options that cannot be honoured are reported as encode errors, which sets them apart from the
// no-route errors of the later steps.
rpc::RpcError streaming_refusal(std::string text) {
  return rpc::RpcError::codec(rpc::CodecDirection::Encode, std::move(text));
}

constexpr std::string_view kUnaryOnlyProof =
    "org admission (org_proof_intent) is unary-only; use `call` for a protected service";
constexpr std::string_view kZeroRequestWindow = "request_window_initial must be None or >= 1; Some(0) deadlocks send";
constexpr std::string_view kZeroStreamWindow =
    "stream_window_initial must be None or >= 1; Some(0) deadlocks the response pump";

// A token of 0 means the same as none: 0 and an empty option both give nullopt, while 7 stays 7.
std::optional<std::uint64_t> stream_cancel_token(const rpc_client::CallOptions& o) {
  return o.cancel && *o.cancel != 0 ? o.cancel : std::nullopt;
}

// A steady-clock reading means nothing on another machine, so the request carries wall-clock
// nanoseconds, with 0 when the caller set no deadline.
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

}  // namespace

rt::awaitable<std::expected<std::unique_ptr<rpc::RpcStream>, rpc::RpcError>> MeshNode::call_streaming(
    std::uint64_t target, std::string service, rpc::SharedBytes body, rpc_client::CallOptions options) {
  // Both option checks come before the route lookup and the first wait, so a refused call leaves
  // no subscription behind.
  if (options.org_proof_intent) co_return std::unexpected(streaming_refusal(std::string(kUnaryOnlyProof)));
  // An unset window is not equal to 0 and passes; only an explicit 0 is refused.
  if (options.stream_window_initial == 0u) co_return std::unexpected(streaming_refusal(std::string(kZeroStreamWindow)));
  // Held as a shared pointer across the waits, because the call object is built from it after they
  // end.
  const auto uses = shared_rpc_uses();
  auto route = rpc_route_or_no_route(target, service);
  if (!route) co_return std::unexpected(std::move(route.error()));
  // The reply channel must be in place before the request leaves, or the first response frames
  // would find no callback. The deadline is a fixed instant, so waiting here uses up the call's
  // own time: of 500 ms, a 200 ms subscribe leaves 300 ms.
  auto subscribe =
      ensure_reply_subscription(target, service, (*route)->reply_channel, (*route)->reply_hash, options.deadline);
  auto subscribed = co_await std::move(subscribe);
  if (!subscribed) co_return std::unexpected(std::move(subscribed.error()));

  rpc::RpcRequestPayload request;
  // Copied, not moved, because the same name goes into the call target below.
  request.service = service;
  request.deadline_ns = stream_wire_deadline(options);
  request.headers = std::move(options.headers);
  request.body = std::move(body);
  auto open = rpc::RpcStream::open(caller_state(uses), rpc::CallTarget{target, std::move(service)}, std::move(request),
                                   options.stream_window_initial, stream_cancel_token(options), std::move(options.trace));
  co_return co_await std::move(open);
}

// Takes no body: the call object starts with headers only, and the request window is the one that
// applies. A stream window set in the options is neither checked nor passed on.
rt::awaitable<std::expected<std::unique_ptr<rpc::ClientStreamCallRaw>, rpc::RpcError>> MeshNode::call_client_stream(
    std::uint64_t target, std::string service, rpc_client::CallOptions options) {
  if (options.org_proof_intent) co_return std::unexpected(streaming_refusal(std::string(kUnaryOnlyProof)));
  if (options.request_window_initial == 0u) {
    co_return std::unexpected(streaming_refusal(std::string(kZeroRequestWindow)));
  }
  // From here to the subscription the steps match those of the other streaming shapes, so a change
  // to their order belongs in all three.
  const auto uses = shared_rpc_uses();
  auto route = rpc_route_or_no_route(target, service);
  if (!route) co_return std::unexpected(std::move(route.error()));
  auto subscribe =
      ensure_reply_subscription(target, service, (*route)->reply_channel, (*route)->reply_hash, options.deadline);
  auto subscribed = co_await std::move(subscribe);
  if (!subscribed) co_return std::unexpected(std::move(subscribed.error()));
  // Unlike the open of a response stream, this start is not awaited, so the coroutine's last wait
  // is the subscription. The wire deadline is computed only here, from clocks read after that
  // wait.
  co_return rpc::ClientStreamCallRaw::start(caller_state(uses), rpc::CallTarget{target, std::move(service)},
                                            std::move(options.headers), stream_wire_deadline(options),
                                            options.request_window_initial, stream_cancel_token(options), std::move(options.trace));
}

// Both directions stream, so both windows are checked. The request window goes first: if both are
// 0, the error names that one.
rt::awaitable<std::expected<rpc::DuplexCallRaw, rpc::RpcError>> MeshNode::call_duplex(std::uint64_t target,
                                                                                     std::string service,
                                                                                     rpc_client::CallOptions options) {
  if (options.org_proof_intent) co_return std::unexpected(streaming_refusal(std::string(kUnaryOnlyProof)));
  if (options.request_window_initial == 0u) {
    co_return std::unexpected(streaming_refusal(std::string(kZeroRequestWindow)));
  }
  if (options.stream_window_initial == 0u) co_return std::unexpected(streaming_refusal(std::string(kZeroStreamWindow)));
  const auto uses = shared_rpc_uses();
  auto route = rpc_route_or_no_route(target, service);
  if (!route) co_return std::unexpected(std::move(route.error()));
  auto subscribe =
      ensure_reply_subscription(target, service, (*route)->reply_channel, (*route)->reply_hash, options.deadline);
  auto subscribed = co_await std::move(subscribe);
  if (!subscribed) co_return std::unexpected(std::move(subscribed.error()));
  // The two windows are not adjacent arguments: the request window comes before the cancel token
  // and the stream window after it. Moving headers and trace out of the options leaves the other
  // fields readable, whatever order the arguments are evaluated in.
  co_return rpc::DuplexCallRaw::start(caller_state(uses), rpc::CallTarget{target, std::move(service)},
                                      std::move(options.headers), stream_wire_deadline(options),
                                      options.request_window_initial, stream_cancel_token(options), options.stream_window_initial,
                                      std::move(options.trace));
}

}  // namespace vyx::mesh::node
