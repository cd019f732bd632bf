#pragma once

#include <atomic>

#include "bus/adapter/adapter.h"

namespace vyx::bus {

// The back end that stores nothing: every batch is accepted and released, every read is an
// empty page. Healthy once initialised, also after shutdown.
class NoopAdapter final : public Adapter {
 public:
  rt::awaitable<AdapterResult> init() override;
  rt::awaitable<AdapterResult> on_batch(SharedBatch batch) override;
  rt::awaitable<AdapterResult> flush() override;
  rt::awaitable<AdapterResult> shutdown() override;
  rt::awaitable<ShardPollOutcome> poll_shard(std::uint16_t shard_id, std::optional<std::string> from_id,
                                             std::uint64_t limit) override;
  std::string_view name() const noexcept override { return "noop"; }
  rt::awaitable<bool> is_healthy() override;

 private:
  std::atomic<bool> initialized_{false};
};

}  // namespace vyx::bus
