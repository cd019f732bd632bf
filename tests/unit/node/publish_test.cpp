#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "mesh/channel/config_registry.h"
#include "mesh/identity/token.h"
#include "mesh/node/config.h"
#include "mesh/node/internal/channels/channels.h"
#include "mesh/node/internal/channels/publish.h"
#include "mesh/node/internal/intake/auth_throttle.h"
#include "mesh/node/internal/intake/dispatch.h"
#include "mesh/node/internal/intake/peers.h"
#include "mesh/node/internal/sends/sends.h"
#include "mesh/node/membership_requests.h"
#include "transport/header.h"
#include "support/node_access.h"
#include "unit/node/lossy_relay.h"
#include "unit/node/node_fixture.h"
#include "unit/node/node_link.h"

namespace vyx::mesh::node {
namespace {

using namespace std::chrono_literals;
using channels::ChannelPublisher;
using channels::OnFailure;
using channels::PublishConfig;
using transport::SharedBytes;

MeshNodeConfig quiet() {
  auto c = testing::loopback_config();
  c.heartbeat_interval = 60s;
  c.session_timeout = 120s;
  return c;
}

channel::ChannelId channel_id(std::string_view name) { return channel::ChannelId(*channel::ChannelName::create(name)); }

SharedBytes text(std::string_view s) { return SharedBytes::copy_of(as_bytes(s)); }

// A publisher with two subscriber nodes, all three started, sessions publisher <-> each.
class Publish : public testing::NodeTest {
 protected:
  std::shared_ptr<MeshNode> pub = make(quiet());
  std::shared_ptr<MeshNode> s1 = make(quiet());
  std::shared_ptr<MeshNode> s2 = make(quiet());
  const channel::ChannelId news = channel_id("news");
  // Whether the nodes take each other for nodes that take events in pieces.
  bool pieces = false;

  void SetUp() override {
    // The publisher serves "news" and "jobs" with open configurations.
    auto registry = std::make_shared<channel::ChannelConfigRegistry>();
    registry->insert(channel::ChannelConfig(news));
    registry->insert(channel::ChannelConfig(channel_id("jobs")));
    pub->set_channel_configs(registry);
    testing::link_nodes(*s1, *pub, pieces);
    testing::link_nodes(*s2, *pub, pieces);
    for (auto* n : {pub.get(), s1.get(), s2.get()}) ASSERT_EQ(start(*n), StartOutcome::kStarted);
  }
  void TearDown() override {
    for (auto* n : {pub.get(), s1.get(), s2.get()}) shutdown(*n);
  }

  // The publisher's side of an admitted subscription (what its membership intake records).
  void admit(const MeshNode& sub, const channel::ChannelId& ch, channel::SubscribeMode mode = {}) {
    node_access::channels(*pub).auth_guard()->allow_channel(sub.node_id(), ch.name());
    node_access::channels(*pub).roster()->add_with_mode(ch, sub.node_id(), mode);
  }

  channels::PublishResult publish(const channel::ChannelId& ch, std::vector<SharedBytes> events,
                                  PublishConfig config = {}) {
    ChannelPublisher p{ch, config};
    return rt::block_on(runtime, pub->publish_many(p, std::move(events)));
  }

