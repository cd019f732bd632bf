/*
 * Completes batches, flushes and reads without waiting on anything or keeping data; its only state
 * is the flag that init sets and is_healthy reads.
 */
#include "bus/adapter/noop.h"

namespace vyx::bus {

rt::awaitable<AdapterResult> NoopAdapter::init() {
  initialized_.store(true, std::memory_order_release);
  co_return AdapterResult{};
}

rt::awaitable<AdapterResult> NoopAdapter::on_batch(SharedBatch batch) {
  // Gives up this reference now rather than when the coroutine's parameters are destroyed.
  batch.reset();
  co_return AdapterResult{};
}

rt::awaitable<AdapterResult> NoopAdapter::flush() { co_return AdapterResult{}; }

rt::awaitable<AdapterResult> NoopAdapter::shutdown() { co_return AdapterResult{}; }

rt::awaitable<ShardPollOutcome> NoopAdapter::poll_shard(std::uint16_t, std::optional<std::string>,
                                                        std::uint64_t) {
  co_return ShardPollResult{};
}

rt::awaitable<bool> NoopAdapter::is_healthy() {
  co_return initialized_.load(std::memory_order_acquire);
}

}  // namespace vyx::bus
