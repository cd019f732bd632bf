#include <gtest/gtest.h>

#include "core/rt/time.h"
#include "mesh/node/internal/intake/peers.h"
#include "mesh/node/internal/sends/sends.h"
#include "mesh/node/internal/transport/transport_state.h"
#include "support/node_access.h"
#include "transport/seal.h"
#include "unit/node/node_fixture.h"

namespace vyx::mesh::node {
namespace {

using namespace std::chrono_literals;
using transport::SocketAddress;

crypto::SecretKey key(std::uint8_t fill) {
  std::array<std::uint8_t, 32> k;
  k.fill(fill);
  return crypto::SecretKey(k);
}

transport::SessionKeys keys_for(bool initiator) {
  transport::SessionKeys k;
  k.session_id = 77;
  k.tx_key = key(initiator ? 1 : 2);
  k.rx_key = key(initiator ? 2 : 1);
  k.route_hop_tx_key = key(initiator ? 3 : 4);
  k.route_hop_rx_key = key(initiator ? 4 : 3);
  return k;
}

// One opened packet as the peer sees it.
struct Received {
  transport::VyxHeader header;
  std::vector<Bytes> events;
};

// A node with one peer (node id 9) whose end is a plain socket of the test: what the node
// sends is read and opened there with the peer's half of the session keys.
class Sends : public testing::NodeTest {
 protected:
  static constexpr std::uint64_t kPeer = 9;
  std::shared_ptr<MeshNode> node = make();
  transport::VyxSocket peer_socket =
      *transport::VyxSocket::with_config(runtime.handle().executor(), SocketAddress::v4(0x7f000001, 0), 1 << 20, 1 << 20);
  std::shared_ptr<transport::VyxSession> ours =
      *transport::VyxSession::create(keys_for(true), peer_socket.local_address(), 4, false);
  std::shared_ptr<transport::VyxSession> theirs =
      *transport::VyxSession::create(keys_for(false), node->local_address(), 4, false);

  void SetUp() override { install_peer(peer_socket.local_address()); }

  void install_peer(const SocketAddress& addr) {
    node_access::peers(*node).peers()->write(kPeer, [&](auto& m) {
      m[kPeer] = intake::PeerInfo{intake::PeerPath::kDirect, addr, ours, 1};
    });
    node_access::peers(*node).addr_to_node()->write(addr, [&](auto& m) { m[addr] = kPeer; });
  }

  std::expected<void, NodeError> send(std::uint64_t to, std::uint16_t sub, ByteView payload) {
    return rt::block_on(runtime, node->send_subprotocol_to_node(to, sub, payload));
  }

