// The pin file's text, "mcp-pins.json": one object whose "pins" array lists every record in
// ascending order of its "cap_id", each an object with "cap_id" then "state":
//
//   {
//     "pins": [
//       {
//         "cap_id": "31/read_file",
//         "state": "approved"
//       }
//     ]
//   }
//
// Two spaces per level, ": " after a key, no newline after the closing brace; an empty store
// is the three lines `{`, `  "pins": []`, `}`. Reading ignores unknown keys, takes an absent
// "pins" as empty, refuses a key given twice in one object, a missing "cap_id" or "state" and
// any state word but "pending" and "approved"; of records repeating one "cap_id" the last wins.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <string>
#include <string_view>

#include "core/json_error.h"

namespace vyx::sdk::pins {

enum class PinState : std::uint8_t { Pending, Approved };
// "pending", "approved".
std::string_view to_string(PinState s) noexcept;

// Records by the display form stored in the file, as it was written (never re-canonicalised).
using PinMap = std::map<std::string, PinState>;

// The records of a pin file's text, or the reader's first error (its message and position).
std::expected<PinMap, core::json::Error> parse_pin_file(std::string_view text);
std::string write_pin_file(const PinMap& pins);

}  // namespace vyx::sdk::pins
