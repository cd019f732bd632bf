#pragma once

#include <cstdint>
#include <memory>

namespace vyx::mesh::fold {

// A fold's change counter: starts at 0 and only moves forward, one step per change. Watchers
// (change_watch.h) see the latest value and are woken on every advance; they compare values
// instead of counting wake-ups. Kept behind a pointer so that this header stays free of the
// runtime's headers.
class ChangeCounter {
 public:
  ChangeCounter();
  ~ChangeCounter();
  ChangeCounter(const ChangeCounter&) = delete;
  ChangeCounter& operator=(const ChangeCounter&) = delete;

  void advance() const;
  std::uint64_t value() const;

  struct Impl;
  const Impl& impl() const noexcept { return *impl_; }

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace vyx::mesh::fold
