#include <gtest/gtest.h>
#include <time.h>
#include <unistd.h>

#include <boost/asio/ip/address.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/random.h"
#include "core/rt/block_on.h"
#include "core/rt/runtime.h"
#include "core/rt/time.h"
#include "core/endian.h"
#include "transport/builder.h"
#include "transport/header.h"
#include "transport/noise.h"
#include "transport/session.h"
#include "transport/stream_control.h"
#include "transport/pieces.h"
#include "bus/backend/p2p/adapter.h"
#include "bus/backend/p2p/internal/transport.h"
#include "unit/p2p/udp_relay.h"

namespace vyx::bus::backend::p2p {
namespace {

using namespace std::chrono_literals;
using testing::UdpRelay;
using Clock = std::chrono::steady_clock;

// As a responder's peer address: any port of 127.0.0.1 (the fixture's configurations are all
// on loopback).
const SocketAddress kAnyPort = SocketAddress::v4(0x7f000001, 0);

boost::asio::ip::udp::endpoint endpoint(const SocketAddress& a) {
  return {boost::asio::ip::make_address("127.0.0.1"), a.port()};
}

bus::SharedBatch batch(std::uint16_t shard, const std::vector<std::string>& texts) {
  auto b = std::make_shared<bus::Batch>();
  b->shard_id = shard;
  for (const auto& t : texts) b->events.push_back(bus::InternalEvent{bus::SharedBytes(t), 0, shard});
  return b;
}

std::vector<std::string> numbered(const std::string& prefix, int n) {
  std::vector<std::string> out;
  for (int i = 0; i < n; ++i) out.push_back(prefix + std::to_string(i));
  return out;
}

// A loopback port nobody holds at the moment.
std::uint16_t free_port() {
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  const auto any = SocketAddress::v4(0x7f000001, 0);
  ::bind(fd, any.sockaddr_ptr(), any.sockaddr_len());
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  ::close(fd);
  return SocketAddress::from_sockaddr(reinterpret_cast<sockaddr*>(&ss), len)->port();
}

// What a responder stored of a run (P2p::held_large_run), by label (the text before the first
// ':'): those missing and those stored more than once; and how often the sender fell to the floor.
struct HeldLargeRun {
  std::string twice, missing;
  std::size_t sent = 0, got = 0;
  std::uint64_t falls = 0;
};

class P2p : public ::testing::Test {
 protected:
  rt::Runtime runtime = *rt::Runtime::create(rt::RuntimeOptions{.worker_threads = 4});
  StaticKeypair keys = StaticKeypair::generate();
  crypto::SecretKey psk;
  std::vector<std::unique_ptr<VyxAdapter>> owned;
  std::map<std::pair<VyxAdapter*, std::uint16_t>, std::optional<std::string>> cursors;
  std::chrono::milliseconds heartbeat = 20ms;
  std::uint64_t path_mtu = 0;  // configured on both ends (0: the kernel's)
  // Long enough that a loaded machine never stalls a live link past it.
  std::chrono::milliseconds session_timeout = 1s;

  P2p() { core::fill_random_or_abort(psk.mutable_view(), "test psk", "aborting"); }

  ~P2p() override {
    for (auto& a : owned) {
      if (a) run(a->shutdown());
    }
  }

  template <class T>
  T run(rt::awaitable<T> op) {
    return rt::block_on(runtime, std::move(op));
  }

  bus::VyxAdapterConfig config(bus::VyxRole role, SocketAddress peer, SocketAddress bind = SocketAddress::v4(0x7f000001, 0)) {
    bus::VyxAdapterConfig c;
    c.role = role;
    c.bind_addr = endpoint(bind);
    c.peer_addr = endpoint(peer);
    c.psk = psk.clone();
    c.heartbeat_interval = heartbeat;
    c.session_timeout = session_timeout;
    c.handshake_timeout = 1s;
    c.path_mtu = path_mtu;
    if (role == bus::VyxRole::kInitiator) {
      c.peer_static_pubkey = keys.public_key;
    } else {
      bus::VyxStaticKeypair pair;
      pair.secret_key = keys.private_key.clone();
      pair.public_key = keys.public_key;
      c.static_keypair = std::move(pair);
    }
    return c;
  }

  VyxAdapter& make(const bus::VyxAdapterConfig& c) {
    auto a = VyxAdapter::create(c);
    EXPECT_TRUE(a.has_value());
    owned.push_back(std::move(*a));
    return *owned.back();
  }

  // A responder whose init runs in the background until an initiator shows up.
  struct Pending {
    VyxAdapter* adapter;
    rt::JoinHandle<bus::AdapterResult> init;
    SocketAddress address;
  };
  Pending start_responder(bus::VyxAdapterConfig c) {
    VyxAdapter& r = make(c);
    auto init = runtime.spawn(r.init());
    while (!r.local_address()) std::this_thread::sleep_for(1ms);
    return {&r, std::move(init), *r.local_address()};
  }

  // A connected pair, the initiator talking to `via` (the responder itself by default).
  struct Pair {
    VyxAdapter* initiator;
    VyxAdapter* responder;
    SocketAddress responder_address;
  };
  Pair connect(bus::VyxReliability reliability = bus::VyxReliability::kNone,
               std::function<std::optional<SocketAddress>(SocketAddress)> via = {}) {
    auto rc = config(bus::VyxRole::kResponder, kAnyPort);
    rc.reliability = reliability;
    auto r = start_responder(std::move(rc));
    const auto target = via ? via(r.address).value_or(r.address) : r.address;
    auto ic = config(bus::VyxRole::kInitiator, target);
    ic.reliability = reliability;
    VyxAdapter& i = make(ic);
    auto done = run(i.init());
    EXPECT_TRUE(done.has_value()) << (done ? "" : bus::message(done.error()));
    auto accepted = r.init.join();
    EXPECT_TRUE(accepted.has_value());
    return {&i, r.adapter, r.address};
  }

  // A connected pair whose datagrams pass through a relay, which forwards everything at first.
  Pair connect_via_relay(bus::VyxReliability reliability, std::unique_ptr<UdpRelay>& relay) {
    return connect(reliability, [&](SocketAddress r) {
      relay = std::make_unique<UdpRelay>(r);
      return relay->front();
    });
  }

  // A pair through a relay that drops every datagram past 1,252 bytes while the kernel sees
  // loopback, as a path that drops IP fragments past a hop the kernel does not see.
  Pair connect_dropping_large(std::unique_ptr<UdpRelay>& relay) {
    auto p = connect_via_relay(bus::VyxReliability::kFull, relay);
    relay->set_decide([](bool, ByteView d) {
      return d.size() > 1280 - 28 ? UdpRelay::Action::kDrop : UdpRelay::Action::kForward;
    });
    return p;
  }

  // Polls like the bus does (each poll continues from the last returned id, across calls) until
  // `n` events arrived or `patience` passed.
  std::vector<bus::StoredEvent> drain(VyxAdapter& a, std::size_t n, std::uint64_t limit = 1000,
                                      std::chrono::milliseconds patience = 3s, std::uint16_t shard = 0) {
    std::vector<bus::StoredEvent> got;
    std::optional<std::string>& cursor = cursors[{&a, shard}];
    const auto until = Clock::now() + patience;
    while (got.size() < n && Clock::now() < until) {
      auto r = run(a.poll_shard(shard, cursor, limit));
      EXPECT_TRUE(r.has_value());
      for (auto& e : r->events) got.push_back(std::move(e));
      if (r->next_id) cursor = r->next_id;
      if (r->events.empty()) std::this_thread::sleep_for(2ms);
    }
    return got;
  }

  static std::vector<std::string> texts(const std::vector<bus::StoredEvent>& events) {
    std::vector<std::string> out;
    for (const auto& e : events) out.emplace_back(as_text(e.raw));
    return out;
  }

