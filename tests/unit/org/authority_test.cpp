/*
 * Checks how a node's authority directory and a grant audience secret are read from disk, and that
 * refusals carry their exact text. The AuthorityDir fixture writes a directory that opens, a test
 * spoils a part of it, and open_message() turns the outcome into one string to compare.
 * GrantSecret does the same for a single secret file, whose holding directory has to meet the same
 * kind of boundary rules. Opening goes by the real clock and file system, and cases with a foreign
 * owner need root. The self-check tests are given the time and the revocation floors instead, so
 * they can probe exact boundaries.
 */
#include "mesh/org/authority.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <type_traits>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/hex.h"
#include "mesh/org/file_checks.h"
#include "support/hostile_file.h"
#include "support/temp_dir.h"
#include "unit/org/org_keys.h"

namespace vyx::mesh::org {
namespace {

namespace fs = std::filesystem;
using namespace testing;

// Several expected messages spell out "uid 4242", so a change here has to be made there as well.
constexpr std::uint32_t kOtherUid = 4242;

// Sets the mode explicitly, because the umask would decide it for a new file and an existing file
// would keep its old one. The inner block closes the stream first, so the text is written out
// before the mode changes. Opening follows a symbolic link, so a test that left one at path must
// remove it before writing.
void write_file(const fs::path& path, std::string_view text, unsigned mode = 0600) {
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
  }
  ::chmod(path.c_str(), mode);
}

// A version byte and three fields of 32 bytes, 1 + 3 * 32 = 97. The fields are filled with C1
// (bytes 1 to 32), A2 (33 to 64) and 5E (65 to 96), so a field read from the wrong offset shows.
// Other sizes shorten or lengthen the tail.
std::string key_file_bytes(std::uint8_t version = 2, std::size_t size = 97) {
  std::string b(size, '\0');
  if (size > 0) b[0] = static_cast<char>(version);
  for (std::size_t i = 1; i < size; ++i) b[i] = static_cast<char>(i < 33 ? 0xC1 : i < 65 ? 0xA2 : 0x5E);
  return b;
}

// extra goes in directly behind the certificate, so it has to bring its own leading comma.
std::string membership_json(const OrgId& owner_org, const OrgMembershipCert& cert, const std::string& extra = "") {
  return "{\"version\":1,\"owner_org\":\"" + owner_org.to_hex() + "\",\"owner_cert\":" + cert.to_json() + extra + "}";
}

// The order of the members matters: org and node are computed from the keys declared before them.
struct Keys {
  identity::EntityKeypair org_key = key_of(0x11);
  identity::EntityKeypair node_key = key_of(0x22);
  OrgId org = org_of(org_key);
  EntityId node = node_key.entity_id();
};

// A temporary base (owner-only, under the sticky temporary directory) with a complete
// authority directory "auth" in it, which each test then breaks in its own way.
class AuthorityDir : public ::testing::Test {
 protected:
  void SetUp() override {
    // Error messages name ancestors by their canonical path, so the base is made canonical too; a
    // temporary directory reached through a link would otherwise break the comparisons.
    base = fs::canonical(tmp.path());
    dir = base / "auth";
    fs::create_directory(dir);
    ::chmod(dir.c_str(), 0700);
    // Opening takes no time argument, so the certificate's window is laid around the real present.
    // Its generation is 3: a floor of 3 lets it pass and a floor of 4 refuses it.
    const auto now = current_timestamp();
    cert = signed_cert(keys.org_key, keys.node, now - 1000, now + 100000, 3);
    write_file(dir / "owner-membership.json", membership_json(keys.org, cert));
    write_file(dir / "owner-audience.key", key_file_bytes());
    // A state without floors still has to be on disk, because opening refuses a directory that
    // lacks the file.
    ASSERT_TRUE(write_revocation_state(dir / "revocation-state.json", {}));
  }

  std::expected<NodeAuthority, OrgAuthorityError> open(const fs::path& d) { return NodeAuthority::open(d, keys.node); }
  // Gives "opened" or the whole error text, so one comparison covers the outcome, the reason and
  // the path.
  std::string open_message(const fs::path& d) {
    auto a = open(d);
    return a ? std::string("opened") : message(a.error());
  }

