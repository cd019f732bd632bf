// The machinery under the bus's fast paths, held to what it must agree with: the quick JSON
// scan never accepts what the reader refuses, the reply framer cuts streams where the parser
// would, slab-carved event buffers survive being released on other threads, and the shard
// clock never runs backwards.
#include <gtest/gtest.h>

#include <random>
#include <set>
#include <thread>

#include "bus/adapter/json_scan.h"
#include "bus/adapter/redis.h"
#include "bus/adapter/redis_reply.h"
#include "bus/shard/ring_buffer.h"
#include "bus/shard/timestamp.h"
#include "bus/shared_bytes.h"
#include "core/json_reader.h"

namespace vyx::bus {
namespace {

// The reader's verdict on text as one value at pos 0 (with whatever follows ignored).
std::optional<std::size_t> reader_end(std::string_view text, std::size_t max_depth) {
  core::json::ParseOptions o;
  o.duplicate_keys = core::json::DuplicateKeys::KeepAll;
  o.max_nesting = max_depth;
  o.allow_trailing = true;
  auto doc = core::json::Document::parse(text, o);
  if (!doc || doc->root().begin_offset() != 0) return std::nullopt;
  return doc->root().end_offset();
}

TEST(JsonScan, AcceptsOnlyWhatTheReaderAccepts) {
  const std::vector<std::string> seeds = {
      R"({"a":1,"b":[true,false,null],"c":{"d":"e\"\\\/\b\f\n\r\tz"}})",
      R"([-0,0.5,1e5,1E-2,-12.75e+3,"\u00e9\ud83d\ude00",""])",
      R"({ "spaced" : [ 1 , 2 ] , "k" : "v" })",
      "\"caf\xc3\xa9 \xe2\x82\xac\"",
      "123456789012345678901234567890",
      R"([[[[[]]]]])",
      R"({"dup":1,"dup":2})",
  };
  std::mt19937 rng(7);
  const std::string specials = "{}[]\",:\\u0123456789.eE+-tfn \t\n\x01\x7f\xc3\xa9\xff\xed\xa0\x80";
  std::size_t accepted = 0, checked = 0;
  for (const auto& seed : seeds) {
    EXPECT_EQ(scan_json_value(seed, 0, 126), seed.size()) << seed;
    for (int round = 0; round < 3000; ++round) {
      std::string s = seed;
      const int edits = 1 + static_cast<int>(rng() % 3);
      for (int e = 0; e < edits && !s.empty(); ++e) {
        const auto at = rng() % (s.size() + 1);
        switch (rng() % 3) {
          case 0: s.insert(at, 1, specials[rng() % specials.size()]); break;
          case 1: if (at < s.size()) s.erase(at, 1); break;
          default: if (at < s.size()) s[at] = specials[rng() % specials.size()];
        }
      }
      ++checked;
      if (auto end = scan_json_value(s, 0, 126)) {
        ++accepted;
        ASSERT_EQ(reader_end(s, 126), end) << "scanner accepted what the reader refused: " << s;
      }
    }
  }
  EXPECT_GT(accepted, checked / 50);  // the property was exercised on accepted inputs too
}

TEST(JsonScan, LeavesEdgeCasesToTheReader) {
  const std::string refused[] = {"1e400", std::string(40, '9'), "\"\\uDC00\"", "\"\\uD800\"", "01", "1.", "[1,]",
                                 "\"\xed\xa0\x80\"", "\"a\x01\"", " 1", "tru", "{\"a\"1}", "{1:2}"};
  for (const auto& s : refused) EXPECT_FALSE(scan_json_value(s, 0, 126)) << s;
  std::string deep(126, '[');
  deep += std::string(126, ']');
  EXPECT_EQ(scan_json_value(deep, 0, 126), deep.size());
  EXPECT_FALSE(scan_json_value("[" + deep + "]", 0, 126));
  EXPECT_EQ(scan_json_value(R"({"r":[1, 2],"t":1})", 5, 126), 11u);
}

// A record of the adapter's own form is read without building a document; any other form
// goes to the reader. A trailing space forces the reader's path, so both must agree on every
// record, mangled ones included.
TEST(RecordRead, QuickPathAgreesWithTheReader) {
  const std::vector<std::string> raws = {R"({"a":[1,{"b":null}]})", "42", R"("s\u00e9")", "[true, false]",
                                         "not json", R"(1,"x":2)"};
  std::mt19937 rng(11);
  const std::string specials = "{}[]\",:0123456789rtse \\\x7f";
  std::size_t readable = 0;
  for (const auto& raw : raws) {
    const auto base = RedisAdapter::serialize_event(InternalEvent{SharedBytes(raw), 1234, 7});
    for (int round = 0; round < 2000; ++round) {
      std::string rec = base;
      if (round > 0) {
        const auto at = rng() % rec.size();
        switch (rng() % 3) {
          case 0: rec.insert(at, 1, specials[rng() % specials.size()]); break;
          case 1: rec.erase(at, 1); break;
          default: rec[at] = specials[rng() % specials.size()];
        }
      }
      const auto quick = RedisAdapter::deserialize_event(rec);
      const auto full = RedisAdapter::deserialize_event(rec + " ");
      ASSERT_EQ(quick.has_value(), full.has_value()) << rec;
      if (!quick) continue;
      ++readable;
      ASSERT_EQ(quick->raw, full->raw) << rec;
      ASSERT_EQ(quick->insertion_ts, full->insertion_ts) << rec;
      ASSERT_EQ(quick->shard_id, full->shard_id) << rec;
    }
  }
  EXPECT_GT(readable, 1000u);
}

