/*
 * Lays out a compact JSON object with one member per line, keeping the members' order.
 */
#include "payments/meshpay/wire_json.h"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "core/json_text.h"

namespace vyx::payments::meshpay {

std::string pretty_object(std::string_view compact) {
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(compact, ec);
  // Text that does not parse, is no object or is empty comes back unchanged, so "{}" stays "{}".
  if (ec || !v.is_object() || v.get_object().empty()) return std::string(compact);
  std::string out = "{";
  bool first = true;
  for (const auto& member : v.get_object()) {
    out += first ? "\n  " : ",\n  ";
    first = false;
    core::json::append_json_string(out, member.key());
    out += ": ";
    if (member.value().is_string()) {
      core::json::append_json_string(out, member.value().get_string());
    } else {
      // Nested containers stay compact on their member's line.
      out += boost::json::serialize(member.value());
    }
  }
  out += "\n}";
  return out;
}

}  // namespace vyx::payments::meshpay
