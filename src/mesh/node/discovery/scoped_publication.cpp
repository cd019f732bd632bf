#include "mesh/node/discovery/scoped_publication.h"

#include "core/clock.h"
#include "core/rt/time.h"

namespace vyx::mesh::node::discovery {

namespace {

rt::WatchSender<std::uint64_t> make_sender() {
  auto [tx, rx] = rt::watch<std::uint64_t>(0);
  return std::move(tx);
}

// Completes when the revision moves (true) or its sender is gone (false).
rt::awaitable<bool> next_revision(rt::WatchReceiver<std::uint64_t>& revisions) {
  co_return (co_await revisions.changed()).has_value();
}

}  // namespace

ScopedMutationPublication::ScopedMutationPublication() : tx_(make_sender()) {}

bool ScopedMutationPublication::publish_if_changed(std::uint64_t before, std::uint64_t after) {
  if (before == after) return false;
  tx_.send(after);
  return true;
}

rt::awaitable<void> exact_expiry_timer(std::shared_ptr<ScopedMutationPublication> publication,
                                       rt::WatchReceiver<std::uint64_t> revisions,
                                       std::shared_ptr<const ScopedExpirySource> source, rt::StopSignal stop) {
  for (;;) {
    if (stop.stop_requested()) co_return;
    std::optional<std::uint64_t> due;
    if (source && source->next_expiry_unix_secs) due = source->next_expiry_unix_secs();
    if (!due) {
      auto moved = co_await stop.until_stopped(next_revision(revisions));
      if (!moved || !*moved) co_return;
      continue;
    }
    const std::uint64_t now = core::current_timestamp() / 1'000'000'000;
    if (*due > now) {
      auto wait = rt::timeout(std::chrono::seconds(*due - now), next_revision(revisions));
      auto r = co_await stop.until_stopped(std::move(wait));
      if (!r) co_return;
      if (r->has_value()) {
        if (!**r) co_return;  // the publication is gone
        continue;             // a new revision: look at the expiries again
      }
    }
    const auto revisions_seen = source->sweep_expired(core::current_timestamp() / 1'000'000'000);
    std::lock_guard lock(publication->lock());
    publication->publish_if_changed(revisions_seen.first, revisions_seen.second);
  }
}

}  // namespace vyx::mesh::node::discovery
