#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>

// Event ids of the point-to-point adapter, "A:B" (the pair form): two unsigned 64-bit decimal
// numbers separated by the first colon, each with at most one leading '+', at least one digit
// and nothing else.
namespace vyx::bus::backend::p2p::event_id_gt {

std::optional<std::pair<std::uint64_t, std::uint64_t>> parse_id(std::string_view text) noexcept;

// Whether `id` comes after `cursor`: numerically (A first) when both are in the pair form,
// otherwise byte by byte, a longer text being greater when the other is its prefix.
bool greater(std::string_view id, std::string_view cursor) noexcept;

}  // namespace vyx::bus::backend::p2p::event_id_gt
