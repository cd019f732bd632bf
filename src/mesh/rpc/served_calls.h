// The calls a node serves, ended by the node that made them. When the failure detector
// declares a caller failed, or a new process of its identity connects, no CANCEL of that
// caller will come: every serving state machine ends the caller's calls in flight as its
// CANCEL would have (the token fires, the request stream ends, the response window closes),
// so a handler reading its request stream or sending to a caller gone learns it instead of
// waiting for ever.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

namespace vyx::mesh::rpc {

// Ends one state machine's calls from `node`; false once that state machine and its last
// call have gone (the entry is then dropped).
using CallerGone = std::function<bool(std::uint64_t node)>;

class ServedCalls {
 public:
  void add(CallerGone ender) {
    std::lock_guard lock(mu_);
    enders_.push_back(std::move(ender));
  }
  // Runs under the lock: an ender only cancels tokens and drops table entries, and waits for
  // nothing.
  void end_calls_of(std::uint64_t node) {
    std::lock_guard lock(mu_);
    std::erase_if(enders_, [&](const CallerGone& end) { return !end(node); });
  }
  std::size_t size() const {
    std::lock_guard lock(mu_);
    return enders_.size();
  }

 private:
  mutable std::mutex mu_;
  std::vector<CallerGone> enders_;
};

}  // namespace vyx::mesh::rpc
