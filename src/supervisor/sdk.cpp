#include "supervisor/sdk.h"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <limits>
#include <tuple>
#include <unordered_set>

#include "compute/daemon/error.h"
#include "core/abort.h"
#include "core/clock.h"
#include "core/random.h"
#include "core/rt/time.h"

namespace vyx::supervisor {

namespace {

constexpr std::string_view kQueueFull = "ZiveVO event queue at capacity; daemon log line dropped";
constexpr std::string_view kLoopClosed = "ZiveVO loop has exited; daemon log line dropped";
// Lifecycle events the sink holds for a full inbox; beyond them an event is lost and counted.
constexpr std::size_t kHeldLifecycleEvents = 4096;

// A duration as the runtime's timers take it; one too long for them waits for ever.
std::chrono::nanoseconds to_chrono(Duration d) {
  constexpr std::uint64_t kMaxSecs = 9'000'000'000ULL;  // about 285 years, within int64 nanoseconds
  if (d.secs >= kMaxSecs) return std::chrono::nanoseconds::max();
  return std::chrono::seconds(d.secs) + std::chrono::nanoseconds(d.nanos);
}

Instant instant_of(std::chrono::steady_clock::time_point t) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  return ns < 0 ? 0 : static_cast<Instant>(ns);
}

compute::daemon::DaemonControl to_daemon_control(const DaemonControl& c) {
  return std::visit(Overload{
                        [](const ctl::Shutdown& s) -> compute::daemon::DaemonControl { return compute::daemon::control::Shutdown{s.grace_period_ms}; },
                        [](const ctl::DrainStart& s) -> compute::daemon::DaemonControl { return compute::daemon::control::DrainStart{s.grace_period_ms}; },
                        [](const ctl::DrainFinish&) -> compute::daemon::DaemonControl { return compute::daemon::control::DrainFinish{}; },
                        [](const ctl::BackpressureOn& b) -> compute::daemon::DaemonControl { return compute::daemon::control::BackpressureOn{b.level}; },
                        [](const ctl::BackpressureOff&) -> compute::daemon::DaemonControl { return compute::daemon::control::BackpressureOff{}; },
                    },
                    c);
}

DaemonHealth to_zivevo_health(const compute::daemon::DaemonHealth& h) {
  using K = compute::daemon::DaemonHealth::Kind;
  switch (h.kind) {
    case K::Healthy: return {DaemonHealth::Kind::Healthy, {}};
    case K::Degraded: return {DaemonHealth::Kind::Degraded, h.reason};
    case K::Unhealthy: return {DaemonHealth::Kind::Unhealthy, {}};
  }
  return {};
}

// Reads every hosted daemon's own health and saturation and tells the loop when either
// changed. The loop only starts a walk over the daemons, once per tick, on the runtime's
// blocking pool: a daemon's answer never holds a tick up. A daemon that is busy (its host
// locked) is skipped until a later walk. A call that has not returned after
// `unresponsive_after` is reported as Unhealthy, and a new walk goes round it; the daemon's
// answer, once it comes, is reported as any other. A health() or saturation() that throws
// counts as Unhealthy too.
class DaemonStatusPoll {
 public:
  DaemonStatusPoll(std::weak_ptr<compute::daemon::DaemonRegistry> registry, std::weak_ptr<ZiveVoDaemonLifecycleSink> sink,
                   rt::Handle runtime, std::chrono::nanoseconds unresponsive_after)
      : s_(std::make_shared<Shared>(std::move(registry), std::move(sink), std::move(runtime), unresponsive_after)) {}

  // On the loop's thread, once per tick.
  Bytes operator()() {
    Shared& s = *s_;
    auto sink = s.sink.lock();
    if (!sink) return {};
    const auto now = std::chrono::steady_clock::now();
    std::vector<std::pair<std::uint64_t, std::string>> unresponsive;
    std::uint64_t serial = 0;
    {
      std::lock_guard lock(s.mutex);
      for (auto& [origin, call] : s.calling) {
        if (call.reported || now - call.since < s.unresponsive_after) continue;
        call.reported = true;
        s.last[origin].health = compute::daemon::DaemonHealth{compute::daemon::DaemonHealth::Kind::Unhealthy, {}};
        unresponsive.emplace_back(origin, call.name);
      }
      if (!s.walking || now - s.walk_busy_since >= s.unresponsive_after) {
        serial = ++s.walk;
        s.walking = true;
        s.walk_busy_since = now;
      }
    }
    for (auto& [origin, name] : unresponsive) {
      compute::daemon::DaemonLifecycleEvent e{compute::daemon::DaemonLifecycleEvent::Kind::HealthChanged, origin, now, std::move(name)};
      e.health = {compute::daemon::DaemonHealth::Kind::Unhealthy, {}};
      sink->observe(e);
    }
    if (serial != 0) {
      (void)s.runtime.spawn_blocking([s = s_, serial] { walk(*s, serial); });
    }
    return {};
  }

