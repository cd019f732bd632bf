// PaymentHttpClient and AsyncPaymentHttpClient: a GET that pays an x402 demand under the
// caller's spend policy and repeats itself once. Each client owns a two-worker runtime on which
// its fetches run; the outcome of a fetch is a status document, never an exception.
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <fmt/format.h>

#include <memory>
#include <string>

#include "core/base64.h"
#include "core/rt/block_on.h"
#include "core/rt/guarded_runtime.h"
#include "payments/canonical.h"
#include "payments/flow/http402.h"
#include "python/areas.h"
#include "python/async_bridge.h"
#include "python/binding.h"
#include "python/blocking.h"
#include "python/identity.h"
#include "python/payment_signers.h"

namespace vyx::python {

// The named namespace around the unnamed one gives the accessors at the end a path to the type
// globals, payment_http_local::g_sync_type for one, while everything inside keeps internal linkage
// and cannot clash with a kParams or ClientState of another source file.
inline namespace payment_http_local {
namespace {

namespace pay = vyx::payments;
namespace bj = boost::json;

// What a client object boxes. Both members are shared pointers so that a fetch under way can hold
// them apart from the Python object. Their order matters on release: assigning an empty
// ClientState clears members in declaration order, so this reference to the flow goes while the
// runtime is still held.
struct ClientState {
  std::shared_ptr<const pay::X402HttpFlow> flow;
  std::shared_ptr<rt::GuardedRuntime> runtime;
};

// Plain C++ data with no Python object in it, so a runtime thread can build it without the
// interpreter lock; result_tuple turns it into Python objects afterwards.
struct HttpFetchResult {
  std::string status_json;
  Bytes body;
};

// Positions count: client_new reads argument i from a[i] and names it kParams[i] in errors, so
// adding or moving a parameter means changing this list, the array and indices there, and the
// signature text in VYX_CLIENT_ARGS together.
constexpr const char* kParams[] = {"payment_policy_path",    "payment_profile", "payment_unsafe_mock_auto_allow",
                                   "payment_signer_address", "payment_signer",  "identity",
                                   "destination_policy"};

// Names are compared exactly, so `Public_Only` is refused. The error comes back as text and is not
// raised here; client_new turns it into a ValueError.
std::expected<pay::DestinationPolicy, std::string> parse_destinations(const std::optional<std::string>& text) {
  if (!text || *text == "public_only") return pay::DestinationPolicy::public_only();
  if (*text == "public_or_loopback") return pay::DestinationPolicy::public_or_loopback();
  if (*text == "allow_private") return pay::DestinationPolicy::allow_private();
  return std::unexpected(fmt::format(
      "unknown destination policy `{}` \u2014 one of `public_only` (the default; correct whenever a fetch URL can be "
      "influenced by a model), `public_or_loopback` (a local x402 server), or `allow_private` (a self-hosted server "
      "on an internal network)",
      *text));
}

// The status document: compact, keys ascending (the canonical writer's order).
std::string status_document(bj::object o) {
  auto text = pay::canonical_text(bj::value(std::move(o)));
  // When the canonical writer refuses the object, this fixed text takes its place. It has the
  // three keys of a transport error, already in ascending order, so status_json is a readable
  // document on this path too.
  return text ? std::move(*text) : std::string(R"({"error":"status document","retryable":false,"status":"transport_error"})");
}

// Lets a body through for Fetched and Paid alone; for the other kinds r.body stays empty. A page
// answered with 200 and no payment becomes {"http_status":200,"status":"fetched"}: status_document
// sorts the keys, so the order in which they are listed here does not matter.
HttpFetchResult outcome_to_result(pay::FetchOutcome o) {
  using K = pay::FetchOutcome::Kind;
  bj::object doc;
  HttpFetchResult r;
  // There is no default case. A new kind needs its own case here, or doc stays empty and the
  // document carries no status at all.
  switch (o.kind) {
    case K::Fetched:
      doc = {{"status", "fetched"}, {"http_status", o.http_status}};
      r.body = std::move(o.body);
      break;
    case K::Paid:
      doc = {{"status", "paid"}, {"http_status", o.http_status}};
      // The settlement key is present on every paid outcome, as base64 text or as null when the
      // outcome brought no settlement, so a reader can look at the value without first testing for
      // the key.
      doc["settlement"] = o.settlement ? bj::value(core::to_base64(o.settlement->bytes())) : bj::value(nullptr);
      r.body = std::move(o.body);
      break;
    case K::RequiresPaymentApproval:
      doc = {{"status", "requires_payment_approval"},
             {"quote_id", o.quote_id},
             {"policy_reason", o.policy_reason},
             {"approve_hint", o.approve_hint}};
      break;
    case K::Denied: doc = {{"status", "denied"}, {"policy_reason", o.policy_reason}}; break;
    case K::ProviderRefused:
      doc = {{"status", "provider_refused"}, {"http_status", o.http_status}, {"error", o.error}};
      break;
    case K::TransportError:
      doc = {{"status", "transport_error"}, {"error", o.error}, {"retryable", o.retryable}};
      break;
  }
  r.status_json = status_document(std::move(doc));
  return r;
}

// Both parameters are taken by value and so live in the coroutine frame. The flow and the URL stay
// valid across the suspension even after the Python call that started the fetch has returned;
// references could dangle there.
rt::awaitable<HttpFetchResult> fetch_step(std::shared_ptr<const pay::X402HttpFlow> flow, std::string url) {
  co_return outcome_to_result(co_await flow->fetch_paid(std::move(url)));
}

// Needs the interpreter lock. An empty Ref means a Python error is set. PyTuple_Pack takes
// references of its own, so status and body still release theirs. An empty body gives b"" even if
// data() is null, because the size is then 0.
Ref result_tuple(const HttpFetchResult& r) {
  Ref status = new_str(r.status_json);
  if (!status) return {};
  Ref body = Ref::steal(PyBytes_FromStringAndSize(reinterpret_cast<const char*>(r.body.data()),
                                                  static_cast<Py_ssize_t>(r.body.size())));
  if (!body) return {};
  return Ref::steal(PyTuple_Pack(2, status.get(), body.get()));
}

// Builds either client; display only names the constructor in binding errors. The work runs from
// argument types to argument values to resources, so a destination_policy of the wrong type is
// reported before an unknown policy name, and before any runtime exists. Each failure returns null
// with an exception set, and the local owners release what was built.
PyObject* client_new(PyTypeObject* type, PyObject* args, PyObject* kwargs, const char* display) {
  const Signature sig{display, kParams, 1};
  // Zeroed, so that an omitted optional argument can be told from one that was passed.
  PyObject* a[7] = {};
  if (!bind_arguments(sig, args, kwargs, a)) return nullptr;

  // Argument types, in signature order.
  if (a[0] == Py_None) {
    raise(PyExc_TypeError, "argument 'payment_policy_path': 'NoneType' object cannot be converted to 'PyString'");
    return nullptr;
  }
  // Two layers of optional: an empty outer one means the conversion failed and the exception is
  // already set, while an empty inner one means no text was given. The other optional_text calls
  // follow the same pattern.
  auto policy_path = optional_text(a[0], kParams[0]);
  if (!policy_path) return nullptr;
  auto profile = optional_text(a[1], kParams[1]);
  if (!profile) return nullptr;
  bool mock_flag = false;
  if (a[2] != nullptr) {
    auto f = to_bool(a[2]);
    if (!f) {
      raise_named(f.error(), kParams[2]);
      return nullptr;
    }
    mock_flag = *f;
  }
  auto address = optional_text(a[3], kParams[3]);
  if (!address) return nullptr;
  // Points into the Python identity object, which the arguments keep alive for this call only. The
  // client must therefore keep the shared keypair, as it does below, and never this pointer.
  const identity_py::IdentityData* identity = nullptr;
  if (given(a[5])) {
    identity = identity_py::identity_arg(a[5], kParams[5]);
    if (identity == nullptr) return nullptr;
  }
  auto destinations_text = optional_text(a[6], kParams[6]);
  if (!destinations_text) return nullptr;

  auto destinations = parse_destinations(*destinations_text);
  if (!destinations) {
    raise(PyExc_ValueError, destinations.error());
    return nullptr;
  }
  auto signer = payments_py::unbind_signer(a[4]);
  if (!signer) {
    raise(PyExc_ValueError, signer.error());
    return nullptr;
  }
  payments_py::PaymentConfig::Args collected;
  collected.policy_path = std::move(*policy_path);
  collected.profile = std::move(*profile);
  collected.unsafe_mock_auto_allow = mock_flag;
  collected.evm_address = std::move(*address);
  collected.evm = std::move(*signer);
  auto config = payments_py::PaymentConfig::collect(std::move(collected));
  if (!config) {
    raise(PyExc_ValueError, config.error());
    return nullptr;
  }
  payments_py::PaymentConfig& c = **config;  // a policy path is required, so there is one

  // The client's state.
  rt::RuntimeOptions options;
  options.worker_threads = 2;
  options.thread_name = "vyx-http";
  // The runtime comes before the profile check and the HTTP client because both run inside its
  // context. An unknown profile is thus found only after the threads' runtime was made, and the
  // early return lets it go again.
  auto runtime = rt::GuardedRuntime::create(options);
  if (!runtime) {
    raise(PyExc_RuntimeError, fmt::format("http client runtime: {}", runtime.error().message()));
    return nullptr;
  }
  std::shared_ptr<const pay::X402HttpFlow> flow;
  {
    // Declared after the runtime, so an early return leaves the context before the runtime is
    // released. On success the block ends it before the object is boxed.
    auto entered = (*runtime)->handle().enter();
    auto parsed = pay::spend::parse_profile(c.profile);
    if (!parsed) {
      raise(PyExc_ValueError, payments_py::unknown_profile_text(c.profile));
      return nullptr;
    }
    auto payer = identity ? identity->keypair
                          : std::make_shared<const pay::EntityKeypair>(pay::EntityKeypair::generate());
    // The same destination policy goes to the HTTP client here and to the flow below. Keep the two
    // equal when changing either.
    auto client = pay::http_policy::client(*destinations, pay::RedirectPolicy::None);
    if (!client) {
      raise(PyExc_RuntimeError, fmt::format("http client: {}", client.error()));
      return nullptr;
    }
    pay::SignerMap signers;
    // The key is the chain namespace of EVM networks. Without a signer the map stays empty, and
    // the flow has no external signer to turn to.
    if (c.evm) signers.emplace("eip155", payments_py::python_external_signer(c.evm->address, c.evm->callable));
    // Aggregate initialisation goes by position, so these values must follow the member order of
    // X402HttpFlow. One payer serves both the registry and the flow, which keeps them on the same
    // entity.
    flow = std::make_shared<const pay::X402HttpFlow>(pay::X402HttpFlow{
        pay::SpendPolicyEngine(c.policy_path, *parsed, c.unsafe_mock_auto_allow),
        pay::registry::default_registry_v1(payer->entity_id()),
        payer,
        std::make_shared<const pay::SystemClock>(),
        std::move(*client),
        &pay::ATTEMPT_SEQ,
        std::move(signers),
        *destinations,
    });
  }
  return box(type, ClientState{std::move(flow), std::move(*runtime)}).release();
}

PyObject* sync_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return client_new(type, args, kwargs, "PaymentHttpClient");
}
PyObject* async_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return client_new(type, args, kwargs, "AsyncPaymentHttpClient");
}

// An empty result means a Python error is set. The text is copied into a std::string because the
// fetch runs on another thread and must not lean on the Python argument.
std::optional<std::string> url_arg(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, const char* display) {
  static constexpr const char* kUrl[] = {"url"};
  const Signature sig{display, kUrl, 1};
  PyObject* a[1] = {};
  if (!bind_arguments(sig, args, nargs, kwnames, a)) return std::nullopt;
  auto url = to_str(a[0]);
  if (!url) {
    raise_named(url.error(), "url");
    return std::nullopt;
  }
  return std::string(*url);
}

PyObject* sync_fetch(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  auto url = url_arg(args, nargs, kwnames, "fetch_paid");
  if (!url) return nullptr;
  // Checked before anything is spawned: a runtime thread that blocked here could be one the
  // awaited work needs in order to finish.
  if (rt::in_runtime_context()) {
    raise(PyExc_RuntimeError, "a blocking fetch cannot wait on a runtime thread; use AsyncPaymentHttpClient");
    return nullptr;
  }
  const ClientState& state = unbox<ClientState>(self);
  // Local copies keep the flow and the runtime alive for the whole wait, whatever happens to the
  // object while the lock is released.
  auto flow = state.flow;
  auto runtime = state.runtime;
  std::string failure;
  // A task of the client's runtime, whose transfers go to its blocking threads: were the calling
  // thread to drive the fetch, it would sit inside a transfer until its time-out, and a Ctrl-C
  // could not end the wait before then.
  auto result =
      wait_released(runtime->handle(), fetch_step(flow, std::move(*url)), BlockingDrive::kSpawn, failure, nullptr);
  // An empty result has two causes. With a Python error pending, that error is passed on
  // untouched; otherwise the task itself failed and its text is in failure.
  if (!result) {
    if (PyErr_Occurred()) return nullptr;  // interrupted (Ctrl-C)
    raise(PyExc_RuntimeError, fmt::format("http fetch task failed: {}", failure));
    return nullptr;
  }
  return result_tuple(*result).release();
}

// The fetch task runs on the client's runtime; the bridge only waits for it and delivers.
rt::awaitable<async_bridge::Completion> deliver(std::shared_ptr<rt::JoinHandle<HttpFetchResult>> task,
                                               std::shared_ptr<rt::GuardedRuntime> runtime) {
  // Dropped with the bridge task (the future was cancelled): the fetch is aborted with it.
  struct AbortOnDrop {
    std::shared_ptr<rt::JoinHandle<HttpFetchResult>> task;
    // Runs on the ordinary path as well, where the task has already delivered its result and there
    // is no fetch left to stop.
    ~AbortOnDrop() { task->cancel(); }
  } guard{task};
  auto outcome = co_await task->result();
  // The runtime was needed only while waiting. The completion captures the outcome alone, so
  // destroying it later cannot be what lets the runtime go.
  runtime.reset();
  // Python objects are made only in this completion, not in the coroutine body, which runs without
  // touching the interpreter. An empty Ref tells the bridge that an exception is set.
  co_return [outcome = std::move(outcome)]() mutable -> Ref {
    if (!outcome) {
      raise(PyExc_RuntimeError, fmt::format("http fetch task failed: {}", outcome.error().message()));
      return {};
    }
    return result_tuple(*outcome);
  };
}

PyObject* async_fetch(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  auto url = url_arg(args, nargs, kwnames, "fetch_paid");
  if (!url) return nullptr;
  const ClientState& state = unbox<ClientState>(self);
  // Shared because both this function and the guard in deliver have to reach the handle. The fetch
  // starts here, before the event loop has been looked up.
  auto task = std::make_shared<rt::JoinHandle<HttpFetchResult>>(
      state.runtime->handle().spawn(fetch_step(state.flow, std::move(*url))));
  auto bound = async_bridge::bind_to_running_loop();
  if (!bound) {
    // With no running loop there is nobody to deliver to, so the task spawned above is cancelled
    // and the pending exception is returned.
    task->cancel();
    return nullptr;
  }
  return async_bridge::start(std::move(*bound), deliver(std::move(task), state.runtime)).release();
}

// The runtime may wait for its blocking threads, one of which may be waiting for the
// interpreter lock to run a signer: it is let go of without the lock.
void client_dealloc(PyObject* self) {
  // The state is moved out first, so the boxed object holds only empty pointers by the time its
  // memory is given back.
  ClientState state = std::move(unbox<ClientState>(self));
  without_gil([&] { state = ClientState{}; });
  dealloc_boxed<ClientState>(self);
}

// A type slot takes a bare function pointer with no room for extra data, so the name is a template
// argument and each type gets its own instantiation.
template <const char* Name>
PyObject* client_repr(PyObject*) {
  return new_str(fmt::format("{}()", Name)).release();
}
// Named arrays with static storage, because a string literal cannot itself be a template argument.
constexpr char kSyncName[] = "PaymentHttpClient";
constexpr char kAsyncName[] = "AsyncPaymentHttpClient";

constexpr const char* kFetchDoc =
    "fetch_paid($self, url)\n--\n\n"
    "GET `url`; when the server answers 402 with an x402 v2 demand, pay the first offer this client\n"
    "can settle under the spend policy and repeat the GET once with the payment. Returns\n"
    "(status_json, body): status_json is a compact JSON object whose \"status\" is one of\n"
    "\"fetched\", \"paid\", \"requires_payment_approval\", \"denied\", \"provider_refused\" or\n"
    "\"transport_error\"; body is the response body for \"fetched\" and \"paid\", else empty.\n"
    "Payment outcomes never raise.";

PyMethodDef g_sync_methods[] = {
    {"fetch_paid", fastcall_method(sync_fetch), METH_FASTCALL | METH_KEYWORDS, kFetchDoc},
    {nullptr, nullptr, 0, nullptr},
};
PyMethodDef g_async_methods[] = {
    {"fetch_paid", fastcall_method(async_fetch), METH_FASTCALL | METH_KEYWORDS, kFetchDoc},
    {nullptr, nullptr, 0, nullptr},
};

// CPython reads the part up to the "--" line as the text signature, provided the doc starts with
// the type's name. The macro therefore follows the name directly in both slot tables.
#define VYX_CLIENT_ARGS                                                                                        \
  "(payment_policy_path, payment_profile=None, payment_unsafe_mock_auto_allow=False, "                         \
  "payment_signer_address=None, payment_signer=None, identity=None, destination_policy=None)\n--\n\n"
#define VYX_CLIENT_BODY                                                                                        \
  "Fetches URLs and pays x402 (HTTP 402) demands under the machine-shared spend policy at\n"                    \
  "`payment_policy_path`, which every payment of every process naming it draws on. Without a\n"                 \
  "signer only mock-network offers are settled; `payment_signer_address` with `payment_signer`\n"               \
  "(a callable: typed-data JSON str -> 0x-hex EIP-712 signature str) adds eip155 offers.\n"                      \
  "`payment_profile` is \"production\" (the default) or \"dev_test\"; `identity` names the payer\n"             \
  "(a fresh one per client when omitted); `destination_policy` is \"public_only\" (the default),\n"            \
  "\"public_or_loopback\" or \"allow_private\". Redirects are never followed."

PyType_Slot g_sync_slots[] = {
    {Py_tp_doc, const_cast<char*>("PaymentHttpClient" VYX_CLIENT_ARGS VYX_CLIENT_BODY
                                  "\nfetch_paid blocks with the interpreter lock released.")},
    {Py_tp_new, reinterpret_cast<void*>(sync_new)},
    {Py_tp_methods, g_sync_methods},
    {Py_tp_repr, reinterpret_cast<void*>(client_repr<kSyncName>)},
    {Py_tp_dealloc, reinterpret_cast<void*>(client_dealloc)},
    {0, nullptr},
};
// The flags leave out Py_TPFLAGS_BASETYPE, so Python code cannot subclass the client. The basic
// size must be that of the boxed state the constructor and client_dealloc work on.
PyType_Spec g_sync_spec = {"_vyx.PaymentHttpClient", sizeof(Boxed<ClientState>), 0, Py_TPFLAGS_DEFAULT, g_sync_slots};
PyTypeObject* g_sync_type = nullptr;

PyType_Slot g_async_slots[] = {
    {Py_tp_doc, const_cast<char*>("AsyncPaymentHttpClient" VYX_CLIENT_ARGS VYX_CLIENT_BODY
                                  "\nfetch_paid returns an awaitable of the running event loop.")},
    {Py_tp_new, reinterpret_cast<void*>(async_new)},
    {Py_tp_methods, g_async_methods},
    {Py_tp_repr, reinterpret_cast<void*>(client_repr<kAsyncName>)},
    {Py_tp_dealloc, reinterpret_cast<void*>(client_dealloc)},
    {0, nullptr},
};
PyType_Spec g_async_spec = {"_vyx.AsyncPaymentHttpClient", sizeof(Boxed<ClientState>), 0, Py_TPFLAGS_DEFAULT,
                            g_async_slots};
PyTypeObject* g_async_type = nullptr;

#undef VYX_CLIENT_ARGS
#undef VYX_CLIENT_BODY

}  // namespace
}  // namespace payment_http_local

PyTypeObject* payment_http_client_type() { return cached_type(payment_http_local::g_sync_type, payment_http_local::g_sync_spec); }
PyTypeObject* async_payment_http_client_type() { return cached_type(payment_http_local::g_async_type, payment_http_local::g_async_spec); }

}  // namespace vyx::python
