/*
 * Admits or refuses calls to one organisation-protected service, using the node's live authority,
 * subnet and replay state. check_provider gathers what the node may currently vouch for into a
 * ProviderFacts, and verify takes that object back through context.provider and judges the
 * caller's proof against it. While the proof is being verified, the same facts are compared with
 * the live state again, so a change between the two steps refuses the call. NodeSubnetView
 * supplies the subnet half of both steps. The gate and the view share node state by shared_ptr
 * rather than copying it, which is how later changes become visible to them.
 */
#include "mesh/node/internal/rpc/server_admission.h"

#include "mesh/fold/capability_bridge.h"
#include "mesh/identity/entity_keypair.h"
#include "mesh/node/internal/announce/announce.h"
#include "mesh/node/internal/intake/peers.h"
#include "mesh/node/internal/org/org_state.h"
#include "mesh/node/internal/rpc/rpc_uses.h"
#include "mesh/org/admission.h"
#include "mesh/org/admission_clock.h"

#include <utility>
#include <vector>

namespace vyx::mesh::node::rpc_server {

namespace {

// Any mode other than 1 or 2 becomes None, so an unknown number grants no access instead of
// falling into one of the real cases.
org::OrgAccess access_of_mode(std::uint8_t mode) {
  switch (mode) {
    case 1: return org::OrgAccess::SameOrg;
    case 2: return org::OrgAccess::Granted;
    default: return org::OrgAccess::None;
  }
}

}  // namespace

// Copies the pointers to the shared state, not the state itself, so the view can outlive the
// `uses` reference and still sees later updates. The entity id is the exception: it is taken once
// here.
NodeSubnetView::NodeSubnetView(const rpc_tables::RpcUses& uses)
    : gateway_(uses.subnets.subnet_gateway_authority()),
      topology_epoch_(uses.subnets.topology_epoch()),
      floors_(uses.subnets.subnet_floors()),
      entity_(uses.identity->entity_id()) {}

std::shared_ptr<const subnet::SubnetGatewayAuthorityState> NodeSubnetView::subnet_authority_state() const {
  return gateway_->load();
}
std::uint32_t NodeSubnetView::topology_epoch() const { return topology_epoch_->load(); }
const subnet::SubnetFloorRegistry& NodeSubnetView::floor_registry() const { return *floors_; }
const identity::EntityId& NodeSubnetView::entity_id() const { return entity_; }
std::shared_ptr<const subnet::NodeAuthorityView> NodeSubnetView::node_authority() const { return nullptr; }
std::shared_ptr<const subnet::OrgRevocationStoreView> NodeSubnetView::revocation_store() const { return nullptr; }

namespace {

// What check_provider found for one frame, handed on to verify: the checks of the call run
// against exactly these.
struct ProviderFacts {
  std::shared_ptr<const org::NodeAuthority> authority;
  std::shared_ptr<const org::OrgRevocationState> floors;
  std::shared_ptr<const subnet::SubnetExportFacts> exported;
};

// One instance serves one registration: its mode, export binding and policy are fixed at
// construction, while authority, floors and replay guard are fetched from uses_ on every call.
class NodeOrgAdmissionGate final : public rpc::OrgAdmissionGate {
 public:
  NodeOrgAdmissionGate(std::shared_ptr<const rpc_tables::RpcUses> uses, subnet::RegisteredRpcService registered)
      : uses_(std::move(uses)), registered_(std::move(registered)), subnet_view_(*uses_) {
    // Without a hook policy_ stays empty, and verify then counts the policy as satisfied.
    if (auto hook = std::dynamic_pointer_cast<const PolicyHook>(registered_.admission_hook)) policy_ = hook->policy;
  }