 private:
  struct Seen {
    compute::daemon::DaemonHealth health;
    float saturation = 0;
  };
  struct Call {
    std::chrono::steady_clock::time_point since;
    std::string name;
    bool reported = false;  // told Unhealthy
  };
  struct Shared {
    Shared(std::weak_ptr<compute::daemon::DaemonRegistry> r, std::weak_ptr<ZiveVoDaemonLifecycleSink> k, rt::Handle h,
           std::chrono::nanoseconds after)
        : registry(std::move(r)), sink(std::move(k)), runtime(std::move(h)), unresponsive_after(after) {}
    std::weak_ptr<compute::daemon::DaemonRegistry> registry;
    std::weak_ptr<ZiveVoDaemonLifecycleSink> sink;
    rt::Handle runtime;
    std::chrono::nanoseconds unresponsive_after;
    std::mutex mutex;
    std::unordered_map<std::uint64_t, Seen> last;   // guarded by mutex: what the loop was told
    std::unordered_map<std::uint64_t, Call> calling;  // guarded by mutex: calls under way
    std::uint64_t walk = 0;                           // guarded by mutex: the newest walk
    bool walking = false;                             // guarded by mutex: the newest walk runs
    std::chrono::steady_clock::time_point walk_busy_since;  // guarded by mutex: its current step began
  };

  // On the blocking pool. Ends early once a newer walk has taken over.
  static void walk(Shared& s, std::uint64_t serial) {
    auto registry = s.registry.lock();
    auto sink = s.sink.lock();
    std::unordered_set<std::uint64_t> listed;
    bool newest = static_cast<bool>(registry) && static_cast<bool>(sink);
    for (const auto& [origin, cell] : newest ? registry->list() : std::vector<std::pair<std::uint64_t, compute::daemon::HostHandle>>{}) {
      listed.insert(origin);
      std::unique_lock host(cell->mutex, std::try_to_lock);
      if (!host.owns_lock()) continue;
      std::string name(cell->host().daemon().name());
      {
        std::lock_guard lock(s.mutex);
        if (s.walk != serial) {
          newest = false;
          break;
        }
        if (s.calling.contains(origin)) continue;
        s.walk_busy_since = std::chrono::steady_clock::now();
        s.calling.emplace(origin, Call{s.walk_busy_since, name, false});
      }
      Seen now;
      try {
        now = Seen{cell->host().daemon().health(), cell->host().daemon().saturation()};
      } catch (...) {
        now.health = {compute::daemon::DaemonHealth::Kind::Unhealthy, {}};
        now.saturation = std::numeric_limits<float>::quiet_NaN();
      }
      host.unlock();
      std::optional<Seen> old;
      {
        std::lock_guard lock(s.mutex);
        s.calling.erase(origin);
        if (auto it = s.last.find(origin); it != s.last.end()) old = it->second;
        s.last[origin] = now;
        newest = s.walk == serial;
      }
      report(*sink, origin, name, old, now);
      if (!newest) break;
    }
    std::lock_guard lock(s.mutex);
    if (s.walk != serial) return;
    s.walking = false;
    // A daemon that left is told afresh when it comes back.
    if (newest) std::erase_if(s.last, [&](const auto& e) { return !listed.contains(e.first) && !s.calling.contains(e.first); });
  }

  static void report(ZiveVoDaemonLifecycleSink& sink, std::uint64_t origin, const std::string& name, const std::optional<Seen>& old,
                     const Seen& now) {
    const auto at = std::chrono::steady_clock::now();
    if (!old || old->health != now.health) {
      compute::daemon::DaemonLifecycleEvent e{compute::daemon::DaemonLifecycleEvent::Kind::HealthChanged, origin, at, name};
      e.health = now.health;
      sink.observe(e);
    }
    // A NaN never equals itself: it is reported once, then kept as it is.
    const bool same_saturation =
        old && (old->saturation == now.saturation || (std::isnan(old->saturation) && std::isnan(now.saturation)));
    if (!same_saturation) {
      compute::daemon::DaemonLifecycleEvent e{compute::daemon::DaemonLifecycleEvent::Kind::SaturationChanged, origin, at, name};
      e.saturation = now.saturation;
      sink.observe(e);
    }
  }

