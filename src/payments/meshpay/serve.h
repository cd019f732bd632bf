// The provider's payment services on a mesh node: "vyx.payments.quote.v1" turns a caller's
// signed quote request into a signed quote, "vyx.payments.pay.v1" takes a payment for such a
// quote. Both are public typed services over one shared InProcessProvider; a refusal of either
// handler reaches the caller with status 0x8001 and its text, an unreadable body with 0x8000.
// The quote service owns the replay guard that makes every signed request single-use.
#pragma once

#include <expected>
#include <memory>

#include "mesh/node/mesh_node.h"
#include "mesh/node/rpc_server.h"
#include "mesh/rpc/error.h"
#include "payments/provider/provider.h"

namespace vyx::payments::meshpay {

// Keeps both services served; dropping (or closing) it withdraws the quote service, then the
// pay service. Calls already running finish on their own.
class PaymentServeHandle {
 public:
  PaymentServeHandle(mesh::node::rpc_server::ServeHandle quote, mesh::node::rpc_server::ServeHandle pay,
                     std::shared_ptr<PaymentServices> services)
      : quote_(std::move(quote)), pay_(std::move(pay)), services_(std::move(services)) {}
  PaymentServeHandle(PaymentServeHandle&&) noexcept = default;
  PaymentServeHandle& operator=(PaymentServeHandle&& other) noexcept;
  PaymentServeHandle(const PaymentServeHandle&) = delete;
  PaymentServeHandle& operator=(const PaymentServeHandle&) = delete;
  ~PaymentServeHandle() { close(); }

  void close();
  bool is_open() const noexcept { return quote_.is_open() || pay_.is_open(); }
  const mesh::node::rpc_server::ServeHandle& quote() const noexcept { return quote_; }
  const mesh::node::rpc_server::ServeHandle& pay() const noexcept { return pay_; }
  // The handlers both services run (and the quote service's replay guard).
  const PaymentServices& services() const noexcept { return *services_; }

 private:
  mesh::node::rpc_server::ServeHandle quote_;
  mesh::node::rpc_server::ServeHandle pay_;
  std::shared_ptr<PaymentServices> services_;
};

// Registers the quote service, then the pay service; when the second is refused the first is
// withdrawn again and the refusal returned. Starts the services' tasks on the calling runtime.
std::expected<PaymentServeHandle, mesh::rpc::ServeError> serve_payments(
    const std::shared_ptr<mesh::node::MeshNode>& node, std::shared_ptr<const InProcessProvider> provider);

}  // namespace vyx::payments::meshpay
