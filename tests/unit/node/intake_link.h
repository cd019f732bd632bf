// A peer of a node under test, for the subprotocol intake tests: a real loopback socket with
// one end of a session, the node's end installed in its peer tables, crafted packets handed
// straight to an intake, and the answers the node sends read back and opened.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <vector>

#include "core/endian.h"
#include "core/rt/block_on.h"
#include "core/rt/time.h"
#include "mesh/node/internal/intake/dispatch.h"
#include "mesh/node/internal/intake/peers.h"
#include "mesh/node/internal/intake/protocol_common.h"
#include "mesh/node/mesh_node.h"
#include "mesh/node/internal/transport/transport_state.h"
#include "support/node_access.h"
#include "transport/header.h"
#include "transport/session.h"

namespace vyx::mesh::node::testing {

inline crypto::SecretKey fill_key(std::uint8_t fill) {
  std::array<std::uint8_t, 32> k;
  k.fill(fill);
  return crypto::SecretKey(k);
}

// Plaintext of a packet: each event as a u32 length and its bytes.
inline transport::SharedBytes framed(const std::vector<Bytes>& events) {
  Bytes out;
  for (const auto& e : events) {
    const auto n = static_cast<std::uint32_t>(e.size());
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(n >> (8 * i)));
    out.insert(out.end(), e.begin(), e.end());
  }
  return transport::SharedBytes::copy_of(out);
}

struct Received {
  transport::VyxHeader header;
  std::vector<Bytes> events;
};

// What the node's end of a link holds of the handshake's marks (transport::SessionKeys).
struct LinkMarks {
  bool peer_takes_pieces = false;
  bool peer_takes_reach = false;
  bool own_marks_unshown = false;
};

class PeerLink {
 public:
  // `id` is the peer's node id; `seed` keeps the keys of several links apart; `session_id`
  // (0: one made of the id) tells a later session of the same peer from its first.
  PeerLink(rt::Runtime& runtime, MeshNode& node, std::uint64_t id, std::uint8_t seed = 1, std::uint64_t session_id = 0,
           LinkMarks marks = {})
      : runtime_(runtime), id_(id) {
    socket_.emplace(*transport::VyxSocket::with_config(runtime.executor(), transport::SocketAddress::v4(0x7f000001, 0),
                                                      1 << 20, 1 << 20));
    transport::SessionKeys mine, theirs;
    mine.session_id = theirs.session_id = session_id != 0 ? session_id : 0x5E550000ull + id;
    mine.tx_key = fill_key(seed);
    mine.rx_key = fill_key(seed + 1);
    theirs.tx_key = fill_key(seed + 1);
    theirs.rx_key = fill_key(seed);
    mine.route_hop_tx_key = fill_key(seed + 2);
    theirs.route_hop_rx_key = fill_key(seed + 2);
    mine.route_hop_rx_key = fill_key(seed + 3);
    theirs.route_hop_tx_key = fill_key(seed + 3);
    mine.peer_takes_pieces = marks.peer_takes_pieces;
    mine.peer_takes_reach = marks.peer_takes_reach;
    mine.own_marks_unshown = marks.own_marks_unshown;
    peer_side = *transport::VyxSession::create(theirs, node.local_address(), 4, false);
    keys_ = std::move(mine);
    install(node);
  }

  // (Re)installs the node's end as the peer's current, proved session.
  void install(MeshNode& node) {
    auto out = node_access::intake(node).installer()->install_peer_transition(
        id_, intake::PathSpec{intake::PeerPath::kDirect, address()}, keys_, std::nullopt, intake::Claim::kProved);
    EXPECT_TRUE(out.installed);
    node_side = node_access::peers(node).session_of(id_);
  }

  std::uint64_t id() const { return id_; }
  transport::SocketAddress address() const { return socket_->local_address(); }
  transport::VyxSocket& socket() { return *socket_; }

  // A header as the dispatcher would hand it over for a packet of this link.
  transport::VyxHeader header(std::uint16_t subprotocol, std::uint64_t stream_id, std::uint64_t sequence,
                              std::uint16_t events, std::uint8_t flags = 0) const {
    transport::VyxHeader h;
    h.subprotocol_id = subprotocol;
    h.session_id = node_side->session_id();
    h.stream_id = stream_id;
    h.sequence = sequence;
    h.flags = flags;
    h.event_count = events;
    return h;
  }

  // Calls `handler(packet)` with a packet of `events` from this peer.
  template <class F>
  void deliver(F&& handler, std::uint16_t subprotocol, const std::vector<Bytes>& events, std::uint64_t stream_id = 0,
               std::uint64_t sequence = 0, std::uint8_t flags = 0, std::uint16_t channel_hint = 0,
               std::uint64_t origin_hash = 0) {
    auto h = header(subprotocol, stream_id, sequence, static_cast<std::uint16_t>(events.size()), flags);
    h.channel_hint = channel_hint;
    h.origin_hash = origin_hash;
    const auto plaintext = framed(events);
    handler(intake::IntakePacket{h, plaintext, node_side, id_, address()});
  }

  // The next packet the node sent to this peer, opened; nothing within `limit`.
  std::optional<Received> receive(std::chrono::milliseconds limit = std::chrono::milliseconds(500)) {
    auto got = rt::block_on(runtime_, rt::timeout(limit, socket_->recv_from()));
    if (!got || !*got) return std::nullopt;
    auto parsed = transport::ParsedPacket::parse((*got)->bytes, (*got)->source);
    if (!parsed) return std::nullopt;
    auto sealed = parsed->sealed_payload();
    if (!sealed) return std::nullopt;
    const auto ad = parsed->header.associated_data();
    auto plain = peer_side->rx_cipher().decrypt_to_bytes(parsed->header.packet_counter, ad, *sealed);
    if (!plain) return std::nullopt;
    Received r{parsed->header, {}};
    for (const auto& e : transport::EventFrame::read_events(*plain, parsed->header.event_count)) {
      r.events.emplace_back(e.data(), e.data() + e.size());
    }
    return r;
  }

  std::shared_ptr<transport::VyxSession> node_side;
  std::shared_ptr<transport::VyxSession> peer_side;

 private:
  rt::Runtime& runtime_;
  std::uint64_t id_;
  std::optional<transport::VyxSocket> socket_;
  transport::SessionKeys keys_;
};

inline Bytes le64(std::uint64_t v) {
  Bytes b(8);
  core::store_le(b.data(), v);
  return b;
}

}  // namespace vyx::mesh::node::testing
