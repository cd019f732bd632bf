#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "bus/error.h"

// The configuration of one bus: plain data, copied and moved, never shared between buses.
// EventBusConfigBuilder fills in the defaults and validates; EventBus::create validates again.
namespace vyx::bus {

struct VyxAdapterConfig;  // bus/adapter/vyx_config.h
class Adapter;            // bus/adapter/adapter.h

// What a push does when the shard's ring is full (see ShardManager::push_into).
struct BackpressureMode {
  enum class Kind : std::uint8_t { kDropNewest, kDropOldest, kFailProducer, kSample };
  Kind kind = Kind::kDropOldest;
  std::uint32_t rate = 0;  // kSample only: validated and carried, the push outcome ignores it

  static BackpressureMode drop_newest() { return {Kind::kDropNewest, 0}; }
  static BackpressureMode drop_oldest() { return {Kind::kDropOldest, 0}; }
  static BackpressureMode fail_producer() { return {Kind::kFailProducer, 0}; }
  static BackpressureMode sample(std::uint32_t rate) { return {Kind::kSample, rate}; }
  bool operator==(const BackpressureMode&) const = default;
};

// Batch worker settings: the adaptive target moves between min_size and max_size (the fixed
// target when adaptive is off); a batch's first event waits at most max_delay.
struct BatchConfig {
  std::uint64_t min_size = 1000;
  std::uint64_t max_size = 10000;
  std::chrono::nanoseconds max_delay = std::chrono::milliseconds(10);
  std::chrono::nanoseconds velocity_window = std::chrono::milliseconds(100);
  bool adaptive = true;
  bool operator==(const BatchConfig&) const = default;
};

// Selects the shard manager with a selection table. The thresholds and durations are checked
// and kept; nothing acts on them after the bus is built and the shard count never changes.
struct ScalingPolicy {
  std::uint16_t min_shards = 1;
  std::uint16_t max_shards = 1;
  double fill_ratio_threshold = 0.7;
  double underutilized_threshold = 0.1;
  std::chrono::nanoseconds cooldown = std::chrono::seconds(1);
  std::chrono::nanoseconds scale_down_delay = std::chrono::seconds(10);
  std::chrono::nanoseconds metrics_window = std::chrono::milliseconds(100);

  // The default policy for a bus of num_shards shards.
  static ScalingPolicy defaults(std::uint16_t num_shards) {
    ScalingPolicy p;
    p.max_shards = num_shards;
    return p;
  }
  std::expected<void, ConfigError> validate() const;
  bool operator==(const ScalingPolicy&) const = default;
};

// How many bytes of events one read of a Redis stream holds at most, unless configured.
inline constexpr std::uint64_t kDefaultRedisPageBytes = std::uint64_t{64} << 20;

// The Redis or Valkey stream back end. The url may hold a password: it never appears in an
// error text or in redacted_url().
struct RedisAdapterConfig {
  std::string url;
  std::string prefix = "vyx";
  std::uint64_t pipeline_size = 1000;        // validated only: a batch is one transaction
  std::optional<std::uint64_t> pool_size;    // carried only
  std::chrono::nanoseconds connect_timeout = std::chrono::seconds(5);  // validated only
  std::chrono::nanoseconds command_timeout = std::chrono::seconds(1);
  std::optional<std::uint64_t> max_stream_len;  // approximate cap of every stream append
  // The bytes of events one read of a shard's stream may bring back: a page that would pass it
  // ends early (its reader continues from there); one larger event still comes alone.
  std::uint64_t max_page_bytes = kDefaultRedisPageBytes;

  static RedisAdapterConfig from_url(std::string url) {
    RedisAdapterConfig c;
    c.url = std::move(url);
    return c;
  }
  // The record with prefix replaced; the prefix is never validated (empty is fine).
  RedisAdapterConfig with_prefix(std::string_view prefix) && {
    this->prefix = std::string(prefix);
    return std::move(*this);
  }
  std::expected<void, ConfigError> validate() const;
  // The url with any password replaced by "***", for logs and text forms.
  std::string redacted_url() const;
  bool operator==(const RedisAdapterConfig&) const = default;
};

// The back end that receives the batches: the no-op adapter, Redis streams, or the
// point-to-point encrypted adapter, whose record is held in its own allocation (it may carry
// secrets, wiped when the choice is dropped).
class AdapterConfig {
 public:
  enum class Kind : std::uint8_t { kNoop, kRedis, kVyx };

  AdapterConfig() = default;  // no-op
  static AdapterConfig noop() { return {}; }
  static AdapterConfig redis(RedisAdapterConfig c);
  static AdapterConfig vyx(VyxAdapterConfig c);

  AdapterConfig(const AdapterConfig& o);
  AdapterConfig& operator=(const AdapterConfig& o);
  AdapterConfig(AdapterConfig&&) noexcept;
  AdapterConfig& operator=(AdapterConfig&&) noexcept;
  ~AdapterConfig();

