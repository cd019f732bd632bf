// The group bindings: ReplicaGroup, ForkGroup and StandbyGroup, thin owners of the core group
// types over the runtime of a DaemonRuntime object.
//
// Arguments are converted with the interpreter lock held; every call into a group lets go of
// it, because the group lock may be held by a thread that is calling a Python factory (which
// takes the interpreter lock) and waiting for it with the interpreter lock held would close
// that cycle. A routed event's slot is handed to the runtime object, which gives it back when
// a delivery to that member returns.
#include "python/groups.h"

#include <fmt/format.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <type_traits>

#include "compute/hosted_groups/groups.h"
#include "python/binding.h"
#include "python/compute.h"
#include "python/exceptions.h"

namespace vyx::python::groups {

namespace cg = vyx::compute::hosted_groups;
namespace grp = vyx::compute::group_blocks;

// The unnamed namespace gives everything in here internal linkage, and the inline one lets the
// rest of vyx::python::groups use the names unqualified. Only the three type accessors after it
// can be linked to from other files.
inline namespace groups_local {
namespace {

// ---- shared readers and renderers ------------------------------------------------------------

// GroupError "daemon: group: <kind>[: <detail>]"; nullptr for the caller to return.
std::nullptr_t raise_group(const grp::GroupError& e) {
  // A Ctrl-C that a member's callback handed back (hand_back_interrupt) is raised in its place:
  // the failure is what the interrupt made of the call.
  if (PyErr_CheckSignals() != 0) return nullptr;
  if (PyObject* type = exception_type(exceptions::GroupError)) raise(type, "daemon: group: " + grp::message(e));
  // The std::nullptr_t result converts to PyObject*, so a caller can raise and leave in one
  // statement. Functions with another return type use the comma operator, as in `return
  // raise_config(...), false`.
  return nullptr;
}

// The argument checks made before any group error: DaemonError in the group's wording.
std::nullptr_t raise_config(std::string_view text) {
  // Unlike raise_group this does not look for pending signals first: it serves checks on
  // arguments, before any group has been called. The type is DaemonError, and the text carries the
  // same "daemon: group:" prefix as a GroupError.
  if (PyObject* type = exception_type(exceptions::DaemonError)) raise(type, fmt::format("daemon: group: invalid-config: {}", text));
  return nullptr;
}

// Raises a TypeError for an argument of the wrong Python type. `want` is the type name shown in
// the message, such as "PyDict", and `param` is the argument the error is tied to.
std::nullptr_t refuse_type(PyObject* o, std::string_view want, std::string_view param) {
  raise_named(ConversionError(PyExc_TypeError, fmt::format("'{}' object cannot be converted to '{}'", type_name(o), want)),
              param);
  return nullptr;
}

// Raises a value conversion's own error, without naming the key it came from.
void raise_unchanged(const ConversionError& e) {
  // A conversion that failed with a real Python exception object carries it in `value`. That
  // object is raised again under its own type, so whatever the exception holds survives; otherwise
  // the error is built from the recorded type and message.
  if (e.value) {
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(e.value.get())), e.value.get());
    return;
  }
  raise(e.type.get(), e.message);
}

// Copies dict[key] into `field` when the key is there. A missing key leaves `field` as it was and
// counts as success, so defaults stay in force; false means that a Python exception is set.
template <class T>
bool read_key(PyObject* dict, const char* key, T& field) {
  Ref name = new_str(key);
  if (!name) return false;
  // The lookup gives a borrowed reference, so `v` is not released. It returns null both for a
  // missing key and for a failed lookup, and only PyErr_Occurred tells the two apart.
  PyObject* v = PyDict_GetItemWithError(dict, name.get());
  if (v == nullptr) return !PyErr_Occurred();
  auto n = to_int<T>(v);
  if (!n) return raise_unchanged(n.error()), false;
  field = *n;
  return true;
}

// host_config, already checked to be None or a dict.
std::optional<cg::DaemonHostConfig> host_config_from_dict(PyObject* config) {
  // Starts from the defaults of DaemonHostConfig and overwrites just the keys that are present, so
  // an argument that was not given and an empty dict give the same result. Keys other than the two
  // read here are ignored without an error.
  cg::DaemonHostConfig out;
  if (!given(config)) return out;
  if (!read_key(config, "auto_snapshot_interval", out.auto_snapshot_interval)) return std::nullopt;
  if (!read_key(config, "max_log_entries", out.max_log_entries)) return std::nullopt;
  return out;
}

// Checks the type only and reads no keys. The spawns call it among the argument conversions and
// read the contents later, so a wrong type is reported ahead of any bad value inside the dict.
bool check_dict(PyObject* o, std::string_view param) {
  if (!given(o) || PyDict_Check(o)) return true;
  refuse_type(o, "PyDict", param);
  return false;
}

// ctx, None or a dict: the three optional texts of a routing context.
std::optional<cg::RequestContext> request_context_from_dict(PyObject* ctx) {
  cg::RequestContext out;
  if (!given(ctx)) return out;
  // Reads one optional text with the same rule as read_key: a missing key leaves the field empty
  // and is no error. The text is copied into a std::string, so the context owns it and can be read
  // once the interpreter lock has been let go.
  auto read = [&](const char* key, std::optional<std::string>& field) {
    Ref name = new_str(key);
    if (!name) return false;
    PyObject* v = PyDict_GetItemWithError(ctx, name.get());
    if (v == nullptr) return !PyErr_Occurred();
    auto s = to_str(v);
    if (!s) return raise_unchanged(s.error()), false;
    field = std::string(*s);
    return true;
  };
  // The chain stops at the first read that fails, which leaves exactly that key's exception set
  // for the caller.
  if (!read("routing_key", out.routing_key) || !read("session_id", out.session_id) ||
      !read("request_id", out.request_id)) {
    return std::nullopt;
  }
  return out;
}

// Builds the `health` value. On failure an empty Ref comes back with the Python exception set, and
// the getters' `.release()` turns it into the null that CPython expects.
Ref health_to_dict(const cg::GroupHealth& h) {
  using S = cg::GroupHealth::Status;
  Ref d = Ref::steal(PyDict_New());
  if (!d) return {};
  // Any status other than Healthy and Degraded reads as "dead".
  const char* status = h.status == S::Healthy ? "healthy" : h.status == S::Degraded ? "degraded" : "dead";
  Ref s = new_str(status);
  if (!s || PyDict_SetItemString(d.get(), "status", s.get()) < 0) return {};
  // The counts are added only for a degraded group. Python code has to look at "status" before it
  // reads "healthy" or "total", since those keys are absent in the other two states.
  if (h.status == S::Degraded) {
    Ref healthy = Ref::steal(PyLong_FromLong(h.healthy));
    Ref total = Ref::steal(PyLong_FromLong(h.total));
    if (!healthy || !total || PyDict_SetItemString(d.get(), "healthy", healthy.get()) < 0 ||
        PyDict_SetItemString(d.get(), "total", total.get()) < 0) {
      return {};
    }
  }
  return d;
}

Ref member_to_dict(const grp::GroupMember& m) {
  Ref d = Ref::steal(PyDict_New());
  if (!d) return {};
  // The values stand in the same order as kKeys below, and the loop pairs them by position. A new
  // field needs an entry at the same place in both arrays.
  Ref values[] = {Ref::steal(PyLong_FromLong(m.index)), new_u64(m.origin_hash), new_u64(m.node),
                  Ref::steal(PyBytes_FromStringAndSize(reinterpret_cast<const char*>(m.endpoint.data()),
                                                       static_cast<Py_ssize_t>(m.endpoint.size()))),
                  Ref::borrow(m.healthy ? Py_True : Py_False)};
  static constexpr const char* kKeys[] = {"index", "origin_hash", "node_id", "entity_id", "healthy"};
  for (std::size_t i = 0; i < std::size(kKeys); ++i) {
    // A null entry means that building that value failed, so it is tested before it reaches the
    // dict. PyDict_SetItemString takes its own reference, and each Ref still drops its own when
    // the array goes out of scope.
    if (!values[i] || PyDict_SetItemString(d.get(), kKeys[i], values[i].get()) < 0) return {};
  }
  return d;
}

// The list is made at full size and its slots are filled in index order. An early return in the
// middle is fine, because a list may be destroyed while some of its slots are still null.
Ref members_to_list(const std::vector<grp::GroupMember>& members) {
  Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(members.size())));
  if (!list) return {};
  for (std::size_t i = 0; i < members.size(); ++i) {
    Ref d = member_to_dict(members[i]);
    if (!d) return {};
    // PyList_SET_ITEM takes over the reference it is given, hence release() and not get(). With
    // get() the dict would be freed while the list still pointed at it.
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), d.release());
  }
  return list;
}

