// Channel membership, tokens and stream credit: the roster of subscribers, the access guard,
// the optional channel configurations (with the subnet gateway installed alongside them), the
// token chains subscribers were admitted with, the token cache and its sweep, membership
// acknowledgement waiters, the acknowledgements given lately, the stream credit grants waiting
// to be sent and the stream control counters. Owned by the channel paths; built empty with
// the node.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <utility>

#include "core/bytes.h"
#include "core/rt/join_handle.h"
#include "core/rt/notify.h"
#include "core/rt/oneshot.h"
#include "core/rt/task_group.h"
#include "core/sharded_map.h"
#include "mesh/channel/auth_guard.h"
#include "mesh/channel/config_registry.h"
#include "mesh/channel/roster.h"
#include "mesh/identity/token_cache.h"
#include "mesh/identity/token_chain.h"
#include "mesh/node/internal/channels/stream_control_counters.h"
#include "mesh/node/config.h"
#include "mesh/subnet/gateway.h"

namespace vyx::mesh::node::channels {

// The acknowledgements this node gave to peers' membership requests lately, by (peer, nonce): a
// request that comes again (its sender sends it again until the acknowledgement reaches it) is
// answered with the same bytes and not decided a second time. Each answer is kept
// kMembershipAnswerLife, and at most kMaxMembershipAnswers of them, the oldest going first.
inline constexpr std::chrono::seconds kMembershipAnswerLife{30};
inline constexpr std::size_t kMaxMembershipAnswers = 4096;

class MembershipAnswers {
 public:
  using Clock = std::chrono::steady_clock;
  // The answer given to (peer, nonce) before, or else `decide()`'s, kept when there is one.
  // Decisions run one at a time, under the table's lock.
  std::optional<Bytes> answer(std::uint64_t peer, std::uint64_t nonce, Clock::time_point now,
                              const std::function<std::optional<Bytes>()>& decide);
  std::size_t size() const;

 private:
  mutable std::mutex mutex_;
  std::map<std::pair<std::uint64_t, std::uint64_t>, Bytes> answers_;                  // guarded by mutex_
  std::deque<std::pair<Clock::time_point, std::pair<std::uint64_t, std::uint64_t>>> order_;  // guarded by mutex_
};

// A peer's answer to one of this node's membership requests.
struct MembershipAck {
  std::uint64_t channel_hash = 0;
  bool admitted = false;
  std::uint8_t reason = 0;
};

// A token chain kept for a subscription, re-verified on publish and by the token sweep.
// `channel_hash` is the hash it was verified against at admission (the channel's, or the
// queue group's for a queue-group join). Once a publish verified its signatures, later
// publishes check everything but them.
struct RetainedChain {
  std::shared_ptr<const identity::TokenChain> chain;
  std::uint64_t channel_hash = 0;
  std::shared_ptr<std::atomic<bool>> signatures_verified = std::make_shared<std::atomic<bool>>(false);
};

// A stream credit grant waiting for the grant drainer (streams/grant_drainer.h): the stream's
// received byte total when it was queued. The drainer finds the session's peer and reads the
// acknowledgement afresh when it sends.
struct PendingStreamGrant {
  std::uint64_t consumed = 0;
  std::uint64_t acknowledged = 0;
  // A grant that may wait for more of its stream (StreamGrants::queue's `wait`): the packets
  // taken in since it was queued, and until when it waits; `due` once it waits no longer.
  std::uint32_t packets = 0;
  bool due = true;
  std::chrono::steady_clock::time_point due_at{};
  // A grant the receive thread may hold back while it stays busy (StreamGrants::queue's
  // `may_hold`): since when, and the packets of its stream it answers so far.
  bool holds = false;
  std::uint32_t held_packets = 0;
  std::chrono::steady_clock::time_point held_since{};
};

struct PairHash {
  std::size_t operator()(const std::pair<std::uint64_t, std::uint64_t>& k) const noexcept {
    return static_cast<std::size_t>(core::mix_hash(k.first ^ core::mix_hash(k.second)));
  }
};

// How a subscription request is decided while the node has no channel configuration.
struct SubscriptionDecision {
  bool admitted = false;
  std::uint8_t reason = 0;  // of a refusal; 0: no configuration admits it
  friend bool operator==(const SubscriptionDecision&, const SubscriptionDecision&) = default;
};

// The installed configurations and their subnet gateway, replaced together.
struct ChannelConfigs {
  std::shared_ptr<channel::ChannelConfigRegistry> registry;
  std::shared_ptr<subnet::SubnetGateway> gateway;
};

using RetainedChains = core::ShardedMap<std::pair<std::uint64_t, std::uint64_t>, RetainedChain, PairHash>;
// The requests waiting for their acknowledgement, by nonce: the publisher asked and the waiter.
using MembershipAckWaiters =
    core::ShardedMap<std::uint64_t, std::pair<std::uint64_t, rt::OneshotSender<MembershipAck>>, std::hash<std::uint64_t>>;
using PeerEntityIds = core::ShardedMap<std::uint64_t, identity::EntityId, std::hash<std::uint64_t>>;

// The node's channel state. The tables, counters and cells handed to other parts' loops and
// contexts are shared pointers fixed at construction, each keeping its own lock; the
// configurations (registry and gateway, replaced together) are guarded by the one lock here.
// The token cache is installed before the node is shared.
class ChannelState {
 public:
  // The stream credit grants waiting to be sent, by (session, stream).
  class StreamGrants {
   public:
    using Pending = std::map<std::pair<std::uint64_t, std::uint64_t>, PendingStreamGrant>;