  Kind kind() const noexcept { return static_cast<Kind>(choice_.index()); }
  const RedisAdapterConfig* redis_config() const noexcept {
    return std::get_if<RedisAdapterConfig>(&choice_);
  }
  const VyxAdapterConfig* vyx_config() const noexcept;

 private:
  // The deleter is defined where the record is complete, so this header need not include it.
  struct VyxDelete {
    void operator()(VyxAdapterConfig* p) const noexcept;
  };
  using VyxBox = std::unique_ptr<VyxAdapterConfig, VyxDelete>;
  std::variant<std::monostate, RedisAdapterConfig, VyxBox> choice_;
};

// Builds a back end that lives above the bus (the point-to-point adapter of bus/backend/p2p)
// for the configuration's choice; the bus builds the no-op and Redis back ends itself.
using AdapterFactory = std::function<std::expected<std::unique_ptr<Adapter>, AdapterError>(const AdapterConfig&)>;

// The largest ring buffer a shard may have, in slots: 2^26, 2 GiB of slots per shard.
inline constexpr std::uint64_t kMaxRingBufferCapacity = std::uint64_t{1} << 26;

struct EventBusConfig {
  std::uint16_t num_shards = 1;
  std::uint64_t ring_buffer_capacity = std::uint64_t{1} << 20;
  BackpressureMode backpressure_mode = BackpressureMode::drop_oldest();
  BatchConfig batch;
  AdapterConfig adapter;
  // Consulted for the point-to-point choice only; a bus configured for it without a factory
  // fails to build ("the point-to-point adapter is not available").
  AdapterFactory adapter_factory;
  std::chrono::nanoseconds adapter_timeout = std::chrono::seconds(30);
  std::uint32_t max_dispatch_retries = 0;
  // How long a flush waits for the events ingested before it to be written by the back end;
  // past it the flush fails, saying how many were not yet delivered.
  std::chrono::nanoseconds flush_timeout = std::chrono::seconds(30);
  std::optional<ScalingPolicy> scaling;
  std::optional<std::filesystem::path> producer_nonce_path;

  // Rules in order; the first failing one is reported.
  std::expected<void, ConfigError> validate() const;
};

// Processors available to this process (its CPU affinity set), clamped to 1..65535.
std::uint16_t available_processors() noexcept;

// Fills the unset fields of an EventBusConfig with their defaults and validates the result.
// Each setter returns the builder; build() consumes it.
class EventBusConfigBuilder {
 public:
  EventBusConfigBuilder& num_shards(std::uint16_t n) { num_shards_ = n; return *this; }
  EventBusConfigBuilder& ring_buffer_capacity(std::uint64_t slots) { capacity_ = slots; return *this; }
  EventBusConfigBuilder& backpressure_mode(BackpressureMode m) { mode_ = m; return *this; }
  EventBusConfigBuilder& batch(BatchConfig b) { batch_ = b; return *this; }
  EventBusConfigBuilder& adapter(AdapterConfig a) { adapter_ = std::move(a); return *this; }
  EventBusConfigBuilder& adapter_factory(AdapterFactory f) { factory_ = std::move(f); return *this; }
  EventBusConfigBuilder& adapter_timeout(std::chrono::nanoseconds t) { timeout_ = t; return *this; }
  EventBusConfigBuilder& max_dispatch_retries(std::uint32_t n) { retries_ = n; return *this; }
  EventBusConfigBuilder& flush_timeout(std::chrono::nanoseconds t) { flush_timeout_ = t; return *this; }
  EventBusConfigBuilder& scaling(ScalingPolicy p) {
    scaling_ = ScalingSetting::kExplicit;
    policy_ = p;
    return *this;
  }
  EventBusConfigBuilder& default_scaling() { scaling_ = ScalingSetting::kDefault; return *this; }
  EventBusConfigBuilder& no_scaling() { scaling_ = ScalingSetting::kDisabled; return *this; }
  EventBusConfigBuilder& producer_nonce_path(std::filesystem::path p) {
    nonce_path_ = std::move(p);
    return *this;
  }

  std::expected<EventBusConfig, ConfigError> build();

 private:
  enum class ScalingSetting : std::uint8_t { kUnset, kDefault, kDisabled, kExplicit };
  std::optional<std::uint16_t> num_shards_;
  std::optional<std::uint64_t> capacity_;
  std::optional<BackpressureMode> mode_;
  std::optional<BatchConfig> batch_;
  std::optional<AdapterConfig> adapter_;
  AdapterFactory factory_;
  std::optional<std::chrono::nanoseconds> timeout_;
  std::optional<std::uint32_t> retries_;
  std::optional<std::chrono::nanoseconds> flush_timeout_;
  ScalingSetting scaling_ = ScalingSetting::kUnset;
  ScalingPolicy policy_;
  std::optional<std::filesystem::path> nonce_path_;
};

}  // namespace vyx::bus
