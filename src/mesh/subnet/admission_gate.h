#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/bytes.h"
#include "crypto/digest.h"
#include "mesh/identity/entity_id.h"
#include "mesh/subnet/floor_registry.h"
#include "mesh/subnet/gateway_context.h"
#include "mesh/subnet/provision.h"

namespace vyx::mesh::subnet {

// The org admission denial kinds, in their fixed order. The checks here fail only with
// ProviderAuthorityUnavailable; a failed recheck leads the org admission to AuthorityChanged.
enum class AdmissionDenied : std::uint8_t {
  NotOrgProtected,
  MissingHeader,
  MultipleHeaders,
  MalformedProof,
  StreamingUnsupported,
  MemberBindingMismatch,
  ActingOrgMismatch,
  UnexpectedCapabilityGrant,
  MissingCapabilityGrant,
  ForeignIssuer,
  GranteeMismatch,
  InsufficientRights,
  CapabilityMismatch,
  TargetNotCovered,
  DispatcherGrantScope,
  DispatcherGrantInvalid,
  MembershipInvalid,
  MembershipRevoked,
  CapabilityGrantInvalid,
  ProofExpired,
  BindingInvalid,
  ProviderAuthorityUnavailable,  // 21
  AuthorityChanged,              // 22
  Replay,
  CallIdCollision,
  ReplayCapacity,
  PerCallerReplayCapacity,
  PerOrganizationReplayCapacity,
  ExternalPoolReplayCapacity,
  ProviderPolicyRejected,
};
std::string_view debug_name(AdmissionDenied d) noexcept;

// ---- what the gate reads of organisation trust and of the mesh node ----
// Narrow views the organisation-trust component and the mesh node implement. Objects are
// compared by address: the same address means the same object is still installed.

// An immutable snapshot of revocation floors; replaced as a whole when floors change.
class OrgRevocationStateView {
 public:
  virtual ~OrgRevocationStateView() = default;
};

// The file-backed store of revocation floors.
class OrgRevocationStoreView {
 public:
  virtual ~OrgRevocationStoreView() = default;
  // True after a failed write of the state file; a poisoned store refuses every protected call.
  virtual bool is_poisoned() const = 0;
  // The current state, taken under the store's read lock; null when the store has none
  // (which counts as closed).
  virtual std::shared_ptr<const OrgRevocationStateView> current_state() const = 0;
};

// The node's installed org authority.
class NodeAuthorityView {
 public:
  virtual ~NodeAuthorityView() = default;
  virtual const Key32& owner_org_id() const = 0;
  // Verifies the authority's own owner membership for `entity` at `now_secs` against `state`.
  virtual bool self_verify_at(const identity::EntityId& entity, const OrgRevocationStateView& state,
                              std::uint64_t now_secs) const = 0;
  // The one setting handed through unchanged to the org admission check.
  virtual std::uint64_t admission_setting() const = 0;
};

// The mesh node's fields the gate reads. Slots are atomically swappable; loads take no lock.
class ProviderNode {
 public:
  virtual ~ProviderNode() = default;
  virtual std::shared_ptr<const SubnetGatewayAuthorityState> subnet_authority_state() const = 0;
  virtual std::uint32_t topology_epoch() const = 0;
  virtual const SubnetFloorRegistry& floor_registry() const = 0;
  virtual const identity::EntityId& entity_id() const = 0;
  virtual std::shared_ptr<const NodeAuthorityView> node_authority() const = 0;
  virtual std::shared_ptr<const OrgRevocationStoreView> revocation_store() const = 0;
};

// ---- registration ----

// What the org admission consults for a service; its operations are the org admission's.
class AdmissionHook {
 public:
  virtual ~AdmissionHook() = default;
};

enum class RegisteredServiceError : std::uint8_t { RequiresProtectedMode };
// "protected registration requires an org-protected admission mode, not PublicAuthenticated"
std::string_view message(RegisteredServiceError e) noexcept;

inline constexpr std::uint8_t kPublicAuthenticated = 0;

struct RegisteredRpcService {
  std::shared_ptr<const std::string> service;
  std::uint64_t registration_id = 0;
  std::shared_ptr<const AdmissionHook> admission_hook;
  std::optional<SubnetExportBinding> export_binding;
  std::uint8_t class_byte = 0;
  std::uint8_t mode = kPublicAuthenticated;

