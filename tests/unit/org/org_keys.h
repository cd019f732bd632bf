#pragma once

// Fixed keys and signed credentials for the organisation-trust tests: every key comes from a
// seed of one repeated byte, so the oracle scripts can rebuild it.

#include <array>
#include <cstdint>

#include "mesh/identity/entity_keypair.h"
#include "mesh/org/cert.h"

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

}  // namespace vyx::mesh::org::testing
