#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <fmt/format.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <thread>

#include "bus/adapter/dedup.h"
#include "bus/adapter/redis.h"
#include "bus/adapter/redis_connection.h"
#include "bus_test_util.h"
#include "support/memory_cap.h"
#include "support/temp_dir.h"

namespace vyx::bus {
namespace {

using testing::RuntimeTest;
using namespace std::chrono_literals;

SharedBatch make_batch(std::vector<std::string> raws, std::uint16_t shard, std::uint64_t nonce, std::uint64_t seq,
                       std::uint64_t first_ts = 100) {
  Batch b;
  b.shard_id = shard;
  b.producer_nonce = nonce;
  b.sequence_start = seq;
  for (std::size_t i = 0; i < raws.size(); ++i) b.events.push_back(InternalEvent{SharedBytes(raws[i]), first_ts + i, shard});
  return std::make_shared<const Batch>(std::move(b));
}

std::string text(const Bytes& b) { return std::string(b.begin(), b.end()); }

class RedisTest : public RuntimeTest {
 protected:
  void SetUp() override {
    std::string why;
    test::RedisServerOptions o;
    o.requirepass = "top-secret-pw";
    o.acl_user = std::pair<std::string, std::string>{"alice", "alice-secret-pw"};
    server_ = test::RedisServer::start(o, &why);
    if (!server_) GTEST_SKIP() << "redis-server unavailable: " << why;
  }

  std::string tcp(std::string_view auth = ":top-secret-pw@", std::string_view path = "") const {
    return "redis://" + std::string(auth) + "127.0.0.1:" + std::to_string(server_->port()) + std::string(path);
  }
  std::string sock(std::string_view scheme = "redis+unix", std::string_view query = "?pass=top-secret-pw") const {
    return std::string(scheme) + "://" + server_->socket_path() + std::string(query);
  }

  std::unique_ptr<RedisAdapter> adapter(std::string url, std::string prefix = "vyx",
                                        std::function<void(RedisAdapterConfig&)> edit = {}) {
    auto cfg = RedisAdapterConfig::from_url(std::move(url)).with_prefix(prefix);
    if (edit) edit(cfg);
    auto a = RedisAdapter::create(std::move(cfg));
    EXPECT_TRUE(a) << message(a.error());
    return a ? std::move(*a) : nullptr;
  }
  std::unique_ptr<RedisAdapter> ready(std::string url, std::string prefix = "vyx",
                                      std::function<void(RedisAdapterConfig&)> edit = {}) {
    auto a = adapter(std::move(url), std::move(prefix), std::move(edit));
    auto r = run(a->init());
    EXPECT_TRUE(r) << message(r.error());
    return a;
  }

  // A raw command on a connection of the test's own (db chosen by the URL).
  RedisResponse cmd(std::vector<std::string> args, std::string url = "") {
    if (url.empty()) url = sock();
    auto c = run(RedisConnection::open(runtime_.handle(), *parse_redis_url(url)));
    EXPECT_TRUE(c);
    std::vector<std::string_view> views(args.begin(), args.end());
    auto r = run((*c)->request([&] {
      std::string packed;
      append_redis_command(packed, views);
      return packed;
    }(), 1));
    EXPECT_TRUE(r);
    return std::move(r->front());
  }

  std::unique_ptr<test::RedisServer> server_;
};

TEST(RedisAdapterOffline, BeforeInit) {
  auto runtime = testing::make_runtime(2);
  auto a = RedisAdapter::create(RedisAdapterConfig::from_url("redis://no-such-host.invalid"));
  ASSERT_TRUE(a);
  auto& ad = **a;
  EXPECT_EQ(ad.name(), "redis");
  EXPECT_FALSE(rt::block_on(runtime, ad.is_healthy()));
  EXPECT_TRUE(rt::block_on(runtime, ad.flush()));
  auto page = rt::block_on(runtime, ad.poll_shard(0, std::nullopt, 10));
  ASSERT_FALSE(page);
  EXPECT_EQ(message(page.error()), "adapter is shut down");
  EXPECT_TRUE(rt::block_on(runtime, ad.on_batch(make_batch({}, 0, 1, 0))));
  EXPECT_EQ(rt::block_on(runtime, ad.on_batch(make_batch({"{}"}, 0, 1, 0))).error().code, AdapterErrc::kShutdown);
  EXPECT_TRUE(rt::block_on(runtime, ad.shutdown()));
  EXPECT_EQ(ad.stream_key(7), ad.stream_key(7));
  EXPECT_EQ(*ad.stream_key(7), "vyx:shard:7");

  for (auto url : {"rediss://h", "https://h", ""}) {
    auto bad = RedisAdapter::create(RedisAdapterConfig::from_url(url));
    ASSERT_FALSE(bad) << url;
    EXPECT_EQ(bad.error().code, AdapterErrc::kConnection);
  }
}

// Whatever is at a Unix socket path other than a listening server, init fails at once with a
// connection error that names the path and what is wrong with it.
TEST(RedisAdapterOffline, InitAgainstNoSocketIsAConnectionErrorNamingThePath) {
  auto runtime = testing::make_runtime(2);
  test::TempDir dir("vyx-nosock");
  const auto at = [&](std::string name) { return (dir.path() / name).string(); };
  std::ofstream(at("file")) << "x";
  ASSERT_EQ(::mkfifo(at("fifo").c_str(), 0600), 0);
  std::filesystem::create_directory(at("dir"));
  std::filesystem::create_symlink("/dev/zero", at("zero"));
  const std::string too_long = at(std::string(120, 'x'));
  const struct {
    std::string path;
    std::string error;
  } cases[] = {
      {at("none.sock"), "connecting to the Unix socket " + at("none.sock") + " failed: No such file or directory"},
      {at("file"), "connecting to the Unix socket " + at("file") + " failed: it is not a socket"},
      {at("fifo"), "connecting to the Unix socket " + at("fifo") + " failed: it is not a socket"},
      {at("dir"), "connecting to the Unix socket " + at("dir") + " failed: it is not a socket"},
      {at("zero"), "connecting to the Unix socket " + at("zero") + " failed: it is not a socket"},
      {too_long, "the Unix socket path " + too_long + " is " + std::to_string(too_long.size()) +
                     " bytes long, and a socket address holds at most 107"},
  };
  for (const auto& c : cases) {
    auto a = RedisAdapter::create(RedisAdapterConfig::from_url("unix://" + c.path));
    ASSERT_TRUE(a) << c.path;
    auto r = rt::block_on(runtime, (*a)->init());
    ASSERT_FALSE(r) << c.path;
    EXPECT_EQ(r.error().code, AdapterErrc::kConnection) << c.path;
    EXPECT_EQ(r.error().detail, "I/O error: " + c.error);
  }
  EXPECT_TRUE(std::filesystem::is_fifo(at("fifo")));
}

TEST(RedisAdapterOffline, RecordFormAndReadBack) {
  InternalEvent e{SharedBytes(std::string_view(R"({"a":1})")), 5, 2};
  EXPECT_EQ(RedisAdapter::serialize_event(e), R"({"r":{"a":1},"t":5,"s":2})");
  // Raw text that is not exactly one JSON value is carried as a string and reads back whole.
  const std::string raws[] = {"not json", R"(1,"x":2)", " {\"a\":1} ", "", "\"str\"", "[1,2]",
                              std::string("\xff\xfe\x00z", 4), std::string(126, '[') + std::string(126, ']'),
                              std::string(127, '[') + std::string(127, ']')};
  for (const auto& raw : raws) {
    const auto record = RedisAdapter::serialize_event(InternalEvent{SharedBytes(raw), 9, 1});
    auto back = RedisAdapter::deserialize_event(record);
    ASSERT_TRUE(back) << record;
    EXPECT_EQ(text(back->raw), raw) << record;
    EXPECT_EQ(back->insertion_ts, 9u);
    EXPECT_EQ(back->shard_id, 1);
  }
  EXPECT_EQ(RedisAdapter::serialize_event(InternalEvent{SharedBytes(std::string_view(R"(1,"x":2)")), 1, 0}),
            R"({"r":"1,\"x\":2","t":1,"s":0,"e":"text"})");

