#include <gtest/gtest.h>

#include "bus/adapter/redis_url.h"
#include "bus/config.h"

namespace vyx::bus {
namespace {

using Transport = RedisEndpoint::Transport;

TEST(RedisUrl, AcceptedForms) {
  struct Case {
    std::string_view url;
    Transport transport;
    std::string host_or_path;
    std::uint16_t port;
    std::optional<std::string> user, pass;
    std::int64_t db;
  };
  const Case cases[] = {
      {"redis://cache.internal", Transport::kTcp, "cache.internal", 6379, {}, {}, 0},
      {"redis://:pa%40ss@h:6380/2", Transport::kTcp, "h", 6380, {}, "pa@ss", 2},
      {"valkey://u:p@10.0.0.1:7000/", Transport::kTcp, "10.0.0.1", 7000, "u", "p", 0},
      {"redis://u@h/+3", Transport::kTcp, "h", 6379, "u", {}, 3},
      {"redis://[::1]:6390/-1", Transport::kTcp, "::1", 6390, {}, {}, -1},
      {"unix:///s?db=-2", Transport::kUnix, "/s", 6379, {}, {}, -2},
      {"REDIS://h/0", Transport::kTcp, "h", 6379, {}, {}, 0},
      {"redis://h:/1", Transport::kTcp, "h", 6379, {}, {}, 1},
      {"unix:///run/redis.sock", Transport::kUnix, "/run/redis.sock", 6379, {}, {}, 0},
      {"redis+unix:///tmp/a%20b.sock?db=4&pass=s%26c&user=me", Transport::kUnix, "/tmp/a b.sock", 6379, "me", "s&c", 4},
      {"valkey+unix://localhost/tmp/v.sock?other=1", Transport::kUnix, "/tmp/v.sock", 6379, {}, {}, 0},
  };
  for (const auto& c : cases) {
    auto ep = parse_redis_url(c.url);
    ASSERT_TRUE(ep) << c.url << ": " << ep.error();
    EXPECT_EQ(ep->transport, c.transport) << c.url;
    EXPECT_EQ(c.transport == Transport::kTcp ? ep->host : ep->socket_path, c.host_or_path) << c.url;
    if (c.transport == Transport::kTcp) {
      EXPECT_EQ(ep->port, c.port) << c.url;
    }
    EXPECT_EQ(ep->username, c.user) << c.url;
    EXPECT_EQ(ep->password, c.pass) << c.url;
    EXPECT_EQ(ep->db, c.db) << c.url;
  }
}

TEST(RedisUrl, RefusalsNeverQuoteTheUrl) {
  const std::string_view refused[] = {
      "rediss://:hunter2@h",        "valkeys://h",        "http://h",       "redis://",
      "redis://:hunter2@h/x",       "redis://0.0.0.0",    "redis://[::]:1", "redis://h:99999",
      "redis+unix://remote/tmp/s",  "unix://",            "not a url at all",
      "redis://:%ff%fe@h",          "redis://:bad%zz@h",  "unix:///s?db=x&pass=hunter2",
      "redis://h/+-1",              "redis://h/1.0",      "unix:///s?db=%2B-1",
  };
  for (auto url : refused) {
    auto ep = parse_redis_url(url);
    ASSERT_FALSE(ep) << url;
    EXPECT_EQ(ep.error().find("hunter2"), std::string::npos) << ep.error();
    EXPECT_EQ(ep.error().find(url), std::string::npos) << ep.error();
  }
  EXPECT_EQ(parse_redis_url("rediss://h").error(), "TLS connections (scheme rediss) are not supported");
}

TEST(RedisUrl, RedactionHidesPasswords) {
  EXPECT_EQ(redact_redis_url("redis://u:hunter2@h:1/2"), "redis://u:***@h:1/2");
  EXPECT_EQ(redact_redis_url("redis://:hunter2@h"), "redis://:***@h");
  EXPECT_EQ(redact_redis_url("redis://h"), "redis://h");
  EXPECT_EQ(redact_redis_url("unix:///s?db=1&pass=hunter2&user=u"), "unix:///s?db=1&pass=***&user=u");
  EXPECT_EQ(RedisAdapterConfig::from_url("redis://u:hunter2@h").redacted_url(), "redis://u:***@h");
  // Unescaped '/', '@' or '?' in a password make the text no usable URL: nothing of it shows.
  for (auto url : {"redis://u:hun/ter2@h", "redis://u:hun@ter2@h", "rediss://u:hunter2@h", "redis:u:hunter2@h",
                   "redis://:hun?pass=ter2@h", "no url hunter2"}) {
    const auto shown = redact_redis_url(url);
    EXPECT_EQ(shown.find("hun"), std::string::npos) << shown;
    EXPECT_EQ(shown.find("ter2"), std::string::npos) << shown;
  }
  EXPECT_EQ(redact_redis_url("redis://u:hun/ter2@h"), "redis://***");
}

}  // namespace
}  // namespace vyx::bus