  bool eventually(const std::function<bool()>& cond, std::chrono::milliseconds patience = 3s) {
    const auto until = Clock::now() + patience;
    while (Clock::now() < until) {
      if (cond()) return true;
      std::this_thread::sleep_for(5ms);
    }
    return cond();
  }
  bool healthy(VyxAdapter& a) { return run(a.is_healthy()); }
  // The events of `held` (one large packet on stream 1) sent through a relay that lets that
  // packet's first copy cross and drops every later large one of stream 1, and loses every answer
  // for 300 ms after the one copy crossed (heartbeats keep the link healthy), while small batches
  // on stream 0 go on being answered for 2.5 s: from the sender's side, a path that drops large
  // datagrams. Before, one packet of stream 0 arrived: a large one with `crossed_first`.
  HeldLargeRun held_large_run(bool crossed_first) {
    // Declared before the relay, whose thread reads them until it is joined.
    std::atomic<bool> open{false};
    std::atomic<bool> first_crossed{false};
    std::atomic<Clock::rep> crossed_at{0};
    std::unique_ptr<UdpRelay> relay;
    auto p = connect_via_relay(bus::VyxReliability::kFull, relay);
    std::vector<std::string> crossed, held;
    for (int k = 0; k < 7; ++k) {
      crossed.push_back("before" + std::to_string(k) + ":" + std::string(1000, 'b'));
      held.push_back("held" + std::to_string(k) + ":" + std::string(1000, 'h'));
    }
    if (!crossed_first) crossed = {"first:a small packet on stream 0"};
    EXPECT_TRUE(run(p.initiator->on_batch(batch(0, crossed))).has_value());

    constexpr std::size_t kFloorDatagram = 1280 - 28;
    relay->set_decide([&](bool from_a, ByteView d) {
      namespace off = vyx::transport::header_offset;
      if (from_a) {
        const bool large_on_1 = UdpRelay::is_data(d) && d.size() > kFloorDatagram &&
                                core::load_le<std::uint64_t>(d.data() + off::kStreamId) == 1;
        if (!large_on_1 || open) return UdpRelay::Action::kForward;
        if (first_crossed.exchange(true)) return UdpRelay::Action::kDrop;
        crossed_at = Clock::now().time_since_epoch().count();
        return UdpRelay::Action::kForward;
      }
      const auto since = Clock::now().time_since_epoch().count() - crossed_at.load();
      const bool answer_lost = first_crossed && std::chrono::steady_clock::duration(since) < 300ms;
      return answer_lost && !UdpRelay::is_heartbeat(d) ? UdpRelay::Action::kDrop : UdpRelay::Action::kForward;
    });
    auto sending = runtime.spawn(p.initiator->on_batch(batch(1, held)));
    EXPECT_TRUE(eventually([&] { return p.responder->held_events(0) == crossed.size() + held.size(); }))
        << "the packet on stream 1 arrived";
    std::vector<std::string> answered;
    const auto until = Clock::now() + 2500ms;
    while (Clock::now() < until) {
      answered.push_back("small" + std::to_string(answered.size()));
      EXPECT_TRUE(run(p.initiator->on_batch(batch(0, {answered.back()}))).has_value());
      std::this_thread::sleep_for(20ms);
    }
    open = true;
    EXPECT_TRUE(sending.join().has_value());

    HeldLargeRun out;
    out.falls = p.initiator->stats().path_falls;
    std::vector<std::string> sent = crossed;
    sent.insert(sent.end(), held.begin(), held.end());
    sent.insert(sent.end(), answered.begin(), answered.end());
    auto got = texts(drain(*p.responder, sent.size()));
    for (const auto& t : texts(drain(*p.responder, 1, 1000, 300ms))) got.push_back(t);
    std::map<std::string, int> times;
    for (const auto& e : got) ++times[e.substr(0, e.find(':'))];
    for (const auto& e : sent) {
      const std::string label = e.substr(0, e.find(':'));
      if (times[label] != 1) (times[label] == 0 ? out.missing : out.twice) += " " + label;
    }
    out.sent = sent.size();
    out.got = got.size();
    return out;
  }
};

TEST_F(P2p, NothingWorksBeforeInit) {
  VyxAdapter& a = make(config(bus::VyxRole::kInitiator, SocketAddress::v4(0x7f000001, 9)));
  EXPECT_EQ(run(a.on_batch(batch(0, {"x"}))).error(), bus::AdapterError::connection("not connected"));
  EXPECT_FALSE(healthy(a));
  EXPECT_TRUE(run(a.poll_shard(0, std::nullopt, 10))->events.empty());
  EXPECT_TRUE(run(a.flush()).has_value());
}

TEST_F(P2p, EventsCrossInBothDirections) {
  auto p = connect();
  EXPECT_TRUE(healthy(*p.initiator));
  EXPECT_TRUE(healthy(*p.responder));
  ASSERT_TRUE(run(p.initiator->on_batch(batch(0, {"{\"a\":1}", "two", ""}))).has_value());
  auto got = drain(*p.responder, 3);
  ASSERT_EQ(texts(got), (std::vector<std::string>{"{\"a\":1}", "two", ""}));
  EXPECT_EQ(got[0].id, "0:0");
  EXPECT_EQ(got[2].id, "0:2");
  EXPECT_LT(got[0].insertion_ts, got[1].insertion_ts);
  EXPECT_EQ(got[1].shard_id, 0);

  ASSERT_TRUE(run(p.responder->on_batch(batch(5, {"back"}))).has_value());
  EXPECT_EQ(texts(drain(*p.initiator, 1)), (std::vector<std::string>{"back"})) << "one inbound shard takes every stream";
  EXPECT_TRUE(run(p.initiator->on_batch(batch(0, {}))).has_value());

  ASSERT_TRUE(run(p.initiator->init()).has_value());
  EXPECT_EQ(p.initiator->stats().handshakes_completed, 1u) << "a second init does nothing";
  ASSERT_TRUE(run(p.initiator->shutdown()).has_value());
  ASSERT_TRUE(run(p.initiator->shutdown()).has_value());
  EXPECT_EQ(run(p.initiator->on_batch(batch(0, {"late"}))).error(), bus::AdapterError::shutdown());
  EXPECT_FALSE(healthy(*p.initiator));
}

TEST_F(P2p, PacketsAreFilledUpToThePayloadLimit) {
  auto p = connect();
  ASSERT_TRUE(run(p.initiator->on_batch(batch(0, std::vector<std::string>(3000, "x")))).has_value());
  EXPECT_EQ(p.initiator->stats().packets_sent, 2u) << "1,621 events of 5 framed bytes, then 1,379";
  EXPECT_EQ(drain(*p.responder, 3000).size(), 3000u);

  const std::string biggest(VyxAdapter::kMaxEventBytes, 'b');
  ASSERT_TRUE(run(p.initiator->on_batch(batch(0, {biggest}))).has_value());
  EXPECT_EQ(p.initiator->stats().packets_sent, 3u);
  EXPECT_EQ(texts(drain(*p.responder, 1)), (std::vector<std::string>{biggest})) << "an 8,192-byte datagram";

  auto refused = run(p.initiator->on_batch(batch(0, {"fits", biggest + "!"})));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().code, bus::AdapterErrc::kSerialization);
  EXPECT_EQ(p.initiator->stats().packets_sent, 3u) << "nothing of a refused batch is sent";
}

TEST_F(P2p, EventsPastAPacketOfThePathCrossInPiecesWherePastDatagramsAreDropped) {
  // A 1,280-byte path that drops every datagram past 1,252 bytes (as a path that drops IP
  // fragments does), loses the first transmission of one piece packet in four and doubles
  // others. Each side sends the other events around a packet of the path (1,164 bytes of
  // event) up to the limit, between small ones.
  path_mtu = 1280;
  const std::size_t room = 1280 - 28 - HEADER_SIZE - TAG_SIZE - 4;
  std::set<std::string> dropped;
  int k = 0;
  std::unique_ptr<UdpRelay> relay;
  auto p = connect_via_relay(bus::VyxReliability::kFull, relay);
  relay->set_decide([&](bool, ByteView d) {
    if (d.size() > 1280 - 28) return UdpRelay::Action::kDrop;
    const bool piece = UdpRelay::is_data(d) && (d[3] & kFlagPiece);
    namespace off = vyx::transport::header_offset;
    const std::string key(reinterpret_cast<const char*>(d.data()) + off::kStreamId, off::kOriginHash - off::kStreamId);
    if (piece && k++ % 4 == 1 && dropped.insert(key).second) return UdpRelay::Action::kDrop;
    return piece && k % 5 == 2 ? UdpRelay::Action::kDuplicate : UdpRelay::Action::kForward;
  });
  std::vector<std::string> sent;
  for (const std::size_t n : {std::size_t{20}, room, room + 1, std::size_t{4096}, VyxAdapter::kMaxEventBytes - 1,
                              VyxAdapter::kMaxEventBytes, std::size_t{30}}) {
    sent.push_back(std::string(n, static_cast<char>('a' + sent.size())));
  }
  for (auto [from, to] : {std::pair{p.initiator, p.responder}, std::pair{p.responder, p.initiator}}) {
    auto r = run(from->on_batch(batch(0, sent)));
    ASSERT_TRUE(r.has_value()) << bus::message(r.error());
    auto got = texts(drain(*to, sent.size()));
    std::multiset<std::string> want(sent.begin(), sent.end());
    EXPECT_EQ(std::multiset<std::string>(got.begin(), got.end()), want) << "each whole, once";
    EXPECT_EQ(to->stats().events_joined, 4u) << "the four past a packet of the path";
    EXPECT_GT(from->stats().pieces_sent, 4u);
  }
  EXPECT_FALSE(dropped.empty());
  // Whole on a path that loses nothing else: in the order sent.
  relay->set_decide([](bool, ByteView d) { return d.size() > 1280 - 28 ? UdpRelay::Action::kDrop : UdpRelay::Action::kForward; });
  ASSERT_TRUE(run(p.initiator->on_batch(batch(0, sent))).has_value());
  EXPECT_EQ(texts(drain(*p.responder, sent.size())), sent);
}

TEST_F(P2p, APathThatDropsLargeDatagramsUnseenByTheKernelIsFoundAndItsHeldPacketsCut) {
  // The kernel sees loopback (8,192-byte packets fit), but the path beyond drops every datagram
  // past 1,252 bytes, as one that drops IP fragments past a hop the kernel does not see. Small
  // events packed in full packets, and events past a packet of the floor, cross all the same,
  // each once.
  std::unique_ptr<UdpRelay> relay;
  auto p = connect_dropping_large(relay);
  std::vector<std::string> sent = numbered(std::string(100, 's'), 300);
  for (const std::size_t n : {std::size_t{1165}, std::size_t{4096}, VyxAdapter::kMaxEventBytes}) {
    sent.push_back(std::string(n, static_cast<char>('a' + sent.size() % 26)));
  }
  for (auto [from, to] : {std::pair{p.initiator, p.responder}, std::pair{p.responder, p.initiator}}) {
    auto r = run(from->on_batch(batch(0, sent)));
    ASSERT_TRUE(r.has_value()) << bus::message(r.error());
    auto got = texts(drain(*to, sent.size(), 1000, 10s));
    EXPECT_EQ(std::multiset<std::string>(got.begin(), got.end()), std::multiset<std::string>(sent.begin(), sent.end()))
        << "each whole, once";
    EXPECT_EQ(from->stats().path_falls, 1u);
    EXPECT_TRUE(healthy(*from));
  }
  // Fallen: what is sent now fits at once (the path drops none of it; a resend is no sign, since
  // a loaded machine can time a packet out that was only late).
  auto too_large = std::make_shared<std::atomic<int>>(0);
  relay->set_decide([too_large](bool, ByteView d) {
    if (d.size() <= 1280 - 28) return UdpRelay::Action::kForward;
    ++*too_large;
    return UdpRelay::Action::kDrop;
  });
  ASSERT_TRUE(run(p.initiator->on_batch(batch(0, sent))).has_value());
  EXPECT_EQ(texts(drain(*p.responder, sent.size())), sent) << "in order, nothing lost";
  EXPECT_EQ(too_large->load(), 0);
}

TEST_F(P2p, APathThatDropsLargeDatagramsIsFoundWhereTheStreamHasNothingAcknowledgedBelowThem) {
  // Three packets of 8,192 bytes that the path drops, after the peer has answered on the
  // session (from then on only answers count as hearing it): either a small packet after them
  // on their stream crossed and was acknowledged above the gap (nothing is acknowledged
  // cumulatively), or small events on another stream were (nothing of this stream ever is).
  // The peer answers nothing more by itself, so the large packets' time-outs must draw answers.
  for (const bool small_after : {true, false}) {
    SCOPED_TRACE(small_after ? "a small packet after them" : "small events on another stream before");
    std::unique_ptr<UdpRelay> relay;
    auto p = connect_dropping_large(relay);
    std::vector<std::string> sent;
    for (int i = 0; i < 3; ++i) sent.push_back(std::string(VyxAdapter::kMaxEventBytes, static_cast<char>('a' + i)));
    if (small_after) {
      for (const auto& s : numbered("small", 10)) sent.push_back(s);
    } else {
      ASSERT_TRUE(run(p.initiator->on_batch(batch(1, numbered("small", 10)))).has_value());
    }
    const auto start = Clock::now();
    auto r = run(rt::timeout(10s, p.initiator->on_batch(batch(0, sent))));
    ASSERT_TRUE(r.has_value()) << "still held after 10 s";
    ASSERT_TRUE(r->has_value()) << bus::message(r->error());
    EXPECT_LT(Clock::now() - start, 5s);
    EXPECT_EQ(p.initiator->stats().path_falls, 1u);
    auto got = texts(drain(*p.responder, small_after ? sent.size() : sent.size() + 10));
    if (!small_after) got.erase(got.begin(), got.begin() + 10);
    EXPECT_EQ(std::multiset<std::string>(got.begin(), got.end()), std::multiset<std::string>(sent.begin(), sent.end()));
  }
}

TEST_F(P2p, HeldPacketsGoCutSoonAfterTheFall) {
  // Large packets that a path of a 40 ms round trip drops, held on one stream, with small events
  // acknowledged before them on their stream or sent after them: once the session falls to the
  // floor, the held packets cross cut to it within a few round trips, not at their time-outs,
  // backed off by the time-outs that brought the fall, even where the receiver's requests for
  // them are lost (the answers to the markers sent in their place show them missing).
  struct Case {
    const char* name;
    bool small_before;
    bool requests_lost;
  };
  for (const Case c : {Case{"small events before", true, false}, Case{"small events after", false, false},
                       Case{"small events before, requests lost", true, true},
                       Case{"small events after, requests lost", false, true}}) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<UdpRelay> relay;
    auto p = connect_dropping_large(relay);
    relay->set_delay(20ms);
    relay->set_decide([lose = c.requests_lost](bool from_a, ByteView d) {
      namespace off = vyx::transport::header_offset;
      const bool request = !from_a && d.size() >= HEADER_SIZE && (d[off::kFlags] & (kFlagHandshake | kFlagHeartbeat)) == 0 &&
                           core::load_le<std::uint16_t>(d.data() + off::kSubprotocolId) == SUBPROTOCOL_STREAM_NACK;
      return d.size() > 1280 - 28 || (lose && request) ? UdpRelay::Action::kDrop : UdpRelay::Action::kForward;
    });
    if (c.small_before) {
      ASSERT_TRUE(run(p.initiator->on_batch(batch(0, numbered("before", 10)))).has_value());
    }
    std::vector<std::string> sent;
    for (int i = 0; i < 6; ++i) sent.push_back(std::string(VyxAdapter::kMaxEventBytes, static_cast<char>('a' + i)));
    if (!c.small_before) {
      for (const auto& t : numbered("after", 10)) sent.push_back(t);
    }
    auto sending = runtime.spawn(p.initiator->on_batch(batch(0, sent)));
    ASSERT_TRUE(eventually([&] { return p.initiator->stats().path_falls == 1; }, 10s));
    const auto fell = Clock::now();
    auto r = sending.join();
    const auto took = Clock::now() - fell;
    ASSERT_TRUE(r.has_value()) << bus::message(r.error());
    EXPECT_LT(took, 1s) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms from the fall";
    auto got = texts(drain(*p.responder, sent.size() + (c.small_before ? 10 : 0)));
    if (c.small_before) got.erase(got.begin(), got.begin() + 10);
    EXPECT_EQ(std::multiset<std::string>(got.begin(), got.end()), std::multiset<std::string>(sent.begin(), sent.end()));
  }
}

