/*
 * Sends one HTTP request at a time per call through curl and lets it reach only addresses the
 * destination policy admits. The send coroutine parses the URL, resolves a host name through the
 * guarded resolver and pins the admitted addresses for curl, then runs the blocking transfer as a
 * job. The curl callbacks fill a per-transfer state with status, headers and capped body, and
 * judge each address again before a socket is opened. Failures before the headers are complete
 * become an HttpError; later ones travel inside the response, where read_bounded turns them into a
 * ReadError.
 */
#include "payments/http_policy.h"

#include <curl/curl.h>
#include <netdb.h>
#include <sys/socket.h>

#include <atomic>
#include <mutex>

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>
#include <fmt/format.h>

#include "core/file_io.h"
#include "core/rt/runtime.h"
#include "core/rt/thread_role.h"

namespace vyx::payments {

namespace {

using boost::asio::ip::address_v4;
using boost::asio::ip::address_v6;

bool in_v4(const address_v4& a, std::uint32_t net, unsigned bits) {
  const std::uint32_t mask = bits == 0 ? 0 : ~std::uint32_t{0} << (32 - bits);
  return (a.to_uint() & mask) == net;
}

constexpr std::uint32_t v4(unsigned a, unsigned b, unsigned c, unsigned d) {
  return (a << 24) | (b << 16) | (c << 8) | d;
}

// The first `bits` bits of the address equal those of `prefix` (given as 16 bytes).
bool in_v6(const address_v6& a, const address_v6::bytes_type& prefix, unsigned bits) {
  const auto b = a.to_bytes();
  // Whole bytes are compared until fewer than 8 bits remain, then a partial one. For fe80 with 10
  // bits, byte 0 must be 0xFE and byte 1 is masked with 0xC0, so fe80 to febf match. The prefix is
  // masked too, so its stray low bits do no harm.
  for (unsigned i = 0; i < 16 && bits > 0; ++i, bits = bits >= 8 ? bits - 8 : 0) {
    const unsigned take = bits >= 8 ? 8 : bits;
    const auto mask = static_cast<std::uint8_t>(0xFF << (8 - take));
    if ((b[i] & mask) != (prefix[i] & mask)) return false;
  }
  return true;
}

// Groups are given from the left and the rest stay zero: {0x2001, 2} gives the bytes 20 01 00 02
// followed by twelve zeros. At most eight groups fit, and nothing checks this.
address_v6::bytes_type v6(std::initializer_list<std::uint16_t> groups) {
  address_v6::bytes_type out{};
  std::size_t i = 0;
  for (std::uint16_t g : groups) {
    out[i++] = static_cast<std::uint8_t>(g >> 8);
    out[i++] = static_cast<std::uint8_t>(g);
  }
  return out;
}

bool is_public_v4(const address_v4& a) {
  return !(in_v4(a, v4(0, 0, 0, 0), 8) || in_v4(a, v4(10, 0, 0, 0), 8) || in_v4(a, v4(100, 64, 0, 0), 10) ||
           in_v4(a, v4(127, 0, 0, 0), 8) || in_v4(a, v4(169, 254, 0, 0), 16) || in_v4(a, v4(172, 16, 0, 0), 12) ||
           in_v4(a, v4(192, 0, 0, 0), 16) || in_v4(a, v4(192, 88, 99, 0), 24) || in_v4(a, v4(192, 168, 0, 0), 16) ||
           in_v4(a, v4(198, 18, 0, 0), 15) || in_v4(a, v4(198, 51, 100, 0), 24) ||
           in_v4(a, v4(203, 0, 113, 0), 24) || a.to_uint() >= v4(224, 0, 0, 0));
}

bool is_public_v6(const address_v6& a) {
  // The first three bits must be 001, that is 2000 to 3fff in the first group. Loopback, fc00::/7,
  // fe80::/10 and multicast already fail here, so the list below names only exceptions inside that
  // range.
  if (!in_v6(a, v6({0x2000}), 3)) return false;
  // 2001:d00::/24 spans 2001:d00 to 2001:dff and so includes the 2001:db8 documentation block.
  // 2002::/16 is 6to4, whose addresses carry an IPv4 address inside them.
  return !(in_v6(a, v6({0x2001, 0}), 32) || in_v6(a, v6({0x2001, 2}), 32) || in_v6(a, v6({0x2001, 0x0d00}), 24) ||
           in_v6(a, v6({0x2002}), 16) || in_v6(a, v6({0x3ff0}), 12));
}

bool is_loopback_v4(const address_v4& a) { return in_v4(a, v4(127, 0, 0, 0), 8); }
bool is_v6_loopback(const address_v6& a) { return a == address_v6::loopback(); }

// Brackets stripped, then the whole text as an IPv4 or IPv6 address.
std::optional<IpAddress> parse_ip_host(std::string_view host) {
  while (host.starts_with('[')) host.remove_prefix(1);
  while (host.ends_with(']')) host.remove_suffix(1);
  boost::system::error_code ec;
  auto a = boost::asio::ip::make_address(std::string(host), ec);
  if (ec) return std::nullopt;
  return a;
}

// Touches only A to Z, so the result does not depend on the process locale and bytes above 127
// pass unchanged.
std::string lower_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string quoted_list(const std::vector<IpAddress>& list) {
  std::string out = "[";
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (i) out += ", ";
    out += '"' + list[i].to_string() + '"';
  }
  return out + "]";
}

// Runs `fn` on the current runtime's blocking pool when called from a worker, else here: a
// thread that may block (outside a runtime, a pool thread, one that drives its own task) does
// the transfer itself, with no hand-off to another thread and back.
// `on_failure` makes the result of a job that did not finish.
template <class F, class G>
rt::awaitable<std::invoke_result_t<F&>> run_on_blocking_pool(F fn, G on_failure) {
  auto runtime = rt::Runtime::current();
  // Blocking on a worker would hold up the other tasks scheduled there, so only that case pays for
  // a hand-off.
  if (!runtime || !rt::on_worker_thread()) co_return fn();
  // The job may outlive the awaiting coroutine, so `fn` should own what it uses or share its
  // ownership.
  auto job = runtime->spawn_blocking(std::move(fn));
  auto r = co_await job.result();
  if (!r) co_return on_failure();
  co_return std::move(*r);
}

}  // namespace

