// Log append throughput, in one run:
//   - in memory: single appends and batches of 64;
//   - on disk under each flush policy (the flush runs in the background), single and batched;
//   - durable appends (append, then sync; single and batches of 64) beside SQLite (WAL,
//     synchronous=FULL, one transaction per durable point) and beside a raw write + fdatasync
//     loop of the same record bytes (payload, index record and timestamp) to one file, all in
//     the same directory, taking turns in rounds so that each sees the same disk;
//   - durable appends from 8 threads at once, each append + sync, on one log and on 8 logs,
//     beside 8 threads each INSERT + COMMIT on one SQLite database (each thread its own
//     connection: waiting on SQLite's busy handler, and queued on a mutex of the program's) and
//     on 8 databases, taking turns the same way;
//   - tail fan-out: one writer, 16 subscribers.
// Records carry 128-byte payloads.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/rt/runtime.h"
#include "mesh/channel/channel_name.h"
#include "storage/rezaz/manager.h"
#include "support/temp_dir.h"

namespace {

using namespace vyx;
using namespace vyx::rezaz;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kPayload = 128;
constexpr std::size_t kRecordOnDisk = kPayload + 20 + 8;
constexpr std::size_t kBatch = 64;

double since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

void row(const char* what, double events, double secs) {
  std::printf("  %-58s %12.0f appends/s  (%.0f in %.3f s)\n", what, events / secs, events, secs);
}

// Runs `step` (which appends `per_step` events) until `min_events` are in or `max_secs` passed.
double rate(std::size_t per_step, std::size_t min_events, double max_secs, const std::function<void()>& step,
            const char* what) {
  const auto t0 = Clock::now();
  std::size_t n = 0;
  while (n < min_events && (n == 0 || since(t0) < max_secs)) {
    step();
    n += per_step;
  }
  const double secs = since(t0);
  row(what, static_cast<double>(n), secs);
  return static_cast<double>(n) / secs;
}

mesh::channel::ChannelName name(const std::string& s) { return *mesh::channel::ChannelName::create(s); }

std::vector<Payload> batch_payloads() {
  std::vector<Payload> b;
  for (std::size_t i = 0; i < kBatch; ++i) b.emplace_back(Bytes(kPayload, static_cast<std::uint8_t>(i)));
  return b;
}

// The raw baseline: one file, `records` records per write, each write followed by fdatasync.
struct RawFile {
  RawFile(const std::filesystem::path& path, std::size_t records)
      : fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0600)), buf(kRecordOnDisk * records, 0x5a) {}
  ~RawFile() { ::close(fd); }
  void step() {
    if (::write(fd, buf.data(), buf.size()) != static_cast<ssize_t>(buf.size())) std::abort();
    ::fdatasync(fd);
  }
  int fd;
  Bytes buf;
};

// The same raw loop over the log's own layout: payloads, 20-byte index records and 8-byte
// timestamps in three files, each written and then flushed one after another.
struct RawThreeFiles {
  RawThreeFiles(const std::filesystem::path& dir, std::size_t records)
      : sizes{kPayload * records, 20 * records, 8 * records}, buf(kPayload * records, 0x5a) {
    for (int i = 0; i < 3; ++i) {
      const auto path = dir / ("raw3-" + std::to_string(records) + "-" + std::to_string(i));
      fds[i] = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0600);
    }
  }
  ~RawThreeFiles() {
    for (int fd : fds) ::close(fd);
  }
  void step() {
    for (int i = 0; i < 3; ++i) {
      if (::write(fds[i], buf.data(), sizes[i]) != static_cast<ssize_t>(sizes[i])) std::abort();
    }
    for (int fd : fds) ::fdatasync(fd);
  }
  int fds[3];
  std::size_t sizes[3];
  Bytes buf;
};

