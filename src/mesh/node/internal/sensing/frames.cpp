/*
 * Converts registrations, deregistrations and readiness attestations to and from their wire bytes,
 * and signs and checks the attestations. Writers and readers are hand-matched pairs: each must
 * handle the same fields in the same order, and decoding refuses leftover bytes. A decoded
 * registration is only well formed; validated_spec then rebuilds the interest from it and
 * recomputes both digests before a spec comes out. An attestation's signature covers a separate
 * transcript, not the wire bytes, so changing one layout does not change the other.
 */
#include "mesh/node/internal/sensing/frames.h"

#include <utility>

#include "crypto/blake3.h"

namespace vyx::mesh::node::sensing {

namespace {

// The key derivation context ties the digest to this one use. A changed string changes every
// digest, and signatures made under the old one no longer verify.
constexpr std::string_view kAttestationContext = "vyx.sensing.attestation.sig.v1";

using R = core::Reader;
template <class T>
using Res = core::Reader::Result<T>;

// ---- field groups shared by the registrations ----

void write_consumer(core::Writer& w, const ConsumerRegistration& c) {
  w.write_string(c.capability.name);
  w.write_bytes(c.constraints_bytes);
  write_digest(w, c.constraints_digest);
  write_opt_duration(w, c.duration_a);
  write_opt_duration(w, c.duration_b);
  write_selector(w, c.selector);
  write_result_mode(w, c.result_mode);
  write_digest(w, c.interest_digest);
  write_duration(w, c.interval);
  write_duration(w, c.lease);
  write_digest(w, c.audience);
  w.write_u64(c.consumer);
}

// Mirrored by read_provider. It differs from the consumer layout in its leading provider id, the
// disclosure class and the place of the audience, so the two cannot share one writer.
void write_provider(core::Writer& w, const ProviderRegistration& p) {
  w.write_u64(p.provider);
  w.write_string(p.capability.name);
  w.write_bytes(p.constraints_bytes);
  write_digest(w, p.constraints_digest);
  write_opt_duration(w, p.duration_a);
  write_opt_duration(w, p.duration_b);
  write_selector(w, p.selector);
  write_result_mode(w, p.result_mode);
  w.write_variant(static_cast<std::uint32_t>(p.disclosure));
  write_digest(w, p.audience);
  write_digest(w, p.interest_digest);
  write_duration(w, p.interval);
  write_duration(w, p.lease);
}

// Reads into `out` in order, stopping at the first failure.
#define VYX_READ(target, expr)                          \
  do {                                                  \
    auto got_ = (expr);                                 \
    if (!got_) return std::unexpected(got_.error());    \
    target = std::move(*got_);                          \
  } while (0)

Res<ConsumerRegistration> read_consumer(R& r) {
  ConsumerRegistration c;
  VYX_READ(c.capability.name, r.read_string_owned());
  VYX_READ(c.constraints_bytes, r.read_bytes_owned());
  VYX_READ(c.constraints_digest, read_digest(r));
  VYX_READ(c.duration_a, read_opt_duration(r));
  VYX_READ(c.duration_b, read_opt_duration(r));
  VYX_READ(c.selector, read_selector(r));
  VYX_READ(c.result_mode, read_result_mode(r));
  VYX_READ(c.interest_digest, read_digest(r));
  VYX_READ(c.interval, read_duration(r));
  VYX_READ(c.lease, read_duration(r));
  VYX_READ(c.audience, read_digest(r));
  VYX_READ(c.consumer, r.read_u64());
  return c;
}

Res<ProviderRegistration> read_provider(R& r) {
  ProviderRegistration p;
  VYX_READ(p.provider, r.read_u64());
  VYX_READ(p.capability.name, r.read_string_owned());
  VYX_READ(p.constraints_bytes, r.read_bytes_owned());
  VYX_READ(p.constraints_digest, read_digest(r));
  VYX_READ(p.duration_a, read_opt_duration(r));
  VYX_READ(p.duration_b, read_opt_duration(r));
  VYX_READ(p.selector, read_selector(r));
  VYX_READ(p.result_mode, read_result_mode(r));
  VYX_READ(p.disclosure, read_disclosure(r));
  VYX_READ(p.audience, read_digest(r));
  VYX_READ(p.interest_digest, read_digest(r));
  VYX_READ(p.interval, read_duration(r));
  VYX_READ(p.lease, read_duration(r));
  return p;
}

Res<org::OrgMembershipCert> read_cert(R& r) {
  const std::size_t at = r.position();
  auto cert = org::OrgMembershipCert::read_compact(r);
  // Whatever made the certificate unreadable, the error is the same code, with the position where
  // the certificate began rather than where reading stopped.
  if (!cert) return std::unexpected(core::CodecError{core::CodecErrc::kLengthExceedsInput, 0, at});
  return *cert;
}

std::expected<Bytes, FrameTooLarge> capped(Bytes out) {
  // The size is checked on the finished buffer, so an oversized frame is built in full and then
  // refused with its real size. A frame of exactly the limit passes.
  if (out.size() > kMaxSensingFrame) return std::unexpected(FrameTooLarge{out.size()});
  return out;
}

// Builds the error for bytes left after a complete frame: how many remain and where they start.
core::CodecError trailing(const R& r) {
  return core::CodecError{core::CodecErrc::kLengthExceedsInput, r.remaining(), r.position()};
}

// The fields a spec is rebuilt from, whichever registration carries them.
struct SpecFields {
  // These are references into the registration, so the struct must not outlive the frame it was
  // taken from.
  const CapabilityId& capability;
  const Bytes& constraints_bytes;
  const Digest256& constraints_digest;
  const std::optional<WireDuration>& duration_a;
  const std::optional<WireDuration>& duration_b;
  const ProviderSelector& selector;
  const ResultMode& result_mode;
  const AudienceScopeCommitment& audience;
  const Digest256& interest_digest;
};

SpecFields fields_of(const ConsumerRegistration& c) {
  return {c.capability, c.constraints_bytes, c.constraints_digest, c.duration_a, c.duration_b,
          c.selector,   c.result_mode,       c.audience,           c.interest_digest};
}
SpecFields fields_of(const ProviderRegistration& p) {
  return {p.capability, p.constraints_bytes, p.constraints_digest, p.duration_a, p.duration_b,
          p.selector,   p.result_mode,       p.audience,           p.interest_digest};
}

// Reads a count and then that many name and value strings. Names must rise strictly, so one set of
// constraints has one accepted order and its digest can be compared.
std::expected<CanonicalConstraints, SensingFrameError> parse_constraints(ByteView bytes) {
  using C = SensingFrameError::Code;
  if (bytes.size() > kMaxConstraintBytes) return std::unexpected(SensingFrameError{C::ConstraintsTooLarge, bytes.size()});
  // Four bytes of count are the least possible input. Four zero bytes with nothing after them are
  // valid and give empty constraints.
  if (bytes.size() < 4) return std::unexpected(SensingFrameError{C::ConstraintsTruncated});
  ByteCursor cur{bytes};
  std::uint32_t count = 0;
  // Little-endian: the bytes 2, 1, 0, 0 give 2 + 256 = 258.
  for (int i = 0; i < 4; ++i) count |= std::uint32_t{bytes[i]} << (8 * i);
  cur.rest = cur.rest.subspan(4);
  CanonicalConstraints out;
  const std::string* previous = nullptr;
  // Nothing is reserved from the count: each entry is read before it is stored.
  for (std::uint32_t i = 0; i < count; ++i) {
    auto name = read_string(cur);
    // When the name failed, nothing more is read and its error is copied into value, so the loop
    // below reports the name's error first.
    auto value = name ? read_string(cur) : std::expected<std::string, ReadStringError>(std::unexpected(name.error()));
    for (const auto* r : {&name, &value}) {
      if (!*r) {
        return std::unexpected(SensingFrameError{
            r->error() == ReadStringError::Truncated ? C::ConstraintsTruncated : C::InvalidUtf8});
      }
    }
    if (previous) {
      // After "b", another "b" is DuplicateKey and "a" is KeysOutOfOrder. Strings compare byte by
      // byte, not by any language's ordering.
      if (*name == *previous) return std::unexpected(SensingFrameError{C::DuplicateKey});
      if (*name < *previous) return std::unexpected(SensingFrameError{C::KeysOutOfOrder});
    }
    auto [it, inserted] = out.entries.emplace(std::move(*name), std::move(*value));
    // Points at the stored key because name has been moved from by now.
    previous = &it->first;
  }
  // The count must account for the whole input, so extra bytes after the last entry are an error.
  if (!cur.rest.empty()) return std::unexpected(SensingFrameError{C::TrailingBytes, cur.rest.size()});
  return out;
}

}  // namespace

SensingInterestFrame SensingInterestFrame::provider_registration(const InterestSpec& spec, std::uint64_t provider,
                                                                 WireDuration interval, WireDuration lease) {
  ProviderRegistration p;
  p.provider = provider;
  p.capability = spec.capability;
  p.constraints_bytes = spec.constraints.canonical_bytes();
  // Both digests are computed here from the spec itself. The receiver recomputes them in
  // validated_spec, so the bytes and the digests must come from the same spec.
  p.constraints_digest = spec.constraints.constraints_digest();
  p.duration_a = spec.duration_a;
  p.duration_b = spec.duration_b;
  p.selector = spec.selector;
  p.result_mode = spec.result_mode;
  p.disclosure = DisclosureClass::Standard;
  p.audience = spec.audience;
  p.interest_digest = spec.interest_digest();
  p.interval = interval;
  p.lease = lease;
  return {std::move(p)};
}

SensingInterestFrame SensingInterestFrame::org_provider_registration(const InterestSpec& spec, std::uint64_t provider,
                                                                     WireDuration interval, WireDuration lease,
                                                                     const org::OrgMembershipCert& cert) {
  // The plain registration is built first and then wrapped, so both kinds fill their shared fields
  // in one place.
  auto base = provider_registration(spec, provider, interval, lease);
  return {OrgProviderRegistration{std::get<ProviderRegistration>(std::move(base.v)), cert}};
}

std::expected<InterestSpec, SensingFrameError> SensingInterestFrame::validated_spec(SensingCounters& counters) const {
  using C = SensingFrameError::Code;
  // The lambdas take the alternative by reference, so the fields refer into this frame and not
  // into a temporary copy. An empty result stands for a deregistration, which has no spec to
  // rebuild.
  const std::optional<SpecFields> f = std::visit(
      [](const auto& x) -> std::optional<SpecFields> {
        using X = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<X, Deregistration>) {
          return std::nullopt;
        } else if constexpr (std::is_same_v<X, OrgConsumerRegistration> || std::is_same_v<X, OrgProviderRegistration>) {
          return fields_of(x.registration);
        } else {
          return fields_of(x);
        }
      },
      v);
  if (!f) return std::unexpected(SensingFrameError{C::NotARegistration});
  auto constraints = parse_constraints(f->constraints_bytes);
  if (!constraints) {
    counters.invalid_frame.fetch_add(1, std::memory_order_relaxed);
    return std::unexpected(constraints.error());
  }
  // Compared with the digest of the parsed constraints, and before they are moved into the spec
  // below.
  if (constraints->constraints_digest() != f->constraints_digest) {
    counters.invalid_frame.fetch_add(1, std::memory_order_relaxed);
    counters.rejected_frame.fetch_add(1, std::memory_order_relaxed);
    return std::unexpected(SensingFrameError{C::ConstraintsDigestMismatch});
  }
  InterestSpec spec{f->capability,  std::move(*constraints), f->duration_a, f->duration_b,
                    f->selector,    f->result_mode,          DisclosureClass::Standard, f->audience};
  // The interest digest is recomputed from the whole rebuilt spec, so a changed selector, duration
  // or audience is noticed here even when the constraints themselves match.
  if (spec.interest_digest() != f->interest_digest) {
    counters.rejected_frame.fetch_add(1, std::memory_order_relaxed);
    return std::unexpected(SensingFrameError{C::InterestDigestMismatch});
  }
  return spec;
}

