// The wallet side of a payment, kept out of the flows: whatever must be signed to settle an
// x402 "exact" payment is handed to a signer supplied by the host, one per chain namespace
// ("eip155", "solana", "xrpl"). Each signer serves exactly one of the three signing
// operations by forwarding it to its host callback and refuses the other two with a fixed
// text. Signers are immutable and may be called from any runtime thread, several at once.
#pragma once

#include <boost/json/value.hpp>

#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "core/rt/join_handle.h"
#include "payments/schemes.h"

namespace vyx::payments {

// The signed artefact as text, or the whole failure as text.
using SignResult = std::expected<std::string, std::string>;

class SchemeSigner {
 public:
  virtual ~SchemeSigner() = default;
  // The payer's address on the signer's chain.
  virtual std::string address() const = 0;
  // The 0x-hex EIP-712 signature of the typed-data document.
  virtual rt::awaitable<SignResult> sign_typed_data(const boost::json::value& typed_data) const = 0;
  // The signed Solana transfer transaction, base64.
  virtual rt::awaitable<SignResult> sign_svm_transfer(const SvmTransferIntent& intent) const = 0;
  // The signed XRPL Payment blob, hex.
  virtual rt::awaitable<SignResult> sign_xrpl_payment(const XrplPaymentIntent& intent) const = 0;
};

// Chain namespace to signer, ordered.
using SignerMap = std::map<std::string, std::shared_ptr<const SchemeSigner>, std::less<>>;

// A signer that serves the operation taking `Served` (the typed-data document, or one of the
// two intents) through its callback, which receives its own copy of the argument.
template <class Served>
class ExternalSignerOf final : public SchemeSigner {
 public:
  using Callback = std::function<rt::awaitable<SignResult>(Served)>;
  ExternalSignerOf(std::string address, Callback sign) : address_(std::move(address)), sign_(std::move(sign)) {}
  std::string address() const override { return address_; }
  rt::awaitable<SignResult> sign_typed_data(const boost::json::value& typed_data) const override;
  rt::awaitable<SignResult> sign_svm_transfer(const SvmTransferIntent& intent) const override;
  rt::awaitable<SignResult> sign_xrpl_payment(const XrplPaymentIntent& intent) const override;

 private:
  std::string address_;
  Callback sign_;
};

using ExternalSigner = ExternalSignerOf<boost::json::value>;      // EVM: EIP-712 typed data
using ExternalSvmSigner = ExternalSignerOf<SvmTransferIntent>;    // Solana: transfer transactions
using ExternalXrplSigner = ExternalSignerOf<XrplPaymentIntent>;   // XRPL: Payment transactions

extern template class ExternalSignerOf<boost::json::value>;
extern template class ExternalSignerOf<SvmTransferIntent>;
extern template class ExternalSignerOf<XrplPaymentIntent>;

}  // namespace vyx::payments
