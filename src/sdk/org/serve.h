// The provider side of organisation-protected calls: a unary service of opaque bytes whose
// every caller passed the node's organisation admission before the handler runs, and whose
// handler learns who the verified caller is.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

#include "core/bytes.h"
#include "core/rt/runtime.h"
#include "mesh/identity/entity_id.h"
#include "mesh/node/rpc_server.h"
#include "mesh/rpc/handler.h"

namespace vyx::mesh::node {
class MeshNode;
}

namespace vyx::sdk::org {

// The verified caller of one admitted request, as the node's admission proved it.
struct OrgCaller {
  std::array<std::uint8_t, 32> entity{};        // the calling entity
  std::array<std::uint8_t, 32> acting_org{};    // the organisation it acts for
  std::array<std::uint8_t, 32> provider_org{};  // the organisation owning this provider
  std::array<std::uint8_t, 32> provider{};      // this provider's entity
  std::array<std::uint8_t, 32> capability{};    // the capability called
  bool is_same_org() const noexcept { return acting_org == provider_org; }
};

// One request as an org handler gets it. `blocking` is the service's bound on handler jobs on
// the runtime's blocking pool: a handler that runs its work there takes a place first and
// answers RpcHandlerError::overloaded without one.
struct OrgRequest {
  OrgCaller caller;
  mesh::rpc::SharedBytes body;
  std::shared_ptr<mesh::rpc::BlockingWorkLimit> blocking;
};

// The response body, or an application error (passed to the caller unchanged), an internal
// error or an overload refusal. Called from several tasks at once.
using OrgHandlerFn = std::function<rt::awaitable<mesh::rpc::HandlerResult<Bytes>>(OrgRequest)>;

// Optional, for a handler whose work runs on a thread of its own: starts that work as the
// request is accepted (never waiting) and lets it answer the call itself through `answer`,
// with no turn of a runtime task between the handler's return and the response. Returns how
// long the call waits for that answer and what it is answered with past it (SelfAnswered);
// nullopt leaves the request to the OrgHandlerFn.
using OrgHandlerStart = std::function<std::optional<mesh::rpc::SelfAnswered>(
    OrgRequest request, const rt::Handle& runtime, std::shared_ptr<mesh::rpc::UnaryEarlyReply> answer)>;

// The response of an org handler's result.
mesh::rpc::HandlerResult<mesh::rpc::RpcResponsePayload> org_response(mesh::rpc::HandlerResult<Bytes> result);

// What the node's unary server drives for an org service: a request without a verified
// admission is answered with application code 0x8001 "org handler reached without verified
// admission" and never reaches the function.
class OrgBytesHandler final : public mesh::rpc::RpcHandler {
 public:
  static constexpr std::uint16_t kUnadmittedCode = 0x8001;
  OrgBytesHandler(OrgHandlerFn fn, const mesh::identity::EntityId& provider, OrgHandlerStart start = {})
      : fn_(std::move(fn)), start_(std::move(start)), provider_(provider) {}
  rt::awaitable<mesh::rpc::HandlerResult<mesh::rpc::RpcResponsePayload>> call(mesh::rpc::RpcContext ctx) override;
  std::optional<mesh::rpc::SelfAnswered> prepare(mesh::rpc::RpcContext& ctx, const rt::Handle& runtime) override;

 private:
  OrgRequest request_of(const mesh::rpc::RpcContext& ctx) const;
  OrgHandlerFn fn_;
  OrgHandlerStart start_;
  mesh::identity::EntityId provider_;
};

enum class OrgAccess : std::uint8_t { SameOrg, Granted };

// Registers `fn` as a protected service of `access` (announced only inside an encrypted
// audience), admitting whoever the node's organisation admission admits. Needs an installed
// node authority.
mesh::node::rpc_server::ServeResult serve_org_bytes_node(const std::shared_ptr<mesh::node::MeshNode>& node,
                                                         std::string_view service, OrgAccess access, OrgHandlerFn fn,
                                                         OrgHandlerStart start = {});
// The same for a service exported to other organisations through the named subnet export of
// the node's configuration (announced publicly).
mesh::node::rpc_server::ServeResult serve_subnet_exported_bytes_node(const std::shared_ptr<mesh::node::MeshNode>& node,
                                                                     std::string_view service,
                                                                     std::string_view export_name, OrgHandlerFn fn,
                                                                     OrgHandlerStart start = {});

}  // namespace vyx::sdk::org
