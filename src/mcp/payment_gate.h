// The MCP adapter's two payment interfaces met by the payment engine and the caller's payment
// flow. `EnginePaymentAdmission` is
// the provider's gate in front of every priced tool: a call is served only when the quote it
// presents was paid to this provider's engine, belongs to this tool and was not served before,
// and every refusal is a `FailureSchematic` telling the caller whether money moved and what to
// do next. It fails closed: when the engine's state cannot be locked, read or written, nothing
// is served. `CallerFlowPayment` is the caller's `CallerPaymentFlow` seen as the adapter's
// `PaymentFlow`.
#pragma once

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "mcp/gated.h"
#include "mcp/invoke.h"
#include "payments/engine/engine.h"
#include "payments/flow/caller.h"

namespace vyx::mcp {

using payments::CallerPaymentFlow;
using payments::PaymentEngine;
using payments::RedeemDenialReason;

// The longest "message" a refusal's schematic carries.
inline constexpr std::size_t kSchematicMessageMax = 512;

// The longest prefix of `text` of at most `max` bytes that ends on a UTF-8 character boundary.
std::string_view utf8_prefix(std::string_view text, std::size_t max) noexcept;

// The gate's refusal for a denial of the engine's redeem, or for an unusable engine (nullopt).
mcp::PaymentRefusal redeem_refusal(const std::optional<RedeemDenialReason>& denial, std::string_view quote_id,
                                   std::string_view tool_id);

class EnginePaymentAdmission final : public mcp::PaymentAdmission {
 public:
  explicit EnginePaymentAdmission(std::shared_ptr<const PaymentEngine> engine) : engine_(std::move(engine)) {}
  rt::awaitable<std::expected<void, mcp::PaymentRefusal>> redeem(std::string tool_id, std::string quote,
                                                                 std::optional<Bytes> binding) override;

 private:
  std::shared_ptr<const PaymentEngine> engine_;
};

// The record a payment that waits for the operator's approval hands up through the gated
// invocation (the `approval` of `PaymentFlowError::ApprovalRequired`).
struct PaymentApprovalHold {
  std::string quote_id;
  std::string policy_reason;
  std::string approve_hint;
};

class CallerFlowPayment final : public mcp::PaymentFlow {
 public:
  explicit CallerFlowPayment(std::shared_ptr<const CallerPaymentFlow> flow) : flow_(std::move(flow)) {}
  // Runs the flow for "<provider>/<capability>" and the announced terms; each outcome but Paid
  // is the matching `PaymentFlowError`.
  rt::awaitable<std::expected<PaymentProof, mcp::PaymentFlowError>> pay(mcp::CapabilityId id,
                                                                          std::string pricing_terms) override;
  const std::shared_ptr<const CallerPaymentFlow>& flow() const noexcept { return flow_; }
  // One kept proof per capability, the latest; at most kMaxUnserved, the oldest dropped first.
  void keep_unserved(const mcp::CapabilityId& id, PaymentProof proof) override;
  std::optional<PaymentProof> take_unserved(const mcp::CapabilityId& id) override;
  static constexpr std::size_t kMaxUnserved = 256;

 private:
  std::shared_ptr<const CallerPaymentFlow> flow_;
  std::mutex unserved_mu_;
  std::deque<std::pair<std::string, PaymentProof>> unserved_;  // oldest first
};

}  // namespace vyx::mcp
