// Event bus throughput: ingest into the no-op back end at 1, 2, 4 and 8 producer threads
// beside one mutex-guarded deque per shard fed the same way (same events, same hashing, the
// same count of shards), and end-to-end through Redis (ingest until polled
// back) beside redis-benchmark's pipelined XADD on the same private server. The ratios the
// bus is held to are printed after the benchmark table.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <sched.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <deque>
#include <filesystem>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bus/adapter/redis.h"
#include "bus/adapter/redis_connection.h"
#include "bus/adapter/redis_reply.h"
#include "bus/adapter/redis_url.h"
#include "bus/event_bus.h"
#include "bus/hash.h"
#include "bus/shard/timestamp.h"
#include "core/rt/block_on.h"
#include "core/rt/runtime.h"
#include "support/redis_server.h"

namespace {

using namespace std::chrono_literals;
namespace bus = vyx::bus;
namespace rt = vyx::rt;

const std::string kPayload = [] {
  std::string p = R"({"kind":"metric","host":"node-17","value":42.125,"tags":["a","b"],"pad":")";
  while (p.size() < 98) p += 'x';
  return p + "\"}";
}();

// 100-byte events that differ from one to the next (a running number inside), as real events
// do, so that they spread over the shards by their hash.
class EventSource {
 public:
  explicit EventSource(int thread) : text_(kPayload) {
    text_.replace(kCounterAt - 3, 3, std::to_string(100 + thread % 900));
  }
  std::string_view next() {
    for (std::size_t i = kCounterAt + kDigits; i-- > kCounterAt;) {
      if (text_[i] == 'x' || text_[i] == '9') {
        text_[i] = '0';
      } else {
        ++text_[i];
        break;
      }
    }
    return text_;
  }

 private:
  static constexpr std::size_t kCounterAt = 80;
  static constexpr std::size_t kDigits = 12;
  std::string text_;
};

rt::Runtime make_runtime(std::size_t workers, const char* name) {
  rt::RuntimeOptions o;
  o.worker_threads = workers;
  o.thread_name = name;
  return std::move(rt::Runtime::create(o).value());
}

// The no-op bus needs little of its runtime; producers get the processors.
rt::Runtime& runtime() {
  static rt::Runtime r = make_runtime(2, "vyx-bench");
  return r;
}

// The Redis bus parses pages on the runtime's threads.
rt::Runtime& redis_runtime() {
  static rt::Runtime r = make_runtime(4, "vyx-bench-r");
  return r;
}

// --- ingest into the no-op back end ----------------------------------------------------------

bus::EventBus& noop_bus() {
  static std::unique_ptr<bus::EventBus> b = [] {
    bus::EventBusConfigBuilder c;
    c.num_shards(8);
    auto config = c.build().value();
    return std::move(rt::block_on(runtime(), bus::EventBus::create(std::move(config))).value());
  }();
  return *b;
}

void BM_BusIngestNoop(benchmark::State& state) {
  auto& b = noop_bus();
  EventSource events(state.thread_index());
  for (auto _ : state) {
    auto r = b.ingest_raw(bus::RawEvent::from_text(events.next()));
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(kPayload.size()));
  if (state.thread_index() == 0) {
    state.counters["dropped_total"] = static_cast<double>(b.counters().events_dropped());
    state.counters["ingested_total"] = static_cast<double>(b.counters().events_ingested());
  }
}

// The shard of `shards` an event goes to, from the same hash and range reduction as the bus's.
std::size_t shard_of(std::string_view event, std::size_t shards) {
  const auto h = bus::xxh3_64(vyx::as_bytes(event));
  return static_cast<std::size_t>((static_cast<unsigned __int128>(shards) * h) >> 64);
}

