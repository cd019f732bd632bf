/*
 * Checks event bus settings and turns a builder's optional choices into one configuration that has
 * passed those checks. Control runs from the builder through the bus-wide checks into those of the
 * scaling policy and the Redis adapter, and the first rule broken ends the run with its text, so a
 * caller learns of one problem at a time. The adapter choice is a variant with value semantics:
 * the vyx alternative sits behind an owning pointer, which is why its copies are written by hand.
 */
#include "bus/config.h"

#include <sched.h>

#include <cmath>
#include <thread>

#include "bus/adapter/redis_url.h"
#include "bus/adapter/vyx_config.h"

namespace vyx::bus {

namespace {

constexpr std::uint64_t kMaxBatchSize = 1000000;

std::unexpected<ConfigError> fail(std::string text) { return std::unexpected(ConfigError{std::move(text)}); }

// Durations are unsigned in the configuration's model; a negative one counts as zero.
bool is_zero(std::chrono::nanoseconds d) { return d.count() <= 0; }

}  // namespace

std::expected<void, ConfigError> ScalingPolicy::validate() const {
  // Tested before the range because NaN compares false with everything: both comparisons below
  // would let it through.
  if (!std::isfinite(fill_ratio_threshold)) return fail("fill_ratio_threshold must be finite (NaN/±inf rejected)");
  if (fill_ratio_threshold <= 0.0 || fill_ratio_threshold > 1.0) {
    return fail("fill_ratio_threshold must be in (0.0, 1.0]");
  }
  if (!std::isfinite(underutilized_threshold)) {
    return fail("underutilized_threshold must be finite (NaN/±inf rejected)");
  }
  // Zero is allowed here, unlike for the fill ratio above.
  if (underutilized_threshold < 0.0 || underutilized_threshold > 1.0) {
    return fail("underutilized_threshold must be in [0.0, 1.0]");
  }
  if (min_shards == 0) return fail("min_shards must be > 0");
  if (max_shards < min_shards) return fail("max_shards must be >= min_shards");
  if (is_zero(cooldown)) return fail("cooldown must be > 0");
  if (is_zero(metrics_window)) return fail("metrics_window must be > 0");
  if (is_zero(scale_down_delay)) return fail("scale_down_delay must be > 0");
  return {};
}

std::expected<void, ConfigError> RedisAdapterConfig::validate() const {
  if (url.empty()) return fail("redis url must be non-empty");
  if (pipeline_size == 0) return fail("redis pipeline_size must be > 0");
  if (is_zero(connect_timeout)) return fail("redis connect_timeout must be > 0");
  if (is_zero(command_timeout)) return fail("redis command_timeout must be > 0");
  if (max_page_bytes == 0) return fail("redis max_page_bytes must be > 0");
  return {};
}

std::string RedisAdapterConfig::redacted_url() const { return redact_redis_url(url); }

std::expected<void, ConfigError> EventBusConfig::validate() const {
  if (num_shards == 0) return fail("num_shards must be > 0");
  const auto cap = ring_buffer_capacity;
  // A power of two has a single bit set, so clearing its lowest set bit leaves zero: 1024 & 1023
  // is 0, while 1536 & 1535 is 1024. Zero needs its own test, since 0 & (0 - 1) is 0 too.
  if (cap == 0 || (cap & (cap - 1)) != 0) return fail("ring_buffer_capacity must be a power of 2");
  if (cap < 1024) return fail("ring_buffer_capacity must be >= 1024");
  if (cap > kMaxRingBufferCapacity) {
    return fail("ring_buffer_capacity must be <= " + std::to_string(kMaxRingBufferCapacity) + " (2^26 slots per shard)");
  }
  if (is_zero(adapter_timeout)) return fail("adapter_timeout must be > 0");
  if (is_zero(flush_timeout)) return fail("flush_timeout must be > 0");
  if (backpressure_mode.kind == BackpressureMode::Kind::kSample && backpressure_mode.rate == 0) {
    return fail("BackpressureMode::Sample.rate must be > 0");
  }
  if (batch.min_size == 0) return fail("min_size must be > 0");
  // With min_size already known to be above zero, this also keeps max_size above zero.
  if (batch.max_size < batch.min_size) return fail("max_size must be >= min_size");
  // With both terms of the sum at this cap it comes to 4,000,000, which fits 32 bits.
  if (batch.max_size > kMaxBatchSize) {
    return fail("max_size must be <= " + std::to_string(kMaxBatchSize) +
                " (hostile-config guard against `current_batch_size * 3 + target` overflow in "
                "adaptive batching)");
  }
  if (is_zero(batch.max_delay)) return fail("max_delay must be > 0");
  // The window is checked only when adaptive batching is on, so a zero one passes otherwise.
  if (batch.adaptive && is_zero(batch.velocity_window)) {
    return fail("velocity_window must be > 0 when adaptive batching is enabled");
  }
  if (scaling) {
    if (auto r = scaling->validate(); !r) return fail("scaling policy: " + message(r.error()));
  }
  if (const auto* redis = adapter.redis_config()) {
    if (auto r = redis->validate(); !r) return fail("redis adapter: " + message(r.error()));
  }
  return {};
}

// Counts the processors this thread may run on, which can be fewer than the machine has when an
// affinity mask is set. If that call fails, the library's hint is used, which may itself be 0. The
// result stays within 1 to 65535, so as a default shard count it passes the zero check; 70000
// processors would give 65535.
std::uint16_t available_processors() noexcept {
  std::uint64_t n = 0;
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) == 0) n = static_cast<std::uint64_t>(CPU_COUNT(&set));
  if (n == 0) n = std::thread::hardware_concurrency();
  if (n == 0) return 1;
  return n > 65535 ? std::uint16_t{65535} : static_cast<std::uint16_t>(n);
}

