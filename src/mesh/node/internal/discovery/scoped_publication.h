// The change publication of the node's org-scoped discovery state: a watch of its revision
// that the exact-expiry timer and the routing supervisor subscribe to, and the lock that
// orders publications after the state's own changes.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "core/rt/watch.h"

namespace vyx::mesh::node::discovery {

class ScopedMutationPublication {
 public:
  ScopedMutationPublication();

  // Publishes `after` when it differs from `before` and wakes the subscribers; equal
  // revisions do nothing. True when something was published.
  bool publish_if_changed(std::uint64_t before, std::uint64_t after);
  rt::WatchReceiver<std::uint64_t> subscribe() const { return tx_.subscribe(); }
  std::uint64_t revision() const { return tx_.borrow(); }
  // Held by a caller that reads the state's revision before and after a change and then
  // publishes, so that publications keep the order of the changes.
  std::mutex& lock() noexcept { return mutex_; }

 private:
  std::mutex mutex_;
  rt::WatchSender<std::uint64_t> tx_;
};

// What the exact-expiry timer (liveness/expiry_timer.h) sweeps: the scoped discovery state's
// next expiry (Unix seconds; nothing while none is registered) and its sweep, which returns the
// revisions before and after. Filled in by organisation trust; a node without it only follows
// revisions.
struct ScopedExpirySource {
  std::function<std::optional<std::uint64_t>()> next_expiry_unix_secs;
  std::function<std::pair<std::uint64_t, std::uint64_t>(std::uint64_t now_unix_secs)> sweep_expired;
};

}  // namespace vyx::mesh::node::discovery
