/*
 * Binds a credential set to a node and makes protected calls with it. Binding checks that the
 * credentials fit the node and turns audience secrets into leases, which the client holds until it
 * is destroyed. A call then runs in a fixed order: credentials current, dispatcher scope,
 * discovery, authorisation, choice of provider, one send. Each step can end the call with an
 * OrgSdkError, and the steps before the send do not suspend. After binding, the client's own
 * fields are only read.
 */
#include "sdk/org/client.h"

#include <fmt/format.h>

#include <algorithm>

#include "core/hex.h"
#include "mesh/identity/entity_keypair.h"
#include "mesh/node/config.h"
#include "mesh/node/mesh_node.h"
#include "mesh/node/rpc_client.h"
#include "mesh/org/authority.h"
#include "mesh/org/grant_registry.h"

namespace vyx::sdk::org {

namespace {

using Kind = OrgCredentialError::Kind;
namespace morg = mesh::org;

OrgCredentialError credential_error(Kind kind, std::string text) { return {kind, std::move(text)}; }

}  // namespace

std::string_view name(CoarseAdmissionReason reason) noexcept {
  switch (reason) {
    case CoarseAdmissionReason::Denied: return "Denied";
    case CoarseAdmissionReason::NotSupported: return "NotSupported";
    case CoarseAdmissionReason::Unavailable: return "Unavailable";
  }
  // Reached only by a value outside the three enumerators; such a value reads as a denial, here
  // and in code() below.
  return "Denied";
}

std::string_view code(CoarseAdmissionReason reason) noexcept {
  switch (reason) {
    case CoarseAdmissionReason::Denied: return "denied";
    case CoarseAdmissionReason::NotSupported: return "not_supported";
    case CoarseAdmissionReason::Unavailable: return "unavailable";
  }
  return "denied";
}

std::string_view OrgDiscoveryError::code() const noexcept {
  return kind == Kind::NoAuthorizedProvider ? "no_authorized_provider" : "provider_not_direct";
}

// The optional that belongs to `kind` is dereferenced unchecked, so whoever builds an OrgSdkError
// must fill it; from() and map_rpc_error do. Rpc leaves the switch and is handled by the last
// return.
std::string message(const OrgSdkError& e) {
  switch (e.kind) {
    case OrgSdkError::Kind::Credentials: return "org credentials: " + e.credentials->message();
    case OrgSdkError::Kind::Discovery: return "org discovery: " + e.discovery->text;
    case OrgSdkError::Kind::AdmissionDenied:
      return "org admission denied by provider: " + std::string(name(e.reason));
    case OrgSdkError::Kind::Rpc: break;
  }
  return "rpc: " + mesh::rpc::message(*e.rpc);
}

OrgSdkError map_rpc_error(mesh::rpc::RpcError e) {
  if (e.kind == mesh::rpc::RpcError::Kind::Server && e.status == 9) {
    OrgSdkError out{OrgSdkError::Kind::AdmissionDenied, {}, {}, CoarseAdmissionReason::Denied, {}};
    // The reason is a raw byte, not a digit: "\x01" gives NotSupported, while "1" is 49 and stays
    // Denied, as does an empty or longer text. The cast to unsigned matters where char is signed:
    // byte 0xFF would otherwise be -1 and pass the test.
    if (e.text.size() == 1 && static_cast<unsigned char>(e.text[0]) <= 2) {
      out.reason = static_cast<CoarseAdmissionReason>(e.text[0]);
    }
    return out;
  }
  return {OrgSdkError::Kind::Rpc, {}, {}, CoarseAdmissionReason::Denied, std::move(e)};
}

// The leases one binding took; the last reference to the client releases them.
struct OrgClient::Leases {
  // Holding the node here keeps it alive until the destructor has released the leases on it.
  std::shared_ptr<mesh::node::MeshNode> node;
  std::vector<morg::LeaseId> ids;
  ~Leases() {
    if (node && !ids.empty()) node->release_consumer_audience_leases(ids);
  }
};

OrgClient::OrgClient(std::shared_ptr<mesh::node::MeshNode> node, OrgCredentials credentials, std::uint64_t skew_secs,
                     std::shared_ptr<Leases> leases)
    : node_(std::move(node)),
      membership_(credentials.membership),
      dispatcher_(credentials.dispatcher),
      grants_(std::move(credentials.grants)),
      skew_secs_(skew_secs),
      leases_(std::move(leases)) {}

OrgClient::~OrgClient() = default;

// The four checks on node and membership come before any lease is taken, so a failure there has
// nothing to undo. The first mismatch decides the error.
std::expected<std::shared_ptr<const OrgClient>, OrgCredentialError> OrgClient::bind(
    std::shared_ptr<mesh::node::MeshNode> node, OrgCredentials credentials) {
  const auto& m = credentials.membership;
  if (!node->config().identity_persistent) {
    return std::unexpected(credential_error(
        Kind::NoDurableIdentity, "the mesh has no configured durable identity — build it with MeshBuilder::identity(..) "
                                 "before binding org credentials"));
  }
  const auto authority = node->node_authority();
  if (!authority) {
    return std::unexpected(credential_error(
        Kind::NoNodeAuthority, "no node authority is installed — adopt this node before binding org credentials"));
  }
  const auto& owner = authority->config().owner_org;
  if (!(owner == m.org)) {
    return std::unexpected(credential_error(Kind::AuthorityOrgMismatch,
                                            fmt::format("node authority owner org {} does not match the membership org {}",
                                                        org_short(owner), org_short(m.org))));
  }
  const auto& entity = node->keys().identity->entity_id();
  if (!(entity == m.member)) {
    return std::unexpected(credential_error(Kind::MemberIdentityMismatch,
                                            fmt::format("membership names {} but this mesh's identity is {}",
                                                        entity_short(m.member), entity_short(entity))));
  }

  // Created before the loop so that an early return releases what was taken. With three secrets
  // where the first is leased, the second matches no grant and the third is refused, `ids` holds
  // one entry and that lease is released.
  auto leases = std::make_shared<Leases>();
  leases->node = node;
  for (auto& secret : credentials.secrets) {
    // Points into credentials.grants, which must therefore stay in place until the loop is over;
    // the constructor moves the vector out only afterwards.
    const morg::OrgCapabilityGrant* paired = nullptr;
    for (const auto& g : credentials.grants) {
      if (secret.matches_grant(g)) {
        paired = &g;
        break;
      }
    }
    // A secret without a held grant is no error: it is wiped and the binding goes on without a
    // lease for it.
    if (paired == nullptr) {
      secret.wipe();
      continue;
    }
    const morg::LeaseId id = paired->grant_id;
    auto leased = node->acquire_consumer_audience_lease(id, *paired, std::move(secret));
    if (!leased) {
      // `leases` releases what this bind took as it goes; the remaining secrets wipe with the set.
      return std::unexpected(credential_error(
          Kind::GrantNotInstallable, fmt::format("capability grant {} is not installable: {}", core::to_hex(id),
                                                 morg::message(leased.error()))));
    }
    // Recorded only after the lease succeeded, so a refused grant is never released. Two secrets
    // leased under one grant record its id twice, one entry for each lease.
    leases->ids.push_back(id);
  }
  // Read once, at binding: the client keeps this skew for its whole life.
  const std::uint64_t skew = authority->config().verification_skew_secs;
  return std::shared_ptr<const OrgClient>(new OrgClient(std::move(node), std::move(credentials), skew, std::move(leases)));
}

// The signatures were verified when the credential set was built, and the client holds those
// very values: each call checks the skew, the windows and the clock.
std::expected<void, OrgCredentialError> OrgClient::check_current(std::uint64_t now_secs) const {
  constexpr auto kVerified = morg::SignatureCheck::AlreadyVerified;
  // The membership is checked first, so when both credentials are out of their window the error
  // names the membership.
  if (auto v = membership_.is_valid_at_with_skew(now_secs, skew_secs_, kVerified); !v) {
    return std::unexpected(credential_error(
        Kind::NotCurrentlyValid, fmt::format("membership is not currently valid: {}", morg::message(v.error()))));
  }
  if (auto v = dispatcher_.is_valid_at_with_skew(now_secs, skew_secs_, kVerified); !v) {
    return std::unexpected(credential_error(
        Kind::NotCurrentlyValid, fmt::format("dispatcher grant is not currently valid: {}", morg::message(v.error()))));
  }
  return {};
}

// Goes through the candidates in three steps: keep those of the own organisation or covered by
// exactly one grant, sort them, then mark which are reachable directly. An unauthorised candidate
// is skipped silently; an ambiguous one fails the whole call, even if others would do.
std::expected<std::vector<AuthorizedOrgCandidate>, OrgCredentialError> OrgClient::authorize_discovered(
    const morg::CapabilityAuthorityId& capability, std::span<const Candidate> candidates, std::uint64_t now_secs) const {
  const auto& acting = acting_org();
  std::vector<AuthorizedOrgCandidate> out;
  for (const auto& c : candidates) {
    // The own organisation needs no grant, so the held grants are not looked at and the entry
    // carries none.
    if (c.same_org) {
      out.push_back({c.provider, acting, std::nullopt, capability, false});
      continue;
    }
    // Every condition must hold in the same grant. A Node target is compared with the provider's
    // entity id, any other kind with the candidate's organisation, so a grant aimed at one node
    // does not authorise its neighbours.
    auto authorizes = [&](const morg::OrgCapabilityGrant& g) {
      const bool targets = g.target.kind == morg::GrantTarget::Kind::Node ? g.target.value == c.provider.bytes()
                                                                          : g.target.value == c.org.bytes();
      return g.grantee_org == acting && g.issuer_org == c.org && g.capability == capability &&
             g.has_right(morg::kRightCall) && targets &&
             g.is_valid_at_with_skew(now_secs, skew_secs_, morg::SignatureCheck::AlreadyVerified).has_value();
    };
    // Collects all matches instead of stopping at the first, because a second match has to be
    // noticed. If one valid grant targets the organisation and another targets this very node,
    // both match and the call ends as OverlappingGrants with both ids listed.
    std::vector<const morg::OrgCapabilityGrant*> matching;
    for (const auto& g : grants_) {
      if (authorizes(g)) matching.push_back(&g);
    }
    if (matching.empty()) continue;  // not authorised: dropped
    if (matching.size() > 1) {
      std::string list;
      for (const auto* g : matching) list += fmt::format("{}\"{}\"", list.empty() ? "" : ", ", core::to_hex(g->grant_id));
      return std::unexpected(credential_error(
          Kind::OverlappingGrants,
          fmt::format("capability {} is authorized by {} overlapping grants ([{}]) — remove the ambiguity or use the "
                      "low-level OrgProofIntent seam",
                      core::to_hex(capability.bytes()), matching.size(), list)));
    }
    out.push_back({c.provider, c.org, *matching.front(), capability, false});
  }
  // Makes the choice in select independent of the order discovery returned: lower provider bytes
  // come first, and equal providers keep their relative order.
  std::stable_sort(out.begin(), out.end(),
                   [](const auto& a, const auto& b) { return a.provider.bytes() < b.provider.bytes(); });
  for (auto& a : out) {
    // The session is looked up by node id, but the peer's full entity id must match too. A peer
    // found under that node id with another identity does not count as direct, nor does a missing
    // one.
    const auto peer = node_->peer_entity_id(mesh::identity::node_id_of(a.provider));
    a.direct = peer && *peer == a.provider;
  }
  return out;
}

// Relies on the order and the `direct` marks set by authorize_discovered. With providers A, B and
// C in that order and only B and C direct, the plan is for B; C is not kept as a fallback.
std::expected<OrgCallPlan, OrgSdkError> OrgClient::select(const morg::CapabilityAuthorityId& capability,
                                                          std::span<const AuthorizedOrgCandidate> authorized,
                                                          std::size_t considered) const {
  for (const auto& a : authorized) {
    if (!a.direct) continue;
    OrgCallPlan plan;
    plan.target_node = mesh::identity::node_id_of(a.provider);
    auto& p = plan.admission;
    p.membership = membership_.to_bytes();
    p.dispatcher = dispatcher_.to_bytes();
    // Left unset for a provider of the own organisation, whose candidate has no grant.
    if (a.grant) p.grant = a.grant->to_bytes();
    p.acting_org = acting_org().bytes();
    p.provider_org = a.provider_org.bytes();
    p.provider_entity_id = a.provider.bytes();
    p.intent_capability = capability.bytes();
    p.ttl_secs = kProofTtlSecs;
    // The node's identity signs; bind has checked that it is the member the membership names.
    p.signer = node_->keys().identity;
    return plan;
  }
  // Providers are authorised but none is direct. The text names only the first of them in sorted
  // order, and the kind differs from the case below, where no provider was authorised at all.
  if (!authorized.empty()) {
    return std::unexpected(OrgSdkError::from(OrgDiscoveryError{
        OrgDiscoveryError::Kind::NoDirectSession,
        fmt::format("provider {} has no direct session — protected calls are direct-only",
                    entity_short(authorized.front().provider))}));
  }
  return std::unexpected(OrgSdkError::from(
      OrgDiscoveryError{OrgDiscoveryError::Kind::NoAuthorizedProvider,
                        fmt::format("no authorized provider for capability {} ({} private candidate(s) considered)",
                                    core::to_hex(capability.bytes()), considered)}));
}

rt::awaitable<std::expected<Bytes, OrgSdkError>> OrgClient::call(std::string service, Bytes request,
                                                                 OrgCallTiming timing) const {
  return call_on(false, std::move(service), std::move(request), timing);
}

rt::awaitable<std::expected<Bytes, OrgSdkError>> OrgClient::call_exported(std::string service, Bytes request,
                                                                          OrgCallTiming timing) const {
  return call_on(true, std::move(service), std::move(request), timing);
}

// Shared path of both planes; `exported` only changes where the candidates come from. The body
// reads the client's members up to the send, so the caller must keep the client alive until then.
rt::awaitable<std::expected<Bytes, OrgSdkError>> OrgClient::call_on(bool exported, std::string service, Bytes request,
                                                                    OrgCallTiming timing) const {
  // The capability is derived from the prefixed service name: service "billing" is authorised as
  // tag "vrpc:billing". Discovery on the public plane takes the bare name instead.
  const auto capability = morg::CapabilityAuthorityId::for_tag("vrpc:" + service);
  // One clock reading serves the credential check, private discovery and the grant windows, so a
  // single call cannot judge them at different moments.
  const std::uint64_t now = morg::current_timestamp();
  if (auto current = check_current(now); !current) co_return std::unexpected(OrgSdkError::from(std::move(current.error())));
  if (!dispatcher_.scope.covers(capability)) {
    co_return std::unexpected(OrgSdkError::from(credential_error(
        Kind::DispatcherDoesNotCover,
        fmt::format("the dispatcher grant does not cover capability {}", core::to_hex(capability.bytes())))));
  }
  const auto candidates = exported ? node_->org_public_candidates(service, acting_org())
                                   : node_->org_private_candidates(capability, acting_org(), grants_, now);
  auto authorized = authorize_discovered(capability, candidates, now);
  if (!authorized) co_return std::unexpected(OrgSdkError::from(std::move(authorized.error())));
  auto plan = select(capability, *authorized, candidates.size());
  if (!plan) co_return std::unexpected(std::move(plan.error()));

  mesh::node::rpc_client::CallOptions options;
  // The caller's times are passed on unchanged. The deadline is not tested in the steps above; it
  // takes effect through the node's call.
  options.started = timing.started;
  options.deadline = timing.deadline;
  options.org_proof_intent = std::move(plan->admission);
  // The last use of `service`, so it can be moved; discovery above still needed it. The request
  // bytes are copied into the shared body.
  auto sent = node_->call(plan->target_node, std::move(service), mesh::rpc::SharedBytes::copy_of(request),
                          std::move(options));
  auto reply = co_await std::move(sent);
  if (!reply) co_return std::unexpected(map_rpc_error(std::move(reply.error())));
  const ByteView body = reply->body.view();
  // Copies the body out, because the reply it views ends with this coroutine.
  co_return Bytes(body.begin(), body.end());
}

}  // namespace vyx::sdk::org