  // The raw texts of every event a subscriber's bus holds now.
  std::vector<std::string> received(MeshNode& n) {
    std::vector<std::string> out;
    for (std::uint16_t shard = 0; shard < n.config().num_shards; ++shard) {
      for (auto& e : poll(n, shard, 1000).events) out.emplace_back(e.raw.begin(), e.raw.end());
    }
    return out;
  }
  std::vector<std::string> wait_for(MeshNode& n, std::size_t count) {
    std::vector<std::string> all;
    testing::eventually([&] {
      for (auto& e : received(n)) all.push_back(std::move(e));
      return all.size() >= count;
    });
    return all;
  }
};

TEST_F(Publish, FansOutToEverySubscriberAndOneQueueGroupMemberInTurn) {
  admit(*s1, news);
  admit(*s2, news);
  auto r = publish(news, {text("a"), text("b")});
  ASSERT_TRUE(r) << message(r.error());
  EXPECT_EQ(r->attempted, 2u);
  EXPECT_EQ(r->delivered, 2u);
  EXPECT_EQ(wait_for(*s1, 2), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(wait_for(*s2, 2), (std::vector<std::string>{"a", "b"}));

  const auto jobs = channel_id("jobs");
  admit(*s1, jobs, channel::SubscribeMode::group("workers"));
  admit(*s2, jobs, channel::SubscribeMode::group("workers"));
  for (int i = 0; i < 4; ++i) {
    auto one = publish(jobs, {text("job")});
    ASSERT_TRUE(one);
    EXPECT_EQ(one->attempted, 1u) << "one member of the group per publish";
  }
  EXPECT_EQ(wait_for(*s1, 2).size(), 2u);
  EXPECT_EQ(wait_for(*s2, 2).size(), 2u);
}

TEST_F(Publish, FailureModesFoldThePerPeerOutcomes) {
  // Recipients without a session fail; the subscriber nodes succeed.
  const auto ch = channel_id("modes");
  node_access::channels(*pub).auth_guard()->allow_channel(0x2222, ch.name());
  node_access::channels(*pub).roster()->add_with_mode(ch, 0x2222, {});
  admit(*s1, ch);
  node_access::channels(*pub).auth_guard()->allow_channel(0x3333, ch.name());
  node_access::channels(*pub).roster()->add_with_mode(ch, 0x3333, {});

  // Outcomes come in recipient order, the roster's order.
  const auto order = node_access::channels(*pub).roster()->dispatch_recipients(ch);
  std::vector<std::uint64_t> failing;
  for (auto r : order) {
    if (r != s1->node_id()) failing.push_back(r);
  }
  auto best = publish(ch, {text("x")});
  ASSERT_TRUE(best);
  EXPECT_EQ(best->attempted, 3u);
  EXPECT_EQ(best->delivered, 1u);
  ASSERT_EQ(best->errors.size(), 2u);
  EXPECT_EQ(best->errors[0].first, failing[0]);
  EXPECT_EQ(best->errors[1].first, failing[1]);
  EXPECT_EQ(best->errors[0].second.detail, "publish: no session for subscriber " + sends::hex_id(failing[0]));
  EXPECT_EQ(best->errors[0].second.code, NodeErrc::kNoSession);

  // Fail-fast stops at the first failure: what came before it was delivered.
  auto fast = publish(ch, {text("y")}, PublishConfig{false, OnFailure::kFailFast, 32});
  ASSERT_TRUE(fast);
  EXPECT_EQ(fast->attempted, 3u);
  const std::size_t before = order[0] == s1->node_id() ? 1 : 0;
  EXPECT_EQ(fast->delivered, before);
  ASSERT_EQ(fast->errors.size(), 1u);
  EXPECT_EQ(fast->errors[0].first, failing[0]);

  node_access::channels(*pub).roster()->remove(ch, s1->node_id());
  auto all_failed = publish(ch, {text("z")});
  ASSERT_FALSE(all_failed);
  const std::string first = sends::hex_id(node_access::channels(*pub).roster()->dispatch_recipients(ch)[0]);
  EXPECT_EQ(all_failed.error().detail,
            "all 2 peers failed (first: " + first + ": connection error: publish: no session for subscriber " + first + ")");
  auto collected = publish(ch, {text("z")}, PublishConfig{false, OnFailure::kCollect, 0});
  ASSERT_TRUE(collected);
  EXPECT_EQ(collected->delivered, 0u);
  EXPECT_EQ(collected->errors.size(), 2u);

  EXPECT_TRUE(publish(channel_id("nobody"), {text("z")})->errors.empty());
}

// A lone recipient is sent to without a task of its own: its outcome folds as any recipient's.
TEST_F(Publish, ALoneRecipientsOutcomeFoldsAsInAFanOut) {
  admit(*s1, news);
  auto sent = publish(news, {text("solo")});
  ASSERT_TRUE(sent) << message(sent.error());
  EXPECT_EQ(sent->attempted, 1u);
  EXPECT_EQ(sent->delivered, 1u);
  EXPECT_EQ(wait_for(*s1, 1), (std::vector<std::string>{"solo"}));

  const auto ch = channel_id("lone");
  node_access::channels(*pub).auth_guard()->allow_channel(0x4444, ch.name());
  node_access::channels(*pub).roster()->add_with_mode(ch, 0x4444, {});
  const std::string id = sends::hex_id(0x4444);
  auto failed = publish(ch, {text("x")});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().detail,
            "all 1 peers failed (first: " + id + ": connection error: publish: no session for subscriber " + id + ")");
  for (auto mode : {OnFailure::kCollect, OnFailure::kFailFast}) {
    auto kept = publish(ch, {text("x")}, PublishConfig{false, mode, 32});
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->delivered, 0u);
    ASSERT_EQ(kept->errors.size(), 1u);
    EXPECT_EQ(kept->errors[0].first, 0x4444u);
  }
}

// The publish made on the calling thread (a plain one here) folds each case as the waiting one
// does, and its events arrive; a payload past one packet toward peers that take no pieces is
// refused as the waiting publish refuses it.
TEST_F(Publish, PublishingNowReportsWhatTheWaitingPublishReports) {
  admit(*s1, news);
  admit(*s2, news);
  const auto lone = channel_id("lone");
  node_access::channels(*pub).auth_guard()->allow_channel(0x4444, lone.name());
  node_access::channels(*pub).roster()->add_with_mode(lone, 0x4444, {});
  const auto mixed = channel_id("mixed");
  admit(*s1, mixed);
  node_access::channels(*pub).auth_guard()->allow_channel(0x2222, mixed.name());
  node_access::channels(*pub).roster()->add_with_mode(mixed, 0x2222, {});

  struct Case {
    const char* name;
    channel::ChannelId ch;
    OnFailure mode;
  };
  const Case cases[] = {
      {"two subscribers", news, OnFailure::kBestEffort},
      {"nobody", channel_id("nobody"), OnFailure::kBestEffort},
      {"lone, no session", lone, OnFailure::kBestEffort},
      {"lone, no session, collect", lone, OnFailure::kCollect},
      {"lone, no session, fail fast", lone, OnFailure::kFailFast},
      {"one of two without a session", mixed, OnFailure::kBestEffort},
      {"one of two without a session, fail fast", mixed, OnFailure::kFailFast},
  };
  for (const auto& c : cases) {
    const PublishConfig config{false, c.mode, 32};
    auto waited = publish(c.ch, {text("w")}, config);
    auto now = pub->publish_now(ChannelPublisher{c.ch, config}, text("n"));
    ASSERT_TRUE(now.has_value()) << c.name;
    ASSERT_EQ(now->has_value(), waited.has_value()) << c.name;
    if (!waited) {
      EXPECT_EQ((*now).error().detail, waited.error().detail) << c.name;
      continue;
    }
    EXPECT_EQ((*now)->attempted, waited->attempted) << c.name;
    EXPECT_EQ((*now)->delivered, waited->delivered) << c.name;
    ASSERT_EQ((*now)->errors.size(), waited->errors.size()) << c.name;
    for (std::size_t i = 0; i < waited->errors.size(); ++i) {
      EXPECT_EQ((*now)->errors[i].first, waited->errors[i].first) << c.name;
      EXPECT_EQ((*now)->errors[i].second.detail, waited->errors[i].second.detail) << c.name;
    }
  }
  // s2 is on news only, s1 on news and mixed, where fail-fast reaches it only ahead of 0x2222;
  // each event arrived once.
  const bool s1_first = node_access::channels(*pub).roster()->dispatch_recipients(mixed)[0] == s1->node_id();
  const std::size_t pairs = s1_first ? 3 : 2;
  auto on_s1 = wait_for(*s1, 2 * pairs);
  std::sort(on_s1.begin(), on_s1.end());
  std::vector<std::string> expected(pairs, "n");
  expected.resize(2 * pairs, "w");
  EXPECT_EQ(on_s1, expected);
  EXPECT_EQ(wait_for(*s2, 2), (std::vector<std::string>{"w", "n"}));

  const auto big = SharedBytes::copy_of(Bytes(9000, 1));
  auto waited = publish(news, {big});
  auto now = pub->publish_now(ChannelPublisher{news, {}}, big);
  ASSERT_TRUE(now.has_value());
  ASSERT_FALSE(waited);
  ASSERT_FALSE(*now);
  EXPECT_EQ((*now).error().detail, waited.error().detail);
  EXPECT_TRUE(received(*s1).empty());
}

class PiecedPublish : public Publish {
 protected:
  PiecedPublish() { pieces = true; }
};

// Toward peers that take pieces, the publish made on the calling thread sends an event past one
// packet in pieces: within the stream's credit all of it from this thread, past it the rest from
// a task as credit comes back. Each subscriber gets the event whole, the report is the waiting
// publish's, and past the limit of a message in pieces nothing is done.
TEST_F(PiecedPublish, PublishingNowSendsAnEventPastOnePacketInPieces) {
  admit(*s1, news);
  admit(*s2, news);
  struct Case {
    const char* name;
    std::size_t size;
    bool reliable;
  };
  const Case cases[] = {{"8 KiB + 1", 8 * 1024 + 1, false},
                        {"8 KiB + 1, reliable", 8 * 1024 + 1, true},
                        {"256 KiB, past the stream's credit", 256 * 1024, false},
                        {"256 KiB, reliable", 256 * 1024, true}};
  std::uint8_t seed = 0;
  for (const auto& c : cases) {
    Bytes event(c.size);
    ++seed;
    for (std::size_t i = 0; i < c.size; ++i) event[i] = static_cast<std::uint8_t>(seed + i * 7 + (i >> 13));
    const PublishConfig config{c.reliable, OnFailure::kBestEffort, 32};
    auto now = pub->publish_now(ChannelPublisher{news, config}, SharedBytes::copy_of(event));
    ASSERT_TRUE(now.has_value()) << c.name;
    ASSERT_TRUE(*now) << c.name << ": " << message((*now).error());
    EXPECT_EQ((*now)->attempted, 2u) << c.name;
    EXPECT_EQ((*now)->delivered, 2u) << c.name;
    EXPECT_TRUE((*now)->errors.empty()) << c.name;
    const std::string whole(event.begin(), event.end());
    for (auto* sub : {s1.get(), s2.get()}) {
      EXPECT_EQ(wait_for(*sub, 1), std::vector<std::string>{whole}) << c.name;
    }
  }
  EXPECT_FALSE(pub->publish_now(ChannelPublisher{news, {}},
                                SharedBytes::copy_of(Bytes(sends::kMaxPiecedEventSize + 1, 1))).has_value());
  std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(received(*s1).empty());
  EXPECT_TRUE(received(*s2).empty());
}

// Mended: a reliable publish's packet that went unacknowledged through its resends was given up
// while the member stayed listed delivered. Every transmission of one publish's packet is lost
// on the way to s1 while the publishes after it arrive; one of those, after the give-up, fails
// for s1 saying so and sends it nothing, and the rest, on either publish path, arrive.
TEST_F(PiecedPublish, APacketGivenUpAfterItsResendsFailsTheNextPublishToTheMember) {
  admit(*s1, news);
  testing::LossyRelay relay(runtime, *pub, *s1, 0);
  const PublishConfig reliable{true, OnFailure::kCollect, 32};
  ASSERT_TRUE(publish(news, {text("first")}, reliable));
  ASSERT_EQ(wait_for(*s1, 1), std::vector<std::string>{"first"});

  const std::uint64_t stream_id = channels::publish_stream_id(news.hash());
  auto stream = node_access::peers(*pub).session_of(s1->node_id())->find_stream(stream_id);
  ASSERT_TRUE(stream);
  const std::uint64_t lost = stream->tx_seq();
  relay.drop_from_a_if([&, lost](ByteView d) {
    return d.size() >= transport::HEADER_SIZE &&
           core::load_le<std::uint64_t>(d.data() + transport::header_offset::kStreamId) == stream_id &&
           core::load_le<std::uint64_t>(d.data() + transport::header_offset::kSequence) == lost;
  });
  auto given_up = [&] {
    return stream->with_reliability([](transport::ReliabilityMode& m) { return m.packets_given_up(); });
  };
  ASSERT_EQ(publish(news, {text("lost")}, reliable)->delivered, 1u) << "sent; its fate is not known yet";
  std::vector<std::string> sent;
  std::vector<std::string> told;
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  for (int i = 0; told.empty() && std::chrono::steady_clock::now() < deadline; ++i) {
    const std::string event = "during " + std::to_string(i);
    const bool before = given_up() > 0;
    auto r = publish(news, {text(event)}, reliable);
    ASSERT_TRUE(r);
    if (r->delivered == 1) {
      EXPECT_FALSE(before) << "a give-up known before the publish was not told";
      sent.push_back(event);
    } else {
      ASSERT_EQ(r->errors.size(), 1u);
      EXPECT_EQ(r->errors[0].first, s1->node_id());
      EXPECT_EQ(r->errors[0].second.code, NodeErrc::kConnection);
      told.push_back(r->errors[0].second.detail);
    }
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_EQ(told.size(), 1u) << "the packet was never given up";
  EXPECT_NE(told[0].find("1 packet to subscriber"), std::string::npos) << told[0];
  EXPECT_NE(told[0].find("nothing of this publish was sent to it"), std::string::npos) << told[0];

  // Told once: the next publishes go, on the calling thread as from a task.
  auto now = pub->publish_now(ChannelPublisher{news, reliable}, text("now"));
  ASSERT_TRUE(now.has_value() && *now);
  EXPECT_EQ((*now)->delivered, 1u);
  ASSERT_EQ(publish(news, {text("after")}, reliable)->delivered, 1u);
  sent.push_back("now");
  sent.push_back("after");
  auto got = wait_for(*s1, sent.size());
  std::this_thread::sleep_for(200ms);  // anything more that comes
  for (auto& e : received(*s1)) got.push_back(std::move(e));
  EXPECT_EQ(got, sent);
}

// Mended: fire-and-forget publishes in pieces whose messages stayed incomplete (a piece lost on
// the way) held the member's room for messages in pieces until they timed out, 30 s later, and
// the first piece of a reliable publish that came meanwhile went unacknowledged until given up:
// its event lost while the publish said delivered. Fire-and-forget messages now fill a bound of
// their own at the member, and the reliable event arrives.
TEST_F(PiecedPublish, FireAndForgetMessagesLeftIncompleteDoNotLoseAReliableOne) {
  auto registry = std::make_shared<channel::ChannelConfigRegistry>();
  registry->insert(channel::ChannelConfig(news));
  std::vector<channel::ChannelId> loose;
  std::vector<std::uint64_t> loose_streams;
  for (int i = 0; i < 4; ++i) {
    loose.push_back(channel_id("loose" + std::to_string(i)));
    loose_streams.push_back(channels::publish_stream_id(loose.back().hash()));
    registry->insert(channel::ChannelConfig(loose.back()));
    admit(*s1, loose.back());
  }
  pub->set_channel_configs(registry);
  admit(*s1, news);
  testing::LossyRelay relay(runtime, *pub, *s1, 0);
  // The fourth piece of every fire-and-forget message is lost: none of them completes.
  relay.drop_from_a_if([loose_streams](ByteView d) {
    if (d.size() < transport::HEADER_SIZE) return false;
    const auto stream = core::load_le<std::uint64_t>(d.data() + transport::header_offset::kStreamId);
    return std::find(loose_streams.begin(), loose_streams.end(), stream) != loose_streams.end() &&
           core::load_le<std::uint64_t>(d.data() + transport::header_offset::kSequence) == 3;
  });
  const auto event = [](char fill) { return std::string(transport::MAX_MESSAGE_SIZE - 64, fill); };
  for (std::size_t i = 0; i < loose.size(); ++i) {
    ASSERT_EQ(publish(loose[i], {text(event(static_cast<char>('a' + i)))}, PublishConfig{false, OnFailure::kCollect, 32})
                  ->delivered,
              1u);
  }
  ASSERT_TRUE(testing::eventually([&] { return s1->stats().pieces.bytes_held >= 3 * transport::MAX_MESSAGE_SIZE; }))
      << "the member holds the fire-and-forget messages' first pieces";
  const auto sent_at = std::chrono::steady_clock::now();
  auto r = publish(news, {text(event('r'))}, PublishConfig{true, OnFailure::kCollect, 32});
  ASSERT_TRUE(r);
  ASSERT_EQ(r->delivered, 1u) << r->errors.front().second.detail;
  std::vector<std::string> got;
  testing::eventually(
      [&] {
        for (auto& e : received(*s1)) got.push_back(std::move(e));
        return !got.empty();
      },
      10s);
  EXPECT_EQ(got, std::vector<std::string>{event('r')}) << "a reliable publish said delivered whose event never came";
  EXPECT_LT(std::chrono::steady_clock::now() - sent_at, 5s) << "it waited for the fire-and-forget messages to expire";
}

// A publisher and one member taking pieces, through a relay, heartbeats every second so that
// a member unheard for two seconds counts as silent.
class SilentMemberPublish : public testing::NodeTest {
 protected:
  static MeshNodeConfig beating() {
    auto c = quiet();
    c.heartbeat_interval = 1s;
    return c;
  }
  std::shared_ptr<MeshNode> pub = make(beating());
  std::shared_ptr<MeshNode> s1 = make(beating());
  const channel::ChannelId news = channel_id("news");

  void SetUp() override {
    auto registry = std::make_shared<channel::ChannelConfigRegistry>();
    registry->insert(channel::ChannelConfig(news));
    pub->set_channel_configs(registry);
    testing::link_nodes(*s1, *pub, true);
    for (auto* n : {pub.get(), s1.get()}) ASSERT_EQ(start(*n), StartOutcome::kStarted);
    node_access::channels(*pub).auth_guard()->allow_channel(s1->node_id(), news.name());
    node_access::channels(*pub).roster()->add_with_mode(news, s1->node_id(), {});
  }
  void TearDown() override {
    for (auto* n : {pub.get(), s1.get()}) shutdown(*n);
  }
};

// Mended: an event published from the calling thread whose rest, past the stream's window, went
// on from a task was reported delivered, and when that task failed (here the member fell silent
// mid-event) nobody was told. The next publish to the member now fails for it, naming the
// failure, and sends it nothing; the one after it goes.
TEST_F(SilentMemberPublish, AnEventWhoseRestFailedAfterItsPublishReturnedIsToldByTheNextPublish) {
  testing::LossyRelay relay(runtime, *pub, *s1, 0);
  const PublishConfig reliable{true, OnFailure::kCollect, 32};
  auto all = [](ByteView) { return true; };
  auto none = [](ByteView) { return false; };
  relay.drop_from_a_if(all);
  relay.drop_from_b_if(all);
  auto now = pub->publish_now(ChannelPublisher{news, reliable}, SharedBytes::copy_of(Bytes(1 << 20, 7)));
  ASSERT_TRUE(now.has_value() && *now);
  EXPECT_EQ((*now)->delivered, 1u) << "its first pieces left; the rest went on from a task";
  auto stream = node_access::peers(*pub).session_of(s1->node_id())->find_stream(channels::publish_stream_id(news.hash()));
  ASSERT_TRUE(stream);
  std::this_thread::sleep_for(4s);  // past the two seconds of silence that end the rest's wait
  relay.drop_from_a_if(none);
  relay.drop_from_b_if(none);

  auto told = rt::block_on(runtime, pub->publish_many(ChannelPublisher{news, reliable}, {text("told")}));
  ASSERT_TRUE(told);
  ASSERT_EQ(told->errors.size(), 1u);
  EXPECT_EQ(told->delivered, 0u);
  const std::string& why = told->errors[0].second.detail;
  EXPECT_NE(why.find("an earlier event to subscriber"), std::string::npos) << why;
  EXPECT_NE(why.find("it may be stopped or unreachable"), std::string::npos) << why;
  EXPECT_NE(why.find("nothing of this publish was sent to it"), std::string::npos) << why;
  std::vector<std::string> got;
  EXPECT_TRUE(testing::eventually([&] {
    auto r = rt::block_on(runtime, pub->publish_many(ChannelPublisher{news, reliable}, {text("after")}));
    if (!r || r->delivered != 1) return false;
    for (std::uint16_t shard = 0; shard < s1->config().num_shards; ++shard) {
      for (auto& e : poll(*s1, shard, 1000).events) got.emplace_back(e.raw.begin(), e.raw.end());
    }
    return std::find(got.begin(), got.end(), "after") != got.end();
  }, 10'000ms));
  EXPECT_EQ(std::count(got.begin(), got.end(), "told"), 0);
}

// Events that cannot share one packet are refused before any recipient is looked at.
TEST_F(Publish, EventsOverOnePacketAreRefused) {
  admit(*s1, news);
  auto r = publish(news, {SharedBytes::copy_of(Bytes(5000, 1)), SharedBytes::copy_of(Bytes(4000, 1))});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().detail, "publish: 9008 bytes of events exceed the 8108-byte payload of one packet");
  EXPECT_EQ(r.error().code, NodeErrc::kInvalidArgument);
  EXPECT_EQ(node_access::peers(*pub).session_of(s1->node_id())->find_stream(channels::publish_stream_id(news.hash())), nullptr);
}

// A reliable publish stays registered for resend until the subscriber acknowledges it.
TEST_F(Publish, AReliablePublishIsKeptForResend) {
  admit(*s1, news);
  // Sent to a port where nobody listens: the packet is never acknowledged.
  const auto real = node_access::peers(*pub).peers()->read(s1->node_id(), [](const intake::PeerInfo* p) { return p->address; });
  node_access::peers(*pub).peers()->write(s1->node_id(), [](auto& m) {
    for (auto& [id, p] : m) p.address = transport::SocketAddress::v4(0x7f000001, 9);
  });
  ASSERT_TRUE(publish(news, {text("r")}, PublishConfig{true, OnFailure::kBestEffort, 32}));
  auto stream = node_access::peers(*pub).session_of(s1->node_id())->find_stream(channels::publish_stream_id(news.hash()));
  ASSERT_TRUE(stream);
  EXPECT_TRUE(stream->with_reliability([](transport::ReliabilityMode& m) { return m.has_pending(); }));

  // With the real address back the resend arrives and is acknowledged.
  node_access::peers(*pub).peers()->write(s1->node_id(), [&](auto& m) {
    for (auto& [id, p] : m) p.address = real;
  });
  EXPECT_EQ(wait_for(*s1, 1), std::vector<std::string>{"r"});
  EXPECT_TRUE(testing::eventually(
      [&] { return !stream->with_reliability([](transport::ReliabilityMode& m) { return m.has_pending(); }); }, 3000ms));
}

// A reliable publish the socket refuses (broadcast on a socket without SO_BROADCAST:
// "Permission denied", as for a route gone or a filtered port) takes no place in the stream's
// numbering: it fails, and the stream goes on past its packet window with every later event
// arriving once.
TEST_F(Publish, AReliablePublishTheSocketRefusesLeavesNoGapInTheStream) {
  admit(*s1, news);
  const std::uint64_t stream_id = channels::publish_stream_id(news.hash());
  auto to_s1 = [&](std::string_view s) {
    return rt::block_on(runtime, pub->publish_to_peer({text(s)}, s1->node_id(), news.hash(), stream_id, 1));
  };
  ASSERT_TRUE(to_s1("first"));
  const auto real = node_access::peers(*pub).peers()->read(s1->node_id(), [](const intake::PeerInfo* p) { return p->address; });
  auto point = [&](const transport::SocketAddress& to) {
    node_access::peers(*pub).peers()->write(s1->node_id(), [&](auto& m) { m.at(s1->node_id()).address = to; });
  };
  point(transport::SocketAddress::v4(0xffffffff, 9));
  auto refused = to_s1("refused");
  point(real);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, NodeErrc::kConnection) << refused.error().detail;

  constexpr int kLater = 300;  // over two of the stream's packet windows
  for (int i = 0; i < kLater; ++i) {
    std::expected<void, NodeError> r;
    // A full window refuses for back-pressure until the acknowledgements come.
    testing::eventually([&] { return (r = to_s1(std::to_string(i))).has_value(); }, 2000ms);
    ASSERT_TRUE(r) << i << ": " << r.error().detail;
  }
  auto got = wait_for(*s1, kLater + 1);
  std::sort(got.begin(), got.end());
  EXPECT_EQ(std::adjacent_find(got.begin(), got.end()), got.end()) << "an event arrived twice";
  EXPECT_EQ(got.size(), static_cast<std::size_t>(kLater + 1));
  EXPECT_FALSE(std::binary_search(got.begin(), got.end(), std::string("refused")));
}

// A token-gated channel: a subscriber whose retained chain no longer verifies is evicted by
// the next publish and no longer counted.
TEST_F(Publish, ExpiredChainsAreEvictedAtPublish) {
  const auto root = identity::EntityKeypair::generate();
  auto registry = std::make_shared<channel::ChannelConfigRegistry>();
  channel::ChannelConfig config(news);
  config.token_roots = {root.entity_id()};
  registry->insert(config);
  pub->set_channel_configs(registry);
  pub->enable_token_cache();
  // The publisher's own publish token.
  node_access::channels(*pub).token_cache()->insert_unchecked(*identity::PermissionToken::try_issue_with_generation(
      root, pub->keys().identity->entity_id(), identity::TokenScope::PUBLISH, news.hash(), 60s, 0, 0));

  auto chain_for = [&](const MeshNode& sub, identity::UnixSecondsFn now) {
    return std::make_shared<const identity::TokenChain>(identity::TokenChain::single(
        *identity::PermissionToken::try_issue_with_generation(root, sub.keys().identity->entity_id(),
                                                              identity::TokenScope::SUBSCRIBE, news.hash(), 60s, 0, 0,
                                                              now)));
  };
  const identity::UnixSecondsFn long_ago = []() noexcept { return identity::system_unix_secs() - 3600; };
  for (auto* sub : {s1.get(), s2.get()}) {
    admit(*sub, news);
    const bool expired = sub == s2.get();
    node_access::channels(*pub).retained_chains()->write(std::pair{sub->node_id(), news.hash()}, [&](auto& m) {
      m[{sub->node_id(), news.hash()}] =
          channels::RetainedChain{chain_for(*sub, expired ? long_ago : identity::system_unix_secs), news.hash()};
    });
  }
  auto r = publish(news, {text("t")});
  ASSERT_TRUE(r) << message(r.error());
  EXPECT_EQ(r->attempted, 1u);
  EXPECT_FALSE(node_access::channels(*pub).roster()->is_subscribed(s2->node_id(), news));
  EXPECT_FALSE(node_access::channels(*pub).retained_chains()->contains(std::pair{s2->node_id(), news.hash()}));
  EXPECT_TRUE(node_access::channels(*pub).retained_chains()->read(
      std::pair{s1->node_id(), news.hash()},
      [](const channels::RetainedChain* c) { return c && c->signatures_verified->load(); }));
  EXPECT_EQ(wait_for(*s1, 1), std::vector<std::string>{"t"});

  // Without the publisher's own token the channel's ACL refuses.
  pub->enable_token_cache();
  auto denied = publish(news, {text("t")});
  ASSERT_FALSE(denied);
  EXPECT_EQ(denied.error().detail, "channel: publish denied by channel ACL");
  EXPECT_EQ(denied.error().code, NodeErrc::kDenied);
}


// Membership over the wire: requests from a subscriber, answered by the publisher's intake,
// then publishes reaching exactly the admitted subscribers.
TEST_F(Publish, MembershipRequestsAreAnsweredAndDecideWhoReceives) {
  auto name = [](std::string_view n) { return *channel::ChannelName::create(n); };
  auto missing = rt::block_on(runtime, s1->subscribe_channel(31, name("news")));
  ASSERT_FALSE(missing);
  EXPECT_EQ(message(missing.error()), "no session to publisher 0x1f");
  EXPECT_EQ(node_access::channels(*s1).membership_ack_waiters()->size(), 0u);

  auto unknown = rt::block_on(runtime, s1->subscribe_channel_reporting_reason(pub->node_id(), name("weather")));
  ASSERT_TRUE(unknown) << bus::message(to_adapter_error(unknown.error()));
  EXPECT_EQ(*unknown, (channels::MembershipOutcome{false, channel::AckReason::UnknownChannel}));
  auto as_error = rt::block_on(runtime, s1->subscribe_channel(pub->node_id(), name("weather")));
  ASSERT_FALSE(as_error);
  EXPECT_EQ(message(as_error.error()), "membership request rejected: Some(UnknownChannel)");

  ASSERT_TRUE(rt::block_on(runtime, s1->subscribe_channel(pub->node_id(), name("news"))));
  ASSERT_TRUE(rt::block_on(runtime, s2->subscribe_channel(pub->node_id(), name("news"))));
  auto r = publish(news, {text("hello")});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->delivered, 2u);
  EXPECT_EQ(wait_for(*s1, 1), std::vector<std::string>{"hello"});
  EXPECT_EQ(wait_for(*s2, 1), std::vector<std::string>{"hello"});

  // Queue-group members: each publish reaches one of them.
  const auto jobs = channel_id("jobs");
  for (auto* n : {s1.get(), s2.get()}) {
    ASSERT_TRUE(rt::block_on(runtime, n->send_membership_request(pub->node_id(), name("jobs"), true, std::nullopt,
                                                                  std::string("workers"))));
  }
  for (int i = 0; i < 4; ++i) EXPECT_EQ(publish(jobs, {text("job")})->delivered, 1u);
  EXPECT_EQ(wait_for(*s1, 2).size(), 2u);
  EXPECT_EQ(wait_for(*s2, 2).size(), 2u);

  // Unsubscribing is accepted, also for a channel never joined; s2 no longer receives.
  ASSERT_TRUE(rt::block_on(runtime, s2->unsubscribe_channel(pub->node_id(), name("news"))));
  ASSERT_TRUE(rt::block_on(runtime, s2->unsubscribe_channel(pub->node_id(), name("never"))));
  EXPECT_EQ(publish(news, {text("again")})->attempted, 1u);
  EXPECT_EQ(node_access::channels(*s1).membership_ack_waiters()->size(), 0u);
}

// A publisher that never answers: the request times out and leaves no waiter behind.
TEST_F(Publish, AnUnansweredRequestTimesOut) {
  auto quick = quiet();
  quick.membership_ack_timeout = 200ms;
  auto asker = make(quick);
  auto silent = make(quiet());
  testing::link_nodes(*asker, *silent);  // `silent` is never started: nothing reads its socket
  ASSERT_EQ(start(*asker), StartOutcome::kStarted);
  auto r = rt::block_on(runtime, asker->subscribe_channel(silent->node_id(), *channel::ChannelName::create("news")));
  ASSERT_FALSE(r);
  EXPECT_EQ(message(r.error()), "membership ack timeout (200ms) for channel news");
  EXPECT_EQ(node_access::channels(*asker).membership_ack_waiters()->size(), 0u);
  shutdown(*asker);
}

// Mended: a membership request was one datagram, never sent again, so a request or an ack
// lost on the way ended in "membership ack timeout". The request now goes again, the same
// bytes, and the publisher answers a repeated one with the ack it gave first, deciding it once:
// a refusal counts one authentication failure, an admission makes one membership.
TEST_F(Publish, ALostRequestOrAckIsMadeGoodByTheSameRequestAgain) {
  auto gated = channel::ChannelConfig(channel_id("gated"));
  gated.token_roots = {identity::EntityKeypair::generate().entity_id()};
  node_access::channels(*pub).installed().registry->insert(gated);
  testing::LossyRelay relay(runtime, *s1, *pub, 0);
  struct Case {
    const char* what;
    bool lose_request;  // else the ack
    const char* channel;
    bool admitted;
  };
  const Case cases[] = {
      {"the request of an admission", true, "news", true},
      {"the ack of an admission", false, "jobs", true},
      {"the ack of a refusal", false, "gated", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    node_access::intake(*pub).auth_failures()->erase(s1->node_id());
    if (c.lose_request) {
      relay.drop_next_from_a(1);
    } else {
      relay.drop_next_from_b(1);
    }
    const auto t0 = std::chrono::steady_clock::now();
    auto got = rt::block_on(
        runtime, s1->subscribe_channel_reporting_reason(pub->node_id(), *channel::ChannelName::create(c.channel)));
    ASSERT_TRUE(got) << bus::message(to_adapter_error(got.error()));
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);
    EXPECT_EQ(got->accepted, c.admitted);
    EXPECT_EQ(node_access::channels(*pub).roster()->is_subscribed(s1->node_id(), channel_id(c.channel)), c.admitted);
    const auto failures = node_access::intake(*pub).auth_failures()->read(
        s1->node_id(), [](const intake::AuthFailureState* f) { return f ? f->failures : std::uint16_t{0}; });
    EXPECT_EQ(failures, c.admitted ? 0 : 1);
  }
  EXPECT_EQ(relay.dropped(), 3u);
  EXPECT_EQ(node_access::channels(*s1).membership_ack_waiters()->size(), 0u);
}

// The sweep evicts subscriptions whose chain stopped verifying, and only those, while
// nothing is published.
TEST(TokenSweep, EvictsSubscriptionsWhoseChainNoLongerVerifies) {
  const auto root = identity::EntityKeypair::generate();
  const auto gated = channel_id("gated");
  const auto open = channel_id("open");
  auto registry = std::make_shared<channel::ChannelConfigRegistry>();
  channel::ChannelConfig config(gated);
  config.token_roots = {root.entity_id()};
  registry->insert(config);
  registry->insert(channel::ChannelConfig(open));

  auto runtime = *rt::Runtime::create({.worker_threads = 1});
  rt::TaskGroup node_tasks(runtime.handle());
  channels::ChannelState st(node_tasks);
  auto entities = std::make_shared<core::ShardedMap<std::uint64_t, identity::EntityId, std::hash<std::uint64_t>>>();
  const identity::UnixSecondsFn long_ago = []() noexcept { return identity::system_unix_secs() - 3600; };
  struct Sub {
    std::uint64_t id;
    identity::EntityKeypair key;
    std::optional<identity::UnixSecondsFn> chain_issued;  // none: admitted without a chain
  };
  std::vector<Sub> subs;
  subs.push_back({1, identity::EntityKeypair::generate(), identity::system_unix_secs});
  subs.push_back({2, identity::EntityKeypair::generate(), long_ago});
  subs.push_back({3, identity::EntityKeypair::generate(), std::nullopt});
  for (const auto& s : subs) {
    entities->write(s.id, [&](auto& m) { m[s.id] = s.key.entity_id(); });
    for (const auto* ch : {&gated, &open}) {
      st.roster()->add_with_mode(*ch, s.id, {});
      st.auth_guard()->allow_channel(s.id, ch->name());
    }
    if (s.chain_issued) {
      auto chain = std::make_shared<const identity::TokenChain>(
          identity::TokenChain::single(*identity::PermissionToken::try_issue_with_generation(
              root, s.key.entity_id(), identity::TokenScope::SUBSCRIBE, gated.hash(), 60s, 0, 0, *s.chain_issued)));
      st.retained_chains()->write(std::pair{s.id, gated.hash()},
                                  [&](auto& m) { m[{s.id, gated.hash()}] = channels::RetainedChain{chain, gated.hash()}; });
    }
  }
  channels::TokenSweepInputs in{1s, st.roster(), st.auth_guard(), st.retained_chains(), entities,
                                nullptr, registry, st.token_sweep_counter()};
  EXPECT_EQ(channels::sweep_tokens(in), 0u) << "no token cache: no sweep";
  in.token_cache = std::make_shared<identity::TokenCache>();
  EXPECT_EQ(channels::sweep_tokens(in), 2u);
  EXPECT_TRUE(st.roster()->is_subscribed(1, gated));
  EXPECT_FALSE(st.roster()->is_subscribed(2, gated)) << "expired chain";
  EXPECT_FALSE(st.roster()->is_subscribed(3, gated)) << "no chain";
  EXPECT_FALSE(st.auth_guard()->is_authorized_full(channel::AclPrincipal::node(2), gated.name()));
  EXPECT_FALSE(st.retained_chains()->contains(std::pair{std::uint64_t{2}, gated.hash()}));
  for (std::uint64_t id : {1, 2, 3}) EXPECT_TRUE(st.roster()->is_subscribed(id, open)) << "ungated channels stay";
  EXPECT_EQ(channels::sweep_tokens(in), 0u);
}

}  // namespace
}  // namespace vyx::mesh::node
