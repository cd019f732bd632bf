/*
 * Exercises the access rules a channel configuration applies, the registry that finds a
 * configuration by name or prefix, and the gate that limits publish rates. The access tests issue
 * real signed tokens from a root key to a subscriber and check them under a fixed clock. The
 * registry tests show which entry wins when several could apply and that a refused service
 * installs nothing. The rate tests pass explicit time points, so they never sleep.
 */
#include <gtest/gtest.h>
#include <xxhash.h>

#include <algorithm>
#include <atomic>

#include "mesh/channel/config_registry.h"
#include "mesh/channel/rate_limiter.h"
#include "unit/identity/oracle.h"

namespace vyx::mesh::channel {
namespace {

using identity::EntityKeypair;
using identity::PermissionToken;
using identity::TokenChain;
using identity::TokenScope;
using std::chrono::seconds;

// Issuing and checking both read this clock through fake_now, and nothing here moves it, so a
// token issued for 60 seconds stays valid for the whole test.
std::atomic<std::uint64_t> g_now{1'700'000'000};
std::uint64_t fake_now() noexcept { return g_now.load(); }

ChannelId id(const std::string& s) { return ChannelId(*ChannelName::create(s)); }

class Tags final : public CapabilitySetView {
 public:
  explicit Tags(std::vector<std::string> t) : tags_(std::move(t)) {}
  std::vector<std::string> tag_texts() const override { return tags_; }

 private:
  std::vector<std::string> tags_;
};

class RequireTag final : public CapabilityFilter {
 public:
  explicit RequireTag(std::string t) : tag_(std::move(t)) {}
  // Compares whole tags, so a set holding only a longer or shorter tag does not match.
  bool matches(const CapabilitySetView& caps) const override {
    const auto tags = caps.tag_texts();
    return std::find(tags.begin(), tags.end(), tag_) != tags.end();
  }

 private:
  std::string tag_;
};

// Shared setup in which root signs and sub is the one asking for access. The revocation registry
// stays empty, so a refusal in these tests never comes from a revoked token.
class ChannelAccess : public ::testing::Test {
 protected:
  EntityKeypair root = EntityKeypair::from_bytes(test::seed_of(1));
  EntityKeypair sub = EntityKeypair::from_bytes(test::seed_of(2));
  identity::RevocationRegistry revocations;
  const ChannelId channel = id("jobs");
  EmptyCapabilitySet nothing;

  // Builds a chain of one token that lets sub subscribe and is bound to the given hash. A hash of
  // a channel or of a queue group may be passed, and the checks below depend on which one it was.
  TokenChain chain_for(std::uint64_t hash) {
    return TokenChain::single(*PermissionToken::try_issue_with_generation(root, sub.entity_id(), TokenScope::SUBSCRIBE,
                                                                          hash, seconds(60), 0, 0, fake_now));
  }
  bool subscribe(const ChannelConfig& c, const TokenChain* chain, const CapabilitySetView& caps) {
    return c.can_subscribe(caps, sub.entity_id(), channel.hash(), chain, revocations, seconds(0), fake_now);
  }
};

TEST_F(ChannelAccess, CanSubscribeTable) {
  const TokenChain good = chain_for(channel.hash());
  // One off the real hash is enough: the token is genuine, but bound to something else.
  const TokenChain wrong_channel = chain_for(channel.hash() + 1);
  struct Case {
    bool require_token;
    bool with_root;
    const TokenChain* chain;
    bool expected;
  };
  // Two settings interact here. With neither set the channel is open and the chain does not
  // matter. Once a root is listed a matching chain is needed, even if require_token is false. With
  // require_token set and no root there is nobody to anchor a chain to, so even a good one is
  // refused.
  const Case cases[] = {
      {false, false, nullptr, true},          {false, false, &wrong_channel, true},  // a chain is ignored
      {true, false, &good, false},            // require_token without roots refuses everyone
      {false, true, nullptr, false},          // roots alone demand a chain
      {false, true, &good, true},             {true, true, &good, true},
      {true, true, &wrong_channel, false},
  };
  for (const Case& c : cases) {
    ChannelConfig config(channel);
    config.require_token = c.require_token;
    if (c.with_root) config.token_roots.push_back(root.entity_id());
    EXPECT_EQ(subscribe(config, c.chain, nothing), c.expected)
        << c.require_token << c.with_root << (c.chain != nullptr);
  }
  ChannelConfig filtered(channel);
  // The capability filter applies by itself: this channel asks for no token, yet a subscriber
  // without the tag is refused.
  filtered.subscribe_caps = std::make_shared<RequireTag>("hardware.gpu");
  EXPECT_FALSE(subscribe(filtered, nullptr, nothing));
  EXPECT_TRUE(subscribe(filtered, nullptr, Tags({"hardware.gpu"})));
}

TEST_F(ChannelAccess, QueueGroupJoins) {
  ChannelConfig config(channel);
  config.token_roots.push_back(root.entity_id());
  // A group token is bound to the hash of channel and group together, so permission for the
  // channel does not carry over to the group.
  const TokenChain bound_to_group = chain_for(queue_group_hash("jobs", "workers"));
  const TokenChain bound_to_channel = chain_for(channel.hash());
  auto join = [&](const TokenChain* chain) {
    return config.can_join_queue_group(sub.entity_id(), "jobs", "workers", chain, revocations, seconds(0), fake_now);
  };
  EXPECT_TRUE(join(nullptr));  // Open
  config.queue_group_policy = QueueGroupPolicy::Closed;
  EXPECT_FALSE(join(&bound_to_group));
  config.queue_group_policy = QueueGroupPolicy::TokenRequired;
  EXPECT_TRUE(join(&bound_to_group));
  EXPECT_FALSE(join(&bound_to_channel));
  EXPECT_FALSE(join(nullptr));
  // As with subscribing, no roots means no chain can satisfy the rule, and the token accepted
  // above now fails.
  config.token_roots.clear();
  EXPECT_FALSE(join(&bound_to_group));
}

TEST_F(ChannelAccess, OriginSuffixRule) {
  const std::string prefix = "svc.replies.";
  // The text after the prefix must be the caller's own origin hash in hex, which ties a reply
  // channel to one subscriber. A missing prefix or a missing entity refuses.
  const std::string own = prefix + identity::origin_hash_hex(sub.origin_hash());
  EXPECT_TRUE(origin_suffix_matches(own, prefix, &sub.entity_id()));
  EXPECT_FALSE(origin_suffix_matches(prefix + identity::origin_hash_hex(root.origin_hash()), prefix, &sub.entity_id()));
  EXPECT_FALSE(origin_suffix_matches(prefix, prefix, &sub.entity_id()));  // empty remainder
  EXPECT_FALSE(origin_suffix_matches(own, std::nullopt, &sub.entity_id()));
  EXPECT_FALSE(origin_suffix_matches(own, prefix, nullptr));
}

TEST(ChannelConfigRegistry, ExactBeatsPrefixAndLongestPrefixWins) {
  ChannelConfigRegistry reg;
  ASSERT_TRUE(reg.install_rpc_service_defaults("a"));  // prefix "a.replies."
  ChannelConfig exact(id("a.replies.0000000000000001"));
  exact.priority = 9;
  reg.insert(exact);
  auto r = reg.resolve_by_name("a.replies.0000000000000001");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->config.priority, 9);
  EXPECT_FALSE(r->matched_prefix);
  auto p = reg.resolve_by_name("a.replies.0000000000000002");
  ASSERT_TRUE(p);
  EXPECT_EQ(*p->matched_prefix, "a.replies.");
  EXPECT_TRUE(p->config.require_origin_suffix);
  // A prefix match returns the stored configuration with its own placeholder name, not the name
  // that was looked up.
  EXPECT_EQ(p->config.name.name().str(), "a.replies.prefix");
  EXPECT_EQ(reg.get_by_name("a.replies.x/y")->require_origin_suffix, true);  // plain byte prefix
  EXPECT_FALSE(reg.resolve_by_name("b"));

  ASSERT_TRUE(reg.install_rpc_service_defaults("a.b"));  // prefix "a.b.replies."
  EXPECT_EQ(*reg.longest_matching_prefix("a.b.replies.c"), "a.b.replies.");
  EXPECT_EQ(*reg.longest_matching_prefix("a.replies.c"), "a.replies.");
  // A name equal to the prefix matches; one byte less, without the closing dot, does not.
  EXPECT_EQ(*reg.longest_matching_prefix("a.replies."), "a.replies.");
  EXPECT_FALSE(reg.longest_matching_prefix("a.replies"));
}

TEST(ChannelConfigRegistry, InsertReplacesAndIndexesOnce) {
  ChannelConfigRegistry reg;
  ChannelConfig first(id("news"));
  first.priority = 1;
  ChannelConfig second(id("news"));
  second.priority = 2;
  reg.insert(first);
  reg.insert(second);
  EXPECT_EQ(reg.get_by_name("news")->priority, 2);
  EXPECT_EQ(reg.names_for_hash(id("news").hash()), std::vector<std::string>{"news"});
  EXPECT_EQ(reg.names_for_hint(id("news").hint()), std::vector<std::string>{"news"});

  // Find two names whose hashes share their low 16 bits; both are listed in order.
  std::unordered_map<std::uint16_t, std::string> seen;
  std::pair<std::string, std::string> pair;
  // The loop needs no limit. There are 65536 possible 16-bit values, so at the latest the 65537th
  // distinct name repeats one.
  for (int i = 0;; ++i) {
    const std::string n = "c" + std::to_string(i);
    auto [it, inserted] = seen.try_emplace(static_cast<std::uint16_t>(XXH3_64bits(n.data(), n.size())), n);
    if (!inserted) {
      pair = {it->second, n};
      break;
    }
  }
  reg.insert(ChannelConfig(id(pair.first)));
  reg.insert(ChannelConfig(id(pair.second)));
  EXPECT_EQ(reg.names_for_hint(id(pair.first).hint()), (std::vector<std::string>{pair.first, pair.second}));
}

TEST(ChannelConfigRegistry, RpcDefaults) {
  ChannelConfigRegistry reg;
  ChannelConfig app(id("svc.requests"));
  app.require_token = true;
  reg.insert(app);
  ASSERT_TRUE(reg.install_rpc_service_defaults("svc"));
  EXPECT_TRUE(reg.get_by_name("svc.requests")->require_token);  // the application's stays
  ASSERT_TRUE(reg.install_rpc_service_defaults("other"));
  // Installing the same service again must not list its request channel twice under its hash.
  ASSERT_TRUE(reg.install_rpc_service_defaults("other"));
  EXPECT_EQ(reg.names_for_hash(id("other.requests").hash()), std::vector<std::string>{"other.requests"});
  EXPECT_FALSE(reg.get_by_name("other.requests")->require_token);

  for (const std::string& bad : {std::string("Bad"), std::string("x y"), std::string(231, 's')}) {
    auto r = reg.install_rpc_service_defaults(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(message(r.error()), "invalid service name: " + bad);
  }
  // A service whose request channel is valid but whose longest reply channel would pass 255
  // bytes (231 + 9 + 16) changes nothing.
  EXPECT_TRUE(ChannelName::create(std::string(231, 's') + ".requests"));
  EXPECT_FALSE(reg.get_by_name(std::string(231, 's') + ".requests"));
  // With 230 bytes the longest reply channel is 230 + 9 + 16 = 255, which just fits.
  EXPECT_TRUE(reg.install_rpc_service_defaults(std::string(230, 's')));
}

TEST(PublishRateGate, EnforcesMaxRatePps) {
  using Clock = PublishRateGate::Clock;
  PublishRateGate gate;
  ChannelConfig capped(id("telemetry"));
  capped.max_rate_pps = 10;
  const ChannelConfig uncapped(id("free"));
  const Clock::time_point t0{};
  int admitted = 0;
  // admit returns a bool, so the sum counts the packets let through.
  for (int i = 0; i < 50; ++i) admitted += gate.admit(capped, t0);
  EXPECT_EQ(admitted, 10);  // one second's burst
  EXPECT_FALSE(gate.admit(capped, t0 + std::chrono::milliseconds(99)));
  EXPECT_TRUE(gate.admit(capped, t0 + std::chrono::milliseconds(100)));  // 1 packet per 100 ms
  // Half of the 100 ms interval has passed since the last admitted packet, so only half a packet
  // has built up.
  EXPECT_FALSE(gate.admit(capped, t0 + std::chrono::milliseconds(150)));
  for (int i = 0; i < 1000; ++i) EXPECT_TRUE(gate.admit(uncapped, t0));

  // A long idle period refills only up to the burst; a changed rate takes effect at once.
  admitted = 0;
  for (int i = 0; i < 50; ++i) admitted += gate.admit(capped, t0 + std::chrono::hours(24 * 365));
  EXPECT_EQ(admitted, 10);
  capped.max_rate_pps = 0;
  EXPECT_FALSE(gate.admit(capped, t0 + std::chrono::hours(24 * 400)));
  capped.max_rate_pps = 2;
  // The new rate of 2 brings a fresh burst of 2 although t0 lies before the earlier calls. Passing
  // 2 uses it up in one call, so the next packet at the same instant is refused.
  EXPECT_TRUE(gate.admit(capped, t0, 2));
  EXPECT_FALSE(gate.admit(capped, t0));
}

}  // namespace
}  // namespace vyx::mesh::channel
