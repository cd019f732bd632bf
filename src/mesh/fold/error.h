#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <variant>

#include "core/codec.h"

namespace vyx::mesh::fold {

// Why a fold refused an announcement outright (a stale one is the outcome Rejected instead).
struct FoldError {
  enum class Code : std::uint8_t {
    InvalidGeneration,  // "invalid generation 0 from publisher <node id>"
    RestoreRefused,     // "restore refused: fold is non-empty (len=<n>)"
  };
  Code code;
  std::uint64_t value = 0;  // the publisher node id, or the entry count

  static FoldError invalid_generation(std::uint64_t publisher) {
    return {Code::InvalidGeneration, publisher};
  }
  static FoldError restore_refused(std::size_t len) { return {Code::RestoreRefused, len}; }

  std::string message() const;
  friend bool operator==(const FoldError&, const FoldError&) = default;
};

// Why a received fold frame was not applied. Checked in the order of the codes below except
// Decode, which the re-encoding of the signed bytes may also report.
struct WireError {
  enum class Code : std::uint8_t {
    Decode,                // "wire decode failed: <codec text>"
    SignatureLength,       // "signature length <n> != expected 64"
    PlaceholderSignature,  // "placeholder (all-zero) signature reached the dispatch path"
    SignatureInvalid,      // "signature verification failed"
    InvalidPublicKey,      // "publisher public key bytes are not a valid Ed25519 point"
    NodeIdMismatch,        // "envelope node_id <a> does not match publisher node_id <b>"
    KindMismatch,          // "envelope kind 0x0004 does not match expected 0x0003"
    Apply,                 // "apply rejected: <fold error>"
  };
  Code code;
  std::uint64_t first = 0;   // signature length, envelope node id or kind
  std::uint64_t second = 0;  // derived node id or expected kind
  core::CodecError codec{};  // Decode
  FoldError fold{};          // Apply

  static WireError decode(core::CodecError e) { return {Code::Decode, 0, 0, e, {}}; }
  static WireError signature_length(std::size_t n) { return {Code::SignatureLength, n}; }
  static WireError placeholder() { return {Code::PlaceholderSignature}; }
  static WireError signature_invalid() { return {Code::SignatureInvalid}; }
  static WireError invalid_public_key() { return {Code::InvalidPublicKey}; }
  static WireError node_id_mismatch(std::uint64_t envelope, std::uint64_t derived) {
    return {Code::NodeIdMismatch, envelope, derived};
  }
  static WireError kind_mismatch(std::uint16_t envelope, std::uint16_t expected) {
    return {Code::KindMismatch, envelope, expected};
  }
  static WireError apply(FoldError e) { return {Code::Apply, 0, 0, {}, e}; }

  std::string message() const;
  friend bool operator==(const WireError&, const WireError&) = default;
};

// Why the fold router did not hand a frame to a fold.
struct RouteError {
  enum class Code : std::uint8_t {
    Wire,             // the dispatcher's WireError
    MalformedKind,    // "malformed fold kind prefix"
    UnregisteredKind, // "unregistered fold kind 0x0002"
  };
  Code code;
  std::uint16_t kind = 0;
  WireError wire{};

  static RouteError from_wire(WireError e) { return {Code::Wire, 0, e}; }
  static RouteError malformed_kind() { return {Code::MalformedKind}; }
  static RouteError unregistered_kind(std::uint16_t kind) { return {Code::UnregisteredKind, kind}; }

  std::string message() const;
  friend bool operator==(const RouteError&, const RouteError&) = default;
};

}  // namespace vyx::mesh::fold
