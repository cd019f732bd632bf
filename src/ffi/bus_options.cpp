/*
 * Turns the texts a host supplies into a checked bus configuration. Socket addresses, ports and
 * hexadecimal keys each have a parser that returns either a value or a failure text, and
 * point_to_point_config runs them in sequence, puts the option's name in front of their messages
 * and stops at the first failure. No state is kept between calls, so the outcome depends on the
 * arguments alone.
 */
#include "ffi/bus_options.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

#include "core/utf8.h"

namespace vyx::ffi {

namespace {

// One text covers every way an address can fail, whether host, port or brackets; the caller adds
// which option it was.
constexpr std::string_view kBadAddress = "invalid socket address syntax";

// Digits only, so a sign or a space is refused, while leading zeros pass: "00080" gives 80. The
// five-character cap keeps the sum at 99999 or less, so it cannot wrap before the range test;
// "65536" gets as far as that test and is refused there.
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

// Returns -1 for a character that is not a digit, so callers must test the sign before they shift
// or combine the result.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The character starting at byte i, for messages: the whole UTF-8 sequence when the text is
// UTF-8 there, else the byte in \x form.
std::string character_at(std::string_view s, std::size_t i) {
  const auto b = static_cast<unsigned char>(s[i]);
  std::size_t len = b < 0x80 ? 1 : b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 1;
  // The length test comes first because substr would silently shorten a sequence cut off by the
  // end of the text. Control characters and DEL are valid UTF-8 but still take the \x form, so a
  // newline shows as \x0a.
  if (i + len <= s.size() && core::is_valid_utf8(s.substr(i, len)) && (b >= 0x20 && b != 0x7F)) {
    return std::string(s.substr(i, len));
  }
  return fmt::format("\\x{:02x}", b);
}

// Decodes exactly 32 bytes; the failure names the option.
std::expected<std::array<std::uint8_t, 32>, std::string> key32(std::string_view option, std::string_view text) {
  auto bytes = decode_hex(text);
  if (!bytes) return std::unexpected(fmt::format("Invalid {} hex: {}", option, bytes.error()));
  if (bytes->size() != 32) {
    crypto::secure_wipe(*bytes);
    return std::unexpected(fmt::format("{} must be exactly 32 bytes", option));
  }
  std::array<std::uint8_t, 32> out{};
  std::copy(bytes->begin(), bytes->end(), out.begin());
  crypto::secure_wipe(*bytes);  // the key may be a secret
  return out;
}

}  // namespace

std::expected<boost::asio::ip::udp::endpoint, std::string> parse_socket_address(std::string_view text) {
  namespace ip = boost::asio::ip;
  boost::system::error_code ec;
  if (!text.empty() && text.front() == '[') {
    const auto close = text.find(']');
    // In "[::1]:9000" the bracket closes at 4, the colon must be at 5 and the port starts at 6.
    // The size test guards the read of text[close + 1]. "[::1]:" passes here and fails in
    // parse_port, which refuses an empty port.
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') {
      return std::unexpected(std::string(kBadAddress));
    }
    const auto port = parse_port(text.substr(close + 2));
    const std::string host(text.substr(1, close - 1));
    const auto addr = ip::make_address_v6(host, ec);
    if (!port || ec) return std::unexpected(std::string(kBadAddress));
    return ip::udp::endpoint(addr, *port);
  }
  // Splits at the last colon, so an IPv6 address without brackets, such as "::1:9000", leaves
  // "::1" as the host and is refused by the character test below.
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::unexpected(std::string(kBadAddress));
  const std::string host(text.substr(0, colon));
  // Only the dotted-quad form: inet_pton would also take nothing else, but be explicit.
  if (host.empty() || host.find_first_not_of("0123456789.") != std::string::npos) {
    return std::unexpected(std::string(kBadAddress));
  }
  const auto port = parse_port(text.substr(colon + 1));
  const auto addr = ip::make_address_v4(host, ec);
  if (!port || ec) return std::unexpected(std::string(kBadAddress));
  return ip::udp::endpoint(addr, *port);
}

std::expected<Bytes, std::string> decode_hex(std::string_view text) {
  // Tested before any digit is read, so "xyz" is reported as odd in length, not as a bad
  // character. It also makes text[i + 1] valid in the loop. Empty text succeeds with no bytes; key
  // lengths are for the caller to check.
  if (text.size() % 2 != 0) return std::unexpected(std::string("odd number of hex digits"));
  Bytes out;
  out.reserve(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    const int hi = hex_value(text[i]);
    const int lo = hex_value(text[i + 1]);
    if (hi < 0 || lo < 0) {
      // The high digit is blamed first when both are bad. The position is a byte offset from zero:
      // "0g" reports 1.
      const std::size_t bad = hi < 0 ? i : i + 1;
      return std::unexpected(fmt::format("invalid character '{}' at position {}", character_at(text, bad), bad));
    }
    out.push_back(static_cast<std::uint8_t>(hi << 4 | lo));
  }
  return out;
}

