/*
 * Forwards two set-up steps to a running node and turns each failure into an error whose kind
 * tells which step failed and whose text puts a fixed prefix before the underlying reason. No
 * state is kept here between calls; whatever is installed belongs to the node.
 */
#include "sdk/org/provision.h"

#include "mesh/node/mesh_node.h"
#include "mesh/org/authority.h"
#include "mesh/org/grant.h"
#include "mesh/org/grant_registry.h"

namespace vyx::sdk::org {

namespace {

std::unexpected<OrgProvisionError> fail(OrgProvisionError::Kind kind, std::string text) {
  return std::unexpected(OrgProvisionError{kind, std::move(text)});
}

}  // namespace

std::expected<void, OrgProvisionError> install_org_authority(mesh::node::MeshNode& node,
                                                             const std::filesystem::path& dir) {
  auto installed = node.install_org_authority(dir);
  if (!installed) {
    return fail(OrgProvisionError::Kind::Authority, "install_org_authority: " + mesh::org::message(installed.error()));
  }
  return {};
}

std::expected<void, OrgProvisionError> install_provider_grant_audience(mesh::node::MeshNode& node, ByteView grant_bytes,
                                                                       const std::filesystem::path& secret_path) {
  // The grant is decoded before the secret file is touched, so malformed bytes end the call
  // without key material being read.
  auto grant = mesh::org::OrgCapabilityGrant::from_bytes(grant_bytes);
  if (!grant) {
    return fail(OrgProvisionError::Kind::GrantDecode,
                "provider grant did not decode: " + std::string(mesh::org::message(grant.error())));
  }
  auto secret = mesh::org::load_grant_audience_secret(secret_path);
  if (!secret) {
    return fail(OrgProvisionError::Kind::AudienceSecret,
                "provider audience secret: " + mesh::org::message(secret.error()));
  }
  // The node is called last, so a failed decode or load leaves it untouched. The secret is moved
  // from and must not be used here afterwards.
  auto installed = node.install_provider_grant_audience(*grant, std::move(*secret));
  if (!installed) {
    return fail(OrgProvisionError::Kind::AudienceInstall,
                "provider audience install: " + std::string(mesh::org::message(installed.error())));
  }
  return {};
}

}  // namespace vyx::sdk::org
