/*
 * Keeps a fold's change count in a watch channel, so that advance raises the number and wakes the
 * receivers handed out by subscribe.
 */
#include "mesh/fold/change_counter.h"

#include "mesh/fold/change_watch.h"

namespace vyx::mesh::fold {

struct ChangeCounter::Impl {
  rt::WatchSender<std::uint64_t> sender = rt::watch<std::uint64_t>(0).first;
};

ChangeCounter::ChangeCounter() : impl_(std::make_unique<Impl>()) {}
// Defined here because unique_ptr needs the complete Impl to destroy it.
ChangeCounter::~ChangeCounter() = default;

void ChangeCounter::advance() const {
  impl_->sender.send_modify([](std::uint64_t& v) { ++v; });
}

std::uint64_t ChangeCounter::value() const { return impl_->sender.borrow(); }

rt::WatchReceiver<std::uint64_t> subscribe(const ChangeCounter& counter) {
  return counter.impl().sender.subscribe();
}

}  // namespace vyx::mesh::fold