std::expected<Bytes, FrameTooLarge> encode_interest_frame(const SensingInterestFrame& frame) {
  Bytes out;
  core::Writer w(out);
  // The variant's index is the wire tag. Reordering its alternatives would change the format, and
  // the cases in decode_interest_frame would no longer fit.
  w.write_variant(static_cast<std::uint32_t>(frame.v.index()));
  std::visit(
      [&](const auto& x) {
        using X = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<X, ConsumerRegistration>) {
          write_consumer(w, x);
        } else if constexpr (std::is_same_v<X, ProviderRegistration>) {
          write_provider(w, x);
        } else if constexpr (std::is_same_v<X, Deregistration>) {
          write_digest(w, x.interest_digest);
          // A presence tag comes first, so a deregistration without a provider stays distinct from
          // one naming provider 0.
          w.write_option_tag(x.provider.has_value());
          if (x.provider) w.write_u64(*x.provider);
        } else if constexpr (std::is_same_v<X, OrgConsumerRegistration>) {
          write_consumer(w, x.registration);
          x.member_cert.write_compact(w);
        } else {
          write_provider(w, x.registration);
          x.member_cert.write_compact(w);
        }
      },
      frame.v);
  return capped(std::move(out));
}

// Reads the tag, then the matching fields, and stops at the first error, so the caller gets either
// a whole frame or none.
std::expected<SensingInterestFrame, core::CodecError> decode_interest_frame(ByteView bytes) {
  R r(bytes);
  auto index = r.read_variant(5);
  if (!index) return std::unexpected(index.error());
  SensingInterestFrame out;
  switch (*index) {
    case 0: {
      auto c = read_consumer(r);
      if (!c) return std::unexpected(c.error());
      out.v = std::move(*c);
      break;
    }
    case 1: {
      auto p = read_provider(r);
      if (!p) return std::unexpected(p.error());
      out.v = std::move(*p);
      break;
    }
    case 2: {
      Deregistration d;
      VYX_READ(d.interest_digest, read_digest(r));
      auto present = r.read_option_tag();
      if (!present) return std::unexpected(present.error());
      // The macro is a do-while block and so counts as one statement, which lets it stand under an
      // if without braces.
      if (*present) VYX_READ(d.provider, r.read_u64());
      out.v = d;
      break;
    }
    case 3: {
      OrgConsumerRegistration o;
      VYX_READ(o.registration, read_consumer(r));
      VYX_READ(o.member_cert, read_cert(r));
      out.v = std::move(o);
      break;
    }
    // The remaining tag, 4, is the organisation's provider registration; read_variant has been
    // given 5 as its bound.
    default: {
      OrgProviderRegistration o;
      VYX_READ(o.registration, read_provider(r));
      VYX_READ(o.member_cert, read_cert(r));
      out.v = std::move(o);
      break;
    }
  }
  if (!r.at_end()) return std::unexpected(trailing(r));
  return out;
}