  std::shared_ptr<Shared> s_;
};

// Whether the node is draining or drained for a maintenance: from the drain notice (the
// router's, given at once) until the published snapshot shows the node on its way out.
bool in_maintenance(const DaemonControlRouter& router, const ZiveVoSnapshot& snap) {
  const auto p = snap.local_maintenance.phase;
  return router.draining() || p == MaintenanceMirror::EnteringMaintenance || p == MaintenanceMirror::Maintenance ||
         p == MaintenanceMirror::DrainFailed;
}

// Takes back the daemons that crashed on a delivery through the SDK, once per tick: a daemon
// is taken back (reported started) when the published snapshot shows it stopped after its
// last start with its restart back-off or crash-loop hold over. The snapshot read was built
// at the previous tick, no later than this source's previous call; its stop instant is at
// most that call less the stop's age. A daemon that left the registry is forgotten. While the
// node drains or is drained for a maintenance none is taken back: the crash stopped it as the
// drain would have, and the way out waits for it and takes it back then.
class CrashRestarts {
 public:
  CrashRestarts(std::weak_ptr<compute::daemon::DaemonRegistry> registry, std::weak_ptr<ZiveVoDaemonLifecycleSink> sink,
                std::weak_ptr<CrashWatch> crashes, std::shared_ptr<const SnapshotSlot> slot, DaemonControlRouter router)
      : registry_(std::move(registry)),
        sink_(std::move(sink)),
        crashes_(std::move(crashes)),
        slot_(std::move(slot)),
        router_(std::move(router)) {}

  Bytes operator()() {
    const auto now = std::chrono::steady_clock::now();
    const auto built_by = std::exchange(previous_call_, now);
    auto crashes = crashes_.lock();
    auto registry = registry_.lock();
    auto sink = sink_.lock();
    if (!crashes || !registry || !sink || !built_by) return {};
    std::vector<std::tuple<std::uint64_t, std::string, std::chrono::steady_clock::time_point>> down;
    {
      std::lock_guard lock(crashes->mutex);
      if (crashes->down.empty()) return {};
      for (const auto& [origin, name] : crashes->down) {
        auto s = crashes->started.find(origin);
        down.emplace_back(origin, name, s == crashes->started.end() ? std::chrono::steady_clock::time_point{} : s->second);
      }
    }
    const auto snap = slot_->load();
    const bool held = in_maintenance(router_, *snap);
    for (auto& [origin, name, started] : down) {
      if (!registry->contains(origin)) {
        crashes->take_back(origin);
        continue;
      }
      if (held) continue;
      auto it = snap->daemons.find(origin);
      if (it == snap->daemons.end() || it->second.lifecycle != Lifecycle::Stopped) continue;  // crash not applied yet
      if (*built_by - std::chrono::milliseconds(it->second.age_ms) < started) continue;      // an earlier stop
      const RestartStateSnapshot& r = it->second.restart_state;
      if (r.state != BackoffTracker::State::Idle && r.until_ms != 0) continue;
      const auto at = std::chrono::steady_clock::now();
      compute::daemon::DaemonLifecycleEvent e{compute::daemon::DaemonLifecycleEvent::Kind::Registered, origin, at, std::move(name)};
      if (sink->tell(e)) crashes->starting(origin, at);  // a dropped start is tried again next tick
    }
    return {};
  }

 private:
  std::weak_ptr<compute::daemon::DaemonRegistry> registry_;
  std::weak_ptr<ZiveVoDaemonLifecycleSink> sink_;
  std::weak_ptr<CrashWatch> crashes_;
  std::shared_ptr<const SnapshotSlot> slot_;
  DaemonControlRouter router_;
  std::optional<std::chrono::steady_clock::time_point> previous_call_;
};

}  // namespace

// --- the inbox handle --------------------------------------------------------------------------

rt::awaitable<std::expected<void, ZiveVoHandle::LoopClosed>> ZiveVoHandle::publish(ZiveVoEvent e) const {
  auto r = co_await tx_.send(std::move(e));
  if (!r) co_return std::unexpected(LoopClosed{});
  co_return std::expected<void, LoopClosed>{};
}

std::expected<void, rt::Error> ZiveVoHandle::try_publish(ZiveVoEvent e) const {
  auto r = tx_.try_send(std::move(e));
  if (!r) return std::unexpected(r.error().reason);
  return {};
}

std::expected<void, rt::Error> ZiveVoHandle::try_publish_quiet(ZiveVoEvent e) const {
  auto r = tx_.try_send_quiet(std::move(e), wake_at_);
  if (!r) return std::unexpected(r.error().reason);
  return {};
}

// --- the lifecycle sink ------------------------------------------------------------------------

void ZiveVoDaemonLifecycleSink::observe(const compute::daemon::DaemonLifecycleEvent& e) { (void)tell(e); }

