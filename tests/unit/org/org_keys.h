#pragma once

// Fixed keys and signed credentials for the organisation-trust tests: every key comes from a
// seed of one repeated byte, so the oracle scripts can rebuild it.

#include <array>
#include <cstdint>

#include "mesh/identity/entity_keypair.h"
#include "mesh/org/cert.h"
#include "mesh/org/grant.h"

namespace vyx::mesh::org::testing {

inline std::array<std::uint8_t, 32> seed_of(std::uint8_t b) {
  std::array<std::uint8_t, 32> s;
  s.fill(b);
  return s;
}

inline identity::EntityKeypair key_of(std::uint8_t b) { return identity::EntityKeypair::from_bytes(seed_of(b)); }

inline OrgId org_of(const identity::EntityKeypair& k) { return OrgId(k.entity_id().bytes()); }

// 31 bytes of 0xff and 0x7f: y above the field prime, so no curve point.
inline Bytes32 not_a_point() {
  Bytes32 b;
  b.fill(0xff);
  b[31] = 0x7f;
  return b;
}

inline OrgMembershipCert signed_cert(const identity::EntityKeypair& org_key, const identity::EntityId& member,
                                     std::uint64_t not_before, std::uint64_t not_after, std::uint32_t generation = 1,
                                     std::uint64_t serial = 7) {
  OrgMembershipCert c;
  c.org = org_of(org_key);
  c.member = member;
  c.not_before = not_before;
  c.not_after = not_after;
  c.generation = generation;
  c.serial = serial;
  c.signature = org_key.sign(c.signing_input());
  return c;
}

inline Bytes32 bytes_of(std::uint8_t b) {
  Bytes32 x;
  x.fill(b);
  return x;
}

// An audience key of one repeated byte and its binding under `audience_id`.
inline DiscoveryBinding binding_for(const Bytes32& audience_id, std::uint8_t key_byte) {
  const auto key = seed_of(key_byte);
  return {audience_id, audience_commitment(key)};
}

inline OrgAudienceSecret audience_secret(const Bytes32& grant_id, const Bytes32& audience_id, std::uint8_t key_byte) {
  const auto key = seed_of(key_byte);
  return OrgAudienceSecret(grant_id, audience_id, crypto::SecretKey(key));
}

// A grant of `rights` on `capability` from the issuer to the grantee, on any node the issuer
// owns, signed; DISCOVER grants get the binding of audience id 0xA1.. and key byte 0xB1.
inline OrgCapabilityGrant signed_grant(const identity::EntityKeypair& issuer, const OrgId& grantee,
                                       const CapabilityAuthorityId& capability, std::uint32_t rights,
                                       std::uint64_t not_before, std::uint64_t not_after,
                                       std::uint8_t grant_byte = 0x61) {
  OrgCapabilityGrant g;
  g.grant_id = bytes_of(grant_byte);
  g.issuer_org = org_of(issuer);
  g.grantee_org = grantee;
  g.capability = capability;
  g.rights = rights;
  g.target = GrantTarget::any_node_owned_by(g.issuer_org);
  if (rights & kRightDiscover) g.discovery = binding_for(bytes_of(0xA1), 0xB1);
  g.not_before = not_before;
  g.not_after = not_after;
  g.serial = 42;
  g.signature = issuer.sign(g.signing_input());
  return g;
}

inline void resign(const identity::EntityKeypair& issuer, OrgCapabilityGrant& g) {
  g.signature = issuer.sign(g.signing_input());
}

inline OrgDispatcherGrant signed_dispatcher(const identity::EntityKeypair& org_key, const identity::EntityId& member,
                                            DispatcherScope scope, std::uint64_t not_before,
                                            std::uint64_t not_after) {
  OrgDispatcherGrant g;
  g.org = org_of(org_key);
  g.dispatcher = member;
  g.scope = scope;
  g.not_before = not_before;
  g.not_after = not_after;
  g.serial = 9;
  g.signature = org_key.sign(g.signing_input());
  return g;
}

}  // namespace vyx::mesh::org::testing
