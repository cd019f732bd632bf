#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "bus/adapter/adapter.h"
#include "bus/config.h"
#include "bus/counters.h"
#include "bus/event.h"
#include "core/rt/channel.h"
#include "core/rt/runtime.h"
#include "core/rt/task_group.h"
#include "core/rt/watch.h"

namespace vyx::bus {

class ShardManager;

// One drain step's events, never empty: the message from a shard's drain task to its batch
// task.
using Chunk = std::vector<InternalEvent>;
inline constexpr std::size_t kDrainChunk = 1000;
inline constexpr std::size_t kFinalDrainChunk = 10000;
inline constexpr std::size_t kChunkChannelBound = 1024;
// While events keep arriving, a drain task that finds its ring empty looks again after this
// long; finding it empty a second time, it waits for the next push instead. A drain that took
// less than a chunk waits this long before it looks again, and that look counts as the
// second: a lone event costs its drain one timer, not two.
inline constexpr std::chrono::microseconds kDrainLinger{100};
// A timer wakes its thread late by the time an idle processor takes to come back: tens of
// microseconds, more on a virtual machine, which a lone batch would add to its max_delay. The
// wait for pending events' due time therefore ends up to this long early (at most half of
// max_delay), and the batch task spends the rest looking at its channel, so that the batch
// leaves when it is due. Only pending events cost this, an idle bus never does.
inline constexpr std::chrono::microseconds kDueSpin{100};

// Moved after every drain step that took events out of a ring and after every batch the back
// end accepted or finally refused, so that a flush waits for movement instead of polling.
using ProgressSignal = std::shared_ptr<const rt::WatchSender<std::uint64_t>>;

// Gathers a shard's chunks into batches: a batch takes every pending event once the target
// is reached (fixed at max_size, or adaptive between min_size and max_size from the arrival
// rate) or once its first event is max_delay old, counted from its ingest (so the time the
// event spent in the ring and on its way to the worker is part of its delay, not added to it). Each batch carries the shard's running
// sequence number and the producer nonce (0 stamped as 1); the sequence starts at the value the
// mirror holds when the worker is built (0 without a mirror). Driven by one task; the times are
// the caller's so that the rules can be tested without waiting.
class BatchWorker {
 public:
  using Clock = std::chrono::steady_clock;

  BatchWorker(std::uint16_t shard_id, const BatchConfig& config, std::uint64_t producer_nonce,
              std::shared_ptr<std::atomic<std::uint64_t>> sequence_mirror, Clock::time_point start);

  // How long the next receive may wait before the pending events are due.
  Clock::duration receive_timeout(Clock::time_point now) const;
  // Takes a chunk; yields a batch when the target is reached or the pending events are due.
  // first_ingested: when the chunk's first event was ingested (now when not given).
  std::optional<SharedBatch> on_chunk(Chunk chunk, Clock::time_point now,
                                      std::optional<Clock::time_point> first_ingested = std::nullopt);
  // A batch of every pending event once the first of them is max_delay old.
  std::optional<SharedBatch> check_timeout(Clock::time_point now);
  // A batch of every pending event, whatever their age (the channel closed).
  std::optional<SharedBatch> take_all();

  std::uint64_t current_batch_size() const noexcept { return current_batch_size_; }
  std::uint64_t next_sequence() const noexcept { return next_sequence_; }
  std::size_t pending() const noexcept { return pending_.size(); }
  // The size at which pending events leave as a batch: max_size, or the adaptive target.
  std::uint64_t target() const noexcept { return config_.adaptive ? current_batch_size_ : config_.max_size; }
  // How much earlier than the pending events' due time their wait ends (kDueSpin).
  Clock::duration due_spin() const noexcept;

 private:
  void update_adaptive_target(Clock::time_point now);
  SharedBatch form_batch();

  BatchConfig config_;
  std::vector<InternalEvent> pending_;
  std::optional<Clock::time_point> batch_started_at_;
  std::uint64_t current_batch_size_;
  std::deque<std::pair<Clock::time_point, std::uint64_t>> velocity_samples_;
  std::uint64_t events_seen_ = 0;
  Clock::time_point last_adjustment_;
  std::uint64_t next_sequence_ = 0;
  std::shared_ptr<std::atomic<std::uint64_t>> sequence_mirror_;
  std::uint64_t producer_nonce_;
  std::uint16_t shard_id_;
};

// Back-off before retry attempt + 1: 100 ms * 2^min(attempt, 5), with a jitter in
// [-25 %, +25 %) fixed by the shard and the attempt.
std::chrono::milliseconds dispatch_backoff(std::uint16_t shard_id, std::uint32_t attempt);

// How a dispatch ended: accepted, or not, with the failure of the last attempt. A batch is
// unconfirmed, not lost, when any attempt ended without an answer (a time-out, or a failure
// the back end marks unconfirmed) and no later one was accepted: it may still be written.
struct DispatchOutcome {
  bool accepted = false;
  bool unconfirmed = false;
  std::optional<AdapterError> error;
  operator bool() const noexcept { return accepted; }
};

// Hands a batch to the back end under adapter_timeout, retrying Transient, Backpressure and
// time-outs up to max_retries times, always with the same batch (the same de-duplication ids).
rt::awaitable<DispatchOutcome> dispatch_batch(std::shared_ptr<Adapter> adapter, SharedBatch batch,
                                   std::chrono::nanoseconds adapter_timeout,
                                   std::uint32_t max_retries, std::uint16_t shard_id);

// Everything a shard's batch task holds besides its worker state.
struct BatchTaskContext {
  std::shared_ptr<Adapter> adapter;
  std::shared_ptr<ShardManager> manager;
  std::shared_ptr<BusCounters> counters;
  std::chrono::nanoseconds adapter_timeout;
  std::uint32_t max_dispatch_retries = 0;
  ProgressSignal progress;
  // Above 0 while a flush waits: pending events leave at once instead of when they are due.
  // A flush also sends an empty chunk to wake a batch task that waits for its next chunk.
  std::shared_ptr<const std::atomic<std::uint32_t>> flushing;
};

// Takes the shard's chunks until its channel closes; with nothing pending it waits for the
// next chunk without a timer, with events pending at most until they are max_delay old, or
// until a flush asks for them. An empty chunk is a flush's request: every pending event
// leaves at once.
rt::JoinHandle<void> spawn_batch_worker(rt::TaskGroup& group, std::uint16_t shard_id,
                                        rt::Receiver<Chunk> rx, BatchTaskContext context,
                                        const BatchConfig& config,
                                        std::shared_ptr<std::atomic<std::uint64_t>> sequence_mirror,
                                        std::uint64_t producer_nonce);

// What a drain task watches besides its ring: the bus's shutdown flag (raised first, after
// which the task stops taking events; the bus then notifies the shard's drain_wake), the
// group's stop signal (fired once the ingests in flight have left the bus), and how long it
// waits for that stop before it takes what is left anyway.
struct DrainTaskContext {
  std::shared_ptr<const std::atomic<bool>> shutdown_flag;
  ProgressSignal progress;
  std::chrono::milliseconds drain_stop_wait{10'000};
};

// Moves events from the shard's ring to the channel until shutdown, then waits for the
// group's stop (at most drain_stop_wait) and drains what is left. An idle ring costs no
// wake-ups: the task waits for the push that makes it non-empty.
rt::JoinHandle<void> spawn_drain_worker_for_shard(rt::TaskGroup& group, std::uint16_t shard_id,
                                                  std::shared_ptr<ShardManager> manager,
                                                  rt::Sender<Chunk> tx, DrainTaskContext context);

}  // namespace vyx::bus
