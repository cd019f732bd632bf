/*
 * Publishes changes of a revision number over a watch channel and runs the timer that sweeps
 * entries out when they expire. The timer sleeps until the earliest expiry or a new revision,
 * whichever comes first, and reads the expiry afresh after each wake-up. It ends on a stop request
 * or when the publication's sender is gone.
 */
#include "mesh/node/discovery/scoped_publication.h"

#include "core/clock.h"
#include "core/rt/time.h"

namespace vyx::mesh::node::discovery {

namespace {

rt::WatchSender<std::uint64_t> make_sender() {
  auto [tx, rx] = rt::watch<std::uint64_t>(0);
  // A structured binding is not moved implicitly on return, so the move is spelled out.
  return std::move(tx);
}

// Completes when the revision moves (true) or its sender is gone (false).
rt::awaitable<bool> next_revision(rt::WatchReceiver<std::uint64_t>& revisions) {
  co_return (co_await revisions.changed()).has_value();
}

std::uint64_t unix_secs_now() { return core::current_timestamp() / 1'000'000'000; }

void sweep_and_publish(ScopedMutationPublication& publication, const ScopedExpirySource& source) {
  const auto revisions_seen = source.sweep_expired(unix_secs_now());
  std::lock_guard lock(publication.lock());
  publication.publish_if_changed(revisions_seen.first, revisions_seen.second);
}

}  // namespace

ScopedMutationPublication::ScopedMutationPublication() : tx_(make_sender()) {}

// Equal revisions mean nothing changed, so receivers are not woken: 7 and 7 sends nothing, 7 and 8
// sends 8.
bool ScopedMutationPublication::publish_if_changed(std::uint64_t before, std::uint64_t after) {
  if (before == after) return false;
  tx_.send(after);
  return true;
}

rt::awaitable<void> exact_expiry_timer(std::shared_ptr<ScopedMutationPublication> publication,
                                       rt::WatchReceiver<std::uint64_t> revisions,
                                       std::shared_ptr<const ScopedExpirySource> source, rt::StopSignal stop) {
  while (!stop.stop_requested()) {
    std::optional<std::uint64_t> due;
    if (source && source->next_expiry_unix_secs) due = source->next_expiry_unix_secs();
    // With no expiry to sleep for, only a new revision or a stop ends this wait.
    if (!due) {
      auto next = next_revision(revisions);
      const auto moved = co_await stop.until_stopped(std::move(next));
      if (!moved || !*moved) break;
      continue;
    }
    const std::uint64_t now = unix_secs_now();
    // An expiry already reached skips the wait and is swept at once; 105 at time 100 waits 5
    // seconds. The test also keeps the unsigned subtraction from wrapping.
    if (*due > now) {
      auto next = rt::timeout(std::chrono::seconds(*due - now), next_revision(revisions));
      const auto r = co_await stop.until_stopped(std::move(next));
      if (!r) break;
      // No value here means the timeout ran out, so control falls through to the sweep.
      if (r->has_value()) {
        if (!**r) break;  // the publication is gone
        continue;         // a new revision: look at the expiries again
      }
    }
    sweep_and_publish(*publication, *source);
  }
}

}  // namespace vyx::mesh::node::discovery
