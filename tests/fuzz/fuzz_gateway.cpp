// The capability gateway's argument normaliser on arbitrary text. What it accepts is one JSON
// object whose compact sorted text reads back as the same object; what it refuses carries one
// of its two messages. Error documents built from any text must read back as exactly two
// string members.

#include <boost/json.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/utf8.h"
#include "frontend/capability_gateway/gateway.h"
#include "mcp/model.h"

namespace {

using namespace vyx::frontend::gateway;

void require(bool ok) {
  if (!ok) std::abort();
}

void check_arguments(std::string_view text) {
  auto args = normalize_invoke_args(text);
  if (!args) {
    const std::string& e = args.error();
    require(e == "arguments must be a JSON object" || e.starts_with("arguments must be a JSON object: "));
    return;
  }
  auto written = vyx::mcp::write_sorted_json(boost::json::value(*args));
  require(written.has_value());
  auto again = normalize_invoke_args(*written);
  require(again.has_value() && *again == *args);
  auto rewritten = vyx::mcp::write_sorted_json(boost::json::value(*again));
  require(rewritten.has_value() && *rewritten == *written);
}

void check_error_document(std::string_view text) {
  if (!vyx::core::is_valid_utf8(text)) return;
  const std::string doc = err_json("invalid_arguments", text);
  boost::system::error_code ec;
  auto v = boost::json::parse(doc, ec);
  require(!ec && v.is_object() && v.as_object().size() == 2);
  require(v.at("error").as_string() == text && v.at("status").as_string() == "invalid_arguments");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  check_arguments(text);
  check_error_document(text);
  return 0;
}
