// The application status codes of the adapter's services, shared by the serving handlers and
// the gateway that maps them back.
#pragma once

#include <cstdint>
#include <string_view>

#include "mesh/rpc/tool.h"

namespace vyx::mcp {

// Sent by DescribeHandler::answer when no part of the catalog is visible to the caller. It is
// decided before the request body is judged, so it wins over kCodeBadArguments.
inline constexpr std::uint16_t kCodeNotAdmitted = 0x8001;
inline constexpr std::uint16_t kCodeBadArguments = 0x8002;
inline constexpr std::uint16_t kCodeInvokerFailed = 0x8003;
inline constexpr std::uint16_t kCodeToolError = 0x8004;
inline constexpr std::uint16_t kCodeDelegationRefused = 0x8005;
inline constexpr std::uint16_t kCodePaymentRefused = 0x8006;
inline constexpr std::uint16_t kCodeApprovalRefused = 0x8007;

inline constexpr std::string_view kNotAdmittedText = "caller root identity does not match owner scope";

inline constexpr std::string_view kDescribeService = "mcp.bridge.describe";
inline constexpr std::string_view kBridgeTag = mesh::rpc::kBridgeTag;

// The encoded chain goes under this name and the 80-byte signature envelope under the next, as
// DelegationSigner::sign writes them; DelegationGate::verify needs both.
inline constexpr std::string_view kHeaderDelegation = "vyx-delegation";
inline constexpr std::string_view kHeaderDelegationSig = "vyx-delegation-sig";
inline constexpr std::string_view kHeaderPaymentQuote = "vyx-payment-quote";
inline constexpr std::string_view kHeaderPaymentQuoteSig = "vyx-payment-quote-sig";
inline constexpr std::string_view kHeaderFailureSchematic = "vyx-failure-schematic";

}  // namespace vyx::mcp
