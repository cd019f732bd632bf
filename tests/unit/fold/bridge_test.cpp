/*
 * Checks how an announced organisation certificate becomes ownership on a capability entry, and
 * how that ownership is taken away again. Certified builds an announcement whose certificate is
 * signed with the organisation's key, and Floors supplies the minimum generations it is judged
 * against. The tests go along that path: the certificate's bytes, its acceptance or refusal, the
 * translation of an announcement into a fold entry, and the clearing of owners once a floor rises
 * above their generation. The last test runs ingest end to end while the floor changes under it.
 */
#include <gtest/gtest.h>

#include <map>

#include "core/clock.h"
#include "mesh/fold/capability_bridge.h"
#include "support.h"

namespace {

using namespace vyx;
using namespace vyx::mesh::fold;
using namespace vyx::mesh::fold::capability_bridge;
using test::at;
using test::Publisher;

// Handed to the verifier and to ingest as the current time, in seconds, so that a case can sit
// exactly on the edge of a validity window.
constexpr std::uint64_t kNow = 1'700'000'000;

// Unpadded lower-case hex: 42 gives "node:0x2a". The longest result is 7 + 16 characters and the
// terminator, which fits the buffer.
std::string fmt_node(std::uint64_t node) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "node:0x%llx", static_cast<unsigned long long>(node));
  return buf;
}

// Revocation floors as organisation trust publishes them, set per (org, member).
struct Floors {
  std::map<std::pair<OrgId, std::array<std::uint8_t, 32>>, std::uint32_t> floors;
  // Each call copies the floors into a new immutable snapshot, so a floor set later shows only in
  // snapshots taken after it.
  std::shared_ptr<const RevocationSnapshot> snapshot() const {
    mesh::org::FloorMap m;
    for (const auto& [k, f] : floors) {
      m[{mesh::org::OrgId(k.first), mesh::identity::EntityId(k.second)}] = f;
    }
    return std::make_shared<const RevocationSnapshot>(std::make_shared<const mesh::org::OrgRevocationState>(m));
  }
};

struct Certified {
  Publisher org{7};
  Publisher member{8};

  capability::CapabilityAnnouncement announcement(std::uint64_t issued, std::uint64_t expires,
                                                  std::uint32_t generation) const {
    OrgMembershipCert c;
    c.org = mesh::org::OrgId(org.pk);
    c.member = member.id();
    c.not_before = issued;
    c.not_after = expires;
    c.generation = generation;
    // Signed once the fields above are set, because the signature covers the bytes made from them;
    // a field changed after this no longer matches it.
    const Bytes sig = org.sign(c.signing_input());
    std::copy(sig.begin(), sig.end(), c.signature.begin());
    capability::CapabilityAnnouncement a;
    a.node_id = member.node_id();
    a.entity_id = member.id();
    a.version = 3;
    a.ttl_secs = 60;
    a.capabilities.add_tag("software.os=linux");
    a.owner_cert = c.to_bytes();
    return a;
  }
};

TEST(OwnerCert, TranscriptIsTheDocumentedBytes) {
  // The generation has four different bytes, so its first byte in the transcript tells the byte
  // order: 0x04 for little-endian, 0x01 for big-endian.
  Certified c;
  auto a = c.announcement(1, 2, 0x01020304);
  const auto cert = OrgMembershipCert::from_bytes(*a.owner_cert).value();
  const auto t = cert.signing_input();
  ASSERT_EQ(t.size(), 107u);
  EXPECT_EQ(std::string(t.begin(), t.begin() + 15), "vyx-org-cert-v1");
  EXPECT_EQ(t[15 + 32 + 32], 1);              // issued_at little-endian
  EXPECT_EQ(t[15 + 32 + 32 + 16], 0x04);      // generation's low byte
  EXPECT_EQ(OrgMembershipCert::from_bytes(cert.to_bytes()).value().to_bytes(), cert.to_bytes());
}

