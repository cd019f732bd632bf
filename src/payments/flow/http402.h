// A paid HTTP fetch: one GET and, when the server answers 402 with an x402 version 2 demand,
// one paid GET of the same URL. The flow has no provider to quote it, so it writes its own
// unsigned local quote (issued by and to its identity), which stands for the payment in the
// spend policy (reservation, approvals) and feeds payload authoring. Every result, refusals
// and failures included, is a FetchOutcome; fetch_paid never fails and never repeats a request.
//
// What becomes of the reservation: made by an allowed spend check; given back after a failed
// authoring, a paid retry the destination policy refused, and a refused (or unreadable,
// non-2xx) paid response on a mock network; kept in every other case, Paid included, as the
// record of the spend in the day's total.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "payments/clock.h"
#include "payments/flow/authoring.h"
#include "payments/flow/signer.h"
#include "payments/http_policy.h"
#include "payments/quote.h"
#include "payments/registry.h"
#include "payments/spend.h"
#include "payments/x402.h"

namespace vyx::payments {

inline constexpr std::uint64_t kFetchBodyCap = 33'554'432;
inline constexpr std::size_t kRefusalExcerptBytes = 256;
inline constexpr std::string_view kCapabilityPrefix = "x402-http/";

// Numbers the fresh local quotes of the process, from 0.
extern std::atomic<std::uint64_t> ATTEMPT_SEQ;  // NOLINT(readability-identifier-naming)

struct FetchOutcome {
  enum class Kind : std::uint8_t {
    Fetched,                  // body, http_status: no redirect and no 402
    Paid,                     // body, settlement, http_status: the paid retry got 2xx
    RequiresPaymentApproval,  // quote_id, policy_reason, approve_hint
    Denied,                   // policy_reason: refused before any payment left
    ProviderRefused,          // http_status, error: the paid retry got a non-2xx status
    TransportError,           // error, retryable
  };
  Kind kind = Kind::TransportError;
  Bytes body;
  std::uint16_t http_status = 0;
  std::optional<X402Carry<SettlementResponse>> settlement;
  std::string quote_id;
  std::string policy_reason;
  std::string approve_hint;
  std::string error;
  bool retryable = false;

  static FetchOutcome denied(std::string reason);
  static FetchOutcome transport(std::string error, bool retryable);
};

struct X402HttpFlow {
  SpendPolicyEngine spend;
  AssetRegistry registry;
  std::shared_ptr<const EntityKeypair> identity;
  std::shared_ptr<const Clock> clock;
  std::shared_ptr<const HttpClient> client;
  std::atomic<std::uint64_t>* attempt_seq = &ATTEMPT_SEQ;
  SignerMap signers;
  DestinationPolicy destination_policy;

  rt::awaitable<FetchOutcome> fetch_paid(std::string url) const;

  static bool can_settle(const SignerMap& signers, const PaymentRequirements& requirements) {
    return payments::can_settle(signers, requirements);
  }
  rt::awaitable<std::expected<X402Carry<PaymentPayload>, std::string>> author_payload(const PaymentQuote& quote) const {
    return payments::author_payload(PayloadFlavour::Http, signers, identity->entity_id(), quote);
  }
  // Gives the quote's reservation back; a failure is not reported.
  rt::awaitable<void> release(const PaymentQuote& quote, std::uint64_t now_ns) const;
};

// 64 hex digits naming this process, fixed at first use.
const std::string& process_token();
// The JSON form of a quote, unchecked (no tag, hash or signature test).
std::optional<PaymentQuote> decode_local_quote(ByteView bytes);
// https, or plain http to a loopback IP literal.
bool is_payment_safe_url(std::string_view url);

}  // namespace vyx::payments
