#pragma once

#include <cstdint>
#include <string>

namespace vyx::transport {

enum class CryptoErrorKind : std::uint8_t {
  kHandshake,     // "handshake error: " + text
  kEncryption,    // "encryption error: " + text
  kDecryption,    // "decryption error: " + text
  kInvalidKey,    // "invalid key: " + text
  kInvalidNonce,  // "invalid nonce"
};

// The failure of a handshake step, a sealing or an opening. `text` says what failed, in the
// transport's fixed words ("decryption failed", "buffer too small", "read_message failed: ...").
struct CryptoError {
  CryptoErrorKind kind;
  std::string text;

  static CryptoError handshake(std::string t) { return {CryptoErrorKind::kHandshake, std::move(t)}; }
  static CryptoError encryption(std::string t) { return {CryptoErrorKind::kEncryption, std::move(t)}; }
  static CryptoError decryption(std::string t) { return {CryptoErrorKind::kDecryption, std::move(t)}; }
  static CryptoError invalid_key(std::string t) { return {CryptoErrorKind::kInvalidKey, std::move(t)}; }
  static CryptoError invalid_nonce() { return {CryptoErrorKind::kInvalidNonce, {}}; }

  friend bool operator==(const CryptoError&, const CryptoError&) = default;
};

// The display text of an error, e.g. "decryption error: decryption failed".
std::string message(const CryptoError& e);

}  // namespace vyx::transport
