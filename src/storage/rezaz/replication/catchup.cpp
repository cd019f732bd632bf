#include "storage/rezaz/replication/runtime.h"

#include <fmt/format.h>

#include <algorithm>
#include <variant>

namespace vyx::rezaz::replication {

namespace {

using R = ReplicationRole;
constexpr std::uint64_t kEventHead = 12;
constexpr std::uint64_t kAccountedHead = 47;
constexpr std::uint64_t kResponseHead = 63;
constexpr std::uint8_t kNotLeader = 1, kRangeUnavailable = 2, kBudgetExhausted = 3, kChannelMismatch = 4;

std::uint64_t event_size(std::size_t payload) { return kEventHead + payload; }

// Whether a response of `accounted` bytes (the accounted head) travels in pieces: the wire head is
// 16 bytes longer than the accounted one.
bool goes_in_pieces(std::uint64_t accounted, std::uint64_t max_message) {
  return accounted + (kResponseHead - kAccountedHead) > max_message;
}

wire::SyncNack nack_for(const ChannelId& channel, const wire::SyncRequest& req, std::uint8_t reason,
                        std::uint64_t leader_first, std::string message) {
  return wire::SyncNack{channel, req.since_seq, reason, leader_first, req.request_id, std::move(message)};
}

// The withdraw reason of a role, for the Withdraw policy.
TransitionReason withdraw_reason(R role) {
  switch (role) {
    case R::Leader: return TransitionReason::LeaderWithdraw;
    case R::Follower: return TransitionReason::FollowerWithdraw;
    case R::Candidate: return TransitionReason::CandidateWithdraw;
    case R::Idle: return TransitionReason::Shutdown;
  }
  return TransitionReason::Shutdown;
}

std::optional<std::uint64_t> advertised_next_seq(RuntimeContext& ctx, NodeId from) {
  return ctx.state.tracker->with([&](HeartbeatTracker& t) -> std::optional<std::uint64_t> {
    auto it = t.peers.find(from);
    if (it == t.peers.end()) return std::nullopt;
    return it->second.next_seq;
  });
}

rt::awaitable<std::expected<std::uint64_t, ApplyError>> apply_async(RuntimeContext& ctx, wire::SyncResponse copy) {
  // An in-memory file has no disk work to keep off the runtime's threads.
  if (!ctx.in.file.is_persistent()) co_return apply_sync_response(ctx.in.file, copy, ctx.in.channel_id);
  auto job = ctx.group->spawn_blocking([file = ctx.in.file, r = std::move(copy), id = ctx.in.channel_id] {
    return apply_sync_response(file, r, id);
  });
  auto out = co_await job.result();
  if (!out) {
    co_return std::unexpected(ApplyError{ApplyError::Kind::Failed, 0, 0,
                                         fmt::format("apply_sync_response_async: spawn_blocking panicked: {}",
                                                     out.error().message())});
  }
  co_return std::move(*out);
}

// A leader raises its replicated-through position as soon as a follower's report makes a
// quorum hold more.
void raise_from_follower(RuntimeContext& ctx, Instant now) {
  if (auto held = quorum_next_seq(ctx, now)) ctx.coordinator->raise_high_water(*held);
}

rt::awaitable<void> on_heartbeat(RuntimeContext& ctx, NodeId from, const wire::ReplicationHeartbeat& hb) {
  if (hb.channel_id != ctx.in.channel_id) co_return;
  const Instant now = Clock::now();
  ctx.note_heard(now);
  ctx.state.tracker->with([&](HeartbeatTracker& t) { t.record_heartbeat(from, hb.role, hb.next_seq, now); });
  const R role = ctx.coordinator->role();
  if (hb.role == static_cast<std::uint8_t>(R::Follower)) ctx.note_report(from, hb.next_seq);
  if (role == R::Leader && hb.role == static_cast<std::uint8_t>(R::Follower)) raise_from_follower(ctx, now);
  if (hb.role == static_cast<std::uint8_t>(R::Leader) && role == R::Leader && from != ctx.in.local_id) {
    const std::uint64_t local = ctx.in.local_next_seq();
    // A leader that could not listen for longer than the liveness window yields whatever it
    // holds (RuntimeContext::step_down).
    if (!ctx.step_down && (local > hb.next_seq || (local == hb.next_seq && ctx.in.local_id < from))) {
      // A follower that compared the claim with an older heartbeat of this leader's (one from
      // before the appends it has made since) may have turned to the rival. Before it settles a
      // leader appends nothing, so its followers compare a claim as it does.
      if (ctx.in.file.local_appends_allowed() && ctx.rival_may_have_won(from, hb.next_seq, now)) {
        ctx.doubt(now);
      }
      co_return;
    }
    ctx.step_down = false;
    auto out = co_await ctx.coordinator->transition_to(R::Follower, TransitionReason::LeaderSuperseded);
    // What this node appended as leader may not be what the winner holds at those seqs.
    if (out.applied()) ctx.distrust_log(ctx.led_from);
  }
}

// How long an answer in pieces that left counts as on its way while the stream still waits for
// credit: long enough for several MiB over a slow path, short enough that an answer its
// requester dropped is sent again soon (the stream's last grant may be lost on the way).
constexpr auto kSendingHeld = std::chrono::seconds(5);

// Whether an answer in pieces to `to` that carries `since` is still being sent.
bool answer_on_way(RuntimeContext& ctx, NodeId to, std::uint64_t since, Instant now) {
  const bool in_flight = ctx.dispatcher->pieces_in_flight_to(to);
  return ctx.sending->with([&](std::vector<RuntimeContext::Sending>& v) {
    std::erase_if(v, [&](const RuntimeContext::Sending& s) {
      return s.done && (now - s.since_when >= kSendingHeld || (s.to == to && !in_flight));
    });
    return std::any_of(v.begin(), v.end(), [&](const RuntimeContext::Sending& s) {
      return s.to == to && s.since <= since && since < s.end;
    });
  });
}

// Sends an answer in pieces beside the runtime's task, which goes on with its heartbeats and
// other answers while this one waits for the stream's room.
rt::awaitable<void> send_in_pieces(std::shared_ptr<wire::ReplicationDispatcher> disp,
                                   std::shared_ptr<Guarded<BandwidthBudget>> budget,
                                   std::shared_ptr<Guarded<std::vector<RuntimeContext::Sending>>> sending, NodeId to,
                                   wire::SyncResponse r, std::uint64_t size) {
  const std::uint64_t since = r.start_seq;
  const std::uint64_t request_id = r.request_id;
  auto sent = co_await disp->send_sync_response(to, std::move(r));
  if (!sent) budget->with([&](BandwidthBudget& b) { b.refund(size); });
  sending->with([&](std::vector<RuntimeContext::Sending>& v) {
    for (auto& s : v) {
      if (s.to == to && s.since == since && s.request_id == request_id) {
        s.done = true;
        s.since_when = Clock::now();
      }
    }
    // A failed send leaves the range to the next request.
    if (!sent) std::erase_if(v, [&](const RuntimeContext::Sending& s) { return s.to == to && s.request_id == request_id; });
  });
}

rt::awaitable<void> on_request(RuntimeContext& ctx, NodeId from, const wire::SyncRequest& req) {
  if (req.channel_id != ctx.in.channel_id) co_return;
  auto& disp = *ctx.dispatcher;
  if (ctx.coordinator->role() != R::Leader) {
    (void)co_await disp.send_sync_nack(from, nack_for(ctx.in.channel_id, req, kNotLeader, 0, {}));
    co_return;
  }
  // The answer this follower asked for before is still arriving: it is not sent twice.
  if (answer_on_way(ctx, from, req.since_seq, Clock::now())) co_return;
  auto served =
      handle_sync_request(ctx.in.file, req, ctx.in.channel_id, disp.max_message_size(), disp.max_message_size_to(from));
  if (!served) {
    auto& r = served.error();
    (void)co_await disp.send_sync_nack(from, nack_for(ctx.in.channel_id, req, r.reason, r.leader_first_seq, std::move(r.message)));
    co_return;
  }
  const std::uint64_t size = accounted_size(*served);
  const auto cls = req.bandwidth_class == 1 ? BandwidthClass::Background
                   : req.bandwidth_class == 2 ? BandwidthClass::Realtime
                                              : BandwidthClass::Foreground;
  const bool charged = ctx.state.budget->with([&](BandwidthBudget& b) {
    return b.try_consume_with_class(size, cls, Clock::now(), ctx.in.background_fraction);
  });
  if (!charged) {
    (void)co_await disp.send_sync_nack(from, nack_for(ctx.in.channel_id, req, kBudgetExhausted, 0, {}));
    co_return;
  }
  if (ctx.coordinator->role() != R::Leader) {
    (void)co_await disp.send_sync_nack(from, nack_for(ctx.in.channel_id, req, kNotLeader, 0, {}));
    co_return;
  }
  ctx.coordinator->metrics()->sync_bytes.fetch_add(size, std::memory_order_relaxed);
  ctx.note_sent(from, *served, Clock::now());
  if (goes_in_pieces(size, disp.max_message_size()) && ctx.group) {
    const std::uint64_t since = served->start_seq;
    ctx.sending->with([&](std::vector<RuntimeContext::Sending>& v) {
      v.push_back({from, since, since + served->events.size(), req.request_id, Clock::now()});
    });
    // A member of the runtime's group: its stop and join cover it as they cover the task.
    (void)ctx.group->spawn(send_in_pieces(ctx.dispatcher, ctx.state.budget, ctx.sending, from, std::move(*served), size));
    co_return;
  }
  auto sent = co_await disp.send_sync_response(from, std::move(*served));
  if (!sent) ctx.state.budget->with([&](BandwidthBudget& b) { b.refund(size); });
}

// The part of `r` from seq `from` on: the events below it are applied already. Nothing when no
// event is left; `r` unchanged when it starts at or after `from`, or is empty.
std::optional<wire::SyncResponse> from_seq(const wire::SyncResponse& r, std::uint64_t from) {
  if (r.events.empty() || r.start_seq >= from) return r;
  const std::uint64_t skip = from - r.start_seq;
  if (skip >= r.events.size()) return std::nullopt;
  wire::SyncResponse rest;
  rest.channel_id = r.channel_id;
  rest.start_seq = from;
  rest.leader_first_seq = r.leader_first_seq;
  rest.request_id = r.request_id;
  rest.events.assign(r.events.begin() + static_cast<std::ptrdiff_t>(skip), r.events.end());
  return rest;
}

// Where a check ended: the first seq the two logs do not share.
struct CheckEnd {
  std::uint64_t at;
  bool leader_ends;  // the leader's log ends there (this one holds more, on the same events)
};

bool same_event(const RezazEvent& mine, const bus::RawEvent& theirs) {
  const auto a = mine.bytes();
  const auto b = theirs.bytes.view();
  return mine.seq() == theirs.hash && a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin());
}

// Walks the leader's answer to the probe out against this log; the check's end, or nothing
// when it moved on to another probe.
std::optional<CheckEnd> advance_check(RuntimeContext& ctx, const wire::SyncResponse& r,
                                      std::optional<std::uint64_t> advertised) {
  auto& c = ctx.check;
  const std::uint64_t p = c.probe;
  // Nothing below the oldest event held here can be compared.
  const std::uint64_t low = ctx.in.file.first_retained_seq();
  const auto agreed_below = [&](std::uint64_t s) { return s == 0 || (c.agrees && *c.agrees + 1 == s); };
  const auto unknown_below = [&] { return CheckEnd{c.agrees ? *c.agrees + 1 : low, false}; };
  if (r.start_seq != p || (!r.events.empty() && r.events.front().hash != p)) {
    // The leader no longer holds the seq asked for: what lies below cannot be told apart.
    return unknown_below();
  }
  if (r.events.empty()) {
    if (agreed_below(p)) return CheckEnd{p, true};
    c.differs = p;
    c.leader_lacks = true;
  } else {
    const auto mine = ctx.in.file.read_held(p, c.differs);
    auto held = mine.begin();  // seqs ascending; one this node cannot read counts as different
    for (std::size_t i = 0; i < r.events.size(); ++i) {
      const auto& e = r.events[i];
      if (e.hash != p + i || e.hash >= c.differs) break;
      while (held != mine.end() && held->seq() < e.hash) ++held;
      if (held == mine.end() || !same_event(*held, e)) {
        if (agreed_below(e.hash)) return CheckEnd{e.hash, false};
        c.differs = e.hash;
        c.leader_lacks = false;
        break;
      }
      c.agrees = e.hash;
    }
  }
  if (c.agrees && *c.agrees + 1 == c.differs) return CheckEnd{c.differs, c.leader_lacks};
  c.asked.clear();
  if (c.agrees) {
    c.probe = *c.agrees + 1;
    return std::nullopt;
  }
  if (c.differs <= low) return unknown_below();
  std::uint64_t next = c.differs - std::min(c.step, c.differs - low);
  // The leader's end, as it last said, is the first place worth asking below a seq it lacks.
  if (c.leader_lacks && advertised && *advertised < c.differs) {
    next = std::min(next, *advertised == 0 ? 0 : *advertised - 1);
  }
  c.probe = std::max(next, low);
  c.step = c.step > (UINT64_MAX >> 1) ? UINT64_MAX : c.step * 2;
  return std::nullopt;
}

rt::awaitable<void> send_heartbeats(RuntimeContext& ctx) {
  const auto role = static_cast<std::uint8_t>(ctx.coordinator->role());
  const std::uint64_t next = ctx.in.local_next_seq();
  if (role == static_cast<std::uint8_t>(R::Leader)) {
    const auto window = ctx.state.tracker->with([](HeartbeatTracker& t) { return t.liveness_window(); });
    ctx.note_claim(Clock::now(), next, window);
  }
  std::vector<NodeId> sent;
  for (NodeId p : ctx.in.peers) {
    if (p == ctx.in.local_id || std::find(sent.begin(), sent.end(), p) != sent.end()) continue;
    sent.push_back(p);
    (void)co_await ctx.dispatcher->send_heartbeat(
        p, wire::ReplicationHeartbeat{ctx.in.channel_id, next, role, ctx.in.now_ms()});
  }
}

// Acts on the end of a check. `r` is the answer that ended it, if any: the leader's events past
// this log's end, when the logs agree, continue it.
rt::awaitable<void> end_check(RuntimeContext& ctx, CheckEnd end, const wire::SyncResponse* r) {
  auto& coord = *ctx.coordinator;
  const std::uint64_t local = ctx.in.local_next_seq();
  if (end.at >= local) {
    ctx.agreed_with = ctx.check.leader;
    ctx.trust_log();
    if (r) {
      if (auto rest = from_seq(*r, local); rest && !rest->events.empty() && rest->start_seq == local) {
        auto applied = co_await apply_async(ctx, std::move(*rest));
        if (applied) coord.raise_high_water(*applied);
      }
    }
    co_return;
  }
  if (end.leader_ends && ctx.is_peer(ctx.in.local_id)) {
    // This node holds the leader's whole log and more: its events past the leader's end may be
    // acknowledged appends of an earlier leader, which a follower must not drop. It takes the
    // role over, with no election (one may name the leader it checked, nearer, and the check
    // would repeat until that one appends over those seqs); of the two leaders, the one holding
    // more events stays. The rival hears it at once, before it settles and takes appends of its
    // own.
    ctx.trust_log();
    auto out = co_await coord.transition_to(R::Candidate, TransitionReason::LeaderTimeout);
    if (out.applied() && out.transition.to == R::Candidate) co_await win(ctx);
    if (coord.role() == R::Leader) co_await send_heartbeats(ctx);
    co_return;
  }
  coord.mark_divergent(end.at);
  ctx.in.file.withdraw_from(end.at, RezazError::channel(fmt::format(
                                        "the log parts from its leader's at seq {}; what this tail was handed from there on "
                                        "is no longer served",
                                        end.at)));
  (void)co_await coord.transition_to(R::Idle, TransitionReason::Shutdown);
}

rt::awaitable<void> on_check_answer(RuntimeContext& ctx, NodeId from, const wire::SyncResponse& r) {
  if (auto end = advance_check(ctx, r, advertised_next_seq(ctx, from))) {
    co_await end_check(ctx, *end, &r);
    co_return;
  }
  // The next probe goes out at once; the tick asks again if it is lost.
  if (auto id = co_await ctx.send_request(from, ctx.check.probe, Clock::now())) ctx.note_probe(*id);
}

bool answers_probe(const RuntimeContext& ctx, NodeId from, std::uint64_t request_id) {
  const auto& c = ctx.check;
  return !ctx.verified && c.started && c.leader == from &&
         std::find(c.asked.begin(), c.asked.end(), request_id) != c.asked.end();
}

// Keeps the follower's catch-up ahead of its log: the range at `end` (where the log ends once
// the answer in hand is applied) is asked for unless a live request already starts there, then
// requests `span` events apart go out past the furthest one asked for, up to kCatchupWindow
// live at once (fewer for answers of more than kCatchupAheadBytes / kCatchupWindow), while the
// leader advertises more. True while requests are out.
rt::awaitable<bool> ask_ahead(RuntimeContext& ctx, NodeId from, std::optional<std::uint64_t> advertised, Instant now,
                              std::uint64_t end) {
  auto& a = ctx.ahead;
  if (a.leader != from) a.reset(from);
  // An answer is still recognised as one asked ahead for as long as it would be taken at all.
  std::erase_if(a.pending, [&](const auto& kv) { return now - kv.second.sent >= std::chrono::seconds(30); });
  const bool arriving = ctx.answer_arriving(from);
  auto live = [&](const RuntimeContext::Ahead::Pending& p) { return RuntimeContext::live(p, now, arriving); };
  auto live_count = [&] {
    return static_cast<std::size_t>(std::count_if(a.pending.begin(), a.pending.end(), [&](const auto& kv) { return live(kv.second); }));
  };
  // An answer for `end` that came ahead of the log waits parked: it is applied once the answer
  // in hand is, and asking again would have the leader send it twice (an 8 MiB entry alone).
  if (advertised && end < *advertised && !a.parked.contains(end) &&
      std::none_of(a.pending.begin(), a.pending.end(), [&](const auto& kv) { return kv.second.since == end && live(kv.second); })) {
    auto id = co_await ctx.send_request(from, end, now);
    if (!id) co_return live_count() > 0;
    a.pending[*id] = {end, now};
  }
  a.next_since = std::max(a.next_since, end + a.span);
  const std::size_t window =
      a.answer_bytes == 0 ? kCatchupWindow
                          : static_cast<std::size_t>(std::clamp<std::uint64_t>(kCatchupAheadBytes / a.answer_bytes, 1, kCatchupWindow));
  while (advertised && a.next_since < *advertised && live_count() < window) {
    auto id = co_await ctx.send_request(from, a.next_since, now);
    if (!id) break;
    a.pending[*id] = {a.next_since, now};
    a.next_since += a.span;
  }
  co_return live_count() > 0;
}

rt::awaitable<void> on_apply_failed(RuntimeContext& ctx) {
  ctx.coordinator->metrics()->under_capacity.fetch_add(1, std::memory_order_relaxed);
  ctx.ahead.parked.clear();
  if (ctx.coordinator->config().on_under_capacity == UnderCapacityPolicy::Withdraw) {
    (void)co_await ctx.coordinator->transition_to(R::Idle, withdraw_reason(ctx.coordinator->role()));
  } else {
    ctx.in.file.sweep_retention();
  }
}

// Applies the parked answers that now continue the log, in order; the log's new end.
rt::awaitable<std::uint64_t> drain_parked(RuntimeContext& ctx, std::uint64_t local) {
  auto& parked = ctx.ahead.parked;
  while (!parked.empty() && parked.begin()->first <= local) {
    auto node = parked.extract(parked.begin());
    auto part = from_seq(node.mapped(), local);
    if (!part) continue;
    auto applied = co_await apply_async(ctx, std::move(*part));
    if (!applied) {
      if (applied.error().kind == ApplyError::Kind::Failed) co_await on_apply_failed(ctx);
      co_return ctx.in.local_next_seq();
    }
    local = *applied;
    ctx.coordinator->raise_high_water(local);
  }
  co_return local;
}

rt::awaitable<void> on_response(RuntimeContext& ctx, NodeId from, const wire::SyncResponse& r) {
  if (r.channel_id != ctx.in.channel_id) co_return;
  const Instant now = Clock::now();
  // An answer the leader sent in pieces (its test, as in on_request) is taken however long they
  // took: dropped as stale, it was asked for and sent whole again, at the same cost.
  const bool in_pieces = goes_in_pieces(accounted_size(r), ctx.dispatcher->max_message_size());
  if (!ctx.state.outstanding->with([&](OutstandingRequests& o) { return o.take(from, r.request_id, now, in_pieces); })) {
    co_return;
  }
  // The seq a request sent ahead of the log asked from, when this answers one.
  std::optional<std::uint64_t> asked;
  if (ctx.ahead.leader == from) {
    if (auto it = ctx.ahead.pending.find(r.request_id); it != ctx.ahead.pending.end()) {
      asked = it->second.since;
      ctx.ahead.pending.erase(it);
    }
  }
  const bool from_leader = ctx.state.tracker->with([&](HeartbeatTracker& t) { return t.leader_belief == from; });
  if (!from_leader || ctx.coordinator->role() != R::Follower) co_return;
  if (!ctx.verified) {
    if (answers_probe(ctx, from, r.request_id)) co_await on_check_answer(ctx, from, r);
    co_return;
  }
  const std::uint64_t before = ctx.in.local_next_seq();
  const auto advertised = advertised_next_seq(ctx, from);
  if (asked && *asked > before) {
    // An answer ahead of the log waits for the ones below it. One that does not start where it
    // was asked (the leader no longer holds those seqs) is dropped: only a request made at the
    // log's end may move the log past seqs the leader lacks.
    if (!r.events.empty() && r.start_seq == *asked && ctx.ahead.parked.size() < 2 * kCatchupWindow) {
      ctx.ahead.parked.emplace(r.start_seq, r);
    }
    co_return;
  }
  auto part = from_seq(r, before);
  if (!part) {
    (void)co_await ask_ahead(ctx, from, advertised, now, before);
    co_return;
  }
  const wire::SyncResponse& use = *part;
  // While the leader holds more, the next batches are asked for before this one is applied, so
  // the round trips overlap the apply; if the apply fails, those answers find no place and the
  // next tick asks again.
  const std::uint64_t end = use.events.empty() ? use.start_seq : use.events.back().hash + 1;
  bool ahead = false;
  if (!use.events.empty() && use.start_seq == before && advertised && *advertised > end) {
    if (ctx.ahead.leader != from) ctx.ahead.reset(from);
    ctx.ahead.span = use.events.size();
    ctx.ahead.answer_bytes = accounted_size(use);
    ahead = co_await ask_ahead(ctx, from, advertised, now, end);
  }
  auto applied = co_await apply_async(ctx, use);
  if (applied) {
    std::uint64_t n = *applied;
    ctx.coordinator->raise_high_water(n);
    if (n > before) {
      ctx.state.backoff->with([&](CatchupBackoff& b) { b.record_progress(from); });
      n = co_await drain_parked(ctx, n);
      if (ahead) {
        // Requests are out: ask for any range a short answer left between them.
        (void)co_await ask_ahead(ctx, from, advertised_next_seq(ctx, from), Clock::now(), n);
      } else {
        // Caught up with what the leader advertised: it hears so at once rather than at the
        // next tick (its replicated-through position, and the appends waiting on it, move on).
        (void)co_await ctx.dispatcher->send_heartbeat(
            from, wire::ReplicationHeartbeat{ctx.in.channel_id, n, static_cast<std::uint8_t>(R::Follower), ctx.in.now_ms()});
        const auto now_advertised = advertised_next_seq(ctx, from);
        if (now_advertised && *now_advertised > n) (void)co_await ask_ahead(ctx, from, now_advertised, Clock::now(), n);
      }
    } else {
      const bool claims_more = ctx.state.tracker->with([&](HeartbeatTracker& t) {
        auto it = t.peers.find(from);
        return it != t.peers.end() && now - it->second.last_seen < t.liveness_window() && it->second.next_seq > n;
      });
      if (claims_more) ctx.state.backoff->with([&](CatchupBackoff& b) { b.record_empty(from, now); });
    }
    co_return;
  }
  const ApplyError& e = applied.error();
  switch (e.kind) {
    case ApplyError::Kind::Gap: {
      ctx.coordinator->metrics()->skip_ahead.fetch_add(1, std::memory_order_relaxed);
      // Never past what the leader last said it holds.
      if (!advertised || e.first > *advertised) co_return;
      if (!ctx.in.file.skip_to(e.first)) co_return;
      ctx.ahead.reset(from);
      auto again = co_await apply_async(ctx, use);
      if (again) ctx.coordinator->raise_high_water(*again);
      co_return;
    }
    case ApplyError::Kind::Failed:
      co_await on_apply_failed(ctx);
      co_return;
    default:
      co_return;
  }
}

rt::awaitable<void> on_nack(RuntimeContext& ctx, NodeId from, const wire::SyncNack& n) {
  if (n.channel_id != ctx.in.channel_id) co_return;
  const bool from_leader = ctx.state.tracker->with([&](HeartbeatTracker& t) { return t.leader_belief == from; });
  if (!from_leader) co_return;
  const Instant now = Clock::now();
  if (!ctx.state.outstanding->with([&](OutstandingRequests& o) { return o.take(from, n.request_id, now); })) co_return;
  if (n.reason == kRangeUnavailable && answers_probe(ctx, from, n.request_id) &&
      ctx.coordinator->role() == R::Follower) {
    // The leader cannot serve the event asked for: nothing at or below it can be compared.
    auto& c = ctx.check;
    co_await end_check(ctx, CheckEnd{c.agrees ? *c.agrees + 1 : ctx.in.file.first_retained_seq(), false}, nullptr);
    co_return;
  }
  switch (n.reason) {
    case kNotLeader:
      clear_leader_belief_and_tokens(*ctx.state.tracker, *ctx.state.outstanding);
      break;
    case kRangeUnavailable: {
      const auto advertised = advertised_next_seq(ctx, from);
      // A first retained seq above what the leader says it holds is not believed.
      if (!advertised || n.leader_first_seq > *advertised) break;
      ctx.coordinator->metrics()->skip_ahead.fetch_add(1, std::memory_order_relaxed);
      std::uint64_t target = n.leader_first_seq;
      if (target == 0) target = n.since_seq == UINT64_MAX ? UINT64_MAX : n.since_seq + 1;
      target = std::min(target, *advertised);
      (void)ctx.in.file.skip_to(target);
      break;
    }
    case kBudgetExhausted:
      break;
    case kChannelMismatch:
      (void)co_await ctx.coordinator->transition_to(R::Idle, TransitionReason::Shutdown);
      break;
    default:
      break;
  }
}

}  // namespace

