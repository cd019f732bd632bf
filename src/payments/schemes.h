// The x402 scheme "exact" on its three chain families: what the payer's signer must sign,
// derived from one requirements entry with every check, and the payload object that carries
// the signer's answer. And the replay identity of a payment built from those payload members.
#pragma once

#include <boost/json/value.hpp>

#include <cstdint>
#include <optional>
#include <string>

#include "payments/x402.h"

namespace vyx::payments {

// EIP-3009 TransferWithAuthorization, as the payer signs it.
struct ExactEvmAuthorization {
  std::string from;
  std::string to;     // must equal the requirements' payTo
  std::string value;  // must equal the requirements' amount
  std::uint64_t valid_after = 0;   // "validAfter", Unix seconds
  std::uint64_t valid_before = 0;  // "validBefore"
  std::string nonce;  // "0x" and 64 hex digits
};

struct SvmTransferIntent {
  std::string network, mint, pay_to, amount, fee_payer;
  std::optional<std::string> memo;
  boost::json::value to_json() const;  // keys in this order, an absent memo as null
};

struct XrplPaymentIntent {
  std::string network, asset, pay_to, amount, invoice_id;
  std::optional<std::uint32_t> destination_tag, source_tag;
  boost::json::value to_json() const;
};

namespace exact_evm {
// The EIP-712 typed data of the authorization (objects with sorted keys).
X402Result<boost::json::value> typed_data(const PaymentRequirements& r, const ExactEvmAuthorization& a);
boost::json::value payload_object(const ExactEvmAuthorization& a, std::string_view signature);
}  // namespace exact_evm

namespace exact_svm {
X402Result<SvmTransferIntent> transfer_intent(const PaymentRequirements& r);
X402Result<boost::json::value> payload_object(std::string_view transaction_b64);
}  // namespace exact_svm

namespace exact_xrpl {
X402Result<XrplPaymentIntent> payment_intent(const PaymentRequirements& r);
X402Result<std::optional<std::uint32_t>> optional_tag(const std::optional<boost::json::value>& extra,
                                                      std::string_view name);
X402Result<boost::json::value> payload_object(std::string_view signed_tx_blob_hex);
}  // namespace exact_xrpl

namespace payload {
// ASCII letters lowered, then one leading "0x" removed; validity is not checked.
std::string hex_key(std::string_view text);
}  // namespace payload

inline constexpr std::string_view kReplayIdentityDomain = "vyx.payments.replay_identity@2";

}  // namespace vyx::payments
