#include "supervisor/deck_supervisor.h"

#include <fmt/format.h>

#include "core/random.h"
#include "core/rt/time.h"
#include "supervisor/supervisor.h"

namespace vyx::supervisor {

namespace {

rt::awaitable<void> drain_actions(rt::Receiver<PendingAction> actions, std::shared_ptr<ActionDispatcher> dispatcher,
                                  std::shared_ptr<FailureRing> failures) {
  while (auto a = co_await actions.recv()) {
    const char* kind = action_kind_name(a->action);
    auto r = dispatcher->dispatch(std::move(a->action));
    if (!r) failures->push(fmt::format("dispatch:{}", kind), r.error().reason, wall_ms());
  }
}

// A join's failure as the debug form shows it.
std::string join_failure(const rt::JoinError& e) {
  std::string text(e.message());
  if (e.exception) {
    try {
      std::rethrow_exception(e.exception);
    } catch (const std::exception& x) {
      text += ": ";
      text += x.what();
    } catch (...) {
    }
  }
  return text;
}

}  // namespace

std::string SupervisorStopError::debug() const {
  switch (kind) {
    case Kind::LoopTimeout: return "LoopTimeout";
    case Kind::LoopJoinError: return fmt::format("LoopJoinError({})", failure);
    case Kind::ExecutorTimeout: return "ExecutorTimeout";
    case Kind::ExecutorJoinError: return fmt::format("ExecutorJoinError({})", failure);
  }
  return "LoopTimeout";
}

StandaloneSupervisor StandaloneSupervisor::start(const rt::Handle& rt, ZiveVoConfig config,
                                                 std::shared_ptr<ActionDispatcher> dispatcher) {
  auto cfg = std::make_shared<const ZiveVoConfig>(std::move(config));
  auto [etx, erx] = rt::channel<ZiveVoEvent>(cfg->event_queue_capacity);
  auto [atx, arx] = rt::channel<PendingAction>(cfg->action_queue_capacity);
  auto [ctx, crx] = rt::watch<std::uint64_t>(0);
  const std::uint64_t epoch = core::random_u64("zivevo runtime epoch id", "the supervisor cannot start without one");
  // Readers before the first tick see the empty state of this run.
  ZiveVoSnapshot initial;
  initial.runtime_epoch_id = epoch;
  auto slot = std::make_shared<SnapshotSlot>(std::move(initial));
  auto failures = std::make_shared<FailureRing>();

  DaemonControlRouter router;
  SupervisorLoop::Parts parts;
  parts.commands.failures = failures;
  parts.commands.control_sink = std::make_shared<RouterControlSink>(router);
  const Instant now = supervisor_now();
  auto loop = std::make_unique<SupervisorLoop>(cfg, std::move(parts), slot, std::move(ctx), epoch, now);
  auto routed = std::make_shared<SdkRoutingDispatcher>(std::move(dispatcher), router, etx);

  StandaloneSupervisor s(etx, slot, std::move(crx), failures);
  s.loop_ = rt.spawn(run_supervisor(std::move(loop), std::move(erx), std::move(atx), cfg->tick_interval));
  s.drain_ = rt.spawn(drain_actions(std::move(arx), std::move(routed), failures));
  return s;
}

StandaloneSupervisor::~StandaloneSupervisor() {
  if (loop_.valid()) loop_.cancel();
  if (drain_.valid()) drain_.cancel();
}

void StandaloneSupervisor::stop_in_background(StandaloneSupervisor s) {
  if (!s.inbox_.try_send(ZiveVoEvent{ev::Shutdown{}})) return;  // the destructor cancels
  // Both end on their own now; nothing is left to wait for them.
  s.loop_ = {};
  s.drain_ = {};
}

rt::awaitable<std::expected<void, SupervisorStopError>> StandaloneSupervisor::shutdown(StandaloneSupervisor s,
                                                                                       std::chrono::milliseconds per_task) {
  using K = SupervisorStopError::Kind;
  (void)co_await s.inbox_.send(ZiveVoEvent{ev::Shutdown{}});
  auto loop = std::exchange(s.loop_, {});
  auto drain = std::exchange(s.drain_, {});
  auto l = co_await rt::timeout(per_task, loop.result());
  if (!l) {
    loop.cancel();
    drain.cancel();
    co_return std::unexpected(SupervisorStopError{K::LoopTimeout, {}});
  }
  if (!*l) {
    drain.cancel();
    co_return std::unexpected(SupervisorStopError{K::LoopJoinError, join_failure(l->error())});
  }
  auto d = co_await rt::timeout(per_task, drain.result());
  if (!d) {
    drain.cancel();
    co_return std::unexpected(SupervisorStopError{K::ExecutorTimeout, {}});
  }
  if (!*d) co_return std::unexpected(SupervisorStopError{K::ExecutorJoinError, join_failure(d->error())});
  co_return std::expected<void, SupervisorStopError>{};
}

}  // namespace vyx::supervisor