// ---- attestations ----

Digest256 UnsignedAttestation::transcript_digest() const {
  // The transcript is built by hand rather than taken from the encoder. Signer and verifier must
  // produce it byte for byte alike, so the field order, widths and enum values below are all part
  // of what is signed.
  Bytes t;
  t.insert(t.end(), interest_digest.begin(), interest_digest.end());
  put_u64(t, origin);
  put_u64(t, incarnation);
  // The name is the one field of free length, so its size goes first; otherwise its last bytes
  // could be read as part of the epoch after it.
  put_u64(t, capability.name.size());
  t.insert(t.end(), capability.name.begin(), capability.name.end());
  put_u64(t, epoch);
  t.push_back(static_cast<std::uint8_t>(status));
  t.push_back(static_cast<std::uint8_t>(reason.kind));
  // Two bytes are written for every reason, with 0 unless the kind is Code. The wire form leaves
  // the code out for other kinds, so a stray code on a Refused beat would be lost in transit;
  // writing 0 keeps both ends' digests equal.
  put_u16(t, reason.kind == StatusReason::Kind::Code ? reason.code : 0);
  put_opt_duration(t, status_window);
  put_u64(t, seq);
  // The interval is signed as one count of nanoseconds, although the wire carries it through
  // write_duration.
  put_u128(t, interval.total_nanos());
  t.insert(t.end(), audience.begin(), audience.end());
  return crypto::Blake3Hasher::derive_key(kAttestationContext).update(t).finalize();
}

