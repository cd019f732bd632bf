// The two sensing subprotocols' frames: interest frames (0x0C02: registrations toward the
// rendezvous leader or toward providers, and deregistrations) and readiness attestations
// (0x0C03: signed beats). Every frame is at most 4096 bytes encoded: encoders refuse larger
// ones, receivers skip them before decoding. A received registration becomes a trusted
// InterestSpec only through validated_spec. Pure but for the counters, which are atomics
// raised without locks.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <variant>

#include "mesh/identity/entity_id.h"
#include "mesh/identity/entity_keypair.h"
#include "mesh/node/internal/sensing/identity.h"
#include "mesh/org/cert.h"

namespace vyx::mesh::node::sensing {

inline constexpr std::uint16_t kInterestSubprotocol = 0x0C02;
inline constexpr std::uint16_t kAttestationSubprotocol = 0x0C03;
inline constexpr std::uint64_t kInterestStream = 0x0C02;
inline constexpr std::uint64_t kAttestationStream = 0x0C03;
// Attestations re-sent from a node's cache; they never confirm continuity.
inline constexpr std::uint64_t kResentAttestationStream = 0x10C03;
inline constexpr std::size_t kMaxSensingFrame = 4096;
inline constexpr std::size_t kMaxConstraintBytes = 1024;

// The node's sensing counters, raised without locks.
struct SensingCounters {
  std::atomic<std::uint64_t> invalid_frame{0};
  std::atomic<std::uint64_t> rejected_frame{0};
  std::atomic<std::uint64_t> scope_mismatch{0};
  std::atomic<std::uint64_t> duplicate_beat{0};
  std::atomic<std::uint64_t> stale_origin{0};
  std::atomic<std::uint64_t> forwarded_attestation{0};
  std::atomic<std::uint64_t> emitted_attestation{0};
  std::atomic<std::uint64_t> leader{0};  // accepted leader registrations
  std::atomic<std::uint64_t> leader_joined{0};
  std::atomic<std::uint64_t> leader_providers_assigned{0};
  std::atomic<std::uint64_t> leader_all_refused{0};
  std::atomic<std::uint64_t> too_many_rows{0};
  std::atomic<std::uint64_t> refusal{0};
  std::atomic<std::uint64_t> stale_authority{0};
  std::atomic<std::uint64_t> origin_refusal{0};
  std::atomic<std::uint64_t> open_selector{0};
  std::atomic<std::uint64_t> open_selector_multi{0};  // open-selector rows reaching the provider twice or more
};

// ---- interest frames ----

struct ConsumerRegistration {
  CapabilityId capability;
  Bytes constraints_bytes;
  Digest256 constraints_digest{};
  std::optional<WireDuration> duration_a;
  std::optional<WireDuration> duration_b;
  ProviderSelector selector;
  ResultMode result_mode;
  Digest256 interest_digest{};
  WireDuration interval;
  WireDuration lease;
  AudienceScopeCommitment audience{};
  std::uint64_t consumer = 0;
  friend bool operator==(const ConsumerRegistration&, const ConsumerRegistration&) = default;
};

struct ProviderRegistration {
  std::uint64_t provider = 0;
  CapabilityId capability;
  Bytes constraints_bytes;
  Digest256 constraints_digest{};
  std::optional<WireDuration> duration_a;
  std::optional<WireDuration> duration_b;
  ProviderSelector selector;
  ResultMode result_mode;
  DisclosureClass disclosure = DisclosureClass::Standard;
  AudienceScopeCommitment audience{};
  Digest256 interest_digest{};
  WireDuration interval;
  WireDuration lease;
  friend bool operator==(const ProviderRegistration&, const ProviderRegistration&) = default;
};

struct Deregistration {
  Digest256 interest_digest{};
  std::optional<std::uint64_t> provider;
  friend bool operator==(const Deregistration&, const Deregistration&) = default;
};

struct OrgConsumerRegistration {
  ConsumerRegistration registration;
  org::OrgMembershipCert member_cert;
  friend bool operator==(const OrgConsumerRegistration&, const OrgConsumerRegistration&) = default;
};

struct OrgProviderRegistration {
  ProviderRegistration registration;
  org::OrgMembershipCert member_cert;
  friend bool operator==(const OrgProviderRegistration&, const OrgProviderRegistration&) = default;
};

// Refusals of validated_spec, with their numbers.
struct SensingFrameError {
  enum class Code : std::uint8_t {
    ConstraintsTooLarge = 0,  // value: the length
    ConstraintsTruncated = 1,
    TrailingBytes = 2,  // value: the bytes left
    KeysOutOfOrder = 3,
    DuplicateKey = 4,
    InvalidUtf8 = 5,
    ConstraintsDigestMismatch = 6,
    NotARegistration = 7,
    InterestDigestMismatch = 10,
  };
  Code code;
  std::uint64_t value = 0;
  friend bool operator==(const SensingFrameError&, const SensingFrameError&) = default;
};

// An encoding longer than 4096 bytes.
struct FrameTooLarge {
  std::size_t length = 0;
  friend bool operator==(const FrameTooLarge&, const FrameTooLarge&) = default;
};

struct SensingInterestFrame {
  std::variant<ConsumerRegistration, ProviderRegistration, Deregistration, OrgConsumerRegistration,
               OrgProviderRegistration>
      v;

