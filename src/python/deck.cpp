// The Deck console client (standalone over a supervisor of its own, or attached to a running
// one) and its admin commands.
//
// A standalone client owns its private runtime (in a GuardedRuntime shared with every surface
// object it hands out) and its supervisor; `close` stops the supervisor only, and the runtime
// ends when the last holder goes. The clients built here carry no operator registry: admin
// commands go out unsigned and the supervisor, which holds no verifier either, audits them
// "Unverified".
#include <fmt/format.h>

#include "python/deck.h"
#include "python/zivevo.h"
#include "supervisor/deck_supervisor.h"
#include "supervisor/dispatch.h"

namespace vyx::python::deck {

inline namespace deck_local {
namespace {

// --- admin verbs ---------------------------------------------------------------------------

ConversionError refuse_chains(PyObject* o) {
  if (PyUnicode_Check(o)) return {PyExc_TypeError, "Can't extract `str` to `Vec`"};
  return {PyExc_TypeError, fmt::format("'{}' object cannot be converted to 'Sequence'", type_name(o))};
}

std::optional<std::vector<std::uint64_t>> chains_arg(PyObject* o) {
  if (PyUnicode_Check(o) || !PySequence_Check(o)) {
    raise_noted(refuse_chains(o), "chains");
    return std::nullopt;
  }
  Ref items = Ref::steal(PySequence_Fast(o, "expected a sequence"));
  if (!items) return std::nullopt;
  std::vector<std::uint64_t> out;
  const Py_ssize_t n = PySequence_Fast_GET_SIZE(items.get());
  for (Py_ssize_t i = 0; i < n; ++i) {
    auto v = to_int<std::uint64_t>(PySequence_Fast_GET_ITEM(items.get(), i));
    if (!v) return raise_noted(v.error(), "chains"), std::nullopt;
    out.push_back(*v);
  }
  return out;
}

std::optional<std::uint64_t> u64_arg(PyObject* o, const char* param) {
  auto v = to_int<std::uint64_t>(o);
  if (!v) return raise_noted(v.error(), param), std::nullopt;
  return *v;
}

}  // namespace
}  // namespace deck_local

std::optional<zv::AdminEvent> admin_event_from_args(const AdminVerb& verb, const char* owner, PyObject* const* args,
                                                    Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr const char* kNode[] = {"node"};
  static constexpr const char* kDrain[] = {"node", "drain_for_ms"};
  static constexpr const char* kChains[] = {"node", "chains"};
  std::span<const char* const> params = kNode;
  std::size_t required = 1;
  switch (verb.index) {
    case 0: params = kDrain; break;
    case 2: params = kDrain, required = 2; break;
    case 7: params = kChains, required = 2; break;
    default: break;
  }
  PyObject* a[2] = {};
  const std::string display = fmt::format("{}.{}", owner, verb.name);
  if (!bind_arguments(Signature{display.c_str(), params, required}, args, nargs, kwnames, a)) return std::nullopt;
  auto node = u64_arg(a[0], "node");
  if (!node) return std::nullopt;
  switch (verb.index) {
    case 0: {
      std::optional<zv::Duration> drain;
      if (given(a[1])) {
        auto ms = u64_arg(a[1], "drain_for_ms");
        if (!ms) return std::nullopt;
        drain = zv::Duration::from_millis(*ms);
      }
      return zv::admin::EnterMaintenance{*node, drain};
    }
    case 1: return zv::admin::ExitMaintenance{*node};
    case 2: {
      auto ms = u64_arg(a[1], "drain_for_ms");
      if (!ms) return std::nullopt;
      return zv::admin::Drain{*node, zv::Duration::from_millis(*ms)};
    }
    case 3: return zv::admin::Cordon{*node};
    case 4: return zv::admin::Uncordon{*node};
    case 5: return zv::admin::RestartAllDaemons{*node};
    case 6: return zv::admin::ClearAvoidList{*node};
    case 7: {
      auto chains = chains_arg(a[1]);
      if (!chains) return std::nullopt;
      return zv::admin::DropReplicas{*node, std::move(*chains)};
    }
    default: return zv::admin::InvalidatePlacement{*node};
  }
}

inline namespace deck_local {
namespace {

constexpr const char* kDrainDoc =
    "drain($self, node, drain_for_ms)\n--\n\nDrain a node \xe2\x80\x94 start draining workloads. `drain_for_ms` is\nthe maximum "
    "drain duration in milliseconds (substrate\nhonors this as a deadline).";
constexpr const char* kEnterDoc =
    "enter_maintenance($self, node, drain_for_ms=None)\n--\n\nEnter maintenance mode on a node. `drain_for_ms = "
    "None`\nuses substrate-default deadline; pass `int` ms for an\nexplicit deadline.";

}  // namespace
}  // namespace deck_local

const AdminVerb kAdminVerbs[9] = {
    {"drain", 2, kDrainDoc},
    {"enter_maintenance", 0, kEnterDoc},
    {"exit_maintenance", 1, "exit_maintenance($self, node)\n--\n\n"},
    {"cordon", 3, "cordon($self, node)\n--\n\n"},
    {"uncordon", 4, "uncordon($self, node)\n--\n\n"},
    {"drop_replicas", 7, "drop_replicas($self, node, chains)\n--\n\n"},
    {"invalidate_placement", 8, "invalidate_placement($self, node)\n--\n\n"},
    {"restart_all_daemons", 5, "restart_all_daemons($self, node)\n--\n\n"},
    {"clear_avoid_list", 6, "clear_avoid_list($self, node)\n--\n\n"},
};

inline namespace deck_local {
namespace {

PyTypeObject* g_admin_type = nullptr;

template <std::size_t I>
PyObject* admin_verb(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  auto event = admin_event_from_args(kAdminVerbs[I], "AdminCommands", args, nargs, kwnames);
  if (!event) return nullptr;
  const Console c = unbox<Console>(self);
  const char* kind = admin_event_kind(*event);
  auto r = block(c.runtime, c.core->publish_admin(std::move(*event), kind));
  if (!r) return nullptr;
  if (!*r) return deck_err(r->error());
  return chain_commit_to_dict(**r).release();
}

template <std::size_t... I>
constexpr std::array<PyMethodDef, sizeof...(I) + 1> admin_methods(std::index_sequence<I...>) {
  return {PyMethodDef{kAdminVerbs[I].name, fastcall_method(admin_verb<I>), METH_FASTCALL | METH_KEYWORDS,
                      kAdminVerbs[I].doc}...,
          PyMethodDef{nullptr, nullptr, 0, nullptr}};
}

std::array<PyMethodDef, 10> g_admin_methods = admin_methods(std::make_index_sequence<9>{});

PyType_Slot g_admin_slots[] = {
    {Py_tp_doc,
     const_cast<char*>("Typed admin-event surface \xe2\x80\x94 one method per `AdminEvent`\nvariant. Each returns a "
                       "`ChainCommit` dict for audit correlation.\nPhase 1 substrate constraint: non-signing today "
                       "(the substrate\nrecords the operator id but doesn't yet route through\nchannel-auth).\n\n"
                       "Async equivalent: :class:`AsyncAdminCommands` \xe2\x80\x94 awaitable\n`drain` / "
                       "`enter_maintenance` / `cordon` / etc.")},
    {Py_tp_methods, g_admin_methods.data()},
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc_boxed<Console>)},
    {0, nullptr},
};
PyType_Spec g_admin_spec = {"_vyx.AdminCommands", sizeof(Boxed<Console>), 0,
                            Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION, g_admin_slots};

// --- DeckClient -----------------------------------------------------------------------------

struct ClientData {
  Console console;
  std::optional<zv::StandaloneSupervisor> supervisor;
  BorrowFlag borrow;
};

PyTypeObject* g_client_type = nullptr;

ClientData& client(PyObject* self) { return unbox<ClientData>(self); }

}  // namespace
}  // namespace deck_local

