/*
 * Adapts a function over plain bytes to the node's RPC handler interface and registers it under
 * one of the organisation access modes. For each request the verified admission becomes the
 * caller's identity; then either the start function takes the request, or the handler function is
 * awaited and its bytes become the response body.
 */
#include "sdk/org/serve.h"

#include "mesh/identity/entity_keypair.h"
#include "mesh/node/mesh_node.h"

namespace vyx::sdk::org {

namespace mrpc = mesh::rpc;

mrpc::HandlerResult<mrpc::RpcResponsePayload> org_response(mrpc::HandlerResult<Bytes> result) {
  // The error is passed on as it is, so a handler's own application code reaches the server
  // unchanged.
  if (!result) return std::unexpected(std::move(result.error()));
  mrpc::RpcResponsePayload response;
  response.body = mrpc::SharedBytes::copy_of(*result);
  return response;
}

OrgRequest OrgBytesHandler::request_of(const mrpc::RpcContext& ctx) const {
  // Needs an admission: it is dereferenced unchecked, so both callers test it first. The
  // provider's entity comes from the handler, the other identities from the admission.
  const auto& a = *ctx.admission;
  return {{a.caller_entity, a.acting_org, a.provider_org, provider_.bytes(), a.capability}, ctx.request.body, ctx.blocking};
}

std::optional<mrpc::SelfAnswered> OrgBytesHandler::prepare(mrpc::RpcContext& ctx, const rt::Handle& runtime) {
  // A request without a verified admission is left to `call`, which refuses it.
  if (!start_ || !ctx.admission || !ctx.early_reply) return std::nullopt;
  // The reply object is passed as a further shared reference, so the context keeps its own.
  return start_(request_of(ctx), runtime, ctx.early_reply);
}

rt::awaitable<mrpc::HandlerResult<mrpc::RpcResponsePayload>> OrgBytesHandler::call(mrpc::RpcContext ctx) {
  if (!ctx.admission) {
    co_return std::unexpected(mrpc::RpcHandlerError::application(kUnadmittedCode, "org handler reached without verified admission"));
  }
  auto run = fn_(request_of(ctx));
  // A coroutine lambda keeps its captures in `fn_`, not in its frame, so this handler must stay
  // alive until the await ends.
  auto result = co_await std::move(run);
  co_return org_response(std::move(result));
}

namespace {

// The node's entity id is read once, at registration, and reported as the provider in every later
// request.
std::shared_ptr<OrgBytesHandler> handler_for(const mesh::node::MeshNode& node, OrgHandlerFn fn, OrgHandlerStart start) {
  return std::make_shared<OrgBytesHandler>(std::move(fn), node.keys().identity->entity_id(), std::move(start));
}

// The node's organisation admission alone decides who reaches the handler.
bool admit_every_proof(const mesh::org::OrgCallProof&) { return true; }

}  // namespace

mesh::node::rpc_server::ServeResult serve_org_bytes_node(const std::shared_ptr<mesh::node::MeshNode>& node,
                                                         std::string_view service, OrgAccess access, OrgHandlerFn fn,
                                                         OrgHandlerStart start) {
  using mesh::node::rpc_server::ServeAccess;
  // Any value other than SameOrg selects granted access.
  auto mode = access == OrgAccess::SameOrg ? ServeAccess::same_org(admit_every_proof) : ServeAccess::granted(admit_every_proof);
  return mesh::node::MeshNode::serve_rpc_org(node, service, handler_for(*node, std::move(fn), std::move(start)), std::move(mode));
}

mesh::node::rpc_server::ServeResult serve_subnet_exported_bytes_node(const std::shared_ptr<mesh::node::MeshNode>& node,
                                                                     std::string_view service,
                                                                     std::string_view export_name, OrgHandlerFn fn,
                                                                     OrgHandlerStart start) {
  return mesh::node::MeshNode::serve_rpc_subnet_exported(node, service, export_name, handler_for(*node, std::move(fn), std::move(start)),
                                                         admit_every_proof);
}

}  // namespace vyx::sdk::org
