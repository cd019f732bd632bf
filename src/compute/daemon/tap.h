// What watches the deliveries to one hosted daemon (host.h attaches it).
#pragma once

#include <cstdint>
#include <expected>

#include "compute/daemon/causal.h"
#include "compute/daemon/error.h"

namespace vyx::compute::daemon {

// Watches the deliveries to one host while attached to it, under the host's lock, so it sees
// them in the order the daemon does and nothing slips between its check and its record. `admit`
// runs before the daemon: an error refuses the delivery (the daemon does not see it), `Detach`
// lets the event through and takes the tap off. `delivered` follows every delivery the daemon
// processed. A tap must not call back into the host or its registry.
class DeliveryTap {
 public:
  enum class Admit : std::uint8_t { Pass, Detach };
  virtual ~DeliveryTap() = default;
  virtual std::expected<Admit, DaemonError> admit(const CausalEvent& event) = 0;
  virtual void delivered(const CausalEvent& event) = 0;
};

}  // namespace vyx::compute::daemon