// SQLite as an application would keep the same log: WAL, synchronous=FULL, one row (seq,
// timestamp, payload) per event and one transaction per durable point. Several connections
// may share one database (each with its own seqs, `seq_base` apart); a busy database is
// waited for by SQLite's busy handler.
struct Sqlite {
  Sqlite(const std::filesystem::path& path, std::size_t rows, std::uint64_t seq_base = 0)
      : rows(rows), seq(seq_base), payload(kPayload, 7) {
    if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) std::abort();
    sqlite3_busy_timeout(db, 60'000);
    exec("PRAGMA journal_mode=WAL");
    exec("PRAGMA synchronous=FULL");
    exec("CREATE TABLE IF NOT EXISTS log(seq INTEGER PRIMARY KEY, ts INTEGER NOT NULL, payload BLOB NOT NULL)");
    // IMMEDIATE takes the write lock at BEGIN, so that two writers never both start a read
    // transaction and then find that only one of them may write.
    prepare("BEGIN IMMEDIATE", &begin);
    prepare("COMMIT", &commit);
    prepare("INSERT INTO log(seq, ts, payload) VALUES(?, ?, ?)", &insert);
  }
  ~Sqlite() {
    for (sqlite3_stmt* st : {begin, commit, insert}) sqlite3_finalize(st);
    sqlite3_close(db);
  }
  void exec(const char* sql) {
    if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK) std::abort();
  }
  void prepare(const char* sql, sqlite3_stmt** st) {
    if (sqlite3_prepare_v2(db, sql, -1, st, nullptr) != SQLITE_OK) std::abort();
  }
  static void run(sqlite3_stmt* st) {
    if (sqlite3_step(st) != SQLITE_DONE) std::abort();
    sqlite3_reset(st);
  }
  void step() {
    run(begin);
    const auto now = std::chrono::system_clock::now().time_since_epoch().count();
    for (std::size_t i = 0; i < rows; ++i) {
      sqlite3_bind_int64(insert, 1, static_cast<sqlite3_int64>(seq++));
      sqlite3_bind_int64(insert, 2, now);
      sqlite3_bind_blob(insert, 3, payload.data(), static_cast<int>(payload.size()), SQLITE_STATIC);
      run(insert);
    }
    run(commit);
  }
  sqlite3* db = nullptr;
  sqlite3_stmt *begin = nullptr, *commit = nullptr, *insert = nullptr;
  std::size_t rows;
  std::uint64_t seq;
  Bytes payload;
};

constexpr int kThreads = 8;

// Durable points per second of `threads` threads, each making `per_thread` points with its own
// step(i) from one start line; the clock runs until the last one is done.
double threads_rate(int threads, int per_thread, const std::function<void(int)>& step) {
  std::atomic<int> ready{0};
  std::atomic<bool> go{false};
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([&, t] {
      ready.fetch_add(1);
      while (!go.load(std::memory_order_acquire)) std::this_thread::yield();
      for (int k = 0; k < per_thread; ++k) step(t);
    });
  }
  while (ready.load() < threads) std::this_thread::yield();
  const auto t0 = Clock::now();
  go.store(true, std::memory_order_release);
  for (auto& th : pool) th.join();
  return threads * per_thread / since(t0);
}

// The median of each contender's rates, taking turns: `rounds` rounds, each calling every
// contender's round once, in order; a round returns its rate.
std::vector<double> take_turn_rates(const std::vector<std::function<double()>>& contenders, int rounds) {
  std::vector<std::vector<double>> rates(contenders.size());
  for (int r = 0; r < rounds; ++r) {
    for (std::size_t i = 0; i < contenders.size(); ++i) rates[i].push_back(contenders[i]());
  }
  std::vector<double> out;
  for (auto& v : rates) {
    std::sort(v.begin(), v.end());
    out.push_back(v[v.size() / 2]);
  }
  return out;
}

// Durable points per second of each contender, taking turns: `rounds` rounds of `per_round`
// points each; the figure of each is its median round.
std::vector<double> take_turns(const std::vector<std::function<void()>>& steps, int rounds, int per_round) {
  std::vector<std::function<double()>> contenders;
  for (const auto& step : steps) {
    contenders.push_back([&step, per_round] {
      const auto t0 = Clock::now();
      for (int k = 0; k < per_round; ++k) step();
      return per_round / since(t0);
    });
  }
  return take_turn_rates(contenders, rounds);
}

}  // namespace

