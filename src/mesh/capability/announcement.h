#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/bytes.h"
#include "core/json_record.h"
#include "mesh/capability/capability_set.h"
#include "mesh/capability/reflex_address.h"
#include "mesh/capability/scope_list.h"
#include "mesh/identity/entity_id.h"
#include "mesh/identity/entity_keypair.h"

namespace vyx::mesh::capability {

// The owner's organisation membership certificate in its fixed 156-byte form (92-byte body,
// 64-byte signature). Announcements carry and sign it; organisation trust reads and checks it.
using OwnerCertBytes = std::array<std::uint8_t, 156>;

// The signed, time-limited statement a node makes about its capabilities. Built unsigned,
// signed once by its origin, then flooded; relays change only hop_count, which the signature
// does not cover, so a relayed announcement still verifies.
//
// Wire form: one compact JSON object, members in declaration order, optional members left out
// when absent, zero or empty:
//   {"node_id":N,"entity_id":"<64 hex>","version":V,"timestamp_ns":T,"ttl_secs":S,
//    "capabilities":{"tags":[...],"metadata":{...}},"signature":"<128 hex>","hop_count":H,
//    "reflex_addr":"a.b.c.d:p","allowed_nodes":[...],"allowed_subnets":[[16 bytes]...],
//    "allowed_groups":[[32 bytes]...],"owner_cert":"<312 hex>"}
struct CapabilityAnnouncement {
  std::uint64_t node_id = 0;
  identity::EntityId entity_id;  // the signature must verify under it
  std::uint64_t version = 0;
  std::uint64_t timestamp_ns = 0;
  std::uint32_t ttl_secs = 0;
  CapabilitySet capabilities;
  std::optional<identity::Signature> signature;
  std::uint8_t hop_count = 0;  // relays passed; 0 at the origin
  std::optional<ReflexAddress> reflex_addr;
  std::vector<std::uint64_t> allowed_nodes;
  std::vector<SubnetId> allowed_subnets;
  std::vector<GroupId> allowed_groups;
  std::optional<OwnerCertBytes> owner_cert;

  // The JSON wire form.
  Bytes to_bytes() const;
  std::string to_json() const;
  // The bytes the signature covers: the wire form without "signature" and "hop_count".
  // Equal announcements give identical payloads on every node, since the capability set's
  // JSON sorts its tags and metadata.
  Bytes signed_payload() const;

  // Signs the payload with `keypair` (whose public key must be entity_id for the result to
  // verify), replacing any earlier signature. A public-only key pair fails and leaves the
  // announcement unchanged.
  std::expected<void, identity::EntityError> sign(const identity::EntityKeypair& keypair);
  // True only when a signature is present and verifies strictly under entity_id.
  bool verify() const;

  // Drops the reserved metadata keys (kReservedMetadataKeys) from the local copy of an
  // announcement received from a peer, after it was forwarded and before it is indexed.
  void strip_reserved_metadata();

  // Reads the wire form. The six members up to "capabilities" are required; a repeated member,
  // a missing required one or a value of the wrong form refuses the whole document.
  static core::json::Result<CapabilityAnnouncement> from_json(std::string_view text);
  static core::json::Result<CapabilityAnnouncement> from_bytes(ByteView bytes) {
    return from_json(as_text(bytes));
  }

  friend bool operator==(const CapabilityAnnouncement&, const CapabilityAnnouncement&) = default;

 private:
  void append_json(std::string& out, bool for_signing) const;
};

core::json::Result<CapabilityAnnouncement> read_announcement(core::json::Value v);

}  // namespace vyx::mesh::capability
