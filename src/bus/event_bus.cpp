#include "bus/event_bus.h"

#include <algorithm>
#include <chrono>

#include <boost/json/value.hpp>

#include "bus/adapter/noop.h"
#include "bus/adapter/producer_nonce.h"
#include "bus/adapter/redis.h"
#include "bus/adapter/vyx_config.h"
#include "bus/hash.h"
#include "core/rt/runtime.h"
#include "core/rt/time.h"

namespace vyx::bus {

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

std::mutex& factory_mutex() {
  static std::mutex m;
  return m;
}
VyxAdapterFactory& factory_slot() {
  static VyxAdapterFactory f;
  return f;
}

std::expected<std::unique_ptr<Adapter>, AdapterError> build_adapter(const AdapterConfig& choice) {
  switch (choice.kind()) {
    case AdapterConfig::Kind::kNoop: return std::make_unique<NoopAdapter>();
    case AdapterConfig::Kind::kRedis: {
      auto a = RedisAdapter::create(*choice.redis_config());
      if (!a) return std::unexpected(a.error());
      return std::unique_ptr<Adapter>(std::move(*a));
    }
    case AdapterConfig::Kind::kVyx: {
      VyxAdapterFactory factory;
      {
        std::lock_guard lock(factory_mutex());
        factory = factory_slot();
      }
      if (!factory || !choice.vyx_config()) {
        return std::unexpected(AdapterError::fatal("the point-to-point adapter is not available"));
      }
      return factory(*choice.vyx_config());
    }
  }
  return std::unexpected(AdapterError::fatal("unknown adapter choice"));
}

}  // namespace

void set_vyx_adapter_factory(VyxAdapterFactory factory) {
  std::lock_guard lock(factory_mutex());
  factory_slot() = std::move(factory);
}

EventBus::EventBus(EventBusConfig config, std::shared_ptr<Adapter> adapter,
                   std::shared_ptr<ShardManager> manager, std::uint64_t producer_nonce)
    : adapter_(std::move(adapter)),
      producer_nonce_(producer_nonce),
      manager_(std::move(manager)),
      shutdown_flag_(std::make_shared<std::atomic<bool>>(false)),
      drain_stop_flag_(std::make_shared<std::atomic<bool>>(false)),
      counters_(std::make_shared<BusCounters>()),
      config_(std::move(config)) {
  poll_merger_ = std::make_shared<const PollMerger>(adapter_, manager_->shard_ids());
}

rt::awaitable<std::expected<std::unique_ptr<EventBus>, AdapterError>> EventBus::create(EventBusConfig config) {
  using Result = std::expected<std::unique_ptr<EventBus>, AdapterError>;
  auto runtime = rt::Runtime::current();
  if (!runtime) co_return Result(std::unexpected(AdapterError::fatal("the event bus must be built on a runtime")));

  auto built = build_adapter(config.adapter);
  if (!built) co_return Result(std::unexpected(built.error()));
  std::unique_ptr<Adapter> owned = std::move(*built);

  if (auto valid = config.validate(); !valid) {
    co_return Result(std::unexpected(AdapterError::fatal(message(valid.error()))));
  }

  auto init = co_await rt::timeout(config.adapter_timeout, owned->init());
  if (!init) co_return Result(std::unexpected(AdapterError::fatal("adapter init timed out")));
  if (!*init) co_return Result(std::unexpected(init->error()));

  co_return assemble(std::move(config), std::move(owned), *runtime);
}

