/*
 * Carries fetch_paid through one straight run of numbered steps, in which a failing step returns
 * its own FetchOutcome at once. The reservation made in step 6 divides the run: a return ahead of
 * it has nothing to undo, while a return behind it must either release the amount or leave it
 * counted. A single PaymentQuote links the two halves, since its id names the reservation and its
 * requirements feed both the payload and the mock-network test. Concurrent runs share the attempt
 * counter and the process token, which together keep the ids of fresh quotes apart.
 */
#include "payments/flow/http402.h"

#include <unistd.h>

#include <limits>
#include <mutex>

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>
#include <fmt/format.h>

#include "core/base64.h"
#include "core/clock.h"
#include "core/hex.h"
#include "crypto/blake3.h"

namespace vyx::payments {

std::atomic<std::uint64_t> ATTEMPT_SEQ{0};  // NOLINT(readability-identifier-naming)

namespace {

constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();

// The timeout is chosen by the server, so its product with nanoseconds may not fit. At
// 1,000,000,000 ns per second the largest value that fits is 18,446,744,073 seconds; anything
// above is clamped to the maximum.
std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) {
  std::uint64_t out = 0;
  return __builtin_mul_overflow(a, b, &out) ? kU64Max : out;
}
// Without the clamp, a timeout already at the maximum would wrap to now - 1, and the quote would
// be expired when made.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  std::uint64_t out = 0;
  return __builtin_add_overflow(a, b, &out) ? kU64Max : out;
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    // Touches ASCII letters alone and ignores the locale, so equal hosts compare equal on any
    // machine.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// The host as this flow names it: lower-case, IPv6 literals in brackets, no port.
std::string host_of(const boost::urls::url_view& u) { return ascii_lower(u.encoded_host()); }

// Printable ASCII and tab only.
bool visible_ascii(std::string_view v) {
  for (char c : v) {
    const auto b = static_cast<unsigned char>(c);
    if (b != '\t' && (b < 0x20 || b > 0x7E)) return false;
  }
  return true;
}

// A header with other bytes counts as absent, so an unreadable demand ends the fetch while an
// unreadable settlement is merely dropped.
const std::string* visible_header(const HttpResponse& r, std::string_view name) {
  const std::string* v = r.header(name);
  return v && visible_ascii(*v) ? v : nullptr;
}

// The offers as the refusal lists them: ["(exact, eip155:8453)", "(mock, mock:vyx)"].
std::string offer_list(const std::vector<PaymentRequirements>& accepts) {
  // Only quotes and backslashes are escaped, so a scheme of a"b is listed as "(a\"b, net)". No
  // offers give [].
  std::string out = "[";
  for (std::size_t i = 0; i < accepts.size(); ++i) {
    if (i) out += ", ";
    const std::string item = fmt::format("({}, {})", accepts[i].scheme, accepts[i].network);
    out += '"';
    for (char c : item) {
      if (c == '"' || c == '\\') out += '\\';
      out += c;
    }
    out += '"';
  }
  return out + "]";
}

// UTF-8 with each invalid sequence (its longest valid prefix, at least one byte) as U+FFFD.
std::string replaced_utf8(std::string_view s) {
  std::string out;
  std::size_t i = 0;
  while (i < s.size()) {
    const auto b = static_cast<unsigned char>(s[i]);
    // Stays 0 for bytes that cannot start a sequence (80 to C1, F5 to FF), and each of those
    // becomes one replacement of its own.
    std::size_t need = 0;
    unsigned char lo = 0x80, hi = 0xBF;
    if (b < 0x80) {
      out += static_cast<char>(b);
      ++i;
      continue;
    }
    // The lead byte sets how many bytes follow and narrows the range of the first one: E0 and F0
    // shut out overlong forms, ED shuts out surrogates, and F4 shuts out values above U+10FFFF.
    if (b >= 0xC2 && b <= 0xDF) need = 1;
    else if (b == 0xE0) { need = 2; lo = 0xA0; }
    else if (b >= 0xE1 && b <= 0xEC) need = 2;
    else if (b == 0xED) { need = 2; hi = 0x9F; }
    else if (b >= 0xEE && b <= 0xEF) need = 2;
    else if (b == 0xF0) { need = 3; lo = 0x90; }
    else if (b >= 0xF1 && b <= 0xF3) need = 3;
    else if (b == 0xF4) { need = 3; hi = 0x8F; }
    // Counts the bytes accepted so far, lead included. For E2 82 41 it ends at 2: those two bytes
    // become one U+FFFD, and 41 is read again as the letter A.
    std::size_t got = 1;
    bool ok = need > 0;
    for (std::size_t k = 0; ok && k < need; ++k) {
      if (i + got >= s.size()) { ok = false; break; }
      const auto c = static_cast<unsigned char>(s[i + got]);
      const unsigned char l = k == 0 ? lo : 0x80, h = k == 0 ? hi : 0xBF;
      if (c < l || c > h) { ok = false; break; }
      ++got;
    }
    if (ok) {
      out.append(s.substr(i, got));
    } else {
      out += "\xEF\xBF\xBD";
    }
    i += got;
  }
  return out;
}

bool is_redirect(std::uint16_t s) { return s >= 300 && s <= 399; }
bool is_success(std::uint16_t s) { return s >= 200 && s <= 299; }

}  // namespace

