/*
 * Exercises an append-only event log through its public calls: appends, range reads, live tails,
 * retention sweeps, skips, withdrawal and close, plus the text form of a write token. Most tests
 * build a fresh log with mem(), append small payloads whose text or fill byte matches their seq,
 * then compare what reads and tails return. Appends give out dense seqs from 0, and the same
 * events reach readers by pulling ranges or through a bounded queue per tail. Retention limits
 * take effect when a test calls sweep_retention(), so an append alone can leave a log over its
 * limit. In drained tail output, an entry starting with "!" is an error and "<end>" marks a
 * finished stream.
 */
#include <gtest/gtest.h>

#include <sys/mman.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "storage/rezaz/error.h"
#include "unit/rezaz/rezaz_support.h"

namespace vyx::rezaz {
namespace {

using namespace test;

// Builds the log used by these tests. The capacity hint is forced to 0 whatever the caller's
// config says, while the other settings pass through unchanged.
RezazFile mem(RezazFileConfig c = {}) {
  c.heap_capacity_hint = 0;
  return RezazFile::create("t", std::move(c));
}

TEST(RezazFile, AppendsGetDenseSeqsAndBatchesShareOneTimestamp) {
  auto f = mem();
  EXPECT_EQ(*f.append(bytes_of("a")), 0u);
  for (int i = 1; i < 5; ++i) ASSERT_TRUE(f.append(bytes_of("x")));
  auto batch = payloads({"p", "q", "r"});
  // The outer dereference unwraps success or failure; the optional inside holds the seq of the
  // batch's first event. One append plus four more used seqs 0 to 4, so the batch starts at 5 and
  // leaves next_seq at 8.
  EXPECT_EQ(*f.append_batch(batch), std::optional<std::uint64_t>(5));
  EXPECT_EQ(f.next_seq(), 8u);
  EXPECT_EQ(f.len(), 8u);
  EXPECT_EQ(seqs(f.read_range(5, 8)), (std::vector<std::uint64_t>{5, 6, 7}));
  EXPECT_EQ(texts(f.read_range(5, 8)), (std::vector<std::string>{"p", "q", "r"}));
  auto ts = f.timestamps();
  EXPECT_EQ(ts[5], ts[6]);
  EXPECT_EQ(ts[6], ts[7]);
  EXPECT_GT(ts[5], 0u);
  // Each event carries the low 28 bits of the payload's XXH3-64.
  auto ev = f.read_range(0, 1);
  EXPECT_EQ(ev[0].checksum(), payload_checksum(bytes_of("a")));
  // One byte is small enough to fit inline, yet an ordinary append does not store it that way, so
  // small size alone does not make an event inline.
  EXPECT_FALSE(ev[0].is_inline());
}

TEST(RezazFile, EmptyBatchesAppendNothingAndSkipTheGuard) {
  auto f = mem();
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(f.append(bytes_of("x")));
  std::vector<Payload> none;
  EXPECT_EQ(*f.append_batch(none), std::nullopt);
  // The guard value 99 is far from the real next_seq of 5, yet the call succeeds: an empty batch
  // returns nullopt before the guard is compared.
  EXPECT_EQ(*f.append_batch_if_next_seq(99, none), std::nullopt);
  EXPECT_EQ(f.next_seq(), 5u);

  // A stale guard of 4 against next_seq 5 fails the whole batch. The retry below with 5 gets seq
  // 5, which shows the refused call used up no seq.
  auto guarded = f.append_batch_if_next_seq(4, payloads({"a"}));
  ASSERT_FALSE(guarded);
  EXPECT_EQ(guarded.error(), RezazError::seq_mismatch(4, 5));
  EXPECT_EQ(guarded.error().message(), "seq guard failed: expected next_seq 4, found 5");
  EXPECT_EQ(*f.append_batch_if_next_seq(5, payloads({"a", "b"})), std::optional<std::uint64_t>(5));
  EXPECT_EQ(f.next_seq(), 7u);
}

TEST(RezazFile, ErrorMessagesAreFixed) {
  struct Case {
    RezazError e;
    std::string text;
  } cases[] = {
      {RezazError::payload_too_large(10, 3), "payload too large: 10 bytes (max 3)"},
      {RezazError::segment_offset_overflow(5000000000), "segment offset overflow: offset 5000000000 exceeds u32::MAX"},
      {RezazError::seq_out_of_range(1, 4, 9), "sequence 1 is outside the retained range [4, 9)"},
      {RezazError::channel("x"), "channel error: x"},
      {RezazError::encode("x"), "encode failed: x"},
      {RezazError::decode("x"), "decode failed: x"},
      {RezazError::unauthorized(), "unauthorized"},
      {RezazError::io("x"), "io: x"},
      {RezazError::closed(), "file closed"},
      {RezazError::lagged(), "tail subscriber lagged; stream disconnected"},
      {RezazError::not_leader(), "replication: appends go to the leader"},
      {RezazError::replication_ended(), "replication: the log's node was shut down; it takes no more appends"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.e.message(), c.text);
}

// Replication refuses local appends while its node does not lead, and for good once the node
// shut down: a role change that comes after the end (the runtime leaving Leader as it stops)
// must not turn the refusal back into "go to the leader", nor open the log again.
TEST(RezazFile, LocalAppendsEndedStayRefusedAsEnded) {
  auto f = mem();
  f.set_local_appends(false);
  ASSERT_FALSE(f.append(bytes_of("a")));
  EXPECT_EQ(f.append(bytes_of("a")).error(), RezazError::not_leader());
  f.end_local_appends();
  // Both values are tried because true would normally reopen the log and false would normally
  // report not_leader; after the end, neither may change the answer.
  for (const bool allowed : {false, true}) {
    f.set_local_appends(allowed);
    EXPECT_FALSE(f.local_appends_allowed());
    EXPECT_EQ(f.append(bytes_of("a")).error(), RezazError::replication_ended()) << allowed;
    EXPECT_EQ(f.append_batch(payloads({"a"})).error(), RezazError::replication_ended()) << allowed;
    // Guard 0 matches next_seq here, so the refusal can only come from the ended state and not
    // from a seq mismatch.
    EXPECT_EQ(f.append_batch_if_next_seq(0, payloads({"a"})).error(), RezazError::replication_ended()) << allowed;
  }
  EXPECT_EQ(f.next_seq(), 0u);
  ASSERT_TRUE(f.close());
  // Closed takes precedence over replication_ended once both apply.
  EXPECT_EQ(f.append(bytes_of("a")).error(), RezazError::closed());
}

TEST(RezazFile, OversizedPayloadIsRefusedAndChangesNothing) {
  auto f = mem();
  // These 100 bytes make the remaining room differ from the total, so the error below must report
  // kMaxHeapBytes - 100 as its maximum.
  ASSERT_TRUE(f.append(Bytes(100, 1)));
  // Untouched anonymous pages, never read: a payload larger than any file is refused first.
  void* m = ::mmap(nullptr, kMaxHeapBytes, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  ASSERT_NE(m, MAP_FAILED);
  const ByteView huge(static_cast<const std::uint8_t*>(m), kMaxHeapBytes);
  auto r = f.append(huge);
  ::munmap(m, kMaxHeapBytes);
  // The mapping is released before this assertion, since a fatal assertion returns from the test
  // and would otherwise leave it mapped.
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), RezazError::payload_too_large(kMaxHeapBytes, kMaxHeapBytes - 100));
  // Seq 1 directly follows the first event, so the refused append took no seq and left the log
  // usable.
  EXPECT_EQ(*f.append(bytes_of("next")), 1u);
  EXPECT_EQ(f.len(), 2u);
}

TEST(RezazFile, ReadRangeEdges) {
  auto f = mem();
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(f.append(bytes_of(std::to_string(i))));
  // An empty range and a reversed one both read as empty rather than failing, and an end beyond
  // the log is cut to what exists.
  EXPECT_TRUE(f.read_range(7, 7).empty());
  EXPECT_TRUE(f.read_range(9, 3).empty());
  EXPECT_EQ(texts(f.read_range(8, 100)), (std::vector<std::string>{"8", "9"}));
  // Skipping past next_seq drops the ten retained events, so old ranges read empty and there is no
  // first payload left.
  ASSERT_TRUE(f.skip_to(20));
  EXPECT_TRUE(f.read_range(0, 10).empty());
  EXPECT_FALSE(f.first_payload_unchecked());

  // The oldest retained payload, inline (8 bytes) or not, and what a retention sweep leaves.
  for (const char* first : {"12345678", "a longer first payload"}) {
    auto g = mem({.retention_max_events = 2});
    EXPECT_FALSE(g.first_payload_unchecked());
    ASSERT_TRUE(g.append(bytes_of(first)));
    ASSERT_TRUE(g.append(bytes_of("second")));
    EXPECT_EQ(text_of(g.first_payload_unchecked()->view()), first);
    // With a limit of two events, the third append leaves three in place; the sweep then removes
    // the oldest and "second" becomes the first payload.
    ASSERT_TRUE(g.append(bytes_of("third")));
    g.sweep_retention();
    EXPECT_EQ(text_of(g.first_payload_unchecked()->view()), "second");
  }
}

TEST(RezazFile, ReadsShareTheRetainedBytesAndLaterAppendsLeaveThemIntact) {
  auto f = mem();
  ASSERT_TRUE(f.append(bytes_of("first")));
  // Held across 1000 further appends, 64,000 bytes in total, this event must still read as "first"
  // however the log's storage grows.
  auto held = f.read_range(0, 1);
  for (int i = 0; i < 1000; ++i) ASSERT_TRUE(f.append(Bytes(64, static_cast<std::uint8_t>(i))));
  EXPECT_EQ(text_of(held[0].bytes()), "first");
  EXPECT_EQ(f.read_range(0, 1001).size(), 1001u);
}

TEST(RezazFile, TailBackfillsThenFollowsLive) {
  auto f = mem();
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(f.append(bytes_of(std::to_string(i))));
  auto rx = f.tail(0);
  ASSERT_TRUE(f.append(bytes_of("3")));
  ASSERT_TRUE(f.append_batch(payloads({"4", "5"})));
  // No "<end>" follows, so the tail is still open. The three backfilled events and the three live
  // ones arrive once each, with no gap or repeat where one turns into the other.
  EXPECT_EQ(drain(rx), (std::vector<std::string>{"0", "1", "2", "3", "4", "5"}));

  // A tail may start beyond next_seq, which is 6 here. Events 6 to 19 are passed over silently and
  // delivery starts at 20.
  auto future = f.tail(20);
  for (int i = 6; i < 21; ++i) ASSERT_TRUE(f.append(bytes_of(std::to_string(i))));
  EXPECT_EQ(drain(future), (std::vector<std::string>{"20"}));
}

TEST(RezazFile, TailLagsWhenTheRangeIsGoneOrTooLong) {
  auto f = mem({.retention_max_events = 6, .tail_buffer_size = 4});
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(f.append(bytes_of(std::to_string(i))));
  auto too_long = f.tail(0);  // 10 retained, queue of 4
  EXPECT_EQ(drain(too_long), (std::vector<std::string>{"!tail subscriber lagged; stream disconnected", "<end>"}));
  f.sweep_retention();  // keeps 4..9
  // Seqs 2 and 3 are gone, so the tail is told it lagged instead of quietly starting at 4.
  auto below = f.tail(2);
  EXPECT_EQ(drain(below), (std::vector<std::string>{"!tail subscriber lagged; stream disconnected", "<end>"}));
  // Events 6 to 9 number exactly four, the size of the queue, so a backfill that just fits is
  // accepted.
  auto fits = f.tail(6);
  EXPECT_EQ(drain(fits), (std::vector<std::string>{"6", "7", "8", "9"}));

  auto skipped = mem();
  // Nothing was ever appended, but the skip makes 5 the lowest seq the log can serve, so asking
  // for 3 counts as a lost range.
  ASSERT_TRUE(skipped.skip_to(5));
  auto rx = skipped.tail(3);
  EXPECT_EQ(drain(rx), (std::vector<std::string>{"!tail subscriber lagged; stream disconnected", "<end>"}));
}

TEST(RezazFile, SlowSubscriberGetsItsQueuedEventsThenLaggedAndOthersContinue) {
  auto f = mem({.tail_buffer_size = 3});
  auto slow = f.tail(0);
  auto fast = f.tail(0);
  std::vector<std::string> fast_seen;
  for (int i = 0; i < 6; ++i) {
    ASSERT_TRUE(f.append(bytes_of(std::to_string(i))));
    // Draining after each append keeps this queue at one event at most, well below its limit of
    // three, while the slow tail's queue fills up.
    for (auto& s : drain(fast)) fast_seen.push_back(s);
  }
  // The fourth append, event 3, finds the queue full and disconnects this tail. The lag notice
  // comes after the three queued events and does not displace one of them.
  EXPECT_EQ(drain(slow),
            (std::vector<std::string>{"0", "1", "2", "!tail subscriber lagged; stream disconnected", "<end>"}));
  EXPECT_EQ(fast_seen, (std::vector<std::string>{"0", "1", "2", "3", "4", "5"}));
}

TEST(RezazFile, DroppedSubscriberIsForgotten) {
  auto f = mem({.tail_buffer_size = 1});
  { auto rx = f.tail(0); }
  // Three appends would overfill the dropped tail's queue of one, so they also show that a
  // departed receiver cannot make an append fail.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(f.append(bytes_of("x")));
  EXPECT_EQ(f.len(), 3u);
}

TEST(RezazFile, AsyncTailWakesOnAppendFromAnotherThread) {
  auto rt = make_runtime();
  auto f = mem();
  auto rx = f.tail(0);
  std::thread writer([&] {
    for (int i = 0; i < 100; ++i) (void)f.append(bytes_of(std::to_string(i)));
  });
  // The receiver is a coroutine parameter, so it lives in the coroutine frame; a lambda capture
  // would die with the temporary lambda while the task was still running.
  auto got = rt.spawn([](TailReceiver rx) -> rt::awaitable<std::vector<std::uint64_t>> {
               std::vector<std::uint64_t> out;
               while (out.size() < 100) {
                 auto item = co_await rx.recv();
                 // Either the end of the stream or an error item stops the loop. The result then
                 // has fewer than 100 seqs and the size check fails instead of the task waiting
                 // for more.
                 if (!item || !*item) break;
                 out.push_back((*item)->seq());
               }
               co_return out;
             }(std::move(rx)))
                 .join();
  writer.join();
  ASSERT_EQ(got.size(), 100u);
  for (std::uint64_t i = 0; i < 100; ++i) EXPECT_EQ(got[i], i);
}

// Tails of every kind (tasks, a blocking thread, a polling thread), each waiting for the next
// event with nothing queued: every append must reach all of them without a later one to push
// it along, and at the end each has every event in seq order, then Closed, then the end. A
// wake-up lost between a tail finding nothing and its wait shows as a tail left behind.
TEST(RezazFile, EveryTailIsWokenByEachAppendAlone) {
  auto rt = make_runtime();
  constexpr std::uint64_t kRounds = 1500;
  // A round adds at most two events and the next waits until the tails have caught up, so a queue
  // of four does not overflow and no lag error can hide a lost wake-up.
  auto f = mem({.tail_buffer_size = 4});
  // What one tail has received. Only that tail writes to it; the main thread polls count during
  // the run and reads the vectors after joining the tail.
  struct Seen {
    std::atomic<std::uint64_t> count{0};
    std::vector<std::uint64_t> seqs;
    std::vector<std::string> ending;
    void take(const TailReceiver::Item& item) {
      if (item) {
        seqs.push_back(item->seq());
        // Incremented after the push, with release order paired with the acquire load in all_have,
        // so a counted event has already been recorded.
        count.fetch_add(1, std::memory_order_release);
      } else {
        ending.push_back("!" + item.error().message());
      }
    }
  };
  constexpr int kTasks = 8;
  // Sized once and never resized: the tails hold references to its elements, and the atomic member
  // makes them impossible to move.
  std::vector<Seen> seen(kTasks + 2);
  std::vector<rt::JoinHandle<void>> tasks;
  for (int i = 0; i < kTasks; ++i) {
    tasks.push_back(rt.spawn([](TailReceiver rx, Seen& s) -> rt::awaitable<void> {
      while (auto item = co_await rx.recv()) s.take(*item);
      s.ending.push_back("<end>");
    }(f.tail(0), seen[i])));
  }
  std::thread blocking([&s = seen[kTasks], rx = f.tail(0)]() mutable {
    while (auto item = rx.blocking_recv()) s.take(*item);
    s.ending.push_back("<end>");
  });
  std::thread polling([&s = seen[kTasks + 1], rx = f.tail(0)]() mutable {
    for (;;) {
      auto item = rx.try_recv();
      if (item) {
        s.take(*item);
      } else if (item.error() == rt::Error::Closed) {
        s.ending.push_back("<end>");
        return;
      } else {
        std::this_thread::yield();
      }
    }
  });
  // Waits until each tail has counted n events. The ten-second deadline turns a lost wake-up into
  // a reported failure rather than a hang; since seqs start at 0, the missing event is n - 1.
  auto all_have = [&](std::uint64_t n) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (;;) {
      std::size_t behind = 0;
      for (auto& s : seen) behind += s.count.load(std::memory_order_acquire) < n;
      if (behind == 0) return true;
      if (std::chrono::steady_clock::now() > deadline) {
        ADD_FAILURE() << behind << " tails never got event " << n - 1;
        return false;
      }
      std::this_thread::yield();
    }
  };
  // Even rounds append one event and odd rounds a batch of two, so both append paths must wake the
  // waiting tails. A full run gives 750 + 1500 = 2250 events.
  for (std::uint64_t r = 0; r < kRounds; ++r) {
    if (r % 2 == 0) {
      ASSERT_TRUE(f.append(bytes_of("a")));
    } else {
      ASSERT_TRUE(f.append_batch(payloads({"b", "c"})));
    }
    // Nothing is swept here, so next_seq equals the number of events a tail from 0 should have. A
    // failure breaks out instead of returning, so the close and joins below still run.
    if (!all_have(f.next_seq())) break;
  }
  const std::uint64_t total = f.next_seq();
  // Closing has to come before the joins: the tails loop until their stream ends, and would
  // otherwise wait for more events.
  ASSERT_TRUE(f.close());
  blocking.join();
  polling.join();
  for (auto& t : tasks) t.join();
  std::vector<std::uint64_t> every(total);
  for (std::uint64_t i = 0; i < total; ++i) every[i] = i;
  for (const auto& s : seen) {
    EXPECT_EQ(s.seqs, every);
    EXPECT_EQ(s.ending, (std::vector<std::string>{"!file closed", "<end>"}));
  }
}

TEST(RezazFile, CloseIsIdempotentEndsTailsAndKeepsReads) {
  auto f = mem();
  ASSERT_TRUE(f.append(bytes_of("a")));
  auto rx = f.tail(0);
  EXPECT_TRUE(f.close());
  EXPECT_TRUE(f.close());
  // An event queued before the close is still delivered, ahead of the closed error.
  EXPECT_EQ(drain(rx), (std::vector<std::string>{"a", "!file closed", "<end>"}));
  auto r = f.append(bytes_of("b"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "file closed");
  EXPECT_EQ(f.append_batch(payloads({"c"})).error(), RezazError::closed());
  EXPECT_EQ(f.skip_to(10).error(), RezazError::closed());
  EXPECT_EQ(texts(f.read_range(0, 10)), (std::vector<std::string>{"a"}));
  EXPECT_EQ(f.next_seq(), 1u);
  // A tail opened after the close gets no backfill, although event 0 is still retained and
  // readable through read_range.
  auto late = f.tail(0);
  EXPECT_EQ(drain(late), (std::vector<std::string>{"!file closed", "<end>"}));
}

TEST(RezazFile, AWithdrawalEndsTheTailsHandedOrAwaitingEventsPastIt) {
  auto f = mem();
  for (int i = 0; i < 6; ++i) ASSERT_TRUE(f.append(bytes_of(std::to_string(i))));
  auto handed = f.tail(0);
  // Draining here matters: this tail has now been handed events 4 and 5, which the withdrawal
  // takes back, so it must end with the given reason.
  EXPECT_EQ(drain(handed).size(), 6u);
  f.set_read_limit(0);  // a check against the leader's log begins
  // With the read limit at 0, neither tail can be handed anything yet. One waits at 2, below the
  // withdrawal point of 4, and the other at 5, past it.
  auto below = f.tail(2);
  auto above = f.tail(5);
  f.withdraw_from(4, RezazError::channel("parted"));
  EXPECT_EQ(drain(handed), (std::vector<std::string>{"!channel error: parted", "<end>"}));
  EXPECT_EQ(drain(above), (std::vector<std::string>{"!channel error: parted", "<end>"}));
  EXPECT_EQ(drain(below), (std::vector<std::string>{"2", "3"})) << "handed only what is still served, it stays";
  EXPECT_EQ(texts(f.read_range(0, 10)), (std::vector<std::string>{"0", "1", "2", "3"}));
  // The reason outlives the withdrawal: a new tail starting past the cut gets the same error,
  // while one starting at 3 is served normally.
  auto later = f.tail(5);
  EXPECT_EQ(drain(later), (std::vector<std::string>{"!channel error: parted", "<end>"}));
  auto within = f.tail(3);
  EXPECT_EQ(drain(within), (std::vector<std::string>{"3"}));
}

TEST(RezazFile, SkipToMovesForwardOnly) {
  auto f = mem();
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(f.append(bytes_of("x")));
  // A target below next_seq succeeds without effect; it neither moves the log back nor drops
  // events 0 to 4.
  ASSERT_TRUE(f.skip_to(5));
  EXPECT_EQ(f.next_seq(), 10u);
  EXPECT_EQ(f.len(), 10u);
  ASSERT_TRUE(f.skip_to(100));
  EXPECT_EQ(f.next_seq(), 100u);
  // The length counts retained events, not seqs, so it falls to 0 while next_seq jumps to 100.
  EXPECT_EQ(f.len(), 0u);
  EXPECT_EQ(*f.append(bytes_of("y")), 100u);
  EXPECT_EQ(texts(f.read_range(0, 200)), (std::vector<std::string>{"y"}));
}

TEST(RezazFile, RetentionSweeps) {
  // A config and the seqs that should survive one sweep of ten events. At 30 bytes each, three
  // events cost 90, so caps of 100 and 90 keep three, the limit being inclusive, and 89 keeps two.
  // With both limits set, five events would be allowed but 60 bytes hold only two.
  struct Case {
    const char* name;
    RezazFileConfig config;
    std::vector<std::uint64_t> kept;
  } cases[] = {
      {"no limits", {}, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}},
      {"max events 3", {.retention_max_events = 3}, {7, 8, 9}},
      // Ten 10-byte payloads count 30 bytes each.
      {"max bytes 100", {.retention_max_bytes = 100}, {7, 8, 9}},
      {"max bytes 90", {.retention_max_bytes = 90}, {7, 8, 9}},
      {"max bytes 89", {.retention_max_bytes = 89}, {8, 9}},
      {"events and bytes, the stricter wins", {.retention_max_events = 5, .retention_max_bytes = 60}, {8, 9}},
      {"max age far in the future", {.retention_max_age_ns = UINT64_MAX}, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}},
      {"max age 0 drops all", {.retention_max_age_ns = 0}, {}},
  };
  for (auto& c : cases) {
    auto f = mem(c.config);
    // Each payload is filled with the digit of its seq, which lets the last check confirm that the
    // first kept seq still maps to its own bytes after the sweep.
    for (int i = 0; i < 10; ++i) ASSERT_TRUE(f.append(Bytes(10, static_cast<std::uint8_t>('0' + i))));
    f.sweep_retention();
    EXPECT_EQ(seqs(f.read_range(0, 100)), c.kept) << c.name;
    EXPECT_EQ(f.timestamps().size(), c.kept.size()) << c.name;
    // Sweeping removes events but never reuses their seqs, even when nothing is kept.
    EXPECT_EQ(f.next_seq(), 10u) << c.name;
    // Appends continue after the sweep with intact payloads.
    ASSERT_TRUE(f.append(bytes_of("after"))) << c.name;
    EXPECT_EQ(texts(f.read_range(10, 11)), (std::vector<std::string>{"after"})) << c.name;
    if (!c.kept.empty()) {
      EXPECT_EQ(f.read_range(c.kept[0], c.kept[0] + 1)[0].bytes()[0], '0' + c.kept[0]) << c.name;
    }
  }
}

