#include <gtest/gtest.h>

#include "transport/path_mtu.h"
#include "transport/pieces.h"
#include "transport/session.h"

namespace vyx::transport {
namespace {

TEST(PathMtu, PacketLimitsFollowThePathWithinTheFloorAndTheFullSize) {
  struct Case {
    const char* name;
    std::size_t mtu;
    bool ipv6;
    bool relayed;
    std::size_t packet;
  } cases[] = {
      {"ethernet", 1500, false, false, 1472},
      {"ethernet, relayed", 1500, false, true, 1454},
      {"ethernet over IPv6", 1500, true, false, 1452},
      {"IPv6 minimum", 1280, true, false, MIN_PATH_DATAGRAM},
      {"IPv4 at 1280", 1280, false, false, 1252},
      {"below the floor", 576, false, false, MIN_PATH_DATAGRAM},
      {"below the floor, relayed", 576, false, true, MIN_PATH_DATAGRAM - ROUTE_PREFIX_SIZE},
      {"jumbo", 9000, false, false, MAX_PACKET_SIZE},
      {"jumbo, relayed", 9000, false, true, MAX_PACKET_SIZE},
      {"loopback", 65536, false, false, MAX_PACKET_SIZE},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(packet_limit_for(datagram_room(c.mtu, c.ipv6), c.relayed), c.packet) << c.name;
  }
  // The narrowest session still carries an event of MIN_MAX_EVENT_SIZE in one packet.
  EXPECT_EQ(MIN_PATH_DATAGRAM - ROUTE_PREFIX_SIZE - HEADER_SIZE - TAG_SIZE - 4, MIN_MAX_EVENT_SIZE);
}

TEST(PathMtu, TheKernelReportsLoopbackAsTakingFullSizePackets) {
  const auto mtu = kernel_path_mtu(SocketAddress::v4(0x7f000001, 9));
  ASSERT_TRUE(mtu.has_value());
  EXPECT_EQ(packet_limit_for(datagram_room(*mtu, false), false), MAX_PACKET_SIZE);
  EXPECT_FALSE(kernel_path_mtu(SocketAddress{}).has_value());
}

SessionKeys keys(bool takes_pieces) {
  SessionKeys k;
  k.session_id = 7;
  k.peer_takes_pieces = takes_pieces;
  return k;
}

TEST(PathMtu, OnlyASessionWhosePeerTakesPiecesIsFittedAndOnlyDownwards) {
  const auto peer = SocketAddress::v4(0x0a000002, 9000);
  auto old_peer = *VyxSession::create(keys(false), peer, 1, false);
  old_peer->fit_packets_to(1472);
  EXPECT_EQ(old_peer->max_packet(), MAX_PACKET_SIZE);  // sent what every peer is sent

  auto s = *VyxSession::create(keys(true), peer, 1, false);
  EXPECT_EQ(s->max_payload(), MAX_PAYLOAD_SIZE);
  EXPECT_EQ(s->max_event(), MAX_EVENT_SIZE);
  EXPECT_EQ(s->max_piece_data(), MAX_PIECE_DATA);
  s->fit_packets_to(1472);
  EXPECT_EQ(s->max_packet(), 1472u);
  EXPECT_EQ(s->max_payload(), 1472u - HEADER_SIZE - TAG_SIZE);
  EXPECT_EQ(s->max_piece_data(), 1472u - HEADER_SIZE - TAG_SIZE - 4 - PIECE_HEADER_SIZE);
  s->fit_packets_to(8192);  // never raised again
  EXPECT_EQ(s->max_packet(), 1472u);
  s->fit_packets_to(100);  // never below the floor
  EXPECT_EQ(s->max_event(), MIN_MAX_EVENT_SIZE);
}

}  // namespace
}  // namespace vyx::transport

TEST(PathWatch, FallsWhenAnyPacketTimesOutAgainThenTriesTheFullSizeOnTrial) {
  using namespace std::chrono_literals;
  vyx::transport::PathWatch w;
  const auto t0 = vyx::transport::PathWatch::Clock::time_point{} + 1h;
  // A silent peer says nothing, whatever the count; below the count nothing falls.
  for (unsigned n = 1; n <= 8; ++n) EXPECT_FALSE(w.on_large_timeout(n, false, false, t0));
  for (unsigned n = 1; n < 4; ++n) EXPECT_FALSE(w.on_large_timeout(n, false, true, t0 + n * 100ms));
  // The packet first seen timing out may stop (acknowledged late): any other one that reaches
  // the count, a moment later, brings the fall.
  EXPECT_TRUE(w.on_large_timeout(4, false, true, t0 + 400ms));
  EXPECT_TRUE(w.fallen());
  EXPECT_FALSE(w.on_large_timeout(9, false, true, t0 + 500ms)) << "fallen already";
  EXPECT_FALSE(w.retry_due(t0 + 30s));
  ASSERT_TRUE(w.retry_due(t0 + 61s));
  // On trial a packet's second timeout sends it back down, for twice as long.
  EXPECT_FALSE(w.on_large_timeout(1, false, true, t0 + 62s));
  EXPECT_TRUE(w.on_large_timeout(2, false, true, t0 + 62s + 100ms));
  EXPECT_FALSE(w.retry_due(t0 + 62s + 100s));
  ASSERT_TRUE(w.retry_due(t0 + 62s + 121s));
  // A trial that outlasts its time keeps the full size: the next fall needs the full count.
  const auto kept = t0 + 62s + 121s + 11s;
  for (unsigned n = 1; n < 4; ++n) EXPECT_FALSE(w.on_large_timeout(n, false, true, kept + n * 100ms));
  EXPECT_TRUE(w.on_large_timeout(4, false, true, kept + 400ms));
}

// On a path whose RTO is a few hundred milliseconds a packet is given up before its fourth
// time-out: its last try falls from its second on, a silent peer still saying nothing.
TEST(PathWatch, APacketsLastTryFallsFromItsSecondTimeout) {
  using namespace std::chrono_literals;
  vyx::transport::PathWatch w;
  const auto t0 = vyx::transport::PathWatch::Clock::time_point{} + 1h;
  EXPECT_FALSE(w.on_large_timeout(1, true, true, t0));
  EXPECT_FALSE(w.on_large_timeout(3, true, false, t0 + 100ms));
  EXPECT_FALSE(w.on_large_timeout(2, false, true, t0 + 200ms));
  EXPECT_TRUE(w.on_large_timeout(2, true, true, t0 + 300ms));
  EXPECT_TRUE(w.fallen());
}