std::chrono::nanoseconds millis(std::uint64_t ms) noexcept {
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::chrono::nanoseconds::rep>::max());
  // Compared by division because the product could wrap. 9223372036854 ms is the largest count
  // converted exactly; one more saturates.
  if (ms > kMax / 1'000'000) return std::chrono::nanoseconds::max();
  return std::chrono::nanoseconds(static_cast<std::chrono::nanoseconds::rep>(ms * 1'000'000));
}

std::expected<bus::VyxAdapterConfig, std::string> point_to_point_config(const PointToPointOptions& o) {
  using Fail = std::unexpected<std::string>;
  bus::VyxAdapterConfig c;

  auto bind = parse_socket_address(o.bind_addr);
  if (!bind) return Fail("Invalid vyx_bind_addr: " + bind.error());
  if (!o.peer_addr) return Fail("vyx_peer_addr is required");
  auto peer = parse_socket_address(*o.peer_addr);
  if (!peer) return Fail("Invalid vyx_peer_addr: " + peer.error());

  if (!o.psk) return Fail("vyx_psk is required");
  auto psk = decode_hex(*o.psk);
  if (!psk) return Fail("Invalid vyx_psk hex: " + psk.error());
  // The fixed-size span taken from these bytes further down relies on this length check.
  if (psk->size() != 32) {
    crypto::secure_wipe(*psk);
    return Fail("vyx_psk must be exactly 32 bytes");
  }

  if (!o.role) return Fail("vyx_role is required");
  // Role names match exactly, including case. Only the chosen role's keys are read: an initiator's
  // own key pair, or a responder's peer key, is ignored without an error even if malformed.
  if (*o.role == "initiator") {
    if (!o.peer_public_key) return Fail("vyx_peer_public_key is required for initiator");
    auto peer_key = key32("vyx_peer_public_key", *o.peer_public_key);
    if (!peer_key) return Fail(peer_key.error());
    c.role = bus::VyxRole::kInitiator;
    c.peer_static_pubkey = *peer_key;
  } else if (*o.role == "responder") {
    if (!o.secret_key) return Fail("vyx_secret_key is required for responder");
    if (!o.public_key) return Fail("vyx_public_key is required for responder");
    auto secret = key32("vyx_secret_key", *o.secret_key);
    if (!secret) return Fail(secret.error());
    auto pub = key32("vyx_public_key", *o.public_key);
    if (!pub) return Fail(pub.error());
    bus::VyxStaticKeypair pair;
    pair.secret_key = crypto::SecretKey(std::span<const std::uint8_t, 32>(*secret));
    // Wiped only after the SecretKey has been built from it; the other order would store cleared
    // bytes.
    crypto::secure_wipe(*secret);
    pair.public_key = *pub;
    c.role = bus::VyxRole::kResponder;
    c.static_keypair = std::move(pair);
  } else {
    return Fail(fmt::format("Invalid vyx_role: {}. Use 'initiator' or 'responder'", *o.role));
  }

  c.bind_addr = *bind;
  c.peer_addr = *peer;
  c.psk = crypto::SecretKey(std::span<const std::uint8_t, 32>(psk->data(), 32));
  crypto::secure_wipe(*psk);

  // An absent option leaves the record's default in place, here and for the numbers below. A given
  // zero is not absent: it replaces the default.
  if (o.reliability) {
    if (*o.reliability == "none") {
      c.reliability = bus::VyxReliability::kNone;
    } else if (*o.reliability == "light") {
      c.reliability = bus::VyxReliability::kLight;
    } else if (*o.reliability == "full") {
      c.reliability = bus::VyxReliability::kFull;
    } else {
      return Fail(fmt::format("Invalid vyx_reliability: {}. Use 'none', 'light', or 'full'", *o.reliability));
    }
  }
  if (o.heartbeat_interval_ms) c.heartbeat_interval = millis(*o.heartbeat_interval_ms);
  if (o.session_timeout_ms) c.session_timeout = millis(*o.session_timeout_ms);
  if (o.batched_io) c.batched_io = *o.batched_io;
  if (o.packet_pool_size) c.packet_pool_size = *o.packet_pool_size;
  return c;
}

}  // namespace vyx::ffi
