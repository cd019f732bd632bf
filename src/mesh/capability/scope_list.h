#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/ct_equal.h"
#include "core/json_record.h"

// The audience lists an announcement may carry ("allowed_subnets", "allowed_groups") and the
// metadata keys the system reserves for itself.
namespace vyx::mesh::capability {

// Identifiers that gate access, so equality takes the same time wherever they differ.
template <std::size_t N>
struct ScopeId {
  std::array<std::uint8_t, N> bytes{};

  friend bool operator==(const ScopeId& a, const ScopeId& b) noexcept {
    return core::ct_equal(a.bytes, b.bytes);
  }
};

// The 16-byte subnet identifier of an announcement's audience (not the packed 32-bit subnet
// id of the routing layer).
using SubnetId = ScopeId<16>;
// The 32-byte group identifier of an announcement's audience.
using GroupId = ScopeId<32>;

// JSON: an array of ids, each an array of exactly 16 (or 32) integers 0 to 255, kept in the
// listed order with duplicates. "invalid length 15, expected an array of length 16" for a short
// id, "trailing characters" at the first extra element of a long one, "invalid value: integer
// `256`, expected u8" for a byte out of range.
core::json::Result<std::vector<SubnetId>> read_subnet_ids(core::json::Value v);
core::json::Result<std::vector<GroupId>> read_group_ids(core::json::Value v);

// Exact, case-sensitive keys; no prefix rule (owner-x is an ordinary key).
inline constexpr std::array<std::string_view, 5> kReservedMetadataKeys = {
    "owner", "intent", "priority", "colocate-with", "colocate-with-strict"};
bool is_reserved_metadata_key(std::string_view key) noexcept;

}  // namespace vyx::mesh::capability