  Received receive() {
    auto d = rt::block_on(runtime, [](transport::VyxSocket s) -> rt::awaitable<transport::Datagram> {
      auto r = co_await rt::timeout(2s, s.recv_from());
      EXPECT_TRUE(r && *r);
      co_return std::move(**r);
    }(peer_socket));
    auto parsed = transport::ParsedPacket::parse(std::move(d.bytes), d.source);
    EXPECT_TRUE(parsed);
    Received out{parsed->header, {}};
    auto plain = transport::open_received(theirs->rx_cipher(), std::move(*parsed));
    EXPECT_TRUE(plain);
    for (const auto& e : transport::EventFrame::read_events(*plain, out.header.event_count)) {
      out.events.emplace_back(e.view().begin(), e.view().end());
    }
    return out;
  }
};

TEST_F(Sends, EachSubprotocolNumbersItsOwnStreamAndAnEmptyPayloadIsOneEmptyEvent) {
  ASSERT_TRUE(send(kPeer, 0x0A00, {}));
  auto first = receive();
  EXPECT_EQ(first.header.subprotocol_id, 0x0A00);
  EXPECT_EQ(first.header.stream_id, 0x0A00u);
  EXPECT_EQ(first.header.sequence, 0u);
  EXPECT_EQ(first.header.flags, 0);
  ASSERT_EQ(first.events.size(), 1u);
  EXPECT_TRUE(first.events[0].empty());

  const Bytes payload{1, 2, 3};
  ASSERT_TRUE(send(kPeer, 0x0E00, payload));
  auto other = receive();
  EXPECT_EQ(other.header.stream_id, 0x0E00u);
  EXPECT_EQ(other.header.sequence, 0u) << "another subprotocol starts its own numbering";
  EXPECT_EQ(other.events, std::vector<Bytes>{payload});

  ASSERT_TRUE(send(kPeer, 0x0A00, payload));
  EXPECT_EQ(receive().header.sequence, 1u);
  EXPECT_GT(ours->last_activity_ns(), 0u);
}

TEST_F(Sends, ASuppressedAddressIsSentNothingAndTheSendSucceeds) {
  node_access::peers(*node).suppressed_addresses()->write(peer_socket.local_address(),
                                            [&](auto& m) { m[peer_socket.local_address()] = true; });
  ASSERT_TRUE(send(kPeer, 0x0A00, Bytes{1}));
  node_access::peers(*node).suppressed_addresses()->erase(peer_socket.local_address());
  ASSERT_TRUE(send(kPeer, 0x0A00, Bytes{2}));
  const auto got = receive();  // the first datagram to arrive is the second send's
  EXPECT_EQ(got.events, std::vector<Bytes>{Bytes{2}});
  EXPECT_EQ(got.header.sequence, 0u);  // and the suppressed send drew no sequence number
}

TEST_F(Sends, UnknownPeersAreRefusedByIdAndByAddress) {
  auto by_id = send(1234, 0x0A00, {});
  ASSERT_FALSE(by_id);
  EXPECT_EQ(bus::message(to_adapter_error(by_id.error())), "connection error: unknown peer");
  EXPECT_EQ(by_id.error().code, NodeErrc::kUnknownPeer);

  auto nowhere = rt::block_on(runtime, node->send_subprotocol(SocketAddress::v4(0x7f000001, 1), 0x0A00, {}));
  ASSERT_FALSE(nowhere);
  EXPECT_EQ(message(by_id.error()), message(nowhere.error()));

  // The address is still indexed but the session is gone: the second look-up refuses it.
  node_access::peers(*node).peers()->erase(kPeer);
  auto stale = rt::block_on(runtime, node->send_subprotocol(peer_socket.local_address(), 0x0A00, {}));
  ASSERT_FALSE(stale);
  EXPECT_EQ(message(stale.error()), "unknown peer");
}

// A payload that cannot be one event of one packet is refused with its size, and nothing is
// drawn or sent; the largest that fits arrives whole.
TEST_F(Sends, PayloadsOverTheOnePacketLimitAreRefusedAndTheLargestFittingOneArrives) {
  const Bytes too_big(sends::kMaxEventSize + 1, 7);
  auto refused = send(kPeer, 0x0A00, too_big);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, NodeErrc::kInvalidArgument);
  EXPECT_EQ(to_adapter_error(refused.error()).code, bus::AdapterErrc::kConnection);
  EXPECT_EQ(refused.error().detail, "payload of 8105 bytes exceeds the 8104-byte limit of one packet");

  const Bytes largest(sends::kMaxEventSize, 7);
  ASSERT_TRUE(send(kPeer, 0x0A00, largest));
  auto got = receive();
  EXPECT_EQ(got.header.sequence, 0u) << "the refused payload drew no sequence number";
  EXPECT_EQ(got.events, std::vector<Bytes>{largest});
}

// A socket error is reported with its reason, keeps the number it drew, and leaves the
// session's activity time alone.
TEST_F(Sends, AFailedSendReportsTheSocketErrorAndStillConsumesItsSequenceNumber) {
  const Bytes payload{5};
  ASSERT_TRUE(send(kPeer, 0x0A00, payload));
  EXPECT_EQ(receive().header.sequence, 0u);

  ours->set_last_activity_ns(1);
  install_peer(*SocketAddress::parse("[::1]:9"));  // an IPv6 address from an IPv4 socket
  auto failed = send(kPeer, 0x0A00, payload);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().detail.starts_with("send failed: ")) << failed.error().detail;
  EXPECT_EQ(failed.error().code, NodeErrc::kConnection);
  EXPECT_EQ(ours->last_activity_ns(), 1u);

  install_peer(peer_socket.local_address());
  ASSERT_TRUE(send(kPeer, 0x0A00, payload));
  EXPECT_EQ(receive().header.sequence, 2u);
}

}  // namespace
}  // namespace vyx::mesh::node
