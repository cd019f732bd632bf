#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <thread>
#include <vector>

#include "transport/builder.h"
#include "transport/run_sealer.h"
#include "test_util.h"

namespace vyx::transport {
namespace {

constexpr std::uint64_t kSession = 0xABCDEF0012345678ull;

VyxHeader header_of(const SharedBytes& packet) {
  return VyxHeader::decode_fields(std::span<const std::uint8_t, HEADER_SIZE>(packet.data(), HEADER_SIZE));
}

class Builders : public ::testing::Test {
 protected:
  std::array<std::uint8_t, 32> key = testing::key_of(0x61);
  std::unique_ptr<ThreadLocalPool> pool = *ThreadLocalPool::create(key, kSession, 32);
  PacketCipher rx{key, kSession};

  Bytes open_bytes(const SharedBytes& packet) {
    auto parsed = ParsedPacket::parse(SharedBytes::copy_of(packet), SocketAddress());
    EXPECT_TRUE(parsed);
    auto plain = open_received(rx, std::move(*parsed));
    EXPECT_TRUE(plain.has_value());
    return plain ? Bytes(plain->view().begin(), plain->view().end()) : Bytes{};
  }
};

TEST_F(Builders, SealedPacketCarriesEveryHeaderField) {
  auto loan = pool->get();
  loan->channel_hint = 0x4242;
  loan->origin_hash = 0x99;
  const Bytes a = {'x'}, b(300, 'y');
  const ByteView events[] = {a, b};
  const SharedBytes p = loan.build_subprotocol(5, 6, events, kFlagReliable, 0x0D01);
  const VyxHeader h = header_of(p);
  EXPECT_EQ(p.size(), HEADER_SIZE + 4 + 1 + 4 + 300 + TAG_SIZE);
  EXPECT_EQ(h.magic, HEADER_MAGIC);
  EXPECT_EQ(h.version, 1);
  EXPECT_EQ(h.flags, kFlagReliable);
  EXPECT_EQ(h.subprotocol_id, 0x0D01);
  EXPECT_EQ(h.channel_hint, 0x4242);
  EXPECT_EQ(h.nonce_prefix, nonce_prefix_of(kSession));
  EXPECT_EQ(h.session_id, kSession);
  EXPECT_EQ(h.stream_id, 5u);
  EXPECT_EQ(h.sequence, 6u);
  EXPECT_EQ(h.origin_hash, 0x99u);
  EXPECT_EQ(h.payload_len, 309u);
  EXPECT_EQ(h.event_count, 2u);
  EXPECT_EQ(h.reserved_4 | h.relay_byte | h.reserved_7 | h.reserved_56, 0u);
  const Bytes plain = open_bytes(p);
  auto frame = EventFrame::read_events(SharedBytes::copy_of(plain), h.event_count);
  ASSERT_EQ(frame.size(), 2u);
  EXPECT_EQ(frame[1].size(), 300u);
  EXPECT_EQ(header_of(loan.build(1, 1, {}, 0)).subprotocol_id, SUBPROTOCOL_EVENTS);
}

TEST_F(Builders, ZeroEventsIsHeaderAndTag) {
  auto loan = pool->get();
  const SharedBytes p = loan.build(1, 1, {}, 0);
  EXPECT_EQ(p.size(), 84u);
  EXPECT_EQ(header_of(p).payload_len, 0u);
  EXPECT_EQ(header_of(p).event_count, 0u);
  EXPECT_TRUE(open_bytes(p).empty());
}

TEST_F(Builders, EventCountLimit) {
  std::vector<Bytes> storage(MAX_EVENTS_PER_PACKET);
  std::vector<ByteView> events(storage.begin(), storage.end());
  auto loan = pool->get();
  const SharedBytes p = loan.build(1, 1, events, 0);
  EXPECT_EQ(header_of(p).event_count, 2027u);
  EXPECT_EQ(header_of(p).payload_len, 8108u);
  EXPECT_EQ(p.size(), MAX_PACKET_SIZE);
  EXPECT_EQ(open_bytes(p).size(), 8108u);
  events.push_back({});
  EXPECT_DEATH(loan.build(1, 1, events, 0),
               "PacketBuilder::build called with 2028 events; MAX_EVENTS_PER_PACKET is 2027. The batching layer "
               "must split before calling build\\(\\).");
  EXPECT_DEATH(loan.build_subprotocol(1, 1, events, 0, 7),
               "PacketBuilder::build_subprotocol called with 2028 events; MAX_EVENTS_PER_PACKET is 2027");
}

TEST_F(Builders, CountersAreDistinctAcrossThreadsAndOrderedPerTake) {
  {
    auto loan = pool->get();
    for (std::uint64_t i = 0; i < 3; ++i) EXPECT_EQ(header_of(loan.build(1, i, {}, 0)).packet_counter, i);
  }
  constexpr int kThreads = 6, kEach = 500;
  std::vector<std::vector<std::uint64_t>> seen(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        auto loan = pool->get();
        seen[t].push_back(header_of(loan.build(1, 1, {}, 0)).packet_counter);
      }
    });
  }
  for (auto& t : threads) t.join();
  std::set<std::uint64_t> all;
  for (auto& v : seen) {
    EXPECT_TRUE(std::is_sorted(v.begin(), v.end()));
    all.insert(v.begin(), v.end());
  }
  EXPECT_EQ(all.size(), static_cast<std::size_t>(kThreads * kEach));
  EXPECT_EQ(*all.begin(), 3u);
  EXPECT_EQ(*all.rbegin(), 3u + kThreads * kEach - 1);
}

