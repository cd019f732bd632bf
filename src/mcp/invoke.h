// The serving end of a tool call: one vRPC unary service per published tool, named by its
// tool id, behind a `WrapInvokeHandler` that runs the admission gates in a fixed order
// (delegation or owner scope, arguments, payment, approval), hands the call to the host's
// `ToolInvoker` and encodes the MCP tool result as the reply.
#pragma once

#include <boost/json/value.hpp>

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "core/bytes.h"
#include "core/json_error.h"
#include "core/rt/runtime.h"
#include "mcp/delegation.h"
#include "mcp/schematic.h"
#include "mesh/rpc/handler.h"

namespace vyx::mcp {

struct CallToolResult {
  std::vector<boost::json::value> content;
  bool is_error = false;
  std::optional<boost::json::value> structured_content;

  static CallToolResult text_ok(std::string_view text);
  static CallToolResult text_error(std::string_view text);
  // The "text" of every {"type":"text"} item, joined without separator.
  std::string text() const;
};

// {"content":[...],"isError":b[,"structuredContent":v]}, items with sorted members.
std::expected<std::string, std::string> encode_result(const CallToolResult& result);
// The read form: an object of optional keys (unknown skipped, twice refused, null structured
// content absent) or an array of up to three in that order; only whitespace may follow.
std::expected<CallToolResult, core::json::Error> decode_result(std::string_view text);

struct McpError {
  enum class Kind : std::uint8_t { Spawn, Io, Closed, Protocol, Decode };
  Kind kind;
  std::string text;       // the operating-system, transport or reader text; the protocol message
  std::int64_t code = 0;  // Protocol
  static McpError closed(std::string text) { return {Kind::Closed, std::move(text), 0}; }
  std::string message() const;
};

using ToolOutcome = std::expected<CallToolResult, McpError>;
// Told the outcome of a tool call started with ToolInvoker::start_tool, once, on the thread that
// finished it; must not wait.
using ToolDone = std::function<void(ToolOutcome)>;

class ToolInvoker {
 public:
  virtual ~ToolInvoker() = default;
  // `name` is the MCP name; `arguments` a JSON object. May run for many calls at once.
  virtual rt::awaitable<ToolOutcome> call_tool(std::string name, boost::json::value arguments) = 0;
  // The same call started without a task of the runtime and without waiting: its outcome goes
  // to `done` from wherever the tool finishes. Once `cancel` fires (the caller cancelled, or was
  // declared failed) the tool is to be stopped and `done` still told, whatever it is told. False
  // when this invoker cannot start it so (nothing was started and `done` is never called); the
  // caller then uses call_tool.
  virtual bool start_tool(const std::string& name, const boost::json::value& arguments, ToolDone done,
                          const mesh::rpc::RpcCancellationToken& cancel) {
    (void)name;
    (void)arguments;
    (void)done;
    (void)cancel;
    return false;
  }
};

struct PaymentRefusal {
  std::string message;
  FailureSchematic schematic;
};

// The provider's payment gate: succeeds when `quote` is paid, belongs to `tool_id` and was
// not redeemed before (a quote serves at most one call).
class PaymentAdmission {
 public:
  virtual ~PaymentAdmission() = default;
  virtual rt::awaitable<std::expected<void, PaymentRefusal>> redeem(std::string tool_id, std::string quote,
                                                                    std::optional<Bytes> quote_signature) = 0;
  // The call `quote` was redeemed for ran, and its answer cannot be sent (past the reply's
  // limit): the quote is to serve the payer's next call instead. A gate that cannot leaves it
  // spent, and the caller that presents it again is told so and pays afresh.
  virtual rt::awaitable<void> give_back(std::string tool_id, std::string quote) {
    (void)tool_id;
    (void)quote;
    co_return;
  }
};

struct ApprovalRequest {
  std::string tool_id;
  std::uint64_t caller_origin = 0;
  bool delegated = false;
};
// The last word before a tool runs: success or a refusal text.
using Approver = std::function<rt::awaitable<std::expected<void, std::string>>(ApprovalRequest)>;

struct WrapInvokeConfig {
  std::string mcp_name;
  std::string tool_id;
  std::unordered_set<std::uint64_t> owner_scope;
  bool allow_any_caller = false;
  std::shared_ptr<ToolInvoker> invoker;
  std::shared_ptr<DelegationGate> delegation_gate;
  std::shared_ptr<Approver> approver;
  std::shared_ptr<PaymentAdmission> payment_admission;
  bool priced = false;
};

const mesh::rpc::Header* find_header(const mesh::rpc::Headers& headers, std::string_view name);

// Status 0x8006, the message as body, and the record's JSON in "vyx-failure-schematic" when it
// is at most 4096 bytes long.
mesh::rpc::RpcResponsePayload payment_refusal(std::string_view message, const FailureSchematic& schematic);

class WrapInvokeHandler final : public mesh::rpc::RpcHandler {
 public:
  explicit WrapInvokeHandler(WrapInvokeConfig config) : cfg_(std::move(config)) {}
  rt::awaitable<mesh::rpc::HandlerResult<mesh::rpc::RpcResponsePayload>> call(mesh::rpc::RpcContext ctx) override;
  // A call that no gate has to wait for (unpriced, no approver, not delegated, small arguments)
  // is admitted on the thread that accepted it and handed to the invoker's start_tool, whose
  // finishing thread answers it: no task of the runtime runs for it.
  std::optional<mesh::rpc::SelfAnswered> prepare(mesh::rpc::RpcContext& ctx, const rt::Handle& rt) override;
  const WrapInvokeConfig& config() const noexcept { return cfg_; }

 private:
  WrapInvokeConfig cfg_;
};

}  // namespace vyx::mcp