int main(int argc, char** argv) {
  auto runtime = rt::Runtime::create({.worker_threads = 2});
  auto entered = runtime->enter();
  test::TempDir dir("vyx-bench-rezaz");
  auto rz = Rezaz::create(dir.path());
  const Bytes one(kPayload, 7);
  const auto batch = batch_payloads();
  int channel = 0;
  auto fresh = [&](RezazFileConfig c) {
    c.heap_capacity_hint = 0;
    return *rz->open_file(name("bench/c" + std::to_string(channel++)), std::move(c));
  };

  // The fan-out figures, also run alone when "fanout" is the only argument.
  auto fan_out = [&] {
    std::printf("\nTail fan-out: one writer, 16 subscribers (tasks on the runtime), in memory\n");
    for (std::size_t per_append : {std::size_t{1}, kBatch}) {
      constexpr std::size_t kEvents = 640'000;
      constexpr int kSubscribers = 16;
      auto base = fresh({.tail_buffer_size = kEvents});
      const auto t_alone = Clock::now();
      for (std::size_t i = 0; i < kEvents; i += per_append) {
        if (per_append == 1) {
          (void)base.append(one);
        } else {
          (void)base.append_batch(batch);
        }
      }
      const double alone = kEvents / since(t_alone);
      auto f = fresh({.tail_buffer_size = kEvents});
      std::vector<rt::JoinHandle<std::size_t>> readers;
      for (int i = 0; i < kSubscribers; ++i) {
        readers.push_back(runtime->spawn([](TailReceiver t) -> rt::awaitable<std::size_t> {
          std::size_t got = 0;
          while (got < kEvents) {
            auto item = co_await t.recv();
            if (!item || !*item) break;
            ++got;
          }
          co_return got;
        }(f.tail(0))));
      }
      const auto t0 = Clock::now();
      for (std::size_t i = 0; i < kEvents; i += per_append) {
        if (per_append == 1) {
          (void)f.append(one);
        } else {
          (void)f.append_batch(batch);
        }
      }
      std::size_t delivered = 0;
      for (auto& r : readers) delivered += r.join();
      const double secs = since(t0);
      const std::string what = per_append == 1 ? "single appends" : "batches of 64";
      row((what + ", until all 16 have read").c_str(), static_cast<double>(kEvents), secs);
      std::printf("  %-58s %12.0f events/s\n", "deliveries to subscribers", delivered / secs);
      std::printf("  ratio fan-out 16 / no subscribers, %s: %.2f\n", what.c_str(), (kEvents / secs) / alone);
    }
  };
  // The figures of 8 threads at once, also run alone when "threads" is the only argument.
  auto threaded = [&] {
    std::printf("\nDurable from %d threads at once: each thread appends one event, then syncs, again and again\n", kThreads);
    std::printf("  (contenders take turns: 7 rounds of %d x 100 durable points each; the median round of each)\n", kThreads);
    {
      constexpr int kPerThread = 100;
      auto shared = fresh({.persistent = true});
      std::vector<RezazFile> own;
      for (int t = 0; t < kThreads; ++t) own.push_back(fresh({.persistent = true}));
      const auto one_db = dir.path() / "sqlite-threads.db";
      std::vector<std::unique_ptr<Sqlite>> busy, queued, apart;
      for (int t = 0; t < kThreads; ++t) {
        busy.push_back(std::make_unique<Sqlite>(one_db, 1, std::uint64_t(t) << 40));
        queued.push_back(std::make_unique<Sqlite>(one_db, 1, (std::uint64_t(t) << 40) + (std::uint64_t{1} << 39)));
        apart.push_back(std::make_unique<Sqlite>(dir.path() / ("sqlite-apart-" + std::to_string(t) + ".db"), 1));
      }
      std::mutex sqlite_turn;
      const auto rates = take_turn_rates(
          {[&] {
             return threads_rate(kThreads, kPerThread, [&](int) {
               (void)shared.append(one);
               (void)shared.sync();
             });
           },
           [&] {
             return threads_rate(kThreads, kPerThread, [&](int t) {
               (void)own[t].append(one);
               (void)own[t].sync();
             });
           },
           [&] { return threads_rate(kThreads, kPerThread, [&](int t) { busy[t]->step(); }); },
           [&] {
             return threads_rate(kThreads, kPerThread, [&](int t) {
               std::lock_guard lock(sqlite_turn);
               queued[t]->step();
             });
           },
           [&] { return threads_rate(kThreads, kPerThread, [&](int t) { apart[t]->step(); }); }},
          7);
      const double lite = std::max(rates[2], rates[3]);
      std::printf("  %-58s %12.0f appends/s\n", "append + sync, 8 threads on one log", rates[0]);
      std::printf("  %-58s %12.0f appends/s\n", "append + sync, 8 threads on 8 logs (one each)", rates[1]);
      std::printf("  %-58s %12.0f rows/s\n", "SQLite, 8 connections to one database, busy handler", rates[2]);
      std::printf("  %-58s %12.0f rows/s\n", "SQLite, 8 connections to one database, program's mutex", rates[3]);
      std::printf("  %-58s %12.0f rows/s\n", "SQLite, 8 connections to 8 databases (one each)", rates[4]);
      std::printf("  ratio durable 8 threads one log / SQLite 8 threads one database, busy handler: %.2f\n",
                  rates[0] / rates[2]);
      std::printf("  ratio durable 8 threads one log / SQLite 8 threads one database (the faster): %.2f\n",
                  rates[0] / lite);
      std::printf("  ratio durable 8 threads 8 logs / SQLite 8 threads one database (the faster): %.2f\n",
                  rates[1] / lite);
      std::printf("  ratio durable 8 threads 8 logs / SQLite 8 threads 8 databases: %.2f\n", rates[1] / rates[4]);
      (void)shared.close();
      for (auto& f : own) (void)f.close();
    }
  };
  if (argc == 2 && std::string(argv[1]) == "threads") {
    threaded();
    return 0;
  }
  if (argc == 2 && std::string(argv[1]) == "fanout") {
    fan_out();
    return 0;
  }

  std::printf("In memory (%zu-byte payloads)\n", kPayload);
  {
    auto f = fresh({});
    rate(1, 1'000'000, 5, [&] { (void)f.append(one); }, "single append");
    auto g = fresh({});
    rate(kBatch, 2'000'000, 5, [&] { (void)g.append_batch(batch); }, "batch of 64");
  }

  std::printf("\nOn disk, flushed in the background by the policy\n");
  struct Policy {
    const char* name;
    FsyncPolicy policy;
  } policies[] = {
      {"Never", FsyncPolicy::never()},
      {"EveryN(64)", FsyncPolicy::every_n(64)},
      {"Interval(10 ms)", FsyncPolicy::every(std::chrono::milliseconds(10))},
      {"IntervalOrBytes(1 MiB, none)", FsyncPolicy::interval_or_bytes(1 << 20, std::chrono::milliseconds(0))},
  };
  for (const auto& p : policies) {
    auto f = fresh({.fsync_policy = p.policy, .persistent = true});
    rate(1, 200'000, 3, [&] { (void)f.append(one); }, (std::string(p.name) + ", single").c_str());
    auto g = fresh({.fsync_policy = p.policy, .persistent = true});
    rate(kBatch, 1'000'000, 3, [&] { (void)g.append_batch(batch); }, (std::string(p.name) + ", batch of 64").c_str());
    (void)f.close();
    (void)g.close();
  }

  std::printf("\nDurable: each append (or batch) flushed before the next, beside SQLite and raw write + fdatasync\n");
  std::printf("  (contenders take turns: 7 rounds of 150 durable points each; the median round of each)\n");
  for (std::size_t records : {std::size_t{1}, kBatch}) {
    const std::string tag = records == 1 ? "single" : "batch of 64";
    auto log = fresh({.persistent = true});
    Sqlite sqlite(dir.path() / ("sqlite-" + std::to_string(records) + ".db"), records);
    RawFile raw(dir.path() / ("raw-" + std::to_string(records)), records);
    RawThreeFiles raw3(dir.path(), records);
    const auto rates = take_turns({[&] {
                                     if (records == 1) {
                                       (void)log.append(one);
                                     } else {
                                       (void)log.append_batch(batch);
                                     }
                                     (void)log.sync();
                                   },
                                   [&] { sqlite.step(); }, [&] { raw.step(); }, [&] { raw3.step(); }},
                                  7, 150);
    const double n = static_cast<double>(records);
    std::printf("  %-58s %12.0f appends/s\n", (std::string(records == 1 ? "append" : "append_batch(64)") + " + sync").c_str(),
                rates[0] * n);
    std::printf("  %-58s %12.0f rows/s\n",
                (std::string("SQLite WAL synchronous=FULL, ") + (records == 1 ? "1 row" : "64 rows") + " per transaction").c_str(),
                rates[1] * n);
    std::printf("  %-58s %12.0f records/s\n",
                (std::string("raw write + fdatasync, one file, ") + (records == 1 ? "156 bytes" : "64 x 156 bytes")).c_str(),
                rates[2] * n);
    std::printf("  %-58s %12.0f records/s\n", "raw, the log's three files flushed one after another", rates[3] * n);
    std::printf("  ratio durable %s / SQLite: %.2f\n", tag.c_str(), rates[0] / rates[1]);
    std::printf("  ratio durable %s / raw one file: %.2f\n", tag.c_str(), rates[0] / rates[2]);
    std::printf("  ratio durable %s / raw three files one after another: %.2f\n", tag.c_str(), rates[0] / rates[3]);
    (void)log.close();
  }

  threaded();
  fan_out();
  return 0;
}
