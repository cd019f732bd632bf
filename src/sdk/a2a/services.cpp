#include "sdk/a2a/services.h"

#include "core/json_record.h"
#include "mesh/node/rpc_server.h"
#include "mesh/rpc/codec.h"
#include "sdk/mesh/codec.h"
#include "sdk/mesh/veva.h"

namespace vyx::sdk::mesh_a2a {

namespace json = core::json;
using mesh::rpc::HandlerResult;
using mesh::rpc::RpcContext;
using mesh::rpc::RpcResponsePayload;

namespace {

std::string inner_text(const RpcContext& ctx) {
  Bytes inner = typed_body(ctx.request.body.view());
  return std::string(inner.begin(), inner.end());
}

// A task reference's id; anything that is not one JSON string reads as the empty id.
std::string task_id_of(const RpcContext& ctx) {
  auto id = json::read_document(inner_text(ctx), [](json::Value v) { return json::read_string(v); });
  return id ? std::move(*id) : std::string();
}

}  // namespace

Bytes typed_body(ByteView body) {
  auto inner = mesh_rpc::decode_byte_array(body);
  return inner ? std::move(*inner) : Bytes{};
}

std::size_t body_size(std::string_view inner) {
  if (inner.empty()) return 2;
  // The brackets, a comma between values and one to three digits each.
  std::size_t size = 2 + inner.size() - 1;
  for (unsigned char c : inner) size += c < 10 ? 1 : c < 100 ? 2 : 3;
  return size;
}

RpcResponsePayload json_ok(std::string_view inner) {
  RpcResponsePayload reply;
  reply.body = mesh::rpc::SharedBytes::copy_of(mesh_rpc::encode_byte_array(mesh_rpc::Codec::Json, as_bytes(inner)));
  return reply;
}

std::string task_ref_bytes(std::string_view task_id) { return a2a::task_ref_json(task_id); }

rt::awaitable<HandlerResult<RpcResponsePayload>> ImmediateHandler::call(RpcContext ctx) { co_return reply(ctx); }

std::optional<mesh::rpc::SelfAnswered> ImmediateHandler::prepare(RpcContext& ctx, const rt::Handle&) {
  if (!ctx.early_reply) return std::nullopt;
  ctx.early_reply->answer(reply(ctx));
  return mesh::rpc::SelfAnswered{std::nullopt, mesh::rpc::RpcHandlerError::internal({})};
}

RpcResponsePayload SubmitHandler::reply(const RpcContext& ctx) {
  auto brief = a2a::parse_task_brief(inner_text(ctx));
  const a2a::TaskAck ack = brief ? registry_->submit(ctx.caller_node, std::move(*brief))
                                 : a2a::TaskAck::reject("a2a decode error: " + brief.error().to_string());
  return json_ok(a2a::to_json(ack));
}

RpcResponsePayload StatusHandler::reply(const RpcContext& ctx) {
  auto record = table_->status(ctx.caller_node, task_id_of(ctx));
  return json_ok(record ? a2a::to_json(*record) : std::string("null"));
}

RpcResponsePayload CancelHandler::reply(const RpcContext& ctx) {
  return json_ok(table_->cancel(ctx.caller_node, task_id_of(ctx)) ? "true" : "false");
}

}  // namespace vyx::sdk::mesh_a2a

// ---- the mesh handle's agent-task operations ----