// The members whose last take-over failed, in index order: {"index", "origin_hash", "kind",
// "message" (as the GroupError raised for it reads), "failed_node_id", "at" (seconds since
// the epoch)}.
Ref take_over_errors_to_list(const std::vector<grp::GroupMember>& members) {
  // Starts empty and grows, because the number of members with an error is not known before the
  // walk. Each dict therefore goes in through PyList_Append, which takes its own reference, and
  // `d` keeps and drops its own.
  Ref list = Ref::steal(PyList_New(0));
  if (!list) return {};
  for (const auto& m : members) {
    // A member without a recorded failure is skipped, so a group with no failed take-over gives an
    // empty list, not None.
    if (!m.last_error) continue;
    const auto& f = *m.last_error;
    Ref d = Ref::steal(PyDict_New());
    if (!d) return {};
    // The conversion to a double keeps fractions of a second: a time 1500 ms after the epoch
    // becomes 1.5.
    const double at = std::chrono::duration<double>(f.at.time_since_epoch()).count();
    // As in member_to_dict, the values are matched to kKeys by position. The message is put
    // together the same way as in raise_group, so the two texts stay equal only while both places
    // use the same prefix.
    Ref values[] = {Ref::steal(PyLong_FromLong(m.index)), new_u64(m.origin_hash),
                    new_str(grp::kind_word(f.error.kind)), new_str("daemon: group: " + grp::message(f.error)),
                    new_u64(f.failed_node), Ref::steal(PyFloat_FromDouble(at))};
    static constexpr const char* kKeys[] = {"index", "origin_hash", "kind", "message", "failed_node_id", "at"};
    for (std::size_t i = 0; i < std::size(kKeys); ++i) {
      if (!values[i] || PyDict_SetItemString(d.get(), kKeys[i], values[i].get()) < 0) return {};
    }
    if (PyList_Append(list.get(), d.get()) < 0) return {};
  }
  return list;
}

// Each index becomes one byte, so indexes 0 and 2 come out as a bytes object of length 2 whose
// items are 0 and 2. An empty vector gives an empty bytes object, so the Python caller can test
// the result for truth.
PyObject* indexes_to_bytes(const std::vector<std::uint8_t>& v) {
  return PyBytes_FromStringAndSize(reinterpret_cast<const char*>(v.data()), static_cast<Py_ssize_t>(v.size()));
}

// Limits a reported count to 255, the largest value of the std::uint8_t in which the spawns and
// scale_to take their counts. A count of 3 is returned as 3 and one of 300 as 255.
PyObject* capped(std::size_t n) { return PyLong_FromSize_t(std::min<std::size_t>(n, 255)); }

// The arguments the spawns share, converted in order: runtime, kind, the count and the seed.
struct Common {
  // Empty until convert_runtime_kind has succeeded. The spawns dereference it without a test, so
  // that call has to come first and its failure has to end the spawn.
  std::optional<compute::RuntimeParts> parts;
  std::string kind;
  std::uint8_t count = 0;
  // Filled by take_seed for replica and standby groups. A fork takes no seed argument and does not
  // use this field.
  cg::Seed seed{};
};

// Converts the first two arguments of every spawn. The runtime's type is checked before
// runtime_parts looks into the object, and the parts are fetched only once `kind` is known,
// because that call needs both.
bool convert_runtime_kind(PyObject* runtime, PyObject* kind, Common& c) {
  if (!PyObject_TypeCheck(runtime, compute::daemon_runtime_type())) return refuse_type(runtime, "DaemonRuntime", "runtime"), false;
  auto k = to_str(kind);
  if (!k) return raise_named(k.error(), "kind"), false;
  // The kind is copied into an owned string, since the spawn reads it after the interpreter lock
  // has been let go.
  c.kind = std::string(*k);
  c.parts = compute::runtime_parts(runtime, c.kind);
  return true;
}

// Reads the count as a std::uint8_t. `param` is the name the error mentions, because the argument
// is called replica_count, fork_count or member_count depending on the group. Zero is not refused
// here but passed on to the group.
bool convert_count(PyObject* o, const char* param, Common& c) {
  auto n = to_int<std::uint8_t>(o);
  if (!n) return raise_named(n.error(), param), false;
  c.count = *n;
  return true;
}

// group_seed: bytes (bytearray refused); its length is checked after every conversion.
PyObject* seed_bytes(PyObject* o) {
  // Checks the type alone and hands back the same borrowed object. Subclasses of bytes pass as
  // well.
  if (!PyBytes_Check(o)) return refuse_type(o, "PyBytes", "group_seed");
  return o;
}
// The argument must have gone through seed_bytes before, because PyBytes_GET_SIZE and
// PyBytes_AS_STRING do not check that the object is bytes. A seed of 31 bytes raises a DaemonError
// that ends in "got 31".
bool take_seed(PyObject* seed, Common& c) {
  const auto n = PyBytes_GET_SIZE(seed);
  if (n != 32) return raise_config(fmt::format("group_seed must be 32 bytes, got {}", n)), false;
  std::memcpy(c.seed.data(), PyBytes_AS_STRING(seed), 32);
  return true;
}

