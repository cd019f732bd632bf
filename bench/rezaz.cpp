// Log append throughput, in one run:
//   - in memory: single appends and batches of 64;
//   - on disk under each flush policy (the flush runs in the background), single and batched;
//   - durable appends (append, then sync) beside a raw write + fdatasync loop of the same
//     record bytes (payload, index record and timestamp) in the same directory;
//   - tail fan-out: one writer, 16 subscribers.
// Records carry 128-byte payloads.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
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

// The raw baseline: `records` records per write, each write followed by fdatasync.
double raw_loop(const std::filesystem::path& dir, std::size_t records, std::size_t min_events, const char* what) {
  const std::string path = (dir / ("raw-" + std::to_string(records))).string();
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0600);
  const Bytes buf(kRecordOnDisk * records, 0x5a);
  auto r = rate(records, min_events, 3.0, [&] {
    if (::write(fd, buf.data(), buf.size()) != static_cast<ssize_t>(buf.size())) std::abort();
    ::fdatasync(fd);
  }, what);
  ::close(fd);
  return r;
}

// The same raw loop over the log's own layout: payloads, 20-byte index records and 8-byte
// timestamps in three files, each written and flushed once per step.
double raw_three_files(const std::filesystem::path& dir, std::size_t records, std::size_t min_events, const char* what) {
  int fds[3];
  const std::size_t sizes[3] = {kPayload * records, 20 * records, 8 * records};
  for (int i = 0; i < 3; ++i) {
    const std::string path = (dir / ("raw3-" + std::to_string(records) + "-" + std::to_string(i))).string();
    fds[i] = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0600);
  }
  const Bytes buf(kPayload * records, 0x5a);
  auto r = rate(records, min_events, 3.0, [&] {
    for (int i = 0; i < 3; ++i) {
      if (::write(fds[i], buf.data(), sizes[i]) != static_cast<ssize_t>(sizes[i])) std::abort();
    }
    for (int fd : fds) ::fdatasync(fd);
  }, what);
  for (int fd : fds) ::close(fd);
  return r;
}

}  // namespace

int main() {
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

  std::printf("\nDurable: each append (or batch) flushed before the next, beside raw write + fdatasync\n");
  auto durable_single_file = fresh({.persistent = true});
  const double durable_single = rate(1, 300, 3, [&] {
    (void)durable_single_file.append(one);
    (void)durable_single_file.sync();
  }, "append + sync, single");
  const double raw_single = raw_loop(dir.path(), 1, 300, "raw write + fdatasync, 156 bytes");
  auto durable_batch_file = fresh({.persistent = true});
  const double durable_batch = rate(kBatch, 300 * kBatch, 3, [&] {
    (void)durable_batch_file.append_batch(batch);
    (void)durable_batch_file.sync();
  }, "append_batch(64) + sync");
  const double raw_batch = raw_loop(dir.path(), kBatch, 300 * kBatch, "raw write + fdatasync, 64 x 156 bytes");
  const double raw3_single = raw_three_files(dir.path(), 1, 300, "raw, same three files, single");
  const double raw3_batch = raw_three_files(dir.path(), kBatch, 300 * kBatch, "raw, same three files, 64 records");
  std::printf("  ratio durable single / raw one file: %.2f\n", durable_single / raw_single);
  std::printf("  ratio durable batch of 64 / raw one file: %.2f\n", durable_batch / raw_batch);
  std::printf("  ratio durable single / raw three files: %.2f\n", durable_single / raw3_single);
  std::printf("  ratio durable batch of 64 / raw three files: %.2f\n", durable_batch / raw3_batch);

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
  return 0;
}
