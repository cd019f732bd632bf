#pragma once

#include <string_view>

namespace vyx::crypto {

// Every failure of the crypto primitives. Callers that need their own wording (the transport's
// handshake and decryption errors, identity outcomes) map these variants; the texts here are the
// fixed messages of the primitives themselves.
enum class Error {
  kBufferTooSmall,        // the caller's output buffer cannot hold the result
  kAuthenticationFailed,  // an AEAD tag did not match; nothing usable was produced
  kEncryptionFailed,      // the cipher library refused an operation it should never refuse
  kInputTooLarge,         // a length exceeds what the primitive or its library accepts
  kInvalidKeyLength,      // a key of a length the primitive does not take
  kInvalidPublicKey,      // not a canonical curve point of the prime-order group
  kInvalidSignature,      // the signature does not verify (or is not canonical)
  kWeakSharedSecret,      // X25519 produced the all-zero output of a small-order peer key
};

std::string_view message(Error error) noexcept;

}  // namespace vyx::crypto