// Two different errors can come out: an argument that does not convert to text is reported as a
// conversion error naming lb_strategy, while a text that parse_strategy does not accept becomes a
// DaemonError with the parser's own wording.
std::optional<cg::BalanceStrategy> strategy_arg(PyObject* o) {
  auto s = to_str(o);
  if (!s) return raise_named(s.error(), "lb_strategy"), std::nullopt;
  auto strategy = cg::parse_strategy(*s);
  if (!strategy) return raise_config(strategy.error().text), std::nullopt;
  return *strategy;
}

// The one integer argument of a method; nullopt with the exception set.
template <class T>
std::optional<T> one_int(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, const char* display,
                         const char* param) {
  const char* const params[] = {param};
  // The signature points at the local `params` array, so it may be used only during this call. It
  // cannot be a static constant as in the spawns, because both names are arguments here.
  const Signature sig{display, params, 1};
  PyObject* a[1];
  if (!bind_arguments(sig, args, nargs, kwnames, a)) return std::nullopt;
  auto v = to_int<T>(a[0]);
  if (!v) return raise_named(v.error(), param), std::nullopt;
  return *v;
}

// ---- the routed groups (replica and fork) ----------------------------------------------------

template <class G>
struct RoutedData {
  // Methods that let go of the interpreter lock first copy this pointer, so the group stays alive
  // for the length of the call.
  std::shared_ptr<G> group;
  // The leases of the runtime object the group was spawned in. route_event puts the slot it was
  // given there, which is how a later delivery through the runtime object can find it.
  std::shared_ptr<compute::RouteLeases> leases;
};
using ReplicaData = RoutedData<cg::ReplicaGroup>;
using ForkData = RoutedData<cg::ForkGroup>;

template <class D>
cg::RoutedGroup& routed(PyObject* self) {
  return *unbox<D>(self).group;
}

template <class D>
PyObject* route_event(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr const char* kParams[] = {"ctx"};
  // The zero says that no argument is required. Without `ctx` the context stays empty, and the
  // group chooses a member with no routing key, session or request id.
  static constexpr Signature sig{"route_event", kParams, 0};
  PyObject* a[1] = {};
  if (!bind_arguments(sig, args, nargs, kwnames, a)) return nullptr;
  if (!check_dict(a[0], "ctx")) return nullptr;
  auto ctx = request_context_from_dict(a[0]);
  if (!ctx) return nullptr;
  auto& d = unbox<D>(self);
  auto group = d.group;
  // The context is complete by now and holds only C++ strings, so no Python object is touched
  // while the interpreter lock is released.
  auto lease = without_gil([&] { return group->route_event(*ctx); });
  if (!lease) return raise_group(lease.error());
  // The hash is read before the lease is moved away on the next line; after the move the lease's
  // contents can no longer be relied on.
  const std::uint64_t origin = lease->origin_hash;
  // From here on the runtime object's leases own the slot, not this function. The hash returned to
  // Python is only a number, so dropping it does not give the slot back.
  d.leases->hold(std::move(*lease));
  return new_u64(origin).release();
}

// Takes the new size as a std::uint8_t, like the spawns. Zero is handed on, and whether it is
// accepted is up to the group, whose refusal is raised as a GroupError.
template <class D>
PyObject* scale_to(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  auto n = one_int<std::uint8_t>(args, nargs, kwnames, "scale_to", "n");
  if (!n) return nullptr;
  auto group = unbox<D>(self).group;
  auto r = without_gil([&] { return group->scale_to(*n); });
  if (!r) return raise_group(r.error());
  Py_RETURN_NONE;
}

template <class D>
PyObject* routed_failure(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  auto node = one_int<std::uint64_t>(args, nargs, kwnames, "on_node_failure", "failed_node_id");
  if (!node) return nullptr;
  auto group = unbox<D>(self).group;
  // The group returns either an error or the list of indexes, never both. When it reports an
  // error, Python gets the exception and no indexes, and the per-member reasons have to be read
  // from take_over_errors.
  auto r = without_gil([&] { return group->on_node_failure(*node); });
  if (!r) return raise_group(r.error());
  return indexes_to_bytes(*r);
}

// Shared by all three group types. It takes a plain reference, so the caller has to hold a
// shared_ptr to the group until it returns. Only the argument can fail here; the group call yields
// no error to raise.
template <class G>
PyObject* node_recovery(G& group, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  auto node = one_int<std::uint64_t>(args, nargs, kwnames, "on_node_recovery", "recovered_node_id");
  if (!node) return nullptr;
  without_gil([&] { group.on_node_recovery(*node); });
  Py_RETURN_NONE;
}

template <class D>
PyObject* routed_recovery(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  // This copy keeps the group alive for node_recovery, which sees just a reference and releases
  // the interpreter lock while using it.
  auto group = unbox<D>(self).group;
  return node_recovery(*group, args, nargs, kwnames);
}

// From now on the group handles the nodes its runtime's failure detector declares failed or
// hears from again by itself, while the group lives.
template <class G>
PyObject* follow_peers_of(const std::shared_ptr<G>& group) {
  // Only switches the behaviour on; no list of failures comes back. Take-overs started this way
  // have no Python caller to raise to, so their errors show up in take_over_errors alone.
  without_gil([&] { group->follow_peers(); });
  Py_RETURN_NONE;
}

template <class D>
PyObject* routed_follow(PyObject* self, PyObject*) {
  return follow_peers_of(unbox<D>(self).group);
}

// Reads under the group lock, with the interpreter lock let go while it is taken.
template <class G, class F>
auto read(const std::shared_ptr<G>& g, F&& f) {
  // `f` runs without the interpreter lock, so it must not touch Python objects. The plain `auto`
  // return type hands its result back by value, and callers turn that into Python objects only
  // after the lock is held again.
  return without_gil([&] { return f(*g); });
}

