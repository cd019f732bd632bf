/*
 * Validates, writes and reads the x402 documents, and builds the carries that pair a document's
 * bytes with its view. Received bytes go from from_bytes to parse_view, which parses the text,
 * calls the read_doc specialisation for the type and then its validate(). Syntax and shape errors
 * come out as NotJson, while broken rules keep the kind that validate() gave them. Authored
 * requirements are written to text and sent through the same path, so they meet the same checks as
 * received ones. Writers emit members in a fixed order and free-form values with sorted keys.
 */
#include "payments/x402.h"

#include <boost/json/object.hpp>

#include <fmt/format.h>

#include "core/base64.h"
#include "core/json_text.h"
#include "payments/canonical.h"
#include "payments/internal/x402_read.h"
#include "payments/units.h"

namespace vyx::payments {

namespace bj = boost::json;
using namespace internal;

// `version_read` is used only for UnsupportedVersion; the other kinds carry their detail in
// `text`. BadBase64 leaves the switch for the last return, which gives the function a result on
// every path.
std::string X402Error::message() const {
  switch (kind) {
    case Kind::NotJson: return "x402 document is not UTF-8 JSON: " + text;
    case Kind::Invalid: return "x402 document failed validation: " + text;
    case Kind::UnsupportedVersion:
      return fmt::format("unsupported x402Version {} (this build speaks {})", version_read, kX402Version);
    case Kind::BadBase64: break;
  }
  return "x402 carry is not valid base64: " + text;
}

// ---- validation ----

X402Result<void> PaymentRequirements::validate() const {
  // Checks stop at the first failure, so the message names one problem even when there are
  // several. The scheme and asset need only be non-empty: whether a scheme is known is not decided
  // here, and `extra` is not looked at.
  if (scheme.empty()) return std::unexpected(X402Error::invalid("PaymentRequirements.scheme is empty"));
  // The parsed chain id and amount are used only as a test and then dropped. The fields keep their
  // original text, which operator== compares.
  if (auto c = ChainId::parse(network); !c) {
    return std::unexpected(X402Error::invalid("PaymentRequirements.network: " + c.error().message()));
  }
  if (auto a = AtomicAmount::parse(amount); !a) {
    return std::unexpected(X402Error::invalid("PaymentRequirements.amount: " + a.error().message()));
  }
  if (asset.empty()) return std::unexpected(X402Error::invalid("PaymentRequirements.asset is empty"));
  if (pay_to.empty()) return std::unexpected(X402Error::invalid("PaymentRequirements.payTo is empty"));
  if (max_timeout_seconds == 0) {
    return std::unexpected(X402Error::invalid("PaymentRequirements.maxTimeoutSeconds must be positive"));
  }
  return {};
}

namespace {

// Only an exact match passes, so versions 1 and 3 are both refused. The number found travels in
// the error for the message to show.
X402Result<void> check_version(std::uint64_t v) {
  if (v != kX402Version) return std::unexpected(X402Error{X402Error::Kind::UnsupportedVersion, {}, v});
  return {};
}

}  // namespace

X402Result<void> PaymentRequired::validate() const {
  // The version comes first, so a document of another version is reported as such and not by
  // whichever field rule it breaks. This holds only once it has been read: a missing required
  // member has already failed in the reader.
  if (auto r = check_version(x402_version); !r) return r;
  if (accepts.empty()) {
    return std::unexpected(X402Error::invalid("PaymentRequired with an empty accepts[] demands nothing payable"));
  }
  // One bad entry refuses the whole demand, even if the others could be paid.
  for (const auto& a : accepts) {
    if (auto r = a.validate(); !r) return r;
  }
  return {};
}

X402Result<void> PaymentPayload::validate() const {
  if (auto r = check_version(x402_version); !r) return r;
  if (auto r = accepted.validate(); !r) return r;
  // Only the outer shape is checked, so an empty object passes. The contents belong to the scheme.
  if (!payload.is_object()) {
    return std::unexpected(X402Error::invalid("PaymentPayload.payload must be a scheme-specific object"));
  }
  return {};
}

X402Result<void> SettlementResponse::validate() const {
  if (auto c = ChainId::parse(network); !c) {
    return std::unexpected(X402Error::invalid("SettlementResponse.network: " + c.error().message()));
  }
  // A failed settlement may leave the transaction empty, but its network must still be a valid
  // chain id.
  if (success && transaction.empty()) {
    return std::unexpected(X402Error::invalid("SettlementResponse.transaction is empty on a successful settle"));
  }
  // The limit counts bytes and applies to failed settlements too: 1024 passes, 1025 is refused.
  if (transaction.size() > kMaxTransactionBytes) {
    return std::unexpected(X402Error::invalid(fmt::format("SettlementResponse.transaction of {} bytes is over the {}-byte limit",
                                                          transaction.size(), kMaxTransactionBytes)));
  }
  if (amount) {
    if (auto a = AtomicAmount::parse(*amount); !a) {
      return std::unexpected(X402Error::invalid("SettlementResponse.amount: " + a.error().message()));
    }
  }
  return {};
}

X402Result<void> VerifyResponse::validate() const {
  // The rule runs one way: a valid answer may still carry a reason. Presence is what counts, so an
  // empty reason text satisfies it.
  if (!is_valid && !invalid_reason) {
    return std::unexpected(X402Error::invalid("VerifyResponse invalid without an invalidReason"));
  }
  return {};
}

// ---- writers ----

namespace {

// `first` is shared by all the helpers writing one object: it holds back the comma for the first
// member and is then cleared. This writes only the key and colon, so the caller must append a
// value next.
void member(std::string& out, bool& first, std::string_view key) {
  if (!first) out += ',';
  first = false;
  core::json::append_json_string(out, key);
  out += ':';
}

void text_member(std::string& out, bool& first, std::string_view key, std::string_view value) {
  member(out, first, key);
  core::json::append_json_string(out, value);
}

void opt_text(std::string& out, bool& first, std::string_view key, const std::optional<std::string>& v) {
  if (v) text_member(out, first, key, *v);
}

// An absent value writes nothing at all, neither key nor null.
void opt_value(std::string& out, bool& first, std::string_view key, const std::optional<bj::value>& v) {
  if (!v) return;
  member(out, first, key);
  write_sorted(*v, out);
}

}  // namespace

// The amount is written as "amount" even if it was read as "maxAmountRequired", and unknown
// members are gone by now. The output can therefore differ from the text the value was read from.
void PaymentRequirements::write(std::string& out) const {
  bool first = true;
  out += '{';
  text_member(out, first, "scheme", scheme);
  text_member(out, first, "network", network);
  text_member(out, first, "amount", amount);
  text_member(out, first, "asset", asset);
  text_member(out, first, "payTo", pay_to);
  member(out, first, "maxTimeoutSeconds");
  fmt::format_to(std::back_inserter(out), "{}", max_timeout_seconds);
  opt_value(out, first, "extra", extra);
  out += '}';
}

void PaymentPayload::write(std::string& out) const {
  bool first = true;
  out += '{';
  member(out, first, "x402Version");
  fmt::format_to(std::back_inserter(out), "{}", x402_version);
  opt_value(out, first, "resource", resource);
  member(out, first, "accepted");
  // The nested write adds its own braces and keeps its own `first`, so the comma state of this
  // object is untouched.
  accepted.write(out);
  member(out, first, "payload");
  write_sorted(payload, out);
  opt_value(out, first, "extensions", extensions);
  out += '}';
}

void SettlementResponse::write(std::string& out) const {
  bool first = true;
  out += '{';
  member(out, first, "success");
  out += success ? "true" : "false";
  opt_text(out, first, "errorReason", error_reason);
  opt_text(out, first, "payer", payer);
  // Written even when empty, because the reader requires the member: a failed settlement gives
  // "transaction":"".
  text_member(out, first, "transaction", transaction);
  text_member(out, first, "network", network);
  opt_text(out, first, "amount", amount);
  opt_value(out, first, "extensions", extensions);
  out += '}';
}

void VerifyResponse::write(std::string& out) const {
  bool first = true;
  out += '{';
  member(out, first, "isValid");
  out += is_valid ? "true" : "false";
  opt_text(out, first, "invalidReason", invalid_reason);
  opt_text(out, first, "payer", payer);
  opt_value(out, first, "extra", extra);
  out += '}';
}

// ---- readers ----

namespace internal {

namespace {

// Turns null into an absent value, so {"extra":null} and a missing `extra` compare equal.
cj::Result<std::optional<bj::value>> read_opt_any(cj::Value v) {
  if (v.is_null()) return std::optional<bj::value>{};
  auto r = read_any(v);
  if (!r) return std::unexpected(std::move(r.error()));
  return std::optional<bj::value>(std::move(*r));
}

// Takes the full 64-bit range, so that an unexpected version number is still read and can be named
// by check_version.
cj::Result<std::uint64_t> read_u64(cj::Value v) { return cj::read_unsigned(v, UINT64_MAX, "u64"); }

}  // namespace

cj::Result<PaymentRequirements> read_requirements(cj::Value v) {
  if (auto r = require_object(v, "PaymentRequirements"); !r) return std::unexpected(std::move(r.error()));
  static constexpr std::string_view kKeys[] = {"scheme", "network", "amount", "asset",
                                               "payTo", "maxTimeoutSeconds", "extra"};
  PaymentRequirements out;
  bool seen[7] = {};
  // These pointers follow the first five entries of kKeys, and the branches below depend on the
  // same positions: 0 to 4 are texts, 5 is the timeout, 6 is `extra`. Changing the key order means
  // changing all of them.
  std::string* texts[] = {&out.scheme, &out.network, &out.amount, &out.asset, &out.pay_to};
  for (cj::Member m : v.members()) {
    std::string_view name = m.name();
    // The older name is mapped before the lookup, so both names share one slot. A document holding
    // both fails as a duplicate of "amount" and neither value silently wins.
    if (name == "maxAmountRequired") name = "amount";
    std::size_t i = 0;
    while (i < 7 && kKeys[i] != name) ++i;
    // Unknown members are skipped, not refused. They survive only in the bytes of a carry.
    if (i == 7) continue;
    if (seen[i]) return std::unexpected(cj::Error::duplicate_field(name, m.key.end_position()));
    seen[i] = true;
    if (i < 5) {
      auto s = cj::read_string(m.value);
      if (!s) return std::unexpected(std::move(s.error()));
      *texts[i] = std::move(*s);
    } else if (i == 5) {
      auto n = read_u64(m.value);
      if (!n) return std::unexpected(std::move(n.error()));
      out.max_timeout_seconds = *n;
    } else {
      auto e = read_opt_any(m.value);
      if (!e) return std::unexpected(std::move(e.error()));
      out.extra = std::move(*e);
    }
  }
  // The bound is 6 because `extra`, at position 6, is optional. If several members are missing,
  // the first in kKeys order is reported, whatever the order in the document.
  for (std::size_t i = 0; i < 6; ++i) {
    if (!seen[i]) return std::unexpected(cj::Error::missing_field(kKeys[i], v.end_position()));
  }
  return out;
}

// Bad Base64, unreadable JSON and a failed validation all become one reader error placed at this
// value, so the reader of the enclosing record can pass it on like its own.
cj::Result<RequirementsCarry> read_carry_field(cj::Value v) {
  if (!v.is_string()) return std::unexpected(cj::invalid_type(v, "a string"));
  auto carry = carry_from_base64(v.as_string());
  if (!carry) return std::unexpected(cj::custom_error(carry.error().message(), v));
  return std::move(*carry);
}

namespace {

// Declared without a body: parse_view needs a specialisation for its type, and a document type
// without one fails to build.
template <class D>
cj::Result<D> read_doc(cj::Value v);

template <>
cj::Result<PaymentRequirements> read_doc(cj::Value v) {
  return read_requirements(v);
}

template <>
cj::Result<PaymentRequired> read_doc(cj::Value v) {
  if (auto r = require_object(v, "PaymentRequired"); !r) return std::unexpected(std::move(r.error()));
  PaymentRequired d;
  auto done = cj::RecordReader::for_struct(v, "PaymentRequired")
                  .required("x402Version", d.x402_version, read_u64)
                  .optional("error", d.error)
                  .optional("resource", d.resource, read_any)
                  .required("accepts", d.accepts,
                            [](cj::Value a) -> cj::Result<std::vector<PaymentRequirements>> {
                              if (!a.is_array()) return std::unexpected(cj::invalid_type(a, "a sequence"));
                              std::vector<PaymentRequirements> out;
                              // The first bad entry ends the whole read. An empty array passes
                              // here and is refused later by validate().
                              for (cj::Value e : a.elements()) {
                                auto r = read_requirements(e);
                                if (!r) return std::unexpected(std::move(r.error()));
                                out.push_back(std::move(*r));
                              }
                              return out;
                            })
                  .optional("extensions", d.extensions, read_any)
                  .finish();
  if (!done) return std::unexpected(std::move(done.error()));
  return d;
}

// `payload` is read as any JSON value, and validate() then demands an object. A string there is
// thus an Invalid error, not a NotJson one.
template <>
cj::Result<PaymentPayload> read_doc(cj::Value v) {
  if (auto r = require_object(v, "PaymentPayload"); !r) return std::unexpected(std::move(r.error()));
  PaymentPayload d;
  auto done = cj::RecordReader::for_struct(v, "PaymentPayload")
                  .required("x402Version", d.x402_version, read_u64)
                  .optional("resource", d.resource, read_any)
                  .required("accepted", d.accepted, read_requirements)
                  .required("payload", d.payload, read_any)
                  .optional("extensions", d.extensions, read_any)
                  .finish();
  if (!done) return std::unexpected(std::move(done.error()));
  return d;
}

template <>
cj::Result<SettlementResponse> read_doc(cj::Value v) {
  if (auto r = require_object(v, "SettlementResponse"); !r) return std::unexpected(std::move(r.error()));
  SettlementResponse d;
  auto done = cj::RecordReader::for_struct(v, "SettlementResponse")
                  .required("success", d.success)
                  .optional("errorReason", d.error_reason)
                  .optional("payer", d.payer)
                  .required("transaction", d.transaction)
                  .required("network", d.network)
                  .optional("amount", d.amount)
                  .optional("extensions", d.extensions, read_any)
                  .finish();
  if (!done) return std::unexpected(std::move(done.error()));
  return d;
}

template <>
cj::Result<VerifyResponse> read_doc(cj::Value v) {
  if (auto r = require_object(v, "VerifyResponse"); !r) return std::unexpected(std::move(r.error()));
  VerifyResponse d;
  auto done = cj::RecordReader::for_struct(v, "VerifyResponse")
                  .required("isValid", d.is_valid)
                  .optional("invalidReason", d.invalid_reason)
                  .optional("payer", d.payer)
                  .optional("extra", d.extra, read_any)
                  .finish();
  if (!done) return std::unexpected(std::move(done.error()));
  return d;
}

template <class D>
X402Result<D> parse_view(std::string_view text) {
  // Used for syntax errors and for wrong shapes alike, so a well-formed document without "amount"
  // also gets the NotJson kind. The type name in front tells which document was being read.
  auto not_json = [](const cj::Error& e) {
    return X402Error{X402Error::Kind::NotJson, fmt::format("{}: {}", D::kName, e.to_string())};
  };
  auto doc = cj::Document::parse(text, parse_options());
  if (!doc) return std::unexpected(not_json(doc.error()));
  auto view = read_doc<D>(doc->root());
  if (!view) return std::unexpected(not_json(view.error()));
  // Runs after the whole view is filled, since the rules look across members, such as `success`
  // and `transaction`.
  if (auto ok = view->validate(); !ok) return std::unexpected(std::move(ok.error()));
  return std::move(*view);
}

}  // namespace

}  // namespace internal

template <class D>
X402Result<X402Carry<D>> X402Carry<D>::from_bytes(Bytes bytes) {
  // The text is a view into `bytes`, so parsing must finish before the bytes are moved into the
  // carry below.
  auto view = internal::parse_view<D>(as_text(bytes));
  if (!view) return std::unexpected(std::move(view.error()));
  return X402Carry(std::move(bytes), std::move(*view));
}

// from_bytes is defined only in this file, so each document type must be instantiated here,
// matching the extern declarations in the header. A new type needs both lines and its own
// read_doc.
template class X402Carry<PaymentRequirements>;
template class X402Carry<PaymentRequired>;
template class X402Carry<PaymentPayload>;
template class X402Carry<SettlementResponse>;
template class X402Carry<VerifyResponse>;

// The writer checks nothing, so requirements with an empty scheme are written out and then refused
// when from_bytes reads them back. The resulting view comes from the bytes, not from `value`.
X402Result<RequirementsCarry> author_requirements(const PaymentRequirements& value) {
  std::string text;
  value.write(text);
  return RequirementsCarry::from_bytes(Bytes(text.begin(), text.end()));
}

// Encodes the stored bytes, not the view, so whitespace and unknown members come back unchanged
// after decoding.
std::string carry_to_base64(const RequirementsCarry& carry) { return core::to_base64(carry.bytes()); }

// Only a decoding failure gives BadBase64. Once the bytes are out, errors from from_bytes pass
// through with their own kind.
X402Result<RequirementsCarry> carry_from_base64(std::string_view text) {
  auto bytes = core::from_base64(text);
  if (!bytes) return std::unexpected(X402Error{X402Error::Kind::BadBase64, core::describe(bytes.error())});
  return RequirementsCarry::from_bytes(std::move(*bytes));
}

// Entries are read for shape only and validate() is not called, so a zero timeout is not refused
// at this stage. An empty array gives an empty list, and one unreadable entry fails the whole
// list.
std::expected<std::vector<PaymentRequirements>, std::string> read_requirements_list(std::string_view text) {
  auto doc = cj::Document::parse(text, parse_options());
  if (!doc) return std::unexpected(doc.error().to_string());
  cj::Value root = doc->root();
  if (!root.is_array()) return std::unexpected(cj::invalid_type(root, "a sequence").to_string());
  std::vector<PaymentRequirements> out;
  for (cj::Value e : root.elements()) {
    auto r = read_requirements(e);
    if (!r) return std::unexpected(r.error().to_string());
    out.push_back(std::move(*r));
  }
  return out;
}

}  // namespace vyx::payments