FetchOutcome FetchOutcome::denied(std::string reason) {
  FetchOutcome o;
  o.kind = Kind::Denied;
  o.policy_reason = std::move(reason);
  return o;
}

FetchOutcome FetchOutcome::transport(std::string error, bool retryable) {
  FetchOutcome o;
  o.kind = Kind::TransportError;
  o.error = std::move(error);
  o.retryable = retryable;
  return o;
}

const std::string& process_token() {
  // Built once, on the first call, even if several threads arrive together; later calls return the
  // same string.
  static const std::string token = [] {
    const std::string s = fmt::format("{}:{}", ::getpid(), core::unix_ns());
    return core::to_hex(crypto::blake3(as_bytes(s)));
  }();
  return token;
}

// A quote that does not decode is reported as none, which makes fetch_paid drop the approval. The
// fields are not vouched for here, so the caller has to compare id, expiry and requirements
// itself.
std::optional<PaymentQuote> decode_local_quote(ByteView bytes) {
  auto q = PaymentQuote::read_unchecked(bytes);
  if (!q) return std::nullopt;
  return std::move(*q);
}

bool is_payment_safe_url(std::string_view url) { return http_policy::require_secure_endpoint(url).has_value(); }

// The calls in fetch_paid pass the same `now` that the reservation was made with, so both spend
// calls name one instant however long the paid request took.
rt::awaitable<void> X402HttpFlow::release(const PaymentQuote& quote, std::uint64_t now_ns) const {
  (void)co_await spend.release_reservation(quote.quote_id, now_ns);
}

