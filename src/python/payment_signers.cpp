// Signers backed by Python callables, and the checking of the payment arguments.
#include "python/payment_signers.h"

#include <boost/json/value.hpp>

#include <fmt/format.h>

#include "core/json_text.h"
#include "core/rt/runtime.h"
#include "payments/canonical.h"

namespace vyx::python::payments_py {

// Turns Python callables into signers for three payment kinds and checks the payment arguments
// before a configuration is built from them. Each signer renders its intent as JSON text and hands
// it to one shared coroutine, which calls the callable on a blocking thread under the GIL and
// turns the outcome into a signature string or an error text. The kinds differ only in how the
// JSON is built and in the error prefixes they pass along. On the argument side, a callable and
// its address are first paired, and the pairs are then checked against the policy path.
inline namespace payment_signers_local {
namespace {

namespace pay = vyx::payments;

// How one kind of signer words its three failures.
struct Prefixes {
  const char* raised;
  const char* wrong_result;
  const char* task;
};
// These tables have static storage, which lets call_signer and its pool job hold them by reference
// across suspension. A temporary Prefixes passed there could dangle.
constexpr Prefixes kEvm{"payment signer raised: ", "payment signer must return the 0x-hex signature string: ",
                        "payment signer task: "};
constexpr Prefixes kSvm{"svm payment signer raised: ",
                        "svm payment signer must return the base64 signed transaction: ", "svm payment signer task: "};
constexpr Prefixes kXrpl{"xrpl payment signer raised: ", "xrpl payment signer must return the hex signed Payment blob: ",
                         "xrpl payment signer task: "};

// "<type name>: <text>" of the pending exception, which is cleared.
std::string take_exception() {
  PyObject *type = nullptr, *value = nullptr, *tb = nullptr;
  PyErr_Fetch(&type, &value, &tb);
  PyErr_NormalizeException(&type, &value, &tb);
  Ref t = Ref::steal(type), v = Ref::steal(value), b = Ref::steal(tb);
  if (!v) return "unknown error";
  return fmt::format("{}: {}", type_name(v.get()), object_text(v.get()));
}

// One call of the callable with the intent's JSON text, on the blocking pool.
rt::awaitable<pay::SignResult> call_signer(SharedRef callable, std::string text, const Prefixes& p) {
  auto runtime = rt::Runtime::current();
  if (!runtime) co_return std::unexpected(std::string(p.task) + "no runtime to run the signer on");
  auto job = runtime->spawn_blocking([callable, text = std::move(text), &p]() -> pay::SignResult {
    // This error stands unless the lambda below runs and overwrites it, so a GIL that could not be
    // taken still gives the caller a defined result.
    pay::SignResult result = std::unexpected(std::string(p.task) + "the interpreter is finalizing");
    (void)rpc::with_gil([&] {
      Ref arg = new_str(text);
      // If the argument string cannot be created, the call is skipped and the pending exception is
      // reported under the "raised" prefix, as if the callable had thrown it.
      Ref out = arg ? Ref::steal(PyObject_CallOneArg(callable.get(), arg.get())) : Ref();
      if (!out) {
        result = std::unexpected(p.raised + take_exception());
      } else if (!PyUnicode_Check(out.get())) {
        result = std::unexpected(fmt::format("{}TypeError: '{}' object cannot be converted to 'str'", p.wrong_result,
                                             type_name(out.get())));
      } else {
        Py_ssize_t n = 0;
        const char* utf8 = PyUnicode_AsUTF8AndSize(out.get(), &n);
        // A str can still fail here: one holding a lone surrogate has no UTF-8 form, and the
        // encoding exception is reported as a wrong result.
        if (utf8 == nullptr) {
          result = std::unexpected(p.wrong_result + take_exception());
        } else {
          // The buffer belongs to the Python string, so it is copied while out still holds that
          // object. Passing the length keeps embedded NUL characters.
          result = std::string(utf8, static_cast<std::size_t>(n));
        }
      }
    });
    return result;
  });
  auto r = co_await job.result();
  // Covers a failure of the pool job itself; a failure of the signer arrives inside the SignResult
  // returned below.
  if (!r) co_return std::unexpected(std::string(p.task) + std::string(r.error().message()));
  co_return std::move(*r);
}

// Pass first as true only for the member right after the opening brace, or the commas come out
// wrong.
void put_string(std::string& out, std::string_view key, std::string_view value, bool first = false) {
  if (!first) out += ',';
  core::json::append_json_string(out, key);
  out += ':';
  core::json::append_json_string(out, value);
}

// Writes the key even when there is no value, so the callable sees the same set of keys each time:
// a destination_tag of 0 gives 0, an absent one gives null. The leading comma is unconditional, so
// another member must come before it.
template <class T>
void put_optional(std::string& out, std::string_view key, const std::optional<T>& v) {
  out += ',';
  core::json::append_json_string(out, key);
  out += ':';
  if constexpr (std::is_same_v<T, std::string>) {
    if (v) core::json::append_json_string(out, *v); else out += "null";
  } else {
    out += v ? std::to_string(*v) : std::string("null");
  }
}

}  // namespace
}  // namespace payment_signers_local

// None and a null pointer both mean "no signer", which is a success with an empty optional. The
// signature of the callable is not checked, so one that takes no arguments passes here and fails
// with a TypeError when first asked to sign.
std::expected<std::optional<SharedRef>, std::string> unbind_signer(PyObject* o) {
  if (o == nullptr || o == Py_None) return std::optional<SharedRef>{};
  if (!PyCallable_Check(o)) return std::unexpected(std::string(kNotCallable));
  return std::optional<SharedRef>(SharedRef::borrow(o));
}

// Presence alone counts, so an empty address string still pairs with a callable. Both absent is a
// valid empty result; one without the other is an error.
std::expected<std::optional<SignerPair>, std::string> signer_pair(std::optional<std::string> address,
                                                                  std::optional<SharedRef> callable,
                                                                  std::string_view signer_name) {
  if (!address && !callable) return std::optional<SignerPair>{};
  if (address && callable) return std::optional<SignerPair>(SignerPair{std::move(*address), std::move(*callable)});
  return std::unexpected(fmt::format(
      "{} and {}_address must be provided together (the address names the payer; the callable signs its typed intent)",
      signer_name, signer_name));
}

// The pairs are checked before the policy path, so a lone address is reported as such even when
// the path is missing too. The first failing pair ends the check, in the order evm, svm, xrpl.
std::expected<std::optional<PaymentConfig>, std::string> PaymentConfig::collect(Args a) {
  auto evm = signer_pair(std::move(a.evm_address), std::move(a.evm), "payment_signer");
  if (!evm) return std::unexpected(std::move(evm.error()));
  auto svm = signer_pair(std::move(a.svm_address), std::move(a.svm), "payment_signer_svm");
  if (!svm) return std::unexpected(std::move(svm.error()));
  auto xrpl = signer_pair(std::move(a.xrpl_address), std::move(a.xrpl), "payment_signer_xrpl");
  if (!xrpl) return std::unexpected(std::move(xrpl.error()));
  if (!a.policy_path) {
    // The dereference reaches the optional inside each expected, so this asks whether a pair was
    // given. Without a policy path, any other payment option is an error, and none at all yields
    // an empty optional.
    if (*evm || *svm || *xrpl || a.unsafe_mock_auto_allow || a.profile) {
      return std::unexpected(std::string(
          "payment_profile / payment_unsafe_mock_auto_allow / a payment signer require payment_policy_path (the "
          "shared spend-policy store)"));
    }
    return std::optional<PaymentConfig>{};
  }
  PaymentConfig c;
  c.policy_path = std::move(*a.policy_path);
  // When no profile is given, the default held by PaymentConfig stays in place. The name is not
  // validated here.
  if (a.profile) c.profile = std::move(*a.profile);
  c.evm = std::move(*evm);
  c.svm = std::move(*svm);
  c.xrpl = std::move(*xrpl);
  c.unsafe_mock_auto_allow = a.unsafe_mock_auto_allow;
  return std::optional<PaymentConfig>(std::move(c));
}

std::string unknown_profile_text(std::string_view name) {
  return fmt::format("unknown payment profile {} (expected \"production\" or \"dev_test\")",
                     core::json::debug_quote(name));
}

// The lambda holds its own SharedRef to the callable. The coroutine reads it through the closure,
// so the signer object must outlive the start of a signing call.
std::shared_ptr<const pay::ExternalSigner> python_external_signer(std::string address, SharedRef callable) {
  return std::make_shared<const pay::ExternalSigner>(
      std::move(address), [callable](boost::json::value typed) -> rt::awaitable<pay::SignResult> {
        std::string text;
        pay::write_sorted(typed, text);
        co_return co_await call_signer(callable, std::move(text), kEvm);
      });
}

std::shared_ptr<const pay::ExternalSvmSigner> python_svm_signer(std::string address, SharedRef callable) {
  return std::make_shared<const pay::ExternalSvmSigner>(
      std::move(address), [callable](pay::SvmTransferIntent i) -> rt::awaitable<pay::SignResult> {
        // Members appear in the order written here, and amount goes out as a JSON string, not a
        // number. An intent without a memo ends in "memo":null}.
        std::string text = "{";
        put_string(text, "network", i.network, true);
        put_string(text, "mint", i.mint);
        put_string(text, "pay_to", i.pay_to);
        put_string(text, "amount", i.amount);
        put_string(text, "fee_payer", i.fee_payer);
        put_optional(text, "memo", i.memo);
        text += '}';
        co_return co_await call_signer(callable, std::move(text), kSvm);
      });
}

std::shared_ptr<const pay::ExternalXrplSigner> python_xrpl_signer(std::string address, SharedRef callable) {
  return std::make_shared<const pay::ExternalXrplSigner>(
      std::move(address), [callable](pay::XrplPaymentIntent i) -> rt::awaitable<pay::SignResult> {
        std::string text = "{";
        put_string(text, "network", i.network, true);
        put_string(text, "asset", i.asset);
        put_string(text, "pay_to", i.pay_to);
        put_string(text, "amount", i.amount);
        put_string(text, "invoice_id", i.invoice_id);
        // Both tags are written as bare JSON numbers or null, unlike the quoted amount above.
        put_optional(text, "destination_tag", i.destination_tag);
        put_optional(text, "source_tag", i.source_tag);
        text += '}';
        co_return co_await call_signer(callable, std::move(text), kXrpl);
      });
}

}  // namespace vyx::python::payments_py
