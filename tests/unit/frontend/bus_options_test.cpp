/*
 * Checks how bus_config turns a frontend's plain options, with millisecond counts and text fields,
 * into the bus configuration or an error with a kind and an exact message. Tests start from
 * initiator(), a complete point-to-point set that is accepted, and with() wraps it into
 * BusOptions. A refusal can then be traced to the one field a case changed.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <string>

#include "bus/adapter/vyx_config.h"
#include "frontend/bus_options.h"

namespace vyx::frontend {
namespace {

using namespace std::chrono_literals;
using Kind = BusOptionsError::Kind;

// Hex text for 32 bytes, two digits a byte, used for both the shared key and the peer's public
// key.
constexpr std::string_view kKey = "1111111111111111111111111111111111111111111111111111111111111111";

PointToPointOptions initiator() {
  PointToPointOptions p;
  p.bind_addr = "127.0.0.1:40001";
  p.peer_addr = "[::1]:40002";
  p.psk = kKey;
  p.role = "initiator";
  p.peer_public_key = kKey;
  return p;
}

BusOptions with(PointToPointOptions p) {
  BusOptions o;
  // Set in each accepted configuration, since a count of 0 is refused whatever the backend.
  o.num_shards = 1;
  o.backend = std::move(p);
  return o;
}

TEST(BusOptions, LeftOutSettingsTakeTheDocumentedDefaults) {
  BusOptions redis;
  redis.num_shards = 1;
  redis.backend = RedisOptions{.url = "redis://127.0.0.1:1"};
  auto r = bus_config(redis);
  ASSERT_TRUE(r.has_value()) << r.error().message;
  const auto* rc = r->adapter.redis_config();
  ASSERT_NE(rc, nullptr);
  EXPECT_EQ(rc->prefix, "vyx");
  EXPECT_EQ(rc->pipeline_size, 1000u);
  // Some settings have no default number: left out, they stay unset in the result, as
  // max_stream_len does too.
  EXPECT_FALSE(rc->pool_size.has_value());
  EXPECT_EQ(rc->connect_timeout, 5s);
  EXPECT_EQ(rc->command_timeout, 1s);
  EXPECT_FALSE(rc->max_stream_len.has_value());

  auto p = bus_config(with(initiator()));
  ASSERT_TRUE(p.has_value()) << p.error().message;
  const auto* pc = p->adapter.vyx_config();
  ASSERT_NE(pc, nullptr);
  EXPECT_EQ(pc->role, bus::VyxRole::kInitiator);
  EXPECT_EQ(pc->reliability, bus::VyxReliability::kNone);
  EXPECT_EQ(pc->heartbeat_interval, 5s);
  EXPECT_EQ(pc->session_timeout, 30s);
  EXPECT_FALSE(pc->batched_io);
  EXPECT_EQ(pc->packet_pool_size, 64u);
  // The port comes from a bracketed IPv6 address, whose own colons must not be taken for the port
  // separator.
  EXPECT_EQ(pc->peer_addr.port(), 40002);

  // With no backend chosen the adapter is the no-op one, yet the general settings still get their
  // defaults.
  BusOptions none;
  none.num_shards = 1;
  auto n = bus_config(none);
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(n->adapter.kind(), bus::AdapterConfig::Kind::kNoop);
  EXPECT_EQ(n->backpressure_mode, bus::BackpressureMode::drop_oldest());
  EXPECT_EQ(n->flush_timeout, 30s);
  none.flush_timeout_ms = 1'500;
  EXPECT_EQ(bus_config(none)->flush_timeout, 1'500ms);
}

TEST(BusOptions, MillisecondsBecomeExactDurationsAndSaturate) {
  auto p = initiator();
  p.heartbeat_interval_ms = 1'234;
  // The largest 64-bit count of milliseconds, times 1000000, is far beyond a signed 64-bit
  // nanosecond count. It has to clamp to the maximum, because a wrapped value could become a short
  // or negative timeout.
  p.session_timeout_ms = std::numeric_limits<std::uint64_t>::max();
  auto c = bus_config(with(p));
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(c->adapter.vyx_config()->heartbeat_interval, 1'234ms);
  EXPECT_EQ(c->adapter.vyx_config()->session_timeout, std::chrono::nanoseconds::max());
}

TEST(BusOptions, RefusalsCarryTheirKindAndText) {
  struct Case {
    const char* name;
    BusOptions options;
    Kind kind;
    std::string message;
  };
  // Applies one edit to a fresh accepted set, so cases cannot affect each other.
  auto edited = [](auto edit) {
    auto p = initiator();
    edit(p);
    return with(p);
  };
  BusOptions jetstream;
  jetstream.backend = JetStreamOptions{};
  BusOptions zero_shards;
  zero_shards.num_shards = 0;
  // Positions count from 0 in the key text: after "00" the bad character is at 2, after "0" at 1.
  // The reliability names are matched by case, so "Full" is refused though "full" is offered.
  const Case cases[] = {
      {"jetstream", jetstream, Kind::kUnsupported, "JetStream support not enabled. Rebuild with --features jetstream"},
      {"zero shards", zero_shards, Kind::kInvalidConfig, "invalid configuration: num_shards must be > 0"},
      {"host name", edited([](auto& p) { p.bind_addr = "localhost:1"; }), Kind::kInvalidOption,
       "Invalid vyx_bind_addr: invalid socket address syntax"},
      // A bad digit is named as the character it starts: whole when it is UTF-8, else as \x.
      {"multi-byte digit", edited([](auto& p) { p.psk = "00\xc3\xa9"; }), Kind::kInvalidOption,
       "Invalid vyx_psk hex: invalid character '\xc3\xa9' at position 2"},
      {"control digit", edited([](auto& p) { p.psk = "0\x01"; }), Kind::kInvalidOption,
       "Invalid vyx_psk hex: invalid character '\\x01' at position 1"},
      {"empty key", edited([](auto& p) { p.peer_public_key = ""; }), Kind::kInvalidOption,
       "vyx_peer_public_key must be exactly 32 bytes"},
      {"reliability last", edited([](auto& p) { p.reliability = "Full"; }), Kind::kInvalidOption,
       "Invalid vyx_reliability: Full. Use 'none', 'light', or 'full'"},
  };
  for (const auto& c : cases) {
    auto r = bus_config(c.options);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().kind, c.kind) << c.name;
    EXPECT_EQ(r.error().message, c.message) << c.name;
  }
}

TEST(BusOptions, BackpressureNamesAreTheLowerCaseOnes) {
  // The lookup returns an optional. An empty one is unequal to every mode, so these comparisons
  // also prove that the name was found.
  EXPECT_EQ(backpressure_mode_named("drop_newest"), bus::BackpressureMode::drop_newest());
  EXPECT_EQ(backpressure_mode_named("drop_oldest"), bus::BackpressureMode::drop_oldest());
  EXPECT_EQ(backpressure_mode_named("fail_producer"), bus::BackpressureMode::fail_producer());
  // The first two differ from an accepted name only in case or separator, which shows that neither
  // is normalized.
  for (auto other : {"DropNewest", "drop-newest", "sample", ""}) {
    EXPECT_FALSE(backpressure_mode_named(other).has_value()) << other;
  }
}

}  // namespace
}  // namespace vyx::frontend