  struct Case {
    std::string_view record;
    bool readable;
  };
  const Case cases[] = {
      {R"({"r":{"x":[1, 2]}})", true},  {R"( {"s":3,"r":true,"z":0} )", true},
      {R"({"t":1})", false},            {R"({"r":1,"r":2})", false},
      {R"({"r":1,"t":-1})", false},     {R"({"r":1,"t":1.0})", false},
      {R"({"r":1,"s":65536})", false},  {R"({"r":1} x)", false},
      {R"([1])", false},                {R"({"r":1,"e":"rot13"})", false},
      {R"({"r":1,"e":"text"})", false}, {"not json", false},
      // A member the record reads may not repeat; one it ignores may, as any other it ignores.
      {R"({"t":1,"r":1,"t":1})", false}, {R"({"r":1,"s":1,"s":1})", false},
      {R"({"r":1,"e":"text","e":"text"})", false}, {R"({"z":0,"r":1,"z":[1]})", true},
  };
  // A record in another form than the adapter's own is read by the general reader, which
  // keeps the record's limit of 127 levels.
  const std::string deep_readable = R"({"s":1,"r":)" + std::string(126, '[') + std::string(126, ']') + "}";
  const std::string too_deep = R"({"s":1,"r":)" + std::string(127, '[') + std::string(127, ']') + "}";
  EXPECT_TRUE(RedisAdapter::deserialize_event(deep_readable));
  ASSERT_FALSE(RedisAdapter::deserialize_event(too_deep));
  EXPECT_EQ(RedisAdapter::deserialize_event(too_deep).error(), "recursion limit exceeded at line 1 column 138");
  for (const auto& c : cases) EXPECT_EQ(RedisAdapter::deserialize_event(c.record).has_value(), c.readable) << c.record;
  auto spaced = RedisAdapter::deserialize_event(R"({"r":{"x":[1, 2]}})");
  EXPECT_EQ(text(spaced->raw), R"({"x":[1, 2]})");
  EXPECT_EQ(spaced->insertion_ts, 0u);
  EXPECT_EQ(spaced->shard_id, 0);
}

TEST(RedisAdapterOffline, TheStoredSizeIsThatOfTheRecordsPayloadMember) {
  // The bound on events is checked against this size at ingest, so it must be exact: a
  // record past the server's limit breaks the connection for every request on it.
  std::string every_ascii;
  for (int c = 0; c < 0x80; ++c) every_ascii.push_back(static_cast<char>(c));
  const std::string raws[] = {"", "1", R"({"a":[1,"\""]})", " 1", "not json", "\"\\\b\f\n\r\t\x01\x1f\x7f",
                              every_ascii, "\xc3\xa9 text", std::string("\xff"), std::string("\xff\xfe"),
                              std::string("\xff\xfe\xfd"), std::string("\x00\xff\x00\xff", 4),
                              std::string(127, '[') + std::string(127, ']')};
  for (const auto& raw : raws) {
    const auto record = RedisAdapter::serialize_event(InternalEvent{SharedBytes(raw), 123456789, 65535});
    const auto r_size = record.rfind(",\"t\":") - 5;
    EXPECT_EQ(RedisAdapter::stored_payload_size(as_bytes(raw)), r_size) << record;
    EXPECT_LE(r_size, 6 * raw.size() + 2) << record;
  }
}

TEST(RedisAdapterOffline, ARecordOfManySmallValuesCostsMemoryInProportionToItsText) {
#if defined(VYX_SANITIZED)
  GTEST_SKIP() << "the address sanitizer's allocator keeps what is freed and maps memory of its own";
#endif
  // 40 MB of record in a form other than the adapter's own, holding 20 million values: read in
  // well under 8 times its size (a tree of every value takes more than 20 times).
  EXPECT_TRUE(test::runs_within(std::size_t{320} << 20, [] {
    std::string record = R"({"t":7,"r":[)";
    for (int i = 0; i < 20'000'000; ++i) record += "1,";
    record += "1]}";
    auto back = RedisAdapter::deserialize_event(record);
    return back && back->insertion_ts == 7 && back->raw.size() == 40'000'003 && back->raw.front() == '[';
  }));
}

TEST(RedisAdapterOffline, AnEventOfManyLongNumbersIsWrittenWithinLittleMoreThanItsRecord) {
#if defined(VYX_SANITIZED)
  GTEST_SKIP() << "the address sanitizer's allocator keeps what is freed and maps memory of its own";
#endif
  // 30 MB of event holding 5 million numbers that the quick scan leaves to the reader's rules
  // (exponents of three digits), written unchanged: a tree of them takes more than 200 MB.
  std::string raw = "[";
  for (int i = 0; i < 5'000'000; ++i) raw += "1e100,";
  raw.back() = ']';
  const InternalEvent event{SharedBytes(raw), 7, 3};
  EXPECT_TRUE(test::runs_within(std::size_t{96} << 20, [&] {
    const auto record = RedisAdapter::serialize_event(event);
    return record.size() == raw.size() + 18 && record.compare(5, raw.size(), raw) == 0;
  }));
}

TEST(RedisAdapterOffline, WriteFailureClassification) {
  for (auto code : {"LOADING", "MOVED", "ASK", "TRYAGAIN", "CLUSTERDOWN", "MASTERDOWN", "READONLY"}) {
    EXPECT_TRUE(is_transient_error_code(code)) << code;
  }
  EXPECT_FALSE(is_transient_error_code("BUSYKEY"));
  EXPECT_TRUE(is_transient_single_error_prefix("BUSYKEY"));
  EXPECT_TRUE(is_transient_single_error_prefix("NOREPLICAS"));
  EXPECT_TRUE(is_transient_write_error({RedisErrc::kServer, "LOADING Redis is loading"}));
  EXPECT_TRUE(is_transient_write_error({RedisErrc::kServer, "BUSY script running"}));
  EXPECT_TRUE(is_transient_write_error({RedisErrc::kIo, "reset"}));
  EXPECT_TRUE(is_transient_write_error({RedisErrc::kNoConnection, "reconnecting"}));
  EXPECT_FALSE(is_transient_write_error({RedisErrc::kServer, "WRONGTYPE Operation"}));
  EXPECT_FALSE(is_transient_write_error({RedisErrc::kServer, "OOM command not allowed"}));
  EXPECT_FALSE(is_transient_write_error({RedisErrc::kServer, "EXECABORT Transaction discarded"}));
  EXPECT_FALSE(is_transient_write_error({RedisErrc::kProtocol, "junk"}));
  EXPECT_EQ(lossy_utf8("a\xffz\xe2\x82"), "a\xEF\xBF\xBDz\xEF\xBF\xBD");
}


TEST(RedisAdapterOffline, CommandsInRequestForm) {
  std::string out;
  append_redis_command(out, {"SET", "", std::string_view("a\r\n\0b", 5)});
  EXPECT_EQ(out, std::string_view("*3\r\n$3\r\nSET\r\n$0\r\n\r\n$5\r\na\r\n\0b\r\n", 30));

  // A batch's transaction, formatted in place, is byte for byte MULTI, the XADD of each event
  // formatted on its own, EXEC.
  const std::string big(70000, 'x');
  const auto batch = make_batch({R"({"a":1})", "not json", std::string("\xff\x01", 2), "\"" + big + "\"", "7"}, 3,
                                0xab, 40, 1234567);
  for (const std::optional<std::uint64_t> cap : {std::optional<std::uint64_t>(), std::optional<std::uint64_t>(500)}) {
    auto config = RedisAdapterConfig::from_url("redis://h");
    config.max_stream_len = cap;
    auto a = RedisAdapter::create(config);
    ASSERT_TRUE(a);
    std::string expected;
    append_redis_command(expected, {"MULTI"});
    for (std::size_t i = 0; i < batch->events.size(); ++i) {
      const auto record = RedisAdapter::serialize_event(batch->events[i]);
      const auto id = "ab:3:40:" + std::to_string(i);
      if (cap) {
        append_redis_command(expected, {"XADD", "k:3", "MAXLEN", "~", "500", "*", "d", record, "dedup_id", id});
      } else {
        append_redis_command(expected, {"XADD", "k:3", "*", "d", record, "dedup_id", id});
      }
    }
    append_redis_command(expected, {"EXEC"});
    EXPECT_EQ((*a)->format_transaction(*batch, "k:3"), expected) << cap.has_value();
  }
}

