// The describe service "mcp.bridge.describe" and its catalog: the full description of every
// tool a caller may see on this node (`BridgedToolInfo`), the request and reply with their JSON
// forms, the catalog parts (one per live publication, with its admission scope) and the
// handler, which answers from an immutable snapshot swapped in whole by publication.
#pragma once

#include <boost/json/value.hpp>

#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "core/json_error.h"
#include "mcp/model.h"
#include "mesh/rpc/handler.h"

namespace vyx::mcp {

struct BridgedToolInfo {
  std::string tool_id;
  std::string name;
  std::optional<std::string> description;
  boost::json::value input_schema = boost::json::object();
  std::optional<boost::json::value> output_schema;
  std::string version;
  std::string compat_tier;
  std::string credential_status;
  std::string substitutability;
  std::string visibility;
  std::string invocation_scope;
  std::string schema_hash;  // empty when a reader found none
  std::optional<std::string> pricing_terms;
};

// The texts of one record of a describe reply, as a search reads them: borrowed from the
// reply's text, or from the reader's store of decoded texts where the reply wrote one with
// escapes. The schemas are checked as the record reader checks them, and not kept.
struct BridgedToolTexts {
  std::string_view tool_id;
  std::string_view name;
  std::optional<std::string_view> description;
  bool output_schema = false;  // present
  std::string_view version;
  std::string_view compat_tier;
  std::string_view credential_status;
  std::string_view substitutability;
  std::string_view visibility;
  std::string_view invocation_scope;
  std::string_view schema_hash;
  std::optional<std::string_view> pricing_terms;
};

// A lowered tool whose schema text is not JSON: "bridged tool \"id\" has a malformed input
// schema: <reader error with position>".
struct CatalogError {
  std::string tool_id;
  std::string which;  // "input" or "output"
  std::string detail;
  std::string message() const;
};

std::expected<BridgedToolInfo, CatalogError> to_bridged_tool_info(const LoweredTool& tool);
// Every tool in order; the first failure ends the conversion.
std::expected<std::vector<BridgedToolInfo>, CatalogError> to_bridged_tools(const std::vector<LoweredTool>& tools);

// The reply body: {"tools":[...]}, each tool's keys in the record's field order, absent
// optional members left out, schemas with their members sorted.
std::string write_describe_response(const std::vector<BridgedToolInfo>& tools);
// One record of that list, as it is written there.
void append_describe_record(std::string& out, const BridgedToolInfo& tool);
// The longest record a reply can carry: the reply to a describe of that one tool is the record
// inside {"tools":[...]}, and a reply body stops at the codec's limit.
inline constexpr std::size_t kDescribeReplyFrame = sizeof("{\"tools\":[]}") - 1;
inline constexpr std::size_t kMaxDescribeRecord = mesh::rpc::kMaxBody - kDescribeReplyFrame;
// The read forms: objects in any key order (unknown keys skipped, a key twice refused) or
// arrays in field order; only whitespace may follow.
// Replies in the written form are read in one pass straight into the records; anything else
// goes to the general record reader, so the result (or the error) is the general reader's.
std::expected<std::vector<BridgedToolInfo>, core::json::Error> read_describe_response(std::string_view text);
// The two readers on their own. The direct one reads objects of known and unknown members,
// each known one once, with every text it can decode and every number as the general reader
// keeps it, and gives up (nullopt) on anything else, errors included.
std::optional<std::vector<BridgedToolInfo>> read_describe_response_direct(std::string_view text);
// The direct reader's texts without their copies: it reads a reply when the direct reader does,
// with the same texts, and gives up when it does. `decoded` keeps the texts that had escapes
// (a deque: what it holds never moves), for as long as the texts are used.
std::optional<std::vector<BridgedToolTexts>> read_describe_texts(std::string_view text,
                                                                 std::deque<std::string>& decoded);
std::expected<std::vector<BridgedToolInfo>, core::json::Error> read_describe_response_general(std::string_view text);
// The request: its optional tool id filter.
std::expected<std::optional<std::string>, core::json::Error> read_describe_request(std::string_view text);
// {"tool_id":"<id>"}, or {} without a filter.
std::string write_describe_request(const std::optional<std::string>& tool_id);

struct CatalogPart {
  std::vector<BridgedToolInfo> tools;
  std::unordered_set<std::uint64_t> owner_scope;
  bool allow_any_caller = false;
};
using CatalogSnapshot = std::shared_ptr<const std::vector<CatalogPart>>;

// A snapshot with the written text of each of its records (append_describe_record), made
// once when the snapshot is stored: an answer is then the texts of its records joined, the
// same bytes write_describe_response gives. The whole catalogue's answer, for a caller who
// sees every part, is joined once with them and shared by every reply.
struct PreparedCatalog {
  CatalogSnapshot snapshot;
  std::vector<std::vector<std::string>> records;  // per part, per tool
  // Set when every part is open to any caller.
  std::optional<mesh::rpc::SharedBytes> whole;
};

// The shared cell the describe handler reads and publication replaces. Readers copy the
// reference under a short lock; a snapshot is never changed in place.
class CatalogCell {
 public:
  CatalogCell();
  CatalogSnapshot load() const;
  std::shared_ptr<const PreparedCatalog> load_prepared() const;
  // Writes the records' texts before it takes the lock.
  void store(CatalogSnapshot next);

 private:
  mutable std::mutex mu_;
  std::shared_ptr<const PreparedCatalog> prepared_;
};

// 0x8001 when no part is visible to the caller (checked before the body is read), 0x8002
// "invalid describe request: ..." for an unreadable body; otherwise the visible tools,
// filtered by exact tool id. A request for one tool id (or one that cannot be read) is
// answered as the server accepts it, on the thread that received it: that answer is small
// and quick to join. The whole catalogue, which may be large, is answered by the call's task.
class DescribeHandler final : public mesh::rpc::RpcHandler {
 public:
  // A request read: its tool id filter, or why it could not be read.
  using Request = std::expected<std::optional<std::string>, core::json::Error>;
  explicit DescribeHandler(std::shared_ptr<CatalogCell> catalog) : catalog_(std::move(catalog)) {}
  rt::awaitable<mesh::rpc::HandlerResult<mesh::rpc::RpcResponsePayload>> call(mesh::rpc::RpcContext ctx) override;
  std::optional<mesh::rpc::SelfAnswered> prepare(mesh::rpc::RpcContext& ctx, const rt::Handle& rt) override;
  // The answer itself, without the coroutine frame.
  mesh::rpc::HandlerResult<mesh::rpc::RpcResponsePayload> answer(const mesh::rpc::RpcContext& ctx) const;

 private:
  mesh::rpc::HandlerResult<mesh::rpc::RpcResponsePayload> answer(const mesh::rpc::RpcContext& ctx,
                                                                  const Request& request) const;
  std::shared_ptr<CatalogCell> catalog_;
};

// The kept records for a filter: all without one, else those whose id matches exactly.
std::vector<BridgedToolInfo> render(const std::vector<const BridgedToolInfo*>& visible,
                                    const std::optional<std::string>& filter);

}  // namespace vyx::mcp