template <class D>
PyObject* health_of(PyObject* self, void*) {
  auto& g = unbox<D>(self).group;
  return health_to_dict(read(g, [](auto& x) { return x.health(); })).release();
}
template <class D>
PyObject* members_of(PyObject* self, void*) {
  auto& g = unbox<D>(self).group;
  return members_to_list(read(g, [](auto& x) { return x.members(); })).release();
}
// Reads the same member list as members_of and filters it afterwards. Filtering works on the
// returned list with the interpreter lock held, so the group lock is not needed while the dicts
// are built.
template <class D>
PyObject* take_over_errors_of(PyObject* self, void*) {
  auto& g = unbox<D>(self).group;
  return take_over_errors_to_list(read(g, [](auto& x) { return x.members(); })).release();
}
// Registered under different attribute names: replica_count on ReplicaGroup and fork_count on
// ForkGroup. The number includes unhealthy members; healthy_count_of gives the others.
template <class D>
PyObject* member_count_of(PyObject* self, void*) {
  auto& g = unbox<D>(self).group;
  return capped(read(g, [](auto& x) { return x.member_count(); }));
}
template <class D>
PyObject* healthy_count_of(PyObject* self, void*) {
  auto& g = unbox<D>(self).group;
  return capped(read(g, [](auto& x) { return x.healthy_count(); }));
}

// Used by the attribute tables of all three group types, so the wording has to hold for each of
// them.
constexpr const char* kTakeOverErrorsDoc =
    "The members whose last take-over (re-creation or promotion after their node went) failed, in\n"
    "index order: dicts with index, origin_hash, kind (the GroupError's kind word), message (as the\n"
    "GroupError raised for it reads), failed_node_id and at (seconds since the epoch). A later\n"
    "take-over that succeeds takes the member off the list.";

// ---- ReplicaGroup ------------------------------------------------------------------------------

PyObject* replica_spawn(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr const char* kParams[] = {"runtime", "kind", "replica_count", "group_seed", "lb_strategy", "host_config"};
  // The first five parameters are required. host_config is the sixth, and its slot in the zeroed
  // array `a` stays null when the caller leaves it out.
  static constexpr Signature sig{"spawn", kParams, 5};
  PyObject* a[6] = {};
  if (!bind_arguments(sig, args, nargs, kwnames, a)) return nullptr;
  Common c;
  if (!convert_runtime_kind(a[0], a[1], c) || !convert_count(a[2], "replica_count", c)) return nullptr;
  PyObject* seed = seed_bytes(a[3]);
  if (seed == nullptr) return nullptr;
  // Only checks that the argument converts to text. Whether it names a strategy is decided by
  // strategy_arg further down, so a wrong type in any argument is reported before a bad value in
  // an earlier one: a 31-byte seed together with a list as host_config raises the TypeError for
  // host_config.
  auto strategy_text = to_str(a[4]);
  if (!strategy_text) return raise_named(strategy_text.error(), "lb_strategy"), nullptr;
  if (!check_dict(a[5], "host_config")) return nullptr;
  // The value checks start here: first the seed's length, then the strategy name, then the numbers
  // in host_config. Moving one of them up changes which error a call with several mistakes raises.
  if (!take_seed(seed, c)) return nullptr;
  auto strategy = strategy_arg(a[4]);
  if (!strategy) return nullptr;
  auto config = host_config_from_dict(a[5]);
  if (!config) return nullptr;
  auto& parts = *c.parts;
  // Capturing by reference is fine because the spawn runs to its end inside this call, while `c`,
  // `strategy` and `config` are still in scope.
  auto g = without_gil([&] {
    return cg::ReplicaGroup::spawn(*parts.sdk, c.kind, c.count, c.seed, *strategy, {*config, parts.build});
  });
  if (!g) return raise_group(g.error());
  // The group moves into the new Python object, which becomes its owner here. The leases are
  // shared with the runtime object, so route_event and deliveries work on the same set of held
  // slots.
  return box(replica_group_type(), ReplicaData{std::move(*g), parts.leases}).release();
}

PyObject* replica_group_id(PyObject* self, void*) {
  // Calls the group directly and not through `read`. That holds only as long as group_id() does
  // not wait for the group lock; if it ever does, this getter and replica_repr have to release the
  // interpreter lock first.
  return PyLong_FromUnsignedLong(unbox<ReplicaData>(self).group->group_id());
}

PyObject* replica_repr(PyObject* self) {
  auto& g = unbox<ReplicaData>(self).group;
  // One release of the interpreter lock covers both counts. They are still two calls on the group,
  // so a change between them can show in the text.
  auto [n, h] = read(g, [](auto& x) { return std::pair{x.member_count(), x.healthy_count()}; });
  // The id is printed in hexadecimal with its prefix, so an id of 255 reads 0xff. The counts are
  // capped as in the attributes, which keeps the text in line with replica_count and
  // healthy_count.
  return new_str(fmt::format("ReplicaGroup(group_id={:#x}, replicas={}, healthy={})", g->group_id(),
                             std::min<std::size_t>(n, 255), std::min<std::size_t>(h, 255)))
      .release();
}

// CPython takes the part of each text before the "--" line as the signature shown by inspect and
// help, so it has to follow the parameter names in the functions. `spawn` is static and has no
// $self. The entry of nulls ends the table.
PyMethodDef g_replica_methods[] = {
    {"spawn", fastcall_method(replica_spawn), METH_FASTCALL | METH_KEYWORDS | METH_STATIC,
     "spawn(runtime, kind, replica_count, group_seed, lb_strategy, host_config=None)\n--\n\n"
     "Spawn `replica_count` replicas of `kind` in `runtime`. Replica i's identity derives from the\n"
     "32-byte `group_seed` and i, the same in every process. Members are placed on pairwise\n"
     "different nodes whose capabilities satisfy the daemon's requirements. A spawn that fails\n"
     "part way unregisters the replicas it registered. Releases the interpreter lock."},
    {"route_event", fastcall_method(route_event<ReplicaData>), METH_FASTCALL | METH_KEYWORDS,
     "route_event($self, ctx=None)\n--\n\n"
     "The origin hash of the member that should handle the next event, chosen by the group's\n"
     "lb_strategy (`ctx`: optional routing_key, session_id, request_id). The member's slot is held\n"
     "until a `DaemonRuntime.deliver` to it returns."},
    {"scale_to", fastcall_method(scale_to<ReplicaData>), METH_FASTCALL | METH_KEYWORDS,
     "scale_to($self, n)\n--\n\nGrow or shrink to `n` replicas (shrinking removes the highest indexes and\n"
     "unregisters their daemons). Releases the interpreter lock."},
    {"on_node_failure", fastcall_method(routed_failure<ReplicaData>), METH_FASTCALL | METH_KEYWORDS,
     "on_node_failure($self, failed_node_id)\n--\n\nRe-create the replicas recorded on the failed node elsewhere,\n"
     "under the same identities and with fresh state. Returns their indexes as bytes. A replica\n"
     "that cannot be placed, or whose daemon the factory fails to give (GroupError with the\n"
     "factory's error, raised once the others are handled), stays unhealthy on the node until a\n"
     "later call for that node or its recovery: a node that appears later is not used by itself.\n"
     "Each replica it could not re-create (also when the group follows its peers, or the runtime\n"
     "is stopping: not-ready) is listed in take_over_errors with the reason until one succeeds."},
    {"on_node_recovery", fastcall_method(routed_recovery<ReplicaData>), METH_FASTCALL | METH_KEYWORDS,
     "on_node_recovery($self, recovered_node_id)\n--\n\nMark the unhealthy replicas recorded on the node healthy\n"
     "again when their daemons are still registered."},
    {"follow_peers", routed_follow<ReplicaData>, METH_NOARGS,
     "follow_peers($self)\n--\n\nFrom now on, while the group lives, call on_node_failure for every node the\n"
     "runtime's failure detector declares failed and on_node_recovery for every one heard from again.\n"
     "A take-over that fails there raises nowhere: take_over_errors lists the members it failed for."},
    {nullptr, nullptr, 0, nullptr},
};

