/*
 * Checks that a daemon host links its outputs into a hash chain and can be restored from a
 * snapshot without breaking it. Python scripts recompute the hashes, the Bloom filter and the CDS1
 * snapshot bytes, so a mistake in the C++ code cannot confirm itself. Other tests feed damaged
 * snapshots and binding ledgers and expect a refusal. The last ones carry a snapshot through its
 * wire form and let the restored host continue from there.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "compute/daemon/snapshot.h"
#include "support/py_oracle.h"
#include "unit/compute/daemon/fixtures.h"

namespace vyx::compute::daemon {
namespace {

using test::Counter;
using test::event_from;
using test::keypair_of;
using test::text;

std::string hex_of(ByteView b) {
  std::string s;
  for (auto c : b) s += fmt::format("{:02x}", c);
  return s;
}

// The expression must print one decimal number. std::stoull stops at the newline after it and
// throws if there is no number at all.
std::uint64_t py_u64(const std::string& expr) { return std::stoull(vyx::test::run_python("import xxhash, struct\n" + expr)); }

// The chain as another implementation computes it: XXH3-64 over the packed head link and the
// head payload, and the three-probe Bloom filter over the horizon's origins.
TEST(CausalChain, LinksAndHorizonMatchAnIndependentXxh3) {
  auto kp = keypair_of(7);
  const std::uint64_t o = kp.origin_hash();
  auto host = DaemonHost::create(std::make_unique<Counter>(2), kp, {});
  const std::uint64_t peer = 0x1234'5678'9abc'def0ULL;
  auto out = host.deliver(event_from(peer, 3, "hello"));
  ASSERT_TRUE(out.has_value());
  ASSERT_EQ(out->size(), 2u);

  // h2 is made odd so that the three probes land on three different bits. Python's integers do not
  // wrap at 64 bits, but the results agree because only the remainder by 64 is used.
  const std::string bloom_py = fmt::format(
      "h = xxhash.xxh3_64_intdigest(struct.pack('<Q', {}))\n"
      "h2 = (h >> 32) | 1\n"
      "print((1 << (h % 64)) | (1 << ((h + h2) % 64)) | (1 << ((h + 2 * h2) % 64)))",
      peer);
  const std::uint64_t bloom = py_u64(bloom_py);
  // The chain starts from a link holding just the origin, with zeros for horizon, sequence and
  // parent and no payload, so the first parent hash covers these 32 bytes alone.
  const std::uint64_t first_parent = py_u64(fmt::format("print(xxhash.xxh3_64_intdigest(struct.pack('<4Q', {}, 0, 0, 0)))", o));
  // The second parent hash covers the first output: its link packed as origin, horizon, sequence 1
  // and parent hash, followed directly by its payload.
  const std::uint64_t second_parent = py_u64(fmt::format(
      "print(xxhash.xxh3_64_intdigest(struct.pack('<4Q', {}, {}, 1, {}) + b'hello'))", o, bloom, first_parent));

  // Both links already carry the peer's bits, so the horizon takes in the incoming event before
  // outputs are linked.
  EXPECT_EQ((*out)[0].link, (CausalLink{o, bloom, 1, first_parent}));
  EXPECT_EQ((*out)[1].link, (CausalLink{o, bloom, 2, second_parent}));
  const int bits = std::popcount(bloom);
  EXPECT_TRUE(bits >= 1 && bits <= 3);
  EXPECT_EQ(host.head().link, (*out)[1].link);
  EXPECT_EQ(host.stats().emitted, 2u);
}

// The parent hash covers the whole previous payload whatever its length: short ones are hashed
// in one piece with the link, long ones streamed after it.
TEST(CausalChain, ParentHashesOfLongAndShortPayloadsMatchAnIndependentXxh3) {
  auto kp = keypair_of(8);
  const std::uint64_t o = kp.origin_hash();
  // The link takes 32 bytes, so 223, 224 and 225 bring the hashed input to 255, 256 and 257 bytes,
  // on both sides of the point where the method changes. The result must not depend on the method.
  for (std::size_t n : {0, 1, 223, 224, 225, 5000}) {
    SCOPED_TRACE(n);
    auto host = DaemonHost::create(std::make_unique<Counter>(2), kp, {});
    const std::string payload(n, 'a');
    auto out = host.deliver(event_from(3, 1, payload));
    ASSERT_TRUE(out.has_value());
    ASSERT_EQ(out->size(), 2u);
    const CausalLink& first = (*out)[0].link;
    EXPECT_EQ((*out)[1].link.parent_hash,
              py_u64(fmt::format("print(xxhash.xxh3_64_intdigest(struct.pack('<4Q', {}, {}, 1, {}) + b'a' * {}))", o,
                                 first.horizon_encoded, first.parent_hash, n)));
  }
}

TEST(CausalChain, HorizonAdvancesOnlyUpwardsAndEmptyOutputsLeaveTheHead) {
  auto host = DaemonHost::create(std::make_unique<Counter>(0), keypair_of(1), {});
  for (std::uint64_t seq : {5, 3, 7}) ASSERT_TRUE(host.deliver(event_from(99, seq)).value().empty());
  EXPECT_EQ(host.horizon().seen.at(99), 7u);
  // Sequence 5 advances the horizon, 3 is behind and ignored, and 7 advances it again, so two
  // advances are counted for three events.
  EXPECT_EQ(host.horizon().advances, 2u);
  EXPECT_EQ(host.head().link, (CausalLink{host.origin_hash(), 0, 0, 0}));
}

TEST(CausalChain, ExhaustedSequenceFailsAndKeepsTheHead) {
  auto kp = keypair_of(2);
  // The head already holds the largest sequence, so one more output would wrap to 0. The delivery
  // must fail and leave the head as it was.
  ChainHead head{kp.origin_hash(), {kp.origin_hash(), 0, UINT64_MAX, 5}, {}};
  auto host = DaemonHost::from_fork(std::make_unique<Counter>(), kp, head, {}).value();
  auto out = host.deliver(event_from(1, 1));
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(message(out.error()), "daemon process failed: causal sequence overflow");
  EXPECT_EQ(host.head().link.sequence, UINT64_MAX);

  auto wrong = DaemonHost::from_fork(std::make_unique<Counter>(), keypair_of(3), head, {});
  ASSERT_FALSE(wrong.has_value());
  EXPECT_EQ(message(wrong.error()), fmt::format("restore failed: fork chain origin {:#x} does not match keypair origin {:#x}",
                                                kp.origin_hash(), keypair_of(3).origin_hash()));
}

// Builds a snapshot whose parts agree: through_seq equals the link's sequence, 9, and the link's
// origin belongs to the same key as the entity. from_bytes refuses a snapshot in which either pair
// differs, so change them together.
StateSnapshot sample_snapshot(std::string_view state = "") {
  auto kp = keypair_of(4);
  StateSnapshot s;
  s.entity_id = kp.entity_id();
  s.chain_link = {kp.origin_hash(), 0xaa, 9, 0xbb};
  s.through_seq = 9;
  s.created_at = 0x1122334455667788ULL;
  s.state = text(state);
  return s;
}

TEST(Cds1, EncodesToTheLayoutAnIndependentPackerBuilds) {
  auto s = sample_snapshot("st");
  s.bindings_bytes = {1, 2, 3};
  const Bytes bytes = s.try_to_bytes().value();
  const std::string expected = vyx::test::run_python(fmt::format(
      "import struct\n"
      "b = b'CDS1' + bytes([2]) + bytes.fromhex('{}') + struct.pack('<Q4QQ', 9, {}, 0xaa, 9, 0xbb, 0x1122334455667788)\n"
      "b += struct.pack('<I', 2) + b'st' + struct.pack('<I', 3) + bytes([1, 2, 3]) + bytes([0])\n"
      "print(b.hex())",
      s.entity_id.to_hex(), s.chain_link.origin_hash));
  EXPECT_EQ(hex_of(bytes), expected);
  // The fixed part is 4 magic bytes, 1 version, 32 entity, 8 through_seq, 32 link, 8 created_at,
  // two 4-byte lengths and 1 envelope flag, 94 in all. The state and bindings bytes come on top.
  EXPECT_EQ(bytes.size(), 94u + 2 + 3);

  const Bytes empty = sample_snapshot().try_to_bytes().value();
  EXPECT_EQ(empty.size(), 94u);
  auto back = StateSnapshot::from_bytes(bytes).value();
  EXPECT_EQ(back.entity_id, s.entity_id);
  EXPECT_EQ(back.chain_link, s.chain_link);
  EXPECT_EQ(back.created_at, s.created_at);
  EXPECT_EQ(as_text(back.state.view()), "st");
  EXPECT_EQ(back.bindings_bytes, s.bindings_bytes);
  EXPECT_FALSE(back.identity_envelope.has_value());
}

TEST(Cds1, RefusesEveryMalformedForm) {
  const Bytes good = sample_snapshot("abc").try_to_bytes().value();
  // Sets the final flag to 1 and adds 209 bytes of envelope, of which the first is the version and
  // the rest stay zero. With version 1 this form decodes, so with version 2 it is the version that
  // causes the refusal.
  auto envelope_with_version = [&](std::uint8_t v) {
    Bytes b = good;
    b.resize(good.size() + 209, 0);
    b[good.size() - 1] = 1;
    b[good.size()] = v;
    return b;
  };
  // Applies one change to a copy, so each case differs from the good snapshot in one respect and
  // the cases cannot affect each other. The offsets used below follow from the layout: the state
  // length is at 85, and after its 4 bytes and the state "abc" the bindings length is at 92.
  auto edited = [&](auto f) {
    Bytes b = good;
    f(b);
    return b;
  };
  auto other_seq = sample_snapshot("abc");
  // These two encode without complaint, because the mismatch is caught when reading and not when
  // writing.
  other_seq.through_seq = 10;
  auto other_origin = sample_snapshot("abc");
  other_origin.chain_link.origin_hash ^= 1;
  struct Case {
    std::string name;
    Bytes bytes;
  } cases[] = {
      {"truncated", Bytes(good.begin(), good.end() - 1)},
      {"one byte appended", edited([](Bytes& b) { b.push_back(0); })},
      {"version 1", edited([](Bytes& b) { b[4] = 1; })},
      {"version 3", edited([](Bytes& b) { b[4] = 3; })},
      {"lower-case magic", edited([](Bytes& b) { b[0] = 'c'; b[1] = 'd'; b[2] = 's'; })},
      {"state length past the end", edited([](Bytes& b) { core::store_le<std::uint32_t>(b.data() + 85, 1000); })},
      {"bindings length past the end", edited([](Bytes& b) { core::store_le<std::uint32_t>(b.data() + 92, 2); })},
      {"flag 2", edited([](Bytes& b) { b.back() = 2; })},
      {"envelope version 2", envelope_with_version(2)},
      {"envelope cut short", edited([](Bytes& b) { b.back() = 1; b.push_back(1); })},
      {"through_seq off the link", other_seq.try_to_bytes().value()},
      {"link of another origin", other_origin.try_to_bytes().value()},
      {"header only", Bytes(good.begin(), good.begin() + 89)},
  };
  for (const auto& c : cases) EXPECT_FALSE(StateSnapshot::from_bytes(c.bytes).has_value()) << c.name;
  auto with_envelope = StateSnapshot::from_bytes(envelope_with_version(1));
  ASSERT_TRUE(with_envelope.has_value());
  // 94 fixed bytes plus 209 for the envelope make 303, and the state adds 3.
  EXPECT_EQ(with_envelope->try_to_bytes().value().size(), 303u + 3);
}

TEST(BindingsLedger, DecodesRecordsAndRefusesBrokenLedgers) {
  auto ch = [](std::string_view n) { return mesh::channel::ChannelName::create(n).value(); };
  const std::vector<SubscriptionBinding> two = {{1, ch("a/b"), std::nullopt}, {2, ch("c"), Bytes(169, 7)}};
  const Bytes ledger = DaemonBindings::to_bytes(two);
  EXPECT_EQ(DaemonBindings::from_bytes(ledger).value(), two);
  EXPECT_TRUE(DaemonBindings::from_bytes(Bytes{0, 0, 0, 0}).value().empty());
  // No bytes at all mean no bindings, the same as a count of zero, but one to three bytes are a
  // broken count and are refused below.
  EXPECT_TRUE(DaemonBindings::from_bytes(Bytes{}).value().empty());

  Bytes flag2 = DaemonBindings::to_bytes({{1, ch("a"), std::nullopt}});
  flag2.back() = 2;
  Bytes bad_name = DaemonBindings::to_bytes({{1, ch("a"), std::nullopt}});
  bad_name[14] = 'A';
  Bytes huge_count = ledger;
  // Overwrites the leading record count while the bytes still hold just two records, so the count
  // cannot be believed on its own.
  core::store_le<std::uint32_t>(huge_count.data(), 1'000'000);
  struct Case {
    std::string name;
    Bytes bytes;
  } cases[] = {
      {"one byte", {1}},
      {"three bytes", {1, 0, 0}},
      {"count beyond the bytes", huge_count},
      {"flag 2", flag2},
      {"invalid channel name", bad_name},
      {"trailing byte", [&] { Bytes b = ledger; b.push_back(0); return b; }()},
      {"token cut short", Bytes(ledger.begin(), ledger.end() - 1)},
  };
  for (const auto& c : cases) EXPECT_FALSE(DaemonBindings::from_bytes(c.bytes).has_value()) << c.name;

  // Restoring a host through a broken ledger fails the whole restore.
  auto kp = keypair_of(4);
  auto snap = sample_snapshot();
  // The state is the number 5 in eight little-endian bytes. The expected message names the
  // bindings, so the ledger and not the state must be what stops the restore.
  snap.state = SharedBytes::copy_of(Bytes{5, 0, 0, 0, 0, 0, 0, 0});
  snap.bindings_bytes = flag2;
  auto host = DaemonHost::from_snapshot(std::make_unique<Counter>(), kp, snap, {});
  ASSERT_FALSE(host.has_value());
  EXPECT_EQ(message(host.error()), "restore failed: snapshot bindings_bytes failed to decode \u2014 tampered or corrupt snapshot");
}

TEST(DaemonHostSnapshot, RestoredHostContinuesTheChainAndKeepsItsBindings) {
  auto kp = keypair_of(5);
  auto host = DaemonHost::create(std::make_unique<Counter>(), kp, {});
  ASSERT_TRUE(host.deliver(event_from(9, 1, "a")).has_value());
  host.bindings()->put({3, mesh::channel::ChannelName::create("x/y").value(), std::nullopt});
  auto snap = host.snapshot().value().value();
  EXPECT_EQ(snap.through_seq, 1u);
  // The snapshot goes through its byte form first, so what is restored below is what a reader of
  // the bytes would get.
  auto wire = StateSnapshot::from_bytes(snap.try_to_bytes().value()).value();

  auto restored = DaemonHost::from_snapshot(std::make_unique<Counter>(), kp, wire, {}).value();
  EXPECT_EQ(restored.bindings_snapshot().size(), 1u);
  auto out = restored.deliver(event_from(9, 2, "b")).value();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].link.sequence, 2u);
  // After a restore, the snapshot's state bytes take the place of the last payload in the head, so
  // the first new link hashes them together with the saved link. The sequence simply goes on from
  // 1 to 2.
  EXPECT_EQ(out[0].link.parent_hash, parent_hash_of(ChainHead{kp.origin_hash(), wire.chain_link, wire.state}));

  // A snapshot can only be restored with the key of the entity that made it.
  auto other = DaemonHost::from_snapshot(std::make_unique<Counter>(), keypair_of(6), wire, {});
  ASSERT_FALSE(other.has_value());
  EXPECT_EQ(message(other.error()), fmt::format("restore failed: snapshot entity {} does not match keypair entity {}",
                                                kp.entity_id().debug_string(), keypair_of(6).entity_id().debug_string()));
}

TEST(DaemonErrorText, OriginsAreWrittenInShortHex) {
  // The number is written without padding, so 42 gives 0x2a and not sixteen digits.
  EXPECT_EQ(message(DaemonError::not_found(42)), "daemon not found: 0x2a");
  DaemonHealth h = Counter().health();
  EXPECT_EQ(h.kind, DaemonHealth::Kind::Healthy);
  EXPECT_EQ(Counter().saturation(), 0.0f);
}

}  // namespace
}  // namespace vyx::compute::daemon
