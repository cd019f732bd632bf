// The operator's approvals (their order and reject codes, single use under concurrent joins,
// carrying a revocation forward, revoke and forget) and the device's enrollment file (its text,
// what load refuses, and a temporary name planted before the save).
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "core/hex.h"
#include "sdk/enrollment/device_enrollment.h"
#include "sdk/enrollment/operator.h"
#include "support/temp_dir.h"

namespace vyx::sdk {
namespace {

namespace fs = std::filesystem;
namespace id = mesh::identity;

// The same fill gives the same identity, so tests call this again to name a root or device instead
// of passing the object around.
Identity keyed(std::uint8_t fill) {
  std::array<std::uint8_t, 32> seed{};
  seed.fill(fill);
  return *Identity::from_bytes(seed);
}

// Binary mode keeps the bytes exact for whole-file comparisons. A file that cannot be opened reads
// as an empty string.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

constexpr std::uint64_t kDay = 86'400;

// Each test gets its own directory, root and operator. The member order matters: dir_ and root_
// are built first because op_ is initialised from them.
class Operator : public ::testing::Test {
 protected:
  test::TempDir dir_{"vyx-operator"};
  Identity root_ = keyed(1);
  OperatorEnrollment op_{root_, dir_.path() / "devices.json", dir_.path() / "delegation-revocations.json"};
  // Taken from the real clock, since invite() is given only a lifetime and a grant is later
  // verified without a test clock. Approvals take their time explicitly, so tests move forward by
  // adding to this value.
  std::uint64_t now_ = enrollment::unix_now();

