// Serving vRPC services on a mesh node. Each operation registers for the frames of the
// service's request channel "<service>.requests", builds the call shape's state machine over
// the handler and its reply machinery, enters the service in the node's local service
// registry (so the node's announcements carry "vrpc:<service>") and starts the service's
// request loop; the returned ServeHandle ends the service when it is dropped.
//
// The operations never wait and must run on a runtime: they start their tasks on the
// calling thread's runtime (the node's when the caller is on none).
//
// Closing a service (dropping its handle) stops new frames reaching it; frames already queued
// are still handled, handlers already running finish and their responses are published. It
// neither cancels running handlers nor withdraws the tag by itself: removing the local
// service entry wakes the announcement machinery.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/rt/join_handle.h"
#include "mesh/node/rpc_serve_types.h"
#include "mesh/org/call_proof.h"
#include "mesh/rpc/error.h"
#include "mesh/rpc/handler.h"
#include "mesh/subnet/provision.h"

namespace vyx::mesh::node {
class MeshNode;
}
namespace vyx::mesh::node::rpc_tables {
struct RpcUses;
}

namespace vyx::mesh::node::rpc_server {

// The service's own admission rule, consulted last for each call organisation admission
// admitted: true admits the caller. It runs where the call is admitted, often on the packet
// intake path, possibly for several calls at once, and must not wait.
using ProviderPolicy = std::function<bool(const org::OrgCallProof&)>;

// How a unary service is announced and admitted. The kinds' numbers are fixed.
//   kind            local visibility   admission mode
//   Public          0 public           0: the public pre-check path
//   Protected       0 public           the given mode (refused when 0)
//   SameOrg         1 owner-scoped     1
//   Granted         2 granted          2
//   SubnetExported  0 public           the given mode (refused when 0)
// Every mode but 0 sends the service's requests through organisation admission.
struct ServeAccess {
  enum class Kind : std::uint8_t { Public = 0, Protected = 1, SameOrg = 2, Granted = 3, SubnetExported = 4 };
  Kind kind = Kind::Public;
  std::uint8_t admission_mode = 0;                         // Protected, SubnetExported
  std::optional<subnet::SubnetExportBinding> subnet_export;  // SubnetExported
  ProviderPolicy policy;                                   // empty: admits every admitted caller

  static ServeAccess make_public() { return {}; }
  static ServeAccess protected_with(std::uint8_t mode, ProviderPolicy policy = {}) {
    return {Kind::Protected, mode, std::nullopt, std::move(policy)};
  }
  static ServeAccess same_org(ProviderPolicy policy = {}) { return {Kind::SameOrg, 1, std::nullopt, std::move(policy)}; }
  static ServeAccess granted(ProviderPolicy policy = {}) { return {Kind::Granted, 2, std::nullopt, std::move(policy)}; }
  static ServeAccess subnet_exported(std::uint8_t mode, subnet::SubnetExportBinding binding,
                                     ProviderPolicy policy = {}) {
    return {Kind::SubnetExported, mode, binding, std::move(policy)};
  }
};

// Ends the service when dropped (or closed): unregisters the request channel's callback and
// removes the local service entry if it still carries this registration; the service's tasks
// drain what they hold and end by themselves. Open, it holds the node's rpc part (and so the
// node). Move-only.
class ServeHandle {
 public:
  ServeHandle() = default;
  ServeHandle(std::string service, rt::JoinHandle<void> request_loop, std::shared_ptr<const rpc_tables::RpcUses> uses,
              std::uint64_t channel_hash, std::uint64_t registration_id,
              std::optional<rt::JoinHandle<void>> publisher);
  ~ServeHandle();
  ServeHandle(ServeHandle&&) noexcept;
  ServeHandle& operator=(ServeHandle&&) noexcept;
  ServeHandle(const ServeHandle&) = delete;
  ServeHandle& operator=(const ServeHandle&) = delete;

  const std::string& service() const noexcept { return service_; }
  std::uint64_t channel_hash() const noexcept { return channel_hash_; }
  std::uint64_t registration_id() const noexcept { return registration_id_; }
  bool is_open() const noexcept { return uses_ != nullptr; }
  // The drop, ahead of the destructor; a second call does nothing.
  void close();
  // The request loop's end, for callers that must know the service drained its queue.
  const rt::JoinHandle<void>& request_loop() const noexcept { return request_loop_; }

 private:
  std::string service_;
  rt::JoinHandle<void> request_loop_;
  std::shared_ptr<const rpc_tables::RpcUses> uses_;
  std::uint64_t channel_hash_ = 0;
  std::uint64_t registration_id_ = 0;
  std::optional<rt::JoinHandle<void>> publisher_;
};


// The unary services the SDK and payment layers serve, each public, under these fixed names:
// enrollment and renewal (registered in that order), agent task hand-off (task, status,
// cancel), and the payment provider's quote and pay.
inline constexpr std::string_view kEnrollService = "vyx.mesh.enroll";
inline constexpr std::string_view kRenewService = "vyx.mesh.renew";
inline constexpr std::string_view kA2aTaskService = "vyx.a2a.task";
inline constexpr std::string_view kA2aStatusService = "vyx.a2a.status";
inline constexpr std::string_view kA2aCancelService = "vyx.a2a.cancel";
inline constexpr std::string_view kPaymentQuoteService = "vyx.payments.quote.v1";
inline constexpr std::string_view kPaymentPayService = "vyx.payments.pay.v1";
inline constexpr std::array<std::string_view, 7> kSdkServiceNames = {
    kEnrollService,   kRenewService, kA2aTaskService, kA2aStatusService, kA2aCancelService, kPaymentQuoteService,
    kPaymentPayService};

// The operations are MeshNode::serve_rpc_unary_impl (a unary service of any handler kind and
// access class), serve_rpc_streaming, serve_rpc_client_stream and serve_rpc_duplex. Their
// errors: "invalid service name: ..." (the request channel's name is invalid, or the channel
// configurations refuse the service) and "already serving service `<service>` on this node"
// (whatever shape registered it); for a Protected or SubnetExported unary service with mode 0
// "invalid protected registration: protected registration requires an org-protected admission
// mode, not PublicAuthenticated", rolled back. Streaming services are always public; client-
// streaming and duplex services return request credit through the service's grant emitter and
// drop flow-controlled requests that reached them through a relay.

}  // namespace vyx::mesh::node::rpc_server
