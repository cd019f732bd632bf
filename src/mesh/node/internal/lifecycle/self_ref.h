// The node's weak reference to itself, set once by start_arc: the loops that run only once the
// node runs as a whole (re-announcement, announce-on-change, a deferred announcement) hold this
// slot, never the node, and upgrade it for one cycle at a time.
#pragma once

#include <memory>
#include <mutex>

#include "core/rt/notify.h"

namespace vyx::mesh::node {
class MeshNode;
}

namespace vyx::mesh::node::lifecycle {

class SelfRef {
 public:
  enum class State { kUnset, kGone, kAlive };
  struct Upgrade {
    State state = State::kUnset;
    std::shared_ptr<MeshNode> node;  // kAlive only
  };

  // The first offer is kept, and wakes a loop waiting in offered(); later ones are dropped.
  void offer(std::weak_ptr<MeshNode> self) {
    {
      std::lock_guard lock(mutex_);
      if (set_) return;
      self_ = std::move(self);
      set_ = true;
    }
    offered_.notify_one();
  }
  // Completes once the slot is set (at once when it was set before the wait began, as the
  // notification keeps a permit); for the one loop that waits for the node to run as a whole.
  rt::awaitable<void> offered() { return offered_.notified(); }
  Upgrade upgrade() const {
    std::lock_guard lock(mutex_);
    if (!set_) return {};
    auto node = self_.lock();
    if (!node) return {State::kGone, nullptr};
    return {State::kAlive, std::move(node)};
  }
  bool is_set() const {
    std::lock_guard lock(mutex_);
    return set_;
  }

 private:
  mutable std::mutex mutex_;
  std::weak_ptr<MeshNode> self_;  // guarded by mutex_
  bool set_ = false;              // guarded by mutex_
  rt::Notify offered_;
};

}  // namespace vyx::mesh::node::lifecycle