  // A public service: a no-op hook, no binding, mode PublicAuthenticated.
  static RegisteredRpcService make_public(std::uint64_t registration_id, std::string service);
  // Org admission required; mode PublicAuthenticated is refused (the caller then undoes the
  // inbound registration).
  static std::expected<RegisteredRpcService, RegisteredServiceError> make_protected(
      std::uint64_t registration_id, std::string service, std::uint8_t mode, std::shared_ptr<const AdmissionHook> hook);
  // Org admission plus the entitlement to export at a declared boundary.
  static std::expected<RegisteredRpcService, RegisteredServiceError> subnet_exported(
      std::uint64_t registration_id, std::string service, std::uint8_t mode, SubnetExportBinding binding,
      std::shared_ptr<const AdmissionHook> hook);
};

// ---- the request digest ----

// The fields of a vRPC request the digest covers.
struct RpcHeaderView {
  std::string_view name;
  ByteView value;
};
struct RpcRequestView {
  std::string_view service;
  std::uint64_t deadline_ns = 0;
  std::uint16_t flags = 0;
  std::span<const RpcHeaderView> headers;
  ByteView body;
};

struct WireBoundsError {
  std::string_view field;  // "service", "headers", "header name", "header value" or "body"
  std::size_t actual = 0;
  std::size_t limit = 0;
  friend bool operator==(const WireBoundsError&, const WireBoundsError&) = default;
};
std::string message(const WireBoundsError& e);

// The header that carries the org call proof; it is left out of the digest it proves.
inline constexpr std::string_view kOrgAdmissionHeader = "vyx-org-admission";
inline constexpr std::string_view kOrgRequestDigestContext = "vyx-org-rpc-request-v1";

// ---- facts and stamps ----

// Which installed objects a call was admitted against. Addresses only: equal means the same
// object is still installed (the facts keep them alive, so an address is never reused).
struct AdmissionStamp {
  bool state_open = false;
  const void* state = nullptr;
  const void* node_authority = nullptr;
  const void* store = nullptr;
  bool poisoned = false;
};

struct SubnetExportFacts {
  std::shared_ptr<const SubnetGatewayAuthorityState> state;
  std::uint64_t authorization_epoch = 0;
  Key32 authority{};
  std::uint32_t topology_epoch = 0;

  // The same state object is installed, the topology epoch is unchanged and no floor raised
  // the authority's authorization epoch since. Expiry and rights are not rechecked.
  bool is_current(const ProviderNode& node) const;
};

struct ProviderFacts {
  AdmissionStamp stamp;
  std::shared_ptr<const NodeAuthorityView> node_authority;
  std::shared_ptr<const OrgRevocationStoreView> store;
  std::shared_ptr<const OrgRevocationStateView> state;
  identity::EntityId entity_id;
  Key32 owner_org_id{};
  std::uint64_t admission_setting = 0;
};

namespace org_admission_gate {

// Service name <= 255 bytes, <= 32 headers, header names <= 64 and values <= 4096 bytes, body
// <= 4,194,304 bytes; the first violation in that order of checking.
std::expected<void, WireBoundsError> validate_wire_bounds(const RpcRequestView& request);
// The request payload encoding: u8 name length, name, u64 deadline, u16 flags, u8 header
// count, per header u8 name length, name, u16 value length, value, u32 body length, body.
Bytes encode_request(const RpcRequestView& request);

// BLAKE3 key derivation (context kOrgRequestDigestContext) over the encoding of the request
// without its kOrgAdmissionHeader headers: binds a call proof to service, deadline, flags,
// the other headers and the body.
std::expected<crypto::Digest256, WireBoundsError> org_request_digest(const RpcRequestView& request);

// The node may export at `binding` now: its gateway state matches the binding's authority
// and topology epoch, is current against the floors and unexpired, and holds BOUNDARY at
// exactly the bound subnet, which is a declared boundary.
std::expected<SubnetExportFacts, AdmissionDenied> verify_subnet_export(const ProviderNode& node,
                                                                      const SubnetExportBinding& binding,
                                                                      std::uint64_t now_ns);
// The node's own org authority is installed, its revocation store open and healthy, and the
// authority verifies for the node's entity at now.
std::expected<ProviderFacts, AdmissionDenied> verify_provider_authority(const ProviderNode& node,
                                                                       std::uint64_t now_ns);
AdmissionStamp capture_admission_stamp(const ProviderNode& node);

// The predicate the org admission calls after verifying the call binding: the call stays
// admitted only if nothing it was admitted against has changed since.
bool recheck(const ProviderNode& node, const ProviderFacts& facts, const SubnetExportFacts* export_facts);

}  // namespace org_admission_gate

}  // namespace vyx::mesh::subnet
