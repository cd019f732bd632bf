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

// The one answer of an accepted call: given by whichever comes first, the handler's early
// result (on the thread that produced it) or the end of the call's task; the other is dropped.
// Either way the same steps run, in the same order: the handler's metrics, the call's table
// entry and place, then the response.
class CallAnswer final : public UnaryEarlyReply {
 public:
  CallAnswer(std::shared_ptr<RpcServerFold::Shared> sh, std::shared_ptr<ServiceMetricsAtomic> metrics, CallKey key,
             RpcCancellationToken token, std::uint64_t serial)
      : sh_(std::move(sh)), metrics_(std::move(metrics)), key_(key), token_(std::move(token)), serial_(serial) {
    if (metrics_) metrics_->handler_started();
    start_ = core::mono_ns();
  }

  bool answer(HandlerResult<RpcResponsePayload> result) override {
    if (!claim()) return false;
    const UnaryResponder& respond = sh_->options.early_responder ? sh_->options.early_responder : sh_->responder;
    finish(detail::Outcome<RpcResponsePayload>{std::move(result), {}}, respond);
    return true;
  }

  // The end of the call's task.
  void settle(detail::Outcome<RpcResponsePayload> outcome) {
    if (claim()) finish(std::move(outcome), sh_->responder);
  }

 private:
  bool claim() noexcept { return !answered_.exchange(true, std::memory_order_acq_rel); }

  void finish(detail::Outcome<RpcResponsePayload> outcome, const UnaryResponder& respond) {
    if (metrics_) metrics_->handler_finished(detail::elapsed_ns_since(start_), !outcome.result);
    RpcResponsePayload response;
    if (token_.is_cancelled()) {
      response = RpcResponsePayload::with_text(RpcStatus::Fixed::Cancelled, kUnaryCancelledText);
    } else if (auto failed = detail::failure_response(outcome)) {
      response = std::move(*failed);
    } else {
      response = std::move(**outcome.result);
    }
    sh_->in_flight.remove_own(key_, serial_);
    sh_->running.fetch_sub(1, std::memory_order_relaxed);
    respond(key_.node, key_.origin, key_.call_id, std::move(response));
  }

  std::shared_ptr<RpcServerFold::Shared> sh_;
  std::shared_ptr<ServiceMetricsAtomic> metrics_;
  const CallKey key_;
  const RpcCancellationToken token_;
  const std::uint64_t serial_;
  std::uint64_t start_ = 0;
  std::atomic<bool> answered_{false};
};

rt::awaitable<void> unary_call(std::shared_ptr<RpcServerFold::Shared> sh, std::shared_ptr<CallAnswer> answer,
                               RpcContext ctx) {
  auto handler = sh->handler;
  auto outcome = co_await detail::caught<RpcResponsePayload>([&] { return handler->call(std::move(ctx)); });
  answer->settle(std::move(outcome));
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
  auto call = std::make_shared<CallAnswer>(shared_, metrics_, key, token, serial);
  ctx.early_reply = call;
  // The handler may start its work here, ahead of the task (a blocking job, say); a throw is
  // its panic, answered like one thrown by its computation.
  try {
    shared_->handler->prepare(ctx, rt_);
  } catch (...) {
    call->settle(detail::Outcome<RpcResponsePayload>{std::nullopt, detail::panic_text(std::current_exception())});
    return;
  }
  rt_.spawn(unary_call(shared_, std::move(call), std::move(ctx)));
}

}  // namespace vyx::mesh::rpc
