#include "mesh/rpc/unary_fold.h"

#include "mesh/rpc/internal/serve_common.h"

namespace vyx::mesh::rpc {

struct RpcServerFold::Shared {
  std::shared_ptr<RpcHandler> handler;
  UnaryResponder responder;
  FoldOptions options;
  detail::KeyTable<RpcCancellationToken> in_flight;
  std::atomic<std::size_t> running{0};
};

namespace {

constexpr std::string_view kUnaryCancelledText = "server observed CANCEL during handler execution";
constexpr std::string_view kUnaryLateText = "deadline already passed when request landed";
constexpr std::uint64_t kDeadlineGraceNs = 10'000'000'000ull;

rt::awaitable<void> unary_call(std::shared_ptr<RpcServerFold::Shared> sh, std::shared_ptr<ServiceMetricsAtomic> metrics,
                               RpcContext ctx, std::uint64_t serial) {
  const CallKey key{ctx.caller_node, ctx.caller_origin, ctx.call_id};
  const RpcCancellationToken token = ctx.cancel;
  if (metrics) metrics->handler_started();
  const std::uint64_t start = core::mono_ns();
  auto handler = sh->handler;
  auto outcome = co_await detail::caught<RpcResponsePayload>([&] { return handler->call(std::move(ctx)); });
  if (metrics) metrics->handler_finished(detail::elapsed_ns_since(start), !outcome.result);
  RpcResponsePayload response;
  if (token.is_cancelled()) {
    response = RpcResponsePayload::with_text(RpcStatus::Fixed::Cancelled, kUnaryCancelledText);
  } else if (auto failed = detail::failure_response(outcome)) {
    response = std::move(*failed);
  } else {
    response = std::move(**outcome.result);
  }
  sh->in_flight.remove_own(key, serial);
  sh->running.fetch_sub(1, std::memory_order_relaxed);
  sh->responder(key.node, key.origin, key.call_id, std::move(response));
}

}  // namespace

RpcServerFold::RpcServerFold(rt::Handle rt, std::shared_ptr<RpcHandler> handler, UnaryResponder responder,
                             FoldOptions options)
    : rt_(std::move(rt)), shared_(std::make_shared<Shared>()) {
  shared_->handler = std::move(handler);
  shared_->responder = std::move(responder);
  shared_->options = options;
}
RpcServerFold::~RpcServerFold() = default;
RpcServerFold::RpcServerFold(RpcServerFold&&) noexcept = default;

std::size_t RpcServerFold::in_flight() const { return shared_->in_flight.size(); }

void RpcServerFold::apply_frame(std::uint64_t caller_node, const SharedBytes& frame,
                                std::optional<OrgAdmissionRecord> admission) {
  auto env = read_envelope(frame.view());
  if (!env) return;
  const CallKey key = detail::call_key(caller_node, *env);
  auto answer = [&](RpcResponsePayload r) { shared_->responder(key.node, key.origin, key.call_id, std::move(r)); };

  if (env->dispatch == static_cast<std::uint8_t>(Dispatch::Cancel)) {
    shared_->in_flight.remove(key, [](RpcCancellationToken& t) { t.cancel(); });
    return;
  }
  if (env->dispatch != static_cast<std::uint8_t>(Dispatch::Request) || frame.size() < kFrameHeaderSize) return;

  auto request = RpcRequestPayload::decode(frame.slice(off::kPayload, frame.size() - off::kPayload));
  if (!request) {
    answer(RpcResponsePayload::with_text(RpcStatus::Fixed::MalformedRequest, detail::malformed_text(request.error())));
    return;
  }
  if (admission) std::erase_if(request->headers, [](const Header& h) { return h.name == kHeaderOrgAdmission; });
  if (request->deadline_ns != 0) {
    const std::uint64_t now = core::unix_ns();
    const std::uint64_t limit = now > kDeadlineGraceNs ? now - kDeadlineGraceNs : 0;
    if (request->deadline_ns < limit) {
      answer(RpcResponsePayload::with_text(RpcStatus::Fixed::DeadlineExceeded, kUnaryLateText));
      return;
    }
  }
  if (shared_->in_flight.contains(key)) {
    answer(RpcResponsePayload::with_text(RpcStatus::Fixed::Internal, detail::kDuplicateText));
    return;
  }
  if (auto busy = detail::over_limit(shared_->running, shared_->options.max_concurrent_calls, metrics_.get())) {
    answer(RpcResponsePayload::with_text(RpcStatus::Fixed::Overloaded, *busy));
    return;
  }
  const std::uint64_t serial = detail::next_call_serial();
  RpcCancellationToken token;
  shared_->in_flight.insert(key, serial, token);
  shared_->running.fetch_add(1, std::memory_order_relaxed);

  RpcContext ctx;
  if (request->flags & kFlagTraceContext) ctx.trace = extract_trace_context(request->headers);
  ctx.request = std::move(*request);
  ctx.cancel = token;
  ctx.caller_origin = key.origin;
  ctx.caller_node = key.node;
  ctx.call_id = key.call_id;
  ctx.admission = admission;
  ctx.blocking = shared_->options.blocking;
  rt_.spawn(unary_call(shared_, metrics_, std::move(ctx), serial));
}

}  // namespace vyx::mesh::rpc
