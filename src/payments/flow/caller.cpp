#include "payments/flow/caller.h"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <fmt/format.h>

#include <algorithm>

#include "core/rt/time.h"
#include "payments/billing_event.h"
#include "payments/engine/engine.h"
#include "payments/terms.h"

namespace vyx::payments {

namespace bj = boost::json;

namespace {

using K = PaymentOutcome::Kind;
using PK = PayResponse::Kind;

// An item of the refusal's list: in double quotes, with quote marks, backslashes and control
// characters escaped.
void append_quoted(std::string& out, std::string_view item) {
  out += '"';
  for (const char ch : item) {
    const auto c = static_cast<unsigned char>(ch);
    switch (ch) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\u{{{:x}}}", c);
        } else {
          out += ch;
        }
    }
  }
  out += '"';
}

// The billing event's text when it is this payment's: it verifies, names the quote, the payer
// and the quote's provider.
bj::value accepted_billing(const std::string& text, const PaymentQuote& quote, const EntityId& payer) {
  auto event = BillingEvent::from_json_bytes(as_bytes(text));
  if (!event || event->quote_id != quote.quote_id || event->payer != payer || event->payee != quote.provider) {
    return nullptr;
  }
  return bj::string(text);
}

}  // namespace

std::string no_settleable_entry_text(const std::vector<RequirementsCarry>& accepts) {
  std::string list = "[";
  for (std::size_t i = 0; i < accepts.size(); ++i) {
    if (i > 0) list += ", ";
    const PaymentRequirements& r = accepts[i].view();
    append_quoted(list, fmt::format("({}, {})", r.scheme, r.network));
  }
  list += ']';
  return fmt::format(
      "no settleable accepts[] entry: terms offer {}; this caller settles mock:* always and exact/eip155 when a signer is "
      "configured",
      list);
}

CallerPaymentFlow CallerPaymentFlow::with_signer(std::string chain_namespace, std::shared_ptr<const SchemeSigner> signer) && {
  signers.insert_or_assign(std::move(chain_namespace), std::move(signer));
  return std::move(*this);
}

rt::awaitable<void> CallerPaymentFlow::release(const PaymentQuote& quote, std::uint64_t now_ns) const {
  (void)co_await spend.release_reservation(quote.quote_id, now_ns);
}

