// The node's storage hooks: the migration handler and what it reads of the node's identity and
// peers, and the heat tags the storage sinks announce.
#include "mesh/identity/envelope.h"
#include "mesh/node/internal/node_state.h"
#include "mesh/node/migration_hook.h"

namespace vyx::mesh::node {

// Stores the migration handler and gives migration code a narrow view of the node: closures over
// its key and peer table, and a per-peer summary. Neither closure captures the node itself. Heat
// tags take a separate path, converted here and handed to the announce part.
void MeshNode::set_migration_handler(std::shared_ptr<hooks::MigrationSubprotocolHandler> handler) {
  state_->hooks.set_migration_handler(std::move(handler));
}

std::shared_ptr<hooks::MigrationSubprotocolHandler> MeshNode::migration_handler() const {
  return state_->hooks.migration_handler();
}

hooks::MigrationIdentityContext MeshNode::migration_identity_context() const {
  // The keypair is rebuilt from the private key into a shared object, so open_envelope owns what
  // it reads and does not point into state_.
  auto secret = std::make_shared<const transport::StaticKeypair>(
      transport::StaticKeypair::from_private(state_->keys.static_keypair.private_key.view()));
  auto peers = state_->peers.peers();
  hooks::MigrationIdentityContext ctx;
  ctx.open_envelope = [secret](const identity::IdentityEnvelope& envelope, const std::array<std::uint8_t, 32>& context,
                               const identity::EntityId& expected) {
    return envelope.open(secret->private_key.view(), context, expected);
  };
  ctx.peer_static_key = [peers](std::uint64_t node) -> std::optional<std::array<std::uint8_t, 32>> {
    return peers->read(node, [](const intake::PeerInfo* p) -> std::optional<std::array<std::uint8_t, 32>> {
      // A default-valued key counts as no key, so such a peer looks the same as an unknown one;
      // migration_peer returns the stored key without this check.
      if (!p || p->static_key == Key32{}) return std::nullopt;
      return p->static_key;
    });
  };
  return ctx;
}

std::optional<hooks::MigrationPeer> MeshNode::migration_peer(std::uint64_t node) const {
  return state_->peers.peers()->read(node, [](const intake::PeerInfo* p) -> std::optional<hooks::MigrationPeer> {
    if (!p) return std::nullopt;
    return hooks::MigrationPeer{p->session != nullptr, p->static_key};
  });
}

rt::awaitable<std::expected<void, NodeError>> MeshNode::announce_heat_batch(HeatBatch entries) {
  std::vector<announce::HeatEntry> batch;
  batch.reserve(entries.size());
  for (const auto& [key, rate] : entries) batch.push_back(announce::HeatEntry{key, rate});
  return announce::announce_heat_batch(state_->announce_uses.held(), std::move(batch));
}

}  // namespace vyx::mesh::node
