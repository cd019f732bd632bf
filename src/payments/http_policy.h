// The HTTP layer of outbound payment traffic. Fetch URLs may be chosen by a program or a model
// driving it, so every request goes through one guarded client:
//   - a destination policy classifies IP addresses; the client's resolver drops every address
//     the policy refuses and hands the transfer only admitted ones (the transfer itself never
//     resolves a name), and each socket is checked again before it is opened;
//   - redirects are never followed, proxies are off (also those of the environment), only
//     HTTP/1.1 is spoken (ALPN "http/1.1"), TLS is always verified;
//   - a connect time-out of 10 s and a total time-out of 30 s per request;
//   - bodies are read into memory under a hard cap.
// Resolution and transfers run on the current runtime's blocking pool; a client is immutable
// and shared by every task of its owner.
#pragma once

#include <boost/asio/ip/address.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/bytes.h"
#include "core/rt/join_handle.h"

namespace boost::urls {
class url_view;
}

namespace vyx::payments {

using IpAddress = boost::asio::ip::address;

// Which addresses outbound payment HTTP may reach.
class DestinationPolicy {
 public:
  enum class Kind : std::uint8_t {
    PublicOnly,        // "public only"
    PublicOrLoopback,  // "public or loopback"
    AllowPrivate,      // "public, loopback, or private"
    Unrestricted,      // "unrestricted" (no host text names it)
  };
  constexpr DestinationPolicy(Kind kind = Kind::PublicOnly) noexcept : kind_(kind) {}  // NOLINT
  static constexpr DestinationPolicy public_only() noexcept { return Kind::PublicOnly; }
  static constexpr DestinationPolicy public_or_loopback() noexcept { return Kind::PublicOrLoopback; }
  static constexpr DestinationPolicy allow_private() noexcept { return Kind::AllowPrivate; }
  static constexpr DestinationPolicy unrestricted() noexcept { return Kind::Unrestricted; }

  Kind kind() const noexcept { return kind_; }
  std::string_view description() const noexcept;
  // An IPv4-mapped IPv6 address is judged as its IPv4 address.
  bool admits(const IpAddress& address) const noexcept;
  friend bool operator==(DestinationPolicy, DestinationPolicy) = default;

 private:
  Kind kind_;
};

// A refusal of the policy: the text is the whole message.
struct PolicyError {
  std::string message;
};

struct ReadError {
  enum class Kind : std::uint8_t {
    Transport,  // the client's error text while reading the body
    TooLarge,   // "response body exceeded the <cap>-byte cap"
  };
  Kind kind = Kind::Transport;
  std::string text;
  std::uint64_t cap = 0;
  // A Transport error that is the client's time-out running out mid-body.
  bool timed_out = false;
  std::string message() const;
};

// A failed request (nothing or only part of the headers arrived).
struct HttpError {
  enum class Kind : std::uint8_t {
    Policy,   // the resolver or the socket check refused every address
    Timeout,  // connect or total time-out
    Connect,  // no connection could be made
    Other,    // TLS, protocol, cancelled, ...
  };
  Kind kind = Kind::Other;
  std::string text;
  // Some of the request left this host before the failure: the server may have acted on it.
  bool request_sent = false;
  const std::string& message() const noexcept { return text; }
  bool retryable() const noexcept { return kind == Kind::Timeout || kind == Kind::Connect; }
};

// The client follows no redirect; the type names the choice at the call site.
enum class RedirectPolicy : std::uint8_t { None };

// A response whose headers arrived. The body was read with the request's cap, or not at all
// when the request said it did not want it for this status.
struct HttpResponse {
  std::uint16_t status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // as received, in order
  std::string final_url;
  std::optional<std::uint64_t> declared_length;  // Content-Length, when given

  // What the transfer collected of the body: read_bounded judges it.
  Bytes body;
  std::optional<ReadError> body_error;
  bool body_skipped = false;

