// Emergency (ICE) actions from Python: the command verbs that issue proposals, the single-use
// proposal and simulated proposal, and the signing payload operators sign.
//
// The commit re-simulates the action with a fresh issue time against the snapshot published at
// commit time. These consoles hold no operator registry, so the commit only counts signature
// entries and the difference does not matter; a console with a registry would verify against
// the fresh payload.
#include <fmt/format.h>

#include "python/deck.h"

namespace vyx::python::deck {

// Turns an emergency verb called from Python into an action that operators can sign and a console
// can commit. A verb method parses its arguments into an action and boxes it with the time of the
// call; simulate() moves the action into a second object beside its blast radius; the signing
// payload is built from those stored values; commit() takes the action out and queues it with the
// signatures. State moves one way, and an emptied optional action marks an object as used up.
// Borrow flags keep simulate() and commit() from overlapping other borrowing calls on the same
// object.
const IceVerb kIceVerbs[7] = {
    {"freeze_cluster", 0, "freeze_cluster($self, ttl_ms)\n--\n\nPropose freezing the cluster for `ttl_ms` milliseconds."},
    {"thaw_cluster", 1, "thaw_cluster($self)\n--\n\nPropose ending a cluster freeze."},
    {"flush_avoid_lists", 2,
     "flush_avoid_lists($self, scope)\n--\n\nPropose flushing avoid lists: `scope` is {\"kind\": \"global\"}, "
     "{\"kind\": \"local\", \"node\": n}\nor {\"kind\": \"on_peer\", \"peer\": n}."},
    {"force_evict_replica", 3,
     "force_evict_replica($self, chain, victim)\n--\n\nPropose evicting node `victim`'s replica of `chain`."},
    {"force_restart_daemon", 4,
     "force_restart_daemon($self, id, name)\n--\n\nPropose restarting daemon `id` (its own `name`), bypassing its "
     "backoff."},
    {"force_cutover", 5, "force_cutover($self, chain, target)\n--\n\nPropose cutting `chain` over to node `target`."},
    {"kill_migration", 6, "kill_migration($self, migration)\n--\n\nPropose killing migration `migration`."},
};

// Checks and converts the arguments of one verb and builds the matching action. An empty result
// means a Python error is already set, so the caller returns null without raising another.
std::optional<zv::IceActionProposal> ice_action_from_args(const IceVerb& verb, const char* owner, PyObject* const* args,
                                                          Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr const char* kParams[7][2] = {{"ttl_ms", nullptr},  {nullptr, nullptr}, {"scope", nullptr},
                                                {"chain", "victim"},  {"id", "name"},     {"chain", "target"},
                                                {"migration", nullptr}};
  // The index picks the parameter names here and the case in the switch below, so table, names and
  // cases must keep the same order. It is used without a range check: a verb must carry an index
  // from 0 to 6.
  const auto& names = kParams[verb.index];
  // A null name ends the list: freeze_cluster has one name and gives n = 1, thaw_cluster gives 0
  // and force_cutover gives 2. A verb with three parameters would need a wider table and another
  // step here.
  const std::size_t n = names[0] == nullptr ? 0 : names[1] == nullptr ? 1 : 2;
  // Gives argument errors the Python name, such as IceCommands.freeze_cluster. The string has to
  // outlive the bind_arguments call, because Signature receives a pointer into it.
  const std::string display = fmt::format("{}.{}", owner, verb.name);
  PyObject* a[2] = {};
  if (!bind_arguments(Signature{display.c_str(), std::span<const char* const>(names, n), n}, args, nargs, kwnames, a)) {
    return std::nullopt;
  }
  // Reads argument i as an unsigned 64-bit integer. On failure the comma expression first raises
  // the Python error under the parameter's name and then yields nullopt.
  auto u64 = [&](std::size_t i) -> std::optional<std::uint64_t> {
    auto v = to_int<std::uint64_t>(a[i]);
    if (!v) return raise_noted(v.error(), names[i]), std::nullopt;
    return *v;
  };
  switch (verb.index) {
    case 0: {
      auto ms = u64(0);
      if (!ms) return std::nullopt;
      return zv::admin::FreezeCluster{zv::Duration::from_millis(*ms)};
    }
    case 1: return zv::admin::ThawCluster{};
    case 2: {
      // A list or a string ends here with a TypeError that names the argument, so
      // parse_avoid_scope is called with a dict and is left to judge its contents.
      if (!PyDict_Check(a[0])) {
        return raise(PyExc_TypeError,
                     fmt::format("argument 'scope': '{}' object cannot be converted to 'PyDict'", type_name(a[0]))),
               std::nullopt;
      }
      auto scope = parse_avoid_scope(a[0]);
      if (!scope) return std::nullopt;
      return zv::admin::FlushAvoidLists{*scope};
    }
    case 3: {
      auto chain = u64(0);
      if (!chain) return std::nullopt;
      // Converted after chain, so when both values are bad the error names chain.
      auto victim = u64(1);
      if (!victim) return std::nullopt;
      return zv::admin::ForceEvictReplica{*chain, *victim};
    }
    case 4: {
      auto id = u64(0);
      if (!id) return std::nullopt;
      auto name = to_str(a[1]);
      if (!name) return raise_noted(name.error(), "name"), std::nullopt;
      return zv::admin::ForceRestartDaemon{zv::DaemonRef{*id, std::string(*name)}};
    }
    case 5: {
      auto chain = u64(0);
      if (!chain) return std::nullopt;
      auto target = u64(1);
      if (!target) return std::nullopt;
      return zv::admin::ForceCutover{*chain, *target};
    }
    // Index 6, kill_migration. As the default it also gives the switch a return on every path.
    default: {
      auto m = u64(0);
      if (!m) return std::nullopt;
      return zv::admin::KillMigration{*m};
    }
  }
}

inline namespace deck_ice_local {
namespace {

// --- IceCommands -----------------------------------------------------------------------------

struct ProposalData {
  // A copy of the console the verb was called on, so the proposal does not depend on the
  // IceCommands object staying alive.
  Console console;
  // Empty once simulate() has taken the action; there is no separate consumed flag.
  std::optional<zv::IceActionProposal> action;
  // Taken when the verb is called and carried unchanged into the simulated proposal, where it
  // becomes part of the signed bytes.
  std::uint64_t issued_at_ms = 0;
  BorrowFlag borrow;
};

// What simulate() leaves for signing and commit. The member order matters, because
// proposal_simulate fills the struct by position.
struct SimulatedData {
  zv::BlastRadius blast;
  std::optional<zv::IceActionProposal> action;
  Console console;
  std::uint64_t issued_at_ms = 0;
  // Set together with the emptying of action in simulated_commit; the blast radius stays behind
  // and can still be read afterwards.
  bool committed = false;
  BorrowFlag borrow;
};

PyTypeObject* g_ice_commands_type = nullptr;
PyTypeObject* g_proposal_type = nullptr;
PyTypeObject* g_simulated_type = nullptr;

// The verb index is a template argument because a method function receives just self and its
// arguments. Each index thus becomes a function of its own that can stand in the method table.
template <std::size_t I>
PyObject* ice_verb(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  auto action = ice_action_from_args(kIceVerbs[I], "IceCommands", args, nargs, kwnames);
  if (!action) return nullptr;
  // Read after the arguments have been accepted, so a bad call creates no proposal; the issue time
  // is likewise taken after parsing.
  const Console& c = unbox<Console>(self);
  return box(ice_proposal_type(), ProposalData{c, std::move(*action), zv::wall_ms(), {}}).release();
}

// Expands the indices into one method entry per verb and adds the null entry that tells Python
// where the table ends: seven verbs give eight entries.
template <std::size_t... I>
constexpr std::array<PyMethodDef, sizeof...(I) + 1> ice_methods(std::index_sequence<I...>) {
  return {PyMethodDef{kIceVerbs[I].name, fastcall_method(ice_verb<I>), METH_FASTCALL | METH_KEYWORDS, kIceVerbs[I].doc}...,
          PyMethodDef{nullptr, nullptr, 0, nullptr}};
}

// Static storage is required, since the method objects Python builds from this table keep pointing
// into it.
std::array<PyMethodDef, 8> g_ice_commands_methods = ice_methods(std::make_index_sequence<7>{});

PyType_Slot g_ice_commands_slots[] = {
    {Py_tp_doc, const_cast<char*>("The console's emergency (ICE) verbs. Each returns an IceProposal issued now;\n"
                                  "nothing is sent until its simulated proposal is committed.")},
    {Py_tp_methods, g_ice_commands_methods.data()},
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc_boxed<Console>)},
    {0, nullptr},
};
// Calling the type from Python raises TypeError. Instances come from box(), which matters because
// the methods unbox a Console without checking that one was constructed.
PyType_Spec g_ice_commands_spec = {"_vyx.IceCommands", sizeof(Boxed<Console>), 0,
                                   Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION, g_ice_commands_slots};

// --- IceProposal ---------------------------------------------------------------------------

ProposalData& proposal(PyObject* self) { return unbox<ProposalData>(self); }

PyObject* proposal_simulate(PyObject* self, PyObject*) {
  auto& p = proposal(self);
  // Held until return, so a nested or concurrent simulate() on this object is refused. Returning
  // null relies on Borrow having set the Python error.
  Borrow b(p.borrow, Borrow::Mode::Exclusive);
  if (!b.ok()) return nullptr;
  if (!p.action) return deck_err("already_simulated", "IceProposal was already consumed by simulate()");
  zv::IceActionProposal action = std::move(*p.action);
  // Moving out of an optional leaves it engaged, so without this reset a second simulate() would
  // pass the check above with a moved-from action. It happens before the simulation, so a failure
  // there also uses up the proposal.
  p.action.reset();
  // The simulation reads the published snapshot in place: nothing here waits.
  zv::BlastRadius blast = zv::IceProposal::issue(p.console.core, action).simulate().blast_radius();
  // The original issue time is handed on instead of a new one: a verb called at 1000 and simulated
  // at 5000 yields a payload that carries 1000.
  return box(simulated_ice_proposal_type(),
             SimulatedData{std::move(blast), std::move(action), p.console, p.issued_at_ms, false, {}})
      .release();
}

PyObject* proposal_issued_at(PyObject* self, void*) { return new_u64(proposal(self).issued_at_ms).release(); }

PyObject* proposal_repr(PyObject* self) {
  const auto& p = proposal(self);
  return new_str(fmt::format("IceProposal(consumed={}, issued_at_ms={})", p.action ? "false" : "true", p.issued_at_ms))
      .release();
}

PyMethodDef g_proposal_methods[] = {
    {"simulate", proposal_simulate, METH_NOARGS,
     "simulate($self)\n--\n\nThe blast radius of the action against the latest published snapshot, as a\n"
     "SimulatedIceProposal. Single use: a second call raises `already_simulated`."},
    {nullptr, nullptr, 0, nullptr},
};
PyGetSetDef g_proposal_getset[] = {
    {"issued_at_ms", proposal_issued_at, nullptr, "Wall-clock milliseconds at which the verb issued the proposal.",
     nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};
PyType_Slot g_proposal_slots[] = {
    {Py_tp_doc, const_cast<char*>("An ICE action not yet simulated.")},
    {Py_tp_methods, g_proposal_methods},
    {Py_tp_getset, g_proposal_getset},
    {Py_tp_repr, reinterpret_cast<void*>(proposal_repr)},
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc_boxed<ProposalData>)},
    {0, nullptr},
};
PyType_Spec g_proposal_spec = {"_vyx.IceProposal", sizeof(Boxed<ProposalData>), 0,
                               Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION, g_proposal_slots};