std::optional<std::string> stop_supervisor(const std::shared_ptr<rt::GuardedRuntime>& runtime,
                                           zv::StandaloneSupervisor supervisor) {
  try {
    auto r = rt::run_here(runtime->handle(), zv::StandaloneSupervisor::shutdown(std::move(supervisor)));
    if (!r) return r.error().debug();
    return std::nullopt;
  } catch (const std::exception& e) {
    return std::string("LoopJoinError(") + e.what() + ")";
  }
}

std::optional<StandaloneParts> start_standalone(PyObject* const* a, std::string_view seed_param) {
  // Arguments first, in order; nothing starts before every one has passed.
  if (given(a[1]) && !PyDict_Check(a[1])) {
    return raise(PyExc_TypeError, fmt::format("argument 'zivevo_config': '{}' object cannot be converted to 'PyDict'",
                                              type_name(a[1]))),
           std::nullopt;
  }
  if (given(a[2]) && !PyDict_Check(a[2])) {
    return raise(PyExc_TypeError, fmt::format("argument 'deck_config': '{}' object cannot be converted to 'PyDict'",
                                              type_name(a[2]))),
           std::nullopt;
  }
  auto key = keypair_from_seed(a[0], seed_param, "operator_seed must be exactly 32 bytes; got ");
  if (!key) return std::nullopt;
  auto zivevo = zivevo_config_from_dict(a[1]);
  if (!zivevo) return std::nullopt;
  auto deck = config_from_dict(a[2]);
  if (!deck) return std::nullopt;
  auto runtime = rt::GuardedRuntime::create(rt::RuntimeOptions{});
  if (!runtime) {
    deck_err("runtime_start_failed", "failed to build the asynchronous runtime: " + runtime.error().detail);
    return std::nullopt;
  }
  auto supervisor = zv::StandaloneSupervisor::start((*runtime)->handle(), *zivevo,
                                                    std::make_shared<zv::LoggingDispatcher>(zivevo->action_queue_capacity));
  auto core = std::make_shared<const zv::DeckClient>(zv::DeckClient::Parts{
      key, key->origin_hash(), nullptr, supervisor.inbox(), supervisor.snapshots(), supervisor.changes(), *deck});
  return StandaloneParts{Console{std::move(core), std::move(*runtime)}, std::move(supervisor)};
}

