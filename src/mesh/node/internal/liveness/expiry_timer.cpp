#include "mesh/node/internal/liveness/expiry_timer.h"

#include "core/rt/time.h"

namespace vyx::mesh::node::liveness {

UnixTime UnixTime::now() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  if (since.count() <= 0) return {};
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
  return {static_cast<std::uint64_t>(ns / 1'000'000'000), static_cast<std::uint32_t>(ns % 1'000'000'000)};
}

Duration delay_until_second(std::uint64_t deadline, UnixTime now) noexcept {
  if (deadline <= now.secs) return Duration::zero();
  const std::uint64_t whole = deadline - now.secs;
  // Seconds beyond what a duration holds cannot come before the node is gone.
  constexpr std::uint64_t kMaxSecs = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(kForever).count());
  if (whole > kMaxSecs) return kForever;
  return std::chrono::seconds(whole) - std::chrono::nanoseconds(now.nanos);
}

void sweep_and_publish(discovery::ScopedMutationPublication& publication, const discovery::ScopedExpirySource& source,
                       std::uint64_t now_secs) {
  std::lock_guard lock(publication.lock());
  const auto [before, after] = source.sweep_expired(now_secs);
  (void)publication.publish_if_changed(before, after);
}

namespace {

// Completes when the revision moves (true) or its sender is gone (false).
rt::awaitable<bool> next_revision(rt::WatchReceiver<std::uint64_t>& revisions) {
  co_return (co_await revisions.changed()).has_value();
}

}  // namespace

rt::awaitable<void> exact_expiry_timer(std::shared_ptr<discovery::ScopedMutationPublication> publication,
                                       rt::WatchReceiver<std::uint64_t> revisions,
                                       std::shared_ptr<const discovery::ScopedExpirySource> source,
                                       rt::StopSignal stop) {
  while (!stop.stop_requested()) {
    // What this task published itself must not wake it again.
    (void)revisions.borrow_and_update();
    std::optional<std::uint64_t> due;
    if (source && source->next_expiry_unix_secs) due = source->next_expiry_unix_secs();
    const UnixTime now = UnixTime::now();
    if (!due) {
      auto next = next_revision(revisions);
      const auto moved = co_await stop.until_stopped(std::move(next));
      if (!moved || !*moved) break;
      continue;
    }
    const Duration delay = delay_until_second(*due, now);
    if (delay == Duration::zero()) {
      sweep_and_publish(*publication, *source, now.secs);
      continue;
    }
    auto next = rt::timeout(delay, next_revision(revisions));
    const auto woke = co_await stop.until_stopped(std::move(next));
    if (!woke) break;
    // The publication gone means the node is; a change or the deadline: look again.
    if (woke->has_value() && !**woke) break;
  }
}

}  // namespace vyx::mesh::node::liveness
