// What the island operations of the node answer.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>

#include "mesh/node/node_error.h"

namespace vyx::mesh::node::islands {

// Whether a reservation or release stands: "won" or "lost".
enum class ReservationOutcome : std::uint8_t { kWon = 0, kLost = 1 };
std::string_view to_text(ReservationOutcome outcome) noexcept;

using ReservationResult = std::expected<ReservationOutcome, NodeError>;
// The number of peers a record was sent to. A record the node's own fold refuses is
// kIslandRefused, whose text is this prefix followed by the refusal.
inline constexpr std::string_view kRefusedPrefix = "gang: ";
// Whether a publication failed because the node's own fold refused the record.
bool is_refusal(const NodeError& e) noexcept;
using PublishResult = std::expected<std::uint64_t, NodeError>;
// The island now held, or none when nothing matched or every match was lost.
using ClaimResult = std::expected<std::optional<std::uint64_t>, NodeError>;

}  // namespace vyx::mesh::node::islands