TEST_F(Builders, LoansResetOriginButKeepTheChannelHint) {
  {
    auto loan = pool->get();
    loan->origin_hash = 77;
    loan->channel_hint = 0x1234;
  }
  auto loan = pool->get();
  EXPECT_EQ(loan->origin_hash, 0u);
  EXPECT_EQ(loan->channel_hint, 0x1234);
}

// A packet sent again repeats the header fields of the first, whatever the loan it is built on
// was last used for (loans keep their channel hint): a receiver routes call frames by the hint.
TEST_F(Builders, APacketSentAgainCarriesTheHintAndOriginOfTheFirst) {
  const Bytes event(100, 'r');
  struct Case {
    std::optional<std::uint64_t> origin;
    std::uint64_t expected_origin;
  };
  for (const Case c : {Case{0x5150, 0x5150}, Case{std::nullopt, 0x77}}) {
    RetransmitDescriptor d;
    d.events = {ByteView(event)};
    d.sequence = 9;
    d.stream_id = 0x10007;
    d.flags = kFlagReliable | 0x02;
    d.channel_hint = 0x1C39;
    d.origin_hash = c.origin;
    auto loan = pool->get();
    loan->channel_hint = 0;
    loan->origin_hash = 0x77;
    const SharedBytes p = loan->build_again(d);
    const VyxHeader h = header_of(p);
    EXPECT_EQ(h.channel_hint, 0x1C39);
    EXPECT_EQ(h.origin_hash, c.expected_origin);
    EXPECT_EQ(h.stream_id, 0x10007u);
    EXPECT_EQ(h.sequence, 9u);
    EXPECT_EQ(h.flags, kFlagReliable | 0x02);
    EXPECT_EQ(h.event_count, 1u);
    EXPECT_EQ(open_bytes(p).size(), 104u);
    EXPECT_EQ(loan->channel_hint, 0);
    EXPECT_EQ(loan->origin_hash, 0x77u);
  }
}

TEST_F(Builders, ThreadCacheHoldsSixteenAndOverflowsToTheSharedQueue) {
  auto twenty = *ThreadLocalPool::create(key, kSession, 20);
  std::thread([&] {
    EXPECT_EQ(twenty->shared_len(), 20u);
    std::vector<std::unique_ptr<PacketBuilder>> taken;
    for (int i = 0; i < 20; ++i) taken.push_back(twenty->acquire());
    EXPECT_EQ(twenty->shared_len(), 0u) << "taken in refills of 8, 8 and 4";
    EXPECT_EQ(twenty->local_len(), 0u);
    for (auto& b : taken) twenty->release(std::move(b));
    EXPECT_EQ(twenty->local_len(), 16u);
    EXPECT_EQ(twenty->shared_len(), 4u);
  }).join();
  EXPECT_EQ(twenty->local_len(), 0u) << "each thread has its own cache";
}

