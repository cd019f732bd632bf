/*
 * Makes identities and issues tokens signed with their key pair. A seed becomes a key pair and
 * goes through from_keypair, which creates the cache, while at_generation copies the shared
 * pointers, so both identities see one cache.
 */
#include "sdk/mesh/identity.h"

namespace vyx::sdk {

namespace id = mesh::identity;

Identity Identity::from_keypair(std::shared_ptr<const id::EntityKeypair> keypair) {
  return Identity(std::move(keypair), std::make_shared<id::TokenCache>(), 0);
}

std::expected<Identity, id::TokenError> Identity::from_bytes(ByteView seed) {
  // Must precede the span below: building a fixed-extent span of 32 over another length is
  // undefined behaviour.
  if (seed.size() != 32) return std::unexpected(id::TokenError::InvalidFormat);
  auto pair = id::EntityKeypair::from_bytes(std::span<const std::uint8_t, 32>(seed.data(), 32));
  return from_keypair(std::make_shared<const id::EntityKeypair>(std::move(pair)));
}

Identity Identity::at_generation(std::uint32_t generation) const {
  // From generation 3, asking for 2 gives 3 back, and asking for 5 gives 5.
  if (generation < generation_) return *this;
  return Identity(keypair_, tokens_, generation);
}

std::expected<id::PermissionToken, id::TokenError> Identity::try_issue_token(const id::EntityId& subject,
                                                                             const mesh::channel::ChannelName& channel,
                                                                             std::chrono::seconds ttl,
                                                                             std::uint8_t delegation_depth) const {
  // The token gets the hash of the channel's name, not the name; ttl is not checked here, and the
  // callee's error is returned as it is.
  return id::PermissionToken::try_issue_with_generation(*keypair_, subject, id::TokenScope::SUBSCRIBE | id::TokenScope::DELEGATE,
                                                        mesh::channel::channel_hash(channel.str()), ttl,
                                                        delegation_depth, generation_);
}

}  // namespace vyx::sdk
