#include "core/rt/race.h"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/defer.hpp>

namespace vyx::rt::detail {
namespace asio = boost::asio;

Race::Race(const asio::any_io_executor& ex) : strand(asio::make_strand(ex)) {}

void Race::emit_on_strand() {
  asio::defer(strand, [self = shared_from_this()] {
    if (!self->finished_on_strand_) self->signal_.emit(asio::cancellation_type::terminal);
  });
}

void Race::interrupt() {
  {
    std::lock_guard lock(mutex);
    if (finished_ || interrupted_) return;
    interrupted_ = true;
  }
  emit_on_strand();
}

// The caller was cancelled: pass it on and keep the caller parked until the inner operation
// has finished.
bool Race::cancel(Waiter&) noexcept {
  emit_on_strand();
  return false;
}

void Race::start(asio::awaitable<void> inner) {
  auto self = shared_from_this();
  auto done = [self](std::exception_ptr) {
    self->finished_on_strand_ = true;
    self->on_finished();
    {
      std::lock_guard lock(self->mutex);
      self->finished_ = true;
      self->waiters_.wake_all();
    }
    // The race owns Asio's spawn-side cancellation handler; release it on a later turn of the
    // strand, after the inner coroutine is gone.
    asio::defer(self->strand, [self] {});
  };
  asio::co_spawn(strand, std::move(inner), asio::bind_cancellation_slot(signal_.slot(), std::move(done)));
}

asio::awaitable<bool> Race::finish() {
  Waiter w;
  auto link = [&] {
    std::lock_guard lock(mutex);
    if (finished_) return false;
    waiters_.push_back(w);
    return true;
  };
  co_await park(*this, w, link);
  std::lock_guard lock(mutex);
  co_return interrupted_;
}

}  // namespace vyx::rt::detail
