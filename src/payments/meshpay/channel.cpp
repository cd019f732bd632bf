/*
 * Carries the caller's side of a quote or a payment to the provider's mesh node. Both calls take
 * one path: the node id is read from the front of the capability text, the records go into Base64
 * wire fields, and a typed JSON call is made under that call's deadline. quote first builds and
 * signs a request numbered from the process-wide REQUEST_SEQ, while pay parses the quote bytes and
 * goes on as pay_read. Refusals decided here are not retryable; call_failed sorts the failures of
 * the call itself.
 */
#include "payments/meshpay/channel.h"

#include <fmt/format.h>

#include "core/base64.h"
#include "payments/meshpay/wire_json.h"

namespace vyx::payments::meshpay {

std::atomic<std::uint64_t> REQUEST_SEQ{0};

namespace {

using mesh::rpc::RpcError;
namespace srv = mesh::node::rpc_server;

ProviderChannelError fixed(std::string message) { return ProviderChannelError{std::move(message), false}; }

// No route and time-out may pass; every other call failure will not.
ProviderChannelError call_failed(const RpcError& e) {
  // The two flags are independent: NoRoute sets both, Timeout only `retryable`, Transport only
  // `lost`, and other kinds neither.
  const bool retryable = e.kind == RpcError::Kind::NoRoute || e.kind == RpcError::Kind::Timeout;
  const bool lost = e.kind == RpcError::Kind::NoRoute || e.kind == RpcError::Kind::Transport;
  return ProviderChannelError{mesh::rpc::message(e), retryable, lost};
}

// Gives -1 for a character that is no digit of `base`, which parse_node takes as a refusal: 'a' is
// 10 in base 16 but -1 in base 10.
int digit_value(char c, unsigned base) {
  int v = -1;
  if (c >= '0' && c <= '9') v = c - '0';
  else if (base == 16 && c >= 'a' && c <= 'f') v = c - 'a' + 10;
  else if (base == 16 && c >= 'A' && c <= 'F') v = c - 'A' + 10;
  return v;
}

// The prefix is tested before the sign, so "0x+1f" reads as 31 while "+0x1f" is refused at its
// 'x'.
std::optional<std::uint64_t> parse_node(std::string_view part) {
  unsigned base = 10;
  if (part.starts_with("0x")) {
    base = 16;
    part.remove_prefix(2);
  }
  if (part.starts_with('+')) part.remove_prefix(1);
  // A text with no digits left, such as "", "+" or "0x", is refused instead of reading as node 0.
  if (part.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : part) {
    const int d = digit_value(c, base);
    if (d < 0) return std::nullopt;
    // Tested before multiplying, since unsigned arithmetic would wrap silently into another node's
    // id. In base 10 with v = 1844674407370955161, a next digit of 5 gives exactly UINT64_MAX and
    // passes; for 6 the limit drops to 1844674407370955160 and the text is refused.
    if (v > (UINT64_MAX - static_cast<unsigned>(d)) / base) return std::nullopt;
    v = v * base + static_cast<unsigned>(d);
  }
  return v;
}

sdk::Veva::CallOptions within(std::chrono::milliseconds deadline) {
  sdk::Veva::CallOptions o;
  o.deadline = sdk::Veva::CallOptions::deadline_in(deadline);
  return o;
}

}  // namespace

ChannelResult<std::uint64_t> provider_node(std::string_view capability) {
  // With no '/', find gives npos and the whole text is the node part: "42/search" and "42" both
  // give 42, while "/search" leaves an empty part and is refused.
  const std::string_view part = capability.substr(0, capability.find('/'));
  if (auto node = parse_node(part)) return *node;
  return std::unexpected(fixed(fmt::format(
      "capability `{}` has no resolvable provider node id \u2014 the mesh payment channel needs `<node_id>/<capability>`",
      capability)));
}

ChannelResult<std::string> MeshPaymentChannel::signed_request(const EntityId& caller, const EntityId& provider,
                                                              std::string capability, ByteView template_bytes) const {
  const std::uint64_t now = clock_->now_ns();
  const std::uint64_t seq = REQUEST_SEQ.fetch_add(1);
  QuoteRequest request = QuoteRequest::build(caller, provider, std::move(capability), template_bytes, now, seq);
  // Signing must come before canonical_bytes, so that the bytes sent carry the signature.
  if (auto s = sign(request, *identity_); !s) return std::unexpected(fixed("signing the quote request: " + s.error().message()));
  auto bytes = canonical_bytes(request);
  if (!bytes) return std::unexpected(fixed(bytes.error().message()));
  return std::move(*bytes);
}

rt::awaitable<ChannelResult<Bytes>> MeshPaymentChannel::quote(EntityId caller, EntityId provider, std::string capability,
                                                              RequirementsCarry requirements) const {
  if (caller != identity_->entity_id()) {
    co_return std::unexpected(fixed(
        "the flow's caller identity does not match this channel's signing identity \u2014 a quote request must be signed "
        "by the identity it names"));
  }
  // The node is taken while `capability` is still whole; the next call moves from it.
  auto node = provider_node(capability);
  if (!node) co_return std::unexpected(std::move(node.error()));
  auto request = signed_request(caller, provider, std::move(capability), requirements.bytes());
  if (!request) co_return std::unexpected(std::move(request.error()));
  // The template sent is the same bytes the request was signed over. The provider checks the
  // request against the template it receives, so the two must not differ.
  const QuoteWireRequest wire{core::to_base64(as_bytes(*request)), core::to_base64(requirements.bytes())};
  auto reply = co_await mesh_.call_typed<QuoteWireResponse>(*node, std::string(srv::kPaymentQuoteService), wire,
                                                            within(quote_deadline_), sdk::mesh_rpc::Codec::Json);
  if (!reply) co_return std::unexpected(call_failed(reply.error()));
  auto quote = core::from_base64(reply->quote_b64);
  if (!quote) co_return std::unexpected(fixed("quote is not base64: " + core::describe(quote.error())));
  co_return std::move(*quote);
}

rt::awaitable<ChannelResult<PayResponse>> MeshPaymentChannel::pay(Bytes quote, PayloadCarry payload) const {
  auto read = ReadQuote::from_json_bytes(std::move(quote));
  if (!read) co_return std::unexpected(fixed(read.error().message()));
  co_return co_await pay_read(std::move(*read), std::move(payload));
}

rt::awaitable<ChannelResult<PayResponse>> MeshPaymentChannel::pay_read(ReadQuote quote, PayloadCarry payload) const {
  auto node = provider_node(quote.quote().capability);
  if (!node) co_return std::unexpected(std::move(node.error()));
  const PayWireRequest wire{core::to_base64(quote.bytes()), core::to_base64(payload.bytes())};
  auto reply = co_await mesh_.call_typed<PayResponse>(*node, std::string(srv::kPaymentPayService), wire,
                                                      within(pay_deadline_), sdk::mesh_rpc::Codec::Json);
  if (!reply) co_return std::unexpected(call_failed(reply.error()));
  co_return std::move(*reply);
}

}  // namespace vyx::payments::meshpay
