/*
 * Checks the event envelope and the adapter built on it, using the tasks model as the example.
 * Writes are appended to a channel file, and a background fold decodes them into state, so tests
 * wait on a sequence number before reading what a write changed. Two numberings run side by side:
 * the log seq, which the file assigns to each event, and the origin seq, which an adapter stamps
 * on its own writes. Raw appends to the same file supply events the fold cannot decode.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <thread>

#include "core/endian.h"
#include "crypto/xxh3.h"
#include "storage/zuzove/tasks/tasks.h"
#include "unit/zuzove/zuzove_support.h"

namespace vyx::zuzove {
namespace {

using namespace test;
using namespace std::chrono_literals;

constexpr std::uint64_t kOrigin = 0x1122334455667788;

// Builds an event by hand. The 24-byte envelope goes first, then the body, and sealing comes last
// because the checksum covers the body.
Bytes task_created(std::uint64_t origin, std::uint64_t oseq, std::uint64_t id, std::string_view title, std::uint64_t now) {
  Bytes ev;
  begin_event(ev, DISPATCH_TASK_CREATED, origin, oseq);
  core::Writer w(ev);
  w.write_u64(id);
  w.write_string(title);
  w.write_u64(now);
  seal_event(ev);
  return ev;
}

TEST(Envelope, LayoutOfATaskCreatedEvent) {
  const Bytes ev = task_created(kOrigin, 0, 7, "abc", 5);
  ASSERT_EQ(ev.size(), 30u);
  EXPECT_EQ(Bytes(ev.begin(), ev.begin() + 4), (Bytes{1, 0, 0, 0}));
  EXPECT_EQ(core::load_le<std::uint64_t>(ev.data() + 4), kOrigin);
  EXPECT_EQ(core::load_le<std::uint64_t>(ev.data() + 12), 0u);
  // The body starts at offset 24 and its integers are variable-length: id 7, title length 3, the
  // title and time 5 take one byte each or less than a word, giving 24 + 6 = 30 bytes in all.
  EXPECT_EQ(Bytes(ev.begin() + 24, ev.end()), (Bytes{0x07, 0x03, 'a', 'b', 'c', 0x05}));
  Bytes hashed = ev;
  // The checksum is taken with its own four bytes set to zero, then cut to the low 32 bits of the
  // hash.
  std::fill(hashed.begin() + 20, hashed.begin() + 24, 0);
  EXPECT_EQ(core::load_le<std::uint32_t>(ev.data() + 20), static_cast<std::uint32_t>(crypto::xxh3_64(hashed)));
  // The same value can be had from the envelope fields and the body alone, without the original
  // buffer.
  EXPECT_EQ(compute_checksum_with_meta({.dispatch = 1, .origin_hash = kOrigin}, ByteView(ev).subspan(24)),
            core::load_le<std::uint32_t>(ev.data() + 20));
}

TEST(Envelope, ChecksCoverTheRightBytes) {
  const Bytes good = task_created(kOrigin, 3, 1, "t", 2);
  struct Case {
    const char* name;
    std::size_t byte;
    bool still_valid;
  } cases[] = {
      {"reserved byte 2", 2, true}, {"reserved byte 3", 3, true}, {"flags", 1, false},
      {"origin hash", 6, false},    {"origin seq", 13, false},    {"body", 25, false},
  };
  for (const auto& c : cases) {
    Bytes ev = good;
    // One flipped bit per case. Bytes 2 and 3 may change without harm because the check recomputes
    // the hash from the decoded fields, which leave them out; a change in a field or in the body
    // breaks it.
    ev[c.byte] ^= 0x40;
    EXPECT_EQ(check_envelope("tasks", ev, 9).has_value(), c.still_valid) << c.name;
  }
  // The older body-only checksum is accepted the same way.
  Bytes v1 = good;
  core::store_le(v1.data() + 20, static_cast<std::uint32_t>(crypto::xxh3_64(ByteView(v1).subspan(24))));
  EXPECT_TRUE(check_envelope("tasks", v1, 0));
  // The mismatch text names the log seq and both checksums as 0x + 8 hex digits.
  Bytes bad = good;
  core::store_le(bad.data() + 20, std::uint32_t{0xbeef});
  const std::uint32_t v2 = core::load_le<std::uint32_t>(good.data() + 20);
  EXPECT_EQ(check_envelope("memories", bad, 42).error().message(),
            fmt::format("decode failed: memories fold: EventMeta checksum mismatch at seq 42 (got 0x0000beef, v2 "
                        "expected {:#010x})",
                        v2));
  EXPECT_EQ(check_envelope("tasks", Bytes(23, 0), 0).error().message(),
            "decode failed: tasks payload too short: 23 bytes (need >= 24)");
  EXPECT_EQ(check_envelope("workflow", {}, 0).error().message(),
            "decode failed: workflow payload too short: 0 bytes (need >= 24)");
}

TEST(Envelope, BareEnvelopesDecodeByDispatch) {
  TasksState s;
  for (std::uint8_t dispatch : {DISPATCH_TASK_CREATED, std::uint8_t{99}}) {
    Bytes ev;
    begin_event(ev, dispatch, kOrigin, 0);
    seal_event(ev);
    // Both envelopes are valid but have no body. The created event fails because its fields are
    // absent, while dispatch 99 is unknown to this model and is passed over as a success, so
    // neither touches the state.
    auto r = TasksFold::apply(rezaz::RezazEvent({.seq = 0}, rezaz::Payload(ev)), s);
    if (dispatch == 99) {
      EXPECT_TRUE(r);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().kind, rezaz::RezazErrorKind::Decode);
    }
  }
  EXPECT_TRUE(s.tasks.empty());
}

using Adapter = ModelFixture;

TEST_F(Adapter, OpenReturnsOnceTheExistingFileIsFolded) {
  auto empty = run([&] { return TasksAdapter::open_with_config(*rz, {}, kOrigin); });
  ASSERT_TRUE(empty);
  // Nothing has been folded yet, which is reported as nullopt and stays distinct from seq 0.
  EXPECT_EQ(empty->core().folded_through(), std::nullopt);
  for (std::uint64_t i = 0; i < 2000; ++i) ASSERT_TRUE(empty->create(i, "t", i));
  // A second adapter over the same file replays all of it (past its tail queue) before it
  // returns.
  auto second = run([&] { return TasksAdapter::open_with_config(*rz, {}, 0x99); });
  ASSERT_TRUE(second);
  EXPECT_EQ(second->core().folded_through(), std::optional<std::uint64_t>(1999));
  EXPECT_EQ(second->count(), 2000u);
}

TEST_F(Adapter, SkippedEventsDoNotStopTheFoldAndWaitsCompletePastThem) {
  auto a = run([&] { return TasksAdapter::open_with_config(*rz, {}, kOrigin); });
  ASSERT_TRUE(a);
  ASSERT_EQ(*a->create(1, "one", 1), 0u);
  ASSERT_EQ(*raw_file(kTasksChannel).append(Bytes(30, 0xAB)), 1u);  // fails its checksum
  const auto later = *a->create(2, "two", 2);
  wait_seq(*a, later);
  // The two watermarks part here. The folded one counts events passed, decoded or not, and reaches
  // 2; the applied one stops before the first skipped event and stays at 0, even though seq 2 did
  // change the state. A token wait therefore cannot rely on the applied watermark alone.
  EXPECT_EQ(a->core().folded_through(), std::optional<std::uint64_t>(2));
  EXPECT_EQ(a->core().applied_through(), std::optional<std::uint64_t>(0));
  EXPECT_EQ(a->count(), 2u);
  // The write after the skipped event is visible to its writer; the skipped one says so.
  auto ok = run([&] { return a->core().wait_for_token(a->token(later), 1s); });
  EXPECT_TRUE(ok) << ok.error().message();
  auto skipped = run([&] { return a->core().wait_for_token(a->token(1), 1s); });
  ASSERT_FALSE(skipped);
  EXPECT_EQ(skipped.error().message(), "token seq 1 was skipped by the fold (its event could not be decoded)");
  // Zero timeout: an applied token still succeeds, an unapplied one times out at once.
  EXPECT_TRUE(run([&] { return a->core().wait_for_token(a->token(0), 0s); }));
  EXPECT_EQ(run([&] { return a->core().wait_for_token(a->token(50), 0s); }).error().message(),
            "read-your-writes wait timed out");
}

TEST_F(Adapter, CloseEndsWritesAndWaits) {
  auto a = run([&] { return TasksAdapter::open_with_config(*rz, {}, kOrigin); });
  ASSERT_TRUE(a);
  ASSERT_TRUE(a->create(1, "x", 1));
  wait_seq(*a, 0);
  // A wait in progress when the adapter closes ends with the closed error instead of hanging.
  auto pending = runtime.spawn(a->core().wait_for_seq(10));
  auto token = runtime.spawn(a->core().wait_for_token(a->token(10), std::chrono::hours(1)));
  a->close();
  // Closing twice is allowed, and the second call changes nothing the checks below look at.
  a->close();
  EXPECT_EQ(pending.join().error().kind, WaitForSeqError::Kind::Closed);
  EXPECT_EQ(token.join().error().message(), "adapter closed");
  EXPECT_EQ(run([&] { return a->core().wait_for_seq(11); }).error().message(), "adapter closed");
  // Seq 0 was folded before the close, so this wait still succeeds; only waits for something not
  // yet folded get the closed error.
  EXPECT_TRUE(run([&] { return a->core().wait_for_seq(0); }));
  // The fold task ends some time after close returns, so poll for up to 100 rounds.
  for (int i = 0; i < 100 && a->is_running(); ++i) std::this_thread::sleep_for(1ms);
  EXPECT_FALSE(a->is_running());
  const auto counter = a->core().origin_seq_counter();
  auto w = a->create(2, "y", 2);
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().message(), "adapter closed");
  EXPECT_EQ(raw_file(kTasksChannel).next_seq(), 1u);
  // The refused write appended nothing, as next_seq is still 1, yet it used up an origin number.
  // Origin sequences can thus have gaps.
  EXPECT_EQ(a->core().origin_seq_counter(), counter + 1);
  EXPECT_EQ(a->count(), 1u);
}

TEST_F(Adapter, TokenWaitsCheckOriginAndAreBounded) {
  auto a = run([&] { return TasksAdapter::open_with_config(*rz, {}, kOrigin); });
  ASSERT_TRUE(a);
  auto wrong = run([&] { return a->core().wait_for_token({.origin_hash = 0xab, .seq = 0}, 1s); });
  EXPECT_EQ(wrong.error().message(), "token origin 00000000000000ab != adapter origin 1122334455667788");
  std::vector<rt::JoinHandle<std::expected<void, WaitForTokenError>>> waiting;
  // The file is empty, so seq 5 cannot be reached yet and the waits hold their places. 1024 of
  // them fill the queue, and the next wait is refused at once with an error other than the
  // timeout.
  for (int i = 0; i < 1024; ++i) waiting.push_back(runtime.spawn(a->core().wait_for_token(a->token(5), std::chrono::hours(1))));
  // Watch the queue fill without taking a place in it (a probe would race the waiters for one).
  const auto until = std::chrono::steady_clock::now() + 60s;
  while (a->core().free_token_waits() != 0 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_EQ(a->core().free_token_waits(), 0u);
  auto full = run([&] { return a->core().wait_for_token(a->token(5), 1s); });
  EXPECT_EQ(full.error().message(), "read-your-writes wait-queue saturated; retry later");
  // Six writes take seqs 0 to 5, so the last one releases every queued wait.
  for (std::uint64_t i = 0; i < 6; ++i) ASSERT_TRUE(a->create(i, "t", i));
  for (auto& w : waiting) EXPECT_TRUE(w.join());
}

TEST_F(Adapter, ReopenContinuesTheOriginSequence) {
  {
    auto a = run([&] { return TasksAdapter::open_with_config(*rz, {}, kOrigin); });
    for (std::uint64_t i = 0; i < 10; ++i) ASSERT_TRUE(a->create(i, "t", i));
    auto other = run([&] { return TasksAdapter::open_with_config(*rz, {}, 0x5); });
    ASSERT_TRUE(other->create(100, "o", 1));
  }
  auto b = run([&] { return TasksAdapter::open_with_config(*rz, {}, kOrigin); });
  ASSERT_TRUE(b);
  // Replay restores the counter from events of this origin only. The file holds eleven events, but
  // the one written under origin 0x5 does not count, so the next number is 10. The write below
  // lands at log seq 11 and carries origin seq 10 at envelope offset 12.
  EXPECT_EQ(b->core().origin_seq_counter(), 10u);
  const auto seq = *b->create(11, "n", 1);
  const auto ev = raw_file(kTasksChannel).read_range(seq, seq + 1);
  EXPECT_EQ(core::load_le<std::uint64_t>(ev[0].bytes().data() + 12), 10u);
}

TEST_F(Adapter, OpenOverAFileWithNothingRetainedFailsWithFoldStopped) {
  // The next seq becomes 5 with no event before it. Opening waits for seq 4, the last one
  // assigned, which can never be folded, so it must fail rather than hang.
  ASSERT_TRUE(raw_file(kTasksChannel).skip_to(5));
  auto a = run([&] { return TasksAdapter::open_with_config(*rz, {}, kOrigin); });
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error().message(), "fold stopped before seq 4; folded through None");
}

TEST_F(Adapter, SnapshotOpenChecksItsInput) {
  // Resuming starts at last_seq + 1, which would overflow for the largest value, so it is refused
  // even though the bytes are a valid empty snapshot: origin counter 0, state length 1, and a
  // state of zero tasks.
  auto max = run([&] { return TasksAdapter::open_from_snapshot_with_config(*rz, {}, kOrigin, Bytes{0, 1, 0}, UINT64_MAX); });
  EXPECT_EQ(max.error().message(), "rezaz: encode failed: snapshot last_seq at u64::MAX; cannot resume");
  // The state length says 5 but no bytes follow.
  auto unwrap = run([&] { return TasksAdapter::open_from_snapshot_with_config(*rz, {}, kOrigin, Bytes{0, 5}, std::nullopt); });
  EXPECT_EQ(unwrap.error().message(), "rezaz: encode failed: tasks snapshot unwrap: length exceeds remaining input");
  // The length is right this time, but the one-byte state announces 9 tasks and holds none, so the
  // failure comes from the inner decoder.
  auto state = run([&] { return TasksAdapter::open_from_snapshot_with_config(*rz, {}, kOrigin, Bytes{0, 1, 9}, std::nullopt); });
  EXPECT_EQ(state.error().kind, ZuzoveAdapterError::Kind::Rezaz);
  EXPECT_TRUE(state.error().message().starts_with("rezaz: encode failed: deserialize snapshot: ")) << state.error().message();
}

TEST_F(Adapter, SnapshotRecordsTheFoldedWatermarkSoRestoreNeverReapplies) {
  auto a = run([&] { return TasksAdapter::open_with_config(*rz, {}, kOrigin); });
  ASSERT_TRUE(a->create(1, "one", 1));
  ASSERT_TRUE(raw_file(kTasksChannel).append(Bytes(30, 0xAB)));
  const auto s2 = *a->create(2, "two", 2);
  wait_seq(*a, s2);
  const auto snap = a->snapshot();
  // The snapshot records the folded watermark, 2, not the applied one, which the bad event at seq
  // 1 holds at 0. Resuming from the applied one would start at 1 and fold the creation of task 2
  // again, on top of a state that already has it.
  EXPECT_EQ(snap.last_seq, std::optional<std::uint64_t>(2));
  ASSERT_TRUE(a->rename(2, "renamed", 3));
  auto b = run([&] { return TasksAdapter::open_from_snapshot_with_config(*rz, {}, kOrigin, snap.bytes, snap.last_seq); });
  ASSERT_TRUE(b);
  EXPECT_EQ(b->core().start_seq(), 3u);
  wait_seq(*b, 3);
  EXPECT_EQ(b->get(2)->title, "renamed");
  EXPECT_EQ(b->count(), 2u);
  // The snapshot carries the counter after two writes, and folding the rename brings it to three,
  // level with the first adapter.
  EXPECT_EQ(b->core().origin_seq_counter(), a->core().origin_seq_counter());
}

}  // namespace
}  // namespace vyx::zuzove
