// The one background task that keeps a node's org routing facts current: it drains the
// capabilities the scoped discovery state marks dirty, hands them to the routing registry
// through DirtyApply, answers the registry's own requests for another pass, retires facts as
// they expire, and publishes a small health record.
//
// The supervisor runs in incarnations. Each one activates the registry under a fresh number and
// begins with a full rebuild; an incarnation that fails fatally is restarted after a growing
// delay, at most five times within 300 seconds. The task holds no lock across a wait and never
// polls: between cycles it sleeps until a fact's deadline, a wake, a revision change or shutdown.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "core/rt/join_handle.h"
#include "core/rt/task_group.h"
#include "core/rt/watch.h"
#include "mesh/org/scoped_state.h"

namespace vyx::mesh::org {

// The supervisor's published status.
struct RoutingHealth {
  enum class State : std::uint8_t {
    Ready,       // the incarnation finished its last full rebuild and applies changes incrementally
    Rebuilding,  // the incarnation runs a full rebuild (first cycles, after eight retries in a row)
    Stopped,     // no incarnation runs; the initial value
  };
  State state = State::Stopped;
  std::uint64_t incarnation = 0;  // meaningful for Ready and Rebuilding

  static RoutingHealth ready(std::uint64_t n) noexcept { return {State::Ready, n}; }
  static RoutingHealth rebuilding(std::uint64_t n) noexcept { return {State::Rebuilding, n}; }
  static RoutingHealth stopped() noexcept { return {}; }

  friend bool operator==(const RoutingHealth&, const RoutingHealth&) = default;
};

// A shared, atomically swappable health record: every change stores a fresh record, readers
// load it without locking.
class RoutingHealthCell {
 public:
  RoutingHealthCell() : cell_(std::make_shared<const RoutingHealth>()) {}
  RoutingHealth load() const { return *cell_.load(); }
  void store(RoutingHealth h) { cell_.store(std::make_shared<const RoutingHealth>(h)); }

 private:
  std::atomic<std::shared_ptr<const RoutingHealth>> cell_;
};

// A health cell holding Stopped.
std::shared_ptr<RoutingHealthCell> new_routing_health();

// The supervisor's wake signal, shared by the registry, the supervisor and the node: a pending
// flag and a notification. Whoever wants a registry pass calls wake(). The supervisor takes a
// registration before it swaps the flag, so a wake that lands between the swap and the wait
// still ends that wait.
class RoutingWake {
 public:
  RoutingWake();
  RoutingWake(const RoutingWake&) = delete;
  RoutingWake& operator=(const RoutingWake&) = delete;

  // Sets the pending flag, then wakes every task waiting on a registration.
  void wake();
  // Clears the pending flag and returns what it held.
  bool take_pending() noexcept { return pending_.exchange(false, std::memory_order_acq_rel); }
  bool pending() const noexcept { return pending_.load(std::memory_order_acquire); }

  // A wait that completes once wake() is called after the registration was taken. Used by one
  // task at a time; it must outlive its wait.
  class Registration {
   public:
    rt::awaitable<void> wait();

   private:
    friend class RoutingWake;
    explicit Registration(rt::WatchReceiver<std::uint64_t> rx) : rx_(std::move(rx)) {}
    rt::WatchReceiver<std::uint64_t> rx_;
  };
  Registration register_wait() const { return Registration(signal_.subscribe()); }

 private:
  std::atomic<bool> pending_{false};
  rt::WatchSender<std::uint64_t> signal_;
};

struct RoutingSupervisorStats {
  std::atomic<std::uint64_t> incarnations{0};              // the last incarnation number issued
  std::atomic<std::uint64_t> source_closed{0};             // runs ended by a closed revision source
  std::atomic<std::uint64_t> consecutive_failures{0};      // Retry outcomes in a row (stored)
  std::atomic<std::uint64_t> max_consecutive_failures{0};  // the largest value of the above
  std::atomic<std::uint64_t> degraded{0};                  // eight retries in a row forced a rebuild
};

// One registry pass as the supervisor asks for it; the dirty set moves to the callee.
struct ApplyRequest {
  DirtyCapabilities dirty;
  std::uint64_t revision = 0;  // the scoped discovery revision when `dirty` was taken
  bool wake = false;           // the registry asked for a pass since the previous cycle
};

struct ApplyOutcome {
  enum class Kind : std::uint8_t {
    Settled,     // the pass completed and nothing is queued
    MoreQueued,  // progress was made and work remains queued
    Retry,       // the pass failed to commit (stale incarnation, the source moved); work was kept
    Fatal,       // the implementation cannot go on; the incarnation ends with `text`
  };
  Kind kind = Kind::Settled;
  std::string text;

