// The identity and token family as hosts write it: scope lists and channel names given as
// text, and the point-to-point transport's static key pair handed out as hexadecimal. Shared
// by the C token functions and the Python key pair function; the C functions keep their own
// order of checks, which interleaves these readers with their pointer and UTF-8 checks.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vyx::frontend {

// The channel hash of a valid channel name (XXH3-64, seed 0, of its bytes); nothing for a
// name the channel-name rules refuse.
std::optional<std::uint64_t> channel_name_to_hash(std::string_view name) noexcept;

// A JSON array of scope words ("publish", "subscribe", "admin", "delegate", "wildcard"; white
// space around it allowed, nothing after it), OR-ed into scope bits; nothing for any other
// word, JSON shape or trailing text. A repeated word is harmless; [] is scope 0.
std::optional<std::uint32_t> parse_scope_list(std::string_view json) noexcept;

// A fresh X25519 static key pair of the transport's handshake, each half as 64 lowercase
// hexadecimal digits. The secret's text is wiped when the holder is dropped. A failing
// operating-system random source ends the process.
class StaticKeypairText {
 public:
  static StaticKeypairText generate();

  StaticKeypairText(StaticKeypairText&& o) noexcept = default;
  StaticKeypairText& operator=(StaticKeypairText&&) = delete;
  StaticKeypairText(const StaticKeypairText&) = delete;
  StaticKeypairText& operator=(const StaticKeypairText&) = delete;
  ~StaticKeypairText();

  const std::string& public_key() const noexcept { return public_key_; }
  const std::string& secret_key() const noexcept { return secret_key_; }

 private:
  StaticKeypairText(std::string pub, std::string secret) : public_key_(std::move(pub)), secret_key_(std::move(secret)) {}
  std::string public_key_;
  std::string secret_key_;
};

}  // namespace vyx::frontend