// --- SimulatedIceProposal ------------------------------------------------------------------

SimulatedData& simulated(PyObject* self) { return unbox<SimulatedData>(self); }
constexpr const char* kAlreadyCommitted = "SimulatedIceProposal was already consumed by commit()";

// A shared borrow lets readers overlap one another but not a running commit. There is no test for
// committed, because commit() leaves the blast radius in place.
PyObject* simulated_blast_radius(PyObject* self, PyObject*) {
  Borrow b(simulated(self).borrow, Borrow::Mode::Shared);
  if (!b.ok()) return nullptr;
  return blast_radius_to_json(simulated(self).blast).release();
}

PyObject* simulated_blast_hash(PyObject* self, PyObject*) {
  Borrow b(simulated(self).borrow, Borrow::Mode::Shared);
  if (!b.ok()) return nullptr;
  // The same function over the same stored value supplies the hash inside the signing payload, so
  // the two agree.
  const auto h = zv::blast_radius_hash(simulated(self).blast);
  return new_bytes(ByteView(h)).release();
}

// Uses the routine that sign_proposal also uses, so both see identical bytes and the same
// already_committed error. The type check inside it holds for self.
PyObject* simulated_payload(PyObject* self, PyObject*) {
  auto payload = simulated_signing_payload(self, "self");
  if (!payload) return nullptr;
  return new_bytes(ByteView(*payload)).release();
}