  test::TempDir tmp{"vyx-authority"};
  fs::path base, dir;
  Keys keys;
  OrgMembershipCert cert;
};

// Looks at the effective user, which is also the one the ownership messages compare with.
bool is_root() { return ::geteuid() == 0; }

// dir is the path as the test passed it to be opened, which may run through a link. Only the
// reason speaks of canonical paths.
std::string untrusted(const fs::path& dir, const std::string& reason) {
  return "authority directory " + dir.string() + " is not a trusted local boundary: " + reason +
         "; it must be a directory owned by the current user and not group/other-writable (owner-only 0700) — "
         "refusing to provision or open authority state inside it";
}

// Uses lstat, so a link would be reported itself and not its target. The mask drops the file type
// and keeps the sticky bit along with the permissions.
unsigned mode_of(const fs::path& p) {
  struct stat st{};
  ::lstat(p.c_str(), &st);
  return st.st_mode & 07777;
}

// ---- opening a complete directory ----

TEST_F(AuthorityDir, OpensACompleteDirectory) {
  ::chmod(dir.c_str(), 0755);
  // A floor equal to the certificate's generation does not refuse it. The mode 0755 set before is
  // accepted too, since it gives group and others no write access, and opening then tightens it to
  // 0700.
  ASSERT_TRUE(write_revocation_state(dir / "revocation-state.json", {{{keys.org, keys.node}, 3}}));
  auto a = open(dir);
  ASSERT_TRUE(a) << message(a.error());
  EXPECT_EQ(a->config().owner_org, keys.org);
  EXPECT_EQ(a->config().owner_cert, cert);
  EXPECT_EQ(a->config().verification_skew_secs, 0u);
  const auto raw = key_file_bytes();
  // The three fields come back from offsets 1, 33 and 65 of the key file, behind the version byte.
  EXPECT_TRUE(a->owner_audience().carried().ct_equals(as_bytes(raw).subspan(1, 32)));
  EXPECT_EQ(a->owner_audience().audience_id(), bytes_of(0xA2));
  EXPECT_TRUE(a->owner_audience().audience_key().ct_equals(as_bytes(raw).subspan(65, 32)));
  EXPECT_EQ(a->revocation_store()->snapshot()->floor_for(keys.org, keys.node), 3u);
  // The directory is left owner-only.
  EXPECT_EQ(mode_of(dir), 0700u);
}

TEST_F(AuthorityDir, MissingDirectoryIsCreatedOwnerOnlyAndThenReportedMissing) {
  const auto fresh = base / "new" / "deeper";
  // Both absent levels are created before the first file is looked for, so the error is already
  // about the membership file in the new directory.
  EXPECT_EQ(open_message(fresh), "authority file missing: " + fresh.string() +
                                     "/owner-membership.json; run `vyx node adopt` to provision");
  EXPECT_TRUE(fs::is_directory(fresh));
  EXPECT_EQ(mode_of(fresh), 0700u);
}

TEST_F(AuthorityDir, RelativeDirectoryIsNormalised) {
  const auto old = fs::current_path();
  fs::current_path(base);
  fs::create_directory(base / "node");
  fs::rename(dir, base / "node" / "auth");
  auto a = NodeAuthority::open("node/./auth//", keys.node);
  auto missing = NodeAuthority::open("node/./gone//", keys.node);
  // The working directory belongs to the whole process. It is restored before the first ASSERT,
  // which could otherwise return with it still changed.
  fs::current_path(old);
  ASSERT_TRUE(a) << message(a.error());
  ASSERT_FALSE(missing);
  // The path in the error is absolute, although the directory was given relative to the working
  // directory.
  EXPECT_EQ(missing.error().path, (base / "node" / "gone" / "owner-membership.json").string());
  // Double slashes, "." and the trailing slash go, but ".." stays: if c is a symbolic link, c/..
  // need not be b, so removing the pair could name another directory.
  EXPECT_EQ(normalize_authority_dir("/a//b/./c/../d/").value(), fs::path("/a/b/c/../d"));
}

// ---- the directory and its ancestors ----

TEST_F(AuthorityDir, RefusesUntrustedDirectories) {
  ::chmod(dir.c_str(), 0775);
  // Write access for the group alone is enough to refuse the directory.
  EXPECT_EQ(open_message(dir), untrusted(dir, "group/other-writable (mode 0775)"));
  ::chmod(dir.c_str(), 0700);

  const auto link = base / "link";
  fs::create_directory_symlink(dir, link);
  // The link leads to a directory that would open. It is refused because the last component is
  // examined itself and not what it points to.
  EXPECT_EQ(open_message(link), untrusted(link, "path exists but is not a directory"));

  write_file(base / "plain", "x");
  EXPECT_EQ(open_message(base / "plain"), untrusted(base / "plain", "path exists but is not a directory"));
}

TEST_F(AuthorityDir, RefusesADirectoryOwnedBySomeoneElse) {
  if (!is_root()) GTEST_SKIP() << "giving a directory to another user needs root";
  ASSERT_EQ(::chown(dir.c_str(), kOtherUid, kOtherUid), 0);
  EXPECT_EQ(open_message(dir), untrusted(dir, "owned by uid 4242, not the current effective user 0"));
}

TEST_F(AuthorityDir, RefusesADirectoryOwnedByRootWhenNotRoot) {
  if (is_root()) GTEST_SKIP() << "needs a non-root user: as root, a root-owned directory is the user's own";
  // The root directory serves as one that belongs to somebody else, because an ordinary user
  // cannot give a directory away.
  EXPECT_EQ(open_message("/"), untrusted("/", "owned by uid 0, not the current effective user " +
                                                  std::to_string(::geteuid())));
}

TEST_F(AuthorityDir, AncestorsMustBeOwnedByUsOrRootAndNotWritableWithoutTheStickyBit) {
  const auto open_parent = base / "open";
  fs::create_directory(open_parent);
  ::chmod(open_parent.c_str(), 0777);
  const auto inside = open_parent / "auth";
  // Named through a symbolic link: the reason names the canonical parent.
  fs::create_directory_symlink(open_parent, base / "alias");
  // Two spellings of one place: the directory is quoted as given, through "alias", while its
  // ancestor appears under its canonical name.
  EXPECT_EQ(open_message(base / "alias" / "auth"),
            untrusted(base / "alias" / "auth",
                      "ancestor " + open_parent.string() +
                          " group/other-writable without the sticky bit (mode 0777) — another account could replace "
                          "the authority directory entry through it"));
  // The ancestor is judged before anything is created, so a refusal leaves no directory behind.
  EXPECT_FALSE(fs::exists(inside));

  // With the sticky bit the same parent is acceptable.
  ::chmod(open_parent.c_str(), 01777);
  // In a sticky directory an entry can be renamed or removed only by its owner, the directory's
  // owner or root, so other accounts cannot swap "auth" even though they can write to its parent.
  // This call creates the directory, hence the error about its first file.
  EXPECT_EQ(open_message(inside), "authority file missing: " + inside.string() +
                                      "/owner-membership.json; run `vyx node adopt` to provision");

  // Checked from the nearest existing ancestor, however many levels are missing.
  ::chmod(open_parent.c_str(), 0757);
  // Mode 0757 gives write access to others but not to the group, and it clears the sticky bit.
  // None of a, b and c exists, so the check begins at their common parent.
  EXPECT_EQ(open_message(open_parent / "a" / "b" / "c"),
            untrusted(open_parent / "a" / "b" / "c",
                      "ancestor " + open_parent.string() +
                          " group/other-writable without the sticky bit (mode 0757) — another account could replace "
                          "the authority directory entry through it"));
}

TEST_F(AuthorityDir, AncestorOwnedByAThirdUserIsRefused) {
  if (!is_root()) GTEST_SKIP() << "giving a directory to another user needs root";
  const auto theirs = base / "theirs";
  fs::create_directory(theirs);
  // A directory's owner can change its mode and replace its entries, so suitable permission bits
  // do not make up for a foreign owner.
  ASSERT_EQ(::chown(theirs.c_str(), kOtherUid, kOtherUid), 0);
  EXPECT_EQ(open_message(theirs / "auth"),
            untrusted(theirs / "auth", "ancestor " + theirs.string() +
                                           " owned by uid 4242, neither the current user 0 nor root — another "
                                           "account could replace the authority directory entry through it"));
}

// ---- the files ----

TEST_F(AuthorityDir, MembershipFileFailures) {
  const auto file = dir / "owner-membership.json";
  const auto real = base / "real.json";
  // The link will point to this valid copy, so the refusal can only be about the link and not
  // about the content.
  fs::copy_file(file, real);
  fs::remove(file);
  fs::create_symlink(real, file);
  EXPECT_EQ(open_message(dir),
            "authority I/O at " + file.string() + ": refusing symlink: authority files must be regular files");
  // Removes the link, not its target. With the link in place the next write would go through to
  // real.json and the path would stay a link.
  fs::remove(file);

  // Reported before the key file is looked at.
  fs::remove(dir / "owner-audience.key");
  // The key file stays away for the whole table below as well, which uses its absence to recognise
  // a membership file that was accepted.
  write_file(file, "{\"version\":2,\"owner_org\":\"" + keys.org.to_hex() + "\",\"owner_cert\":" + cert.to_json() + "}");
  EXPECT_EQ(open_message(dir), "authority file " + file.string() + " has unsupported version 2");

  struct Case {
    const char* name;
    std::string text;
    std::string detail;  // empty: the file is accepted (and the missing key file is reported)
  };
  const std::string org = "\"" + keys.org.to_hex() + "\"";
  const std::string c = cert.to_json();
  // The file may be an object or an array with the fields in order, where the skew can be left
  // out. Two elements are too few, and a fifth counts as trailing text. The number 4294967296 is
  // 2^32, one more than a u32 can hold, and -1 does not fit a u64.
  const std::vector<Case> cases = {
      {"leading and trailing newlines", "\n" + membership_json(keys.org, cert) + "\n", ""},
      {"array form of three", "[1," + org + "," + c + "]", ""},
      {"array form of four", "[1," + org + "," + c + ",30]", ""},
      {"array form of two", "[1," + org + "]", "invalid length 2"},
      {"array form of five", "[1," + org + "," + c + ",30,1]", "trailing characters"},
      {"second JSON value", membership_json(keys.org, cert) + " {}", "trailing characters at line 1"},
      {"empty file", "", "EOF while parsing a value at line 1 column 0"},
      {"unknown key", membership_json(keys.org, cert, ",\"extra\":1"), "unknown field `extra`"},
      {"repeated key", membership_json(keys.org, cert, ",\"version\":1"), "duplicate field `version`"},
      {"missing key", "{\"version\":1,\"owner_org\":" + org + "}", "missing field `owner_cert`"},
      {"short org", "{\"version\":1,\"owner_org\":\"abcd\",\"owner_cert\":" + c + "}", "org_id must be 32 bytes"},
      {"short certificate", "{\"version\":1,\"owner_org\":" + org + ",\"owner_cert\":\"abcd\"}", "invalid wire format"},
      {"skew out of range", membership_json(keys.org, cert, ",\"verification_skew_secs\":-1"), "u64"},
      {"version out of range", "{\"version\":4294967296,\"owner_org\":" + org + ",\"owner_cert\":" + c + "}", "u32"},
  };
  for (const auto& k : cases) {
    write_file(file, k.text);
    const auto got = open_message(dir);
    // An accepted membership file shows itself by the error moving on to the key file that was
    // removed above.
    if (k.detail.empty()) {
      EXPECT_EQ(got, "authority file missing: " + (dir / "owner-audience.key").string() +
                         "; run `vyx node adopt` to provision")
          << k.name;
      continue;
    }
    // rfind with position 0 can match only at the start, so this compares a prefix. The detail is
    // looked for anywhere in the text, and a position in the file has to be given too.
    EXPECT_EQ(got.rfind("authority file corrupt: " + file.string() + " (", 0), 0u) << k.name << ": " << got;
    EXPECT_NE(got.find(k.detail), std::string::npos) << k.name << ": " << got;
    EXPECT_NE(got.find(" at line "), std::string::npos) << k.name << ": " << got;
  }
}

TEST_F(AuthorityDir, KeyFileMustCarryNoGroupOrOtherBits) {
  const auto key = dir / "owner-audience.key";
  struct Case {
    unsigned mode;
    bool ok;
  };
  // Modes 0601 and 0610 give others or the group nothing but an execute bit and are refused like
  // the readable ones: one bit in 077 is enough. Mode 0400 passes, so the owner needs no write
  // access.
  for (const Case c : {Case{0400, true}, Case{0600, true}, Case{0640, false}, Case{0601, false}, Case{0604, false},
                       Case{0610, false}}) {
    ::chmod(key.c_str(), c.mode);
    auto got = open_message(dir);
    if (c.ok) {
      EXPECT_EQ(got, "opened") << std::oct << c.mode;
    } else {
      EXPECT_EQ(got, fmt::format("owner audience key {} has permissive mode 0o{:o} (group/other readable); tighten "
                                 "to 0600 — refusing to treat a possibly-disclosed audience key as installed",
                                 key.string(), c.mode))
          << std::oct << c.mode;
    }
  }
  ::chmod(key.c_str(), 0600);
  if (is_root()) {
    // Key material another account owns is refused, as a grant audience secret is.
    ASSERT_EQ(::chown(key.c_str(), kOtherUid, kOtherUid), 0);
    EXPECT_EQ(open_message(dir), fmt::format("owner audience key {} has a permissive ACL (owned by uid {}, not the "
                                             "current effective user 0); refusing to treat a possibly-disclosed "
                                             "audience key as installed",
                                             key.string(), kOtherUid));
    // Ownership goes back to root, or its message would hide the checks that follow.
    ASSERT_EQ(::chown(key.c_str(), 0, 0), 0);
  }
  fs::remove(key);
  EXPECT_EQ(open_message(dir), "authority file missing: " + key.string() + "; run `vyx node adopt` to provision");
  // The file is written anew with mode 0600, so from here on the content is refused: first for its
  // size, then for its version. Both messages give the bare file name and not the path.
  write_file(key, key_file_bytes(2, 96));
  EXPECT_EQ(open_message(dir), "authority file corrupt: owner-audience.key (expected exactly 97 bytes, found 96)");
  write_file(key, key_file_bytes(1));
  EXPECT_EQ(open_message(dir), "authority file owner-audience.key has unsupported version 1");
}

// Each damaged form of the two files read from the authority directory, opened in a child
// process under a time and memory limit: a refusal that names the file, never a crash, a hang,
// a read without bound or a key read through a link.
TEST_F(AuthorityDir, DamagedFilesAreRefusedByNameWithinBoundedTimeAndMemory) {
  for (const char* name : {"owner-membership.json", "owner-audience.key"}) {
    const fs::path file = dir / name;
    // The good content is read before any damage is done, so that it can be written back after
    // each form.
    std::ifstream in(file, std::ios::binary);
    const std::string good{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    for (const auto& form : test::damage_forms()) {
      // Where damage_file reports false there is nothing to test, and the form is skipped for this
      // file.
      if (!test::damage_file(file, good, form.damage)) continue;
      // Opening happens in a child process, so a crash, a hang or unbounded memory use ends the
      // child and not the test run. The limits are 10 s and 256 << 20 bytes, which is 256 MiB.
      const auto got = test::read_in_child([&] { return open_message(dir); }, std::chrono::seconds(10), 256 << 20);
      EXPECT_TRUE(got.returned) << name << ", " << form.name << ": ended by signal " << got.signal;
      EXPECT_NE(got.text, "opened") << name << ", " << form.name;
      EXPECT_NE(got.text.find(name), std::string::npos) << name << ", " << form.name << ": " << got.text;
      // remove_all clears whatever the form left at the path, even a directory. The file must be
      // whole again before the next name's turn: a membership file that is refused would keep the
      // key file from being reached.
      fs::remove_all(file);
      write_file(file, good);
    }
  }
}

TEST_F(AuthorityDir, RevocationAndSelfCheckFailuresAreReportedAsTheyAre) {
  fs::remove(dir / "revocation-state.json");
  EXPECT_EQ(open_message(dir), "revocation state file missing at " + (dir / "revocation-state.json").string() +
                                   "; refusing to start with implicitly empty floors — run `vyx node adopt` to "
                                   "provision");
  // The revocation error travels inside the authority error. Its own code stays readable, and its
  // message is passed on without a prefix.
  auto err = open(dir).error();
  EXPECT_EQ(err.code, OrgAuthorityErrc::kRevocation);
  EXPECT_EQ(err.revocation->code, OrgRevocationErrc::kStateMissing);

  ASSERT_TRUE(write_revocation_state(dir / "revocation-state.json", {{{keys.org, keys.node}, 4}}));
  EXPECT_EQ(open_message(dir), "owner certificate generation 3 is below the persisted revocation floor 4");

  // The floor of 4 is still on disk, so this also shows a wrong node being reported where that
  // floor would refuse the certificate.
  auto other = NodeAuthority::open(dir, key_of(0x33).entity_id());
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().code, OrgAuthorityErrc::kNodeMismatch);
}

// ---- self-verification ----

TEST_F(AuthorityDir, AnOpenedAuthorityStopsPassingItsCheckAsItsCertificateEndsOrItsFloorRises) {
  auto a = open(dir);
  ASSERT_TRUE(a) << message(a.error());
  // The floors are handed to each check, so they can rise after opening without a change to the
  // files.
  const OrgRevocationState none;
  const OrgRevocationState raised({{{keys.org, keys.node}, 4}});
  const auto other = key_of(0x55).entity_id();
  struct Case {
    const char* name;
    EntityId node;
    std::uint64_t now;
    const OrgRevocationState* floors;
  };
  // not_before is the first second that passes and not_after the first that does not, which gives
  // the window a closed start and an open end.
  const std::vector<Case> cases = {
      {"current", keys.node, cert.not_before, &none},
      {"at its end", keys.node, cert.not_after, &none},
      {"before its start", keys.node, cert.not_before - 1, &none},
      {"floor raised above it", keys.node, cert.not_before, &raised},
      {"asked for another node", other, cert.not_before, &none},
  };
  // The same answer as the full check of the configuration, whatever moved.
  for (const auto& c : cases) {
    auto fast = a->self_verify_at(c.node, *c.floors, c.now);
    auto full = a->config().self_verify_at(c.node, *c.floors, c.now);
    // Must hold before either error() is read: past this line both results have a value or neither
    // has.
    ASSERT_EQ(fast.has_value(), full.has_value()) << c.name;
    if (!full) {
      EXPECT_EQ(message(fast.error()), message(full.error())) << c.name;
    }
  }
  // The comparison above would also pass if both checks were wrong in the same way, so one pass
  // and one refusal are pinned on their own.
  EXPECT_TRUE(a->self_verify_at(keys.node, none, cert.not_before));
  EXPECT_EQ(message(a->self_verify_at(keys.node, raised, cert.not_before).error()),
            "owner certificate generation 3 is below the persisted revocation floor 4");
}

TEST(NodeAuthorityConfig, SelfVerifyChecksInOrder) {
  const Keys k;
  // The window is 100,000 s long, and the rows give their times relative to its ends. The real
  // clock plays no part.
  const std::uint64_t T = 1'000'000, E = 1'100'000;
  const auto good = signed_cert(k.org_key, k.node, T, E, 5);
  // Unless an owner is given, the configuration declares the certificate's own org. The org
  // comparison then passes and the later checks are reached.
  auto config = [&](OrgMembershipCert c, std::uint64_t skew = 0, std::optional<OrgId> owner = std::nullopt) {
    NodeAuthorityConfig cfg;
    cfg.owner_org = owner.value_or(c.org);
    cfg.owner_cert = c;
    cfg.verification_skew_secs = skew;
    return cfg;
  };
  auto bad_sig = good;
  bad_sig.signature[3] ^= 1;
  auto bad_key = signed_cert(k.org_key, k.node, T, E);
  // Replacing the org also spoils the signature. The expected "invalid org public key" therefore
  // shows that the key is looked at before the signature.
  bad_key.org = OrgId(not_a_point());
  const OrgId stranger = org_of(key_of(0x44));
  // Both expired long before T and, in its row, declared under another org. The mismatch must be
  // the reason reported.
  const auto expired_elsewhere = signed_cert(k.org_key, k.node, 10, 20);
  NodeAuthorityConfig v2 = config(good);
  v2.version = 2;

  OrgRevocationState no_floors;
  OrgRevocationState floor_equal({{{k.org, k.node}, 5}});
  OrgRevocationState floor_above({{{k.org, k.node}, 6}});
  // A floor of 99 for the same node under another org. Floors belong to the pair of org and node,
  // so it must not touch this certificate.
  OrgRevocationState floor_elsewhere({{{stranger, k.node}, 99}});

  struct Case {
    const char* name;
    NodeAuthorityConfig cfg;
    std::uint64_t now;
    const OrgRevocationState* floors;
    std::string error;  // empty: passes
  };
  const std::string invalid = "owner certificate invalid: ";
  // The longest window is 63,072,000 s, or 730 days. A skew of 30 widens the window at both ends:
  // T - 30 passes and T - 31 does not, E + 29 passes and E + 30 does not. At time 0 with a skew of
  // 30 an unsigned subtraction would wrap round to a huge number, so the lower bound has to stop
  // at 0. The row with a zero window and a skew of 301 has two faults and fixes which one is
  // reported.
  const std::vector<Case> cases = {
      {"good", config(good), T, &no_floors, ""},
      {"skew 300", config(good, 300), T, &no_floors, ""},
      {"skew 301", config(good, 301), T, &no_floors, invalid + "clock-skew tolerance exceeds MAX_TOKEN_CLOCK_SKEW_SECS"},
      {"longest lifetime", config(signed_cert(k.org_key, k.node, T, T + 63'072'000)), T, &no_floors, ""},
      {"lifetime one second too long", config(signed_cert(k.org_key, k.node, T, T + 63'072'001)), T, &no_floors,
       invalid + "certificate validity window exceeds MAX_ORG_CERT_TTL_SECS"},
      {"zero window", config(signed_cert(k.org_key, k.node, T, T)), T, &no_floors,
       invalid + "certificate validity window is zero or reversed (not_after <= not_before)"},
      {"window checked before skew", config(signed_cert(k.org_key, k.node, T, T), 301), T, &no_floors,
       invalid + "certificate validity window is zero or reversed (not_after <= not_before)"},
      {"bad org key", config(bad_key), T, &no_floors, invalid + "invalid org public key"},
      {"bad signature", config(bad_sig), T, &no_floors, invalid + "invalid signature"},
      {"skew reaches back", config(good, 30), T - 30, &no_floors, ""},
      {"one second before", config(good, 30), T - 31, &no_floors, invalid + "certificate not yet valid"},
      {"skew reaches forward", config(good, 30), E + 29, &no_floors, ""},
      {"at expiry plus skew", config(good, 30), E + 30, &no_floors, invalid + "certificate expired"},
      {"lower bound stops at 0", config(signed_cert(k.org_key, k.node, 10, 1000), 30), 0, &no_floors, ""},
      {"floor equal", config(good), T, &floor_equal, ""},
      {"floor one above", config(good), T, &floor_above,
       "owner certificate generation 5 is below the persisted revocation floor 6"},
      {"floor of another org", config(good), T, &floor_elsewhere, ""},
      {"org mismatch before expiry", config(expired_elsewhere, 0, stranger), T, &no_floors,
       "owner-membership.json declares org " + stranger.to_hex() + " but its certificate was issued by " +
           k.org.to_hex()},
      {"version 2", v2, T, &no_floors, "authority file owner-membership.json has unsupported version 2"},
  };
  for (const auto& c : cases) {
    auto r = c.cfg.self_verify_at(k.node, *c.floors, c.now);
    if (c.error.empty()) {
      EXPECT_TRUE(r) << c.name << ": " << message(r.error());
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(message(r.error()), c.error) << c.name;
    }
  }
  // Kept out of the table, because the rows there are all checked for the node that the
  // certificate names.
  auto wrong_node = config(good).self_verify_at(key_of(0x55).entity_id(), no_floors, T);
  ASSERT_FALSE(wrong_node);
  EXPECT_EQ(message(wrong_node.error()), "owner certificate names " + k.node.hex_short() + ", but this node is " +
                                             key_of(0x55).entity_id().hex_short());
}

TEST(OwnerAudienceCredential, HoldsItsKeyInExactlySizedWipedStorage) {
  // Checked when compiling: the key is held in a type of exactly 32 bytes, and the credential
  // cannot be copied, so handing the key on means moving it.
  static_assert(std::is_same_v<std::remove_cvref_t<decltype(std::declval<OwnerAudienceCredential>().audience_key())>,
                               crypto::SecretBytes<32>>);
  static_assert(!std::is_copy_constructible_v<OwnerAudienceCredential>);
  const auto raw = key_file_bytes();
  auto cred = OwnerAudienceCredential::decode_config(as_bytes(raw));
  ASSERT_TRUE(cred);
  // Only the credential inside is moved. The expected object still holds the emptied one, so the
  // checks below may read it.
  auto moved = std::move(*cred);
  // The moved-from credential holds nothing of the key any more.
  EXPECT_TRUE(cred->audience_key().ct_equals(Bytes(32, 0)));
  EXPECT_TRUE(cred->carried().ct_equals(Bytes(32, 0)));
  EXPECT_TRUE(moved.audience_key().ct_equals(as_bytes(raw).subspan(65, 32)));
}

TEST(OrgAuthorityError, EveryMessage) {
  const OrgId a = org_of(key_of(0x11)), b = org_of(key_of(0x44));
  const EntityId m = key_of(0x22).entity_id(), n = key_of(0x33).entity_id();
  struct Case {
    OrgAuthorityError e;
    std::string text;
  };
  // The rows follow the order of OrgAuthorityErrc, because the loop compares each code with its
  // index.
  const std::vector<Case> cases = {
      {OrgAuthorityError::missing("/d/owner-membership.json"),
       "authority file missing: /d/owner-membership.json; run `vyx node adopt` to provision"},
      {OrgAuthorityError::corrupt("/d/f", "bad"), "authority file corrupt: /d/f (bad)"},
      {OrgAuthorityError::unsupported_version("/d/f", 9), "authority file /d/f has unsupported version 9"},
      {OrgAuthorityError::org_mismatch(a, b),
       "owner-membership.json declares org " + a.to_hex() + " but its certificate was issued by " + b.to_hex()},
      {OrgAuthorityError::node_mismatch(m, n),
       "owner certificate names " + m.hex_short() + ", but this node is " + n.hex_short()},
      {OrgAuthorityError::owner_cert_invalid(OrgError::Expired), "owner certificate invalid: certificate expired"},
      {OrgAuthorityError::generation_below_floor(2, 3),
       "owner certificate generation 2 is below the persisted revocation floor 3"},
      {OrgAuthorityError::already_owned(a, b),
       "node already owned by org " + a.to_hex() + "; refusing adoption by " + b.to_hex() +
           " (one node one owner). To transfer, remove the WHOLE authority directory and re-adopt — deleting only "
           "the membership file leaves the previous org's audience key in place, and the new org's private "
           "capabilities would be sealed under a key that org does not control"},
      {OrgAuthorityError::floor_bundle_org_mismatch(a, b),
       "floor bundle signed by org " + a.to_hex() + " but the candidate owner is " + b.to_hex() +
           "; the adoption ceremony tracks only the owner root"},
      {OrgAuthorityError::permissive_mode("/d/k", 0640),
       "owner audience key /d/k has permissive mode 0o640 (group/other readable); tighten to 0600 — refusing to "
       "treat a possibly-disclosed audience key as installed"},
      {OrgAuthorityError::permissive_acl("/d/k", "user:x:rw"),
       "owner audience key /d/k has a permissive ACL (user:x:rw); refusing to treat a possibly-disclosed audience "
       "key as installed"},
      {OrgAuthorityError::untrusted_directory("/d", "why"), untrusted("/d", "why")},
      {OrgAuthorityError::owner_cert_emission_requires_authority(),
       "owner-cert emission requires an installed node authority; run `vyx node adopt` and configure the authority "
       "directory first"},
      {OrgAuthorityError::adoption_raced("lost"),
       "adoption ceremony raced a concurrent writer (lost); the candidate authority is NOT installed"},
      {OrgAuthorityError::io("/d", "broken"), "authority I/O at /d: broken"},
      {OrgAuthorityError::from_revocation({OrgRevocationErrc::kIo, "/d/r", "x"}), "revocation state I/O at /d/r: x"},
      {OrgAuthorityError::sensing_root_collision(a),
       "explicit sensing fleet root collides with the canonical sensing commitment for org " + a.to_hex() +
           "; installing this authority would let legacy sensing registrations coalesce with organization rows on a "
           "shared interest key — refusing (clear or reconfigure sensing_owner_root before adopting this org)"},
  };
  // Ties the number of rows to the last enumerator: a new code ahead of it stops the test here
  // until it has a row with its text.
  ASSERT_EQ(cases.size(), static_cast<std::size_t>(OrgAuthorityErrc::kSensingRootCollision) + 1);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(static_cast<std::size_t>(cases[i].e.code), i);
    EXPECT_EQ(message(cases[i].e), cases[i].text) << i;
  }
  // Paths that are not UTF-8 are shown with replacement characters.
  EXPECT_EQ(message(OrgAuthorityError::io(fs::path("/d/\xff"), "x")), "authority I/O at /d/\xEF\xBF\xBD: x");
}

