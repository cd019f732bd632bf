/*
 * Tests how announcement frames from neighbours are admitted, deduplicated and passed on. The gate
 * is first driven directly with made-up keys to fix its hop, lifetime and quota rules; then whole
 * signed frames go through receive_scoped_frame, which checks them before asking the gate for a
 * slot. A result carries either a drop reason or an admission, with the frame to relay and, for a
 * new key, the announcement for the ingest. Calls on one gate build on each other, so their order
 * matters.
 */
#include "mesh/org/scoped_relay.h"

#include <gtest/gtest.h>

#include "unit/org/org_keys.h"
#include "unit/org/scoped_support.h"

namespace vyx::mesh::org {
namespace {

using namespace testing;


// Only the version differs between these keys, which is enough to make them distinct entries.
RelayDedupKey key_n(std::uint64_t n) {
  RelayDedupKey k;
  k.provider = identity::EntityId(filled(1));
  k.version = n;
  return k;
}

TEST(ScopedRelayGate, ShorterPathsAreRelayedAgainAndLongerOnesRefused) {
  ScopedAnnRelayGate gate;
  EXPECT_EQ(gate.admit(key_n(1), 10, 3, kScopedNow), RelayAdmission::New);
  EXPECT_EQ(gate.admit(key_n(1), 11, 1, kScopedNow), RelayAdmission::Improved);
  // The path to beat is now 1, not the first 3, so 2 is refused; the next call shows that an equal
  // hop count is refused as well.
  EXPECT_EQ(gate.admit(key_n(1), 12, 2, kScopedNow), RelayAdmission::Refused);
  EXPECT_EQ(gate.admit(key_n(1), 12, 1, kScopedNow), RelayAdmission::Refused);
  // The first sender keeps the entry.
  EXPECT_EQ(gate.entries_from(10), 1u);
  EXPECT_EQ(gate.entries_from(11), 0u);
}

TEST(ScopedRelayGate, EntriesLiveSixHundredSeconds) {
  ScopedAnnRelayGate gate;
  EXPECT_EQ(gate.admit(key_n(1), 10, 3, kScopedNow), RelayAdmission::New);
  EXPECT_EQ(gate.admit(key_n(1), 10, 3, kScopedNow + 599), RelayAdmission::Refused);
  // Admitting an unrelated key is what triggers the purge. An entry made at second 0 still blocks
  // at 599 and is gone at 600.
  EXPECT_EQ(gate.admit(key_n(2), 11, 3, kScopedNow + 600), RelayAdmission::New);  // purges key 1
  EXPECT_EQ(gate.size(), 1u);
  EXPECT_EQ(gate.entries_from(10), 0u);
  EXPECT_EQ(gate.admit(key_n(1), 10, 3, kScopedNow + 600), RelayAdmission::New);
}

TEST(ScopedRelayGate, QuotasPerNeighbourAndInTotal) {
  ScopedAnnRelayGate gate;
  for (std::uint64_t i = 0; i < 1024; ++i) ASSERT_EQ(gate.admit(key_n(i), 10, 5, kScopedNow), RelayAdmission::New);
  // The refusal leaves no trace of the key: the same key is New when neighbour 11 offers it below.
  EXPECT_EQ(gate.admit(key_n(5000), 10, 5, kScopedNow), RelayAdmission::Refused);
  // Known keys are still judged by hop count, from any neighbour.
  EXPECT_EQ(gate.admit(key_n(7), 10, 4, kScopedNow), RelayAdmission::Improved);
  // Neighbour 99 improves the entry without taking it over, so the slot stays charged to neighbour
  // 10.
  EXPECT_EQ(gate.admit(key_n(8), 99, 4, kScopedNow), RelayAdmission::Improved);
  EXPECT_EQ(gate.admit(key_n(5000), 11, 5, kScopedNow), RelayAdmission::New);

  // Release gives the neighbour's slot back; an unknown key changes nothing.
  gate.release(key_n(3));
  gate.release(key_n(3));
  gate.release(key_n(123456));
  // 1024 minus one: the second release of key 3 and the unknown key take nothing off, and key 8
  // still counts here.
  EXPECT_EQ(gate.entries_from(10), 1023u);
  EXPECT_EQ(gate.admit(key_n(5001), 10, 5, kScopedNow), RelayAdmission::New);
  EXPECT_EQ(gate.admit(key_n(3), 10, 5, kScopedNow), RelayAdmission::Refused);  // at quota again
  gate.release(key_n(5000));
  EXPECT_EQ(gate.entries_from(11), 0u);

  // The whole gate holds 8192 entries.
  for (std::uint64_t i = 0; gate.size() < ScopedAnnRelayGate::kMaxEntries; ++i) {
    // Spreads the keys 1000 to a sender, below the quota of 1024, so only the total can end the
    // filling. Neighbour 10 already holds 1024, so 7168 more are added by senders 100 to 107.
    ASSERT_EQ(gate.admit(key_n(10'000 + i), 100 + i / 1000, 5, kScopedNow), RelayAdmission::New);
  }
  // Sender 7777 holds no entries, so this refusal can only come from the total.
  EXPECT_EQ(gate.admit(key_n(99'999), 7777, 5, kScopedNow), RelayAdmission::Refused);
}

// A provider of an organisation with a valid certificate, and the frames it sends.
struct Provider {
  // The certificate is built from both keys, so they must stay declared above it: members are
  // initialised in declaration order.
  identity::EntityKeypair org_key;
  identity::EntityKeypair key;
  OrgMembershipCert cert;

  explicit Provider(std::uint8_t seed)
      : org_key(key_of(0x11)),
        key(key_of(seed)),
        cert(signed_cert(org_key, key.entity_id(), kScopedNow - 100, kScopedNow + 86'400)) {}

  // The hop count is put around the signed announcement, not into it. That is why tests can
  // rewrite byte 1 of a finished frame and the signature still holds. Frames that need their own
  // gate entry pass a different version.
  Bytes frame(std::uint8_t hop, std::uint64_t version = 1, std::uint64_t expires_at = kScopedNow + 600) const {
    auto ann = ScopedCapabilityAnnouncement::build_sealed(key, org_of(org_key), cert, filled(5), filled(6),
                                                          filled(4), version, expires_at, Bytes{1, 2, 3});
    return wrap_scoped_frame(hop, ann.value().to_wire());
  }
};

TEST(ScopedFrameIntake, NewFramesAreRelayedOneHopFurtherAndHandedToTheIngest) {
  ScopedAnnRelayGate gate;
  const Provider p(0x33);
  const Bytes frame = p.frame(3);

  auto first = receive_scoped_frame(gate, frame, 10, kScopedNow);
  ASSERT_FALSE(first.dropped.has_value());
  EXPECT_EQ(first.admission, RelayAdmission::New);
  ASSERT_TRUE(first.announcement.has_value());
  EXPECT_EQ(first.announcement->provider, p.key.entity_id());
  EXPECT_EQ(first.key, RelayDedupKey::of(*first.announcement));
  Bytes expected_relay = frame;
  expected_relay[1] = 4;
  EXPECT_EQ(first.relay, expected_relay);

  Bytes shorter = frame;
  // A shorter path is relayed again, with hop 1 becoming 2, but the ingest does not get the
  // announcement a second time.
  shorter[1] = 1;
  auto second = receive_scoped_frame(gate, shorter, 11, kScopedNow);
  EXPECT_EQ(second.admission, RelayAdmission::Improved);
  EXPECT_FALSE(second.announcement.has_value());
  EXPECT_EQ(second.relay[1], 2);

  Bytes longer = frame;
  // Hop 2 beats the first frame's 3 but not the best so far, 1.
  longer[1] = 2;
  EXPECT_EQ(receive_scoped_frame(gate, longer, 12, kScopedNow).dropped, ScopedFrameDrop::Refused);

  // From hop 15 on a frame is not relayed further.
  const Bytes far = p.frame(15, 2);
  auto at_limit = receive_scoped_frame(gate, far, 10, kScopedNow);
  EXPECT_EQ(at_limit.admission, RelayAdmission::New);
  EXPECT_TRUE(at_limit.relay.empty());
  // Hop 14 is the last that is relayed, going out as 15. Versions 2 and 3 keep these frames from
  // being refused as copies.
  auto below = receive_scoped_frame(gate, p.frame(14, 3), 10, kScopedNow);
  ASSERT_EQ(below.relay.size(), far.size());
  EXPECT_EQ(below.relay[1], 15);
}

TEST(ScopedFrameIntake, HostileFramesTakeNoSlot) {
  ScopedAnnRelayGate gate;
  const Provider p(0x33);
  const std::uint64_t provider_node = p.key.node_id();
  Bytes forged_sig = p.frame(1);
  forged_sig.back() ^= 1;
  Bytes truncated = p.frame(1);
  truncated.pop_back();

  // An empty drop reason means the frame must be admitted and take one slot. The gate is shared by
  // the rows, so the two admitted frames carry versions of their own. An expiry 299 seconds past
  // is still tolerated, 300 is not.
  struct Case {
    const char* name;
    Bytes frame;
    std::uint64_t sender;
    std::uint64_t now;
    std::optional<ScopedFrameDrop> dropped;
  } cases[] = {
      {"from node id 0", p.frame(1), 0, kScopedNow, ScopedFrameDrop::ZeroSender},
      {"truncated", truncated, 10, kScopedNow, ScopedFrameDrop::Malformed},
      {"oversized", Bytes(6147, 1), 10, kScopedNow, ScopedFrameDrop::Malformed},
      {"bad signature", forged_sig, 10, kScopedNow, ScopedFrameDrop::BadSignature},
      {"hop 0 from another node", p.frame(0), provider_node + 1, kScopedNow, ScopedFrameDrop::ProviderNotSender},
      {"expired 300 s ago", p.frame(1, 1, kScopedNow - 300), 10, kScopedNow, ScopedFrameDrop::Expired},
      {"expired 299 s ago", p.frame(1, 2, kScopedNow - 299), 10, kScopedNow, std::nullopt},
      {"hop 0 from the provider", p.frame(0, 3), provider_node, kScopedNow, std::nullopt},
  };
  for (const auto& c : cases) {
    const std::size_t before = gate.size();
    auto got = receive_scoped_frame(gate, c.frame, c.sender, c.now);
    EXPECT_EQ(got.dropped, c.dropped) << c.name;
    EXPECT_EQ(gate.size(), before + (c.dropped ? 0 : 1)) << c.name;
  }
}

// Many minted providers, each signing its announcement correctly but carrying a certificate
// that does not admit it, must not fill the gate: the certificate is checked before admission.
TEST(ScopedFrameIntake, AFloodOfForgedCertificatesLeavesTheGateEmpty) {
  ScopedAnnRelayGate gate;
  const auto org_key = key_of(0x11);
  const auto other_org = key_of(0x12);
  using Forge = OrgMembershipCert (*)(const identity::EntityKeypair&, const identity::EntityKeypair&,
                                      const identity::EntityKeypair&);
  struct Case {
    const char* name;
    Forge forge;
  } cases[] = {
      {"member is someone else",
       [](const auto& org, const auto&, const auto&) {
         return signed_cert(org, key_of(0x77).entity_id(), kScopedNow - 100, kScopedNow + 1000);
       }},
      {"signed by another organisation",
       [](const auto& org, const auto& other, const auto& provider) {
         auto c = signed_cert(org, provider.entity_id(), kScopedNow - 100, kScopedNow + 1000);
         // The certificate still names the first organisation, but its signature is a genuine one
         // by the other key over the same fields.
         c.signature = other.sign(c.signing_input());
         return c;
       }},
      {"organisation key is no point",
       [](const auto& org, const auto&, const auto& provider) {
         auto c = signed_cert(org, provider.entity_id(), kScopedNow - 100, kScopedNow + 1000);
         c.org = OrgId(not_a_point());
         return c;
       }},
      {"window too long",
       [](const auto& org, const auto&, const auto& provider) {
         return signed_cert(org, provider.entity_id(), kScopedNow - 100, kScopedNow - 100 + kMaxOrgCertTtlSecs + 1);
       }},
      {"expired",
       [](const auto& org, const auto&, const auto& provider) {
         return signed_cert(org, provider.entity_id(), kScopedNow - 5000, kScopedNow - 300);
       }},
      {"not yet valid",
       [](const auto& org, const auto&, const auto& provider) {
         return signed_cert(org, provider.entity_id(), kScopedNow + 301, kScopedNow + 5000);
       }},
  };
  for (const auto& c : cases) {
    for (int i = 0; i < 50; ++i) {
      // A fresh key each round gives a new dedup key and a new sender, so neither the duplicate
      // rule nor a neighbour's quota could keep the gate empty.
      const auto minted = identity::EntityKeypair::generate();
      const auto cert = c.forge(org_key, other_org, minted);
      auto ann = ScopedCapabilityAnnouncement::build_sealed(minted, org_of(org_key), cert, filled(5), filled(6),
                                                            filled(4), 1, kScopedNow + 600, {});
      // Hop 0 is sent from the minted node's own id, which rules out ProviderNotSender as the
      // reason for the drop.
      auto got = receive_scoped_frame(gate, wrap_scoped_frame(0, ann.value().to_wire()), minted.node_id(), kScopedNow);
      ASSERT_EQ(got.dropped, ScopedFrameDrop::BadCertificate) << c.name;
      ASSERT_TRUE(got.relay.empty()) << c.name;
    }
  }
  EXPECT_EQ(gate.size(), 0u);

  // The edges of the clock rule still admit.
  const auto edge = identity::EntityKeypair::generate();
  // A start 300 seconds ahead is the last that passes; the case above with 301 is dropped.
  auto cert = signed_cert(org_key, edge.entity_id(), kScopedNow + 300, kScopedNow + 5000);
  auto ann = ScopedCapabilityAnnouncement::build_sealed(edge, org_of(org_key), cert, filled(5), filled(6), filled(4),
                                                        1, kScopedNow + 600, {});
  EXPECT_EQ(receive_scoped_frame(gate, wrap_scoped_frame(2, ann.value().to_wire()), 10, kScopedNow).admission,
            RelayAdmission::New);
  EXPECT_EQ(gate.size(), 1u);
}

}  // namespace
}  // namespace vyx::mesh::org
