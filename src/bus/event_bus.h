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

namespace vyx::bus {

// The sharded in-process bus. Producers ingest synchronously on their own threads without
// entering the runtime; each shard's drain and batch tasks move events to the back end in
// batches; consumers poll one merged, filtered, cursor-paged view of all shards. flush is a
// reusable delivery barrier; shutdown is terminal. The asynchronous operations run on the
// runtime of the caller of create, whose tasks the bus spawns.
class EventBus {
 public:
  // Builds the adapter (the point-to-point one through config.adapter_factory), validates, initialises the adapter under adapter_timeout, builds the
  // shards and starts two tasks per shard. Must run on a runtime.
  static rt::awaitable<std::expected<std::unique_ptr<EventBus>, AdapterError>> create(EventBusConfig config);

  EventBus(const EventBus&) = delete;
  EventBus& operator=(const EventBus&) = delete;
  // The drop step: refuses ingests, counts what the rings still hold as dropped unless the
  // shutdown completed; the tasks end by themselves.
  ~EventBus();

  std::expected<IngestResult, IngestionError> ingest_raw(RawEvent event);
  // The value is written as compact JSON with object members sorted by key.
  std::expected<IngestResult, IngestionError> ingest(const boost::json::value& event);
  // The count of events accepted; refused events are only counted.
  std::uint64_t ingest_raw_batch(std::vector<RawEvent> events);
  std::uint64_t ingest_batch(const std::vector<boost::json::value>& events);

  rt::awaitable<std::expected<ConsumeResponse, ConsumerError>> poll(ConsumeRequest request) const;
  // Waits (bounded) for the rings to empty and the events to reach the back end, then flushes
  // the back end. Fails when a batch was lost to the back end's refusal while it waited.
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

  EventBus(EventBusConfig config, std::shared_ptr<Adapter> adapter, std::shared_ptr<ShardManager> manager,
           std::uint64_t producer_nonce);
  // The steps of create after the adapter's init: shards, nonce, workers.
  static std::expected<std::unique_ptr<EventBus>, AdapterError> assemble(EventBusConfig config,
                                                                         std::shared_ptr<Adapter> adapter,
                                                                         const rt::Handle& runtime);
  std::expected<IngestResult, IngestionError> ingest_counted(RawEvent event);
  void count(bool stored, bool evicted) noexcept;
  std::uint64_t settled_events() const noexcept;

  std::shared_ptr<Adapter> adapter_;
  std::shared_ptr<const PollMerger> poll_merger_;
  std::mutex workers_mutex_;
  std::map<std::uint16_t, ShardWorkers> shard_workers_;
  std::shared_mutex senders_mutex_;
  std::map<std::uint16_t, rt::Sender<Chunk>> batch_senders_;
  std::uint64_t producer_nonce_;
  std::shared_ptr<ShardManager> manager_;
  std::shared_ptr<std::atomic<bool>> shutdown_flag_;
  std::shared_ptr<std::atomic<bool>> drain_stop_flag_;
  std::shared_ptr<BusCounters> counters_;
  EventBusConfig config_;
  std::atomic<bool> shutdown_completed_{false};
};

}  // namespace vyx::bus
