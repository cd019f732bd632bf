/*
 * Turns the option texts and numbers a host supplies into a validated bus configuration.
 * bus_config passes the options that are present to a builder, converts the chosen back end's
 * record, wires in the point-to-point factory and then builds. The helpers above it parse
 * addresses, ports, hexadecimal keys and durations, and the first refused option ends the work
 * with a message meant for the host. No state is kept between calls.
 */
#include "frontend/bus_options.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <limits>

#include <boost/asio/ip/udp.hpp>

#include "bus/adapter/vyx_config.h"
#include "bus/backend/p2p/adapter.h"
#include "core/hex.h"
#include "core/utf8.h"
#include "crypto/secret.h"

namespace vyx::frontend {

namespace {

using Fail = std::unexpected<BusOptionsError>;

Fail invalid(std::string message) { return Fail({BusOptionsError::Kind::kInvalidOption, std::move(message)}); }

constexpr std::string_view kBadAddress = "invalid socket address syntax";

// Decimal digits only, with no sign or spaces. The limit of five characters keeps v at 99999 or
// less, so the sum cannot overflow before the range test: "65535" passes, "65536" is refused, and
// "00080" reads as 80.
std::optional<std::uint16_t> parse_port(std::string_view s) {
  if (s.empty() || s.size() > 5) return std::nullopt;
  std::uint32_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<std::uint32_t>(c - '0');
  }
  if (v > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(v);
}

// An IPv4 address and a port ("10.0.0.1:9000") or an IPv6 address in brackets and a port
// ("[::1]:9000"); host names are not resolved.
std::expected<boost::asio::ip::udp::endpoint, std::string_view> parse_socket_address(std::string_view text) {
  namespace ip = boost::asio::ip;
  boost::system::error_code ec;
  if (!text.empty() && text.front() == '[') {
    const auto close = text.find(']');
    // In "[::1]:9000" the bracket closes at 4, the colon is at 5 and the port starts at 6. "[::1]"
    // fails here for want of a colon; "[::1]:" gets past and is refused by parse_port as an empty
    // port.
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') {
      return std::unexpected(kBadAddress);
    }
    const auto port = parse_port(text.substr(close + 2));
    const std::string host(text.substr(1, close - 1));
    const auto addr = ip::make_address_v6(host, ec);
    if (!port || ec) return std::unexpected(kBadAddress);
    return ip::udp::endpoint(addr, *port);
  }
  // An IPv6 address without brackets also splits at its last colon: "::1:9000" gives the host
  // "::1", which the digits-and-dots test below refuses.
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::unexpected(kBadAddress);
  const std::string host(text.substr(0, colon));
  // Only the dotted-quad form: inet_pton would also take nothing else, but be explicit.
  if (host.empty() || host.find_first_not_of("0123456789.") != std::string::npos) {
    return std::unexpected(kBadAddress);
  }
  const auto port = parse_port(text.substr(colon + 1));
  const auto addr = ip::make_address_v4(host, ec);
  if (!port || ec) return std::unexpected(kBadAddress);
  return ip::udp::endpoint(addr, *port);
}

// The character starting at byte i, for messages: the whole UTF-8 sequence when the text is
// UTF-8 there, else the byte in \x form.
std::string character_at(std::string_view s, std::size_t i) {
  const auto b = static_cast<unsigned char>(s[i]);
  // The lead byte gives the sequence length: 0xC3 starts two bytes, 0xE2 three. A stray
  // continuation byte such as 0x80 gets length 1, fails the UTF-8 test and is shown as \x80.
  // Control characters are escaped too, so a newline appears as \x0a and cannot break the
  // message's line.
  std::size_t len = b < 0x80 ? 1 : b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 1;
  if (i + len <= s.size() && core::is_valid_utf8(s.substr(i, len)) && (b >= 0x20 && b != 0x7F)) {
    return std::string(s.substr(i, len));
  }
  return fmt::format("\\x{:02x}", b);
}

// Exactly 32 bytes from plain hexadecimal of either case; the failure names the option and,
// for a bad digit, the first one and its position. The key may be a secret, so it is held in
// (and every copy made here wiped like) a secret key.
std::expected<crypto::SecretKey, std::string> key32(std::string_view option, std::string_view text) {
  auto bytes = core::from_hex(text);
  if (!bytes) {
    if (bytes.error() != core::HexError::kInvalidDigit) {
      return std::unexpected(fmt::format("Invalid {} hex: {}", option, core::message(bytes.error())));
    }
    // The position is a zero-based byte offset: "0g" reports 'g' at position 1. The result is used
    // as an index without a test for npos, so this set has to match the digits from_hex accepts.
    const auto bad = text.find_first_not_of("0123456789abcdefABCDEF");
    return std::unexpected(
        fmt::format("Invalid {} hex: invalid character '{}' at position {}", option, character_at(text, bad), bad));
  }
  auto key = crypto::SecretKey::from(*bytes);
  // Wiped after the key has been made from the bytes but before the length test, so the refusal
  // path leaves no decoded copy either. Text of 62 digits decodes to 31 bytes and is refused just
  // below.
  crypto::secure_wipe(*bytes);
  if (!key) return std::unexpected(fmt::format("{} must be exactly 32 bytes", option));
  return std::move(*key);
}

// For public keys only: the plain array it returns is not wiped as a SecretKey is. A key from
// key32 has exactly 32 bytes, so the copy fills the array and cannot run past it.
std::array<std::uint8_t, 32> public_bytes(const crypto::SecretKey& key) {
  std::array<std::uint8_t, 32> out{};
  std::copy(key.view().begin(), key.view().end(), out.begin());
  return out;
}

// Milliseconds as a duration, exactly; counts beyond what the duration type holds saturate.
std::chrono::nanoseconds millis(std::uint64_t ms) noexcept {
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::chrono::nanoseconds::rep>::max());
  // Dividing the limit rather than multiplying the count keeps the test itself from overflowing.
  // The largest count converted exactly is 9,223,372,036,854 ms; one more gives the maximum
  // duration.
  if (ms > kMax / 1'000'000) return std::chrono::nanoseconds::max();
  return std::chrono::nanoseconds(static_cast<std::chrono::nanoseconds::rep>(ms * 1'000'000));
}