// The null after each getter is the missing setter, which makes all of these attributes read-only
// from Python.
PyGetSetDef g_replica_getset[] = {
    {"health", health_of<ReplicaData>, nullptr, "Group health dict: status healthy, degraded (with counts) or dead.", nullptr},
    {"group_id", replica_group_id, nullptr, "Low 32 bits of the XXH3-64 of the group seed.", nullptr},
    {"replicas", members_of<ReplicaData>, nullptr, "Member dicts in index order.", nullptr},
    {"take_over_errors", take_over_errors_of<ReplicaData>, nullptr, kTakeOverErrorsDoc, nullptr},
    {"replica_count", member_count_of<ReplicaData>, nullptr, "Number of replicas.", nullptr},
    {"healthy_count", healthy_count_of<ReplicaData>, nullptr, "Number of replicas marked healthy.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// The dealloc entry must name the same data type as the size in the spec below, since it destroys
// the ReplicaData held in the object. That drops this object's share of the group and of the
// leases.
PyType_Slot g_replica_slots[] = {
    {Py_tp_doc, const_cast<char*>("Interchangeable copies of one daemon kind with deterministic per-replica identity,\n"
                                  "load-balanced inbound routing and replacement on node failure.")},
    {Py_tp_methods, g_replica_methods},
    {Py_tp_getset, g_replica_getset},
    {Py_tp_repr, reinterpret_cast<void*>(replica_repr)},
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc_boxed<ReplicaData>)},
    {0, nullptr},
};
// Calling the type from Python raises TypeError, so a ReplicaGroup comes from `spawn`, which boxes
// a group that exists. The methods depend on this when they dereference the pointer without a
// test. Without the base-type flag Python code cannot subclass it either.
PyType_Spec g_replica_spec = {"_vyx.ReplicaGroup", sizeof(Boxed<ReplicaData>), 0,
                              Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION, g_replica_slots};
// Starts null. Code in this file reaches the type through replica_group_type(), which passes this
// pointer to cached_type, and not by reading the variable.
PyTypeObject* g_replica_type = nullptr;

// ---- ForkGroup ---------------------------------------------------------------------------------

PyObject* fork_spawn(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr const char* kParams[] = {"runtime",    "kind",        "parent_origin", "fork_seq",
                                            "fork_count", "lb_strategy", "host_config"};
  // Six of the seven parameters are required; only host_config may be left out.
  static constexpr Signature sig{"fork", kParams, 6};
  PyObject* a[7] = {};
  if (!bind_arguments(sig, args, nargs, kwnames, a)) return nullptr;
  Common c;
  // The count is not converted in the same step as in the other spawns, because parent_origin and
  // fork_seq stand before it and errors are to come in argument order.
  if (!convert_runtime_kind(a[0], a[1], c)) return nullptr;
  auto parent = to_int<std::uint64_t>(a[2]);
  if (!parent) return raise_named(parent.error(), "parent_origin"), nullptr;
  auto seq = to_int<std::uint64_t>(a[3]);
  if (!seq) return raise_named(seq.error(), "fork_seq"), nullptr;
  if (!convert_count(a[4], "fork_count", c)) return nullptr;
  // As in replica_spawn, the text conversion and the dict check come before the strategy name and
  // the config values are looked at. There is no seed to check in between.
  auto strategy_text = to_str(a[5]);
  if (!strategy_text) return raise_named(strategy_text.error(), "lb_strategy"), nullptr;
  if (!check_dict(a[6], "host_config")) return nullptr;
  auto strategy = strategy_arg(a[5]);
  if (!strategy) return nullptr;
  auto config = host_config_from_dict(a[6]);
  if (!config) return nullptr;
  auto& parts = *c.parts;
  auto g = without_gil([&] {
    return cg::ForkGroup::fork(*parts.sdk, c.kind, *parent, *seq, c.count, *strategy, {*config, parts.build});
  });
  if (!g) return raise_group(g.error());
  // A fork is routed like a replica group, so it too keeps the runtime's leases next to the group.
  return box(fork_group_type(), ForkData{std::move(*g), parts.leases}).release();
}

// The check runs inside `read`, so the interpreter lock is free while the records are compared.
// The answer is a plain True or False; it does not tell which record failed.
PyObject* fork_verify(PyObject* self, PyObject*) {
  auto& g = unbox<ForkData>(self).group;
  return PyBool_FromLong(read(g, [](auto& x) { return x.verify_lineage(); }) ? 1 : 0);
}

PyObject* fork_records(PyObject* self, void*) {
  auto& g = unbox<ForkData>(self).group;
  // The records are taken out of the group once, and the list is built from this local value, so
  // its length cannot change between sizing the list and filling it.
  const auto records = read(g, [](auto& x) { return x.fork_records(); });
  Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(records.size())));
  if (!list) return nullptr;
  for (std::size_t i = 0; i < records.size(); ++i) {
    const auto& r = records[i];
    Ref d = Ref::steal(PyDict_New());
    if (!d) return nullptr;
    // A record without a snapshot sequence gets None under that key, so the key is present in
    // every dict. The order again has to match kKeys.
    Ref values[] = {new_u64(r.original_origin), new_u64(r.forked_origin), new_u64(r.fork_seq),
                    r.from_snapshot_seq ? new_u64(*r.from_snapshot_seq) : Ref::borrow(Py_None)};
    static constexpr const char* kKeys[] = {"original_origin", "forked_origin", "fork_seq", "from_snapshot_seq"};
    for (std::size_t k = 0; k < std::size(kKeys); ++k) {
      if (!values[k] || PyDict_SetItemString(d.get(), kKeys[k], values[k].get()) < 0) return nullptr;
    }
    // The list takes over the dict's reference. If a later record fails, returning drops `list`,
    // and with it every dict stored so far.
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), d.release());
  }
  return list.release();
}

// This getter and the next call the group directly, without releasing the interpreter lock, so
// neither accessor may come to wait for the group lock.
PyObject* fork_parent(PyObject* self, void*) { return new_u64(unbox<ForkData>(self).group->parent_origin()).release(); }
PyObject* fork_seq_of(PyObject* self, void*) { return new_u64(unbox<ForkData>(self).group->fork_seq()).release(); }