TEST(RedisAdapterOffline, OnlyAPlainAcknowledgementIsTakenWithoutParsing) {
  const std::string ok = "+OK\r\n+QUEUED\r\n+QUEUED\r\n*2\r\n$15\r\n1700000000000-0\r\n$15\r\n1700000000000-1\r\n";
  EXPECT_TRUE(is_plain_transaction_ack(ok, 2));
  const std::string_view others[] = {
      "+OK\r\n+QUEUED\r\n-ERR wrong number of arguments\r\n-EXECABORT Transaction discarded\r\n",
      "+OK\r\n+QUEUED\r\n+QUEUED\r\n*-1\r\n",
      "+OK\r\n+QUEUED\r\n+QUEUED\r\n*2\r\n$15\r\n1700000000000-0\r\n-WRONGTYPE Operation against a key\r\n",
      "+OK\r\n+QUEUED\r\n+QUEUED\r\n*1\r\n$15\r\n1700000000000-0\r\n",
      "+OK\r\n+QUEUED\r\n+QUEUED\r\n*2\r\n$15\r\n1700000000000-0\r\n$0\r\n\r\n",
      "+OK\r\n+QUEUED\r\n+QUEUED\r\n*2\r\n$15\r\n1700000000000-0\r\n$15\r\n1700000000000-1\r\n+PONG\r\n",
      "+OK\r\n+QUEUED\r\n+QUEUED\r\n*2\r\n$15\r\n1700000000000-0\r\n$16\r\n1700000000000-1\r\n",
      "-ERR MULTI calls can not be nested\r\n+QUEUED\r\n+QUEUED\r\n*2\r\n$1\r\na\r\n$1\r\nb\r\n",
  };
  for (const auto o : others) EXPECT_FALSE(is_plain_transaction_ack(o, 2)) << o;
  EXPECT_FALSE(is_plain_transaction_ack(ok, 3));
}
TEST_F(RedisTest, EveryUrlFormConnectsAndRoundTrips) {
  const std::vector<std::string> urls = {
      tcp(),
      tcp("alice:alice-secret-pw@", "/2"),
      "valkey" + tcp().substr(5),
      sock(),
      sock("valkey+unix", "?user=alice&pass=alice-secret-pw&db=1"),
      "unix://localhost" + server_->socket_path() + "?pass=top-secret-pw&db=3",
  };
  int n = 0;
  for (const auto& url : urls) {
    const std::string prefix = "form" + std::to_string(n++);
    auto a = ready(url, prefix);
    ASSERT_TRUE(run(a->is_healthy())) << url;
    ASSERT_TRUE(run(a->on_batch(make_batch({R"({"a":1})", "plain", R"([true])"}, 4, 255, 7)))) << url;
    auto page = run(a->poll_shard(4, std::nullopt, 10));
    ASSERT_TRUE(page) << url;
    ASSERT_EQ(page->events.size(), 3u) << url;
    EXPECT_EQ(text(page->events[0].raw), R"({"a":1})");
    EXPECT_EQ(text(page->events[1].raw), "plain");
    EXPECT_EQ(page->events[2].insertion_ts, 102u);
    EXPECT_EQ(page->events[2].shard_id, 4);
    EXPECT_EQ(page->events[0].dedup_id, "ff:4:7:0");
    EXPECT_EQ(page->events[2].dedup_id, "ff:4:7:2");
    EXPECT_EQ(page->next_id, page->events[2].id);
    EXPECT_FALSE(page->has_more);
  }
  // Database selection is applied: db 2 holds form1's stream, db 0 does not.
  EXPECT_EQ(cmd({"XLEN", "form1:shard:4"}, sock())->integer, 0);
  EXPECT_EQ(cmd({"XLEN", "form1:shard:4"}, sock("redis+unix", "?pass=top-secret-pw&db=2"))->integer, 3);
  EXPECT_EQ(cmd({"XLEN", "form0:shard:4"}, sock())->integer, 3);
}

TEST_F(RedisTest, BadCredentialsFailInitWithoutShowingThePassword) {
  for (const auto& url : {tcp(":wrong-pw-123@"), tcp("alice:wrong-pw-123@"), sock("unix", "?pass=wrong-pw-123"),
                          tcp("")}) {
    auto a = adapter(url);
    auto r = run(a->init());
    ASSERT_FALSE(r) << url;
    EXPECT_EQ(r.error().code, AdapterErrc::kConnection);
    EXPECT_EQ(message(r.error()).find("wrong-pw-123"), std::string::npos) << message(r.error());
    EXPECT_FALSE(run(a->is_healthy()));
  }
}

TEST_F(RedisTest, OneTransactionPerBatchWithStreamCap) {
  auto capped = ready(sock(), "capped", [](auto& c) { c.max_stream_len = 100; });
  auto plain = ready(sock(), "plain");
  for (int b = 0; b < 10; ++b) {
    std::vector<std::string> raws(500, "{}");
    ASSERT_TRUE(run(capped->on_batch(make_batch(raws, 0, 1, b * 500u))));
    ASSERT_TRUE(run(plain->on_batch(make_batch(raws, 0, 1, b * 500u))));
  }
  EXPECT_EQ(cmd({"XLEN", "plain:shard:0"})->integer, 5000);
  const auto capped_len = cmd({"XLEN", "capped:shard:0"})->integer;
  EXPECT_GE(capped_len, 100);
  EXPECT_LT(capped_len, 1000);
  // init twice connects once; the same connection serves both.
  const auto conn = plain->connection();
  EXPECT_TRUE(run(plain->init()));
  EXPECT_EQ(plain->connection(), conn);
  EXPECT_EQ(conn->sessions_opened(), 1u);
}

TEST_F(RedisTest, OneLargeEventAmongSmallOnesIsWritten) {
  // The transaction's buffer is sized from every event: sized from the first one alone, this
  // batch would ask for 1000 x 32 MiB at once.
  auto a = ready(sock(), "large", [](auto& c) { c.command_timeout = std::chrono::seconds(20); });
  std::vector<std::string> raws(1000, "{}");
  raws[0] = "\"" + std::string(32u << 20, 'a') + "\"";
  ASSERT_TRUE(run(a->on_batch(make_batch(raws, 0, 1, 0))));
  EXPECT_EQ(cmd({"XLEN", "large:shard:0"})->integer, 1000);
}