namespace vyx::sdk {

namespace json = core::json;
namespace srv = mesh::node::rpc_server;
using a2a::A2aFlowError;

namespace {

// One call of an agent-task service with `inner` as its request; the reply's inner text.
rt::awaitable<std::expected<std::string, A2aFlowError>> a2a_call(const Veva& veva, std::uint64_t target,
                                                                std::string_view service, std::string inner,
                                                                std::chrono::milliseconds deadline) {
  Veva::CallOptions options;
  options.deadline = Veva::CallOptions::deadline_in(deadline);
  auto reply = co_await veva.call_typed<Bytes>(target, std::string(service), Bytes(inner.begin(), inner.end()),
                                               std::move(options), mesh_rpc::Codec::Json);
  if (!reply) {
    const auto& e = reply.error();
    auto failed = A2aFlowError::transport("call: " + mesh::rpc::message(e));
    failed.unsent = e.kind == mesh::rpc::RpcError::Kind::NoRoute ||
                    (e.kind == mesh::rpc::RpcError::Kind::Codec && e.direction == mesh::rpc::CodecDirection::Encode);
    co_return std::unexpected(std::move(failed));
  }
  co_return std::string(reply->begin(), reply->end());
}

template <class T>
std::expected<T, A2aFlowError> read_reply(const std::string& inner) {
  auto read = json::read_document(inner, [](json::Value v) { return json::read<T>(v); });
  if (!read) return std::unexpected(A2aFlowError::decode(read.error().to_string()));
  return std::move(*read);
}

}  // namespace

std::expected<Veva::A2aServeHandles, mesh::rpc::ServeError> Veva::serve_a2a(
    std::shared_ptr<a2a::TaskExecutor> executor) const {
  auto runtime = rt::Runtime::current();
  // Every record stays one a status reply carries, and the node's shutdown ends the tasks it runs.
  a2a::ReportLimit limit{&mesh_a2a::body_size, mesh::rpc::kMaxBody};
  auto registry = std::make_shared<a2a::TaskRegistry>(std::move(executor), runtime ? *runtime : node_->runtime(),
                                                      a2a::WallClock{}, std::move(limit), node_->stop_signal());
  const std::shared_ptr<mesh::rpc::RpcHandler> handlers[] = {
      std::make_shared<mesh_a2a::SubmitHandler>(registry),
      std::make_shared<mesh_a2a::StatusHandler>(registry->table()),
      std::make_shared<mesh_a2a::CancelHandler>(registry->table()),
  };
  constexpr std::string_view names[] = {srv::kA2aTaskService, srv::kA2aStatusService, srv::kA2aCancelService};
  A2aServeHandles handles;
  for (std::size_t i = 0; i < handles.size(); ++i) {
    auto served = mesh::node::MeshNode::serve_rpc_unary_impl(node_, names[i], handlers[i], srv::ServeAccess::make_public());
    // The handles already taken unregister their services as they go.
    if (!served) return std::unexpected(std::move(served.error()));
    handles[i] = std::move(*served);
  }
  return handles;
}

rt::awaitable<std::expected<a2a::TaskAck, A2aFlowError>> Veva::submit_task(std::uint64_t target,
                                                                           const a2a::TaskBrief& brief,
                                                                           std::chrono::milliseconds deadline) const {
  auto inner = co_await a2a_call(*this, target, srv::kA2aTaskService, a2a::to_json(brief), deadline);
  if (!inner) co_return std::unexpected(std::move(inner.error()));
  co_return read_reply<a2a::TaskAck>(*inner);
}

rt::awaitable<std::expected<std::optional<a2a::TaskRecord>, A2aFlowError>> Veva::task_status(
    std::uint64_t target, std::string_view task_id, std::chrono::milliseconds deadline) const {
  auto inner = co_await a2a_call(*this, target, srv::kA2aStatusService, mesh_a2a::task_ref_bytes(task_id), deadline);
  if (!inner) co_return std::unexpected(std::move(inner.error()));
  co_return read_reply<std::optional<a2a::TaskRecord>>(*inner);
}

rt::awaitable<std::expected<bool, A2aFlowError>> Veva::cancel_task(std::uint64_t target, std::string_view task_id,
                                                                   std::chrono::milliseconds deadline) const {
  auto inner = co_await a2a_call(*this, target, srv::kA2aCancelService, mesh_a2a::task_ref_bytes(task_id), deadline);
  if (!inner) co_return std::unexpected(std::move(inner.error()));
  co_return read_reply<bool>(*inner);
}

}  // namespace vyx::sdk