  // A registration of `spec` toward `provider`, carrying the canonical constraint bytes and the
  // digests computed from that interest.
  static SensingInterestFrame provider_registration(const InterestSpec& spec, std::uint64_t provider,
                                                    WireDuration interval, WireDuration lease);
  static SensingInterestFrame org_provider_registration(const InterestSpec& spec, std::uint64_t provider,
                                                        WireDuration interval, WireDuration lease,
                                                        const org::OrgMembershipCert& cert);

  // The checks that turn a received registration into a trusted spec, in their order: not a
  // registration; constraint bytes over 1024, under 4, truncated, bad UTF-8, names out of
  // order or repeated, trailing bytes (each raising the invalid-frame counter); a constraints
  // digest that does not match (both counters); an interest digest that does not match (the
  // rejected-frame counter alone).
  std::expected<InterestSpec, SensingFrameError> validated_spec(SensingCounters& counters) const;

  friend bool operator==(const SensingInterestFrame&, const SensingInterestFrame&) = default;
};

std::expected<Bytes, FrameTooLarge> encode_interest_frame(const SensingInterestFrame& frame);
// One frame filling `bytes` exactly: a variant index of 5 or more, any field that does not
// decode, or bytes after the frame are refused.
std::expected<SensingInterestFrame, core::CodecError> decode_interest_frame(ByteView bytes);

// ---- readiness attestations ----

enum class ReadinessState : std::uint8_t { Ready = 0, NotReady = 1, Unavailable = 2 };

struct StatusReason {
  enum class Kind : std::uint8_t { Nominal = 0, Code = 1, Declined = 2, NoEvaluator = 3, Failed = 4, Refused = 5 };
  Kind kind = Kind::Nominal;
  std::uint16_t code = 0;  // Code only
  friend bool operator==(const StatusReason&, const StatusReason&) = default;
};

struct UnsignedAttestation {
  Digest256 interest_digest{};
  std::uint64_t origin = 0;
  std::uint64_t incarnation = 0;
  CapabilityId capability;
  std::uint64_t epoch = 0;
  ReadinessState status = ReadinessState::Ready;
  StatusReason reason;
  std::optional<WireDuration> status_window;
  std::uint64_t seq = 0;
  WireDuration interval;
  AudienceScopeCommitment audience{};

  // BLAKE3 derive-key "vyx.sensing.attestation.sig.v1" over the fields, fixed-width
  // little-endian; what the signature covers.
  Digest256 transcript_digest() const;
  friend bool operator==(const UnsignedAttestation&, const UnsignedAttestation&) = default;
};

struct ReadinessAttestation {
  UnsignedAttestation body;
  std::array<std::uint8_t, 64> signature{};

  Digest256 transcript_digest() const { return body.transcript_digest(); }
  friend bool operator==(const ReadinessAttestation&, const ReadinessAttestation&) = default;
};

std::expected<Bytes, FrameTooLarge> encode_capped(const ReadinessAttestation& attestation);
std::expected<ReadinessAttestation, core::CodecError> decode_attestation(ByteView bytes);

struct AttestationError {
  enum class Code : std::uint8_t { OriginMismatch, NoSigningKey, BadKey, BadSignature, CapabilityMismatch, InterestMismatch };
  Code code;
  std::uint64_t claimed = 0;  // OriginMismatch: the attestation's origin
  std::uint64_t derived = 0;  // OriginMismatch: the key's node id
  friend bool operator==(const AttestationError&, const AttestationError&) = default;
};

// Signs the transcript digest (the 32 bytes themselves are the message).
std::expected<ReadinessAttestation, AttestationError> sign_attestation(const identity::EntityKeypair& keypair,
                                                                       UnsignedAttestation unsigned_attestation);
// Against the entity id the node holds for the attestation's origin: origin first, then the
// key, then the strict signature check.
std::expected<void, AttestationError> verify_attestation(const ReadinessAttestation& attestation,
                                                         const identity::EntityId& key);

// What an attestation means, leaving out the reason, the audience and the signature. The
// transcript digest names the attestation it came from; since the reason and the audience
// enter it, two records are compared without it.
struct SemanticAttestation {
  CapabilityId capability;
  Digest256 interest_digest{};
  std::uint64_t origin = 0;
  std::uint64_t epoch = 0;
  std::uint64_t incarnation = 0;
  WireDuration interval;
  std::optional<WireDuration> status_window;
  std::uint64_t seq = 0;
  ReadinessState status = ReadinessState::Ready;
  Digest256 transcript_digest{};
  friend bool operator==(const SemanticAttestation& a, const SemanticAttestation& b) {
    return a.capability == b.capability && a.interest_digest == b.interest_digest && a.origin == b.origin &&
           a.epoch == b.epoch && a.incarnation == b.incarnation && a.interval == b.interval &&
           a.status_window == b.status_window && a.seq == b.seq && a.status == b.status;
  }
};

// The semantic record of an attestation about `key`'s capability and interest (its provider
// is not compared).
std::expected<SemanticAttestation, AttestationError> semantic_attestation(const ProviderInterestKey& key,
                                                                          const ReadinessAttestation& attestation);

}  // namespace vyx::mesh::node::sensing