// ---- grant audience secrets ----

std::string secret_bytes(std::uint8_t version = 1, std::size_t size = 97) {
  // Shaped like the owner's key file, but with version 1 and with 61, A1 and B1 as the fill bytes
  // of grant id, audience id and key.
  std::string b(size, '\0');
  if (size > 0) b[0] = static_cast<char>(version);
  for (std::size_t i = 1; i < size; ++i) b[i] = static_cast<char>(i < 33 ? 0x61 : i < 65 ? 0xA1 : 0xB1);
  return b;
}

class GrantSecret : public ::testing::Test {
 protected:
  void SetUp() override {
    // Made canonical for the same reason as in AuthorityDir: the expected texts are built from
    // these paths.
    base = fs::canonical(tmp.path());
    dir = base / "secrets";
    fs::create_directory(dir);
    ::chmod(dir.c_str(), 0700);
    file = dir / "grant.secret";
    write_file(file, secret_bytes());
  }
  // Gives "loaded" or the whole error text, the counterpart of open_message() for a single file.
  std::string load_message(const fs::path& p) {
    auto s = load_grant_audience_secret(p);
    return s ? std::string("loaded") : message(s.error());
  }
  test::TempDir tmp{"vyx-grant-secret"};
  fs::path base, dir, file;
};