std::string_view DestinationPolicy::description() const noexcept {
  switch (kind_) {
    case Kind::PublicOnly: return "public only";
    case Kind::PublicOrLoopback: return "public or loopback";
    case Kind::AllowPrivate: return "public, loopback, or private";
    case Kind::Unrestricted: return "unrestricted";
  }
  // Reached only when kind_ holds a value outside the enum; the text is then the strictest one,
  // and admits() answers false for the same value.
  return "public only";
}

bool DestinationPolicy::admits(const IpAddress& address) const noexcept {
  IpAddress a = address;
  if (a.is_v6() && a.to_v6().is_v4_mapped()) a = boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, a.to_v6());
  const bool pub = http_policy::is_public(a);
  switch (kind_) {
    case Kind::PublicOnly: return pub;
    case Kind::PublicOrLoopback:
      return pub || (a.is_v4() ? is_loopback_v4(a.to_v4()) : is_v6_loopback(a.to_v6()));
    case Kind::AllowPrivate:
      if (pub) return true;
      if (a.is_v4()) {
        const auto x = a.to_v4();
        return is_loopback_v4(x) || in_v4(x, v4(10, 0, 0, 0), 8) || in_v4(x, v4(172, 16, 0, 0), 12) ||
               in_v4(x, v4(192, 168, 0, 0), 16);
      } else {
        const auto x = a.to_v6();
        return is_v6_loopback(x) || in_v6(x, v6({0xfc00}), 7) || in_v6(x, v6({0xfe80}), 10);
      }
    case Kind::Unrestricted: return true;
  }
  return false;
}

std::string ReadError::message() const {
  if (kind == Kind::TooLarge) return fmt::format("response body exceeded the {}-byte cap", cap);
  return text;
}

// The pointer refers into `headers`, so it is valid only while the response lives and its list is
// unchanged. It is null when the name is absent.
const std::string* HttpResponse::header(std::string_view name) const {
  const std::string want = lower_ascii(name);
  for (const auto& [k, v] : headers) {
    if (lower_ascii(k) == want) return &v;
  }
  return nullptr;
}

