// Agent task hand-off on the mesh: the executor node's three unary services over one task
// registry, and the body form both sides use.
//
//   service           request inner text       reply inner text
//   "vyx.a2a.task"    TaskBrief                TaskAck
//   "vyx.a2a.status"  task reference           TaskRecord, or null
//   "vyx.a2a.cancel"  task reference           true or false
//
// Every body carries its inner JSON text as the typed codec's byte array: one decimal integer
// 0..255 per byte of the text ("t1" as a reference, "\"t1\"", is [34,116,49,34]). So the vRPC
// body limit admits an inner text of only a quarter to a half of it. Replies and the client's
// requests are compact; readers take whitespace between the array's tokens.
//
// The owner of every task is the request context's caller_node, the node the request came
// from as the mesh delivered it (its claimed origin plays no part): each calling node sees and
// cancels only the tasks it submitted. The handlers never answer with an error status: a
// malformed brief is a rejected TaskAck ("a2a decode error: ..."), a malformed task reference
// reads as the empty task id.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/bytes.h"
#include "mesh/rpc/handler.h"
#include "sdk/a2a/registry.h"

namespace vyx::sdk::mesh_a2a {

// The inner bytes of a body; a body that is no byte array gives the empty text.
Bytes typed_body(ByteView body);
// The length of the body `json_ok(inner)` makes.
std::size_t body_size(std::string_view inner);
// An OK reply without headers whose body is `inner` as a compact byte array.
mesh::rpc::RpcResponsePayload json_ok(std::string_view inner);
// The task reference of an id: the id as one JSON string.
std::string task_ref_bytes(std::string_view task_id);

// A handler whose reply is ready without waiting: it answers in `prepare`, ahead of the task
// the server would otherwise start for the call (and in `call` where no early answer exists).
class ImmediateHandler : public mesh::rpc::RpcHandler {
 public:
  rt::awaitable<mesh::rpc::HandlerResult<mesh::rpc::RpcResponsePayload>> call(mesh::rpc::RpcContext ctx) final;
  std::optional<mesh::rpc::SelfAnswered> prepare(mesh::rpc::RpcContext& ctx, const rt::Handle& rt) final;

 protected:
  virtual mesh::rpc::RpcResponsePayload reply(const mesh::rpc::RpcContext& ctx) = 0;
};

class SubmitHandler final : public ImmediateHandler {
 public:
  explicit SubmitHandler(std::shared_ptr<a2a::TaskRegistry> registry) : registry_(std::move(registry)) {}

 private:
  mesh::rpc::RpcResponsePayload reply(const mesh::rpc::RpcContext& ctx) override;
  std::shared_ptr<a2a::TaskRegistry> registry_;
};

class StatusHandler final : public ImmediateHandler {
 public:
  explicit StatusHandler(std::shared_ptr<a2a::TaskTable> table) : table_(std::move(table)) {}

 private:
  mesh::rpc::RpcResponsePayload reply(const mesh::rpc::RpcContext& ctx) override;
  std::shared_ptr<a2a::TaskTable> table_;
};

class CancelHandler final : public ImmediateHandler {
 public:
  explicit CancelHandler(std::shared_ptr<a2a::TaskTable> table) : table_(std::move(table)) {}

 private:
  mesh::rpc::RpcResponsePayload reply(const mesh::rpc::RpcContext& ctx) override;
  std::shared_ptr<a2a::TaskTable> table_;
};

}  // namespace vyx::sdk::mesh_a2a
