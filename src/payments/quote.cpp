/*
 * Builds, writes and reads payment quotes, and checks that a quote agrees with itself.
 * PaymentQuote::make derives both hashes from the fields it has just set; from_json_bytes goes the
 * other way, parsing through read_unchecked and then testing tag, integrity and signature in turn.
 * ReadQuote takes that same path and keeps the source bytes beside the result. Nothing is shared
 * between calls, and the current time is not an input, so a reader has to compare the expiry with
 * a clock itself.
 */
#include "payments/quote.h"

#include <boost/json/object.hpp>

#include "mesh/identity/entity_id_json.h"
#include "payments/internal/record.h"
#include "payments/internal/x402_read.h"

namespace vyx::payments {

namespace bj = boost::json;
using namespace internal;

namespace internal {

// Serves read_unchecked as the field reader for asset_registry, so a malformed nested object
// refuses the whole quote.
cj::Result<RegistryRef> read_registry_ref(cj::Value v) {
  if (auto r = require_object(v, "RegistryRef"); !r) return std::unexpected(std::move(r.error()));
  RegistryRef ref;
  auto done = cj::RecordReader::for_struct(v, "RegistryRef")
                  .required("version", ref.version)
                  .required("hash", ref.hash)
                  .finish();
  if (!done) return std::unexpected(std::move(done.error()));
  return ref;
}

}  // namespace internal

PaymentQuote PaymentQuote::make(const EntityId& provider, const EntityId& caller, std::string capability,
                                std::optional<std::string> input_hash, RequirementsCarry requirements,
                                RegistryRef asset_registry, std::uint64_t issued_at_ns,
                                std::uint64_t expires_at_ns) {
  PaymentQuote q;
  q.requirements = std::move(requirements);
  q.provider = provider;
  q.caller = caller;
  q.capability = std::move(capability);
  q.input_hash = std::move(input_hash);
  q.asset_registry = std::move(asset_registry);
  q.issued_at_ns = issued_at_ns;
  q.expires_at_ns = expires_at_ns;
  // The hashes come last because they read the fields above, and terms_hash precedes quote_id,
  // which hashes it in turn. Changing a hashed field after this point makes check_integrity refuse
  // the quote.
  q.terms_hash = q.derive_terms_hash();
  q.quote_id = q.derive_quote_id(q.terms_hash);
  return q;
}

// Neither the parties nor the times go in, so one offer made to two callers has the same
// terms_hash and differs in quote_id. The order of the parts belongs to the format: moving one
// changes the result for quotes already issued.
std::string PaymentQuote::derive_terms_hash() const {
  return transcript_hash(kTermsHashDomain,
                         {as_bytes(kQuoteTag), as_bytes(capability), as_bytes(input_hash.value_or("")),
                          requirements.bytes(), as_bytes(asset_registry.version), as_bytes(asset_registry.hash)});
}

std::string PaymentQuote::derive_quote_id(std::string_view th) const {
  // The local keeps the bytes alive for the view passed to the hash below.
  const auto issued = le_bytes(issued_at_ns);
  return transcript_hash(kQuoteIdDomain, {provider.view(), caller.view(), as_bytes(th), ByteView(issued)});
}

EnvelopeResult<void> PaymentQuote::check_integrity() const {
  // Equal times are refused as well: issued 100 with expires 100 fails, expires 101 passes.
  if (expires_at_ns <= issued_at_ns) {
    return std::unexpected(EnvelopeError::field_invalid("quote expires before (or at) issuance"));
  }
  const auto th = derive_terms_hash();
  if (th != terms_hash) {
    return std::unexpected(EnvelopeError::field_invalid("terms_hash mismatch: envelope says " + terms_hash +
                                                        ", content derives " + th));
  }
  // The stored terms_hash has just been matched to the content, so deriving from it ties the id to
  // the content too.
  const auto id = derive_quote_id(terms_hash);
  if (id != quote_id) {
    return std::unexpected(EnvelopeError::field_invalid("quote_id mismatch: envelope says " + quote_id +
                                                        ", content derives " + id));
  }
  return {};
}

bj::value PaymentQuote::to_json() const {
  bj::object o;
  o["object"] = object;
  o["quote_id"] = quote_id;
  o["provider"] = provider.to_hex();
  o["caller"] = caller.to_hex();
  o["capability"] = capability;
  // An absent hash leaves the key out, which the optional read in read_unchecked accepts.
  if (input_hash) o["input_hash"] = *input_hash;
  o["requirements"] = carry_to_base64(requirements);
  o["asset_registry"] = asset_registry.to_json();
  o["issued_at_ns"] = issued_at_ns;
  o["expires_at_ns"] = expires_at_ns;
  o["terms_hash"] = terms_hash;
  put_signature(o, sig);
  put_extras(o, extra);
  return o;
}

EnvelopeResult<PaymentQuote> PaymentQuote::read_unchecked(ByteView bytes) {
  return read_record<PaymentQuote>(bytes, [](cj::Value v) -> cj::Result<PaymentQuote> {
    if (auto r = require_object(v, "PaymentQuote"); !r) return std::unexpected(std::move(r.error()));
    PaymentQuote q;
    auto done = cj::RecordReader::for_struct(v, "PaymentQuote")
                    .required("object", q.object)
                    .required("quote_id", q.quote_id)
                    .required("provider", q.provider, read_entity)
                    .required("caller", q.caller, read_entity)
                    .required("capability", q.capability)
                    .optional("input_hash", q.input_hash)
                    .required("requirements", q.requirements, read_carry_field)
                    .required("asset_registry", q.asset_registry, read_registry_ref)
                    .required("issued_at_ns", q.issued_at_ns)
                    .required("expires_at_ns", q.expires_at_ns)
                    .required("terms_hash", q.terms_hash)
                    .optional("signature", q.sig, read_signature)
                    .finish();
    if (!done) return std::unexpected(std::move(done.error()));
    // The list repeats the names read above, optional ones included. A new field has to be added
    // to the reader, to this list and to to_json together.
    auto extra = read_extras(v, {"object", "quote_id", "provider", "caller", "capability", "input_hash",
                                 "requirements", "asset_registry", "issued_at_ns", "expires_at_ns",
                                 "terms_hash", "signature"});
    if (!extra) return std::unexpected(std::move(extra.error()));
    q.extra = std::move(*extra);
    return q;
  });
}

EnvelopeResult<PaymentQuote> PaymentQuote::from_json_bytes(ByteView bytes) {
  auto quote = read_unchecked(bytes);
  if (!quote) return quote;
  // The tag is tested before the hashes, so a record of another kind is reported as a tag mismatch
  // and not as a failed derivation.
  if (auto t = ensure_tag(kQuoteTag, quote->object); !t) {
    return std::unexpected(EnvelopeError::tag_mismatch(std::move(t.error())));
  }
  if (auto i = quote->check_integrity(); !i) return std::unexpected(std::move(i.error()));
  if (auto s = verify_signature(*quote); !s) return std::unexpected(std::move(s.error()));
  return quote;
}

EnvelopeResult<ReadQuote> ReadQuote::from_json_bytes(Bytes bytes) {
  // The bytes are moved only after the read has succeeded, since the parse still needs them here.
  auto quote = PaymentQuote::from_json_bytes(bytes);
  if (!quote) return std::unexpected(std::move(quote.error()));
  return ReadQuote(std::move(bytes), std::move(*quote));
}

}  // namespace vyx::payments
