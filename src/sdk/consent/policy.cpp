/*
 * Answers whether a capability may be invoked by looking its id up in two ordered sets, which
 * allow, pin and unpin edit. No lock guards the sets, so an edit must not overlap a read on
 * another thread.
 */
#include "sdk/consent/policy.h"

namespace vyx::sdk::consent {

std::string_view to_string(Decision d) noexcept {
  return d == Decision::Allowed ? "allowed" : "requires_approval";
}

bool credential_requires_consent(std::optional<std::string_view>) noexcept { return true; }

void ConsentPolicy::allow(const CapabilityId& id) { allowlist_.insert(id); }
void ConsentPolicy::pin(const CapabilityId& id) { pinned_.insert(id); }
void ConsentPolicy::unpin(const CapabilityId& id) { pinned_.erase(id); }
// An empty set answers without hashing the id: most gateways hold none.
bool ConsentPolicy::is_pinned(const CapabilityId& id) const { return !pinned_.empty() && pinned_.contains(id); }
bool ConsentPolicy::is_allowed(const CapabilityId& id) const { return !allowlist_.empty() && allowlist_.contains(id); }

std::vector<std::string> ConsentPolicy::pinned() const {
  std::vector<std::string> out;
  out.reserve(pinned_.size());
  // The set's order is already by display form, so no sort is needed. Ids ("a", "b/c") and ("a/b",
  // "c") are separate entries and give "a/b/c" twice.
  for (const auto& id : pinned_) out.push_back(id.display());
  return out;
}

Decision ConsentPolicy::decide(const CapabilityId& id, std::optional<std::string_view> credential_status) const {
  // Every status requires consent, so only the two sets decide.
  (void)credential_requires_consent(credential_status);
  // Either set suffices: unpinning an id that is also allowlisted leaves it Allowed.
  if (allowlist_.contains(id) || pinned_.contains(id)) return Decision::Allowed;
  return Decision::RequiresApproval;
}

}  // namespace vyx::sdk::consent