TEST_F(RedisTest, ShardReadsPageAndSkipUnreadableEntries) {
  auto a = ready(sock());
  // An empty stream, and limit semantics.
  auto empty = run(a->poll_shard(9, std::nullopt, 10));
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->events.empty());
  EXPECT_FALSE(empty->next_id);
  EXPECT_FALSE(empty->has_more);

  std::vector<std::string> raws;
  for (int i = 0; i < 10; ++i) raws.push_back(std::to_string(i));
  ASSERT_TRUE(run(a->on_batch(make_batch(raws, 1, 1, 0))));
  auto ten = run(a->poll_shard(1, std::nullopt, 10));
  EXPECT_EQ(ten->events.size(), 10u);
  EXPECT_FALSE(ten->has_more);
  ASSERT_TRUE(run(a->on_batch(make_batch({"10"}, 1, 1, 10))));
  auto more = run(a->poll_shard(1, std::nullopt, 10));
  EXPECT_EQ(more->events.size(), 10u);
  EXPECT_TRUE(more->has_more);
  EXPECT_EQ(more->next_id, more->events[9].id);
  auto rest = run(a->poll_shard(1, more->next_id, 10));
  ASSERT_EQ(rest->events.size(), 1u);
  EXPECT_EQ(text(rest->events[0].raw), "10");
  auto zero = run(a->poll_shard(1, std::nullopt, 0));
  EXPECT_TRUE(zero->events.empty());
  EXPECT_FALSE(zero->next_id);
  EXPECT_TRUE(zero->has_more);

  // Entries written by someone else: unreadable ones are skipped but still move the reader on.
  const std::string key = "vyx:shard:2";
  cmd({"XADD", key, "*", "d", R"({"r":"ok","t":3})", "dedup_id", "x:1"});
  cmd({"XADD", key, "*", "d", "not json"});
  cmd({"XADD", key, "*", "other", "1"});
  cmd({"XADD", key, "*", "d", R"({"t":1})"});
  auto page = run(a->poll_shard(2, std::nullopt, 10));
  ASSERT_TRUE(page);
  ASSERT_EQ(page->events.size(), 1u);
  EXPECT_EQ(text(page->events[0].raw), R"("ok")");
  EXPECT_EQ(page->events[0].insertion_ts, 3u);
  EXPECT_EQ(page->events[0].shard_id, 0);
  EXPECT_EQ(page->events[0].dedup_id, "x:1");
  auto last = cmd({"XREVRANGE", key, "+", "-", "COUNT", "1"});
  EXPECT_EQ(page->next_id, last->elements[0].elements[0].str);
  auto after = run(a->poll_shard(2, page->next_id, 10));
  EXPECT_TRUE(after->events.empty());
}

TEST_F(RedisTest, ServerErrorsAndTimeouts) {
  auto a = ready(sock(), "err", [](auto& c) { c.command_timeout = std::chrono::milliseconds(300); });
  cmd({"SET", "err:shard:0", "not a stream"});
  auto wrong = run(a->on_batch(make_batch({"{}"}, 0, 1, 0)));
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().code, AdapterErrc::kFatal);
  EXPECT_EQ(wrong.error().detail.rfind("WRONGTYPE", 0), 0u);
  auto read_wrong = run(a->poll_shard(0, std::nullopt, 5));
  EXPECT_EQ(read_wrong.error().code, AdapterErrc::kTransient);

  server_->pause();
  auto slow_write = run(a->on_batch(make_batch({"{}"}, 1, 1, 0)));
  auto slow_read = run(a->poll_shard(1, std::nullopt, 5));
  const bool healthy = run(a->is_healthy());
  server_->resume();
  ASSERT_FALSE(slow_write);
  EXPECT_EQ(message(slow_write.error()), "transient error: Redis command timeout");
  ASSERT_FALSE(slow_read);
  EXPECT_EQ(message(slow_read.error()), "transient error: Redis XRANGE timeout");
  EXPECT_FALSE(healthy);
  EXPECT_TRUE(testing::eventually([&] { return run(a->is_healthy()); }));
  // The abandoned commands were still answered and discarded; the connection is in step.
  auto page = run(a->poll_shard(1, std::nullopt, 5));
  ASSERT_TRUE(page);
  EXPECT_EQ(page->events.size(), 1u);
}

TEST_F(RedisTest, ShutdownMarksTheAdapterButKeepsTheConnection) {
  auto a = ready(sock());
  EXPECT_TRUE(run(a->shutdown()));
  EXPECT_FALSE(run(a->is_healthy()));
  EXPECT_EQ(run(a->poll_shard(0, std::nullopt, 1)).error().code, AdapterErrc::kShutdown);
  EXPECT_EQ(run(a->on_batch(make_batch({"{}"}, 0, 1, 0))).error().code, AdapterErrc::kShutdown);
  EXPECT_TRUE(run(a->on_batch(make_batch({}, 0, 1, 0))));
  EXPECT_TRUE(a->connection()->connected());
  EXPECT_TRUE(run(a->flush()));
}

TEST_F(RedisTest, ClosingStopsTheReconnectionAttemptsAndRefusesRequests) {
  using namespace std::chrono_literals;
  RedisClientOptions options;
  options.reconnect_initial = 10ms;
  options.reconnect_max = 10ms;
  auto opened = run(RedisConnection::open(runtime_.handle(), *parse_redis_url(sock()), options));
  ASSERT_TRUE(opened);
  auto conn = *opened;
  ASSERT_TRUE(run(conn->command({"PING"})));
  ASSERT_TRUE(server_->stop());
  ASSERT_TRUE(testing::eventually([&] { return !conn->connected(); }));
  std::this_thread::sleep_for(50ms);  // attempts fail one after the other
  conn->close();
  ASSERT_TRUE(server_->restart(false));
  std::this_thread::sleep_for(200ms);  // twenty retry periods: a loop still running would be back
  EXPECT_FALSE(conn->connected());
  EXPECT_EQ(conn->sessions_opened(), 1u);
  auto refused = run(conn->command({"PING"}));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, RedisErrc::kClosed);
}

// A stopped server reads nothing; the requests made meanwhile must not pile up in memory for as
// long as it stays stopped. Past the bound they are refused at once, known not to be sent; a
// burst of more than the bound to a server that reads is taken whole.
TEST_F(RedisTest, AStoppedServerHoldsNoMoreUnwrittenRequestsThanTheBound) {
  RedisClientOptions options;
  options.max_unwritten_bytes = std::size_t{4} << 20;
  options.writer_stall = 100ms;
  auto opened = run(RedisConnection::open(runtime_.handle(), *parse_redis_url(sock()), options));
  ASSERT_TRUE(opened);
  auto conn = *opened;
  const std::string value(std::size_t{1} << 20, 'v');
  std::vector<rt::JoinHandle<std::expected<std::vector<RedisResponse>, RedisError>>> burst;
  for (int i = 0; i < 32; ++i) {
    std::string packed;
    append_redis_command(packed, {"SET", "burst", value});
    burst.push_back(runtime_.spawn(conn->request(std::move(packed), 1)));
  }
  for (auto& h : burst) {
    auto r = h.join();
    EXPECT_TRUE(r) << message(r.error());
  }

  server_->pause();
  int taken = 0;
  std::optional<RedisError> refused;
  for (int i = 0; i < 64 && !refused; ++i) {
    const auto key = "big:" + std::to_string(i);
    std::string packed;
    append_redis_command(packed, {"SET", key, value});
    auto r = run(rt::timeout(20ms, conn->request(std::move(packed), 1)));
    if (r && !*r) {
      refused = r->error();
    } else {
      ++taken;  // written, or waiting to be
    }
  }
  server_->resume();
  ASSERT_TRUE(refused) << "all " << taken << " requests of 1 MiB were taken";
  EXPECT_EQ(refused->code, RedisErrc::kBackedUp);
  EXPECT_EQ(message(*refused).rfind("the server is not reading its requests: ", 0), 0u) << message(*refused);
  // What was taken is carried out once the server reads again, and the connection is in step.
  EXPECT_TRUE(testing::eventually([&] { return cmd({"DBSIZE"})->integer == taken + 1; }));
  auto pong = run(conn->command({"PING"}));
  ASSERT_TRUE(pong);
  EXPECT_EQ((*pong)->str, "PONG");
}

TEST_F(RedisTest, ManyLargeAndSmallRepliesInFlightOnOneConnectionReachTheirOwnRequests) {
  // Pages far larger than one read, between batches and pings, all at once on the one
  // connection: each reply is cut from the stream (or is the whole buffer) for its own caller.
  auto a = ready(sock(), "mixed");
  std::vector<std::string> raws;
  for (int i = 0; i < 3000; ++i) raws.push_back(R"({"n":)" + std::to_string(i) + R"(,"pad":")" + std::string(100, 'p') + "\"}");
  ASSERT_TRUE(run(a->on_batch(make_batch(raws, 0, 1, 0))));
  std::vector<std::thread> callers;
  std::atomic<int> good{0};
  for (int t = 0; t < 12; ++t) {
    callers.emplace_back([&, t] {
      for (int round = 0; round < 5; ++round) {
        bool ok = false;
        if (t % 3 == 0) {
          auto page = rt::block_on(runtime_, a->poll_shard(0, std::nullopt, 5000));
          ok = page && page->events.size() >= 3000 && text(page->events[2999].raw) == raws[2999];
        } else if (t % 3 == 1) {
          ok = rt::block_on(runtime_, a->is_healthy());
        } else {
          ok = bool(rt::block_on(runtime_, a->on_batch(make_batch({"1", "2"}, 1, 2, (t * 5 + round) * 2u))));
        }
        if (ok) ++good;
      }
    });
  }
  for (auto& c : callers) c.join();
  EXPECT_EQ(good.load(), 60);
  EXPECT_EQ(cmd({"XLEN", "mixed:shard:1"})->integer, 40);
}