  // The first header of that name, compared without regard to ASCII case.
  const std::string* header(std::string_view name) const;
};

namespace http_policy {

// False for the reserved, private, shared, documentation, benchmarking, loopback, link-local,
// multicast and future-use blocks, and for every IPv6 address outside 2000::/3.
bool is_public(const IpAddress& address) noexcept;
// https anywhere; plain http only to a loopback IP literal (127/8, ::1, ::ffff:127.x.y.z).
std::expected<void, PolicyError> require_secure_endpoint(std::string_view endpoint);
// A host that is an IP literal must be admitted; a name passes (the resolver judges it).
std::expected<void, PolicyError> check_url_destination(const boost::urls::url_view& url, DestinationPolicy policy);
// The whole body, or TooLarge when it (or its announced length) exceeds `cap`; a body of
// exactly the cap is accepted.
std::expected<Bytes, ReadError> read_bounded(HttpResponse&& response, std::uint64_t cap);

}  // namespace http_policy

// The system resolution a GuardedResolver wraps: a name to its addresses, in order, or the
// resolver's error text.
using HostLookup = std::function<std::expected<std::vector<IpAddress>, std::string>(const std::string& name)>;
// getaddrinfo with port 0.
std::expected<std::vector<IpAddress>, std::string> system_lookup(const std::string& name);

// The client's only resolver: resolves on the blocking pool and keeps the admitted addresses.
class GuardedResolver {
 public:
  explicit GuardedResolver(DestinationPolicy policy, HostLookup lookup = system_lookup)
      : policy_(policy), lookup_(std::move(lookup)) {}
  DestinationPolicy policy() const noexcept { return policy_; }
  rt::awaitable<std::expected<std::vector<IpAddress>, PolicyError>> resolve(std::string name) const;

 private:
  DestinationPolicy policy_;
  HostLookup lookup_;
};

struct HttpClientOptions {
  DestinationPolicy policy;
  RedirectPolicy redirect = RedirectPolicy::None;
  std::chrono::milliseconds connect_timeout{10'000};
  std::chrono::milliseconds total_timeout{30'000};
  // PEM roots trusted beside the system bundle (a test authority); none by default.
  std::optional<std::filesystem::path> ca_file;
  // Stands in for the system resolver (tests feed it mixed answers).
  HostLookup lookup = system_lookup;
};

struct GetOptions {
  std::vector<std::pair<std::string, std::string>> headers;
  std::uint64_t body_cap = 0;
  // Statuses whose body is not wanted: the transfer stops once their headers are in.
  std::function<bool(std::uint16_t)> skip_body;
};

class HttpClient {
 public:
  DestinationPolicy policy() const noexcept { return resolver_.policy(); }
  // One GET of `url`; never follows a redirect or retries.
  rt::awaitable<std::expected<HttpResponse, HttpError>> get(std::string url, GetOptions options) const;
  // One POST of `body` (the caller names its content type among the headers); same rules.
  rt::awaitable<std::expected<HttpResponse, HttpError>> post(std::string url, std::string body, GetOptions options) const;

  struct Private;
  HttpClient(Private, HttpClientOptions options, std::string ca_blob);

 private:
  rt::awaitable<std::expected<HttpResponse, HttpError>> send(std::string url, std::optional<std::string> body,
                                                             GetOptions options) const;
  HttpClientOptions options_;
  GuardedResolver resolver_;
  std::string ca_blob_;  // system roots plus ca_file, when a ca_file is given
};

namespace http_policy {
// The one client configuration of the payment code: "http tls config: ..." or
// "http client build: ..." on failure.
std::expected<std::shared_ptr<const HttpClient>, std::string> client(HttpClientOptions options);
inline std::expected<std::shared_ptr<const HttpClient>, std::string> client(DestinationPolicy policy,
                                                                           RedirectPolicy redirect) {
  HttpClientOptions o;
  o.policy = policy;
  o.redirect = redirect;
  return client(std::move(o));
}
}  // namespace http_policy

}  // namespace vyx::payments
