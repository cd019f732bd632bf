// The facilitator service over HTTP: POST /verify and /settle with both documents verbatim in a
// fixed frame, GET /supported, every failure classified into a FacilitatorError.
#include <boost/url/parse.hpp>

#include <fmt/format.h>

#include "core/json_reader.h"
#include "core/json_record.h"
#include "core/utf8.h"
#include "payments/facilitator.h"
#include "payments/internal/read.h"

namespace vyx::payments {

namespace cj = core::json;

namespace {

// The phrase is derived from the number, not taken from the response, and serves error messages
// only. A code outside the table, such as 299, gets the default text.
std::string_view reason_phrase(std::uint16_t status) noexcept {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 413: return "Payload Too Large";
    case 415: return "Unsupported Media Type";
    case 418: return "I'm a teapot";
    case 422: return "Unprocessable Entity";
    case 425: return "Too Early";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 507: return "Insufficient Storage";
    case 511: return "Network Authentication Required";
    default: return "<unknown status code>";
  }
}

// `bytes` with every ill-formed sequence as U+FFFD.
std::string lossy_utf8(std::string_view bytes) {
  std::string out;
  while (!bytes.empty()) {
    const core::Utf8Char c = core::first_utf8_char(bytes);
    if (c.valid) {
      out.append(bytes.substr(0, c.length));
    } else {
      out += "\xEF\xBF\xBD";
    }
    // A reported length of 0 still removes one byte, so the loop is sure to end.
    bytes.remove_prefix(c.length == 0 ? 1 : c.length);
  }
  return out;
}

// One JSON value's exact text, without the whitespace around it.
FacilitatorResult<std::string> document_text(const Bytes& bytes, std::string_view what) {
  // Ill-formed UTF-8 is swapped for an empty text, which is not a JSON document, so it takes the
  // same error path as any other parse failure and `what` says which document was at fault.
  std::string_view text = as_text(bytes);
  if (!core::is_valid_utf8(text)) text = {};
  auto doc = cj::Document::parse(text, internal::parse_options());
  if (!doc) return std::unexpected(FacilitatorError::protocol(fmt::format("{}: {}", what, doc.error().to_string())));
  // The source text is returned rather than a re-serialised value, so key order and number
  // spelling survive: 1.0 does not become 1. It is copied because the parsed document ends with
  // this function.
  return std::string(doc->root().raw());
}

// A value that would end its header line early, or start another, is never handed on.
bool header_value_allowed(std::string_view v) noexcept {
  // The length is given explicitly because the set contains a NUL, at which a plain literal would
  // stop.
  return v.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

}  // namespace

}  // namespace vyx::payments

namespace vyx::core::json {
// Has to stand ahead of SupportedResponse::parse, whose "kinds" list needs this reader; a
// specialisation declared after its first use is ill-formed.
template <>
struct FromJson<payments::SupportedKind> {
  static Result<payments::SupportedKind> read(Value v) {
    payments::SupportedKind k;
    auto done = RecordReader::for_struct(v, "SupportedKind")
                    .required("x402Version", k.x402_version)
                    .required("scheme", k.scheme)
                    .required("network", k.network)
                    .finish();
    if (!done) return std::unexpected(done.error());
    return k;
  }
};
}  // namespace vyx::core::json