  // Turns the sending node into an entity and confirms that the origin hash claimed in the call is
  // that entity's. Node 0, a peer with no known entity and a hash mismatch all give nullopt, so
  // the caller of this method cannot tell them apart.
  std::optional<identity::EntityId> resolve_direct_caller(std::uint64_t from_node,
                                                          std::uint64_t claimed_origin) const override {
    if (from_node == 0) return std::nullopt;
    // A call this node makes to itself comes from its own identity.
    auto entity = from_node == uses_->node_id ? std::optional(uses_->identity->entity_id())
                                              : uses_->peers.entity_of(from_node);
    if (!entity || identity::origin_hash_of(*entity) != claimed_origin) return std::nullopt;
    return entity;
  }

  bool has_local_capability(std::string_view tag) const override {
    const auto& fold = uses_->announce.capability_fold();
    return fold && fold::capability_bridge::has_local_capability(*fold, uses_->node_id, tag);
  }

  std::expected<crypto::Digest256, rpc::RpcCodecError> org_request_digest(
      const rpc::RpcRequestPayload& request) const override {
    std::vector<subnet::RpcHeaderView> headers;
    headers.reserve(request.headers.size());
    // The views borrow names and values from `request`, which must stay unchanged until the digest
    // has been computed.
    for (const auto& h : request.headers) headers.push_back({h.name, ByteView(h.value)});
    const subnet::RpcRequestView view{request.service, request.deadline_ns, request.flags, headers,
                                      request.body.view()};
    auto digest = subnet::org_admission_gate::org_request_digest(view);
    if (!digest) {
      return std::unexpected(rpc::RpcCodecError::exceeded(digest.error().actual, digest.error().limit, digest.error().field));
    }
    return *digest;
  }