TEST_F(GrantSecret, LoadsAnOwnerOnlySecret) {
  auto s = load_grant_audience_secret(file);
  ASSERT_TRUE(s) << message(s.error());
  // Each field has its own fill byte, so two fields read in the wrong order would be noticed.
  EXPECT_EQ(s->grant_id(), bytes_of(0x61));
  EXPECT_EQ(s->audience_id(), bytes_of(0xA1));
  EXPECT_TRUE(s->audience_key().ct_equals(bytes_of(0xB1)));
}

TEST_F(GrantSecret, RefusesBadFiles) {
  const std::string p = file.string();
  struct Case {
    const char* name;
    std::string bytes;
    unsigned mode;
    std::string text;
  };
  // A file that is too long counts as corrupt, while one that is too short is an I/O error that
  // tells how many bytes there were. Mode 0601 is refused though others may only execute, and the
  // message is worded as for a readable file.
  const std::vector<Case> cases = {
      {"98 bytes", secret_bytes(1, 98), 0600,
       "authority file corrupt: " + p + " (audience secret has trailing bytes after 97)"},
      {"96 bytes", secret_bytes(1, 96), 0600,
       "authority I/O at " + p + ": audience secret is shorter than 97 bytes: end of file after 96 bytes"},
      {"undecodable", secret_bytes(2), 0600, "authority file corrupt: " + p + " (audience secret failed to decode)"},
      {"group readable", secret_bytes(), 0640,
       "owner audience key " + p + " has permissive mode 0o640 (group/other readable); tighten to 0600 — refusing "
                                   "to treat a possibly-disclosed audience key as installed"},
      {"other executable", secret_bytes(), 0601,
       "owner audience key " + p + " has permissive mode 0o601 (group/other readable); tighten to 0600 — refusing "
                                   "to treat a possibly-disclosed audience key as installed"},
      {"read-only", secret_bytes(), 0400, "loaded"},
  };
  // The same file is reopened for writing in each row, so the row with mode 0400 comes last: a
  // user other than root could not open it for writing again.
  for (const auto& c : cases) {
    write_file(file, c.bytes, c.mode);
    EXPECT_EQ(load_message(file), c.text) << c.name;
  }
  fs::remove(file);
  EXPECT_EQ(load_message(file), "authority I/O at " + p + ": open audience secret: No such file or directory (os error 2)");
  write_file(base / "real.secret", secret_bytes());
  // The secret behind the link is valid and private to its owner, so the link itself is the reason
  // for the refusal.
  fs::create_symlink(base / "real.secret", file);
  EXPECT_EQ(load_message(file),
            "authority I/O at " + p + ": open audience secret: refusing symlink: authority files must be regular files");
}

