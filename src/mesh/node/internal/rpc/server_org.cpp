// Registering organisation-protected unary services: the checks made before the generic
// registration, whose own refusals follow.
#include <fmt/format.h>

#include "core/clock.h"
#include "core/json_text.h"
#include "mesh/node/internal/discovery/subnets.h"
#include "mesh/node/internal/org/org_state.h"
#include "mesh/node/internal/rpc/rpc_uses.h"
#include "mesh/node/internal/rpc/server_admission.h"
#include "mesh/node/mesh_node.h"
#include "mesh/node/rpc_server.h"
#include "mesh/subnet/admission_gate.h"

namespace vyx::mesh::node {

namespace {

rpc::ServeError no_authority(std::string_view service) {
  return {rpc::ServeError::Kind::NoNodeAuthority, std::string(service)};
}

}  // namespace

// Refuses registration while no node authority is installed, before the handler is handed on. This
// does not settle later calls: NodeOrgAdmissionGate fetches the authority again in check_provider.
rpc_server::ServeResult MeshNode::serve_rpc_org(const std::shared_ptr<MeshNode>& node, std::string_view service,
                                                std::shared_ptr<rpc::RpcHandler> handler,
                                                rpc_server::ServeAccess access, rpc_server::ServeLimits limits) {
  if (!node->rpc_uses().org.authority()) return std::unexpected(no_authority(service));
  return serve_rpc_unary_impl(node, service, std::move(handler), std::move(access), limits);
}

// Checks run from configuration to live state: the export name, then the node authority, then the
// right to export at the binding. The first failure decides the error returned, and nothing is
// registered until all three pass.
rpc_server::ServeResult MeshNode::serve_rpc_subnet_exported(const std::shared_ptr<MeshNode>& node,
                                                            std::string_view service, std::string_view export_name,
                                                            std::shared_ptr<rpc::RpcHandler> handler,
                                                            rpc_server::ProviderPolicy policy,
                                                            rpc_server::ServeLimits limits) {
  const auto& uses = node->rpc_uses();
  const auto& exports = uses.subnets.subnet_exports();
  // A node with no export table is treated like one whose table lacks the name; both end in the
  // UnknownExportName refusal.
  const auto* entry = exports ? exports->find(export_name) : nullptr;
  if (entry == nullptr) {
    constexpr auto kind = subnet::SubnetProvisionError::UnknownExportName;
    return std::unexpected(rpc::ServeError{
        rpc::ServeError::Kind::InvalidProtected,
        fmt::format("{}: no configured subnet export named {}", subnet::message(kind), core::json::debug_quote(export_name)),
        static_cast<std::uint8_t>(kind)});
  }
  if (!uses.org.authority()) return std::unexpected(no_authority(service));
  const rpc_server::NodeSubnetView view(uses);
  // The facts serve only to accept or refuse the registration and are then dropped. They hold for
  // this moment, so check_provider verifies the binding again with the time of the call.
  if (auto facts = subnet::org_admission_gate::verify_subnet_export(view, entry->binding, core::current_timestamp());
      !facts) {
    return std::unexpected(rpc::ServeError{rpc::ServeError::Kind::SubnetExportUnauthorized,
                                           fmt::format("{}: {}", service, subnet::debug_name(facts.error()))});
  }
  // These numbers are read back by access_of_mode, where 1 is SameOrg and 2 is Granted, so the two
  // places must change together. An export with SameOrg access gets mode 1; any other access value
  // gets 2.
  const std::uint8_t mode = entry->access == subnet::SubnetExportAccess::SameOrg ? 1 : 2;
  return serve_rpc_unary_impl(node, service, std::move(handler),
                              rpc_server::ServeAccess::subnet_exported(mode, entry->binding, std::move(policy)), limits);
}

}  // namespace vyx::mesh::node
