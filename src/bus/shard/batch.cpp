#include "bus/shard/batch.h"

#include <algorithm>
#include <limits>
#include <mutex>

#include "bus/hash.h"
#include "bus/shard/manager.h"
#include "core/rt/spin.h"
#include "core/rt/time.h"

namespace vyx::bus {

namespace {

using namespace std::chrono_literals;

constexpr std::size_t kMaxVelocitySamples = 1024;
constexpr auto kAdjustmentSpacing = 10ms;

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) noexcept {
  const auto s = a + b;
  return s < a ? std::numeric_limits<std::uint64_t>::max() : s;
}

std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) noexcept {
  std::uint64_t r;
  return __builtin_mul_overflow(a, b, &r) ? std::numeric_limits<std::uint64_t>::max() : r;
}

}  // namespace

BatchWorker::BatchWorker(std::uint16_t shard_id, const BatchConfig& config, std::uint64_t producer_nonce,
                         std::shared_ptr<std::atomic<std::uint64_t>> sequence_mirror,
                         Clock::time_point start)
    : config_(config),
      current_batch_size_(config.min_size),
      last_adjustment_(start),
      next_sequence_(sequence_mirror ? sequence_mirror->load(std::memory_order_acquire) : 0),
      sequence_mirror_(std::move(sequence_mirror)),
      producer_nonce_(producer_nonce == 0 ? 1 : producer_nonce),
      shard_id_(shard_id) {
  pending_.reserve(static_cast<std::size_t>(config_.max_size));
}

BatchWorker::Clock::duration BatchWorker::receive_timeout(Clock::time_point now) const {
  const auto delay = std::chrono::duration_cast<Clock::duration>(config_.max_delay);
  if (!batch_started_at_) return delay;
  const auto waited = now - *batch_started_at_;
  return waited >= delay ? Clock::duration::zero() : delay - waited;
}

BatchWorker::Clock::duration BatchWorker::due_spin() const noexcept {
  return std::min<Clock::duration>(kDueSpin, std::chrono::duration_cast<Clock::duration>(config_.max_delay) / 2);
}

void BatchWorker::update_adaptive_target(Clock::time_point now) {
  velocity_samples_.emplace_back(now, events_seen_);
  const auto window = std::chrono::duration_cast<Clock::duration>(config_.velocity_window);
  if (now.time_since_epoch() >= window) {
    const auto horizon = now - window;
    while (!velocity_samples_.empty() && velocity_samples_.front().first < horizon) {
      velocity_samples_.pop_front();
    }
  }
  while (velocity_samples_.size() > kMaxVelocitySamples) velocity_samples_.pop_front();

  if (now < last_adjustment_ || now - last_adjustment_ <= kAdjustmentSpacing) return;

  std::uint64_t target = config_.min_size;
  if (velocity_samples_.size() >= 2) {
    const auto& first = velocity_samples_.front();
    const auto& last = velocity_samples_.back();
    const auto dt = last.first > first.first ? last.first - first.first : Clock::duration::zero();
    const auto count = last.second > first.second ? last.second - first.second : 0;
    if (dt > Clock::duration::zero()) {
      const double rate = static_cast<double>(count) / std::chrono::duration<double>(dt).count();
      if (rate > 0) {
        // The events expected in 5 ms.
        const double expected = rate / 200.0;
        const auto t = expected >= 18446744073709551615.0 ? std::numeric_limits<std::uint64_t>::max()
                                                           : static_cast<std::uint64_t>(expected);
        target = std::clamp(t, config_.min_size, config_.max_size);
      }
    }
  }
  const auto blended = saturating_add(saturating_mul(current_batch_size_, 3), target) / 4;
  current_batch_size_ = std::clamp(blended, config_.min_size, config_.max_size);
  last_adjustment_ = now;
}

SharedBatch BatchWorker::form_batch() {
  // The thread that lets the batch go last (a back end's, once it has written the events)
  // gives their buffers back together.
  // The producers wrote the buffers' counts last: each line is asked for a few events ahead,
  // so that their transfers overlap instead of following one another.
  std::shared_ptr<Batch> batch(new Batch(), [](Batch* b) noexcept {
    {
      constexpr std::size_t kAhead = 16;
      auto& events = b->events;
      SharedBytes::Releaser releaser;
      for (std::size_t i = 0; i < std::min(kAhead, events.size()); ++i) events[i].raw.prefetch();
      for (std::size_t i = 0; i < events.size(); ++i) {
        if (i + kAhead < events.size()) events[i + kAhead].raw.prefetch();
        releaser.add(std::move(events[i].raw));
      }
    }
    delete b;
  });
  batch->events = std::move(pending_);
  pending_ = {};
  pending_.reserve(static_cast<std::size_t>(config_.max_size));
  batch->sequence_start = next_sequence_;
  batch->producer_nonce = producer_nonce_;
  batch->shard_id = shard_id_;
  next_sequence_ = saturating_add(next_sequence_, batch->events.size());
  if (sequence_mirror_) sequence_mirror_->store(next_sequence_, std::memory_order_release);
  batch_started_at_.reset();
  return batch;
}

