/*
 * Converts organisation and capability ids to hex, parses organisation ids back, and derives
 * capability ids by hashing a tag; service names pass through the same hash as plain tags.
 */
#include "mesh/org/ids.h"

#include "core/hex.h"
#include "crypto/blake3.h"

namespace vyx::mesh::org {

std::string OrgId::to_hex() const { return core::to_hex(bytes_); }

std::string OrgId::debug_string() const {
  return "OrgId(" + core::to_hex(ByteView(bytes_.data(), 8)) + "...)";
}

std::expected<OrgId, std::string> OrgId::from_hex(std::string_view text) {
  auto decoded = core::from_hex(text);
  if (!decoded) return std::unexpected(std::string(core::message(decoded.error())));
  // Must precede the memcpy, which reads 32 bytes whatever was decoded; 62 digits give 31 bytes
  // and are refused.
  if (decoded->size() != kSize) return std::unexpected(std::string("org_id must be 32 bytes"));
  Bytes32 bytes;
  std::memcpy(bytes.data(), decoded->data(), kSize);
  return OrgId(bytes);
}

CapabilityAuthorityId CapabilityAuthorityId::for_tag(std::string_view tag) noexcept {
  auto digest = crypto::blake3_derive_key(
      "vyx-org-capability-v1", ByteView(reinterpret_cast<const std::uint8_t*>(tag.data()), tag.size()));
  Bytes32 bytes;
  std::memcpy(bytes.data(), digest.data(), kSize);
  return CapabilityAuthorityId(bytes);
}

CapabilityAuthorityId CapabilityAuthorityId::for_service(std::string_view service) {
  // Service "echo" gets the same id as for_tag("vrpc:echo"), and a different one from
  // for_tag("echo").
  std::string tag = "vrpc:";
  tag += service;
  return for_tag(tag);
}

std::string CapabilityAuthorityId::to_hex() const { return core::to_hex(bytes_); }

}  // namespace vyx::mesh::org
