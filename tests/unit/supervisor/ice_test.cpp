/*
 * Pins the exact bytes operators sign for admin and emergency commands, then the checks made on
 * those signatures. An event is encoded behind a prefix text and its issue time, signed, and
 * handed to the verifier or the registry, whose refusals are compared by kind and message. Keys
 * come from one repeated byte, so the fixture can register operators 1 to 3 and sign for them
 * without stored keys. A verifier keeps its cooldowns between calls and a replay record keeps what
 * it admitted, so the order of calls within a test matters.
 */
#include <gtest/gtest.h>

#include "core/hex.h"
#include "crypto/ed25519.h"
#include "supervisor/ice.h"
#include "support/py_oracle.h"

namespace {

using namespace vyx;
using namespace vyx::supervisor;

Bytes seed_of(std::uint8_t b) { return Bytes(32, b); }

crypto::Ed25519Keypair key_of(std::uint8_t b) {
  const Bytes seed = seed_of(b);
  return crypto::Ed25519Keypair::from_seed(std::span<const std::uint8_t, 32>(seed.data(), 32));
}

std::array<std::uint8_t, 32> public_of(std::uint8_t b) { return key_of(b).public_key(); }

// Ed25519 is deterministic: the signature python3-cryptography makes for the first test is
// the one signed here, and the rest sign in process.
OperatorSignature sign(std::uint64_t id, std::uint8_t seed, ByteView payload) {
  // The id is what the signature claims and the seed picks the key that really signs, so the two
  // can be set apart. A registry that maps operator n to public_of(n) accepts the result when they
  // are equal.
  const auto sig = key_of(seed).sign(payload);
  return {id, Bytes(sig.begin(), sig.end())};
}

TEST(SigningPayload, AdminAndIcePayloadsAreByteExact) {
  const Bytes admin = admin_event_signing_payload(admin::Cordon{300}, 1);
  EXPECT_EQ(admin.size(), 31u);
  // Cordon has index 3, and 300 is a varint: its low seven bits, 0x2c, with the continuation bit
  // give ac, and the remaining 2 follows. The time 1 is a fixed-width little-endian integer.
  EXPECT_EQ(core::to_hex(admin), core::to_hex(as_bytes("vyx.zivevo.admin.v1")) + "00" "0100000000000000" "03ac02");

  BlastHash h{};
  h.fill(0xab);
  // An emergency payload also carries the blast hash, between time and command: 17 + 1 bytes of
  // prefix, 8 of time, 32 of hash and 3 of command make 61. The subspan offsets below follow from
  // these sizes.
  const Bytes ice = ice_proposal_signing_payload(admin::FreezeCluster{{90, 0}}, 0x0102030405060708ULL, h);
  ASSERT_EQ(ice.size(), 61u);
  EXPECT_EQ(core::to_hex(ByteView(ice).first(18)), core::to_hex(as_bytes("vyx.zivevo.ice.v1")) + "00");
  EXPECT_EQ(core::to_hex(ByteView(ice).subspan(18, 8)), "0807060504030201");
  EXPECT_EQ(core::to_hex(ByteView(ice).subspan(26, 32)), core::to_hex(h));
  EXPECT_EQ(core::to_hex(ByteView(ice).subspan(58)), "005a00");
}

TEST(SigningPayload, EveryCommandEncodesItsFieldsInOrder) {
  struct Case {
    AdminEvent event;
    const char* hex;
  };
  // The first byte is the command's index. An optional starts with 00 or 01, a list or a string
  // with its length, and a duration is seconds then nanoseconds. Numbers are varints: 1'000'000
  // splits into the groups 0x40, 0x04 and 0x3d, which gives c0 84 3d.
  const Case cases[] = {
      {admin::EnterMaintenance{1, std::nullopt}, "000100"},
      {admin::EnterMaintenance{1, Duration{2, 3}}, "0001010203"},
      {admin::Drain{1, Duration{0, 1'000'000}}, "020100c0843d"},
      {admin::DropReplicas{1, {}}, "070100"},
      {admin::DropReplicas{1, {2, 128}}, "0701020280" "01"},
      {admin::ThawCluster{}, "0a"},
      {admin::FlushAvoidLists{AvoidLocal{5}}, "0b0005"},
      {admin::FlushAvoidLists{AvoidOnPeer{6}}, "0b0106"},
      {admin::FlushAvoidLists{AvoidGlobal{}}, "0b02"},
      {admin::ForceEvictReplica{1, 2}, "0c0102"},
      {admin::ForceRestartDaemon{{3, ""}}, "0d0300"},
      {admin::ForceRestartDaemon{{3, "ab"}}, "0d03026162"},
      {admin::ForceCutover{1, 2}, "0e0102"},
      {admin::KillMigration{300}, "0fac02"},
  };
  for (const auto& c : cases) EXPECT_EQ(core::to_hex(encode_admin_event(c.event)), c.hex) << c.hex;
  // An emergency action encodes under its own index, nine below its admin command's.
  EXPECT_EQ(core::to_hex(encode_ice_proposal(admin::KillMigration{300})), "06ac02");
  EXPECT_EQ(to_admin_event(IceActionProposal{admin::KillMigration{300}}).index(), 15u);
}

TEST(SigningPayload, BlastHashMatchesAnIndependentBlake3) {
  BlastRadius b;
  b.affected_nodes = {1, 300};
  b.affected_replicas = {7};
  b.affected_daemons = {{9, "indexer"}};
  b.estimated_drain_delay = Duration{600, 5};
  b.placement_stability_delta = -0.25f;
  b.warnings = {warn::ThawHasNoFreezeToCancel{}, warn::ForcedEvictionTargetsNonHolder{7, 300},
                warn::KillMigrationDispatcherIntegrationPending{42}};
  const Bytes enc = encode_blast_radius(b);
  // The pieces join into one string, so the first two read 02 01 ac02: two nodes, 1 and 300.
  // Further on, 01 marks the delay as present and d804 is 600, and the three warnings each start
  // with their index, 2, 8 and 15.
  EXPECT_EQ(core::to_hex(enc), "020" "1ac02" "0107" "0109" "07696e6465786572" "01d80405" "000080be" "03" "02" "0807ac02" "0f2a");
  EXPECT_EQ(core::to_hex(blast_radius_hash(b)), test::b3sum_hash(enc));
  EXPECT_EQ(core::to_hex(blast_radius_hash(BlastRadius{})), test::b3sum_hash(encode_blast_radius(BlastRadius{})));
}

class Verification : public ::testing::Test {
 protected:
  void SetUp() override {
    auto r = std::make_shared<OperatorRegistry>();
    for (std::uint8_t i = 1; i <= 3; ++i) r->insert(i, public_of(i));
    registry = r;
  }
  // The blast hash has to be set before the payload is built, because it is among the signed
  // bytes; the nonzero fill gets the commit past the simulation check. Changing a signed field of
  // the returned commit leaves its signatures unfitting.
  ev::IceCommit commit(IceActionProposal p, std::uint64_t issued, std::initializer_list<std::uint8_t> signers) {
    ev::IceCommit c{{}, std::move(p), issued, {}};
    c.blast_hash.fill(1);
    const Bytes payload = ice_proposal_signing_payload(c.proposal, issued, c.blast_hash);
    for (auto s : signers) c.signatures.push_back(sign(s, s, payload));
    return c;
  }
  std::shared_ptr<const OperatorRegistry> registry;
};

TEST_F(Verification, SignedAdminFreshnessEdgesAndSignatureFaults) {
  // A threshold of 0 is raised to 1, so even a verifier built with none asks for one signature.
  const AdminVerifier v(registry, 0);
  EXPECT_EQ(v.threshold(), 1u);
  EXPECT_EQ(v.freshness_window_ms(), 300'000u);
  const std::uint64_t issued = 1'700'000'000'000ULL;
  const AdminEvent e = admin::Cordon{300};
  const Bytes payload = admin_event_signing_payload(e, issued);
  const ev::SignedAdmin cmd{e, {2, *core::from_hex(test::py_ed25519_sign(seed_of(2), payload))}, issued};
  const auto pk = public_of(2);
  EXPECT_EQ(*core::from_hex(test::py_ed25519_public(seed_of(2))), Bytes(pk.begin(), pk.end()));

  // Both limits are inclusive: an age of 300'000 ms and a lead of 30'000 ms pass, and one more
  // millisecond on either side is refused with its own error.
  EXPECT_TRUE(v.verify_admin(cmd, issued + 300'000));
  EXPECT_TRUE(v.verify_admin(cmd, issued - 30'000));
  auto expired = v.verify_admin(cmd, issued + 300'001);
  ASSERT_FALSE(expired);
  EXPECT_STREQ(expired.error().kind_word(), "envelope_expired");
  EXPECT_EQ(expired.error().message, "signed envelope expired — issued 1700000000000 ms, verified at 1700000300001 ms, max age 300000 ms");
  auto future = v.verify_admin(cmd, issued - 30'001);
  ASSERT_FALSE(future);
  EXPECT_EQ(future.error().message,
            "signed envelope is from the future — issued 1700000000000 ms, verified at 1699999969999 ms, future-skew tolerance 30000 ms");

  ev::SignedAdmin other_key = cmd;
  other_key.signature.operator_id = 3;  // A's signature presented as C's
  EXPECT_EQ(v.verify_admin(other_key, issued).error().message,
            "operator 3 signature invalid: signature failed verification against the registered public key");
  ev::SignedAdmin short_sig = cmd;
  short_sig.signature.signature.resize(63);
  EXPECT_EQ(v.verify_admin(short_sig, issued).error().message, "operator 2 signature invalid: signature is not 64 bytes (got 63)");
  ev::SignedAdmin stranger = cmd;
  stranger.signature.operator_id = 99;
  auto na = v.verify_admin(stranger, issued);
  EXPECT_STREQ(na.error().kind_word(), "not_authorized");
  EXPECT_EQ(na.error().message, "operator 99 is not registered in the cluster's operator policy");
  // The command signed is the command checked.
  ev::SignedAdmin altered = cmd;
  altered.event = admin::Cordon{301};
  EXPECT_FALSE(v.verify_admin(altered, issued));
}

TEST_F(Verification, BundlesCountDistinctOperatorsAndRefuseOversizedBundlesUnread) {
  const Bytes payload{0x70};
  const auto a = sign(1, 1, payload);
  auto r = registry->verify_bundle({a, a}, payload, 2);
  EXPECT_EQ(r.error().message, "insufficient signatures: got 1, required 2");
  EXPECT_TRUE(registry->verify_bundle({a, sign(2, 2, payload)}, payload, 2));

  // 65 copies of an invalid signature: refused by count before any is read, unless the
  // threshold is above 64, when each is verified and the first failure is reported.
  OperatorSignature bad{1, Bytes(64, 0)};
  const std::vector<OperatorSignature> many(65, bad);
  EXPECT_EQ(registry->verify_bundle(many, payload, 3).error().message, "insufficient signatures: got 65, required 3");
  EXPECT_STREQ(registry->verify_bundle(many, payload, 70).error().kind_word(), "signature_invalid");
  const std::vector<OperatorSignature> many_good(65, a);
  // All 65 signatures verify this time, so the count in the message is of distinct operators, 1,
  // where the refusal by count above gave the bundle's size.
  EXPECT_EQ(registry->verify_bundle(many_good, payload, 70).error().message, "insufficient signatures: got 1, required 70");
}

TEST_F(Verification, IceCommitsOrderTheirChecksAndKeepCooldownsByTarget) {
  const AdminVerifier v(registry, 2);
  const std::uint64_t now = 1'000'000;

  // The hash is cleared after signing, so the signatures no longer fit either; getting
  // simulation_required shows that the hash is looked at before them.
  ev::IceCommit unsimulated = commit(admin::ThawCluster{}, now, {1, 2});
  unsimulated.blast_hash = {};
  EXPECT_STREQ(v.verify_ice(unsimulated, now).error().kind_word(), "simulation_required");
  EXPECT_STREQ(v.verify_ice(commit(admin::ThawCluster{}, now, {1}), now).error().kind_word(), "insufficient_signatures");

  ASSERT_TRUE(v.verify_ice(commit(admin::ForceEvictReplica{7, 300}, now, {1, 2}), now));
  // The replica differs but the node, 300, is the same, and the cooldown goes by node. It runs
  // from 1'000'000 for 300'000 ms, so this is its last blocked millisecond.
  auto again = v.verify_ice(commit(admin::ForceEvictReplica{8, 300}, now, {1, 2}), now + 299'999);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message, "ICE cooldown active: target Some(300) blocked until 1300000 ms (verifier observed 1299999 ms)");
  EXPECT_TRUE(v.verify_ice(commit(admin::ForceCutover{7, 301}, now, {1, 2}), now));
  // A thaw is never blocked and records nothing.
  EXPECT_TRUE(v.verify_ice(commit(admin::ThawCluster{}, now, {2, 3}), now));
  EXPECT_TRUE(v.verify_ice(commit(admin::ThawCluster{}, now, {2, 3}), now));
  EXPECT_FALSE(v.cooldowns().global_until);

  ASSERT_TRUE(v.verify_ice(commit(admin::FreezeCluster{{60, 0}}, now, {1, 3}), now));
  auto global = v.verify_ice(commit(admin::KillMigration{5}, now, {1, 3}), now + 1);
  EXPECT_EQ(global.error().message, "ICE cooldown active: target None blocked until 1300000 ms (verifier observed 1000001 ms)");
  // A rejected commit records nothing, and the cooldown ends at its instant.
  EXPECT_TRUE(v.verify_ice(commit(admin::KillMigration{5}, now + 300'000, {1, 3}), now + 300'000));
  // The kill just accepted has started a new global cooldown at this same instant, yet the
  // eviction passes: an action aimed at a node answers to that node's cooldown and is not held by
  // the global one.
  EXPECT_TRUE(v.verify_ice(commit(admin::ForceEvictReplica{8, 300}, now + 300'000, {1, 2}), now + 300'000));
}

TEST_F(Verification, CooldownsSaturateAtTheEndOfTheClock) {
  const auto v = AdminVerifier::with_full_policy(registry, 1, Duration::from_secs(300), Duration::from_secs(30),
                                                 Duration{std::numeric_limits<std::uint64_t>::max(), 0});
  const std::uint64_t now = 5'000;
  ASSERT_TRUE(v.verify_ice(commit(admin::KillMigration{1}, now, {1}), now));
  // The largest count of seconds overflows 64 bits once turned into milliseconds, so the end is
  // clamped to the largest instant. A wrapped sum could lie in the past and end the cooldown at
  // once.
  EXPECT_EQ(v.cooldowns().global_until, std::numeric_limits<std::uint64_t>::max());
}

TEST(AppliedEnvelopes, KeepsEachEnvelopeUntilItsWindowEndsAndRefusesWhenFull) {
  BlastHash a{}, b{}, c{};
  a.fill(1);
  b.fill(2);
  c.fill(3);
  AppliedEnvelopes record(2);
  ASSERT_TRUE(record.admit(a, 0, 1000, 500));
  ASSERT_TRUE(record.admit(b, 0, 2000, 500));
  const auto refused = [&](const BlastHash& d, std::uint64_t issued, std::uint64_t until, std::uint64_t now) {
    const auto r = record.admit(d, issued, until, now);
    EXPECT_FALSE(r);
    return r ? std::string("admitted") : std::string(r.error().kind_word()) + ": " + r.error().message;
  };
  // At 600 both windows are open, so there is nothing to let go. Dropping the oldest to make room
  // would let a copy of it pass.
  EXPECT_EQ(refused(c, 7, 3000, 600),
            "replay_record_full: signed envelope refused — the 2 envelopes applied within their freshness windows fill "
            "the replay record; the oldest window ends at 1000 ms (verifier observed 600 ms)");
  // The last fresh millisecond still holds a copy back; the one after lets it go.
  EXPECT_EQ(refused(a, 0, 1000, 1000),
            "envelope_replayed: signed envelope already applied — issued 0 ms, verified at 1000 ms; a copy is refused "
            "until its freshness window ends at 1000 ms");
  EXPECT_TRUE(record.admit(c, 7, 3000, 1001));
  // The window of a ended at 1000 and made room for c, so b and c are held now.
  EXPECT_EQ(record.size(), 2u);
  EXPECT_FALSE(record.admit(b, 0, 2000, 1001));
}

// The verifier's clock stepped forward lets envelopes go; once it steps back, a copy of one of
// them reads as fresh again. Any envelope whose window ends no later than one let go may be
// such a copy and is refused, saying the clock went back; later ones pass.
TEST(AppliedEnvelopes, AClockSetBackDoesNotLetACopyOfAnEnvelopeLetGoPass) {
  BlastHash a{}, b{};
  a.fill(1);
  b.fill(2);
  AppliedEnvelopes record;
  ASSERT_TRUE(record.admit(a, 1'000, 61'000, 1'000));
  ASSERT_TRUE(record.admit(b, 700'000, 760'000, 700'000));  // 11 min ahead: a is let go
  const auto r = record.admit(a, 1'000, 61'000, 2'000);     // back where it was
  ASSERT_FALSE(r);
  EXPECT_EQ(std::string(r.error().kind_word()) + ": " + r.error().message,
            "envelope_expired: signed envelope refused — issued 1000 ms, its freshness window ends at 61000 ms, "
            "no later than that of an envelope already let go from the replay record (61000 ms): the verifier's "
            "clock (2000 ms) went back, and a copy cannot be told from the first");
  BlastHash c{};
  c.fill(3);
  // Its window ends at 61'500, later than the 61'000 of the envelope let go, so it cannot be a
  // copy of that one.
  EXPECT_TRUE(record.admit(c, 1'500, 61'500, 2'000));
}

}  // namespace
