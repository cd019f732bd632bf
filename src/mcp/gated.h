// Gated invocation: the consumer-side guard around a gateway call. Before anything is sent it
// describes the capability, checks the arguments against the tool's input schema, checks
// consent (allowlist, pins, the pin store) and, for a priced capability, pays through the
// caller's payment flow; then it invokes, telling the gateway whether the call may be repeated
// once sent.
#pragma once

#include <boost/json/value.hpp>

#include <any>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "mcp/gateway.h"
#include "sdk/consent/policy.h"
#include "sdk/pins/pin_store.h"

namespace vyx::mcp {

struct ValidationError {
  std::string message;
  std::optional<std::string> field;
  static ValidationError field_error(std::string name, std::string message) { return {std::move(message), std::move(name)}; }
  // "invalid argument `f`: m", or "invalid arguments: m" without a field.
  std::string display() const;
};

struct PaymentFlowError {
  enum class Kind : std::uint8_t { ApprovalRequired, Refused, Unavailable };
  Kind kind;
  std::string message;     // Refused, Unavailable
  bool retryable = false;  // Unavailable
  std::any approval;       // ApprovalRequired: the flow's record, passed through unread
};

// The caller-side payment interface.
class PaymentFlow {
 public:
  virtual ~PaymentFlow() = default;
  virtual rt::awaitable<std::expected<PaymentProof, PaymentFlowError>> pay(CapabilityId id, std::string pricing_terms) = 0;
  // A proof paid for whose call then failed on the way (the provider unreachable, or gone
  // mid-call): kept, it is offered by the next call of that capability before anything is paid
  // again, since the provider keeps a paid quote redeemable. Nothing is kept by default.
  virtual void keep_unserved(const CapabilityId& id, PaymentProof proof) {
    (void)id;
    (void)proof;
  }
  virtual rt::awaitable<std::optional<PaymentProof>> take_unserved(const CapabilityId& id) {
    (void)id;
    co_return std::nullopt;
  }
  // A proof just paid for, before its call is sent: a flow that keeps proofs for a process
  // started again after this one was killed records it here.
  virtual rt::awaitable<void> note_paid(const CapabilityId& id, const PaymentProof& proof) {
    (void)id;
    (void)proof;
    co_return;
  }
  // The call that presented `proof` ended other than lost on the way (it ran, or the provider
  // refused the proof): nothing is left to present it for.
  virtual rt::awaitable<void> note_used(const CapabilityId& id, const PaymentProof& proof) {
    (void)id;
    (void)proof;
    co_return;
  }
};

struct GatedOutcome {
  enum class Kind : std::uint8_t { Invoked, InvalidArguments, RequiresApproval, RequiresPaymentApproval, Gateway };
  Kind kind;
  std::optional<CallToolResult> result;       // Invoked
  std::optional<ValidationError> validation;  // InvalidArguments
  std::optional<CapabilityId> cap_id;         // RequiresApproval
  std::any payment_approval;                  // RequiresPaymentApproval
  std::optional<GatewayError> error;          // Gateway
};

namespace validation {
// "integer" holds a number written without fraction or exponent that fits in 64 bits.
bool json_type_is(std::string_view type_name, const boost::json::value& value);
std::string describe_type_decl(const boost::json::value& declaration);
// "null", "boolean", "number", "string", "array", "object".
std::string_view type_name_of(const boost::json::value& value);
std::optional<ValidationError> validate_arguments(const boost::json::value& schema, const boost::json::value& args);
}  // namespace validation

// `Gateway` is a type with describe and invoke as MeshGateway has them.
template <class Gateway>
rt::awaitable<GatedOutcome> gated_invoke(Gateway& gateway, const sdk::consent::ConsentPolicy& consent,
                                         const sdk::pins::PinStore* pins, std::shared_ptr<PaymentFlow> payment_flow,
                                         CapabilityId id, boost::json::value arguments);

namespace gated_detail {
std::optional<GatedOutcome> consent_and_arguments(const CapabilityDetail& detail,
                                                  const sdk::consent::ConsentPolicy& consent,
                                                  const sdk::pins::PinStore* pins, const CapabilityId& id,
                                                  const boost::json::value& arguments);
GatedOutcome from_payment_failure(PaymentFlowError e);
std::string no_flow_text(const CapabilityId& id);
// The provider's refusal of a kept proof that a new payment answers: the quote was redeemed
// after all (the call ran and only its answer was lost), is no longer known there, was never
// settled (its payment, kept before it was sent, did not complete), or is frozen, so that
// nothing serves against it (the settlement did not pay for it, or a settle whose answer was
// lost left a payment that can no longer move, and whether it moved could not be found).
bool kept_proof_spent(const GatewayError& e);
// The provider's refusal of a proof it cannot answer for now (its engine unusable, or the
// facilitator unable to say whether the payment behind it moved): the quote is intact there,
// so the proof stays kept for the next call, which presents it again, and nothing is paid
// afresh meanwhile.
bool proof_answered_later(const GatewayError& e);
// The codec's refusal when the arguments, written as the call's body, pass the body limit:
// the invoke would fail before sending, so a priced call pays nothing for it.
std::optional<GatewayError> oversized_arguments(const boost::json::value& arguments);
// Pays for a call of `id` and, paid, notes the proof with the flow before the call is sent.
rt::awaitable<std::expected<PaymentProof, PaymentFlowError>> pay_noted(PaymentFlow& flow, CapabilityId id,
                                                                       std::string pricing_terms);
}  // namespace gated_detail

template <class Gateway>
rt::awaitable<GatedOutcome> gated_invoke(Gateway& gateway, const sdk::consent::ConsentPolicy& consent,
                                         const sdk::pins::PinStore* pins, std::shared_ptr<PaymentFlow> payment_flow,
                                         CapabilityId id, boost::json::value arguments) {
  using K = GatedOutcome::Kind;
  auto describing = gateway.describe(id);
  auto detail = co_await std::move(describing);
  if (!detail) co_return GatedOutcome{K::Gateway, {}, {}, {}, {}, std::move(detail.error())};
  if (auto refused = gated_detail::consent_and_arguments(*detail, consent, pins, id, arguments)) co_return std::move(*refused);
  std::optional<PaymentProof> proof;
  bool kept = false;
  if (detail->pricing_terms) {
    if (!payment_flow) {
      co_return GatedOutcome{K::Gateway, {}, {}, {}, {}, GatewayError::denied(gated_detail::no_flow_text(id))};
    }
    if (auto oversized = gated_detail::oversized_arguments(arguments)) {
      co_return GatedOutcome{K::Gateway, {}, {}, {}, {}, std::move(*oversized)};
    }
    auto taking = payment_flow->take_unserved(id);
    proof = co_await std::move(taking);
    kept = proof.has_value();
    if (!proof) {
      auto paying = gated_detail::pay_noted(*payment_flow, id, *detail->pricing_terms);
      auto paid = co_await std::move(paying);
      if (!paid) co_return gated_detail::from_payment_failure(std::move(paid.error()));
      proof = std::move(*paid);
    }
  }
  const bool send_once = detail->pricing_terms.has_value() || proof.has_value() || detail->credential_status != "none";
  // A kept proof may be refused as spent: the call then pays and goes again, with these.
  std::optional<boost::json::value> again;
  if (kept) again.emplace(arguments);
  auto invoking = gateway.invoke(id, std::move(arguments), proof, send_once);
  auto result = co_await std::move(invoking);
  if (!result && again && gated_detail::kept_proof_spent(result.error())) {
    auto spent = payment_flow->note_used(id, *proof);
    co_await std::move(spent);
    auto paying = gated_detail::pay_noted(*payment_flow, id, *detail->pricing_terms);
    auto paid = co_await std::move(paying);
    if (!paid) co_return gated_detail::from_payment_failure(std::move(paid.error()));
    proof = std::move(*paid);
    auto invoking_again = gateway.invoke(id, std::move(*again), proof, send_once);
    result = co_await std::move(invoking_again);
  }
  if (proof) {
    // Lost on the way, or an answer the provider could not send: the provider keeps (or has
    // given back) the quote for the next call.
    if (!result && (result.error().kind == GatewayError::Kind::Transport || result.error().undelivered ||
                    gated_detail::proof_answered_later(result.error()))) {
      payment_flow->keep_unserved(id, std::move(*proof));
    } else {
      auto done = payment_flow->note_used(id, *proof);
      co_await std::move(done);
    }
  }
  if (!result) co_return GatedOutcome{K::Gateway, {}, {}, {}, {}, std::move(result.error())};
  co_return GatedOutcome{K::Invoked, std::move(*result), {}, {}, {}, {}};
}

}  // namespace vyx::mcp
