// One signed link of the verification history a provider keeps per quote: what one check of
// the payment showed (tier, outcome, verifier, time) and the chain hash of the event before it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/json_record.h"
#include "payments/canonical.h"

namespace vyx::payments {

inline constexpr std::string_view kVerificationTag = "vyx.payment.verification@1";

// How final the checked settlement is: Observed < Confirmed(n) < Final.
struct VerificationTier {
  enum class Kind : std::uint8_t { Observed, Confirmed, Final };
  Kind kind = Kind::Observed;
  std::uint32_t confirmations = 0;

  static VerificationTier observed() { return {}; }
  static VerificationTier confirmed(std::uint32_t n) { return {Kind::Confirmed, n}; }
  static VerificationTier final_() { return {Kind::Final}; }
  // Whether `reached` is at least as final as `required`.
  static bool satisfies(const VerificationTier& reached, const VerificationTier& required) noexcept;
  friend bool operator==(const VerificationTier&, const VerificationTier&) = default;
};

enum class InvalidationReason : std::uint8_t { Reorg, Expired, Replay, AmountMismatch, Rejected };
enum class ExceptionKind : std::uint8_t { Overpayment };

// A facilitator's free-text reason as one of ours; never fails.
InvalidationReason invalidation_from_facilitator_reason(std::string_view reason) noexcept;

struct VerificationStatus {
  enum class Kind : std::uint8_t { Verified, Invalidated, Exception };
  Kind kind = Kind::Verified;
  InvalidationReason reason = InvalidationReason::Rejected;
  ExceptionKind exception = ExceptionKind::Overpayment;
  friend bool operator==(const VerificationStatus&, const VerificationStatus&) = default;
};

struct VerifierRef {
  std::optional<EntityId> identity;
  std::string endpoint;
  friend bool operator==(const VerifierRef&, const VerifierRef&) = default;
};

class VerificationEvent {
 public:
  std::string object{kVerificationTag};
  std::string quote_id;
  std::optional<std::string> transaction;
  VerificationTier tier;
  VerificationStatus status;
  VerifierRef verifier;
  std::optional<std::string> prev;
  std::uint64_t checked_at_ns = 0;
  EntityId signer;
  std::optional<Signature> sig;
  Extras extension_members;

  friend bool operator==(const VerificationEvent&, const VerificationEvent&) = default;

  // BLAKE3 of the event's canonical bytes (signature included), 64 lowercase hex digits.
  EnvelopeResult<std::string> chain_hash() const;

  // Members in declared order (the state file's form), absent optionals left out.
  boost::json::value to_json() const;
  void write(std::string& out) const;

  const EntityId& signer_id() const noexcept { return signer; }
  std::optional<Signature>& signature() noexcept { return sig; }
  const std::optional<Signature>& signature() const noexcept { return sig; }
};

// Reads one event (or, through FromJson, a list): the tag, signature and `prev` are taken as
// written, unknown members kept.
core::json::Result<VerificationEvent> read_verification_event(core::json::Value v);
EnvelopeResult<VerificationEvent> read_verification_event_text(std::string_view text);

}  // namespace vyx::payments

template <>
struct vyx::core::json::FromJson<vyx::payments::VerificationEvent> {
  static Result<vyx::payments::VerificationEvent> read(Value v) { return vyx::payments::read_verification_event(v); }
};