// The fair baseline: one deque behind one mutex per shard, the shard picked from the same
// hash of the same bytes, each event copied into a heap string, all deques emptied by one
// consumer thread the way the bus's drain tasks empty their rings.
struct ShardedMutexDeques {
  static constexpr std::size_t kShards = 8;
  struct alignas(128) Shard {
    std::mutex mu;
    std::deque<std::string> q;
  };
  ShardedMutexDeques() {
    consumer = std::thread([this] {
      std::deque<std::string> taken;
      while (!stop.load()) {
        std::this_thread::sleep_for(100us);
        for (auto& s : shards) {
          {
            std::lock_guard lock(s.mu);
            taken.swap(s.q);
          }
          taken.clear();
        }
      }
    });
  }
  ~ShardedMutexDeques() {
    stop = true;
    consumer.join();
  }
  Shard& pick(std::string_view event) { return shards[shard_of(event, kShards)]; }
  Shard shards[kShards];
  std::atomic<bool> stop{false};
  std::thread consumer;
};

ShardedMutexDeques& baseline() {
  static ShardedMutexDeques d;
  return d;
}

void BM_ShardedMutexDequeBaseline(benchmark::State& state) {
  auto& d = baseline();
  EventSource events(state.thread_index());
  for (auto _ : state) {
    const auto text = events.next();
    auto& shard = d.pick(text);
    std::string event(text);
    std::lock_guard lock(shard.mu);
    shard.q.push_back(std::move(event));
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(kPayload.size()));
}
// The bus and the baseline alternate at each thread count and repeat, so that both see the
// same machine; the figures compared are the medians.
BENCHMARK(BM_BusIngestNoop)->Threads(1)->UseRealTime()->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_ShardedMutexDequeBaseline)->Threads(1)->UseRealTime()->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_BusIngestNoop)->Threads(2)->UseRealTime()->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_ShardedMutexDequeBaseline)->Threads(2)->UseRealTime()->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_BusIngestNoop)->Threads(4)->UseRealTime()->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_ShardedMutexDequeBaseline)->Threads(4)->UseRealTime()->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_BusIngestNoop)->Threads(8)->UseRealTime()->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_ShardedMutexDequeBaseline)->Threads(8)->UseRealTime()->Repetitions(5)->ReportAggregatesOnly(true);

// --- how far a push can scale on this machine --------------------------------------------------

// A push's work without the bus around it: the next event, its shard from the same hash, the
// shard's claim (the one 16-byte compare-and-swap on the shard's shared line that every push
// takes, as each answers at once with its timestamp or the full ring's refusal), and a copy of
// the event into a ring of the thread's own for that shard. Two threads read the shards' counts
// and the rings' heads meanwhile, as the bus's drain does. Run with and without the claim, at 1
// and 8 threads, it tells how far 8 producers can get over one on this machine while each push
// takes that one step, whatever the rest of the bus does.
struct ClaimCeiling {
  static constexpr std::size_t kShards = 8;
  static constexpr std::size_t kThreads = 8;
  static constexpr std::size_t kRing = 4096;
  struct alignas(64) Ring {
    std::array<std::array<char, 128>, kRing> slots{};
    std::atomic<std::uint64_t> head{0};
  };
  bus::TimestampGenerator shards[kShards];
  std::unique_ptr<Ring> rings[kThreads][kShards];
  std::atomic<bool> draining{false};
  std::vector<std::thread> drains;

  ClaimCeiling() {
    for (auto& per_thread : rings) {
      for (auto& r : per_thread) r = std::make_unique<Ring>();
    }
  }
  void start_drains(std::size_t threads) {
    draining = true;
    for (std::size_t d = 0; d < 2; ++d) {
      drains.emplace_back([this, d, threads] {
        std::uint64_t seen = 0;
        while (draining.load(std::memory_order_relaxed)) {
          for (std::size_t s = d; s < kShards; s += 2) {
            seen += shards[s].stored();
            for (std::size_t t = 0; t < threads; ++t) seen += rings[t][s]->head.load(std::memory_order_acquire);
          }
          std::this_thread::sleep_for(5us);
        }
        benchmark::DoNotOptimize(seen);
      });
    }
  }
  void stop_drains() {
    draining = false;
    for (auto& t : drains) t.join();
    drains.clear();
  }
};

ClaimCeiling& claim_ceiling() {
  static ClaimCeiling c;
  return c;
}