bool ZiveVoDaemonLifecycleSink::tell(const compute::daemon::DaemonLifecycleEvent& e) {
  using K = compute::daemon::DaemonLifecycleEvent::Kind;
  const Instant at = instant_of(e.at);
  ev::LifecycleChange change;
  switch (e.kind) {
    case K::Registered: change = ev::Started{at}; break;
    case K::Unregistered: change = ev::Stopped{at}; break;
    case K::Crashed: change = ev::Crashed{at, e.error}; break;
    case K::HealthChanged: change = ev::HealthChanged{to_zivevo_health(e.health)}; break;
    case K::SaturationChanged: change = ev::SaturationChanged{e.saturation}; break;
  }
  ZiveVoEvent event{ev::DaemonLifecycle{DaemonRef{e.origin_hash, e.name}, std::move(change)}};
  bool sent = false;
  {
    std::lock_guard lock(held_mutex_);
    bool open = flush_locked();
    if (open && held_.empty()) {
      auto r = inbox_.try_send(std::move(event));
      if (r) {
        sent = true;
      } else if (r.error().reason == rt::Error::Full) {
        event = std::move(r.error().value);
      } else {
        open = false;
      }
    }
    const bool keep = e.kind == K::Registered || e.kind == K::Unregistered || e.kind == K::Crashed || !held_.empty();
    if (!sent && open && keep && held_.size() < kHeldLifecycleEvents) {
      held_.push_back(std::move(event));
      sent = true;
    }
  }
  if (!sent) dropped_.fetch_add(1, std::memory_order_relaxed);
  if (e.kind == K::Unregistered) {
    std::shared_ptr<rt::Notify> n;
    {
      std::lock_guard lock(mutex_);
      if (auto it = departures_.find(e.origin_hash); it != departures_.end()) n = it->second;
    }
    if (n) n->notify_one();
  }
  return sent;
}

bool ZiveVoDaemonLifecycleSink::flush_locked() {
  while (!held_.empty()) {
    auto r = inbox_.try_send(std::move(held_.front()));
    if (!r) {
      if (r.error().reason != rt::Error::Full) {  // the supervisor has stopped
        dropped_.fetch_add(held_.size(), std::memory_order_relaxed);
        held_.clear();
        return false;
      }
      held_.front() = std::move(r.error().value);
      return true;
    }
    held_.pop_front();
  }
  return true;
}

void ZiveVoDaemonLifecycleSink::flush() {
  std::lock_guard lock(held_mutex_);
  (void)flush_locked();
}

std::shared_ptr<rt::Notify> ZiveVoDaemonLifecycleSink::departure(std::uint64_t origin) {
  std::lock_guard lock(mutex_);
  auto& n = departures_[origin];
  n = std::make_shared<rt::Notify>();
  return n;
}

void ZiveVoDaemonLifecycleSink::forget(std::uint64_t origin) {
  std::lock_guard lock(mutex_);
  departures_.erase(origin);
}

void ZiveVoDaemonLifecycleSink::close() {
  closed_.store(true, std::memory_order_release);
  std::vector<std::shared_ptr<rt::Notify>> waits;
  {
    std::lock_guard lock(mutex_);
    for (const auto& [origin, n] : departures_) waits.push_back(n);
  }
  for (const auto& n : waits) n->notify_one();  // outside the lock: a woken wait may forget its entry
}

// --- daemon handles ----------------------------------------------------------------------------

ZiveVoDaemonHandle& ZiveVoDaemonHandle::operator=(ZiveVoDaemonHandle&& o) noexcept {
  if (this != &o) {
    if (s_) unregister_inner();
    s_ = std::move(o.s_);
  }
  return *this;
}

ZiveVoDaemonHandle::~ZiveVoDaemonHandle() {
  if (s_) unregister_inner();
}

void ZiveVoDaemonHandle::unregister_inner() {
  if (s_->unregistered) return;
  s_->unregistered = true;
  s_->router.remove(s_->origin);
  (void)s_->registry->unregister(s_->origin);
  if (s_->sink) s_->sink->forget(s_->origin);
}

DaemonSdkError ZiveVoDaemonHandle::log_refused(rt::Error e) {
  if (e == rt::Error::Full) return DaemonSdkError{"queue_full", std::string(kQueueFull)};
  return DaemonSdkError{"loop_closed", std::string(kLoopClosed)};
}

void ZiveVoDaemonHandle::hand_to_daemon(const DaemonControl& c) const {
  const compute::daemon::DaemonControl dc = to_daemon_control(c);
  (void)s_->registry->with_host(s_->origin, [&](compute::daemon::DaemonHost& h) {
    h.daemon().on_control(dc);
    return 0;
  });
}

