// The foundation every payment record stands on: the canonical JSON writer (the bytes that are
// signed, hashed and compared), object tags ("vyx.payment.quote@1"), transcript hashes (the
// domain-separated BLAKE3 ids) and signing and strict verification of records by the identity
// each names as its signer. Everything here is a pure function of its arguments.
//
// A record type R takes part by offering
//   boost::json::value to_json() const;            // its members, extras merged at the top
//   const EntityId& signer_id() const;             // who must have signed
//   std::optional<Signature>& signature();         // and the const overload
// after which canonical_bytes, signed_payload_bytes, verify_signature and sign apply to it.
#pragma once

#include <boost/json/value.hpp>

#include <cstdint>
#include <expected>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/bytes.h"
#include "mesh/identity/entity_id.h"
#include "mesh/identity/entity_keypair.h"

namespace vyx::payments {

using mesh::identity::EntityId;
using mesh::identity::EntityKeypair;
using mesh::identity::Signature;

// Top-level members a record's reader did not recognise, kept by key and written back: they
// are covered by the record's signature and hashes like any named member.
using Extras = std::map<std::string, boost::json::value, std::less<>>;

// Why an object tag was refused.
struct VersionError {
  enum class Kind : std::uint8_t { UnsupportedVersion, WrongObject, MalformedTag };
  Kind kind = Kind::MalformedTag;
  std::string name;      // UnsupportedVersion: the tag's name
  std::string expected;  // WrongObject: the whole expected tag
  std::string found;     // WrongObject, MalformedTag: the whole tag concerned
  std::uint32_t found_version = 0;
  std::uint32_t expected_version = 0;

  // "unsupported_version: <name> got @<found>, this build speaks @<expected>",
  // "wrong_object: expected `<expected>`, got `<found>`", "malformed_tag: `<tag>`".
  std::string message() const;
};

// The one error of canonicalising, signing, tagging and verifying records.
struct EnvelopeError {
  enum class Kind : std::uint8_t {
    Canonicalize,  // "envelope does not canonicalize: <text>"
    FloatValue,    // "floats are not representable in payment envelopes (got <value>)"
    Unsigned,      // "envelope is unsigned"
    BadSignature,  // "envelope signature does not verify against the signer identity"
    Signing,       // "signing failed: <text>"
    TagMismatch,   // "envelope object tag mismatch: <version error>"
    FieldInvalid,  // "envelope field invalid: <text>"
  };
  Kind kind = Kind::Canonicalize;
  std::string text;
  double value = 0;
  VersionError version;

  static EnvelopeError canonicalize(std::string text) { return {Kind::Canonicalize, std::move(text)}; }
  static EnvelopeError float_value(double v) { return {Kind::FloatValue, {}, v}; }
  static EnvelopeError field_invalid(std::string text) { return {Kind::FieldInvalid, std::move(text)}; }
  static EnvelopeError tag_mismatch(VersionError e) { return {Kind::TagMismatch, {}, 0, std::move(e)}; }

  std::string message() const;
};

template <class T>
using EnvelopeResult = std::expected<T, EnvelopeError>;

// Appends the canonical bytes of `v`: no whitespace, object members ordered by the bytes of
// their keys, the minimal string escapes (", \, \b \t \n \f \r, other controls as \u00xx),
// integers as digits, and no floating-point number at all (FloatValue, even for 1.0). On error
// `out` holds a partial write.
EnvelopeResult<void> write_canonical(const boost::json::value& v, std::string& out);
// The same into a fresh buffer.
EnvelopeResult<std::string> canonical_text(const boost::json::value& v);
// The canonical form of the object `v` without its top-level "signature".
EnvelopeResult<std::string> signed_payload_text(const boost::json::value& v);

// The sorted compact form with floats allowed (shortest round-trip text): how x402 `extra`
// values are authored.
void write_sorted(const boost::json::value& v, std::string& out);

// The plain decimal text of a float, shortest form that reads back, no exponent (1.0 -> "1").
std::string plain_decimal(double v);

// A tag's name (everything before the last "@") and its unsigned 32-bit version.
std::expected<std::pair<std::string, std::uint32_t>, VersionError> parse_tag(std::string_view tag);
// Accepts `found` when it names the same object at the same version as `expected`.
std::expected<void, VersionError> ensure_tag(std::string_view expected, std::string_view found);

// BLAKE3 over the domain's bytes, then each part as its length (8 bytes little-endian) and its
// bytes; 64 lowercase hex digits.
std::string transcript_hash(std::string_view domain, std::initializer_list<ByteView> parts);
// Plain BLAKE3 of `data` as 64 lowercase hex digits.
std::string blake3_hex(ByteView data);
// An unsigned number as the 8 little-endian bytes it enters a transcript as.
std::array<std::uint8_t, 8> le_bytes(std::uint64_t v) noexcept;

// 128 lowercase hex digits.
std::string signature_hex(const Signature& s);

// Strict verification of `signature` over `payload` by `signer`.
EnvelopeResult<void> verify_payload(const EntityId& signer, std::string_view payload,
                                    const std::optional<Signature>& signature);
// Signs `payload` with `keypair`, which must be `signer`'s.
EnvelopeResult<Signature> sign_payload(const EntityId& signer, std::string_view payload,
                                       const EntityKeypair& keypair);

template <class R>
EnvelopeResult<std::string> canonical_bytes(const R& record) {
  return canonical_text(record.to_json());
}

template <class R>
EnvelopeResult<std::string> signed_payload_bytes(const R& record) {
  return signed_payload_text(record.to_json());
}

template <class R>
EnvelopeResult<void> verify_signature(const R& record) {
  if (!record.signature()) return std::unexpected(EnvelopeError{EnvelopeError::Kind::Unsigned});
  auto payload = signed_payload_bytes(record);
  if (!payload) return std::unexpected(std::move(payload.error()));
  return verify_payload(record.signer_id(), *payload, record.signature());
}

// Stores the new signature only once every check has passed.
template <class R>
EnvelopeResult<void> sign(R& record, const EntityKeypair& keypair) {
  if (keypair.entity_id() != record.signer_id()) {
    return std::unexpected(EnvelopeError{EnvelopeError::Kind::Signing,
                                         "keypair does not match the envelope's signer identity"});
  }
  auto payload = signed_payload_bytes(record);
  if (!payload) return std::unexpected(std::move(payload.error()));
  auto s = sign_payload(record.signer_id(), *payload, keypair);
  if (!s) return std::unexpected(std::move(s.error()));
  record.signature() = *s;
  return {};
}

}  // namespace vyx::payments
