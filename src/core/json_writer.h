#pragma once

#include <boost/json/fwd.hpp>

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace vyx::core::json {

enum class WriteError : std::uint8_t {
  NonFiniteNumber,   // NaN or an infinity where the caller asked to refuse them
  FloatInCanonical,  // canonical JSON carries no floating-point numbers
  InvalidUtf8,       // a string or key that is not UTF-8 text
  NotAnObject,       // signing bytes are made from objects only
};

std::string_view message(WriteError e) noexcept;

// What the compact writer does with NaN and the infinities, which JSON cannot express.
enum class NonFinite : std::uint8_t { Refuse, Null };

// Compact JSON: no whitespace, object members in insertion order, strings with the minimal
// escapes (non-ASCII kept as UTF-8), floats in their shortest round-trip form.
std::expected<std::string, WriteError> write_compact(const boost::json::value& v,
                                                     NonFinite non_finite = NonFinite::Refuse);

// Canonical JSON, the form that is signed and hashed: keys sorted by their UTF-8 bytes at every
// level, no insignificant whitespace, the compact writer's string escapes, and no floating-point
// numbers at all (a double is refused even when it holds an integral value).
std::expected<std::string, WriteError> write_canonical(const boost::json::value& v);

// The bytes a signature covers: the canonical form of the object `v` without its top-level
// member `signature_field` (absent is fine; nested members of that name stay).
std::expected<std::string, WriteError> signing_bytes(const boost::json::value& v,
                                                     std::string_view signature_field);

// The shortest text that reads back as exactly `v`: fixed notation while the decimal point
// falls within 16 digits ("1.0", "0.1", "123.456", "0.00001"), exponent form beyond ("1e16",
// "1.5e-7", "5e-324"); zeros keep their sign ("-0.0"). NaN and the infinities give "NaN",
// "inf" and "-inf", which are for messages and never written as JSON.
std::string format_f64(double v);
void append_f64(std::string& out, double v);

}  // namespace vyx::core::json
