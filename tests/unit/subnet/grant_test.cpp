/*
 * Checks signed subnet grants against references computed apart from the code under test, then the
 * two containers that accept only newer facts. For grants, the expected bytes are packed in
 * Python, signatures are checked by a second implementation, and decoding must give back the
 * original object. A root key signs an issuer grant, whose subject key signs the member's grant,
 * and a credential set carries either the grant alone or both. The registry and the store are
 * driven through sequences of updates in which the order of the calls decides which are accepted.
 */
#include <gtest/gtest.h>

#include "mesh/subnet/control_store.h"
#include "mesh/subnet/floor_registry.h"
#include "mesh/subnet/grant.h"
#include "unit/identity/oracle.h"

namespace vyx::mesh::subnet {
namespace {

using identity::EntityKeypair;
using test::hex;

Key32 key_of(std::uint8_t fill) { return test::seed_of(fill); }

// Signing comes last because it covers the fields set above and also fills in the signer's key.
// Whoever changes a field afterwards has to sign again.
SubnetGrant sample_grant(const EntityKeypair& signer) {
  SubnetGrant g;
  g.authority = key_of(0xA0);
  g.scope = SubnetId::from_levels(3, 7);
  g.topology_epoch = 0x11223344;
  g.subject = key_of(0xB0);
  g.rights = SubnetRights::MEMBER | SubnetRights::BOUNDARY;
  g.serial = 0x55667788;
  g.not_before = 1'700'000'000;
  g.not_after = 1'700'086'400;
  g.grant_id = 0x0102030405060708ULL;
  g.sign(signer);
  return g;
}

TEST(SubnetGrant, WireLayoutAndSignatureMatchIndependentReferences) {
  const EntityKeypair root = EntityKeypair::from_bytes(test::seed_of(1));
  const SubnetGrant g = sample_grant(root);
  const auto wire = g.to_bytes();
  // The signed part is 134 bytes: version 1, authority 32, scope 4, epoch 4, signer 32, subject
  // 32, rights 1, serial 4 and three times 8 for the window and the id. Scope levels take one byte
  // each from the top, so (3, 7) is 0x03070000, and the rights MEMBER | BOUNDARY come out as 5.
  const std::string expected = test::run_python(
      "import struct\n"
      "b = b'\\x01' + bytes.fromhex('" + hex(g.authority) + "') + struct.pack('<II', 0x03070000, 0x11223344)\n"
      "b += bytes.fromhex('" + hex(root.entity_id().bytes()) + "') + bytes.fromhex('" + hex(g.subject) + "')\n"
      "b += struct.pack('<BIQQQ', 5, 0x55667788, 1700000000, 1700086400, 0x0102030405060708)\n"
      "print(b.hex())\n");
  EXPECT_EQ(hex(wire.data(), 134), expected);
  // The signature covers a domain string followed by the grant: 19 + 134 = 153 bytes. The prefix
  // keeps a signature made for one kind of message from fitting another.
  Bytes signed_message(kGrantDomain.begin(), kGrantDomain.end());
  signed_message.insert(signed_message.end(), wire.begin(), wire.begin() + 134);
  ASSERT_EQ(signed_message.size(), 153u);
  // The signature starts at offset 134, right after the signed part, and the signer's key at 41,
  // which is 1 + 32 + 4 + 4.
  EXPECT_TRUE(test::sodium_verify(wire.data() + 134, signed_message.data(), signed_message.size(), wire.data() + 41));
  EXPECT_TRUE(g.verify());
  EXPECT_EQ(*SubnetGrant::from_bytes(wire), g);

  Bytes v2(wire.begin(), wire.end());
  v2[0] = 2;
  EXPECT_EQ(SubnetGrant::from_bytes(v2).error(), SubnetAuthError::InvalidFormat);
  // One byte short of the full 198, which is 134 plus a 64-byte signature.
  EXPECT_EQ(SubnetGrant::from_bytes(ByteView(wire.data(), 197)).error(), SubnetAuthError::InvalidFormat);
}

TEST(SubnetGrant, VerifyWindowAndSignature) {
  const EntityKeypair root = EntityKeypair::from_bytes(test::seed_of(1));
  SubnetGrant g = sample_grant(root);
  // Each variant is signed again, so a refusal is about the window and not about a stale
  // signature.
  auto with_window = [&](std::uint64_t nb, std::uint64_t na) {
    SubnetGrant w = g;
    w.not_before = nb;
    w.not_after = na;
    w.sign(root);
    return w.verify();
  };
  // A window needs at least one second: equal ends are refused just like reversed ones.
  EXPECT_EQ(with_window(100, 100).error(), SubnetAuthError::InvalidValidityWindow);
  EXPECT_EQ(with_window(100, 50).error(), SubnetAuthError::InvalidValidityWindow);
  // The longest lifetime is 30 days, 30 * 86400 = 2592000 seconds, and that value itself is still
  // accepted.
  EXPECT_TRUE(with_window(100, 100 + 2'592'000));
  EXPECT_EQ(with_window(100, 100 + 2'592'001).error(), SubnetAuthError::LifetimeTooWide);

  SubnetGrant other_epoch = g;
  other_epoch.topology_epoch += 1;  // signed over the old epoch
  EXPECT_EQ(other_epoch.verify().error(), SubnetAuthError::InvalidSignature);
  // Replacing the signer after signing gives the same error as changing any other signed field.
  SubnetGrant bad_key = g;
  bad_key.signer = Key32{};
  bad_key.signer[0] = 2;
  EXPECT_EQ(bad_key.verify().error(), SubnetAuthError::InvalidSignature);
}

TEST(SubnetCredentialSet, FormsAndHash) {
  const EntityKeypair root = EntityKeypair::from_bytes(test::seed_of(1));
  const EntityKeypair issuer_key = EntityKeypair::from_bytes(test::seed_of(2));
  SubnetIssuerGrant issuer;
  issuer.authority = key_of(0xA0);
  issuer.scope = SubnetId::from_levels(3);
  issuer.topology_epoch = 0x11223344;
  issuer.subject = issuer_key.entity_id().bytes();
  issuer.rights = SubnetRights{7};
  issuer.serial = 9;
  issuer.not_before = 1;
  issuer.not_after = 2;
  issuer.sign(root);
  const auto iw = issuer.to_bytes();
  // The issuer grant has a domain of its own, 26 bytes before the 94 signed ones. It is shorter
  // than a member's grant because it has neither a signer field nor a grant id.
  Bytes issuer_message(kIssuerGrantDomain.begin(), kIssuerGrantDomain.end());
  issuer_message.insert(issuer_message.end(), iw.begin(), iw.begin() + 94);
  ASSERT_EQ(issuer_message.size(), 120u);
  EXPECT_TRUE(test::sodium_verify(iw.data() + 94, issuer_message.data(), issuer_message.size(),
                                  root.entity_id().bytes().data()));
  EXPECT_TRUE(issuer.verify_signature(root.entity_id().bytes()));
  // The issuer grant does not name its signer, so the caller supplies the key, and the subject's
  // own key must fail.
  EXPECT_EQ(issuer.verify_signature(issuer_key.entity_id().bytes()).error(), SubnetAuthError::InvalidSignature);
  EXPECT_EQ(hex(iw.data(), 94),
            test::run_python("import struct\n"
                             "b = b'\\x01' + bytes.fromhex('" + hex(issuer.authority) +
                             "') + struct.pack('<II', 0x03000000, 0x11223344)\n"
                             "b += bytes.fromhex('" + hex(issuer.subject) + "') + struct.pack('<BIQQ', 7, 9, 1, 2)\n"
                             "print(b.hex())\n"));
  EXPECT_EQ(*SubnetIssuerGrant::from_bytes(iw), issuer);

  const SubnetGrant grant = sample_grant(issuer_key);
  const SubnetCredentialSet direct{SubnetCredentialSet::Direct{grant}};
  const SubnetCredentialSet via{SubnetCredentialSet::ViaIssuer{issuer, grant}};
  const Bytes d = direct.to_bytes();
  const Bytes v = via.to_bytes();
  // One kind byte comes before the parts: 1 + 198 = 199 for the grant alone, and 1 + 158 + 198 =
  // 357 with the issuer grant, which is 94 + 64 long.
  ASSERT_EQ(d.size(), 199u);
  ASSERT_EQ(v.size(), 357u);
  EXPECT_EQ(d[0], 1);
  EXPECT_EQ(v[0], 2);
  // The hash runs over the full encoding, kind byte included.
  EXPECT_EQ(hex(direct.credential_set_hash()), test::py_blake2s_keyed("zum.plorax.gwimpol.h4", hex(d)));
  EXPECT_EQ(hex(via.credential_set_hash()), test::py_blake2s_keyed("zum.plorax.gwimpol.h4", hex(v)));
  EXPECT_NE(direct.credential_set_hash(), via.credential_set_hash());
  EXPECT_EQ(*SubnetCredentialSet::from_bytes(d), direct);
  EXPECT_EQ(*SubnetCredentialSet::from_bytes(v), via);
  // The length would suit the direct form, but the kind byte says 2, so the cut-off set is
  // refused.
  EXPECT_EQ(SubnetCredentialSet::from_bytes(ByteView(v.data(), 199)).error(), SubnetAuthError::InvalidFormat);
  Bytes wrong_kind = d;
  wrong_kind[0] = 3;
  EXPECT_EQ(SubnetCredentialSet::from_bytes(wrong_kind).error(), SubnetAuthError::InvalidFormat);
  EXPECT_EQ(SubnetCredentialSet::from_bytes({}).error(), SubnetAuthError::InvalidFormat);
}

TEST(SubnetFloorRegistry, FloorsOnlyRiseAndRaiseTheEpoch) {
  SubnetFloorRegistry reg;
  const Key32 auth = key_of(1);
  const SubnetId scope = SubnetId::from_levels(3, 7);
  EXPECT_EQ(reg.auth_epoch(auth), 0u);
  EXPECT_EQ(reg.max_floor(auth, 1, scope), 0u);

  EXPECT_FALSE(reg.apply_floor({auth, 1, scope}, 1, 0));  // stored, but a floor of 0 is no raise
  EXPECT_EQ(reg.auth_epoch(auth), 0u);
  EXPECT_TRUE(reg.apply_floor({auth, 1, scope}, 2, 3));
  EXPECT_TRUE(reg.apply_floor({auth, 1, SubnetId::global()}, 1, 5));
  // The epoch counts raises across all scopes of an authority: one for the scope, one for global.
  EXPECT_EQ(reg.auth_epoch(auth), 2u);
  EXPECT_EQ(reg.max_floor(auth, 1, scope), 5u);           // global's 5 beats the scope's 3
  // A subnet below (3, 7) inherits both floors, 3 and 5, and the higher one wins.
  EXPECT_EQ(reg.max_floor(auth, 1, SubnetId::from_levels(3, 7, 1)), 5u);
  EXPECT_EQ(reg.max_floor(auth, 2, scope), 0u);           // another topology epoch

  // An update needs both a greater sequence and a greater floor; here and on the next line one of
  // the two is missing.
  EXPECT_FALSE(reg.apply_floor({auth, 1, scope}, 3, 3));  // floor not greater
  EXPECT_FALSE(reg.apply_floor({auth, 1, scope}, 2, 9));  // seq not greater
  EXPECT_TRUE(reg.apply_floor({auth, 1, scope}, 4, 9));
  EXPECT_EQ(reg.entry({auth, 1, scope}), (FloorEntry{4, 9}));
  // Three raises were accepted, to 3, 5 and 9, and the refused updates did not count.
  EXPECT_EQ(reg.auth_epoch(auth), 3u);
}

TEST(SubnetControlStore, NewerSequenceWins) {
  SubnetControlStore store;
  const SubnetFactKey key{key_of(1), 7, SubnetId::from_levels(2)};
  SubnetDescriptor d5;
  d5.seq = 5;
  SubnetDescriptor d4;
  d4.seq = 4;
  EXPECT_TRUE(store.apply_monotonic(key, d5));
  // An equal sequence is refused as well, so applying the same fact twice changes nothing.
  EXPECT_FALSE(store.apply_monotonic(key, d5));
  EXPECT_FALSE(store.apply_monotonic(key, d4));
  EXPECT_EQ(store.descriptor(key)->seq, 5u);
  // The epoch is part of the key, so the same sequence is new under epoch 8.
  EXPECT_TRUE(store.apply_monotonic(SubnetFactKey{key_of(1), 8, SubnetId::from_levels(2)}, d5));

  SubnetExportPolicy long_policy;
  long_policy.seq = 1;
  long_policy.entries = {1, 2, 3, 4};
  SubnetExportPolicy short_policy;
  short_policy.seq = 2;
  short_policy.entries = {9};
  EXPECT_TRUE(store.apply_monotonic(key, long_policy));
  EXPECT_TRUE(store.apply_monotonic(key, short_policy));
  // The newer policy replaces the older one whole: {1, 2, 3, 4} becomes {9}, with no old entries
  // left behind.
  EXPECT_EQ(store.export_policy(key)->entries, std::vector<std::uint64_t>{9});

  GatewayAdvertisement ad;
  ad.seq = 1;
  EXPECT_TRUE(store.apply_monotonic(key, ad));  // tables are independent
  EXPECT_FALSE(store.gateway_ad(SubnetFactKey{key_of(2), 7, SubnetId::from_levels(2)}));
}

}  // namespace
}  // namespace vyx::mesh::subnet