TEST_F(P2p, TheHeldPartsOfPacketsCutForAPathThatShrankMidStreamGoAsAcknowledgementsComeNotAtTheTick) {
  // A path of a 2 ms round trip that starts dropping datagrams past 1,252 bytes while full
  // packets are in flight: once the session falls, each held packet is cut, and the time-out
  // that had it resent left a congestion window of 2, so most parts wait for room. Each answer
  // that makes room lets the next ones go at once: the stream crosses in a few round trips per
  // doubling of the window, not a retransmit tick (25 ms) per doubling. Nothing is lost or
  // stored twice. With the stream's whole window of full packets out when the path shrank,
  // most held packets find no room to be cut at their turn: they cannot arrive whole, and the
  // parts already cut must not wait behind them for room in the congestion window.
  struct Case {
    int large;
    std::chrono::milliseconds bound;
  };
  for (const Case c : {Case{24, 150ms}, Case{28, 300ms}, Case{64, 1000ms}}) {
    SCOPED_TRACE(std::to_string(c.large) + " full packets out");
    std::unique_ptr<UdpRelay> relay;
    auto p = connect_via_relay(bus::VyxReliability::kFull, relay);
    relay->set_delay(1ms);
    ASSERT_TRUE(run(p.initiator->on_batch(batch(0, numbered("before", 50)))).has_value());
    ASSERT_EQ(drain(*p.responder, 50).size(), 50u);
    std::vector<std::string> sent;
    for (int i = 0; i < c.large; ++i) sent.push_back(std::to_string(i) + ":" + std::string(VyxAdapter::kMaxEventBytes - 4, 'x'));
    std::atomic<int> large_out{0};
    relay->set_decide([&](bool from_a, ByteView d) {
      // The path shrinks after the first four large packets crossed.
      if (from_a && d.size() > 1280 - 28 && UdpRelay::is_data(d) && large_out.fetch_add(1) >= 4) return UdpRelay::Action::kDrop;
      return UdpRelay::Action::kForward;
    });
    auto sending = runtime.spawn(p.initiator->on_batch(batch(0, sent)));
    ASSERT_TRUE(eventually([&] { return p.initiator->stats().path_falls == 1; }, 10s));
    const auto fell = Clock::now();
    auto r = sending.join();
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - fell);
    ASSERT_TRUE(r.has_value()) << bus::message(r.error());
    EXPECT_LT(took, c.bound) << "from the fall";
    auto got = texts(drain(*p.responder, sent.size()));
    EXPECT_EQ(std::multiset<std::string>(got.begin(), got.end()), std::multiset<std::string>(sent.begin(), sent.end()));
  }
}

