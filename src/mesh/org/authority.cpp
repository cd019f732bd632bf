/*
 * Loads a node's authority from its directory and checks that the node really belongs to the
 * organisation it claims. NodeAuthority::open goes from the outside in: the directory and its
 * ancestors, the membership file, the audience key, the revocation store, and last the certificate
 * against that store's floors. A NodeAuthority is built when the whole chain has passed, so a
 * partly checked one is not handed out. Certificate checks are split in two, so that the part
 * depending on clock and floors can be repeated cheaply. Secret files are checked through the open
 * descriptor and read into buffers that are wiped afterwards.
 */
#include "mesh/org/authority.h"

#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <vector>

#include <fmt/format.h>

#include "mesh/identity/entity_id_json.h"
#include "mesh/org/file_checks.h"

namespace vyx::mesh::org {

namespace fs = std::filesystem;
namespace json = core::json;

// ---- errors ----

OrgAuthorityError OrgAuthorityError::missing(const fs::path& path) {
  // The factories fill just the fields that message() prints for their code; the others keep their
  // defaults. A new code needs its factory and its case in message() to agree on the fields.
  return {.code = OrgAuthorityErrc::kMissing, .path = path_text(path)};
}
OrgAuthorityError OrgAuthorityError::corrupt(std::string file, std::string detail) {
  // file is shown as given: decode_config passes the bare file name, while NodeAuthority::open
  // passes the full path.
  return {.code = OrgAuthorityErrc::kCorrupt, .path = std::move(file), .detail = std::move(detail)};
}
OrgAuthorityError OrgAuthorityError::unsupported_version(std::string file, std::uint32_t version) {
  return {.code = OrgAuthorityErrc::kUnsupportedVersion, .path = std::move(file), .number = version};
}
OrgAuthorityError OrgAuthorityError::org_mismatch(const OrgId& declared, const OrgId& cert_org) {
  return {.code = OrgAuthorityErrc::kOrgMismatch, .first = declared.to_hex(), .second = cert_org.to_hex()};
}
OrgAuthorityError OrgAuthorityError::node_mismatch(const EntityId& cert_member, const EntityId& node) {
  // Node ids are shortened for display, whereas organisation ids are given in full hex, so this
  // text cannot be used to recover the ids.
  return {.code = OrgAuthorityErrc::kNodeMismatch, .first = cert_member.hex_short(), .second = node.hex_short()};
}
OrgAuthorityError OrgAuthorityError::owner_cert_invalid(OrgError e) {
  return {.code = OrgAuthorityErrc::kOwnerCertInvalid, .org_error = e};
}
OrgAuthorityError OrgAuthorityError::generation_below_floor(std::uint32_t generation, std::uint32_t floor) {
  return {.code = OrgAuthorityErrc::kGenerationBelowFloor, .number = generation, .floor = floor};
}
OrgAuthorityError OrgAuthorityError::already_owned(const OrgId& installed, const OrgId& candidate) {
  return {.code = OrgAuthorityErrc::kAlreadyOwned, .first = installed.to_hex(), .second = candidate.to_hex()};
}
OrgAuthorityError OrgAuthorityError::floor_bundle_org_mismatch(const OrgId& signing, const OrgId& candidate) {
  return {.code = OrgAuthorityErrc::kFloorBundleOrgMismatch, .first = signing.to_hex(), .second = candidate.to_hex()};
}
OrgAuthorityError OrgAuthorityError::permissive_mode(const fs::path& path, std::uint32_t mode) {
  // The mode is kept as a number and printed in octal by message(): a file with mode 0640 reads as
  // 0o640.
  return {.code = OrgAuthorityErrc::kPermissiveMode, .path = path_text(path), .number = mode};
}
OrgAuthorityError OrgAuthorityError::permissive_acl(const fs::path& path, std::string description) {
  return {.code = OrgAuthorityErrc::kPermissiveAcl, .path = path_text(path), .detail = std::move(description)};
}
OrgAuthorityError OrgAuthorityError::untrusted_directory(const fs::path& dir, std::string reason) {
  return {.code = OrgAuthorityErrc::kUntrustedDirectory, .path = path_text(dir), .detail = std::move(reason)};
}
OrgAuthorityError OrgAuthorityError::owner_cert_emission_requires_authority() {
  return {.code = OrgAuthorityErrc::kOwnerCertEmissionRequiresAuthority};
}
OrgAuthorityError OrgAuthorityError::adoption_raced(std::string detail) {
  return {.code = OrgAuthorityErrc::kAdoptionRaced, .detail = std::move(detail)};
}
OrgAuthorityError OrgAuthorityError::io(const fs::path& path, std::string detail) {
  return {.code = OrgAuthorityErrc::kIo, .path = path_text(path), .detail = std::move(detail)};
}
OrgAuthorityError OrgAuthorityError::from_revocation(OrgRevocationError e) {
  return {.code = OrgAuthorityErrc::kRevocation, .revocation = std::move(e)};
}
OrgAuthorityError OrgAuthorityError::sensing_root_collision(const OrgId& candidate) {
  return {.code = OrgAuthorityErrc::kSensingRootCollision, .first = candidate.to_hex()};
}

std::string message(const OrgAuthorityError& e) {
  switch (e.code) {
    case OrgAuthorityErrc::kMissing:
      return fmt::format("authority file missing: {}; run `vyx node adopt` to provision", e.path);
    case OrgAuthorityErrc::kCorrupt:
      return fmt::format("authority file corrupt: {} ({})", e.path, e.detail);
    case OrgAuthorityErrc::kUnsupportedVersion:
      return fmt::format("authority file {} has unsupported version {}", e.path, e.number);
    case OrgAuthorityErrc::kOrgMismatch:
      return fmt::format("owner-membership.json declares org {} but its certificate was issued by {}", e.first,
                         e.second);
    case OrgAuthorityErrc::kNodeMismatch:
      return fmt::format("owner certificate names {}, but this node is {}", e.first, e.second);
    case OrgAuthorityErrc::kOwnerCertInvalid:
      return fmt::format("owner certificate invalid: {}", message(e.org_error));
    case OrgAuthorityErrc::kGenerationBelowFloor:
      return fmt::format("owner certificate generation {} is below the persisted revocation floor {}", e.number,
                         e.floor);
    case OrgAuthorityErrc::kAlreadyOwned:
      return fmt::format(
          "node already owned by org {}; refusing adoption by {} (one node one owner). To transfer, remove the "
          "WHOLE authority directory and re-adopt — deleting only the membership file leaves the previous org's "
          "audience key in place, and the new org's private capabilities would be sealed under a key that org does "
          "not control",
          e.first, e.second);
    case OrgAuthorityErrc::kFloorBundleOrgMismatch:
      return fmt::format(
          "floor bundle signed by org {} but the candidate owner is {}; the adoption ceremony tracks only the owner "
          "root",
          e.first, e.second);
    case OrgAuthorityErrc::kPermissiveMode:
      return fmt::format(
          "owner audience key {} has permissive mode 0o{:o} (group/other readable); tighten to 0600 — refusing to "
          "treat a possibly-disclosed audience key as installed",
          e.path, e.number);
    case OrgAuthorityErrc::kPermissiveAcl:
      return fmt::format(
          "owner audience key {} has a permissive ACL ({}); refusing to treat a possibly-disclosed audience key as "
          "installed",
          e.path, e.detail);
    case OrgAuthorityErrc::kUntrustedDirectory:
      return fmt::format(
          "authority directory {} is not a trusted local boundary: {}; it must be a directory owned by the current "
          "user and not group/other-writable (owner-only 0700) — refusing to provision or open authority state "
          "inside it",
          e.path, e.detail);
    case OrgAuthorityErrc::kOwnerCertEmissionRequiresAuthority:
      return "owner-cert emission requires an installed node authority; run `vyx node adopt` and configure the "
             "authority directory first";
    case OrgAuthorityErrc::kAdoptionRaced:
      return fmt::format("adoption ceremony raced a concurrent writer ({}); the candidate authority is NOT installed",
                         e.detail);
    case OrgAuthorityErrc::kIo:
      return fmt::format("authority I/O at {}: {}", e.path, e.detail);
    case OrgAuthorityErrc::kRevocation:
      // The nested error is optional, so an error built by hand with this code but no revocation
      // still gets a text.
      return e.revocation ? message(*e.revocation) : std::string("revocation store error");
    case OrgAuthorityErrc::kSensingRootCollision:
      return fmt::format(
          "explicit sensing fleet root collides with the canonical sensing commitment for org {}; installing this "
          "authority would let legacy sensing registrations coalesce with organization rows on a shared interest "
          "key — refusing (clear or reconfigure sensing_owner_root before adopting this org)",
          e.first);
  }
  // Reached when code holds a value outside the enum; the switch has no default.
  return "node authority error";
}

// ---- the membership configuration ----

namespace {

// A value of the wrong JSON type and a string that is not a valid id give different errors, both
// tied to the value v.
json::Result<OrgId> read_owner_org(json::Value v) {
  if (!v.is_string()) return std::unexpected(json::invalid_type(v, "a string"));
  auto id = OrgId::from_hex(v.as_string());
  if (!id) return std::unexpected(json::custom_error(id.error(), v));
  return *id;
}

// The version is read but not judged here, so that callers can report an unsupported version as
// such and not as a parse error. An absent verification_skew_secs keeps the default of
// NodeAuthorityConfig. Unknown fields are refused, so a misspelt optional field is an error and
// does not silently fall back to that default.
json::Result<NodeAuthorityConfig> read_config(json::Value v) {
  NodeAuthorityConfig config;
  auto done = json::RecordReader::for_struct(v, "NodeAuthorityConfig")
                  .required("version", config.version)
                  .required("owner_org", config.owner_org, read_owner_org)
                  .required("owner_cert", config.owner_cert)
                  .defaulted("verification_skew_secs", config.verification_skew_secs)
                  .deny_unknown_fields()
                  .finish();
  if (!done) return std::unexpected(done.error());
  return config;
}

}  // namespace

json::Result<NodeAuthorityConfig> NodeAuthorityConfig::from_json(std::string_view text) {
  return json::read_document(text, read_config);
}

// The full check: first what is fixed for a given file and node (version, bindings, validity
// window, signature), then current_at for what changes with time. The comparisons run before the
// signature check, which is the costly step.
std::expected<void, OrgAuthorityError> NodeAuthorityConfig::self_verify_at(const EntityId& node,
                                                                           const OrgRevocationState& floors,
                                                                           std::uint64_t now_secs) const {
  if (version != kNodeAuthorityConfigVersion) {
    return std::unexpected(OrgAuthorityError::unsupported_version(std::string(kOwnerMembershipFileName), version));
  }
  // Binding checks first: a certificate for another organisation or node is refused as such,
  // whatever else is wrong with it.
  if (owner_org != owner_cert.org) return std::unexpected(OrgAuthorityError::org_mismatch(owner_org, owner_cert.org));
  if (owner_cert.member != node) return std::unexpected(OrgAuthorityError::node_mismatch(owner_cert.member, node));
  const auto invalid = [](OrgError e) { return std::unexpected(OrgAuthorityError::owner_cert_invalid(e)); };
  // Judges the certificate's two dates against each other and the longest permitted lifetime,
  // without the clock. current_at compares them with the present time.
  if (auto w = check_window(owner_cert.not_before, owner_cert.not_after, kMaxOrgCertTtlSecs); !w) {
    return invalid(w.error());
  }
  // Verified under the organisation named in the certificate, which the binding check above has
  // already tied to the declared owner_org.
  if (auto s = verify_org_signature(owner_cert.org, owner_cert.signing_input(), owner_cert.signature); !s) {
    return invalid(s.error());
  }
  return current_at(floors, now_secs);
}

// The part of the check that can turn from pass to failure while the node runs: the certificate
// may expire or its floor may rise. It does not look at bindings or the signature, so by itself it
// proves nothing about a config that has not passed self_verify_at.
std::expected<void, OrgAuthorityError> NodeAuthorityConfig::current_at(const OrgRevocationState& floors,
                                                                       std::uint64_t now_secs) const {
  const auto invalid = [](OrgError e) { return std::unexpected(OrgAuthorityError::owner_cert_invalid(e)); };
  // Bounded before it is used, because a huge tolerance would let a certificate that expired long
  // ago pass check_clock.
  if (verification_skew_secs > kMaxTokenClockSkewSecs) return invalid(OrgError::SkewTooLarge);
  if (auto c = check_clock(owner_cert.not_before, owner_cert.not_after, now_secs, verification_skew_secs); !c) {
    return invalid(c.error());
  }
  const std::uint32_t floor = floors.floor_for(owner_cert.org, owner_cert.member);
  // A generation equal to the floor is still good: with a floor of 4, generation 3 is refused and
  // 4 passes.
  if (owner_cert.generation < floor) {
    return std::unexpected(OrgAuthorityError::generation_below_floor(owner_cert.generation, floor));
  }
  return {};
}

std::expected<void, OrgAuthorityError> NodeAuthorityConfig::self_verify(const EntityId& node,
                                                                        const OrgRevocationState& floors) const {
  // Takes the time at the moment of the call; self_verify_at is the form for a caller that has its
  // own timestamp.
  return self_verify_at(node, floors, current_timestamp());
}

// ---- the owner audience credential ----

namespace {

// Shared by the size test before reading and the one in decode_config, so that a file too long and
// a file too short are reported in the same words.
OrgAuthorityError wrong_owner_audience_size(std::uint64_t found) {
  return OrgAuthorityError::corrupt(std::string(kOwnerAudienceKeyFileName),
                                    fmt::format("expected exactly {} bytes, found {}",
                                                OwnerAudienceCredential::kConfigSize, found));
}

}  // namespace

// Layout: byte 0 is the version, bytes 1 to 32 the secret, 33 to 64 the audience id and 65 to 96
// the secret key, 97 bytes in total.
std::expected<OwnerAudienceCredential, OrgAuthorityError> OwnerAudienceCredential::decode_config(ByteView bytes) {
  const std::string file(kOwnerAudienceKeyFileName);
  // Must come first: it makes bytes[0] valid for empty input and keeps the fixed offsets below
  // inside the view.
  if (bytes.size() != kConfigSize) return std::unexpected(wrong_owner_audience_size(bytes.size()));
  if (bytes[0] != kConfigVersion) return std::unexpected(OrgAuthorityError::unsupported_version(file, bytes[0]));
  Bytes32 audience_id;
  std::copy_n(bytes.data() + 33, 32, audience_id.begin());
  // The two secrets are passed on as views into the input, without a plain local copy that would
  // need wiping. The input itself remains the caller's to wipe, which read_owner_audience does
  // through WipedBuffer.
  return OwnerAudienceCredential(crypto::SecretBytes<32>(bytes.subspan(1).first<32>()), audience_id,
                                 crypto::SecretKey(bytes.subspan(65).first<32>()));
}

// ---- reading the directory ----

namespace {

// A buffer that key material is read into, exactly as large as asked, wiped when it goes.
class WipedBuffer {
 public:
  // Sized once and not grown later: a reallocating vector would free its old storage with key
  // bytes still in it.
  explicit WipedBuffer(std::size_t size) : bytes_(size) {}
  // A copy would be a second place holding the key. Declaring these also leaves the class without
  // move operations, so a buffer stays where it was made.
  WipedBuffer(const WipedBuffer&) = delete;
  WipedBuffer& operator=(const WipedBuffer&) = delete;
  // Runs on early error returns as well, so callers need no cleanup of their own.
  ~WipedBuffer() { crypto::secure_wipe(bytes_); }
  std::uint8_t* data() noexcept { return bytes_.data(); }
  std::size_t size() const noexcept { return bytes_.size(); }
  // n must not exceed size(); the callers pass a read count or the full size.
  ByteView first(std::size_t n) const noexcept { return ByteView(bytes_).first(n); }