rt::awaitable<std::optional<DaemonControl>> ZiveVoDaemonHandle::next_control() {
  auto c = co_await s_->controls->recv();
  if (c) hand_to_daemon(*c);
  co_return c;
}

rt::awaitable<std::optional<DaemonControl>> ZiveVoDaemonHandle::next_control_until(
    std::chrono::steady_clock::time_point deadline) {
  if (auto queued = s_->controls->try_recv()) {
    hand_to_daemon(*queued);
    co_return std::move(*queued);
  }
  auto r = co_await s_->controls->recv_until(deadline);
  if (!r || !*r) co_return std::nullopt;
  hand_to_daemon(**r);
  co_return std::move(**r);
}

std::optional<DaemonControl> ZiveVoDaemonHandle::try_next_control() {
  auto r = s_->controls->try_recv();
  if (!r) return std::nullopt;
  hand_to_daemon(*r);
  return std::move(*r);
}

namespace {

constexpr std::chrono::seconds kHandOverFloor{1};

struct HandOver {
  std::atomic<bool> done{false};
  std::shared_ptr<rt::Notify> wake;
};

}  // namespace

rt::awaitable<void> ZiveVoDaemonHandle::graceful_shutdown(ZiveVoDaemonHandle h, Duration grace) {
  const ctl::Shutdown shutdown{grace.millis()};
  h.s_->router.route(h.s_->origin, shutdown);
  const auto deadline = rt::deadline_after(to_chrono(grace));
  // The daemon's own on_control may take its time over the notice, or never return (a daemon
  // that ignores it): it runs on the blocking pool, holding the host, and is waited for until
  // the grace ends, or for kHandOverFloor when the grace is shorter, so that a short grace still
  // sees a prompt on_control done. The host stays alive for that call once it is unregistered.
  compute::daemon::HostHandle host;
  for (auto& [origin, cell] : h.s_->registry->list()) {
    if (origin == h.s_->origin) host = std::move(cell);
  }
  // A supervisor that stops during the wait ends it as the end of the grace would (its controls
  // are closed then, so a daemon that has not left yet never hears from it again). A handle
  // that outlives its supervisor still gives its daemon the whole grace.
  const bool outlived = h.s_->sink && h.s_->sink->closed();
  const auto stopped = [&] { return !outlived && h.s_->sink && h.s_->sink->closed(); };
  const auto runtime = rt::Runtime::current();
  if (host && runtime) {
    auto handed = std::make_shared<HandOver>();
    handed->wake = h.s_->departed ? h.s_->departed : std::make_shared<rt::Notify>();
    (void)runtime->spawn_blocking([host = std::move(host), dc = to_daemon_control(shutdown), handed] {
      {
        std::lock_guard lock(host->mutex);
        host->host().daemon().on_control(dc);
      }
      handed->done.store(true);
      handed->wake->notify_one();
    });
    const auto handed_by = std::max(deadline, rt::deadline_after(kHandOverFloor));
    while (!handed->done.load() && !stopped() && std::chrono::steady_clock::now() < handed_by) {
      (void)co_await rt::timeout(handed_by - std::chrono::steady_clock::now(), handed->wake->notified());
    }
  } else {
    h.hand_to_daemon(shutdown);
  }
  // Woken when the daemon leaves the registry; a replaced host is still registered, so the
  // wait goes on.
  while (h.s_->registry->contains(h.s_->origin) && !stopped() && std::chrono::steady_clock::now() < deadline) {
    if (!h.s_->departed) break;
    (void)co_await rt::timeout(deadline - std::chrono::steady_clock::now(), h.s_->departed->notified());
  }
  h.unregister_inner();
}

void ZiveVoDaemonHandle::refresh_metadata() {
  const ZiveVoSnapshot snap = s_->snapshot.read();
  s_->metadata = {s_->this_node, s_->origin, s_->name, snap.local_maintenance, snap.peers};
}

// --- shutdown ----------------------------------------------------------------------------------

std::string RuntimeShutdownError::text() const {
  switch (kind) {
    case Kind::LoopTimeout: return "LoopTimeout";
    case Kind::LoopJoinError: return "LoopJoinError(" + join_failure + ")";
    case Kind::ExecutorTimeout: return "ExecutorTimeout";
    case Kind::ExecutorJoinError: return "ExecutorJoinError(" + join_failure + ")";
  }
  return {};
}

ZiveVoRuntime::~ZiveVoRuntime() {
  if (loop_task && loop_task->valid()) loop_task->cancel();
  if (exec_task && exec_task->valid()) exec_task->cancel();
  if (chunk_task && chunk_task->valid()) chunk_task->cancel();
}

