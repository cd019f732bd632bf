/*
 * Takes events from producers into per-shard ring buffers and runs, for each shard, a drain task
 * that feeds a batch task through a channel; the batch tasks hand batches to the back end. Ingest
 * calls register themselves as in flight, so that shutdown can set its flag and then wait for
 * those already inside. Flush compares per-shard stored and settled counts, while polls bypass the
 * rings and read through the merger. Shutdown must go in order: ingests, drains, channels, batch
 * tasks, back end. The tasks share the flag, counters and progress signal through shared pointers.
 */
#include "bus/event_bus.h"

#include <algorithm>
#include <chrono>

#include <boost/json/value.hpp>

#include "bus/adapter/noop.h"
#include "bus/adapter/producer_nonce.h"
#include "bus/adapter/redis.h"
#include "bus/hash.h"
#include "core/rt/runtime.h"
#include "core/rt/time.h"

namespace vyx::bus {

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Only builds the back end; create() initialises it later under a timeout. A kRedis choice must
// carry its configuration, which is dereferenced here, while kVyx needs both a factory and its
// configuration or ends in a fatal error.
std::expected<std::unique_ptr<Adapter>, AdapterError> build_adapter(const AdapterConfig& choice,
                                                                    const AdapterFactory& factory) {
  switch (choice.kind()) {
    case AdapterConfig::Kind::kNoop: return std::make_unique<NoopAdapter>();
    case AdapterConfig::Kind::kRedis: {
      auto a = RedisAdapter::create(*choice.redis_config());
      if (!a) return std::unexpected(a.error());
      return std::unique_ptr<Adapter>(std::move(*a));
    }
    case AdapterConfig::Kind::kVyx: {
      if (!factory || !choice.vyx_config()) {
        return std::unexpected(AdapterError::fatal("the point-to-point adapter is not available"));
      }
      return factory(choice);
    }
  }
  return std::unexpected(AdapterError::fatal("unknown adapter choice"));
}

}  // namespace

// Marks one ingest call as inside the bus for as long as the object lives. The count goes up
// before the flag is read, and shutdown sets the flag before it sums the counts, all sequentially
// consistent: either the call sees the flag and backs out, or shutdown sees the call and waits for
// it. With weaker ordering both could miss each other.
class EventBus::InFlight {
 public:
  explicit InFlight(EventBus& bus) noexcept : bus_(bus), slot_(bus.counters_->in_flight_slot()) {
    slot_.fetch_add(1, std::memory_order_seq_cst);
  }
  ~InFlight() {
    slot_.fetch_sub(1, std::memory_order_seq_cst);
    // Either the shutdown's sum saw this call leave, or this load sees its flag.
    if (bus_.shutdown_flag_->load(std::memory_order_seq_cst)) bus_.in_flight_left_.notify_one();
  }
  InFlight(const InFlight&) = delete;
  InFlight& operator=(const InFlight&) = delete;

  bool shutting_down() const noexcept { return bus_.shutdown_flag_->load(std::memory_order_seq_cst); }

 private:
  EventBus& bus_;
  std::atomic<std::uint64_t>& slot_;
};

EventBus::EventBus(EventBusConfig config, EventBusDeadlines deadlines, std::shared_ptr<Adapter> adapter,
                   std::shared_ptr<ShardManager> manager, std::uint64_t producer_nonce, const rt::Handle& runtime)
    : adapter_(std::move(adapter)),
      producer_nonce_(producer_nonce),
      manager_(std::move(manager)),
      shutdown_flag_(std::make_shared<std::atomic<bool>>(false)),
      counters_(std::make_shared<BusCounters>()),
      config_(std::move(config)),
      deadlines_(deadlines),
      completed_(rt::watch(false).first),
      progress_(std::make_shared<const rt::WatchSender<std::uint64_t>>(rt::watch<std::uint64_t>(0).first)),
      flushing_(std::make_shared<std::atomic<std::uint32_t>>(0)),
      workers_(runtime) {
  // Without a limit from the adapter these members keep their defaults. An expansion of 0 is
  // treated as 1, which avoids a division by zero. With a limit of 1000 bytes and an expansion of
  // 6, events up to 166 bytes need no measuring, since 166 x 6 = 996 still fits.
  if (auto limit = adapter_->max_event_size()) {
    max_event_bytes_ = limit->bytes;
    max_unmeasured_bytes_ = limit->bytes / std::max<std::uint64_t>(limit->expansion, 1);
    max_event_source_ = std::move(limit->source);
    expansion_ = std::max<std::uint64_t>(limit->expansion, 1);
    live_bound_ = adapter_->live_event_bound();
  }
  poll_merger_ = std::make_shared<const PollMerger>(adapter_, manager_->shard_ids());
}

