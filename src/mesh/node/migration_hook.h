// The node's side of daemon migration (subprotocol 0x0500): the handler the compute runtime
// installs, what the node gives it to open sealed identities, and what it reads of a peer.
// The receive loop hands the installed handler every migration payload with the sender's node
// id and sends what it returns; the failure detector tells it of every failed peer and of
// every failed peer it hears from again.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <vector>

#include "core/bytes.h"

namespace vyx::mesh::identity {
class EntityKeypair;
class EntityId;
struct IdentityEnvelope;
struct EnvelopeError;
}  // namespace vyx::mesh::identity

namespace vyx::mesh::node::hooks {

struct OutboundMigrationMessage {
  Bytes payload;
  std::uint64_t dest = 0;
};

// Installed with MeshNode::set_migration_handler. Called on the receive path, so it must not
// wait on the network; it answers with the messages to send, in order. A message for the local
// node is handed back to it (at most 32 times per inbound payload).
class MigrationSubprotocolHandler {
 public:
  virtual ~MigrationSubprotocolHandler() = default;
  // One payload from `from`; errors are the handler's own business and yield no messages.
  virtual std::vector<OutboundMigrationMessage> handle_payload(ByteView payload, std::uint64_t from) = 0;
  // The failure detector declared `node` failed.
  virtual void on_peer_failed(std::uint64_t node) { (void)node; }
  // The failure detector heard again from `node` after declaring it failed.
  virtual void on_peer_recovered(std::uint64_t node) { (void)node; }
};

// Opens identity envelopes sealed to this node's static key and reads peers' static keys.
struct MigrationIdentityContext {
  // IdentityEnvelope::open with the node's X25519 static secret, the given 32-byte context and
  // the expected signer.
  std::function<std::expected<identity::EntityKeypair, identity::EnvelopeError>(
      const identity::IdentityEnvelope&, const std::array<std::uint8_t, 32>&, const identity::EntityId&)>
      open_envelope;
  // A peer's X25519 static key; nothing for an unknown peer or an all-zero key.
  std::function<std::optional<std::array<std::uint8_t, 32>>(std::uint64_t)> peer_static_key;
};

// What a migration sender reads of a peer-table entry.
struct MigrationPeer {
  bool has_session = false;
  std::array<std::uint8_t, 32> static_key{};
};

}  // namespace vyx::mesh::node::hooks