namespace http_policy {

bool is_public(const IpAddress& address) noexcept {
  return address.is_v4() ? is_public_v4(address.to_v4()) : is_public_v6(address.to_v6());
}

std::expected<void, PolicyError> require_secure_endpoint(std::string_view endpoint) {
  auto url = boost::urls::parse_uri(endpoint);
  if (!url) return std::unexpected(PolicyError{fmt::format("endpoint `{}`: {}", endpoint, url.error().message())});
  const std::string scheme = lower_ascii(url->scheme());
  if (scheme == "https") return {};
  if (scheme == "http") {
    if (auto ip = parse_ip_host(url->encoded_host())) {
      if (ip->is_v4() && is_loopback_v4(ip->to_v4())) return {};
      if (ip->is_v6()) {
        const auto x = ip->to_v6();
        if (is_v6_loopback(x)) return {};
        if (x.is_v4_mapped() &&
            is_loopback_v4(boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, x))) {
          return {};
        }
      }
    }
    return std::unexpected(PolicyError{fmt::format(
        "endpoint `{}` is plaintext http to a non-loopback host \u2014 refusing to send credentials in cleartext; use "
        "https",
        endpoint)});
  }
  return std::unexpected(
      PolicyError{fmt::format("endpoint `{}` uses unsupported scheme `{}` (want https)", endpoint, scheme)});
}

std::expected<void, PolicyError> check_url_destination(const boost::urls::url_view& url, DestinationPolicy policy) {
  // A URL without a host passes, since there is no address to judge; HttpClient::send rejects such
  // a URL on its own.
  if (!url.has_authority() || url.encoded_host().empty()) return {};
  auto ip = parse_ip_host(url.encoded_host());
  if (!ip || policy.admits(*ip)) return {};
  return std::unexpected(PolicyError{
      fmt::format("destination policy ({}) refuses the address `{}`", policy.description(), ip->to_string())});
}

std::expected<Bytes, ReadError> read_bounded(HttpResponse&& response, std::uint64_t cap) {
  // The cap given here may be lower than the one the transfer ran with, so the announced length is
  // tested again. It comes before the other outcomes: a skipped body announced as too long is
  // reported as TooLarge.
  if (response.declared_length && *response.declared_length > cap) {
    return std::unexpected(ReadError{ReadError::Kind::TooLarge, {}, cap});
  }
  // Has to precede the size test, because after an error `body` may hold just the part that
  // arrived and must not be returned as whole. A TooLarge error is restated with the caller's cap
  // so that the message names the limit asked for here.
  if (response.body_error) {
    ReadError e = std::move(*response.body_error);
    if (e.kind == ReadError::Kind::TooLarge) e.cap = cap;
    return std::unexpected(std::move(e));
  }
  if (response.body_skipped) return std::unexpected(ReadError{ReadError::Kind::Transport, "the body was not read", cap});
  if (response.body.size() > cap) return std::unexpected(ReadError{ReadError::Kind::TooLarge, {}, cap});
  return std::move(response.body);
}

}  // namespace http_policy

std::expected<std::vector<IpAddress>, std::string> system_lookup(const std::string& name) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Fixing the socket type keeps getaddrinfo from listing the same address once per socket type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  const int rc = ::getaddrinfo(name.c_str(), "0", &hints, &res);
  // On failure no list was allocated, so returning without freeaddrinfo leaks nothing.
  if (rc != 0) return std::unexpected(std::string(::gai_strerror(rc)));
  std::vector<IpAddress> out;
  for (addrinfo* p = res; p; p = p->ai_next) {
    if (p->ai_family == AF_INET) {
      const auto* s = reinterpret_cast<const sockaddr_in*>(p->ai_addr);
      out.emplace_back(address_v4(ntohl(s->sin_addr.s_addr)));
    } else if (p->ai_family == AF_INET6) {
      const auto* s = reinterpret_cast<const sockaddr_in6*>(p->ai_addr);
      address_v6::bytes_type b;
      std::memcpy(b.data(), &s->sin6_addr, 16);
      // The scope id is kept because a link-local IPv6 address is only meaningful together with
      // its interface.
      out.emplace_back(address_v6(b, s->sin6_scope_id));
    }
  }
  ::freeaddrinfo(res);
  return out;
}

