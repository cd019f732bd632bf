/*
 * Turns a server URL into a RedisEndpoint, or into a message saying why it was refused, and masks
 * passwords in URLs meant for display. parse_redis_url chooses the TCP or the Unix socket form by
 * scheme, and parts left out of the URL keep the values RedisEndpoint starts with.
 * redact_redis_url runs the same parser first, because it looks for the password only in text that
 * parses.
 */
#include "bus/adapter/redis_url.h"

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include <charconv>

#include "core/percent.h"
#include "core/utf8.h"

namespace vyx::bus {

namespace {

using Result = std::expected<RedisEndpoint, std::string>;

std::unexpected<std::string> refuse(std::string why) { return std::unexpected(std::move(why)); }

// Percent-decodes a URL component that must come out as UTF-8 text.
std::expected<std::string, std::string> decode_text(std::string_view encoded, std::string_view what,
                                                    bool plus_is_space) {
  // Plus signs are replaced before the escapes are decoded, so an escaped one survives: "a+b%2Bc"
  // becomes "a b+c".
  std::string in(encoded);
  if (plus_is_space) {
    for (auto& c : in) {
      if (c == '+') c = ' ';
    }
  }
  auto decoded = core::percent_decode(in);
  if (!decoded) return std::unexpected(std::string(what) + " has an invalid percent escape");
  // The check runs on the decoded bytes, as escapes such as "%FF" can produce invalid text from a
  // plain ASCII URL.
  if (!core::is_valid_utf8(*decoded)) return std::unexpected(std::string(what) + " is not valid UTF-8");
  return std::move(*decoded);
}

// A signed decimal number: an optional '+' or '-', then digits.
std::optional<std::int64_t> parse_db(std::string_view text) {
  // std::from_chars takes a leading '-' but no '+', so the plus is removed here.
  if (!text.empty() && text.front() == '+') {
    text.remove_prefix(1);
    if (!text.empty() && text.front() == '-') return std::nullopt;  // "+-1" has two signs
  }
  if (text.empty()) return std::nullopt;
  std::int64_t v = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // Both tests are needed: ec catches overflow and text without digits, while p catches a tail, as
  // in "5x".
  if (ec != std::errc() || p != text.data() + text.size()) return std::nullopt;
  return v;
}

Result parse_tcp(const boost::urls::url_view& u) {
  RedisEndpoint ep;
  ep.transport = RedisEndpoint::Transport::kTcp;
  if (!u.has_authority() || u.encoded_host().empty()) return refuse("redis URL has no host");
  switch (u.host_type()) {
    case boost::urls::host_type::ipv4:
      if (u.host_ipv4_address().is_unspecified()) {
        return refuse("redis URL host is the wildcard address 0.0.0.0, not a server");
      }
      ep.host = u.host_ipv4_address().to_string();
      break;
    case boost::urls::host_type::ipv6:
      if (u.host_ipv6_address().is_unspecified()) {
        return refuse("redis URL host is the wildcard address ::, not a server");
      }
      ep.host = u.host_ipv6_address().to_string();
      break;
    case boost::urls::host_type::ipvfuture: return refuse("redis URL host is not a usable address");
    // A registered name may hold percent escapes, unlike the address forms above.
    default: {
      auto host = decode_text(u.encoded_host(), "redis URL host", false);
      if (!host) return refuse(host.error());
      ep.host = std::move(*host);
    }
  }
  // An empty port ("host:") means the default one.
  if (u.has_port() && !u.port().empty()) {
    const auto text = u.port();
    // Wider than a port, so that 70000 reaches the range check instead of being cut to 16 bits.
    std::uint32_t port = 0;
    auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
    if (text.empty() || ec != std::errc() || p != text.data() + text.size() || port > 65535) {
      return refuse("redis URL port is not a number from 0 to 65535");
    }
    ep.port = static_cast<std::uint16_t>(port);
  }
  if (u.has_userinfo()) {
    auto user = decode_text(u.encoded_user(), "redis URL user name", false);
    if (!user) return refuse(user.error());
    if (!user->empty()) ep.username = std::move(*user);
    if (u.has_password()) {
      auto pass = decode_text(u.encoded_password(), "redis URL password", false);
      if (!pass) return refuse(pass.error());
      ep.password = std::move(*pass);
    }
  }
  std::string_view path = u.encoded_path();
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  // "/5/" has become "5" here, and "/" alone selects nothing. The path is not percent-decoded, and
  // "1/2" is refused because parsing stops at the slash.
  if (!path.empty()) {
    auto db = parse_db(path);
    if (!db) return refuse("redis URL database (the path) is not a decimal number");
    ep.db = *db;
  }
  return ep;
}

Result parse_unix(const boost::urls::url_view& u) {
  RedisEndpoint ep;
  ep.transport = RedisEndpoint::Transport::kUnix;
  // The socket is on this machine, so another host name is refused rather than ignored.
  if (u.has_authority() && !u.encoded_host().empty() && u.encoded_host() != "localhost") {
    return refuse("redis unix URL host must be empty or localhost");
  }
  auto path = decode_text(u.encoded_path(), "redis unix URL socket path", false);
  if (!path) return refuse(path.error());
  if (path->empty()) return refuse("redis unix URL has no socket path");
  ep.socket_path = std::move(*path);
  // Unknown parameters are skipped, and a repeated one overrides the earlier value. A '+' means a
  // space here, so "db=+1" reads as " 1" and is refused, while "db=%2B1" gives 1. A db without a
  // value is refused too.
  for (auto param : u.encoded_params()) {
    const std::string_view key = param.key;
    if (key != "db" && key != "user" && key != "pass") continue;
    auto value = decode_text(param.has_value ? std::string_view(param.value) : std::string_view(),
                             "redis unix URL parameter " + std::string(key), true);
    if (!value) return refuse(value.error());
    if (key == "db") {
      auto db = parse_db(*value);
      if (!db) return refuse("redis unix URL parameter db is not a decimal number");
      ep.db = *db;
    } else if (key == "user") {
      ep.username = std::move(*value);
    } else {
      ep.password = std::move(*value);
    }
  }
  return ep;
}

}  // namespace

Result parse_redis_url(std::string_view url) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) return refuse("redis URL is not a valid URL");
  const auto& u = *parsed;
  std::string scheme(u.scheme());
  // URL schemes are case-insensitive, so "REDIS" must match as well.
  for (auto& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (scheme == "redis" || scheme == "valkey") return parse_tcp(u);
  if (scheme == "redis+unix" || scheme == "valkey+unix" || scheme == "unix") return parse_unix(u);
  // Recognised only to give a message that names TLS as the reason.
  if (scheme == "rediss" || scheme == "valkeys") {
    return refuse("TLS connections (scheme " + scheme + ") are not supported");
  }
  return refuse("unsupported URL scheme; expected redis, valkey, redis+unix, valkey+unix or unix");
}

