// The five x402 (version 2) documents as this system reads and writes them, and the carry that
// keeps a document's exact bytes beside its validated view. A document is never re-written
// from its parsed form: the bytes are what is stored, forwarded and hashed, the view is what is
// inspected and compared. Holding a carry means holding a valid document.
#pragma once

#include <boost/json/value.hpp>

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/bytes.h"

namespace vyx::payments {

inline constexpr std::uint64_t kX402Version = 2;

struct X402Error {
  enum class Kind : std::uint8_t {
    NotJson,             // "x402 document is not UTF-8 JSON: <text>"
    Invalid,             // "x402 document failed validation: <text>"
    UnsupportedVersion,  // "unsupported x402Version <read> (this build speaks 2)"
    BadBase64,           // "x402 carry is not valid base64: <text>"
  };
  Kind kind = Kind::Invalid;
  std::string text;
  std::uint64_t version_read = 0;

  static X402Error invalid(std::string text) { return {Kind::Invalid, std::move(text)}; }
  std::string message() const;
};

template <class T>
using X402Result = std::expected<T, X402Error>;

// One way a resource may be paid. The five texts compare byte for byte; `extra` compares as a
// JSON value (members in any order, 1 and 1.0 differ).
struct PaymentRequirements {
  static constexpr std::string_view kName = "PaymentRequirements";
  std::string scheme;
  std::string network;
  std::string amount;  // read from "amount" or its older name "maxAmountRequired"
  std::string asset;
  std::string pay_to;  // "payTo"
  std::uint64_t max_timeout_seconds = 0;
  std::optional<boost::json::value> extra;  // JSON null reads as absent

  X402Result<void> validate() const;
  // Compact, keys in the order above, `extra` with sorted keys at every depth.
  void write(std::string& out) const;
  friend bool operator==(const PaymentRequirements&, const PaymentRequirements&) = default;
};

// The demand of a server that answered 402. Read only.
struct PaymentRequired {
  static constexpr std::string_view kName = "PaymentRequired";
  std::uint64_t x402_version = 0;
  std::optional<std::string> error;
  std::optional<boost::json::value> resource;
  std::vector<PaymentRequirements> accepts;
  std::optional<boost::json::value> extensions;

  X402Result<void> validate() const;
};

// A payment against one chosen requirements entry; `payload` is the scheme's object.
struct PaymentPayload {
  static constexpr std::string_view kName = "PaymentPayload";
  std::uint64_t x402_version = 0;
  std::optional<boost::json::value> resource;
  PaymentRequirements accepted;
  boost::json::value payload;
  std::optional<boost::json::value> extensions;

  X402Result<void> validate() const;
  void write(std::string& out) const;
};

// The longest settlement transaction id read from a facilitator. Real ids are short (an EVM
// hash is 66 characters, a Solana signature at most 88, an XRPL hash 64, the mock's 69), and
// one id is copied into the quote's record, the state's consumed-transactions index, the
// signed bill and the billing log, and twice into the pay reply (the bill and beside it),
// whose frame holds 4 MiB: an answer naming a longer one is refused as it is read, before the
// engine records anything as paid, rather than billed and then never deliverable.
inline constexpr std::size_t kMaxTransactionBytes = 1024;

struct SettlementResponse {
  static constexpr std::string_view kName = "SettlementResponse";
  bool success = false;
  std::optional<std::string> error_reason;
  std::optional<std::string> payer;
  std::string transaction;  // required, may be empty when !success, at most kMaxTransactionBytes
  std::string network;
  std::optional<std::string> amount;
  std::optional<boost::json::value> extensions;

  X402Result<void> validate() const;
  void write(std::string& out) const;
};

struct VerifyResponse {
  static constexpr std::string_view kName = "VerifyResponse";
  bool is_valid = false;
  std::optional<std::string> invalid_reason;
  std::optional<std::string> payer;
  std::optional<boost::json::value> extra;

  X402Result<void> validate() const;
  void write(std::string& out) const;
};

template <class D>
class X402Carry;
class PaymentQuote;

X402Result<X402Carry<PaymentRequirements>> author_requirements(const PaymentRequirements& value);
X402Result<std::string> payment_replay_key(const X402Carry<PaymentPayload>& carry);

// A document's exact bytes (surrounding whitespace included) and the view they parse to.
// Immutable; the view changes only by making a new carry from new bytes.
template <class D>
class X402Carry {
 public:
  // Reads one JSON value of D (whitespace around it only, nesting below 128 levels), then
  // validates it. Reader failures are NotJson prefixed with D's name.
  static X402Result<X402Carry> from_bytes(Bytes bytes);

  // Writes the requirements with their writer, reads the bytes back and validates them.
  static X402Result<X402Carry> author(const D& value)
    requires std::same_as<D, PaymentRequirements>
  {
    return author_requirements(value);
  }

  // The payment's on-chain identity (see payment_replay_key in schemes.h).
  X402Result<std::string> replay_key() const
    requires std::same_as<D, PaymentPayload>
  {
    return payment_replay_key(*this);
  }

  const Bytes& bytes() const noexcept { return bytes_; }
  std::string_view text() const noexcept { return as_text(bytes_); }
  const D& view() const noexcept { return view_; }

 private:
  friend class PaymentQuote;  // reads its carry in place
  X402Carry() = default;
  X402Carry(Bytes bytes, D view) : bytes_(std::move(bytes)), view_(std::move(view)) {}
  Bytes bytes_;
  D view_;
};

extern template class X402Carry<PaymentRequirements>;
extern template class X402Carry<PaymentRequired>;
extern template class X402Carry<PaymentPayload>;
extern template class X402Carry<SettlementResponse>;
extern template class X402Carry<VerifyResponse>;

using RequirementsCarry = X402Carry<PaymentRequirements>;

// A carry inside one of the system's own records: the standard Base64 of its bytes.
std::string carry_to_base64(const RequirementsCarry& carry);
// Strict Base64 (BadBase64 with the decoder's message), then from_bytes.
X402Result<RequirementsCarry> carry_from_base64(std::string_view text);

// Reads a JSON array of requirements objects (the provider's configured list); the reader's
// message with its position on failure.
std::expected<std::vector<PaymentRequirements>, std::string> read_requirements_list(std::string_view text);

}  // namespace vyx::payments