namespace {

std::string join_failure_text(const rt::JoinError& e) {
  std::string out(e.message());
  if (e.kind == rt::Error::TaskFailed && e.exception) {
    try {
      std::rethrow_exception(e.exception);
    } catch (const std::exception& x) {
      out += ": ";
      out += x.what();
    } catch (...) {
    }
  }
  return out;
}

}  // namespace

rt::awaitable<std::expected<ShutdownSummary, RuntimeShutdownError>> ZiveVoRuntime::shutdown_with_timeout(
    std::unique_ptr<ZiveVoRuntime> self, Duration timeout) {
  using K = RuntimeShutdownError::Kind;
  (void)co_await self->handle.publish(ZiveVoEvent{ev::Shutdown{}});  // a loop already gone is no failure
  if (!self->loop_task) core::fatal("loop_task taken twice — shutdown is consume-self");
  // Taken out: a loop that does not finish in time is left running, not cancelled.
  rt::JoinHandle<std::uint64_t> loop = std::move(*self->loop_task);
  self->loop_task.reset();
  auto passes = co_await rt::timeout(to_chrono(timeout), loop.result());
  if (!passes) co_return std::unexpected(RuntimeShutdownError{K::LoopTimeout, {}});
  if (!*passes) co_return std::unexpected(RuntimeShutdownError{K::LoopJoinError, join_failure_text(passes->error())});

  if (!self->exec_task) core::fatal("exec_task taken twice — shutdown is consume-self");
  rt::JoinHandle<std::shared_ptr<ExecutorStats>> exec = std::move(*self->exec_task);
  self->exec_task.reset();
  auto stats = co_await rt::timeout(to_chrono(timeout), exec.result());
  if (!stats) co_return std::unexpected(RuntimeShutdownError{K::ExecutorTimeout, {}});
  if (!*stats) co_return std::unexpected(RuntimeShutdownError{K::ExecutorJoinError, join_failure_text(stats->error())});
  co_return ShutdownSummary{self->executor_stats->load(), **passes, self->dropped_actions->load()};
}

// --- start and registration --------------------------------------------------------------------

std::uint64_t draw_runtime_epoch_id() {
  std::array<std::uint8_t, 8> b{};
  if (core::fill_random(b)) {
    std::uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = (v << 8) | b[static_cast<std::size_t>(i)];
    return v;
  }
  static std::atomic<std::uint64_t> counter{0};
  return core::unix_ns() ^ (static_cast<std::uint64_t>(::getpid()) << 32) ^ counter.fetch_add(1);
}

std::expected<ZiveVoDaemonSdk, ConfigError> ZiveVoDaemonSdk::start(ZiveVoConfig config,
                                                                   std::shared_ptr<ActionDispatcher> dispatcher) {
  auto current = rt::Runtime::current();
  if (!current) core::fatal("ZiveVoDaemonSdk::start outside a runtime context");
  return start(std::move(config), std::move(dispatcher), *current);
}

