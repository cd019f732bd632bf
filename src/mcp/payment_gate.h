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
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/json_error.h"
#include "core/rt/task_group.h"
#include "mcp/gated.h"
#include "mcp/invoke.h"
#include "payments/clock.h"
#include "payments/engine/engine.h"
#include "payments/flow/caller.h"

namespace vyx::mcp {

using payments::CallerPaymentFlow;
using payments::PaymentEngine;
using payments::RedeemDenialReason;

// The longest "message" a refusal's schematic carries.
inline constexpr std::size_t kSchematicMessageMax = 512;

// The gate's refusal for a denial of the engine's redeem, or for an unusable engine (nullopt).
mcp::PaymentRefusal redeem_refusal(const std::optional<RedeemDenialReason>& denial, std::string_view quote_id,
                                   std::string_view tool_id);

class EnginePaymentAdmission final : public mcp::PaymentAdmission {
 public:
  // A quote whose settle's outcome is unknown is resolved when it is presented, billed at
  // `required_tier` and timed by `clock`, as the provider's pay path does.
  explicit EnginePaymentAdmission(std::shared_ptr<const PaymentEngine> engine,
                                  std::shared_ptr<const payments::Clock> clock = std::make_shared<payments::SystemClock>(),
                                  payments::VerificationTier required_tier = payments::VerificationTier::observed())
      : engine_(std::move(engine)), clock_(std::move(clock)), required_tier_(required_tier) {}
  // A quote frozen with its settle's outcome unknown is resolved first (its payer, having
  // passed the binding check, presents it): one that moved is billed and redeemed now, one that
  // did not stays refused as frozen, and one still unknown is refused as the engine unable to
  // answer now (retry later, funds moved unknown), for the same proof to be presented again.
  rt::awaitable<std::expected<void, mcp::PaymentRefusal>> redeem(std::string tool_id, std::string quote,
                                                                 std::optional<Bytes> binding) override;
  // Unredeems the quote in the engine's state; a failure there leaves it redeemed.
  rt::awaitable<void> give_back(std::string tool_id, std::string quote) override;

 private:
  std::shared_ptr<const PaymentEngine> engine_;
  std::shared_ptr<const payments::Clock> clock_;
  payments::VerificationTier required_tier_;
};

// The record a payment that waits for the operator's approval hands up through the gated
// invocation (the `approval` of `PaymentFlowError::ApprovalRequired`).
struct PaymentApprovalHold {
  std::string quote_id;
  std::string policy_reason;
  std::string approve_hint;
};

// The proofs paid for and not yet used, kept in a file beside the caller's policy file so that
// a caller started again after it was killed between a payment and its call presents them
// before paying again: {"proofs":[{"capability":..,"quote_id":..,"binding":<hex>|null},..]},
// oldest first, the latest of each quote only. The policy file itself is not touched, so an
// older build reads it as before (and ignores this file: it pays afresh, as it did).
struct KeptProofFile {
  struct Entry {
    std::string capability;  // "<provider>/<capability>"
    PaymentProof proof;
  };
  std::vector<Entry> proofs;
  static std::expected<KeptProofFile, core::json::Error> from_store_json(std::string_view text);
  std::string to_store_json() const;
};

class CallerFlowPayment final : public mcp::PaymentFlow {
 public:
  // With a flow, the proofs it pays for are kept in `proofs_path_for` its policy file too.
  explicit CallerFlowPayment(std::shared_ptr<const CallerPaymentFlow> flow);
  // Keeping the proofs in `proofs_path` (none: in memory only).
  CallerFlowPayment(std::shared_ptr<const CallerPaymentFlow> flow, std::optional<std::filesystem::path> proofs_path)
      : flow_(std::move(flow)), proofs_path_(std::move(proofs_path)) {}
  // Runs the flow for "<provider>/<capability>" and the announced terms; each outcome but Paid
  // is the matching `PaymentFlowError`.
  rt::awaitable<std::expected<PaymentProof, mcp::PaymentFlowError>> pay(mcp::CapabilityId id,
                                                                          std::string pricing_terms) override;
  const std::shared_ptr<const CallerPaymentFlow>& flow() const noexcept { return flow_; }
  // One kept proof per capability, the latest; at most kMaxUnserved, the oldest dropped first.
  void keep_unserved(const mcp::CapabilityId& id, PaymentProof proof) override;
  // The proof kept here, else the latest one in the file that no call of this process is
  // presenting now; the file keeps it until its call is over (`note_used`).
  rt::awaitable<std::optional<PaymentProof>> take_unserved(const mcp::CapabilityId& id) override;
  // Into the file (a locked, flushed save) before the call is sent, unless `pay` put it there
  // already, before its payment was sent; a failure to save leaves the call as it was without
  // the file.
  rt::awaitable<void> note_paid(const mcp::CapabilityId& id, const PaymentProof& proof) override;
  rt::awaitable<void> note_used(const mcp::CapabilityId& id, const PaymentProof& proof) override;
  static constexpr std::size_t kMaxUnserved = 256;
  // "<policy file>.proofs".
  static std::filesystem::path proofs_path_for(const std::filesystem::path& policy_path);
  const std::optional<std::filesystem::path>& proofs_path() const noexcept { return proofs_path_; }

 private:
  rt::awaitable<void> keep_in_file(std::string key, PaymentProof proof);
  rt::awaitable<void> drop_from_file(std::string quote_id);

  std::shared_ptr<const CallerPaymentFlow> flow_;
  std::optional<std::filesystem::path> proofs_path_;
  std::mutex unserved_mu_;
  std::deque<std::pair<std::string, PaymentProof>> unserved_;  // oldest first
  std::set<std::string> presenting_;  // quote ids of proofs a call of this process has now
  // The proofs' saves that run beside a payment's spend check, on the runtime's workers (made
  // with the first; guarded by unserved_mu_). Destroyed first: a save left running by a call
  // that went away finishes on its own, touching nothing of this object.
  std::optional<rt::TaskGroup> saves_;
};

}  // namespace vyx::mcp
