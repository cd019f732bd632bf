// CapabilityGateway and AsyncCapabilityGateway: search, describe and invoke the capabilities
// other nodes of a VyxMesh's mesh offer, behind the machine-shared pin store and, for priced
// ones, the caller payment flow under the machine-shared spend policy; and the operator's
// verbs over that policy. Each operation answers with one JSON text (frontend/capability_gateway
// has the bodies and documents); only wrong arguments raise. The work runs on the mesh handle's
// runtime, where the node's sockets live: the blocking class waits there with the interpreter
// lock released, the awaitable class spawns it there and bridges the result to the caller's
// event loop.
//
// Consequences kept on purpose: an awaitable's work starts when the method is called, so one
// that is never awaited still pays and calls the tool; cancelling it stops the work at its next
// wait, and a payment made before that stays made. A signer callable that never returns holds
// its blocking thread and the payment waiting on it; nothing here times it out.
#include <fmt/format.h>

#include <charconv>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <system_error>

#include "core/json_text.h"
#include "core/rt/block_on.h"
#include "core/rt/guarded_runtime.h"
#include "frontend/capability_gateway/gateway.h"
#include "mesh/identity/token_chain.h"
#include "mesh/node/mesh_node.h"
#include "python/areas.h"
#include "python/async_bridge.h"
#include "python/binding.h"
#include "python/blocking.h"
#include "python/identity.h"
#include "python/mesh_handle.h"
#include "python/payment_signers.h"
#include "python/rpc.h"