std::expected<std::unique_ptr<EventBus>, AdapterError> EventBus::assemble(EventBusConfig config,
                                                                         std::shared_ptr<Adapter> adapter,
                                                                         const rt::Handle& runtime) {
  std::shared_ptr<ShardManager> manager;
  if (config.scaling) {
    auto m = ShardManager::with_mapper(config.num_shards, config.ring_buffer_capacity, config.backpressure_mode,
                                       *config.scaling);
    if (!m) return std::unexpected(AdapterError::fatal(message(m.error())));
    manager = std::move(*m);
  } else {
    manager = std::make_shared<ShardManager>(config.num_shards, config.ring_buffer_capacity,
                                             config.backpressure_mode);
  }

  // Each bus stamps a nonce of its own (or the one its file keeps), so that two buses writing
  // one stream never produce the same de-duplication ids.
  std::uint64_t nonce = 0;
  if (config.producer_nonce_path) {
    auto loaded = PersistentProducerNonce::load_or_create(*config.producer_nonce_path);
    if (!loaded) {
      return std::unexpected(AdapterError::fatal("failed to load/create producer-nonce file at " +
                                                 config.producer_nonce_path->string() + ": " + loaded.error()));
    }
    nonce = loaded->nonce;
  } else {
    nonce = draw_producer_nonce();
  }

  const auto num_shards = config.num_shards;
  const auto batch_config = config.batch;
  BatchTaskContext context{adapter, manager, nullptr, config.adapter_timeout, config.max_dispatch_retries};
  std::unique_ptr<EventBus> bus(new EventBus(std::move(config), std::move(adapter), manager, nonce));
  context.counters = bus->counters_;

  for (std::uint32_t id = 0; id < num_shards; ++id) {
    const auto shard = static_cast<std::uint16_t>(id);
    auto [tx, rx] = rt::channel<Chunk>(kChunkChannelBound);
    auto sequence = std::make_shared<std::atomic<std::uint64_t>>(0);
    auto batch = spawn_batch_worker(runtime, shard, std::move(rx), context, batch_config, sequence, nonce);
    auto drain =
        spawn_drain_worker_for_shard(runtime, shard, manager, tx, bus->shutdown_flag_, bus->drain_stop_flag_);
    bus->shard_workers_.emplace(shard, ShardWorkers{std::move(batch), std::move(drain), std::move(sequence)});
    bus->batch_senders_.emplace(shard, std::move(tx));
  }
  return bus;
}

EventBus::~EventBus() {
  shutdown_flag_->store(true, std::memory_order_seq_cst);
  drain_stop_flag_->store(true, std::memory_order_seq_cst);
  if (!shutdown_completed_.load()) {
    std::uint64_t held = 0;
    for (const auto& s : manager_->table().shards) {
      std::unique_lock lock(s->mutex, std::try_to_lock);
      if (lock.owns_lock()) held += s->shard.ring().len();
    }
    counters_->add_dropped(held);
  }
}

void EventBus::count(bool stored, bool evicted) noexcept {
  if (stored) {
    counters_->add_ingested(1);
    if (evicted) {
      counters_->add_dropped(1);
      counters_->events_evicted.fetch_add(1, std::memory_order_relaxed);
    }
  } else {
    counters_->add_dropped(1);
  }
}

std::expected<IngestResult, IngestionError> EventBus::ingest_counted(RawEvent event) {
  bool evicted = false;
  auto r = manager_->push(std::move(event), &evicted);
  count(r.has_value(), evicted);
  return r;
}

std::expected<IngestResult, IngestionError> EventBus::ingest_raw(RawEvent event) {
  auto& slot = counters_->in_flight_slot();
  slot.fetch_add(1, std::memory_order_seq_cst);
  if (shutdown_flag_->load(std::memory_order_seq_cst)) {
    slot.fetch_sub(1, std::memory_order_seq_cst);
    return std::unexpected(IngestionError(IngestionErrc::kShuttingDown));
  }
  auto r = ingest_counted(std::move(event));
  slot.fetch_sub(1, std::memory_order_seq_cst);
  return r;
}

std::expected<IngestResult, IngestionError> EventBus::ingest(const boost::json::value& event) {
  auto& slot = counters_->in_flight_slot();
  slot.fetch_add(1, std::memory_order_seq_cst);
  if (shutdown_flag_->load(std::memory_order_seq_cst)) {
    slot.fetch_sub(1, std::memory_order_seq_cst);
    return std::unexpected(IngestionError(IngestionErrc::kShuttingDown));
  }
  bool evicted = false;
  auto r = manager_->ingest(event, &evicted);
  count(r.has_value(), evicted);
  slot.fetch_sub(1, std::memory_order_seq_cst);
  return r;
}