// Reads a shard page by page from its start; the pages' sizes in events and entry bytes.
struct Drained {
  std::vector<std::string> raws;
  std::vector<std::size_t> pages;
  std::vector<std::uint64_t> page_bytes;
};

TEST_F(RedisTest, APageIsBoundedByItsByteBudgetAndTheNextContinuesWhereItEnded) {
  // Records of about 1 KiB against a budget of 8 KiB; one of 20 KiB, larger than the budget.
  constexpr std::uint64_t kBudget = 8 << 10;
  auto a = ready(sock(), "budget", [&](auto& c) { c.max_page_bytes = kBudget; });
  std::vector<std::string> raws;
  for (int i = 0; i < 60; ++i) raws.push_back(fmt::format("\"{:03}{}\"", i, std::string(i == 30 ? 20 << 10 : 1000, 'x')));
  ASSERT_TRUE(run(a->on_batch(make_batch(raws, 0, 1, 0))));

  const auto drain = [&](std::uint64_t limit) {
    Drained d;
    std::optional<std::string> from;
    for (int guard = 0; guard < 200; ++guard) {
      auto page = run(a->poll_shard(0, from, limit));
      EXPECT_TRUE(page);
      if (!page) break;
      std::uint64_t bytes = 0;
      for (auto& e : page->events) {
        bytes += e.raw.size();
        d.raws.push_back(text(e.raw));
      }
      d.pages.push_back(page->events.size());
      d.page_bytes.push_back(bytes);
      if (page->next_id) from = page->next_id;
      if (!page->has_more) break;
    }
    return d;
  };
  for (const std::uint64_t limit : {1000u, 7u}) {
    SCOPED_TRACE(limit);
    const auto d = drain(limit);
    EXPECT_EQ(d.raws, raws);  // every event once, in order
    for (std::size_t p = 0; p < d.pages.size(); ++p) {
      EXPECT_LE(d.pages[p], limit);
      // Only the page that meets the large event unannounced passes the budget, by that event.
      EXPECT_LE(d.page_bytes[p], kBudget + (20 << 10)) << p;
    }
    // The budget, not the limit, ends the pages: 60 events in about 9 pages, not one; and the
    // large event leaves later pages as full as before it.
    EXPECT_GE(d.pages.size(), 8u);
    EXPECT_LE(d.pages.size(), 14u);
  }

  // A stream that begins with an event larger than the budget: it comes alone.
  std::vector<std::string> big_first = {"\"" + std::string(20 << 10, 'b') + "\"", "1", "2"};
  ASSERT_TRUE(run(a->on_batch(make_batch(big_first, 1, 1, 0))));
  auto alone = run(a->poll_shard(1, std::nullopt, 1000));
  ASSERT_TRUE(alone);
  ASSERT_EQ(alone->events.size(), 1u);
  EXPECT_EQ(text(alone->events[0].raw), big_first[0]);
  EXPECT_TRUE(alone->has_more);
  auto rest = run(a->poll_shard(1, alone->next_id, 1000));
  ASSERT_TRUE(rest);
  ASSERT_EQ(rest->events.size(), 2u);
  EXPECT_FALSE(rest->has_more);
}

TEST_F(RedisTest, SmallEventsComeAFullPageInOneReadOnceTheStreamIsKnown) {
  auto a = ready(sock(), "small");
  std::vector<std::string> raws(3000, R"({"v":"yyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyy"})");
  ASSERT_TRUE(run(a->on_batch(make_batch(raws, 0, 1, 0))));
  const auto xranges = [&] {
    const auto info = cmd({"INFO", "commandstats"});
    const std::string_view text = info->str;
    const auto at = text.find("cmdstat_xrange:calls=");
    return at == std::string_view::npos ? 0 : std::stoi(std::string(text.substr(at + 21, 12)));
  };
  cmd({"CONFIG", "RESETSTAT"});
  // A stream this adapter has not read: a first entry, then reads growing with what was seen.
  auto first = run(a->poll_shard(0, std::nullopt, 2000));
  ASSERT_TRUE(first);
  EXPECT_EQ(first->events.size(), 2000u);
  EXPECT_TRUE(first->has_more);
  const int first_reads = xranges();
  EXPECT_GE(first_reads, 2);
  EXPECT_LE(first_reads, 6);
  // Known now: one read, and has_more exact from the entry past the limit.
  auto again = run(a->poll_shard(0, first->next_id, 2000));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->events.size(), 1000u);
  EXPECT_FALSE(again->has_more);
  EXPECT_EQ(xranges(), first_reads + 1);
  EXPECT_EQ(text(again->events.back().raw), raws.back());
}

TEST(RedisReadCount, SizedFromTheLargestEntrySeenAndGrowingWithWhatWasSeen) {
  using S = RedisAdapter::StreamSizes;
  const struct {
    S sizes;
    std::uint64_t budget_left, wanted, count;
  } cases[] = {
      {{0, 0}, 64 << 20, 1001, 1},                        // nothing known: one entry
      {{100, 1}, 64 << 20, 1001, 8},                      // one seen: at most 8
      {{100, 9}, 64 << 20, 1001, 72},
      {{100, 5000}, 64 << 20, 1001, 1001},                // the wanted count
      {{8 << 20, 5000}, 64 << 20, 1001, 8},               // large entries: what the budget holds
      {{8 << 20, 5000}, 1 << 20, 1001, 1},                // at least one
      {{100, ~std::uint64_t{0}}, ~std::uint64_t{0}, ~std::uint64_t{0}, ~std::uint64_t{0} / 100},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(RedisAdapter::read_count(c.sizes, c.budget_left, c.wanted), c.count)
        << c.sizes.largest << " " << c.sizes.entries << " " << c.budget_left << " " << c.wanted;
  }
}

TEST_F(RedisTest, StreamKeyCacheStoresOneEntryPerShard) {
  auto a = adapter(sock(), "");
  std::vector<std::shared_ptr<const std::string>> seen(8);
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) threads.emplace_back([&, i] { seen[i] = a->stream_key(3); });
  for (auto& t : threads) t.join();
  for (const auto& k : seen) EXPECT_EQ(k.get(), seen[0].get());
  EXPECT_EQ(*seen[0], ":shard:3");
}

// --- The bus over Redis ---------------------------------------------------------------------

class RedisBusTest : public RedisTest {
 protected:
  std::unique_ptr<EventBus> bus(std::string prefix, std::function<void(EventBusConfigBuilder&)> edit = {}) {
    auto cfg = RedisAdapterConfig::from_url(sock()).with_prefix(prefix);
    auto b = testing::small_bus(4);
    b.adapter(AdapterConfig::redis(std::move(cfg)));
    if (edit) edit(b);
    auto config = b.build();
    auto made = run(EventBus::create(std::move(*config)));
    EXPECT_TRUE(made) << message(made.error());
    return made ? std::move(*made) : nullptr;
  }