// The steps run in a fixed order: find the runtime, build the adapter, validate the configuration,
// initialise the adapter, then assemble. An adapter that cannot be built is therefore reported
// ahead of an invalid configuration, and no ring or task exists until init has succeeded.
rt::awaitable<std::expected<std::unique_ptr<EventBus>, AdapterError>> EventBus::create(EventBusConfig config,
                                                                                      EventBusDeadlines deadlines) {
  using Result = std::expected<std::unique_ptr<EventBus>, AdapterError>;
  auto runtime = rt::Runtime::current();
  if (!runtime) co_return Result(std::unexpected(AdapterError::fatal("the event bus must be built on a runtime")));

  auto built = build_adapter(config.adapter, config.adapter_factory);
  if (!built) co_return Result(std::unexpected(built.error()));
  std::unique_ptr<Adapter> owned = std::move(*built);

  if (auto valid = config.validate(); !valid) {
    co_return Result(std::unexpected(AdapterError::fatal(message(valid.error()))));
  }

  auto init = co_await rt::timeout(config.adapter_timeout, owned->init());
  // Two layers of result: the outer one is empty when the time ran out, the inner one holds the
  // adapter's own answer.
  if (!init) co_return Result(std::unexpected(AdapterError::fatal("adapter init timed out")));
  if (!*init) co_return Result(std::unexpected(init->error()));

  co_return assemble(std::move(config), deadlines, std::move(owned), *runtime);
}

// Expects an adapter whose init has already succeeded, because the batch tasks started here may
// use it at once.
std::expected<std::unique_ptr<EventBus>, AdapterError> EventBus::assemble(EventBusConfig config,
                                                                         EventBusDeadlines deadlines,
                                                                         std::shared_ptr<Adapter> adapter,
                                                                         const rt::Handle& runtime) {
  std::shared_ptr<ShardManager> manager;
  try {
    if (config.scaling) {
      auto m = ShardManager::with_mapper(config.num_shards, config.ring_buffer_capacity, config.backpressure_mode,
                                         *config.scaling);
      if (!m) return std::unexpected(AdapterError::fatal(message(m.error())));
      manager = std::move(*m);
    } else {
      manager = std::make_shared<ShardManager>(config.num_shards, config.ring_buffer_capacity,
                                               config.backpressure_mode);
    }
  } catch (const std::bad_alloc&) {
    return std::unexpected(AdapterError::fatal(
        "the ring buffers do not fit in memory: num_shards " + std::to_string(config.num_shards) +
        " x ring_buffer_capacity " + std::to_string(config.ring_buffer_capacity) + " slots of " +
        std::to_string(sizeof(InternalEvent)) + " bytes; lower either"));
  }

  // Each bus stamps a nonce of its own (or the one its file keeps), so that two buses writing
  // one stream never produce the same de-duplication ids.
  std::uint64_t nonce = 0;
  // Numbering starts at 0 for a freshly drawn nonce. A nonce kept in a file comes back after a
  // restart, so its numbering starts elsewhere; otherwise new batches could repeat the shard,
  // nonce and sequence of earlier ones and be taken for retries.
  std::uint64_t first_sequence = 0;
  if (config.producer_nonce_path) {
    auto loaded = PersistentProducerNonce::load_or_create(*config.producer_nonce_path);
    if (!loaded) {
      return std::unexpected(AdapterError::fatal("failed to load/create producer-nonce file at " +
                                                 config.producer_nonce_path->string() + ": " + loaded.error()));
    }
    nonce = loaded->nonce;
    first_sequence = first_sequence_of_kept_nonce();
  } else {
    nonce = draw_producer_nonce();
  }

  // Copied out because config is moved into the bus below and both values are still needed
  // afterwards.
  const auto num_shards = config.num_shards;
  const auto batch_config = config.batch;
  // The context takes its share of the adapter before the constructor call moves it away. The null
  // members are filled in once the bus exists, as the bus creates the counters, and they must be
  // set before the first worker is spawned.
  BatchTaskContext context{adapter, manager, nullptr, config.adapter_timeout, config.max_dispatch_retries, nullptr};
  std::unique_ptr<EventBus> bus(
      new EventBus(std::move(config), deadlines, std::move(adapter), manager, nonce, runtime));
  context.counters = bus->counters_;
  context.progress = bus->progress_;
  context.flushing = bus->flushing_;
  const DrainTaskContext drain_context{bus->shutdown_flag_, bus->progress_, deadlines.drain_stop};

  for (std::uint32_t id = 0; id < num_shards; ++id) {
    const auto shard = static_cast<std::uint16_t>(id);
    // One bounded channel per shard: the drain sends chunks into it, and the bus keeps a sender of
    // its own so that a flush can wake the batch task. The channel closes only when both are gone,
    // which shutdown relies on.
    auto [tx, rx] = rt::channel<Chunk>(kChunkChannelBound);
    auto sequence = std::make_shared<std::atomic<std::uint64_t>>(first_sequence);
    auto batch = spawn_batch_worker(bus->workers_, shard, std::move(rx), context, batch_config, sequence, nonce);
    auto drain = spawn_drain_worker_for_shard(bus->workers_, shard, manager, tx, drain_context);
    bus->shard_workers_.emplace(shard, ShardWorkers{std::move(batch), std::move(drain), std::move(sequence)});
    bus->batch_senders_.emplace(shard, std::move(tx));
  }
  return bus;
}

