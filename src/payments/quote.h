// A provider's signed, expiring offer to one caller: one call of a capability costs what the
// enclosed x402 requirements say, priced under a named asset-registry revision. The two derived
// hashes make it self-checking: `terms_hash` binds what is sold and at what price, `quote_id`
// binds that to the two parties and the moment of issuance.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "payments/canonical.h"
#include "payments/registry.h"
#include "payments/x402.h"

namespace vyx::payments {

inline constexpr std::string_view kQuoteTag = "vyx.payment.quote@1";
inline constexpr std::string_view kTermsHashDomain = "vyx.payments.quote.terms_hash@1";
inline constexpr std::string_view kQuoteIdDomain = "vyx.payments.quote.quote_id@1";
// How long a quote the provider issues stays payable.
inline constexpr std::uint64_t kQuoteTtlNs = 60'000'000'000;

class PaymentQuote {
 public:
  std::string object{kQuoteTag};
  std::string quote_id;
  EntityId provider;
  EntityId caller;
  std::string capability;
  std::optional<std::string> input_hash;
  RequirementsCarry requirements;
  RegistryRef asset_registry;
  std::uint64_t issued_at_ns = 0;
  std::uint64_t expires_at_ns = 0;
  std::string terms_hash;
  std::optional<Signature> sig;
  Extras extra;

  // Unsigned, with both hashes derived; refuses nothing (check_integrity tests the window).
  static PaymentQuote make(const EntityId& provider, const EntityId& caller, std::string capability,
                           std::optional<std::string> input_hash, RequirementsCarry requirements,
                           RegistryRef asset_registry, std::uint64_t issued_at_ns, std::uint64_t expires_at_ns);

  // The tag, the integrity checks and the provider's signature; the clock is not consulted.
  static EnvelopeResult<PaymentQuote> from_json_bytes(ByteView bytes);
  // The JSON form alone: no tag, integrity or signature check (a caller's own local quote).
  static EnvelopeResult<PaymentQuote> read_unchecked(ByteView bytes);

  // issued < expires, then both stored hashes equal their derivations (exact text).
  EnvelopeResult<void> check_integrity() const;
  std::string derive_terms_hash() const;
  std::string derive_quote_id(std::string_view terms_hash) const;

  boost::json::value to_json() const;
  const EntityId& signer_id() const noexcept { return provider; }
  std::optional<Signature>& signature() noexcept { return sig; }
  const std::optional<Signature>& signature() const noexcept { return sig; }

 private:
  PaymentQuote() = default;
};

// A quote with the exact bytes it was read from, read by PaymentQuote::from_json_bytes (tag,
// integrity, the provider's signature): whoever it is handed to on the same side of the call
// has it checked already and sends on the bytes as they came.
class ReadQuote {
 public:
  static EnvelopeResult<ReadQuote> from_json_bytes(Bytes bytes);

  const PaymentQuote& quote() const noexcept { return quote_; }
  const Bytes& bytes() const noexcept { return bytes_; }
  PaymentQuote take_quote() && { return std::move(quote_); }

 private:
  ReadQuote(Bytes bytes, PaymentQuote quote) : bytes_(std::move(bytes)), quote_(std::move(quote)) {}
  Bytes bytes_;
  PaymentQuote quote_;
};

}  // namespace vyx::payments
