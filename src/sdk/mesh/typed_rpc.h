// Typed RPC: unary vRPC services and calls over request and response values instead of raw
// bodies, the values travelling as JSON text written by the codec (codec.h).
//
// TypedRpcHandler turns an asynchronous function from request to response into a unary
// handler that the node serves like any other (MeshNode::serve_rpc_unary_impl); the node runs
// each request in its own task, so the function and what it captures must be safe to share
// between tasks. The function sees only the decoded request; errors it wants to report belong
// in its response type, or it refuses with a text (TypedRefusable). The client side is
// Veva::call_typed (veva.h).
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <type_traits>
#include <string>
#include <utility>

#include "core/rt/runtime.h"
#include "mesh/rpc/handler.h"
#include "sdk/mesh/codec.h"

namespace vyx::sdk::mesh_rpc {

// The application status with which a typed handler refuses a request body it cannot read.
inline constexpr std::uint16_t VRPC_TYPED_BAD_REQUEST = 0x8000;
// The application status of a refusal the handler function itself makes.
inline constexpr std::uint16_t VRPC_TYPED_REFUSED = 0x8001;

// A function whose result is std::expected<T, std::string> may refuse: the text is sent with
// VRPC_TYPED_REFUSED and the value, when there is one, is the reply.
template <class T>
struct TypedRefusable : std::false_type {};
template <class T>
struct TypedRefusable<std::expected<T, std::string>> : std::true_type {};

template <class Req, class Resp>
class TypedRpcHandler final : public mesh::rpc::RpcHandler {
 public:
  using Fn = std::function<rt::awaitable<Resp>(Req)>;

  // Replies are written in `codec`'s form; requests are read in either form.
  TypedRpcHandler(Fn handler, Codec codec) : handler_(std::move(handler)), codec_(codec) {}

  // An unreadable body is refused with VRPC_TYPED_BAD_REQUEST and "typed handler: bad request
  // body: " + the SdkError text, before the function runs; a response that cannot be written
  // is an internal failure, "typed handler encode: " + the SdkError text.
  rt::awaitable<mesh::rpc::HandlerResult<mesh::rpc::RpcResponsePayload>> call(mesh::rpc::RpcContext ctx) override {
    using mesh::rpc::RpcHandlerError;
    auto request = codec_.decode<Req>(ctx.request.body.view());
    if (!request) {
      co_return std::unexpected(
          RpcHandlerError::application(VRPC_TYPED_BAD_REQUEST, "typed handler: bad request body: " + request.error().message()));
    }
    Resp response = co_await handler_(std::move(*request));
    if constexpr (TypedRefusable<Resp>::value) {
      if (!response) co_return std::unexpected(RpcHandlerError::application(VRPC_TYPED_REFUSED, std::move(response.error())));
      co_return encoded(*response);
    } else {
      co_return encoded(response);
    }
  }

 private:
  template <class V>
  mesh::rpc::HandlerResult<mesh::rpc::RpcResponsePayload> encoded(const V& response) const {
    using mesh::rpc::RpcHandlerError;
    auto body = codec_.encode(response);
    if (!body) return std::unexpected(RpcHandlerError::internal("typed handler encode: " + body.error().message()));
    mesh::rpc::RpcResponsePayload reply;
    reply.body = mesh::rpc::SharedBytes::copy_of(*body);
    return reply;
  }

  Fn handler_;
  Codec codec_;
};

}  // namespace vyx::sdk::mesh_rpc