  // Every event through the cursor, page by page.
  std::vector<StoredEvent> read_all(EventBus& b, std::uint64_t page, std::optional<std::string> filter = {},
                                    Ordering ordering = Ordering::kNone) {
    std::vector<StoredEvent> all;
    std::optional<std::string> cursor;
    for (int guard = 0; guard < 10000; ++guard) {
      ConsumeRequest req{.limit = page, .cursor = cursor, .ordering = ordering};
      if (filter) req.filter = *Filter::parse(*filter);
      auto r = run(b.poll(std::move(req)));
      EXPECT_TRUE(r);
      if (!r) break;
      EXPECT_TRUE(r->failed_shards.empty());
      for (auto& e : r->events) all.push_back(std::move(e));
      cursor = r->next_id;
      if (!r->has_more) break;
    }
    return all;
  }
};

// What the server itself holds: the sum of XLEN over the bus's shard streams.
class RedisFailureTest : public RedisBusTest {
 protected:
  std::uint64_t stored(const std::string& prefix, int shards = 4) {
    std::uint64_t total = 0;
    for (int i = 0; i < shards; ++i) total += cmd({"XLEN", prefix + ":shard:" + std::to_string(i)})->integer;
    return total;
  }
  // Every event of a 4-shard bus stays in its ring until its batch is due or a flush asks:
  // fixed batches of 10000, due after 2 s, in rings that hold 100,000 events.
  static void slow_batches(EventBusConfigBuilder& c) {
    BatchConfig batch;
    batch.adaptive = false;
    batch.max_delay = 2s;
    c.batch(batch).ring_buffer_capacity(1 << 16);
  }
  // A slow_batches bus whose Redis commands time out after command_timeout.
  std::unique_ptr<EventBus> timing_out(const std::string& prefix, std::chrono::milliseconds command_timeout,
                                       std::optional<std::chrono::milliseconds> flush_timeout = {}) {
    return bus(prefix, [&](EventBusConfigBuilder& c) {
      slow_batches(c);
      if (flush_timeout) c.flush_timeout(*flush_timeout);
      auto r = RedisAdapterConfig::from_url(sock()).with_prefix(prefix);
      r.command_timeout = command_timeout;
      c.adapter(AdapterConfig::redis(std::move(r)));
    });
  }
  void ingest(EventBus& b, int n, int from = 0) {
    for (int i = from; i < from + n; ++i) ASSERT_TRUE(b.ingest_raw(RawEvent::from_text(std::to_string(i))));
  }
};

TEST_F(RedisFailureTest, FlushIsADeliveryBarrierThatForcesPartialBatchesOut) {
  auto b = bus("barrier", slow_batches);
  ASSERT_TRUE(b);
  ingest(*b, 1);
  auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(run(b->flush()));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 500ms);  // max_delay is 2 s
  EXPECT_EQ(stored("barrier"), 1u);

  ingest(*b, 100000, 1);
  ASSERT_TRUE(run(b->flush()));
  EXPECT_EQ(stored("barrier"), 100001u);
  EXPECT_EQ(b->counters().events_dropped(), 0u);
}

TEST_F(RedisFailureTest, AKilledServerFailsEveryFlushUntilItIsBack) {
  auto b = bus("killed", slow_batches);
  ASSERT_TRUE(b);
  ingest(*b, 100);
  ASSERT_TRUE(run(b->flush()));
  server_->kill();

  ingest(*b, 1000, 100);  // ingest itself cannot know
  auto flushed = run(b->flush());
  ASSERT_FALSE(flushed);
  const auto& c = b->counters();
  // Each event is either known lost (never sent) or unconfirmed (sent as the connection broke).
  EXPECT_EQ(c.events_dropped() + c.events_unconfirmed.load(), 1000u);
  const auto& text = flushed.error().detail;
  if (c.events_dropped() > 0) {
    EXPECT_NE(text.find(std::to_string(c.events_dropped()) + " events in "), std::string::npos) << text;
    EXPECT_NE(text.find("are lost (last cause: "), std::string::npos) << text;
  }
  // Nothing new was lost, but the server is still gone: the flush says so.
  auto again = run(b->flush());
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().code, AdapterErrc::kConnection) << message(again.error());
  // So does a poll, instead of an empty page.
  auto page = run(b->poll({.limit = 10}));
  ASSERT_FALSE(page);
  EXPECT_EQ(page.error().code, ConsumerErrc::kAdapter);

  ASSERT_TRUE(server_->restart(false));
  auto conn = static_cast<RedisAdapter*>(b->adapter().get())->connection();
  ASSERT_TRUE(testing::eventually([&] { return conn->connected(); }));
  ingest(*b, 500, 2000);
  ASSERT_TRUE(run(b->flush()));
  EXPECT_EQ(stored("killed"), 500u);  // the crash took the rest with it
}

TEST_F(RedisFailureTest, BatchesTimedOutOnAPausedServerAreUnconfirmedNotDropped) {
  auto b = timing_out("paused", 300ms);
  ASSERT_TRUE(b);
  server_->pause();
  ingest(*b, 5000);
  const auto start = std::chrono::steady_clock::now();
  auto flushed = run(b->flush());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  ASSERT_FALSE(flushed);
  const auto& c = b->counters();
  EXPECT_EQ(c.events_unconfirmed.load(), 5000u);
  EXPECT_EQ(c.events_dropped(), 0u);
  EXPECT_NE(flushed.error().detail.find("5000 events in "), std::string::npos) << flushed.error().detail;
  EXPECT_NE(flushed.error().detail.find("are unconfirmed"), std::string::npos) << flushed.error().detail;

  // Resumed, the server carries out the transactions it was sent: nothing was lost.
  server_->resume();
  ASSERT_TRUE(testing::eventually([&] { return stored("paused") == 5000u; }));
  ASSERT_TRUE(run(b->flush()));
  EXPECT_EQ(c.events_dropped(), 0u);
}

TEST_F(RedisFailureTest, AFlushPastItsTimeOutSaysHowManyEventsAreNotYetDelivered) {
  auto b = timing_out("slow", 3000ms, 300ms);
  ASSERT_TRUE(b);
  server_->pause();
  ingest(*b, 700);
  const auto start = std::chrono::steady_clock::now();
  auto flushed = run(b->flush());
  const auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_GE(waited, 300ms);
  EXPECT_LT(waited, 2s);
  ASSERT_FALSE(flushed);
  EXPECT_EQ(flushed.error().detail,
            "flush timed out after 300 ms (flush_timeout): 700 events were not yet delivered to the back end");
  server_->resume();
  ASSERT_TRUE(run(b->flush()));
  EXPECT_EQ(stored("slow"), 700u);
}

TEST_F(RedisFailureTest, AnEventLargerThanTheServerTakesIsRefusedAtIngest) {
  ASSERT_EQ(server_->command_line({"CONFIG", "SET", "proto-max-bulk-len", "1048576"}), "+OK");
  // Writing a 1 MiB record on a busy machine can take longer than the default second.
  auto b = timing_out("large", 10000ms);
  ASSERT_TRUE(b);
  const std::uint64_t limit = 1048576 - 64;
  const auto json_string = [](std::size_t n) { return "\"" + std::string(n - 2, 'x') + "\""; };
  auto refused = b->ingest_raw(RawEvent::from_text(json_string(limit + 1)));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, IngestionErrc::kTooLarge);
  EXPECT_EQ(message(refused.error()),
            "event too large: 1048513 bytes, and the back end takes at most 1048512 bytes per event (the server's "
            "proto-max-bulk-len of 1048576 bytes, less 64 for the record)");
  EXPECT_EQ(b->ingest_raw_batch({RawEvent::from_text(json_string(limit + 1)), RawEvent::from_text("1")}), 1u);
  ASSERT_TRUE(b->ingest_raw(RawEvent::from_text(json_string(limit))));
  ingest(*b, 10);
  auto flushed = run(b->flush());
  ASSERT_TRUE(flushed) << flushed.error().detail;
  EXPECT_EQ(stored("large"), 12u);
  EXPECT_EQ(b->counters().events_dropped(), 2u);
}

