// The pieces of a bus configuration that both front ends (the Python class Vyx and the C
// function vyx_init) read from their hosts' texts: socket addresses, hexadecimal keys,
// millisecond counts and the record of the point-to-point back end.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/ip/udp.hpp>

#include "bus/adapter/vyx_config.h"
#include "core/bytes.h"

namespace vyx::ffi {

// An IPv4 address and a port ("10.0.0.1:9000") or an IPv6 address in brackets and a port
// ("[::1]:9000"); host names are not resolved. The failure is the parser's description.
std::expected<boost::asio::ip::udp::endpoint, std::string> parse_socket_address(std::string_view text);

// Plain hexadecimal text of either letter case. The failure describes the problem: an odd
// number of digits, or the first character that is not a digit and its position.
std::expected<Bytes, std::string> decode_hex(std::string_view text);

// Milliseconds as a duration, exactly; counts beyond what the duration type holds saturate.
std::chrono::nanoseconds millis(std::uint64_t ms) noexcept;

// The options of the point-to-point back end as a host gave them; absent means not given.
struct PointToPointOptions {
  std::string_view bind_addr;  // required: the caller selects this back end by giving it
  std::optional<std::string_view> peer_addr;
  std::optional<std::string_view> psk;
  std::optional<std::string_view> role;
  std::optional<std::string_view> peer_public_key;
  std::optional<std::string_view> secret_key;
  std::optional<std::string_view> public_key;
  std::optional<std::string_view> reliability;
  std::optional<std::uint64_t> heartbeat_interval_ms;
  std::optional<std::uint64_t> session_timeout_ms;
  std::optional<bool> batched_io;
  std::optional<std::uint64_t> packet_pool_size;
};

// Checks the options in a fixed order (addresses, pre-shared key, role, the role's keys,
// reliability) and fills the record; the failure is the first rule's message, worded for the
// Python option names ("vyx_psk must be exactly 32 bytes"). No range check is made on the
// numbers: the adapter checks its record when it is built.
std::expected<bus::VyxAdapterConfig, std::string> point_to_point_config(const PointToPointOptions& o);

}  // namespace vyx::ffi