// The authority directory itself replaced by something else: refused naming it, in a child
// process under a time and memory limit.
TEST_F(AuthorityDir, AnythingButADirectoryInItsPlaceIsRefusedByName) {
  for (const auto& form : test::damage_forms()) {
    // Only these forms are put in the place of a directory; the others are passed over. The good
    // content handed to damage_file is empty, since a directory has none of its own.
    const bool in_place_of_dir = form.damage == test::Damage::kGarbage || form.damage == test::Damage::kEmpty ||
                                 form.damage == test::Damage::kLinkToPasswd || form.damage == test::Damage::kLinkToZero ||
                                 form.damage == test::Damage::kFifo || form.damage == test::Damage::kSparse64GiB;
    if (!in_place_of_dir || !test::damage_file(dir, "", form.damage)) continue;
    // The child process bounds time and memory here too, so a path that blocks or never ends when
    // read cannot hold up the test run.
    const auto got = test::read_in_child([&] { return open_message(dir); }, std::chrono::seconds(10), 256 << 20);
    EXPECT_TRUE(got.returned) << form.name << ": ended by signal " << got.signal;
    EXPECT_NE(got.text, "opened") << form.name;
    EXPECT_NE(got.text.find(dir.string()), std::string::npos) << form.name << ": " << got.text;
  }
}