rt::awaitable<std::expected<std::vector<IpAddress>, PolicyError>> GuardedResolver::resolve(std::string name) const {
  using Lookup = std::expected<std::vector<IpAddress>, std::string>;
  // The job holds its own copies of the lookup and the name, so it does not depend on the resolver
  // or the coroutine frame; `name` is still needed below for the messages.
  auto job = [lookup = lookup_, name]() -> Lookup { return lookup(name); };
  auto unfinished = []() -> Lookup { return std::unexpected(std::string("the lookup task did not finish")); };
  Lookup found = co_await run_on_blocking_pool(std::move(job), unfinished);
  if (!found) co_return std::unexpected(PolicyError{fmt::format("resolving `{}`: {}", name, found.error())});
  std::vector<IpAddress> kept;
  for (const IpAddress& a : *found) {
    if (policy_.admits(a)) kept.push_back(a);
  }
  // A lookup that succeeds with no addresses ends here too, and the message then shows `[]`.
  if (kept.empty()) {
    co_return std::unexpected(PolicyError{fmt::format("destination policy ({}) refuses every address `{}` resolves to: {}",
                                                      policy_.description(), name, quoted_list(*found))});
  }
  co_return kept;
}

// ---- the client -------------------------------------------------------------------------------

struct HttpClient::Private {};

// resolver_ is built from options_, not from the moved-from parameter, which relies on options_
// being declared before resolver_ in the class. Private is only declared in the header, so other
// code has to go through http_policy::client.
HttpClient::HttpClient(Private, HttpClientOptions options, std::string ca_blob)
    : options_(std::move(options)), resolver_(options_.policy, options_.lookup), ca_blob_(std::move(ca_blob)) {}