constexpr const char* kSignaturesParam[] = {"signatures"};

PyObject* simulated_commit(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* a[1] = {};
  if (!bind_arguments(Signature{"SimulatedIceProposal.commit", kSignaturesParam, 1}, args, nargs, kwnames, a)) {
    return nullptr;
  }
  // Declared at function level so that whatever dict_list_arg stores in it lives until the loop
  // over the dict pointers is done.
  Ref keep;
  auto dicts = dict_list_arg(a[0], "signatures", keep);
  if (!dicts) return nullptr;
  auto& p = simulated(self);
  // Covers the parsing of the signatures and the wait in block() too: a borrowing call on this
  // object during that time is refused.
  Borrow b(p.borrow, Borrow::Mode::Exclusive);
  if (!b.ok()) return nullptr;
  if (p.committed || !p.action) return deck_err("already_committed", kAlreadyCommitted);
  std::vector<zv::OperatorSignature> signatures;
  for (PyObject* d : *dicts) {
    auto s = operator_signature_from_dict(d);
    if (!s) return nullptr;  // the proposal stays open
    signatures.push_back(std::move(*s));
  }
  zv::IceActionProposal action = std::move(*p.action);
  // The proposal is used up before the commit starts. A refusal, or a wait that fails, therefore
  // does not reopen it, and the caller has to begin again from a verb.
  p.action.reset();
  p.committed = true;
  const Console c = p.console;
  auto r = block(c.runtime, zv::IceProposal::issue(c.core, std::move(action)).simulate().commit(std::move(signatures)));
  // Two layers of failure: an empty outer result means block() itself gave no outcome and its
  // Python error stands; an inner error is the commit's own refusal and is raised as a deck error.
  if (!r) return nullptr;
  if (!*r) return deck_err(r->error());
  return chain_commit_to_dict(**r).release();
}