std::string redact_redis_url(std::string_view url) {
  // In text that is no usable URL the password's place is a guess (an unescaped '/' or '@'
  // in it moves the parts), so only the scheme is kept.
  if (!parse_redis_url(url)) {
    auto parsed = boost::urls::parse_uri(url);
    return parsed ? std::string(parsed->scheme()) + "://***" : std::string("***");
  }
  std::string out(url);
  const auto scheme_end = out.find("://");
  if (scheme_end != std::string::npos) {
    const auto auth_begin = scheme_end + 3;
    // The authority ends at the first of these characters, so an '@' in the path or query is not
    // taken for the end of the user info.
    auto auth_end = out.find_first_of("/?#", auth_begin);
    if (auth_end == std::string::npos) auth_end = out.size();
    const auto at = out.rfind('@', auth_end);
    if (at != std::string::npos && at >= auth_begin) {
      const auto colon = out.find(':', auth_begin);
      if (colon != std::string::npos && colon < at) out.replace(colon + 1, at - colon - 1, "***");
    }
  }
  // A password in the query: "pass=..." up to the next '&' or '#'.
  const auto q = out.find('?');
  if (q != std::string::npos) {
    std::size_t pos = q + 1;
    while (pos < out.size()) {
      auto end = out.find_first_of("&#", pos);
      if (end == std::string::npos) end = out.size();
      // Compared only where a parameter starts, so "bypass=1" does not match.
      if (out.compare(pos, 5, "pass=") == 0) {
        out.replace(pos + 5, end - pos - 5, "***");
        // The replacement changed the length, so end is worked out again: for "pass=ab&db=1" it
        // moves from pos + 7 to pos + 8, which is the '&' again.
        end = pos + 5 + 3;
      }
      // A '#' starts the fragment, where there are no more parameters.
      if (end >= out.size() || out[end] == '#') break;
      pos = end + 1;
    }
  }
  return out;
}

}  // namespace vyx::bus