inline namespace deck_local {
namespace {

constexpr const char* kClientParams[] = {"operator_seed", "zivevo_config", "deck_config"};

PyObject* client_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  PyObject* a[3] = {};
  if (!bind_arguments(Signature{"DeckClient", kClientParams, 1}, args, kwargs, a)) return nullptr;
  auto parts = start_standalone(a, "operator_seed");
  if (!parts) return nullptr;
  Ref o = box(type, ClientData{parts->console, std::nullopt, {}});
  if (!o) {
    (void)stop_supervisor(parts->console.runtime, std::move(parts->supervisor));
    return nullptr;
  }
  client(o.get()).supervisor.emplace(std::move(parts->supervisor));
  return o.release();
}

void client_dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  auto& d = client(self);
  if (d.supervisor) {
    auto s = std::move(*d.supervisor);
    d.supervisor.reset();
    // A runtime thread cannot wait for the shutdown: there it runs in the background.
    if (rt::in_runtime_context()) {
      zv::StandaloneSupervisor::stop_in_background(std::move(s));
    } else {
      (void)stop_supervisor(d.console.runtime, std::move(s));
    }
  }
  {
    Console c = std::move(d.console);
    without_gil([&] { c = Console{}; });
  }
  d.~ClientData();
  type->tp_free(self);
  Py_DECREF(type);
}

constexpr const char* kFromZivevoParams[] = {"sdk", "identity", "config"};

PyObject* client_from_zivevo(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* a[3] = {};
  if (!bind_arguments(Signature{"DeckClient.from_zivevo", kFromZivevoParams, 2}, args, nargs, kwnames, a)) return nullptr;
  if (!PyObject_TypeCheck(a[0], zivevo_py::zivevo_daemon_sdk_type())) {
    return raise(PyExc_TypeError,
                 fmt::format("argument 'sdk': '{}' object cannot be converted to 'ZiveVoDaemonSdk'", type_name(a[0]))),
           nullptr;
  }
  const auto* key = operator_identity_key(a[1], "identity");
  if (key == nullptr) return nullptr;
  if (given(a[2]) && !PyDict_Check(a[2])) {
    return raise(PyExc_TypeError,
                 fmt::format("argument 'config': '{}' object cannot be converted to 'PyDict'", type_name(a[2]))),
           nullptr;
  }
  auto config = config_from_dict(a[2]);
  if (!config) return nullptr;
  auto share = zivevo_py::sdk_share(a[0]);
  if (!share) return deck_err("already_shutdown", "ZiveVoDaemonSdk was already consumed by shutdown");
  auto core = std::make_shared<const zv::DeckClient>(zv::DeckClient::Parts{*key, (*key)->origin_hash(), nullptr,
                                                                           share->handle.sender(), share->snapshot.slot(),
                                                                           share->snapshot.subscribe(), *config});
  return box(deck_client_type(), ClientData{Console{std::move(core), share->runtime}, std::nullopt, {}}).release();
}