TEST_F(RedisFailureTest, AnEventPastTheServersQueryBufferLimitIsRefusedAtIngest) {
  // Below proto-max-bulk-len, one argument past the query buffer's limit makes the server close
  // the connection. Such an event used to be taken in: its batch came back unconfirmed (it is
  // never stored), the other shards' batches on the connection failed with it, and the next
  // ones found no connection and were lost.
  ASSERT_EQ(server_->command_line({"CONFIG", "SET", "client-query-buffer-limit", "2097152"}), "+OK");
  auto b = timing_out("query", 10000ms);
  ASSERT_TRUE(b);
  const std::uint64_t limit = 2097152 - 66;
  const auto json_string = [](std::size_t n) { return "\"" + std::string(n - 2, 'q') + "\""; };
  auto refused = b->ingest_raw(RawEvent::from_text(json_string(limit + 1)));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, IngestionErrc::kTooLarge);
  EXPECT_EQ(message(refused.error()),
            "event too large: 2097087 bytes, and the back end takes at most 2097086 bytes per event (the server's "
            "client-query-buffer-limit of 2097152 bytes, less 66 for the record)");
  ASSERT_TRUE(b->ingest_raw(RawEvent::from_text(json_string(limit))));
  ingest(*b, 100);
  auto flushed = run(b->flush());
  ASSERT_TRUE(flushed) << flushed.error().detail;
  EXPECT_EQ(stored("query"), 101u);
  EXPECT_EQ(b->counters().events_dropped(), 1u);
  auto all = read_all(*b, 1000);
  ASSERT_EQ(all.size(), 101u);
  EXPECT_EQ(std::count_if(all.begin(), all.end(), [&](const StoredEvent& e) { return e.raw.size() == limit; }), 1);
}

// Mended: the limits were read once, when the bus started, so a server started again with
// lower ones closed the connection under every batch holding an event between the two, at
// each retry, failing every request on it.
TEST_F(RedisFailureTest, AServerStartedAgainWithLowerLimitsBoundsEventsFromTheReconnectionOn) {
  auto b = timing_out("lowered", 10000ms);
  ASSERT_TRUE(b);
  const std::uint64_t limit = 2097152 - 66;
  const auto json_string = [](std::size_t n) { return "\"" + std::string(n - 2, 'q') + "\""; };
  // Taken in under the first server's limits, and held in its ring until a flush.
  ASSERT_TRUE(b->ingest_raw(RawEvent::from_text(json_string(limit + 1))));
  auto conn = static_cast<RedisAdapter*>(b->adapter().get())->connection();
  ASSERT_TRUE(server_->restart(false, std::vector<std::string>{"--client-query-buffer-limit", "2097152"}));
  ASSERT_TRUE(testing::eventually([&] { return conn->connected() && conn->sessions_opened() == 2; }));

  auto refused = b->ingest_raw(RawEvent::from_text(json_string(limit + 1)));
  ASSERT_FALSE(refused);
  EXPECT_EQ(message(refused.error()),
            "event too large: 2097087 bytes, and the back end takes at most 2097086 bytes per event (the server's "
            "client-query-buffer-limit of 2097152 bytes, less 66 for the record)");
  // The event taken in before is refused with its batch, saying why, and the connection holds.
  auto flushed = run(b->flush());
  ASSERT_FALSE(flushed);
  EXPECT_NE(flushed.error().detail.find(
                "event 0 of the batch is 2097087 bytes as stored, and the server now takes at most 2097086 bytes per "
                "event (the server's client-query-buffer-limit of 2097152 bytes, less 66 for the record); nothing of "
                "the batch was written"),
            std::string::npos)
      << flushed.error().detail;
  ASSERT_TRUE(b->ingest_raw(RawEvent::from_text(json_string(limit))));
  ingest(*b, 100);
  flushed = run(b->flush());
  ASSERT_TRUE(flushed) << flushed.error().detail;
  EXPECT_EQ(stored("lowered"), 101u);
  EXPECT_EQ(conn->sessions_opened(), 2u);
}

TEST_F(RedisFailureTest, PagesAndEventsStayWithinTheServersOutputLimitOfAClient) {
  // The server closes the connection of a client whose replies waiting for it pass the hard
  // output limit of normal clients. Polls of 1 MiB events asked for pages of up to 64 MiB:
  // every poll failed so, without end, and the events could not be read at all.
  ASSERT_EQ(server_->command_line({"CONFIG", "SET", "client-output-buffer-limit", "normal 8388608 0 0"}), "+OK");
  auto b = timing_out("output", 10000ms);
  ASSERT_TRUE(b);
  const std::uint64_t limit = 8388608 / 4 * 3 - 64;
  const auto json_string = [](std::size_t n, char c) { return "\"" + std::string(n - 2, c) + "\""; };
  auto refused = b->ingest_raw(RawEvent::from_text(json_string(limit + 1, 'o')));
  ASSERT_FALSE(refused);
  EXPECT_EQ(message(refused.error()),
            "event too large: 6291393 bytes, and the back end takes at most 6291392 bytes per event (three quarters of "
            "the server's client-output-buffer-limit for normal clients of 8388608 bytes, less 64 for the record)");
  ASSERT_TRUE(b->ingest_raw(RawEvent::from_text(json_string(limit, 'L'))));
  for (int i = 0; i < 24; ++i) ASSERT_TRUE(b->ingest_raw(RawEvent::from_text(json_string(1 << 20, 'a' + i))));
  auto flushed = run(b->flush());
  ASSERT_TRUE(flushed) << flushed.error().detail;
  ASSERT_EQ(stored("output"), 25u);
  std::multiset<std::size_t> sizes;
  for (const auto& e : read_all(*b, 1000)) sizes.insert(e.raw.size());
  std::multiset<std::size_t> want{limit};
  for (int i = 0; i < 24; ++i) want.insert(std::size_t{1} << 20);
  EXPECT_EQ(sizes, want);
}

TEST_F(RedisBusTest, IngestedEventsReadBackThroughPolls) {
  auto b = bus("e2e");
  ASSERT_TRUE(b);
  std::multiset<std::string> sent;
  for (int i = 0; i < 3000; ++i) {
    std::string raw = i % 3 == 0 ? "raw text " + std::to_string(i) : R"({"i":)" + std::to_string(i) + R"(,"even":)" +
                                                                       (i % 2 == 0 ? "true" : "false") + "}";
    sent.insert(raw);
    ASSERT_TRUE(b->ingest_raw(RawEvent::from_text(raw)));
  }
  ASSERT_TRUE(run(b->flush()));
  auto all = read_all(*b, 250);
  std::multiset<std::string> got;
  for (const auto& e : all) got.insert(text(e.raw));
  EXPECT_EQ(got, sent);

  auto even = read_all(*b, 100, R"({"path":"even","value":true})");
  EXPECT_EQ(even.size(), 1000u);
  for (const auto& e : even) EXPECT_NE(text(e.raw).find(R"("even":true)"), std::string::npos);

  auto ordered = read_all(*b, 3000, std::nullopt, Ordering::kInsertionTs);
  ASSERT_EQ(ordered.size(), 3000u);
  for (std::size_t i = 1; i < ordered.size(); ++i) {
    if (ordered[i - 1].shard_id == ordered[i].shard_id) continue;
    EXPECT_LE(ordered[i - 1].insertion_ts, ordered[i].insertion_ts);
  }
  EXPECT_TRUE(run(EventBus::shutdown(std::move(b))));
}

// Entries written into a shard's stream by something other than the bus: each kind the
// reader must pass over, and a part of the reason it gives.
struct ForeignEntry {
  std::vector<std::string> fields;
  std::string_view reason;
};
std::vector<ForeignEntry> foreign_entries() {
  return {
      {{"other", "1"}, "no record field `d`"},
      {{"d", "not json"}, "unreadable record"},
      {{"d", std::string("\xff\x00\xfe{", 4)}, "unreadable record"},
      {{"d", R"({"t":1})"}, "missing field `r`"},
      {{"d", R"({"r":1,"t":"x"})"}, "field `t` is not a u64"},
      {{"d", R"({"r":1,"t":-1})"}, "field `t` is not a u64"},
      {{"d", R"({"r":1,"s":70000})"}, "field `s` is not a u16"},
      {{"d", R"({"r":1,"r":2})"}, "duplicate field `r`"},
      {{"d", R"({"r":"!","e":"base64"})"}, "unreadable record"},
      {{"dedup_id", "x:1", "d", R"({"r":1,"e":7})"}, "malformed encoded payload"},
      {{"d", R"({"r":)" + std::string(200, '[') + std::string(200, ']') + "}"}, "recursion limit"},
      {{"d", R"({"r":)" + std::string(400, '9') + "}"}, "out of range"},
  };
}