    // Queues the grant of (session, stream). One not sent yet keeps the higher byte total (the
    // receive path and the pollers queue concurrently, each with the total it saw), and the
    // higher acknowledgement when `keep_higher_ack`.
    // A `pressing` grant is one its sender may be waiting for (StreamState::grant_pressing).
    // A grant queued with a `wait` (for a packet taken in over a path whose round trip is long
    // beside the wait) is not due until that long after it was first queued, or until
    // kGrantAfterPackets packets of its stream have queued it: a path that hands a bulk
    // stream's packets over one at a time would otherwise have a grant (and its
    // acknowledgement) go back for each, which fills an uplink that is a small part of the
    // downlink. Anything else queued for it makes it due at once; a pressing grant never waits.
    // A grant queued `may_hold` (a packet taken in and delivered in the ordinary way, on a short
    // path) may be held back by the receive thread's flushes (take_due's `hold`) for up to
    // kHoldFor, or until kHoldPackets packets of its stream have queued it: a stream whose
    // packets come one or two to a batch (a peer's requests, the answers to a node's calls)
    // otherwise has a grant datagram go back for nearly every packet, though the sender's
    // credit is far above what it sends meanwhile. Anything else queued for it (a resend answered,
    // a pressing total) ends the hold; so does a flush that does not hold.
    void queue(std::uint64_t session_id, std::uint64_t stream_id, std::uint64_t consumed, std::uint64_t ack,
               bool keep_higher_ack, bool pressing = false,
               std::chrono::steady_clock::duration wait = std::chrono::steady_clock::duration::zero(),
               bool may_hold = false) {
      std::lock_guard lock(mutex_);
      auto [it, fresh] = pending_.try_emplace({session_id, stream_id});
      auto& entry = it->second;
      entry.consumed = std::max(entry.consumed, consumed);
      entry.acknowledged = keep_higher_ack ? std::max(ack, entry.acknowledged) : ack;
      if (pressing) pressing_.store(true, std::memory_order_relaxed);
      const bool may_wait = !pressing && wait > std::chrono::steady_clock::duration::zero();
      const bool hold = may_hold && !pressing && !may_wait;
      if (fresh && hold) {
        entry.holds = true;
        entry.held_packets = 1;
        entry.held_since = std::chrono::steady_clock::now();
        if (holding_.fetch_add(1, std::memory_order_relaxed) == 0) {
          oldest_held_.store(entry.held_since.time_since_epoch().count(), std::memory_order_relaxed);
        }
      } else if (entry.holds && (!hold || ++entry.held_packets >= kHoldPackets)) {
        entry.holds = false;
        holding_.fetch_sub(1, std::memory_order_relaxed);
      }
      if (fresh && may_wait) {
        entry.due = false;
        entry.due_at = std::chrono::steady_clock::now() + wait;
        waiting_.fetch_add(1, std::memory_order_relaxed);
      }
      if (entry.due) return;
      if (may_wait && ++entry.packets < kGrantAfterPackets) return;
      entry.due = true;
      waiting_.fetch_sub(1, std::memory_order_relaxed);
    }
    // Packets taken in after which a waiting grant is due. A grant with its acknowledgement
    // costs a datagram of some 110 bytes; one for every four packets still filled much of a
    // 1 Mbit/s uplink beside a 20 Mbit/s downlink, one for every eight leaves it room (the
    // senders' windows grow by the packets acknowledged, not by the acknowledgements).
    static constexpr std::uint32_t kGrantAfterPackets = 8;
    // How long, and for how many packets of its stream, a grant queued `may_hold` may be held
    // back. Both far below what a sender's window lets it put out meanwhile (a pressing total,
    // a quarter window, is never held), and the time far below a retransmission time-out; the
    // packets as for a waiting grant above (a bulk stream's batches bring more, and their
    // grants go at each batch's end as before).
    static constexpr std::chrono::microseconds kHoldFor{200};
    static constexpr std::uint32_t kHoldPackets = 8;
    // The grants due at `now`, taken out, and with them every other grant of their sessions
    // (they travel in the same packets); the others stay. With `hold`, a grant held back
    // (queue's `may_hold`) less than kHoldFor is not due; without, it is.
    Pending take_due(std::chrono::steady_clock::time_point now, bool hold = false) {
      Pending taken;
      std::lock_guard lock(mutex_);
      const std::size_t holding = hold ? holding_.load(std::memory_order_relaxed) : 0;
      if (waiting_.load(std::memory_order_relaxed) == 0 && holding == 0) {
        taken.swap(pending_);
        holding_.store(0, std::memory_order_relaxed);
      } else if (holding == pending_.size() && !held_due(now)) {
        // Every grant queued is held, the oldest for less than kHoldFor: nothing is due.
      } else {
        const auto held_from = now - kHoldFor;
        std::optional<std::chrono::steady_clock::time_point> oldest_left;
        for (auto it = pending_.begin(); it != pending_.end();) {
          const std::uint64_t session = it->first.first;
          auto end = it;
          bool any_due = false;
          for (; end != pending_.end() && end->first.first == session; ++end) {
            const PendingStreamGrant& g = end->second;
            any_due = any_due || (g.due && !(hold && g.holds && g.held_since > held_from)) || (!g.due && g.due_at <= now);
          }
          if (!any_due) {
            for (; it != end; ++it) {
              if (it->second.holds && (!oldest_left || it->second.held_since < *oldest_left)) {
                oldest_left = it->second.held_since;
              }
            }
            continue;
          }
          while (it != end) {
            if (!it->second.due) waiting_.fetch_sub(1, std::memory_order_relaxed);
            if (it->second.holds) holding_.fetch_sub(1, std::memory_order_relaxed);
            taken.insert(taken.end(), pending_.extract(it++));
          }
        }
        if (oldest_left) oldest_held_.store(oldest_left->time_since_epoch().count(), std::memory_order_relaxed);
      }
      pressing_.store(false, std::memory_order_relaxed);
      return taken;
    }
    // Whether a grant is held back (a moment's look, without the lock).
    bool any_held() const noexcept { return holding_.load(std::memory_order_relaxed) != 0; }
    // Whether the oldest grant held back has been held kHoldFor at `now` (without the lock).
    bool held_due(std::chrono::steady_clock::time_point now) const noexcept {
      if (!any_held()) return false;
      const std::chrono::steady_clock::time_point oldest{
          std::chrono::steady_clock::duration(oldest_held_.load(std::memory_order_relaxed))};
      return now - oldest >= kHoldFor;
    }
    // When the first grant still waiting falls due; none when none waits.
    std::optional<std::chrono::steady_clock::time_point> next_due() const {
      std::lock_guard lock(mutex_);
      if (waiting_.load(std::memory_order_relaxed) == 0) return std::nullopt;
      std::optional<std::chrono::steady_clock::time_point> first;
      for (const auto& [key, g] : pending_) {
        if (!g.due && (!first || g.due_at < *first)) first = g.due_at;
      }
      return first;
    }
    bool empty() const {
      std::lock_guard lock(mutex_);
      return pending_.empty();
    }
    // Whether a grant waits (a moment's look, without the lock).
    bool any_waiting() const noexcept { return waiting_.load(std::memory_order_relaxed) != 0; }
    // Whether a pressing grant was queued since the last take_due.
    bool pressing() const noexcept { return pressing_.load(std::memory_order_relaxed); }

