#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

namespace vyx::bus {

// A quick, allocation-free check that text[pos..] begins with one JSON value, giving the offset
// just after it. It accepts a strict subset of what the system's JSON reader accepts (numbers
// are limited to short forms that cannot overflow, surrogates must pair, strings must be UTF-8,
// containers nest at most max_depth deep), so whatever it accepts the reader reads too; a
// refusal only means "ask the reader". White space is allowed between tokens, not before the
// value.
std::optional<std::size_t> scan_json_value(std::string_view text, std::size_t pos, std::size_t max_depth);

}  // namespace vyx::bus