std::expected<ZiveVoDaemonSdk, ConfigError> ZiveVoDaemonSdk::start(ZiveVoConfig config,
                                                                   std::shared_ptr<ActionDispatcher> dispatcher,
                                                                   const rt::Handle& runtime) {
  const Instant created_at = supervisor_now();
  if (auto ok = validate_config(config, created_at); !ok) return std::unexpected(std::move(ok.error()));

  DaemonControlRouter router;
  auto [inbox_tx, inbox_rx] = rt::channel<ZiveVoEvent>(config.event_queue_capacity);
  auto [actions_tx, actions_rx] = rt::channel<PendingAction>(config.action_queue_capacity);
  auto routing = std::make_shared<SdkRoutingDispatcher>(std::move(dispatcher), router, inbox_tx);
  auto control_sink = std::make_shared<RouterControlSink>(router);
  auto probes = std::make_shared<ProbeLists>();
  auto scorer = std::make_shared<ScorerSlot>();
  auto registry = std::make_shared<compute::daemon::DaemonRegistry>();
  auto loop_config = std::make_shared<const ZiveVoConfig>(config);

  const std::uint64_t epoch = draw_runtime_epoch_id();
  ZiveVoSnapshot empty;
  empty.runtime_epoch_id = epoch;
  auto slot = std::make_shared<SnapshotSlot>(std::move(empty));
  auto [changes_tx, changes_rx] = rt::watch<std::uint64_t>(0);

  auto dropped_actions = std::make_shared<std::atomic<std::uint64_t>>(0);
  auto byte_sources = std::make_shared<ByteSources>();
  auto sink = std::make_shared<ZiveVoDaemonLifecycleSink>(inbox_tx);
  registry->set_lifecycle_observer(sink);
  auto crashes = std::make_shared<CrashWatch>();
  // A health() or saturation() that has not answered after two ticks (at least a second) is
  // taken as an unresponsive daemon.
  const auto unresponsive_after = std::max<std::chrono::nanoseconds>(std::chrono::seconds(1), 2 * to_chrono(config.tick_interval));
  byte_sources->sources.push_back([held = std::weak_ptr<ZiveVoDaemonLifecycleSink>(sink)] {
    if (auto s = held.lock()) s->flush();
    return Bytes{};
  });
  byte_sources->sources.push_back(DaemonStatusPoll(registry, sink, runtime, unresponsive_after));

  auto exec_config = std::make_shared<const ZiveVoConfig>(config);
  auto failures = std::make_shared<FailureRing>();
  std::shared_ptr<FailureChainAppender> failure_chain = std::make_shared<NoOpFailureChainAppender>();
  auto stats = std::make_shared<ExecutorStats>();
  auto actions = std::make_shared<rt::Receiver<PendingAction>>(std::move(actions_rx));
  ActionExecutor::Parts exec_parts{routing, failures, failure_chain, stats, std::make_shared<NoOpActionChainAppender>()};
  auto executor = std::make_unique<ActionExecutor>(exec_config, std::move(exec_parts), supervisor_now,
                                                   [actions] { return actions->size(); });

  SupervisorLoop::Parts loop_parts;
  loop_parts.commands.failures = failures;
  loop_parts.commands.failure_chain = failure_chain;
  loop_parts.commands.control_sink = control_sink;
  loop_parts.dropped_actions = dropped_actions;
  loop_parts.probes = probes;
  loop_parts.scorer = scorer;
  loop_parts.byte_sources = byte_sources;
  auto loop = std::make_unique<SupervisorLoop>(loop_config, std::move(loop_parts), slot, std::move(changes_tx), epoch,
                                               created_at);

  byte_sources->sources.push_back(CrashRestarts(registry, sink, crashes, slot, router));
  auto rt_ = std::make_unique<ZiveVoRuntime>(ZiveVoHandle(inbox_tx, config.event_queue_capacity), ZiveVoSnapshotSource(slot, std::move(changes_rx)));
  // The first lines find a chunk ready; the maker makes more once they take it.
  rt_->handle.log_lane()->stock.fill(1);
  rt_->loop_task = runtime.spawn(run_supervisor(std::move(loop), std::move(inbox_rx), std::move(actions_tx), config.tick_interval,
                                                rt_->handle.log_lane()));
  rt_->exec_task = runtime.spawn(run_executor(std::move(executor), actions));
  rt_->chunk_task = runtime.spawn(make_log_chunks(rt_->handle.log_lane()));
  rt_->executor_stats = stats;
  rt_->probes = probes;
  rt_->placement_scorer = scorer;
  rt_->dropped_actions = dropped_actions;
  rt_->registry = registry;
  rt_->byte_sources = byte_sources;
  rt_->failures = failures;
  rt_->this_node = config.this_node;
  rt_->crashes = crashes;
  return ZiveVoDaemonSdk(std::move(rt_), std::move(router), std::move(sink), std::move(crashes));
}

