#include "mesh/node/internal/connect/upgrade.h"

#include <limits>
#include <optional>
#include <vector>

#include "core/rt/time.h"
#include "mesh/node/internal/connect/routed_connect.h"
#include "mesh/node/internal/connect/connect_uses.h"
#include "mesh/node/internal/intake/dispatch.h"
#include "mesh/node/internal/intake/peers.h"

namespace vyx::mesh::node::connect {

namespace {

using Clock = std::chrono::steady_clock;

template <class F>
void with_entry(UpgradeCache& cache, std::uint64_t peer, F&& f) {
  cache.write(peer, [&](auto& m) {
    auto [it, fresh] = m.try_emplace(peer, UpgradeCacheEntry{Clock::now(), 0, false, false});
    f(it->second);
  });
}

bool due(const UpgradeCacheEntry& e, Clock::time_point now) { return !e.done && !e.in_flight && e.next_attempt_at <= now; }

// Whether addr_to_node names the peer itself at its path address.
bool is_direct(const TraversalHandles& h, std::uint64_t peer, const transport::SocketAddress& path) {
  auto at = h.node_at(path);
  return at && *at == peer;
}

// An attempt still running when the node stops is cut short at its current wait.
rt::awaitable<void> cut_at_stop(rt::StopSignal stop, rt::awaitable<void> attempt) {
  (void)co_await stop.until_stopped(std::move(attempt));
}

rt::awaitable<void> upgrade_attempt(std::shared_ptr<const ConnectUses> uses, UpgradeAttemptGuard guard, std::uint64_t peer) {
  (void)guard;
  const ConnectUses& u = *uses;
  const TraversalHandles h = traversal_handles(u);
  TraversalState& t = *h.traversal;
  UpgradeCache& cache = *t.upgrade_cache();
  struct Seen {
    transport::SocketAddress path;
    Key32 static_key{};
    std::uint64_t session_id = 0;
    bool busy = false;
  };
  auto seen = h.peers->read(peer, [](const intake::PeerInfo* p) -> std::optional<Seen> {
    if (!p || !p->session) return std::nullopt;
    return Seen{p->address, p->static_key, p->session->session_id(), intake::session_carries_data(*p->session)};
  });
  if (!seen) co_return;
  if (is_direct(h, peer, seen->path)) {
    upgrade_record_done(cache, peer);
    co_return;
  }
  if (seen->busy) {
    t.stats().upgrades_deferred_busy.fetch_add(1);
    upgrade_record_defer(cache, peer, kBusyDefer);
    co_return;
  }
  const std::uint64_t seed = h.local_node_id;
  switch (upgrade_decision(t.own_class(), h.peer_nat_class(peer))) {
    case UpgradeDecision::kShortDefer:
      upgrade_record_defer(cache, peer, minus_jitter(kShortDefer, kShortDeferJitter, jitter_fraction(peer, seed, std::nullopt)));
      co_return;
    case UpgradeDecision::kLongDefer:
      upgrade_record_defer(cache, peer, minus_jitter(kLongDefer, kLongDeferJitter, jitter_fraction(peer, seed, std::nullopt)));
      co_return;
    case UpgradeDecision::kAttempt:
      break;
  }
  auto reflex = h.announced_reflex(peer);
  if (!reflex) {
    upgrade_record_failure(cache, seed, peer);
    co_return;
  }
  if (*reflex == seen->path) {
    upgrade_record_done(cache, peer);
    co_return;
  }
  t.stats().upgrades_attempted.fetch_add(1);
  const transport::SocketAddress target = *reflex;
  auto keys = co_await with_handshake_retries(u.config.handshake_max_attempts, [&] {
    return try_connect_via_once(u, target, seen->static_key, peer);
  });
  if (!keys) {
    upgrade_record_failure(cache, seed, peer);
    co_return;
  }
  const auto outcome = u.intake.installer()->install_peer_transition(
      peer, intake::PathSpec{intake::PeerPath::kDirect, target}, *keys, seen->session_id, intake::Claim::kProved);
  if (outcome.installed) {
    t.stats().upgrades_succeeded.fetch_add(1);
    upgrade_record_done(cache, peer);
    // The peer staged the direct session beside the relayed one it holds: this proves it there.
    co_await u.push_announcement(peer, true);
  } else {
    upgrade_record_failure(cache, seed, peer);
  }
}

}  // namespace

void upgrade_record_done(UpgradeCache& cache, std::uint64_t peer) {
  with_entry(cache, peer, [](UpgradeCacheEntry& e) { e.done = true; });
}

void upgrade_record_defer(UpgradeCache& cache, std::uint64_t peer, std::chrono::nanoseconds delay) {
  with_entry(cache, peer, [&](UpgradeCacheEntry& e) { e.next_attempt_at = Clock::now() + delay; });
}

void upgrade_record_failure(UpgradeCache& cache, std::uint64_t seed, std::uint64_t peer) {
  with_entry(cache, peer, [&](UpgradeCacheEntry& e) {
    if (e.failures != std::numeric_limits<std::uint32_t>::max()) ++e.failures;
    e.next_attempt_at = Clock::now() + failure_backoff(peer, seed, e.failures);
  });
}

UpgradeAttemptGuard::~UpgradeAttemptGuard() {
  if (!cache_) return;
  cache_->write(peer_, [&](auto& m) {
    auto it = m.find(peer_);
    if (it != m.end()) it->second.in_flight = false;
  });
}

rt::awaitable<void> direct_upgrade_loop(std::weak_ptr<const ConnectUses> uses, rt::StopSignal stop) {
  std::optional<rt::WatchReceiver<std::uint64_t>> installs;
  {
    auto u = uses.lock();
    if (!u || !u->config.auto_direct_upgrade) co_return;
    installs.emplace(u->peers.watch_installs());
  }
  rt::Interval tick(kDirectUpgradePeriod);
  (void)co_await tick.tick();
  while (!stop.stop_requested()) {
    auto next = tick.tick();
    const auto ticked = co_await stop.until_stopped(std::move(next));
    if (!ticked) break;
    // Installations from here on wake the wait below, also those the pass itself races with.
    (void)installs->borrow_and_update();
    bool relayed_left = false;
    if (auto u = uses.lock()) {
      relayed_left = try_direct_upgrades(u);
    } else {
      break;
    }
    if (relayed_left) continue;
    // Every peer this node could move to a direct path is on one: only a peer session
    // installed from now on can change that, so the loop sleeps until then.
    auto changed = co_await stop.until_stopped(installs->changed());
    if (!changed || !*changed) break;
    tick.reset();
  }
}

bool try_direct_upgrades(const std::shared_ptr<const ConnectUses>& uses) {
  const TraversalHandles h = traversal_handles(*uses);
  TraversalState& t = *h.traversal;
  t.count_upgrade_pass();
  const auto now = std::chrono::steady_clock::now();
  std::vector<std::pair<std::uint64_t, transport::SocketAddress>> peers;
  h.peers->for_each_shard([&](const auto& m) {
    for (const auto& [id, info] : m) {
      // Without the peer's static key (this node answered the handshake) no handshake can be
      // made towards it: the pair stays on its relay.
      if (id > h.local_node_id && info.static_key != Key32{}) peers.emplace_back(id, info.address);
    }
  });
  std::vector<std::uint64_t> candidates;
  bool relayed_left = false;
  for (const auto& [id, path] : peers) {
    if (is_direct(h, id, path)) continue;
    relayed_left = true;
    if (t.upgrade_cache()->read(id, [&](const UpgradeCacheEntry* e) { return !e || due(*e, now); })) candidates.push_back(id);
  }
  for (std::uint64_t id : candidates) {
    bool claimed = false;
    with_entry(*t.upgrade_cache(), id, [&](UpgradeCacheEntry& e) {
      if (!due(e, std::chrono::steady_clock::now())) return;
      e.in_flight = true;
      claimed = true;
    });
    if (claimed) {
      h.tasks.spawn(cut_at_stop(h.tasks.signal(), upgrade_attempt(uses, UpgradeAttemptGuard(t.upgrade_cache(), id), id)));
    }
  }
  return relayed_left;
}

}  // namespace vyx::mesh::node::connect
