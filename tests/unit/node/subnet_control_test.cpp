/*
 * Drives the subnet control-fact path with hand-built wire bytes, then the installation of gateway
 * credentials. A fact starts as a zeroed buffer from `header`, receives its kind's fields, and is
 * signed last; `apply` then hands it to a fresh `SubnetState`. The byte offsets are spelled out
 * here rather than taken from the production encoder, so a layout change has to be repeated in
 * `FactMaker`. Outcomes are read back from the returned kind and applied flag, and from the
 * descriptor, floor and gateway-authority state behind `state`.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "mesh/identity/entity_keypair.h"
#include "mesh/node/internal/discovery/discovery_state.h"
#include "mesh/node/internal/discovery/queries.h"
#include "mesh/node/internal/discovery/scoped_relay.h"
#include "mesh/node/internal/discovery/session_routing.h"
#include "mesh/node/internal/discovery/subnet_control.h"
#include "mesh/node/internal/discovery/subnets.h"
#include "mesh/node/internal/discovery/tools.h"
#include "unit/node/node_fixture.h"

namespace vyx::mesh::node {
namespace {

using discovery::SubnetFactKind;
using subnet::SubnetProvisionError;

constexpr std::uint64_t kNow = 1'700'000'000;

// Least significant byte first. There is no bounds check, so `b` must already hold `at + 8` bytes.
void put_u64(Bytes& b, std::size_t at, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) b[at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v >> (8 * i));
}
void put_u32(Bytes& b, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v >> (8 * i));
}

// Each kind signs under its own tag, so a signature made for one kind does not verify as another.
const char* domain(SubnetFactKind k) {
  switch (k) {
    case SubnetFactKind::kDescriptor: return "vyx.subnet.descriptor.v1";
    case SubnetFactKind::kGatewayAdvertisement: return "vyx.subnet.gateway-ad.v1";
    case SubnetFactKind::kExportPolicy: return "vyx.subnet.export-policy.v1";
    case SubnetFactKind::kFloor: return "vyx.subnet.floor.v1";
  }
  return "";
}

// Facts of one authority, signed by one of its roots.
struct FactMaker {
  identity::EntityKeypair root = identity::EntityKeypair::generate();
  Key32 authority{7, 7, 7};

  // Common layout: kind at 0, version at 1, authority at 2..33, `a` at 34, `b` at 38, issuer at
  // 42..73, and the kind's own fields from 74. `size` includes the 64 signature bytes at the end,
  // which stay zero until `sign`.
  Bytes header(SubnetFactKind kind, std::size_t size, std::uint32_t a = 0x01000000, std::uint32_t b = 1) const {
    Bytes f(size, 0);
    f[0] = static_cast<std::uint8_t>(kind);
    f[1] = 1;
    std::memcpy(f.data() + 2, authority.data(), 32);
    put_u32(f, 34, a);
    put_u32(f, 38, b);
    std::memcpy(f.data() + 42, root.entity_id().bytes().data(), 32);
    return f;
  }
  // The signed message is the kind's tag followed by the fact from byte 1 up to the signature; the
  // kind byte is left out because the tag stands for it. A 154-byte descriptor thus signs bytes
  // 1..89 and carries its signature at 90..153. `by` changes only the signing key, not the issuer
  // at byte 42, so a caller who wants the two to agree writes the issuer first.
  Bytes sign(Bytes f, const identity::EntityKeypair* by = nullptr) const {
    const auto kind = static_cast<SubnetFactKind>(f[0]);
    std::string_view tag = domain(kind);
    Bytes message(tag.begin(), tag.end());
    message.insert(message.end(), f.begin() + 1, f.end() - 64);
    const auto sig = (by ? *by : root).sign(message);
    std::memcpy(f.data() + f.size() - 64, sig.data(), 64);
    return f;
  }
  Bytes descriptor(std::uint64_t seq, std::uint8_t extra = 0) const {
    auto f = header(SubnetFactKind::kDescriptor, 154);
    put_u64(f, 74, seq);
    f[82] = extra;
    return sign(std::move(f));
  }
  // Bytes 74..113 stay zero; the sequence and window fill 114..137, and the signature starts at
  // 138.
  Bytes gateway(std::uint64_t seq, std::uint64_t from, std::uint64_t until) const {
    auto f = header(SubnetFactKind::kGatewayAdvertisement, 202);
    put_u64(f, 114, seq);
    put_u64(f, 122, from);
    put_u64(f, 130, until);
    return sign(std::move(f));
  }
  // The entries are zero bytes, 8 each, and the fields after them move with the count: for 16
  // entries the fact is 291 bytes and the sequence sits at 203.
  Bytes export_policy(std::size_t n, std::uint64_t seq = 1) const {
    auto f = header(SubnetFactKind::kExportPolicy, 163 + 8 * n);
    f[74] = static_cast<std::uint8_t>(n);
    const std::size_t tail = 75 + 8 * n;
    put_u64(f, tail, seq);
    put_u64(f, tail + 8, kNow - 10);
    put_u64(f, tail + 16, kNow + 10);
    return sign(std::move(f));
  }
  Bytes floor(std::uint64_t seq, std::uint32_t value) const {
    auto f = header(SubnetFactKind::kFloor, 158);
    put_u32(f, 74, value);
    put_u64(f, 78, seq);
    return sign(std::move(f));
  }
};

class SubnetControl : public ::testing::Test {
 protected:
  // `maker`'s own root is listed second, so its facts pass only if the issuer is compared with
  // more than the first root. `stranger` is a root too, but of `other`'s authority alone.
  void SetUp() override {
    auto config = testing::loopback_config();
    config.subnet_authorities = {{maker.authority, {other.root.entity_id().bytes(), maker.root.entity_id().bytes()}, 3600},
                                 {other.authority, {stranger.entity_id().bytes()}, 3600}};
    state = std::make_unique<discovery::SubnetState>(config, *subnet::NamedSubnetExports::try_new({}));
  }
  std::expected<discovery::SubnetFactApplied, SubnetProvisionError> apply(const Bytes& f, std::uint64_t now = kNow) {
    return discovery::apply_subnet_control_fact(*state, f, now);
  }
  static discovery::SubnetFactApplied applied(SubnetFactKind k, bool a) { return {k, a}; }

  FactMaker maker;
  FactMaker other{identity::EntityKeypair::generate(), Key32{8, 8}};
  identity::EntityKeypair stranger = identity::EntityKeypair::generate();
  std::unique_ptr<discovery::SubnetState> state;
};

TEST_F(SubnetControl, RefusalsInTheirOrder) {
  // These facts are changed after signing, so their signatures no longer match either. The error
  // expected for version, length and authority shows that those checks come before the signature
  // check.
  auto bad_version = maker.descriptor(1);
  bad_version[1] = 2;
  auto short_fact = maker.descriptor(1);
  short_fact.pop_back();
  auto bad_sig = maker.descriptor(1);
  bad_sig[100] ^= 1;
  auto unknown = maker.descriptor(1);
  unknown[2] ^= 0xff;
  // Issuer and signing key are both `stranger`, so the signature itself is good and only the
  // issuer's tie to this authority is wrong.
  auto other_root = maker.header(SubnetFactKind::kDescriptor, 154);
  std::memcpy(other_root.data() + 42, stranger.entity_id().bytes().data(), 32);  // a root of the other authority
  other_root = maker.sign(std::move(other_root), &stranger);
  struct Case {
    const char* name;
    Bytes fact;
    std::uint64_t now;
    SubnetProvisionError error;
  };
  // Windows are widened by 60 s at both ends, with the start included and the end excluded. A
  // start at kNow + 61 is one second too far ahead, while an end at kNow - 60 has just run out.
  const std::vector<Case> cases = {
      {"empty", {}, kNow, SubnetProvisionError::InvalidFormat},
      {"kind 5", Bytes(154, 5), kNow, SubnetProvisionError::InvalidFormat},
      {"short", short_fact, kNow, SubnetProvisionError::InvalidFormat},
      {"version", bad_version, kNow, SubnetProvisionError::InvalidFormat},
      {"17 entries", maker.export_policy(17), kNow, SubnetProvisionError::InvalidFormat},
      {"empty window", maker.gateway(1, kNow, kNow), kNow, SubnetProvisionError::InvalidValidityWindow},
      {"unknown authority", unknown, kNow, SubnetProvisionError::UnknownAuthority},
      {"root of another authority", other_root, kNow, SubnetProvisionError::IssuerNotAuthorized},
      {"signature", bad_sig, kNow, SubnetProvisionError::InvalidSignature},
      {"before the window", maker.gateway(1, kNow + 61, kNow + 100), kNow, SubnetProvisionError::NotYetValid},
      {"at the end", maker.gateway(1, kNow - 100, kNow - 60), kNow, SubnetProvisionError::Expired},
  };
  for (const auto& c : cases) {
    auto r = apply(c.fact, c.now);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error(), c.error) << c.name;
  }
  EXPECT_EQ(subnet::message(SubnetProvisionError::IssuerNotAuthorized), "subnet:issuer_not_authorized");
  // The window's edges: valid_from - 60 is accepted.
  EXPECT_EQ(apply(maker.gateway(1, kNow + 60, kNow + 100)), applied(SubnetFactKind::kGatewayAdvertisement, true));
  // The largest count accepted; the table above has 17 refused although its length fits its count.
  EXPECT_EQ(apply(maker.export_policy(16)), applied(SubnetFactKind::kExportPolicy, true));
}

TEST_F(SubnetControl, FactsApplyOnlyWhenNewer) {
  // A fact that is not newer is no error: the call succeeds with the applied flag false. Sequence
  // 5 with other content loses to the one already stored, so the first to arrive wins a tie.
  const auto first = maker.descriptor(5, 1);
  EXPECT_EQ(apply(first), applied(SubnetFactKind::kDescriptor, true));
  EXPECT_EQ(apply(first), applied(SubnetFactKind::kDescriptor, false));
  EXPECT_EQ(apply(maker.descriptor(5, 2)), applied(SubnetFactKind::kDescriptor, false));
  EXPECT_EQ(apply(maker.descriptor(4)), applied(SubnetFactKind::kDescriptor, false));
  const subnet::SubnetFactKey slot{maker.authority, 1, subnet::SubnetId(0x01000000)};
  // Still 1, from `first`; a 2 would mean that the fact of equal sequence had overwritten it.
  EXPECT_EQ(state->subnet_control()->descriptor(slot)->extra & 0xff, 1u);
  EXPECT_EQ(apply(maker.descriptor(6)), applied(SubnetFactKind::kDescriptor, true));
}

TEST_F(SubnetControl, FloorsRiseWithTheirSequenceAndRaiseTheAuthorizationEpoch) {
  EXPECT_EQ(apply(maker.floor(1, 0)), applied(SubnetFactKind::kFloor, false));  // stored, not applied
  EXPECT_EQ(state->subnet_floors()->auth_epoch(maker.authority), 0u);
  EXPECT_EQ(apply(maker.floor(2, 0)), applied(SubnetFactKind::kFloor, false));
  // A floor applies when both its sequence and its value rise. The epoch counts such raises and
  // does not copy the value: floors 4 and 9 take it to 1 and then 2.
  EXPECT_EQ(apply(maker.floor(3, 4)), applied(SubnetFactKind::kFloor, true));
  EXPECT_EQ(state->subnet_floors()->auth_epoch(maker.authority), 1u);
  EXPECT_EQ(apply(maker.floor(4, 4)), applied(SubnetFactKind::kFloor, false));  // the floor did not rise
  EXPECT_EQ(apply(maker.floor(3, 9)), applied(SubnetFactKind::kFloor, false));  // the sequence did not
  EXPECT_EQ(apply(maker.floor(5, 9)), applied(SubnetFactKind::kFloor, true));
  EXPECT_EQ(state->subnet_floors()->auth_epoch(maker.authority), 2u);
}

TEST_F(SubnetControl, BoundariesAreSortedAndDeduplicated) {
  // Unsorted input with 3 given twice; the stored list must come out as 1, 2, 3.
  discovery::declare_subnet_boundaries(*state, maker.authority, 3, {3, 1, 3, 2});
  const auto s = state->subnet_gateway_authority()->load();
  ASSERT_TRUE(s->boundaries);
  EXPECT_EQ(s->boundaries->boundaries,
            (std::vector<subnet::SubnetId>{subnet::SubnetId(1), subnet::SubnetId(2), subnet::SubnetId(3)}));
  EXPECT_EQ(s->boundaries->topology_epoch, 3u);
}

}  // namespace
}  // namespace vyx::mesh::node

namespace vyx::mesh::node {
namespace {

// A gateway grant of `maker`'s authority for the node `subject`, valid around kNow.
Bytes gateway_set(const FactMaker& maker, const Key32& subject, std::uint32_t scope, std::uint8_t rights,
                  std::uint64_t not_before = kNow - 10) {
  subnet::SubnetGrant g;
  g.authority = maker.authority;
  g.scope = subnet::SubnetId(scope);
  g.topology_epoch = 0;
  g.subject = subject;
  g.rights = subnet::SubnetRights{rights};
  g.not_before = not_before;
  g.not_after = not_before + 600;
  // Signing comes after every field is set, since a later change would not be covered by the
  // signature.
  g.sign(maker.root);
  Bytes out{subnet::SubnetCredentialSet::kDirectKind};
  const auto wire = g.to_bytes();
  out.insert(out.end(), wire.begin(), wire.end());
  return out;
}

TEST_F(SubnetControl, GatewayCredentialsInstallAllOrNothing) {
  const Key32 me = identity::EntityKeypair::generate().entity_id().bytes();
  const auto cell = [&] { return state->subnet_gateway_authority()->load(); };
  // Declared before any credentials, so that the checks below can tell whether installing or
  // clearing them disturbs the boundaries.
  discovery::declare_subnet_boundaries(*state, maker.authority, 0, {1});
  // Same scope, different rights: the merged context holds 2 | 4 = 6.
  const std::vector<Bytes> good = {gateway_set(maker, me, 0, 2), gateway_set(maker, me, 0, 4)};
  ASSERT_TRUE(discovery::install_gateway_credentials(*state, me, good, kNow));
  const auto installed = cell();
  ASSERT_TRUE(installed->contexts);
  ASSERT_EQ(installed->contexts->contexts().size(), 1u);  // one scope: merged
  EXPECT_EQ(installed->contexts->contexts()[0].rights.bits, 6u);
  EXPECT_TRUE(installed->boundaries);

  // Each list opens with a good set, so an installer that stored sets one by one would leave a
  // trace before failing on the second.
  struct Case {
    const char* name;
    std::vector<Bytes> sets;
    SubnetProvisionError error;
  } cases[] = {
      {"second set one byte short", {good[0], Bytes(good[1].begin(), good[1].end() - 1)}, SubnetProvisionError::InvalidFormat},
      {"second set for another node", {good[0], gateway_set(maker, Key32{1}, 0, 2)}, SubnetProvisionError::WrongSubject},
      {"a set from 61 s ahead", {good[0], gateway_set(maker, me, 0, 2, kNow + 61)}, SubnetProvisionError::NotYetValid},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(discovery::install_gateway_credentials(*state, me, c.sets, kNow).error(), c.error) << c.name;
    EXPECT_EQ(cell(), installed) << c.name;  // the very same state: nothing was swapped in
  }
  // A start 30 s ahead is within the tolerance that the 61 s case exceeds.
  const std::vector<Bytes> early = {gateway_set(maker, me, 0, 2, kNow + 30)};
  EXPECT_TRUE(discovery::install_gateway_credentials(*state, me, early, kNow));
  // An empty list is a valid call that removes the contexts, so an install replaces the earlier
  // sets instead of adding to them.
  ASSERT_TRUE(discovery::install_gateway_credentials(*state, me, std::vector<Bytes>{}, kNow));
  EXPECT_FALSE(cell()->contexts);
  EXPECT_TRUE(cell()->boundaries);  // the declaration stays
}

}  // namespace
}  // namespace vyx::mesh::node
