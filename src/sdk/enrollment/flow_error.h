// The failure of a device's join or renewal over the mesh.
#pragma once

#include <cstdint>
#include <string>

#include "sdk/enrollment/records.h"

namespace vyx::sdk {

enum class JoinFlowErrc : std::uint8_t {
  InvalidInvite,  // "invalid invite string: {enrollment error}"
  NoIdentity,     // "this mesh has no device identity to enroll (build it with an identity)"
  PublicOnly,     // "signer keypair is public-only": nothing can be signed, nothing is sent
  Transport,      // "enrollment transport failed: {detail}"
  Join,           // the join error's text
};

struct JoinFlowError {
  JoinFlowErrc code;
  std::string detail;  // Transport's detail
  EnrollmentError invite{EnrollmentErrc::MalformedInvite, {}};
  JoinError join{JoinErrc::MalformedOutcome};

  static JoinFlowError transport(std::string detail) { return {JoinFlowErrc::Transport, std::move(detail)}; }
  std::string message() const;
};

}  // namespace vyx::sdk