 private:
  std::vector<std::uint8_t> bytes_;
};

// Reads up to n bytes, continuing after interrupted and short reads; the count read, or -1
// with errno set.
ssize_t read_up_to(int fd, std::uint8_t* out, std::size_t n) {
  std::size_t got = 0;
  while (got < n) {
    const ssize_t r = ::read(fd, out + got, n - got);
    if (r < 0) {
      // A signal arrived before any data was transferred, so the same read is simply tried again.
      if (errno == EINTR) continue;
      // Bytes already read are not reported; the caller gets just the failure and must read errno
      // before another call changes it.
      return -1;
    }
    // End of file. The count is then smaller than n, which is not an error here; the callers
    // decide whether a short file is acceptable.
    if (r == 0) break;
    got += static_cast<std::size_t>(r);
  }
  return static_cast<ssize_t>(got);
}

std::expected<OwnerAudienceCredential, OrgAuthorityError> read_owner_audience(const fs::path& key_path) {
  auto opened = open_regular_nofollow(key_path);
  if (!opened) {
    // An absent key is kept apart from other failures because its message tells the operator to
    // provision the node.
    if (opened.error().not_found()) return std::unexpected(OrgAuthorityError::missing(key_path));
    return std::unexpected(OrgAuthorityError::io(key_path, opened.error().text));
  }
  const int fd = opened->fd.get();
  struct stat st{};
  // Asks about the open descriptor, not the path, so the mode, owner and size belong to the very
  // file that is read below, even if the path is pointed elsewhere meanwhile.
  if (::fstat(fd, &st) != 0) return std::unexpected(OrgAuthorityError::io(key_path, os_error_text(errno)));
  // Any permission for group or others refuses the file: 0600 & 077 is 0 and passes, while 0640 &
  // 077 is 040 and does not.
  if ((st.st_mode & 077) != 0) {
    return std::unexpected(OrgAuthorityError::permissive_mode(key_path, st.st_mode & 0777));
  }
  // Key material comes only from a file no other account owns, as for grant audience secrets.
  if (st.st_uid != ::geteuid()) {
    // Ownership by another account shares the error code of a permissive ACL; the detail text
    // tells the two apart.
    return std::unexpected(OrgAuthorityError::permissive_acl(
        key_path, fmt::format("owned by uid {}, not the current effective user {}", st.st_uid, ::geteuid())));
  }
  // A file longer than the key is refused from its size, never read in whole.
  const auto size = static_cast<std::uint64_t>(st.st_size);
  // Only the upper bound is tested here. A shorter file, an empty one included, is read and then
  // refused by decode_config with the number of bytes found.
  if (size > OwnerAudienceCredential::kConfigSize) return std::unexpected(wrong_owner_audience_size(size));
  WipedBuffer buffer(static_cast<std::size_t>(size));
  const ssize_t got = read_up_to(fd, buffer.data(), buffer.size());
  if (got < 0) return std::unexpected(OrgAuthorityError::io(key_path, os_error_text(errno)));
  // Passes on the bytes really read, not the size from fstat, so a file that shrank in between
  // fails the size check and is not decoded with zero padding.
  return OwnerAudienceCredential::decode_config(buffer.first(static_cast<std::size_t>(got)));
}

}  // namespace

// Steps run from the container to its contents, since checks on a file mean little while another
// account could replace it through the directory. The first failure is returned as it is, and
// later files are not touched.
std::expected<NodeAuthority, OrgAuthorityError> NodeAuthority::open(const fs::path& dir_in, const EntityId& node) {
  auto dir = normalize_authority_dir(dir_in);
  if (!dir) return std::unexpected(dir.error());
  // Works on the normalized path, as do the steps below, so the directory that was checked is the
  // one the files are opened from.
  if (auto ancestors = validate_unix_ancestor_chain(*dir); !ancestors) return std::unexpected(ancestors.error());
  if (auto secured = ensure_secure_authority_dir(*dir); !secured) return std::unexpected(secured.error());

  const fs::path membership_path = *dir / kOwnerMembershipFileName;
  // The organisation binding is trust state: owned by this user, writable by no one else.
  auto membership = read_trusted_nofollow(membership_path);
  if (!membership) {
    // A missing membership file is how a node that was not adopted shows itself, so it gets its
    // own error and not a general I/O one.
    if (membership.error().not_found()) return std::unexpected(OrgAuthorityError::missing(membership_path));
    return std::unexpected(OrgAuthorityError::io(membership_path, membership.error().text));
  }
  auto config = NodeAuthorityConfig::from_json(as_text(*membership));
  if (!config) return std::unexpected(OrgAuthorityError::corrupt(path_text(membership_path), config.error().to_string()));
  // self_verify tests the version too, but testing it here stops before the key is read and names
  // the full path in the error.
  if (config->version != kNodeAuthorityConfigVersion) {
    return std::unexpected(OrgAuthorityError::unsupported_version(path_text(membership_path), config->version));
  }

  auto owner_audience = read_owner_audience(*dir / kOwnerAudienceKeyFileName);
  if (!owner_audience) return std::unexpected(owner_audience.error());

  auto store = OrgRevocationStore::open_existing(*dir / kRevocationStateFileName);
  // A store that does not open refuses the whole authority. Going on with no floors would accept a
  // certificate that has been revoked.
  if (!store) return std::unexpected(OrgAuthorityError::from_revocation(store.error()));
  auto shared_store = std::make_shared<OrgRevocationStore>(std::move(*store));

  // The snapshot's handle is a temporary that lives until self_verify has returned, so the
  // reference passed in stays valid throughout the check.
  if (auto verified = config->self_verify(node, *shared_store->snapshot()); !verified) {
    return std::unexpected(verified.error());
  }
  return NodeAuthority(std::move(*config), std::move(*owner_audience), std::move(shared_store), node);
}

// For the node given to open() the signature is not verified again, which makes repeated checks
// cheap. This relies on config_ keeping the content that open() verified.
std::expected<void, OrgAuthorityError> NodeAuthority::self_verify_at(const EntityId& node,
                                                                     const OrgRevocationState& floors,
                                                                     std::uint64_t now_secs) const {
  // open() passed every check that clock and floors cannot change, for this node.
  if (node == opened_for_) return config_.current_at(floors, now_secs);
  // Another node takes the full path and gets a node mismatch, because the certificate names the
  // node that open() was called for.
  return config_.self_verify_at(node, floors, now_secs);
}

// ---- grant audience secrets ----

namespace {

// The directory a secret file sits in, made absolute: the path without its last component,
// or the working directory for a bare name or a path without a parent.
std::expected<fs::path, OrgAuthorityError> secret_parent(const fs::path& path) {
  const fs::path parent = lexical_parent(path);
  // "/keys/a" gives "/keys" without asking for the working directory, "sub/a" gives the working
  // directory plus "sub", and a bare "a" gives the working directory itself.
  if (parent.is_absolute()) return parent;
  auto cwd = current_dir();
  if (!cwd) {
    return std::unexpected(OrgAuthorityError::io(path, "resolve audience secret parent: " + os_error_text(cwd.error())));
  }
  return parent.empty() ? *cwd : *cwd / parent;
}

}  // namespace

// Follows the pattern of read_owner_audience for a file at a path chosen by the caller, which is
// why the directory around it has to be checked here first. Mode and owner are tested before a
// single byte is read.
std::expected<OrgAudienceSecret, OrgAuthorityError> load_grant_audience_secret(const fs::path& path) {
  auto dir = secret_parent(path);
  if (!dir) return std::unexpected(dir.error());
  if (auto ancestors = validate_unix_ancestor_chain(*dir); !ancestors) return std::unexpected(ancestors.error());
  // The directory holding the secret gets the authority directory's own checks: another
  // account that could write to it could swap the file.
  if (auto trusted = check_trusted_directory(*dir); !trusted) return std::unexpected(trusted.error());

  auto opened = open_regular_nofollow(path);
  // An absent file is an ordinary I/O error here; the separate missing error speaks of an
  // authority file and of provisioning the node.
  if (!opened) return std::unexpected(OrgAuthorityError::io(path, "open audience secret: " + opened.error().text));
  const int fd = opened->fd.get();
  struct stat st{};
  if (::fstat(fd, &st) != 0) {
    return std::unexpected(OrgAuthorityError::io(path, "stat audience secret: " + os_error_text(errno)));
  }
  if ((st.st_mode & 077) != 0) return std::unexpected(OrgAuthorityError::permissive_mode(path, st.st_mode & 0777));
  if (st.st_uid != ::geteuid()) {
    return std::unexpected(OrgAuthorityError::permissive_acl(
        path, fmt::format("owned by uid {}, not the current effective user {}", st.st_uid, ::geteuid())));
  }

  constexpr std::size_t kSize = OrgAudienceSecret::kConfigSize;
  WipedBuffer buffer(kSize);
  const ssize_t got = read_up_to(fd, buffer.data(), kSize);
  // The sign is tested first, because -1 cast to size_t would be a huge number and pass as a full
  // read.
  if (got < 0 || static_cast<std::size_t>(got) < kSize) {
    // errno is turned into text at once, before other calls can overwrite it. For a short file
    // errno means nothing, so the byte count is reported: 10 bytes read give "end of file after 10
    // bytes".
    const std::string cause = got < 0 ? os_error_text(errno) : fmt::format("end of file after {} bytes", got);
    return std::unexpected(
        OrgAuthorityError::io(path, fmt::format("audience secret is shorter than {} bytes: {}", kSize, cause)));
  }
  // One more byte tells a longer file apart without reading the rest of it.
  WipedBuffer extra(1);
  // Continues at the descriptor's current offset, right behind the bytes just read. A result of 0
  // means the file ends exactly there.
  const ssize_t probe = read_up_to(fd, extra.data(), 1);
  if (probe < 0) {
    return std::unexpected(
        OrgAuthorityError::io(path, "audience secret trailing-byte probe: " + os_error_text(errno)));
  }
  if (probe > 0) {
    return std::unexpected(
        OrgAuthorityError::corrupt(path_text(path), fmt::format("audience secret has trailing bytes after {}", kSize)));
  }
  auto secret = OrgAudienceSecret::decode_config(buffer.first(kSize));
  // The decoder's own reason is not passed on; the error names the file and says just that
  // decoding failed.
  if (!secret) return std::unexpected(OrgAuthorityError::corrupt(path_text(path), "audience secret failed to decode"));
  // Moves the secret out of the local result into the returned one, so that no copy is asked for.
  return std::move(*secret);
}

}  // namespace vyx::mesh::org