std::expected<ZiveVoDaemonHandle, DaemonSdkError> ZiveVoDaemonSdk::register_daemon(std::unique_ptr<compute::daemon::MeshDaemon> d,
                                                                                   mesh::identity::EntityKeypair identity) {
  std::string name(d->name());
  const std::uint64_t origin = identity.origin_hash();
  auto host = compute::daemon::DaemonHost::create(std::move(d), std::move(identity), compute::daemon::DaemonHostConfig{0, 10'000});
  const auto registering = std::chrono::steady_clock::now();
  if (auto r = runtime_->registry->register_host(std::move(host)); !r) {
    return std::unexpected(DaemonSdkError{"register_failed", compute::daemon::message(r.error())});
  }
  {
    // A crash of an earlier registration is not this one's; starts of daemons gone are dropped.
    std::lock_guard lock(crashes_->mutex);
    crashes_->down.erase(origin);
    crashes_->started.insert_or_assign(origin, registering);
    if (crashes_->started.size() > 2 * runtime_->registry->size() + 16) {
      std::erase_if(crashes_->started, [&](const auto& e) { return !runtime_->registry->contains(e.first); });
    }
  }
  auto departed = sink_->departure(origin);
  auto controls = std::make_unique<rt::Receiver<DaemonControl>>(router_.add(origin, control_capacity_));
  const ZiveVoSnapshot snap = runtime_->snapshot.read();
  auto s = std::make_unique<ZiveVoDaemonHandle::State>(ZiveVoDaemonHandle::State{
      name, std::move(controls), runtime_->registry, router_,
      MetadataView{runtime_->this_node, origin, name, LocalMaintenanceSnapshot{}, snap.peers},
      runtime_->snapshot.reader(), runtime_->handle, origin, runtime_->this_node, sink_, std::move(departed), false});
  return ZiveVoDaemonHandle(std::move(s));
}

std::expected<std::vector<compute::daemon::CausalEvent>, DaemonSdkError> ZiveVoDaemonSdk::deliver(
    std::uint64_t origin, const compute::daemon::CausalEvent& event) {
  namespace dm = compute::daemon;
  auto down_error = [&] {
    const bool held = in_maintenance(router_, *runtime_->snapshot.slot()->load());
    return DaemonSdkError{"daemon_down", fmt::format("daemon {} is down after a crash; it is taken back when {}", dm::hex_id(origin),
                                                     held ? "the node leaves its maintenance" : "its restart back-off ends")};
  };
  if (crashes_->is_down(origin)) return std::unexpected(down_error());
  std::string name;
  std::optional<dm::DaemonError> failed;
  std::vector<dm::CausalEvent> out;
  // The down check is made again and a crash marked while the host is held: a delivery that
  // waited for the host behind a crashing one finds the daemon down, never runs it in its
  // back-off.
  bool was_down = false;
  auto r = runtime_->registry->with_host(origin, [&](dm::DaemonHost& h) -> std::optional<dm::DaemonError> {
    if (crashes_->is_down(origin)) {
      was_down = true;
      return std::nullopt;
    }
    name = std::string(h.daemon().name());
    std::optional<dm::DaemonError> e;
    try {
      e = h.deliver_into(event, out);
    } catch (const std::exception& x) {
      e = dm::DaemonError::process_failed(std::string("process threw: ") + x.what());
    } catch (...) {
      e = dm::DaemonError::process_failed("process threw");
    }
    if (e && e->kind == dm::DaemonError::Kind::ProcessFailed) {
      std::lock_guard lock(crashes_->mutex);
      crashes_->down.insert_or_assign(origin, name);
    }
    return e;
  });
  if (was_down) return std::unexpected(down_error());
  failed = r ? std::move(*r) : std::optional<dm::DaemonError>(std::move(r.error()));
  if (!failed) return out;
  if (failed->kind != dm::DaemonError::Kind::ProcessFailed) {
    return std::unexpected(DaemonSdkError{failed->kind == dm::DaemonError::Kind::NotFound ? "not_found" : "delivery_failed",
                                          dm::message(*failed)});
  }
  // A crash the supervisor does not hear of (its inbox full) starts no back-off: the daemon is
  // not held out then.
  dm::DaemonLifecycleEvent e{dm::DaemonLifecycleEvent::Kind::Crashed, origin, std::chrono::steady_clock::now(), name};
  e.error = dm::message(*failed);
  if (!sink_->tell(e)) crashes_->take_back(origin);
  return std::unexpected(DaemonSdkError{"crashed", dm::message(*failed)});
}

rt::awaitable<std::expected<ShutdownSummary, RuntimeShutdownError>> ZiveVoDaemonSdk::shutdown(ZiveVoDaemonSdk sdk,
                                                                                             Duration timeout) {
  // The daemons' control queues close however the shutdown ends, also when its caller stops
  // waiting (the runtime is then released as at the end of a time-out).
  struct CloseRouter {
    DaemonControlRouter& router;
    ZiveVoDaemonLifecycleSink* sink;
    ~CloseRouter() {
      router.close_all();
      router = DaemonControlRouter{};
      if (sink) sink->close();
    }
  } closing{sdk.router_, sdk.sink_.get()};
  co_return co_await ZiveVoRuntime::shutdown_with_timeout(std::move(sdk.runtime_), timeout);
}

ZiveVoDaemonSdk& ZiveVoDaemonSdk::operator=(ZiveVoDaemonSdk&& o) noexcept {
  if (this == &o) return *this;
  if (runtime_) close_daemons();
  runtime_ = std::move(o.runtime_);
  router_ = std::move(o.router_);
  sink_ = std::move(o.sink_);
  control_capacity_ = o.control_capacity_;
  return *this;
}

ZiveVoDaemonSdk::~ZiveVoDaemonSdk() {
  // A moved-from SDK holds no runtime, and its router is not the daemons' any more.
  if (runtime_) close_daemons();
}

void ZiveVoDaemonSdk::close_daemons() {
  router_.close_all();
  if (sink_) sink_->close();
}

}  // namespace vyx::supervisor