TEST_F(P2p, AHeldPacketTheReceiverAsksForAgainAndAgainIsJudgedAsATimeOutWouldBe) {
  // A large packet followed by a small one every millisecond on its stream: the receiver, missing it,
  // asks for it with each answer, and each resend on request restarts its timer, which so never
  // runs out. On a path that drops datagrams past 1,252 bytes the requests' losses bring the
  // fall, and the packet crosses cut; on a lossy path that carries every size (packets as large
  // crossed it before) the packet losing four transmissions in a row keeps the session's size.
  struct Case {
    const char* name;
    bool shrunk;
  };
  for (const Case c : {Case{"a path that drops datagrams past 1,252 bytes", true},
                       Case{"a lossy path that carries every size", false}}) {
    SCOPED_TRACE(c.name);
    std::map<std::string, int> copies;  // of each data packet, by its stream id and sequence
    int data = 0;
    // What the responder sent back (answers, requests, heartbeats) as the relay sees it, and the
    // large send's end.
    struct Heard {
      std::mutex mutex;
      std::condition_variable changed;
      std::uint64_t count = 0;
      bool done = false;
    } heard;
    std::unique_ptr<UdpRelay> relay;
    auto p = connect_via_relay(bus::VyxReliability::kFull, relay);
    std::vector<std::string> sent;
    if (!c.shrunk) {
      sent = {std::string(4000, 'a'), std::string(4000, 'b')};
      ASSERT_TRUE(run(p.initiator->on_batch(batch(0, sent))).has_value());
    }
    relay->set_decide([&, shrunk = c.shrunk](bool from_a, ByteView d) {
      if (!from_a) {
        std::lock_guard lock(heard.mutex);
        ++heard.count;
        heard.changed.notify_all();
      }
      if (shrunk) return d.size() > 1280 - 28 ? UdpRelay::Action::kDrop : UdpRelay::Action::kForward;
      if (!UdpRelay::is_data(d)) return UdpRelay::Action::kForward;
      namespace off = vyx::transport::header_offset;
      const std::string key(reinterpret_cast<const char*>(d.data()) + off::kStreamId, off::kOriginHash - off::kStreamId);
      const int copy = copies[key]++;
      const bool lost = d.size() > 1280 - 28 ? copy < 4 : (copy == 0 && data++ % 10 == 3);
      return lost ? UdpRelay::Action::kDrop : UdpRelay::Action::kForward;
    });
    const std::string large(4000, 'L');
    sent.push_back(large);
    auto sending = runtime.spawn([](VyxAdapter* a, bus::SharedBatch b, Heard* h) -> rt::awaitable<bus::AdapterResult> {
      auto r = co_await a->on_batch(std::move(b));
      std::lock_guard lock(h->mutex);
      h->done = true;
      h->changed.notify_all();
      co_return r;
    }(p.initiator, batch(0, {large}), &heard));
    // Each on_batch waits for the stream's whole window: the small ones go side by side, none
    // ending before the large one does. The next goes once the responder has sent something
    // since the last one: so many follow the large packet as the receiver answers, not as many
    // as the clock allows (a loaded machine that slows the answers would pile up thousands of
    // open sends, whose wakings starve both ends past the peer's time-out).
    std::vector<rt::JoinHandle<bus::AdapterResult>> smalls;
    const auto start = Clock::now();
    std::uint64_t seen = 0;
    for (int k = 0;; ++k) {
      {
        std::unique_lock lock(heard.mutex);
        if (k > 0 && !heard.changed.wait_until(lock, start + 8s, [&] { return heard.done || heard.count != seen; })) break;
        if (heard.done) break;
        seen = heard.count;
      }
      sent.push_back("small" + std::to_string(k));
      smalls.push_back(runtime.spawn(p.initiator->on_batch(batch(0, {sent.back()}))));
      std::this_thread::sleep_for(1ms);
    }
    auto r = sending.join();
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
    for (auto& h : smalls) EXPECT_TRUE(h.join().has_value());
    ASSERT_TRUE(r.has_value()) << bus::message(r.error());
    // Four requests that found it lost, each a round trip apart, not its give-up seconds later.
    EXPECT_LT(took, 2s) << took.count() << " ms";
    EXPECT_EQ(p.initiator->stats().path_falls, c.shrunk ? 1u : 0u);
    auto got = texts(drain(*p.responder, sent.size()));
    EXPECT_EQ(std::multiset<std::string>(got.begin(), got.end()), std::multiset<std::string>(sent.begin(), sent.end()))
        << "each once";
  }
}

TEST_F(P2p, APacketPastTheFloorThatCrossesDoesNotHideAPathThatDropsLargerOnes) {
  // A 1,500-byte path the kernel does not see (datagrams past 1,472 bytes dropped): a packet of
  // 1,300 bytes crosses it, which shows nothing of the 8,192-byte ones after it. They time out
  // while the peer answers, and the link falls to the floor all the same.
  std::unique_ptr<UdpRelay> relay;
  auto p = connect_via_relay(bus::VyxReliability::kFull, relay);
  relay->set_decide([](bool, ByteView d) {
    return d.size() > 1500 - 28 ? UdpRelay::Action::kDrop : UdpRelay::Action::kForward;
  });
  std::vector<std::string> sent = {std::string(1300 - HEADER_SIZE - TAG_SIZE - 4, 'm')};
  ASSERT_TRUE(run(p.initiator->on_batch(batch(0, sent))).has_value());
  std::vector<std::string> large;
  for (int i = 0; i < 3; ++i) large.push_back(std::string(VyxAdapter::kMaxEventBytes, static_cast<char>('a' + i)));
  for (const auto& s : numbered("small", 10)) large.push_back(s);
  sent.insert(sent.end(), large.begin(), large.end());
  auto r = run(rt::timeout(10s, p.initiator->on_batch(batch(0, large))));
  ASSERT_TRUE(r.has_value()) << "still held after 10 s";
  ASSERT_TRUE(r->has_value()) << bus::message(r->error());
  EXPECT_EQ(p.initiator->stats().path_falls, 1u);
  auto got = texts(drain(*p.responder, sent.size()));
  EXPECT_EQ(std::multiset<std::string>(got.begin(), got.end()), std::multiset<std::string>(sent.begin(), sent.end()));
}

TEST_F(P2p, LargePacketsOfOneStreamLeftUnansweredWhileAnothersArriveKeepTheirSize) {
  // A receiver whose held events fill their limit refuses what comes without a word, and from
  // the sender's side a stream whose first packets all came then looks like a path that drops
  // large datagrams once the receiver answers again: its large packets go unanswered while
  // others are. Another stream's large packets arrived, so the path carries them, and the
  // session keeps its size. The relay stands in for the full receiver (it drops the stream's
  // large packets after the first) and loses the answer to that first one.
  const auto r = held_large_run(true);
  EXPECT_EQ(r.falls, 0u);
  EXPECT_EQ(r.got, r.sent);
  EXPECT_EQ(r.twice, "") << "came twice";
  EXPECT_EQ(r.missing, "") << "never came";
}

TEST_F(P2p, AHeldPacketThatArrivedGoesNoMoreInPartsOfNewNumbersOnceTheSessionFell) {
  // No large packet ever arrived: the session falls to the floor while the packet that did
  // arrive is held, its answer lost. Its resend must not cut it into parts under new numbers
  // (the receiver drops the first, at the packet's own number, as a repeat, and would store the
  // others' events again): a small packet after it asks first whether it is missing.
  const auto r = held_large_run(false);
  EXPECT_GE(r.falls, 1u) << "the fixture is to make the session fall";
  EXPECT_EQ(r.got, r.sent);
  EXPECT_EQ(r.twice, "") << "came twice";
  EXPECT_EQ(r.missing, "") << "never came";
}

TEST_F(P2p, ASessionNeverAnsweredKeepsItsSizeWhileItsPeerTakesNothing) {
  // A receiver whose held events fill their limit from the session's start (it re-keyed while
  // full, say) takes nothing and answers nothing, and beats on. Its beats say nothing of the
  // path: a small packet the sender asks with goes unanswered as well, and the session keeps its
  // size. The relay stands in for that receiver and drops every data packet until it polls.
  std::atomic<bool> polled{false};  // before the relay, whose thread reads it until joined
  std::unique_ptr<UdpRelay> relay;
  auto p = connect_via_relay(bus::VyxReliability::kFull, relay);
  relay->set_decide([&](bool from_a, ByteView d) {
    return from_a && UdpRelay::is_data(d) && !polled ? UdpRelay::Action::kDrop : UdpRelay::Action::kForward;
  });
  std::vector<std::string> sent;
  for (int k = 0; k < 7; ++k) sent.push_back("held" + std::to_string(k) + ":" + std::string(1000, 'h'));
  auto sending = runtime.spawn(p.initiator->on_batch(batch(0, sent)));
  std::this_thread::sleep_for(2500ms);
  polled = true;
  ASSERT_TRUE(sending.join().has_value());
  EXPECT_EQ(p.initiator->stats().path_falls, 0u);
  EXPECT_EQ(texts(drain(*p.responder, sent.size())), sent);
}

// An initiator of hand-made packets: the handshake's first half with or without the pieces
// mark (and the reach mark after it, as this build sends them), then packets sealed on its own
// session, sent from a socket of its own.
struct RawInitiator {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  SocketAddress to;
  std::shared_ptr<VyxSession> session;
  std::uint64_t sequence = 0;

