// This node asking a publisher for channel membership: one Subscribe or Unsubscribe message
// (subprotocol 0x0A00) under a fresh random nonce, registered before it is sent, answered by
// the publisher's acknowledgement, which packet intake hands to the waiting request by nonce
// (only when it comes from the publisher asked). No retry: one request is one message.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "mesh/channel/membership.h"

namespace vyx::mesh::node::channels {

// What the publisher answered.
struct MembershipOutcome {
  bool accepted = false;
  std::optional<channel::AckReason> reason;
  friend bool operator==(const MembershipOutcome&, const MembershipOutcome&) = default;
};

// "membership request rejected: " + None / Some(Unauthorized) / ... : the refusal as an error.
inline constexpr std::string_view kRejectedPrefix = "membership request rejected: ";

}  // namespace vyx::mesh::node::channels
