#include "storage/rezaz/replication/runtime.h"

#include <algorithm>
#include <cstring>
#include <variant>

#include "core/random.h"
#include "core/rt/time.h"

namespace vyx::rezaz::replication {

namespace {

using R = ReplicationRole;

bool is_control(const QueuedInbound& m) {
  return m.message && (std::holds_alternative<wire::ReplicationHeartbeat>(m.message->message) ||
                       std::holds_alternative<wire::SyncRequest>(m.message->message));
}

// The runtime task: the data queue first, then the timer, then the control queue; a tick and a
// message never overlap, and missed ticks fire back to back.
rt::awaitable<void> run(std::shared_ptr<RuntimeContext> ctx, rt::Receiver<QueuedInbound> control_rx,
                        rt::Receiver<QueuedInbound> data_rx, rt::Receiver<char> doorbell, rt::StopSignal stop) {
  const auto period = std::chrono::milliseconds(ctx->in.heartbeat_ms);
  auto next_tick = Clock::now();
  if (!ctx->in.peers.empty()) {
    (void)co_await ctx->coordinator->transition_to(R::Follower, TransitionReason::Start);
  }
  for (;;) {
    if (stop.stop_requested()) co_return;
    if (ctx->in.node_stop && ctx->in.node_stop->stop_requested()) {
      ctx->coordinator->end_with_node();
      co_return;
    }
    auto data = data_rx.try_recv();
    if (data) {
      if (!data->message) break;
      co_await on_inbound(*ctx, std::move(*data->message));
      continue;
    }
    if (data.error() == rt::Error::Closed) break;
    const auto now = Clock::now();
    if (now >= next_tick) {
      next_tick += period;
      co_await tick(*ctx);
      continue;
    }
    auto control = control_rx.try_recv();
    if (control) {
      if (!control->message) break;
      co_await on_inbound(*ctx, std::move(*control->message));
      continue;
    }
    if (control.error() == rt::Error::Closed) break;
    // One wait with its own timer: a ring of the doorbell (a message was queued), the next
    // tick, or the handle gone (the doorbell closes).
    auto rang = co_await doorbell.recv_until(next_tick);
    if (rang && !*rang) co_return;
  }
  (void)co_await ctx->coordinator->transition_to(R::Idle, TransitionReason::Shutdown);
}

// Rings the runtime task's doorbell when the node shuts down, so that it ends at once.
rt::awaitable<void> ring_at_node_stop(rt::StopSignal node_stop, rt::StopSignal own, rt::Sender<char> doorbell) {
  auto stopped = co_await own.until_stopped(node_stop.stopped());
  if (stopped) (void)doorbell.try_send(0);
}

// A request whose id cannot be drawn is skipped until the next tick.
std::optional<std::uint64_t> random_request_id() {
  std::uint64_t id = 0;
  if (!core::fill_random(std::span<std::uint8_t>(reinterpret_cast<std::uint8_t*>(&id), sizeof id))) return std::nullopt;
  return id;
}

}  // namespace

bool RuntimeContext::is_peer(NodeId n) const {
  return std::find(in.peers.begin(), in.peers.end(), n) != in.peers.end();
}

void RuntimeContext::trust_log() {
  verified = true;
  check = {};
  in.file.set_read_limit(kNoReadLimit);
}

void RuntimeContext::doubt(Instant now) {
  held.clear();
  doubted = now;
}

// Claims are kept for two liveness windows: a follower's last-heard one is a window old at
// most, plus the time the rival's claim took to come.
void RuntimeContext::note_claim(Instant now, std::uint64_t next_seq, Clock::duration window) {
  while (!claims.empty() && now - claims.front().first > 2 * window) claims.pop_front();
  claims.emplace_back(now, next_seq);
}

bool RuntimeContext::rival_may_have_won(NodeId rival, std::uint64_t claimed, Instant now) {
  const auto window = state.tracker->with([](HeartbeatTracker& t) { return t.liveness_window(); });
  while (!claims.empty() && now - claims.front().first > 2 * window) claims.pop_front();
  if (claims.empty()) return true;
  const std::uint64_t lowest = claims.front().second;  // a leader's claims only grow
  return claimed > lowest || (claimed == lowest && rival < in.local_id);
}

void RuntimeContext::note_sent(NodeId to, const wire::SyncResponse& r, Instant now) {
  if (r.events.empty()) return;
  const auto window = state.tracker->with([](HeartbeatTracker& t) { return t.liveness_window(); });
  if (doubted && now - *doubted < window) return;
  auto& h = held[to];
  h.sent = std::max(h.sent, r.events.back().hash + 1);
}

void RuntimeContext::note_report(NodeId from, std::uint64_t next_seq) {
  auto& h = held[from];
  if (next_seq == 0 && h.last > 0) h.sent = 0;
  h.last = next_seq;
  h.reported = std::min(next_seq, h.sent);
}

void RuntimeContext::distrust_log(std::uint64_t from) {
  verified = false;
  check = {};
  in.file.set_read_limit(from);
}

bool RuntimeContext::answer_arriving(NodeId leader) const {
  const auto age = dispatcher->pieces_progress_age(leader);
  return age && *age < kCatchupLost;
}

bool RuntimeContext::live(const Ahead::Pending& p, Instant now, bool arriving) {
  return arriving || now - p.sent < kCatchupLost;
}

void RuntimeContext::note_tick(Instant now) {
  const auto period = std::chrono::milliseconds(in.heartbeat_ms);
  if (last_tick && now - *last_tick >= 2 * period) {
    deaf = Deaf{*last_tick, now, now - *last_tick - period};
    const auto window = state.tracker->with([](HeartbeatTracker& t) { return t.liveness_window(); });
    if (now - *last_tick > window && coordinator->role() == R::Leader) {
      doubt(now);
      step_down = true;
      in.file.set_local_appends(false);
    }
  }
  last_tick = now;
}

void RuntimeContext::note_heard(Instant now) {
  if (last_tick && now - *last_tick >= 2 * std::chrono::milliseconds(in.heartbeat_ms)) note_tick(now);
}

Clock::duration RuntimeContext::silence(Instant heard, Instant now, Clock::duration window) const {
  if (now <= heard) return Clock::duration::zero();
  const Clock::duration gap = now - heard;
  if (!deaf || heard >= deaf->ended || deaf->began - heard >= window) return gap;
  return gap - std::min(gap, deaf->length);
}

void RuntimeContext::note_probe(std::uint64_t request_id) {
  // A probe is asked again at every tick until answered; an answer to any of the latest counts.
  constexpr std::size_t kKept = 8;
  if (check.asked.size() >= kKept) check.asked.erase(check.asked.begin());
  check.asked.push_back(request_id);
}

std::optional<std::uint64_t> quorum_next_seq(RuntimeContext& ctx, Instant now) {
  std::vector<NodeId> nodes = ctx.in.peers;
  std::sort(nodes.begin(), nodes.end());
  nodes.erase(std::unique(nodes.begin(), nodes.end()), nodes.end());
  const std::size_t quorum = nodes.size() / 2 + 1;
  const bool counted = std::binary_search(nodes.begin(), nodes.end(), ctx.in.local_id);
  const std::size_t needed = quorum - (counted ? 1 : 0);
  const std::uint64_t local = ctx.in.local_next_seq();
  if (needed == 0) return local;
  std::vector<std::uint64_t> held;
  ctx.state.tracker->with([&](HeartbeatTracker& t) {
    for (NodeId p : nodes) {
      if (p == ctx.in.local_id) continue;
      auto it = t.peers.find(p);
      const bool follows = it != t.peers.end() && it->second.role == static_cast<std::uint8_t>(R::Follower);
      if (!follows || !t.is_live(p, now)) continue;
      auto known = ctx.held.find(p);
      held.push_back(known == ctx.held.end() ? 0 : known->second.reported);
    }
  });
  if (held.size() < needed) return std::nullopt;
  std::nth_element(held.begin(), held.begin() + static_cast<std::ptrdiff_t>(needed - 1), held.end(), std::greater<>());
  return std::min(held[needed - 1], local);
}

rt::awaitable<std::optional<std::uint64_t>> RuntimeContext::send_request(NodeId to, std::uint64_t since, Instant now) {
  if (state.backoff->with([&](CatchupBackoff& b) { return b.blocked(to, now); })) co_return std::nullopt;
  auto id = random_request_id();
  if (!id) co_return std::nullopt;
  state.outstanding->with([&](OutstandingRequests& o) { o.insert(to, *id, now); });
  (void)co_await dispatcher->send_sync_request(
      to, wire::SyncRequest{in.channel_id, since, kRequestMaxBytes, *id, static_cast<std::uint8_t>(in.catchup_class)});
  co_return id;
}

rt::awaitable<void> tick(RuntimeContext& ctx) {
  const Instant now = Clock::now();
  ctx.note_tick(now);
  if (ctx.step_down) {
    ctx.step_down = false;
    if (ctx.coordinator->role() == R::Leader) {
      auto out = co_await ctx.coordinator->transition_to(R::Follower, TransitionReason::LeaderSuperseded);
      // What this node appended as leader may not be what the leader now holds at those seqs.
      if (out.applied()) ctx.distrust_log(ctx.led_from);
      co_return;
    }
  }
  ctx.state.backoff->with([&](CatchupBackoff& b) { b.sweep(now); });
  const std::uint64_t local = ctx.in.local_next_seq();
  const R role = ctx.coordinator->role();
  auto& coord = *ctx.coordinator;

  // The replicated-through position: on a leader, what a quorum holds by the reports of its
  // live followers (a channel whose only peer is this node counts its own log); elsewhere the
  // local log once it is known to be the leader's.
  if (role == R::Leader) {
    if (auto held = quorum_next_seq(ctx, now)) coord.raise_high_water(*held);
    // A leader settled for one liveness window takes local appends: a rival elected at about
    // the same moment has been heard by then (its heartbeats come every interval) and one of
    // the two has stepped down. It takes them for one liveness window past this tick: its
    // followers time it out as long after its last heartbeats, so a leader whose ticks stop
    // (its process stopped) refuses the appends that reach it as it runs again, before it has
    // heard whether another node took the lead meanwhile.
    const auto window = ctx.state.tracker->with([](HeartbeatTracker& t) { return t.liveness_window(); });
    if (auto since = coord.leader_since(); since && now - *since >= window) {
      ctx.in.file.allow_local_appends_until(window < Instant::max() - now ? now + window : Instant::max());
    }
  } else if (ctx.verified) {
    coord.raise_high_water(local);
  }

  const std::uint64_t sent_at_ms = ctx.in.now_ms();
  struct Work {
    NodeId to;
    bool request;
    std::uint64_t since;
    wire::ReplicationHeartbeat hb;
    bool probe = false;  // of the log's check
  };
  std::vector<Work> work;
  std::optional<TransitionReason> decision;
  // The pieces of an answer arriving from the believed leader's node are word from it as much as
  // a heartbeat: a follower that lost the leader's last heartbeats on a lossy path while such an
  // answer comes does not drop it (and have it shipped again) for an election. Asked outside the
  // tracker's mutex.
  const auto believed = ctx.state.tracker->with([](HeartbeatTracker& t) { return t.leader_belief; });
  const bool leader_answering = role == R::Follower && believed && ctx.answer_arriving(*believed);
  ctx.state.tracker->with([&](HeartbeatTracker& t) {
    const R r = coord.role();
    if (r == R::Leader || r == R::Follower) {
      // A follower that has not checked its log against its leader's claims nothing yet.
      const std::uint64_t claimed = (r == R::Follower && !ctx.verified) ? 0 : local;
      if (r == R::Leader) ctx.note_claim(now, claimed, t.liveness_window());
      std::vector<NodeId> taken;
      for (NodeId p : ctx.in.peers) {
        if (p == ctx.in.local_id || std::find(taken.begin(), taken.end(), p) != taken.end()) continue;
        taken.push_back(p);
        work.push_back({p, false, 0, wire::ReplicationHeartbeat{ctx.in.channel_id, claimed, static_cast<std::uint8_t>(r), sent_at_ms}});
      }
    }
    if (r == R::Follower) {
      if (t.leader_belief) {
        ctx.no_leader_since.reset();
        const NodeId b = *t.leader_belief;
        auto it = t.peers.find(b);
        const bool answering = leader_answering && believed == b;
        if (it == t.peers.end() ||
            (!answering && ctx.silence(it->second.last_seen, now, t.liveness_window()) >= t.liveness_window())) {
          decision = TransitionReason::LeaderTimeout;
        } else if (b != ctx.in.local_id) {
          if (ctx.verified && (it->second.next_seq < local || (ctx.agreed_with != b && local > 0))) {
            // Most often a heartbeat older than the last batch, or a new leader after the old
            // one went, holding the same events; the check tells.
            ctx.verified = false;
            ctx.check = {};
          }
          if (!ctx.verified && local == 0) ctx.trust_log();
          if (ctx.verified) ctx.agreed_with = b;
          if (!ctx.verified) {
            auto& c = ctx.check;
            if (!c.started || c.leader != b) {
              // The first probe asks for the last event held here: the leader's copy must be
              // the same.
              c = {.leader = b, .started = true, .probe = local - 1, .differs = local};
            }
            work.push_back({b, true, c.probe, {}, true});
          } else if (it->second.next_seq > local) {
            work.push_back({b, true, local, {}});
          }
        }
      } else if (!ctx.no_leader_since) {
        ctx.no_leader_since = now;
      } else if (ctx.silence(*ctx.no_leader_since, now, t.liveness_window()) >= t.liveness_window()) {
        decision = TransitionReason::LeaderTimeout;
      }
    }
    // A follower that has just found it must check its log claims nothing already in this
    // tick's heartbeats.
    if (r == R::Follower && !ctx.verified) {
      for (auto& w : work) {
        if (!w.request) w.hb.next_seq = 0;
      }
    }
    if (r == R::Leader) {
      std::optional<Clock::duration> worst;
      for (NodeId p : ctx.in.peers) {
        if (p == ctx.in.local_id) continue;
        if (auto lag = t.peer_lag(p, now)) worst = std::max(worst.value_or(Clock::duration::zero()), *lag);
      }
      if (worst) coord.metrics()->leader_lag_us.store(lag_us(std::chrono::nanoseconds(*worst).count()), std::memory_order_relaxed);
    } else if (r == R::Follower && t.leader_belief) {
      if (auto lag = t.peer_lag(*t.leader_belief, now)) {
        coord.metrics()->replica_lag_us.store(lag_us(std::chrono::nanoseconds(*lag).count()), std::memory_order_relaxed);
      }
    }
  });
  for (auto& w : work) {
    if (w.request && !w.probe) {
      // The log's end is asked for again only once no request for it is live: an answer that
      // takes longer than one tick to arrive is not asked for anew.
      auto& a = ctx.ahead;
      if (a.leader != w.to) a.reset(w.to);
      const bool arriving = ctx.answer_arriving(w.to);
      if (std::any_of(a.pending.begin(), a.pending.end(),
                      [&](const auto& kv) { return kv.second.since == w.since && RuntimeContext::live(kv.second, now, arriving); })) {
        continue;
      }
      if (auto id = co_await ctx.send_request(w.to, w.since, now)) a.pending[*id] = {w.since, now};
    } else if (w.request) {
      auto id = co_await ctx.send_request(w.to, w.since, now);
      if (id) ctx.note_probe(*id);
    } else {
      (void)co_await ctx.dispatcher->send_heartbeat(w.to, w.hb);
    }
  }
  if (decision) {
    auto out = co_await coord.transition_to(R::Candidate, *decision);
    if (out.applied() && out.transition.to == R::Candidate) {
      ctx.no_leader_since.reset();
      co_await elect(ctx, now);
    }
  }
}

rt::awaitable<void> elect(RuntimeContext& ctx, Instant now) {
  struct Candidate {
    Clock::duration rtt;
    NodeId id;
  };
  std::vector<Candidate> candidates;
  ctx.state.tracker->with([&](HeartbeatTracker& t) {
    for (NodeId p : ctx.in.peers) {
      if (p == ctx.in.local_id) {
        candidates.push_back({Clock::duration::zero(), p});
      } else if (t.is_live(p, now)) {
        candidates.push_back({ctx.in.rtt_of(p).value_or(Clock::duration::max()), p});
      }
    }
  });
  if (candidates.empty()) co_return;
  std::sort(candidates.begin(), candidates.end(),
            [](const Candidate& a, const Candidate& b) { return a.rtt != b.rtt ? a.rtt < b.rtt : a.id < b.id; });
  if (candidates.front().id == ctx.in.local_id) {
    co_await win(ctx);
  } else {
    (void)co_await ctx.coordinator->transition_to(R::Follower, TransitionReason::ElectionLost);
    clear_leader_belief_and_tokens(*ctx.state.tracker, *ctx.state.outstanding);
  }
}

rt::awaitable<void> win(RuntimeContext& ctx) {
  // The leader's log is the channel's: a check still open has nothing left to compare with.
  const std::uint64_t from = ctx.verified ? ctx.in.local_next_seq() : 0;
  auto won = co_await ctx.coordinator->transition_to(R::Leader, TransitionReason::ElectionWon);
  if (won.applied()) {
    ctx.claims.clear();
    ctx.agreed_with = ctx.in.local_id;
    ctx.led_from = from;
    ctx.held.clear();  // what the followers hold counts from what this term sends them
    ctx.trust_log();
  }
  clear_leader_belief_and_tokens(*ctx.state.tracker, *ctx.state.outstanding);
}

// ---- the handle and the router

ReplicationRuntimeHandle::ReplicationRuntimeHandle(rt::Handle runtime, RuntimeInputs inputs,
                                                   std::shared_ptr<ReplicationCoordinator> coordinator,
                                                   std::shared_ptr<wire::ReplicationDispatcher> dispatcher,
                                                   RuntimeState state)
    : control_tx_(rt::channel<QueuedInbound>(1).first),
      data_tx_(rt::channel<QueuedInbound>(1).first),
      doorbell_(rt::channel<char>(1).first),
      coordinator_(coordinator),
      group_(std::move(runtime)) {
  auto [ctx_tx, ctx_rx] = rt::channel<QueuedInbound>(kControlQueueCapacity);
  auto [bell_tx, bell_rx] = rt::channel<char>(1);
  doorbell_ = std::move(bell_tx);
  auto [dat_tx, dat_rx] = rt::channel<QueuedInbound>(kDataQueueCapacity);
  control_tx_ = std::move(ctx_tx);
  data_tx_ = std::move(dat_tx);
  auto ctx = std::make_shared<RuntimeContext>(std::move(inputs));
  ctx->coordinator = std::move(coordinator);
  ctx->dispatcher = std::move(dispatcher);
  ctx->state = std::move(state);
  ctx->group = group_.ref();
  // Each entry must fit one catch-up answer: a larger one would stop every follower before it.
  ctx->in.file.set_entry_limit(wire::kMaxEntryPayload);
  // A log that already holds events is checked against the leader's before it counts (without
  // peers there is nothing to check it against).
  if (!ctx->in.peers.empty()) {
    ctx->in.file.set_local_appends(false);
    if (ctx->in.local_next_seq() > 0) ctx->distrust_log();
  }
  if (ctx->in.node_stop) group_.spawn(ring_at_node_stop(*ctx->in.node_stop, group_.signal(), doorbell_));
  group_.spawn(run(std::move(ctx), std::move(ctx_rx), std::move(dat_rx), std::move(bell_rx), group_.signal()));
}

ReplicationRuntimeHandle::~ReplicationRuntimeHandle() {
  group_.stop();
  doorbell_.close();
}

std::expected<void, QueuedInbound> ReplicationRuntimeHandle::try_dispatch(QueuedInbound message) {
  const auto& tx = is_control(message) ? control_tx_ : data_tx_;
  auto r = tx.try_send(std::move(message));
  if (!r) return std::unexpected(std::move(r.error().value));
  (void)doorbell_.try_send(0);  // a ring already pending is enough
  return {};
}

std::size_t ChannelIdHash::operator()(const ChannelId& id) const noexcept {
  std::size_t h;
  std::memcpy(&h, id.bytes.data(), sizeof h);
  return h;
}

std::expected<void, wire::Inbound> RezazReplicationRouter::try_route(const ChannelId& channel, wire::Inbound message) {
  auto handle = map_.find_locked(channel);
  if (!handle.value) return std::unexpected(std::move(message));
  auto r = (*handle.value)->try_dispatch(QueuedInbound{std::move(message)});
  if (!r) return std::unexpected(std::move(*r.error().message));
  return {};
}

void RezazReplicationRouter::register_handle(const ChannelId& channel, std::shared_ptr<ReplicationRuntimeHandle> handle) {
  auto replaced = map_.write(channel, [&](auto& m) {
    std::shared_ptr<ReplicationRuntimeHandle> old;
    auto [it, fresh] = m.try_emplace(channel, handle);
    if (!fresh) {
      old = std::move(it->second);
      it->second = std::move(handle);
    }
    return old;
  });
  if (replaced) (void)replaced->try_dispatch(QueuedInbound{std::nullopt});
}

std::shared_ptr<ReplicationRuntimeHandle> RezazReplicationRouter::find(const ChannelId& channel) const {
  return map_.read(channel, [](const std::shared_ptr<ReplicationRuntimeHandle>* h) {
    return h ? *h : std::shared_ptr<ReplicationRuntimeHandle>();
  });
}

}  // namespace vyx::rezaz::replication