bus::RedisAdapterConfig redis_config(const RedisOptions& o) {
  auto r = bus::RedisAdapterConfig::from_url(std::string(o.url));
  // Without a prefix option, the one from_url set stays in place.
  if (o.prefix) r = std::move(r).with_prefix(*o.prefix);
  r.pipeline_size = o.pipeline_size;
  r.pool_size = o.pool_size;
  r.connect_timeout = millis(o.connect_timeout_ms);
  r.command_timeout = millis(o.command_timeout_ms);
  r.max_stream_len = o.max_stream_len;
  r.max_page_bytes = o.max_page_bytes;
  return r;
}

std::expected<bus::VyxAdapterConfig, BusOptionsError> point_to_point_config(const PointToPointOptions& o) {
  bus::VyxAdapterConfig c;

  // The order of the checks decides which message a host sees when several options are wrong: with
  // both the pre-shared key and the role missing, it is told about vyx_psk.
  auto bind = parse_socket_address(o.bind_addr);
  if (!bind) return invalid(fmt::format("Invalid vyx_bind_addr: {}", bind.error()));
  if (!o.peer_addr) return invalid("vyx_peer_addr is required");
  auto peer = parse_socket_address(*o.peer_addr);
  if (!peer) return invalid(fmt::format("Invalid vyx_peer_addr: {}", peer.error()));

  if (!o.psk) return invalid("vyx_psk is required");
  auto psk = key32("vyx_psk", *o.psk);
  if (!psk) return invalid(std::move(psk.error()));

  if (!o.role) return invalid("vyx_role is required");
  if (*o.role == "initiator") {
    // Each role reads its own keys only. An initiator's secret_key and public_key, or a
    // responder's peer_public_key, are neither decoded nor refused.
    if (!o.peer_public_key) return invalid("vyx_peer_public_key is required for initiator");
    auto peer_key = key32("vyx_peer_public_key", *o.peer_public_key);
    if (!peer_key) return invalid(std::move(peer_key.error()));
    c.role = bus::VyxRole::kInitiator;
    c.peer_static_pubkey = public_bytes(*peer_key);
  } else if (*o.role == "responder") {
    // Both keys must be present before either is decoded.
    if (!o.secret_key) return invalid("vyx_secret_key is required for responder");
    if (!o.public_key) return invalid("vyx_public_key is required for responder");
    auto secret = key32("vyx_secret_key", *o.secret_key);
    if (!secret) return invalid(std::move(secret.error()));
    auto pub = key32("vyx_public_key", *o.public_key);
    if (!pub) return invalid(std::move(pub.error()));
    bus::VyxStaticKeypair pair;
    pair.secret_key = std::move(*secret);
    pair.public_key = public_bytes(*pub);
    c.role = bus::VyxRole::kResponder;
    c.static_keypair = std::move(pair);
  } else {
    return invalid(fmt::format("Invalid vyx_role: {}. Use 'initiator' or 'responder'", *o.role));
  }

  c.bind_addr = *bind;
  c.peer_addr = *peer;
  // Moved rather than copied, so the record becomes the holder of the pre-shared key.
  c.psk = std::move(*psk);

  // An absent option keeps the record's default; a present one must match a name exactly, so
  // "Full" is refused.
  if (o.reliability) {
    if (*o.reliability == "none") {
      c.reliability = bus::VyxReliability::kNone;
    } else if (*o.reliability == "light") {
      c.reliability = bus::VyxReliability::kLight;
    } else if (*o.reliability == "full") {
      c.reliability = bus::VyxReliability::kFull;
    } else {
      return invalid(fmt::format("Invalid vyx_reliability: {}. Use 'none', 'light', or 'full'", *o.reliability));
    }
  }
  c.heartbeat_interval = millis(o.heartbeat_interval_ms);
  c.session_timeout = millis(o.session_timeout_ms);
  c.batched_io = o.batched_io;
  c.packet_pool_size = o.packet_pool_size;
  c.max_inbound_bytes = o.max_inbound_bytes;
  c.path_mtu = o.path_mtu;
  return c;
}

