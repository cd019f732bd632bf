/*
 * Implements the runtime's waits on time with Asio steady timers. Sleeps and ticks wait in the
 * calling coroutine and first deliver a stop that is still queued, so a timer already due cannot
 * hide it. A deadline starts the operation through a Race and interrupts it from a timer on the
 * race's strand.
 */
#include "core/rt/time.h"

#include "core/rt/race.h"

#include <boost/asio/defer.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace vyx::rt {
namespace asio = boost::asio;

namespace detail {
namespace {

// A deadline that interrupts the inner operation; the timer lives on the race's strand.
class DeadlineRace final : public Race {
 public:
  explicit DeadlineRace(const asio::any_io_executor& ex) : Race(ex), timer(strand) {}
  asio::steady_timer timer;

 private:
  // The pending wait's handler holds the race, so without the cancel the race would live on until
  // the deadline.
  void on_finished() override { timer.cancel(); }
};

}  // namespace

awaitable<void> sleep_for(Clock::duration d) {
  if (stop_may_be_undelivered()) co_await deliver_stop_here();
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::use_awaitable);
}

awaitable<bool> run_with_deadline(Clock::duration d, awaitable<void> inner) {
  auto race = std::make_shared<DeadlineRace>(co_await asio::this_coro::executor);
  race->start(std::move(inner));
  // Armed on the strand, behind the start of the inner operation, so that the timer is only
  // ever touched there.
  asio::defer(race->strand, [race, d] {
    // The inner operation may already be over, and a timer armed after on_finished would not be
    // cancelled.
    if (race->finished_on_strand()) return;
    race->timer.expires_after(d);
    race->timer.async_wait([race](boost::system::error_code ec) {
      if (!ec) race->interrupt();
    });
  });
  co_return co_await race->finish();
}

}  // namespace detail

awaitable<void> sleep_until(std::chrono::steady_clock::time_point deadline) {
  if (detail::stop_may_be_undelivered()) co_await detail::deliver_stop_here();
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

// The lower bound also keeps the division by the period in tick() away from zero.
Interval::Interval(detail::Clock::duration period, MissedTick missed, int)
    : impl_(std::make_unique<Impl>(Impl{std::max<detail::Clock::duration>(period, std::chrono::milliseconds(1)),
                                        missed, std::nullopt})) {}

Interval::Interval(Interval&&) noexcept = default;
Interval& Interval::operator=(Interval&&) noexcept = default;
Interval::~Interval() = default;

std::chrono::steady_clock::duration Interval::period() const noexcept { return impl_->period; }

// Setting started keeps a first tick() after this from replacing the schedule with the current
// time.
void Interval::reset() {
  impl_->next = detail::saturating_add(detail::Clock::now(), impl_->period);
  impl_->started = true;
}

awaitable<std::chrono::steady_clock::time_point> Interval::tick() {
  if (detail::stop_may_be_undelivered()) co_await detail::deliver_stop_here();
  Impl& im = *impl_;
  if (!im.timer) im.timer.emplace(co_await asio::this_coro::executor);
  if (!im.started) {
    im.next = detail::Clock::now();
    im.started = true;
  }
  // Even a tick that is already due goes through the timer, so a loop always yields.
  im.timer->expires_at(im.next);
  // A cancelled wait throws here, before next advances, so the same tick stays due for a later
  // call.
  co_await im.timer->async_wait(asio::use_awaitable);

  const auto scheduled = im.next;
  const auto now = detail::Clock::now();
  switch (im.missed) {
    case MissedTick::Burst:
      im.next = detail::saturating_add(scheduled, im.period);
      break;
    case MissedTick::Delay:
      // With a 10 ms period, a tick due at 100 and run at 108 is followed by 110; run at 125, by
      // 135.
      im.next = detail::saturating_add(now - scheduled >= im.period ? now : scheduled, im.period);
      break;
    case MissedTick::Skip: {
      const auto late = now - scheduled;
      // With a 10 ms period, a tick due at 100 and run at 125 gives behind = 2 and next = 130,
      // dropping 110 and 120.
      const auto behind = late / im.period;  // whole periods missed
      im.next = detail::saturating_add(detail::saturating_add(scheduled, im.period * behind), im.period);
      break;
    }
  }
  co_return scheduled;
}

}  // namespace vyx::rt
