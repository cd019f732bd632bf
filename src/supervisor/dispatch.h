// Action dispatch and per-daemon control queues. Nothing here waits for a daemon: a control
// that finds its queue full or closed is dropped and counted on the daemon's slot.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <variant>
#include <vector>

#include "core/rt/channel.h"
#include "supervisor/action.h"
#include "supervisor/control.h"

namespace vyx::supervisor {

struct DispatchError {
  std::string reason;
  std::optional<Duration> retry_after;  // present: retryable after that delay
  friend bool operator==(const DispatchError&, const DispatchError&) = default;
};

class ActionDispatcher {
 public:
  virtual ~ActionDispatcher() = default;
  virtual std::expected<void, DispatchError> dispatch(ZiveVoAction action) = 0;
};

// Records every dispatched action in memory; `fail_next` makes the next dispatch fail once.
// It keeps the newest `keep` actions (the runtime passes action_queue_capacity): reconciliation
// plans the same action on every tick while a difference persists.
class LoggingDispatcher final : public ActionDispatcher {
 public:
  explicit LoggingDispatcher(std::size_t keep = 1024) : keep_(keep) {}
  std::expected<void, DispatchError> dispatch(ZiveVoAction action) override;
  void fail_next(DispatchError e) {
    std::lock_guard lock(fail_mutex_);
    fail_next_ = std::move(e);
  }
  std::vector<ZiveVoAction> dispatched() const {
    std::lock_guard lock(mutex_);
    return {dispatched_.begin(), dispatched_.end()};
  }

 private:
  std::size_t keep_;
  mutable std::mutex mutex_;
  std::deque<ZiveVoAction> dispatched_;  // guarded by mutex_
  std::mutex fail_mutex_;
  std::optional<DispatchError> fail_next_;  // guarded by fail_mutex_
};

namespace ctl {
struct Shutdown { std::uint64_t grace_period_ms = 0; bool operator==(const Shutdown&) const = default; };
struct DrainStart { std::uint64_t grace_period_ms = 0; bool operator==(const DrainStart&) const = default; };
struct DrainFinish { bool operator==(const DrainFinish&) const = default; };
struct BackpressureOn { float level = 0; bool operator==(const BackpressureOn&) const = default; };
struct BackpressureOff { bool operator==(const BackpressureOff&) const = default; };
}  // namespace ctl
using DaemonControl = std::variant<ctl::Shutdown, ctl::DrainStart, ctl::DrainFinish, ctl::BackpressureOn, ctl::BackpressureOff>;

struct DaemonControlSlot {
  explicit DaemonControlSlot(rt::Sender<DaemonControl> t) : tx(std::move(t)) {}
  rt::Sender<DaemonControl> tx;
  std::atomic<std::uint64_t> dropped{0};

  void offer(DaemonControl c) {
    if (!tx.try_send(std::move(c))) dropped.fetch_add(1, std::memory_order_relaxed);
  }
};

// Copies share both views: by origin for targeted controls, in registration order for
// broadcasts.
class DaemonControlRouter {
 public:
  // The daemon's queue of `capacity` controls; the handle keeps the receiving end.
  rt::Receiver<DaemonControl> add(std::uint64_t origin, std::size_t capacity);
  void remove(std::uint64_t origin);
  void route(std::uint64_t origin, DaemonControl c) const;
  void broadcast(const DaemonControl& c) const;
  // A drain's notices. Between the two, a daemon whose queue is added is told DrainStart with
  // what is left of the drain's time, so one registered while the node drains drains too; a
  // queue gets the notice once either way.
  void begin_drain(Instant deadline) const;
  void end_drain() const;
  bool draining() const;
  // Closes every daemon's queue for good, when the runtime that feeds them is gone: a wait
  // ends with nothing once the queued controls are taken, and later controls are dropped
  // (and counted).
  void close_all() const;
  std::uint64_t dropped_total() const;

 private:
  struct Shared {
    mutable std::shared_mutex mutex;
    std::map<std::uint64_t, std::shared_ptr<DaemonControlSlot>> slots;  // guarded by mutex
    std::vector<std::shared_ptr<DaemonControlSlot>> all;               // guarded by mutex
    std::optional<Instant> draining;                                    // guarded by mutex: the drain's deadline
  };
  std::vector<std::shared_ptr<DaemonControlSlot>> set_drain(std::optional<Instant> deadline) const;
  std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
};

// Notices become grace periods measured from the monotonic clock at delivery.
class RouterControlSink final : public ControlSink {
 public:
  explicit RouterControlSink(DaemonControlRouter router) : router_(std::move(router)) {}
  void emit(const ControlNotice& n) override;

 private:
  DaemonControlRouter router_;
};

DaemonControl control_from_notice(const ControlNotice& n, Instant now);

// Sends a stop_daemon's Shutdown to the daemon's queue, feeds maintenance commits back to the
// loop as MaintenanceTransition events (without waiting: a dropped one is planned again on
// the next tick), then forwards every action to the inner dispatcher.
class SdkRoutingDispatcher final : public ActionDispatcher {
 public:
  SdkRoutingDispatcher(std::shared_ptr<ActionDispatcher> inner, DaemonControlRouter router,
                       std::optional<rt::Sender<ZiveVoEvent>> inbox)
      : inner_(std::move(inner)), router_(std::move(router)), inbox_(std::move(inbox)) {}
  std::expected<void, DispatchError> dispatch(ZiveVoAction action) override;

 private:
  std::shared_ptr<ActionDispatcher> inner_;
  DaemonControlRouter router_;
  std::optional<rt::Sender<ZiveVoEvent>> inbox_;
};

}  // namespace vyx::supervisor