void EventBus::wake_drains() const {
  for (const auto& s : manager_->table().shards) s->drain_wake.notify_one();
}

// A destructor cannot await the tasks, so it only tells them to stop. The flag is set before the
// drains are woken, so that a woken drain finds it set. If no shutdown completed, the events still
// in the rings are counted as dropped.
EventBus::~EventBus() {
  shutdown_flag_->store(true, std::memory_order_seq_cst);
  workers_.stop();
  wake_drains();
  if (!shutdown_completed_.load()) {
    std::uint64_t held = 0;
    for (const auto& s : manager_->table().shards) {
      held += s->shard.len();
    }
    counters_->add_dropped(held);
  }
}

// Books the outcome of one event. A push that stored its event by evicting another adds 1 to
// ingested, 1 to dropped and 1 to evicted; a refused event adds 1 to dropped alone.
void EventBus::count(bool stored, std::uint32_t evictions) noexcept {
  if (stored) {
    counters_->add_ingested(1);
    if (evictions > 0) [[unlikely]] {
      counters_->add_dropped(evictions);
      counters_->events_evicted.fetch_add(evictions, std::memory_order_relaxed);
    }
  } else {
    counters_->add_dropped(1);
  }
}

// Call this only under an InFlight guard: the push and its counting must both be over before
// shutdown sees the call leave.
std::expected<IngestResult, IngestionError> EventBus::ingest_counted(RawEvent event) {
  std::uint32_t evictions = 0;
  auto r = manager_->push(std::move(event), nullptr, &evictions);
  count(r.has_value(), evictions);
  return r;
}

// Returns the stored size if it is over the bound, otherwise nothing; a size equal to the bound
// passes. The cheap length test comes first, so the adapter measures only events that could
// outgrow the bound once stored. With a live bound both thresholds are worked out again on each
// call, because the adapter may move it while the bus runs.
std::optional<std::uint64_t> EventBus::oversized(const RawEvent& event) const {
  std::uint64_t bound = max_event_bytes_;
  std::uint64_t unmeasured = max_unmeasured_bytes_;
  if (live_bound_) {
    bound = live_bound_->load(std::memory_order_relaxed);
    unmeasured = bound / expansion_;
  }
  if (event.bytes.size() <= unmeasured) [[likely]] return std::nullopt;
  const auto stored = adapter_->stored_size(event.bytes.view());
  if (stored <= bound) return std::nullopt;
  return stored;
}

