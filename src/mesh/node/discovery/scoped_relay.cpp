/*
 * Passes a received scoped announcement on to connected peers. The forwarding call first makes a
 * copy with a raised hop count, then spawns a task that owns that copy, so the caller's view need
 * not outlive the call. The task walks a snapshot of the peers and builds and sends one packet at
 * a time.
 */
#include "mesh/node/discovery/scoped_relay.h"

#include <utility>
#include <vector>

#include "core/rt/time.h"

namespace vyx::mesh::node::discovery {

namespace {

struct RelayTarget {
  transport::SocketAddress address;
  std::shared_ptr<transport::VyxSession> session;
};

// Copying addresses and session pointers first means the map is not being walked while the task
// waits on a send, and the pointers keep each session alive if its peer is removed meanwhile.
// Peers added later are not served by this pass.
std::vector<RelayTarget> snapshot_targets(const intake::PeerTables::PeerMap& peers, std::uint64_t sender) {
  std::vector<RelayTarget> out;
  peers.for_each_shard([&](const auto& shard) {
    for (const auto& [node, info] : shard) {
      if (node != sender && info.session) out.push_back({info.address, info.session});
    }
  });
  return out;
}

rt::awaitable<void> relay_task(std::shared_ptr<const intake::PeerTables::PeerMap> peers, transport::VyxSocket socket,
                               Bytes event, std::uint64_t sender, AddressFilter suppressed) {
  const ByteView events[] = {ByteView(event)};
  for (const auto& target : snapshot_targets(*peers, sender)) {
    // The filter is asked right before each send, not at the snapshot; an empty filter skips no
    // one.
    if (suppressed && suppressed(target.address)) continue;
    auto stream = target.session->get_or_create_stream(kScopedAnnouncementSubprotocol);
    stream->touch();
    // The sequence number comes from this session's own stream, so the packet cannot be shared
    // between targets.
    const std::uint64_t sequence = stream->take_tx_seq();
    transport::SharedBytes packet;
    {
      // The inner block ends the builder's life before the send is awaited, so it is not held
      // through a slow send.
      auto builder = target.session->builder_pool().get();
      packet = builder.build_subprotocol(kScopedAnnouncementSubprotocol, sequence, events, 0,
                                         kScopedAnnouncementSubprotocol);
    }
    (void)co_await rt::timeout(kScopedRelaySendLimit, socket.send_to(packet.view(), target.address));
    target.session->touch();
  }
}

}  // namespace

std::optional<Bytes> relayed_scoped_event(ByteView event) {
  // The size test must come first, as it makes reading byte 1 valid. A count of 14 goes out as 15,
  // while 15 yields nothing, so the increment below cannot overflow.
  if (event.size() < 2 || event[1] >= kMaxScopedHops) return std::nullopt;
  Bytes out(event.begin(), event.end());
  out[0] = 1;
  out[1] = static_cast<std::uint8_t>(event[1] + 1);
  return out;
}

void forward_scoped_announcement(const rt::Handle& runtime, std::shared_ptr<const intake::PeerTables::PeerMap> peers,
                                 transport::VyxSocket socket, ByteView event, std::uint64_t sender,
                                 AddressFilter suppressed) {
  auto relayed = relayed_scoped_event(event);
  if (!relayed) return;
  (void)runtime.spawn(relay_task(std::move(peers), std::move(socket), std::move(*relayed), sender, std::move(suppressed)));
}

}  // namespace vyx::mesh::node::discovery
