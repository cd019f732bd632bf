// Shared by the bus tests: a runtime to block on, a private redis-server, a back end that
// records what it is handed and answers as a test scripts it, and small builders.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bus/adapter/adapter.h"
#include "bus/config.h"
#include "bus/event_bus.h"
#include "core/rt/block_on.h"
#include "core/rt/runtime.h"
#include "core/rt/time.h"
#include "support/redis_server.h"

namespace vyx::bus::testing {

using namespace std::chrono_literals;

inline rt::Runtime make_runtime(std::size_t workers = 4) {
  rt::RuntimeOptions o;
  o.worker_threads = workers;
  o.thread_name = "vyx-bus-test";
  return std::move(rt::Runtime::create(std::move(o)).value());
}

// A test with a runtime of its own; run() blocks the test thread on an awaitable.
class RuntimeTest : public ::testing::Test {
 protected:
  template <class T>
  T run(rt::awaitable<T> op) {
    return rt::block_on(runtime_, std::move(op));
  }

  rt::Runtime runtime_ = make_runtime();
};

inline bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds limit = 5s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

// A small, fast bus configuration: 1024-slot rings, the no-op back end, no scaling policy.
inline EventBusConfigBuilder small_bus(std::uint16_t shards = 2) {
  EventBusConfigBuilder b;
  b.num_shards(shards).ring_buffer_capacity(1024).no_scaling();
  return b;
}

// Records every batch and poll; on_batch answers from a script (success when it runs out)
// after an optional delay, and poll_shard serves scripted pages per shard.
class RecordingAdapter final : public Adapter {
 public:
  struct Call {
    SharedBatch batch;
    std::chrono::steady_clock::time_point at;
  };

  rt::awaitable<AdapterResult> init() override {
    inits++;
    if (init_delay > 0ms) co_await rt::sleep(init_delay);
    co_return init_result;
  }
  rt::awaitable<AdapterResult> on_batch(SharedBatch batch) override {
    AdapterResult answer;
    std::chrono::milliseconds delay{0};
    {
      std::lock_guard lock(mu);
      calls.push_back({batch, std::chrono::steady_clock::now()});
      if (!script.empty()) {
        answer = script.front();
        script.pop_front();
      } else if (always) {
        answer = *always;
      }
      delay = batch_delay;
    }
    if (delay > 0ms) co_await rt::sleep(delay);
    while (batch->shard_id == held_shard.load() && !released.load()) co_await rt::sleep(1ms);
    if (answer) {
      std::lock_guard lock(mu);
      for (const auto& e : batch->events) accepted.push_back(std::string(e.raw.text()));
    }
    co_return answer;
  }
  rt::awaitable<AdapterResult> flush() override {
    flushes++;
    if (flush_delay > 0ms) co_await rt::sleep(flush_delay);
    co_return AdapterResult{};
  }
  rt::awaitable<AdapterResult> shutdown() override {
    shutdowns++;
    if (shutdown_delay > 0ms) co_await rt::sleep(shutdown_delay);
    co_return AdapterResult{};
  }
  rt::awaitable<ShardPollOutcome> poll_shard(std::uint16_t shard_id, std::optional<std::string> from_id,
                                             std::uint64_t limit) override {
    if (read_pause > 0ms) {
      // Counts the reads under way at once, each kept open for read_pause.
      {
        std::lock_guard lock(mu);
        max_active_reads = std::max(max_active_reads, ++active_reads);
      }
      co_await rt::sleep(read_pause);
      std::lock_guard lock(mu);
      --active_reads;
    }
    std::lock_guard lock(mu);
    reads.push_back({shard_id, from_id, limit});
    if (auto it = pages.find(shard_id); it != pages.end()) co_return it->second;
    co_return ShardPollResult{};
  }
  std::string_view name() const noexcept override { return "recording"; }
  rt::awaitable<bool> is_healthy() override { co_return true; }
  bool reads_held_events() const noexcept override { return held_reads; }
  std::optional<std::uint64_t> held_events(std::uint16_t) const noexcept override { return held_count; }

  std::size_t call_count() {
    std::lock_guard lock(mu);
    return calls.size();
  }
  std::vector<std::string> accepted_events() {
    std::lock_guard lock(mu);
    return accepted;
  }

  struct Read {
    std::uint16_t shard;
    std::optional<std::string> from;
    std::uint64_t limit;
  };

  std::mutex mu;
  std::deque<AdapterResult> script;
  std::optional<AdapterResult> always;
  std::chrono::milliseconds batch_delay{0};
  // The batches of this shard (none when -1) are answered only once `released` is set.
  std::atomic<int> held_shard{-1};
  std::atomic<bool> released{false};
  std::vector<Call> calls;
  std::vector<std::string> accepted;
  std::map<std::uint16_t, ShardPollOutcome> pages;
  std::vector<Read> reads;
  AdapterResult init_result;
  std::chrono::milliseconds init_delay{0};
  std::chrono::milliseconds flush_delay{0};
  std::chrono::milliseconds shutdown_delay{0};
  std::atomic<int> inits{0}, flushes{0}, shutdowns{0};
  // Claims reads of held events, so that the poll merger reads small pages one after another.
  bool held_reads = false;
  // What held_events answers for every shard.
  std::optional<std::uint64_t> held_count;
  std::chrono::milliseconds read_pause{0};
  int active_reads = 0, max_active_reads = 0;  // under mu
};

// A factory that hands out the given adapter for the point-to-point choice, so that a bus can
// be built over a recording back end.
class RecordingFactory {
 public:
  static AdapterFactory over(std::shared_ptr<RecordingAdapter> adapter) {
    return [adapter](const AdapterConfig&) -> std::expected<std::unique_ptr<Adapter>, AdapterError> {
      return std::unique_ptr<Adapter>(new Forward(adapter));
    };
  }

 private:
  // Owns nothing: forwards to the shared recorder so the test keeps its view of it.
  class Forward final : public Adapter {
   public:
    explicit Forward(std::shared_ptr<RecordingAdapter> a) : a_(std::move(a)) {}
    rt::awaitable<AdapterResult> init() override { return a_->init(); }
    rt::awaitable<AdapterResult> on_batch(SharedBatch b) override { return a_->on_batch(std::move(b)); }
    rt::awaitable<AdapterResult> flush() override { return a_->flush(); }
    rt::awaitable<AdapterResult> shutdown() override { return a_->shutdown(); }
    rt::awaitable<ShardPollOutcome> poll_shard(std::uint16_t s, std::optional<std::string> f,
                                               std::uint64_t l) override {
      return a_->poll_shard(s, std::move(f), l);
    }
    std::string_view name() const noexcept override { return "forward"; }
    rt::awaitable<bool> is_healthy() override { return a_->is_healthy(); }

   private:
    std::shared_ptr<RecordingAdapter> a_;
  };
};

// Starts a private redis-server or skips the test.
#define VYX_REQUIRE_REDIS(var, ...)                                              \
  std::string var##_why;                                                         \
  auto var = ::vyx::test::RedisServer::start(__VA_ARGS__, &var##_why);           \
  if (!var) GTEST_SKIP() << "redis-server unavailable: " << var##_why

}  // namespace vyx::bus::testing
