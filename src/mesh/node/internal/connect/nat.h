// The node's NAT class and what follows from it: the words and capability tags a class is
// published under, its classification from the addresses peers observed, the pair matrices
// that choose how to reach a peer (connect) and whether a direct upgrade is worth trying, the
// hashed jitter of upgrade back-off, and the node's traversal state shared by connection setup,
// rendezvous intake and the upgrade loop.
//
// Lock order: nat_state_lock, then upgrade_cache shard locks one at a time, then the
// announcement pacing lock. Readers of nat_class and current_reflex take no lock; they may see
// a new class together with the previous address for the moment between the two stores of a
// commit.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/rt/oneshot.h"
#include "core/rt/runtime.h"
#include "core/rt/task_group.h"
#include "core/sharded_map.h"
#include "mesh/fold/capability_index.h"
#include "mesh/node/config.h"
#include "mesh/node/internal/intake/peers.h"
#include "mesh/node/traversal_types.h"
#include "transport/address.h"
#include "transport/socket.h"
#include "transport/traversal/rendezvous.h"
#include "transport/traversal/stats.h"

namespace vyx::mesh::node::connect {

struct ConnectUses;

// A stored value of 4 or more reads as unknown.
NatClass nat_class_from_code(std::uint8_t code) noexcept;
// "nat:" and the word: the tag announcements carry.
std::string_view nat_tag(NatClass c) noexcept;
// The class of exactly one of the four tags; nothing for any other text.
std::optional<NatClass> nat_class_from_tag(std::string_view tag) noexcept;
inline constexpr std::string_view kNatTagPrefix = "nat:";
inline constexpr std::string_view kRelayCapableTag = "relay-capable";

// The class from what peers observed: fewer than two observations are unknown; open when an
// observation is the bound address itself (for an unspecified bound address: any observation
// with its port); cone when every observation has the first one's port; symmetric otherwise.
NatClass classify_observations(const transport::SocketAddress& local,
                               std::span<const transport::SocketAddress> observed) noexcept;

// How connect_direct reaches a peer, by both classes.
enum class PairStrategy : std::uint8_t {
  kDirectAttempt,  // handshake straight to the peer's announced address, else along the routes
  kPunch,          // coordinated punch, then a handshake to the introduced address, else relay
  kRelayOnly,      // a routed session through the coordinator
};
PairStrategy pair_strategy(NatClass own, NatClass peer) noexcept;

// Whether the upgrade loop tries a routed peer now, by both classes.
enum class UpgradeDecision : std::uint8_t { kAttempt, kShortDefer, kLongDefer };
UpgradeDecision upgrade_decision(NatClass own, NatClass peer) noexcept;

// The 24-bit jitter fraction of a peer (SplitMix64's mixing without its last step); the
// failure count joins the hash for failure back-off.
std::uint32_t jitter_fraction(std::uint64_t peer, std::uint64_t seed, std::optional<std::uint32_t> failures) noexcept;
// D minus floor(J * r / 2^24): a delay in (D - J, D].
std::chrono::nanoseconds minus_jitter(std::chrono::nanoseconds d, std::chrono::nanoseconds j, std::uint32_t r) noexcept;
// The delay after the `failures`-th failure: 2^(min(failures, 5) + 1) s minus up to a quarter.
std::chrono::nanoseconds failure_backoff(std::uint64_t peer, std::uint64_t seed, std::uint32_t failures) noexcept;
inline constexpr std::chrono::seconds kShortDefer{30};
inline constexpr std::chrono::milliseconds kShortDeferJitter{7'500};
inline constexpr std::chrono::seconds kLongDefer{300};
inline constexpr std::chrono::seconds kLongDeferJitter{75};
inline constexpr std::chrono::seconds kBusyDefer{1};

// The direct-path upgrade record of one peer. A new entry is due now, with no failures.
struct UpgradeCacheEntry {
  std::chrono::steady_clock::time_point next_attempt_at;
  std::uint32_t failures = 0;  // saturating
  bool done = false;           // direct, or upgraded: never attempted again while set
  bool in_flight = false;      // an attempt task runs
};

template <class V>
using ById = core::ShardedMap<std::uint64_t, V, std::hash<std::uint64_t>>;
using UpgradeCache = ById<UpgradeCacheEntry>;

// What a requester's pending introduction receives: the introduction, or the refusal reason.
struct PunchIntroduceOutcome {
  std::optional<transport::PunchIntroduce> introduced;
  transport::PunchRefusalReason reason = transport::PunchRefusalReason::kUnspecified;
};

// Fixed values of hole punching; not configurable.
struct PunchTimings {
  std::chrono::milliseconds fire_delay{500};  // how far ahead the coordinator sets fire_at_ms
  // Longest wait before the first keepalive, length of the burst, the observer's wait.
  std::chrono::milliseconds window{5'000};
  std::chrono::milliseconds keepalive_period{250};
  std::chrono::seconds budget_window{10};
  std::uint32_t requests_per_window = 4;       // punch requests per requester
  std::uint32_t introductions_per_window = 4;  // unsolicited introductions per coordinator
  std::uint64_t unsolicited_in_flight = 8;     // unsolicited punches at once; 0: unlimited
};

// Per-key budgets of a coordinator (requests per requester) and of a target (unsolicited
// introductions per coordinator), and the count of unsolicited punches running. Entries are
// created on a key's first charge and never removed.
struct RendezvousBudgets {
  struct Window {
    std::uint32_t count = 0;
    std::chrono::steady_clock::time_point start;
  };
  using Map = core::ShardedMap<std::uint64_t, Window, std::hash<std::uint64_t>>;
  Map requests;
  Map introductions;
  std::atomic<std::uint64_t> in_flight{0};

  // One unit for `key`: at most `limit` grants per window, which starts at the first charge
  // after the previous one ran out; a refusal leaves the window as it is. Limit 0 always
  // grants and creates no entry.
  static bool charge(Map& map, std::uint64_t key, std::chrono::nanoseconds window, std::uint32_t limit,
                     std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());
};

// One unit of the in-flight count of unsolicited punches, released when dropped. Empty when
// the limit is 0 (unlimited) and for punches the node asked for.
class TrainSlot {
 public:
  TrainSlot() = default;
  explicit TrainSlot(std::shared_ptr<RendezvousBudgets> budgets) noexcept : budgets_(std::move(budgets)) {}
  TrainSlot(TrainSlot&&) noexcept = default;
  TrainSlot& operator=(TrainSlot&& o) noexcept {
    release();
    budgets_ = std::move(o.budgets_);
    return *this;
  }
  ~TrainSlot() { release(); }
  void release() noexcept {
    if (budgets_) budgets_->in_flight.fetch_sub(1);
    budgets_.reset();
  }

 private:
  std::shared_ptr<RendezvousBudgets> budgets_;
};

// One-shot waiters, at most one per key: a new registration replaces the old one, whose
// receiver then sees its channel closed. Intake completes a waiter by removing it; the
// registering call removes its own waiter after a time-out only while `seq` is still its own.
struct ReflexProbeWaiter {
  std::uint64_t seq = 0;
  rt::OneshotSender<transport::SocketAddress> sender;
};
struct IntroductionWaiter {
  std::uint64_t seq = 0;
  std::uint64_t coordinator = 0;
  std::uint32_t request_id = 0;
  rt::OneshotSender<PunchIntroduceOutcome> sender;
};
struct PunchAckWaiter {
  std::uint64_t seq = 0;
  std::uint64_t coordinator = 0;
  rt::OneshotSender<transport::PunchAck> sender;
};

// Fixed values of NAT traversal; not configurable.
struct TraversalTimings {
  std::chrono::milliseconds reflex_probe_timeout{3'000};
  std::chrono::milliseconds sweep_timeout{5'000};
  std::chrono::milliseconds punch_timeout{5'000};
  PunchTimings punch;
};

// Keepalive waiters, by the peer address a punch expects: (expected node id, one-shot of the
// keepalive's node id and reserved field). Completed by the receive loop.
struct Keepalive {
  std::uint64_t node_id = 0;
  std::uint32_t reserved = 0;
};
// (the node id the keepalive must carry, the waiter)
using KeepaliveWaiters = core::ShardedMap<transport::SocketAddress, std::pair<std::uint64_t, rt::OneshotSender<Keepalive>>,
                                          transport::SocketAddressHash>;

// Everything NAT traversal keeps for the node: the class and reflexive address (and whether an
// override pins them), the one-shot waiters of reflex probes, introductions, punch
// acknowledgements and keepalives, the rendezvous budgets, the upgrade records, the counters
// and the loop's pass count. Shared by reference with intake and tasks. Its one lock,
// nat_state_lock, serialises every writer of the class and the address; the tables take their
// own shard locks.
class TraversalState {
 public:
  // A configured reflex override starts the node open at that address. Punch request ids
  // start at `first_punch_request_id`.
  explicit TraversalState(const std::optional<transport::SocketAddress>& configured_override,
                          std::uint32_t first_punch_request_id = 1);

  NatClass own_class() const noexcept { return nat_class_from_code(nat_class_.load()); }
  std::optional<transport::SocketAddress> reflex_addr() const;
  // Whether a reflex override pins the address and the class.
  bool reflex_override_active() const noexcept { return reflex_override_active_.load(); }
  std::uint64_t next_request_seq() noexcept { return request_seq_.fetch_add(1); }
  // Never 0: a value taken after wrapping is taken again.
  std::uint32_t next_punch_request_id() noexcept;

  // Swaps the class in (and, when given, the reflexive address) under nat_state_lock, override
  // or not; when the class changed, every upgrade record is due again (now, no failures, not
  // done; in_flight untouched).
  void publish_nat_class(NatClass c, const std::optional<transport::SocketAddress>& reflex = std::nullopt);
  // Under nat_state_lock: ignored while an override is active or with fewer than two
  // observations or no address.
  void commit_observations(NatClass c, const std::optional<transport::SocketAddress>& last_observed,
                           std::size_t observations);
  // Pins the reflex address (the node counts as open) until cleared. `reset_pacing` runs
  // after the upgrade records were reset, outside their locks.
  void set_reflex_override(const transport::SocketAddress& address, const std::function<void()>& reset_pacing);
  // No effect without an active override; otherwise forgets the address and the class.
  void clear_reflex_override(const std::function<void()>& reset_pacing);

  // One classification sweep at a time: false while another runs. The sweep that began ends it.
  bool begin_reclassify() noexcept { return !reclassify_in_flight_.exchange(true); }
  void end_reclassify() noexcept { reclassify_in_flight_.store(false); }
  bool reclassify_in_flight() const noexcept { return reclassify_in_flight_.load(); }

  // The waiters, by peer node id: registering replaces the peer's waiter; withdrawing (after a
  // time-out or failed send) removes it only while it still carries `seq`; completing takes the
  // waiter when `match` accepts it and sends it the value, true when one was taken.
  void register_reflex_probe(std::uint64_t peer, ReflexProbeWaiter w) { register_waiter(reflex_probes_, peer, std::move(w)); }
  void withdraw_reflex_probe(std::uint64_t peer, std::uint64_t seq) { remove_if_seq(reflex_probes_, peer, seq); }
  bool complete_reflex_probe(std::uint64_t peer, const transport::SocketAddress& observed) {
    return complete(reflex_probes_, peer, [](const auto&) { return true; }, observed);
  }
  bool awaits_reflex_probe(std::uint64_t peer) const { return reflex_probes_.contains(peer); }

  void register_introduction(std::uint64_t peer, IntroductionWaiter w) { register_waiter(introductions_, peer, std::move(w)); }
  void withdraw_introduction(std::uint64_t peer, std::uint64_t seq) { remove_if_seq(introductions_, peer, seq); }
  template <class Match>
  bool complete_introduction(std::uint64_t peer, Match&& match, PunchIntroduceOutcome outcome) {
    return complete(introductions_, peer, std::forward<Match>(match), std::move(outcome));
  }
  bool awaits_introduction(std::uint64_t peer) const { return introductions_.contains(peer); }

  void register_punch_ack(std::uint64_t peer, PunchAckWaiter w) { register_waiter(punch_acks_, peer, std::move(w)); }
  void withdraw_punch_ack(std::uint64_t peer, std::uint64_t seq) { remove_if_seq(punch_acks_, peer, seq); }
  template <class Match>
  bool complete_punch_ack(std::uint64_t peer, Match&& match, transport::PunchAck ack) {
    return complete(punch_acks_, peer, std::forward<Match>(match), std::move(ack));
  }
  bool awaits_punch_ack(std::uint64_t peer) const { return punch_acks_.contains(peer); }

  // The keepalive a punch expects from `address`, carrying `node_id`; replaces the address's
  // waiter. The receive loop completes them through the shared table.
  void expect_keepalive(const transport::SocketAddress& address, std::uint64_t node_id, rt::OneshotSender<Keepalive> sender);
  void withdraw_keepalive(const transport::SocketAddress& address) { keepalive_waiters_->erase(address); }
  const std::shared_ptr<KeepaliveWaiters>& keepalive_waiters() const noexcept { return keepalive_waiters_; }

  // One punch request of `requester` against its window's budget (this node coordinating).
  bool charge_punch_request(std::uint64_t requester);
  // One unsolicited introduction of `coordinator` against its window's budget.
  bool charge_introduction(std::uint64_t coordinator);
  // A slot among the unsolicited punches running at once; nothing when all are taken. The slot
  // is empty when their number is unlimited.
  std::optional<TrainSlot> admit_unsolicited_punch();

  // The direct-path upgrade records, by peer node id.
  const std::shared_ptr<UpgradeCache>& upgrade_cache() const noexcept { return upgrade_cache_; }
  // Passes of the upgrade loop so far.
  std::uint64_t upgrade_passes() const noexcept { return upgrade_passes_.load(); }
  void count_upgrade_pass() noexcept { upgrade_passes_.fetch_add(1); }

  transport::TraversalStats& stats() noexcept { return *stats_; }
  const transport::TraversalStats& stats() const noexcept { return *stats_; }
  const TraversalTimings& timings() const noexcept { return timings_; }

 private:
  // Callers hold nat_state_lock.
  void publish_nat_class_locked(NatClass c);

  template <class Waiter>
  static void register_waiter(ById<Waiter>& table, std::uint64_t key, Waiter w) {
    table.write(key, [&](auto& m) { m.insert_or_assign(key, std::move(w)); });
  }
  template <class Waiter>
  static void remove_if_seq(ById<Waiter>& table, std::uint64_t key, std::uint64_t seq) {
    table.write(key, [&](auto& m) {
      auto it = m.find(key);
      if (it != m.end() && it->second.seq == seq) m.erase(it);
    });
  }
  // The waiter is taken under its shard lock and completed outside it.
  template <class Waiter, class Match, class Value>
  static bool complete(ById<Waiter>& table, std::uint64_t key, Match&& match, Value&& value) {
    std::optional<Waiter> taken;
    table.write(key, [&](auto& m) {
      auto it = m.find(key);
      if (it == m.end() || !match(it->second)) return;
      taken.emplace(std::move(it->second));
      m.erase(it);
    });
    if (!taken) return false;
    (void)taken->sender.send(std::forward<Value>(value));
    return true;
  }

  std::atomic<std::uint8_t> nat_class_{static_cast<std::uint8_t>(NatClass::kUnknown)};
  std::atomic<std::shared_ptr<const transport::SocketAddress>> current_reflex_;
  std::atomic<bool> reflex_override_active_{false};
  std::mutex nat_state_lock_;  // serialises every writer of nat_class_ and current_reflex_
  std::atomic<bool> reclassify_in_flight_{false};
  std::atomic<std::uint64_t> request_seq_{1};
  std::atomic<std::uint32_t> punch_request_ids_;

  ById<ReflexProbeWaiter> reflex_probes_;
  ById<IntroductionWaiter> introductions_;
  ById<PunchAckWaiter> punch_acks_;
  std::shared_ptr<KeepaliveWaiters> keepalive_waiters_ = std::make_shared<KeepaliveWaiters>();
  std::shared_ptr<RendezvousBudgets> rendezvous_budgets_ = std::make_shared<RendezvousBudgets>();
  std::shared_ptr<UpgradeCache> upgrade_cache_ = std::make_shared<UpgradeCache>();
  std::shared_ptr<transport::TraversalStats> stats_ = std::make_shared<transport::TraversalStats>();
  std::atomic<std::uint64_t> upgrade_passes_{0};
  TraversalTimings timings_;
};

// The handles of the node that traversal code runs against: held by intake and by the tasks it
// spawns, so that none of them holds the node itself.
struct TraversalHandles {
  std::uint64_t local_node_id = 0;
  transport::VyxSocket socket;
  // The connect part's task group: punches, their keepalives, rendezvous answers, upgrades.
  rt::TaskGroupRef tasks;
  std::shared_ptr<intake::PeerTables::PeerMap> peers;
  std::shared_ptr<core::ShardedMap<transport::SocketAddress, std::uint64_t, transport::SocketAddressHash>> addr_to_node;
  std::shared_ptr<transport::PeerAddressMap> peer_addrs;
  std::shared_ptr<fold::CapabilityFoldHandle> capability_fold;
  std::shared_ptr<TraversalState> traversal;

  // A peer's path address and current session, read under one shard lock.
  struct PeerRoute {
    transport::SocketAddress address;
    std::shared_ptr<transport::VyxSession> session;
  };
  std::optional<PeerRoute> peer_route(std::uint64_t node_id) const;
  // The node id addr_to_node names for an address.
  std::optional<std::uint64_t> node_at(const transport::SocketAddress& address) const;
  // The reflexive address the peer announced, as a socket address.
  std::optional<transport::SocketAddress> announced_reflex(std::uint64_t node_id) const;
  // The peer's class from its announced tags: the first of the four NAT tags decides.
  NatClass peer_nat_class(std::uint64_t node_id) const;
  // Whether one of the peer's announcement entries carries exactly this tag.
  bool announces_tag(std::uint64_t node_id, std::string_view tag) const;
};

// The node's handles, as connection setup and its tasks use them.
TraversalHandles traversal_handles(const ConnectUses& u);

// Same family and IP address; ports are not compared.
bool same_ip(const transport::SocketAddress& a, const transport::SocketAddress& b) noexcept;

}  // namespace vyx::mesh::node::connect
