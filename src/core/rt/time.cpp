#include "core/rt/time.h"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace vyx::rt {
namespace asio = boost::asio;

namespace detail {
namespace {

// The race between an inner operation and a deadline. Everything that touches the timer or
// the inner operation's cancellation signal runs on `strand`.
class DeadlineRace final : public WaitOwner, public std::enable_shared_from_this<DeadlineRace> {
 public:
  explicit DeadlineRace(const asio::any_io_executor& ex) : strand(asio::make_strand(ex)), timer(strand) {}

  // The caller was cancelled: pass it on and keep the caller parked until the inner operation
  // has finished, since it may refer to the caller's frame.
  bool cancel(Waiter&) noexcept override {
    asio::dispatch(strand, [self = shared_from_this()] {
      self->signal.emit(asio::cancellation_type::terminal);
      self->timer.cancel();
    });
    return false;
  }

  void on_expired() {
    {
      std::lock_guard lock(mutex);
      if (inner_done) return;
      expired = true;
    }
    signal.emit(asio::cancellation_type::terminal);
  }

  void on_inner_done() {
    {
      std::lock_guard lock(mutex);
      inner_done = true;
      waiters.wake_all();
    }
    timer.cancel();
  }

  asio::strand<asio::any_io_executor> strand;
  asio::steady_timer timer;
  asio::cancellation_signal signal;
  WaitList waiters;
  bool inner_done = false;
  bool expired = false;
};

}  // namespace

awaitable<void> sleep_for(Clock::duration d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::use_awaitable);
}

awaitable<bool> run_with_deadline(Clock::duration d, awaitable<void> inner) {
  auto race = std::make_shared<DeadlineRace>(co_await asio::this_coro::executor);
  auto done = [race](std::exception_ptr) {
    race->on_inner_done();
    // The race owns Asio's spawn-side cancellation handler; release it on a later turn of the
    // strand, after the inner coroutine is gone.
    asio::post(race->strand, [race] {});
  };
  asio::co_spawn(race->strand, std::move(inner), asio::bind_cancellation_slot(race->signal.slot(), std::move(done)));
  race->timer.expires_after(d);
  race->timer.async_wait([race](boost::system::error_code ec) {
    if (!ec) race->on_expired();
  });

  Waiter w;
  auto link = [&] {
    std::lock_guard lock(race->mutex);
    if (race->inner_done) return false;
    race->waiters.push_back(w);
    return true;
  };
  co_await park(*race, w, link);
  bool expired = false;
  {
    std::lock_guard lock(race->mutex);
    expired = race->expired;
  }
  co_return expired;
}

}  // namespace detail

awaitable<void> sleep_until(std::chrono::steady_clock::time_point deadline) {
  asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
  co_await timer.async_wait(asio::use_awaitable);
}

struct Interval::Impl {
  detail::Clock::duration period;
  MissedTick missed;
  std::optional<asio::steady_timer> timer;
  detail::Clock::time_point next{};
  bool started = false;
};

Interval::Interval(detail::Clock::duration period, MissedTick missed, int)
    : impl_(std::make_unique<Impl>(Impl{std::max<detail::Clock::duration>(period, std::chrono::milliseconds(1)),
                                        missed, std::nullopt})) {}

Interval::Interval(Interval&&) noexcept = default;
Interval& Interval::operator=(Interval&&) noexcept = default;
Interval::~Interval() = default;

std::chrono::steady_clock::duration Interval::period() const noexcept { return impl_->period; }

void Interval::reset() {
  impl_->next = detail::Clock::now() + impl_->period;
  impl_->started = true;
}

awaitable<std::chrono::steady_clock::time_point> Interval::tick() {
  Impl& im = *impl_;
  if (!im.timer) im.timer.emplace(co_await asio::this_coro::executor);
  if (!im.started) {
    im.next = detail::Clock::now();
    im.started = true;
  }
  // Even a tick that is already due goes through the timer, so a loop always yields.
  im.timer->expires_at(im.next);
  co_await im.timer->async_wait(asio::use_awaitable);

  const auto scheduled = im.next;
  const auto now = detail::Clock::now();
  switch (im.missed) {
    case MissedTick::Burst:
      im.next = scheduled + im.period;
      break;
    case MissedTick::Delay:
      im.next = (now - scheduled >= im.period ? now : scheduled) + im.period;
      break;
    case MissedTick::Skip: {
      const auto late = now - scheduled;
      im.next = scheduled + im.period * (late / im.period + 1);
      break;
    }
  }
  co_return scheduled;
}

}  // namespace vyx::rt