  std::expected<rpc::ProviderState, rpc::AdmissionDenied> check_provider(std::uint64_t wall_ns) const override {
    // An exported service is open only while the node may export at its binding's boundary;
    // the facts it was admitted against must still be installed when the proof has verified.
    auto facts = std::make_shared<ProviderFacts>();
    if (registered_.export_binding) {
      auto exported = subnet::org_admission_gate::verify_subnet_export(subnet_view_, *registered_.export_binding, wall_ns);
      if (!exported) return std::unexpected(rpc::AdmissionDenied::ProviderAuthorityUnavailable);
      facts->exported = std::make_shared<const subnet::SubnetExportFacts>(std::move(*exported));
    }
    // The installed authority speaks for the node only while its own certificate is current
    // and not below a floor raised since it was installed; neither reloads it.
    facts->authority = uses_->org.authority();
    if (!facts->authority) return std::unexpected(rpc::AdmissionDenied::ProviderAuthorityUnavailable);
    const auto& store = facts->authority->revocation_store();
    if (!store || store->is_poisoned()) return std::unexpected(rpc::AdmissionDenied::ProviderAuthorityUnavailable);
    // The snapshot is kept, not just read: verify looks up the caller's floors in this same
    // publication and later compares the pointer to detect a newer one.
    facts->floors = store->snapshot();
    // self_verify_at takes whole seconds, so the division drops the fraction: 5'900'000'000 ns is
    // checked as second 5.
    if (!facts->authority->self_verify_at(uses_->identity->entity_id(), *facts->floors, wall_ns / 1'000'000'000)) {
      return std::unexpected(rpc::AdmissionDenied::ProviderAuthorityUnavailable);
    }
    return facts;
  }

  // A node without a limiter lets every attempt through, and on_failure then records nothing. Both
  // methods must key on the same caller_node and the same monotonic clock for the failures to
  // count.
  bool may_attempt(std::uint64_t caller_node, std::uint64_t mono_ns) override {
    const auto& limiter = uses_->org.admission_failures();
    return !limiter || limiter->may_attempt(caller_node, mono_instant(mono_ns));
  }
  void on_failure(std::uint64_t caller_node, std::uint64_t mono_ns) override {
    if (const auto& limiter = uses_->org.admission_failures()) limiter->on_failure(caller_node, mono_instant(mono_ns));
  }

  std::expected<rpc::OrgAdmissionRecord, rpc::AdmissionDenied> verify(
      const rpc::AdmissionContext& context, std::span<const Bytes> admission_headers) override {
    // The cast is unchecked, so context.provider must be the pointer check_provider returned or
    // null; null is refused just below.
    const auto provider = std::static_pointer_cast<const ProviderFacts>(context.provider);
    const auto& replay = uses_->org.admission_replay();
    if (!provider || !replay) return std::unexpected(rpc::AdmissionDenied::ProviderAuthorityUnavailable);
    const auto& authority = provider->authority;
    const auto& store = authority->revocation_store();
    const auto& floors = provider->floors;

    org::AdmissionContext ctx;
    ctx.provider_org = authority->config().owner_org;
    ctx.capability = org::CapabilityAuthorityId(context.capability);
    ctx.request_digest = context.request_digest;
    ctx.call_id = context.call_id;
    ctx.skew_secs = authority->config().verification_skew_secs;
    ctx.caller = context.caller;
    ctx.provider_node = uses_->identity->entity_id();
    // Captures its own shared_ptr to the floors, so the lookup stays on that publication even if
    // the store moves on. A floor of 0 means none is set and becomes nullopt; a floor of 7 is
    // returned as 7.
    ctx.revocation = [floors](const org::OrgId& org, const identity::EntityId& member) -> std::optional<std::uint32_t> {
      const std::uint32_t floor = floors->floor_for(org, member);
      if (floor == 0) return std::nullopt;
      return floor;
    };
    ctx.access = access_of_mode(registered_.mode);
    ctx.unary = context.plain_unary;

    const org::ClockSample clock{context.wall_ns, mono_instant(context.mono_ns)};
    const auto& exported = provider->exported;
    // An exported service must arrive with its export facts. Without this test `unchanged` would
    // skip the export comparison, because a null `exported` counts there as nothing to compare.
    if (registered_.export_binding && !exported) return std::unexpected(rpc::AdmissionDenied::ProviderAuthorityUnavailable);
    // The checks ran against one authority and one publication of its floors: a floor raised
    // or an authority installed meanwhile sends the call back rather than admitting it.
    auto unchanged = [&] {
      // Authority and floors are compared by pointer, so reinstalling equal contents also counts
      // as a change. The facts hold both objects alive, which keeps an address from being reused
      // by a newer one and passing as unchanged.
      return uses_->org.authority() == authority && !store->is_poisoned() && store->snapshot() == floors &&
             (!exported || exported->is_current(subnet_view_));
    };
    auto policy = [&](const org::OrgCallProof& proof) { return !policy_ || policy_(proof); };
    // `unchanged` and `policy` capture locals by reference and are valid only during this call.
    // verified_ belongs to the gate, so what is stored there carries over to later calls of the
    // same service.
    auto admitted = org::verify_org_admission(ctx, admission_headers, *replay, clock, unchanged, policy, &verified_);
    if (!admitted) return std::unexpected(admitted.error());
    return admitted->to_record();
  }

 private:
  static org::MonoInstant mono_instant(std::uint64_t ns) { return org::MonoInstant(std::chrono::nanoseconds(ns)); }

  // Must stay declared before subnet_view_: members are initialised in declaration order, and the
  // view is built from *uses_.
  std::shared_ptr<const rpc_tables::RpcUses> uses_;
  subnet::RegisteredRpcService registered_;
  NodeSubnetView subnet_view_;
  ProviderPolicy policy_;
  org::VerifiedCredentials verified_;
};

}  // namespace

std::shared_ptr<rpc::OrgAdmissionGate> make_org_admission_gate(std::shared_ptr<const rpc_tables::RpcUses> uses,
                                                              subnet::RegisteredRpcService registered,
                                                              const ServeAccess&) {
  return std::make_shared<NodeOrgAdmissionGate>(std::move(uses), std::move(registered));
}

}  // namespace vyx::mesh::node::rpc_server
