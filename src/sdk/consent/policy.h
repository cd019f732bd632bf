// The consumer-side consent gate held in memory: the operator's standing allowlist and the
// capabilities pinned by the operator. A capability may be invoked when it is in either set;
// the credential status a capability declares on the wire never lets it past on its own.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "sdk/consent/capability_id.h"

namespace vyx::sdk::consent {

enum class Decision : std::uint8_t { Allowed, RequiresApproval };
// "allowed", "requires_approval".
std::string_view to_string(Decision d) noexcept;

// Whether a wire-declared credential status obliges local consent: true for every status, an
// absent one included. A wire "none" is not trusted, so a discovered capability can only be
// gated more, never less.
bool credential_requires_consent(std::optional<std::string_view> status) noexcept;

// Changed only by its holder; a gateway shares one among its tasks and only reads it there.
class ConsentPolicy {
 public:
  void allow(const CapabilityId& id);
  void pin(const CapabilityId& id);
  // Removing an id that is not pinned is no error. The allowlist is not touched.
  void unpin(const CapabilityId& id);
  // The pinned set only.
  bool is_pinned(const CapabilityId& id) const;
  bool is_allowed(const CapabilityId& id) const;
  // Display forms of the pinned set, ascending.
  std::vector<std::string> pinned() const;
  std::size_t pinned_count() const noexcept { return pinned_.size(); }
  // Nothing allowlisted or pinned: no id is allowed.
  bool empty() const noexcept { return allowlist_.empty() && pinned_.empty(); }

  // Allowed when the id is allowlisted or pinned; the status takes no part in the answer.
  Decision decide(const CapabilityId& id, std::optional<std::string_view> credential_status) const;
  bool requires_approval(const CapabilityId& id, std::optional<std::string_view> credential_status) const {
    return decide(id, credential_status) == Decision::RequiresApproval;
  }

 private:
  std::set<CapabilityId, DisplayOrder> allowlist_;
  std::set<CapabilityId, DisplayOrder> pinned_;
};

}  // namespace vyx::sdk::consent