void BM_ClaimCeiling(benchmark::State& state) {
  auto& c = claim_ceiling();
  const bool claim = state.range(0) != 0;
  const auto thread = static_cast<std::size_t>(state.thread_index());
  if (thread == 0) c.start_drains(static_cast<std::size_t>(state.threads()));
  EventSource events(state.thread_index());
  bus::TimestampGenerator::Guess guesses[ClaimCeiling::kShards];
  for (auto _ : state) {
    const auto text = events.next();
    const auto s = shard_of(text, ClaimCeiling::kShards);
    if (claim) {
      const auto got = c.shards[s].claim(bus::ShardClock::raw(), 0, std::numeric_limits<std::uint64_t>::max(), guesses[s]);
      benchmark::DoNotOptimize(got);
    }
    auto& ring = *c.rings[thread][s];
    const auto head = ring.head.load(std::memory_order_relaxed);
    std::memcpy(ring.slots[head % ClaimCeiling::kRing].data(), text.data(), std::min(text.size(), std::size_t{128}));
    ring.head.store(head + 1, std::memory_order_release);
  }
  if (thread == 0) c.stop_drains();
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ClaimCeiling)->ArgName("claim")->Arg(1)->Threads(1)->UseRealTime()->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_ClaimCeiling)->ArgName("claim")->Arg(1)->Threads(8)->UseRealTime()->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_ClaimCeiling)->ArgName("claim")->Arg(0)->Threads(1)->UseRealTime()->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_ClaimCeiling)->ArgName("claim")->Arg(0)->Threads(8)->UseRealTime()->Repetitions(5)->ReportAggregatesOnly(true);

// --- end to end through Redis -----------------------------------------------------------------

// Gives every thread of a process (a task of /proc/<pid>/task) the processors of `set`.
void pin_threads(const std::string& pid, const cpu_set_t& set) {
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/" + pid + "/task", ec)) {
    (void)::sched_setaffinity(std::atoi(task.path().filename().c_str()), sizeof set, &set);
  }
}

// The server runs on a processor of its own, the last one this process may use, and the bench
// (its producers, its runtimes and redis-benchmark, which inherits the calling thread's set)
// on the others, so that the server does not share its processor with the clients whose
// writes it serves, and both sides of a ratio get the same one. Only with VYX_BENCH_PIN_REDIS
// set, and at least four processors: on a machine where other work runs on every processor,
// a server pinned to one of them waits for it after every idle moment, which costs the bus
// (a few transactions in flight) far more than redis-benchmark (50 connections, 1000 commands
// each, never idle).
void place_server(pid_t server) {
  if (std::getenv("VYX_BENCH_PIN_REDIS") == nullptr) return;
  cpu_set_t mine;
  if (::sched_getaffinity(0, sizeof mine, &mine) != 0 || CPU_COUNT(&mine) < 4) return;
  int last = -1;
  for (int c = 0; c < CPU_SETSIZE; ++c) {
    if (CPU_ISSET(c, &mine)) last = c;
  }
  cpu_set_t alone;
  CPU_ZERO(&alone);
  CPU_SET(last, &alone);
  pin_threads(std::to_string(server), alone);
  CPU_CLR(last, &mine);
  pin_threads("self", mine);
  std::printf("redis-server pinned to processor %d, the bench to the other %d\n", last, CPU_COUNT(&mine));
}