TEST(RespFramer, CutsReplyStreamsAtEveryArrivalPattern) {
  const std::vector<std::string> replies = {
      "+OK\r\n", "-ERR bad\r\n", ":42\r\n", "$5\r\nhe\r\no\r\n", "$-1\r\n", "*-1\r\n", "*0\r\n",
      "*2\r\n*2\r\n$2\r\nid\r\n*2\r\n$1\r\nd\r\n$0\r\n\r\n:7\r\n", "*3\r\n+QUEUED\r\n*1\r\n$-1\r\n-X y\r\n"};
  std::string stream;
  std::vector<std::size_t> ends;
  for (const auto& r : replies) {
    stream += r;
    ends.push_back(stream.size());
  }
  // Bytes arriving in pieces of every size from 1 up.
  for (std::size_t piece = 1; piece <= stream.size(); ++piece) {
    RespFramer framer;
    std::string buf;
    std::size_t pos = 0;
    std::vector<std::size_t> found;
    for (std::size_t off = 0; off < stream.size(); off += piece) {
      buf += stream.substr(off, piece);
      for (;;) {
        const auto step = framer.advance(buf, pos);
        ASSERT_NE(step, RespFramer::Step::kError) << piece;
        if (step == RespFramer::Step::kNeedMore) break;
        found.push_back(pos);
      }
    }
    ASSERT_EQ(found, ends) << "piece " << piece;
  }
  // The parser reads the framed replies back.
  RedisReplyReader reader;
  ASSERT_TRUE(reader.feed(stream.data(), stream.size()));
  for (std::size_t i = 0; i < replies.size(); ++i) ASSERT_TRUE(reader.next()) << i;
  auto nested = [&] {
    RedisReplyReader r;
    r.feed(replies[7].data(), replies[7].size());
    return r.next();
  }();
  ASSERT_TRUE(nested);
  EXPECT_EQ((*nested)->elements[0].elements[1].elements[0].str, "d");
  EXPECT_EQ((*nested)->elements[1].integer, 7);

  for (std::string bad : {"?x\r\n", "$3\r\nabcd\r\n", "*-2\r\n", "$x\r\n", "$99999999999999999999\r\n"}) {
    RespFramer framer;
    std::size_t pos = 0;
    EXPECT_EQ(framer.advance(bad, pos), RespFramer::Step::kError) << bad;
  }
  // A bulk string past 512 MiB, which a server whose proto-max-bulk-len is raised stores and
  // sends back: its bytes are waited for.
  for (std::string large : {"$536870913\r\nab", "*1\r\n*2\r\n$1\r\nd\r\n$4294967296\r\n"}) {
    RespFramer framer;
    std::size_t pos = 0;
    EXPECT_EQ(framer.advance(large, pos), RespFramer::Step::kNeedMore) << large;
  }
}

TEST(SharedBytesSlabs, BuffersReleasedOnOtherThreadsStayIntactAndSlabsAreReused) {
  constexpr int kRounds = 20, kPerRound = 20000;
  for (int round = 0; round < kRounds; ++round) {
    std::vector<SharedBytes> made;
    made.reserve(kPerRound);
    for (int i = 0; i < kPerRound; ++i) {
      const auto text = std::to_string(round) + ":" + std::string(static_cast<std::size_t>(i % 300), 'x');
      made.push_back(SharedBytes::for_event(as_bytes(text)));
    }
    std::thread consumer([&] {
      for (int i = 0; i < kPerRound; ++i) {
        const auto expected = std::to_string(round) + ":" + std::string(static_cast<std::size_t>(i % 300), 'x');
        ASSERT_EQ(made[static_cast<std::size_t>(i)].text(), expected);
        auto copy = made[static_cast<std::size_t>(i)];
        EXPECT_EQ(copy.use_count(), 2);
      }
      made.clear();
    });
    consumer.join();
  }
  auto big = SharedBytes::for_event(as_bytes(std::string(10000, 'b')));
  EXPECT_EQ(big.size(), 10000u);
  auto empty = SharedBytes::for_event({});
  EXPECT_EQ(empty.size(), 0u);
  EXPECT_EQ(empty.text(), "");
}

