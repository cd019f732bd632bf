/*
 * Writes billing events as JSON and reads them back, deriving their ids again on the way in. Text
 * output tries a direct writer first and falls back to the JSON tree when that declines. Reading
 * parses the record, then checks the tag, the event id, the idempotency key and the signature,
 * stopping at the first failure. Both writers and the reader spell out the member names, so a new
 * member has to be added to all three.
 */
#include "payments/billing_event.h"

#include <boost/json/object.hpp>

#include "payments/internal/read.h"
#include "payments/internal/record.h"
#include "core/json_writer.h"
#include "crypto/blake3.h"
#include "core/hex.h"

namespace vyx::payments {

namespace bj = boost::json;
using namespace internal;

std::string IdempotencyScope::key() const {
  // The order of these parts belongs to the key: changing it would give other keys, and events
  // already written would fail the check in from_json_bytes.
  return transcript_hash(kIdempotencyDomain, {payer.view(), payee.view(), as_bytes(capability), as_bytes(quote_id)});
}

std::string billing_event_id_for(std::string_view idempotency_key) {
  crypto::Blake3Hasher h;
  h.update(kBillingEventIdDomain);
  h.update(idempotency_key);
  return core::to_hex(h.finalize());
}

bj::value BillingEvent::to_json() const {
  bj::object o;
  o["object"] = object;
  o["billing_event_id"] = billing_event_id;
  o["idempotency_key"] = idempotency_key;
  o["capability"] = capability;
  // An absent optional is left out altogether instead of being written as null; write_direct does
  // the same.
  if (invocation_id) o["invocation_id"] = *invocation_id;
  o["quote_id"] = quote_id;
  if (transaction) o["transaction"] = *transaction;
  if (verification_ref) o["verification_ref"] = *verification_ref;
  o["payer"] = payer.to_hex();
  o["payee"] = payee.to_hex();
  o["network"] = network;
  o["asset"] = asset;
  o["amount"] = amount.to_canonical_string();
  o["occurred_at_ns"] = occurred_at_ns;
  put_signature(o, sig);
  put_extras(o, extra);
  return o;
}

namespace {

// The compact text of to_json() without building its tree; false where the tree must decide.
bool write_direct(const BillingEvent& e, std::string& out) {
  // Members must come in the same order as in to_json(), because the caller may return either text
  // for the same event.
  DirectWriter w(out);
  if (!w.text("object", e.object) || !w.text("billing_event_id", e.billing_event_id) ||
      !w.text("idempotency_key", e.idempotency_key) || !w.text("capability", e.capability)) {
    return false;
  }
  // Only a value that is present and that the writer declines gives up here; an absent one is
  // simply skipped.
  if (e.invocation_id && !w.text("invocation_id", *e.invocation_id)) return false;
  if (!w.text("quote_id", e.quote_id)) return false;
  if (e.transaction && !w.text("transaction", *e.transaction)) return false;
  if (e.verification_ref && !w.text("verification_ref", *e.verification_ref)) return false;
  // Hex digits need no JSON escaping, so the quotes are added by hand.
  w.raw("payer", "\"" + e.payer.to_hex() + "\"");
  w.raw("payee", "\"" + e.payee.to_hex() + "\"");
  if (!w.text("network", e.network) || !w.text("asset", e.asset)) return false;
  w.raw("amount", "\"" + e.amount.to_canonical_string() + "\"");
  w.u64("occurred_at_ns", e.occurred_at_ns);
  if (e.sig) w.raw("signature", "\"" + signature_hex(*e.sig) + "\"");
  // This list has to name each member handled above, and it must agree with the one in
  // read_billing_event.
  if (!w.extras(e.extra, {"object", "billing_event_id", "idempotency_key", "capability", "invocation_id", "quote_id",
                          "transaction", "verification_ref", "payer", "payee", "network", "asset", "amount",
                          "occurred_at_ns", "signature"})) {
    return false;
  }
  w.close();
  return true;
}

}  // namespace

std::string BillingEvent::to_plain_json() const {
  std::string out;
  // On false, whatever was written to out is dropped and the text is built afresh from the tree.
  if (write_direct(*this, out)) return out;
  // If the tree cannot be written either, the caller gets an empty string and no error.
  return core::json::write_compact(to_json(), core::json::NonFinite::Null).value_or(std::string{});
}

cj::Result<BillingEvent> read_billing_event(cj::Value v) {
  if (auto r = require_object(v, "BillingEvent"); !r) return std::unexpected(std::move(r.error()));
  BillingEvent e;
  auto done = cj::RecordReader::for_struct(v, "BillingEvent")
                  .required("object", e.object)
                  .required("billing_event_id", e.billing_event_id)
                  .required("idempotency_key", e.idempotency_key)
                  .required("capability", e.capability)
                  .optional("invocation_id", e.invocation_id)
                  .required("quote_id", e.quote_id)
                  .optional("transaction", e.transaction)
                  .optional("verification_ref", e.verification_ref)
                  .required("payer", e.payer, read_entity)
                  .required("payee", e.payee, read_entity)
                  .required("network", e.network)
                  .required("asset", e.asset)
                  .required("amount", e.amount, read_amount)
                  .required("occurred_at_ns", e.occurred_at_ns)
                  .optional("signature", e.sig, read_signature)
                  .finish();
  if (!done) return std::unexpected(std::move(done.error()));
  // Names listed here are the ones already read into fields; the rest goes to extra, from which
  // both writers put it out again.
  auto extra = read_extras(v, {"object", "billing_event_id", "idempotency_key", "capability", "invocation_id",
                               "quote_id", "transaction", "verification_ref", "payer", "payee", "network",
                               "asset", "amount", "occurred_at_ns", "signature"});
  if (!extra) return std::unexpected(std::move(extra.error()));
  e.extra = std::move(*extra);
  return e;
}

EnvelopeResult<BillingEvent> BillingEvent::from_json_bytes(ByteView bytes) {
  auto ev = read_record<BillingEvent>(bytes, read_billing_event);
  if (!ev) return ev;
  if (auto t = ensure_tag(kBillingEventTag, ev->object); !t) {
    return std::unexpected(EnvelopeError::tag_mismatch(std::move(t.error())));
  }
  // This ties the id only to the key as stored in the event. The next check ties that key to the
  // payer, payee, capability and quote, so it takes both to bind the id to them.
  if (billing_event_id_for(ev->idempotency_key) != ev->billing_event_id) {
    return std::unexpected(EnvelopeError::field_invalid("billing_event_id does not derive from the idempotency key"));
  }
  // The amount, asset, network and time are not part of the scope, so changing one of them leaves
  // both ids valid.
  if (IdempotencyScope{ev->payer, ev->payee, ev->capability, ev->quote_id}.key() != ev->idempotency_key) {
    return std::unexpected(EnvelopeError::field_invalid(
        "idempotency_key does not derive from the event's own {payer, payee, capability, quote} scope"));
  }
  // The signer is the payee, as signer_id() returns it, so an event signed by the payer does not
  // pass.
  if (auto s = verify_signature(*ev); !s) return std::unexpected(std::move(s.error()));
  return ev;
}

}  // namespace vyx::payments
