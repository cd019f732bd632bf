/*
 * Answers quote and payment requests on the provider's side and converts their wire records to and
 * from JSON. PaymentServices decodes the Base64 bodies, verifies a quote request against its
 * replay guard, and hands the rest to its provider. InProcessProvider checks and signs quotes
 * itself but leaves judging a payment to the engine, whose decision it turns into a PayResponse.
 * Two pieces of state outlive a call: the nonces already used, and the last issue time, which
 * concurrent quotes advance atomically.
 */
#include "payments/provider/provider.h"

#include <array>

#include <fmt/format.h>

#include "core/base64.h"
#include "core/json_reader.h"
#include "core/json_record.h"
#include "core/json_text.h"

namespace vyx::payments {

namespace cj = core::json;

namespace {

// The order must be that of PayResponse::Kind: to_json indexes this table by the kind, and
// from_json casts the index found back to a kind. Moving one name alone would change the meaning
// of the status on the wire.
constexpr std::array<std::string_view, 7> kStatusNames = {"served",    "pending_tier", "rejected", "invalidated",
                                                          "exception", "in_progress",  "failure"};

void put_record_key(std::string& out, std::string_view key) {
  cj::append_json_string(out, key);
  out += ':';
}

// Writes its comma first, so it can only follow another member; the first member of an object goes
// through put_record_key.
void put_record_text(std::string& out, std::string_view key, std::string_view value) {
  out += ',';
  put_record_key(out, key);
  cj::append_json_string(out, value);
}

std::string two_texts(std::string_view k1, std::string_view v1, std::string_view k2, std::string_view v2) {
  std::string out = "{";
  put_record_key(out, k1);
  cj::append_json_string(out, v1);
  put_record_text(out, k2, v2);
  out += '}';
  return out;
}

// These names go out as the `reason` of an invalidated answer, so changing one changes the wire
// text. A value outside the enumerators falls through to "Rejected".
std::string_view invalidation_name(InvalidationReason r) noexcept {
  switch (r) {
    case InvalidationReason::Reorg: return "Reorg";
    case InvalidationReason::Expired: return "Expired";
    case InvalidationReason::Replay: return "Replay";
    case InvalidationReason::AmountMismatch: return "AmountMismatch";
    case InvalidationReason::Rejected: return "Rejected";
  }
  return "Rejected";
}

}  // namespace

// The confirmation count appears only for Confirmed: a count of 12 gives "Confirmed(12)".
std::string tier_text(const VerificationTier& tier) {
  switch (tier.kind) {
    case VerificationTier::Kind::Observed: return "Observed";
    case VerificationTier::Kind::Confirmed: return fmt::format("Confirmed({})", tier.confirmations);
    case VerificationTier::Kind::Final: return "Final";
  }
  return "Observed";
}

// The status comes first, followed by only the members its kind uses, so fields left over from
// another kind are not written. InProgress has none and gives {"status":"in_progress"}.
std::string PayResponse::to_json() const {
  std::string out = "{";
  put_record_key(out, "status");
  cj::append_json_string(out, kStatusNames[static_cast<std::size_t>(kind)]);
  switch (kind) {
    case Kind::Served:
      put_record_text(out, "billing_event", billing_event);
      out += ',';
      put_record_key(out, "transaction");
      if (transaction) {
        cj::append_json_string(out, *transaction);
      } else {
        // A served answer without a transaction still carries the key, with null as its value.
        out += "null";
      }
      break;
    case Kind::PendingTier:
      put_record_text(out, "reached", reached);
      put_record_text(out, "required", required);
      break;
    case Kind::Rejected:
    case Kind::Invalidated: put_record_text(out, "reason", reason); break;
    case Kind::Exception: put_record_text(out, "kind", exception_kind); break;
    case Kind::InProgress: break;
    case Kind::Failure:
      out += ',';
      put_record_key(out, "retryable");
      out += retryable ? "true" : "false";
      put_record_text(out, "message", message);
      break;
  }
  out += '}';
  return out;
}

// Reads in two steps, because the status decides which members are required. It is looked up
// first, then a RecordReader reads the whole object with the members of that kind. A new kind
// needs its case here, in to_json and in kStatusNames.
std::expected<PayResponse, cj::Error> PayResponse::from_json(std::string_view text) {
  return cj::read_document(text, [](cj::Value v) -> cj::Result<PayResponse> {
    // Tested before the lookup, so that a text such as [] is reported as a wrong type and not as a
    // missing status.
    if (!v.is_object()) return std::unexpected(cj::invalid_type(v, "struct PayResponse"));
    auto status = v.find("status");
    if (!status) return std::unexpected(cj::Error::missing_field("status", std::nullopt));
    auto index = cj::read_unit_variant(*status, kStatusNames);
    if (!index) return std::unexpected(index.error());
    PayResponse r;
    r.kind = static_cast<Kind>(*index);
    std::string ignored_status;
    cj::RecordReader reader = cj::RecordReader::for_struct(v, "PayResponse");
    // The status is already decoded; it is named to the reader again as one of the record's
    // members, and this copy is dropped.
    reader.required("status", ignored_status);
    switch (r.kind) {
      case Kind::Served:
        reader.required("billing_event", r.billing_event).optional("transaction", r.transaction);
        break;
      case Kind::PendingTier: reader.required("reached", r.reached).required("required", r.required); break;
      case Kind::Rejected:
      case Kind::Invalidated: reader.required("reason", r.reason); break;
      case Kind::Exception: reader.required("kind", r.exception_kind); break;
      case Kind::InProgress: break;
      case Kind::Failure: reader.required("retryable", r.retryable).required("message", r.message); break;
    }
    // The results of the reads above are not looked at one by one; finish() reports whether they
    // succeeded, and `r` must not be used before it.
    if (auto done = reader.finish(); !done) return std::unexpected(done.error());
    return r;
  });
}

std::string QuoteWireRequest::to_json() const { return two_texts("request_b64", request_b64, "template_b64", template_b64); }

// Both members are required, and a failure of either comes out through finish(). The texts are
// kept as Base64 here; decoding them is quote_handler's work.
std::expected<QuoteWireRequest, cj::Error> QuoteWireRequest::from_json(std::string_view text) {
  return cj::read_document(text, [](cj::Value v) -> cj::Result<QuoteWireRequest> {
    QuoteWireRequest r;
    auto done = cj::RecordReader::for_struct(v, "QuoteWireRequest")
                    .required("request_b64", r.request_b64)
                    .required("template_b64", r.template_b64)
                    .finish();
    if (!done) return std::unexpected(done.error());
    return r;
  });
}

std::string QuoteWireResponse::to_json() const {
  std::string out = "{";
  put_record_key(out, "quote_b64");
  cj::append_json_string(out, quote_b64);
  out += '}';
  return out;
}

std::expected<QuoteWireResponse, cj::Error> QuoteWireResponse::from_json(std::string_view text) {
  return cj::read_document(text, [](cj::Value v) -> cj::Result<QuoteWireResponse> {
    QuoteWireResponse r;
    auto done = cj::RecordReader::for_struct(v, "QuoteWireResponse").required("quote_b64", r.quote_b64).finish();
    if (!done) return std::unexpected(done.error());
    return r;
  });
}

std::string PayWireRequest::to_json() const { return two_texts("quote_b64", quote_b64, "payload_b64", payload_b64); }

std::expected<PayWireRequest, cj::Error> PayWireRequest::from_json(std::string_view text) {
  return cj::read_document(text, [](cj::Value v) -> cj::Result<PayWireRequest> {
    PayWireRequest r;
    auto done = cj::RecordReader::for_struct(v, "PayWireRequest")
                    .required("quote_b64", r.quote_b64)
                    .required("payload_b64", r.payload_b64)
                    .finish();
    if (!done) return std::unexpected(done.error());
    return r;
  });
}

// ---- the in-process provider ---------------------------------------------------------------

ChannelResult<Bytes> InProcessProvider::quote_now(const EntityId& caller, std::string capability,
                                                  const RequirementsCarry& requirements) const {
  const std::uint64_t now = clock_->now_ns();
  // Admission, requirements and price are all checked before an issue time is taken, so a refused
  // request neither advances last_issued_ns_ nor gets a signature.
  if (auto a = engine_->admit(caller, capability); !a) return std::unexpected(ProviderChannelError{a.error().message()});
  if (auto r = engine_->registry().check_requirements(requirements.view()); !r) {
    return std::unexpected(ProviderChannelError{r.error().message()});
  }
  // Only a price this provider announced is ever signed: the caller names a tool, not terms.
  if (auto p = prices_->check(capability, requirements.bytes()); !p) return std::unexpected(ProviderChannelError{p.error()});
  // Requests answered at one clock reading (a burst of calls on several threads) would be given
  // one quote, which two calls then pay: each quote is issued at least a nanosecond after the
  // one before it.
  std::uint64_t issued = last_issued_ns_.load(std::memory_order_relaxed);
  // With the last issue at 1000, a clock reading of 5000 gives 5000, while 1000, or 900 after the
  // clock stepped back, gives 1001. When another thread stores first, the exchange fails and
  // reloads `issued`, and `next` is worked out again from it. Relaxed order is enough because the
  // loop relies on this one value only. At UINT64_MAX the time stays where it is instead of
  // wrapping to 0.
  std::uint64_t next = 0;
  do {
    next = issued < now ? now : issued == UINT64_MAX ? issued : issued + 1;
  } while (!last_issued_ns_.compare_exchange_weak(issued, next, std::memory_order_relaxed));
  // The expiry stops at UINT64_MAX; a wrapped sum would lie before the issue time and make the
  // quote expired from the start.
  const std::uint64_t expires = next > UINT64_MAX - quote_ttl_ns_ ? UINT64_MAX : next + quote_ttl_ns_;
  PaymentQuote q = PaymentQuote::make(engine_->identity().entity_id(), caller, std::move(capability), std::nullopt,
                                      requirements, engine_->registry_ref(), next, expires);
  // The signature must be in `q` before its canonical bytes are taken, since those bytes are what
  // the caller receives.
  if (auto s = sign(q, engine_->identity()); !s) return std::unexpected(ProviderChannelError{s.error().message()});
  auto bytes = canonical_bytes(q);
  if (!bytes) return std::unexpected(ProviderChannelError{bytes.error().message()});
  return Bytes(bytes->begin(), bytes->end());
}

// The provider id is ignored: the quote names and is signed by the engine's own identity. Nothing
// here suspends, so the work is done by quote_now in one go.
rt::awaitable<ChannelResult<Bytes>> InProcessProvider::quote(EntityId caller, EntityId, std::string capability,
                                                             RequirementsCarry requirements) const {
  co_return quote_now(caller, std::move(capability), requirements);
}

// The decision must carry what its kind implies: `billing` is dereferenced for Served and `error`
// for Failure, without a test.
PayResponse InProcessProvider::response_for(const PaymentDecision& d) {
  using K = PayResponse::Kind;
  PayResponse r;
  switch (d.kind) {
    case PaymentDecision::Kind::Served:
      r.kind = K::Served;
      // A billing event that cannot be written becomes an empty text here. pay_read handles Served
      // itself so as to return that failure as an error.
      r.billing_event = canonical_bytes(*d.billing).value_or("");
      r.transaction = d.billing->transaction;
      break;
    case PaymentDecision::Kind::PendingTier:
      r.kind = K::PendingTier;
      r.reached = tier_text(d.tier);
      r.required = tier_text(d.required);
      break;
    case PaymentDecision::Kind::Rejected:
      r.kind = K::Rejected;
      r.reason = d.reject.to_string();
      break;
    case PaymentDecision::Kind::Invalidated:
      r.kind = K::Invalidated;
      r.reason = std::string(invalidation_name(d.invalidation));
      break;
    case PaymentDecision::Kind::Exception:
      r.kind = K::Exception;
      r.exception_kind = "Overpayment";
      break;
    case PaymentDecision::Kind::InProgress: r.kind = K::InProgress; break;
    case PaymentDecision::Kind::Failure:
      r.kind = K::Failure;
      r.retryable = d.error->retryable;
      r.message = d.error->to_string();
      break;
  }
  return r;
}

rt::awaitable<ChannelResult<PayResponse>> InProcessProvider::pay(Bytes quote, PayloadCarry payload) const {
  auto q = ReadQuote::from_json_bytes(std::move(quote));
  if (!q) co_return std::unexpected(ProviderChannelError{q.error().message()});
  co_return co_await pay_read(std::move(*q), std::move(payload));
}

rt::awaitable<ChannelResult<PayResponse>> InProcessProvider::pay_read(ReadQuote quote, PayloadCarry payload) const {
  // Read before the engine is awaited, so the payment is judged by the time it arrived, however
  // long the engine takes.
  const std::uint64_t now = clock_->now_ns();
  auto d = co_await engine_->accept_payment(std::move(quote), std::move(payload), required_tier_, now);
  // Only a missing decision is an error of the call. A rejected, pending or failed payment is a
  // decision too and goes back as a PayResponse.
  if (!d) co_return std::unexpected(ProviderChannelError{d.error().message()});
  if (d->kind == PaymentDecision::Kind::Served) {
    // The event's canonical text is the answer's; one that cannot be written fails the call.
    auto b = canonical_bytes(*d->billing);
    if (!b) co_return std::unexpected(ProviderChannelError{b.error().message()});
    PayResponse r;
    r.kind = PayResponse::Kind::Served;
    r.billing_event = std::move(*b);
    r.transaction = d->billing->transaction;
    co_return r;
  }
  co_return response_for(*d);
}

// ---- the services ---------------------------------------------------------------------------

rt::awaitable<std::expected<QuoteWireResponse, std::string>> PaymentServices::quote_handler(QuoteWireRequest request) {
  // The steps run from decoding to verification to the quote. Everything that can be refused for
  // its form is refused before verify_for_issuance is given the nonces, so a malformed template
  // does not use up the caller's nonce.
  auto bytes = core::from_base64(request.request_b64);
  if (!bytes) co_return std::unexpected("quote request is not base64: " + core::describe(bytes.error()));
  auto read = QuoteRequest::read(*bytes);
  if (!read) co_return std::unexpected("quote request is not a valid envelope: " + read.error().message());
  auto template_bytes = core::from_base64(request.template_b64);
  if (!template_bytes) co_return std::unexpected("template is not base64: " + core::describe(template_bytes.error()));
  // The bytes are copied, not moved, because the verification below still compares the request
  // with them.
  auto requirements = RequirementsCarry::from_bytes(*template_bytes);
  if (!requirements) co_return std::unexpected(requirements.error().message());
  const std::uint64_t now = clock_->now_ns();
  // The request is served for the capability it names; what may be sold for it is the price
  // book's and the admission policy's to say.
  std::string capability = read->capability;
  // `capability` is a separate copy because *read is moved from in this same call, and the order
  // in which arguments are evaluated is not fixed.
  auto verified = QuoteRequest::verify_for_issuance(std::move(*read), engine_->identity().entity_id(), capability,
                                                    *template_bytes, now, nonces_);
  if (!verified) co_return std::unexpected(verified.error().message());
  auto quote = co_await provider_->quote(verified->caller, verified->provider, verified->capability, std::move(*requirements));
  // From the verification on, each failing exit has to give the nonce back, or the caller could
  // not send the same signed request again after, say, a price refusal.
  if (!quote) {
    // A nonce is spent only by a request that produced a quote.
    nonces_.forget(verified->caller, verified->nonce);
    co_return std::unexpected(std::move(quote.error().message));
  }
  co_return QuoteWireResponse{core::to_base64(*quote)};
}

// Only decodes and forwards; no nonce is involved, and the quote's own checks happen behind
// provider_->pay.
rt::awaitable<std::expected<PayResponse, std::string>> PaymentServices::pay_handler(PayWireRequest request) const {
  auto quote = core::from_base64(request.quote_b64);
  if (!quote) co_return std::unexpected("quote is not base64: " + core::describe(quote.error()));
  auto payload_bytes = core::from_base64(request.payload_b64);
  if (!payload_bytes) co_return std::unexpected("payload is not base64: " + core::describe(payload_bytes.error()));
  auto payload = PayloadCarry::from_bytes(std::move(*payload_bytes));
  if (!payload) co_return std::unexpected(payload.error().message());
  auto paid = co_await provider_->pay(std::move(*quote), std::move(*payload));
  // Just the message crosses to the caller, since this result's error is plain text; the
  // `retryable` flag of the channel error is not passed on. A payment the engine turned down does
  // not come this way but returns below with its status.
  if (!paid) co_return std::unexpected(std::move(paid.error().message));
  co_return std::move(*paid);
}

}  // namespace vyx::payments