// Settings left unset keep the defaults of EventBusConfig. The adapter, the factory and the nonce
// path are moved out of the builder, even when validation then fails, so a builder serves for one
// build.
std::expected<EventBusConfig, ConfigError> EventBusConfigBuilder::build() {
  EventBusConfig c;
  c.num_shards = num_shards_ ? *num_shards_ : available_processors();
  if (capacity_) c.ring_buffer_capacity = *capacity_;
  if (mode_) c.backpressure_mode = *mode_;
  if (batch_) c.batch = *batch_;
  if (adapter_) c.adapter = std::move(*adapter_);
  c.adapter_factory = std::move(factory_);
  if (timeout_) c.adapter_timeout = *timeout_;
  if (retries_) c.max_dispatch_retries = *retries_;
  if (flush_timeout_) c.flush_timeout = *flush_timeout_;
  switch (scaling_) {
    case ScalingSetting::kUnset:
    // The default policy is derived from the shard count, so num_shards must be settled before
    // this switch. Leaving scaling unset turns it on; only kDisabled removes it.
    case ScalingSetting::kDefault: c.scaling = ScalingPolicy::defaults(c.num_shards); break;
    case ScalingSetting::kDisabled: c.scaling.reset(); break;
    case ScalingSetting::kExplicit: c.scaling = policy_; break;
  }
  c.producer_nonce_path = std::move(nonce_path_);
  if (auto r = c.validate(); !r) return std::unexpected(r.error());
  return c;
}

// --- AdapterConfig ---------------------------------------------------------------------------

AdapterConfig AdapterConfig::redis(RedisAdapterConfig c) {
  AdapterConfig a;
  a.choice_ = std::move(c);
  return a;
}

AdapterConfig AdapterConfig::vyx(VyxAdapterConfig c) {
  AdapterConfig a;
  a.choice_ = VyxBox(new VyxAdapterConfig(std::move(c)));
  return a;
}

// choice_ is default-constructed before the assignment runs, so the assignment has a valid value
// to replace.
AdapterConfig::AdapterConfig(const AdapterConfig& o) { *this = o; }

AdapterConfig& AdapterConfig::operator=(const AdapterConfig& o) {
  if (this == &o) return *this;
  if (const auto* r = o.redis_config()) {
    choice_ = *r;
  } else if (const auto* v = o.vyx_config()) {
    // A deep copy, so each AdapterConfig owns its own object. It is built before the old choice is
    // released: if the allocation throws, the target keeps what it had.
    choice_ = VyxBox(new VyxAdapterConfig(*v));
  } else {
    // Also reached when the source's vyx box is null, as after a move: the copy then holds no
    // adapter.
    choice_ = std::monostate{};
  }
  return *this;
}

AdapterConfig::AdapterConfig(AdapterConfig&&) noexcept = default;
AdapterConfig& AdapterConfig::operator=(AdapterConfig&&) noexcept = default;
AdapterConfig::~AdapterConfig() = default;

// Deleting needs the complete type, which the include of vyx_config.h provides here.
void AdapterConfig::VyxDelete::operator()(VyxAdapterConfig* p) const noexcept { delete p; }

// Null both when another alternative is held and when the box itself is empty.
const VyxAdapterConfig* AdapterConfig::vyx_config() const noexcept {
  const auto* p = std::get_if<VyxBox>(&choice_);
  return p ? p->get() : nullptr;
}

}  // namespace vyx::bus