rt::awaitable<void> on_inbound(RuntimeContext& ctx, wire::Inbound message) {
  const NodeId from = message.from;
  if (!ctx.is_peer(from)) co_return;
  if (auto* hb = std::get_if<wire::ReplicationHeartbeat>(&message.message)) {
    co_await on_heartbeat(ctx, from, *hb);
  } else if (auto* req = std::get_if<wire::SyncRequest>(&message.message)) {
    co_await on_request(ctx, from, *req);
  } else if (auto* resp = std::get_if<wire::SyncResponse>(&message.message)) {
    co_await on_response(ctx, from, *resp);
  } else if (auto* nack = std::get_if<wire::SyncNack>(&message.message)) {
    co_await on_nack(ctx, from, *nack);
  }
}

std::string channel_id_text(const ChannelId& id) {
  std::string out = "ChannelId([";
  for (std::size_t i = 0; i < id.bytes.size(); ++i) {
    if (i) out += ", ";
    out += std::to_string(id.bytes[i]);
  }
  out += "])";
  return out;
}

std::uint64_t accounted_size(const wire::SyncResponse& r) {
  std::uint64_t total = kAccountedHead;
  for (const auto& e : r.events) total += event_size(e.bytes.size());
  return total;
}

std::expected<wire::SyncResponse, SyncRefusal> handle_sync_request(const RezazFile& file, const wire::SyncRequest& req,
                                                                   const ChannelId& expected, std::uint64_t max_message,
                                                                   std::uint64_t max_single) {
  const std::uint64_t first_retained = file.first_retained_seq();
  if (req.channel_id != expected) {
    return std::unexpected(SyncRefusal{kChannelMismatch, first_retained,
                                       fmt::format("channel mismatch: request {} vs expected {}",
                                                   channel_id_text(req.channel_id), channel_id_text(expected))});
  }
  const std::uint64_t next = file.next_seq();
  if (req.since_seq >= next) return wire::SyncResponse{expected, req.since_seq, first_retained, req.request_id, {}};
  std::uint64_t limit = req.max_bytes == 0 || req.max_bytes > kResponseMax ? kResponseMax : req.max_bytes;
  if (req.bandwidth_class == static_cast<std::uint8_t>(BandwidthClass::Background)) limit = std::min(limit, kBackgroundMax);
  // What one message of the transport carries after the response's head.
  const std::uint64_t carried = max_message > kResponseHead ? max_message - kResponseHead : 0;
  limit = std::min(limit, carried);
  const std::uint64_t single = std::max(max_single, max_message);
  const std::uint64_t ceiling = std::min(kHardCeiling, single > kResponseHead ? single - kResponseHead : 0);
  auto events = file.read_batch(req.since_seq, limit);
  if (events.empty()) {
    return std::unexpected(SyncRefusal{kRangeUnavailable, first_retained,
                                       fmt::format("since_seq {} below first retained event", req.since_seq)});
  }
  const std::uint64_t first_size = event_size(events.front().bytes().size());
  if (first_size > ceiling) {
    return std::unexpected(SyncRefusal{kRangeUnavailable, first_retained,
                                       fmt::format("event at seq {} exceeds hard ceiling ({} bytes > {})",
                                                   events.front().seq(), first_size, ceiling)});
  }
  wire::SyncResponse out{expected, events.front().seq(), first_retained, req.request_id, {}};
  out.events.reserve(events.size());
  std::uint64_t total = 0;
  for (std::size_t i = 0; i < events.size(); ++i) {
    const std::uint64_t size = event_size(events[i].bytes().size());
    if (i > 0 && (total + size < total || total + size > limit)) break;
    total += size;
    out.events.push_back(bus::RawEvent{bus::SharedBytes(events[i].bytes()), events[i].seq()});
  }
  return out;
}

