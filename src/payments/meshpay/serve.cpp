/*
 * Publishes the quote and pay handlers of one shared PaymentServices on a mesh node and ties their
 * registrations to a single handle. serve_payments registers quote before pay, and the handle
 * closes them in that order too.
 */
#include "payments/meshpay/serve.h"

#include "payments/meshpay/wire_json.h"
#include "sdk/mesh/typed_rpc.h"

namespace vyx::payments::meshpay {

namespace srv = mesh::node::rpc_server;
using sdk::mesh_rpc::Codec;
using sdk::mesh_rpc::TypedRpcHandler;

PaymentServeHandle& PaymentServeHandle::operator=(PaymentServeHandle&& other) noexcept {
  // Without this test a self-move would close the handle's own services.
  if (this != &other) {
    // What this handle served is withdrawn before the other's registrations take its place.
    close();
    quote_ = std::move(other.quote_);
    pay_ = std::move(other.pay_);
    services_ = std::move(other.services_);
  }
  return *this;
}

void PaymentServeHandle::close() {
  quote_.close();
  pay_.close();
}

std::expected<PaymentServeHandle, mesh::rpc::ServeError> serve_payments(const std::shared_ptr<mesh::node::MeshNode>& node,
                                                                        std::shared_ptr<const InProcessProvider> provider) {
  // Both handlers and the returned handle share this one object, so the handle's services() shows
  // the same replay guard the quote handler uses.
  auto services = std::make_shared<PaymentServices>(provider, provider->engine(), provider->clock());
  using QuoteResult = std::expected<QuoteWireResponse, std::string>;
  using PayResult = std::expected<PayResponse, std::string>;
  // Each handler holds the services (provider and guard) for as long as a call needs them.
  auto quote = std::make_shared<TypedRpcHandler<QuoteWireRequest, QuoteResult>>(
      [services](QuoteWireRequest request) -> rt::awaitable<QuoteResult> {
        co_return co_await services->quote_handler(std::move(request));
      },
      Codec::Json);
  auto pay = std::make_shared<TypedRpcHandler<PayWireRequest, PayResult>>(
      [services](PayWireRequest request) -> rt::awaitable<PayResult> {
        co_return co_await services->pay_handler(std::move(request));
      },
      Codec::Json);
  auto quote_handle =
      mesh::node::MeshNode::serve_rpc_unary_impl(node, srv::kPaymentQuoteService, quote, srv::ServeAccess::make_public());
  // A refusal here ends the work before the pay service is tried, so nothing stays registered.
  if (!quote_handle) return std::unexpected(std::move(quote_handle.error()));
  auto pay_handle =
      mesh::node::MeshNode::serve_rpc_unary_impl(node, srv::kPaymentPayService, pay, srv::ServeAccess::make_public());
  if (!pay_handle) return std::unexpected(std::move(pay_handle.error()));  // the quote handle withdraws itself
  // Moving `services` takes nothing from the handlers, as each lambda captured its own shared_ptr
  // copy.
  return PaymentServeHandle(std::move(*quote_handle), std::move(*pay_handle), std::move(services));
}

}  // namespace vyx::payments::meshpay
