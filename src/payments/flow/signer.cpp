#include "payments/flow/signer.h"

#include <type_traits>

namespace vyx::payments {

namespace {

// The argument is copied before the first suspension: the caller's may be gone by the time the
// callback's result is awaited.
template <class Served, class Arg>
rt::awaitable<SignResult> forward_or_refuse(const std::function<rt::awaitable<SignResult>(Served)>& sign,
                                            const Arg& arg, const char* refusal) {
  if constexpr (std::is_same_v<Served, Arg>) {
    Served copy = arg;
    co_return co_await sign(std::move(copy));
  } else {
    co_return std::unexpected(std::string(refusal));
  }
}

// What a signer answers for the EIP-712 operation it does not serve.
template <class Served>
constexpr const char* typed_data_refusal() {
  if constexpr (std::is_same_v<Served, SvmTransferIntent>) {
    return "this signer authors solana transactions, not EIP-712 documents";
  } else {
    return "this signer authors xrpl transactions, not EIP-712 documents";
  }
}

}  // namespace

template <class Served>
rt::awaitable<SignResult> ExternalSignerOf<Served>::sign_typed_data(const boost::json::value& typed_data) const {
  return forward_or_refuse(sign_, typed_data, typed_data_refusal<Served>());
}

template <class Served>
rt::awaitable<SignResult> ExternalSignerOf<Served>::sign_svm_transfer(const SvmTransferIntent& intent) const {
  return forward_or_refuse(sign_, intent, "this signer does not author solana transactions");
}

template <class Served>
rt::awaitable<SignResult> ExternalSignerOf<Served>::sign_xrpl_payment(const XrplPaymentIntent& intent) const {
  return forward_or_refuse(sign_, intent, "this signer does not author xrpl transactions");
}

template class ExternalSignerOf<boost::json::value>;
template class ExternalSignerOf<SvmTransferIntent>;
template class ExternalSignerOf<XrplPaymentIntent>;

}  // namespace vyx::payments