namespace vyx::payments {

// Only "kinds" must be present, so a facilitator that omits "extensions" or "signers" is still
// understood.
std::expected<SupportedResponse, std::string> SupportedResponse::parse(std::string_view text) {
  auto r = cj::read_document(text, [](cj::Value v) -> cj::Result<SupportedResponse> {
    SupportedResponse s;
    auto done = cj::RecordReader::for_struct(v, "SupportedResponse")
                    .required("kinds", s.kinds)
                    .defaulted("extensions", s.extensions)
                    .defaulted("signers", s.signers)
                    .finish();
    if (!done) return std::unexpected(done.error());
    return s;
  });
  if (!r) return std::unexpected(r.error().to_string());
  return std::move(*r);
}

// Trailing slashes are dropped because the request paths begin with one: a base ending in x// is
// cut to x, and the verify call goes to x/verify. All checks run before the object exists, so an
// instance obtained here has a client and a non-null auth provider.
FacilitatorResult<std::shared_ptr<HttpFacilitator>> HttpFacilitator::create(std::string url,
                                                                          std::shared_ptr<const AuthProvider> auth,
                                                                          HttpClientOptions client_options) {
  while (!url.empty() && url.back() == '/') url.pop_back();
  if (auto s = http_policy::require_secure_endpoint(url); !s) {
    return std::unexpected(FacilitatorError::protocol("facilitator " + s.error().message));
  }
  if (auto parsed = boost::urls::parse_uri(url)) {
    // Private addresses are admitted, so a facilitator may run inside the host's own network; what
    // this policy still refuses fails here instead of at the first payment.
    if (auto d = http_policy::check_url_destination(*parsed, DestinationPolicy::allow_private()); !d) {
      return std::unexpected(FacilitatorError::protocol("facilitator endpoint: " + d.error().message));
    }
  }
  // Overrides any policy in the caller's options, so requests are held to the same rule as the
  // check above.
  client_options.policy = DestinationPolicy::allow_private();
  auto client = http_policy::client(std::move(client_options));
  if (!client) return std::unexpected(FacilitatorError::protocol(std::move(client.error())));
  // exchange calls the provider without a null test, so a missing one is replaced here.
  if (!auth) auth = std::make_shared<NoAuth>();
  return std::make_shared<HttpFacilitator>(std::move(url), std::move(*client), std::move(auth));
}

// Each document is parsed before it is spliced in, so it is known to be one complete JSON value
// and cannot close the frame early. With {"a":1} and {"b":2} the result is
// {"x402Version":2,"paymentPayload":{"a":1},"paymentRequirements":{"b":2}}.
FacilitatorResult<std::string> HttpFacilitator::request_body(const Bytes& payload, const Bytes& requirements) {
  auto p = document_text(payload, "payload carry");
  if (!p) return std::unexpected(std::move(p.error()));
  auto r = document_text(requirements, "requirements carry");
  if (!r) return std::unexpected(std::move(r.error()));
  std::string body;
  // The fixed frame takes 58 bytes, so 64 lets the body be built without growing again.
  body.reserve(p->size() + r->size() + 64);
  body += R"({"x402Version":2,"paymentPayload":)";
  body += *p;
  body += R"(,"paymentRequirements":)";
  body += *r;
  body += '}';
  return body;
}

// Sets only the kind and the text. Whether the operation may have taken effect depends on how far
// the exchange got, so exchange fills in outcome_unknown itself.
FacilitatorError HttpFacilitator::map_send_error(const HttpError& error) {
  switch (error.kind) {
    case HttpError::Kind::Policy: return FacilitatorError::protocol("endpoint refused by policy: " + error.text);
    case HttpError::Kind::Timeout: return FacilitatorError::timeout(error.text);
    case HttpError::Kind::Connect: return FacilitatorError::unavailable(error.text);
    case HttpError::Kind::Other: break;
  }
  return FacilitatorError::protocol(error.text);
}

// A 5xx becomes Unavailable and every other status Rejected, redirects included. For instance, 503
// with the body "busy" on /settle reads "/settle -> 503 Service Unavailable: busy".
FacilitatorError HttpFacilitator::http_status_error(std::string_view path, std::uint16_t status, ByteView body,
                                                    const std::string* location) {
  // The smaller of the two lengths is taken because a subspan longer than the body would be
  // undefined behaviour.
  const std::string_view head = as_text(body.subspan(0, std::min(body.size(), kFacilitatorExcerpt)));
  std::string redirect;
  if (location && status >= 300 && status <= 399) {
    const std::string_view to = std::string_view(*location).substr(0, kFacilitatorExcerpt);
    redirect = fmt::format(" (a redirect to `{}`, which is not followed)", lossy_utf8(to));
  }
  std::string message =
      fmt::format("{} -> {} {}{}: {}", path, status, reason_phrase(status), redirect, lossy_utf8(head));
  if (status >= 500 && status <= 599) return FacilitatorError::unavailable(std::move(message));
  return FacilitatorError::rejected(std::move(message));
}

// A body selects POST and its absence GET. Path and body are taken by value so that they live in
// the coroutine frame while the exchange is suspended.
rt::awaitable<FacilitatorResult<Bytes>> HttpFacilitator::exchange(std::string path, std::optional<std::string> body) const {
  // Asked for on every exchange, before anything is sent; if the provider fails, its error is
  // passed on and no request goes out.
  auto extra = co_await auth_->headers();
  if (!extra) co_return std::unexpected(std::move(extra.error()));
  GetOptions options;
  options.body_cap = kFacilitatorBodyCap;
  if (body) options.headers.emplace_back("content-type", "application/json");
  for (auto& [name, value] : *extra) {
    // The value may be a credential: the message names the header only.
    if (!header_value_allowed(value) || !header_value_allowed(name)) {
      co_return std::unexpected(FacilitatorError::protocol(fmt::format("invalid header value for `{}`", lossy_utf8(name))));
    }
    options.headers.emplace_back(std::move(name), std::move(value));
  }
  std::string url = base_url_ + path;
  std::expected<HttpResponse, HttpError> sent;
  if (body) {
    sent = co_await client_->post(std::move(url), std::move(*body), std::move(options));
  } else {
    sent = co_await client_->get(std::move(url), std::move(options));
  }
  if (!sent) {
    FacilitatorError e = map_send_error(sent.error());
    // Once the request has left, a missing answer does not show whether the facilitator acted on
    // it; a failure to connect, with nothing sent, leaves no such doubt.
    e.outcome_unknown = sent.error().request_sent;
    co_return std::unexpected(std::move(e));
  }
  // From here on the facilitator has the request: only a refusal it could be read to give is a
  // known outcome.
  const std::uint16_t status = sent->status;
  // Taken as a copy, because the response is moved into read_bounded before the error text is
  // built.
  std::optional<std::string> location;
  if (const std::string* l = sent->header("location")) location = *l;
  auto read = http_policy::read_bounded(std::move(*sent), kFacilitatorBodyCap);
  if (!read) {
    // A break mid-body is a broken exchange; a body still arriving when the time-out runs out
    // is a time-out like any other.
    const HttpError::Kind transport = read.error().timed_out ? HttpError::Kind::Timeout : HttpError::Kind::Other;
    // An oversized body is a protocol error, since the answer did arrive. Other read failures go
    // through map_send_error, so a time-out gets the same kind whether it strikes before or during
    // the body.
    FacilitatorError e = read.error().kind == ReadError::Kind::TooLarge
                             ? FacilitatorError::protocol("facilitator " + read.error().message())
                             : map_send_error(HttpError{transport, read.error().text});
    // The request was delivered and its answer could not be read, so the operation may have been
    // carried out.
    e.outcome_unknown = true;
    co_return std::unexpected(std::move(e));
  }
  if (status < 200 || status > 299) {
    FacilitatorError e = http_status_error(path, status, *read, location ? &*location : nullptr);
    // A server that answers 502 may have settled before it failed, so that outcome is unknown; a
    // 400 is a readable refusal and counts as final.
    e.outcome_unknown = e.kind == FacilitatorError::Kind::Unavailable;
    co_return std::unexpected(std::move(e));
  }
  co_return std::move(*read);
}

// The frame is built before the first request, so a malformed document fails without anything
// being sent. The documents are held by reference and must outlive the await, as they do in verify
// and settle, which await the call directly.
rt::awaitable<FacilitatorResult<Bytes>> HttpFacilitator::post_payment_op(std::string_view path, const Bytes& payload,
                                                                         const Bytes& requirements) const {
  auto body = request_body(payload, requirements);
  if (!body) co_return std::unexpected(std::move(body.error()));
  co_return co_await exchange(std::string(path), std::move(*body));
}

rt::awaitable<FacilitatorResult<VerifyOutcome>> HttpFacilitator::verify(const PayloadCarry& payload,
                                                                        const RequirementsCarry& requirements) const {
  auto body = co_await post_payment_op("/verify", payload.bytes(), requirements.bytes());
  if (!body) co_return std::unexpected(std::move(body.error()));
  auto carry = VerifyOutcome::from_bytes(std::move(*body));
  if (!carry) {
    FacilitatorError e = FacilitatorError::protocol("/verify response: " + carry.error().message());
    // A 2xx answer that does not decode says nothing about the verdict, so it must not be taken
    // for a rejection.
    e.outcome_unknown = true;
    co_return std::unexpected(std::move(e));
  }
  co_return std::move(*carry);
}

// Success here means that the answer was decoded; what it says about the settlement is inside the
// returned SettleOutcome, which the caller has to read.
rt::awaitable<FacilitatorResult<SettleOutcome>> HttpFacilitator::settle(const PayloadCarry& payload,
                                                                        const RequirementsCarry& requirements) const {
  auto body = co_await post_payment_op("/settle", payload.bytes(), requirements.bytes());
  if (!body) co_return std::unexpected(std::move(body.error()));
  auto carry = SettleOutcome::from_bytes(std::move(*body));
  if (!carry) {
    FacilitatorError e = FacilitatorError::protocol("/settle response: " + carry.error().message());
    // The facilitator accepted the request but its answer is unreadable, so money may have moved;
    // a caller must not treat this as unpaid.
    e.outcome_unknown = true;
    co_return std::unexpected(std::move(e));
  }
  co_return std::move(*carry);
}

// Listing kinds moves no money, so a reply that fails to decode is a plain protocol error and is
// not marked as an unknown outcome here.
rt::awaitable<FacilitatorResult<SupportedResponse>> HttpFacilitator::supported() const {
  auto body = co_await exchange("/supported", std::nullopt);
  if (!body) co_return std::unexpected(std::move(body.error()));
  auto parsed = SupportedResponse::parse(as_text(*body));
  if (!parsed) co_return std::unexpected(FacilitatorError::protocol("/supported decode: " + parsed.error()));
  co_return std::move(*parsed);
}

rt::awaitable<FacilitatorResult<SupportedPairs>> HttpFacilitator::supported_pairs() const {
  auto s = co_await supported();
  if (!s) co_return std::unexpected(std::move(s.error()));
  std::vector<SettlementRoute> pairs;
  for (auto& k : s->kinds) {
    // Kinds of another protocol version are skipped without an error, so a facilitator serving
    // several versions remains usable. If none match, the result is an empty set and still a
    // success. The strings can be moved out because the response is local to this call.
    if (k.x402_version == kX402Version) pairs.emplace_back(std::move(k.scheme), std::move(k.network));
  }
  co_return SupportedPairs(std::move(pairs));
}

}  // namespace vyx::payments
