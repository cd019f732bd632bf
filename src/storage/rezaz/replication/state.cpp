/*
 * Tracks a channel's peers, bandwidth, catch-up retries and open requests as four independent
 * parts, built together by RuntimeState::make. The parts take no locks themselves: their Guarded
 * wrappers do, and the caller hands in the time. Heartbeats decide which node is believed to lead,
 * and clear_leader_belief_and_tokens carries the loss of that belief over to the request table.
 */
#include "storage/rezaz/replication/state.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace vyx::rezaz::replication {

namespace {

Clock::duration non_negative(Clock::duration d) { return d < Clock::duration::zero() ? Clock::duration::zero() : d; }

}  // namespace

// The peer's entry is overwritten before the belief is weighed, so a claim is compared with the
// believed leader's latest report. With node 7 believed at next seq 40, a claim from 9 at 41 or
// from 5 at 40 takes over, while 9 at 40 does not. A first claim is taken as it is.
void HeartbeatTracker::record_heartbeat(NodeId peer, std::uint8_t role, std::uint64_t next_seq, Instant now) {
  peers[peer] = PeerHeartbeat{now, next_seq, role};
  if (role != 0) return;
  if (!leader_belief) {
    leader_belief = peer;
    return;
  }
  const NodeId b = *leader_belief;
  if (b == peer) return;
  auto it = peers.find(b);
  const std::uint64_t s = it == peers.end() ? 0 : it->second.next_seq;
  if (next_seq > s || (next_seq == s && peer < b)) leader_belief = peer;
}

std::optional<PeerHeartbeat> HeartbeatTracker::peer_state(NodeId peer) const {
  auto it = peers.find(peer);
  if (it == peers.end()) return std::nullopt;
  return it->second;
}

std::optional<Clock::duration> HeartbeatTracker::peer_lag(NodeId peer, Instant now) const {
  auto it = peers.find(peer);
  if (it == peers.end()) return std::nullopt;
  return non_negative(now - it->second.last_seen);
}

Clock::duration HeartbeatTracker::liveness_window() const {
  // Dividing first detects overflow before the product is formed, so miss_limit must not be zero.
  // An interval of 500 with a limit of 3 gives 1500 ms.
  const std::uint64_t ms =
      interval_ms > std::numeric_limits<std::uint64_t>::max() / miss_limit ? std::numeric_limits<std::uint64_t>::max()
                                                                           : interval_ms * miss_limit;
  constexpr auto kMaxMs = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::duration::max()).count();
  // Clock ticks may be finer than a millisecond, so a count that fits in 64 bits could still
  // overflow in the conversion below.
  if (ms > static_cast<std::uint64_t>(kMaxMs)) return Clock::duration::max();
  return std::chrono::milliseconds(static_cast<std::int64_t>(ms));
}

bool HeartbeatTracker::is_live(NodeId peer, Instant now) const {
  auto it = peers.find(peer);
  return it != peers.end() && non_negative(now - it->second.last_seen) < liveness_window();
}

double budget_rate(float fraction) {
  float f = fraction;
  // Infinity is caught before the upper clamp, so it yields the epsilon rate of about 15 bytes/s
  // and not the full rate.
  if (!std::isfinite(f) || !(f > 0.0f)) f = std::numeric_limits<float>::epsilon();
  if (f > 1.0f) f = 1.0f;
  return static_cast<double>(f) * kReferenceNetworkRate;
}

BandwidthBudget BandwidthBudget::full(double rate, Instant now) {
  BandwidthBudget b;
  // Starting this timer now holds back the below-floor background grant for the first
  // background_window.
  b.last_background = now;
  b.tokens = b.refill_per_sec = b.capacity = rate;
  b.last_refill = now;
  return b;
}

bool BandwidthBudget::try_consume_with_class(std::uint64_t bytes, BandwidthClass cls, Instant now, float bg) {
  if (bytes == 0) return true;
  const auto elapsed = non_negative(now - last_refill);
  if (elapsed > Clock::duration::zero()) {
    tokens = std::min(tokens + std::chrono::duration<double>(elapsed).count() * refill_per_sec, capacity);
    last_refill = now;
  }
  const double cost = static_cast<double>(bytes);
  switch (cls) {
    case BandwidthClass::Foreground: {
      if (cost <= tokens) {
        tokens -= cost;
        return true;
      }
      // Casting a double of 2^64 or more to a 64-bit integer is undefined, hence the clamp.
      const double cap_u = capacity >= 18446744073709551615.0 ? 18446744073709551615.0 : std::max(capacity, 0.0);
      const auto whole = cap_u >= 18446744073709551615.0 ? std::numeric_limits<std::uint64_t>::max()
                                                         : static_cast<std::uint64_t>(cap_u);
      // A request larger than the bucket could never be covered, so a full bucket lets it through
      // and is emptied: at capacity 1000, 1500 bytes pass with 1000 tokens and are refused with
      // 999.
      if (whole < bytes && tokens >= capacity - 2.220446049250313e-16) {
        tokens = 0;
        return true;
      }
      return false;
    }
    case BandwidthClass::Background: {
      // With bg 0.25 and capacity 1000 the floor is 750, so background traffic normally spends
      // only the top 250 tokens.
      const double floor = std::max(1.0 - static_cast<double>(bg), 0.0) * capacity;
      if (cost <= tokens && tokens - cost >= floor) {
        tokens -= cost;
        last_background = now;
        return true;
      }
      // Below the floor, a request of at most a tenth of capacity still passes once more than
      // background_window has gone by since the last grant. Refusals leave last_background alone,
      // so they do not restart the wait.
      if (last_background && non_negative(now - *last_background) <= background_window) return false;
      if (cost > 0.1 * capacity) return false;
      tokens = std::max(tokens - cost, 0.0);
      last_background = now;
      return true;
    }
    case BandwidthClass::Realtime: {
      if (cost > 0.5 * capacity) return false;
      // An empty bucket does not stop realtime traffic; realtime_total books the full cost, even
      // the part the tokens could not cover.
      tokens = std::max(tokens - cost, 0.0);
      realtime_total += cost;
      return true;
    }
  }
  return false;
}