TEST_F(Builders, EmptyQueueAndCacheMakeANewBuilderOnTheSharedCounter) {
  auto small = *ThreadLocalPool::create(key, kSession, 1);
  auto first = small->acquire();
  EXPECT_EQ(small->shared_len(), 0u);
  auto second = small->acquire();
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(header_of(first->build(1, 1, {}, 0)).packet_counter, 0u);
  EXPECT_EQ(header_of(second->build(1, 1, {}, 0)).packet_counter, 1u);
  small->release(std::move(first));
  small->release(std::move(second));
  EXPECT_EQ(ThreadLocalPool::create(key, kSession, 0).error(), PoolError::kZeroCapacity);
  EXPECT_EQ(message(PoolError::kZeroCapacity), "capacity must be non-zero");
}

TEST_F(Builders, AnOnDemandPoolMakesItsBuildersAsTheyAreTaken) {
  auto lazy = *ThreadLocalPool::create_on_demand(key, kSession, 4);
  EXPECT_EQ(lazy->shared_len(), 0u);
  EXPECT_EQ(lazy->local_len(), 0u);
  auto first = lazy->acquire();
  auto second = lazy->acquire();
  ASSERT_TRUE(first && second);
  const VyxHeader h = header_of(first->build(1, 1, {}, 0));
  EXPECT_EQ(h.session_id, kSession);
  EXPECT_EQ(h.packet_counter, 0u);
  EXPECT_EQ(header_of(second->build(1, 1, {}, 0)).packet_counter, 1u) << "one counter for the pool";
  lazy->release(std::move(first));
  lazy->release(std::move(second));
  EXPECT_EQ(lazy->local_len(), 2u) << "kept as returned builders are";
  EXPECT_EQ(ThreadLocalPool::create_on_demand(key, kSession, 0).error(), PoolError::kZeroCapacity);
}

TEST_F(Builders, BuilderFromAnotherSessionIsRekeyed) {
  auto stranger = PacketBuilder::with_shared_counter(testing::key_of(1), 5, 0, make_packet_counter());
  pool->release(std::move(stranger));
  // The cache now holds it on top; it must come back speaking this pool's session.
  auto loan = pool->get();
  EXPECT_EQ(loan->session_id(), kSession);
  EXPECT_TRUE(open_bytes(loan.build(1, 1, {}, 0)).empty()) << "sealed under this pool's key";
}

TEST_F(Builders, PacketBufferIsReusedOnceEarlierPacketsAreReleased) {
  auto loan = pool->get();
  const Bytes e(1000, 1);
  const ByteView events[] = {e};
  const std::uint8_t* first = nullptr;
  {
    SharedBytes p = loan.build(1, 1, events, 0);
    first = p.data();
  }
  // Released packets free the block: the builder writes at the front again after running out.
  std::set<const std::uint8_t*> starts;
  for (int i = 0; i < 40; ++i) {
    SharedBytes p = loan.build(1, 1, events, 0);
    starts.insert(p.data());
  }
  EXPECT_TRUE(starts.contains(first));
  EXPECT_LE(starts.size(), 8u) << "one 8 KiB block serves every packet";

  // While packets are alive the builder moves on to a new block and leaves theirs intact.
  std::vector<SharedBytes> alive;
  for (int i = 0; i < 20; ++i) alive.push_back(loan.build(1, static_cast<std::uint64_t>(i), events, 0));
  for (std::size_t i = 0; i < alive.size(); ++i) EXPECT_EQ(header_of(alive[i]).sequence, i);
}

// A run of packets built before any is released (as a stream call builds them for one send):
// a block still held when it fills makes the next one larger, so a long run takes a few
// blocks, and once released the largest serves the next run whole.
TEST_F(Builders, BlocksHeldWhenTheyFillGrowUpToEightPackets) {
  auto loan = pool->get();
  const Bytes e(1000, 1);
  const ByteView events[] = {e};
  auto run = [&](std::vector<SharedBytes>& out) {
    std::size_t blocks = 0;
    for (std::uint64_t i = 0; i < 64; ++i) {
      out.push_back(loan.build(1, i, events, 0));
      const bool follows = out.size() > 1 && out[out.size() - 2].data() + out[out.size() - 2].size() == out.back().data();
      blocks += follows ? 0 : 1;
    }
    return blocks;
  };
  Bytes framed{0xE8, 0x03, 0, 0};  // the event's length, then the event
  framed.insert(framed.end(), e.begin(), e.end());
  std::vector<SharedBytes> first, second;
  EXPECT_LE(run(first), 5u);
  for (std::size_t i = 0; i < first.size(); ++i) {
    EXPECT_EQ(header_of(first[i]).sequence, i);
    EXPECT_EQ(open_bytes(first[i]), framed);
  }
  first.clear();
  EXPECT_LE(run(second), 2u);
}

