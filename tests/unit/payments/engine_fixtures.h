/*
 * Builds the signed quotes, mock payloads, scripted facilitator and engine that the payment engine
 * tests share. A quote and a payload made from the same requirements text match, and the engine
 * runs as the provider that signs quotes by default, so the defaults together lead to a served
 * payment. Tests steer the outcome by changing the facilitator's public fields between calls,
 * while the engine reaches it through a pointer to const.
 */
#pragma once

#include <boost/json/serialize.hpp>

#include <fmt/format.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>

#include "core/rt/block_on.h"
#include "core/rt/runtime.h"
#include "payments/engine/engine.h"
#include "support/temp_dir.h"
#include "unit/payments/fixtures.h"

namespace vyx::payments::test {

inline constexpr std::uint64_t kIssuedNs = 1'700'000'000'000'000'000;
// The first instant at which a default quote is refused; one nanosecond earlier it is still taken.
inline constexpr std::uint64_t kExpiresNs = kIssuedNs + kQuoteTtlNs;
inline constexpr std::uint64_t kNowNs = kIssuedNs + 1'000'000'000;

// Equal arguments give the same quote_id, which lets a test find the record a child process wrote.
// For a distinct quote, change the capability or move `issued` by a nanosecond.
inline PaymentQuote signed_quote(const RegistryRef& ref, std::string_view requirements_text = kMock,
                                 std::string capability = "svc/echo", std::uint64_t issued = kIssuedNs,
                                 const EntityKeypair& provider = provider_key()) {
  PaymentQuote q = PaymentQuote::make(provider.entity_id(), caller_key().entity_id(), std::move(capability), std::nullopt,
                                      requirements(requirements_text), ref, issued, issued + kQuoteTtlNs);
  if (!sign(q, provider)) std::abort();
  return q;
}

// A mock payment for `requirements_text`, told apart from others by `nonce`.
inline PayloadCarry mock_payload(std::string_view requirements_text = kMock, std::string_view nonce = "n1") {
  // Doubled braces are fmt escapes for single ones. The requirements go in unquoted as a JSON
  // object, the nonce unescaped inside quotes.
  std::string text = fmt::format(R"({{"x402Version":2,"accepted":{},"payload":{{"mock_authorization":"ok","nonce":"{}"}}}})",
                                 requirements_text, nonce);
  return *PayloadCarry::from_bytes(bytes_of(text));
}

// Answers of its own choosing, counting calls.
class ScriptedFacilitator final : public Facilitator {
 public:
  std::string verify_answer = R"({"isValid":true})";
  std::string settle_answer = R"({"success":true,"transaction":"tx1","network":"mock:vyx","amount":"5"})";
  std::optional<FacilitatorError> verify_error, settle_error;
  // The verifies answered before `verify_error` is returned (counted in `verifies`): set with
  // it before a payment, the answer of a pass that payment starts is known in advance.
  int verify_error_after = 0;
  // Unset, it makes the engine skip its route check; an empty list refuses any route asked for.
  SupportedPairs pairs;
  std::optional<FacilitatorError> pairs_error;
  // Mutable because the interface's methods are const, atomic because tests read them while a
  // sweep calls from runtime threads.
  mutable std::atomic<int> verifies{0}, settles{0}, supported_calls{0};

  VerifierRef reference() const override { return {std::nullopt, "scripted"}; }
  rt::awaitable<FacilitatorResult<VerifyOutcome>> verify(const PayloadCarry&, const RequirementsCarry&) const override {
    const int n = ++verifies;
    // With verify_error_after = 1, the first verify is answered and the second (2 > 1) fails.
    if (verify_error && n > verify_error_after) co_return std::unexpected(*verify_error);
    co_return *VerifyOutcome::from_bytes(bytes_of(verify_answer));
  }
  rt::awaitable<FacilitatorResult<SettleOutcome>> settle(const PayloadCarry&, const RequirementsCarry&) const override {
    ++settles;
    if (settle_error) co_return std::unexpected(*settle_error);
    // An answer that does not read is one whose outcome is unknown, as over HTTP.
    auto carry = SettleOutcome::from_bytes(bytes_of(settle_answer));
    if (!carry) {
      FacilitatorError e = FacilitatorError::protocol("/settle response: " + carry.error().message());
      // With this flag the engine keeps the quote's record, frozen, to resolve later; a plain
      // settle error releases the claim.
      e.outcome_unknown = true;
      co_return std::unexpected(std::move(e));
    }
    co_return std::move(*carry);
  }
  rt::awaitable<FacilitatorResult<SupportedPairs>> supported_pairs() const override {
    ++supported_calls;
    if (pairs_error) co_return std::unexpected(*pairs_error);
    co_return pairs;
  }
};

// Two calls with one `state` act as two hosts sharing a file. Without a log, bills stay marked
// unpublished.
inline std::shared_ptr<PaymentEngine> make_engine(std::shared_ptr<const Facilitator> facilitator,
                                                  const std::filesystem::path& state,
                                                  std::shared_ptr<BillingLog> log = nullptr,
                                                  bool require_binding = false,
                                                  std::uint64_t claim_ttl_ns = kDefaultClaimTtlNs) {
  PaymentEngineConfig c;
  c.identity = std::make_shared<EntityKeypair>(provider_key());
  c.facilitator = std::move(facilitator);
  c.registry = registry::default_registry_v1(provider_key().entity_id());
  c.state_path = state;
  c.billing_log = std::move(log);
  c.require_invocation_binding = require_binding;
  c.claim_ttl_ns = claim_ttl_ns;
  // No start time is set; tests needing one copy config(), set started_ns and create another
  // engine.
  return *PaymentEngine::create(std::move(c));
}

}  // namespace vyx::payments::test