std::uint64_t EventBus::ingest_raw_batch(std::vector<RawEvent> events) {
  auto& slot = counters_->in_flight_slot();
  slot.fetch_add(1, std::memory_order_seq_cst);
  if (shutdown_flag_->load(std::memory_order_seq_cst)) {
    slot.fetch_sub(1, std::memory_order_seq_cst);
    return 0;
  }
  if (events.empty()) {
    slot.fetch_sub(1, std::memory_order_seq_cst);
    return 0;
  }
  const auto& table = manager_->table();
  const std::size_t n = table.shards.size();
  struct Bucket {
    std::uint16_t shard_id = 0;
    std::vector<SharedBytes> events;
  };
  std::vector<Bucket> buckets(n);
  if (n > 0 && events.size() >= n) {
    for (auto& b : buckets) b.events.reserve(2 * (events.size() / n));
  }
  const std::uint64_t submitted = events.size();
  std::uint64_t unroutable = 0;
  for (auto& ev : events) {
    const auto id = manager_->select_shard_by_hash(ev.hash);
    const auto mapped = manager_->mapped_position(id);
    if (!mapped) {
      ++unroutable;
      continue;
    }
    const auto pos = *mapped;
    if (pos >= n) continue;  // released without counting it as unroutable
    auto& bucket = buckets[pos];
    if (bucket.events.empty()) bucket.shard_id = id;
    bucket.events.push_back(std::move(ev.bytes));
  }
  manager_->add_unroutable(unroutable);

  std::uint64_t accepted = 0;
  std::uint64_t evictions = 0;
  for (std::size_t pos = 0; pos < n; ++pos) {
    auto& bucket = buckets[pos];
    if (bucket.events.empty()) continue;
    auto* locked = table.shards[pos].get();
    std::lock_guard lock(locked->mutex);
    for (auto& bytes : bucket.events) {
      bool evicted = false;
      if (ShardManager::push_with_backpressure(manager_->mode(), locked->shard, bucket.shard_id,
                                               std::move(bytes), &evicted)) {
        ++accepted;
      }
      evictions += evicted ? 1 : 0;
    }
  }
  counters_->add_ingested(accepted);
  const auto lost = submitted - accepted - unroutable;
  if (lost + evictions > 0) counters_->add_dropped(lost + evictions);
  if (evictions > 0) counters_->events_evicted.fetch_add(evictions, std::memory_order_relaxed);
  slot.fetch_sub(1, std::memory_order_seq_cst);
  return accepted;
}

std::uint64_t EventBus::ingest_batch(const std::vector<boost::json::value>& events) {
  std::vector<RawEvent> raw;
  raw.reserve(events.size());
  std::uint64_t failed = 0;
  for (const auto& v : events) {
    if (auto text = write_sorted_json(v)) {
      raw.push_back(RawEvent::from_text(*text));
    } else {
      ++failed;
    }
  }
  if (failed > 0 && !shutdown_flag_->load()) counters_->add_dropped(failed);
  return ingest_raw_batch(std::move(raw));
}

rt::awaitable<std::expected<ConsumeResponse, ConsumerError>> EventBus::poll(ConsumeRequest request) const {
  auto merger = poll_merger_;
  co_return co_await merger->poll(std::move(request));
}

std::uint64_t EventBus::settled_events() const noexcept {
  const auto& c = *counters_;
  return c.events_dispatched.load() + c.events_failed.load() + c.events_evicted.load();
}