std::expected<std::uint64_t, ApplyError> apply_sync_response(const RezazFile& file, const wire::SyncResponse& r,
                                                             const ChannelId& expected) {
  using K = ApplyError::Kind;
  if (r.channel_id != expected) return std::unexpected(ApplyError{K::ChannelMismatch, 0, 0, {}});
  if (r.events.empty()) {
    const std::uint64_t q = file.next_seq();
    if (r.start_seq < q) return std::unexpected(ApplyError{K::Behind, r.start_seq, q, {}});
    return q;
  }
  const std::uint64_t s = r.events.front().hash;
  if (s != r.start_seq) return std::unexpected(ApplyError{K::StartMismatch, r.start_seq, s, {}});
  for (std::size_t i = 1; i < r.events.size(); ++i) {
    if (r.events[i].hash != s + i) return std::unexpected(ApplyError{K::NonContiguous, i, 0, {}});
  }
  const std::uint64_t q = file.next_seq();
  if (s < q) return std::unexpected(ApplyError{K::Behind, s, q, {}});
  if (s > q) return std::unexpected(ApplyError{K::Gap, s, q, {}});
  std::vector<Payload> payloads;
  payloads.reserve(r.events.size());
  for (const auto& e : r.events) payloads.emplace_back(Bytes(e.bytes.view().begin(), e.bytes.view().end()));
  auto appended = file.append_replicated(s, payloads);
  if (!appended) {
    if (appended.error().kind == RezazErrorKind::SeqMismatch) {
      return std::unexpected(ApplyError{K::Gap, s, appended.error().b, {}});
    }
    return std::unexpected(ApplyError{K::Failed, 0, 0, appended.error().message()});
  }
  if (file.is_persistent()) {
    if (auto synced = file.sync(); !synced) {
      return std::unexpected(ApplyError{K::Failed, 0, 0, "durable-sync: " + synced.error().message()});
    }
  }
  return q + r.events.size();
}

}  // namespace vyx::rezaz::replication