// A secret the host names, in each damaged form: refused naming it, in bounded time and memory,
// and never read through a link.
TEST_F(GrantSecret, DamagedSecretsAreRefusedByNameWithinBoundedTimeAndMemory) {
  const std::string good = secret_bytes();
  for (const auto& form : test::damage_forms()) {
    if (!test::damage_file(file, good, form.damage)) continue;
    const auto got = test::read_in_child([&] { return load_message(file); }, std::chrono::seconds(10), 256 << 20);
    EXPECT_TRUE(got.returned) << form.name << ": ended by signal " << got.signal;
    EXPECT_NE(got.text, "loaded") << form.name;
    EXPECT_NE(got.text.find(file.string()), std::string::npos) << form.name << ": " << got.text;
    // Puts back a whole secret with mode 0600, so the next form starts from a file that loads.
    fs::remove_all(file);
    write_file(file, good);
  }
}

// The holding directory and the file's owner were not checked: a secret in a directory that
// any account can write to (where the file could be swapped) was accepted.
TEST_F(GrantSecret, HoldingDirectoryMustBeATrustedBoundary) {
  ::chmod(dir.c_str(), 0777);
  EXPECT_EQ(load_message(file), untrusted(dir, "group/other-writable (mode 0777)"));
  ::chmod(dir.c_str(), 01777);  // the sticky bit excuses nothing here
  // An ancestor with mode 01777 is accepted, but the directory that holds the secret is not. The
  // message prints the permission bits alone, so it reads 0777 in both cases.
  EXPECT_EQ(load_message(file), untrusted(dir, "group/other-writable (mode 0777)"));
  ::chmod(dir.c_str(), 0700);

  // Reached through a symbolic link to the directory.
  fs::create_directory_symlink(dir, base / "link");
  // The directory is back at 0700 and would pass by its own name, so it is the link that gets
  // refused.
  EXPECT_EQ(load_message(base / "link" / "grant.secret"),
            untrusted(base / "link", "path exists but is not a directory"));

  // Ancestors of the holding directory still count.
  ::chmod(base.c_str(), 0777);
  // The holding directory itself is private here and the refusal comes from its parent. The
  // message still opens with the holding directory and names the ancestor in the reason.
  EXPECT_EQ(load_message(file), untrusted(dir, "ancestor " + base.string() +
                                                   " group/other-writable without the sticky bit (mode 0777) — "
                                                   "another account could replace the authority directory entry "
                                                   "through it"));
  ::chmod(base.c_str(), 0700);
}