std::expected<Bytes, FrameTooLarge> encode_capped(const ReadinessAttestation& a) {
  const UnsignedAttestation& b = a.body;
  Bytes out;
  core::Writer w(out);
  write_digest(w, b.interest_digest);
  w.write_u64(b.origin);
  w.write_u64(b.incarnation);
  w.write_string(b.capability.name);
  w.write_u64(b.epoch);
  w.write_variant(static_cast<std::uint32_t>(b.status));
  w.write_variant(static_cast<std::uint32_t>(b.reason.kind));
  // Present only for this kind; decode_attestation applies the same condition, and the two must
  // change together.
  if (b.reason.kind == StatusReason::Kind::Code) w.write_u16(b.reason.code);
  write_opt_duration(w, b.status_window);
  w.write_u64(b.seq);
  write_duration(w, b.interval);
  write_digest(w, b.audience);
  w.write_bytes(a.signature);
  return capped(std::move(out));
}

std::expected<ReadinessAttestation, core::CodecError> decode_attestation(ByteView bytes) {
  R r(bytes);
  ReadinessAttestation a;
  UnsignedAttestation& b = a.body;
  VYX_READ(b.interest_digest, read_digest(r));
  VYX_READ(b.origin, r.read_u64());
  VYX_READ(b.incarnation, r.read_u64());
  VYX_READ(b.capability.name, r.read_string_owned());
  VYX_READ(b.epoch, r.read_u64());
  std::uint32_t status = 0, reason = 0;
  // The bounds given to read_variant here and for the reason must follow their enums, as the plain
  // casts check nothing themselves.
  VYX_READ(status, r.read_variant(3));
  b.status = static_cast<ReadinessState>(status);
  VYX_READ(reason, r.read_variant(6));
  b.reason.kind = static_cast<StatusReason::Kind>(reason);
  if (b.reason.kind == StatusReason::Kind::Code) VYX_READ(b.reason.code, r.read_u16());
  VYX_READ(b.status_window, read_opt_duration(r));
  VYX_READ(b.seq, r.read_u64());
  VYX_READ(b.interval, read_duration(r));
  VYX_READ(b.audience, read_digest(r));
  const std::size_t at = r.position();
  auto sig = r.read_bytes();
  if (!sig) return std::unexpected(sig.error());
  // The length comes from the sender, so it is checked before the copy into the signature array,
  // which has no bound of its own.
  if (sig->size() != 64) return std::unexpected(core::CodecError{core::CodecErrc::kLengthExceedsInput, sig->size(), at});
  std::copy(sig->begin(), sig->end(), a.signature.begin());
  if (!r.at_end()) return std::unexpected(trailing(r));
  return a;
}

