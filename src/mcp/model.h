// MCP tool model and lowering: one `tools/list` entry becomes a channel-safe tool id, a tool
// descriptor and the bridge metadata that publication announces; the schema hash tells equal
// tool schemas from changed ones; the credential classifier says how exposed a wrapped server
// is. Everything here is a pure function of its inputs.
#pragma once

#include <boost/json/value.hpp>

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json_error.h"
#include "mesh/rpc/tool.h"

namespace vyx::mcp {

namespace spec {
// One entry of an MCP `tools/list` result. `name` is what a later `tools/call` must use.
struct Tool {
  std::string name;
  std::optional<std::string> title;
  std::optional<std::string> description;
  boost::json::value input_schema = boost::json::object();  // an empty object when absent
  std::optional<boost::json::value> output_schema;
};
// Reads one entry: other members ignored, a member given twice refused, "name" required.
// Nesting deeper than the JSON reader's limit is refused ("recursion limit exceeded").
std::expected<Tool, core::json::Error> parse_tool(std::string_view text);
}  // namespace spec

enum class CredentialStatus : std::uint8_t { Credentialed = 0, ExternalApi = 1, Unknown = 2, None = 3 };
enum class Substitutability : std::uint8_t { ProviderLocal = 0, ProviderEquivalent = 1 };
enum class CredentialOverride : std::uint8_t { Detect, Credentialed, NoCredentials };

// "credentialed", "external_api", "unknown", "none"; "provider_local", "provider_equivalent".
std::string_view label(CredentialStatus s) noexcept;
std::string_view label(Substitutability s) noexcept;
std::optional<CredentialStatus> credential_status_from_label(std::string_view text) noexcept;
std::optional<Substitutability> substitutability_from_label(std::string_view text) noexcept;
// "detect", "credentialed", "no-credentials".
std::optional<CredentialOverride> credential_override_from_text(std::string_view text) noexcept;

struct LoweringContext {
  std::string server_version;
  std::map<std::string, std::string> pricing;  // MCP tool name -> pricing-terms JSON text
  Substitutability substitutability = Substitutability::ProviderLocal;
  CredentialStatus credential_status = CredentialStatus::Unknown;
};

struct LoweredTool {
  mesh::rpc::ToolDescriptor descriptor;  // descriptor.tool_id is the tool id
  std::string mcp_name;
  std::map<std::string, std::string> bridge_metadata;  // "tool::<id>::<field>"
};

// The one error of classification.
struct ClassifyError {
  std::string message() const { return "--no-credentials lowers the credential status; pass --force to confirm"; }
};

// The name itself when it is channel-safe, else the mapped name cut to 193 bytes, "_" and six
// hex digits of SipHash-1-3 (zero key) over the name and 0xFF.
std::string tool_id_for(std::string_view mcp_name);
// "tool::" + id + "::" + field.
std::string metadata_key(std::string_view tool_id, std::string_view field);

LoweredTool lower_tool(const spec::Tool& tool, const LoweringContext& ctx);

// The canonical value: members sorted by name (the last of a repeated name wins), and a
// "required" member's all-string array sorted. Bounded by the nesting of its input, which every
// reader of this library limits.
boost::json::value canonicalize_json_under(const boost::json::value& v, std::optional<std::string_view> under);
// 32 hex digits: the first 16 bytes of BLAKE2s-256 over the canonical compact text.
std::string schema_hash(const boost::json::value& schema);
// The same digits appended to `out`.
void append_schema_hash(std::string& out, const boost::json::value& schema);
// Compact text with members in ascending byte order of their names, integers as integers and
// doubles in the shortest round-trip form (plain between exponents -5 and 15, else "1e+21").
// Fails only for a non-finite number or text that is not UTF-8.
std::expected<std::string, std::string> write_sorted_json(const boost::json::value& v);

namespace credentials {
std::expected<CredentialStatus, ClassifyError> classify(std::string_view program, const std::vector<std::string>& args,
                                                        const std::vector<std::pair<std::string, std::string>>& env,
                                                        std::optional<CredentialOverride> override_, bool force);
}
bool is_known_external_api(std::string_view program, const std::vector<std::string>& args);

}  // namespace vyx::mcp
