// The node authority: which organisation owns this node, that organisation's membership
// certificate for it, the key of the owner audience, and the revocation store whose floors
// the node honours. It is loaded from the node authority directory, which the adoption
// command (`vyx node adopt`) writes and this library only reads:
//
//   owner-membership.json        NodeAuthorityConfig (JSON)
//   owner-audience.key           OwnerAudienceCredential (97 bytes, no group/other bits)
//   revocation-state.json        revocation floors, with its ".lock" sidecar
//
// The directory must be a trusted local boundary: owned by the effective user, not writable by
// group or others, with no ancestor another account could replace.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/bytes.h"
#include "core/json_record.h"
#include "crypto/secret.h"
#include "mesh/identity/entity_id.h"
#include "mesh/org/cert.h"
#include "mesh/org/grant.h"
#include "mesh/org/ids.h"
#include "mesh/org/revocation.h"

namespace vyx::mesh::org {

inline constexpr std::string_view kOwnerMembershipFileName = "owner-membership.json";
inline constexpr std::string_view kOwnerAudienceKeyFileName = "owner-audience.key";
inline constexpr std::uint32_t kNodeAuthorityConfigVersion = 1;

// Every failure of a node-authority operation. The enumerator order is the variant index.
enum class OrgAuthorityErrc : std::uint8_t {
  kMissing,                             // path
  kCorrupt,                             // path (the file), detail
  kUnsupportedVersion,                  // path (the file), number (the version)
  kOrgMismatch,                         // first (declared org), second (certificate's org)
  kNodeMismatch,                        // first (certificate's member), second (this node)
  kOwnerCertInvalid,                    // org_error
  kGenerationBelowFloor,                // number (generation), floor
  kAlreadyOwned,                        // first (installed org), second (candidate org)
  kFloorBundleOrgMismatch,              // first (signing org), second (candidate owner)
  kPermissiveMode,                      // path, number (mode & 0777)
  kPermissiveAcl,                       // path, detail (access-control description)
  kUntrustedDirectory,                  // path (the directory), detail (the reason)
  kOwnerCertEmissionRequiresAuthority,  // nothing
  kAdoptionRaced,                       // detail
  kIo,                                  // path, detail
  kRevocation,                          // revocation
  kSensingRootCollision,                // first (candidate org)
};

// Only text and numbers, so an error outlives the files it came from and may move between
// threads. Organisation ids are kept as 64 hex digits, entity ids in their short display form.
struct OrgAuthorityError {
  OrgAuthorityErrc code;
  std::string path;
  std::string detail;
  std::string first;
  std::string second;
  std::uint32_t number = 0;
  std::uint32_t floor = 0;
  OrgError org_error = OrgError::InvalidWireFormat;
  std::optional<OrgRevocationError> revocation;

  static OrgAuthorityError missing(const std::filesystem::path& path);
  static OrgAuthorityError corrupt(std::string file, std::string detail);
  static OrgAuthorityError unsupported_version(std::string file, std::uint32_t version);
  static OrgAuthorityError org_mismatch(const OrgId& declared, const OrgId& cert_org);
  static OrgAuthorityError node_mismatch(const EntityId& cert_member, const EntityId& node);
  static OrgAuthorityError owner_cert_invalid(OrgError e);
  static OrgAuthorityError generation_below_floor(std::uint32_t generation, std::uint32_t floor);
  static OrgAuthorityError already_owned(const OrgId& installed, const OrgId& candidate);
  static OrgAuthorityError floor_bundle_org_mismatch(const OrgId& signing, const OrgId& candidate);
  static OrgAuthorityError permissive_mode(const std::filesystem::path& path, std::uint32_t mode);
  static OrgAuthorityError permissive_acl(const std::filesystem::path& path, std::string description);
  static OrgAuthorityError untrusted_directory(const std::filesystem::path& dir, std::string reason);
  static OrgAuthorityError owner_cert_emission_requires_authority();
  static OrgAuthorityError adoption_raced(std::string detail);
  static OrgAuthorityError io(const std::filesystem::path& path, std::string detail);
  static OrgAuthorityError from_revocation(OrgRevocationError e);
  static OrgAuthorityError sensing_root_collision(const OrgId& candidate);

  bool operator==(const OrgAuthorityError&) const = default;
};
std::string message(const OrgAuthorityError& e);

// The contents of "owner-membership.json".
//
// JSON: an object with "version", "owner_org", "owner_cert" and the optional
// "verification_skew_secs" (no other key, none twice), or an array of the same values in
// that order with three or four elements. owner_org is 64 hex digits, owner_cert the 312 hex
// digits of the certificate.
struct NodeAuthorityConfig {
  std::uint32_t version = kNodeAuthorityConfigVersion;
  OrgId owner_org;
  OrgMembershipCert owner_cert;
  std::uint64_t verification_skew_secs = 0;

