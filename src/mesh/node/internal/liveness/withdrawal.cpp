/*
 * Tells peers that a destination is no longer reachable through this node, or avoids doing so by
 * installing another route. Both ways in, the detached flood of a failed peer and the intake's
 * repair task, meet in run_route_withdrawal_flood, which drops repeats, picks the recipients,
 * encodes one frame and seals it separately for each peer's session. The intake must win
 * claim_intake_withdrawal_flood before it starts repair_or_flood_withdrawal, because that task
 * gives the claim back when it ends. The dedup map, the withdrawal counter and the in-flight count
 * are shared between tasks through shared pointers.
 */
#include "mesh/node/internal/liveness/withdrawal.h"

#include <vector>

#include "core/endian.h"
#include "core/clock.h"
#include "mesh/node/internal/intake/dispatch.h"

namespace vyx::mesh::node::liveness {

// The intake's dispatch header has its own constant for this number; changing just one of the two
// stops the build here.
static_assert(kRouteWithdrawalSubprotocol == intake::SUBPROTOCOL_ROUTE_WITHDRAWAL);

std::array<std::uint8_t, kWithdrawalFrameSize> encode_withdrawal(std::uint64_t destination, std::uint64_t sequence) {
  std::array<std::uint8_t, kWithdrawalFrameSize> out{};
  core::store_le<std::uint64_t>(out.data(), destination);
  core::store_le<std::uint64_t>(out.data() + 8, sequence);
  return out;
}

std::size_t WithdrawalFloodKeyHash::operator()(const WithdrawalFloodKey& k) const noexcept {
  // The + 1 hashes an excluded id of 0 as 1, apart from the plain 0 used when nobody is excluded.
  // The largest id wraps to 0, which can cost a collision at worst, since equality compares the
  // real fields.
  const std::uint64_t excluded = k.excluded ? core::mix_hash(*k.excluded + 1) : 0;
  return static_cast<std::size_t>(core::mix_hash(k.destination) ^ excluded);
}

namespace {

using Clock = std::chrono::steady_clock;

// True when this flood may go ahead: the key was absent, or last flooded a whole second ago.
bool admit_flood(WithdrawalFloodDedup& dedup, const WithdrawalFloodKey& key, Clock::time_point now) {
  // Lookup and stamp share one write call, so two tasks flooding the same key cannot both find it
  // absent.
  return dedup.write(key, [&](WithdrawalFloodDedup::Map& m) {
    auto it = m.find(key);
    if (it == m.end()) {
      m.emplace(key, now);
      return true;
    }
    // Another task may have stamped the key after this one read the clock; a stamp ahead of `now`
    // counts as a repeat. A refusal leaves the stamp alone, so requests at 0, 600 and 1000 ms are
    // admitted, refused and admitted.
    if (now < it->second || now - it->second < kWithdrawalDedupWindow) return false;
    it->second = now;
    return true;
  });
}

void prune_dedup(WithdrawalFloodDedup& dedup, Clock::time_point now) {
  if (dedup.size() <= kWithdrawalDedupPrune) return;
  dedup.for_each_shard_mut([&](WithdrawalFloodDedup::Map& m) {
    // Erases just the keys admit_flood would admit again anyway, so pruning never changes its
    // answer. The first test keeps stamps newer than `now`, set by other tasks meanwhile.
    boost::unordered::erase_if(m, [&](const auto& kv) { return now >= kv.second && now - kv.second >= kWithdrawalDedupWindow; });
  });
}

}  // namespace

rt::awaitable<void> run_route_withdrawal_flood(WithdrawalFloodInputs in, std::uint64_t destination,
                                               std::optional<std::uint64_t> excluded) {
  const auto now = Clock::now();
  // The key is stamped before the recipients are known, so a flood that finds none still holds
  // back identical ones for the window.
  if (!admit_flood(*in.dedup, WithdrawalFloodKey{destination, excluded}, now)) co_return;
  prune_dedup(*in.dedup, now);
  const auto recipients = snapshot_recipients(*in.peers, destination, excluded);
  if (recipients.empty()) co_return;
  const std::uint64_t seq = in.withdrawal_seq->fetch_add(1);
  const auto frame = encode_withdrawal(destination, seq);
  // The event is a view of `frame`, which lives in the coroutine and so outlasts every suspended
  // send below.
  const std::array<ByteView, 1> events{ByteView(frame)};
  for (const auto& r : recipients) {
    auto stream = r.session->get_or_create_stream(kRouteWithdrawalStream);
    stream->touch();
    // This is the stream's own packet number within one session; the withdrawal's `seq` inside the
    // frame is the same for every recipient.
    const std::uint64_t sequence = stream->take_tx_seq();
    auto& pool = r.session->builder_pool();
    auto builder = pool.acquire();
    auto packet = builder->build_subprotocol(kRouteWithdrawalStream, sequence, events, 0, kRouteWithdrawalSubprotocol);
    // Returned before the send is awaited, so a slow socket does not keep the builder from the
    // pool's other users.
    pool.release(std::move(builder));
    auto sent = in.socket.send_to(packet, r.addr);
    (void)co_await std::move(sent);
  }
}

void spawn_route_withdrawal_flood(const WithdrawalFloodInputs& in, const Spawner& spawner, std::uint64_t destination) {
  // With no excluded peer the dedup key differs from that of an intake flood for the same
  // destination, so neither holds back the other.
  spawner.spawn(run_route_withdrawal_flood(in, destination, std::nullopt));
}

bool promotable_direct_hop(const core::ShardedMap<transport::SocketAddress, std::uint64_t,
                                                  transport::SocketAddressHash>& addr_to_node,
                           const transport::FailureDetector& detector, std::uint64_t destination,
                           const transport::SocketAddress& candidate, const transport::SocketAddress& withdrawing) {
  if (candidate == withdrawing) return false;
  const bool registered =
      addr_to_node.read(candidate, [&](const std::uint64_t* id) { return id && *id == destination; });
  if (!registered) return false;
  const auto state = detector.node_state(destination);
  // A destination the detector has no state for is accepted; just a recorded state other than
  // healthy refuses it.
  return !state || state->state == transport::NodeHealth::kHealthy;
}

bool claim_intake_withdrawal_flood(std::atomic<std::uint64_t>& in_flight) {
  std::uint64_t now = in_flight.load();
  while (now < kMaxIntakeWithdrawalFloods) {
    // A failed exchange reloads `now`, so the limit is tested again before each try. With 63
    // running and two callers, one raises the count to 64 and the other then reads 64 and gets
    // false.
    if (in_flight.compare_exchange_weak(now, now + 1)) return true;
  }
  return false;
}

namespace {

// Releases the intake's claim however the task ends.
struct FloodClaim {
  std::shared_ptr<std::atomic<std::uint64_t>> in_flight;
  ~FloodClaim() {
    if (in_flight) in_flight->fetch_sub(1);
  }
};

// The alternative path's first hop, when the proximity graph knows one that is not the sender.
bool repair_through_alternative(const WithdrawalRepairInputs& in, std::uint64_t destination, std::uint64_t sender,
                                const transport::SocketAddress& sender_addr) {
  const auto self = fold::proximity_id(in.local_node_id);
  const auto path = in.graph->bfs_path_to(fold::proximity_id(destination),
                                          std::pair{self, fold::proximity_id(sender)});
  if (!path || path->size() < 2) return false;
  // Element 1 is the first hop, hence the size check above; its node id is read from the first
  // eight bytes of its proximity id.
  const std::uint64_t hop = core::load_le<std::uint64_t>((*path)[1].data());
  if (hop == sender) return false;
  const auto hop_addr = in.peer_addrs->read(
      hop, [](const transport::SocketAddress* a) { return a ? std::optional(*a) : std::nullopt; });
  // The hop stands in for the destination here: its own address registration and health are
  // checked, not those of the node the route leads to.
  if (!hop_addr || !promotable_direct_hop(*in.addr_to_node, *in.detector, hop, *hop_addr, sender_addr)) return false;
  const auto count = static_cast<std::uint16_t>(path->size());
  // The metric counts nodes, both ends included: this node, one hop and the destination give 3, a
  // direct path gives 2.
  const std::uint16_t metric = count >= 3 ? count : std::uint16_t{2};
  (void)in.routing_table->add_authenticated_route_with_metric(destination, *hop_addr, hop, metric);
  return true;
}

}  // namespace

rt::awaitable<void> repair_or_flood_withdrawal(WithdrawalRepairInputs in, std::uint64_t destination,
                                               std::uint64_t sender, transport::SocketAddress sender_addr) {
  // Lives in the coroutine across the awaited flood, so the limit counts floods that are still
  // sending.
  FloodClaim claim{in.floods_in_flight};
  if (repair_through_alternative(in, destination, sender, sender_addr)) co_return;
  co_await run_route_withdrawal_flood(in.flood, destination, sender);
}

}  // namespace vyx::mesh::node::liveness