PyObject* fork_repr(PyObject* self) {
  auto& g = unbox<ForkData>(self).group;
  auto [n, h] = read(g, [](auto& x) { return std::pair{x.member_count(), x.healthy_count()}; });
  // A group of 3 forks from position 7 of parent 4096, with 2 healthy, reads
  // ForkGroup(parent=0x1000, fork_seq=7, forks=3, healthy=2). The parent is in hexadecimal, the
  // rest in decimal.
  return new_str(fmt::format("ForkGroup(parent={:#x}, fork_seq={}, forks={}, healthy={})", g->parent_origin(),
                             g->fork_seq(), std::min<std::size_t>(n, 255), std::min<std::size_t>(h, 255)))
      .release();
}

// Most entries are the templates used for ReplicaGroup, instantiated for ForkData. Changing one of
// those templates changes both types; only `fork` and `verify_lineage` have functions of their own
// here.
PyMethodDef g_fork_methods[] = {
    {"fork", fastcall_method(fork_spawn), METH_FASTCALL | METH_KEYWORDS | METH_STATIC,
     "fork(runtime, kind, parent_origin, fork_seq, fork_count, lb_strategy, host_config=None)\n--\n\n"
     "Fork `fork_count` new daemons of `kind` from the point `fork_seq` of the chain of\n"
     "`parent_origin`: each with a fresh identity, a lineage record and a chain starting at the\n"
     "fork sentinel. No state of the parent is copied. A fork that fails part way unregisters the\n"
     "daemons it registered. Releases the interpreter lock."},
    {"route_event", fastcall_method(route_event<ForkData>), METH_FASTCALL | METH_KEYWORDS,
     "route_event($self, ctx=None)\n--\n\nAs `ReplicaGroup.route_event`."},
    {"scale_to", fastcall_method(scale_to<ForkData>), METH_FASTCALL | METH_KEYWORDS,
     "scale_to($self, n)\n--\n\nGrow (new forks of the same point) or shrink to `n` members."},
    {"on_node_failure", fastcall_method(routed_failure<ForkData>), METH_FASTCALL | METH_KEYWORDS,
     "on_node_failure($self, failed_node_id)\n--\n\nRe-create the forks recorded on the failed node elsewhere,\n"
     "under their stored identities and from the same fork point. Returns their indexes as bytes;\n"
     "forks left unplaced or refused by the factory as in `ReplicaGroup.on_node_failure`."},
    {"on_node_recovery", fastcall_method(routed_recovery<ForkData>), METH_FASTCALL | METH_KEYWORDS,
     "on_node_recovery($self, recovered_node_id)\n--\n\nAs `ReplicaGroup.on_node_recovery`."},
    {"follow_peers", routed_follow<ForkData>, METH_NOARGS,
     "follow_peers($self)\n--\n\nAs `ReplicaGroup.follow_peers`."},
    {"verify_lineage", fork_verify, METH_NOARGS,
     "verify_lineage($self)\n--\n\nTrue when every fork record ties its fork to the fork point."},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef g_fork_getset[] = {
    {"fork_records", fork_records, nullptr, "Fork record dicts in index order.", nullptr},
    {"members", members_of<ForkData>, nullptr, "Member dicts in index order.", nullptr},
    {"take_over_errors", take_over_errors_of<ForkData>, nullptr, kTakeOverErrorsDoc, nullptr},
    {"parent_origin", fork_parent, nullptr, "Origin hash of the forked parent.", nullptr},
    {"fork_seq", fork_seq_of, nullptr, "Chain position the forks were taken at.", nullptr},
    {"fork_count", member_count_of<ForkData>, nullptr, "Number of members.", nullptr},
    {"healthy_count", healthy_count_of<ForkData>, nullptr, "Number of members marked healthy.", nullptr},
    {"health", health_of<ForkData>, nullptr, "Group health dict.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot g_fork_slots[] = {
    {Py_tp_methods, g_fork_methods},
    {Py_tp_getset, g_fork_getset},
    {Py_tp_repr, reinterpret_cast<void*>(fork_repr)},
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc_boxed<ForkData>)},
    {0, nullptr},
};
// As with ReplicaGroup, Python cannot create an instance directly, so an object of this type comes
// from the static method `fork` and has a group. The size has to stay that of Boxed<ForkData>,
// which the dealloc slot destroys.
PyType_Spec g_fork_spec = {"_vyx.ForkGroup", sizeof(Boxed<ForkData>), 0,
                           Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION, g_fork_slots};
PyTypeObject* g_fork_type = nullptr;

// ---- StandbyGroup ------------------------------------------------------------------------------

struct StandbyData {
  // There are no route leases beside it, because this type has no route_event: its events go to
  // the active member.
  std::shared_ptr<cg::StandbyGroup> group;
  // Kept together with `runtime` for standby_call, which needs both to run work on the blocking
  // pool. Holding them here keeps them alive as long as the Python object.
  std::shared_ptr<vyx::compute::runtime::DaemonRuntime> sdk;
  std::shared_ptr<rt::GuardedRuntime> runtime;
};

// The reference stays valid only while `self` holds the group. Code that releases the interpreter
// lock should copy the shared_ptr instead, as standby_call does.
cg::StandbyGroup& standby(PyObject* self) { return *unbox<StandbyData>(self).group; }

// What `call(group)` returns. The calls that snapshot, sync or promote members wait for a member
// another thread's delivery holds: on the main thread they run on the runtime's blocking pool,
// so that Ctrl-C ends the wait (the call goes on there and its result is dropped); nullopt with
// the exception set then.
template <class Call>
auto standby_call(PyObject* self, Call call) -> std::optional<std::invoke_result_t<Call&, cg::StandbyGroup&>> {
  const auto& d = unbox<StandbyData>(self);
  auto g = d.group;
  // CPython runs signal handlers on the main thread only, so a wait on any other thread could not
  // be ended by Ctrl-C anyway. There the call runs in place, with just the interpreter lock
  // released.
  if (_PyOS_IsMainThread() == 0) return without_gil([&] { return call(*g); });
  // The result lives on the heap and is shared with the pooled task, because the task may finish
  // after this function has left. With a local variable it would then write into a dead stack
  // frame. The optional also spares the result type a default constructor.
  auto out = std::make_shared<std::optional<std::invoke_result_t<Call&, cg::StandbyGroup&>>>();
  // The task owns copies of the group pointer, the call and the result holder. For the same reason
  // `call` itself must capture by value, as standby_failure does with `n = *node`.
  if (!compute::run_pooled(*d.sdk, *d.runtime, [g, call, out]() mutable { out->emplace(call(*g)); })) return std::nullopt;
  // Reached only after the task has run to its end, so the holder has a value. It is moved out
  // because nobody else reads it any more.
  return std::move(*out);
}

