/*
 * Runs the node's periodic liveness work. heartbeat_loop owns the timing and hands each wake to
 * heartbeat_tick, after dropping and redialling direct peers if the node was away too long. The
 * tick sends from a snapshot of the peers, ages out what nobody refreshed, and lets the detector
 * give its verdicts before failed peers go through evict_if_silent to evict_session. Eviction is
 * the step that removes entries from the shared peer tables, and it takes the session-routing
 * mutex before the peer's transition stripe.
 */
#include "mesh/node/internal/liveness/heartbeat.h"

#include <limits>

#include "core/clock.h"
#include "mesh/node/internal/announce/inbound.h"
#include "mesh/node/internal/liveness/pingwave.h"
#include "mesh/rpc/pending.h"

namespace vyx::mesh::node::liveness {

namespace {

using Clock = std::chrono::steady_clock;

// Zero and negative durations become 0: cast to unsigned, a count of -1 would be the largest
// 64-bit value, a limit that no idle time could exceed.
std::uint64_t saturating_ns(Duration d) {
  if (d <= Duration::zero()) return 0;
  return static_cast<std::uint64_t>(d.count());
}

// The cutoff is `now - age` on the steady clock, whose epoch may be recent: 60 s after the epoch
// an age of 90 s has no valid cutoff, so nothing expires yet.
void expire_proximity(fold::ProximityGraph& graph, Duration age) {
  if (age == kForever) return;
  const auto now = Clock::now();
  // An instant the clock cannot represent skips the step.
  if (now.time_since_epoch() < age) return;
  (void)graph.expire_stale_nodes(now - age);
}

void expire_ack_range_answers(AckRangeCache& cache) {
  const auto now = Clock::now();
  cache.for_each_shard_mut([&](AckRangeCache::Map& m) {
    boost::unordered::erase_if(m, [&](const auto& kv) {
      const auto at = kv.second.second;
      // An entry stamped after `now` was read, possible while earlier shards are walked, counts as
      // fresh and stays. The bound is inclusive: an answer exactly 40 s old goes.
      return now >= at && now - at >= kAckRangeEntryLife;
    });
  });
}

// The peer map is only read here; the streams belong to the session behind each entry's pointer,
// so the entries themselves do not change.
void evict_idle_streams(const HeartbeatInputs& in) {
  in.tables.peers()->for_each_shard([&](const intake::PeerTables::PeerMap::Map& m) {
    for (const auto& [id, peer] : m) {
      if (peer.session) {
        peer.session->evict_idle_streams(in.settings.stream_idle_timeout,
                                         static_cast<std::size_t>(in.settings.stream_cap));
      }
    }
  });
}

}  // namespace

HeartbeatSettings HeartbeatSettings::from(const MeshNodeConfig& config) {
  HeartbeatSettings s;
  // A zero interval would spin: like the node's other periods it counts as 1 s; kForever sends
  // no heartbeats.
  s.interval = loop_period(config.heartbeat_interval);
  // With a session time-out of 30 s, routes go stale after 90 s and a silent failed peer can be
  // evicted after 900 s. Saturation keeps a kForever time-out at kForever, which the later checks
  // test by equality.
  s.stale_route_age = saturating_mul(config.session_timeout, 3);
  s.eviction_age = saturating_mul(config.session_timeout, 30);
  s.stream_idle_timeout = config.stream_idle_timeout;
  s.stream_cap = config.session_stream_limit;
  s.sensing_enabled = config.sensing_enabled;
  return s;
}

// The session id and its idle age come from one table read, and the decision is made after it.
// evict_session gets that id and removes the entry only while it still matches, so a peer that
// reconnects in between keeps its new entry.
bool evict_if_silent(const HeartbeatInputs& in, std::uint64_t node_id) {
  struct Seen {
    std::uint64_t session_id = 0;
    bool old_enough = false;
  };
  // Without an eviction age the limit is the largest value. The comparison below is strict, so
  // even a peer without a session, whose age is that same value, is not old enough.
  const std::uint64_t limit = in.settings.eviction_age == kForever ? std::numeric_limits<std::uint64_t>::max()
                                                                    : saturating_ns(in.settings.eviction_age);
  const auto seen = in.tables.peers()->read(node_id, [&](const intake::PeerInfo* p) -> std::optional<Seen> {
    if (!p) return std::nullopt;
    // A peer without a session has no activity to wait for.
    const std::uint64_t age = p->session ? p->session->idle_ns() : std::numeric_limits<std::uint64_t>::max();
    return Seen{p->session ? p->session->session_id() : 0, age > limit};
  });
  if (!seen) return false;
  // The session's activity counts this node's own sends too, and a server whose callers keep
  // coming and calling sends to the sessions it holds, the dead callers' among them: those
  // stayed for as long as callers kept coming. What the detector last heard from the peer,
  // declared failed here, bounds it as well.
  const bool unheard = in.settings.eviction_age != kForever && [&] {
    // An empty answer does not count as silence, which leaves the decision to the session's idle
    // time alone.
    const auto silent = in.detector->silent_for(node_id);
    return silent && *silent > in.settings.eviction_age;
  }();
  if (!seen->old_enough && !unheard) return false;
  return evict_session(in, node_id, seen->session_id);
}

bool evict_session(const HeartbeatInputs& in, std::uint64_t node_id, std::uint64_t session_id) {
  bool removed = false;
  std::optional<std::uint64_t> generation;
  {
    // Taken before the stripe and held past it, because republish below has to run under this
    // mutex after the tables have changed.
    std::lock_guard routing(*in.session_routing.mutex);
    {
      std::lock_guard stripe(in.tables.transition_stripe(node_id));
      std::optional<intake::PeerInfo> gone;
      in.tables.peers()->write(node_id, [&](intake::PeerTables::PeerMap::Map& m) {
        auto it = m.find(node_id);
        // A missing session counts as id 0, so a caller passing 0 removes the peer only while it
        // still has none. A session that appeared since makes the ids differ and the entry stays.
        const std::uint64_t current = it != m.end() && it->second.session ? it->second.session->session_id() : 0;
        if (it == m.end() || current != session_id) return;
        gone = std::move(it->second);
        m.erase(it);
      });
      if (gone) {
        removed = true;
        const auto addr = gone->address;
        if (gone->path == intake::PeerPath::kDirect) {
          in.tables.addr_to_node()->write(addr, [&](auto& m) {
            // Here and in the two indexes below, an entry is erased only while it still holds this
            // peer's value: another peer may have taken over the same key, and its entry must
            // survive.
            auto it = m.find(addr);
            if (it != m.end() && it->second == node_id) m.erase(it);
          });
        }
        in.tables.peer_addr_index()->write(node_id, [&](auto& m) {
          auto it = m.find(node_id);
          if (it != m.end() && it->second == addr) m.erase(it);
        });
        if (gone->session) {
          const std::uint64_t sid = gone->session->session_id();
          in.tables.session_to_node()->write(sid, [&](auto& m) {
            auto it = m.find(sid);
            if (it != m.end() && it->second == node_id) m.erase(it);
          });
        }
        in.ack_range_cache->erase(node_id);
        in.subnet_challenges->forget_peer(node_id);
        in.subnet_contexts->remove(node_id);
      }
    }
    // An empty generation, from a missing hook or exhausted generations, makes the call below
    // invalidate all org routing instead of the part built on older sessions.
    if (removed && in.session_routing.republish) generation = in.session_routing.republish();
  }
  if (removed) invalidate_org_routing(in.org_routing, generation);
  (void)in.detector->remove_node(node_id, session_id == 0 ? std::nullopt : std::optional(session_id));
  if (in.holds) in.holds->forget(node_id);
  if (in.rpc_pending) (void)in.rpc_pending->take_withdrawn(node_id);
  in.withdrawal_gate->forget_sender(node_id);
  return removed;
}

std::size_t refresh_announced_routes(transport::RoutingTable& table,
                                     const std::vector<std::pair<std::uint64_t, transport::SocketAddress>>& peers,
                                     std::uint16_t announcement_metric, const std::function<bool(std::uint64_t)>& announced) {
  if (!announced) return 0;
  std::size_t refreshed = 0;
  for (const auto& [hop, address] : peers) {
    for (const std::uint64_t dest : table.destinations_through(hop, address)) {
      const auto seen = table.observe(dest);
      if (!seen) continue;
      const auto& a = seen->authenticated;
      // Refreshing means adding the same route again, so each part that is written must already
      // match. A route with another metric or through another hop is left to age by itself.
      if (!a.present || a.learned_from != hop || a.next_hop != address || a.metric != announcement_metric) continue;
      if (!announced(dest)) continue;
      (void)table.add_authenticated_route_with_metric(dest, address, hop, announcement_metric);
      ++refreshed;
    }
  }
  return refreshed;
}

rt::awaitable<void> heartbeat_tick(const HeartbeatInputs& in) {
  // The pingwave is built once and its bytes go to each recipient, whereas each heartbeat comes
  // from the recipient's own session. Send results are dropped, so a failed send does not end the
  // round.
  const auto pingwave = next_pingwave_bytes(*in.graph);
  const auto recipients = snapshot_recipients(*in.tables.peers());
  for (const auto& r : recipients) {
    const auto heartbeat = r.session->build_heartbeat();
    auto beat = in.socket.send_to(heartbeat, r.addr);
    (void)co_await std::move(beat);
    auto wave = in.socket.send_to(pingwave, r.addr);
    (void)co_await std::move(wave);
  }
  // The refresh comes before the expiry, so a route whose destination is still announced gets a
  // new age before ages are checked.
  if (in.settings.stale_route_age != kForever) {
    std::vector<std::pair<std::uint64_t, transport::SocketAddress>> hops;
    hops.reserve(recipients.size());
    for (const auto& r : recipients) hops.emplace_back(r.node_id, r.addr);
    (void)refresh_announced_routes(*in.routing_table, hops, announce::kLearnedRouteMetric, in.announced);
    (void)in.routing_table->expire_stale_routes(in.settings.stale_route_age);
  }
  expire_proximity(*in.graph, in.settings.stale_route_age);
  if (in.settings.sensing_enabled && in.sensing_upkeep) in.sensing_upkeep();
  expire_ack_range_answers(*in.ack_range_cache);
  evict_idle_streams(in);
  // Checked before the list of failed nodes is read, so a peer failed in this tick is already
  // considered, though it goes only if it is past the eviction age too.
  in.detector->check_timeouts();
  for (const std::uint64_t id : in.detector->failed_nodes()) (void)evict_if_silent(in, id);
  if (in.cycles) in.cycles->fetch_add(1, std::memory_order_relaxed);
}

// Returns copies, so the caller can evict, which writes to this same map, once the walk is over.
std::vector<Redial> peers_to_redial(const intake::PeerTables& tables) {
  std::vector<Redial> out;
  tables.peers()->for_each_shard([&](const intake::PeerTables::PeerMap::Map& m) {
    for (const auto& [id, peer] : m) {
      if (peer.path != intake::PeerPath::kDirect || !peer.session || peer.superseded) continue;
      const auto key = peer.process_key();
      // A peer without a known key is left out and therefore keeps its session: evicted, it could
      // not be dialled back.
      if (!key) continue;
      out.push_back({id, peer.session->session_id(), peer.address, *key});
    }
  });
  return out;
}

// `previous` is the last wake, so one planned interval is subtracted first. With an interval of 5
// s and an eviction age of 900 s, a wake 904 s after the last is 899 s late and no absence; one
// after 906 s is.
bool away_past_eviction(const HeartbeatSettings& settings, Clock::time_point previous, Clock::time_point now) {
  if (settings.eviction_age == kForever || now <= previous) return false;
  const auto since = now - previous;
  return since > settings.interval && since - settings.interval > settings.eviction_age;
}

// Takes the inputs by value, because the coroutine runs on after its caller's arguments are gone.
// A stop during the sleep ends the loop without another tick.
rt::awaitable<void> heartbeat_loop(HeartbeatInputs in, rt::StopSignal stop) {
  auto previous = Clock::now();
  while (!stop.stop_requested()) {
    if (in.presence) in.presence->going_to_sleep(Clock::now());
    const bool slept = co_await stop.sleep(in.settings.interval);
    if (!slept) break;
    const auto now = Clock::now();
    if (in.presence) in.presence->woke(now);
    const bool away = away_past_eviction(in.settings, previous, now);
    previous = now;
    if (away && in.redial) {
      // Dropped here first, as the peers dropped this node: a connect finds the session in place
      // live (this node's own sends keep it so) and would make no new one.
      for (const auto& r : peers_to_redial(in.tables)) {
        (void)evict_session(in, r.node_id, r.session_id);
        in.redial(r.node_id, r.address, r.key);
      }
    }
    co_await heartbeat_tick(in);
  }
}

}  // namespace vyx::mesh::node::liveness
