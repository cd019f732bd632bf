/*
 * Checks a capability call before it is made and turns payment trouble into outcomes a caller can
 * act on. Arguments are validated against the declared input schema first, then consent is looked
 * up. An empty optional from these checks means nothing stops the call, while a filled one is the
 * final answer. Payment errors become a request for approval or a gateway error, and predicates
 * sort gateway denials by the reason string they carry. The functions keep no state of their own:
 * policy, pins and payment flow are passed in by the caller.
 */
#include "mcp/gated.h"

#include <boost/json.hpp>

#include <algorithm>

#include "mesh/rpc/codec.h"
#include "mesh/rpc/error.h"

namespace vyx::mcp {

// Measures the arguments in their written form with sorted members, not the parsed value. A text
// of exactly kMaxBody bytes passes and one byte more gives the error. Empty is also returned when
// the value could not be written, so it does not prove that the arguments fit.
std::optional<GatewayError> gated_detail::oversized_arguments(const boost::json::value& arguments) {
  auto text = write_sorted_json(arguments);
  if (!text || text->size() <= mesh::rpc::kMaxBody) return std::nullopt;
  return GatewayError::other(mesh::rpc::message(mesh::rpc::RpcError::codec(
      mesh::rpc::CodecDirection::Encode, "length " + std::to_string(text->size()) + " exceeds limit " +
                                             std::to_string(mesh::rpc::kMaxBody) + " for body")));
}

std::string ValidationError::display() const {
  if (field) return "invalid argument `" + *field + "`: " + message;
  return "invalid arguments: " + message;
}

namespace validation {

// Integers and doubles share the name "number", so 1.5 sent to an integer field is reported as
// "got number".
std::string_view type_name_of(const boost::json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::null: return "null";
    case boost::json::kind::bool_: return "boolean";
    case boost::json::kind::int64:
    case boost::json::kind::uint64:
    case boost::json::kind::double_: return "number";
    case boost::json::kind::string: return "string";
    case boost::json::kind::array: return "array";
    case boost::json::kind::object: return "object";
  }
  return "null";
}

bool json_type_is(std::string_view t, const boost::json::value& v) {
  if (t == "null") return v.is_null();
  if (t == "boolean") return v.is_bool();
  if (t == "number") return v.is_number();
  // Goes by the stored kind, not the numeric value: 2 matches, while 2.0, which Boost.JSON parses
  // as a double, matches only "number".
  if (t == "integer") return v.is_int64() || v.is_uint64();
  if (t == "string") return v.is_string();
  if (t == "array") return v.is_array();
  if (t == "object") return v.is_object();
  // A type name not listed above accepts every value, so an unfamiliar schema keyword does not
  // block a call.
  return true;
}

// Words the expected type for an error: ["string","null"] becomes `string` or `null`. Entries that
// are not strings are left out.
std::string describe_type_decl(const boost::json::value& decl) {
  if (decl.is_string()) return "`" + std::string(decl.get_string()) + "`";
  if (decl.is_array()) {
    std::string out;
    for (const auto& e : decl.get_array()) {
      if (!e.is_string()) continue;
      if (!out.empty()) out += " or ";
      out += "`" + std::string(e.get_string()) + "`";
    }
    return out;
  }
  return "the declared type";
}

// A shallow check that stops at the first problem: required names, then the declared type of each
// top-level property. Nested schemas and other keywords are not looked at, and arguments the
// schema does not mention pass.
std::optional<ValidationError> validate_arguments(const boost::json::value& schema, const boost::json::value& args) {
  const auto* s = schema.if_object();
  if (!s || s->empty()) return std::nullopt;
  bool describes_object = false;
  if (const auto* type = s->if_contains("type")) {
    if (type->is_string() && type->get_string() == "object") describes_object = true;
    if (type->is_array()) {
      const auto& arr = type->get_array();
      describes_object = std::any_of(arr.begin(), arr.end(),
                                     [](const boost::json::value& e) { return e.is_string() && e.get_string() == "object"; });
    }
  }
  // A schema without an object type still counts as describing an object when it has either of
  // these members. Otherwise nothing is checked, not even that the arguments are an object.
  if (!describes_object) describes_object = s->contains("properties") || s->contains("required");
  if (!describes_object) return std::nullopt;
  const auto* obj = args.if_object();
  if (!obj) return ValidationError{"arguments must be a JSON object", std::nullopt};
  if (const auto* req = s->if_contains("required"); req && req->is_array()) {
    for (const auto& name : req->get_array()) {
      if (!name.is_string()) continue;
      const std::string n(name.get_string());
      // Only presence counts here, so a field sent as null satisfies "required" and is left to the
      // type check below.
      if (!obj->contains(n)) return ValidationError::field_error(n, "missing required field `" + n + "`");
    }
  }
  const auto* props = s->if_contains("properties");
  if (!props || !props->is_object()) return std::nullopt;
  std::vector<const boost::json::key_value_pair*> entries;
  for (const auto& kv : props->get_object()) entries.push_back(&kv);
  // Sorting by key makes the reported field independent of the schema's member order: if both b
  // and a have wrong types, a is named.
  std::sort(entries.begin(), entries.end(),
            [](auto* a, auto* b) { return std::string_view(a->key()) < std::string_view(b->key()); });
  for (const auto* kv : entries) {
    const auto* value = obj->if_contains(kv->key());
    const auto* decl_obj = kv->value().if_object();
    if (!value || !decl_obj) continue;
    const auto* type = decl_obj->if_contains("type");
    if (!type) continue;
    bool accepted = true;
    if (type->is_string()) {
      accepted = json_type_is(type->get_string(), *value);
    } else if (type->is_array()) {
      // An empty type list accepts anything. Otherwise one matching entry is enough, and an entry
      // that is not a string also accepts, since it cannot be judged.
      accepted = type->get_array().empty();
      for (const auto& e : type->get_array()) {
        if (!e.is_string() || json_type_is(e.get_string(), *value)) {
          accepted = true;
          break;
        }
      }
    }
    if (!accepted) {
      const std::string n(kv->key());
      return ValidationError::field_error(n, "field `" + n + "` must be of type " + describe_type_decl(*type) + ", got " +
                                                 std::string(type_name_of(*value)));
    }
  }
  return std::nullopt;
}

}  // namespace validation

