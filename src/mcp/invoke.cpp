#include "mcp/invoke.h"

#include <boost/json.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/defer.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/json_reader.h"
#include "core/json_record.h"
#include "core/utf8.h"
#include "mcp/codes.h"
#include "mcp/model.h"
#include "mesh/rpc/codec.h"

namespace vyx::mcp {

namespace json = core::json;
using mesh::rpc::HandlerResult;
using mesh::rpc::RpcContext;
using mesh::rpc::RpcHandlerError;
using mesh::rpc::RpcResponsePayload;

namespace {

// Tool arguments may nest 128 levels, the document itself being the first.
constexpr std::size_t kArgumentNesting = 128;

std::string_view view_of(ByteView b) { return {reinterpret_cast<const char*>(b.data()), b.size()}; }

json::Result<std::vector<boost::json::value>> read_content(json::Value v) {
  if (!v.is_array()) return std::unexpected(json::invalid_type(v, "a sequence"));
  if (auto d = json::check_depth(v); !d) return std::unexpected(d.error());
  std::vector<boost::json::value> out;
  for (json::Value e : v.elements()) {
    auto b = json::to_boost(e);
    if (!b) return std::unexpected(b.error());
    out.push_back(std::move(*b));
  }
  return out;
}

json::Result<std::optional<boost::json::value>> read_structured(json::Value v) {
  if (v.is_null()) return std::optional<boost::json::value>{};
  auto b = json::to_boost(v);
  if (!b) return std::unexpected(b.error());
  return std::optional<boost::json::value>(std::move(*b));
}

HandlerResult<RpcResponsePayload> refuse(std::uint16_t code, std::string message) {
  return std::unexpected(RpcHandlerError::application(code, std::move(message)));
}

}  // namespace

CallToolResult CallToolResult::text_ok(std::string_view text) {
  CallToolResult r;
  boost::json::object item;
  item["text"] = text;
  item["type"] = "text";
  r.content.push_back(std::move(item));
  return r;
}

CallToolResult CallToolResult::text_error(std::string_view text) {
  CallToolResult r = text_ok(text);
  r.is_error = true;
  return r;
}

std::string CallToolResult::text() const {
  std::string out;
  for (const auto& item : content) {
    const auto* obj = item.if_object();
    if (!obj) continue;
    const auto* type = obj->if_contains("type");
    const auto* text = obj->if_contains("text");
    if (type && type->is_string() && type->get_string() == "text" && text && text->is_string()) {
      out += std::string_view(text->get_string());
    }
  }
  return out;
}

std::expected<std::string, std::string> encode_result(const CallToolResult& result) {
  std::string out = "{\"content\":[";
  bool first = true;
  for (const auto& item : result.content) {
    if (!first) out.push_back(',');
    first = false;
    auto text = write_sorted_json(item);
    if (!text) return std::unexpected(text.error());
    out += *text;
  }
  out += "],\"isError\":";
  out += result.is_error ? "true" : "false";
  if (result.structured_content) {
    auto text = write_sorted_json(*result.structured_content);
    if (!text) return std::unexpected(text.error());
    out += ",\"structuredContent\":";
    out += *text;
  }
  out.push_back('}');
  return out;
}

json::Result<CallToolResult> decode_result(std::string_view text) {
  return json::read_document(text, [](json::Value v) -> json::Result<CallToolResult> {
    CallToolResult r;
    auto done = json::RecordReader::for_struct(v, "CallToolResult")
                    .defaulted("content", r.content, read_content)
                    .defaulted("isError", r.is_error)
                    .defaulted("structuredContent", r.structured_content, read_structured)
                    .finish();
    if (!done) return std::unexpected(done.error());
    return r;
  });
}

std::string McpError::message() const {
  switch (kind) {
    case Kind::Spawn: return "failed to spawn MCP server: " + text;
    case Kind::Io: return "MCP stdio I/O error: " + text;
    case Kind::Closed: return "MCP transport closed: " + text;
    case Kind::Protocol: return "MCP protocol error " + std::to_string(code) + ": " + text;
    case Kind::Decode: return "MCP message decode error: " + text;
  }
  return text;
}

const mesh::rpc::Header* find_header(const mesh::rpc::Headers& headers, std::string_view name) {
  for (const auto& h : headers) {
    if (h.name == name) return &h;
  }
  return nullptr;
}

RpcResponsePayload payment_refusal(std::string_view message, const FailureSchematic& schematic) {
  RpcResponsePayload reply = RpcResponsePayload::with_text(mesh::rpc::RpcStatus::application(kCodePaymentRefused), message);
  if (auto text = schematic.to_json(); text && text->size() <= kMaxSchematicJson) {
    reply.headers.push_back({std::string(kHeaderFailureSchematic), Bytes(text->begin(), text->end())});
  }
  return reply;
}

namespace {

// Arguments past this size are read on the call's task rather than on the thread that
// accepted the request, which serves other calls meanwhile.
constexpr std::size_t kArgumentsReadOnIntake = 16 * 1024;

// The first two gates: caller admission and the arguments. A refusal when one of them
// refuses; otherwise `delegated` and `arguments` are set.
std::optional<HandlerResult<RpcResponsePayload>> admit(const WrapInvokeConfig& cfg, const RpcContext& ctx,
                                                       bool& delegated, boost::json::value& arguments) {
  const auto& headers = ctx.request.headers;
  const ByteView body = ctx.request.body.view();

  // 1. Caller admission.
  delegated = false;
  const auto* chain = find_header(headers, kHeaderDelegation);
  if (chain && cfg.delegation_gate) {
    const auto* sig = find_header(headers, kHeaderDelegationSig);
    if (!sig) return refuse(kCodeDelegationRefused, "delegation chain present but signature header missing");
    auto leaf = cfg.delegation_gate->verify(cfg.tool_id, body, chain->value, sig->value);
    if (!leaf) return refuse(kCodeDelegationRefused, leaf.error().message());
    delegated = true;
  } else if (!cfg.allow_any_caller && !cfg.owner_scope.contains(ctx.caller_origin)) {
    return refuse(kCodeNotAdmitted, std::string(kNotAdmittedText));
  }

  // 2. Arguments.
  arguments = boost::json::object();
  if (!body.empty()) {
    auto doc = json::Document::parse(view_of(body), json::ParseOptions{json::DuplicateKeys::LastWins, kArgumentNesting});
    if (!doc) return refuse(kCodeBadArguments, "invalid JSON tool arguments: " + doc.error().to_string());
    auto value = json::to_boost(doc->root(), kArgumentNesting);
    if (!value) return refuse(kCodeBadArguments, "invalid JSON tool arguments: " + value.error().to_string());
    arguments = std::move(*value);
  }
  if (!arguments.is_object()) return refuse(kCodeBadArguments, "tool arguments must be a JSON object");
  return std::nullopt;
}

// What prepare admitted for a call that it then left to the task (the invoker could not start
// it): the task goes on from the payment gate with these instead of passing the first two gates
// again, which read the whole body a second time.
struct Admitted {
  bool delegated = false;
  boost::json::value arguments;
};

constexpr std::string_view kCallerCancelledText = "tool call cancelled by its caller";

// The tool's call, run on the handler's strand with a cancellation slot of its own. Its signal
// is emitted on that strand only, and only while the call runs: by a caller that cancels (the
// token's hook, on the cancelling thread, only posts the emission there) and by a cancellation
// of the handler itself.
struct ToolRun {
  explicit ToolRun(boost::asio::any_io_executor ex) : strand(std::move(ex)) {}
  void stop() {
    if (!over) signal.emit(boost::asio::cancellation_type::terminal);
  }
  boost::asio::any_io_executor strand;
  boost::asio::cancellation_signal signal;
  bool over = false;  // on the strand
};

// The tool's call as the spawned coroutine's body. A call that never waited (a tool that answers
// at once) would have its spawn's completion posted to the strand, for a handler that must not
// run inside the spawn; the handler here is the awaiting coroutine, which Asio resumes in place
// whenever the call did wait, so the call is marked as having waited (the flag is the one
// Asio's spawn reads, a name of its implementation): the handler goes on from it without a
// further turn of the strand, which could hand the call to another worker.
rt::awaitable<ToolOutcome> in_place(rt::awaitable<ToolOutcome> inner) {
  auto out = co_await std::move(inner);
  (co_await boost::asio::detail::awaitable_thread_has_context_switched{}) = true;
  co_return out;
}

// Nobody waits on the token while the tool runs: a cancel reaches the call as an interruption of
// the wait it is in, through the run's signal, and a call nobody cancels costs no task and no
// wake-up besides its own. (A wait on the token raced against the call was woken, and ended on
// another thread, on every call.) An invoker that does not end at the interruption is awaited
// to its end. Nullopt when the caller cancelled meanwhile.
rt::awaitable<std::optional<ToolOutcome>> call_unless_cancelled(ToolInvoker& invoker, std::string name,
                                                                boost::json::value arguments,
                                                                const mesh::rpc::RpcCancellationToken& cancel) {
  namespace asio = boost::asio;
  auto run = std::make_shared<ToolRun>(co_await asio::this_coro::executor);
  cancel.on_cancel([weak = std::weak_ptr<ToolRun>(run)] {
    if (auto r = weak.lock()) asio::post(r->strand, [r] { r->stop(); });
  });
  // The handler's own cancellation (its task cancelled) is passed on as well; the hook lives in
  // the handler's slot only for the call's duration.
  auto parent = (co_await asio::this_coro::cancellation_state).slot();
  struct Over {
    ToolRun& run;
    asio::cancellation_slot parent;
    ~Over() {
      run.over = true;
      if (parent.is_connected()) parent.clear();
    }
  } over{*run, parent};
  if (parent.is_connected()) {
    parent.assign([r = run.get()](asio::cancellation_type_t type) {
      if (type != asio::cancellation_type::none) r->stop();
    });
  }
  std::exception_ptr failed;
  std::optional<ToolOutcome> outcome;
  try {
    auto calling = in_place(invoker.call_tool(std::move(name), std::move(arguments)));
    outcome.emplace(co_await asio::co_spawn(run->strand, std::move(calling),
                                            asio::bind_cancellation_slot(run->signal.slot(), asio::use_awaitable)));
  } catch (...) {
    failed = std::current_exception();
  }
  // Asio's spawn-side handler sits in the signal's slot: it goes with the run, on a later turn
  // of the strand, once the tool's coroutine is gone.
  asio::defer(run->strand, [run] {});
  if (cancel.is_cancelled()) co_return std::nullopt;
  if (failed) std::rethrow_exception(failed);
  co_return outcome;
}

// The reply to the invoker's outcome.
HandlerResult<RpcResponsePayload> tool_reply(const ToolOutcome& result) {
  if (!result) return refuse(kCodeInvokerFailed, result.error().message());
  auto encoded = encode_result(*result);
  if (!result->is_error) {
    if (!encoded) return std::unexpected(RpcHandlerError::internal("encode tool result: " + encoded.error()));
    RpcResponsePayload reply;
    reply.body = mesh::rpc::SharedBytes::copy_of(as_bytes(*encoded));
    return reply;
  }
  return refuse(kCodeToolError, encoded ? std::move(*encoded) : result->text());
}

}  // namespace

std::optional<mesh::rpc::SelfAnswered> WrapInvokeHandler::prepare(RpcContext& ctx, const rt::Handle& runtime) {
  // Payment and approval wait, and a delegation's signature check is left off the accepting
  // thread: those calls run as tasks.
  if (!ctx.early_reply || cfg_.priced || (cfg_.approver && *cfg_.approver) ||
      ctx.request.body.size() > kArgumentsReadOnIntake) {
    return std::nullopt;
  }
  if (cfg_.delegation_gate && find_header(ctx.request.headers, kHeaderDelegation)) return std::nullopt;
  const mesh::rpc::SelfAnswered answered{std::nullopt, RpcHandlerError::internal("tool call left unanswered")};
  bool delegated = false;
  boost::json::value arguments;
  if (auto refused = admit(cfg_, ctx, delegated, arguments)) {
    ctx.early_reply->answer(std::move(*refused));
    return answered;
  }
  // 5. and 6. on the thread that finishes the tool.
  // A tool may finish on a thread of its own, outside every runtime (a Python tool, on the
  // dispatcher loop's thread): the answer is given inside the serving runtime there, so that it
  // leaves from that thread at once, as it would from a blocking thread, instead of being queued
  // for the reply path's publisher and a wake-up of a worker.
  auto reply = ctx.early_reply;
  auto finish = [reply, runtime](ToolOutcome result) {
    if (rt::in_runtime_context()) {
      (void)reply->answer(tool_reply(result));
      return;
    }
    auto entered = runtime.enter();
    (void)reply->answer(tool_reply(result));
  };
  if (!cfg_.invoker->start_tool(cfg_.mcp_name, arguments, std::move(finish), ctx.cancel)) {
    ctx.prepared = std::make_shared<Admitted>(Admitted{delegated, std::move(arguments)});
    return std::nullopt;
  }
  return answered;
}

rt::awaitable<HandlerResult<RpcResponsePayload>> WrapInvokeHandler::call(RpcContext ctx) {
  const auto& headers = ctx.request.headers;

  // 1. and 2., unless prepare passed them (only this handler's prepare leaves anything here).
  bool delegated = false;
  boost::json::value arguments;
  if (auto admitted = std::static_pointer_cast<Admitted>(ctx.prepared)) {
    delegated = admitted->delegated;
    arguments = std::move(admitted->arguments);
  } else if (auto refused = admit(cfg_, ctx, delegated, arguments)) {
    co_return std::move(*refused);
  }

  // 3. Payment: the quote is redeemed before approval and the run, and is given back only when
  // the run's answer cannot be sent (below).
  std::optional<std::string> redeemed_quote;
  if (cfg_.priced) {
    if (!cfg_.payment_admission) {
      const auto s = FailureSchematic::gate_missing(cfg_.tool_id);
      co_return payment_refusal(s.message, s);
    }
    const auto* quote = find_header(headers, kHeaderPaymentQuote);
    if (!quote || !core::is_valid_utf8(view_of(quote->value))) {
      const auto s = FailureSchematic::missing_quote(cfg_.tool_id);
      co_return payment_refusal(s.message, s);
    }
    std::optional<Bytes> quote_sig;
    if (const auto* qs = find_header(headers, kHeaderPaymentQuoteSig)) quote_sig = qs->value;
    auto redeeming = cfg_.payment_admission->redeem(cfg_.tool_id, std::string(view_of(quote->value)), std::move(quote_sig));
    auto redeemed = co_await std::move(redeeming);
    if (!redeemed) co_return payment_refusal(redeemed.error().message, redeemed.error().schematic);
    redeemed_quote.emplace(view_of(quote->value));
  }

  // 4. Approval.
  if (cfg_.approver && *cfg_.approver) {
    // Built apart from the await: g++ 12 destroys temporaries of a co_await expression twice.
    auto approval = (*cfg_.approver)(ApprovalRequest{cfg_.tool_id, ctx.caller_origin, delegated});
    auto approved = co_await std::move(approval);
    if (!approved) co_return refuse(kCodeApprovalRefused, approved.error());
  }

  // 5. Invocation, then 6. the reply. A caller that cancels or is declared failed ends the run:
  // a tool not begun is not started, a running one is abandoned (the call dropped), and the
  // call is answered as cancelled whatever is returned here. A redeemed quote stays redeemed,
  // but for this server's shutdown: its answer tells the caller that nothing came of the call,
  // so the quote goes back for the caller's next call, as for an answer past the limit below.
  if (!ctx.cancel.is_cancelled()) {
    auto invoking = call_unless_cancelled(*cfg_.invoker, cfg_.mcp_name, std::move(arguments), ctx.cancel);
    auto outcome = co_await std::move(invoking);
    if (outcome) {
      auto reply = tool_reply(*outcome);
      // An answer past the body limit leaves as the server's refusal of it, with nothing the
      // caller paid for: the quote goes back first, for the caller's next call to present.
      if (redeemed_quote && (reply ? reply->body.size() : reply.error().message.size()) > mesh::rpc::kMaxBody) {
        auto giving = cfg_.payment_admission->give_back(cfg_.tool_id, std::move(*redeemed_quote));
        co_await std::move(giving);
      }
      co_return reply;
    }
  }
  if (redeemed_quote && ctx.cancel.cancelled_by_shutdown()) {
    auto giving = cfg_.payment_admission->give_back(cfg_.tool_id, std::move(*redeemed_quote));
    co_await std::move(giving);
  }
  co_return refuse(kCodeInvokerFailed, std::string(kCallerCancelledText));
}

}  // namespace vyx::mcp
