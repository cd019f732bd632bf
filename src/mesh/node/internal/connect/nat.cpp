#include "mesh/node/internal/connect/nat.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>

#include "mesh/node/internal/connect/reflex_address.h"
#include "mesh/node/internal/announce/announce.h"
#include "mesh/node/internal/connect/connect.h"
#include "mesh/node/internal/connect/connect_uses.h"
#include "mesh/node/internal/transport/transport_state.h"

namespace vyx::mesh::node::connect {

namespace {

constexpr std::array<std::string_view, 4> kWords = {"unknown", "open", "cone", "symmetric"};
constexpr std::array<std::string_view, 4> kTags = {"nat:unknown", "nat:open", "nat:cone", "nat:symmetric"};

bool is_unspecified_ip(const transport::SocketAddress& a) noexcept {
  if (a.is_v4()) return a.as_v4().sin_addr.s_addr == 0;
  if (a.is_v6()) {
    static constexpr std::array<std::uint8_t, 16> zero{};
    return std::memcmp(&a.as_v6().sin6_addr, zero.data(), 16) == 0;
  }
  return false;
}

// Family, IP address and port; IPv6 flow information and scope are not compared.
bool same_endpoint(const transport::SocketAddress& a, const transport::SocketAddress& b) noexcept {
  return same_ip(a, b) && a.port() == b.port();
}

}  // namespace

std::string_view word(TraversalErrc kind) noexcept {
  switch (kind) {
    case TraversalErrc::kReflexTimeout: return "reflex-timeout";
    case TraversalErrc::kPeerNotReachable: return "peer-not-reachable";
    case TraversalErrc::kTransport: return "transport";
    case TraversalErrc::kRendezvousNoRelay: return "rendezvous-no-relay";
    case TraversalErrc::kRendezvousRejected: return "rendezvous-rejected";
    case TraversalErrc::kPunchFailed: return "punch-failed";
    case TraversalErrc::kPortMapUnavailable: return "port-map-unavailable";
    case TraversalErrc::kUnsupported: break;
  }
  return "unsupported";
}

std::string message(const TraversalError& e) {
  std::string out = "traversal: ";
  out += word(e.kind);
  if (e.kind == TraversalErrc::kTransport || e.kind == TraversalErrc::kRendezvousRejected) {
    out += ": ";
    out += e.text;
  }
  return out;
}

NatClass nat_class_from_code(std::uint8_t code) noexcept {
  return code <= 3 ? static_cast<NatClass>(code) : NatClass::kUnknown;
}

std::string_view word(NatClass c) noexcept { return kWords[static_cast<std::size_t>(nat_class_from_code(static_cast<std::uint8_t>(c)))]; }

std::string_view nat_tag(NatClass c) noexcept { return kTags[static_cast<std::size_t>(nat_class_from_code(static_cast<std::uint8_t>(c)))]; }

std::optional<NatClass> nat_class_from_tag(std::string_view tag) noexcept {
  for (std::size_t i = 0; i < kTags.size(); ++i) {
    if (kTags[i] == tag) return static_cast<NatClass>(i);
  }
  return std::nullopt;
}

bool same_ip(const transport::SocketAddress& a, const transport::SocketAddress& b) noexcept {
  if (a.is_v4() && b.is_v4()) return a.as_v4().sin_addr.s_addr == b.as_v4().sin_addr.s_addr;
  if (a.is_v6() && b.is_v6()) return std::memcmp(&a.as_v6().sin6_addr, &b.as_v6().sin6_addr, 16) == 0;
  return false;
}

NatClass classify_observations(const transport::SocketAddress& local,
                               std::span<const transport::SocketAddress> observed) noexcept {
  if (observed.size() < 2) return NatClass::kUnknown;
  const bool any_ip = is_unspecified_ip(local);
  for (const auto& o : observed) {
    if (any_ip ? o.port() == local.port() : same_endpoint(o, local)) return NatClass::kOpen;
  }
  const std::uint16_t first = observed.front().port();
  const bool one_port = std::all_of(observed.begin(), observed.end(), [&](const auto& o) { return o.port() == first; });
  return one_port ? NatClass::kCone : NatClass::kSymmetric;
}

PairStrategy pair_strategy(NatClass own, NatClass peer) noexcept {
  using enum PairStrategy;
  // Own class down, peer's across: unknown, open, cone, symmetric.
  static constexpr PairStrategy kMatrix[4][4] = {
      {kDirectAttempt, kDirectAttempt, kPunch, kRelayOnly},
      {kDirectAttempt, kDirectAttempt, kDirectAttempt, kPunch},
      {kPunch, kDirectAttempt, kPunch, kPunch},
      {kRelayOnly, kPunch, kPunch, kRelayOnly},
  };
  return kMatrix[static_cast<std::size_t>(own)][static_cast<std::size_t>(peer)];
}

UpgradeDecision upgrade_decision(NatClass own, NatClass peer) noexcept {
  using enum UpgradeDecision;
  static constexpr UpgradeDecision kMatrix[4][4] = {
      {kAttempt, kAttempt, kShortDefer, kLongDefer},
      {kAttempt, kAttempt, kAttempt, kShortDefer},
      {kShortDefer, kAttempt, kShortDefer, kShortDefer},
      {kLongDefer, kShortDefer, kShortDefer, kLongDefer},
  };
  return kMatrix[static_cast<std::size_t>(own)][static_cast<std::size_t>(peer)];
}

std::uint32_t jitter_fraction(std::uint64_t peer, std::uint64_t seed, std::optional<std::uint32_t> failures) noexcept {
  std::uint64_t x = std::rotl(peer, 32) ^ seed;
  if (failures) x ^= std::uint64_t{*failures} * 0x2545F4914F6CDD1DULL;
  x += 0x9E3779B97F4A7C15ULL;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ULL;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBULL;
  return static_cast<std::uint32_t>(x >> 40);
}

std::chrono::nanoseconds minus_jitter(std::chrono::nanoseconds d, std::chrono::nanoseconds j, std::uint32_t r) noexcept {
  const auto cut = static_cast<std::int64_t>((static_cast<unsigned __int128>(j.count()) * r) >> 24);
  return d - std::chrono::nanoseconds(cut);
}

std::chrono::nanoseconds failure_backoff(std::uint64_t peer, std::uint64_t seed, std::uint32_t failures) noexcept {
  const std::uint32_t k = std::min<std::uint32_t>(failures, 5);
  const std::chrono::nanoseconds d = std::chrono::seconds(std::int64_t{1} << (k + 1));
  return minus_jitter(d, d / 4, jitter_fraction(peer, seed, failures));
}

bool RendezvousBudgets::charge(Map& map, std::uint64_t key, std::chrono::nanoseconds window, std::uint32_t limit,
                               std::chrono::steady_clock::time_point now) {
  if (limit == 0) return true;
  return map.write(key, [&](auto& m) {
    auto [it, fresh] = m.try_emplace(key, Window{0, now});
    Window& w = it->second;
    const auto elapsed = now > w.start ? now - w.start : std::chrono::steady_clock::duration::zero();
    if (elapsed < window) {
      if (w.count >= limit) return false;
      ++w.count;
      return true;
    }
    w.count = 1;
    w.start = now;
    return true;
  });
}

TraversalState::TraversalState(const std::optional<transport::SocketAddress>& configured_override,
                               std::uint32_t first_punch_request_id)
    : punch_request_ids_(first_punch_request_id) {
  if (configured_override) {
    current_reflex_.store(std::make_shared<const transport::SocketAddress>(*configured_override));
    reflex_override_active_.store(true);
    nat_class_.store(static_cast<std::uint8_t>(NatClass::kOpen));
  }
}

std::optional<transport::SocketAddress> TraversalState::reflex_addr() const {
  auto a = current_reflex_.load();
  if (!a) return std::nullopt;
  return *a;
}

std::uint32_t TraversalState::next_punch_request_id() noexcept {
  std::uint32_t id = punch_request_ids_.fetch_add(1);
  if (id == 0) id = punch_request_ids_.fetch_add(1);
  return id;
}

void TraversalState::publish_nat_class(NatClass c, const std::optional<transport::SocketAddress>& reflex) {
  std::lock_guard lock(nat_state_lock_);
  publish_nat_class_locked(c);
  if (reflex) current_reflex_.store(std::make_shared<const transport::SocketAddress>(*reflex));
}

void TraversalState::publish_nat_class_locked(NatClass c) {
  if (nat_class_.exchange(static_cast<std::uint8_t>(c)) == static_cast<std::uint8_t>(c)) return;
  const auto now = std::chrono::steady_clock::now();
  upgrade_cache_->for_each_shard_mut([&](UpgradeCache::Map& m) {
    for (auto& [id, e] : m) {
      e.next_attempt_at = now;
      e.failures = 0;
      e.done = false;
    }
  });
}

void TraversalState::commit_observations(NatClass c, const std::optional<transport::SocketAddress>& last_observed,
                                         std::size_t observations) {
  std::lock_guard lock(nat_state_lock_);
  if (reflex_override_active_.load() || observations < 2 || !last_observed) return;
  publish_nat_class_locked(c);
  current_reflex_.store(std::make_shared<const transport::SocketAddress>(*last_observed));
}

void TraversalState::set_reflex_override(const transport::SocketAddress& address,
                                         const std::function<void()>& reset_pacing) {
  std::lock_guard lock(nat_state_lock_);
  current_reflex_.store(std::make_shared<const transport::SocketAddress>(address));
  publish_nat_class_locked(NatClass::kOpen);
  reflex_override_active_.store(true);
  if (reset_pacing) reset_pacing();
}

void TraversalState::clear_reflex_override(const std::function<void()>& reset_pacing) {
  std::lock_guard lock(nat_state_lock_);
  if (!reflex_override_active_.exchange(false)) return;
  current_reflex_.store(nullptr);
  publish_nat_class_locked(NatClass::kUnknown);
  if (reset_pacing) reset_pacing();
}

void TraversalState::expect_keepalive(const transport::SocketAddress& address, std::uint64_t node_id,
                                      rt::OneshotSender<Keepalive> sender) {
  keepalive_waiters_->write(address, [&](auto& m) { m.insert_or_assign(address, std::make_pair(node_id, std::move(sender))); });
}

bool TraversalState::charge_punch_request(std::uint64_t requester) {
  const PunchTimings& pt = timings_.punch;
  return RendezvousBudgets::charge(rendezvous_budgets_->requests, requester, pt.budget_window, pt.requests_per_window);
}

bool TraversalState::charge_introduction(std::uint64_t coordinator) {
  const PunchTimings& pt = timings_.punch;
  return RendezvousBudgets::charge(rendezvous_budgets_->introductions, coordinator, pt.budget_window,
                                   pt.introductions_per_window);
}

std::optional<TrainSlot> TraversalState::admit_unsolicited_punch() {
  const std::uint64_t limit = timings_.punch.unsolicited_in_flight;
  if (limit == 0) return TrainSlot();
  auto& in_flight = rendezvous_budgets_->in_flight;
  std::uint64_t n = in_flight.load();
  do {
    if (n >= limit) return std::nullopt;
  } while (!in_flight.compare_exchange_weak(n, n + 1));
  return TrainSlot(rendezvous_budgets_);
}

std::optional<TraversalHandles::PeerRoute> TraversalHandles::peer_route(std::uint64_t node_id) const {
  return peers->read(node_id, [](const intake::PeerInfo* p) -> std::optional<PeerRoute> {
    if (!p || !p->session) return std::nullopt;
    return PeerRoute{p->address, p->session};
  });
}

std::optional<std::uint64_t> TraversalHandles::node_at(const transport::SocketAddress& address) const {
  return addr_to_node->read(address, [](const std::uint64_t* id) -> std::optional<std::uint64_t> {
    if (!id) return std::nullopt;
    return *id;
  });
}

std::optional<transport::SocketAddress> TraversalHandles::announced_reflex(std::uint64_t node_id) const {
  if (!capability_fold) return std::nullopt;
  auto r = fold::reflex_addr_for(*capability_fold, node_id);
  if (!r) return std::nullopt;
  return to_socket_address(*r);
}

NatClass TraversalHandles::peer_nat_class(std::uint64_t node_id) const {
  if (!capability_fold) return NatClass::kUnknown;
  return capability_fold->read([&](const auto& state) {
    auto pit = state.by_publisher.find(node_id);
    if (pit == state.by_publisher.end()) return NatClass::kUnknown;
    for (const fold::CapabilityKey& key : pit->second) {
      auto it = state.entries.find(key);
      if (it == state.entries.end()) continue;
      for (const std::string& tag : it->second.payload.tags) {
        if (auto c = nat_class_from_tag(tag)) return *c;
      }
    }
    return NatClass::kUnknown;
  });
}

bool TraversalHandles::announces_tag(std::uint64_t node_id, std::string_view tag) const {
  if (!capability_fold) return false;
  return capability_fold->read([&](const auto& state) {
    auto pit = state.by_publisher.find(node_id);
    if (pit == state.by_publisher.end()) return false;
    for (const fold::CapabilityKey& key : pit->second) {
      auto it = state.entries.find(key);
      if (it == state.entries.end()) continue;
      const auto& tags = it->second.payload.tags;
      if (std::find(tags.begin(), tags.end(), tag) != tags.end()) return true;
    }
    return false;
  });
}

TraversalHandles traversal_handles(const ConnectUses& u) {
  return TraversalHandles{u.node_id,
                          u.transport.socket(),
                          u.connect.tasks().ref(),
                          u.peers.peers(),
                          u.peers.addr_to_node(),
                          u.peers.peer_addr_index(),
                          u.announce.capability_fold(),
                          u.connect.traversal()};
}

}  // namespace vyx::mesh::node::connect
