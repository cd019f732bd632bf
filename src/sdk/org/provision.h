// Preparing a running node for organisation work: installing its adopted node authority (needed
// before an org client binds and before org services are served) and, on a provider, the
// audience of one capability grant its organisation issued (needed for "granted" services, so
// that their sealed announcements reach the grantee). Both block on file-system work.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>

#include "core/bytes.h"

namespace vyx::mesh::node {
class MeshNode;
}

namespace vyx::sdk::org {

struct OrgProvisionError {
  enum class Kind : std::uint8_t {
    Authority,        // "install_org_authority: <authority error>"
    GrantDecode,      // "provider grant did not decode: <org error>"
    AudienceSecret,   // "provider audience secret: <reason>"
    AudienceInstall,  // "provider audience install: <install error>"
  };
  Kind kind;
  std::string text;  // the whole message
  const std::string& message() const noexcept { return text; }
};

// Opens the authority directory for the node's entity, installs it and switches owner
// certificate emission on. Nothing changes on a refusal.
std::expected<void, OrgProvisionError> install_org_authority(mesh::node::MeshNode& node,
                                                             const std::filesystem::path& dir);

// Decodes the grant, loads its audience secret from `secret_path` (the secret never passes
// through the caller) and installs the audience; the identical grant again changes nothing.
std::expected<void, OrgProvisionError> install_provider_grant_audience(mesh::node::MeshNode& node, ByteView grant,
                                                                       const std::filesystem::path& secret_path);

}  // namespace vyx::sdk::org