  static ApplyOutcome settled() { return {Kind::Settled, {}}; }
  static ApplyOutcome more_queued() { return {Kind::MoreQueued, {}}; }
  static ApplyOutcome retry() { return {Kind::Retry, {}}; }
  static ApplyOutcome fatal(std::string text) { return {Kind::Fatal, std::move(text)}; }

  friend bool operator==(const ApplyOutcome&, const ApplyOutcome&) = default;
};

// What the supervisor drives. Every call is synchronous and made inline from the supervisor
// task, so none may wait on anything the task itself would have to release.
class DirtyApply {
 public:
  virtual ~DirtyApply() = default;
  virtual ApplyOutcome apply(std::uint64_t incarnation, ApplyRequest request) = 0;
  // From now on only this incarnation may commit.
  virtual void activate_incarnation(std::uint64_t incarnation) = 0;
  // This incarnation may no longer commit.
  virtual void deactivate_incarnation(std::uint64_t incarnation) = 0;
  // The next Unix second at which some published fact expires.
  virtual std::optional<std::uint64_t> next_deadline() = 0;
  // Withdraws the facts expired at `now_secs`; returns how many.
  virtual std::uint64_t retire_expired(std::uint64_t now_secs) = 0;
};

// The supervisor's view of time: the wall clock for fact deadlines, the monotonic clock for the
// restart window, and its sleeps. Tests hand in a fake one.
class RoutingClock {
 public:
  virtual ~RoutingClock() = default;
  // Unix seconds; 0 for a wall clock before the epoch.
  virtual std::uint64_t unix_secs() = 0;
  virtual std::chrono::steady_clock::time_point monotonic() = 0;
  virtual rt::awaitable<void> sleep(std::chrono::milliseconds d) = 0;
};

// The real clocks and the runtime's timers.
std::shared_ptr<RoutingClock> system_routing_clock();

// The supervisor task's state. `run` is the body of the task; the node spawns it at most once.
// It ends with Stopped in `health` on shutdown, when the drain of `discovery` is already
// claimed, when the incarnation counter is exhausted, when the revision source closes, or after
// a sixth fatal incarnation within 300 seconds.
class RoutingSupervisor {
 public:
  static constexpr std::uint32_t kDegradeAfterRetries = 8;
  static constexpr std::uint32_t kBackoffAfterRetries = 3;
  static constexpr std::chrono::milliseconds kBackoffCap{250};
  static constexpr std::chrono::milliseconds kRestartBase{100};
  static constexpr std::size_t kMaxRestarts = 5;
  static constexpr std::chrono::seconds kRestartWindow{300};

  RoutingSupervisor(std::shared_ptr<ScopedDiscovery> discovery, std::shared_ptr<RoutingHealthCell> health,
                    std::shared_ptr<RoutingSupervisorStats> stats,
                    std::shared_ptr<RoutingClock> clock = system_routing_clock());

  // `revisions` follows the scoped discovery revision the node publishes; `shutdown` is the
  // node's stop signal: its flag is tested before every wait and its notification ends every
  // wait. On every exit from an incarnation the registry's incarnation is deactivated.
  static rt::awaitable<void> run(RoutingSupervisor self, rt::WatchReceiver<std::uint64_t> revisions,
                                 std::shared_ptr<DirtyApply> apply, std::shared_ptr<RoutingWake> wake,
                                 rt::StopSignal shutdown);

  // The back-off after `retries` consecutive retries (none up to three), and the delay before
  // a restart with `restarts` restarts in the window.
  static std::chrono::milliseconds retry_backoff(std::uint32_t retries) noexcept;
  static std::chrono::milliseconds restart_delay(std::size_t restarts) noexcept;

 private:
  std::shared_ptr<ScopedDiscovery> discovery_;
  std::shared_ptr<std::atomic<bool>> drain_claim_;
  std::shared_ptr<RoutingHealthCell> health_;
  std::shared_ptr<RoutingSupervisorStats> stats_;
  std::shared_ptr<RoutingClock> clock_;
};

}  // namespace vyx::mesh::org
