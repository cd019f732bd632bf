// The SDK identity: an entity key pair, the token cache that goes with it and the key
// generation stamped as issuer generation into every token it issues. Cheap to copy: the key
// pair and the cache are shared, and identities derived with at_generation share both.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>

#include "core/bytes.h"
#include "mesh/channel/channel_name.h"
#include "mesh/identity/entity_keypair.h"
#include "mesh/identity/token.h"
#include "mesh/identity/token_cache.h"

namespace vyx::sdk {

class Identity {
 public:
  // A new, empty token cache at generation 0.
  static Identity from_keypair(std::shared_ptr<const mesh::identity::EntityKeypair> keypair);
  // 32 bytes taken as an Ed25519 seed; any other length is InvalidFormat.
  static std::expected<Identity, mesh::identity::TokenError> from_bytes(ByteView seed);

  // The same key pair and cache at `generation`; a lower generation than this one's returns
  // this identity unchanged (generations never move back).
  Identity at_generation(std::uint32_t generation) const;

  // A token for `subject` on `channel` with the rights subscribe and delegate (the scope is
  // fixed), valid from now for `ttl` (1 s to 365 days), signed at this identity's generation.
  std::expected<mesh::identity::PermissionToken, mesh::identity::TokenError> try_issue_token(
      const mesh::identity::EntityId& subject, const mesh::channel::ChannelName& channel,
      std::chrono::seconds ttl, std::uint8_t delegation_depth) const;

  const std::shared_ptr<const mesh::identity::EntityKeypair>& keypair() const noexcept { return keypair_; }
  const std::shared_ptr<mesh::identity::TokenCache>& tokens() const noexcept { return tokens_; }
  std::uint32_t generation() const noexcept { return generation_; }

 private:
  Identity(std::shared_ptr<const mesh::identity::EntityKeypair> keypair,
           std::shared_ptr<mesh::identity::TokenCache> tokens, std::uint32_t generation)
      : keypair_(std::move(keypair)), tokens_(std::move(tokens)), generation_(generation) {}

  std::shared_ptr<const mesh::identity::EntityKeypair> keypair_;
  std::shared_ptr<mesh::identity::TokenCache> tokens_;
  std::uint32_t generation_ = 0;
};

}  // namespace vyx::sdk