// Builds the refusal text. A 900-byte event that takes 1200 bytes under a bound of 1000 reads "900
// bytes (1200 as stored), and the back end takes at most 1000 bytes per event", followed by the
// source of the limit. The part in brackets is left out when both sizes agree.
std::optional<IngestionError> EventBus::refuse_oversized(const RawEvent& event) const {
  const auto stored = oversized(event);
  if (!stored) [[likely]] return std::nullopt;
  const auto size = event.bytes.size();
  const auto as_stored = *stored == size ? std::string() : " (" + std::to_string(*stored) + " as stored)";
  std::uint64_t bound = max_event_bytes_;
  std::string source = max_event_source_;
  // The limit and source saved by the constructor may be out of date under a live bound, so the
  // adapter is asked again for the text.
  if (live_bound_) {
    if (auto limit = adapter_->max_event_size()) {
      bound = limit->bytes;
      source = std::move(limit->source);
    }
  }
  return IngestionError(IngestionErrc::kTooLarge, std::to_string(size) + " bytes" + as_stored +
                                                      ", and the back end takes at most " + std::to_string(bound) +
                                                      " bytes per event (" + source + ")");
}

std::expected<IngestResult, IngestionError> EventBus::ingest_raw(RawEvent event) {
  InFlight call(*this);
  // A refusal for shutdown touches no counter, unlike the refusals further down, which count as
  // dropped.
  if (call.shutting_down()) return std::unexpected(IngestionError(IngestionErrc::kShuttingDown));
  if (auto refused = refuse_oversized(event)) [[unlikely]] {
    count(false, 0);
    return std::unexpected(std::move(*refused));
  }
  return ingest_counted(std::move(event));
}

std::expected<IngestResult, IngestionError> EventBus::ingest(const boost::json::value& event) {
  InFlight call(*this);
  if (call.shutting_down()) return std::unexpected(IngestionError(IngestionErrc::kShuttingDown));
  auto text = write_sorted_json(event);
  if (!text) {
    count(false, 0);
    return std::unexpected(IngestionError(IngestionErrc::kSerialization, text.error()));
  }
  // The shard is picked from a hash of the text written above, not of the JSON value, so the same
  // text leads to the same hash.
  auto raw = RawEvent::from_text(*text);
  if (auto refused = refuse_oversized(raw)) {
    count(false, 0);
    return std::unexpected(std::move(*refused));
  }
  return ingest_counted(std::move(raw));
}

// Sorts the events into one bucket per shard first and then fills one ring after another, updating
// the bus counters once for the whole call. Events of one shard keep their submitted order;
// between shards the order follows the table. Returns how many were stored, without saying which
// were not.
std::uint64_t EventBus::ingest_raw_batch(std::vector<RawEvent> events) {
  InFlight call(*this);
  if (call.shutting_down() || events.empty()) return 0;
  const auto& table = manager_->table();
  const std::size_t n = table.shards.size();
  struct Bucket {
    std::uint16_t shard_id = 0;
    std::vector<SharedBytes> events;
  };
  std::vector<Bucket> buckets(n);
  // Reserves twice the average share to allow for uneven hashing: 1000 events on 8 shards give
  // room for 250 each. Below one event per shard the reservation is skipped, and the test of n
  // keeps the division valid.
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
    // Such an event stays in submitted, so it ends up in lost below.
    if (pos >= n) continue;  // released without counting it as unroutable
    if (oversized(ev)) [[unlikely]] continue;  // too large: counted as lost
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
    const auto clock = ShardClock::raw();
    for (auto& bytes : bucket.events) {
      std::uint32_t evicted = 0;
      if (ShardManager::push_into(manager_->mode(), *locked, bucket.shard_id, std::move(bytes), &evicted, clock)) {
        ++accepted;
      }
      evictions += evicted;
    }
  }
  counters_->add_ingested(accepted);
  // Whatever was neither stored nor unroutable is lost. Of 10 events with 1 unroutable, 2 too
  // large and 6 accepted, lost is 3: the two large ones and one that its ring refused. With one
  // eviction on top, dropped grows by 4.
  const auto lost = submitted - accepted - unroutable;
  if (lost + evictions > 0) counters_->add_dropped(lost + evictions);
  if (evictions > 0) counters_->events_evicted.fetch_add(evictions, std::memory_order_relaxed);
  return accepted;
}

// A value that cannot be written as JSON does not stop the rest; it is counted as dropped and left
// out of the returned number. Once shutdown has begun nothing is counted, in line with the other
// ingest calls.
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
  // The copy sits in the coroutine frame and keeps the merger alive while the poll is suspended.
  auto merger = poll_merger_;
  co_return co_await merger->poll(std::move(request));
}