// The processor time the server process has used so far, in seconds (user and system, from
// /proc/<pid>/stat); 0 when it cannot be read.
double process_cpu_seconds(pid_t pid) {
  std::FILE* f = std::fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "r");
  if (!f) return 0;
  char buf[1024];
  const auto n = std::fread(buf, 1, sizeof buf - 1, f);
  std::fclose(f);
  buf[n] = 0;
  // The fields after the command name's closing parenthesis: state is the 3rd, utime the 14th.
  const char* p = std::strrchr(buf, ')');
  if (!p) return 0;
  unsigned long utime = 0, stime = 0;
  if (std::sscanf(p + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu", &utime, &stime) != 2) return 0;
  return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// One private server for both measurements, started on first use and stopped at exit; null
// when redis-server is not there.
vyx::test::RedisServer* redis() {
  static const std::unique_ptr<vyx::test::RedisServer> server = [] {
    auto s = vyx::test::RedisServer::start({.unix_socket = true, .tcp = false});
    if (s) place_server(s->pid());
    return s;
  }();
  return server.get();
}

constexpr std::uint64_t kRedisEvents = 400000;
constexpr int kRedisProducers = 4;
constexpr std::uint16_t kRedisShards = 8;

// redis-benchmark's pipelined XADD of entries shaped like the bus's own: the same two fields,
// a record and a de-duplication id of the same sizes, spread over as many streams as the bus
// has shards, as many entries as the bus writes. Requests per second of one run.
double redis_benchmark_xadd() {
  auto* server = redis();
  if (server == nullptr) return 0;
  (void)server->command_line({"FLUSHALL"});
  const auto record = bus::RedisAdapter::serialize_event(bus::InternalEvent{bus::SharedBytes(kPayload), 1234567890, 5});
  std::string cmd = "redis-benchmark -s " + server->socket_path() + " -P 1000 -n " + std::to_string(kRedisEvents) + " -r " +
                    std::to_string(kRedisShards) + " --csv XADD 'bench:shard:__rand_int__' '*' d '" + record +
                    "' dedup_id 1f2e3d4c5b6a7980:5:123456:789";
  std::string out;
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    char buf[1024];
    while (std::fgets(buf, sizeof buf, p)) out += buf;
    ::pclose(p);
  }
  // CSV: "test","rps" and six latency figures. The test name quotes the command unescaped, so
  // the requests per second are found as the seventh field from the end of the last line.
  auto end = out.find_last_not_of("\r\n");
  if (end == std::string::npos) return 0;
  const auto line_start = out.rfind('\n', end);
  const std::string line = out.substr(line_start == std::string::npos ? 0 : line_start + 1, end - line_start);
  std::size_t pos = line.size();
  for (int field = 0; field < 7; ++field) {
    pos = line.rfind("\",\"", pos == 0 ? 0 : pos - 1);
    if (pos == std::string::npos) return 0;
  }
  return std::atof(line.c_str() + pos + 3);
}

// Each repetition of a Redis benchmark runs redis-benchmark right before and right after the
// bus and compares the bus with the mean of the two, so that both sides of a ratio see the
// machine as it was within seconds, and a drift of the machine's load during the round counts
// on both sides alike; a ratio is the median of the repetitions' own ratios. The server's own
// pace wanders by a third from one second to the next on a shared machine (redis-benchmark's
// runs alone vary so), which a round's ratio cannot cancel: the write ratio, the one held to
// the tighter goal, takes the median of five rounds.
struct RedisRounds {
  std::vector<double> bus, xadd, before, after;
};
std::map<std::string, RedisRounds> g_rounds;

void record_round(const std::string& benchmark, double seconds, double xadd_before) {
  auto& r = g_rounds[benchmark];
  r.bus.push_back(static_cast<double>(kRedisEvents) / seconds);
  const double after = redis_benchmark_xadd();
  r.xadd.push_back(xadd_before > 0 && after > 0 ? (xadd_before + after) / 2 : 0.0);
  r.before.push_back(xadd_before);
  r.after.push_back(after);
}

// A bus over the private server with empty streams, or null (the reason given to state).
std::shared_ptr<bus::EventBus> fresh_redis_bus(benchmark::State& state, vyx::test::RedisServer& server) {
  (void)server.command_line({"FLUSHALL"});
  bus::EventBusConfigBuilder c;
  c.num_shards(kRedisShards)
      .adapter(bus::AdapterConfig::redis(bus::RedisAdapterConfig::from_url(server.unix_url()).with_prefix("bench")));
  c.max_dispatch_retries(3);
  auto config = c.build().value();
  auto made = rt::block_on(redis_runtime(), bus::EventBus::create(std::move(config)));
  if (!made) {
    state.SkipWithError(bus::message(made.error()).c_str());
    return nullptr;
  }
  return std::move(*made);
}

std::vector<std::thread> start_producers(bus::EventBus& b) {
  std::vector<std::thread> producers;
  for (int t = 0; t < kRedisProducers; ++t) {
    producers.emplace_back([&b, t] {
      EventSource events(t);
      for (std::uint64_t i = 0; i < kRedisEvents / kRedisProducers; ++i) {
        (void)b.ingest_raw(bus::RawEvent::from_text(events.next()));
      }
    });
  }
  return producers;
}

// The entries of every shard's stream, by XLEN over a connection of its own.
std::uint64_t stream_entries(bus::RedisConnection& conn) {
  std::string packed;
  std::vector<std::string> keys;
  for (std::uint16_t s = 0; s < kRedisShards; ++s) keys.push_back("bench:shard:" + std::to_string(s));
  for (const auto& k : keys) bus::append_redis_command(packed, {"XLEN", k});
  auto r = rt::block_on(redis_runtime(), conn.request(std::move(packed), kRedisShards));
  if (!r) return 0;
  std::uint64_t n = 0;
  for (const auto& reply : *r) n += static_cast<std::uint64_t>(std::max<std::int64_t>(0, reply->integer));
  return n;
}

// A connection of the bench's own for XLEN, or null (the reason given to state).
std::shared_ptr<bus::RedisConnection> xlen_connection(benchmark::State& state, vyx::test::RedisServer& server) {
  auto endpoint = bus::parse_redis_url(server.unix_url()).value();
  auto conn = rt::block_on(redis_runtime(), bus::RedisConnection::open(redis_runtime().handle(), endpoint));
  if (!conn) {
    state.SkipWithError("cannot connect for XLEN");
    return nullptr;
  }
  return std::move(*conn);
}

// What one write of every event by a fresh bus showed: how long until XLEN counted them all,
// how busy the server was meanwhile, and the bus's batches.
struct WriteRun {
  double seconds = 0;
  double server_busy = 0;
  double batches = 0;
  double batches_failed = 0;
};

// Ingest until XLEN shows every event in the streams; nullopt (the reason given to state) when
// the bus cannot be made or the streams fall short.
std::optional<WriteRun> write_every_event(benchmark::State& state, vyx::test::RedisServer& server,
                                          bus::RedisConnection& xlen) {
  auto b = fresh_redis_bus(state, server);
  if (!b) return std::nullopt;
  const double server_cpu_at_start = process_cpu_seconds(server.pid());
  const auto start = std::chrono::steady_clock::now();
  auto producers = start_producers(*b);
  for (auto& p : producers) p.join();
  // The bus's own count of settled events tells when to look: asking the server over and
  // over would take its time from the writes being measured.
  const auto& c = b->counters();
  const auto deadline = start + 60s;
  while (c.events_dispatched.load() + c.events_failed.load() < kRedisEvents &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(1ms);
  }
  while (stream_entries(xlen) < kRedisEvents && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(250us);
  }
  if (std::chrono::steady_clock::now() >= deadline) {
    state.SkipWithError("the streams did not reach every event within 60 s");
    return std::nullopt;
  }
  WriteRun run;
  run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  run.server_busy = (process_cpu_seconds(server.pid()) - server_cpu_at_start) / run.seconds;
  run.batches = static_cast<double>(c.batches_dispatched.load());
  run.batches_failed = static_cast<double>(c.batches_failed.load());
  (void)rt::block_on(redis_runtime(), b->shutdown_via_ref());
  return run;
}

// The costs that would otherwise fall on the first timed Redis round of the process alone, once,
// untimed: the allocator's clean-up after the ingest benchmarks (their millions of freed
// strings wait in the arenas that the first large allocations consolidate, 100 to 250 ms of
// one thread inside the first round, with the server idle meanwhile), the first use of the
// runtime and of the server's memory, and redis-benchmark's first run.
void warm_up_redis(benchmark::State& state, vyx::test::RedisServer& server) {
  static bool warm = false;
  if (warm) return;
  warm = true;
  ::malloc_trim(0);
  (void)redis_benchmark_xadd();
  if (auto xlen = xlen_connection(state, server)) (void)write_every_event(state, server, *xlen);
}

// Writing alone: ingest until XLEN shows every event in the streams, against which the
// pipelined XADD of redis-benchmark, with entries of the same fields and sizes, is measured.
void BM_BusWriteRedis(benchmark::State& state) {
  auto* server = redis();
  if (server == nullptr) {
    state.SkipWithError("redis-server unavailable");
    return;
  }
  const auto xlen = xlen_connection(state, *server);
  if (!xlen) return;
  warm_up_redis(state, *server);
  for (auto _ : state) {
    const double xadd_before = redis_benchmark_xadd();
    const auto run = write_every_event(state, *server, *xlen);
    if (!run) return;
    state.SetIterationTime(run->seconds);
    // How much of the run the server was busy: well below 1, the bus kept it waiting.
    state.counters["server_busy"] = run->server_busy;
    // A batch that timed out and was written again makes a run slow: it shows here.
    state.counters["batches_failed"] = run->batches_failed;
    state.counters["batches"] = run->batches;
    record_round("BM_BusWriteRedis", run->seconds, xadd_before);
  }
  state.SetItemsProcessed(state.iterations() * kRedisEvents);
}
BENCHMARK(BM_BusWriteRedis)->UseManualTime()->Iterations(1)->Repetitions(5)->Unit(benchmark::kMillisecond);

void BM_BusEndToEndRedis(benchmark::State& state) {
  auto* server = redis();
  if (server == nullptr) {
    state.SkipWithError("redis-server unavailable");
    return;
  }
  warm_up_redis(state, *server);
  for (auto _ : state) {
    const double xadd_before = redis_benchmark_xadd();
    auto b = fresh_redis_bus(state, *server);
    if (!b) return;
    const auto start = std::chrono::steady_clock::now();
    std::atomic<std::uint64_t> polled{0};
    std::thread consumer([&] {
      std::optional<std::string> cursor;
      while (polled.load() < kRedisEvents) {
        auto r = rt::block_on(redis_runtime(), b->poll({.limit = 80000, .cursor = cursor}));
        if (!r) break;
        polled += r->events.size();
        cursor = r->next_id;
        if (r->events.empty()) std::this_thread::sleep_for(1ms);
      }
    });
    auto producers = start_producers(*b);
    for (auto& p : producers) p.join();
    consumer.join();
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.SetIterationTime(took);
    (void)rt::block_on(redis_runtime(), b->shutdown_via_ref());
    b.reset();
    record_round("BM_BusEndToEndRedis", took, xadd_before);
  }
  state.SetItemsProcessed(state.iterations() * kRedisEvents);
}
BENCHMARK(BM_BusEndToEndRedis)->UseManualTime()->Iterations(1)->Repetitions(3)->Unit(benchmark::kMillisecond);

class Collecting : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs) {
      if (r.error_occurred) continue;
      // Repeated benchmarks count by their median, single ones by their only run.
      if (r.run_type == Run::RT_Aggregate && r.aggregate_name != "median") continue;
      auto it = r.counters.find("items_per_second");
      if (it == r.counters.end()) continue;
      auto name = r.benchmark_name();
      if (const auto cut = name.rfind("_median"); cut != std::string::npos) name.resize(cut);
      items[name] = it->second;
    }
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> items;
};

