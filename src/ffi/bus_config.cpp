// The configuration document of vyx_init, read into the bus options both front ends share.
// Optional members of the wrong kind are mostly ignored; the ones a host cannot mean by
// accident (a shard count that cannot exist, an unknown backpressure mode, a "redis" member
// that names no server, any flaw in the point-to-point record) refuse the whole document: a
// host that names a back end and got none would lose every event.
#include "core/json_reader.h"
#include "core/utf8.h"
#include "ffi/bus_handle.h"
#include "frontend/bus_options.h"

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

// The names Python takes, their CamelCase forms, or a sample object.
std::optional<bus::BackpressureMode> backpressure_mode(Value v) {
  if (v.is_object()) return sample_mode(v);
  if (!v.is_string()) return std::nullopt;
  const auto s = v.as_string();
  if (s == "DropNewest") return bus::BackpressureMode::drop_newest();
  if (s == "DropOldest") return bus::BackpressureMode::drop_oldest();
  if (s == "FailProducer") return bus::BackpressureMode::fail_producer();
  return frontend::backpressure_mode_named(s);
}

// An object with a text "url" selects the Redis back end; anything else is refused. The time
// limits and the pool size keep their defaults: the document has no members for them.
std::expected<frontend::RedisOptions, std::string> redis_options(Value v) {
  if (!v.is_object()) return std::unexpected(std::string("\"redis\" must be an object with a text \"url\""));
  auto url = text_member(v, "url");
  if (!url) {
    return std::unexpected(std::string(v.find("url") ? "\"redis\".\"url\" must be a text"
                                                     : "\"redis\" has no \"url\" (member names are case-sensitive)"));
  }
  frontend::RedisOptions r;
  r.url = *url;
  r.prefix = text_member(v, "prefix");
  r.max_stream_len = unsigned_member(v, "max_stream_len");
  if (auto size = unsigned_member(v, "pipeline_size")) r.pipeline_size = *size;
  if (auto bytes = unsigned_member(v, "max_page_bytes")) r.max_page_bytes = *bytes;
  return r;
}

// The point-to-point options; nothing when the document's own rules refuse them (the shared
// checks of the record follow when the configuration is built).
std::optional<frontend::PointToPointOptions> vyx_options(Value v) {
  if (!v.is_object() || v.size() == 0) return std::nullopt;
  auto bind = text_member(v, "bind_addr");
  auto peer = text_member(v, "peer_addr");
  auto psk = text_member(v, "psk");
  if (!bind || !peer || !psk) return std::nullopt;

  frontend::PointToPointOptions o;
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
  const auto heartbeat = unsigned_member(v, "heartbeat_interval_ms");
  const auto session = unsigned_member(v, "session_timeout_ms");
  if (heartbeat == 0u || session == 0u) return std::nullopt;
  if (heartbeat) o.heartbeat_interval_ms = *heartbeat;
  if (session) o.session_timeout_ms = *session;
  if (auto pool = unsigned_member(v, "packet_pool_size")) o.packet_pool_size = *pool;
  if (auto held = unsigned_member(v, "max_inbound_bytes")) o.max_inbound_bytes = *held;
  if (auto mtu = unsigned_member(v, "path_mtu")) o.path_mtu = *mtu;
  if (auto b = v.find("batched_io"); b && b->is_bool()) o.batched_io = b->as_bool();
  return o;
}

// The document's members in their order; the first refusal.
std::expected<void, std::string> read_document(Value root, frontend::BusOptions& o) {
  if (auto shards = root.find("num_shards"); shards && shards->kind() == Kind::U64) {
    if (shards->as_u64() > UINT16_MAX) return std::unexpected(std::string("\"num_shards\" must be at most 65535"));
    o.num_shards = static_cast<std::uint16_t>(shards->as_u64());
  }
  o.ring_buffer_capacity = unsigned_member(root, "ring_buffer_capacity");
  if (auto mode = root.find("backpressure_mode")) {
    o.backpressure_mode = backpressure_mode(*mode);
    if (!o.backpressure_mode) return std::unexpected(std::string("\"backpressure_mode\" is not a known mode"));
  }
  o.flush_timeout_ms = unsigned_member(root, "flush_timeout_ms");
  if (auto retries = unsigned_member(root, "max_dispatch_retries")) {
    if (*retries > UINT32_MAX) {
      return std::unexpected(std::string("\"max_dispatch_retries\" must be at most 4294967295"));
    }
    o.max_dispatch_retries = static_cast<std::uint32_t>(*retries);
  }
  // A member that is there and not null names a back end: it must be one.
  if (auto redis = root.find("redis"); redis && !redis->is_null()) {
    auto r = redis_options(*redis);
    if (!r) return std::unexpected(std::move(r.error()));
    o.backend = *r;
  }
  // Read after the Redis member, which it then replaces.
  if (auto vyx = root.find("vyx")) {
    auto p2p = vyx_options(*vyx);
    if (!p2p) return std::unexpected(std::string("\"vyx\" is not a valid point-to-point record"));
    o.backend = *p2p;
  }
  return {};
}

}  // namespace

std::expected<bus::EventBusConfig, std::string> parse_init_config(const char* config_json) {
  frontend::BusOptions options;
  const std::string_view text = config_json != nullptr ? std::string_view(config_json) : std::string_view();
  if (!core::is_valid_utf8(text)) return std::unexpected(std::string("the configuration is not valid UTF-8"));
  std::optional<core::json::Document> doc;
  if (!text.empty()) {
    core::json::ParseOptions parse;
    parse.duplicate_keys = core::json::DuplicateKeys::LastWins;
    auto parsed = core::json::Document::parse(text, parse);
    if (!parsed) return std::unexpected("the configuration is not JSON: " + parsed.error().to_string());
    doc.emplace(std::move(*parsed));
    // Valid JSON of another kind counts as an empty object.
    if (doc->root().is_object()) {
      if (auto read = read_document(doc->root(), options); !read) {
        return std::unexpected("invalid configuration: " + read.error());
      }
    }
  }
  // The options borrow their texts from the document, which lives until here.
  auto config = frontend::bus_config(options);
  if (!config) return std::unexpected(std::move(config.error().message));
  return std::move(*config);
}

}  // namespace vyx::ffi
