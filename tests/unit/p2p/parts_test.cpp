/*
 * Checks the parts of the peer-to-peer backend one by one: event ids, the store of received
 * events, the handshake limiter, session look-up during promotion, and the adapter's config
 * errors. The inbound tests share one path: framed() builds a plaintext, deliver() stores its
 * events under ids of the form packet:index, and poll() reads them back. The cursor handed to
 * poll() does two jobs, choosing where reading starts and releasing the packets it has passed, so
 * the order of polls decides what pending() and held_bytes() report. The limiter is given its
 * clock readings as arguments, so no test waits for a window to pass.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bus/backend/p2p/internal/event_id.h"
#include "bus/backend/p2p/internal/handshake_limiter.h"
#include "bus/backend/p2p/internal/inbound_shards.h"
#include "bus/backend/p2p/internal/link.h"
#include "bus/backend/p2p/adapter.h"
#include "bus/backend/p2p/internal/transport.h"
#include "transport/noise.h"

namespace vyx::bus::backend::p2p {
namespace {

using namespace std::chrono_literals;

// A packet's plaintext: each event framed as a u32 little-endian length and its bytes.
SharedBytes framed(std::initializer_list<std::string_view> texts) {
  Bytes b;
  for (auto t : texts) {
    const auto n = static_cast<std::uint32_t>(t.size());
    // Lowest byte first: a length of 1 becomes 01 00 00 00, so framed({"a", "b"}) is 10 bytes, two
    // frames of 4 + 1.
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<std::uint8_t>(n >> (8 * i)));
    b.insert(b.end(), t.begin(), t.end());
  }
  return SharedBytes::copy_of(b);
}

std::vector<std::string> ids(const bus::ShardPollResult& r) {
  std::vector<std::string> out;
  for (const auto& e : r.events) out.push_back(e.id);
  return out;
}

TEST(EventIds, PairFormAndOrdering) {
  using event_id_gt::parse_id;
  EXPECT_EQ(parse_id("42:0"), (std::pair<std::uint64_t, std::uint64_t>{42, 0}));
  // One leading plus per number is accepted, though "++7:1" below is refused.
  EXPECT_EQ(parse_id("+7:+1"), (std::pair<std::uint64_t, std::uint64_t>{7, 1}));
  EXPECT_EQ(parse_id("18446744073709551615:1"), (std::pair<std::uint64_t, std::uint64_t>{UINT64_MAX, 1}));
  // The first is one past the largest 64-bit value and must be refused, not wrapped to 0. The
  // others lack a part, have one too many, or carry a sign or space the form does not allow.
  for (const char* bad : {"18446744073709551616:0", "7", ":1", "7:", "++7:1", "7:1:2", "-1:0", "7 :1", ""}) {
    EXPECT_FALSE(parse_id(bad)) << bad;
  }
  // Compared as text this would be false, since '1' sorts before '9'.
  EXPECT_TRUE(event_id_gt::greater("10:0", "9:5")) << "numeric in the pair form";
  EXPECT_FALSE(event_id_gt::greater("10:0", "9")) << "as text when the cursor is not a pair";
  // Also a text comparison: "9" is a prefix of "9:0", and the longer string is the greater.
  EXPECT_TRUE(event_id_gt::greater("9:0", "9"));
}

TEST(Inbound, IdsAndTimesGrowPerShardWhateverTheStream) {
  InboundShards in(1);
  EXPECT_EQ(in.deliver(0, framed({"a", "b"}), 2), 2u);  // say, the sender's shard 3, sequence 90
  // The packet holds two frames but its count says 1, so the second frame must not become an
  // event.
  in.deliver(0, framed({"c", "not counted"}), 1);  // the sender's shard 1, sequence 2
  auto r = in.poll(0, std::nullopt, 10);
  EXPECT_EQ(ids(r), (std::vector<std::string>{"0:0", "0:1", "1:0"}));
  EXPECT_EQ(as_text(r.events[2].raw), "c");
  // The first two events came in one packet, yet their times must still differ.
  EXPECT_LT(r.events[0].insertion_ts, r.events[1].insertion_ts);
  EXPECT_LT(r.events[1].insertion_ts, r.events[2].insertion_ts);
  // The id of the last event returned, not of the one after it: handed back as the cursor, it
  // means "after this".
  EXPECT_EQ(r.next_id, "1:0");
  EXPECT_FALSE(r.has_more);
  EXPECT_TRUE(in.poll(4, std::nullopt, 10).events.empty()) << "a shard the adapter does not have";
}

TEST(Inbound, PollingReadsWithoutConsumingAndReleasesWhatTheCursorPassed) {
  InboundShards in(2);
  in.deliver(1, framed({"0", "1", "2", "3", "4"}), 5);
  auto first = in.poll(1, std::nullopt, 2);
  EXPECT_EQ(ids(first), (std::vector<std::string>{"0:0", "0:1"}));
  EXPECT_TRUE(first.has_more);
  EXPECT_EQ(ids(in.poll(1, std::nullopt, 2)), ids(first)) << "a poll the merger cut is read again";
  EXPECT_EQ(in.pending(1), 5u);
  // The cursor is 0:1, so reading resumes at 0:2 and the two events up to the cursor are released,
  // leaving 3 of 5.
  auto next = in.poll(1, first.next_id, 2);
  EXPECT_EQ(ids(next), (std::vector<std::string>{"0:2", "0:3"}));
  EXPECT_EQ(in.pending(1), 3u) << "released up to the cursor";
  // A cursor may be repeated after its events were released; it still names the same position.
  EXPECT_EQ(ids(in.poll(1, std::string("0:1"), 10)), (std::vector<std::string>{"0:2", "0:3", "0:4"}));
  EXPECT_EQ(ids(in.poll(1, std::string("9"), 10)), (std::vector<std::string>{}))
      << "a cursor not in the pair form compares as text: 0:2 < 9";
  EXPECT_EQ(in.pending(1), 3u) << "and releases nothing";
  // The cursor stands on the last event: nothing is returned and there is no next_id, so a caller
  // has to keep the cursor it already has.
  auto none = in.poll(1, std::string("0:4"), 10);
  EXPECT_TRUE(none.events.empty());
  EXPECT_FALSE(none.next_id);
  EXPECT_FALSE(none.has_more);
  EXPECT_EQ(in.pending(1), 0u);

  in.deliver(1, framed({"5", "6"}), 2);
  // The packet's events are 1:0 and 1:1. The index is the largest 64-bit value, so adding one to
  // it would wrap to 0 and make the cursor seem to stand before the packet.
  EXPECT_TRUE(in.poll(1, std::string("1:18446744073709551615"), 10).events.empty())
      << "the largest event index passes the whole packet";
  EXPECT_EQ(in.pending(1), 0u);
}

TEST(Inbound, APollIntoTheVectorOfAnEarlierPollReturnsOnlyItsOwnEvents) {
  InboundShards in(2);
  in.deliver(0, framed({"a", "b", "c", "d"}), 4);
  in.deliver(1, framed({"x"}), 1);
  auto big = in.poll(0, std::nullopt, 10);
  ASSERT_EQ(big.events.size(), 4u);
  // The vector passed in still holds four events; they must be replaced, not appended to.
  auto small = in.poll(0, std::string("0:1"), 1, std::move(big.events));
  EXPECT_EQ(ids(small), (std::vector<std::string>{"0:2"}));
  EXPECT_EQ(as_text(small.events[0].raw), "c");
  EXPECT_TRUE(small.has_more);
  auto other = in.poll(1, std::nullopt, 10, std::move(small.events));
  EXPECT_EQ(ids(other), (std::vector<std::string>{"0:0"}));
  // The reused element last described an event of shard 0, so its shard must be rewritten along
  // with its id.
  EXPECT_EQ(other.events[0].shard_id, 1);
  EXPECT_TRUE(in.poll(0, std::string("0:3"), 10, std::move(other.events)).events.empty()) << "nothing left over";
  EXPECT_TRUE(in.poll(7, std::nullopt, 10, std::vector<bus::StoredEvent>(3)).events.empty()) << "nor on a shard it lacks";
}

TEST(Inbound, HeldPacketsCountAgainstTheLimitUntilACursorPassesThem) {
  // Room for exactly two packets: reaching the limit already counts as full.
  InboundShards in(2, 2 * InboundShards::kHeldPacketBytes);
  EXPECT_TRUE(in.has_room());
  in.deliver(0, framed({"a", "b"}), 2);
  in.deliver(1, framed({"c"}), 1);
  EXPECT_FALSE(in.has_room()) << "each packet counts as its receive buffer, across shards";
  EXPECT_EQ(in.held_bytes(), 2 * InboundShards::kHeldPacketBytes);
  // The cursor passes "a", but "b" lies in the same packet, whose buffer can only be given up
  // whole.
  in.poll(0, std::string("0:0"), 10);
  EXPECT_FALSE(in.has_room()) << "a packet half passed is still held";
  in.poll(0, std::string("0:1"), 10);
  EXPECT_TRUE(in.has_room());
  EXPECT_EQ(in.held_bytes(), InboundShards::kHeldPacketBytes);
}

TEST(Inbound, StoredPacketsKeepTheirOwnCopyInBuffersThatAreReusedOnceReleased) {
  InboundShards in(1);
  // Packets of nearly a datagram each, over more than two slabs: a buffer shared by two held
  // packets, or one handed out again while held, would show as another packet's bytes.
  const std::size_t count = 2 * InboundShards::kSlabBuffers + 5;
  // Neighbouring packets get different letters, and so does the same index in the next round:
  // packet 0 is all 'a' in round 0 and all 'b' in round 1.
  auto text_of = [](std::size_t i, int round) { return std::string(8000, static_cast<char>('a' + (i + round) % 26)); };
  for (int round = 0; round < 2; ++round) {
    for (std::size_t i = 0; i < count; ++i) {
      const std::string t = text_of(i, round);
      SharedBytes plain = framed({t});
      ASSERT_EQ(in.deliver(0, plain, 1), 1u);
      // Skips the 4-byte length and overwrites the start of the text. Had the store kept a
      // reference instead of a copy, the '!' would show up in the poll below.
      std::memset(const_cast<std::uint8_t*>(plain.data()) + 4, '!', 10);  // the receive buffer, used again
    }
    // Packet numbers run on across rounds with one event each, so round 0 ends at count - 1.
    // Polling from there returns round 1 alone and releases round 0.
    auto r = in.poll(0, round == 0 ? std::nullopt : std::optional<std::string>(std::to_string(count - 1) + ":0"),
                     count);
    ASSERT_EQ(r.events.size(), count);
    for (std::size_t i = 0; i < count; ++i) {
      EXPECT_EQ(as_text(r.events[i].raw), text_of(i, round)) << "round " << round << " packet " << i;
    }
  }
  EXPECT_EQ(in.pending(0), count);
  in.poll(0, std::to_string(2 * count - 1) + ":0", 1);
  EXPECT_EQ(in.pending(0), 0u);
}

TEST(HandshakeLimit, FivePerSourcePerWindow) {
  const MonoInstant t0 = MonoInstant(10s);
  HandshakeLimiter l(t0);
  // The same address with two ports: a source is the pair, not the address alone.
  const auto a = SocketAddress::v4(0x7f000001, 1000), b = SocketAddress::v4(0x7f000001, 1001);
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(l.admit(a, t0 + i * 100ms)) << i;
  EXPECT_FALSE(l.admit(a, t0 + 999ms)) << "the sixth within the window";
  EXPECT_TRUE(l.admit(b, t0 + 999ms)) << "other sources have their own count";
  EXPECT_FALSE(l.admit(a, t0 + 1000ms)) << "the window lasts 1 s inclusive";
  EXPECT_TRUE(l.admit(a, t0 + 1001ms)) << "a new window starts with a count of 1";
  // With the admission at 1001 ms these make five, so the next is refused.
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(l.admit(a, t0 + 1002ms));
  EXPECT_FALSE(l.admit(a, t0 + 1003ms));
  // By now the first source has been idle for about 4 s; this call drops it, and only the second
  // is still tracked.
  EXPECT_TRUE(l.admit(b, t0 + 5s));
  EXPECT_EQ(l.tracked_sources(), 1u) << "idle sources are forgotten at the next cleanup";
}

bus::VyxAdapterConfig initiator_config() {
  bus::VyxAdapterConfig c;
  c.role = bus::VyxRole::kInitiator;
  c.peer_static_pubkey = std::array<std::uint8_t, 32>{};
  return c;
}

// A responder whose public key is that of its secret key, or of another one.
bus::VyxAdapterConfig responder_config(bool matching) {
  bus::VyxAdapterConfig c;
  c.role = bus::VyxRole::kResponder;
  // Without matching, the public key comes from a second generated pair, so each half is valid but
  // they do not belong together.
  const auto own = StaticKeypair::generate();
  bus::VyxStaticKeypair pair;
  pair.secret_key = own.private_key.clone();
  pair.public_key = matching ? own.public_key : StaticKeypair::generate().public_key;
  c.static_keypair = std::move(pair);
  return c;
}

// The receive task promotes a responder's pending session (its peer's first heartbeat) while the
// receive thread looks it up for the session's first data packet: the look-up finds it on
// either side of the promotion, or the packet was dropped as if it named no session.
TEST(Link, APendingSessionIsFoundWhileItIsPromoted) {
  auto c = responder_config(true);
  c.path_mtu = 1500;
  const auto peer = SocketAddress::v4(0x7f000001, 4000);
  auto session = [&](std::uint64_t id) {
    detail::HandshakeOutcome h;
    h.keys.session_id = id;
    h.peer = peer;
    return *detail::P2pLink(c).make_session(h);
  };
  int missed = 0;
  // The race depends on timing, so it is tried many times, stopping at the first miss.
  for (int round = 0; round < 1000 && missed == 0; ++round) {
    detail::P2pLink link(c);
    link.install_session(session(1));
    const auto fresh = session(2);
    link.pending = fresh;
    // The thread spins on go until the main thread is ready to look up, so that promotion and
    // look-ups overlap.
    std::atomic<bool> go{false}, promoted{false};
    std::thread promote([&] {
      while (!go.load()) {
      }
      EXPECT_TRUE(link.confirm(fresh, peer));
      promoted.store(true);
    });
    go.store(true);
    while (!promoted.load()) missed += link.session_for(2) == nullptr;
    // Joined before the assertion, which returns on failure: destroying a thread that is still
    // joinable would end the process.
    promote.join();
    ASSERT_EQ(link.session_for(2), fresh);
  }
  EXPECT_EQ(missed, 0);
}

TEST(AdapterConfig, ValidationTexts) {
  struct Case {
    std::function<void(bus::VyxAdapterConfig&)> change;
    std::string text;  // empty: accepted
  };
  // Each limit is tried on both sides where it matters: 16384 is accepted and 16385 refused, 8192
  // accepted and 8191 refused.
  const std::vector<Case> cases = {
      {[](auto& c) { c.role = bus::VyxRole::kResponder; }, "responder requires static_keypair"},
      {[](auto& c) { c.peer_static_pubkey.reset(); }, "initiator requires peer_static_pubkey"},
      {[](auto& c) { c.num_shards = 0; }, "num_shards must be > 0"},
      {[](auto& c) { c.packet_pool_size = 0; }, "packet_pool_size must be > 0"},
      {[](auto& c) { c.packet_pool_size = 16384; }, ""},
      {[](auto& c) { c.packet_pool_size = 16385; }, "packet_pool_size 16385 exceeds upper bound 16384"},
      {[](auto& c) { c.handshake_retries = 1024; }, ""},
      {[](auto& c) { c.handshake_retries = 1025; }, "handshake_retries 1025 exceeds upper bound 1024"},
      {[](auto& c) { c.handshake_retries = 0; }, ""},
      {[](auto& c) { c.heartbeat_interval = 0s; }, "heartbeat_interval must be > 0"},
      {[](auto& c) { c.heartbeat_interval = 9ms; }, "heartbeat_interval 9ms is below the 10ms minimum"},
      {[](auto& c) { c.heartbeat_interval = 900us; }, "heartbeat_interval 900µs is below the 10ms minimum"},
      {[](auto& c) { c.heartbeat_interval = 10ms; }, ""},
      {[](auto& c) { c.session_timeout = 0s; }, "session_timeout must be > 0"},
      {[](auto& c) { c.session_timeout = c.heartbeat_interval; }, "session_timeout must be > heartbeat_interval"},
      {[](auto& c) { c.session_timeout = c.heartbeat_interval + 1ns; }, ""},
      {[](auto& c) { c.reliability = bus::VyxReliability::kFull; }, ""},
      {[](auto& c) { c.max_inbound_bytes = 8191; }, "max_inbound_bytes 8191 is below the 8192 bytes of one packet"},
      {[](auto& c) { c.max_inbound_bytes = 8192; }, ""},
      {[](auto& c) { c.path_mtu = 1279; }, "path_mtu must be 0 or 1280 to 65535"},
      {[](auto& c) { c.path_mtu = 65536; }, "path_mtu must be 0 or 1280 to 65535"},
      {[](auto& c) { c.path_mtu = 1280; }, ""},
      {[](auto& c) { c = responder_config(false); }, "static_keypair public key does not match its secret key"},
      {[](auto& c) { c = responder_config(true); }, ""},
  };
  for (const auto& c : cases) {
    // A fresh valid config for each case, so that one change alone explains the result.
    auto cfg = initiator_config();
    c.change(cfg);
    auto made = VyxAdapter::create(cfg);
    if (c.text.empty()) {
      ASSERT_TRUE(made.has_value()) << c.text;
      EXPECT_EQ((*made)->name(), "vyx");
    } else {
      ASSERT_FALSE(made.has_value()) << c.text;
      EXPECT_EQ(made.error(), bus::AdapterError::fatal("invalid config: " + c.text));
    }
  }
}

TEST(AdapterConfig, DurationTexts) {
  // The unit is the largest that gives at least 1, and the fraction loses its trailing zeros: 9500
  // µs is 9.5ms, while 999 ns stays in ns.
  const std::vector<std::pair<std::chrono::nanoseconds, std::string>> cases = {
      {5ms, "5ms"}, {900us, "900µs"}, {9500us, "9.5ms"}, {1500ms, "1.5s"}, {1s, "1s"}, {0ns, "0ns"},
      {999ns, "999ns"}, {1001ns, "1.001µs"}, {10000001ns, "10.000001ms"}};
  for (const auto& [d, text] : cases) EXPECT_EQ(format_duration(d), text);
}

}  // namespace
}  // namespace vyx::bus::backend::p2p