namespace {

void global_init() {
  static std::once_flag once;
  // Clients and transfers may start on several threads at once, and curl's global set-up has to
  // run a single time before any handle is used.
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct EasyDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
using Easy = std::unique_ptr<CURL, EasyDeleter>;
struct SlistDeleter {
  void operator()(curl_slist* s) const { curl_slist_free_all(s); }
};
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;

// A certificate bundle: a regular file, opened without blocking (a named pipe at the path fails
// at once instead of hanging the client's construction) and read within the reader's limit;
// else what is wrong with it.
std::expected<std::string, std::string> read_file(const std::filesystem::path& p) {
  auto bytes = core::read_file(p);
  if (!bytes) return std::unexpected(core::message(bytes.error()));
  return std::string(as_text(*bytes));
}

// One transfer's state, read and written by curl's callbacks on the blocking thread.
struct Transfer {
  // Borrowed from the Easy that owns it in send; on_header needs it to ask for the status and
  // length.
  CURL* easy = nullptr;
  DestinationPolicy policy;
  std::uint64_t cap = 0;
  std::function<bool(std::uint16_t)> skip_body;
  std::shared_ptr<std::atomic<bool>> cancelled;
  HttpResponse response;
  // Decides the shape of the result: while false, a failure is an HttpError; once true, the caller
  // gets a response, if need be with a body_error.
  bool headers_done = false;
  bool stopped = false;  // the transfer was ended here on purpose (body skipped or over the cap)
  // Text of the latest refusal by on_open_socket. curl itself reports just a failed connection, so
  // the reason has to be carried here.
  std::optional<std::string> refused_socket;
};

std::size_t on_header(char* data, std::size_t size, std::size_t n, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const std::size_t len = size * n;
  std::string_view line(data, len);
  // A status line opens a new header block, for example the final response after an interim one,
  // so whatever the earlier block left is discarded.
  if (line.starts_with("HTTP/")) {
    t.response.headers.clear();
    t.headers_done = false;
    return len;
  }
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  // The empty line closes the block. Status and length are known from here on, so this is the
  // earliest point at which the body can be declined.
  if (line.empty()) {
    long code = 0;
    curl_easy_getinfo(t.easy, CURLINFO_RESPONSE_CODE, &code);
    if (code >= 100 && code < 200) return len;  // an interim response; the real one follows
    t.response.status = static_cast<std::uint16_t>(code);
    t.headers_done = true;
    curl_off_t length = -1;
    curl_easy_getinfo(t.easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    // curl gives -1 when no length was announced; declared_length then stays empty and on_body
    // alone enforces the cap.
    if (length >= 0) t.response.declared_length = static_cast<std::uint64_t>(length);
    if (t.skip_body && t.skip_body(t.response.status)) {
      t.response.body_skipped = true;
      t.stopped = true;
      // Returning a count other than `len` makes curl abort the transfer with an error. `stopped`
      // lets send tell this deliberate end from a real failure.
      return 0;
    }
    if (t.response.declared_length && *t.response.declared_length > t.cap) {
      t.response.body_error = ReadError{ReadError::Kind::TooLarge, {}, t.cap};
      t.stopped = true;
      return 0;
    }
    return len;
  }
  const auto colon = line.find(':');
  if (colon == std::string_view::npos) return len;
  std::string_view value = line.substr(colon + 1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  t.response.headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
  return len;
}

std::size_t on_body(char* data, std::size_t size, std::size_t n, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const std::size_t len = size * n;
  // Checked before the chunk is stored, so `body` never grows beyond the cap. With a cap of 10 and
  // 8 bytes held, a chunk of 2 is accepted and one of 3 ends the transfer with none of it
  // appended.
  if (t.response.body.size() + len > t.cap) {
    t.response.body_error = ReadError{ReadError::Kind::TooLarge, {}, t.cap};
    t.stopped = true;
    return 0;
  }
  t.response.body.insert(t.response.body.end(), data, data + len);
  return len;
}

int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto& t = *static_cast<Transfer*>(user);
  // A non-zero return makes curl abort. The flag is set from another thread by CancelOnDrop, hence
  // the atomic.
  return t.cancelled->load() ? 1 : 0;
}

// The last word on every connection: the address must be one the policy admits.
curl_socket_t on_open_socket(void* user, curlsocktype, curl_sockaddr* a) {
  auto& t = *static_cast<Transfer*>(user);
  std::optional<IpAddress> addr;
  if (a->family == AF_INET) {
    const auto* s = reinterpret_cast<const sockaddr_in*>(&a->addr);
    addr = address_v4(ntohl(s->sin_addr.s_addr));
  } else if (a->family == AF_INET6) {
    const auto* s = reinterpret_cast<const sockaddr_in6*>(&a->addr);
    address_v6::bytes_type b;
    std::memcpy(b.data(), &s->sin6_addr, 16);
    addr = address_v6(b);
  }
  // An address family other than IPv4 or IPv6 cannot be judged and is refused, even under
  // Unrestricted.
  if (!addr || !t.policy.admits(*addr)) {
    t.refused_socket = fmt::format("destination policy ({}) refuses the address `{}`", t.policy.description(),
                                   addr ? addr->to_string() : std::string("?"));
    // Fails this connection attempt only; curl may go on to another address, and if that one
    // answers, the recorded refusal is not used.
    return CURL_SOCKET_BAD;
  }
  return ::socket(a->family, a->socktype, a->protocol);
}

// The choice matters to callers because HttpError::retryable() is true for Timeout and Connect and
// looks at nothing else; whether the request had already gone out is reported separately in
// request_sent.
HttpError::Kind error_kind(CURLcode rc) {
  switch (rc) {
    case CURLE_OPERATION_TIMEDOUT: return HttpError::Kind::Timeout;
    case CURLE_COULDNT_CONNECT:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING: return HttpError::Kind::Connect;
    default: return HttpError::Kind::Other;
  }
}

std::string curl_text(CURLcode rc, const char* errbuf) {
  if (errbuf[0] == '\0') return curl_easy_strerror(rc);
  return fmt::format("{}: {}", curl_easy_strerror(rc), errbuf);
}

// What the coroutine works out before the hand-off, carried by value into the blocking job.
struct Planned {
  std::string url;
  std::optional<std::string> resolve_entry;  // "host:port:addr,addr"
};

}  // namespace

rt::awaitable<std::expected<HttpResponse, HttpError>> HttpClient::get(std::string url, GetOptions options) const {
  // An absent body is what makes send issue a GET.
  co_return co_await send(std::move(url), std::nullopt, std::move(options));
}

rt::awaitable<std::expected<HttpResponse, HttpError>> HttpClient::post(std::string url, std::string body,
                                                                       GetOptions options) const {
  // The optional is always filled here, so an empty string still produces a POST, with a length of
  // zero.
  co_return co_await send(std::move(url), std::move(body), std::move(options));
}

rt::awaitable<std::expected<HttpResponse, HttpError>> HttpClient::send(std::string url, std::optional<std::string> body,
                                                                       GetOptions options) const {
  using Result = std::expected<HttpResponse, HttpError>;
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) co_return std::unexpected(HttpError{HttpError::Kind::Other, fmt::format("invalid URL `{}`: {}", url, parsed.error().message())});
  const std::string scheme = lower_ascii(parsed->scheme());
  if (scheme != "http" && scheme != "https") {
    co_return std::unexpected(HttpError{HttpError::Kind::Other, fmt::format("unsupported URL scheme `{}`", scheme)});
  }
  if (!parsed->has_authority() || parsed->encoded_host().empty()) {
    co_return std::unexpected(HttpError{HttpError::Kind::Other, fmt::format("URL `{}` has no host", url)});
  }

  Planned plan{url, std::nullopt};
  // A literal address skips the resolver and gets no entry; the policy then judges it in
  // on_open_socket, whose refusal also comes back as a Policy error.
  if (auto ip = parse_ip_host(parsed->encoded_host()); !ip) {
    // A name: resolved here, and the transfer is told the admitted addresses.
    const std::string host = lower_ascii(parsed->encoded_host());
    auto addrs = co_await resolver_.resolve(host);
    if (!addrs) co_return std::unexpected(HttpError{HttpError::Kind::Policy, std::move(addrs.error().message)});
    // curl matches an entry by host and port together, so the scheme's default has to be written
    // out when the URL names no port.
    const std::string port = parsed->has_port() ? std::string(parsed->port()) : (scheme == "https" ? "443" : "80");
    std::string entry = fmt::format("{}:{}:", host, port);
    for (std::size_t i = 0; i < addrs->size(); ++i) {
      if (i) entry += ',';
      const IpAddress& a = (*addrs)[i];
      entry += a.is_v6() ? "[" + a.to_string() + "]" : a.to_string();
    }
    plan.resolve_entry = std::move(entry);
  }

  // Shared between the coroutine and the job, since the job can still be polling the flag after
  // the coroutine frame is gone.
  auto cancelled = std::make_shared<std::atomic<bool>>(false);
  // Dropping the request while it is in flight stops the transfer at its next progress call.
  struct CancelOnDrop {
    std::shared_ptr<std::atomic<bool>> flag;
    bool done = false;
    ~CancelOnDrop() {
      if (!done) flag->store(true);
    }
  } guard{cancelled};

  auto perform = [this, plan = std::move(plan), options = std::move(options), body = std::move(body), cancelled]() -> Result {
    global_init();
    Easy easy(curl_easy_init());
    if (!easy) return std::unexpected(HttpError{HttpError::Kind::Other, "http client build: curl_easy_init failed"});
    CURL* h = easy.get();
    Transfer t;
    t.easy = h;
    t.policy = options_.policy;
    // GetOptions defaults this to 0, which accepts only an empty body, so a caller that wants
    // content must set a cap.
    t.cap = options.body_cap;
    t.skip_body = options.skip_body;
    t.cancelled = cancelled;
    char errbuf[CURL_ERROR_SIZE] = {};

    Slist resolve;
    if (plan.resolve_entry) resolve.reset(curl_slist_append(nullptr, plan.resolve_entry->c_str()));
    curl_slist* header_list = nullptr;
    for (const auto& [k, v] : options.headers) {
      const std::string line = k + ": " + v;
      // curl_slist_append returns null on failure and leaves the old list intact, so the head is
      // replaced only on success; otherwise the nodes built so far would be lost.
      if (curl_slist* head = curl_slist_append(header_list, line.c_str())) header_list = head;
    }
    // No "Expect: 100-continue" round trip before a larger body.
    if (body) {
      if (curl_slist* head = curl_slist_append(header_list, "Expect:")) header_list = head;
    }
    // Ownership is taken once the head is final. curl does not copy the list, so it has to live
    // until curl_easy_perform returns.
    Slist headers(header_list);

    curl_easy_setopt(h, CURLOPT_URL, plan.url.c_str());
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    // Keeps curl from using signals for its time-outs, which is not workable when transfers run on
    // several threads.
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
    // A 3xx answer is handed back like any other response, with its Location among the headers.
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options_.connect_timeout.count()));
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(options_.total_timeout.count()));
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    // With no blob, curl keeps its default trust store. The bytes are not copied, so ca_blob_ must
    // stay alive and unchanged for the whole transfer.
    if (!ca_blob_.empty()) {
      curl_blob blob{const_cast<char*>(ca_blob_.data()), ca_blob_.size(), CURL_BLOB_NOCOPY};
      curl_easy_setopt(h, CURLOPT_CAINFO_BLOB, &blob);
    }
    // Through a proxy the socket's peer would be the proxy, and on_open_socket would judge that
    // address instead of the destination's. Unrestricted has nothing to enforce and leaves curl's
    // proxy handling as it is.
    if (options_.policy.kind() != DestinationPolicy::Kind::Unrestricted) {
      curl_easy_setopt(h, CURLOPT_PROXY, "");
      curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
    }
    if (resolve) curl_easy_setopt(h, CURLOPT_RESOLVE, resolve.get());
    // A name without an entry above is never looked up by the transfer: it has nothing to ask.
    curl_easy_setopt(h, CURLOPT_DNS_CACHE_TIMEOUT, 0L);
    if (headers) curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
    if (body) {
      // The explicit size lets the body contain zero bytes. curl reads the data in place, which
      // works because the job's own capture holds it until the transfer ends.
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, body->data());
    }
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
    // Progress reporting is off by default, and on_progress, and with it cancellation, would not
    // be called.
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, on_progress);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, &t);
    curl_easy_setopt(h, CURLOPT_OPENSOCKETFUNCTION, on_open_socket);
    curl_easy_setopt(h, CURLOPT_OPENSOCKETDATA, &t);

    const CURLcode rc = curl_easy_perform(h);
    if (!t.headers_done) {
      // Tested before the curl code, which would show a policy refusal as a mere connection
      // failure and so as retryable.
      if (t.refused_socket) return std::unexpected(HttpError{HttpError::Kind::Policy, std::move(*t.refused_socket)});
      // Whatever ends a response before its headers are in, the peer may already have acted on
      // the request.
      long request_bytes = 0;
      curl_easy_getinfo(h, CURLINFO_REQUEST_SIZE, &request_bytes);
      const bool sent = request_bytes > 0;
      if (rc == CURLE_OK) return std::unexpected(HttpError{HttpError::Kind::Other, "the response ended before its headers", sent});
      // What the transfer reports for a header line over its 100 KiB limit.
      if (rc == CURLE_OUT_OF_MEMORY && errbuf[0] == '\0') {
        return std::unexpected(HttpError{HttpError::Kind::Other, "the response headers are too large (over 100 KiB)", sent});
      }
      return std::unexpected(HttpError{error_kind(rc), curl_text(rc, errbuf), sent});
    }
    // Status and headers are already valid, so the call still succeeds and the failure is stored
    // for read_bounded. If the total time-out of 30 s runs out mid-body, the caller gets the
    // response with a Transport error whose timed_out is true. A deliberate stop is left out
    // because the callback has already recorded its cause.
    if (rc != CURLE_OK && !t.stopped) {
      t.response.body_error = ReadError{ReadError::Kind::Transport, curl_text(rc, errbuf), t.cap,
                                        error_kind(rc) == HttpError::Kind::Timeout};
    }
    char* effective = nullptr;
    curl_easy_getinfo(h, CURLINFO_EFFECTIVE_URL, &effective);
    // The string belongs to the curl handle, so it is copied before `easy` cleans up.
    t.response.final_url = effective ? effective : plan.url;
    return std::move(t.response);
  };
  auto unfinished = []() -> Result {
    return std::unexpected(HttpError{HttpError::Kind::Other, "the transfer task did not finish"});
  };
  Result r = co_await run_on_blocking_pool(std::move(perform), unfinished);
  // Reached only when the job has ended; if the coroutine is destroyed while waiting above, `done`
  // is still false and the guard raises the flag.
  guard.done = true;
  co_return r;
}