TEST(OwnerCert, ChecksInOrder) {
  Certified c;
  Floors floors;
  struct Case {
    const char* name;
    capability::CapabilityAnnouncement ann;
    bool verified;
    std::uint64_t now;
    bool projected;
  };
  // The change is made after signing, so it alters the announcement around a finished certificate,
  // or that certificate's raw bytes, without renewing the signature.
  auto with = [&](auto change) {
    auto a = c.announcement(kNow - 10, kNow + 10, 4);
    change(a);
    return a;
  };
  // The window includes the issue time and excludes the expiry time. The longest lifetime accepted
  // is 730 days of 86,400 s, which is 63,072,000 s. Byte 80 of the certificate is the generation's
  // low byte (32 + 32 + 16, the transcript's offset without its 15-byte prefix), so the flip turns
  // 4 into 5 under a signature made for 4.
  const Case cases[] = {
      {"valid", with([](auto&) {}), true, kNow, true},
      {"own signature failed", with([](auto&) {}), false, kNow, false},
      {"no certificate", with([](auto& a) { a.owner_cert.reset(); }), true, kNow, false},
      {"member is not the announcer", with([&](auto& a) { a.entity_id = c.org.id(); }), true, kNow, false},
      {"node id of another entity", with([](auto& a) { a.node_id ^= 1; }), true, kNow, false},
      {"two years exactly", c.announcement(kNow, kNow + 63'072'000, 4), true, kNow, true},
      {"one second more", c.announcement(kNow, kNow + 63'072'001, 4), true, kNow, false},
      {"issue equals expiry", c.announcement(kNow, kNow, 4), true, kNow, false},
      {"at issue time", c.announcement(kNow, kNow + 5, 4), true, kNow, true},
      {"at expiry time", c.announcement(kNow - 5, kNow, 4), true, kNow, false},
      {"tampered generation", with([](auto& a) { (*a.owner_cert)[80] ^= 1; }), true, kNow, false},
  };
  for (const auto& cs : cases) {
    // The temporary snapshot lives until the end of the full expression, so the raw pointer stays
    // valid throughout the call.
    EXPECT_EQ(verify_announced_owner_cert(cs.ann, cs.verified, floors.snapshot().get(), cs.now).has_value(),
              cs.projected)
        << cs.name;
  }
  // A floor is the lowest generation still accepted: 4 is refused under a floor of 5 and passes
  // under a floor of 4.
  floors.floors[{c.org.pk, c.member.pk}] = 5;
  EXPECT_FALSE(verify_announced_owner_cert(with([](auto&) {}), true, floors.snapshot().get(), kNow));
  floors.floors[{c.org.pk, c.member.pk}] = 4;
  auto p = verify_announced_owner_cert(with([](auto&) {}), true, floors.snapshot().get(), kNow);
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(p->cert_generation, 4u);
  EXPECT_EQ(p->org, c.org.pk);
}

TEST(Translation, FieldMapping) {
  capability::CapabilityAnnouncement a;
  a.node_id = 42;
  // Version 0 comes out as generation 1, and 1999 ns is cut down to 1 µs, not rounded to 2.
  a.version = 0;
  a.timestamp_ns = 1999;
  a.ttl_secs = 30;
  a.capabilities.tags.insert(*capability::Tag::parse("scope:region:"));
  a.allowed_nodes = {1, 2};
  a.capabilities.with_metadata("k", "v");
  auto t = translate_announcement(a, std::nullopt);
  EXPECT_EQ(t.header.kind_id, 1);
  EXPECT_EQ(t.header.generation, 1u);
  EXPECT_EQ(t.header.issued_at_us, 1u);
  EXPECT_EQ(t.header.ttl_secs, std::optional<std::uint32_t>(30));
  EXPECT_TRUE(is_placeholder_signature(t.signature));
  // A region tag with nothing after its last colon gives a region that is present but empty, which
  // differs from having none.
  EXPECT_EQ(t.payload.region, std::optional<std::string>(""));
  EXPECT_EQ(t.payload.allowed_nodes, a.allowed_nodes);
  EXPECT_EQ(t.payload.metadata.at("k"), "v");
  EXPECT_FALSE(t.payload.hardware.has_value());

  capability::HardwareCapabilities hw;
  hw.additional_gpus = {{}, {}, {}};
  for (auto& g : hw.additional_gpus) g.vram_gb = 24;
  capability::CapabilityAnnouncement b;
  b.capabilities.set_hardware(hw);
  // Additional GPUs alone yield no summary; the same record with its memory set does.
  EXPECT_FALSE(translate_announcement(b, std::nullopt).payload.hardware.has_value());
  hw.memory_gb = 64;
  b.capabilities.set_hardware(hw);
  auto summary = translate_announcement(b, std::nullopt).payload.hardware;
  // Additional GPUs travel in the hardware record only, not in tags: the summary sees the
  // memory and whatever the tags carry.
  ASSERT_TRUE(summary.has_value());
  EXPECT_EQ(summary->memory_gb, std::optional<std::uint32_t>(64));
}