// The URL is taken by value so that it lives in the coroutine frame across every suspension; the
// parsed view points into it.
rt::awaitable<FetchOutcome> X402HttpFlow::fetch_paid(std::string url) const {
  using Kind = FetchOutcome::Kind;

  // 1. Before any request.
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) {
    co_return FetchOutcome::denied(fmt::format("refusing to fetch an unparseable URL `{}`: {}", url, parsed.error().message()));
  }
  if (!parsed->has_authority() || parsed->encoded_host().empty()) {
    co_return FetchOutcome::denied(fmt::format("refusing to fetch a URL with no host: `{}`", url));
  }
  // Fixed before any request, then used both to check where the demand came from and to name the
  // capability. The port is not part of it, so two ports of one host share their approvals.
  const std::string host = host_of(*parsed);
  if (auto ok = http_policy::check_url_destination(*parsed, destination_policy); !ok) {
    co_return FetchOutcome::denied(fmt::format("refusing to fetch `{}`: {}", url, ok.error().message));
  }

  // 2. The unpaid request; a redirect or a demand is answered from the headers alone.
  GetOptions first;
  first.body_cap = kFetchBodyCap;
  first.skip_body = [](std::uint16_t s) { return is_redirect(s) || s == 402; };
  // A copy is moved into the client, because `url` is still needed for the messages, the https
  // test and the paid request.
  std::string first_url = url;
  auto response = co_await client->get(std::move(first_url), std::move(first));
  if (!response) {
    const HttpError& e = response.error();
    if (e.kind == HttpError::Kind::Policy) {
      co_return FetchOutcome::transport(
          fmt::format("{} (destination policy admits {} \u2014 a refused address surfaces here)", e.text,
                      destination_policy.description()),
          false);
    }
    co_return FetchOutcome::transport(e.text, e.retryable());
  }
  if (is_redirect(response->status)) {
    const std::string* location = visible_header(*response, "location");
    co_return FetchOutcome::transport(fmt::format("refusing to follow a {} redirect to `{}` on a paid fetch",
                                                  response->status, location ? *location : "<none>"),
                                      false);
  }
  // Any other status is a plain result, 404 and 500 included; the caller has to look at
  // http_status.
  if (response->status != 402) {
    // Read first, since the response is moved away on the next line.
    const std::uint16_t status = response->status;
    auto body = http_policy::read_bounded(std::move(*response), kFetchBodyCap);
    // A broken transfer may be tried again, whereas a body over the cap is reported as not
    // retryable.
    if (!body) {
      co_return FetchOutcome::transport(fmt::format("reading the response body: {}", body.error().message()),
                                        body.error().kind == ReadError::Kind::Transport);
    }
    FetchOutcome o;
    o.kind = Kind::Fetched;
    o.body = std::move(*body);
    o.http_status = status;
    co_return o;
  }

  // 3. The demand; nothing is reserved yet.
  {
    auto final_url = boost::urls::parse_uri(response->final_url);
    std::optional<std::string> origin;
    if (final_url && final_url->has_authority() && !final_url->encoded_host().empty()) origin = host_of(*final_url);
    // A final URL that does not parse or has no host leaves the origin empty, and that is refused
    // too.
    if (!origin || *origin != host) {
      co_return FetchOutcome::transport(fmt::format("402 demand origin `{}` does not match the intended host `{}`",
                                                    origin.value_or("<none>"), host),
                                        false);
    }
  }
  // Tested only after a 402, so a free resource can still be fetched over plain http; it is the
  // signed payload that must not travel that way.
  if (!is_payment_safe_url(url)) {
    co_return FetchOutcome::denied(
        fmt::format("refusing to send a signed payment over cleartext to `{}` \u2014 use https", url));
  }
  const std::string* demand_header = visible_header(*response, "payment-required");
  if (!demand_header) co_return FetchOutcome::transport("402 without a PAYMENT-REQUIRED header is not x402 v2", false);
  auto demand_bytes = core::from_base64(*demand_header);
  if (!demand_bytes) {
    co_return FetchOutcome::transport("PAYMENT-REQUIRED header: " + core::describe(demand_bytes.error()), false);
  }
  auto demand = X402Carry<PaymentRequired>::from_bytes(std::move(*demand_bytes));
  if (!demand) co_return FetchOutcome::transport("PAYMENT-REQUIRED header: " + demand.error().message(), false);
  // Points into `demand`, which therefore has to stay alive and unmoved while this is in use. The
  // server's order decides: the first entry that can be settled wins, whatever a later one costs.
  const PaymentRequirements* chosen = nullptr;
  for (const PaymentRequirements& entry : demand->view().accepts) {
    if (can_settle(signers, entry)) {
      chosen = &entry;
      break;
    }
  }
  if (!chosen) {
    co_return FetchOutcome::denied("no settleable accepts[] entry: the server offers " +
                                   offer_list(demand->view().accepts));
  }
  // The entry is put into authored bytes so that it can be compared exactly with an approved
  // quote, and carried by a fresh one.
  auto entry = X402Carry<PaymentRequirements>::author(*chosen);
  if (!entry) co_return FetchOutcome::transport(entry.error().message(), false);
  // The one clock reading of the run; expiry, reservation and release all use it.
  const std::uint64_t now = clock->now_ns();
  const std::uint64_t timeout_ns = saturating_mul(chosen->max_timeout_seconds, kNsPerSecond);
  const std::string capability = std::string(kCapabilityPrefix) + host;

  // 4. An operator-approved quote of this host, if it still fits the demand.
  std::optional<PaymentQuote> quote;
  std::optional<std::string> approval;
  std::string lookup = capability;
  // A failed lookup is treated like a missing approval, and the run goes on with a fresh quote.
  if (auto found = co_await spend.approved_quote(std::move(lookup)); found && *found) {
    const auto& [approved_id, bytes] = **found;
    auto q = decode_local_quote(bytes);
    // The operator approved exact terms, so the bytes must be equal: if the amount went from 1000
    // to 1200, the approval is cleared and the new price goes through the spend check without it.
    // A quote expiring exactly now is already too old.
    if (q && q->quote_id == approved_id && now < q->expires_at_ns && q->requirements.bytes() == entry->bytes()) {
      quote = std::move(q);
      approval = approved_id;
    } else {
      (void)co_await spend.clear_approval(approved_id);
    }
  }

  // 5. Otherwise a fresh local quote, issued by and to this identity.
  if (!quote) {
    // The atomic step gives each concurrent run its own number; a run that reuses an approved
    // quote takes none.
    const std::uint64_t attempt = attempt_seq->fetch_add(1, std::memory_order_seq_cst);
    // The pid is read afresh here because a forked child inherits a token that was already built.
    std::string attempt_id = fmt::format("x402-http-attempt:{}:{}:{}", process_token(), ::getpid(), attempt);
    auto ref = registry.reference();
    if (!ref) co_return FetchOutcome::transport(ref.error().message(), false);
    const EntityId& me = identity->entity_id();
    quote = PaymentQuote::make(me, me, capability, std::move(attempt_id), *entry, std::move(*ref), now,
                               saturating_add(now, timeout_ns));
  }

  // 6. The spend check reserves the amount.
  auto decision = co_await spend.check_and_reserve(*quote, registry, now);
  if (!decision) co_return FetchOutcome::transport(decision.error().message(), false);
  // Only Allowed goes on to payment. After RequiresApproval the run ends, and a later run for the
  // same host can pick up the approved quote in step 4.
  switch (decision->kind) {
    case SpendDecision::Kind::Denied: co_return FetchOutcome::denied(std::move(decision->policy_reason));
    case SpendDecision::Kind::RequiresApproval: {
      FetchOutcome o;
      o.kind = Kind::RequiresPaymentApproval;
      o.quote_id = std::move(decision->quote_id);
      o.policy_reason = std::move(decision->policy_reason);
      o.approve_hint = std::move(decision->approve_hint);
      co_return o;
    }
    case SpendDecision::Kind::Allowed: break;
  }
  // Used up before the payment leaves, so a failure further down does not keep it for another run.
  // A denied run has returned above and leaves it in place.
  if (approval) (void)co_await spend.clear_approval(*approval);

  // 7. Pay: the same URL once more, carrying the payload.
  auto payload = co_await author_payload(*quote);
  // Nothing has been sent yet, so the amount can be given back.
  if (!payload) {
    co_await release(*quote, now);
    co_return FetchOutcome::transport(std::move(payload.error()), false);
  }
  GetOptions paid_options;
  paid_options.body_cap = kFetchBodyCap;
  paid_options.headers.emplace_back("payment-signature", core::to_base64(payload->bytes()));
  std::string paid_url = url;
  auto paid = co_await client->get(std::move(paid_url), std::move(paid_options));
  if (!paid) {
    const HttpError& e = paid.error();
    // A policy refusal means the payload was not delivered, so the reservation is released. After
    // any other error the server may already hold the payment, and the amount stays counted.
    if (e.kind == HttpError::Kind::Policy) {
      co_await release(*quote, now);
      co_return FetchOutcome::denied(fmt::format("destination policy refused the paid retry (admits {}): {}",
                                                 destination_policy.description(), e.text));
    }
    co_return FetchOutcome::transport(e.text, e.retryable());
  }

  // 8. What the paid response says.
  std::optional<X402Carry<SettlementResponse>> settlement;
  // The settlement is extra information: if it is missing, undecodable or invalid it stays empty,
  // and the status alone decides the outcome.
  if (const std::string* header = visible_header(*paid, "payment-response")) {
    if (auto raw = core::from_base64(*header)) {
      if (auto s = X402Carry<SettlementResponse>::from_bytes(std::move(*raw)); s && s->view().validate()) {
        settlement = std::move(*s);
      }
    }
  }
  const std::uint16_t status = paid->status;
  // Copied out because the response is moved into read_bounded before the text is needed.
  std::optional<std::string> location;
  if (const std::string* l = visible_header(*paid, "location")) location = *l;
  const bool mock = is_mock_network(quote->requirements.view().network);
  auto body = http_policy::read_bounded(std::move(*paid), kFetchBodyCap);
  // Never retryable, as the payment has already been presented. With a 2xx status the reservation
  // stays, even on a mock network.
  if (!body) {
    if (!is_success(status) && mock) co_await release(*quote, now);
    co_return FetchOutcome::transport(fmt::format("reading the paid response body: {}", body.error().message()), false);
  }
  if (is_success(status)) {
    FetchOutcome o;
    o.kind = Kind::Paid;
    o.body = std::move(*body);
    o.settlement = std::move(settlement);
    o.http_status = status;
    co_return o;
  }
  // On a real network the refusing server still holds a signed payload, so the amount remains
  // reserved there.
  if (mock) co_await release(*quote, now);
  FetchOutcome o;
  o.kind = Kind::ProviderRefused;
  o.http_status = status;
  // A redirect is never followed with the payment on it; say where it pointed. A refusal with an
  // empty body still says what came back.
  if (is_redirect(status)) {
    o.error = fmt::format("the paid retry was answered with a {} redirect to `{}`, which is not followed", status,
                          location ? replaced_utf8(location->substr(0, kRefusalExcerptBytes)) : std::string("<none>"));
  } else if (body->empty()) {
    o.error = fmt::format("the paid retry was answered with status {} and no body", status);
  } else {
    // The cut is made in bytes and may split a character; the repair runs afterwards and turns the
    // broken tail into U+FFFD.
    o.error = replaced_utf8(as_text(*body).substr(0, kRefusalExcerptBytes));
  }
  co_return o;
}

}  // namespace vyx::payments
