#include "mesh/node/internal/discovery/scoped_relay.h"

#include <utility>
#include <vector>

#include "core/rt/time.h"
#include "mesh/node/internal/intake/protocol_common.h"
#include "mesh/node/internal/sends/sends.h"
#include "transport/pieces.h"

namespace vyx::mesh::node::discovery {

namespace {

struct RelayTarget {
  std::uint64_t node = 0;
  transport::SocketAddress address;
  std::shared_ptr<transport::VyxSession> session;
};

std::vector<RelayTarget> snapshot_targets(const intake::PeerTables::PeerMap& peers, std::uint64_t sender) {
  std::vector<RelayTarget> out;
  peers.for_each_shard([&](const auto& shard) {
    for (const auto& [node, info] : shard) {
      if (node != sender && info.session) out.push_back({node, info.address, info.session});
    }
  });
  return out;
}

}  // namespace

namespace {

rt::awaitable<void> send_pieces(const RelayPass& pass, const RelayTarget& target) {
  intake::PieceMessageId number;
  if (pass.copies) {
    number = [&](transport::VyxSession& session) {
      return pass.copies->message_id(target.node, pass.subprotocol, session, pass.event);
    };
  }
  for (auto& packet : intake::build_event_packets(*target.session, pass.subprotocol, pass.subprotocol, pass.event, number)) {
    (void)co_await sends::send_datagram(pass.socket, target.address, std::move(packet), kScopedRelaySendLimit);
  }
  target.session->touch();
}

}  // namespace

rt::awaitable<void> relay_pass(RelayPass pass) {
  if (pass.hold > std::chrono::nanoseconds::zero()) co_await rt::sleep(pass.hold);
  std::optional<transport::SocketAddress> toward_origin;
  if (pass.routing) toward_origin = pass.routing->lookup(pass.origin);
  const ByteView events[] = {ByteView(pass.event)};
  const bool in_pieces = transport::needs_pieces(pass.event.size());
  std::vector<RelayTarget> pieced;
  for (const auto& target : snapshot_targets(*pass.peers, pass.sender)) {
    if (toward_origin && target.address == *toward_origin) continue;
    if (pass.suppressed && pass.suppressed->contains(target.address)) continue;
    if (in_pieces && (!pass.takes_pieces || !pass.takes_pieces(target.node))) continue;
    if (pass.admit && !pass.admit(target.node)) continue;
    // A session fitted to a narrower path (its peer takes pieces) may need them where others do not.
    if (in_pieces || transport::needs_pieces(pass.event.size(), target.session->max_event())) {
      co_await send_pieces(pass, target);
      pieced.push_back(target);
      continue;
    }
    auto stream = target.session->get_or_create_stream(pass.subprotocol);
    stream->touch();
    const std::uint64_t sequence = stream->take_tx_seq();
    transport::SharedBytes packet;
    {
      auto builder = target.session->builder_pool().get();
      packet = builder.build_subprotocol(pass.subprotocol, sequence, events, 0, pass.subprotocol);
    }
    (void)co_await sends::send_datagram(pass.socket, target.address, std::move(packet), kScopedRelaySendLimit);
    target.session->touch();
  }
  if (pieced.empty() || !pass.copies || !pass.stop) co_return;
  for (const auto delay : intake::kPieceCopyDelays) {
    if (!co_await pass.stop->sleep(delay) || pass.stop->stop_requested()) co_return;
    for (const auto& target : pieced) {
      // A peer whose session was replaced since takes the next announcement on its new one.
      const bool current = pass.peers->read(target.node, [&](const intake::PeerInfo* p) {
        return p && p->session == target.session;
      });
      if (!current) continue;
      co_await send_pieces(pass, target);
    }
  }
}

void spawn_relay(RelayPass pass, const std::optional<rt::TaskGroupRef>& tasks) {
  if (!tasks || !pass.peers) return;
  pass.stop = tasks->signal();
  tasks->spawn(relay_pass(std::move(pass)));
}

std::optional<Bytes> relayed_scoped_event(ByteView event) {
  if (event.size() < 2 || event[1] >= kMaxScopedHops) return std::nullopt;
  Bytes out(event.begin(), event.end());
  out[0] = 1;
  out[1] = static_cast<std::uint8_t>(event[1] + 1);
  return out;
}

void forward_scoped_announcement(const rt::TaskGroupRef& tasks, const intake::PeerTables& peers,
                                 transport::VyxSocket socket, ByteView event, std::uint64_t sender) {
  auto relayed = relayed_scoped_event(event);
  if (!relayed) return;
  spawn_relay(RelayPass{.peers = peers.peers(),
                        .suppressed = peers.suppressed_addresses(),
                        .socket = std::move(socket),
                        .subprotocol = kScopedAnnouncementSubprotocol,
                        .event = std::move(*relayed),
                        .sender = sender},
              tasks);
}

}  // namespace vyx::mesh::node::discovery