// A releaser on another thread gives back buffers from more slabs than its table holds, some
// of them still held elsewhere and some from the heap: the held ones stay intact while the
// producer carves on, and once every buffer is gone the producer carves from the same slabs
// again (none was given back short, none too early).
TEST(SharedBytesSlabs, AReleaserGivesEachSlabBackExactlyOnce) {
  constexpr int kEvents = 20000;  // 100-byte payloads: about forty slabs
  const auto text = [](int i) {
    std::string t = std::to_string(i) + ":";
    return t + std::string(100 - t.size(), 'x');
  };
  std::vector<SharedBytes> made, kept;
  std::set<const std::uint8_t*> first_round;
  for (int i = 0; i < kEvents; ++i) {
    made.push_back(i % 1000 == 999 ? SharedBytes::for_event(as_bytes(std::string(5000, 'h')))
                                   : SharedBytes::for_event(as_bytes(text(i))));
    first_round.insert(made.back().data());
    if (i % 7 == 0) kept.push_back(made.back());
  }
  std::thread([&] {
    SharedBytes::Releaser releaser;
    for (auto& b : made) releaser.add(std::move(b));
  }).join();
  for (auto& b : made) EXPECT_TRUE(b.empty());
  std::vector<SharedBytes> more;
  for (int i = 0; i < kEvents; ++i) more.push_back(SharedBytes::for_event(as_bytes(std::string(100, 'y'))));
  for (std::size_t k = 0; k < kept.size(); ++k) {
    const int i = static_cast<int>(7 * k);
    ASSERT_EQ(kept[k].text(), i % 1000 == 999 ? std::string(5000, 'h') : text(i));
    EXPECT_EQ(kept[k].use_count(), 1);
  }
  // The pool hands out the slabs given back last first: the first round's.
  more.clear();
  kept.clear();
  std::size_t reused = 0;
  for (int i = 0; i < kEvents; ++i) {
    more.push_back(SharedBytes::for_event(as_bytes(std::string(100, 'z'))));
    reused += first_round.count(more.back().data());
  }
  EXPECT_GT(reused, std::size_t{kEvents} / 2);
}

TEST(ShardClockTest, NeverRunsBackwardsAndTracksTheMonotonicClock) {
  const auto r0 = ShardClock::raw();
  std::uint64_t prev = r0;
  for (int i = 0; i < 100000; ++i) {
    const auto r = ShardClock::raw();
    ASSERT_GE(r, prev);
    prev = r;
  }
  const auto t0 = std::chrono::steady_clock::now();
  const auto a = ShardClock::raw();
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  const auto b = ShardClock::raw();
  const auto real = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count();
  const auto measured = static_cast<double>(ShardClock::to_ns(b - a));
  EXPECT_NEAR(measured / real, 1.0, 0.05) << (ShardClock::uses_tsc() ? "tsc" : "os clock");
}

// A fake pair of clocks: the counter runs at 3 ticks a nanosecond, each read takes 40 ns, and
// the reading thread is preempted for 5 ms after a read at random (a busy machine).
namespace fake_clocks {
std::uint64_t now_ns = 1'000'000;
std::mt19937 rng;
double preempt_chance = 0;
std::uint64_t read() {
  now_ns += 40;
  const auto at = now_ns;
  if (std::uniform_real_distribution<double>(0, 1)(rng) < preempt_chance) now_ns += 5'000'000;
  return at;
}
std::uint64_t mono() { return read(); }
std::uint64_t ticks() { return read() * 3; }
}  // namespace fake_clocks

TEST(ShardClockTest, PreemptionsWhileCalibratingDoNotSkewTheScale) {
  // One read in five preempted for 5 ms, against a span of 2 ms: a single pair of readings at
  // each end would be off by milliseconds in most runs.
  for (const double chance : {0.0, 0.2}) {
    for (unsigned seed = 1; seed <= 50; ++seed) {
      fake_clocks::now_ns = 1'000'000;
      fake_clocks::rng.seed(seed);
      fake_clocks::preempt_chance = chance;
      const auto mult = calibrate_tsc_scale(fake_clocks::mono, fake_clocks::ticks, 2'000'000);
      const double ns_per_tick = static_cast<double>(mult) / 4294967296.0;
      ASSERT_NEAR(ns_per_tick * 3, 1.0, 1e-3) << "chance " << chance << ", seed " << seed;
    }
  }
}

TEST(InternalInvariantsDeathTest, FatalTexts) {
  EXPECT_DEATH(RingBuffer(0), "FATAL: capacity must be a power of 2");
  EXPECT_DEATH(RingBuffer(1536), "FATAL: capacity must be a power of 2");
  EXPECT_DEATH(RingBuffer(1), "FATAL: capacity must be at least 2");
  EXPECT_DEATH(
      {
        TimestampGenerator g;
        g.set_last_for_test(~0ull);
        (void)g.next();
      },
      "FATAL: TimestampGenerator: timestamp space exhausted \\(u64::MAX\\)");
  EXPECT_DEATH(
      {
        TimestampGenerator g;
        g.set_last_for_test(~0ull - 1);
        (void)g.next();
      },
      "would return u64::MAX\\); last=18446744073709551614, now=");
}

}  // namespace
}  // namespace vyx::bus