TEST(Retraction, ClearsMatchingOwnershipWithOneEventAndSignal) {
  Certified c;
  auto fold = CapabilityFoldHandle::create();
  std::vector<AuditEvent> events;
  fold->set_audit_sink([&](AuditEvent e) { events.push_back(std::move(e)); });
  auto first = c.announcement(kNow - 10, kNow + 10, 4);
  auto proj = verify_announced_owner_cert(first, true, nullptr, kNow);
  ASSERT_TRUE(proj.has_value());
  // Distinct membership ids make two entries out of one announcement, so the retraction below has
  // more than one owner to clear.
  for (std::uint64_t id : {0, 1}) {
    auto t = translate_announcement(first, proj);
    t.payload.membership_id = id;
    ASSERT_EQ(fold->apply(t), ApplyOutcome::Inserted);
  }
  // Read after both inserts, so that the difference counts the retraction alone.
  const auto before = fold->change_counter();
  OrgId other{};
  EXPECT_EQ(retract_floored_ownership(*fold, other, c.member.id(), 9), 0u);
  EXPECT_TRUE(events.empty());
  // Generation 4 meets a floor of 4 and keeps its owner; at 5 both entries lose theirs, with one
  // counter step and one event for the pair.
  EXPECT_EQ(retract_floored_ownership(*fold, c.org.pk, c.member.id(), 4), 0u);
  EXPECT_EQ(retract_floored_ownership(*fold, c.org.pk, c.member.id(), 5), 2u);
  EXPECT_EQ(fold->change_counter(), before + 1);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].code, 5u);
  EXPECT_EQ(events[0].action, "ownership-retracted");
  EXPECT_EQ(events[0].subject, fmt_node(c.member.node_id()));
  EXPECT_EQ(*events[0].detail, "ownership retracted under org " + c.org.id().to_hex() +
                                   " at floor 5 (2 entries)");
  fold->read([](const auto& s) {
    for (const auto& [k, e] : s.entries) EXPECT_FALSE(e.payload.owner.has_value());
  });
}

TEST(Retraction, FloorRaisedDuringIngestIsCaughtByTheRecheck) {
  Certified c;
  auto fold = CapabilityFoldHandle::create();
  auto floors = std::make_shared<Floors>();
  int calls = 0;
  // The first snapshot has no floor; by the second the floor has risen above generation 4.
  SnapshotSource source = [&]() -> std::shared_ptr<const RevocationSnapshot> {
    // True on the second call only. The first snapshot lets generation 4 through, and the owner
    // goes only if ingest asks the source again and sees floor 6.
    if (calls++ == 1) floors->floors[{c.org.pk, c.member.pk}] = 6;
    return floors->snapshot();
  };
  auto r = ingest_announcement(*fold, c.announcement(kNow - 1, kNow + 100, 4), true, source, kNow);
  EXPECT_EQ(r, ApplyOutcome::Inserted);
  // Only the ownership is withdrawn: the entry itself stays in the fold, and ingest still reports
  // it as inserted.
  fold->read([](const auto& s) {
    ASSERT_EQ(s.entries.size(), 1u);
    EXPECT_FALSE(s.entries.begin()->second.payload.owner.has_value());
  });
}

}  // namespace
