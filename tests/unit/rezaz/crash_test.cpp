// A child process appends without pause and is killed with SIGKILL mid-stream, under each
// flush policy. Reopening must keep every event whose append had returned, in order, with its
// exact payload, and invent nothing. A second round tears the index and payload files the way
// a crash inside a write would, and continues appending after the repair. Then eight writer
// threads that sync after each append, sharing flushes, are killed the same way.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "core/clock.h"
#include "core/endian.h"
#include "support/self_exec.h"
#include "unit/rezaz/rezaz_support.h"

namespace vyx::rezaz {
namespace {

namespace fs = std::filesystem;
using namespace test;

constexpr const char* kEnv = "VYX_REZAZ_CRASH_CHILD";
constexpr std::size_t kMaxBatch = 8;

FsyncPolicy policy_at(int i) {
  switch (i) {
    case 0:
      return FsyncPolicy::never();
    case 1:
      return FsyncPolicy::every_n(1);
    case 2:
      return FsyncPolicy::every_n(64);
    case 3:
      return FsyncPolicy::every(std::chrono::milliseconds(1));
    default:
      return FsyncPolicy::interval_or_bytes(4096, std::chrono::milliseconds(0));
  }
}
constexpr int kPolicies = 5;

// The payload of seq s: its seq, then (s * 7919) % 300 bytes of s % 251.
Bytes payload_for(std::uint64_t s) {
  Bytes b(8 + (s * 7919) % 300, static_cast<std::uint8_t>(s % 251));
  core::store_le(b.data(), s);
  return b;
}

// The child: appends singles and batches for ever, reporting each returned seq on `fd`.
TEST(RezazCrashChild, AppendsUntilKilled) {
  const char* env = std::getenv(kEnv);
  if (env == nullptr) GTEST_SKIP() << "runs only as the child of the crash test";
  const std::string spec = env;
  const auto p1 = spec.find('|'), p2 = spec.rfind('|');
  const fs::path dir = spec.substr(0, p1);
  const int policy = std::stoi(spec.substr(p1 + 1, p2 - p1 - 1));
  const int fd = std::stoi(spec.substr(p2 + 1));
  auto rt = make_runtime();
  auto entered = rt.enter();
  auto rz = Rezaz::create(dir);
  auto f = rz->open_file(name("crash/log"), {.fsync_policy = policy_at(policy), .persistent = true});
  if (!f) std::_Exit(3);
  std::mt19937_64 rng(static_cast<std::uint64_t>(::getpid()));
  for (;;) {
    std::uint64_t next = f->next_seq();
    std::uint64_t last;
    if (rng() % 2 == 0) {
      auto r = f->append(payload_for(next));
      if (!r || *r != next) std::_Exit(4);
      last = *r;
    } else {
      const std::size_t n = 1 + rng() % kMaxBatch;
      std::vector<Payload> batch;
      for (std::size_t i = 0; i < n; ++i) batch.emplace_back(payload_for(next + i));
      auto r = f->append_batch(batch);
      if (!r || **r != next) std::_Exit(5);
      last = next + n - 1;
    }
    std::uint8_t msg[8];
    core::store_le(msg, last);
    if (::write(fd, msg, 8) != 8) std::_Exit(6);
  }
}

// The payload the child's writer `thread` appends as its `n`-th event: both numbers, then
// (n * 31) % 200 bytes of the thread's number.
Bytes thread_payload(std::uint64_t thread, std::uint64_t n) {
  Bytes b(16 + (n * 31) % 200, static_cast<std::uint8_t>(thread));
  core::store_le(b.data(), thread);
  core::store_le(b.data() + 8, n);
  return b;
}
constexpr int kWriters = 8;
constexpr std::size_t kThreadReport = 24;  // seq, thread, n

// The child: kWriters threads on one log, each appending and then syncing for ever, reporting
// (seq, thread, n) on `fd` once the sync after the append has returned.
TEST(RezazCrashChild, WritersSyncUntilKilled) {
  const char* env = std::getenv(kEnv);
  if (env == nullptr) GTEST_SKIP() << "runs only as the child of the crash test";
  const std::string spec = env;
  const fs::path dir = spec.substr(0, spec.find('|'));
  const int fd = std::stoi(spec.substr(spec.rfind('|') + 1));
  auto rt = make_runtime();
  auto entered = rt.enter();
  auto rz = Rezaz::create(dir);
  auto f = rz->open_file(name("crash/log"), {.persistent = true});
  if (!f) std::_Exit(3);
  std::mutex report_mu;
  std::vector<std::thread> writers;
  for (int t = 0; t < kWriters; ++t) {
    writers.emplace_back([&, t] {
      for (std::uint64_t n = 0;; ++n) {
        auto seq = f->append(thread_payload(t, n));
        if (!seq || !f->sync()) std::_Exit(4);
        std::uint8_t msg[kThreadReport];
        core::store_le(msg, *seq);
        core::store_le(msg + 8, std::uint64_t(t));
        core::store_le(msg + 16, n);
        std::lock_guard lock(report_mu);
        if (::write(fd, msg, sizeof msg) != sizeof msg) std::_Exit(6);
      }
    });
  }
  for (auto& w : writers) w.join();
}

// Runs the child test `child` until it has sent `min_reports` reports of `report_size` bytes,
// kills it with SIGKILL and hands every whole report it sent to `take`.
void run_and_kill(const fs::path& dir, const char* child, int policy, int min_reports, std::size_t report_size,
                  unsigned kill_delay_us, const std::function<void(const std::uint8_t*)>& take) {
  int pipefd[2];
  ASSERT_EQ(::pipe(pipefd), 0);
  const pid_t pid = vyx::test::spawn_self_filtered(
      child, {.env = {std::string(kEnv) + "=" + dir.string() + "|" + std::to_string(policy) + "|" + std::to_string(pipefd[1])},
              .close = {pipefd[0]}});
  ASSERT_GT(pid, 0);
  ::close(pipefd[1]);
  std::vector<std::uint8_t> buf(report_size);
  std::size_t have = 0;
  int reports = 0;
  auto read_report = [&]() -> bool {
    const ssize_t r = ::read(pipefd[0], buf.data() + have, report_size - have);
    if (r <= 0) return false;
    have += static_cast<std::size_t>(r);
    if (have == report_size) {
      take(buf.data());
      ++reports;
      have = 0;
    }
    return true;
  };
  while (reports < min_reports && read_report()) {
  }
  std::this_thread::sleep_for(std::chrono::microseconds(kill_delay_us));
  ::kill(pid, SIGKILL);
  while (read_report()) {
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  ::close(pipefd[0]);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "child ended on its own: " << status;
}

// The highest seq a child of AppendsUntilKilled reported, or nothing when it reported none.
std::optional<std::uint64_t> run_and_kill(const fs::path& dir, int policy, int min_reports, unsigned kill_delay_us) {
  std::optional<std::uint64_t> last;
  run_and_kill(dir, "RezazCrashChild.AppendsUntilKilled", policy, min_reports, 8, kill_delay_us,
               [&](const std::uint8_t* report) { last = core::load_le<std::uint64_t>(report); });
  return last;
}

void expect_intact(const fs::path& dir, std::uint64_t last_reported, const std::string& what) {
  auto rz = Rezaz::create(dir);
  auto f = rz->open_file(name("crash/log"), {.persistent = true});
  ASSERT_TRUE(f) << what;
  const std::uint64_t next = f->next_seq();
  EXPECT_GE(next, last_reported + 1) << what;
  EXPECT_LE(next, last_reported + 1 + kMaxBatch) << what << ": events invented";
  const auto events = f->read_range(0, next);
  ASSERT_EQ(events.size(), next) << what;
  for (std::uint64_t s = 0; s < next; ++s) {
    ASSERT_EQ(events[s].seq(), s) << what;
    ASSERT_EQ(events[s].payload().to_bytes(), payload_for(s)) << what << " seq " << s;
  }
  ASSERT_TRUE(f->close());
  const fs::path gen = dir / "crash" / "log" / "v0000000001";
  EXPECT_EQ(fs::file_size(gen / "idx"), next * 20) << what;
  EXPECT_EQ(fs::file_size(gen / "ts"), next * 8) << what;
}

TEST(RezazCrash, KilledWritersLoseNoReturnedAppendUnderEveryPolicy) {
  if (std::getenv(kEnv) != nullptr) GTEST_SKIP();
  auto rt = make_runtime();
  auto entered = rt.enter();
  std::mt19937 rng(7);
  for (int policy = 0; policy < kPolicies; ++policy) {
    TempDir dir;
    const std::string what = "policy " + std::to_string(policy);
    auto first = run_and_kill(dir.path(), policy, 300, rng() % 3000);
    ASSERT_TRUE(first) << what;
    expect_intact(dir.path(), *first, what + " round 1");

    // A crash inside a write: half an index record and payload bytes without a record.
    const fs::path gen = dir.path() / "crash" / "log" / "v0000000001";
    const Bytes junk(13, 0xEE);
    {
      Bytes idx = read_raw(gen / "idx");
      idx.insert(idx.end(), junk.begin(), junk.begin() + 7);
      write_raw(gen / "idx", idx);
      Bytes dat = read_raw(gen / "dat");
      dat.insert(dat.end(), junk.begin(), junk.end());
      write_raw(gen / "dat", dat);
    }
    auto second = run_and_kill(dir.path(), policy, 300, rng() % 3000);
    ASSERT_TRUE(second) << what;
    EXPECT_GT(*second, *first) << what;
    expect_intact(dir.path(), *second, what + " round 2");
  }
}

// Writers that share the log's flushes, killed mid-stream: the log reopens whole, dense and
// checksummed, and every event whose sync had returned is there with its writer's payload.
TEST(RezazCrash, KilledConcurrentWritersKeepEverySyncedAppend) {
  if (std::getenv(kEnv) != nullptr) GTEST_SKIP();
  auto rt = make_runtime();
  auto entered = rt.enter();
  TempDir dir;
  std::map<std::uint64_t, Bytes> synced;
  for (int round = 0; round < 2; ++round) {
    run_and_kill(dir.path(), "RezazCrashChild.WritersSyncUntilKilled", 0, 400, kThreadReport, 1000,
                 [&](const std::uint8_t* r) {
                   synced[core::load_le<std::uint64_t>(r)] =
                       thread_payload(core::load_le<std::uint64_t>(r + 8), core::load_le<std::uint64_t>(r + 16));
                 });
    ASSERT_GE(synced.size(), 400u * (round + 1));
    auto rz = Rezaz::create(dir.path());
    auto f = rz->open_file(name("crash/log"), {.persistent = true});
    ASSERT_TRUE(f) << f.error().message();
    const std::uint64_t next = f->next_seq();
    ASSERT_GT(next, synced.rbegin()->first);
    const auto events = f->read_range(0, next);
    ASSERT_EQ(events.size(), next) << "round " << round;
    for (const auto& [seq, payload] : synced) {
      ASSERT_EQ(events[seq].payload().to_bytes(), payload) << "round " << round << " seq " << seq;
    }
    ASSERT_TRUE(f->close());
    const fs::path gen = dir.path() / "crash" / "log" / "v0000000001";
    EXPECT_EQ(fs::file_size(gen / "idx"), next * 20);
    EXPECT_EQ(fs::file_size(gen / "ts"), next * 8);
  }
}

// A crash leaves each of the three files cut anywhere at or after the length it had when the
// last sync returned, each independently of the others (they are flushed together), or with
// blocks the file system allocated and never wrote reading as zeros (space an open log reserved
// past its content among them). Every such state reopens
// to exactly the records whose index record and payload both survived, never fewer than the
// synced ones, with their payloads; stamps the ts file lost take the open time; appends go on
// from there with their own stamps.
TEST(RezazTear, EveryFileCutAtEveryRecordBoundaryKeepsTheSyncedRecords) {
  if (std::getenv(kEnv) != nullptr) GTEST_SKIP();
  auto rt = make_runtime();
  auto entered = rt.enter();
  TempDir dir;
  const RezazFileConfig config{.persistent = true};
  const fs::path gen = dir.path() / "t" / "v0000000001";
  constexpr std::uint64_t kSynced = 3, kAll = 6;
  Bytes dat_at_sync;
  std::vector<std::uint64_t> stamps;
  {
    auto f = RezazFile::open_persistent(dir.path(), "t", config);
    ASSERT_TRUE(f);
    ASSERT_TRUE(f->append(payload_for(0)));
    ASSERT_TRUE(f->append_batch(std::vector<Payload>{Payload(payload_for(1)), Payload(payload_for(2))}));
    ASSERT_TRUE(f->sync());
    dat_at_sync = read_raw(gen / "dat");
    for (std::uint64_t s = kSynced; s < kAll; ++s) ASSERT_TRUE(f->append(payload_for(s)));
    stamps = f->timestamps();
    ASSERT_TRUE(f->close());
  }
  std::map<std::string, Bytes> full;
  for (const char* n : {"idx", "dat", "ts"}) full[n] = read_raw(gen / n);
  // Where each record's payload ends in dat.
  std::vector<std::uint64_t> dat_end;
  for (std::uint64_t s = 0, pos = 0; s < kAll; ++s) dat_end.push_back(pos += payload_for(s).size());
  // The synced payloads, then nothing but the space reserved past them.
  ASSERT_GE(dat_at_sync.size(), dat_end[kSynced - 1]);
  ASSERT_TRUE(std::all_of(dat_at_sync.begin() + static_cast<std::ptrdiff_t>(dat_end[kSynced - 1]), dat_at_sync.end(),
                          [](std::uint8_t b) { return b == 0; }));

  // Lengths at and after the synced one: each record boundary, and the middle of each record.
  auto cuts = [&](std::uint64_t record_size, const std::vector<std::uint64_t>* ends) {
    std::vector<std::uint64_t> out;
    for (std::uint64_t k = kSynced; k <= kAll; ++k) {
      const std::uint64_t at = ends ? ends->at(k - 1) : k * record_size;
      out.push_back(at);
      if (k < kAll) out.push_back(at + (ends ? (ends->at(k) - at) / 2 : record_size / 2));
    }
    return out;
  };
  struct State {
    std::string what;
    std::map<std::string, Bytes> files;
    std::uint64_t kept;     // records the open must keep
    std::uint64_t stamped;  // of those, records whose stamp survived
  };
  std::vector<State> states;
  for (std::uint64_t li : cuts(20, nullptr)) {
    for (std::uint64_t ld : cuts(0, &dat_end)) {
      for (std::uint64_t lt : cuts(8, nullptr)) {
        State st{fmt::format("idx {} dat {} ts {}", li, ld, lt), full, 0, 0};
        st.files["idx"].resize(li);
        st.files["dat"].resize(ld);
        st.files["ts"].resize(lt);
        const auto whole_payloads = static_cast<std::uint64_t>(
            std::upper_bound(dat_end.begin(), dat_end.end(), ld) - dat_end.begin());
        st.kept = std::min(li / 20, whole_payloads);
        st.stamped = std::min(st.kept, lt / 8);
        states.push_back(std::move(st));
      }
    }
  }
  for (std::uint64_t k = kSynced; k < kAll; ++k) {
    State idx_zeros{fmt::format("idx records {}.. read as zeros", k), full, k, k};
    std::fill(idx_zeros.files["idx"].begin() + static_cast<std::ptrdiff_t>(k * 20), idx_zeros.files["idx"].end(), 0);
    states.push_back(std::move(idx_zeros));
    State dat_zeros{fmt::format("payloads {}.. read as zeros", k), full, k, k};
    std::fill(dat_zeros.files["dat"].begin() + static_cast<std::ptrdiff_t>(dat_end[k - 1]), dat_zeros.files["dat"].end(), 0);
    states.push_back(std::move(dat_zeros));
    State ts_zeros{fmt::format("stamps {}.. read as zeros", k), full, kAll, k};
    std::fill(ts_zeros.files["ts"].begin() + static_cast<std::ptrdiff_t>(k * 8), ts_zeros.files["ts"].end(), 0);
    states.push_back(std::move(ts_zeros));
    // Reserved space past the content of every file, the records from k on never written.
    State reserved{fmt::format("records {}.. unwritten in reserved space", k), full, k, k};
    for (auto& [n, bytes] : reserved.files) {
      const std::uint64_t keep = n == "idx" ? k * 20 : n == "ts" ? k * 8 : dat_end[k - 1];
      bytes.resize(keep);
      bytes.resize(keep + 16384, 0);
    }
    states.push_back(std::move(reserved));
  }
  State whole_reserved{"every record written, reserved space past each file", full, kAll, kAll};
  for (auto& [n, bytes] : whole_reserved.files) bytes.resize(bytes.size() + 5000, 0);
  states.push_back(std::move(whole_reserved));

  for (const auto& st : states) {
    for (const char* n : {"idx", "dat", "ts"}) write_raw(gen / n, st.files.at(n));
    const auto before = core::unix_ns();
    std::vector<std::uint64_t> reopened_stamps;
    {
      auto f = RezazFile::open_persistent(dir.path(), "t", config);
      ASSERT_TRUE(f) << st.what << ": " << f.error().message();
      ASSERT_GE(st.kept, kSynced);
      ASSERT_EQ(f->next_seq(), st.kept) << st.what;
      const auto events = f->read_range(0, kAll);
      ASSERT_EQ(events.size(), st.kept) << st.what;
      for (std::uint64_t s = 0; s < st.kept; ++s) ASSERT_EQ(events[s].payload().to_bytes(), payload_for(s)) << st.what;
      const auto ts = f->timestamps();
      for (std::uint64_t s = 0; s < st.kept; ++s) {
        if (s < st.stamped) {
          ASSERT_EQ(ts[s], stamps[s]) << st.what << " seq " << s;
        } else {
          ASSERT_GE(ts[s], before) << st.what << " seq " << s;
        }
      }
      ASSERT_EQ(*f->append(payload_for(st.kept)), st.kept) << st.what;
      reopened_stamps = f->timestamps();
      ASSERT_TRUE(f->close());
    }
    auto again = RezazFile::open_persistent(dir.path(), "t", config);
    ASSERT_TRUE(again) << st.what << ": " << again.error().message();
    ASSERT_EQ(again->next_seq(), st.kept + 1) << st.what;
    ASSERT_EQ(again->read_range(st.kept, st.kept + 1).at(0).payload().to_bytes(), payload_for(st.kept)) << st.what;
    ASSERT_EQ(again->timestamps(), reopened_stamps) << st.what;
  }
}

}  // namespace
}  // namespace vyx::rezaz