namespace http_policy {

std::expected<std::shared_ptr<const HttpClient>, std::string> client(HttpClientOptions options) {
  global_init();
  std::string blob;
  // Without a ca_file the blob stays empty and curl's defaults apply. A blob replaces those
  // defaults, so the system roots have to be put into it along with the extra ones.
  if (options.ca_file) {
    auto extra = read_file(*options.ca_file);
    if (!extra) {
      return std::unexpected(
          fmt::format("http tls config: cannot read ca_file `{}`: {}", options.ca_file->string(), extra.error()));
    }
    Easy probe(curl_easy_init());
    if (!probe) return std::unexpected(std::string("http client build: curl_easy_init failed"));
    char* system_bundle = nullptr;
    curl_easy_getinfo(probe.get(), CURLINFO_CAINFO, &system_bundle);
    if (system_bundle) {
      // A system bundle that cannot be read is passed over and leaves ca_file as the sole source
      // of roots, whereas an unreadable ca_file fails the construction. The added newline keeps
      // the last line of one PEM text from running into the first line of the next.
      if (auto roots = read_file(system_bundle)) blob = std::move(*roots) + "\n";
    }
    blob += *extra;
  }
  return std::make_shared<const HttpClient>(HttpClient::Private{}, std::move(options), std::move(blob));
}

}  // namespace http_policy

}  // namespace vyx::payments
