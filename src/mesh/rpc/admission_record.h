// The verified organisation admission of one call, as organisation admission hands it over:
// a fixed-size record of plain values, copied by value into the handler's context.
#pragma once

#include <array>
#include <cstdint>

namespace vyx::mesh::rpc {

struct OrgAdmissionRecord {
  std::array<std::uint8_t, 32> acting_org{};
  std::array<std::uint8_t, 32> caller_entity{};
  std::array<std::uint8_t, 32> provider_org{};
  std::array<std::uint8_t, 32> capability{};
  std::uint64_t expires_at_ns = 0;
  friend bool operator==(const OrgAdmissionRecord&, const OrgAdmissionRecord&) = default;
};

}  // namespace vyx::mesh::rpc
