#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

// Redis and Valkey server URLs: the connection description and its parser.
namespace vyx::bus {

// Where and how to connect: TCP host and port or a Unix-domain socket, with the credentials
// and database applied on every connection.
struct RedisEndpoint {
  enum class Transport : std::uint8_t { kTcp, kUnix };
  Transport transport = Transport::kTcp;
  std::string host;         // TCP: a name or an address (IPv6 without brackets)
  std::uint16_t port = 6379;
  std::string socket_path;  // Unix
  std::optional<std::string> username;
  std::optional<std::string> password;
  std::int64_t db = 0;
};

// Accepts "redis://" and "valkey://" (TCP; [user][:password]@host[:port][/db]) and
// "redis+unix://", "valkey+unix://", "unix://" (socket path, with db, user and pass as query
// parameters). TLS schemes, other schemes, wildcard hosts and malformed parts are refused.
// Refusal texts never quote the URL, so a password cannot leak through them.
std::expected<RedisEndpoint, std::string> parse_redis_url(std::string_view url);

// The URL with a password (user part or "pass" query parameter) replaced by "***"; of a
// URL that parse_redis_url refuses only the scheme is kept ("<scheme>://***", or "***").
std::string redact_redis_url(std::string_view url);

}  // namespace vyx::bus