PyObject* simulated_issued_at(PyObject* self, void*) { return new_u64(simulated(self).issued_at_ms).release(); }

PyObject* simulated_repr(PyObject* self) {
  const auto& p = simulated(self);
  return new_str(fmt::format("SimulatedIceProposal(committed={}, issued_at_ms={}, affected_nodes={})",
                             p.committed ? "true" : "false", p.issued_at_ms, p.blast.affected_nodes.size()))
      .release();
}

PyMethodDef g_simulated_methods[] = {
    {"blast_radius", simulated_blast_radius, METH_NOARGS,
     "blast_radius($self)\n--\n\nThe blast radius as JSON text."},
    {"blast_hash", simulated_blast_hash, METH_NOARGS,
     "blast_hash($self)\n--\n\nThe 32-byte BLAKE3 digest of the blast radius's compact encoding."},
    {"signing_payload", simulated_payload, METH_NOARGS,
     "signing_payload($self)\n--\n\nThe bytes operators sign: \"vyx.zivevo.ice.v1\", a zero byte, issued_at_ms "
     "(u64 LE),\nthe blast hash, then the encoded action."},
    {"commit", fastcall_method(simulated_commit), METH_FASTCALL | METH_KEYWORDS,
     "commit($self, signatures)\n--\n\nQueues the action with `signatures` (operator-signature dicts) and returns "
     "the\ncommit dict. Without an operator registry only the number of entries is checked\nagainst "
     "`ice_signature_threshold`. Single use, also when the commit fails."},
    {nullptr, nullptr, 0, nullptr},
};
PyGetSetDef g_simulated_getset[] = {
    {"issued_at_ms", simulated_issued_at, nullptr, "The issue time of the proposal it came from.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};
PyType_Slot g_simulated_slots[] = {
    {Py_tp_doc, const_cast<char*>("A simulated ICE action, ready to be signed and committed once.")},
    {Py_tp_methods, g_simulated_methods},
    {Py_tp_getset, g_simulated_getset},
    {Py_tp_repr, reinterpret_cast<void*>(simulated_repr)},
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc_boxed<SimulatedData>)},
    {0, nullptr},
};
PyType_Spec g_simulated_spec = {"_vyx.SimulatedIceProposal", sizeof(Boxed<SimulatedData>), 0,
                                Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION, g_simulated_slots};

}  // namespace
}  // namespace deck_ice_local

// The result can be null when the type cannot be created, as the test in simulated_signing_payload
// allows for.
PyTypeObject* ice_commands_type() { return cached_type(g_ice_commands_type, g_ice_commands_spec); }
PyTypeObject* ice_proposal_type() { return cached_type(g_proposal_type, g_proposal_spec); }
PyTypeObject* simulated_ice_proposal_type() { return cached_type(g_simulated_type, g_simulated_spec); }

Ref new_ice_commands(Console c) { return box(ice_commands_type(), std::move(c)); }

std::optional<Bytes> simulated_signing_payload(PyObject* o, std::string_view param) {
  PyTypeObject* t = simulated_ice_proposal_type();
  if (t == nullptr) return std::nullopt;
  // Must come before simulated(o), which reads the object's memory as a SimulatedData without
  // looking at its type.
  if (!PyObject_TypeCheck(o, t)) {
    raise(PyExc_TypeError,
          fmt::format("argument '{}': '{}' object cannot be converted to 'SimulatedIceProposal'", param, type_name(o)));
    return std::nullopt;
  }
  auto& p = simulated(o);
  Borrow b(p.borrow, Borrow::Mode::Shared);
  if (!b.ok()) return std::nullopt;
  // After a commit the action has been moved away and there is nothing left to encode, so signing
  // is possible just before it.
  if (p.committed || !p.action) return deck_err("already_committed", kAlreadyCommitted), std::nullopt;
  // Built from stored values and no clock, so operators who sign at different moments sign the
  // same bytes.
  return zv::ice_proposal_signing_payload(*p.action, p.issued_at_ms, zv::blast_radius_hash(p.blast));
}

}  // namespace vyx::python::deck