// Booked realtime cost is cancelled first, and that share adds no tokens. With realtime_total 300
// and 1000.7 tokens, refunding 500 clears the 300 and adds 200 to the floored 1000, giving 1200 if
// capacity allows.
void BandwidthBudget::refund(std::uint64_t bytes) {
  double r = static_cast<double>(bytes);
  if (realtime_total > 0) {
    const double back = std::min(r, realtime_total);
    r -= back;
    realtime_total -= back;
  }
  if (r > 0) tokens = std::min(capacity, r + std::floor(std::max(tokens, 0.0)));
}

// The first three empties set no delay; the fourth sets 1 s, then 2, 4, 8, 16, and 30 s from the
// ninth on. The count saturates because wrapping to 0 would lift the delay, and the capped
// exponent keeps the shift in range.
void CatchupBackoff::record_empty(NodeId peer, Instant now) {
  auto [it, fresh] = entries.try_emplace(peer, BackoffEntry{std::nullopt, 1});
  if (fresh) return;
  auto& e = it->second;
  if (e.empties < std::numeric_limits<std::uint32_t>::max()) ++e.empties;
  if (e.empties >= 4) {
    const std::uint32_t exp = e.empties > 23 ? 20 : e.empties - 4;
    const std::uint64_t secs = std::min<std::uint64_t>(std::uint64_t{1} << exp, 30);
    e.next_allowed = now + std::chrono::seconds(secs);
  }
}

bool CatchupBackoff::blocked(NodeId peer, Instant now) const {
  auto it = entries.find(peer);
  return it != entries.end() && it->second.next_allowed && *it->second.next_allowed > now;
}

// Entries that have no delay yet are kept. Dropping one also drops its count, so the peer starts
// over.
void CatchupBackoff::sweep(Instant now) {
  std::erase_if(entries, [&](const auto& kv) {
    return kv.second.next_allowed && now - *kv.second.next_allowed >= std::chrono::seconds(60);
  });
}

void OutstandingRequests::insert(NodeId peer, std::uint64_t request_id, Instant sent) {
  const Key k{peer, request_id};
  // A repeated key is removed first, so it gets a new send time and evicts no other entry.
  if (auto it = index_.find(k); it != index_.end()) {
    order_.erase(it->second);
    index_.erase(it);
  }
  if (order_.size() >= kMaxOutstandingRequests) {
    // The index goes first because the key is read from the list node that pop_back destroys.
    index_.erase(order_.back().first);
    order_.pop_back();
  }
  order_.emplace_front(k, sent);
  index_[k] = order_.begin();
}

// The entry is used up whatever the result, so a second answer with the same id gets false. A send
// time later than now counts as fresh.
bool OutstandingRequests::take(NodeId peer, std::uint64_t request_id, Instant now, bool in_pieces) {
  auto it = index_.find(Key{peer, request_id});
  if (it == index_.end()) return false;
  const Instant sent = it->second->second;
  order_.erase(it->second);
  index_.erase(it);
  return in_pieces || sent > now || now - sent < kRequestFreshness;
}

void OutstandingRequests::remove_peer(NodeId peer) {
  for (auto it = order_.begin(); it != order_.end();) {
    if (it->first.peer == peer) {
      index_.erase(it->first);
      it = order_.erase(it);
    } else {
      ++it;
    }
  }
}

RuntimeState RuntimeState::make(std::uint64_t heartbeat_ms, float budget_fraction, Instant now) {
  return RuntimeState{std::make_shared<Guarded<HeartbeatTracker>>(heartbeat_ms),
                      std::make_shared<Guarded<BandwidthBudget>>(BandwidthBudget::full(budget_rate(budget_fraction), now)),
                      std::make_shared<Guarded<CatchupBackoff>>(),
                      std::make_shared<Guarded<OutstandingRequests>>()};
}

void clear_leader_belief_and_tokens(Guarded<HeartbeatTracker>& tracker, Guarded<OutstandingRequests>& outstanding) {
  // The belief is copied out so that the two locks are taken one after the other, never nested.
  const auto belief = tracker.with([](HeartbeatTracker& t) {
    auto b = t.leader_belief;
    t.leader_belief.reset();
    return b;
  });
  if (belief) outstanding.with([&](OutstandingRequests& o) { o.remove_peer(*belief); });
}

}  // namespace vyx::rezaz::replication