// The back ends a bus built from these options may construct. The one place the front ends
// wire them.
// The back ends that are not part of the bus itself are handed to it here.
void wire_backends(bus::EventBusConfigBuilder& b) { b.adapter_factory(bus::backend::p2p::vyx_adapter_factory()); }

}  // namespace

std::optional<bus::BackpressureMode> backpressure_mode_named(std::string_view name) noexcept {
  if (name == "drop_newest") return bus::BackpressureMode::drop_newest();
  if (name == "drop_oldest") return bus::BackpressureMode::drop_oldest();
  if (name == "fail_producer") return bus::BackpressureMode::fail_producer();
  return std::nullopt;
}

std::expected<bus::EventBusConfig, BusOptionsError> bus_config(const BusOptions& o) {
  bus::EventBusConfigBuilder b;
  // Only options that are present reach the builder, so its own defaults stand for the others.
  if (o.num_shards) b.num_shards(*o.num_shards);
  if (o.ring_buffer_capacity) b.ring_buffer_capacity(*o.ring_buffer_capacity);
  if (o.backpressure_mode) b.backpressure_mode(*o.backpressure_mode);
  if (o.flush_timeout_ms) b.flush_timeout(millis(*o.flush_timeout_ms));
  if (o.max_dispatch_retries) b.max_dispatch_retries(*o.max_dispatch_retries);
  // With no back end chosen, none of these branches runs and no adapter is set on the builder.
  if (const auto* redis = std::get_if<RedisOptions>(&o.backend)) {
    b.adapter(bus::AdapterConfig::redis(redis_config(*redis)));
  } else if (std::holds_alternative<JetStreamOptions>(o.backend)) {
    return Fail({BusOptionsError::Kind::kUnsupported,
                 "JetStream support not enabled. Rebuild with --features jetstream"});
  } else if (const auto* p2p = std::get_if<PointToPointOptions>(&o.backend)) {
    auto record = point_to_point_config(*p2p);
    // Passed on unchanged, so a refused option keeps its kind kInvalidOption and is not reported
    // as a failed validation by the bus.
    if (!record) return Fail(std::move(record.error()));
    b.adapter(bus::AdapterConfig::vyx(std::move(*record)));
  }
  // Done whichever back end was chosen, and before build, which produces the configuration from
  // what the builder holds by then.
  wire_backends(b);
  auto config = b.build();
  if (!config) return Fail({BusOptionsError::Kind::kInvalidConfig, bus::message(config.error())});
  return std::move(*config);
}

}  // namespace vyx::frontend
