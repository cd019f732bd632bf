#pragma once

#include <atomic>
#include <boost/json/fwd.hpp>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <vector>

#include "bus/adapter/adapter.h"
#include "bus/config.h"
#include "bus/consumer/merge.h"
#include "bus/counters.h"
#include "bus/error.h"
#include "bus/event.h"
#include "bus/shard/batch.h"
#include "bus/shard/manager.h"
#include "core/rt/channel.h"
#include "core/rt/join_handle.h"
#include "core/rt/notify.h"
#include "core/rt/task_group.h"
#include "core/rt/watch.h"

namespace vyx::bus {

// The bounds of the bus's waits in shutdown (a flush is bounded by the configuration's
// flush_timeout). Each wait ends as soon as what it waits for has happened; these are only its
// limits.
struct EventBusDeadlines {
  // shutdown: for the ingest calls in flight to leave; past it the shutdown goes on and counts
  // those calls' events as dropped.
  std::chrono::milliseconds shutdown_in_flight{5'000};
  // A drain task, once shutdown began: for the in-flight ingests to settle before it takes
  // what is left in its ring.
  std::chrono::milliseconds drain_stop{10'000};
  // A second shutdown caller: for the first one to complete.
  std::chrono::milliseconds concurrent_shutdown{10'000};
};

// The sharded in-process bus. Producers ingest synchronously on their own threads without
// entering the runtime; each shard's drain and batch tasks move events to the back end in
// batches; consumers poll one merged, filtered, cursor-paged view of all shards. flush is a
// reusable delivery barrier: it succeeds only when the events ingested before it have been
// written by the back end and nothing was lost since the previous flush; shutdown is terminal. The asynchronous operations run on the
// runtime of the caller of create, on which the bus's task group starts its workers. An idle
// bus costs no processor time: its workers wait for pushes and chunks, not for timers.
//
// Shutdown and calls in flight:
// - An ingest that has not yet entered the bus when shutdown begins is refused with
//   ShuttingDown; one already inside is waited for (at most shutdown_in_flight) and its event
//   is delivered like any other. Past that bound it is counted as dropped.
// - Every event in the rings and in pending batches when the workers stop reaches the back end
//   before shutdown calls the back end's flush and shutdown.
// - poll and flush are still served during and after shutdown; a flush waiting at that moment
//   ends within its own bounds.
// - A second shutdown caller waits (at most concurrent_shutdown) for the first to complete.
class EventBus {
 public:
  // Builds the adapter (the point-to-point one through config.adapter_factory), validates,
  // initialises the adapter under adapter_timeout, builds the shards and starts two tasks per
  // shard. Must run on a runtime.
  static rt::awaitable<std::expected<std::unique_ptr<EventBus>, AdapterError>> create(
      EventBusConfig config, EventBusDeadlines deadlines = {});

  EventBus(const EventBus&) = delete;
  EventBus& operator=(const EventBus&) = delete;
  // The drop step: refuses ingests, counts what the rings still hold as dropped unless the
  // shutdown completed, and stops the task group without waiting; the workers deliver what
  // they still hold and end by themselves.
  ~EventBus();

  std::expected<IngestResult, IngestionError> ingest_raw(RawEvent event);
  // The value is written as compact JSON with object members sorted by key.
  std::expected<IngestResult, IngestionError> ingest(const boost::json::value& event);
  // The count of events accepted; refused events are only counted.
  std::uint64_t ingest_raw_batch(std::vector<RawEvent> events);
  std::uint64_t ingest_batch(const std::vector<boost::json::value>& events);

  rt::awaitable<std::expected<ConsumeResponse, ConsumerError>> poll(ConsumeRequest request) const;
  // The delivery barrier. Pending batches leave at once; the flush waits, at most
  // flush_timeout, until every event ingested before the call has been written by the back end
  // or has failed to be, then flushes the back end. It fails (kFatal) when time runs out,
  // saying how many events were not yet delivered, and when events were lost or left
  // unconfirmed since the previous flush, whenever that happened: each such event is reported,
  // with its count and cause, by exactly one flush.
  rt::awaitable<AdapterResult> flush();
  rt::awaitable<AdapterResult> shutdown_via_ref();
  // shutdown_via_ref, then the drop step.
  static rt::awaitable<AdapterResult> shutdown(std::unique_ptr<EventBus> bus);

  bool is_shutdown_completed() const noexcept { return shutdown_completed_.load(); }
  std::uint16_t num_shards() const noexcept { return manager_->num_shards(); }
  const BusCounters& counters() const noexcept { return *counters_; }
  std::uint64_t producer_nonce() const noexcept { return producer_nonce_; }
  const EventBusConfig& config() const noexcept { return config_; }
  const ShardManager& shard_manager() const noexcept { return *manager_; }
  const std::shared_ptr<Adapter>& adapter() const noexcept { return adapter_; }

 private:
  struct ShardWorkers {
    rt::JoinHandle<void> batch_worker;
    rt::JoinHandle<void> drain_worker;
    std::shared_ptr<std::atomic<std::uint64_t>> sequence;
  };

  // One ingest call inside the bus, for the in-flight protocol: entered before it reads the
  // shutdown flag, left after its last touch of a ring; leaving during shutdown wakes the
  // shutdown that waits for it.
  class InFlight;

  EventBus(EventBusConfig config, EventBusDeadlines deadlines, std::shared_ptr<Adapter> adapter,
           std::shared_ptr<ShardManager> manager, std::uint64_t producer_nonce, const rt::Handle& runtime);
  // The steps of create after the adapter's init: shards, nonce, workers.
  static std::expected<std::unique_ptr<EventBus>, AdapterError> assemble(EventBusConfig config,
                                                                         EventBusDeadlines deadlines,
                                                                         std::shared_ptr<Adapter> adapter,
                                                                         const rt::Handle& runtime);
  std::expected<IngestResult, IngestionError> ingest_counted(RawEvent event);
  void count(bool stored, std::uint32_t evictions) noexcept;
  // Each shard's count of events stored in its ring so far, in table order.
  std::vector<std::uint64_t> stored_per_shard() const;
  // How many of those events have not yet reached their end (delivered, given up, evicted).
  std::uint64_t unsettled(const std::vector<std::uint64_t>& stored) const noexcept;
  // What flush reports beyond the back end's own answer: the batches lost or left unconfirmed
  // that no flush has reported yet. Empty when there are none. (Evictions under drop_oldest
  // are the mode's own choice: they show in events_dropped only.)
  std::string take_undelivered_report();
  // Wakes every batch task that waits for its next chunk, so that its pending events leave.
  void request_partial_batches();
  // The stored size of an event the back end can never store; nothing for one it can.
  std::optional<std::uint64_t> oversized(const RawEvent& event) const;
  std::optional<IngestionError> refuse_oversized(const RawEvent& event) const;
  // Raises the shutdown flag's effect on parked drain tasks: each looks at the flag again.
  void wake_drains() const;
  // Waits until `done()` holds or `deadline` passes, looking again whenever the workers move.
  rt::awaitable<void> wait_for_progress(const std::function<bool()>& done,
                                        std::chrono::steady_clock::time_point deadline) const;

  std::shared_ptr<Adapter> adapter_;
  std::shared_ptr<const PollMerger> poll_merger_;
  std::mutex workers_mutex_;
  std::map<std::uint16_t, ShardWorkers> shard_workers_;
  std::shared_mutex senders_mutex_;
  std::map<std::uint16_t, rt::Sender<Chunk>> batch_senders_;
  std::uint64_t producer_nonce_;
  std::shared_ptr<ShardManager> manager_;
  std::shared_ptr<std::atomic<bool>> shutdown_flag_;
  std::shared_ptr<BusCounters> counters_;
  EventBusConfig config_;
  EventBusDeadlines deadlines_;
  std::atomic<bool> shutdown_completed_{false};
  // Notified by an ingest that leaves the bus while the shutdown flag is up.
  rt::Notify in_flight_left_;
  // Sent once shutdown_completed_ is set, for the callers that wait for another's shutdown.
  rt::WatchSender<bool> completed_;
  ProgressSignal progress_;
  // The number of flushes waiting; while above 0 the batch tasks hold nothing back.
  std::shared_ptr<std::atomic<std::uint32_t>> flushing_;
  // The back end's limit on one event, set once, after its init.
  std::uint64_t max_event_bytes_ = UINT64_MAX;
  // Events up to this size fit in any stored form; larger ones are measured.
  std::uint64_t max_unmeasured_bytes_ = UINT64_MAX;
  std::string max_event_source_;
  // The back end's limit as it stands now when it may change after init (then the two above
  // are what it was at init), and the expansion its measured bound comes from.
  const std::atomic<std::uint64_t>* live_bound_ = nullptr;
  std::uint64_t expansion_ = 1;
  // The drain and batch workers. Its stop signal tells the drains that the ingests in flight
  // have settled.
  rt::TaskGroup workers_;
};

}  // namespace vyx::bus
