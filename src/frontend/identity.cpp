/*
 * Turns host text into channel hashes and scope bits, and a fresh key pair into hexadecimal text.
 * Both readers report a refusal as an empty optional without a reason.
 */
#include "frontend/identity.h"

#include "core/hex.h"
#include "core/json_reader.h"
#include "crypto/secret.h"
#include "crypto/x25519.h"
#include "mesh/channel/channel_name.h"
#include "mesh/identity/token.h"

namespace vyx::frontend {

std::optional<std::uint64_t> channel_name_to_hash(std::string_view name) noexcept {
  // The function is noexcept, so an escaping exception, such as a failed allocation, would end the
  // process; it becomes a refusal instead.
  try {
    auto valid = mesh::channel::ChannelName::create(name);
    if (!valid) return std::nullopt;
    return mesh::channel::channel_hash(valid->str());
  } catch (...) {
    return std::nullopt;
  }
}

std::optional<std::uint32_t> parse_scope_list(std::string_view json) noexcept {
  try {
    auto doc = core::json::Document::parse(json);
    if (!doc || !doc->root().is_array()) return std::nullopt;
    std::uint32_t bits = 0;
    for (auto item : doc->root().elements()) {
      if (!item.is_string()) return std::nullopt;
      bool known = false;
      for (const auto& w : mesh::identity::kScopeWords) {
        if (item.as_string() == w.word) {
          bits |= w.bit.bits;
          known = true;
          break;
        }
      }
      // One unknown word discards the bits gathered so far, so a caller never receives part of a
      // list.
      if (!known) return std::nullopt;
    }
    return bits;
  } catch (...) {
    return std::nullopt;
  }
}

StaticKeypairText StaticKeypairText::generate() {
  const auto pair = crypto::X25519Keypair::generate();
  return StaticKeypairText(core::to_hex(pair.public_key), core::to_hex(pair.secret.view()));
}

StaticKeypairText::~StaticKeypairText() {
  // Runs before the members are destroyed, while the string still owns its buffer.
  crypto::secure_wipe({reinterpret_cast<std::uint8_t*>(secret_key_.data()), secret_key_.size()});
}

}  // namespace vyx::frontend
