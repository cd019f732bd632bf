// The caller's side of a paid capability call over the mesh: check the provider's announced
// pricing terms, pick the first entry this caller can settle, reuse an operator-approved quote
// or ask the provider for a fresh one, check that the quote is exactly what discovery showed,
// let the spend policy decide and reserve, author the payload, pay, and turn the provider's
// answer into one PaymentOutcome. Fail-closed: any mismatch is a refusal, nothing is paid
// without a reservation, and the reservation is given back only after a failed authoring or a
// rejection or failure on a mock network.
//
// A flow is assembled by its host and never changes afterwards; any number of runs may share
// it. It holds no lock: the spend policy file's lock is the spend engine's.
#pragma once

#include <functional>

#include <chrono>
#include <vector>

#include <boost/json/object.hpp>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "payments/clock.h"
#include "payments/flow/authoring.h"
#include "payments/flow/signer.h"
#include "payments/proof.h"
#include "payments/provider/provider.h"
#include "payments/registry.h"
#include "payments/spend.h"

namespace vyx::payments {

struct PaymentOutcome {
  enum class Kind : std::uint8_t { Paid, RequiresPaymentApproval, Refused, Unavailable };
  Kind kind = Kind::Unavailable;
  PaymentProof proof;           // Paid
  boost::json::object receipt;  // Paid: "billing_event", "quote_id", "transaction"
  std::string quote_id;         // RequiresPaymentApproval
  std::string policy_reason;    // RequiresPaymentApproval
  std::string approve_hint;     // RequiresPaymentApproval
  std::string reason;           // Refused
  std::string error;            // Unavailable
  bool retryable = false;       // Unavailable

  static PaymentOutcome refused(std::string reason) {
    PaymentOutcome o;
    o.kind = Kind::Refused;
    o.reason = std::move(reason);
    return o;
  }
  static PaymentOutcome unavailable(std::string error, bool retryable) {
    PaymentOutcome o;
    o.error = std::move(error);
    o.retryable = retryable;
    return o;
  }
};

struct CallerPaymentFlow {
  SpendPolicyEngine spend;
  AssetRegistry registry;
  std::shared_ptr<const EntityKeypair> identity;
  std::shared_ptr<const ProviderChannel> channel;
  std::shared_ptr<const Clock> clock;
  SignerMap signers;
  // A payment whose answer was lost on the way (the provider may have settled it) is presented
  // again after each of these pauses; the provider answers a settled one with its stored bill.
  std::vector<std::chrono::milliseconds> pay_repeat_pauses{std::chrono::milliseconds(500), std::chrono::seconds(2)};

  // Adds (or replaces) the signer of one chain namespace; used while the host builds the flow.
  CallerPaymentFlow with_signer(std::string chain_namespace, std::shared_ptr<const SchemeSigner> signer) &&;

  // Called with the proof of a payment that may be sent, beside its spend check (before the
  // check's answer is known, and before the payload is authored): a host that keeps proofs for
  // a restart records it here, before the payment may move. The payment is sent only once
  // both are done.
  using BeforePay = std::function<rt::awaitable<void>(const PaymentProof& proof)>;

  // `capability` is "<provider part>/<capability part>"; `terms` the announced PricingTerms.
  // Every failure is an outcome.
  rt::awaitable<PaymentOutcome> run(std::string capability, Bytes terms, BeforePay before_pay = {}) const;

  rt::awaitable<std::expected<X402Carry<PaymentPayload>, std::string>> author_payload(const PaymentQuote& quote) const {
    return payments::author_payload(PayloadFlavour::Caller, signers, identity->entity_id(), quote);
  }
  // Gives the quote's reservation back; a failure is not reported.
  rt::awaitable<void> release(const PaymentQuote& quote, std::uint64_t now_ns) const;
};

// The refusal when no accepts[] entry can be settled, listing every entry's (scheme, network).
std::string no_settleable_entry_text(const std::vector<RequirementsCarry>& accepts);

}  // namespace vyx::payments
