// The interface every hosted daemon implements, and what the node tells about daemons coming
// and going. A daemon is owned by exactly one host, and every call on it runs under that
// host's lock: a daemon need not be thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "compute/daemon/causal.h"
#include "compute/daemon/error.h"
#include "mesh/capability/capability_set.h"
#include "mesh/capability/filter.h"

namespace vyx::compute::daemon {

struct DaemonHealth {
  enum class Kind : std::uint8_t { Healthy, Degraded, Unhealthy };
  Kind kind = Kind::Healthy;
  std::string reason;  // Degraded only; may be empty

  friend bool operator==(const DaemonHealth&, const DaemonHealth&) = default;
};

namespace control {
struct Shutdown {
  std::uint64_t grace_period_ms = 0;
};
struct DrainStart {
  std::uint64_t grace_period_ms = 0;
};
struct DrainFinish {};
struct BackpressureOn {
  float level = 0;
};
struct BackpressureOff {};
}  // namespace control
using DaemonControl =
    std::variant<control::Shutdown, control::DrainStart, control::DrainFinish, control::BackpressureOn, control::BackpressureOff>;

using ProcessResult = std::expected<std::vector<SharedBytes>, DaemonError>;
// A daemon's state; nothing for a daemon that keeps none. A daemon that keeps state but could
// not give it answers SnapshotFailed: whoever asked (a migration, a standby's sync) must not take
// it for stateless and go on without the state.
using SnapshotResult = std::expected<std::optional<Bytes>, DaemonError>;

class MeshDaemon {
 public:
  virtual ~MeshDaemon() = default;
  // The daemon's kind name.
  virtual std::string_view name() const = 0;
  virtual mesh::capability::CapabilityFilter requirements() const { return {}; }
  virtual mesh::capability::CapabilitySet required_capabilities() const { return {}; }
  virtual mesh::capability::CapabilitySet optional_capabilities() const { return {}; }
  // Handles one event; the payloads returned are chained into the daemon's own chain.
  virtual ProcessResult process(const CausalEvent& event) = 0;
  // The daemon's state, nothing for a stateless daemon, or why the state could not be taken.
  virtual SnapshotResult snapshot() { return std::nullopt; }
  virtual bool reserved_flag() const { return false; }
  // Replaces the state with earlier snapshot output.
  virtual std::expected<void, DaemonError> restore(ByteView state) = 0;
  virtual DaemonHealth health() const { return {}; }
  virtual float saturation() const { return 0.0f; }
  virtual void on_control(const DaemonControl&) {}
};

// Registered and Unregistered come from the registry itself (a daemon started or stopped);
// the other kinds only from code that watches a daemon and tells the observer directly.
struct DaemonLifecycleEvent {
  enum class Kind : std::uint8_t { Registered, Unregistered, Crashed, HealthChanged, SaturationChanged };
  Kind kind = Kind::Registered;
  std::uint64_t origin_hash = 0;
  std::chrono::steady_clock::time_point at{};
  std::string name;
  std::string error;         // Crashed
  DaemonHealth health;       // HealthChanged
  float saturation = 0.0f;   // SaturationChanged
};

// Told synchronously, from the thread that changed the registry; must be thread-safe.
class DaemonLifecycleObserver {
 public:
  virtual ~DaemonLifecycleObserver() = default;
  virtual void observe(const DaemonLifecycleEvent& event) = 0;
};

}  // namespace vyx::compute::daemon
