// This node asking a publisher for channel membership: one Subscribe or Unsubscribe message
// (subprotocol 0x0A00) under a fresh random nonce, registered before it is sent, answered by
// the publisher's acknowledgement, which packet intake hands to the waiting request by nonce
// (only when it comes from the publisher asked). A request or acknowledgement lost on the way is
// made good by sending the same message again, kMembershipResendFirst after the first and each
// gap twice the one before, at most kMembershipResendMaxGap (so that a path that carried
// nothing for a few seconds is tried again soon after it is back), until the acknowledgement
// comes or membership_ack_timeout passes;
// the publisher answers a repeated nonce with the acknowledgement it gave the first time.
// The first gap is a few round trips of a wide-area path: no round trip of the path is known
// when a first call subscribes its reply channel, and a lost request costs the call that gap
// (400 ms before, ten round trips of a 40 ms path). A path slower than that has the request
// once or twice more, which the publisher answers alike.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "mesh/channel/membership.h"

namespace vyx::mesh::node::channels {

inline constexpr std::chrono::milliseconds kMembershipResendFirst{100};
inline constexpr std::chrono::milliseconds kMembershipResendMaxGap{1000};

// The gap before the next copy of a membership request, after a gap of `gap`.
inline std::chrono::steady_clock::duration next_membership_gap(std::chrono::steady_clock::duration gap) {
  return std::min<std::chrono::steady_clock::duration>(gap * 2, kMembershipResendMaxGap);
}

// How long the copy sent last had been on its way when the acknowledgement came `elapsed`
// after the first: the round trip the answer shows, without the gaps before the resends.
inline std::chrono::steady_clock::duration since_latest_copy(std::chrono::steady_clock::duration elapsed) {
  std::chrono::steady_clock::duration sent = std::chrono::steady_clock::duration::zero();
  std::chrono::steady_clock::duration gap = kMembershipResendFirst;
  while (sent + gap <= elapsed) {
    sent += gap;
    gap = next_membership_gap(gap);
  }
  return elapsed - sent;
}

// What the publisher answered.
struct MembershipOutcome {
  bool accepted = false;
  std::optional<channel::AckReason> reason;
  friend bool operator==(const MembershipOutcome&, const MembershipOutcome&) = default;
};

// "membership request rejected: " + None / Some(Unauthorized) / ... : the refusal as an error.
inline constexpr std::string_view kRejectedPrefix = "membership request rejected: ";

}  // namespace vyx::mesh::node::channels