   private:
    mutable std::mutex mutex_;
    Pending pending_;         // guarded by mutex_
    std::atomic<std::size_t> waiting_{0};  // of pending_, those not due; written under mutex_
    std::atomic<std::size_t> holding_{0};  // of pending_, those held back; written under mutex_
    // When the oldest of them was queued (steady clock ticks); written under mutex_.
    std::atomic<std::chrono::steady_clock::rep> oldest_held_{0};
    std::atomic<bool> pressing_{false};
  };

  explicit ChannelState(const rt::TaskGroup& node_tasks) : tasks_(node_tasks.child()) {}

  // ---- subscribers ----
  const std::shared_ptr<channel::SubscriberRoster>& roster() const noexcept { return roster_; }
  const std::shared_ptr<channel::AuthGuard>& auth_guard() const noexcept { return auth_guard_; }
  const std::shared_ptr<RetainedChains>& retained_chains() const noexcept { return retained_chains_; }
  // Ends `peer`'s subscription to `channel` (of hash `hash`): its authorisation, its place in
  // the roster and the chain it was admitted with.
  void evict(std::uint64_t peer, const channel::ChannelId& channel, std::uint64_t hash) const;

  // ---- membership requests ----
  const std::shared_ptr<MembershipAckWaiters>& membership_ack_waiters() const noexcept {
    return membership_ack_waiters_;
  }
  const std::shared_ptr<MembershipAnswers>& membership_answers() const noexcept { return membership_answers_; }