PyObject* standby_spawn(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr const char* kParams[] = {"runtime", "kind", "member_count", "group_seed", "host_config",
                                            "max_buffered_events"};
  // Four parameters are required. The 5 passed to keyword_only_after below is the number that may
  // be given by position, so max_buffered_events, the sixth, has to be named.
  static constexpr Signature sig{"spawn", kParams, 4};
  PyObject* a[6] = {};
  // max_buffered_events, the buffer's bound, is keyword-only.
  if (!keyword_only_after(sig, nargs, 5) || !bind_arguments(sig, args, nargs, kwnames, a)) return nullptr;
  Common c;
  if (!convert_runtime_kind(a[0], a[1], c) || !convert_count(a[2], "member_count", c)) return nullptr;
  PyObject* seed = seed_bytes(a[3]);
  if (seed == nullptr) return nullptr;
  if (!check_dict(a[4], "host_config")) return nullptr;
  // Stands when max_buffered_events is not given. A given number replaces it as it is, zero
  // included.
  std::size_t capacity = grp::EventBuffer::kDefaultCapacity;
  if (given(a[5])) {
    auto n = to_int<std::uint64_t>(a[5]);
    if (!n) return raise_named(n.error(), "max_buffered_events"), nullptr;
    capacity = static_cast<std::size_t>(*n);
  }
  // Comes after the conversion of max_buffered_events although the seed is an earlier argument:
  // conversion errors are raised first, then the seed's length, then the values in host_config.
  if (!take_seed(seed, c)) return nullptr;
  auto config = host_config_from_dict(a[4]);
  if (!config) return nullptr;
  auto& parts = *c.parts;
  auto g = without_gil([&] {
    return cg::StandbyGroup::spawn(*parts.sdk, c.kind, c.count, c.seed, {*config, parts.build}, capacity);
  });
  if (!g) return raise_group(g.error());
  // Stores the runtime's two handles and not its leases, as the calls that may wait for a member
  // need the blocking pool.
  return box(standby_group_type(), StandbyData{std::move(*g), parts.sdk, parts.runtime}).release();
}

PyObject* standby_promote(PyObject* self, PyObject*) {
  // The result has two layers. An empty outer optional means the wait was ended and a Python
  // exception is already set, so nothing more may be raised; the inner layer is the group's own
  // success or error.
  auto r = standby_call(self, [](cg::StandbyGroup& g) { return g.promote(); });
  if (!r) return nullptr;
  if (!*r) return raise_group(r->error());
  return new_u64(**r).release();
}

PyObject* standby_sync(PyObject* self, PyObject*) {
  // Uses the same two layers as standby_promote; the number inside is the sequence the snapshot
  // reaches through.
  auto r = standby_call(self, [](cg::StandbyGroup& g) { return g.sync_standbys(); });
  if (!r) return nullptr;
  if (!*r) return raise_group(r->error());
  return new_u64(**r).release();
}

PyObject* standby_failure(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  auto node = one_int<std::uint64_t>(args, nargs, kwnames, "on_node_failure", "failed_node_id");
  if (!node) return nullptr;
  // The node id is copied into the lambda, because the call can outlive this function when Ctrl-C
  // ends the wait on the main thread.
  auto r = standby_call(self, [n = *node](cg::StandbyGroup& g) { return g.on_node_failure(n); });
  if (!r) return nullptr;
  if (!*r) return raise_group(r->error());
  // This call has a third layer: the group succeeded but promoted nobody, which becomes None. So
  // `!r` means an exception is set, `!*r` a group error, `!**r` no promotion, and `***r` is the
  // new active member's origin hash.
  if (!**r) Py_RETURN_NONE;
  return new_u64(***r).release();
}

PyObject* standby_recovery(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  // Recovery does not go through standby_call: it runs on the calling thread, with only the
  // interpreter lock released. The copied pointer keeps the group alive meanwhile.
  auto g = unbox<StandbyData>(self).group;
  return node_recovery(*g, args, nargs, kwnames);
}

PyObject* standby_follow(PyObject* self, PyObject*) { return follow_peers_of(unbox<StandbyData>(self).group); }

PyObject* standby_role(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  auto i = one_int<std::uint8_t>(args, nargs, kwnames, "member_role", "index");
  if (!i) return nullptr;
  auto role = read(unbox<StandbyData>(self).group, [&](auto& x) { return x.member_role(*i); });
  // An index that fits the integer type but has no member gives None, not an IndexError.
  if (!role) Py_RETURN_NONE;
  return new_str(*role == cg::StandbyGroup::Role::Active ? "active" : "standby").release();
}

PyObject* standby_synced(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  auto i = one_int<std::uint8_t>(args, nargs, kwnames, "synced_through", "index");
  if (!i) return nullptr;
  auto v = read(unbox<StandbyData>(self).group, [&](auto& x) { return x.synced_through(*i); });
  // Tests whether there is a value, not whether it is zero. A standby that has not been synced yet
  // therefore reads 0, while an index with no member reads None.
  if (!v) Py_RETURN_NONE;
  return new_u64(*v).release();
}

template <class F>
auto standby_read(PyObject* self, F&& f) {
  // Goes through `read`, so the getters below let go of the interpreter lock while they wait for
  // the group.
  return read(unbox<StandbyData>(self).group, std::forward<F>(f));
}
PyObject* standby_active_index(PyObject* self, void*) {
  return PyLong_FromLong(standby_read(self, [](auto& x) { return x.active_index(); }));
}
PyObject* standby_active_origin(PyObject* self, void*) {
  return new_u64(standby_read(self, [](auto& x) { return x.active_origin(); })).release();
}
PyObject* standby_active_healthy(PyObject* self, void*) {
  return PyBool_FromLong(standby_read(self, [](auto& x) { return x.active_healthy(); }) ? 1 : 0);
}
PyObject* standby_buffered(PyObject* self, void*) {
  return PyLong_FromSize_t(standby_read(self, [](auto& x) { return x.buffered_event_count(); }));
}
PyObject* standby_dropped(PyObject* self, void*) {
  return new_u64(standby_read(self, [](auto& x) { return x.dropped_event_count(); })).release();
}
PyObject* standby_group_id(PyObject* self, void*) { return PyLong_FromUnsignedLong(standby(self).group_id()); }
PyObject* standby_members(PyObject* self, void*) {
  return members_to_list(standby_read(self, [](auto& x) { return x.members(); })).release();
}
PyObject* standby_member_count(PyObject* self, void*) {
  return capped(standby_read(self, [](auto& x) { return x.member_count(); }));
}
PyObject* standby_standby_count(PyObject* self, void*) {
  // The cap is applied before the subtraction, so standby_count stays one below member_count: 3
  // members give 2, and 300 members give 254 beside a member_count of 255. The test for zero keeps
  // the unsigned subtraction from wrapping round to a huge number.
  const std::size_t n = std::min<std::size_t>(standby_read(self, [](auto& x) { return x.member_count(); }), 255);
  return PyLong_FromSize_t(n == 0 ? 0 : n - 1);
}
PyObject* standby_health(PyObject* self, void*) {
  return health_to_dict(standby_read(self, [](auto& x) { return x.health(); })).release();
}