// A log held at its byte cap drops its oldest event at nearly every append (a channel of the
// greedy cache sits at its 100 MiB cap): that costs about the events appended and dropped, not
// a copy of all that is retained. Each append past a 32 MiB cap used to copy the tail (twice),
// some 10 s for the 200 below.
TEST(RezazFile, ALogTrimmedAtEachAppendCostsItsEventsNotACopyOfItsTail) {
  constexpr std::uint64_t kCap = 32u << 20;
  const Bytes event(64u << 10, 0x5a);
  auto f = mem({.retention_max_bytes = kCap});
  // Fills the log to its cap before timing starts. The payloads alone would fit exactly, 512 x
  // 65,536 bytes being 32 MiB, but 20 more bytes count per event, so the last sweep already drops
  // one.
  for (int i = 0; i < 512; ++i) {
    ASSERT_TRUE(f.append(event));
    f.sweep_retention();
  }
  // This is the oldest event, so the next trimming append drops it from the log while the reader
  // still holds it.
  const auto shared = f.read_range(f.first_retained_seq(), f.first_retained_seq() + 1);  // a reader's event
  const auto copy = [](const RezazEvent& e) { return Bytes(e.bytes().begin(), e.bytes().end()); };
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 200; ++i) {
    ASSERT_TRUE(f.append(Bytes(event.size(), static_cast<std::uint8_t>(i))));
    f.sweep_retention();
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  // What is kept is the newest events that fit the cap, whole.
  const auto kept = f.read_range(0, f.next_seq());
  // 33,554,432 / 65,556 rounds down to 511 events. After 712 appends the oldest one kept is
  // therefore seq 201, still from the untimed fill.
  ASSERT_EQ(kept.size(), kCap / (event.size() + 20));
  EXPECT_EQ(kept.front().seq(), f.next_seq() - kept.size());
  for (std::size_t i = 0; i < 200; ++i) {
    EXPECT_EQ(copy(kept[kept.size() - 200 + i]), Bytes(event.size(), static_cast<std::uint8_t>(i))) << i;
  }
  EXPECT_EQ(copy(kept.front()), event);
  // Held bytes count payloads only, without the 20 extra bytes per event that the cap includes,
  // and leave out the dropped event that the reader still holds.
  EXPECT_EQ(f.held_bytes(), kept.size() * event.size());
  EXPECT_EQ(copy(shared[0]), event) << "an event handed out keeps its bytes";
}

