// An organisation member's credential set: its membership certificate, the dispatcher grant
// that empowers it to dispatch org calls, the capability grants it holds and their audience
// secrets. Building one decodes and verifies everything that needs no mesh and no clock, so a
// set that exists is internally consistent; currency is checked when it is used.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/bytes.h"
#include "mesh/org/cert.h"
#include "mesh/org/grant.h"

namespace vyx::sdk::org {

// Why a credential set cannot act. Each kind has a fixed code word and its display text is
// built when the error is made; payload-bearing kinds name the ids and texts concerned.
struct OrgCredentialError {
  enum class Kind : std::uint8_t {
    NoDurableIdentity,         // persistent_identity_required
    NoNodeAuthority,           // node_authority_required
    AuthorityOrgMismatch,      // node_authority_org_mismatch
    MemberIdentityMismatch,    // member_binding_mismatch
    InvalidSignature,          // signature_invalid
    DispatcherMemberMismatch,  // dispatcher_binding_mismatch
    DispatcherOrgMismatch,     // acting_org_mismatch
    GrantNotForActingOrg,      // grant_not_for_acting_org
    DuplicateGrantId,          // duplicate_grant
    UnmatchedAudienceSecret,   // audience_secret_mismatch
    GrantNotInstallable,       // audience_install_refused
    AudienceSecretRefused,     // audience_secret_file
    NotCurrentlyValid,         // not_currently_valid
    DispatcherDoesNotCover,    // dispatcher_scope_excludes_capability
    NoGrantForProvider,        // missing_capability_grant
    OverlappingGrants,         // ambiguous_capability_grant
  };
  Kind kind;
  std::string text;  // the display text

  std::string_view code() const noexcept;
  const std::string& message() const noexcept { return text; }

  // "<subject> signature is invalid: <reason>".
  static OrgCredentialError invalid_signature(std::string_view subject, mesh::org::OrgError reason);
};

// Short forms in messages: "OrgId(<16 hex digits>)", "EntityId(<16 hex digits>...)".
std::string org_short(const mesh::org::OrgId& org);
std::string entity_short(const mesh::identity::EntityId& entity);

struct OrgCredentials {
  mesh::org::OrgMembershipCert membership;
  mesh::org::OrgDispatcherGrant dispatcher;
  std::vector<mesh::org::OrgCapabilityGrant> grants;     // in the order given
  std::vector<mesh::org::OrgAudienceSecret> secrets;      // in path order; wiped when dropped

  // The organisation the set acts for: the membership's.
  const mesh::org::OrgId& acting_org() const noexcept { return membership.org; }

  // Checks, in this order, the first failure ending it: the membership's wire size, the
  // dispatcher grant's wire form, each grant's decoding (named by position), each audience
  // secret file (named by the path as given, `path_texts`), the membership's own window and
  // signature, the dispatcher grant's, the dispatcher binding and organisation, each grant's
  // signature and the organisation it is issued to (named by id), distinct grant ids, and that every secret matches a
  // held grant. Files are only read; secrets loaded before a failure are wiped.
  static std::expected<OrgCredentials, OrgCredentialError> create(ByteView membership, ByteView dispatcher,
                                                                  std::span<const Bytes> grants,
                                                                  std::span<const std::string> path_texts);
};

}  // namespace vyx::sdk::org