  static core::json::Result<NodeAuthorityConfig> from_json(std::string_view text);

  // The checks, in order: version, owner_org against the certificate's organisation, the
  // certificate's member against `node`, the certificate itself (window, key, signature), the
  // clock at `now_secs` with the configured skew, and the certificate's generation against
  // the floor of (organisation, member).
  std::expected<void, OrgAuthorityError> self_verify_at(const EntityId& node, const OrgRevocationState& floors,
                                                        std::uint64_t now_secs) const;
  // self_verify_at with the wall clock.
  std::expected<void, OrgAuthorityError> self_verify(const EntityId& node, const OrgRevocationState& floors) const;
  // The last checks of self_verify_at, those that the clock and the floors move: the skew,
  // the clock at `now_secs` and the generation against the floor.
  std::expected<void, OrgAuthorityError> current_at(const OrgRevocationState& floors, std::uint64_t now_secs) const;
};

// The contents of "owner-audience.key": version byte 2, 32 bytes carried unread, the owner
// audience id and the owner audience key. Secret: wiped when released, never shown.
class OwnerAudienceCredential {
 public:
  static constexpr std::size_t kConfigSize = 97;
  static constexpr std::uint8_t kConfigVersion = 2;

  // Corrupt ("expected exactly 97 bytes, found N") or UnsupportedVersion, both naming the
  // file "owner-audience.key".
  static std::expected<OwnerAudienceCredential, OrgAuthorityError> decode_config(ByteView bytes);

  const crypto::SecretBytes<32>& carried() const noexcept { return carried_; }
  const Bytes32& audience_id() const noexcept { return audience_id_; }
  const crypto::SecretKey& audience_key() const noexcept { return audience_key_; }

 private:
  OwnerAudienceCredential(crypto::SecretBytes<32> carried, const Bytes32& audience_id,
                          crypto::SecretKey key) noexcept
      : carried_(std::move(carried)), audience_id_(audience_id), audience_key_(std::move(key)) {}
  crypto::SecretBytes<32> carried_;
  Bytes32 audience_id_{};
  crypto::SecretKey audience_key_;
};

// A checked node authority. Built complete by open() or not at all, and never changed; the
// node shares it by reference counting and replaces it whole.
class NodeAuthority {
 public:
  // Normalises `dir`, checks its ancestors, creates it owner-only when missing and sets its
  // mode to 0700, then reads and checks the membership file, the key file and the revocation
  // store, and self-verifies the certificate for `node`. Blocking.
  static std::expected<NodeAuthority, OrgAuthorityError> open(const std::filesystem::path& dir,
                                                              const EntityId& node);

  const NodeAuthorityConfig& config() const noexcept { return config_; }
  const OwnerAudienceCredential& owner_audience() const noexcept { return owner_audience_; }
  const std::shared_ptr<OrgRevocationStore>& revocation_store() const noexcept { return revocation_store_; }

  // config().self_verify_at, as every call that relies on the authority repeats it: for the
  // node it was opened for only the clock and the floors are checked again, the rest having
  // passed in open() on this very configuration.
  std::expected<void, OrgAuthorityError> self_verify_at(const EntityId& node, const OrgRevocationState& floors,
                                                        std::uint64_t now_secs) const;

 private:
  NodeAuthority(NodeAuthorityConfig config, OwnerAudienceCredential owner_audience,
                std::shared_ptr<OrgRevocationStore> store, const EntityId& opened_for) noexcept
      : config_(std::move(config)),
        owner_audience_(std::move(owner_audience)),
        revocation_store_(std::move(store)),
        opened_for_(opened_for) {}
  NodeAuthorityConfig config_;
  OwnerAudienceCredential owner_audience_;
  std::shared_ptr<OrgRevocationStore> revocation_store_;
  EntityId opened_for_;
};

// Reads a grant audience secret (97 bytes) from a path the host names. The directory holding
// it must be owned by the effective user and not writable by group or others, with trusted
// ancestors; the file must be a regular file reached without a final symbolic link, owned by
// the effective user, with no group or other permission bits. Blocking.
std::expected<OrgAudienceSecret, OrgAuthorityError> load_grant_audience_secret(const std::filesystem::path& path);

}  // namespace vyx::mesh::org