std::optional<SharedBatch> BatchWorker::on_chunk(Chunk chunk, Clock::time_point now,
                                                 std::optional<Clock::time_point> first_ingested) {
  if (pending_.empty()) batch_started_at_ = first_ingested ? std::min(*first_ingested, now) : now;
  events_seen_ = saturating_add(events_seen_, chunk.size());
  std::uint64_t target = config_.max_size;
  if (config_.adaptive) {
    update_adaptive_target(now);
    target = current_batch_size_;
  }
  if (pending_.empty()) {
    pending_ = std::move(chunk);
    if (pending_.capacity() < config_.max_size) pending_.reserve(static_cast<std::size_t>(config_.max_size));
  } else {
    pending_.insert(pending_.end(), std::make_move_iterator(chunk.begin()), std::make_move_iterator(chunk.end()));
  }
  if (pending_.size() >= target) return form_batch();
  return check_timeout(now);
}

std::optional<SharedBatch> BatchWorker::check_timeout(Clock::time_point now) {
  if (pending_.empty() || !batch_started_at_) return std::nullopt;
  if (now - *batch_started_at_ < std::chrono::duration_cast<Clock::duration>(config_.max_delay)) {
    return std::nullopt;
  }
  return form_batch();
}

std::optional<SharedBatch> BatchWorker::take_all() {
  if (pending_.empty()) return std::nullopt;
  return form_batch();
}

std::chrono::milliseconds dispatch_backoff(std::uint16_t shard_id, std::uint32_t attempt) {
  const std::uint64_t base = 100ull << std::min<std::uint32_t>(attempt, 5);
  std::uint8_t input[6] = {static_cast<std::uint8_t>(shard_id), static_cast<std::uint8_t>(shard_id >> 8),
                           static_cast<std::uint8_t>(attempt), static_cast<std::uint8_t>(attempt >> 8),
                           static_cast<std::uint8_t>(attempt >> 16), static_cast<std::uint8_t>(attempt >> 24)};
  const auto h = siphash13_zero_keys(ByteView(input, sizeof input));
  return std::chrono::milliseconds(base - base / 4 + h % (base / 2));
}

rt::awaitable<DispatchOutcome> dispatch_batch(std::shared_ptr<Adapter> adapter, SharedBatch batch,
                                              std::chrono::nanoseconds adapter_timeout, std::uint32_t max_retries,
                                              std::uint16_t shard_id) {
  DispatchOutcome out;
  // One attempt; true when it settles the dispatch (accepted, or refused for good).
  auto attempt = [&](std::expected<AdapterResult, rt::TimedOut> r, bool last) {
    if (r && *r) {
      out.accepted = true;
      return true;
    }
    if (!r) {
      out.unconfirmed = true;
      out.error = AdapterError::unconfirmed_transient("the back end did not answer within adapter_timeout");
      return last;
    }
    out.error = r->error();
    out.unconfirmed = out.unconfirmed || r->error().unconfirmed;
    return last || !r->error().retryable();
  };
  for (std::uint32_t a = 0; a < max_retries; ++a) {
    if (attempt(co_await rt::timeout(adapter_timeout, adapter->on_batch(batch)), false)) co_return out;
    co_await rt::sleep(dispatch_backoff(shard_id, a));
  }
  attempt(co_await rt::timeout(adapter_timeout, adapter->on_batch(std::move(batch))), true);
  co_return out;
}

