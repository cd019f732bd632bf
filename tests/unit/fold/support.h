/*
 * Builds announcements in a single call, with real or filler signatures. The free builders fill in
 * a header and a payload and attach 64 constant bytes as the signature, which is enough to test
 * encoding and decoding. A test that verifies signatures passes the result through a Publisher,
 * which signs its to_sign() bytes with a key pair derived from one seed byte. The announcement
 * should then carry that publisher's own node_id().
 */
#pragma once

// Shared fixtures of the fold tests: publishers whose keys and signatures come straight from
// libsodium, not from the code under test, and builders of announcements.

#include <sodium.h>

#include <array>
#include <cstdlib>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "mesh/fold/capability_index.h"
#include "mesh/fold/island.h"
#include "mesh/fold/wire.h"
#include "mesh/identity/entity_id.h"

namespace capability = vyx::mesh::capability;
using namespace std::chrono_literals;

namespace vyx::mesh::fold::test {

struct Publisher {
  std::array<std::uint8_t, 32> pk{};
  std::array<std::uint8_t, 64> sk{};

  // sodium_init has to come before the other libsodium calls. It returns 1 when the library is
  // already set up, so only a negative result aborts and many publishers can be built. Equal seed
  // bytes give equal key pairs.
  explicit Publisher(std::uint8_t seed_byte) {
    if (sodium_init() < 0) std::abort();
    std::array<std::uint8_t, 32> seed{};
    seed.fill(seed_byte);
    crypto_sign_seed_keypair(pk.data(), sk.data(), seed.data());
  }
  identity::EntityId id() const { return identity::EntityId(pk); }
  std::uint64_t node_id() const { return identity::node_id_of(id()); }

  Bytes sign(ByteView message) const {
    Bytes sig(crypto_sign_BYTES);
    // The length output may be null because a detached Ed25519 signature always fills
    // crypto_sign_BYTES.
    crypto_sign_detached(sig.data(), nullptr, message.data(), message.size(), sk.data());
    return sig;
  }
  template <class P>
  SignedAnnouncement<P> signed_copy(SignedAnnouncement<P> a) const {
    // to_sign() leaves the signature out, so the filler being replaced has no effect on the new
    // one.
    a.signature = sign(a.to_sign());
    return a;
  }
};

inline AnnouncementHeader header(std::uint16_t kind, std::uint64_t node, std::uint64_t generation,
                                 std::optional<std::uint32_t> ttl = std::nullopt) {
  AnnouncementHeader h;
  h.kind_id = kind;
  h.node_id = node;
  h.generation = generation;
  h.issued_at_us = 1000;
  h.ttl_secs = ttl;
  return h;
}

inline SignedAnnouncement<IslandRecord> island(std::uint64_t node, std::uint64_t generation,
                                               std::uint64_t id, float load = 0.5F,
                                               std::uint64_t host = 0) {
  // A host of 0 means "same as node": island(42, 1, 7) gets host 42. An island whose host really
  // is 0 needs a node of 0 or a record built by hand.
  IslandRecord r{id, {8}, host ? host : node, {"model:ab"}, load, 1500};
  return {header(kIslandKind, node, generation), std::move(r), Bytes(64, 1)};
}

inline SignedAnnouncement<ReservationAnnouncement> reservation(std::uint64_t node,
                                                               std::uint64_t generation,
                                                               std::uint64_t island_id,
                                                               ReservationState state) {
  return {header(kReservationKind, node, generation), {island_id, state}, Bytes(64, 1)};
}

inline SignedAnnouncement<CapabilityMembership> membership(std::uint64_t node,
                                                           std::uint64_t generation,
                                                           std::vector<std::string> tags,
                                                           std::optional<std::uint32_t> ttl = {}) {
  CapabilityMembership m;
  m.tags = std::move(tags);
  return {header(kCapabilityKind, node, generation, ttl), std::move(m), Bytes(64, 0)};
}

inline ApplyTime at(MonoTime mono, std::uint64_t unix_us = 0) { return {mono, unix_us}; }

}  // namespace vyx::mesh::fold::test