double find(const std::map<std::string, double>& m, const std::string& name) {
  for (const auto& [n, v] : m) {
    if (n == name || n.rfind(name + "/", 0) == 0) return v;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  Collecting reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  std::printf("\n");
  const auto ingest_rate = [&](const char* name, int threads) {
    return find(reporter.items, std::string(name) + "/repeats:5/real_time/threads:" + std::to_string(threads));
  };
  for (int threads : {1, 2, 4, 8}) {
    const double ours = ingest_rate("BM_BusIngestNoop", threads);
    const double base = ingest_rate("BM_ShardedMutexDequeBaseline", threads);
    std::printf("ingest %d threads: bus %.2f M events/s, per-shard mutex deques %.2f M events/s, ratio %.2f\n",
                threads, ours / 1e6, base / 1e6, base > 0 ? ours / base : 0.0);
  }
  // On a machine whose processors other work also wants, 8 producers may get fewer than 8 of
  // them: the 4-producer lines tell how far ingest scales where they do.
  const double one = ingest_rate("BM_BusIngestNoop", 1);
  for (int threads : {8, 4}) {
    const double ours = ingest_rate("BM_BusIngestNoop", threads);
    const double base = ingest_rate("BM_ShardedMutexDequeBaseline", threads);
    std::printf("ratio %d producers over 1 producer: %.2f\n", threads, one > 0 ? ours / one : 0.0);
    std::printf("ratio ours over the per-shard-mutex baseline at %d producers: %.2f\n", threads,
                base > 0 ? ours / base : 0.0);
  }
  const auto ceiling = [&](int claim, int threads) {
    return find(reporter.items, "BM_ClaimCeiling/claim:" + std::to_string(claim) +
                                    "/repeats:5/real_time/threads:" + std::to_string(threads));
  };
  if (ceiling(1, 1) > 0 && ceiling(0, 1) > 0) {
    std::printf("a push's own work, 1 thread: %.2f M/s with the shard claim, %.2f M/s without; 8 threads: %.2f and "
                "%.2f M/s\n",
                ceiling(1, 1) / 1e6, ceiling(0, 1) / 1e6, ceiling(1, 8) / 1e6, ceiling(0, 8) / 1e6);
    std::printf("ratio 8 threads over 1 for a push's own work with the shard claim: %.2f (without it: %.2f)\n",
                ceiling(1, 8) / ceiling(1, 1), ceiling(0, 8) / ceiling(0, 1));
    if (one > 0) {
      std::printf("ratio a push's own work with the shard claim at 8 threads over 4x the bus's 1 producer: %.2f\n",
                  ceiling(1, 8) / (4 * one));
      // A push of the bus takes the claim with its own work (c1 ns alone, c8 ns a thread at 8
      // threads) and w ns of the rest, which scales: 8 producers over one is 8 (c1 + w) / (c8 + w),
      // 4 or more only when w >= c8 - 2 c1.
      const double c1 = 1e9 / ceiling(1, 1), c8 = 8e9 / ceiling(1, 8), w = 1e9 / one - c1;
      std::printf("a push's claim and own work: %.0f ns alone, %.0f ns a thread at 8 threads; the rest of a bus push "
                  "%.0f ns; 8 producers reach 4x one only where the rest takes at least %.0f ns\n",
                  c1, c8, w, c8 - 2 * c1);
    }
  }
  // min / median / max of a list.
  const auto spread = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return std::array<double, 3>{v.front(), v[v.size() / 2], v.back()};
  };
  const auto redis_line = [&](const char* what, const char* name) {
    const auto it = g_rounds.find(name);
    const RedisRounds* r = it == g_rounds.end() ? nullptr : &it->second;
    if (r == nullptr || r->bus.empty()) {
      std::printf("redis %s: not measured\n", what);
      return;
    }
    std::vector<double> ratios;
    for (std::size_t i = 0; i < r->bus.size(); ++i) ratios.push_back(r->xadd[i] > 0 ? r->bus[i] / r->xadd[i] : 0.0);
    const auto bus = spread(r->bus), xadd = spread(r->xadd), ratio = spread(ratios);
    std::printf("redis %s: bus %.0f / %.0f / %.0f events/s, redis-benchmark -P 1000 XADD (mean of the runs before "
                "and after each) %.0f / %.0f / %.0f requests/s (min / median / max of %zu)\n",
                what, bus[0], bus[1], bus[2], xadd[0], xadd[1], xadd[2], r->bus.size());
    // Each round on its own: a ratio far from the others shows which side of it moved.
    for (std::size_t i = 0; i < r->bus.size(); ++i) {
      std::printf("  round %zu: redis-benchmark before %.0f, bus %.0f, redis-benchmark after %.0f, ratio %.2f\n", i + 1,
                  r->before[i], r->bus[i], r->after[i], ratios[i]);
    }
    std::printf("ratio redis %s: %.2f (min %.2f, max %.2f)\n", what, ratio[1], ratio[0], ratio[2]);
  };
  redis_line("write alone (until XLEN shows every event)", "BM_BusWriteRedis");
  redis_line("end to end (ingest until polled back)", "BM_BusEndToEndRedis");
  std::printf("goals: ingest 8 threads >= 4.00x 1 thread and >= 1.50x the per-shard mutex deques; redis write alone "
              ">= 0.80x and end to end >= 0.50x pipelined XADD\n");
  benchmark::Shutdown();
  return 0;
}
