// The small value types every part of organisation trust shares: the organisation id, the
// id of a capability, and the audience scope that stored private announcements and org
// routing slots are keyed by.
#pragma once

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <expected>
#include <string>
#include <string_view>

#include "core/bytes.h"

namespace vyx::mesh::org {

using Bytes32 = std::array<std::uint8_t, 32>;

// An organisation: the 32-byte compressed Edwards point of its Ed25519 public key. Compared,
// ordered and hashed byte-wise.
class OrgId {
 public:
  static constexpr std::size_t kSize = 32;
  constexpr OrgId() noexcept = default;
  constexpr explicit OrgId(const Bytes32& bytes) noexcept : bytes_(bytes) {}

  const Bytes32& bytes() const noexcept { return bytes_; }
  ByteView view() const noexcept { return bytes_; }

  // Display: 64 lowercase hexadecimal digits.
  std::string to_hex() const;
  std::string to_string() const { return to_hex(); }
  // Debug: "OrgId(" + the first 8 bytes as 16 lowercase digits + "...)".
  std::string debug_string() const;
  // JSON text: the hex decoder's message on bad text, "org_id must be 32 bytes" on a
  // decoded length other than 32.
  static std::expected<OrgId, std::string> from_hex(std::string_view text);

  friend constexpr bool operator==(const OrgId&, const OrgId&) noexcept = default;
  friend constexpr auto operator<=>(const OrgId&, const OrgId&) noexcept = default;

 private:
  Bytes32 bytes_{};
};

// A capability as organisation trust names it: BLAKE3 derive-key "vyx-org-capability-v1" over
// the tag's UTF-8 bytes. A vRPC service's tag is "vrpc:" followed by the service name.
class CapabilityAuthorityId {
 public:
  static constexpr std::size_t kSize = 32;
  constexpr CapabilityAuthorityId() noexcept = default;
  constexpr explicit CapabilityAuthorityId(const Bytes32& bytes) noexcept : bytes_(bytes) {}

  static CapabilityAuthorityId for_tag(std::string_view tag) noexcept;
  static CapabilityAuthorityId for_service(std::string_view service);

  const Bytes32& bytes() const noexcept { return bytes_; }
  ByteView view() const noexcept { return bytes_; }
  std::string to_hex() const;

  friend constexpr bool operator==(const CapabilityAuthorityId&, const CapabilityAuthorityId&) noexcept = default;
  friend constexpr auto operator<=>(const CapabilityAuthorityId&, const CapabilityAuthorityId&) noexcept = default;

 private:
  Bytes32 bytes_{};
};

// The audience a stored private announcement (and an org routing slot) belongs to.
//   kind 0: no audience (never stored); the identifiers are ignored
//   kind 1: the owner audience: (organisation id, audience id of the owner audience key)
//   kind 2: a grant audience: (grant id, audience id of the grant's audience)
// Ordered by kind, then (kinds 1 and 2) by the first identifier and the second, byte-wise;
// two kind-0 scopes are equal whatever their bytes.
struct CapabilityAudienceScope {
  std::uint8_t kind = 0;
  Bytes32 first{};
  Bytes32 second{};

  static CapabilityAudienceScope none() noexcept { return {}; }
  static CapabilityAudienceScope owner(const OrgId& org, const Bytes32& audience_id) noexcept {
    return {1, org.bytes(), audience_id};
  }
  static CapabilityAudienceScope grant(const Bytes32& grant_id, const Bytes32& audience_id) noexcept {
    return {2, grant_id, audience_id};
  }

  friend bool operator==(const CapabilityAudienceScope& a, const CapabilityAudienceScope& b) noexcept {
    return (a <=> b) == std::strong_ordering::equal;
  }
  friend std::strong_ordering operator<=>(const CapabilityAudienceScope& a,
                                          const CapabilityAudienceScope& b) noexcept {
    if (auto c = a.kind <=> b.kind; c != 0) return c;
    if (a.kind == 0) return std::strong_ordering::equal;
    if (auto c = a.first <=> b.first; c != 0) return c;
    return a.second <=> b.second;
  }
};

struct OrgIdHash {
  std::size_t operator()(const OrgId& id) const noexcept {
    std::uint64_t h;
    std::memcpy(&h, id.bytes().data(), sizeof h);
    return static_cast<std::size_t>(h);
  }
};

}  // namespace vyx::mesh::org
