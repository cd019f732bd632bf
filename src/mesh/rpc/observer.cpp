/*
 * Carries the record of a finished call to a host callback without making the caller wait. A
 * reporter goes through the node's slot to the installed observer, whose channel queues the event;
 * a separate task takes events off that queue and runs the callback. Events that find no room are
 * counted and dropped. A streaming call gathers its outcome and byte counts as it runs and reports
 * through the same slot when it is fired.
 */
#include "mesh/rpc/observer.h"

#include "core/clock.h"

namespace vyx::mesh::rpc {

namespace {
std::atomic<std::uint64_t> g_observer_dropped{0};

// Both parameters are taken by value: the coroutine outlives the call that spawns it, so
// references would dangle.
rt::awaitable<void> drain(rt::Receiver<std::shared_ptr<const RpcCallEvent>> rx, ObserverChannel::Callback callback) {
  while (auto event = co_await rx.recv()) {
    try {
      callback(*event);
    } catch (...) {
      // The callback's failure is its own; the next event is still delivered.
    }
  }
}
}  // namespace

std::string_view kind_text(RpcCallStatus::Kind k) noexcept {
  switch (k) {
    case RpcCallStatus::Kind::Ok: return "ok";
    case RpcCallStatus::Kind::Error: return "error";
    case RpcCallStatus::Kind::Timeout: return "timeout";
    case RpcCallStatus::Kind::Canceled: return "canceled";
  }
  // Reached only by a value outside the enumerators.
  return "ok";
}

std::string_view direction_text(RpcCallDirection d) noexcept {
  return d == RpcCallDirection::Outbound ? "outbound" : "inbound";
}

std::uint64_t observer_dropped_total() noexcept { return g_observer_dropped.load(std::memory_order_relaxed); }

std::shared_ptr<ObserverChannel> ObserverChannel::install(const rt::Handle& rt, Callback callback) {
  auto [tx, rx] = rt::channel<std::shared_ptr<const RpcCallEvent>>(kObserverQueueCapacity);
  auto channel = std::make_shared<ObserverChannel>(std::move(tx), rt);
  // The task holds the receiver and the callback but no reference to the channel. If it held one,
  // the channel would keep itself alive and its queue would never close.
  channel->drain_.spawn(drain(std::move(rx), std::move(callback)));
  return channel;
}

void ObserverChannel::on_call(RpcCallEvent event) {
  if (!tx_.try_send(std::make_shared<const RpcCallEvent>(std::move(event)))) {
    g_observer_dropped.fetch_add(1, std::memory_order_relaxed);
  }
}

void RpcObserverSlot::fire_outbound(std::uint64_t self, std::uint64_t callee, std::string_view method,
                                    std::uint32_t latency_ms, RpcCallStatus status, std::uint32_t request_bytes,
                                    std::uint32_t response_bytes) const {
  // The local shared pointer keeps the observer alive through on_call even if another thread
  // replaces it in the slot meanwhile.
  auto observer = get();
  if (!observer) return;
  observer->on_call(RpcCallEvent{std::string(method), std::move(status), self, callee, core::unix_ns() / 1'000'000,
                                 latency_ms, request_bytes, response_bytes, RpcCallDirection::Outbound});
}

StreamingObserverState::StreamingObserverState(std::shared_ptr<const RpcObserverSlot> slot, std::uint64_t self,
                                               std::uint64_t callee, std::string method,
                                               std::uint32_t request_bytes)
    : slot_(std::move(slot)),
      self_(self),
      callee_(callee),
      method_(std::move(method)),
      started_(std::chrono::steady_clock::now()),
      request_bytes_(request_bytes) {}

void StreamingObserverState::latch_error(std::string message) {
  {
    std::lock_guard lock(mu_);
    latched_ = std::move(message);
  }
  // Set after the message is stored: a fire() that reads kError and then takes mu_ is sure to find
  // the message.
  set_outcome(kError);
}

void StreamingObserverState::fire() {
  // The exchange lets one caller through, however many threads race here; outcomes and bytes set
  // later go unreported.
  if (fired_.exchange(true)) return;
  RpcCallStatus status;
  switch (outcome_.load(std::memory_order_relaxed)) {
    case kOk: status.kind = RpcCallStatus::Kind::Ok; break;
    case kError: {
      status.kind = RpcCallStatus::Kind::Error;
      std::lock_guard lock(mu_);
      // set_outcome(kError) alone latches no text, and the message then stays empty.
      if (latched_) status.message = *latched_;
      break;
    }
    case kTimeout: status.kind = RpcCallStatus::Kind::Timeout; break;
    // kNotFinished lands here: a call fired before it got an outcome counts as canceled.
    default: status.kind = RpcCallStatus::Kind::Canceled; break;
  }
  const auto elapsed = std::chrono::steady_clock::now() - started_;
  std::uint32_t latency_ms = 0;
  if (elapsed.count() > 0) {
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(elapsed);
    const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed - secs);
    // Whole seconds and the rest are converted apart, rounding down: 2.3456789 s gives 2 * 1000 +
    // 345 = 2345.
    latency_ms = static_cast<std::uint32_t>(static_cast<std::uint64_t>(secs.count()) * 1000 +
                                            static_cast<std::uint64_t>(nanos.count()) / 1'000'000);
  }
  if (slot_) {
    slot_->fire_outbound(self_, callee_, method_, latency_ms, std::move(status), request_bytes_,
                         response_bytes_.load(std::memory_order_relaxed));
  }
}

}  // namespace vyx::mesh::rpc