namespace {

void signal_progress(const ProgressSignal& progress) {
  if (progress) progress->send_modify([](std::uint64_t& v) { ++v; });
}

rt::awaitable<void> deliver(const BatchTaskContext& ctx, SharedBatch batch, std::uint16_t shard_id,
                            bool count_for_shard) {
  const auto n = batch->events.size();
  const auto outcome = co_await dispatch_batch(ctx.adapter, std::move(batch), ctx.adapter_timeout,
                                               ctx.max_dispatch_retries, shard_id);
  auto& c = *ctx.counters;
  if (outcome.accepted) {
    c.batches_dispatched.fetch_add(1, std::memory_order_relaxed);
    c.events_dispatched.fetch_add(n, std::memory_order_relaxed);
    if (count_for_shard) ctx.manager->record_batch_dispatch(shard_id);
  } else {
    // Not accepted: lost when the back end refused it for good, unconfirmed when it may still
    // have been written. Either way the next flush reports it.
    if (outcome.unconfirmed) {
      c.events_unconfirmed.fetch_add(n, std::memory_order_relaxed);
      c.batches_unconfirmed.fetch_add(1, std::memory_order_relaxed);
    } else {
      c.add_dropped(n);
    }
    c.events_failed.fetch_add(n, std::memory_order_relaxed);
    c.batches_failed.fetch_add(1, std::memory_order_relaxed);
    c.undelivered.add(outcome.unconfirmed, n, outcome.error ? message(*outcome.error) : std::string("unknown"));
  }
  ctx.manager->record_settled(shard_id, n);
  signal_progress(ctx.progress);
}

bool flush_waiting(const BatchTaskContext& ctx) {
  return ctx.flushing && ctx.flushing->load(std::memory_order_acquire) > 0;
}

// When the chunk's first event was ingested, from its timestamp and its shard's clock; nothing
// when the shard has left the table.
std::optional<BatchWorker::Clock::time_point> first_ingested(const BatchTaskContext& ctx, std::uint16_t shard_id,
                                                             const Chunk& chunk, BatchWorker::Clock::time_point now) {
  const auto pos = ctx.manager ? ctx.manager->position_of(shard_id) : std::nullopt;
  if (!pos || chunk.empty()) return std::nullopt;
  const std::uint64_t elapsed = ctx.manager->shard_at(*pos)->shard.timestamps().elapsed_ns();
  const std::uint64_t ts = chunk.front().insertion_ts;
  return now - std::chrono::nanoseconds(elapsed > ts ? elapsed - ts : 0);
}

rt::awaitable<void> batch_task(std::uint16_t shard_id, rt::Receiver<Chunk> rx, BatchTaskContext ctx,
                               BatchWorker worker) {
  using Clock = BatchWorker::Clock;
  unsigned taken_in_a_row = 0;
  auto on_chunk = [&](Chunk chunk) {
    const auto now = Clock::now();
    const auto ingested = worker.pending() == 0 ? first_ingested(ctx, shard_id, chunk, now) : std::nullopt;
    return worker.on_chunk(std::move(chunk), now, ingested);
  };
  // A chunk of events, or a flush's empty one. While a flush waits nothing stays pending: the
  // chunks already queued join the batch (up to its target), and it leaves at once.
  auto take_chunk = [&](Chunk chunk) -> rt::awaitable<void> {
    bool requested = chunk.empty();
    std::optional<SharedBatch> b;
    if (!requested) {
      // The chunks that queued up while the last batch was being handed over join this one, up
      // to the batch's target: a back end that is slower than the producers then gets batches
      // of the target's size instead of one per chunk, each of them overdue already. A flush's
      // request among them ends the gathering.
      while (worker.pending() + chunk.size() < worker.target()) {
        auto queued = rx.try_recv();
        if (!queued) break;
        if (queued->empty()) {
          requested = true;
          break;
        }
        chunk.insert(chunk.end(), std::make_move_iterator(queued->begin()), std::make_move_iterator(queued->end()));
      }
      b = on_chunk(std::move(chunk));
    }
    if (!b && (requested || flush_waiting(ctx))) {
      while (!b) {
        auto queued = rx.try_recv();
        if (!queued) break;
        if (!queued->empty()) b = on_chunk(std::move(*queued));
      }
      if (!b) b = worker.take_all();
    }
    if (b) co_await deliver(ctx, std::move(*b), shard_id, true);
  };
  for (;;) {
    // A queued chunk is taken at once; only an empty channel costs a wait. A busy channel
    // still lets the worker thread serve other tasks now and then.
    if (auto ready = rx.try_recv()) {
      co_await take_chunk(std::move(*ready));
      if (++taken_in_a_row % 64 == 0) co_await rt::yield_now();
      continue;
    }
    std::optional<Chunk> got;
    if (worker.pending() == 0) {
      // Nothing can fall due: wait for the next chunk (or the close) without a timer.
      got = co_await rx.recv();
    } else {
      // One wait for the next chunk or the pending events' due time, whichever comes first.
      const auto now = Clock::now();
      const auto due = now + worker.receive_timeout(now);
      auto timed = co_await rx.recv_until(due - worker.due_spin());
      if (!timed) {
        // Woken early on purpose: the rest of the delay is spent on the channel, not on a timer.
        std::optional<Chunk> arrived;
        while (Clock::now() < due) {
          auto queued = rx.try_recv();
          if (queued) {
            arrived = std::move(*queued);
            break;
          }
          if (queued.error() == rt::Error::Closed) break;
          rt::spin_pause();
        }
        if (arrived) {
          co_await take_chunk(std::move(*arrived));
          continue;
        }
        if (auto b = worker.check_timeout(Clock::now())) co_await deliver(ctx, std::move(*b), shard_id, true);
        continue;
      }
      got = std::move(*timed);
    }
    if (!got) {
      if (auto b = worker.take_all()) co_await deliver(ctx, std::move(*b), shard_id, false);
      co_return;
    }
    co_await take_chunk(std::move(*got));
  }
}

// One pop of up to n events of the shard; nullopt when the shard has left the table. With
// `park`, a drain that finds nothing to take marks itself parked under the same lock, and
// *where is the shard to wait on.
std::optional<Chunk> pop_chunk(ShardManager& manager, std::uint16_t shard_id, std::size_t n, bool park = false,
                               LockedShard** where = nullptr) {
  const auto pos = manager.position_of(shard_id);
  if (!pos) return std::nullopt;
  auto* locked = manager.shard_at(*pos);
  if (where) *where = locked;
  Chunk chunk;
  Shard::PopRange range;
  {
    std::lock_guard lock(locked->mutex);
    range = locked->shard.begin_pop(n);
    // Parked only if nothing was published meanwhile; else the drain takes it now.
    if (range.count == 0 && park && !locked->shard.park_drain()) range = locked->shard.begin_pop(n);
  }
  if (range.count == 0) return chunk;
  // The events move without the lock: producers keep pushing meanwhile.
  bool wake = false;
  try {
    locked->shard.take_popped(range, chunk);
  } catch (...) {
    // Nothing moved (the chunk could not be allocated): the events stay in the ring.
    std::lock_guard lock(locked->mutex);
    if (locked->shard.finish_pop({range.first, 0})) locked->shard.wake_pop_waiters();
    throw;
  }
  {
    std::lock_guard lock(locked->mutex);
    wake = locked->shard.finish_pop(range);
  }
  if (wake) locked->shard.wake_pop_waiters();
  return chunk;
}

rt::awaitable<void> drain_task(std::uint16_t shard_id, std::shared_ptr<ShardManager> manager,
                               rt::Sender<Chunk> tx, DrainTaskContext ctx, rt::StopSignal stop) {
  bool lingered = false;
  while (!ctx.shutdown_flag->load(std::memory_order_acquire)) {
    LockedShard* shard = nullptr;
    auto chunk = pop_chunk(*manager, shard_id, kDrainChunk, lingered, &shard);
    if (!chunk) co_return;
    if (chunk->empty()) {
      if (!lingered) {
        lingered = true;
        co_await rt::sleep(kDrainLinger);
      } else {
        // Parked: the next push, or the bus's shutdown, notifies.
        co_await shard->drain_wake.notified();
        lingered = false;
      }
      continue;
    }
    lingered = false;
    const bool partial = chunk->size() < kDrainChunk;
    signal_progress(ctx.progress);
    if (!co_await tx.send(std::move(*chunk))) co_return;  // the batch task is gone
    // A ring that had less than a chunk is being filled slower than it is drained: let events
    // gather before the next pop, so that chunks stay large (fewer pops contending with the
    // producers for the shard's line, fewer hand-overs) instead of taking a few events each.
    if (partial) {
      co_await rt::sleep(kDrainLinger);
      lingered = true;  // an empty ring at the next look parks the drain
    }
  }
  // Producers that were inside an ingest call may still push; wait until the bus says they
  // have left (or drain_stop_wait), then take what is left.
  (void)co_await rt::timeout(ctx.drain_stop_wait, stop.stopped());
  int empty_pops = 0;
  for (;;) {
    auto chunk = pop_chunk(*manager, shard_id, kFinalDrainChunk);
    if (chunk && !chunk->empty()) {
      empty_pops = 0;
      signal_progress(ctx.progress);
      if (!co_await tx.send(std::move(*chunk))) co_return;
      continue;
    }
    if (++empty_pops > 1) co_return;
    co_await rt::yield_now();
  }
}

}  // namespace

rt::JoinHandle<void> spawn_batch_worker(rt::TaskGroup& group, std::uint16_t shard_id,
                                        rt::Receiver<Chunk> rx, BatchTaskContext context,
                                        const BatchConfig& config,
                                        std::shared_ptr<std::atomic<std::uint64_t>> sequence_mirror,
                                        std::uint64_t producer_nonce) {
  BatchWorker worker(shard_id, config, producer_nonce, std::move(sequence_mirror),
                     BatchWorker::Clock::now());
  return group.spawn(batch_task(shard_id, std::move(rx), std::move(context), std::move(worker)));
}

rt::JoinHandle<void> spawn_drain_worker_for_shard(rt::TaskGroup& group, std::uint16_t shard_id,
                                                  std::shared_ptr<ShardManager> manager,
                                                  rt::Sender<Chunk> tx, DrainTaskContext context) {
  return group.spawn(drain_task(shard_id, std::move(manager), std::move(tx), std::move(context), group.signal()));
}

}  // namespace vyx::bus
