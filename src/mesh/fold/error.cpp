/*
 * Turns fold, wire and route errors into text. The errors nest: a RouteError returns its
 * WireError's text unchanged, and a WireError puts "apply rejected: " before its FoldError's. The
 * switches have no default, so a code outside the enumerators yields an empty string.
 */
#include "mesh/fold/error.h"

#include <fmt/format.h>

namespace vyx::mesh::fold {

std::string FoldError::message() const {
  switch (code) {
    case Code::InvalidGeneration:
      return fmt::format("invalid generation 0 from publisher {}", value);
    case Code::RestoreRefused:
      return fmt::format("restore refused: fold is non-empty (len={})", value);
  }
  return {};
}

std::string WireError::message() const {
  switch (code) {
    case Code::Decode:
      return "wire decode failed: " + core::message(codec);
    case Code::SignatureLength:
      return fmt::format("signature length {} != expected 64", first);
    case Code::PlaceholderSignature:
      return "placeholder (all-zero) signature reached the dispatch path";
    case Code::SignatureInvalid:
      return "signature verification failed";
    case Code::InvalidPublicKey:
      return "publisher public key bytes are not a valid Ed25519 point";
    case Code::NodeIdMismatch:
      return fmt::format("envelope node_id {} does not match publisher node_id {}", first, second);
    case Code::KindMismatch:
      // The kinds are padded to four hex digits, so 259 prints as 0x0103.
      return fmt::format("envelope kind 0x{:04x} does not match expected 0x{:04x}", first, second);
    case Code::Apply:
      // Generation 0 from publisher 7 reads "apply rejected: invalid generation 0 from publisher
      // 7".
      return "apply rejected: " + fold.message();
  }
  return {};
}

std::string RouteError::message() const {
  switch (code) {
    case Code::Wire:
      return wire.message();
    case Code::MalformedKind:
      return "malformed fold kind prefix";
    case Code::UnregisteredKind:
      return fmt::format("unregistered fold kind 0x{:04x}", kind);
  }
  return {};
}

}  // namespace vyx::mesh::fold