  // ---- stream credit and control ----
  const std::shared_ptr<StreamGrants>& pending_stream_grants() const noexcept { return pending_stream_grants_; }
  // Woken when a grant is queued, for the grant drainer.
  const std::shared_ptr<rt::Notify>& grant_notify() const noexcept { return grant_notify_; }
  const std::shared_ptr<StreamControlCounters>& stream_counters() const noexcept { return stream_counters_; }

  // ---- configurations ----
  bool configs_installed() const;
  // Installs the registry with a new gateway for `own_subnet` (empty export table), replacing
  // both earlier ones. Meant for a node still being built: running loops keep the references
  // they took at start.
  void install_configs(std::shared_ptr<channel::ChannelConfigRegistry> registry, subnet::SubnetId own_subnet);
  ChannelConfigs installed() const;
  // With configurations installed they decide (nothing here). Without any, a request is
  // refused with reason 0 unless the host opted in with permissive_channels; then
  // unconfigured_channel_policy 0 or 1 admits it and any other value refuses it.
  std::optional<SubscriptionDecision> decide_unconfigured(const MeshNodeConfig& config) const;
  // Set each time policy 0 admits a subscription while no configuration is installed.
  const std::shared_ptr<std::atomic<bool>>& permissive_fallback_used() const noexcept {
    return permissive_fallback_used_;
  }

