#pragma once

// What a replicated channel's runtime keeps between ticks and messages: the heartbeat tracker
// with its leader belief, the bandwidth budget, the catch-up backoff and the table of
// outstanding requests. Each is guarded by its own mutex, held only for one operation. "now"
// is passed in by the caller (monotonic clock).

#include <chrono>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>

#include "storage/rezaz/replication_config.h"

namespace vyx::rezaz::replication {

using Clock = std::chrono::steady_clock;
using Instant = Clock::time_point;

inline constexpr std::uint8_t kMissLimit = 3;

struct PeerHeartbeat {
  Instant last_seen;
  std::uint64_t next_seq = 0;
  std::uint8_t role = 0;
};

struct HeartbeatTracker {
  std::optional<NodeId> leader_belief;
  std::uint64_t interval_ms = 500;
  std::map<NodeId, PeerHeartbeat> peers;
  std::uint8_t miss_limit = kMissLimit;

  explicit HeartbeatTracker(std::uint64_t interval) : interval_ms(interval) {}

  // Records what `peer` reported; a claim to lead (role 0) may move the belief to the claimed
  // leader with the highest next seq, ties going to the smaller node id.
  void record_heartbeat(NodeId peer, std::uint8_t role, std::uint64_t next_seq, Instant now);
  std::optional<PeerHeartbeat> peer_state(NodeId peer) const;
  std::optional<Clock::duration> peer_lag(NodeId peer, Instant now) const;
  // miss_limit heartbeat intervals, saturating.
  Clock::duration liveness_window() const;
  bool is_live(NodeId peer, Instant now) const;
};

// Bytes per second of a budget fraction made safe: non-positive or non-finite fractions become
// the single-precision epsilon, fractions above 1 become 1.
double budget_rate(float fraction);

struct BandwidthBudget {
  std::optional<Instant> last_background;
  double tokens = 0;
  double refill_per_sec = 0;
  double capacity = 0;
  double realtime_total = 0;
  Instant last_refill;
  Clock::duration background_window = std::chrono::seconds(60);

  // A full bucket of `rate` bytes per second.
  static BandwidthBudget full(double rate, Instant now);
  bool try_consume_with_class(std::uint64_t bytes, BandwidthClass cls, Instant now, float background_fraction);
  // Gives back the bytes of a response that could not be sent.
  void refund(std::uint64_t bytes);
};

struct BackoffEntry {
  std::optional<Instant> next_allowed;
  std::uint32_t empties = 0;
};

struct CatchupBackoff {
  std::unordered_map<NodeId, BackoffEntry> entries;

  void record_empty(NodeId peer, Instant now);
  void record_progress(NodeId peer) { entries.erase(peer); }
  // Whether a request to `peer` must wait.
  bool blocked(NodeId peer, Instant now) const;
  // Forgets entries whose delay ended 60 s or more ago.
  void sweep(Instant now);
};

inline constexpr std::size_t kMaxOutstandingRequests = 256;
inline constexpr auto kRequestFreshness = std::chrono::seconds(30);

// Recency-bounded: inserting into a full table evicts the least recently used entry.
class OutstandingRequests {
 public:
  void insert(NodeId peer, std::uint64_t request_id, Instant sent);
  // Removes the entry; true when it was there and sent less than 30 s before `now`, or at any
  // time for an answer that came `in_pieces`: its pieces keep arriving while the request ages,
  // and a large one over a slow path (8 MiB at a few hundred KB/s) takes longer than that.
  bool take(NodeId peer, std::uint64_t request_id, Instant now, bool in_pieces = false);
  void remove_peer(NodeId peer);
  std::size_t size() const { return order_.size(); }

 private:
  struct Key {
    NodeId peer;
    std::uint64_t id;
    bool operator==(const Key&) const = default;
  };
  struct KeyHash {
    std::size_t operator()(const Key& k) const noexcept { return std::hash<std::uint64_t>{}(k.peer * 0x9E3779B97F4A7C15ull ^ k.id); }
  };
  using Order = std::list<std::pair<Key, Instant>>;
  Order order_;  // most recent first
  std::unordered_map<Key, Order::iterator, KeyHash> index_;
};

template <class T>
struct Guarded {
  template <class... A>
  explicit Guarded(A&&... a) : value(std::forward<A>(a)...) {}
  std::mutex mu;
  T value;

  template <class F>
  decltype(auto) with(F&& f) {
    std::lock_guard lock(mu);
    return f(value);
  }
};

struct RuntimeState {
  std::shared_ptr<Guarded<HeartbeatTracker>> tracker;
  std::shared_ptr<Guarded<BandwidthBudget>> budget;
  std::shared_ptr<Guarded<CatchupBackoff>> backoff;
  std::shared_ptr<Guarded<OutstandingRequests>> outstanding;

  static RuntimeState make(std::uint64_t heartbeat_ms, float budget_fraction, Instant now);
};

// Forgets the believed leader and every request still outstanding to it.
void clear_leader_belief_and_tokens(Guarded<HeartbeatTracker>& tracker, Guarded<OutstandingRequests>& outstanding);

}  // namespace vyx::rezaz::replication
