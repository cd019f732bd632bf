/*
 * Decides whether a provider node may serve a protected or subnet-exported call, and computes the
 * request digest that a call proof is bound to. Registration first gives a service its mode, its
 * hook and, for exports, a binding. The two verify functions then read the node's installed state
 * and on success return facts that share ownership of the objects they checked. A later recheck
 * compares those facts with what the node holds by then, so the facts must be kept until it has
 * run. The digest path stands apart and depends on the request alone.
 */
#include "mesh/subnet/admission_gate.h"

#include <array>

#include <fmt/format.h>

#include "core/endian.h"
#include "crypto/blake3.h"

namespace vyx::mesh::subnet {

// The enum value is the index, so the table must keep the enumerators' order: 21 gives
// "ProviderAuthorityUnavailable". A value of 30 or more, which only a cast can produce, gets the
// generic name instead of a read past the end.
std::string_view debug_name(AdmissionDenied d) noexcept {
  static constexpr std::array<std::string_view, 30> kNames = {
      "NotOrgProtected",          "MissingHeader",
      "MultipleHeaders",          "MalformedProof",
      "StreamingUnsupported",     "MemberBindingMismatch",
      "ActingOrgMismatch",        "UnexpectedCapabilityGrant",
      "MissingCapabilityGrant",   "ForeignIssuer",
      "GranteeMismatch",          "InsufficientRights",
      "CapabilityMismatch",       "TargetNotCovered",
      "DispatcherGrantScope",     "DispatcherGrantInvalid",
      "MembershipInvalid",        "MembershipRevoked",
      "CapabilityGrantInvalid",   "ProofExpired",
      "BindingInvalid",           "ProviderAuthorityUnavailable",
      "AuthorityChanged",         "Replay",
      "CallIdCollision",          "ReplayCapacity",
      "PerCallerReplayCapacity",  "PerOrganizationReplayCapacity",
      "ExternalPoolReplayCapacity", "ProviderPolicyRejected",
  };
  const auto i = static_cast<std::size_t>(d);
  return i < kNames.size() ? kNames[i] : std::string_view("AdmissionDenied");
}

std::string_view message(RegisteredServiceError) noexcept {
  return "protected registration requires an org-protected admission mode, not PublicAuthenticated";
}

// The display text of the vRPC codec's length error, so a bound refused here reads the same
// as one refused by the codec.
std::string message(const WireBoundsError& e) {
  return fmt::format("length {} exceeds limit {} for {}", e.actual, e.limit, e.field);
}

namespace {

// A hook that asks nothing: public services are not org-admitted.
class NoopAdmissionHook final : public AdmissionHook {};

}  // namespace

RegisteredRpcService RegisteredRpcService::make_public(std::uint64_t registration_id, std::string service) {
  RegisteredRpcService r;
  r.service = std::make_shared<const std::string>(std::move(service));
  r.registration_id = registration_id;
  // A real object rather than null, so the hook of a public service can be used like that of a
  // protected one.
  r.admission_hook = std::make_shared<const NoopAdmissionHook>();
  return r;
}

std::expected<RegisteredRpcService, RegisteredServiceError> RegisteredRpcService::make_protected(
    std::uint64_t registration_id, std::string service, std::uint8_t mode, std::shared_ptr<const AdmissionHook> hook) {
  if (mode == kPublicAuthenticated) return std::unexpected(RegisteredServiceError::RequiresProtectedMode);
  RegisteredRpcService r;
  r.service = std::make_shared<const std::string>(std::move(service));
  r.registration_id = registration_id;
  r.admission_hook = std::move(hook);
  r.mode = mode;
  return r;
}

std::expected<RegisteredRpcService, RegisteredServiceError> RegisteredRpcService::subnet_exported(
    std::uint64_t registration_id, std::string service, std::uint8_t mode, SubnetExportBinding binding,
    std::shared_ptr<const AdmissionHook> hook) {
  auto r = make_protected(registration_id, std::move(service), mode, std::move(hook));
  // The binding is only recorded here; verify_subnet_export decides against the node's state
  // whether it may be used. If make_protected refused, its error passes through unchanged.
  if (r) r->export_binding = binding;
  return r;
}

// The epochs are compared for equality, so a move in either direction ends the validity of the
// facts.
bool SubnetExportFacts::is_current(const ProviderNode& node) const {
  return node.subnet_authority_state().get() == state.get() && node.topology_epoch() == topology_epoch &&
         node.floor_registry().auth_epoch(authority) == authorization_epoch;
}

namespace org_admission_gate {

namespace {

// These limits are inclusive and tied to the length fields of the encoding: 255 and 64 fit one
// byte, 4096 fits two, 4,194,304 fits four. A service limit of 256 would let the length byte wrap
// to 0.
constexpr std::size_t kMaxService = 255;
constexpr std::size_t kMaxHeaders = 32;
constexpr std::size_t kMaxHeaderName = 64;
constexpr std::size_t kMaxHeaderValue = 4096;
constexpr std::size_t kMaxBody = 4'194'304;

template <class Headers>
std::expected<void, WireBoundsError> check_bounds(std::string_view service, const Headers& headers,
                                                  std::size_t header_count, ByteView body) {
  if (service.size() > kMaxService) return std::unexpected(WireBoundsError{"service", service.size(), kMaxService});
  // Checking the count before the loop means that no more than 32 headers are walked.
  if (header_count > kMaxHeaders) return std::unexpected(WireBoundsError{"headers", header_count, kMaxHeaders});
  for (const RpcHeaderView& h : headers) {
    if (h.name.size() > kMaxHeaderName) {
      return std::unexpected(WireBoundsError{"header name", h.name.size(), kMaxHeaderName});
    }
    if (h.value.size() > kMaxHeaderValue) {
      return std::unexpected(WireBoundsError{"header value", h.value.size(), kMaxHeaderValue});
    }
  }
  if (body.size() > kMaxBody) return std::unexpected(WireBoundsError{"body", body.size(), kMaxBody});
  return {};
}

// Only within the wire bounds: every length fits its field.
Bytes encode_within_bounds(const RpcRequestView& r) {
  // The 16 fixed bytes are service length 1, deadline 8, flags 2, header count 1 and body length
  // 4; each header adds 3 for its two lengths. A 4-byte service, one header of 3 and 5 bytes and a
  // 10-byte body give 16 + 4 + 10 + 3 + 3 + 5 = 41.
  std::size_t size = 16 + r.service.size() + r.body.size();
  for (const RpcHeaderView& h : r.headers) size += 3 + h.name.size() + h.value.size();
  Bytes out;
  out.reserve(size);
  out.push_back(static_cast<std::uint8_t>(r.service.size()));
  out.insert(out.end(), r.service.begin(), r.service.end());
  core::append_le<std::uint64_t>(out, r.deadline_ns);
  core::append_le<std::uint16_t>(out, r.flags);
  out.push_back(static_cast<std::uint8_t>(r.headers.size()));
  for (const RpcHeaderView& h : r.headers) {
    out.push_back(static_cast<std::uint8_t>(h.name.size()));
    out.insert(out.end(), h.name.begin(), h.name.end());
    core::append_le<std::uint16_t>(out, h.value.size());
    out.insert(out.end(), h.value.begin(), h.value.end());
  }
  core::append_le<std::uint32_t>(out, r.body.size());
  out.insert(out.end(), r.body.begin(), r.body.end());
  return out;
}

std::shared_ptr<const OrgRevocationStateView> state_of(const OrgRevocationStoreView& store) {
  return store.current_state();
}

}  // namespace

std::expected<void, WireBoundsError> validate_wire_bounds(const RpcRequestView& request) {
  return check_bounds(request.service, request.headers, request.headers.size(), request.body);
}

// Checks no bounds itself: call validate_wire_bounds first, since a longer field would have its
// length cut by the narrowing casts.
Bytes encode_request(const RpcRequestView& request) { return encode_within_bounds(request); }

std::expected<crypto::Digest256, WireBoundsError> org_request_digest(const RpcRequestView& request) {
  // The whole request is checked, proof header included, so 32 ordinary headers plus the proof are
  // refused although the 32 kept ones would fit.
  if (auto b = validate_wire_bounds(request); !b) return std::unexpected(b.error());
  std::vector<RpcHeaderView> kept;
  kept.reserve(request.headers.size());
  for (const RpcHeaderView& h : request.headers) {
    // The match is exact and case-sensitive. Every header of this name is dropped and the rest
    // keep their order, so the digest is the same before and after the proof is attached.
    if (h.name != kOrgAdmissionHeader) kept.push_back(h);
  }
  RpcRequestView copy = request;
  // This is a span into `kept`, which must stay alive and unchanged until the encoding is done.
  copy.headers = kept;
  if (auto b = validate_wire_bounds(copy); !b) return std::unexpected(b.error());
  const Bytes encoded = encode_within_bounds(copy);
  return crypto::Blake3Hasher::derive_key(kOrgRequestDigestContext).update(encoded).finalize();
}

std::expected<SubnetExportFacts, AdmissionDenied> verify_subnet_export(const ProviderNode& node,
                                                                      const SubnetExportBinding& binding,
                                                                      std::uint64_t now_ns) {
  const auto fail = std::unexpected(AdmissionDenied::ProviderAuthorityUnavailable);
  // Loaded once and held, so that every check below sees one snapshot even if the node swaps its
  // state meanwhile.
  auto state = node.subnet_authority_state();
  if (!state || !state->contexts || !state->boundaries) return fail;
  const VerifiedGatewayContextSet& contexts = *state->contexts;
  const SubnetBoundarySet& boundaries = *state->boundaries;
  // Both epochs are read once, and the values checked here are the ones stored in the facts. A
  // change after this point therefore shows up in is_current.
  const std::uint32_t topology_epoch = node.topology_epoch();
  const std::uint64_t auth_epoch = node.floor_registry().auth_epoch(binding.authority);

  if (binding.authority != contexts.authority() || binding.authority != boundaries.authority) return fail;
  // All three must equal the node's epoch: a binding, contexts and boundaries at 7 are refused
  // once the node is at 8.
  if (binding.topology_epoch != topology_epoch || contexts.topology_epoch() != topology_epoch ||
      boundaries.topology_epoch != topology_epoch) {
    return fail;
  }
  // Nanoseconds are cut to whole seconds and the expiry second itself is already too late: with
  // expires_at 100, 99.9 s passes and 100.0 s fails.
  if (contexts.authorization_epoch() != auth_epoch || now_ns / 1'000'000'000 >= contexts.expires_at()) return fail;
  if (!boundaries.is_boundary(binding.subnet)) return fail;
  // A declared boundary is not enough; the node must also hold the BOUNDARY right at that subnet.
  const auto rights = contexts.rights_at(binding.subnet);
  if (!rights || !rights->contains(SubnetRights::BOUNDARY)) return fail;
  return SubnetExportFacts{std::move(state), auth_epoch, binding.authority, topology_epoch};
}

std::expected<ProviderFacts, AdmissionDenied> verify_provider_authority(const ProviderNode& node, std::uint64_t now_ns) {
  const auto fail = std::unexpected(AdmissionDenied::ProviderAuthorityUnavailable);
  auto authority = node.node_authority();
  if (!authority) return fail;
  auto store = node.revocation_store();
  if (!store || store->is_poisoned()) return fail;
  auto state = state_of(*store);
  if (!state) return fail;
  if (!authority->self_verify_at(node.entity_id(), *state, now_ns / 1'000'000'000)) return fail;
  // Asked a second time because the store may have become poisoned while the authority was being
  // verified.
  if (store->is_poisoned()) return fail;

  ProviderFacts facts;
  // The stamp must be taken before the moves below, which leave the local pointers null.
  facts.stamp = AdmissionStamp{true, state.get(), authority.get(), store.get(), false};
  facts.entity_id = node.entity_id();
  facts.owner_org_id = authority->owner_org_id();
  facts.admission_setting = authority->admission_setting();
  facts.node_authority = std::move(authority);
  facts.store = std::move(store);
  facts.state = std::move(state);
  return facts;
}

// Cannot refuse: whatever is not installed stays null, and without a store or state `state_open`
// stays false, which recheck turns into a refusal.
AdmissionStamp capture_admission_stamp(const ProviderNode& node) {
  AdmissionStamp stamp;
  const auto authority = node.node_authority();
  stamp.node_authority = authority.get();
  if (const auto store = node.revocation_store()) {
    stamp.store = store.get();
    const auto state = state_of(*store);
    stamp.state_open = state != nullptr;
    stamp.state = state.get();
    stamp.poisoned = store->is_poisoned();
  }
  return stamp;
}

bool recheck(const ProviderNode& node, const ProviderFacts& facts, const SubnetExportFacts* export_facts) {
  const AdmissionStamp fresh = capture_admission_stamp(node);
  const AdmissionStamp& held = facts.stamp;
  // Both stamps need an open state, because two null states would otherwise compare equal.
  const bool same = held.state_open && fresh.state_open && held.poisoned == fresh.poisoned && !fresh.poisoned &&
                    held.state == fresh.state && held.node_authority == fresh.node_authority &&
                    held.store == fresh.store;
  if (!same) return false;
  // A null `export_facts` means that the call has no subnet export to recheck.
  return export_facts == nullptr || export_facts->is_current(node);
}

}  // namespace org_admission_gate

}  // namespace vyx::mesh::subnet
