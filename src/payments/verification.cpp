/*
 * Turns verification events into JSON and back, ranks tiers and hashes an event so that the next
 * one can link to it. Reading runs through RecordReader, which hands the tier, status and verifier
 * to small readers of their own, and unknown members are then gathered into the extras. Writing
 * has two paths, one appending text directly and one building a JSON tree, and write() turns to
 * the tree when the direct path declines. Both paths must therefore agree on member names, order
 * and forms. The name tables are tied to the enums by position, so their order is part of the
 * format.
 */
#include "payments/verification.h"

#include <boost/json/object.hpp>

#include <array>

#include <fmt/format.h>

#include "core/json_writer.h"
#include "payments/internal/read.h"
#include "payments/internal/record.h"

namespace vyx::payments {

namespace bj = boost::json;
using namespace internal;

// Different kinds are ranked by enumerator order, and the confirmation counts matter only when
// both sides are Confirmed. Final satisfies Confirmed(50), Confirmed(0) satisfies Observed, and
// Confirmed(3) fails Confirmed(6). Reordering Kind would change these answers.
bool VerificationTier::satisfies(const VerificationTier& reached, const VerificationTier& required) noexcept {
  if (reached.kind != required.kind) return static_cast<int>(reached.kind) > static_cast<int>(required.kind);
  if (reached.kind == Kind::Confirmed) return reached.confirmations >= required.confirmations;
  return true;
}

// The reorg test is a substring search and runs first, so "chain_reorg_seen" gives Reorg. The
// other texts must match exactly, case included: "expired" alone falls through to Rejected, as
// does an empty text.
InvalidationReason invalidation_from_facilitator_reason(std::string_view r) noexcept {
  if (r.find("reorg") != std::string_view::npos) return InvalidationReason::Reorg;
  if (r == "expired_requirements") return InvalidationReason::Expired;
  if (r == "payload_replayed") return InvalidationReason::Replay;
  if (r == "wrong_amount") return InvalidationReason::AmountMismatch;
  return InvalidationReason::Rejected;
}

namespace {

// read_tier tests positions 0 and 1 directly, so "observed" and "confirmed" must stay in those
// places.
constexpr std::array<std::string_view, 3> kTiers = {"observed", "confirmed", "final"};
constexpr std::array<std::string_view, 3> kStatuses = {"verified", "invalidated", "exception"};
// Indexed by InvalidationReason when writing and cast back to it when reading. A new reason needs
// the same position here and in the enum, or names and values shift against each other.
constexpr std::array<std::string_view, 5> kReasons = {"reorg", "expired", "replay", "amount_mismatch", "rejected"};
constexpr std::array<std::string_view, 1> kKinds = {"overpayment"};

// Only Confirmed carries data: confirmed(12) becomes {"confirmed":12}, while the other two are
// bare strings.
bj::value tier_json(const VerificationTier& t) {
  switch (t.kind) {
    case VerificationTier::Kind::Observed: return "observed";
    case VerificationTier::Kind::Confirmed: return bj::object{{"confirmed", std::uint64_t{t.confirmations}}};
    case VerificationTier::Kind::Final: break;
  }
  return "final";
}

// `reason` is written only for Invalidated and `exception` only for Exception. Two statuses that
// differ just in the field their kind does not use give the same JSON, though operator== tells
// them apart.
bj::value status_json(const VerificationStatus& s) {
  switch (s.kind) {
    case VerificationStatus::Kind::Verified: return "verified";
    case VerificationStatus::Kind::Invalidated:
      return bj::object{{"invalidated", bj::object{{"reason", kReasons[static_cast<std::size_t>(s.reason)]}}}};
    case VerificationStatus::Kind::Exception: break;
  }
  return bj::object{{"exception", bj::object{{"kind", kKinds[static_cast<std::size_t>(s.exception)]}}}};
}

// An externally tagged enum: a bare string names a variant without data; an object with one
// member names the variant by its key and holds its data.
struct EnumForm {
  // Position of the variant in the names array given to read_enum.
  std::size_t index;
  std::optional<cj::Value> data;  // absent for the bare string form
};

template <std::size_t N>
cj::Result<EnumForm> read_enum(cj::Value v, const std::array<std::string_view, N>& names, std::string_view name) {
  // `at` is the string or key that held the name, so an unknown variant is reported at that name
  // and not at the end of the whole object.
  auto find = [&](std::string_view text, cj::Value at) -> cj::Result<std::size_t> {
    for (std::size_t i = 0; i < N; ++i) {
      if (names[i] == text) return i;
    }
    return std::unexpected(cj::Error::unknown_variant(text, names, at.end_position()));
  };
  if (v.is_string()) {
    auto i = find(v.as_string(), v);
    if (!i) return std::unexpected(std::move(i.error()));
    return EnumForm{*i, std::nullopt};
  }
  // {"confirmed":12} gives index 1 with 12 as data, still unread; the caller decides which data
  // its variant takes. An object with no member or with two falls through to the type error.
  if (v.is_object() && v.size() == 1) {
    cj::Member m = v.member(0);
    auto i = find(m.name(), m.key);
    if (!i) return std::unexpected(std::move(i.error()));
    return EnumForm{*i, m.value};
  }
  return std::unexpected(cj::invalid_type(v, fmt::format("enum {}", name)));
}

// A variant without data: a bare string, or the one-member object form with null.
template <std::size_t N>
cj::Result<std::size_t> read_unit(cj::Value v, const std::array<std::string_view, N>& names, std::string_view name) {
  auto e = read_enum(v, names, name);
  if (!e) return std::unexpected(std::move(e.error()));
  if (e->data && !e->data->is_null()) return std::unexpected(cj::invalid_type(*e->data, "unit variant"));
  return e->index;
}

// Observed and Final also accept the object form with null, so {"final":null} reads like "final"
// and {"final":1} is refused. A bare "confirmed" is refused because its count would be missing.
cj::Result<VerificationTier> read_tier(cj::Value v) {
  auto e = read_enum(v, kTiers, "VerificationTier");
  if (!e) return std::unexpected(std::move(e.error()));
  if (e->index == 1) {
    if (!e->data) return std::unexpected(cj::Error::invalid_type("unit variant", "newtype variant", v.end_position()));
    auto n = cj::read<std::uint32_t>(*e->data);
    if (!n) return std::unexpected(std::move(n.error()));
    return VerificationTier::confirmed(*n);
  }
  if (e->data && !e->data->is_null()) return std::unexpected(cj::invalid_type(*e->data, "unit variant"));
  return e->index == 0 ? VerificationTier::observed() : VerificationTier::final_();
}

// {"reason": r}, or [r]; r a unit variant of `names`.
template <std::size_t N>
cj::Result<std::size_t> read_inner(cj::Value v, std::string_view key, const std::array<std::string_view, N>& names,
                                   std::string_view name) {
  std::size_t index = 0;
  // `key` and `names` are parameters so that one reader serves both {"reason":...} and
  // {"kind":...}. The lambda binds the name table, since the reader passes it only the value.
  auto done = cj::RecordReader(v, fmt::format("struct variant {}", name))
                  .required(key, index, [&](cj::Value x) { return read_unit(x, names, name); })
                  .sequence_excess(cj::SeqExcess::InvalidLength)
                  .finish();
  if (!done) return std::unexpected(std::move(done.error()));
  return index;
}

// {"invalidated":{"reason":"expired"}} finds status index 1, then reason index 1, which is
// Expired. The field of the kind that was not read keeps its default, so equal JSON gives equal
// statuses.
cj::Result<VerificationStatus> read_status(cj::Value v) {
  auto e = read_enum(v, kStatuses, "VerificationStatus");
  if (!e) return std::unexpected(std::move(e.error()));
  VerificationStatus s;
  // The cast stays in range because read_enum returns a position within kStatuses, which lists the
  // names in the order of Kind.
  s.kind = static_cast<VerificationStatus::Kind>(e->index);
  if (e->index == 0) {
    if (e->data && !e->data->is_null()) return std::unexpected(cj::invalid_type(*e->data, "unit variant"));
    return s;
  }
  if (!e->data) return std::unexpected(cj::Error::invalid_type("unit variant", "struct variant", v.end_position()));
  if (e->index == 1) {
    auto r = read_inner(*e->data, "reason", kReasons, "InvalidationReason");
    if (!r) return std::unexpected(std::move(r.error()));
    s.reason = static_cast<InvalidationReason>(*r);
  } else {
    auto k = read_inner(*e->data, "kind", kKinds, "ExceptionKind");
    if (!k) return std::unexpected(std::move(k.error()));
    s.exception = static_cast<ExceptionKind>(*k);
  }
  return s;
}

// Only these two members have a field to land in; unlike the event itself, a verifier has no place
// for extension members.
cj::Result<VerifierRef> read_verifier(cj::Value v) {
  VerifierRef r;
  auto done = cj::RecordReader::for_struct(v, "VerifierRef")
                  .optional("identity", r.identity, read_entity)
                  .required("endpoint", r.endpoint)
                  .sequence_excess(cj::SeqExcess::InvalidLength)
                  .finish();
  if (!done) return std::unexpected(std::move(done.error()));
  return r;
}

}  // namespace

cj::Result<VerificationEvent> read_verification_event(cj::Value v) {
  // Refuses anything but an object up front, as the extras below are gathered by member name.
  if (auto r = require_object(v, "VerificationEvent"); !r) return std::unexpected(std::move(r.error()));
  VerificationEvent e;
  auto done = cj::RecordReader::for_struct(v, "VerificationEvent")
                  .required("object", e.object)
                  .required("quote_id", e.quote_id)
                  .optional("transaction", e.transaction)
                  .required("tier", e.tier, read_tier)
                  .required("status", e.status, read_status)
                  .required("verifier", e.verifier, read_verifier)
                  .optional("prev", e.prev)
                  .required("checked_at_ns", e.checked_at_ns)
                  .required("signer", e.signer, read_entity)
                  .optional("signature", e.sig, read_signature)
                  .finish();
  if (!done) return std::unexpected(std::move(done.error()));
  // This list must name each member read above. One left out would also be taken for an extension
  // and then be written a second time. A new field needs a place here, in the list in
  // write_direct, and in both writers.
  auto extra = read_extras(v, {"object", "quote_id", "transaction", "tier", "status", "verifier", "prev",
                               "checked_at_ns", "signer", "signature"});
  if (!extra) return std::unexpected(std::move(extra.error()));
  e.extension_members = std::move(*extra);
  return e;
}

EnvelopeResult<VerificationEvent> read_verification_event_text(std::string_view text) {
  return read_record<VerificationEvent>(as_bytes(text), read_verification_event);
}

// Assignment order is output order, because a Boost.JSON object keeps insertion order. Keep it in
// step with write_direct, or the text would depend on which path write() took.
bj::value VerificationEvent::to_json() const {
  bj::object o;
  o["object"] = object;
  o["quote_id"] = quote_id;
  if (transaction) o["transaction"] = *transaction;
  o["tier"] = tier_json(tier);
  o["status"] = status_json(status);
  bj::object ver;
  if (verifier.identity) ver["identity"] = verifier.identity->to_hex();
  ver["endpoint"] = verifier.endpoint;
  o["verifier"] = std::move(ver);
  if (prev) o["prev"] = *prev;
  o["checked_at_ns"] = checked_at_ns;
  o["signer"] = signer.to_hex();
  put_signature(o, sig);
  put_extras(o, extension_members);
  return o;
}

namespace {

// The compact text of to_json() without building its tree; false where the tree must decide.
bool write_direct(const VerificationEvent& e, std::string& out) {
  DirectWriter w(out);
  // A false return can come after members were already appended, so the caller must cut `out` back
  // to its old length.
  if (!w.text("object", e.object) || !w.text("quote_id", e.quote_id)) return false;
  if (e.transaction && !w.text("transaction", *e.transaction)) return false;
  switch (e.tier.kind) {
    case VerificationTier::Kind::Observed: w.raw("tier", "\"observed\""); break;
    case VerificationTier::Kind::Confirmed:
      // Doubled braces are fmt's escape for single ones: 12 confirmations give {"confirmed":12}.
      w.raw("tier", fmt::format(R"({{"confirmed":{}}})", e.tier.confirmations));
      break;
    case VerificationTier::Kind::Final: w.raw("tier", "\"final\""); break;
  }
  switch (e.status.kind) {
    case VerificationStatus::Kind::Verified: w.raw("status", "\"verified\""); break;
    case VerificationStatus::Kind::Invalidated:
      w.raw("status", fmt::format(R"({{"invalidated":{{"reason":"{}"}}}})", kReasons[static_cast<std::size_t>(e.status.reason)]));
      break;
    case VerificationStatus::Kind::Exception:
      w.raw("status", fmt::format(R"({{"exception":{{"kind":"{}"}}}})", kKinds[static_cast<std::size_t>(e.status.exception)]));
      break;
  }
  // The nested object is built in its own string and closed before it is inserted as raw text. Its
  // writer keeps its own state, so the outer members are not disturbed.
  std::string verifier;
  {
    DirectWriter v(verifier);
    // Hex digits need no JSON escaping, so the quotes can be added by hand. The endpoint is free
    // text and goes through text(), which may decline.
    if (e.verifier.identity) v.raw("identity", "\"" + e.verifier.identity->to_hex() + "\"");
    if (!v.text("endpoint", e.verifier.endpoint)) return false;
    v.close();
  }
  w.raw("verifier", verifier);
  if (e.prev && !w.text("prev", *e.prev)) return false;
  w.u64("checked_at_ns", e.checked_at_ns);
  w.raw("signer", "\"" + e.signer.to_hex() + "\"");
  if (e.sig) w.raw("signature", "\"" + signature_hex(*e.sig) + "\"");
  if (!w.extras(e.extension_members, {"object", "quote_id", "transaction", "tier", "status", "verifier", "prev",
                                       "checked_at_ns", "signer", "signature"})) {
    return false;
  }
  w.close();
  return true;
}

}  // namespace

// Appends to `out` and keeps what it already held. If it came in with 10 characters and the direct
// path stopped halfway, the resize goes back to 10 before the tree's text is added. When the tree
// cannot be written either, `out` ends as it came in.
void VerificationEvent::write(std::string& out) const {
  const std::size_t start = out.size();
  if (write_direct(*this, out)) return;
  out.resize(start);
  auto text = core::json::write_compact(to_json(), core::json::NonFinite::Null);
  if (text) out += *text;
}

// Hashes the canonical bytes, not the text from write(). The signature is part of them, so the
// event must be signed before its hash is taken as the `prev` of the next one.
EnvelopeResult<std::string> VerificationEvent::chain_hash() const {
  auto bytes = canonical_bytes(*this);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  return blake3_hex(as_bytes(*bytes));
}

}  // namespace vyx::payments
