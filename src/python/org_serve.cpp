// Serving organisation-protected services with Python handlers: serve_org (same-org or granted
// access, announced inside an encrypted audience), serve_subnet_exported (through a named
// subnet export, announced publicly), the OrgServeHandle both return, and the runner that
// turns one admitted request into a call of the handler on a blocking-pool thread.
//
// A handler past its time limit keeps its thread until it returns. So that hung handlers
// cannot take every thread of the pool that all Python handlers share, each service grants a
// bounded number of places to its handler jobs: a request that finds them all taken is
// refused as overloaded before it takes a thread.
#include <fmt/format.h>

#include <mutex>
#include <optional>

#include "core/json_text.h"
#include "core/rt/guarded_runtime.h"
#include "core/rt/runtime.h"
#include "core/rt/time.h"
#include "mesh/node/mesh_node.h"
#include "mesh/node/rpc_server.h"
#include "python/areas.h"
#include "python/binding.h"
#include "python/blob.h"
#include "python/mesh_handle.h"
#include "python/rpc.h"
#include "python/rpc_handlers.h"
#include "python/subnet.h"
#include "sdk/org/serve.h"

namespace vyx::python {

inline namespace org_serve_local {
namespace {

namespace mrpc = mesh::rpc;
namespace srv = mesh::node::rpc_server;
using rpc::SharedRef;

constexpr std::uint16_t kHandlerRaisedCode = 0x8001;

// How long a request waits for its handler: None 60 s, 0 "no limit" (2^32-1 s), else n ms.
struct OrgTimeout {
  std::uint64_t secs = 60;
  std::uint32_t nanos = 0;
  std::uint64_t ms() const noexcept { return secs * 1000 + nanos / 1'000'000; }
};

OrgTimeout org_timeout(std::optional<std::uint64_t> ms) {
  if (!ms) return {};
  if (*ms == 0) return {4'294'967'295ull, 0};
  return {*ms / 1000, static_cast<std::uint32_t>(*ms % 1000) * 1'000'000u};
}

// The pending exception's text ("<type>: <str>"), cleared.
std::string pending_text() {
  PyObject* type = nullptr;
  PyObject* value = nullptr;
  PyObject* tb = nullptr;
  PyErr_Fetch(&type, &value, &tb);
  PyErr_NormalizeException(&type, &value, &tb);
  Ref held = Ref::steal(value);
  Py_XDECREF(type);
  Py_XDECREF(tb);
  return held ? rpc::handler_exception_text(held.get()) : std::string("<unknown exception>");
}

// The caller dict: entity, acting_org, provider_org, provider, capability, is_same_org.
Ref caller_dict(const sdk::org::OrgCaller& c) {
  Ref d = Ref::steal(PyDict_New());
  if (!d) return d;
  const std::pair<const char*, const std::array<std::uint8_t, 32>*> fields[] = {
      {"entity", &c.entity}, {"acting_org", &c.acting_org}, {"provider_org", &c.provider_org},
      {"provider", &c.provider}, {"capability", &c.capability}};
  for (const auto& [key, value] : fields) {
    Ref b = bytes_object(*value);
    if (!b || PyDict_SetItemString(d.get(), key, b.get()) != 0) return Ref();
  }
  if (PyDict_SetItemString(d.get(), "is_same_org", c.is_same_org() ? Py_True : Py_False) != 0) return Ref();
  return d;
}

using Outcome = mrpc::HandlerResult<Bytes>;

// One call of the handler, on a blocking thread with the interpreter lock held.
Outcome call_handler(PyObject* handler, const sdk::org::OrgRequest& request) {
  Ref caller = caller_dict(request.caller);
  if (!caller) return std::unexpected(mrpc::RpcHandlerError::internal("failed to build caller: " + pending_text()));
  Ref body = bytes_object(request.body.view());
  if (!body) return std::unexpected(mrpc::RpcHandlerError::internal("failed to build caller: " + pending_text()));
  // A handler may still run when the interpreter exits: a thread ended inside it parks there.
  Ref result = Ref::steal(parking_at_exit([&] { return PyObject_CallFunctionObjArgs(handler, caller.get(), body.get(), nullptr); }));
  if (!result) {
    return std::unexpected(mrpc::RpcHandlerError::application(kHandlerRaisedCode, "org handler raised: " + pending_text()));
  }
  std::string failure;
  auto reply = rpc::handler_reply_body(result.get(), failure);
  if (!reply) return std::unexpected(mrpc::RpcHandlerError::internal("org handler must return bytes: " + failure));
  return std::move(*reply);
}

// Runs the handler for one admitted request on the blocking pool of the runtime the request
// runs on, and waits for it at most `timeout`; past it the job runs on, keeping its place, and
// its outcome is dropped.
rt::awaitable<Outcome> run_py_org_handler(SharedRef handler, OrgTimeout timeout, sdk::org::OrgRequest request) {
  auto current = rt::Runtime::current();
  if (!current) co_return std::unexpected(mrpc::RpcHandlerError::internal("org handler task panicked: no runtime"));
  mrpc::BlockingWorkLimit::Place place;
  if (request.blocking) {
    place = mrpc::BlockingWorkLimit::try_take(request.blocking);
    if (!place) {
      co_return std::unexpected(mrpc::RpcHandlerError::overloaded(mrpc::blocking_overload_text(request.blocking->limit())));
    }
  }
  auto job = current->spawn_blocking([handler = std::move(handler), request = std::move(request), place = std::move(place)]() mutable {
    rpc::BlockingAllowed allowed;
    Outcome outcome = std::unexpected(mrpc::RpcHandlerError::internal("org handler task panicked: interpreter is shutting down"));
    rpc::with_gil([&] {
      outcome = call_handler(handler.get(), request);
      handler = SharedRef();  // the callable's reference goes while the lock is held
    });
    return outcome;
  });
  const std::chrono::duration<long double> limit(static_cast<long double>(timeout.secs) + timeout.nanos / 1e9L);
  auto bounded = rt::timeout(limit, job.result());
  auto waited = co_await std::move(bounded);
  if (!waited) {
    co_return std::unexpected(
        mrpc::RpcHandlerError::internal(fmt::format("org handler did not respond within {} ms", timeout.ms())));
  }
  if (!*waited) {
    co_return std::unexpected(mrpc::RpcHandlerError::internal("org handler task panicked: " + std::string(waited->error().message())));
  }
  co_return std::move(**waited);
}

// The same run started as the request is accepted: the job answers the call from its blocking
// thread as soon as the handler returned, and the server bounds the wait for that answer by
// the timeout. A request that finds no free place is answered as overloaded at once.
std::optional<mrpc::SelfAnswered> start_py_org_handler(SharedRef handler, OrgTimeout timeout,
                                                       sdk::org::OrgRequest request, const rt::Handle& runtime,
                                                       std::shared_ptr<mrpc::UnaryEarlyReply> answer) {
  const auto expired =
      mrpc::RpcHandlerError::internal(fmt::format("org handler did not respond within {} ms", timeout.ms()));
  mrpc::BlockingWorkLimit::Place place;
  if (request.blocking) {
    place = mrpc::BlockingWorkLimit::try_take(request.blocking);
    if (!place) {
      auto refused = mrpc::RpcHandlerError::overloaded(mrpc::blocking_overload_text(request.blocking->limit()));
      (void)answer->answer(std::unexpected(refused));
      return mrpc::SelfAnswered{std::nullopt, std::move(refused)};
    }
  }
  // As for every synchronous handler the job is not joined: it answers through `answer` and
  // holds its place until it ends.
  auto job = runtime.spawn_blocking(
      [handler = std::move(handler), request = std::move(request), place = std::move(place), answer]() mutable {
        rpc::BlockingAllowed allowed;
        Outcome outcome =
            std::unexpected(mrpc::RpcHandlerError::internal("org handler task panicked: interpreter is shutting down"));
        rpc::with_gil([&] {
          outcome = call_handler(handler.get(), request);
          handler = SharedRef();  // the callable's reference goes while the lock is held
        });
        // Answered here, or by the time-out already.
        (void)answer->answer(sdk::org::org_response(std::move(outcome)));
      });
  const std::chrono::duration<long double> limit(static_cast<long double>(timeout.secs) + timeout.nanos / 1e9L);
  std::optional<std::chrono::nanoseconds> within;
  if (limit < std::chrono::duration<long double>(std::chrono::nanoseconds::max())) {
    within = std::chrono::duration_cast<std::chrono::nanoseconds>(limit);
  }
  return mrpc::SelfAnswered{within, expired};
}

sdk::org::OrgHandlerFn org_handler(SharedRef handler, OrgTimeout timeout) {
  return [handler = std::move(handler), timeout](sdk::org::OrgRequest request) {
    return run_py_org_handler(handler, timeout, std::move(request));
  };
}

sdk::org::OrgHandlerStart org_start(SharedRef handler, OrgTimeout timeout) {
  return [handler = std::move(handler), timeout](sdk::org::OrgRequest request, const rt::Handle& runtime,
                                                 std::shared_ptr<mrpc::UnaryEarlyReply> answer) {
    return start_py_org_handler(handler, timeout, std::move(request), runtime, std::move(answer));
  };
}

// ---- OrgServeHandle ----

struct ServeSlot {
  std::mutex mu;
  std::optional<srv::ServeHandle> handle;  // present while serving
};
using ServeData = std::shared_ptr<ServeSlot>;

void close_slot(ServeSlot& slot) {
  std::unique_lock lock(slot.mu, std::defer_lock);
  lock_without_gil(lock);
  if (!slot.handle) return;
  // Dropped under the mutex: a concurrent is_closed sees the service gone only once it is.
  without_gil([&] { slot.handle.reset(); });
}

void handle_dealloc(PyObject* self) {
  close_slot(*unbox<ServeData>(self));
  dealloc_boxed<ServeData>(self);
}

PyObject* handle_close(PyObject* self, PyObject*) {
  close_slot(*unbox<ServeData>(self));
  Py_RETURN_NONE;
}

PyObject* handle_enter(PyObject* self, PyObject*) { return Ref::borrow(self).release(); }

PyObject* handle_exit(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr const char* kParams[] = {"_exc_type", "_exc_val", "_exc_tb"};
  static constexpr Signature sig{"__exit__", kParams, 0};
  PyObject* a[3];
  if (!bind_arguments(sig, args, nargs, kwnames, a)) return nullptr;
  close_slot(*unbox<ServeData>(self));
  Py_RETURN_FALSE;
}

PyObject* handle_is_closed(PyObject* self, void*) {
  auto& slot = *unbox<ServeData>(self);
  std::unique_lock lock(slot.mu, std::defer_lock);
  lock_without_gil(lock);
  return PyBool_FromLong(slot.handle ? 0 : 1);
}


PyMethodDef g_handle_methods[] = {
    {"close", handle_close, METH_NOARGS, "close($self)\n--\n\nUnregister the service; does nothing once closed."},
    {"__enter__", handle_enter, METH_NOARGS, "__enter__($self)\n--\n\n"},
    {"__exit__", fastcall_method(handle_exit), METH_FASTCALL | METH_KEYWORDS,
     "__exit__($self, _exc_type=None, _exc_val=None, _exc_tb=None)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};
PyGetSetDef g_handle_getset[] = {
    {"is_closed", handle_is_closed, nullptr,
     const_cast<char*>("True once the service has been unregistered through this handle."), nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};
PyType_Slot g_handle_slots[] = {
    {Py_tp_doc, const_cast<char*>("Handle for a served organization service. `close()` unregisters.")},
    {Py_tp_methods, g_handle_methods},
    {Py_tp_getset, g_handle_getset},
    {Py_tp_dealloc, reinterpret_cast<void*>(handle_dealloc)},
    {0, nullptr},
};
PyType_Spec g_handle_spec = {"_vyx.OrgServeHandle", sizeof(Boxed<ServeData>), 0,
                             Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION, g_handle_slots};
PyTypeObject* g_handle_type = nullptr;

PyObject* wrap_handle(srv::ServeHandle handle) {
  auto slot = std::make_shared<ServeSlot>();
  slot->handle.emplace(std::move(handle));
  return box(cached_type(g_handle_type, g_handle_spec), std::move(slot)).release();
}

// ---- the two serve functions ----

struct ServeArgs {
  std::shared_ptr<mesh::node::MeshNode> node;
  std::shared_ptr<rt::GuardedRuntime> runtime;
  std::string service;
  std::string third;  // access or export name
  SharedRef handler;
  OrgTimeout timeout;
};

// Converts (mesh, service, <third>, handler, handler_timeout_ms) in order, then refuses a
// handler that is not callable and a shut-down mesh. False with the exception set.
bool serve_args(const char* display, const char* third, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                ServeArgs& out) {
  const char* params[] = {"mesh", "service", third, "handler", "handler_timeout_ms"};
  const Signature sig{display, params, 4};
  PyObject* a[5];
  if (!bind_arguments(sig, args, nargs, kwnames, a)) return false;
  if (!is_vyx_mesh(a[0])) {
    raise(PyExc_TypeError, fmt::format("argument 'mesh': '{}' object cannot be converted to 'VyxMesh'", type_name(a[0])));
    return false;
  }
  auto service = to_str(a[1]);
  if (!service) {
    raise_named(service.error(), "service");
    return false;
  }
  auto third_text = to_str(a[2]);
  if (!third_text) {
    raise_named(third_text.error(), third);
    return false;
  }
  std::optional<std::uint64_t> ms;
  if (given(a[4])) {
    auto v = to_int<std::uint64_t>(a[4]);
    if (!v) {
      raise_named(v.error(), "handler_timeout_ms");
      return false;
    }
    ms = *v;
  }
  if (PyCallable_Check(a[3]) == 0) {
    raise(PyExc_TypeError, fmt::format("{} handler must be callable: handler(caller: dict, request: bytes) -> bytes", display));
    return false;
  }
  out.node = mesh_node_of(a[0]);
  out.runtime = mesh_runtime_of(a[0]);
  if (!out.node || !out.runtime) {
    raise(PyExc_RuntimeError, std::string(kMeshShutDown));
    return false;
  }
  out.service = std::string(*service);
  out.third = std::string(*third_text);
  out.handler = SharedRef::borrow(a[3]);
  out.timeout = org_timeout(ms);
  return true;
}

PyObject* serve_org(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  ServeArgs s;
  if (!serve_args("serve_org", "access", args, nargs, kwnames, s)) return nullptr;
  sdk::org::OrgAccess access;
  if (s.third == "same_org" || s.third == "SameOrg") {
    access = sdk::org::OrgAccess::SameOrg;
  } else if (s.third == "granted" || s.third == "Granted") {
    access = sdk::org::OrgAccess::Granted;
  } else {
    raise(PyExc_ValueError, "access must be 'same_org' or 'granted', got " + core::json::debug_quote(s.third));
    return nullptr;
  }
  auto served = [&] {
    auto entered = s.runtime->handle().enter();
    return sdk::org::serve_org_bytes_node(s.node, s.service, access, org_handler(s.handler, s.timeout),
                                          org_start(s.handler, s.timeout));
  }();
  if (!served) {
    raise(PyExc_RuntimeError, "org serve registration failed: " + mrpc::message(served.error()));
    return nullptr;
  }
  return wrap_handle(std::move(*served));
}

PyObject* serve_subnet_exported(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  ServeArgs s;
  if (!serve_args("serve_subnet_exported", "export_name", args, nargs, kwnames, s)) return nullptr;
  auto served = [&] {
    auto entered = s.runtime->handle().enter();
    return sdk::org::serve_subnet_exported_bytes_node(s.node, s.service, s.third, org_handler(s.handler, s.timeout),
                                                      org_start(s.handler, s.timeout));
  }();
  if (!served) {
    const auto& e = served.error();
    std::optional<mesh::subnet::SubnetProvisionError> kind;
    if (e.subnet_kind) kind = static_cast<mesh::subnet::SubnetProvisionError>(*e.subnet_kind);
    subnet_py::subnet_py_err("subnet-exported serve registration failed: " + mrpc::message(e), kind);
    return nullptr;
  }
  return wrap_handle(std::move(*served));
}

}  // namespace
}  // namespace org_serve_local

PyTypeObject* org_serve_handle_type() { return cached_type(g_handle_type, g_handle_spec); }

PyMethodDef serve_org_def = {
    "serve_org", fastcall_method(serve_org), METH_FASTCALL | METH_KEYWORDS,
    "serve_org(mesh, service, access, handler, handler_timeout_ms=None)\n--\n\n"
    "Serve `handler(caller: dict, request: bytes) -> bytes` as an organisation-protected\n"
    "service: only callers the node's organisation admission admits reach it, and it is\n"
    "announced only inside an encrypted audience. `access` is \"same_org\" (callers of this\n"
    "node's organisation) or \"granted\" (callers holding a capability grant from it). `caller`\n"
    "holds entity, acting_org, provider_org, provider, capability (32 bytes each) and\n"
    "is_same_org. A request waits `handler_timeout_ms` for its handler (None: 60000; 0: no\n"
    "limit); a handler past it keeps its thread, and a service whose handler threads are\n"
    "all taken refuses further requests as overloaded. Needs an installed node authority.\n"
    "Returns an OrgServeHandle; closing it unregisters the service."};

PyMethodDef serve_subnet_exported_def = {
    "serve_subnet_exported", fastcall_method(serve_subnet_exported), METH_FASTCALL | METH_KEYWORDS,
    "serve_subnet_exported(mesh, service, export_name, handler, handler_timeout_ms=None)\n--\n\n"
    "Serve `handler(caller: dict, request: bytes) -> bytes` to callers outside this node's\n"
    "subnet through the subnet export named `export_name` of the mesh's `subnet_exports`;\n"
    "the service is announced publicly and callers prove organisation authority (see\n"
    "OrgClient.call_exported). Handlers run as for serve_org. Refusals raise\n"
    "SubnetProvisionError \"subnet-exported serve registration failed: ...\"; an unknown\n"
    "export name has kind \"unknown_export_name\". Returns an OrgServeHandle."};

}  // namespace vyx::python
