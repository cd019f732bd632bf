#pragma once

#include <string>

namespace vyx::core {

// Shortest round-trip text of a double: the fewest digits that read back as exactly `v`, laid
// out as a person writes decimals. NaN and the infinities give "NaN", "inf" and "-inf"; a zero
// keeps its sign.

// Fixed notation while 10^min_fixed_exponent <= |v| < 10^16, always with a fraction ("1.0",
// "0.1", "123.456"); exponent form outside ("1e16", "1.5e-7", "5e-324"); zeros as "0.0" and
// "-0.0".
void append_shortest(std::string& out, double v, int min_fixed_exponent);

// Fixed notation at every magnitude, without a fraction when whole ("8", "0.5", "0.0000001",
// "1" followed by 300 zeros for 1e300); zeros as "0" and "-0".
void append_plain(std::string& out, double v);

}  // namespace vyx::core