rt::awaitable<AdapterResult> EventBus::flush() {
  const auto failed_before = counters_->batches_failed.load();
  const auto events_failed_before = counters_->events_failed.load();

  // Rings: wait (up to 5 s) until every ring is empty, backing off from 100 us to 10 ms.
  const auto start = Clock::now();
  auto backoff = std::chrono::microseconds(100);
  while (!manager_->all_shards_empty() && Clock::now() - start < 5s) {
    co_await rt::sleep(backoff);
    backoff = std::min<std::chrono::microseconds>(backoff * 2, 10ms);
  }

  // Dispatch: wait until every ingested event has left the bus — accepted by the back end,
  // lost to its refusal or evicted — or the deadline passes. Refused ingests are not part of
  // the target, so they must not count toward it.
  const auto target = counters_->events_ingested();
  const auto shards = std::max<std::uint64_t>(1, manager_->num_shards());
  const auto max_delay = config_.batch.max_delay;
  const std::chrono::nanoseconds budget =
      max_delay >= 2s ? std::chrono::nanoseconds(2s)
                      : std::min<std::chrono::nanoseconds>(2s, max_delay * static_cast<std::int64_t>(shards));
  const auto deadline = Clock::now() + budget;
  const auto interval = std::max<std::chrono::nanoseconds>(config_.batch.max_delay / 16, 1ms);
  for (;;) {
    if (settled_events() >= target && manager_->all_shards_empty()) break;
    if (Clock::now() >= deadline) break;
    co_await rt::sleep(interval);
  }

  auto r = co_await rt::timeout(config_.adapter_timeout, adapter_->flush());
  if (!r) co_return std::unexpected(AdapterError::fatal("adapter flush timed out"));
  if (!*r) co_return *r;

  const auto lost_batches = counters_->batches_failed.load() - failed_before;
  if (lost_batches > 0) {
    const auto lost_events = counters_->events_failed.load() - events_failed_before;
    co_return std::unexpected(AdapterError::fatal(
        std::to_string(lost_events) + " events in " + std::to_string(lost_batches) +
        " batches were refused by the back end after their retries and are lost"));
  }
  co_return AdapterResult{};
}

rt::awaitable<AdapterResult> EventBus::shutdown_via_ref() {
  bool expected = false;
  if (!shutdown_flag_->compare_exchange_strong(expected, true, std::memory_order_seq_cst)) {
    const auto start = Clock::now();
    for (;;) {
      if (shutdown_completed_.load()) co_return AdapterResult{};
      if (Clock::now() - start >= 10s) break;
      co_await rt::sleep(1ms);
    }
    co_return std::unexpected(AdapterError::transient(
        "shutdown_via_ref: another caller is mid-shutdown; deadline elapsed before shutdown_completed "
        "flipped. The bus IS shutting down; poll is_shutdown_completed() if you need a hard barrier."));
  }

  // In-flight ingests: at most 5 s.
  const auto start = Clock::now();
  bool forced = false;
  std::uint64_t forced_in_flight = 0;
  std::uint64_t ingested_at_force = 0;
  for (;;) {
    const auto in_flight = counters_->in_flight();
    if (in_flight == 0) break;
    if (Clock::now() - start >= 5s) {
      forced = true;
      forced_in_flight = in_flight;
      ingested_at_force = counters_->events_ingested();
      break;
    }
    co_await rt::sleep(1ms);
  }

  drain_stop_flag_->store(true, std::memory_order_seq_cst);

  std::map<std::uint16_t, ShardWorkers> workers;
  {
    std::lock_guard lock(workers_mutex_);
    workers.swap(shard_workers_);
  }
  for (auto& [id, w] : workers) co_await w.drain_worker.result();
  {
    std::map<std::uint16_t, rt::Sender<Chunk>> senders;
    {
      std::unique_lock lock(senders_mutex_);
      senders.swap(batch_senders_);
    }
  }
  for (auto& [id, w] : workers) co_await w.batch_worker.result();

  (void)co_await rt::timeout(config_.adapter_timeout, adapter_->flush());
  auto down = co_await rt::timeout(config_.adapter_timeout, adapter_->shutdown());
  if (!down) co_return std::unexpected(AdapterError::fatal("adapter shutdown timed out"));

  if (forced) {
    const auto now = counters_->events_ingested();
    const auto completed = now > ingested_at_force ? now - ingested_at_force : 0;
    if (forced_in_flight > completed) {
      counters_->add_dropped(forced_in_flight - completed);
    }
  }
  shutdown_completed_.store(true);
  co_return *down;
}

rt::awaitable<AdapterResult> EventBus::shutdown(std::unique_ptr<EventBus> bus) {
  auto r = co_await bus->shutdown_via_ref();
  bus.reset();
  co_return r;
}

}  // namespace vyx::bus