  // ---- tokens ----
  // The token cache, or null until one is enabled.
  const std::shared_ptr<identity::TokenCache>& token_cache() const noexcept { return token_cache_; }
  // Installs an empty token cache in place of any earlier one (before the node is shared).
  void enable_token_cache() { token_cache_ = std::make_shared<identity::TokenCache>(); }
  // Sweeps done so far, and the counter itself.
  std::uint64_t token_sweeps() const noexcept { return token_sweeps_->load(); }
  const std::shared_ptr<std::atomic<std::uint64_t>>& token_sweep_counter() const noexcept { return token_sweeps_; }

  // ---- the part's tasks ----
  // The sends left to wait for room in the socket (publishes, stream grants) and the token
  // sweep: a child of the node's group, stopped with it and waited for by shutdown.
  rt::TaskGroup& tasks() noexcept { return tasks_; }
  // The token sweep over the subscriptions of the peers in `peer_entity_ids`, with the token
  // cache and the registry installed now.
  rt::JoinHandle<void> spawn_token_sweep(Duration interval, std::shared_ptr<PeerEntityIds> peer_entity_ids);

 private:
  std::shared_ptr<channel::SubscriberRoster> roster_ = std::make_shared<channel::SubscriberRoster>();
  std::shared_ptr<channel::AuthGuard> auth_guard_ = std::make_shared<channel::AuthGuard>();
  std::shared_ptr<RetainedChains> retained_chains_ = std::make_shared<RetainedChains>();
  std::shared_ptr<MembershipAckWaiters> membership_ack_waiters_ = std::make_shared<MembershipAckWaiters>();
  std::shared_ptr<MembershipAnswers> membership_answers_ = std::make_shared<MembershipAnswers>();

  std::shared_ptr<StreamGrants> pending_stream_grants_ = std::make_shared<StreamGrants>();
  std::shared_ptr<rt::Notify> grant_notify_ = std::make_shared<rt::Notify>();
  std::shared_ptr<StreamControlCounters> stream_counters_ = std::make_shared<StreamControlCounters>();
  std::shared_ptr<std::atomic<std::uint64_t>> token_sweeps_ = std::make_shared<std::atomic<std::uint64_t>>(0);
  std::shared_ptr<std::atomic<bool>> permissive_fallback_used_ = std::make_shared<std::atomic<bool>>(false);

  mutable std::shared_mutex configs_mutex_;
  ChannelConfigs configs_;  // guarded by configs_mutex_
  std::shared_ptr<identity::TokenCache> token_cache_;

  rt::TaskGroup tasks_;
};

// What the token sweep reads and evicts from, taken when the node starts.
struct TokenSweepInputs {
  Duration interval;
  std::shared_ptr<channel::SubscriberRoster> roster;
  std::shared_ptr<channel::AuthGuard> auth_guard;
  std::shared_ptr<RetainedChains> retained;
  std::shared_ptr<PeerEntityIds> peer_entity_ids;
  std::shared_ptr<identity::TokenCache> token_cache;
  std::shared_ptr<channel::ChannelConfigRegistry> registry;
  std::shared_ptr<std::atomic<std::uint64_t>> sweeps;
};

// One sweep (only with both a token cache and a registry): every subscription of every known
// peer to a token-gated channel keeps its place only while the chain it was admitted with
// verifies in full now; the others are evicted silently. Returns the evictions.
std::size_t sweep_tokens(const TokenSweepInputs& in);

// Sweeps every interval (periodic-loop rules: the first one interval after start).
rt::awaitable<void> token_sweep_loop(TokenSweepInputs in, rt::StopSignal stop);

}  // namespace vyx::mesh::node::channels
