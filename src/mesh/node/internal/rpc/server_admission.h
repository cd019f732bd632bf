// Organisation admission of a protected unary service on a mesh node: the node's side of
// rpc::OrgAdmissionGate, over its installed node authority, its admission replay guard and
// failure limiter, and the service's own policy.
#pragma once

#include <atomic>
#include <memory>

#include "mesh/node/internal/discovery/subnets.h"
#include "mesh/node/rpc_server.h"
#include "mesh/rpc/admission.h"
#include "mesh/subnet/admission_gate.h"

namespace vyx::mesh::node::rpc_tables {
struct RpcUses;
}

namespace vyx::mesh::node::rpc_server {

// The service's policy as its admission record carries it.
struct PolicyHook final : subnet::AdmissionHook {
  explicit PolicyHook(ProviderPolicy p) : policy(std::move(p)) {}
  ProviderPolicy policy;  // empty: admits every caller that passed the proof checks
};

// The provider view of the node that the subnet export checks read: its gateway authority
// state (credential sets and boundary declaration), its topology epoch, its floor registry
// and its identity, each loaded afresh on every read. The provider's organisation authority
// is checked by the gate beside it, so this view names none (a check that needs it fails
// closed).
class NodeSubnetView final : public subnet::ProviderNode {
 public:
  explicit NodeSubnetView(const rpc_tables::RpcUses& uses);
  std::shared_ptr<const subnet::SubnetGatewayAuthorityState> subnet_authority_state() const override;
  std::uint32_t topology_epoch() const override;
  const subnet::SubnetFloorRegistry& floor_registry() const override;
  const identity::EntityId& entity_id() const override;
  std::shared_ptr<const subnet::NodeAuthorityView> node_authority() const override;
  std::shared_ptr<const subnet::OrgRevocationStoreView> revocation_store() const override;

 private:
  std::shared_ptr<discovery::SubnetState::GatewayAuthority> gateway_;
  std::shared_ptr<std::atomic<std::uint32_t>> topology_epoch_;
  std::shared_ptr<subnet::SubnetFloorRegistry> floors_;
  identity::EntityId entity_;
};

// The gate of one protected service. A subnet-exported service also refuses every call as
// unavailable while the node may not export at its binding (gateway state, epochs, expiry,
// BOUNDARY at a declared boundary), and a call during which that state moved. A node with no installed authority refuses every call as
// unavailable; a service whose mode admits neither the provider's organisation (1) nor its
// grantees (2) refuses every call.
std::shared_ptr<rpc::OrgAdmissionGate> make_org_admission_gate(std::shared_ptr<const rpc_tables::RpcUses> uses,
                                                              subnet::RegisteredRpcService registered,
                                                              const ServeAccess& access);

}  // namespace vyx::mesh::node::rpc_server
