/*
 * A wait takes a stored permit or parks, and a signal for one waiter wakes the first parked or
 * leaves the permit. One mutex guards both, so no signal falls between them. The scopes at the end
 * save a setting and put it back, so nested ones must end innermost first.
 */
#include "core/rt/notify.h"

#include "core/rt/wait.h"

#include <utility>

namespace vyx::rt {
namespace detail {

class NotifyState final : public WaitOwner {
 public:
  WaitList waiters;
  bool permit = false;
};

}  // namespace detail

Notify::Notify() : st_(std::make_shared<detail::NotifyState>()) {}
Notify::~Notify() = default;

void Notify::notify_one() {
  std::lock_guard lock(st_->mutex);
  if (detail::Waiter* w = st_->waiters.pop_front()) {
    detail::wake(*w);
  } else {
    // Permits do not add up: three calls with nobody waiting let one later wait through.
    st_->permit = true;
  }
}

void Notify::notify_waiters() {
  std::lock_guard lock(st_->mutex);
  st_->waiters.wake_all();
}

namespace {

awaitable<void> wait_notified(std::shared_ptr<detail::NotifyState> st) {
  // Comes before the permit is looked at, so a stopped task does not use one up.
  if (detail::stop_may_be_undelivered()) co_await detail::deliver_stop_here();
  detail::Waiter w;
  auto attempt = [&](bool link) {
    std::lock_guard lock(st->mutex);
    if (st->permit) {
      st->permit = false;
      return false;
    }
    if (link) st->waiters.push_back(w);
    return true;
  };
  if (!attempt(false)) co_return;
  // Looks at the permit again while linking, since notify_one may have stored one after the first
  // look.
  auto link = [&] { return attempt(true); };
  co_await detail::park(*st, w, link);
}

}  // namespace

GatheredWakes::GatheredWakes() : previous_(detail::tl_gathered_wakes) { detail::tl_gathered_wakes = &wakes_; }

GatheredWakes::~GatheredWakes() {
  // Ended first, so wakes raised while these run are not gathered into the dying list.
  end();
  run(wakes_);
}

void GatheredWakes::end() noexcept {
  if (!gathering_) return;
  detail::tl_gathered_wakes = previous_;
  gathering_ = false;
}

GatheredWakes::Wakes GatheredWakes::take() {
  end();
  return std::exchange(wakes_, {});
}

void GatheredWakes::run(Wakes& wakes) {
  Wakes taken = std::exchange(wakes, {});
  for (auto& w : taken) w();
}

WakesInBursts::WakesInBursts() noexcept : previous_(std::exchange(detail::tl_wakes_in_bursts, true)) {}

WakesInBursts::~WakesInBursts() { detail::tl_wakes_in_bursts = previous_; }

// The state is held by the wait itself, so a Notify destroyed while tasks wait on it leaves
// them parked until they are cancelled instead of dangling.
awaitable<void> Notify::notified() { return wait_notified(st_); }

}  // namespace vyx::rt