namespace gated_detail {

std::optional<GatedOutcome> consent_and_arguments(const CapabilityDetail& detail,
                                                  const sdk::consent::ConsentPolicy& consent,
                                                  const sdk::pins::PinStore* pins, const CapabilityId& id,
                                                  const boost::json::value& arguments) {
  using K = GatedOutcome::Kind;
  // Runs before the consent lookup, so a malformed call is answered as InvalidArguments and does
  // not lead to an approval request.
  if (auto bad = validation::validate_arguments(detail.input_schema, arguments)) {
    return GatedOutcome{K::InvalidArguments, {}, std::move(*bad), {}, {}, {}};
  }
  // Any one source of consent is enough. The pin store may be null, in which case only the policy
  // decides.
  const bool consented = consent.is_allowed(id) || consent.is_pinned(id) || (pins && pins->is_approved(id));
  if (!consented) return GatedOutcome{K::RequiresApproval, {}, {}, id, {}, {}};
  return std::nullopt;
}

// Takes the error by value so that the approval can be moved into the outcome. The retryable flag
// survives only as text inside the transport message. The return after the switch covers a kind
// outside the listed ones.
GatedOutcome from_payment_failure(PaymentFlowError e) {
  using K = GatedOutcome::Kind;
  switch (e.kind) {
    case PaymentFlowError::Kind::ApprovalRequired:
      return GatedOutcome{K::RequiresPaymentApproval, {}, {}, {}, std::move(e.approval), {}};
    case PaymentFlowError::Kind::Refused: return GatedOutcome{K::Gateway, {}, {}, {}, {}, GatewayError::denied(e.message)};
    case PaymentFlowError::Kind::Unavailable:
      return GatedOutcome{K::Gateway, {}, {}, {}, {},
                          GatewayError::transport(std::string("payment flow unavailable (retryable=") +
                                                  (e.retryable ? "true" : "false") + "): " + e.message)};
  }
  return GatedOutcome{K::Gateway, {}, {}, {}, {}, GatewayError::other(e.message)};
}

// Matches on the exact reason string, so these literals must stay equal to what the denying side
// sends. A denial without a schematic, or with another reason, gives false.
bool kept_proof_spent(const GatewayError& e) {
  return e.kind == GatewayError::Kind::Denied && e.schematic &&
         (e.schematic->reason == "already_redeemed" || e.schematic->reason == "unknown_quote" ||
          e.schematic->reason == "not_settled" || e.schematic->reason == "quote_frozen");
}

// Its reason is not among those of kept_proof_spent, so the two predicates are never both true for
// one error.
bool proof_answered_later(const GatewayError& e) {
  return e.kind == GatewayError::Kind::Denied && e.schematic && e.schematic->reason == "engine_unavailable";
}

std::string no_flow_text(const CapabilityId& id) {
  return "capability `" + id.display() +
         "` is paid but this caller has no payment flow configured (fail-closed: paid capabilities never serve unpaid)";
}

}  // namespace gated_detail

// The id is a by-value parameter, so it lives in the coroutine frame across both awaits; the flow
// is only referenced and must outlive the coroutine. The proof is noted before it is returned, so
// a caller that receives one knows the noting has finished. A failed payment is returned unchanged
// and nothing is noted.
rt::awaitable<std::expected<PaymentProof, PaymentFlowError>> gated_detail::pay_noted(PaymentFlow& flow, CapabilityId id,
                                                                                     std::string pricing_terms) {
  auto paying = flow.pay(id, std::move(pricing_terms));
  auto paid = co_await std::move(paying);
  if (paid) {
    auto noting = flow.note_paid(id, *paid);
    co_await std::move(noting);
  }
  co_return paid;
}

}  // namespace vyx::mcp
