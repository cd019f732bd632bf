// The MCP adapter's readers on arbitrary bytes: the describe reply (its direct reader beside
// the general one), the tool result, the refusal record and the tools/list entry. Whatever
// reads must write back to a text that reads as the same value and writes again to the same
// bytes; a tool entry that reads lowers, and its schema hash is defined; nothing may crash or
// recurse without bound.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "mcp/describe.h"
#include "mcp/invoke.h"
#include "mcp/model.h"
#include "mcp/schematic.h"

namespace {

using namespace vyx;

void require(bool ok) {
  if (!ok) std::abort();
}

void check_describe(std::string_view text) {
  auto tools = mcp::read_describe_response(text);
  // The direct reader reads what the general one reads, or leaves the text to it.
  if (auto direct = mcp::read_describe_response_direct(text)) {
    auto general = mcp::read_describe_response_general(text);
    require(general.has_value() && tools.has_value());
    require(mcp::write_describe_response(*direct) == mcp::write_describe_response(*general));
  }
  if (!tools) return;
  const std::string written = mcp::write_describe_response(*tools);
  auto again = mcp::read_describe_response(written);
  require(again.has_value() && again->size() == tools->size());
  require(mcp::write_describe_response(*again) == written);
}

void check_result(std::string_view text) {
  auto result = mcp::decode_result(text);
  if (!result) return;
  auto written = mcp::encode_result(*result);
  if (!written) return;  // a non-finite number cannot be written
  auto again = mcp::decode_result(*written);
  require(again.has_value());
  require(mcp::encode_result(*again) == written);
  (void)result->text();
}

void check_schematic(std::string_view text) {
  auto record = mcp::FailureSchematic::from_json(text);
  if (!record) return;
  auto written = record->to_json();
  if (!written) return;
  auto again = mcp::FailureSchematic::from_json(*written);
  require(again.has_value() && again->to_json() == written);
}

void check_entry(std::string_view text) {
  auto tool = mcp::spec::parse_tool(text);
  if (!tool) return;
  const auto lowered = mcp::lower_tool(*tool, mcp::LoweringContext{});
  require(!lowered.descriptor.tool_id.empty() && lowered.descriptor.tool_id.size() <= 200);
  require(mcp::schema_hash(tool->input_schema).size() == 32);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  check_describe(text);
  check_result(text);
  check_schematic(text);
  check_entry(text);
  return 0;
}