#undef VYX_READ

std::expected<ReadinessAttestation, AttestationError> sign_attestation(const identity::EntityKeypair& keypair,
                                                                       UnsignedAttestation u) {
  // Verification derives the node id from the key and compares it with the origin, so a beat
  // signed for another origin could never verify; it is refused before signing.
  if (u.origin != keypair.node_id()) {
    return std::unexpected(AttestationError{AttestationError::Code::OriginMismatch, u.origin, keypair.node_id()});
  }
  // Computed before u is moved into the result below.
  const Digest256 digest = u.transcript_digest();
  auto sig = keypair.try_sign(digest);
  if (!sig) return std::unexpected(AttestationError{AttestationError::Code::NoSigningKey});
  ReadinessAttestation out{std::move(u), {}};
  std::copy(sig->begin(), sig->end(), out.signature.begin());
  return out;
}

std::expected<void, AttestationError> verify_attestation(const ReadinessAttestation& a, const identity::EntityId& key) {
  // The key must belong to the claimed origin. A correct signature alone only shows that this key
  // signed, not that it speaks for that node.
  const std::uint64_t derived = identity::node_id_of(key);
  if (derived != a.body.origin) {
    return std::unexpected(AttestationError{AttestationError::Code::OriginMismatch, a.body.origin, derived});
  }
  const Digest256 digest = a.transcript_digest();
  switch (key.verify_bytes(digest, a.signature)) {
    case identity::VerifyOutcome::Valid: return {};
    case identity::VerifyOutcome::InvalidKey: return std::unexpected(AttestationError{AttestationError::Code::BadKey});
    case identity::VerifyOutcome::InvalidSignature: break;
  }
  // Reached only through InvalidSignature; an unusable key is told apart as BadKey.
  return std::unexpected(AttestationError{AttestationError::Code::BadSignature});
}

std::expected<SemanticAttestation, AttestationError> semantic_attestation(const ProviderInterestKey& key,
                                                                          const ReadinessAttestation& a) {
  const UnsignedAttestation& b = a.body;
  // The attestation names its own capability and interest, so both are compared with the key it is
  // filed under before a record is made.
  if (b.capability != key.capability) return std::unexpected(AttestationError{AttestationError::Code::CapabilityMismatch});
  if (b.interest_digest != key.interest) return std::unexpected(AttestationError{AttestationError::Code::InterestMismatch});
  // The record keeps the transcript digest in place of the signature, so it still identifies the
  // exact signed content.
  return SemanticAttestation{b.capability, b.interest_digest, b.origin,   b.epoch,  b.incarnation,
                             b.interval,   b.status_window,   b.seq,      b.status, a.transcript_digest()};
}

}  // namespace vyx::mesh::node::sensing