rt::awaitable<PaymentOutcome> CallerPaymentFlow::run(std::string capability, Bytes terms_bytes, BeforePay before_pay) const {
  // The terms: readable, the right tag, something priced.
  auto terms = PricingTerms::read(as_text(terms_bytes));
  if (!terms) co_return PaymentOutcome::refused("announced pricing terms are invalid: " + terms.error().message());

  // The first entry this caller can settle; later ones are not looked at.
  auto chosen = std::find_if(terms->accepts.begin(), terms->accepts.end(),
                             [&](const RequirementsCarry& r) { return can_settle(signers, r.view()); });
  if (chosen == terms->accepts.end()) co_return PaymentOutcome::refused(no_settleable_entry_text(terms->accepts));
  const RequirementsCarry& entry = *chosen;
  const EntityId caller = identity->entity_id();

  // An approved quote of this capability that can still be used, else a fresh one.
  std::optional<Bytes> quote_bytes;
  std::optional<std::string> approval_key;
  auto approved = co_await spend.approved_quote(capability);
  if (!approved) co_return PaymentOutcome::unavailable(approved.error().message(), false);
  if (*approved) {
    auto& [key, stored] = **approved;
    auto reused = PaymentQuote::from_json_bytes(stored);
    if (reused && clock->now_ns() < reused->expires_at_ns) {
      quote_bytes = std::move(stored);
      approval_key = std::move(key);
    } else {
      (void)co_await spend.clear_approval(key);
    }
  }
  if (!quote_bytes) {
    auto fresh = co_await channel->quote(caller, terms->provider, capability, entry);
    if (!fresh) co_return PaymentOutcome::unavailable(std::move(fresh.error().message), fresh.error().retryable);
    quote_bytes = std::move(*fresh);
  }

  // The quote must be exactly what discovery showed, for this caller; a reused one too. Read
  // once here, it goes to the channel with its bytes, checked.
  auto read = ReadQuote::from_json_bytes(std::move(*quote_bytes));
  if (!read) co_return PaymentOutcome::refused("provider quote failed verification: " + read.error().message());
  const PaymentQuote* quote = &read->quote();
  if (quote->caller != caller) co_return PaymentOutcome::refused("quote was issued to a different caller");
  if (quote->capability != capability) co_return PaymentOutcome::refused("quote binds a different capability");
  if (quote->provider != terms->provider) {
    co_return PaymentOutcome::refused("quote provider does not match the announced terms provider");
  }
  if (!std::ranges::equal(quote->requirements.bytes(), entry.bytes())) {
    co_return PaymentOutcome::refused("quote deviates from the announced terms \u2014 never pay more than discovery showed");
  }
  const std::uint64_t now = clock->now_ns();
  if (now >= quote->expires_at_ns) co_return PaymentOutcome::unavailable("provider quote arrived already expired", true);

  // The proof this payment would earn: the quote and, when the payer can sign, the binding to
  // the one invocation of this tool. A host that keeps proofs has it saved beside the spend
  // check, not after it: both are flushed saves of files of their own, and both must be on
  // the disk before the payment leaves.
  PaymentProof proof;
  proof.quote_id = quote->quote_id;
  if (!identity->is_read_only()) {
    const Bytes transcript = engine::invocation_binding_transcript(quote->quote_id, engine::tool_of(capability));
    proof.invocation_binding = identity->sign(transcript);
  }
  auto checking = spend.check_and_reserve(*quote, registry, now);
  std::optional<SpendResult<SpendDecision>> checked;
  if (before_pay) {
    using namespace boost::asio::experimental::awaitable_operators;
    // The host's save starts first, so that it is under way while the check saves.
    auto noting = before_pay(proof);
    checked.emplace(co_await (std::move(noting) && std::move(checking)));
  } else {
    checked.emplace(co_await std::move(checking));
  }
  auto& decision = *checked;
  if (!decision) co_return PaymentOutcome::unavailable(decision.error().message(), false);
  switch (decision->kind) {
    case SpendDecision::Kind::Allowed: break;
    case SpendDecision::Kind::RequiresApproval: {
      PaymentOutcome held;
      held.kind = K::RequiresPaymentApproval;
      held.quote_id = std::move(decision->quote_id);
      held.policy_reason = std::move(decision->policy_reason);
      held.approve_hint = std::move(decision->approve_hint);
      co_return held;
    }
    case SpendDecision::Kind::Denied: co_return PaymentOutcome::refused(std::move(decision->policy_reason));
  }

  auto payload = co_await author_payload(*quote);
  if (!payload) {
    co_await release(*quote, now);
    co_return PaymentOutcome::unavailable(std::move(payload.error()), false);
  }

  auto answer = co_await channel->pay_read(*read, *payload);
  // Presented again while its answer is lost on the way: one payload pays one quote, so the
  // provider settles it at most once and answers it again from what it stored. A repeat that
  // finds the first presentation still settling there (in progress) waits for the next pause.
  auto repeat_owed = [&](std::size_t repeated) {
    if (!answer) return answer.error().lost_on_the_way;
    return repeated > 0 && answer->kind == PK::InProgress;
  };
  for (std::size_t again = 0; again < pay_repeat_pauses.size() && repeat_owed(again); ++again) {
    auto pausing = rt::sleep(pay_repeat_pauses[again]);
    co_await std::move(pausing);
    auto repeating = channel->pay_read(*read, *payload);
    answer = co_await std::move(repeating);
  }
  if (!answer) co_return PaymentOutcome::unavailable(std::move(answer.error().message), answer.error().retryable);
  const bool mock = is_mock_network(quote->requirements.view().network);
  switch (answer->kind) {
    case PK::Served: break;
    case PK::PendingTier:
      co_return PaymentOutcome::unavailable(
          fmt::format("settled but confidence pending (reached {}, provider requires {})", answer->reached, answer->required),
          true);
    case PK::Rejected:
      if (mock) co_await release(*quote, now);
      co_return PaymentOutcome::refused("provider rejected the payment: " + answer->reason);
    case PK::Invalidated: co_return PaymentOutcome::unavailable("payment invalidated: " + answer->reason, false);
    case PK::Exception:
      co_return PaymentOutcome::unavailable(
          fmt::format("verification exception ({}) \u2014 provider policy handles manually", answer->exception_kind), false);
    case PK::InProgress: co_return PaymentOutcome::unavailable("another attempt on this quote is in flight", true);
    case PK::Failure:
      if (mock) co_await release(*quote, now);
      co_return PaymentOutcome::unavailable(std::move(answer->message), answer->retryable);
  }

  // Served: the approval is used up; the reservation stays as this spend's record.
  if (approval_key) (void)co_await spend.clear_approval(*approval_key);
  PaymentOutcome paid;
  paid.kind = K::Paid;
  paid.proof = std::move(proof);
  paid.receipt["billing_event"] = accepted_billing(answer->billing_event, *quote, caller);
  paid.receipt["quote_id"] = quote->quote_id;
  paid.receipt["transaction"] = answer->transaction ? bj::value(*answer->transaction) : bj::value(nullptr);
  co_return paid;
}

}  // namespace vyx::payments