PyObject* client_identity(PyObject* self, PyObject*) {
  Borrow b(client(self).borrow, Borrow::Mode::Shared);
  if (!b.ok()) return nullptr;
  return new_operator_identity(client(self).console.core->identity()).release();
}

PyObject* client_close(PyObject* self, PyObject*) {
  auto& d = client(self);
  Borrow b(d.borrow, Borrow::Mode::Exclusive);
  if (!b.ok()) return nullptr;
  if (!d.supervisor) Py_RETURN_NONE;
  if (refuse_blocking()) return nullptr;  // the supervisor stays for a call that can wait
  auto s = std::move(*d.supervisor);
  d.supervisor.reset();
  const auto runtime = d.console.runtime;
  // Ctrl-C on the main thread ends the wait (KeyboardInterrupt) and the client stays closed:
  // the supervisor's tasks end on the Shutdown they were sent (cancelled when it was not sent
  // yet).
  std::string failure;
  auto r = wait_released(runtime->handle(), zv::StandaloneSupervisor::shutdown(std::move(s)), BlockingDrive::kHere,
                         failure, "shutdown failed");
  if (!r) {
    if (PyErr_Occurred()) return nullptr;
    return deck_err("shutdown_failed", "runtime shutdown failed: LoopJoinError(" + failure + ")");
  }
  if (!*r) return deck_err("shutdown_failed", "runtime shutdown failed: " + r->error().debug());
  Py_RETURN_NONE;
}

template <class F>
PyObject* shared_call(PyObject* self, F f) {
  Borrow b(client(self).borrow, Borrow::Mode::Shared);
  if (!b.ok()) return nullptr;
  return f(client(self).console).release();
}

PyObject* client_status(PyObject* self, PyObject*) {
  return shared_call(self, [](const Console& c) { return snapshot_to_json(*c.core->published()); });
}
PyObject* client_status_summary(PyObject* self, PyObject*) {
  return shared_call(self, [](const Console& c) { return status_summary_to_dict(zv::status_summary(*c.core)); });
}
PyObject* client_snapshots(PyObject* self, PyObject*) { return shared_call(self, new_snapshot_stream); }
PyObject* client_summary_stream(PyObject* self, PyObject*) { return shared_call(self, new_status_summary_stream); }
PyObject* client_audit(PyObject* self, PyObject*) {
  return shared_call(self, [](const Console& c) { return new_audit_query(c); });
}

constexpr const char* kFilterParam[] = {"filter"};
PyObject* client_subscribe_logs(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* a[1] = {};
  if (!bind_arguments(Signature{"DeckClient.subscribe_logs", kFilterParam, 0}, args, nargs, kwnames, a)) return nullptr;
  if (given(a[0]) && !PyDict_Check(a[0])) {
    return raise(PyExc_TypeError,
                 fmt::format("argument 'filter': '{}' object cannot be converted to 'PyDict'", type_name(a[0]))),
           nullptr;
  }
  Borrow b(client(self).borrow, Borrow::Mode::Shared);
  if (!b.ok()) return nullptr;
  auto sub = log_filter_from_dict(a[0]);
  if (!sub) return nullptr;
  return new_log_stream(client(self).console, sub->filter, sub->since).release();
}

constexpr const char* kSinceParam[] = {"since_seq"};
PyObject* client_subscribe_failures(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* a[1] = {};
  if (!bind_arguments(Signature{"DeckClient.subscribe_failures", kSinceParam, 0}, args, nargs, kwnames, a)) return nullptr;
  std::uint64_t since = 0;
  if (a[0] != nullptr) {
    auto v = to_int<std::uint64_t>(a[0]);
    if (!v) return raise_noted(v.error(), "since_seq"), nullptr;
    since = *v;
  }
  Borrow b(client(self).borrow, Borrow::Mode::Shared);
  if (!b.ok()) return nullptr;
  return new_failure_stream(client(self).console, since).release();
}

PyObject* client_admin(PyObject* self, void*) {
  return shared_call(self, [](const Console& c) { return box(admin_commands_type(), c); });
}
PyObject* client_ice(PyObject* self, void*) {
  return shared_call(self, [](const Console& c) { return new_ice_commands(c); });
}

PyObject* client_repr(PyObject* self) {
  return new_str(fmt::format("DeckClient(operator_id={:#x})", client(self).console.core->operator_id())).release();
}