TEST_F(RedisBusTest, PollsMovePastRunsOfForeignEntriesAndSayWhatTheySkipped) {
  // Pages of 4 KiB: the first entry alone is larger, and the run after it is longer than a poll
  // of 20 reads; neither may hold the consumer in place.
  auto cfg = RedisAdapterConfig::from_url(sock()).with_prefix("foreign");
  cfg.max_page_bytes = 4096;
  auto builder = testing::small_bus(1);
  builder.adapter(AdapterConfig::redis(std::move(cfg)));
  auto made = run(EventBus::create(std::move(*builder.build())));
  ASSERT_TRUE(made) << message(made.error());
  auto b = std::move(*made);

  const std::string key = "foreign:shard:0";
  std::map<std::string, std::string_view> written;  // id -> reason expected
  auto xadd = [&](const ForeignEntry& e) {
    std::vector<std::string> args{"XADD", key, "*"};
    args.insert(args.end(), e.fields.begin(), e.fields.end());
    auto id = cmd(args);
    ASSERT_TRUE(id->is_text());
    written.emplace(std::string(id->str), e.reason);
  };
  xadd({{"d", "{\"x\":\"" + std::string(8192, 'x') + "\"}"}, "missing field `r`"});
  const auto kinds = foreign_entries();
  for (int round = 0; round < 4; ++round) {
    for (const auto& e : kinds) xadd(e);
  }
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(b->ingest_raw(RawEvent::from_text(std::to_string(i))));
  ASSERT_TRUE(run(b->flush()));

  std::vector<std::string> got;
  std::map<std::string, std::string> skipped;
  std::optional<std::string> cursor;
  for (int polls = 0; polls < 100; ++polls) {
    auto r = run(b->poll(ConsumeRequest{.limit = 10, .cursor = cursor}));
    ASSERT_TRUE(r) << message(r.error());
    EXPECT_TRUE(r->stalled_shards.empty());
    for (const auto& e : r->events) got.push_back(text(e.raw));
    for (const auto& s : r->skipped) {
      EXPECT_EQ(s.shard_id, 0);
      EXPECT_TRUE(skipped.emplace(s.id, s.reason).second) << "reported twice: " << s.id;
    }
    cursor = r->next_id;
    if (!r->has_more) break;
  }
  EXPECT_EQ(got, (std::vector<std::string>{"0", "1", "2"}));
  ASSERT_EQ(skipped.size(), written.size());
  for (const auto& [id, reason] : written) {
    ASSERT_TRUE(skipped.contains(id)) << id;
    EXPECT_NE(skipped[id].find(reason), std::string::npos) << id << ": " << skipped[id];
  }
  EXPECT_TRUE(run(EventBus::shutdown(std::move(b))));
}

TEST_F(RedisBusTest, TwoBusesOnOnePrefixNeverShareDedupIds) {
  auto one = bus("shared");
  auto two = bus("shared");
  ASSERT_TRUE(one && two);
  for (int i = 0; i < 200; ++i) {
    ASSERT_TRUE(one->ingest_raw(RawEvent::from_text("1-" + std::to_string(i))));
    ASSERT_TRUE(two->ingest_raw(RawEvent::from_text("2-" + std::to_string(i))));
  }
  ASSERT_TRUE(run(one->flush()));
  ASSERT_TRUE(run(two->flush()));
  auto dedup = RedisStreamDedup::with_capacity(1000);
  std::size_t kept = 0;
  for (const auto& e : read_all(*one, 1000)) {
    ASSERT_TRUE(e.dedup_id);
    if (!dedup.is_duplicate(*e.dedup_id)) ++kept;
  }
  EXPECT_EQ(kept, 400u);
}

// A producer that keeps its nonce across restarts must not reuse its de-duplication ids: a
// reader that drops repeats would take the new events for the old ones and skip them.
TEST_F(RedisBusTest, AProducerRestartedWithItsNonceFileWritesNewDedupIds) {
  test::TempDir dir("vyx-nonce");
  const auto path = dir.path() / "producer.nonce";
  std::set<std::uint64_t> nonces;
  for (int run_no = 0; run_no < 3; ++run_no) {
    auto b = bus("restarted", [&](EventBusConfigBuilder& c) { c.producer_nonce_path(path); });
    ASSERT_TRUE(b);
    nonces.insert(b->producer_nonce());
    for (int i = 0; i < 100; ++i) {
      ASSERT_TRUE(b->ingest_raw(RawEvent::from_text(std::to_string(run_no * 100 + i))));
    }
    ASSERT_TRUE(run(b->flush()));
    ASSERT_TRUE(run(EventBus::shutdown(std::move(b))));
  }
  EXPECT_EQ(nonces.size(), 1u);  // the producer kept its identity

  auto reader = bus("restarted");
  ASSERT_TRUE(reader);
  auto dedup = RedisStreamDedup::with_capacity(1000);
  std::set<std::string> kept;
  for (const auto& e : read_all(*reader, 1000)) {
    ASSERT_TRUE(e.dedup_id);
    EXPECT_EQ(e.dedup_id->rfind(fmt::format("{:x}:", *nonces.begin()), 0), 0u) << *e.dedup_id;
    if (!dedup.is_duplicate(*e.dedup_id)) kept.insert(text(e.raw));
  }
  EXPECT_EQ(kept.size(), 300u);
}

TEST_F(RedisBusTest, ReconnectsAfterARestartWithoutLosingAcknowledgedEvents) {
  // Rings large enough to hold every event while the server is away: nothing may be evicted.
  auto b = bus("restart", [](EventBusConfigBuilder& c) { c.max_dispatch_retries(12).ring_buffer_capacity(1 << 15); });
  ASSERT_TRUE(b);
  constexpr int kEvents = 20000;
  std::thread producer([&] {
    for (int i = 0; i < kEvents; ++i) {
      ASSERT_TRUE(b->ingest_raw(RawEvent::from_text(std::to_string(i))));
      if (i % 500 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(60));
  ASSERT_TRUE(server_->restart(true));  // saves on the way down, loads on the way up
  producer.join();
  ASSERT_TRUE(testing::eventually([&] {
    return b->counters().events_dispatched.load() + b->counters().events_failed.load() >= kEvents;
  }, std::chrono::seconds(30))) << "dispatched " << b->counters().events_dispatched.load() << ", failed "
                                 << b->counters().events_failed.load() << ", dropped "
                                 << b->counters().events_dropped() << ", ingested " << b->counters().events_ingested();
  ASSERT_TRUE(run(b->flush()));
  EXPECT_EQ(b->counters().events_failed.load(), 0u);
  EXPECT_EQ(b->counters().events_dropped(), 0u);

  // A batch whose reply was lost in the restart may have been written twice: the reader drops
  // the repeats by their de-duplication ids, and every event is there exactly once.
  auto dedup = RedisStreamDedup::with_capacity(2 * kEvents);
  std::set<std::string> events;
  std::size_t repeats = 0;
  for (const auto& e : read_all(*b, 5000)) {
    if (dedup.is_duplicate(*e.dedup_id)) {
      ++repeats;
      continue;
    }
    EXPECT_TRUE(events.insert(text(e.raw)).second);
  }
  EXPECT_EQ(events.size(), static_cast<std::size_t>(kEvents));
  RecordProperty("repeats", static_cast<int>(repeats));
  auto conn = static_cast<RedisAdapter*>(b->adapter().get())->connection();
  EXPECT_GE(conn->sessions_opened(), 2u);
}

}  // namespace
}  // namespace vyx::bus
