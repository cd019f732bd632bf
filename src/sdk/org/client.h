// The organisation client: a member's credential set bound to a running node, through which it
// calls protected services of its own organisation and of organisations that granted it a
// capability. Each call checks the credentials are current, takes the providers one discovery
// plane offers, keeps those the credentials authorise, picks one it reaches over a direct
// session and sends exactly one call carrying the signed admission proof. Nothing is ever
// retried: the proof is bound to one call id.
//
// A bound client holds audience leases on the node (one per audience secret it carries) until
// its last reference goes; a grant stays installed while any bound client leases it.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/bytes.h"
#include "core/rt/runtime.h"
#include "mesh/node/org_candidates.h"
#include "mesh/rpc/admission_proof.h"
#include "mesh/rpc/error.h"
#include "sdk/org/credentials.h"

namespace vyx::mesh::node {
class MeshNode;
}

namespace vyx::sdk::org {

// What the provider's admission answered, in three coarse buckets (a precise remote reason
// would tell a prober which credential failed).
enum class CoarseAdmissionReason : std::uint8_t { Denied = 0, NotSupported = 1, Unavailable = 2 };
std::string_view name(CoarseAdmissionReason reason) noexcept;  // "Denied", "NotSupported", "Unavailable"
std::string_view code(CoarseAdmissionReason reason) noexcept;  // "denied", "not_supported", "unavailable"

struct OrgDiscoveryError {
  enum class Kind : std::uint8_t { NoAuthorizedProvider, NoDirectSession };
  Kind kind;
  std::string text;  // the display text
  std::string_view code() const noexcept;  // "no_authorized_provider", "provider_not_direct"
};

// Why a call failed. Credential and discovery failures happen before anything is sent.
struct OrgSdkError {
  enum class Kind : std::uint8_t { Credentials, Discovery, AdmissionDenied, Rpc };
  Kind kind;
  std::optional<OrgCredentialError> credentials;
  std::optional<OrgDiscoveryError> discovery;
  CoarseAdmissionReason reason = CoarseAdmissionReason::Denied;
  std::optional<mesh::rpc::RpcError> rpc;

  static OrgSdkError from(OrgCredentialError e) { return {Kind::Credentials, std::move(e), {}, {}, {}}; }
  static OrgSdkError from(OrgDiscoveryError e) { return {Kind::Discovery, {}, std::move(e), {}, {}}; }
};
// "org credentials: ...", "org discovery: ...", "org admission denied by provider: Denied",
// "rpc: ...".
std::string message(const OrgSdkError& e);

// A status 9 answer is an admission denial, its reason the one character of its message
// (code 0, 1 or 2; anything else reads as Denied); every other error stays an rpc error.
OrgSdkError map_rpc_error(mesh::rpc::RpcError e);

using Candidate = mesh::node::org_client::ProviderCandidate;

struct AuthorizedOrgCandidate {
  mesh::identity::EntityId provider;
  mesh::org::OrgId provider_org;
  std::optional<mesh::org::OrgCapabilityGrant> grant;  // none for the acting organisation's own
  mesh::org::CapabilityAuthorityId capability;
  bool direct = false;
};

// The one call to make: its target node and what the node signs the admission proof from.
struct OrgCallPlan {
  std::uint64_t target_node = 0;
  mesh::rpc::OrgCallAdmission admission;
};

// When a call began and when it must have ended, both absent by default (no time-out).
struct OrgCallTiming {
  std::optional<std::chrono::steady_clock::time_point> started;
  std::optional<std::chrono::steady_clock::time_point> deadline;
};

class OrgClient {
 public:
  // The proof's lifetime: half the longest admission accepts. A provider refuses a proof that
  // expires more than that longest lifetime after its own clock, so a proof of the full lifetime
  // was refused by every provider whose clock is behind the caller's at all (with no skew
  // allowance); half of it is taken by providers up to 15 s behind or ahead.
  static constexpr std::uint64_t kProofTtlSecs = mesh::rpc::kMaxProofTtlSecs / 2;

  // Binds `credentials` to `node`, in this order: the node's identity was given by its host,
  // a node authority is installed, its owner is the membership's organisation, the node is
  // the membership's member; then each audience secret, paired with the first held grant it
  // matches, becomes an audience lease (a refusal releases the leases this bind took).
  static std::expected<std::shared_ptr<const OrgClient>, OrgCredentialError> bind(
      std::shared_ptr<mesh::node::MeshNode> node, OrgCredentials credentials);

  ~OrgClient();
  OrgClient(const OrgClient&) = delete;
  OrgClient& operator=(const OrgClient&) = delete;

  const mesh::org::OrgId& acting_org() const noexcept { return membership_.org; }
  const mesh::identity::EntityId& caller() const noexcept { return membership_.member; }
  std::uint64_t skew_secs() const noexcept { return skew_secs_; }

  // The skew limit, then the membership and the dispatcher grant each valid at `now_secs`
  // within the skew ("not_currently_valid" naming which).
  std::expected<void, OrgCredentialError> check_current(std::uint64_t now_secs) const;
  // The candidates this client may call, sorted by provider and marked direct.
  std::expected<std::vector<AuthorizedOrgCandidate>, OrgCredentialError> authorize_discovered(
      const mesh::org::CapabilityAuthorityId& capability, std::span<const Candidate> candidates,
      std::uint64_t now_secs) const;
  // The first direct candidate's plan.
  std::expected<OrgCallPlan, OrgSdkError> select(const mesh::org::CapabilityAuthorityId& capability,
                                                 std::span<const AuthorizedOrgCandidate> authorized,
                                                 std::size_t considered) const;

  // One call on the private plane (org-scoped discovery) or the public plane (providers of a
  // subnet export, found through the verified owners of public announcements). Past
  // `timing.deadline` the call ends as an rpc time-out; without a deadline it waits for the
  // provider's answer or for the node's failure detector to give the provider up.
  rt::awaitable<std::expected<Bytes, OrgSdkError>> call(std::string service, Bytes request,
                                                        OrgCallTiming timing = {}) const;
  rt::awaitable<std::expected<Bytes, OrgSdkError>> call_exported(std::string service, Bytes request,
                                                                 OrgCallTiming timing = {}) const;

 private:
  struct Leases;
  OrgClient(std::shared_ptr<mesh::node::MeshNode> node, OrgCredentials credentials, std::uint64_t skew_secs,
            std::shared_ptr<Leases> leases);
  rt::awaitable<std::expected<Bytes, OrgSdkError>> call_on(bool exported, std::string service, Bytes request,
                                                           OrgCallTiming timing) const;

  std::shared_ptr<mesh::node::MeshNode> node_;
  mesh::org::OrgMembershipCert membership_;
  mesh::org::OrgDispatcherGrant dispatcher_;
  std::vector<mesh::org::OrgCapabilityGrant> grants_;
  std::uint64_t skew_secs_ = 0;
  std::shared_ptr<Leases> leases_;
};

}  // namespace vyx::sdk::org
