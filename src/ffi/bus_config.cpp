// The configuration document of vyx_init. Members of the wrong kind are mostly ignored; the
// ones a host cannot mean by accident (a shard count that cannot exist, an unknown
// backpressure mode, any flaw in the point-to-point record) refuse the whole document.
#include "bus/adapter/vyx_config.h"
#include "core/json_reader.h"
#include "core/utf8.h"
#include "ffi/bus_handle.h"
#include "ffi/bus_options.h"

namespace vyx::ffi {

namespace {

using core::json::Kind;
using core::json::Value;

std::optional<std::uint64_t> unsigned_member(Value obj, std::string_view key) {
  auto v = obj.find(key);
  if (!v || v->kind() != Kind::U64) return std::nullopt;
  return v->as_u64();
}

std::optional<std::string_view> text_member(Value obj, std::string_view key) {
  auto v = obj.find(key);
  if (!v || !v->is_string()) return std::nullopt;
  return v->as_string();
}

// "Sample" (or, when absent, "sample") holding {"rate": 1 .. 2^32-1}.
std::optional<bus::BackpressureMode> sample_mode(Value obj) {
  auto inner = obj.find("Sample");
  if (!inner) inner = obj.find("sample");
  if (!inner || !inner->is_object()) return std::nullopt;
  auto rate = unsigned_member(*inner, "rate");
  if (!rate || *rate == 0 || *rate > UINT32_MAX) return std::nullopt;
  return bus::BackpressureMode::sample(static_cast<std::uint32_t>(*rate));
}

std::optional<bus::BackpressureMode> backpressure_mode(Value v) {
  if (v.is_object()) return sample_mode(v);
  if (!v.is_string()) return std::nullopt;
  const auto s = v.as_string();
  if (s == "DropNewest" || s == "drop_newest") return bus::BackpressureMode::drop_newest();
  if (s == "DropOldest" || s == "drop_oldest") return bus::BackpressureMode::drop_oldest();
  if (s == "FailProducer" || s == "fail_producer") return bus::BackpressureMode::fail_producer();
  return std::nullopt;
}

// An object with a text "url" selects the Redis back end; anything else is ignored.
std::optional<bus::RedisAdapterConfig> redis_record(Value v) {
  if (!v.is_object()) return std::nullopt;
  auto url = text_member(v, "url");
  if (!url) return std::nullopt;
  auto r = bus::RedisAdapterConfig::from_url(std::string(*url));
  if (auto prefix = text_member(v, "prefix")) r = std::move(r).with_prefix(*prefix);
  if (auto cap = unsigned_member(v, "max_stream_len")) r.max_stream_len = *cap;
  if (auto size = unsigned_member(v, "pipeline_size")) r.pipeline_size = *size;
  return r;
}

// The point-to-point record; nothing when any of its rules refuses it.
std::optional<bus::VyxAdapterConfig> vyx_record(Value v) {
  if (!v.is_object() || v.size() == 0) return std::nullopt;
  auto bind = text_member(v, "bind_addr");
  auto peer = text_member(v, "peer_addr");
  auto psk = text_member(v, "psk");
  if (!bind || !peer || !psk) return std::nullopt;

  PointToPointOptions o;
  o.bind_addr = *bind;
  o.peer_addr = *peer;
  o.psk = *psk;
  o.role = text_member(v, "role").value_or("initiator");  // a role that is not text: initiator
  if (*o.role == "initiator") {
    o.peer_public_key = text_member(v, "peer_public_key");
  } else {
    o.secret_key = text_member(v, "secret_key");
    o.public_key = text_member(v, "public_key");
  }
  o.reliability = text_member(v, "reliability");
  o.packet_pool_size = unsigned_member(v, "packet_pool_size");
  o.heartbeat_interval_ms = unsigned_member(v, "heartbeat_interval_ms");
  o.session_timeout_ms = unsigned_member(v, "session_timeout_ms");
  if (o.heartbeat_interval_ms == 0u || o.session_timeout_ms == 0u) return std::nullopt;
  if (auto b = v.find("batched_io"); b && b->is_bool()) o.batched_io = b->as_bool();

  auto record = point_to_point_config(o);
  if (!record) return std::nullopt;
  return std::move(*record);
}

}  // namespace

std::optional<bus::EventBusConfig> parse_init_config(const char* config_json) {
  bus::EventBusConfigBuilder builder;
  const std::string_view text = config_json != nullptr ? std::string_view(config_json) : std::string_view();
  if (!core::is_valid_utf8(text)) return std::nullopt;
  if (!text.empty()) {
    core::json::ParseOptions options;
    options.duplicate_keys = core::json::DuplicateKeys::LastWins;
    auto doc = core::json::Document::parse(text, options);
    if (!doc) return std::nullopt;
    const Value root = doc->root();
    // Valid JSON of another kind counts as an empty object.
    if (root.is_object()) {
      if (auto shards = root.find("num_shards"); shards && shards->kind() == Kind::U64) {
        if (shards->as_u64() > UINT16_MAX) return std::nullopt;
        builder.num_shards(static_cast<std::uint16_t>(shards->as_u64()));
      }
      if (auto cap = unsigned_member(root, "ring_buffer_capacity")) builder.ring_buffer_capacity(*cap);
      if (auto mode = root.find("backpressure_mode")) {
        auto m = backpressure_mode(*mode);
        if (!m) return std::nullopt;
        builder.backpressure_mode(*m);
      }
      if (auto redis = root.find("redis")) {
        if (auto r = redis_record(*redis)) builder.adapter(bus::AdapterConfig::redis(std::move(*r)));
      }
      // Applied after the Redis record, which it then replaces.
      if (auto vyx = root.find("vyx")) {
        auto record = vyx_record(*vyx);
        if (!record) return std::nullopt;
        builder.adapter(bus::AdapterConfig::vyx(std::move(*record)));
      }
    }
  }
  auto config = builder.build();
  if (!config) return std::nullopt;
  return std::move(*config);
}

}  // namespace vyx::ffi