// A run is built unsealed and sealed apart (on other threads): the datagrams must be those
// build() makes, byte for byte, routed or not, with the counters taken in build order.
TEST_F(Builders, APacketSealedApartIsThePacketBuildMakes) {
  struct Case {
    const char* name;
    bool routed;
  };
  for (const Case c : {Case{"direct", false}, Case{"routed", true}}) {
    auto plain = *ThreadLocalPool::create(key, kSession, 1);
    auto apart = *ThreadLocalPool::create(key, kSession, 1);
    if (c.routed) {
      std::array<std::uint8_t, ROUTE_PREFIX_SIZE> prefix{};
      prefix.fill(0x5C);
      plain->set_route_prefix(prefix);
      apart->set_route_prefix(prefix);
    }
    auto a = plain->get();
    auto b = apart->get();
    const Bytes one(1000, 3), two(17, 4);
    const ByteView events[] = {one, two};
    std::vector<SharedBytes> built;
    std::vector<UnsealedPacket> unsealed;
    for (std::uint64_t seq = 0; seq < 3; ++seq) {
      built.push_back(a.build(9, seq, events, kFlagReliable));
      unsealed.push_back(b->build_unsealed(9, seq, events, kFlagReliable));
      EXPECT_EQ(unsealed.back().counter, seq) << c.name;
    }
    // Sealed in another order than built: each under its own counter.
    for (auto it = unsealed.rbegin(); it != unsealed.rend(); ++it) it->seal();
    for (std::size_t i = 0; i < built.size(); ++i) {
      EXPECT_EQ(unsealed[i].packet, built[i]) << c.name << " packet " << i;
    }
  }
}

// Packets whose long event bodies are sealed from where they lie are the packets build() makes,
// whatever the mix of long and short events, routed or not; the events are left as they were.
TEST_F(Builders, APacketSealedFromItsEventsIsThePacketBuildMakes) {
  struct Case {
    const char* name;
    std::vector<std::size_t> events;
  };
  const Case cases[] = {
      {"one full body", {8080}},
      {"short then long", {10, 5000}},
      {"long, short, long", {2048, 3, 3000}},
      {"three long (the third copied)", {2100, 2200, 2300}},
      {"just below the length that is referenced", {2047, 1}},
      {"short only", {100, 200}},
      {"empty and long", {0, 4099, 0}},
  };
  for (const bool routed : {false, true}) {
    for (const Case& c : cases) {
      auto plain = *ThreadLocalPool::create(key, kSession, 1);
      auto over = *ThreadLocalPool::create(key, kSession, 1);
      if (routed) {
        std::array<std::uint8_t, ROUTE_PREFIX_SIZE> prefix{};
        prefix.fill(0x5C);
        plain->set_route_prefix(prefix);
        over->set_route_prefix(prefix);
      }
      std::vector<Bytes> bodies;
      for (std::size_t k = 0; k < c.events.size(); ++k) {
        Bytes b(c.events[k]);
        for (std::size_t i = 0; i < b.size(); ++i) b[i] = static_cast<std::uint8_t>(i * 13 + k);
        bodies.push_back(std::move(b));
      }
      const std::vector<Bytes> before = bodies;
      std::vector<ByteView> events(bodies.begin(), bodies.end());
      auto a = plain->get();
      auto b = over->get();
      const SharedBytes built = a.build(4, 11, events, kFlagReliable);
      const UnsealedPacket u = b->build_unsealed_over(4, 11, events, kFlagReliable);
      u.seal();
      EXPECT_EQ(u.packet, built) << c.name << (routed ? " routed" : "");
      EXPECT_EQ(bodies, before) << c.name;
    }
  }
}

