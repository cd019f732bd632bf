/*
 * Simulates a payment facilitator in memory: verify and settle answer from the bytes they are
 * given and from a mode armed for those exact requirements. The two coroutines pass straight on to
 * verify_now and settle_now, which check the scheme, pick the mode and build a response document.
 * Modes, verify counts and settled payloads sit in separate tables keyed by digest, each under its
 * own mutex, and no two of these are held at once. Settling does not look at whether a verify came
 * before.
 */
#include "payments/facilitator.h"

#include <fmt/format.h>

#include "core/hex.h"
#include "crypto/blake3.h"
#include "payments/canonical.h"
#include "payments/units.h"

namespace vyx::payments {

std::string_view kind_name(FacilitatorError::Kind kind) noexcept {
  switch (kind) {
    case FacilitatorError::Kind::Timeout: return "Timeout";
    case FacilitatorError::Kind::Unavailable: return "Unavailable";
    case FacilitatorError::Kind::Protocol: return "Protocol";
    case FacilitatorError::Kind::Rejected: return "Rejected";
  }
  // Reached only by a value outside the enumerators.
  return "Protocol";
}

std::string FacilitatorError::to_string() const {
  return fmt::format("facilitator {} (retryable={}): {}", kind_name(kind), retryable ? "true" : "false", message);
}

namespace {

FacilitatorResult<void> mock_scheme_check(const RequirementsCarry& requirements) {
  const PaymentRequirements& r = requirements.view();
  if (r.scheme == kMockScheme && r.network == kMockNetwork) return {};
  return std::unexpected(FacilitatorError::protocol(
      fmt::format("mock facilitator speaks scheme `mock` on `mock:vyx`, got `{}` on `{}`", r.scheme, r.network)));
}

// Writes the document out and parses it back, so the carry is built from bytes as a received
// answer would be. A parse failure becomes a protocol error.
template <class D>
FacilitatorResult<X402Carry<D>> carry_of(const D& document) {
  std::string text;
  document.write(text);
  auto carry = X402Carry<D>::from_bytes(Bytes(text.begin(), text.end()));
  if (!carry) return std::unexpected(FacilitatorError::protocol(carry.error().message()));
  return std::move(*carry);
}

VerifyResponse invalid_answer(std::string reason) {
  VerifyResponse r;
  r.is_valid = false;
  r.invalid_reason = std::move(reason);
  return r;
}

}  // namespace

// The same payload gives the same transaction id each time. The domain hashed in front keeps the
// id apart from the plain payload digest that settle_now stores.
std::string MockFacilitator::tx_for(ByteView payload_bytes) {
  crypto::Blake3Hasher h;
  h.update(kMockTxDomain);
  h.update(payload_bytes);
  return "mock:" + core::to_hex(h.finalize());
}

VerifyResponse MockFacilitator::invalid() { return invalid_answer("reorged_out"); }

// The key is the digest of the raw bytes, so requirements equal in meaning but spaced differently
// are armed separately. Arming again replaces the mode.
void MockFacilitator::arm(ByteView requirements_bytes, MockMode mode) {
  std::string digest = blake3_hex(requirements_bytes);
  std::lock_guard lock(modes_mu_);
  modes_.insert_or_assign(std::move(digest), mode);
}

MockMode MockFacilitator::mode_for(const std::string& requirements_digest) const {
  {
    std::lock_guard lock(modes_mu_);
    if (auto it = modes_.find(requirements_digest); it != modes_.end()) return it->second;
  }
  return default_mode_.load();
}

std::uint32_t MockFacilitator::verify_calls(ByteView requirements_bytes) const {
  const std::string digest = blake3_hex(requirements_bytes);
  std::lock_guard lock(states_mu_);
  auto it = verify_calls_.find(digest);
  return it == verify_calls_.end() ? 0 : it->second;
}

FacilitatorResult<VerifyOutcome> MockFacilitator::verify_now(const PayloadCarry& payload,
                                                            const RequirementsCarry& requirements) const {
  if (auto c = mock_scheme_check(requirements); !c) return std::unexpected(std::move(c.error()));
  const std::string digest = blake3_hex(requirements.bytes());
  const MockMode mode = mode_for(digest);
  std::uint32_t count = 0;
  {
    std::lock_guard lock(states_mu_);
    // Counted before the payload is compared, so a mismatched call counts too, while one refused
    // for its scheme does not. The first call yields 1.
    count = ++verify_calls_[digest];
  }
  // Comes before the mode: a mismatched payload gets this answer even when a timeout is armed.
  if (!(payload.view().accepted == requirements.view())) return carry_of(invalid_answer("payload_requirements_mismatch"));
  switch (mode) {
    case MockMode::Normal: break;
    case MockMode::ShortSettle: return carry_of(invalid_answer("wrong_amount"));
    case MockMode::ReorgOnReverify:
      // The first verify passes and later ones answer reorged_out. The count belongs to the
      // requirements, not the payload, so a second payload under the same requirements already
      // sees 2.
      if (count != 1) return carry_of(invalid());
      break;
    case MockMode::Replayed: return carry_of(invalid_answer("payload_replayed"));
    case MockMode::ExpiredRequirements: return carry_of(invalid_answer("expired_requirements"));
    case MockMode::VerifyTimeout:
      return std::unexpected(FacilitatorError::timeout("mock facilitator armed with verification_timeout"));
  }
  VerifyResponse ok;
  ok.is_valid = true;
  return carry_of(ok);
}

FacilitatorResult<SettleOutcome> MockFacilitator::settle_now(const PayloadCarry& payload,
                                                            const RequirementsCarry& requirements) const {
  if (auto c = mock_scheme_check(requirements); !c) return std::unexpected(std::move(c.error()));
  const MockMode mode = mode_for(blake3_hex(requirements.bytes()));
  {
    std::string digest = blake3_hex(payload.bytes());
    // Lookup and insert share one lock, so of two concurrent settles of a payload only one gets in
    // as the first. The payload is marked whatever the mode then answers: after an
    // expired_requirements answer, another settle is rejected as already settled, unless Replayed
    // is armed.
    std::lock_guard lock(settled_mu_);
    if (settled_.contains(digest)) {
      if (mode != MockMode::Replayed) return std::unexpected(FacilitatorError::rejected("payment already settled"));
    } else {
      settled_.insert(std::move(digest));
    }
  }
  SettlementResponse r;
  r.network = std::string(kMockNetwork);
  switch (mode) {
    case MockMode::Normal:
    // These two modes act on verify alone; their settle succeeds in full.
    case MockMode::ReorgOnReverify:
    case MockMode::VerifyTimeout:
      r.success = true;
      r.transaction = tx_for(payload.bytes());
      r.amount = requirements.view().amount;
      break;
    case MockMode::ShortSettle: {
      r.success = true;
      r.transaction = tx_for(payload.bytes());
      auto a = AtomicAmount::parse(requirements.view().amount);
      const u128 v = a ? a->value() : 0;
      // Reports one unit less than required: 1000 becomes 999. Zero, or an amount that does not
      // parse, gives 0, as subtracting from an unsigned zero would wrap to a huge amount.
      r.amount = AtomicAmount(v == 0 ? 0 : v - 1).to_canonical_string();
      break;
    }
    case MockMode::Replayed: r.error_reason = "payload_replayed"; break;
    case MockMode::ExpiredRequirements: r.error_reason = "expired_requirements"; break;
  }
  return carry_of(r);
}

rt::awaitable<FacilitatorResult<VerifyOutcome>> MockFacilitator::verify(const PayloadCarry& payload,
                                                                        const RequirementsCarry& requirements) const {
  co_return verify_now(payload, requirements);
}

rt::awaitable<FacilitatorResult<SettleOutcome>> MockFacilitator::settle(const PayloadCarry& payload,
                                                                        const RequirementsCarry& requirements) const {
  co_return settle_now(payload, requirements);
}

}  // namespace vyx::payments
