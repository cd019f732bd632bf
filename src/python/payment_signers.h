// The payment arguments every paying class takes (the capability gateways, the payment HTTP
// clients): the checked configuration, and the signers made of the host's Python callables.
// The module never holds a payment key: a callable signs, the address names the payer.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "payments/flow/signer.h"
#include "python/rpc.h"

namespace vyx::python::payments_py {

using rpc::SharedRef;

// The one text every non-callable signer argument is refused with.
inline constexpr std::string_view kNotCallable =
    "payment_signer must be callable: (typed_data_json: str) -> str (the 0x-hex EIP-712 signature)";

// None is no signer; a callable is taken; anything else is the kNotCallable ValueError text.
std::expected<std::optional<SharedRef>, std::string> unbind_signer(PyObject* o);

struct SignerPair {
  std::string address;
  SharedRef callable;
};

// Both or neither; one alone is refused naming `signer_name`.
std::expected<std::optional<SignerPair>, std::string> signer_pair(std::optional<std::string> address,
                                                                  std::optional<SharedRef> callable,
                                                                  std::string_view signer_name);

struct PaymentConfig {
  std::string policy_path;
  std::string profile = "production";
  std::optional<SignerPair> evm, svm, xrpl;
  bool unsafe_mock_auto_allow = false;

  struct Args {
    std::optional<std::string> policy_path, profile;
    bool unsafe_mock_auto_allow = false;
    std::optional<std::string> evm_address, svm_address, xrpl_address;
    std::optional<SharedRef> evm, svm, xrpl;
  };
  // No configuration without a policy path (then nothing else may be given), else the
  // configuration; the error is a ValueError text. The profile name is not checked here.
  static std::expected<std::optional<PaymentConfig>, std::string> collect(Args args);
};

// `unknown payment profile "<name>" (expected "production" or "dev_test")`.
std::string unknown_profile_text(std::string_view name);

// Signers whose callback runs the callable on the blocking pool of the runtime the payment
// runs on, with the interpreter lock held, and takes its str result.
std::shared_ptr<const payments::ExternalSigner> python_external_signer(std::string address, SharedRef callable);
std::shared_ptr<const payments::ExternalSvmSigner> python_svm_signer(std::string address, SharedRef callable);
std::shared_ptr<const payments::ExternalXrplSigner> python_xrpl_signer(std::string address, SharedRef callable);

}  // namespace vyx::python::payments_py