// A run built without counters and stamped at once is, byte for byte, the packets built and
// sealed one by one, long bodies sealed from where they lie or not; its counters follow those
// another builder of the session took while it was built, none skipped or taken twice.
TEST_F(Builders, ARunStampedAtOnceIsThePacketsStampedInTurn) {
  const auto shared = make_packet_counter();
  auto plain = *ThreadLocalPool::create(key, kSession, 1);
  auto apart = *ThreadLocalPool::create(key, kSession, 2, shared);
  auto a = plain->get();
  auto b = apart->get();
  auto other = apart->get();
  const Bytes long_body(3000, 7), short_body(40, 9);
  const ByteView one_short[] = {short_body};
  auto events_of = [&](std::uint64_t seq) {
    return std::array<ByteView, 2>{seq % 2 == 0 ? ByteView(long_body) : ByteView(short_body), ByteView(short_body)};
  };
  std::vector<UnsealedPacket> run;
  for (std::uint64_t seq = 0; seq < 6; ++seq) {
    if (seq == 3) {
      for (std::uint64_t k = 0; k < 3; ++k) EXPECT_EQ(other->build_unsealed(1, k, one_short, kFlagReliable).counter, k);
    }
    const auto events = events_of(seq);
    run.push_back(b->build_unstamped_over(4, seq, events, kFlagReliable));
  }
  stamp_run(run);
  EXPECT_EQ(shared->load(), 9u);
  EXPECT_EQ(other->build_unsealed(1, 3, one_short, kFlagReliable).counter, 9u);

  // The twin on a counter of its own: three packets first, then the run's six under 3-8.
  for (std::uint64_t k = 0; k < 3; ++k) (void)a.build(1, k, one_short, kFlagReliable);
  for (std::uint64_t seq = 0; seq < 6; ++seq) {
    const auto events = events_of(seq);
    const SharedBytes built = a.build(4, seq, events, kFlagReliable);
    EXPECT_EQ(run[seq].counter, 3 + seq);
    run[seq].seal();
    EXPECT_EQ(run[seq].packet, built) << "packet " << seq;
  }
}

// Runs sealed on the sealer's helpers, two senders at once (one of them then seals alone):
// every packet is the one its twin builder seals in turn.
TEST_F(Builders, RunsSealedSideBySideAreThePacketsSealedInTurn) {
  RunSealer sealer;
  auto sender = [&](std::uint64_t stream, std::size_t packets) {
    auto plain = *ThreadLocalPool::create(key, kSession, 1);
    auto apart = *ThreadLocalPool::create(key, kSession, 1);
    auto a = plain->get();
    auto b = apart->get();
    std::vector<SharedBytes> built;
    std::vector<UnsealedPacket> unsealed;
    for (std::uint64_t seq = 0; seq < packets; ++seq) {
      const Bytes e(900, static_cast<std::uint8_t>(seq));
      const ByteView events[] = {e};
      built.push_back(a.build(stream, seq, events, kFlagReliable));
      unsealed.push_back(b->build_unsealed(stream, seq, events, kFlagReliable));
    }
    sealer.seal(unsealed);
    std::size_t same = 0;
    for (std::size_t i = 0; i < packets; ++i) same += unsealed[i].packet == built[i] ? 1 : 0;
    return same;
  };
  for (const std::size_t packets : {std::size_t{1}, RunSealer::kFrom - 1, RunSealer::kFrom, std::size_t{64}}) {
    EXPECT_EQ(sender(1, packets), packets) << packets << " packets";
  }
  for (int round = 0; round < 20; ++round) {
    std::size_t other = 0;
    std::thread t([&] { other = sender(2, 40); });
    EXPECT_EQ(sender(3, 40), 40u) << "round " << round;
    t.join();
    EXPECT_EQ(other, 40u) << "round " << round;
  }
}

TEST(PacketBuilderHandshake, HeaderFieldsOfAHandshakePacket) {
  PacketBuilder b(Key32{});
  const Bytes msg(48, 0xEE);
  const SharedBytes p = b.build_handshake(msg);
  ASSERT_EQ(p.size(), 116u);
  Bytes expected = {0x59, 0x56, 0x01, 0x10};
  expected.resize(64, 0);
  expected.push_back(48);
  expected.push_back(0);
  expected.push_back(0);
  expected.push_back(0);
  expected.insert(expected.end(), msg.begin(), msg.end());
  EXPECT_EQ(Bytes(p.view().begin(), p.view().end()), expected);
}

}  // namespace
}  // namespace vyx::transport
