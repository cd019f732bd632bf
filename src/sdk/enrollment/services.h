// The operator's side of "vyx.mesh.renew": one renewal request's bytes in, the "VMO1" outcome
// out. Every refusal is a rejected outcome with its reject code and the error's text.
#pragma once

#include <cstdint>

#include "core/bytes.h"
#include "mesh/identity/token.h"
#include "sdk/enrollment/operator.h"

namespace vyx::sdk {

inline constexpr std::string_view kEnrollService = "vyx.mesh.enroll";
inline constexpr std::string_view kRenewService = "vyx.mesh.renew";
// A renewal request is fresh from this long before the operator's clock to kRenewalAhead after.
inline constexpr std::uint64_t kRenewalBehind = 300;
inline constexpr std::uint64_t kRenewalAhead = 60;

// The checks in order: the record (1), the floors and the inventory (6), the device's record
// (8), the root (4), the signature (4), freshness (4), the device's floor (8), the chain's
// bytes (1), one link only (8), the grant verifies without skew (8); then a fresh grant (6),
// the record carried forward and written (6).
Bytes renewal_outcome(const OperatorEnrollment& op, ByteView request, std::uint64_t grant_ttl, std::uint8_t max_depth,
                      mesh::identity::UnixSecondsFn now = mesh::identity::system_unix_secs);

}  // namespace vyx::sdk