  JoinRequest join(const Identity& device, const InviteToken& invite, std::string name = "dev") {
    return *JoinRequest::create(device, std::move(name), {"t"}, invite);
  }
  // 0 stands for admitted; the reject codes these tests expect start at 1.
  std::uint16_t code_of(const std::expected<Enrollment, OperatorError>& r) { return r ? 0 : r.error().reject_code(); }
};

// One invite runs through the first half, so the steps depend on their order. The refusals with 2
// and 4 must leave it redeemable, which is proved when the same invite later gets as far as the
// grant and fails there with 6.
TEST_F(Operator, ApprovalChecksInOrderWithTheirCodes) {
  const Identity device = keyed(7);
  InviteToken invite = op_.invite("rv", 600);
  EXPECT_EQ(op_.pending_invites(now_).size(), 1u);

  // Never minted: 2.
  InviteToken unknown = invite;
  // One flipped bit is enough for the nonce to match no invite, while root and expiry stay valid.
  unknown.nonce[0] ^= 1;
  auto r = op_.approve_at(join(device, unknown), now_, kDay, 4);
  EXPECT_EQ(code_of(r), 2);
  EXPECT_EQ(r.error().message(), "no outstanding invite matches this request");
  // Another root with a minted nonce: 4, the invite stays redeemable.
  InviteToken other_root = invite;
  // The nonce still matches an outstanding invite, so the root is the only thing wrong.
  other_root.root = keyed(9).keypair()->entity_id();
  r = op_.approve_at(join(device, other_root), now_, kDay, 4);
  EXPECT_EQ(code_of(r), 4);
  EXPECT_EQ(r.error().message(), "invite/request targets a different mesh root");
  // A signature that does not verify: 4, still redeemable.
  JoinRequest forged = join(device, invite);
  // The name is changed after the request was signed, so the signature no longer covers what the
  // request says.
  forged.name = "other";
  EXPECT_EQ(code_of(op_.approve_at(forged, now_, kDay, 4)), 4);
  // A grant lifetime of 0: 6 with the token text, and the nonce is spent until expiry.
  r = op_.approve_at(join(device, invite), now_, 0, 4);
  EXPECT_EQ(code_of(r), 6);
  EXPECT_EQ(r.error().message(), "token TTL must be > 0 seconds");
  // The lifetime is valid this time, so the refusal comes from the spent nonce alone. An invite
  // used up by a failed grant answers 5, whereas one used up by an admission answers 2, as the
  // replay below shows.
  r = op_.approve_at(join(device, invite), now_, kDay, 4);
  EXPECT_EQ(code_of(r), 5);
  EXPECT_EQ(r.error().message(), "invite already used (single-use)");

  // A fresh invite: admitted, recorded; a replay finds no invite.
  invite = op_.invite("rv", 600);
  auto ok = op_.approve_at(join(device, invite, "laptop"), now_, kDay, 4);
  ASSERT_TRUE(ok);
  EXPECT_TRUE(ok->chain.verify(device.keypair()->entity_id(), op_.root_id(), id::RevocationRegistry{}, std::chrono::seconds(0)));
  auto listed = op_.devices();
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ(listed->front().name, "laptop");
  EXPECT_EQ(listed->front().enrolled_at, now_);
  EXPECT_EQ(code_of(op_.approve_at(join(device, invite), now_, kDay, 4)), 2);

  // At the invite's expiry it is gone.
  invite = op_.invite("rv", 600);
  // The expiry second itself is already too late: an approval at exactly expires_at finds no
  // invite, and the pending list drops it at the same moment.
  EXPECT_EQ(code_of(op_.approve_at(join(device, invite), invite.expires_at, kDay, 4)), 2);
  EXPECT_TRUE(op_.pending_invites(invite.expires_at).empty());
}

TEST_F(Operator, HandledRequestBytesBecomeOutcomes) {
  const Identity device = keyed(7);
  // Only the four leading bytes are present, so parsing stops at the first field after them. The
  // caller still gets a well-formed outcome carrying code 1, not an empty reply.
  auto outcome = JoinOutcome::from_bytes(op_.handle_join_request(Bytes{'V', 'M', 'J', '1'}, kDay, 4));
  ASSERT_TRUE(outcome);
  const auto& rejected = std::get<JoinRejected>(outcome->value);
  EXPECT_EQ(rejected.code, 1);
  EXPECT_EQ(rejected.message, "malformed join request: truncated device");

  JoinRequest many = join(device, op_.invite("rv", 600));
  // The tags are replaced after signing, yet the answer names their number: the count is checked
  // while parsing, before the signature matters.
  many.tags.assign(65, "x");
  outcome = JoinOutcome::from_bytes(op_.handle_join_request(many.to_bytes(), kDay, 4));
  EXPECT_EQ(std::get<JoinRejected>(outcome->value).message, "malformed join request: too many tags");

  const InviteToken invite = op_.invite("rv", 600);
  outcome = JoinOutcome::from_bytes(op_.handle_join_request(join(device, invite).to_bytes(), kDay, 4));
  ASSERT_TRUE(outcome);
  // The device's side of the exchange: it unpacks the chain against its own id and the root its
  // invite named.
  EXPECT_TRUE(outcome->into_chain(device.keypair()->entity_id(), invite.root));
}

// Eight devices race to redeem one invite: exactly one is admitted and recorded.
TEST_F(Operator, OneOfEightConcurrentJoinsOnAnInviteIsAdmitted) {
  const InviteToken invite = op_.invite("rv", 600);
  std::vector<JoinRequest> requests;
  for (std::uint8_t i = 0; i < 8; ++i) requests.push_back(join(keyed(static_cast<std::uint8_t>(20 + i)), invite));
  std::atomic<int> admitted{0};
  // A loser may find the invite already used (5) or already gone (2), depending on when it runs,
  // so both count. A refusal for another reason raises neither counter and breaks the total of 1 +
  // 7.
  std::atomic<int> refused_as_used_or_gone{0};
  std::vector<std::thread> threads;
  for (const auto& req : requests) {
    // Each thread copies its request; everything else is shared by reference and outlives the
    // threads because they are joined below.
    threads.emplace_back([&, req] {
      auto r = op_.approve_at(req, now_, kDay, 4);
      if (r) ++admitted;
      else if (r.error().reject_code() == 5 || r.error().reject_code() == 2) ++refused_as_used_or_gone;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(admitted.load(), 1);
  EXPECT_EQ(refused_as_used_or_gone.load(), 7);
  EXPECT_EQ(op_.devices()->size(), 1u);
}

TEST_F(Operator, ASaturatedLedgerRefusesUntilANonceExpires) {
  const Identity device = keyed(7);
  // Spend 4096 invites with a failing grant (lifetime 0), each leaving its nonce redeemed.
  InviteToken soon = op_.invite("rv", 10);
  EXPECT_EQ(code_of(op_.approve_at(join(device, soon), now_, 0, 4)), 6);
  // Counting starts at 1 because the short-lived invite already took the first place.
  for (std::size_t i = 1; i < kRedeemedLedgerLimit; ++i) {
    EXPECT_EQ(code_of(op_.approve_at(join(device, op_.invite("rv", 600)), now_, 0, 4)), 6);
  }
  const InviteToken next = op_.invite("rv", 600);
  auto r = op_.approve_at(join(device, next), now_, kDay, 4);
  EXPECT_EQ(code_of(r), 6);
  EXPECT_EQ(r.error().message(), "invite ledger saturated; retry after outstanding invites expire");
  // At that second one nonce has expired and frees a place, while this invite still has most of
  // its 600 s. It also shows that the saturated refusal did not spend the invite.
  EXPECT_TRUE(op_.approve_at(join(device, next), soon.expires_at, kDay, 4));
}

TEST_F(Operator, AnUnreadableInventoryReleasesTheNonce) {
  const Identity device = keyed(7);
  const InviteToken invite = op_.invite("rv", 600);
  fs::create_directory(op_.registry_path());  // a directory where the file should be
  // The inventory cannot be read, so the approval fails after the invite was accepted. Unlike a
  // grant with lifetime 0, this failure gives the nonce back, and the same invite is admitted once
  // the directory is gone.
  auto r = op_.approve_at(join(device, invite), now_, kDay, 4);
  EXPECT_EQ(code_of(r), 6);
  EXPECT_EQ(r.error().code, OperatorErrc::Devices);
  fs::remove(op_.registry_path());
  EXPECT_TRUE(op_.approve_at(join(device, invite), now_, kDay, 4));
}

TEST_F(Operator, RevocationIsCarriedForwardAcrossRejoinsAndForgetting) {
  const Identity device = keyed(7);
  const auto device_id = device.keypair()->entity_id();
  ASSERT_TRUE(op_.approve_at(join(device, op_.invite("rv", 600)), now_, kDay, 4));
  ASSERT_TRUE(op_.revoke(device_id));
  // The device's generation is 0, so a floor of 1 is enough to revoke it.
  EXPECT_EQ(RevocationStore::load(op_.revocation_path())->floor(device_id), 1u);
  const auto stamped = op_.devices()->front().revoked_at;
  ASSERT_TRUE(stamped);

  // Re-approved by a fresh invite: a grant, but still revoked with its old stamp.
  auto again = op_.approve_at(join(device, op_.invite("rv", 600)), now_ + 5, kDay, 4);
  ASSERT_TRUE(again);
  EXPECT_EQ(op_.devices()->front().revoked_at, stamped);
  // Forgotten, then joining again: stamped at its new enrolment from the floor.
  EXPECT_TRUE(*op_.forget(device_id));
  EXPECT_FALSE(*op_.forget(device_id));
  ASSERT_TRUE(op_.approve_at(join(device, op_.invite("rv", 600)), now_ + 9, kDay, 4));
  // Forgetting drops the record and its old stamp but not the floor, which lives in the separate
  // revocation file. The next enrolment finds the floor and is marked revoked with its own time.
  EXPECT_EQ(op_.devices()->front().revoked_at, now_ + 9);

  // Revoking an unknown device raises its floor and leaves the inventory as it was.
  const std::string before = slurp(op_.registry_path());
  ASSERT_TRUE(op_.revoke(keyed(8).keypair()->entity_id()));
  EXPECT_EQ(slurp(op_.registry_path()), before);
}

// A revocation store that another user could have written is refused, never read as no floors.
TEST_F(Operator, AnUntrustedRevocationStoreFailsTheApproval) {
  // Revoking first creates the store, so there is a file whose mode can be loosened. The same
  // device then joins: reading the store as empty would lose its revocation.
  ASSERT_TRUE(op_.revoke(keyed(7).keypair()->entity_id()));
  ::chmod(op_.revocation_path().c_str(), 0666);
  auto r = op_.approve_at(join(keyed(7), op_.invite("rv", 600)), now_, kDay, 4);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, OperatorErrc::Revocation);
  EXPECT_EQ(r.error().reject_code(), 6);
}

// The target lies in a directory that does not exist yet, so save has to create it. device_ must
// stay declared before enrollment_, whose chain is derived for it.
class EnrollmentFile : public ::testing::Test {
 protected:
  test::TempDir dir_{"vyx-enrollment"};
  fs::path path_ = dir_.path() / "sub" / "device.json";
  Identity device_ = keyed(7);
  DeviceEnrollment enrollment_{device_,
                               *DelegationChain::derive_device(keyed(1), device_.keypair()->entity_id(), std::chrono::hours(1), 4),
                               "127.0.0.1:1|" + std::string(64, '0') + "|5", 1234};
};

TEST_F(EnrollmentFile, SavesCompactOwnerOnlyAndLoadsBack) {
  ASSERT_TRUE(enrollment_.save(path_));
  struct stat st{};
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The whole text is compared, which fixes the key order and the absence of spaces. The seed is
  // 32 bytes of 7, written as "07" 32 times; the string of zeros is replaced entirely.
  EXPECT_EQ(slurp(path_), "{\"device_seed\":\"" + std::string(64, '0').replace(0, 64, core::to_hex(std::vector<std::uint8_t>(32, 7))) +
                              "\",\"chain\":\"" + core::to_hex(enrollment_.chain.chain().to_bytes()) +
                              "\",\"rendezvous\":\"127.0.0.1:1|" + std::string(64, '0') + "|5\",\"enrolled_at\":1234}");
  auto loaded = DeviceEnrollment::load(path_);
  // Two layers are checked: the outer one says the read did not fail, the inner one that there was
  // a file. An absent file is therefore an empty success, as tested below.
  ASSERT_TRUE(loaded && *loaded);
  EXPECT_EQ((*loaded)->device.keypair()->entity_id(), device_.keypair()->entity_id());
  EXPECT_EQ((*loaded)->root(), keyed(1).keypair()->entity_id());
  EXPECT_EQ((*loaded)->rendezvous, enrollment_.rendezvous);
  EXPECT_TRUE((*loaded)->is_valid(id::RevocationRegistry{}, std::chrono::seconds(0)));
  // A pretty layout reads as well.
  std::ofstream(path_) << "{\n  \"enrolled_at\": 9,\n  \"rendezvous\": \"r\",\n  \"x\": 1,\n  \"chain\": \""
                       << core::to_hex(enrollment_.chain.chain().to_bytes()) << "\",\n  \"device_seed\": \"0x"
                       << std::string(64, '7') << "\"\n}";
  // Rewriting the file keeps its 0600 mode, which load insists on. Another key order, the unknown
  // key "x" and the 0x prefix are all accepted.
  EXPECT_EQ((*DeviceEnrollment::load(path_))->enrolled_at, 9u);
  EXPECT_FALSE(*DeviceEnrollment::load(dir_.path() / "missing.json"));

  const std::uint64_t expiry = enrollment_.expires_at();
  EXPECT_FALSE(enrollment_.needs_renewal(0, expiry - 1));
  EXPECT_TRUE(enrollment_.needs_renewal(0, expiry));
  // Added with wrap-around, UINT64_MAX - 1 and 5 would give 3, far below the expiry, and renewal
  // would look unnecessary. A huge margin must mean that renewal is due.
  EXPECT_TRUE(enrollment_.needs_renewal(UINT64_MAX - 1, 5));
}

TEST_F(EnrollmentFile, LoadRefusesWhatItCannotTrust) {
  ASSERT_TRUE(enrollment_.save(path_));
  const std::string good = slurp(path_);
  const std::string p = path_.string();
  // Each case starts from a newly created good file with mode 0600. Removing the old one first
  // keeps an owner or mode set by an earlier case from leaking into the next.
  auto message_after = [&](auto prepare) {
    fs::remove(path_);
    std::ofstream(path_) << good;
    ::chmod(path_.c_str(), 0600);
    prepare();
    auto r = DeviceEnrollment::load(path_);
    return r ? std::string("loaded") : r.error().message();
  };
  EXPECT_EQ(message_after([&] { ::chmod(path_.c_str(), 0640); }),
            "device enrollment I/O at " + p + ": " + p + " has mode 0o640; it holds secret material and must not be group- or "
            "world-accessible. Run `chmod 600 " + p + "` (kind: permissive_mode)");
  // Giving a file to another user needs root, so the ownership check is exercised only when the
  // tests run as root.
  if (::geteuid() == 0) {
    EXPECT_NE(message_after([&] { ASSERT_EQ(::chown(path_.c_str(), 4321, 4321), 0); }).find("owned by uid 4321, not by this process (uid 0)"),
              std::string::npos);
  }
  // A link is followed; the file it names is what is checked.
  const fs::path link = dir_.path() / "link.json";
  // The empty step puts back a good file after the cases above changed its mode or owner; the link
  // made next points at it.
  EXPECT_EQ(message_after([] {}), "loaded");
  fs::create_symlink(path_, link);
  auto through_link = DeviceEnrollment::load(link);
  ASSERT_TRUE(through_link);
  EXPECT_TRUE(*through_link);
  fs::create_directory(dir_.path() / "dir.json");
  EXPECT_NE(DeviceEnrollment::load(dir_.path() / "dir.json").error().message().find("(kind: not_regular_file)"), std::string::npos);

  const std::string chain = core::to_hex(enrollment_.chain.chain().to_bytes());
  auto file = [&](std::string seed, std::string chain_hex) {
    return "{\"device_seed\":\"" + seed + "\",\"chain\":\"" + chain_hex + "\",\"rendezvous\":\"r\",\"enrolled_at\":1}";
  };
  // The seed cases differ by one digit: 62 digits are valid hex but only 31 bytes, while 63 cannot
  // form whole bytes. Likewise "zz" is not hex, and "00" decodes but is no chain.
  const struct {
    std::string text;
    std::string detail;
  } corrupt[] = {
      {file(std::string(62, '7'), chain), "device_seed is not a 32-byte ed25519 seed"},
      {file(std::string(63, '7'), chain), "device_seed is not valid hex"},
      {file(std::string(64, '7'), "zz"), "chain is not valid hex"},
      {file(std::string(64, '7'), "00"), "chain: invalid token format"},
      {"{\"device_seed\":\"" + std::string(64, '7') + "\"}", "missing field"},
  };
  for (const auto& c : corrupt) {
    // The file is recreated with mode 0600 so that the permission check passes and load gets as
    // far as the text.
    fs::remove(path_);
    std::ofstream(path_) << c.text;
    ::chmod(path_.c_str(), 0600);
    auto r = DeviceEnrollment::load(path_);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().code, DeviceEnrollmentErrc::Corrupt);
    EXPECT_NE(r.error().message().find(c.detail), std::string::npos) << r.error().message();
  }
}

// Something planted at every temporary name a save could take next (a file, or a link to a
// file the attacker reads) never receives the seed: the save moves on to a fresh name.
TEST_F(EnrollmentFile, PlantedTemporaryNamesNeverReceiveTheSeed) {
  fs::create_directories(path_.parent_path());
  const fs::path sink = dir_.path() / "sink";
  std::ofstream(sink) << "";
  const std::string pid = std::to_string(::getpid());
  constexpr int kPlanted = 200;  // well past the saves this program makes before
  for (int n = 0; n < kPlanted; ++n) {
    // These names must keep the form that save uses, process id and counter included. If that form
    // changes, no planted name is in the way and the test passes without proving anything.
    const fs::path name = path_.parent_path() / ("device.tmp." + pid + "." + std::to_string(n));
    // Even numbers are links to the sink and odd ones ordinary files, so both writing through a
    // link and overwriting a file would be noticed.
    if (n % 2 == 0) fs::create_symlink(sink, name);
    else std::ofstream(name) << "planted";
  }
  ASSERT_TRUE(enrollment_.save(path_));
  EXPECT_EQ(slurp(sink), "");
  for (int n = 1; n < kPlanted; n += 2) EXPECT_EQ(slurp(path_.parent_path() / ("device.tmp." + pid + "." + std::to_string(n))), "planted");
  // The save must also have succeeded under a later name, not merely left the planted ones alone.
  EXPECT_TRUE(*DeviceEnrollment::load(path_));
}

TEST_F(EnrollmentFile, PublicOnlyIdentitiesAndConcurrentSaves) {
  // A copy with only the identity swapped, so the absent private key is the sole reason for the
  // save to fail. Nothing may appear at the target path then.
  DeviceEnrollment public_only = enrollment_;
  public_only.device = Identity::from_keypair(
      std::make_shared<id::EntityKeypair>(id::EntityKeypair::public_only(device_.keypair()->entity_id())));
  EXPECT_NE(public_only.save(path_).error().message().find("signer keypair is public-only"), std::string::npos);
  EXPECT_FALSE(fs::exists(path_));

  // Both saves must succeed, whichever finishes last. Afterwards the file loads, and the directory
  // holds nothing else, so neither thread left a temporary file behind.
  std::thread a([&] { EXPECT_TRUE(enrollment_.save(path_)); });
  std::thread b([&] { EXPECT_TRUE(enrollment_.save(path_)); });
  a.join();
  b.join();
  EXPECT_TRUE(*DeviceEnrollment::load(path_));
  for (const auto& e : fs::directory_iterator(path_.parent_path())) EXPECT_EQ(e.path().filename(), "device.json");
}

}  // namespace
}  // namespace vyx::sdk
