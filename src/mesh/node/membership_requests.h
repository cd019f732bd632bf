// This node asking a publisher for channel membership: one Subscribe or Unsubscribe message
// (subprotocol 0x0A00) under a fresh random nonce, registered before it is sent, answered by
// the publisher's acknowledgement, which packet intake hands to the waiting request by nonce
// (only when it comes from the publisher asked). A request or acknowledgement lost on the way is
// made good by sending the same message again, kMembershipResendFirst after the first and each
// gap twice the one before, at most kMembershipResendMaxGap (so that a path that carried
// nothing for a few seconds is tried again soon after it is back), until the acknowledgement
// comes or membership_ack_timeout passes;
// the publisher answers a repeated nonce with the acknowledgement it gave the first time.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "mesh/channel/membership.h"

namespace vyx::mesh::node::channels {

inline constexpr std::chrono::milliseconds kMembershipResendFirst{400};
inline constexpr std::chrono::milliseconds kMembershipResendMaxGap{1000};

// What the publisher answered.
struct MembershipOutcome {
  bool accepted = false;
  std::optional<channel::AckReason> reason;
  friend bool operator==(const MembershipOutcome&, const MembershipOutcome&) = default;
};

// "membership request rejected: " + None / Some(Unauthorized) / ... : the refusal as an error.
inline constexpr std::string_view kRejectedPrefix = "membership request rejected: ";

}  // namespace vyx::mesh::node::channels
