// Turning the requirement a quote prices into the x402 version 2 PaymentPayload that pays it:
// whether the requirement can be settled at all, the scheme's authorization, the one signature
// or signed transaction it needs from the right signer, and the authored document as exact
// bytes with its validated view. Authoring records nothing; retried for the same quote and
// payer it derives the same EVM nonce again.
#pragma once

#include <boost/json/value.hpp>

#include <expected>
#include <string>
#include <string_view>

#include "payments/flow/signer.h"
#include "payments/quote.h"
#include "payments/schemes.h"
#include "payments/x402.h"

namespace vyx::payments {

inline constexpr std::string_view kEvmNonceDomain = "vyx.payments.exact_evm.nonce@1";
inline constexpr std::string_view kMockNonceDomain = "vyx.payments.mock.payload_nonce@1";
inline constexpr std::uint64_t kEvmValidityBackdateSecs = 60;
inline constexpr std::uint64_t kEvmValiditySpanSecs = 3600;
inline constexpr std::uint64_t kNsPerSecond = 1'000'000'000;

// The two flows author alike but for the mock nonce and one refusal text.
enum class PayloadFlavour : std::uint8_t {
  Caller,  // mesh payments: the mock nonce is derived; "(fail-closed)" on a refusal
  Http,    // HTTP 402 payments: the mock nonce is the quote id
};

// The text before the first ":" (all of it without one).
std::string_view network_namespace(std::string_view network) noexcept;

// Mock networks always; scheme "exact" on eip155, solana or xrpl only with a signer there.
bool can_settle(const SignerMap& signers, const PaymentRequirements& requirements);

// EIP-3009 authorization: validity from 60 s before issue for at most an hour, cut at expiry.
ExactEvmAuthorization exact_evm_authorization_for_quote(const PaymentQuote& quote, std::string_view payer);

// The Solana or XRPL payload object, signed by `signer`.
rt::awaitable<std::expected<boost::json::value, std::string>> author_opaque_blob_payload(
    std::string_view chain_namespace, const PaymentRequirements& requirements, const SchemeSigner& signer);

// Awaits at most one signing operation.
rt::awaitable<std::expected<X402Carry<PaymentPayload>, std::string>> author_payload(PayloadFlavour flavour,
                                                                                    const SignerMap& signers,
                                                                                    const EntityId& caller,
                                                                                    const PaymentQuote& quote);

}  // namespace vyx::payments
