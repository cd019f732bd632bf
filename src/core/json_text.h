#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// Text helpers shared by the JSON reader, the writers and the record readers.
namespace vyx::core::json {

// Appends the UTF-8 form of a Unicode scalar value.
void append_utf8(std::string& out, char32_t code_point);

// Appends `s` as a JSON string with the minimal escapes: quote, backslash, and control
// characters as \b \f \n \r \t or \u00xx; everything else, non-ASCII included, as it is.
// `s` must be valid UTF-8.
void append_json_string(std::string& out, std::string_view s);
// Whether append_json_string writes `s` unchanged between its quotes: no byte needs an escape.
bool is_plain_json_text(std::string_view s) noexcept;

// `s` double-quoted the way messages quote texts: quote, backslash, \t \r \n \0 escaped,
// other control characters (C1 included) as \u{hex}. `s` must be valid UTF-8.
std::string debug_quote(std::string_view s);

}  // namespace vyx::core::json