namespace vyx::python::gateway_py {

inline namespace gateway_local {
namespace {

namespace gw = vyx::frontend::gateway;
namespace ident = vyx::mesh::identity;

struct GatewayObject {
  gw::GatewayState state;
  std::shared_ptr<rt::GuardedRuntime> runtime;
  // The str the last blocking search answered, handed out again while the search's document
  // has the same text: a gateway whose catalogues and pins stay as they were answers every
  // search with the same document of tens of kilobytes (73 KB for 400 tools), and a fresh str
  // of it each time was an allocation and a copy of that size, whose release could give the
  // heap's top back to the system for the next search to fault in again. Held and replaced with
  // the interpreter lock.
  Ref last_search;
};

GatewayObject& object(PyObject* self) { return unbox<GatewayObject>(self); }

constexpr const char* kParams[] = {"mesh",
                                   "pin_store_path",
                                   "delegation_leaf",
                                   "delegation_chain",
                                   "payment_policy_path",
                                   "payment_profile",
                                   "payment_unsafe_mock_auto_allow",
                                   "payment_signer_address",
                                   "payment_signer",
                                   "payment_signer_svm_address",
                                   "payment_signer_svm",
                                   "payment_signer_xrpl_address",
                                   "payment_signer_xrpl"};
enum GatewayArg : std::size_t {
  kMesh,
  kPinStore,
  kLeaf,
  kChain,
  kPolicy,
  kProfile,
  kMockFlag,
  kEvmAddress,
  kEvm,
  kSvmAddress,
  kSvm,
  kXrplAddress,
  kXrpl,
  kParamCount
};
static_assert(std::size(kParams) == kParamCount);

// Both or neither of leaf and chain; the chain must decode and delegate to the leaf. nullopt
// (outer) with ValueError set.
std::optional<std::optional<gw::Delegation>> build_delegation(const identity_py::IdentityData* leaf,
                                                              std::optional<ByteView> chain) {
  if (!leaf && !chain) return std::optional<gw::Delegation>{};
  if (!leaf || !chain) {
    raise(PyExc_ValueError, "delegation_leaf and delegation_chain must be provided together");
    return std::nullopt;
  }
  auto decoded = ident::TokenChain::from_bytes(*chain);
  if (!decoded) {
    raise(PyExc_ValueError, fmt::format("delegation_chain is not a valid chain: {}", ident::debug_name(decoded.error())));
    return std::nullopt;
  }
  if (decoded->tokens().back().subject != leaf->keypair->entity_id()) {
    raise(PyExc_ValueError, "delegation_chain's leaf does not match delegation_leaf's entity id");
    return std::nullopt;
  }
  const auto seed = leaf->keypair->secret_bytes();
  auto pair = ident::EntityKeypair::from_bytes(std::span<const std::uint8_t, 32>(seed.data(), 32));
  return std::optional<gw::Delegation>(gw::Delegation{std::move(pair), Bytes(chain->begin(), chain->end())});
}

PyObject* gateway_new(PyTypeObject* type, PyObject* args, PyObject* kwargs, const char* display) {
  const Signature sig{display, kParams, 1};
  PyObject* a[kParamCount] = {};
  if (!bind_arguments(sig, args, kwargs, a)) return nullptr;

  // 1. Argument types, in signature order.
  if (!is_vyx_mesh(a[kMesh])) {
    raise(PyExc_TypeError,
          fmt::format("argument 'mesh': '{}' object cannot be converted to 'VyxMesh'", type_name(a[kMesh])));
    return nullptr;
  }
  auto pin_store = optional_text(a[kPinStore], kParams[kPinStore]);
  if (!pin_store) return nullptr;
  const identity_py::IdentityData* leaf = nullptr;
  if (given(a[kLeaf])) {
    leaf = identity_py::identity_arg(a[kLeaf], kParams[kLeaf]);
    if (leaf == nullptr) return nullptr;
  }
  std::optional<ByteView> chain;
  if (given(a[kChain])) {
    chain = identity_py::bytes_arg(a[kChain], kParams[kChain]);
    if (!chain) return nullptr;
  }
  auto policy = optional_text(a[kPolicy], kParams[kPolicy]);
  if (!policy) return nullptr;
  auto profile = optional_text(a[kProfile], kParams[kProfile]);
  if (!profile) return nullptr;
  bool mock_flag = false;
  if (a[kMockFlag] != nullptr) {
    auto f = to_bool(a[kMockFlag]);
    if (!f) {
      raise_named(f.error(), kParams[kMockFlag]);
      return nullptr;
    }
    mock_flag = *f;
  }
  auto evm_address = optional_text(a[kEvmAddress], kParams[kEvmAddress]);
  if (!evm_address) return nullptr;
  auto svm_address = optional_text(a[kSvmAddress], kParams[kSvmAddress]);
  if (!svm_address) return nullptr;
  auto xrpl_address = optional_text(a[kXrplAddress], kParams[kXrplAddress]);
  if (!xrpl_address) return nullptr;

  // 2. The delegation.
  auto delegation = build_delegation(leaf, chain);
  if (!delegation) return nullptr;

  // 3. The signer callables, then 4. the payment configuration.
  payments_py::PaymentConfig::Args collected;
  for (auto [slot, param] : {std::pair{&collected.evm, kEvm}, {&collected.svm, kSvm}, {&collected.xrpl, kXrpl}}) {
    auto signer = payments_py::unbind_signer(a[param]);
    if (!signer) {
      raise(PyExc_ValueError, signer.error());
      return nullptr;
    }
    *slot = std::move(*signer);
  }
  collected.policy_path = std::move(*policy);
  collected.profile = std::move(*profile);
  collected.unsafe_mock_auto_allow = mock_flag;
  collected.evm_address = std::move(*evm_address);
  collected.svm_address = std::move(*svm_address);
  collected.xrpl_address = std::move(*xrpl_address);
  auto config = payments_py::PaymentConfig::collect(std::move(collected));
  if (!config) {
    raise(PyExc_ValueError, config.error());
    return nullptr;
  }

  // 5. The state over the handle's node.
  auto node = mesh_node_of(a[kMesh]);
  auto runtime = mesh_runtime_of(a[kMesh]);
  if (!node || !runtime) {
    raise(PyExc_RuntimeError, kMeshShutDown);
    return nullptr;
  }
  std::optional<gw::PaymentSettings> payment;
  if (*config) {
    auto& c = **config;
    gw::PaymentSettings p{c.policy_path, c.profile, c.unsafe_mock_auto_allow, {}};
    if (c.evm) p.signers.emplace_back("eip155", payments_py::python_external_signer(c.evm->address, c.evm->callable));
    if (c.svm) p.signers.emplace_back("solana", payments_py::python_svm_signer(c.svm->address, c.svm->callable));
    if (c.xrpl) p.signers.emplace_back("xrpl", payments_py::python_xrpl_signer(c.xrpl->address, c.xrpl->callable));
    payment = std::move(p);
  }
  std::optional<std::filesystem::path> pin_path;
  if (*pin_store) pin_path = std::filesystem::path(**pin_store);
  std::expected<gw::GatewayState, std::string> state = std::unexpected(std::string());
  {
    auto entered = runtime->handle().enter();
    state = gw::build_state(node, mesh_channel_registry_of(a[kMesh]), std::move(pin_path), std::move(*delegation),
                            std::move(payment));
  }
  if (!state) {
    raise(PyExc_ValueError, state.error());
    return nullptr;
  }
  // 6. The object.
  return box(type, GatewayObject{std::move(*state), std::move(runtime)}).release();
}

constexpr char kSyncName[] = "CapabilityGateway";
constexpr char kAsyncName[] = "AsyncCapabilityGateway";

PyObject* sync_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return gateway_new(type, args, kwargs, kSyncName);
}
PyObject* async_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return gateway_new(type, args, kwargs, kAsyncName);
}

// The references and copies of a call are taken while the interpreter lock is held; the state
// is released without it, since the runtime may wait for a blocking thread that waits for the
// lock to run a signer.
void gateway_dealloc(PyObject* self) {
  GatewayObject taken = std::move(object(self));
  taken.last_search = Ref{};
  without_gil([&] { taken = GatewayObject{}; });
  dealloc_boxed<GatewayObject>(self);
}

template <const char* Name>
PyObject* gateway_repr(PyObject* self) {
  const auto& path = object(self).state.pin_store_path;
  if (!path) return new_str(fmt::format("{}(pin_store=None)", Name)).release();
  return new_str(fmt::format("{}(pin_store={})", Name, core::json::debug_quote(path->string()))).release();
}

PyObject* get_pin_store_path(PyObject* self, void*) {
  const auto& path = object(self).state.pin_store_path;
  if (!path) Py_RETURN_NONE;
  return PyUnicode_DecodeUTF8(path->native().data(), static_cast<Py_ssize_t>(path->native().size()), "replace");
}

// --- running a body --------------------------------------------------------------------------

// The longest search document kept as the gateway's last answer.
constexpr std::size_t kLastSearchLimit = std::size_t{1} << 20;

// A new reference to `last` when its text is `utf8`, else null.
PyObject* same_text(const Ref& last, std::string_view utf8) {
  if (!last) return nullptr;
  Py_ssize_t size = 0;
  const char* held = PyUnicode_AsUTF8AndSize(last.get(), &size);
  if (held == nullptr) {
    PyErr_Clear();
    return nullptr;
  }
  if (static_cast<std::size_t>(size) != utf8.size() || std::memcmp(held, utf8.data(), utf8.size()) != 0) return nullptr;
  return Py_NewRef(last.get());
}

// The blocking form: the body (made by `make` once the interpreter lock is released, so that
// it may do file work of its own first) runs to its end on the mesh handle's runtime, driven by
// this thread; `finish` turns what it gives into the document, still without the lock (it may
// read files too). `KeepRoom`: the document's room is given back for this thread's next search,
// and the str answered is the last search's while the text is the same.
template <bool KeepRoom = false, class Make, class Finish>
PyObject* run_blocking_then(PyObject* self, Make make, Finish finish) {
  if (rt::in_runtime_context()) {
    raise(PyExc_RuntimeError,
          "a blocking CapabilityGateway call cannot wait on a thread that runs a runtime's tasks; use "
          "AsyncCapabilityGateway there");
    return nullptr;
  }
  auto runtime = object(self).runtime;
  std::string failure;
  // `finish` runs in the task too, with the interpreter lock released.
  auto finished = [](auto made, Finish then) -> rt::awaitable<std::string> {
    co_return then(co_await std::move(made));
  };
  auto out =
      wait_released(runtime->handle(), finished(make(), finish), BlockingDrive::kHere, failure, "unknown failure");
  without_gil([&] { runtime.reset(); });
  if (!out) {
    if (PyErr_Occurred()) return nullptr;  // interrupted (Ctrl-C)
    raise(PyExc_RuntimeError, "gateway task failed: " + failure);
    return nullptr;
  }
  if constexpr (KeepRoom) {
    PyObject* text = same_text(object(self).last_search, *out);
    if (text == nullptr) {
      Ref fresh = new_str(*out);
      object(self).last_search = fresh && out->size() <= kLastSearchLimit ? Ref::borrow(fresh.get()) : Ref{};
      text = fresh.release();
    }
    gw::give_back_document(std::move(*out));
    return text;
  } else {
    return new_str(*out).release();
  }
}

template <class Make>
PyObject* run_blocking_made(PyObject* self, Make make) {
  return run_blocking_then(self, std::move(make), [](std::string text) { return text; });
}

PyObject* run_blocking(PyObject* self, rt::awaitable<std::string> body) {
  return run_blocking_made(self, [&] { return std::move(body); });
}

// Waits on the module's runtime for the gateway task on the mesh handle's runtime; dropped
// (the awaitable was cancelled), it aborts that task.
rt::awaitable<async_bridge::Completion> deliver(std::shared_ptr<rt::JoinHandle<std::string>> task) {
  struct AbortOnDrop {
    std::shared_ptr<rt::JoinHandle<std::string>> task;
    ~AbortOnDrop() { task->cancel(); }
  } guard{task};
  auto outcome = co_await task->result();
  co_return [outcome = std::move(outcome)]() mutable -> Ref {
    if (!outcome) {
      raise(PyExc_RuntimeError, fmt::format("gateway task failed: {}", outcome.error().message()));
      return {};
    }
    return new_str(*outcome);
  };
}

// The awaitable form: the body is spawned at once, then bridged to the running loop (without
// one, the spawned body is aborted and the loop lookup's RuntimeError raised).
PyObject* spawn_bridge(PyObject* self, rt::awaitable<std::string> body) {
  auto task = std::make_shared<rt::JoinHandle<std::string>>(object(self).runtime->handle().spawn(std::move(body)));
  auto bound = async_bridge::bind_to_running_loop();
  if (!bound) {
    task->cancel();
    return nullptr;
  }
  return async_bridge::start(std::move(*bound), deliver(std::move(task))).release();
}

// An awaitable of a document made during the call (no gateway task, no mesh traffic).
PyObject* immediate(const std::string& text) {
  auto bound = async_bridge::bind_to_running_loop();
  if (!bound) return nullptr;
  Ref value = new_str(text);
  if (!value) return nullptr;
  return async_bridge::ready(std::move(*bound), std::move(value)).release();
}

using Runner = PyObject* (*)(PyObject*, rt::awaitable<std::string>);
using Finished = PyObject* (*)(const std::string&);

PyObject* finished_blocking(const std::string& text) { return new_str(text).release(); }

// --- arguments -------------------------------------------------------------------------------

// Binds the method's text arguments (all required but those with a default) in order.
template <std::size_t N>
bool text_args(const char* display, const char* const (&names)[N], std::size_t required, PyObject* const* args,
               Py_ssize_t nargs, PyObject* kwnames, std::string (&out)[N]) {
  const Signature sig{display, names, required};
  PyObject* a[N] = {};
  if (!bind_arguments(sig, args, nargs, kwnames, a)) return false;
  for (std::size_t i = 0; i < N; ++i) {
    if (a[i] == nullptr) continue;
    auto v = to_str(a[i]);
    if (!v) {
      raise_named(v.error(), names[i]);
      return false;
    }
    out[i] = std::string(*v);
  }
  return true;
}

// On the dispatcher thread, the blocking invoke of a tool that a coroutine of this process
// answers (one this process published) would wait for the very thread it holds: refused.
bool dispatcher_invoke_refused(const gw::CapabilityId& cap) {
  if (!rpc::on_dispatcher_thread()) return false;
  std::uint64_t node = 0;
  const std::string& provider = cap.provider();
  const auto read = std::from_chars(provider.data(), provider.data() + provider.size(), node);
  if (read.ec != std::errc{} || read.ptr != provider.data() + provider.size()) return false;
  return rpc::dispatcher_wait_refused("CapabilityGateway.invoke", node, cap.capability(), {}, "AsyncCapabilityGateway");
}

// The blocking form reads the pin store on its own thread before it drives the body.
template <bool Blocking>
PyObject* invoke_method(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr const char* kNames[] = {"cap_id", "arguments_json"};
  std::string t[2] = {{}, "{}"};
  if (!text_args("invoke", kNames, 1, args, nargs, kwnames, t)) return nullptr;
  auto cap = gw::CapabilityId::parse(t[0]);
  auto done = Blocking ? finished_blocking : immediate;
  if (!cap) return done(gw::err_json(cap.error()));
  auto arguments = gw::normalize_invoke_args(t[1]);
  if (!arguments) return done(gw::err_json("invalid_arguments", arguments.error()));
  gw::Handles h = gw::handles(object(self).state);
  if constexpr (Blocking) {
    if (dispatcher_invoke_refused(*cap)) return nullptr;
    return run_blocking_made(self, [&] {
      gw::load_pins_here(h);
      return gw::do_invoke(std::move(h), std::move(*cap), std::move(*arguments));
    });
  } else {
    return spawn_bridge(self, gw::do_invoke(std::move(h), std::move(*cap), std::move(*arguments)));
  }
}

// The blocking forms of describe and search read the pin store on their own thread once the
// mesh part is done.
template <bool Blocking>
PyObject* describe_method(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr const char* kNames[] = {"cap_id"};
  std::string t[1];
  if (!text_args("describe", kNames, 1, args, nargs, kwnames, t)) return nullptr;
  auto cap = gw::CapabilityId::parse(t[0]);
  auto done = Blocking ? finished_blocking : immediate;
  if (!cap) return done(gw::err_json(cap.error()));
  gw::Handles h = gw::handles(object(self).state);
  if constexpr (Blocking) {
    return run_blocking_then(
        self, [&] { return gw::describe_capability(h, *cap); },
        [&](gw::Described detail) { return gw::describe_document_here(h, *cap, detail); });
  } else {
    return spawn_bridge(self, gw::do_describe(std::move(h), std::move(*cap)));
  }
}

template <bool Blocking>
PyObject* search_method(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr const char* kNames[] = {"query"};
  std::string t[1];
  if (!text_args("search", kNames, 1, args, nargs, kwnames, t)) return nullptr;
  gw::Handles h = gw::handles(object(self).state);
  if constexpr (Blocking) {
    return run_blocking_then<true>(
        self, [&] { return gw::find_capabilities(h, std::move(t[0])); },
        [&](gw::Searched found) { return gw::search_document_here(h, std::move(found)); });
  } else {
    return spawn_bridge(self, gw::do_search(std::move(h), std::move(t[0])));
  }
}

template <Runner Run>
PyObject* spent_today_method(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr const char* kNames[] = {"network", "asset"};
  std::string t[2];
  if (!text_args("spent_today", kNames, 2, args, nargs, kwnames, t)) return nullptr;
  return Run(self, gw::do_spent_today(gw::spend_handles(object(self).state), std::move(t[0]), std::move(t[1]),
                                      gw::now_ns()));
}

template <Runner Run>
PyObject* pending_method(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  const Signature sig{"pending_payments", std::span<const char* const>(), 0};
  PyObject* none[1] = {};
  if (!bind_arguments(sig, args, nargs, kwnames, none)) return nullptr;
  return Run(self, gw::do_pending_payments(gw::spend_handles(object(self).state)));
}

template <Runner Run, bool Approve>
PyObject* verb_method(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr const char* kNames[] = {"quote_id"};
  std::string t[1];
  if (!text_args(Approve ? "approve_payment" : "reject_payment", kNames, 1, args, nargs, kwnames, t)) return nullptr;
  auto h = gw::spend_handles(object(self).state);
  if constexpr (Approve) {
    return Run(self, gw::do_approve_payment(std::move(h), std::move(t[0])));
  } else {
    return Run(self, gw::do_reject_payment(std::move(h), std::move(t[0])));
  }
}

// --- docstrings ------------------------------------------------------------------------------

constexpr const char* kInvokeDoc =
    "invoke($self, cap_id, arguments_json='{}')\n--\n\n"
    "Invoke a capability through the consent gate: describe it over the mesh, check\n"
    "`arguments_json` (the tool's own arguments as a JSON object string, default {}) against its\n"
    "input schema, check local consent in the pin store, pay when it is priced, then call it.\n"
    "Returns one compact JSON text whose \"status\" is \"ok\" (the tool answered; \"is_error\" is\n"
    "true for a tool-level failure), \"requires_approval\", \"requires_payment_approval\",\n"
    "\"validation_error\", \"denied\", \"not_found\", \"transport_error\", \"no_daemon\" or \"error\".\n"
    "Never raises for a gate outcome: a malformed id (\"invalid_capability_id\") or malformed\n"
    "arguments (\"invalid_arguments\") are themselves a structured error. \"requires_approval\"\n"
    "carries \"approve_command\", a `vyx mcp pin approve <cap_id>` command line; this library\n"
    "approves with PinStore(pin_store_path).approve(cap_id) from the operator's own program.\n"
    "Blocks with the interpreter lock released.";
constexpr const char* kSearchDoc =
    "search($self, query)\n--\n\n"
    "Find the capabilities that provider nodes of the mesh offer and whose id, name or\n"
    "description contains `query` (case-insensitive; an empty query lists every one). Returns\n"
    "{\"capabilities\":[...],\"status\":\"ok\"}: each row has \"cap_id\", \"name\", \"description\",\n"
    "\"compat_tier\", \"credential_status\", \"providers\" and \"requires_approval\". A mesh failure\n"
    "is an error document instead. Blocks with the interpreter lock released.";
constexpr const char* kDescribeDoc =
    "describe($self, cap_id)\n--\n\n"
    "Describe one capability (\"provider/capability\"): its name, description, input and output\n"
    "schemas, compatibility tier, credential status, substitutability, version, pricing terms\n"
    "(or null) and \"requires_approval\", with \"status\" \"ok\"; or a structured error document\n"
    "(\"invalid_capability_id\", \"not_found\", \"denied\", \"transport_error\", \"no_daemon\",\n"
    "\"error\"). Blocks with the interpreter lock released.";
constexpr const char* kSpentDoc =
    "spent_today($self, network, asset)\n--\n\n"
    "Today's (UTC) reserved spend total for an x402 network and asset pair, from the spend\n"
    "policy file: {\"asset\",\"network\",\"spent\",\"status\":\"ok\"}, \"spent\" being the canonical\n"
    "atomic-amount string. A structured error document may be returned instead.";
constexpr const char* kPendingDoc =
    "pending_payments($self)\n--\n\n"
    "The quote ids of held payments awaiting approval, for a consent interface to render:\n"
    "{\"pending\":[...],\"status\":\"ok\"}, ids in ascending byte order. A structured error\n"
    "document may be returned instead.";
constexpr const char* kApproveDoc =
    "approve_payment($self, quote_id)\n--\n\n"
    "Approve a held payment quote under operator policy, resolving a prior\n"
    "\"requires_payment_approval\" so that the next invoke of that capability redeems it:\n"
    "{\"changed\",\"quote_id\",\"status\":\"ok\"}. This is the operator's surface; the\n"
    "model-reachable invoke only ever requests approval. A structured error document may be\n"
    "returned instead.";
constexpr const char* kRejectDoc =
    "reject_payment($self, quote_id)\n--\n\n"
    "Reject and remove a payment approval record, whatever its state:\n"
    "{\"changed\",\"quote_id\",\"status\":\"ok\"}, \"changed\" telling whether one existed. A\n"
    "structured error document may be returned instead.";

#define VYX_ASYNC_DOC(name, method) name "($self" method ")\n--\n\nAwaitable :meth:`CapabilityGateway." name "`."

constexpr int kFast = METH_FASTCALL | METH_KEYWORDS;

PyMethodDef g_sync_methods[] = {
    {"invoke", fastcall_method(invoke_method<true>), kFast, kInvokeDoc},
    {"search", fastcall_method(search_method<true>), kFast, kSearchDoc},
    {"describe", fastcall_method(describe_method<true>), kFast, kDescribeDoc},
    {"spent_today", fastcall_method(spent_today_method<run_blocking>), kFast, kSpentDoc},
    {"pending_payments", fastcall_method(pending_method<run_blocking>), kFast, kPendingDoc},
    {"approve_payment", fastcall_method(verb_method<run_blocking, true>), kFast, kApproveDoc},
    {"reject_payment", fastcall_method(verb_method<run_blocking, false>), kFast, kRejectDoc},
    {nullptr, nullptr, 0, nullptr},
};
PyMethodDef g_async_methods[] = {
    {"invoke", fastcall_method(invoke_method<false>), kFast,
     VYX_ASYNC_DOC("invoke", ", cap_id, arguments_json='{}'")},
    {"search", fastcall_method(search_method<false>), kFast, VYX_ASYNC_DOC("search", ", query")},
    {"describe", fastcall_method(describe_method<false>), kFast, VYX_ASYNC_DOC("describe", ", cap_id")},
    {"spent_today", fastcall_method(spent_today_method<spawn_bridge>), kFast,
     VYX_ASYNC_DOC("spent_today", ", network, asset")},
    {"pending_payments", fastcall_method(pending_method<spawn_bridge>), kFast, VYX_ASYNC_DOC("pending_payments", "")},
    {"approve_payment", fastcall_method(verb_method<spawn_bridge, true>), kFast,
     VYX_ASYNC_DOC("approve_payment", ", quote_id")},
    {"reject_payment", fastcall_method(verb_method<spawn_bridge, false>), kFast,
     VYX_ASYNC_DOC("reject_payment", ", quote_id")},
    {nullptr, nullptr, 0, nullptr},
};
#undef VYX_ASYNC_DOC

PyGetSetDef g_sync_getset[] = {
    {"pin_store_path", get_pin_store_path, nullptr,
     "The pin store file's path as given (str), or None when consent is kept in memory only.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

#define VYX_GATEWAY_ARGS                                                                                     \
  "(mesh, pin_store_path=None, delegation_leaf=None, delegation_chain=None, payment_policy_path=None, "      \
  "payment_profile=None, payment_unsafe_mock_auto_allow=False, payment_signer_address=None, "                \
  "payment_signer=None, payment_signer_svm_address=None, payment_signer_svm=None, "                          \
  "payment_signer_xrpl_address=None, payment_signer_xrpl=None)\n--\n\n"
#define VYX_GATEWAY_BODY                                                                                     \
  "Search, describe and invoke the capabilities (tools) other nodes of `mesh` (a started VyxMesh)\n"         \
  "offer, behind local consent and, for priced ones, a payment under the spend policy.\n"                    \
  "`pin_store_path` names the machine-shared pin store (default_pin_store_path()); without it\n"             \
  "nothing can grant consent and every capability requires approval. `delegation_leaf` (an\n"              \
  "Identity) with `delegation_chain` (DelegationChain.to_bytes()) presents delegated authority\n"           \
  "with every call. `payment_policy_path` (the machine-shared spend-policy file) enables payments\n"         \
  "and the approval verbs; `payment_profile` is \"production\" (the default) or \"dev_test\";\n"             \
  "`payment_unsafe_mock_auto_allow` allows the mock network under any profile. Each signer pair\n"           \
  "(address, callable: intent JSON str -> signed str) adds EVM, Solana or XRPL payments.\n"                  \
  "Every outcome is a JSON text; only wrong arguments raise."

PyType_Slot g_sync_slots[] = {
    {Py_tp_doc, const_cast<char*>("CapabilityGateway" VYX_GATEWAY_ARGS VYX_GATEWAY_BODY
                                  "\nEach method blocks with the interpreter lock released.")},
    {Py_tp_new, reinterpret_cast<void*>(sync_new)},
    {Py_tp_methods, g_sync_methods},
    {Py_tp_getset, g_sync_getset},
    {Py_tp_repr, reinterpret_cast<void*>(gateway_repr<kSyncName>)},
    {Py_tp_dealloc, reinterpret_cast<void*>(gateway_dealloc)},
    {0, nullptr},
};
PyType_Spec g_sync_spec = {"_vyx.CapabilityGateway", sizeof(Boxed<GatewayObject>), 0, Py_TPFLAGS_DEFAULT,
                           g_sync_slots};
PyTypeObject* g_sync_type = nullptr;

PyType_Slot g_async_slots[] = {
    {Py_tp_doc, const_cast<char*>("AsyncCapabilityGateway" VYX_GATEWAY_ARGS VYX_GATEWAY_BODY
                                  "\nEach method returns an awaitable of the running event loop; its work\n"
                                  "starts at the call and runs on the mesh handle's runtime.")},
    {Py_tp_new, reinterpret_cast<void*>(async_new)},
    {Py_tp_methods, g_async_methods},
    {Py_tp_repr, reinterpret_cast<void*>(gateway_repr<kAsyncName>)},
    {Py_tp_dealloc, reinterpret_cast<void*>(gateway_dealloc)},
    {0, nullptr},
};
PyType_Spec g_async_spec = {"_vyx.AsyncCapabilityGateway", sizeof(Boxed<GatewayObject>), 0, Py_TPFLAGS_DEFAULT,
                            g_async_slots};
PyTypeObject* g_async_type = nullptr;

#undef VYX_GATEWAY_ARGS
#undef VYX_GATEWAY_BODY

}  // namespace
}  // namespace gateway_local

}  // namespace vyx::python::gateway_py

namespace vyx::python {
PyTypeObject* capability_gateway_type() { return cached_type(gateway_py::g_sync_type, gateway_py::g_sync_spec); }
PyTypeObject* async_capability_gateway_type() { return cached_type(gateway_py::g_async_type, gateway_py::g_async_spec); }
}  // namespace vyx::python
