#include "mesh/rpc/unary_fold.h"

#include "mesh/rpc/internal/serve_common.h"

#include "core/rt/time.h"

#include <chrono>
#include <map>
#include <vector>

namespace vyx::mesh::rpc {

namespace {
class CallAnswer;
using DueClock = std::chrono::steady_clock;
// Calls that answer themselves, by the time they are to be given up; an answered call leaves
// at once, so the map holds only calls still running.
using DueCalls = std::multimap<DueClock::time_point, std::weak_ptr<CallAnswer>>;
}  // namespace

struct RpcServerFold::Shared {
  Shared(const rt::Handle& rt, const std::optional<rt::TaskGroupRef>& given) : tasks(rt, given), lifetime(rt) {}
  FoldTasks tasks;
  // Stopped when the fold's state goes (the service closed and its last call answered): a watch
  // in the serving node's group would otherwise sleep on to its bound, up to the handler
  // time-out, holding its frame, for every registration a program serves and closes.
  rt::TaskGroup lifetime;
  std::shared_ptr<RpcHandler> handler;
  UnaryResponder responder;
  FoldOptions options;
  detail::KeyTable<RpcCancellationToken> in_flight;
  std::atomic<std::size_t> running{0};
  std::atomic<bool> going{false};  // see AllCallsEnded

  // One timer for all self-answering calls of the service instead of one per call: a watch
  // task sleeps until the earliest bound it knows of and gives up the calls then due. A call
  // due before the watch wakes starts a newer watch, and the older one ends when it wakes.
  std::mutex due_mu;
  DueCalls due;
  bool watching = false;
  DueClock::time_point watch_at;
  std::uint64_t watch_generation = 0;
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

  // A self-answering call's place among the calls due; set once, before the work can answer.
  void set_due(DueCalls::iterator at) { due_at_ = at; }
  // Taken out of the map by the watch: the call is past its bound.
  void clear_due() { due_at_.reset(); }
  bool answered() const noexcept { return answered_.load(std::memory_order_acquire); }

  bool answer(HandlerResult<RpcResponsePayload> result) override {
    if (!claim()) return false;
    const UnaryResponder& respond = sh_->options.early_responder ? sh_->options.early_responder : sh_->responder;
    finish(detail::Outcome<RpcResponsePayload>{std::move(result), {}}, respond);
    return true;
  }

  // What the call answers when it outlives its bound.
  void set_expired(RpcHandlerError e) { expired_ = std::move(e); }
  void expire() {
    if (claim()) {
      finish(detail::Outcome<RpcResponsePayload>{std::unexpected(std::move(*expired_)), {}}, sh_->responder);
    }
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
    {
      std::lock_guard lock(sh_->due_mu);
      if (due_at_) sh_->due.erase(*due_at_);
      due_at_.reset();
    }
    sh_->in_flight.remove_own(key_, serial_);
    sh_->running.fetch_sub(1, std::memory_order_relaxed);
    // A call its server's shutdown ended has the shutdown's answer: one from here could reach
    // the caller first, a "cancel" that nobody made.
    if (token_.cancelled_by_shutdown()) return;
    respond(key_.node, key_.origin, key_.call_id, std::move(response));
  }