std::vector<std::uint64_t> EventBus::stored_per_shard() const {
  const auto& counters = manager_->table().counters;
  std::vector<std::uint64_t> stored;
  stored.reserve(counters.size());
  for (const auto& c : counters) stored.push_back(c->events_ingested.load(std::memory_order_acquire));
  return stored;
}

// Adds up each shard's shortfall and ignores surpluses. For stored {10, 5} and settled {7, 9} the
// result is 3, whereas comparing the totals, 15 and 16, would wrongly suggest that all is settled.
std::uint64_t EventBus::unsettled(const std::vector<std::uint64_t>& stored) const noexcept {
  const auto& counters = manager_->table().counters;
  std::uint64_t short_by = 0;
  for (std::size_t i = 0; i < stored.size() && i < counters.size(); ++i) {
    const auto settled = counters[i]->settled();
    if (settled < stored[i]) short_by += stored[i] - settled;
  }
  return short_by;
}

// Returns when done() holds or the deadline passes, without telling which, so the caller has to
// test again. done is held by reference and must outlive the await; a temporary in the same
// co_await expression does.
rt::awaitable<void> EventBus::wait_for_progress(const std::function<bool()>& done,
                                                Clock::time_point deadline) const {
  // Subscribed before each look, so that movement between the look and the wait is not missed.
  auto moved = progress_->subscribe();
  for (;;) {
    if (done()) co_return;
    const auto now = Clock::now();
    if (now >= deadline) co_return;
    (void)co_await rt::timeout(deadline - now, moved.changed());
  }
}

// An empty chunk carries no events and only wakes the batch task. try_send does not wait, so the
// lock is held briefly; shutdown takes it exclusively to remove the senders.
void EventBus::request_partial_batches() {
  std::shared_lock lock(senders_mutex_);
  // A full channel needs no wake-up: its batch task is busy and sees the flush on its next
  // chunk.
  for (const auto& [id, tx] : batch_senders_) (void)tx.try_send(Chunk{});
}

// Taking the report clears it, so the caller must pass the text on or it is gone. An empty string
// means there was nothing to report.
std::string EventBus::take_undelivered_report() {
  const auto taken = counters_->undelivered.take();
  std::string report;
  auto add = [&](const std::string& part) {
    if (!report.empty()) report += "; ";
    report += part;
  };
  if (taken.lost.events > 0) {
    add(std::to_string(taken.lost.events) + " events in " + std::to_string(taken.lost.batches) +
        " batches were refused by the back end after their retries and are lost (last cause: " +
        taken.lost.last_cause + ")");
  }
  if (taken.unconfirmed.events > 0) {
    add(std::to_string(taken.unconfirmed.events) + " events in " + std::to_string(taken.unconfirmed.batches) +
        " batches are unconfirmed: the back end did not confirm them and they may or may not be written, "
        "under their de-duplication ids (last cause: " +
        taken.unconfirmed.last_cause + ")");
  }
  return report;
}

// Succeeds only if the events stored before the call settle in time, the back end's own flush
// succeeds and no undelivered batch is waiting to be reported. It can therefore fail over batches
// refused before it was called. The two waits have separate limits, flush_timeout and then
// adapter_timeout.
rt::awaitable<AdapterResult> EventBus::flush() {
  const auto started = Clock::now();
  const auto deadline = started + config_.flush_timeout;
  // Every event ingested before this point has either settled (written, refused, unconfirmed,
  // evicted) or is on its way; wait for the ones on their way. Each shard is held to its own
  // count, so events that other shards settle meanwhile cannot stand in for a slow shard's.
  const auto stored = stored_per_shard();

  // Raised before the wake-ups, so that a batch task woken by one can see that a flush is running.
  // It is a count rather than a flag because flushes may overlap, and Leave lowers it on every way
  // out.
  flushing_->fetch_add(1, std::memory_order_acq_rel);
  struct Leave {
    std::atomic<std::uint32_t>& n;
    ~Leave() { n.fetch_sub(1, std::memory_order_acq_rel); }
  } leave{*flushing_};
  request_partial_batches();
  co_await wait_for_progress([&] { return unsettled(stored) == 0; }, deadline);
  // Measured again because the wait may have ended at the deadline. If anything is still short,
  // the back end's flush is skipped, as it could not cover those events.
  const auto short_by = unsettled(stored);

  // The first failure decides the kind; everything not delivered is added to its text.
  std::optional<AdapterError> failure;
  if (short_by > 0) {
    failure = AdapterError::fatal(
        "flush timed out after " +
        std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(config_.flush_timeout).count()) +
         " ms (flush_timeout): " + std::to_string(short_by) + " events were not yet delivered to the back end");
  } else {
    auto r = co_await rt::timeout(config_.adapter_timeout, adapter_->flush());
    if (!r) {
      failure = AdapterError::fatal("adapter flush timed out");
    } else if (!*r) {
      failure = r->error();
    }
  }
  // Taken even when a failure is already known, since this flush is then the one that reports
  // those batches.
  auto report = take_undelivered_report();
  if (!report.empty()) {
    if (!failure) {
      failure = AdapterError::fatal(std::move(report));
    } else {
      failure->detail += (failure->detail.empty() ? "" : "; ") + report;
    }
  }
  if (failure) co_return std::unexpected(std::move(*failure));
  co_return AdapterResult{};
}

