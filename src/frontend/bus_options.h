// The options of one bus as a host names them, and the one function that builds the bus
// configuration from them. The Python class Vyx and the C function vyx_init each fill a
// BusOptions from their own arguments and differ only in what their hosts may write: the C
// document also takes the CamelCase backpressure names and a sample object, and lets a
// point-to-point record replace a Redis one, while Python takes the first back end given.
// Those readings stay in the front ends; everything from the record on is shared.
//
// Texts are views: they borrow from the host's arguments, which outlive the call that builds
// the configuration.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "bus/config.h"

namespace vyx::frontend {

// The Redis or Valkey stream back end. Three settings are accepted and not applied: a host
// that tunes them changes nothing but what validation sees.
struct RedisOptions {
  std::string_view url;                    // required: giving it selects this back end
  std::optional<std::string_view> prefix;  // stream key prefix (absent: "vyx")
  // Validated only (must be above 0): each batch is written as one transaction.
  std::uint64_t pipeline_size = 1000;
  // Carried only: the adapter keeps one multiplexed connection.
  std::optional<std::uint64_t> pool_size;
  // Validated only (must be above 0): each connection attempt keeps its own 5 s limit.
  std::uint64_t connect_timeout_ms = 5'000;
  std::uint64_t command_timeout_ms = 1'000;     // how long a command may hear nothing from the server
  std::optional<std::uint64_t> max_stream_len;  // approximate cap of every stream (absent: none)
  // Bytes of events one read of a shard's stream may bring back (0 is refused).
  std::uint64_t max_page_bytes = bus::kDefaultRedisPageBytes;
};

// Selected by a JetStream URL; this build has no JetStream back end, so it is refused.
struct JetStreamOptions {};

// The encrypted point-to-point back end. No range check is made here: the adapter checks its
// record when the bus builds it (a heartbeat under 10 ms, a session time-out not above the
// heartbeat, a pool of 0 or above 16384 are refused then).
struct PointToPointOptions {
  std::string_view bind_addr;  // required: "a.b.c.d:port" or "[v6]:port"; no host names
  std::optional<std::string_view> peer_addr;        // required, same form
  std::optional<std::string_view> psk;              // required: 64 hexadecimal digits
  std::optional<std::string_view> role;             // required: "initiator" or "responder"
  std::optional<std::string_view> peer_public_key;  // initiator: the responder's static key
  std::optional<std::string_view> secret_key;       // responder: its own static key pair
  std::optional<std::string_view> public_key;
  std::optional<std::string_view> reliability;  // "none", "light" or "full" (absent: none)
  std::uint64_t heartbeat_interval_ms = 5'000;
  std::uint64_t session_timeout_ms = 30'000;
  bool batched_io = false;  // batched datagram input and output
  std::uint64_t packet_pool_size = 64;
  std::uint64_t max_inbound_bytes = std::uint64_t{64} << 20;  // "vyx_max_inbound_bytes"
  std::uint64_t path_mtu = 0;  // "vyx_path_mtu": 0 asks the kernel
};

struct BusOptions {
  std::optional<std::uint16_t> num_shards;            // absent: one per available processor
  std::optional<std::uint64_t> ring_buffer_capacity;  // slots per shard (absent: 1,048,576)
  std::optional<bus::BackpressureMode> backpressure_mode;  // absent: drop oldest
  // How long a flush waits for delivery before it fails, in ms (absent: 30,000; 0 is refused).
  std::optional<std::uint64_t> flush_timeout_ms;
  // Hand-offs of a batch the back end refused for now (or did not answer in time) tried again
  // after the first (absent: 0, so every batch gets one attempt).
  std::optional<std::uint32_t> max_dispatch_retries;
  // At most one back end; none is the no-op back end.
  std::variant<std::monostate, RedisOptions, JetStreamOptions, PointToPointOptions> backend;
};

// Why a configuration could not be built; `message` is the text hosts show, worded for the
// Python option names ("vyx_psk must be exactly 32 bytes").
struct BusOptionsError {
  enum class Kind : std::uint8_t {
    kInvalidOption,  // an option's value is refused
    kUnsupported,    // a back end this build does not include
    kInvalidConfig,  // the configuration the options give fails the bus's validation
  };
  Kind kind;
  std::string message;
};

// The exact lower-case backpressure names both hosts accept: "drop_newest", "drop_oldest",
// "fail_producer"; nothing for any other text.
std::optional<bus::BackpressureMode> backpressure_mode_named(std::string_view name) noexcept;

// Checks the options (the point-to-point record in a fixed order: addresses, pre-shared key,
// role, the role's keys, reliability), fills a builder and builds the configuration, with the
// back ends the bus may construct wired in.
std::expected<bus::EventBusConfig, BusOptionsError> bus_config(const BusOptions& options);

}  // namespace vyx::frontend
