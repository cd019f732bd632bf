/*
 * Each of the three signers supports one kind of request, which it copies and hands to its
 * callback `sign_`, and answers the other two kinds with a fixed refusal. A refusal arrives as the
 * error of the awaited SignResult, not as an exception, so callers handle it like a failure
 * reported by the callback.
 */
#include "compute/payments/flow/signer.h"

namespace vyx::payments {

namespace {

// Takes a plain pointer, which the coroutine may read after the caller has returned; pass only
// text with static lifetime, such as a literal.
rt::awaitable<SignResult> refuse(const char* text) { co_return std::unexpected(std::string(text)); }

constexpr const char* kNoSolana = "this signer does not author solana transactions";
constexpr const char* kNoXrpl = "this signer does not author xrpl transactions";

}  // namespace

// The argument is copied before the first suspension: the caller's may be gone by the time the
// callback runs.
rt::awaitable<SignResult> ExternalSigner::sign_typed_data(const boost::json::value& typed_data) const {
  boost::json::value copy = typed_data;
  // `sign_` is reached through `this`, so the signer must still exist when the body runs.
  co_return co_await sign_(std::move(copy));
}
rt::awaitable<SignResult> ExternalSigner::sign_svm_transfer(const SvmTransferIntent&) const { return refuse(kNoSolana); }
rt::awaitable<SignResult> ExternalSigner::sign_xrpl_payment(const XrplPaymentIntent&) const { return refuse(kNoXrpl); }

rt::awaitable<SignResult> ExternalSvmSigner::sign_typed_data(const boost::json::value&) const {
  return refuse("this signer authors solana transactions, not EIP-712 documents");
}
rt::awaitable<SignResult> ExternalSvmSigner::sign_svm_transfer(const SvmTransferIntent& intent) const {
  SvmTransferIntent copy = intent;
  co_return co_await sign_(std::move(copy));
}
rt::awaitable<SignResult> ExternalSvmSigner::sign_xrpl_payment(const XrplPaymentIntent&) const { return refuse(kNoXrpl); }

rt::awaitable<SignResult> ExternalXrplSigner::sign_typed_data(const boost::json::value&) const {
  return refuse("this signer authors xrpl transactions, not EIP-712 documents");
}
rt::awaitable<SignResult> ExternalXrplSigner::sign_svm_transfer(const SvmTransferIntent&) const { return refuse(kNoSolana); }
rt::awaitable<SignResult> ExternalXrplSigner::sign_xrpl_payment(const XrplPaymentIntent& intent) const {
  XrplPaymentIntent copy = intent;
  co_return co_await sign_(std::move(copy));
}

}  // namespace vyx::payments
