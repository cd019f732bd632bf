#include "mesh/node/internal/connect/reflex.h"

#include <vector>

#include "core/rt/time.h"
#include "mesh/node/internal/connect/punch.h"
#include "transport/traversal/reflex.h"

namespace vyx::mesh::node::connect {

namespace {

using transport::SocketAddress;

// Clears the sweep flag however the sweep ends, abandonment included.
struct SweepFlag {
  std::shared_ptr<TraversalState> t;
  ~SweepFlag() { t->end_reclassify(); }
};

using ProbeResult = std::expected<SocketAddress, TraversalError>;

rt::awaitable<void> await_all(std::vector<rt::JoinHandle<ProbeResult>>& probes, std::vector<std::optional<SocketAddress>>& out) {
  for (std::size_t i = 0; i < probes.size(); ++i) {
    auto r = co_await probes[i].result();
    if (r && r->has_value()) out[i] = **r;
  }
}

}  // namespace

rt::awaitable<std::expected<SocketAddress, TraversalError>> probe_reflex(TraversalHandles h, std::uint64_t peer) {
  const auto address = h.peer_addrs->read(peer, [](const SocketAddress* a) -> std::optional<SocketAddress> {
    if (!a) return std::nullopt;
    return *a;
  });
  if (!address) co_return std::unexpected(TraversalError{TraversalErrc::kPeerNotReachable, {}});
  TraversalState& t = *h.traversal;
  auto [sender, receiver] = rt::oneshot<SocketAddress>();
  const std::uint64_t seq = t.next_request_seq();
  t.register_reflex_probe(peer, ReflexProbeWaiter{seq, std::move(sender)});
  auto sent = co_await send_subprotocol(h, *address, transport::SUBPROTOCOL_REFLEX, Bytes{});
  if (!sent) {
    t.withdraw_reflex_probe(peer, seq);
    co_return std::unexpected(TraversalError{TraversalErrc::kTransport, bus::message(sent.error())});
  }
  auto reply = co_await rt::timeout(t.timings().reflex_probe_timeout, receiver.recv());
  if (!reply) {
    t.withdraw_reflex_probe(peer, seq);
    co_return std::unexpected(TraversalError{TraversalErrc::kReflexTimeout, {}});
  }
  if (!reply->has_value()) co_return std::unexpected(TraversalError{TraversalErrc::kReflexTimeout, {}});
  co_return std::move(**reply);
}

rt::awaitable<void> reclassify_nat(TraversalHandles h) {
  TraversalState& t = *h.traversal;
  if (!t.begin_reclassify()) co_return;
  SweepFlag flag{h.traversal};
  if (t.reflex_override_active()) co_return;
  std::vector<std::uint64_t> peers;
  h.peers->for_each_shard([&](const auto& m) {
    for (const auto& kv : m) peers.push_back(kv.first);
  });
  if (peers.size() < 2) co_return;
  const SocketAddress local = h.socket.local_address();

  std::vector<rt::JoinHandle<ProbeResult>> probes;
  std::vector<std::optional<SocketAddress>> answers(peers.size());
  probes.reserve(peers.size());
  for (std::uint64_t peer : peers) probes.push_back(h.tasks.runtime().spawn(probe_reflex(h, peer)));
  if (!co_await rt::timeout(t.timings().sweep_timeout, await_all(probes, answers))) {
    for (auto& p : probes) p.cancel();
    co_return;
  }

  // Observations in probe order; a peer answering twice keeps its place with the later answer.
  std::vector<std::pair<std::uint64_t, SocketAddress>> observations;
  std::optional<SocketAddress> last_observed;
  for (std::size_t i = 0; i < probes.size(); ++i) {
    if (!answers[i]) continue;
    const SocketAddress& seen = *answers[i];
    last_observed = seen;
    bool replaced = false;
    for (auto& [id, addr] : observations) {
      if (id == peers[i]) {
        addr = seen;
        replaced = true;
      }
    }
    if (!replaced) observations.emplace_back(peers[i], seen);
  }
  std::vector<SocketAddress> seen;
  for (const auto& o : observations) seen.push_back(o.second);
  t.commit_observations(classify_observations(local, seen), last_observed, seen.size());
}

}  // namespace vyx::mesh::node::connect