TEST(WriteToken, TextFormRoundTripsAndParseErrorsAreNamed) {
  const WriteToken t{.origin_hash = 0xab, .seq = 42};
  EXPECT_EQ(t.to_string(), "00000000000000ab:42");
  EXPECT_EQ(*WriteToken::parse("00000000000000ab:42"), t);
  // Parsing accepts more than to_string writes: uppercase hex and a leading plus on the seq both
  // pass.
  EXPECT_EQ(WriteToken::parse("00000000000000AB:+42")->origin_hash, 0xabu);
  EXPECT_EQ(WriteTokenHash{}(t), WriteTokenHash{}(WriteToken{0xab, 42}));
  // Malformed texts and the part blamed for each. An origin that is too short or too long fails
  // like one with a non-hex digit; 18446744073709551616 is 2^64, one more than a u64 holds. A
  // second colon is blamed on the seq, so the split happens at the first one.
  struct Case {
    const char* text;
    WriteTokenParseError err;
  } cases[] = {
      {"nocolon", WriteTokenParseError::BadFormat},
      {"abc:1", WriteTokenParseError::BadOrigin},
      {"00000000000000zz:1", WriteTokenParseError::BadOrigin},
      {"000000000000000ab:1", WriteTokenParseError::BadOrigin},
      {"00000000000000ab:", WriteTokenParseError::BadSeq},
      {"00000000000000ab:1x", WriteTokenParseError::BadSeq},
      {"00000000000000ab:18446744073709551616", WriteTokenParseError::BadSeq},
      {"00000000000000ab:1:2", WriteTokenParseError::BadSeq},
  };
  for (const auto& c : cases) {
    auto r = WriteToken::parse(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error(), c.err) << c.text;
  }
  EXPECT_EQ(message(WriteTokenParseError::BadFormat), "expected `<origin_hex>:<seq>`");
  EXPECT_EQ(message(WriteTokenParseError::BadOrigin), "origin must be 16 lowercase hex chars");
  EXPECT_EQ(message(WriteTokenParseError::BadSeq), "seq must be a decimal u64");
  // A leading plus is accepted in the origin too, and counts as one of its 16 characters.
  EXPECT_EQ(WriteToken::parse("+0000000000000ab:7")->origin_hash, 0xabu);
}

}  // namespace
}  // namespace vyx::rezaz