PyMethodDef g_client_methods[] = {
    {"from_zivevo", fastcall_method(client_from_zivevo), METH_FASTCALL | METH_KEYWORDS | METH_STATIC,
     "from_zivevo(sdk, identity, config=None)\n--\n\nA console attached to the supervisor of a running "
     "ZiveVoDaemonSdk, signing as\n`identity` (an OperatorIdentity). It shares the SDK's runtime and never owns "
     "the\nsupervisor: `close` leaves it running."},
    {"identity", client_identity, METH_NOARGS,
     "identity($self)\n--\n\nThe OperatorIdentity of this console (its key pair, shared)."},
    {"close", client_close, METH_NOARGS,
     "close($self)\n--\n\nStops the console's own supervisor (a standalone client): Shutdown into its inbox,\nthen "
     "at most 2 s each for the loop and the action drain. Idempotent; an attached client\nhas nothing to stop. "
     "Surface objects stay usable: their commands fail with\n`loop_closed`, reads show the last snapshot."},
    {"status", client_status, METH_NOARGS,
     "status($self)\n--\n\nThe latest published snapshot as compact JSON text."},
    {"status_summary", client_status_summary, METH_NOARGS,
     "status_summary($self)\n--\n\nThe counts of the latest published snapshot as a dict."},
    {"snapshots", client_snapshots, METH_NOARGS,
     "snapshots($self)\n--\n\nAn iterator of snapshot JSON texts: one at once, then one on every change notice\nor "
     "poll tick."},
    {"status_summary_stream", client_summary_stream, METH_NOARGS,
     "status_summary_stream($self)\n--\n\nAn iterator of status-summary dicts, each different from the one before."},
    {"audit", client_audit, METH_NOARGS,
     "audit($self)\n--\n\nA new AuditQuery over the supervisor's audit trail, with no filter set."},
    {"subscribe_logs", fastcall_method(client_subscribe_logs), METH_FASTCALL | METH_KEYWORDS,
     "subscribe_logs($self, filter=None)\n--\n\nAn iterator of the node's new log records (dicts). `filter` may hold "
     "\"min_level\",\n\"daemon_id\", \"node_id\" and \"since_seq\"."},
    {"subscribe_failures", fastcall_method(client_subscribe_failures), METH_FASTCALL | METH_KEYWORDS,
     "subscribe_failures($self, since_seq=0)\n--\n\nAn iterator of the supervisor's failure records (dicts) above "
     "`since_seq`."},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef g_client_getset[] = {
    {"admin", client_admin, nullptr, "A new AdminCommands on this console.", nullptr},
    {"ice", client_ice, nullptr, "A new IceCommands on this console.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot g_client_slots[] = {
    {Py_tp_doc,
     const_cast<char*>(
         "DeckClient(operator_seed, zivevo_config=None, deck_config=None)\n--\n\n"
         "The Deck operator console. Built from a 32-byte operator seed it runs a private\nruntime with a "
         "supervisor of its own (stopped by `close`); `from_zivevo` attaches it\nto a running SDK's supervisor "
         "instead.\n\nThis console holds no operator registry and its supervisor no verifier: admin\ncommands are "
         "queued unsigned and audited \"Unverified\", and an ICE commit only\ncounts its signature entries "
         "against `ice_signature_threshold`. The seed is\nwiped once the key pair is made; it is never stored or "
         "shown.")},
    {Py_tp_new, reinterpret_cast<void*>(client_new)},
    {Py_tp_methods, g_client_methods},
    {Py_tp_getset, g_client_getset},
    {Py_tp_repr, reinterpret_cast<void*>(client_repr)},
    {Py_tp_dealloc, reinterpret_cast<void*>(client_dealloc)},
    {0, nullptr},
};
PyType_Spec g_client_spec = {"_vyx.DeckClient", sizeof(Boxed<ClientData>), 0,
                             Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE, g_client_slots};

}  // namespace
}  // namespace deck_local

PyTypeObject* deck_client_type() { return cached_type(g_client_type, g_client_spec); }
PyTypeObject* admin_commands_type() { return cached_type(g_admin_type, g_admin_spec); }

const Console* deck_client_console(PyObject* o, std::string_view param, BorrowFlag** flag) {
  PyTypeObject* t = deck_client_type();
  if (t == nullptr) return nullptr;
  if (!PyObject_TypeCheck(o, t)) {
    raise(PyExc_TypeError, fmt::format("argument '{}': '{}' object cannot be converted to 'DeckClient'", param, type_name(o)));
    return nullptr;
  }
  if (flag != nullptr) *flag = &client(o).borrow;
  return &client(o).console;
}


}  // namespace vyx::python::deck