rt::awaitable<AdapterResult> EventBus::shutdown_via_ref() {
  bool expected = false;
  // Only the caller that flips the flag does the work; later callers wait for the completion
  // signal up to their own deadline. The error they get at the deadline is transient, so calling
  // again later can succeed.
  if (!shutdown_flag_->compare_exchange_strong(expected, true, std::memory_order_seq_cst)) {
    const auto deadline = Clock::now() + deadlines_.concurrent_shutdown;
    auto completed = completed_.subscribe();
    for (;;) {
      if (shutdown_completed_.load()) co_return AdapterResult{};
      const auto now = Clock::now();
      if (now >= deadline) break;
      (void)co_await rt::timeout(deadline - now, completed.changed());
    }
    co_return std::unexpected(AdapterError::transient(
        "shutdown_via_ref: another caller is mid-shutdown; deadline elapsed before shutdown_completed "
        "flipped. The bus IS shutting down; poll is_shutdown_completed() if you need a hard barrier."));
  }
  // Parked drains look at the flag again and stop taking events.
  wake_drains();

  // In-flight ingests: each one that leaves notifies; at most shutdown_in_flight.
  const auto in_flight_deadline = Clock::now() + deadlines_.shutdown_in_flight;
  // If calls are still inside at the deadline, shutdown goes on without them and notes their
  // number and the ingested total, from which the losses are estimated at the end.
  bool forced = false;
  std::uint64_t forced_in_flight = 0;
  std::uint64_t ingested_at_force = 0;
  for (;;) {
    const auto in_flight = counters_->in_flight();
    if (in_flight == 0) break;
    const auto now = Clock::now();
    if (now >= in_flight_deadline) {
      forced = true;
      forced_in_flight = in_flight;
      ingested_at_force = counters_->events_ingested();
      break;
    }
    (void)co_await rt::timeout(in_flight_deadline - now, in_flight_left_.notified());
  }

  // The drains take what is left and end; the batch tasks end when their channels close.
  workers_.stop();

  // Swapped out under the lock so that the mutex is not held across the awaits below.
  std::map<std::uint16_t, ShardWorkers> workers;
  {
    std::lock_guard lock(workers_mutex_);
    workers.swap(shard_workers_);
  }
  // The drains must end first, because they still send the last ring contents to the batch tasks.
  for (auto& [id, w] : workers) co_await w.drain_worker.result();
  {
    // Destroying the bus's senders closes the channels. Waiting for the batch tasks before this
    // would not end, since they would still have a sender to listen to.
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

  // Calls that finished after the deadline show up as growth in the ingested total. With 5 calls
  // inside at a total of 100 and 103 now, 3 are taken as completed and 2 are counted as dropped.
  if (forced) {
    const auto now = counters_->events_ingested();
    const auto completed = now > ingested_at_force ? now - ingested_at_force : 0;
    if (forced_in_flight > completed) {
      counters_->add_dropped(forced_in_flight - completed);
    }
  }
  // Stored before the signal goes out, so that a waiter woken by it finds the value set. It also
  // keeps the destructor from counting leftovers again.
  shutdown_completed_.store(true);
  completed_.send(true);
  co_return *down;
}

// Owns the bus for the whole shutdown and destroys it before returning; the result is a separate
// value and stays valid.
rt::awaitable<AdapterResult> EventBus::shutdown(std::unique_ptr<EventBus> bus) {
  auto r = co_await bus->shutdown_via_ref();
  bus.reset();
  co_return r;
}

}  // namespace vyx::bus
