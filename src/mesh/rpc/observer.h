// The call observer: finished outbound calls reported, one record each, to a host callback
// through a bounded queue, so that a slow callback never slows a call.
#pragma once

#include "core/rt/channel.h"
#include "core/rt/runtime.h"
#include "core/rt/task_group.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace vyx::mesh::rpc {

struct RpcCallStatus {
  enum class Kind : std::uint8_t { Ok, Error, Timeout, Canceled };
  Kind kind = Kind::Ok;
  std::string message;  // Error only
};
// "ok", "error", "timeout", "canceled".
std::string_view kind_text(RpcCallStatus::Kind k) noexcept;

enum class RpcCallDirection : std::uint8_t { Outbound, Inbound };
std::string_view direction_text(RpcCallDirection d) noexcept;  // "outbound", "inbound"

struct RpcCallEvent {
  std::string method;
  RpcCallStatus status;
  std::uint64_t caller = 0;
  std::uint64_t callee = 0;
  std::uint64_t ts_unix_ms = 0;
  std::uint32_t latency_ms = 0;
  std::uint32_t request_bytes = 0;
  std::uint32_t response_bytes = 0;
  RpcCallDirection direction = RpcCallDirection::Outbound;
};

// Called on whatever thread finished the call; must not block.
class RpcObserver {
 public:
  virtual ~RpcObserver() = default;
  virtual void on_call(RpcCallEvent event) = 0;
};

// Observer events that could not be queued, process-wide since start.
std::uint64_t observer_dropped_total() noexcept;

inline constexpr std::size_t kObserverQueueCapacity = 1024;

// Queues events for a drain task that hands them, one at a time and in order, to `callback`.
// When the last reference goes, the drain task delivers what is queued and ends.
class ObserverChannel final : public RpcObserver {
 public:
  using Callback = std::function<void(const std::shared_ptr<const RpcCallEvent>&)>;
  static std::shared_ptr<ObserverChannel> install(const rt::Handle& rt, Callback callback);
  void on_call(RpcCallEvent event) override;

  ObserverChannel(rt::Sender<std::shared_ptr<const RpcCallEvent>> tx, const rt::Handle& rt)
      : tx_(std::move(tx)), drain_(rt) {}

 private:
  rt::Sender<std::shared_ptr<const RpcCallEvent>> tx_;
  // The drain task, which ends once the channel is gone and its queue closed.
  rt::TaskGroup drain_;
};

// A node's observer slot: read without a lock by every report, replaced by one swap. A slot
// that never had an observer answers from a plain flag: the shared pointer's atomic load takes
// a lock bit in the pointer's word, and every caller thread of the node reporting its calls
// fought over that word (up to 4 % of the callers' processor time with eight callers on four
// processors, spinning on it).
class RpcObserverSlot {
 public:
  void set(std::shared_ptr<RpcObserver> observer) {
    const bool some = observer != nullptr;
    slot_.store(std::move(observer));
    if (some) installed_.store(true, std::memory_order_release);
  }
  std::shared_ptr<RpcObserver> get() const {
    if (!installed_.load(std::memory_order_acquire)) return nullptr;
    return slot_.load();
  }

  // Builds an outbound event (caller = `self`, wall-clock time now) for the installed
  // observer; nothing without one.
  void fire_outbound(std::uint64_t self, std::uint64_t callee, std::string_view method, std::uint32_t latency_ms,
                     RpcCallStatus status, std::uint32_t request_bytes, std::uint32_t response_bytes) const;

 private:
  std::atomic<std::shared_ptr<RpcObserver>> slot_;
  // Set once an observer was installed; never cleared, so that a report racing a removal
  // still reads the slot itself.
  std::atomic<bool> installed_{false};
};

// The observer bookkeeping of one outbound streaming call; fire() reports it exactly once.
class StreamingObserverState {
 public:
  enum Outcome : std::uint8_t { kNotFinished = 0, kOk = 1, kError = 2, kTimeout = 3 };
  StreamingObserverState(std::shared_ptr<const RpcObserverSlot> slot, std::uint64_t self, std::uint64_t callee,
                         std::string method, std::uint32_t request_bytes);

  void latch_error(std::string message);
  void set_outcome(Outcome o) noexcept { outcome_.store(o, std::memory_order_relaxed); }
  void add_response_bytes(std::uint32_t n) noexcept { response_bytes_.fetch_add(n, std::memory_order_relaxed); }
  void fire();

 private:
  std::shared_ptr<const RpcObserverSlot> slot_;
  std::uint64_t self_;
  std::uint64_t callee_;
  std::string method_;
  std::chrono::steady_clock::time_point started_;
  std::mutex mu_;
  std::optional<std::string> latched_;
  std::uint32_t request_bytes_;
  std::atomic<std::uint32_t> response_bytes_{0};
  std::atomic<std::uint8_t> outcome_{kNotFinished};
  std::atomic<bool> fired_{false};
};

}  // namespace vyx::mesh::rpc