TEST_F(GrantSecret, HoldingDirectoryAndFileMustBeOurs) {
  if (!is_root()) GTEST_SKIP() << "giving files to another user needs root";
  ASSERT_EQ(::chown(file.c_str(), kOtherUid, kOtherUid), 0);
  EXPECT_EQ(load_message(file), "owner audience key " + file.string() +
                                    " has a permissive ACL (owned by uid 4242, not the current effective user 0); "
                                    "refusing to treat a possibly-disclosed audience key as installed");
  // The file goes back to root before the directory is given away, so that each refusal has a
  // single foreign owner to report.
  ASSERT_EQ(::chown(file.c_str(), 0, 0), 0);
  ASSERT_EQ(::chown(dir.c_str(), kOtherUid, kOtherUid), 0);
  EXPECT_EQ(load_message(file), untrusted(dir, "owned by uid 4242, not the current effective user 0"));
}

TEST_F(GrantSecret, RelativePathsAreCheckedFromTheWorkingDirectory) {
  const auto old = fs::current_path();
  // The results are collected first and compared only after the mode and the working directory are
  // restored, so a failed check cannot leave either changed.
  fs::current_path(dir);
  const auto bare = load_message("grant.secret");
  const auto dotted = load_message("./grant.secret");
  fs::create_directory(dir / "sub");
  ::chmod((dir / "sub").c_str(), 0700);
  write_file(dir / "sub" / "g", secret_bytes());
  const auto nested = load_message("sub/g");
  ::chmod(dir.c_str(), 0777);
  // Nothing about the file has changed since the first load; only the mode of the directory around
  // it has.
  const auto open_cwd = load_message("grant.secret");
  ::chmod(dir.c_str(), 0700);
  fs::current_path(old);
  EXPECT_EQ(bare, "loaded");
  EXPECT_EQ(dotted, "loaded");
  EXPECT_EQ(nested, "loaded");
  // A bare name sits in the working directory, which must be trusted too.
  EXPECT_EQ(open_cwd, untrusted(dir, "group/other-writable (mode 0777)"));
}

}  // namespace
}  // namespace vyx::mesh::org
