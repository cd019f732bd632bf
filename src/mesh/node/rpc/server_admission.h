// Organisation admission of a protected unary service on a mesh node: the node's side of
// rpc::OrgAdmissionGate, over its installed node authority, its admission replay guard and
// failure limiter, and the service's own policy.
#pragma once

#include <memory>

#include "mesh/node/rpc/server.h"
#include "mesh/rpc/admission.h"
#include "mesh/subnet/admission_gate.h"

namespace vyx::mesh::node::rpc_server {

// The service's policy as its admission record carries it.
struct PolicyHook final : subnet::AdmissionHook {
  explicit PolicyHook(ProviderPolicy p) : policy(std::move(p)) {}
  ProviderPolicy policy;  // empty: admits every caller that passed the proof checks
};

// The gate of one protected service. A node with no installed authority refuses every call as
// unavailable; a service whose mode admits neither the provider's organisation (1) nor its
// grantees (2) refuses every call.
std::shared_ptr<rpc::OrgAdmissionGate> make_org_admission_gate(std::shared_ptr<MeshNode> node,
                                                              subnet::RegisteredRpcService registered,
                                                              const ServeAccess& access);

}  // namespace vyx::mesh::node::rpc_server
