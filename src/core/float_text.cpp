#include "core/float_text.h"

#include <charconv>
#include <cmath>
#include <string_view>

namespace vyx::core {

namespace {

// The shortest digits of a finite non-zero |v| and the decimal exponent of the first one:
// |v| = d1.d2d3... * 10^exponent. The digits come from to_chars; only their layout is ours.
struct Decimal {
  std::string digits;
  int exponent = 0;
};

Decimal shortest_decimal(double v) {
  char buf[64];
  const auto r = std::to_chars(buf, buf + sizeof buf, std::fabs(v), std::chars_format::scientific);
  const std::string_view s(buf, static_cast<std::size_t>(r.ptr - buf));
  const std::size_t e = s.find('e');
  Decimal d;
  for (char c : s.substr(0, e)) {
    if (c != '.') d.digits += c;
  }
  std::from_chars(s.data() + e + 1 + (s[e + 1] == '+' ? 1 : 0), s.data() + s.size(), d.exponent);
  return d;
}

// Fixed notation; `whole_fraction` adds ".0" to a whole number.
void append_fixed(std::string& out, const Decimal& d, bool whole_fraction) {
  const int n = static_cast<int>(d.digits.size());
  const int point = d.exponent + 1;  // digits before the decimal point
  if (point >= n) {
    out += d.digits;
    out.append(static_cast<std::size_t>(point - n), '0');
    if (whole_fraction) out += ".0";
  } else if (point > 0) {
    out.append(d.digits, 0, static_cast<std::size_t>(point));
    out += '.';
    out.append(d.digits, static_cast<std::size_t>(point));
  } else {
    out += "0.";
    out.append(static_cast<std::size_t>(-point), '0');
    out += d.digits;
  }
}

// True when v was NaN or an infinity and has been written.
bool append_non_finite(std::string& out, double v) {
  if (std::isnan(v)) {
    out += "NaN";
    return true;
  }
  if (std::isinf(v)) {
    out += v < 0 ? "-inf" : "inf";
    return true;
  }
  return false;
}

}  // namespace

void append_shortest(std::string& out, double v, int min_fixed_exponent) {
  if (append_non_finite(out, v)) return;
  if (std::signbit(v)) out += '-';
  if (v == 0) {
    out += "0.0";
    return;
  }
  const Decimal d = shortest_decimal(v);
  if (d.exponent >= min_fixed_exponent && d.exponent < 16) {
    append_fixed(out, d, true);
    return;
  }
  out += d.digits[0];
  if (d.digits.size() > 1) {
    out += '.';
    out.append(d.digits, 1);
  }
  out += 'e';
  out += std::to_string(d.exponent);
}

void append_plain(std::string& out, double v) {
  if (append_non_finite(out, v)) return;
  if (std::signbit(v)) out += '-';
  if (v == 0) {
    out += '0';
    return;
  }
  append_fixed(out, shortest_decimal(v), false);
}

}  // namespace vyx::core