  RawInitiator(const SocketAddress& responder, ByteView psk, const Key32& responder_key, bool mark,
               bool reach = false)
      : to(responder) {
    const timeval wait{2, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    auto hs = NoiseHandshake::initiator_with_prologue(psk, responder_key, {});
    const auto marks = pieces_and_reach_marks();
    auto first = hs->write_message(reach ? ByteView(marks) : mark ? ByteView(kPiecesMark) : ByteView{});
    const std::array<std::uint8_t, 32> zero{};
    send(PacketBuilder(zero).build_handshake(*first));
    std::vector<std::uint8_t> buf(MAX_PACKET_SIZE);
    const ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
    if (n <= 0) return;
    auto answer = ParsedPacket::parse(SharedBytes::copy_of(ByteView(buf.data(), static_cast<std::size_t>(n))), to);
    if (!answer || !answer->handshake_message()) return;
    auto read = hs->read_message(answer->handshake_message()->view());
    auto keys = std::move(*hs).into_session_keys();
    if (!read || !keys) return;
    keys->peer_takes_pieces = shows_pieces_mark(*read);
    keys->peer_takes_reach = shows_reach_mark(*read);
    session = VyxSession::create(*keys, to, 4, false).value_or(nullptr);
  }
  // The first grant the peer sends within two seconds, read from its sealed control packets.
  std::optional<StreamGrant> next_grant() {
    std::vector<std::uint8_t> buf(MAX_PACKET_SIZE);
    for (;;) {
      const ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
      if (n <= 0) return std::nullopt;
      auto packet = ParsedPacket::parse(SharedBytes::copy_of(ByteView(buf.data(), static_cast<std::size_t>(n))), to);
      if (!packet || packet->header.subprotocol_id != SUBPROTOCOL_STREAM_GRANT) continue;
      auto sealed = packet->sealed_payload();
      if (!sealed) continue;
      const VyxHeader& h = packet->header;
      auto plain = session->rx_cipher().decrypt_to_bytes(h.packet_counter, h.associated_data(), std::move(*sealed));
      if (!plain) continue;
      for (const auto& f : EventFrame::read_events(*plain, h.event_count)) {
        if (auto g = StreamGrant::decode(f)) return g;
      }
    }
  }
  ~RawInitiator() { ::close(fd); }
  void send(const SharedBytes& datagram) const {
    (void)::sendto(fd, datagram.data(), datagram.size(), 0, to.sockaddr_ptr(), to.sockaddr_len());
  }
  // One packet of `events` on stream 0, or on `stream`.
  void send(std::vector<std::string> events, std::uint8_t flags, std::uint64_t stream = 0) {
    std::vector<ByteView> views;
    for (const auto& e : events) views.emplace_back(reinterpret_cast<const std::uint8_t*>(e.data()), e.size());
    send(session->builder_pool().get().build(stream, sequence++, views, flags));
  }
  static std::string piece(std::uint32_t message, std::uint32_t total, std::uint32_t offset, const std::string& data) {
    std::string p(PIECE_HEADER_SIZE, '\0');
    core::store_le<std::uint32_t>(reinterpret_cast<std::uint8_t*>(p.data()) + piece_offset::kMessageId, message);
    core::store_le<std::uint32_t>(reinterpret_cast<std::uint8_t*>(p.data()) + piece_offset::kTotalLen, total);
    core::store_le<std::uint32_t>(reinterpret_cast<std::uint8_t*>(p.data()) + piece_offset::kOffset, offset);
    return p + data;
  }
};

TEST_F(P2p, AReceiverJoinsPiecesOnlyFromAPeerThatShowedItTakesThemAndOnlyUpToTheEventLimit) {
  const std::string head(1500, 'h'), tail(1500, 't'), past(VyxAdapter::kMaxEventBytes + 1 - 1500, 'p');
  {
    auto r = start_responder(config(bus::VyxRole::kResponder, kAnyPort));
    RawInitiator peer(r.address, psk.view(), keys.public_key, true);
    ASSERT_TRUE(peer.session) << "the responder answers a first message with the mark";
    ASSERT_TRUE(r.init.join().has_value());
    ASSERT_TRUE(peer.session->peer_takes_pieces()) << "and answers it with the mark";
    // Out of order, between whole events; a piece sent twice; an event one byte past the limit.
    peer.send({"before"}, 0);
    peer.send({RawInitiator::piece(1, 3000, 1500, tail)}, kFlagPiece);
    peer.send({RawInitiator::piece(2, 1500 + past.size(), 0, head)}, kFlagPiece);
    peer.send({RawInitiator::piece(2, 1500 + past.size(), 1500, past)}, kFlagPiece);
    peer.send({RawInitiator::piece(1, 3000, 1500, tail)}, kFlagPiece);
    peer.send({RawInitiator::piece(1, 3000, 0, head)}, kFlagPiece);
    peer.send({"after"}, 0);
    EXPECT_EQ(texts(drain(*r.adapter, 4, 1000, 1s)), (std::vector<std::string>{"before", head + tail, "after"}));
    EXPECT_EQ(r.adapter->stats().events_joined, 1u);
  }
  {
    // Without the mark the flag means nothing: the packet is read as the events it frames.
    auto r = start_responder(config(bus::VyxRole::kResponder, kAnyPort));
    RawInitiator peer(r.address, psk.view(), keys.public_key, false);
    ASSERT_TRUE(peer.session);
    ASSERT_TRUE(r.init.join().has_value());
    EXPECT_FALSE(peer.session->peer_takes_pieces()) << "the plain answer";
    const std::string piece = RawInitiator::piece(1, 3000, 0, head);
    peer.send({piece}, kFlagPiece);
    EXPECT_EQ(texts(drain(*r.adapter, 1)), (std::vector<std::string>{piece}));
    EXPECT_EQ(r.adapter->stats().events_joined, 0u);
  }
}

// A receiver tells its reach in its grants (how far past its cumulative point it takes packets
// in: its stream's window of the default 64 KiB, 128 packets) only to a peer that showed it
// takes that grant, whom it answers with the mark. A peer of an older build, which showed the
// pieces mark alone, is answered and granted as before: nothing it does not read.
TEST_F(P2p, AReceiverTellsItsReachOnlyToAPeerThatShowedItTakesIt) {
  for (const bool reach : {true, false}) {
    SCOPED_TRACE(reach ? "the reach mark shown" : "the pieces mark alone");
    auto r = start_responder(config(bus::VyxRole::kResponder, kAnyPort));
    RawInitiator peer(r.address, psk.view(), keys.public_key, true, reach);
    ASSERT_TRUE(peer.session);
    ASSERT_TRUE(r.init.join().has_value());
    EXPECT_TRUE(peer.session->peer_takes_pieces());
    EXPECT_EQ(peer.session->peer_takes_reach(), reach) << "the answer's marks";
    peer.send({"reliable"}, kFlagReliable);
    const auto grant = peer.next_grant();
    ASSERT_TRUE(grant);
    EXPECT_EQ(grant->acknowledged, 1u);
    EXPECT_EQ(grant->reach, reach ? std::optional<std::uint64_t>(128) : std::nullopt);
    EXPECT_EQ(texts(drain(*r.adapter, 1)), (std::vector<std::string>{"reliable"}));
  }
}

// An authenticated peer whose packets name streams no adapter sends on (past the 16-bit shard
// ids): each would have the receiver keep a stream (some 2.4 KB) for the link's life. They are
// dropped unread; the shards' own streams go on.
TEST_F(P2p, PacketsOnStreamsPastTheShardIdsAreDropped) {
  auto r = start_responder(config(bus::VyxRole::kResponder, kAnyPort));
  RawInitiator peer(r.address, psk.view(), keys.public_key, false);
  ASSERT_TRUE(peer.session);
  ASSERT_TRUE(r.init.join().has_value());
  peer.send({"before"}, 0);
  const std::uint64_t dropped = r.adapter->stats().datagrams_dropped;
  constexpr std::uint64_t kNamed = 2000;
  for (std::uint64_t i = 0; i < kNamed; ++i) {
    peer.send({"nobody's"}, 0, (std::uint64_t{1} << 16) + i * 977);
    if (i % 100 == 99) std::this_thread::sleep_for(1ms);  // within the receiver's socket buffer
  }
  peer.send({"after"}, 0, 0xffff);
  EXPECT_EQ(texts(drain(*r.adapter, 2)), (std::vector<std::string>{"before", "after"}));
  EXPECT_EQ(r.adapter->stats().datagrams_dropped - dropped, kNamed);
  // Counted just after the event is handed over: the drain can see it first.
  EXPECT_TRUE(eventually([&] { return r.adapter->stats().events_received == 2u; }))
      << r.adapter->stats().events_received;
}

TEST_F(P2p, StreamsSharingAnInboundShardLoseNothing) {
  auto p = connect();
  std::set<std::string> sent;
  for (int round = 0; round < 5; ++round) {
    for (std::uint16_t shard = 0; shard < 4; ++shard) {
      auto t = numbered("s" + std::to_string(shard) + "r" + std::to_string(round) + "-", 10);
      sent.insert(t.begin(), t.end());
      ASSERT_TRUE(run(p.initiator->on_batch(batch(shard, t))).has_value());
    }
  }
  auto got = drain(*p.responder, 200, 7);
  std::set<std::string> unique;
  for (const auto& t : texts(got)) unique.insert(t);
  EXPECT_EQ(got.size(), 200u);
  EXPECT_EQ(unique, sent);
}

// One stream's packets keep their order on the receiving side whether the receive thread opens
// them (light traffic) or the runtime's workers do (bursts), also where one gives way to the
// other.
TEST_F(P2p, AStreamKeepsItsOrderAcrossLightTrafficAndBursts) {
  auto p = connect();
  std::vector<std::string> sent;
  const std::string pad(90, 'p');
  int n = 0;
  for (int round = 0; round < 24; ++round) {
    // One packet, or a burst of about 40 (77 events of 100 bytes to a packet).
    const int events = round % 3 == 2 ? 3000 + round : 1 + round % 3;
    std::vector<std::string> t;
    for (int i = 0; i < events; ++i) t.push_back(std::to_string(n++) + pad);
    sent.insert(sent.end(), t.begin(), t.end());
    ASSERT_TRUE(run(p.initiator->on_batch(batch(0, t))).has_value());
  }
  EXPECT_EQ(texts(drain(*p.responder, sent.size(), 10000)), sent);
  EXPECT_EQ(p.responder->stats().datagrams_dropped, 0u);
}

// A peer heard on its session from another address (a NAT gave it a new port) is taken there:
// heartbeats and data alike authenticate themselves (test_link_nat_rebinding.py: the answers
// follow it there, and a copy of its packets from elsewhere moves nothing).
TEST_F(P2p, APeerHeardOnItsSessionFromAnotherAddressIsTakenThere) {
  std::unique_ptr<UdpRelay> relay;
  auto p = connect_via_relay(bus::VyxReliability::kNone, relay);
  ASSERT_TRUE(eventually([&] { return p.responder->stats().heartbeats_received > 2; }));
  relay->set_decide([](bool from_a, ByteView d) {
    return from_a && !UdpRelay::is_handshake(d) ? UdpRelay::Action::kDivert : UdpRelay::Action::kForward;
  });
  std::this_thread::sleep_for(60ms);
  const auto before = p.responder->stats();
  std::this_thread::sleep_for(100ms);
  const auto after = p.responder->stats();
  EXPECT_GT(after.heartbeats_received, before.heartbeats_received) << "from another address: taken";
  EXPECT_EQ(after.datagrams_dropped, before.datagrams_dropped);
  ASSERT_TRUE(run(p.initiator->on_batch(batch(0, {"diverted"}))).has_value());
  EXPECT_EQ(texts(drain(*p.responder, 1)), (std::vector<std::string>{"diverted"}));
}

TEST_F(P2p, ReplayedPacketsAreStoredOnce) {
  std::unique_ptr<UdpRelay> relay;
  auto p = connect(bus::VyxReliability::kNone, [&](SocketAddress r) {
    relay = std::make_unique<UdpRelay>(r, [](bool, ByteView d) {
      return UdpRelay::is_data(d) ? UdpRelay::Action::kDuplicate : UdpRelay::Action::kForward;
    });
    return relay->front();
  });
  ASSERT_TRUE(run(p.initiator->on_batch(batch(0, numbered("e", 5)))).has_value());
  auto got = drain(*p.responder, 5);
  std::this_thread::sleep_for(50ms);
  got = drain(*p.responder, 5, 1000, 100ms);
  EXPECT_EQ(got.size(), 0u) << "nothing beyond the first copies";
  EXPECT_GE(p.responder->stats().datagrams_dropped, 1u);
  EXPECT_EQ(p.responder->stats().events_received, 5u);
}

// CPU time of the whole process: both adapters, their receive threads and the runtime.
std::chrono::nanoseconds process_cpu() {
  timespec t{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec);
}

TEST_F(P2p, AnIdleLinkUsesUnderOnePercentOfACore) {
#if defined(VYX_SANITIZED)
  GTEST_SKIP() << "a sanitizer build costs several times the CPU: the figure is for an optimised build";
#endif
  heartbeat = 500ms;  // a few heartbeats each way in the 2 s, well within the 1 s time-out
  auto p = connect();
  std::this_thread::sleep_for(100ms);  // the handshake's aftermath settles
  const auto cpu_before = process_cpu();
  const auto wall_before = Clock::now();
  std::this_thread::sleep_for(2s);
  const auto cpu = process_cpu() - cpu_before;
  const auto wall = Clock::now() - wall_before;
  EXPECT_LT(cpu * 100, wall) << std::chrono::duration_cast<std::chrono::microseconds>(cpu).count()
                             << " µs of CPU in 2 s of wall time";
  // Idle, not stalled: the heartbeats kept both sides healthy, and the link still carries events.
  EXPECT_TRUE(healthy(*p.initiator));
  EXPECT_TRUE(healthy(*p.responder));
  ASSERT_TRUE(run(p.initiator->on_batch(batch(0, {"after idle"}))).has_value());
  EXPECT_EQ(texts(drain(*p.responder, 1)), std::vector<std::string>{"after idle"});
}

TEST_F(P2p, HealthFollowsThePeersTrafficAndRecovers) {
  std::unique_ptr<UdpRelay> relay;
  auto p = connect_via_relay(bus::VyxReliability::kNone, relay);
  relay->set_decide([](bool, ByteView) { return UdpRelay::Action::kDrop; });
  ASSERT_TRUE(eventually([&] { return !healthy(*p.initiator) && !healthy(*p.responder); }));
  EXPECT_EQ(run(p.initiator->on_batch(batch(0, {"lost"}))).error(), bus::AdapterError::connection("peer not responding"))
      << "a batch into a silent link is refused, so the bus counts it";
  relay->set_decide({});
  ASSERT_TRUE(eventually([&] { return healthy(*p.initiator) && healthy(*p.responder); })) << "no one-way latch";
  ASSERT_TRUE(run(p.initiator->on_batch(batch(0, {"again"}))).has_value());
  EXPECT_EQ(texts(drain(*p.responder, 1)), (std::vector<std::string>{"again"}));
}

TEST_F(P2p, HandshakeRetriesThenTimesOut) {
  std::atomic<int> attempts{0};
  UdpRelay silent(SocketAddress::v4(0x7f000001, 9), [&](bool from_a, ByteView d) {
    if (from_a && UdpRelay::is_handshake(d)) ++attempts;
    return UdpRelay::Action::kDrop;
  });
  auto c = config(bus::VyxRole::kInitiator, silent.front());
  c.handshake_timeout = 100ms;
  VyxAdapter& a = make(c);
  auto start = Clock::now();
  auto r = run(a.init());
  const auto took = Clock::now() - start;
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(bus::message(r.error()), "connection error: handshake timeout");
  EXPECT_GE(took, 590ms) << "three attempts of 100 ms with pauses of 100 and 200 ms";
  // The relay sees the last first message a moment after it left.
  ASSERT_TRUE(eventually([&] { return attempts.load() >= 3; }));
  EXPECT_EQ(attempts.load(), 3);

  c.handshake_retries = 0;
  VyxAdapter& once = make(c);
  attempts = 0;
  EXPECT_FALSE(run(once.init()).has_value());
  ASSERT_TRUE(eventually([&] { return attempts.load() >= 1; }));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(attempts.load(), 1) << "retries 0 still makes one attempt";
}

TEST_F(P2p, InitiatorTakesTheAnswerOnlyFromItsPeer) {
  auto r = start_responder(config(bus::VyxRole::kResponder, kAnyPort));
  UdpRelay relay(r.address, [](bool from_a, ByteView) {
    return from_a ? UdpRelay::Action::kForward : UdpRelay::Action::kDivert;
  });
  auto c = config(bus::VyxRole::kInitiator, relay.front());
  c.handshake_timeout = 200ms;
  c.handshake_retries = 1;
  VyxAdapter& i = make(c);
  EXPECT_EQ(run(i.init()).error(), bus::AdapterError::connection("handshake timeout"));
}

TEST_F(P2p, ReliableStreamsDeliverThroughLossDuplicatesAndReordering) {
  // Losses stay within what the sender can repair: a data packet (its stream id and sequence,
  // the same in every transmission) is dropped at most once, and control datagrams are dropped
  // one in 11 of their own count, so a packet's acknowledgement is never lost on every round.
  // A single counter over all traffic could fall on every transmission of one packet, as
  // heartbeats and acknowledgements move it on between them.
  int n = 0, data = 0, control = 0;
  std::set<std::string> dropped;
  std::unique_ptr<UdpRelay> relay;
  auto p = connect_via_relay(bus::VyxReliability::kFull, relay);
  relay->set_decide([&](bool, ByteView d) {
    if (UdpRelay::is_handshake(d)) return UdpRelay::Action::kForward;
    const int k = n++;
    if (UdpRelay::is_data(d)) {
      namespace off = vyx::transport::header_offset;
      const std::string key(reinterpret_cast<const char*>(d.data()) + off::kStreamId, off::kOriginHash - off::kStreamId);
      if (data++ % 11 == 3 && dropped.insert(key).second) return UdpRelay::Action::kDrop;
    } else if (!UdpRelay::is_heartbeat(d) && control++ % 11 == 3) {
      return UdpRelay::Action::kDrop;
    }
    if (k % 13 == 5) return UdpRelay::Action::kDuplicate;
    if (k % 7 == 2) return UdpRelay::Action::kHold;
    return UdpRelay::Action::kForward;
  });
  std::set<std::string> sent;
  for (int b = 0; b < 20; ++b) {
    auto t = numbered("b" + std::to_string(b) + "-", 300);
    sent.insert(t.begin(), t.end());
    auto r = run(p.initiator->on_batch(batch(static_cast<std::uint16_t>(b % 3), t)));
    ASSERT_TRUE(r.has_value()) << bus::message(r.error()) << " batch " << b << " sent " << p.initiator->stats().packets_sent
      << " resent " << p.initiator->stats().packets_resent << " recv " << p.responder->stats().packets_received
      << " dups " << p.responder->stats().duplicates_dropped << " ctl " << p.responder->stats().control_packets_sent;
  }
  auto got = drain(*p.responder, sent.size());
  std::set<std::string> unique;
  for (const auto& t : texts(got)) unique.insert(t);
  EXPECT_EQ(got.size(), sent.size()) << "each event exactly once";
  EXPECT_EQ(unique, sent);
  EXPECT_GT(p.initiator->stats().packets_resent, 0u);
  EXPECT_GT(p.responder->stats().control_packets_sent, 0u);
}

TEST_F(P2p, AReliableReceiverDoesNotWaitForPacketsAnUnreliableSenderNeverResends) {
  // The initiator sends without reliability, the responder's streams are reliable.
  auto rc = config(bus::VyxRole::kResponder, kAnyPort);
  rc.reliability = bus::VyxReliability::kLight;
  auto r = start_responder(std::move(rc));
  std::atomic<int> data{0};
  UdpRelay relay(r.address, [&](bool from_a, ByteView d) {
    return from_a && UdpRelay::is_data(d) && data++ == 1 ? UdpRelay::Action::kDrop : UdpRelay::Action::kForward;
  });
  VyxAdapter& i = make(config(bus::VyxRole::kInitiator, relay.front()));
  ASSERT_TRUE(run(i.init()).has_value());
  ASSERT_TRUE(r.init.join().has_value());
  // One event per packet: 200 packets, the second of them lost on the way.
  std::vector<std::string> sent;
  for (int k = 0; k < 200; ++k) sent.push_back(std::to_string(k) + std::string(5000, 'x'));
  ASSERT_TRUE(run(i.on_batch(batch(0, sent))).has_value());
  auto got = drain(*r.adapter, 199);
  EXPECT_EQ(got.size(), 199u) << "everything after the gap arrives";
  std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(drain(*r.adapter, 1, 1000, 100ms).empty());
}

TEST_F(P2p, AHeldBatchOutlastsOneLostHeartbeatOfItsPeer) {
  // The receiver takes nothing and answers nothing (the relay drops the sender's data packets,
  // as a path too narrow for them or a receiver at its hold limit would), so its heartbeats are
  // all the sender hears. One of them is lost and the next comes 0.6 intervals late: a gap of
  // 2.6 intervals, 1.5 s past the two after which the initiator asks with a handshake (looked at
  // every second). The peer is live: the batch is delivered once the path takes it again, and
  // the initiator keeps its session, the handshake's answer left unused, whichever side sends.
  heartbeat = 2500ms;
  session_timeout = 25s;
  for (const bool initiator_sends : {true, false}) {
    SCOPED_TRACE(initiator_sends ? "the initiator sends" : "the responder sends");
    // Declared before the relay, whose thread reads them until it is joined.
    std::atomic<bool> held{true};
    std::atomic<int> beats{0};  // of the receiver's
    std::unique_ptr<UdpRelay> relay;
    auto p = connect_via_relay(bus::VyxReliability::kFull, relay);
    VyxAdapter& sender = initiator_sends ? *p.initiator : *p.responder;
    VyxAdapter& receiver = initiator_sends ? *p.responder : *p.initiator;
    const std::uint64_t sessions = p.initiator->stats().handshakes_completed;
    const std::uint64_t answered = p.responder->stats().handshakes_completed;
    relay->set_decide([&](bool from_a, ByteView d) {
      const bool from_sender = from_a == initiator_sends;
      if (from_sender) return UdpRelay::is_data(d) && held ? UdpRelay::Action::kDrop : UdpRelay::Action::kForward;
      if (!UdpRelay::is_heartbeat(d)) return UdpRelay::Action::kForward;
      // The second one lost (the first may come before the session is up at the sender), the
      // third late.
      const int n = ++beats;
      if (n == 2) return UdpRelay::Action::kDrop;
      if (n == 3) std::this_thread::sleep_for(heartbeat * 3 / 5);
      return UdpRelay::Action::kForward;
    });
    const auto sent = numbered("held", 20);
    auto sending = runtime.spawn(sender.on_batch(batch(0, sent)));
    ASSERT_TRUE(eventually([&] { return beats.load() >= 3; }, 15s)) << "a beat lost and the next one passed";
    std::this_thread::sleep_for(300ms);
    held = false;
    auto r = sending.join();
    ASSERT_TRUE(r.has_value()) << bus::message(r.error());
    EXPECT_EQ(texts(drain(receiver, sent.size())), sent);
    if (initiator_sends) {
      // The batch may be through before the responder has taken the handshake: once the relay
      // lets the path go, the resent packets it read before the handshake cross first, and their
      // acknowledgements end the batch while the responder still works on the handshake.
      ASSERT_TRUE(eventually([&] { return p.responder->stats().handshakes_completed > answered; }, 5s))
          << "the initiator asked with a handshake";
      // The initiator heard its peer after it asked (the late heartbeat, the acknowledgements), so
      // it keeps or takes the answered session as the answer comes; the responder's next
      // heartbeat, behind the answer on the path, arrives after that choice.
      const std::uint64_t beats_heard = p.initiator->stats().heartbeats_received;
      ASSERT_TRUE(eventually([&] { return p.initiator->stats().heartbeats_received > beats_heard; }, 3 * heartbeat))
          << "the responder beats on";
    }
    EXPECT_EQ(p.initiator->stats().handshakes_completed, sessions) << "the session was kept";
  }
}

TEST_F(P2p, AReliableBatchFailsWhenThePeerFallsSilent) {
  std::unique_ptr<UdpRelay> relay;
  auto p = connect_via_relay(bus::VyxReliability::kLight, relay);
  relay->set_decide([](bool, ByteView) { return UdpRelay::Action::kDrop; });
  const auto start = Clock::now();
  auto r = run(p.initiator->on_batch(batch(0, numbered("x", 10))));
  ASSERT_FALSE(r.has_value()) << "never reported as delivered";
  EXPECT_EQ(r.error().code, bus::AdapterErrc::kConnection) << bus::message(r.error());
  EXPECT_LT(Clock::now() - start, 3s);
}

TEST_F(P2p, ShutdownEndsABatchWaitingForAcknowledgementsAndReturnsPromptly) {
  std::unique_ptr<UdpRelay> relay;
  auto p = connect_via_relay(bus::VyxReliability::kLight, relay);
  relay->set_decide([](bool, ByteView) { return UdpRelay::Action::kDrop; });
  auto sending = runtime.spawn(p.initiator->on_batch(batch(0, numbered("x", 10))));
  std::this_thread::sleep_for(50ms);  // sent; the acknowledgements never come
  const auto start = Clock::now();
  EXPECT_TRUE(run(p.initiator->shutdown()).has_value());
  EXPECT_LT(Clock::now() - start, 500ms) << "every task notices the stop at its next wait";
  const auto sent = sending.join();
  ASSERT_FALSE(sent.has_value());
  EXPECT_EQ(sent.error(), bus::AdapterError::shutdown());
  EXPECT_EQ(run(p.initiator->on_batch(batch(0, {"late"}))).error(), bus::AdapterError::shutdown());
  EXPECT_TRUE(run(p.initiator->shutdown()).has_value()) << "a second shutdown finds nothing to stop";
}

// A task that holds the one worker of a runtime, once the worker comes to it, until let go.
struct HeldWorker {
  std::promise<void> held, release;
  rt::JoinHandle<void> task;
  explicit HeldWorker(rt::Runtime& runtime)
      : task(runtime.spawn([](std::promise<void>& h, std::shared_future<void> r) -> rt::awaitable<void> {
          h.set_value();
          r.wait();
          co_return;
        }(held, release.get_future().share()))) {}
  void wait_held() { held.get_future().wait(); }
  void let_go() {
    release.set_value();
    task.join();
  }
};

TEST_F(P2p, AReceiverShuttingDownAcknowledgesWhatItStoredBeforeItsTasksEnded) {
  // A receiver program that takes the last events and shuts down at once, on a loaded machine:
  // the stop ends the ack task before it came back for what the receive thread stored last,
  // which is pollable. Its sender's batch used to fail with "peer not responding" once the
  // receiver was silent (4 s here), its events reported lost although the receiver had them.
  // Here the receiver's tasks run on a runtime of one worker that the test holds: the stop
  // reaches the ack task, and the receive thread stores a batch before the receive task ends.
  heartbeat = 2000ms;
  rt::Runtime slow = *rt::Runtime::create(rt::RuntimeOptions{.worker_threads = 1});
  auto rc = config(bus::VyxRole::kResponder, kAnyPort);
  rc.reliability = bus::VyxReliability::kFull;
  rc.session_timeout = 8s;
  VyxAdapter& r = make(rc);
  auto accepting = slow.spawn(r.init());
  ASSERT_TRUE(eventually([&] { return r.local_address().has_value(); }));
  auto ic = config(bus::VyxRole::kInitiator, *r.local_address());
  ic.reliability = bus::VyxReliability::kFull;
  ic.session_timeout = 8s;
  VyxAdapter& i = make(ic);
  ASSERT_TRUE(run(i.init()).has_value());
  ASSERT_TRUE(accepting.join().has_value());
  ASSERT_TRUE(run(i.on_batch(batch(0, {"before"}))).has_value());
  ASSERT_EQ(drain(r, 1).size(), 1u);

  HeldWorker first(slow);
  first.wait_held();
  std::thread shutting([&] { EXPECT_TRUE(run(r.shutdown()).has_value()); });
  ASSERT_TRUE(eventually([&] { return !healthy(r); })) << "stopped";
  // Queued behind what the stop queued for the tasks: once it holds the worker, the ack task
  // has taken the stop, and the receive task is still to end.
  HeldWorker second(slow);
  first.let_go();
  second.wait_held();
  auto sending = runtime.spawn(i.on_batch(batch(0, numbered("x", 10))));
  EXPECT_EQ(drain(r, 10).size(), 10u) << "stored by the receive thread, pollable";
  second.let_go();
  shutting.join();
  const auto sent = sending.join();
  EXPECT_TRUE(sent.has_value()) << bus::message(sent.error());
  // The receiver goes before the runtime its tasks ran on.
  for (auto& a : owned) {
    if (a.get() == &r) a.reset();
  }
}

TEST_F(P2p, TheInitiatorHandshakesAgainAfterTheResponderRestarts) {
  auto p = connect();
  ASSERT_TRUE(run(p.responder->shutdown()).has_value());
  auto rc = config(bus::VyxRole::kResponder, kAnyPort, p.responder_address);
  rc.handshake_retries = 10;
  auto fresh = start_responder(std::move(rc));
  ASSERT_TRUE(fresh.init.join().has_value()) << "the initiator came to it by itself";
  // The answer reaches the initiator just after the responder's init returns.
  ASSERT_TRUE(eventually([&] { return p.initiator->stats().handshakes_completed == 2; }));
  EXPECT_TRUE(healthy(*p.initiator));
  ASSERT_TRUE(run(p.initiator->on_batch(batch(0, {"after restart"}))).has_value());
  EXPECT_EQ(texts(drain(*fresh.adapter, 1)), (std::vector<std::string>{"after restart"}));
}

TEST_F(P2p, TheResponderAcceptsARestartedInitiator) {
  auto p = connect();
  const SocketAddress from = *p.initiator->local_address();
  ASSERT_TRUE(run(p.initiator->shutdown()).has_value());
  // Back on its own address: the old session still looks healthy, so no other one may take over.
  VyxAdapter& again = make(config(bus::VyxRole::kInitiator, p.responder_address, from));
  ASSERT_TRUE(run(again.init()).has_value());
  ASSERT_TRUE(run(again.on_batch(batch(0, {"new session"}))).has_value());
  EXPECT_EQ(texts(drain(*p.responder, 1)), (std::vector<std::string>{"new session"}));
  ASSERT_TRUE(run(p.responder->on_batch(batch(0, {"reply"}))).has_value());
  EXPECT_EQ(texts(drain(again, 1)), (std::vector<std::string>{"reply"})) << "the responder switched sessions";
}

TEST_F(P2p, ShardsSendingAtOnceDeliverEachEventOnce) {
  auto p = connect();
  std::vector<rt::JoinHandle<bus::AdapterResult>> sends;
  std::set<std::string> sent;
  for (int b = 0; b < 40; ++b) {
    auto t = numbered("b" + std::to_string(b) + "-", 2000);
    sent.insert(t.begin(), t.end());
    sends.push_back(runtime.spawn(p.initiator->on_batch(batch(static_cast<std::uint16_t>(b % 4), t))));
    if (sends.size() == 4) {
      for (auto& s : sends) ASSERT_TRUE(s.join().has_value());
      sends.clear();
    }
  }
  auto got = drain(*p.responder, sent.size(), 10000, 20s);
  std::map<std::string, int> counts;
  for (const auto& t : texts(got)) ++counts[t];
  EXPECT_EQ(counts.size(), sent.size());
  EXPECT_EQ(got.size(), sent.size()) << "nothing twice";
  EXPECT_EQ(p.responder->stats().datagrams_dropped, 0u) << "the shards' packets stay inside the replay window";
}

TEST_F(P2p, AResponderTakesHandshakesAndPacketsOnlyFromItsNamedPeer) {
  // The real initiator reaches the responder through a relay, so the responder names the
  // relay's address as its peer.
  const auto responder_at = SocketAddress::v4(0x7f000001, free_port());
  UdpRelay relay(responder_at);
  auto rc = config(bus::VyxRole::kResponder, relay.back(), responder_at);
  rc.reliability = bus::VyxReliability::kFull;
  auto r = start_responder(std::move(rc));
  auto ic = config(bus::VyxRole::kInitiator, relay.front());
  ic.reliability = bus::VyxReliability::kFull;
  VyxAdapter& i = make(ic);
  ASSERT_TRUE(run(i.init()).has_value());
  ASSERT_TRUE(r.init.join().has_value());

  // A third party holding the pre-shared key and the responder's public key, on its own address.
  auto xc = config(bus::VyxRole::kInitiator, r.address);
  xc.handshake_timeout = 200ms;
  xc.handshake_retries = 2;
  VyxAdapter& intruder = make(xc);
  EXPECT_EQ(run(intruder.init()).error(), bus::AdapterError::connection("handshake timeout"));
  EXPECT_EQ(r.adapter->stats().handshakes_completed, 1u);
  EXPECT_GE(r.adapter->stats().handshakes_refused, 2u);

  // The peer's own packets, arriving from another address, are dropped too (never
  // acknowledged, so the reliable batch is not reported delivered).
  relay.set_decide([](bool from_a, ByteView d) {
    return from_a && UdpRelay::is_data(d) ? UdpRelay::Action::kDivert : UdpRelay::Action::kForward;
  });
  const auto dropped = r.adapter->stats().datagrams_dropped;
  EXPECT_FALSE(run(i.on_batch(batch(1, {"diverted"}))).has_value());
  EXPECT_GT(r.adapter->stats().datagrams_dropped, dropped);
  EXPECT_EQ(r.adapter->stats().events_received, 0u);

  relay.set_decide({});
  ASSERT_TRUE(run(i.on_batch(batch(0, numbered("real-", 500)))).has_value());
  EXPECT_EQ(texts(drain(*r.adapter, 500)), numbered("real-", 500)) << "the real peer's next burst arrives whole";
}

TEST_F(P2p, ASessionFromAnotherAddressNeverDisplacesALiveOne) {
  auto p = connect(bus::VyxReliability::kFull);  // the responder admits any port of loopback
  VyxAdapter& intruder = make(config(bus::VyxRole::kInitiator, p.responder_address));
  ASSERT_TRUE(run(intruder.init()).has_value()) << "with the keys, a handshake completes";
  ASSERT_TRUE(run(intruder.on_batch(batch(0, {"injected"}))).has_value());
  ASSERT_TRUE(run(p.initiator->on_batch(batch(0, numbered("real-", 500)))).has_value());
  EXPECT_EQ(texts(drain(*p.responder, 501, 1000, 500ms)), numbered("real-", 500)) << "nothing injected";
  ASSERT_TRUE(run(p.responder->on_batch(batch(0, {"reply"}))).has_value());
  EXPECT_EQ(texts(drain(*p.initiator, 1)), (std::vector<std::string>{"reply"})) << "still talking to the real peer";
  EXPECT_TRUE(drain(intruder, 1, 1000, 100ms).empty());
}

TEST_F(P2p, HeldEventsStayWithinTheLimitWhileTheReceiverDoesNotPoll) {
  constexpr std::uint64_t kRoom = 16;  // packets
  std::vector<std::string> sent;  // one event per packet
  for (int k = 0; k < 40; ++k) sent.push_back(std::to_string(k) + std::string(5000, 'x'));
  for (const auto reliability : {bus::VyxReliability::kNone, bus::VyxReliability::kLight}) {
    SCOPED_TRACE(reliability == bus::VyxReliability::kNone ? "none" : "light");
    auto rc = config(bus::VyxRole::kResponder, kAnyPort);
    rc.reliability = reliability;
    rc.max_inbound_bytes = kRoom * VyxAdapter::kMinInboundBytes;
    auto r = start_responder(std::move(rc));
    auto ic = config(bus::VyxRole::kInitiator, r.address);
    ic.reliability = reliability;
    VyxAdapter& i = make(ic);
    ASSERT_TRUE(run(i.init()).has_value());
    ASSERT_TRUE(r.init.join().has_value());
    VyxAdapter& rx = *r.adapter;

    if (reliability == bus::VyxReliability::kNone) {
      ASSERT_TRUE(run(i.on_batch(batch(0, sent))).has_value());
      ASSERT_TRUE(eventually([&] {
        const auto st = rx.stats();
        return st.events_received + st.events_dropped_full == sent.size();
      }));
      const auto st = rx.stats();
      EXPECT_EQ(st.events_received, kRoom);
      EXPECT_EQ(st.events_dropped_full, sent.size() - kRoom) << "dropped and counted";
      EXPECT_EQ(st.inbound_held_bytes, kRoom * VyxAdapter::kMinInboundBytes);
      EXPECT_EQ(texts(drain(rx, kRoom)), std::vector<std::string>(sent.begin(), sent.begin() + kRoom));
      EXPECT_TRUE(drain(rx, 1, 1000, 20ms).empty());
      EXPECT_EQ(rx.stats().inbound_held_bytes, 0u) << "released once the next poll's cursor passed them";
      ASSERT_TRUE(run(i.on_batch(batch(0, {"after"}))).has_value());
      EXPECT_EQ(texts(drain(rx, 1)), (std::vector<std::string>{"after"})) << "what was polled made room";
      continue;
    }
    auto sending = runtime.spawn(i.on_batch(batch(0, sent)));
    ASSERT_TRUE(eventually([&] { return rx.stats().packets_unacknowledged_full > 0; }));
    EXPECT_EQ(rx.stats().events_received, kRoom);
    EXPECT_EQ(rx.stats().inbound_held_bytes, kRoom * VyxAdapter::kMinInboundBytes);
    // Polling makes room and the sender's resends fill it. On a slow machine the sender may give
    // up on a packet before the poll has made room: the bus then sends the batch again, which
    // this loop does in its place, so an event can arrive twice but none may be missing. Each
    // attempt polls until the link falls quiet, even once every event is in: the copies a send
    // again carries need room as well, or that send gives up in turn.
    std::set<std::string> got;
    bool delivered = false;
    for (int attempt = 0; attempt < 5 && !delivered; ++attempt) {
      if (attempt > 0) sending = runtime.spawn(i.on_batch(batch(0, sent)));
      for (;;) {
        const auto part = texts(drain(rx, 1, 1000, 300ms));
        if (part.empty()) break;
        got.insert(part.begin(), part.end());
      }
      delivered = sending.join().has_value();
    }
    for (const auto& t : texts(drain(rx, sent.size() - got.size(), 1000, 1s))) got.insert(t);
    EXPECT_EQ(got, std::set<std::string>(sent.begin(), sent.end())) << "every event arrives";
    EXPECT_TRUE(delivered) << "delivered once there was room";
    EXPECT_LE(rx.stats().inbound_held_bytes, kRoom * VyxAdapter::kMinInboundBytes);
    EXPECT_GT(i.stats().packets_resent, 0u);
  }
}

}  // namespace
}  // namespace vyx::bus::backend::p2p
