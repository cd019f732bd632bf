// The caller's signed, short-lived, single-use request for a quote, the verification the
// provider runs before issuing one, and the provider's replay guard that makes every signed
// request usable once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "payments/canonical.h"

namespace vyx::payments {

inline constexpr std::string_view kQuoteRequestTag = "vyx.payment.quote_request@1";
inline constexpr std::string_view kQuoteRequestNonceDomain = "vyx.payments.quote_request.nonce@1";
inline constexpr std::size_t kNonceLimit = 128;
inline constexpr std::uint64_t kRequestLifetimeCeilingNs = 60'000'000'000;
inline constexpr std::uint64_t kClockToleranceNs = 5'000'000'000;
// The lifetime the caller's channel gives the requests it builds.
inline constexpr std::uint64_t kRequestLifetimeNs = 30'000'000'000;

struct QuoteRequestError {
  enum class Kind : std::uint8_t {
    Envelope, WrongProvider, WrongCapability, TemplateMismatch, EmptyWindow, LifetimeTooLong,
    Expired, NotYetValid, NonceReplayed, NonceTooLong, GuardFull, CallerShareExhausted,
  };
  Kind kind = Kind::Envelope;
  EnvelopeError envelope;          // Envelope
  std::string requested, expected; // WrongCapability
  std::uint64_t claimed = 0, ceiling = 0;  // LifetimeTooLong
  std::size_t limit = 0;           // NonceTooLong: bytes; GuardFull: capacity; share

  std::string message() const;
};

class QuoteRequest {
 public:
  std::string object{kQuoteRequestTag};
  EntityId provider;
  EntityId caller;
  std::string capability;
  std::string template_hash;
  std::uint64_t issued_at_ns = 0;
  std::uint64_t expires_at_ns = 0;
  std::string nonce;
  std::optional<Signature> sig;
  Extras extra;

  // What the caller's channel builds: the hash of the template's exact bytes, a 30 s window
  // and the nonce derived from caller, capability, template, issuance and the channel's
  // request counter. Unsigned.
  static QuoteRequest build(const EntityId& caller, const EntityId& provider, std::string capability,
                            ByteView template_bytes, std::uint64_t issued_at_ns, std::uint64_t counter);

  // Reads one request; reader failures carry the JSON reader's message.
  static EnvelopeResult<QuoteRequest> read(ByteView bytes);

  // Every check the provider runs before issuing, in order; on success the nonce is recorded
  // in `guard`.
  static std::expected<QuoteRequest, QuoteRequestError> verify_for_issuance(
      ByteView bytes, const EntityId& own_id, std::string_view expected_capability, ByteView template_bytes,
      std::uint64_t now_ns, class SeenNonces& guard);
  // The same checks of a request already read from its bytes by `read`.
  static std::expected<QuoteRequest, QuoteRequestError> verify_for_issuance(
      QuoteRequest request, const EntityId& own_id, std::string_view expected_capability, ByteView template_bytes,
      std::uint64_t now_ns, class SeenNonces& guard);

  boost::json::value to_json() const;
  const EntityId& signer_id() const noexcept { return caller; }
  std::optional<Signature>& signature() noexcept { return sig; }
  const std::optional<Signature>& signature() const noexcept { return sig; }
};

// The provider's memory of accepted (caller, nonce) pairs, each until its request could no
// longer be accepted anyway. Bounded: at most `capacity` entries and a sixteenth of them per
// caller, so one identity cannot take issuance away from everyone. In memory only; one per
// provider, shared by every request it serves; the one mutex is held only inside a call.
class SeenNonces {
 public:
  static constexpr std::size_t kCapacity = 100'000;

  explicit SeenNonces(std::size_t capacity = kCapacity);

  std::expected<void, QuoteRequestError> check_and_record(const EntityId& caller, std::string_view nonce,
                                                          std::uint64_t until_ns, std::uint64_t now_ns);
  // Drops the entries whose time has passed and recounts.
  void sweep(std::uint64_t now_ns);
  // Takes back one recorded nonce (the quote it was spent on could not be issued).
  void forget(const EntityId& caller, std::string_view nonce);

  std::size_t size() const;
  std::size_t capacity() const noexcept { return capacity_; }
  std::size_t per_caller_share() const noexcept { return share_; }

 private:
  void sweep_locked(std::uint64_t now_ns);

  const std::size_t capacity_;
  const std::size_t share_;
  mutable std::mutex mu_;
  // Key: the caller's 32 bytes followed by the nonce.
  std::unordered_map<std::string, std::uint64_t> entries_;
  std::unordered_map<EntityId, std::size_t, mesh::identity::EntityIdHash> per_caller_;
  std::size_t sweep_at_;
  std::uint64_t earliest_ = UINT64_MAX;
};

}  // namespace vyx::payments