PyObject* standby_repr(PyObject* self) {
  // All three values are fetched within one release of the interpreter lock and returned as a
  // tuple. The group id is read directly, as in the group_id attribute. Only the member count is
  // capped; the buffered count is printed in full.
  auto [active, n, buffered] = standby_read(
      self, [](auto& x) { return std::tuple{x.active_index(), x.member_count(), x.buffered_event_count()}; });
  return new_str(fmt::format("StandbyGroup(group_id={:#x}, active_index={}, members={}, buffered={})",
                             standby(self).group_id(), active, std::min<std::size_t>(n, 255), buffered))
      .release();
}

// The `*` in the signature of `spawn` tells help() that max_buffered_events is keyword-only. The
// text does not enforce it; keyword_only_after in standby_spawn does, so the two have to be
// changed together.
PyMethodDef g_standby_methods[] = {
    {"spawn", fastcall_method(standby_spawn), METH_FASTCALL | METH_KEYWORDS | METH_STATIC,
     "spawn(runtime, kind, member_count, group_seed, host_config=None, *, max_buffered_events=65536)\n--\n\n"
     "Spawn `member_count` (at least 2) members of `kind`, identities derived from `group_seed` as\n"
     "for replicas. Member 0 is active, the others standbys with synced_through 0. The active\n"
     "member's deliveries are buffered until every standby is synced past them, at most\n"
     "`max_buffered_events` of them: past that a delivery to the active member raises DaemonError\n"
     "before the daemon sees it, and is counted in `dropped_event_count`. A spawn that fails part\n"
     "way unregisters the members it registered. Releases the interpreter lock."},
    {"promote", standby_promote, METH_NOARGS,
     "promote($self)\n--\n\nMake the best-synced healthy standby active, replay to it the buffered events\n"
     "it has not seen, and sync every standby from it; returns its origin hash. Releases the\n"
     "interpreter lock (snapshots and restores can take long)."},
    {"sync_standbys", standby_sync, METH_NOARGS,
     "sync_standbys($self)\n--\n\nRestore every standby from a snapshot of the active member; returns the\n"
     "snapshot's through_seq. Releases the interpreter lock (snapshots and restores can take long)."},
    {"on_node_failure", fastcall_method(standby_failure), METH_FASTCALL | METH_KEYWORDS,
     "on_node_failure($self, failed_node_id)\n--\n\nHandle a failed node: promote a standby when the active\n"
     "member was on it (its origin hash is returned, else None), re-create the members that were\n"
     "there elsewhere as standbys, and sync the standbys from the active member. Members left\n"
     "unplaced or refused by the factory as in `ReplicaGroup.on_node_failure`."},
    {"on_node_recovery", fastcall_method(standby_recovery), METH_FASTCALL | METH_KEYWORDS,
     "on_node_recovery($self, recovered_node_id)\n--\n\nAs `ReplicaGroup.on_node_recovery`; roles do not change."},
    {"follow_peers", standby_follow, METH_NOARGS,
     "follow_peers($self)\n--\n\nAs `ReplicaGroup.follow_peers`: the active member's node failing promotes a\n"
     "standby; a node heard from again gets no role back."},
    {"member_role", fastcall_method(standby_role), METH_FASTCALL | METH_KEYWORDS,
     "member_role($self, index)\n--\n\n\"active\", \"standby\", or None for an index without a member."},
    {"synced_through", fastcall_method(standby_synced), METH_FASTCALL | METH_KEYWORDS,
     "synced_through($self, index)\n--\n\nThe sequence the member is synced through, or None."},
    {nullptr, nullptr, 0, nullptr},
};

// take_over_errors reuses the template written for the routed groups. It fits StandbyData because
// it needs nothing but a `group` pointer whose target has members().
PyGetSetDef g_standby_getset[] = {
    {"active_index", standby_active_index, nullptr, "Index of the active member.", nullptr},
    {"active_origin", standby_active_origin, nullptr, "Origin hash of the active member.", nullptr},
    {"active_healthy", standby_active_healthy, nullptr, "Whether the active member is marked healthy.", nullptr},
    {"buffered_event_count", standby_buffered, nullptr, "Events in the buffer.", nullptr},
    {"dropped_event_count", standby_dropped, nullptr, "Deliveries the full buffer refused since spawn.", nullptr},
    {"group_id", standby_group_id, nullptr, "Low 32 bits of the XXH3-64 of the group seed.", nullptr},
    {"members", standby_members, nullptr, "Member dicts in index order.", nullptr},
    {"take_over_errors", take_over_errors_of<StandbyData>, nullptr, kTakeOverErrorsDoc, nullptr},
    {"member_count", standby_member_count, nullptr, "Number of members.", nullptr},
    {"standby_count", standby_standby_count, nullptr, "Number of members minus one.", nullptr},
    {"health", standby_health, nullptr, "Group health dict.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// Destroying the boxed StandbyData drops this object's shares of the group and of both runtime
// handles. A pooled call that was left running still has its own copy of the group pointer.
PyType_Slot g_standby_slots[] = {
    {Py_tp_methods, g_standby_methods},
    {Py_tp_getset, g_standby_getset},
    {Py_tp_repr, reinterpret_cast<void*>(standby_repr)},
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc_boxed<StandbyData>)},
    {0, nullptr},
};
// The same rules as for the other two types: no direct creation and no subclassing, so `standby`
// and the getters can count on a group being there.
PyType_Spec g_standby_spec = {"_vyx.StandbyGroup", sizeof(Boxed<StandbyData>), 0,
                              Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION, g_standby_slots};
PyTypeObject* g_standby_type = nullptr;

}  // namespace
}  // namespace groups_local

// The spawns above call these accessors to get the type for `box`, so each accessor has to pair
// its own pointer with its own spec. Mixing them up would give objects the wrong size and the
// wrong dealloc.
PyTypeObject* replica_group_type() { return cached_type(g_replica_type, g_replica_spec); }
PyTypeObject* fork_group_type() { return cached_type(g_fork_type, g_fork_spec); }
PyTypeObject* standby_group_type() { return cached_type(g_standby_type, g_standby_spec); }

}  // namespace vyx::python::groups
