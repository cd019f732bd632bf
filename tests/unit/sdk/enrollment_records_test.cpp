// The enrollment records byte for byte: invites and their text, join and renewal requests with
// their challenges (signatures checked by python3-cryptography), outcomes and the device's
// acceptance of them, rendezvous locators, fingerprints (checked by b3sum), and every reader's
// refusals, including lengths that run past the end and bytes made at random.
#include <gtest/gtest.h>

#include <random>

#include "core/hex.h"
#include "mesh/identity/token_chain.h"
#include "sdk/enrollment/records.h"
#include "support/py_oracle.h"

namespace vyx::sdk {
namespace {

namespace id = mesh::identity;

// The same fill gives the same identity in every run, so ids and signatures can be compared with
// values computed elsewhere. The result is dereferenced unchecked, so from_bytes has to accept the
// seed.
Identity enrollee(std::uint8_t fill) {
  std::array<std::uint8_t, 32> seed{};
  seed.fill(fill);
  return *Identity::from_bytes(seed);
}

// Gives the raw seed behind enrollee(fill), for the Python oracle to sign as the same identity.
std::array<std::uint8_t, 32> seed_of(std::uint8_t fill) {
  std::array<std::uint8_t, 32> seed{};
  seed.fill(fill);
  return seed;
}

// The root is enrollee(1), the same one the Grants fixture uses. The rendezvous text is 14 + 1 +
// 64 + 1 + 2 = 82 bytes long, which makes the record 64 + 82 = 146 bytes.
InviteToken sample_invite() {
  InviteToken t;
  t.root = enrollee(1).keypair()->entity_id();
  for (std::uint8_t i = 0; i < 16; ++i) t.nonce[i] = i;
  t.expires_at = 1'700'000'000;
  t.rendezvous = "127.0.0.1:4000|" + std::string(64, 'a') + "|42";
  return t;
}

// Keeps the first n bytes, to end a record in the middle of a chosen field. n must not exceed
// b.size(), or the iterator runs past the end.
Bytes cut(const Bytes& b, std::size_t n) { return Bytes(b.begin(), b.begin() + static_cast<std::ptrdiff_t>(n)); }

// Overwrites four bytes in place, lowest byte first: 0x01020304 is stored as 04 03 02 01. The
// tests use it to forge length and count fields, and b must already reach at + 4.
void put_u32(Bytes& b, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

TEST(InviteText, MatchesPythonBase64AndDecodesBack) {
  const InviteToken invite = sample_invite();
  const Bytes record = invite.to_bytes();
  ASSERT_EQ(record.size(), 64 + invite.rendezvous.size());
  // Python pads its output and the invite text does not, hence the rstrip. The 146-byte sample
  // gives 48 full groups plus 2 bytes, that is 195 digits and one "=".
  const std::string oracle = test::run_python("import base64\nprint('vyx-invite:' + base64.urlsafe_b64encode(bytes.fromhex('" +
                                              core::to_hex(record) + "')).decode().rstrip('='))");
  EXPECT_EQ(invite.encode(), oracle);
  EXPECT_EQ(*InviteToken::decode(oracle), invite);
  EXPECT_EQ(*InviteToken::decode("  " + oracle + "\n"), invite);
  // The whitespace stripped around an invite includes Unicode spaces: here U+3000 in front and
  // U+00A0 behind, both as UTF-8.
  EXPECT_EQ(*InviteToken::decode("\xE3\x80\x80" + oracle + "\xC2\xA0"), invite);

  // The one "=" added in the first case is the correct padding for this record and is still
  // refused. "+" belongs to the standard base64 alphabet, not the URL one. "A" carries only 6
  // bits, too few for a byte, and "AB" carries 12 bits whose last four are 0001 instead of zero. A
  // bare prefix decodes to no bytes, so the record reader is what refuses it, as truncated.
  const struct {
    std::string text;
    std::string detail;
  } refused[] = {
      {oracle + "=", "invalid base64"},
      {"VYX-INVITE:" + oracle.substr(11), "missing vyx-invite: prefix"},
      {"vyx-invite", "missing vyx-invite: prefix"},
      {oracle.substr(0, 12) + "+" + oracle.substr(13), "invalid base64"},
      {"vyx-invite:A", "invalid base64"},
      {"vyx-invite:AB", "invalid base64"},  // set trailing bits
      {"vyx-invite:", "truncated"},
  };
  for (const auto& c : refused) {
    auto r = InviteToken::decode(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().message(), "malformed invite token: " + c.detail) << c.text;
  }
  // The expiry second itself already counts as expired; the last valid moment is one second
  // earlier.
  EXPECT_TRUE(invite.is_expired(invite.expires_at));
  EXPECT_FALSE(invite.is_expired(invite.expires_at - 1));
}

// The cuts follow the layout: magic in bytes 0 to 3, root to 35, nonce to 51, expiry to 59, text
// length to 63, then the text. Each cut ends inside or just before one field, and the detail must
// name that field. A new or moved field shifts all the offsets after it.
TEST(InviteRecord, ReaderDetailsInOrder) {
  InviteToken empty = sample_invite();
  empty.rendezvous.clear();
  const Bytes full = empty.to_bytes();
  ASSERT_EQ(full.size(), 64u);
  EXPECT_EQ(*InviteToken::from_bytes(full), empty);

  Bytes bad_magic = full;
  bad_magic[3] = '2';
  Bytes long_length = full;
  // The length sits at offset 60 and claims 4 GiB less one byte with nothing behind it. Added to
  // 64 in 32 bits it would wrap to 63 and look as if it fitted.
  put_u32(long_length, 60, 0xFFFFFFFF);
  Bytes bad_utf8 = sample_invite().to_bytes();
  // Byte 64 is the first of the text, and 0xFF occurs nowhere in valid UTF-8. A text that is not
  // UTF-8 gets the same detail as one that is cut short.
  bad_utf8[64] = 0xFF;
  Bytes trailing = full;
  trailing.push_back(0);
  const struct {
    Bytes bytes;
    std::string detail;
  } cases[] = {
      {cut(full, 3), "truncated"},       {bad_magic, "bad magic or version"}, {cut(full, 35), "truncated root"},
      {cut(full, 51), "truncated nonce"}, {cut(full, 59), "truncated expiry"},  {cut(full, 60), "bad rendezvous"},
      {cut(full, 63), "bad rendezvous"},  {long_length, "bad rendezvous"},      {bad_utf8, "bad rendezvous"},
      {trailing, "trailing bytes"},
  };
  for (const auto& c : cases) {
    auto r = InviteToken::from_bytes(c.bytes);
    ASSERT_FALSE(r) << c.detail;
    EXPECT_EQ(r.error().detail, c.detail);
  }
}

TEST(JoinRequest, SignedChallengeVerifiesInPythonAndBindsEveryField) {
  const Identity device = enrollee(7);
  const InviteToken invite = sample_invite();
  // An empty name and no tags leave only the fixed part of the challenge, so this size changes if
  // a fixed field or a length prefix does.
  EXPECT_EQ(enrollment::join_challenge(device.keypair()->entity_id(), "", {}, invite.nonce, invite.root).size(), 131u);

  auto req = JoinRequest::create(device, "laptop", {"desk", "home"}, invite);
  ASSERT_TRUE(req);
  // The challenge is rebuilt from the fields of the request alone, as a verifier that holds
  // nothing else has to do.
  const Bytes challenge = enrollment::join_challenge(req->device, req->name, req->tags, req->nonce, req->root);
  EXPECT_TRUE(test::py_ed25519_verify(req->device.view(), challenge, req->signature));
  // Ed25519 signing is deterministic, so the same seed and message must give the same 64 bytes in
  // both implementations, not merely a signature that verifies.
  EXPECT_EQ(core::to_hex(req->signature), test::py_ed25519_sign(seed_of(7), challenge));
  EXPECT_TRUE(req->verify_self_signature());
  EXPECT_EQ(*JoinRequest::from_bytes(req->to_bytes()), *req);

  // Every signed field is bound, the tags' order too.
  std::vector<std::function<void(JoinRequest&)>> edits = {
      [](JoinRequest& r) { r.name = "laptoq"; },
      [](JoinRequest& r) { r.tags[0] = "dusk"; },
      [](JoinRequest& r) { std::swap(r.tags[0], r.tags[1]); },
      [](JoinRequest& r) { r.nonce[15] ^= 1; },
      [](JoinRequest& r) { r.root = enrollee(2).keypair()->entity_id(); },
      [](JoinRequest& r) { r.device = enrollee(8).keypair()->entity_id(); },
  };
  // Each edit is applied to a fresh copy, so one field at a time is shown to break the signature.
  // The text edits keep the lengths: "laptop" becomes "laptoq" and "desk" becomes "dusk", so the
  // contents have to be covered, not just the sizes.
  for (const auto& edit : edits) {
    JoinRequest changed = *req;
    edit(changed);
    EXPECT_EQ(changed.verify_self_signature().error().code, EnrollmentErrc::BadSignature);
  }
  // A device key that is not a curve point is a bad signature, not a parse error.
  Bytes not_a_point = req->to_bytes();
  // The device key follows the 4-byte magic and fills bytes 4 to 35.
  for (int i = 4; i < 36; ++i) not_a_point[i] = 0xFF;
  auto parsed = JoinRequest::from_bytes(not_a_point);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->verify_self_signature().error().message(),
            "join request signature invalid: the device does not hold the presented key");

  // A public-only identity cannot sign.
  const Identity public_only = Identity::from_keypair(
      std::make_shared<id::EntityKeypair>(id::EntityKeypair::public_only(device.keypair()->entity_id())));
  EXPECT_EQ(JoinRequest::create(public_only, "x", {}, invite).error().message(), "signer keypair is public-only");
}

// The offsets for an empty name and no tags: device from 4, nonce from 36, root from 52, signature
// from 84, name length at 148, tag count at 152, end at 156. Each tag adds a 4-byte length and its
// text.
TEST(JoinRequest, ReaderDetailsAndTheTagLimit) {
  auto empty = *JoinRequest::create(enrollee(7), "", {}, sample_invite());
  const Bytes full = empty.to_bytes();
  ASSERT_EQ(full.size(), 156u);
  // Changes the tags without signing again, so the signature no longer matches. The reader still
  // accepts 64 tags, because from_bytes checks only the form and leaves the signature to
  // verify_self_signature. The writer sets no limit, which is what lets it produce the 65-tag
  // record refused below.
  auto with_tags = [&](std::size_t n) {
    JoinRequest r = empty;
    r.tags.assign(n, "t");
    return r.to_bytes();
  };
  EXPECT_EQ(JoinRequest::from_bytes(with_tags(64))->tags.size(), 64u);

  Bytes huge_count = full;
  // The record ends right after this count, yet the expected detail is "too many tags": the limit
  // has to be tested before any tag is read.
  put_u32(huge_count, 152, 0xFFFFFFFF);
  Bytes huge_name = full;
  // The name would start at 152, and 152 + 0xFFFFFFF0 wraps to 136 in 32 bits, which lies inside
  // the 156-byte record. The reader must compare the length with the bytes that remain.
  put_u32(huge_name, 148, 0xFFFFFFF0);
  Bytes huge_tag = with_tags(1);
  // With one tag, offset 156 holds that tag's own length, and its single byte of text is at 160.
  put_u32(huge_tag, 156, 0xFFFFFFFF);
  Bytes bad_magic = full;
  bad_magic[2] = 'I';
  Bytes trailing = full;
  trailing.push_back(1);
  const struct {
    Bytes bytes;
    std::string detail;
  } cases[] = {
      {cut(full, 2), "truncated"},           {bad_magic, "bad magic or version"},
      {cut(full, 20), "truncated device"},   {cut(full, 40), "truncated nonce"},
      {cut(full, 83), "truncated root"},     {cut(full, 147), "truncated signature"},
      {cut(full, 150), "bad name"},          {huge_name, "bad name"},
      {cut(full, 154), "truncated tag count"}, {with_tags(65), "too many tags"},
      {huge_count, "too many tags"},         {huge_tag, "bad tag"},
      {cut(with_tags(1), 158), "bad tag"},   {trailing, "trailing bytes"},
  };
  for (const auto& c : cases) {
    auto r = JoinRequest::from_bytes(c.bytes);
    ASSERT_FALSE(r) << c.detail;
    EXPECT_EQ(r.error().message(), "malformed join request: " + c.detail);
    // A malformed request has a reject code of its own, the same for each of these details.
    EXPECT_EQ(r.error().reject_code(), 1);
  }
}

// Supplies a root, a device and a 24-hour grant from one to the other, built anew for each test.
// Members are initialized in the order they are declared, so the identities must stay above the
// ids, and the ids above grant_, which is derived from them.
class Grants : public ::testing::Test {
 protected:
  Identity root_ = enrollee(1);
  Identity device_ = enrollee(7);
  id::EntityId root_id_ = root_.keypair()->entity_id();
  id::EntityId device_id_ = device_.keypair()->entity_id();
  DelegationChain grant_ = *DelegationChain::derive_device(root_, device_id_, std::chrono::hours(24), 4);
};

// The record holds the device from byte 4, the root from 36, issued_at from 68, the signature from
// 76, the chain length at 140 and the chain from 144. The challenge grows byte for byte with the
// chain, so the whole chain is signed, not just a reference to it.
TEST_F(Grants, RenewalRequestSignsItsChallengeAndReadsBack) {
  EXPECT_EQ(enrollment::renewal_challenge(device_id_, {}, root_id_, 5).size(), 122u);
  auto req = RenewalRequest::create(device_, grant_, 1'700'000'123);
  ASSERT_TRUE(req);
  EXPECT_EQ(req->root, root_id_);
  EXPECT_EQ(req->chain, grant_.chain().to_bytes());
  const Bytes challenge = enrollment::renewal_challenge(device_id_, req->chain, root_id_, req->issued_at);
  EXPECT_EQ(challenge.size(), 122 + req->chain.size());
  EXPECT_TRUE(test::py_ed25519_verify(device_id_.view(), challenge, req->signature));
  EXPECT_TRUE(req->verify_self_signature());
  const Bytes bytes = req->to_bytes();
  ASSERT_EQ(bytes.size(), 144 + req->chain.size());
  EXPECT_EQ(*RenewalRequest::from_bytes(bytes), *req);

  Bytes long_chain = bytes;
  put_u32(long_chain, 140, 0xFFFFFFFF);
  Bytes trailing = bytes;
  trailing.push_back(0);
  const struct {
    Bytes bytes;
    std::string detail;
  } cases[] = {
      {cut(bytes, 1), "truncated"},           {cut(bytes, 30), "truncated device"},
      {cut(bytes, 67), "truncated root"},     {cut(bytes, 70), "truncated issued_at"},
      {cut(bytes, 139), "truncated signature"}, {cut(bytes, 142), "bad chain"},
      {long_chain, "bad chain"},              {trailing, "trailing bytes"},
  };
  for (const auto& c : cases) {
    auto r = RenewalRequest::from_bytes(c.bytes);
    ASSERT_FALSE(r) << c.detail;
    EXPECT_EQ(r.error().message(), "malformed join request: " + c.detail);
  }
}

// An outcome is a 4-byte magic and a tag byte, then either a 4-byte length and the chain, or a
// 2-byte code, a 4-byte length and the message. Hence 4 + 1 + 2 + 4 = 11 bytes before the message
// of a rejection.
TEST_F(Grants, OutcomesAndTheDevicesAcceptance) {
  const JoinOutcome admitted = JoinOutcome::admitted(grant_);
  EXPECT_EQ(*JoinOutcome::from_bytes(admitted.to_bytes()), admitted);
  // Reading an outcome does not establish trust; into_chain does, by checking the chain against
  // the device's own id and the root it expects.
  auto accepted = JoinOutcome::from_bytes(admitted.to_bytes())->into_chain(device_id_, root_id_);
  ASSERT_TRUE(accepted);
  EXPECT_EQ(accepted->chain().to_bytes(), grant_.chain().to_bytes());

  const JoinOutcome rejected = JoinOutcome::rejected(EnrollmentError::of(EnrollmentErrc::InviteAlreadyUsed));
  const Bytes rejected_bytes = rejected.to_bytes();
  EXPECT_EQ(rejected_bytes.size(), 11 + std::string_view("invite already used (single-use)").size());
  EXPECT_EQ(rejected.into_chain(device_id_, root_id_).error().message(),
            "enrollment rejected (code 5): invite already used (single-use)");

  // A rogue operator of another root, a grant to another device, and bytes that are no chain.
  const Identity rogue = enrollee(9);
  // This grant names the right device and is properly derived, so only the comparison with the
  // expected root can refuse it.
  const auto rogue_grant = *DelegationChain::derive_device(rogue, device_id_, std::chrono::hours(1), 4);
  EXPECT_EQ(JoinOutcome::admitted(rogue_grant).into_chain(device_id_, root_id_).error().code, JoinErrc::UntrustedChain);
  EXPECT_EQ(admitted.into_chain(enrollee(8).keypair()->entity_id(), root_id_).error().code, JoinErrc::UntrustedChain);
  // Bytes that do not parse as a chain give MalformedChain, distinct from a chain that parses but
  // leads to the wrong root or device.
  const JoinOutcome garbage{JoinAdmitted{Bytes{1, 2, 3}}};
  EXPECT_EQ(garbage.into_chain(device_id_, root_id_).error().code, JoinErrc::MalformedChain);

  const Bytes admitted_bytes = admitted.to_bytes();
  Bytes unknown_tag = admitted_bytes;
  // Offset 4 is the tag byte right after the magic, and 2 is neither of the two outcomes.
  unknown_tag[4] = 2;
  Bytes long_chain = admitted_bytes;
  put_u32(long_chain, 5, 0xFFFFFFFF);
  Bytes trailing = rejected_bytes;
  trailing.push_back(0);
  const struct {
    Bytes bytes;
    std::string detail;
  } cases[] = {
      {cut(admitted_bytes, 3), "truncated"},   {cut(admitted_bytes, 4), "truncated tag"},
      {unknown_tag, "unknown outcome tag"},     {cut(admitted_bytes, 8), "bad chain"},
      {long_chain, "bad chain"},                {cut(rejected_bytes, 6), "truncated code"},
      {cut(rejected_bytes, 7), "bad message"},  {cut(rejected_bytes, 10), "bad message"},
      {cut(rejected_bytes, 12), "bad message"}, {trailing, "trailing bytes"},
  };
  for (const auto& c : cases) {
    auto r = JoinOutcome::from_bytes(c.bytes);
    ASSERT_FALSE(r) << c.detail;
    EXPECT_EQ(r.error().message(), "malformed join outcome: " + c.detail);
  }
}

TEST(Rendezvous, DecodesThreePartsStrictly) {
  const std::string key(64, 'A');
  // The id is 2^64 - 1, the largest that fits, and a leading plus is accepted. Among the refused
  // texts are the next number up, a minus sign, a plus with no digits, a fourth part, and keys of
  // 63 digits.
  auto ok = Rendezvous::decode("[::1]:9000|" + key + "|+18446744073709551615");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->address, "[::1]:9000");
  // Two hex digits "AA" make one byte, and upper case is accepted.
  EXPECT_EQ(ok->static_key[0], 0xAA);
  EXPECT_EQ(ok->node_id, 18446744073709551615ull);
  EXPECT_EQ(Rendezvous::decode(ok->encode())->node_id, ok->node_id);
  for (const std::string& bad : {"|" + key + "|1", "a|" + key.substr(1) + "|1", "a|" + key + "|-1",
                                "a|" + key + "|18446744073709551616", "a|" + key + "|1|", "a|" + key + "|",
                                "a|" + key + "|+", "a|" + key + "|1x", "a|" + key.substr(1) + "g|1", "a|" + key}) {
    EXPECT_FALSE(Rendezvous::decode(bad)) << bad;
  }
}

TEST(Fingerprint, IsTheGroupedHeadOfABlake3Hash) {
  const auto key = enrollee(3).keypair()->entity_id();
  // The hash input is the label followed directly by the 32 raw key bytes, with no separator or
  // terminating zero. The first 16 hex digits, 8 bytes of hash, become the fingerprint in four
  // groups of four.
  std::string material = "vyx-mesh root-fingerprint v1";
  material.append(reinterpret_cast<const char*>(key.bytes().data()), 32);
  std::string want = test::b3sum_hash(as_bytes(material)).substr(0, 16);
  for (auto& c : want) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const std::string fp = enrollment::fingerprint(key);
  EXPECT_EQ(fp, want.substr(0, 4) + "-" + want.substr(4, 4) + "-" + want.substr(8, 4) + "-" + want.substr(12, 4));
}

// Random bytes and random edits of valid records: every reader returns a value or an error
// and never reads past the end (the sanitizer builds would catch it) or allocates a claimed
// length.
TEST_F(Grants, ReadersSurviveRandomBytes) {
  // A fixed seed makes a failing round repeatable. The numbers are taken with % straight from
  // mt19937, whose output the standard fixes, while the library distributions may differ between
  // implementations.
  std::mt19937 rng(62);
  auto join = JoinRequest::create(device_, "phone", {"a", "b"}, sample_invite())->to_bytes();
  const std::vector<Bytes> seeds = {sample_invite().to_bytes(), join, RenewalRequest::create(device_, grant_, 1)->to_bytes(),
                                    JoinOutcome::admitted(grant_).to_bytes(), JoinOutcome::rejected(4, "no").to_bytes()};
  for (int round = 0; round < 4000; ++round) {
    // The five valid records take turns, 800 rounds each. Whatever results goes to all the
    // readers, not only to the one for its own format.
    Bytes b = seeds[round % seeds.size()];
    const int edits = 1 + static_cast<int>(rng() % 4);
    for (int e = 0; e < edits; ++e) {
      switch (rng() % 3) {
        // The new byte is drawn before its position, since C++17 evaluates the right side of an
        // assignment first. Splitting the line the other way round would change every later round.
        case 0: b[rng() % b.size()] = static_cast<std::uint8_t>(rng()); break;
        // The new size is anywhere from 0 to the current one, so this shortens the record or
        // leaves it alone.
        case 1: b.resize(rng() % (b.size() + 1)); break;
        default: b.push_back(static_cast<std::uint8_t>(rng())); break;
      }
      // A resize to 0 followed by another edit would otherwise compute rng() % 0.
      if (b.empty()) b.push_back(0);
    }
    (void)InviteToken::from_bytes(b);
    (void)JoinRequest::from_bytes(b);
    (void)RenewalRequest::from_bytes(b);
    // An outcome that still parses is taken further, so that edited chain bytes reach the chain
    // reader as well.
    if (auto o = JoinOutcome::from_bytes(b)) (void)o->into_chain(device_id_, root_id_);
    // The bytes reach the text decoders in two forms: encoded behind the invite prefix, which gets
    // them past the text checks to the record reader, and raw, which exercises the checks on the
    // text itself.
    const std::string text(b.begin(), b.end());
    (void)InviteToken::decode("vyx-invite:" + enrollment::base64url_encode(b));
    (void)InviteToken::decode(text);
    (void)Rendezvous::decode(text);
  }
}

}  // namespace
}  // namespace vyx::sdk