  std::shared_ptr<RpcServerFold::Shared> sh_;
  std::shared_ptr<ServiceMetricsAtomic> metrics_;
  const CallKey key_;
  const RpcCancellationToken token_;
  const std::uint64_t serial_;
  std::uint64_t start_ = 0;
  std::atomic<bool> answered_{false};
  std::optional<DueCalls::iterator> due_at_;  // under sh_->due_mu
  std::optional<RpcHandlerError> expired_;
};

// Sleeps until `next`, the earliest bound among the calls due when it was started, gives up
// the calls past it and sleeps on until the next bound, for as long as calls remain and no
// newer watch has taken over. It looks at the calls only when a bound has come: a call that
// answered in time costs it nothing.
rt::awaitable<void> watch_due(std::weak_ptr<RpcServerFold::Shared> weak, std::uint64_t generation,
                              DueClock::time_point next, rt::StopSignal stop, rt::StopSignal fold_gone) {
  while (true) {
    bool stopped = false;
    try {
      auto slept = co_await stop.until_stopped(fold_gone.until_stopped(rt::sleep_until(next)));
      stopped = !slept || !*slept;
    } catch (...) {
      stopped = true;
    }
    if (stopped) {
      // The runtime or the group stops: calls still due are left to it.
      if (auto sh = weak.lock()) {
        std::lock_guard lock(sh->due_mu);
        if (sh->watch_generation == generation) sh->watching = false;
      }
      co_return;
    }
    auto sh = weak.lock();
    if (!sh) co_return;
    std::vector<std::shared_ptr<CallAnswer>> expired;
    bool done = false;
    {
      std::lock_guard lock(sh->due_mu);
      const auto now = DueClock::now();
      while (!sh->due.empty() && sh->due.begin()->first <= now) {
        auto node = sh->due.extract(sh->due.begin());
        if (auto call = node.mapped().lock()) {
          call->clear_due();
          expired.push_back(std::move(call));
        }
      }
      if (sh->watch_generation != generation) {
        done = true;
      } else if (sh->due.empty()) {
        sh->watching = false;
        done = true;
      } else {
        next = sh->due.begin()->first;
        sh->watch_at = next;
      }
    }
    for (auto& call : expired) call->expire();
    if (done) co_return;
  }
}

// Enters a self-answering call among the calls due, and starts a watch unless one already
// wakes in time for it.
void watch_call(const rt::TaskGroupRef& tasks, const std::shared_ptr<RpcServerFold::Shared>& sh,
                const std::shared_ptr<CallAnswer>& call, DueClock::time_point at) {
  std::uint64_t generation = 0;
  {
    std::lock_guard lock(sh->due_mu);
    // An answer claims the call before it takes this lock to leave the map: either it is
    // seen here, or it finds the call entered.
    if (call->answered()) return;
    call->set_due(sh->due.emplace_hint(sh->due.end(), at, call));
    if (sh->watching && sh->watch_at <= at) return;
    sh->watching = true;
    sh->watch_at = at;
    generation = ++sh->watch_generation;
  }
  tasks.spawn(watch_due(sh, generation, at, tasks.signal(), sh->lifetime.signal()));
}

// The bound's end from now; nullopt when the steady clock cannot express it.
std::optional<DueClock::time_point> due_time(std::chrono::nanoseconds within) {
  const auto now = DueClock::now();
  if (within >= DueClock::time_point::max() - now) return std::nullopt;
  return now + std::chrono::ceil<DueClock::duration>(within);
}

rt::awaitable<void> unary_call(std::shared_ptr<RpcServerFold::Shared> sh, std::shared_ptr<CallAnswer> answer,
                               RpcContext ctx) {
  auto handler = sh->handler;
  auto outcome = co_await detail::caught<RpcResponsePayload>([&] { return handler->call(std::move(ctx)); });
  answer->settle(std::move(outcome));
}

}  // namespace

RpcServerFold::RpcServerFold(rt::Handle rt, std::shared_ptr<RpcHandler> handler, UnaryResponder responder,
                             FoldOptions options)
    : rt_(std::move(rt)), shared_(std::make_shared<Shared>(rt_, options.tasks)) {
  shared_->handler = std::move(handler);
  shared_->responder = std::move(responder);
  shared_->options = options;
}
RpcServerFold::~RpcServerFold() = default;
RpcServerFold::RpcServerFold(RpcServerFold&&) noexcept = default;

std::size_t RpcServerFold::in_flight() const { return shared_->in_flight.size(); }

CallerGone RpcServerFold::caller_gone() const {
  return [weak = std::weak_ptr(shared_)](std::uint64_t node) {
    auto sh = weak.lock();
    if (!sh) return false;
    (void)sh->in_flight.remove_node(node, [](RpcCancellationToken& t) { t.cancel(); });
    return true;
  };
}

AllCallsEnded RpcServerFold::all_calls_ender() const {
  return [weak = std::weak_ptr(shared_)]() -> std::optional<std::vector<CallKey>> {
    auto sh = weak.lock();
    if (!sh) return std::nullopt;
    sh->going.store(true);
    return sh->in_flight.remove_all([](RpcCancellationToken& t) { t.cancel_for_shutdown(); });
  };
}

void RpcServerFold::apply_frame(std::uint64_t caller_node, const SharedBytes& frame,
                                std::optional<OrgAdmissionRecord> admission) {
  auto env = read_envelope(frame.view());
  if (!env) return;
  const CallKey key = detail::call_key(caller_node, *env);
  auto answer = [&](RpcResponsePayload r) { shared_->responder(key.node, key.origin, key.call_id, std::move(r)); };

  if (env->dispatch == static_cast<std::uint8_t>(Dispatch::Cancel)) {
    const bool running = shared_->in_flight.remove(key, [](RpcCancellationToken& t) { t.cancel(); });
    if (!running && shared_->options.answered_cancel) shared_->options.answered_cancel(key);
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
  if (shared_->going.load()) {
    shared_->in_flight.remove_own(key, serial);
    shared_->running.fetch_sub(1, std::memory_order_relaxed);
    answer(RpcResponsePayload::with_text(RpcStatus::Fixed::Overloaded, kServerGoingText));
    return;
  }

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
  std::optional<SelfAnswered> self;
  try {
    self = shared_->handler->prepare(ctx, rt_);
  } catch (...) {
    call->settle(detail::Outcome<RpcResponsePayload>{std::nullopt, detail::panic_text(std::current_exception())});
    return;
  }
  if (!self) {
    shared_->tasks.ref().spawn(unary_call(shared_, std::move(call), std::move(ctx)));
    return;
  }
  // The work may have answered already; an answered call is not entered, and one that answers
  // while it is entered leaves again under the same lock.
  if (!self->within) return;
  const auto at = due_time(*self->within);
  if (!at) return;
  call->set_expired(std::move(self->expired));
  watch_call(shared_->tasks.ref(), shared_, call, *at);
}

}  // namespace vyx::mesh::rpc
