// The Python mesh class VyxMesh: one MeshNode on a runtime of its own. Construction turns two
// arguments and the keyword options into a node configuration (through the shared options
// record of the front ends) and builds the node; the methods are thin blocking wrappers
// around the node's operations. Every wait on the runtime runs with the interpreter lock
// released, so the program's other threads go on meanwhile; the arguments are C++ values
// before the lock is released and the results become Python objects after it is taken back.
//
// Borrowing: every method that uses the node holds the slot's lock shared for its whole
// duration; shutdown and __exit__ take the node out with it held exclusively. Shutdown first
// closes the handle: no method enters any more, and every wait of a method in flight ends at
// once (the method raises the shut-down error). It then waits, within a bound, for those
// methods to leave. A shutdown called by a thread that is itself inside a method of the handle
// (Python code run by a method) is refused ("Already borrowed") and changes nothing.
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <vector>

#include "core/hex.h"
#include "core/json_text.h"
#include "core/rt/block_on.h"
#include "core/rt/guarded_runtime.h"
#include "core/rt/task_group.h"
#include "frontend/mesh_host.h"
#include "frontend/mesh_options.h"
#include "mesh/channel/config_registry.h"
#include "mesh/node/config.h"
#include "mesh/node/mesh_node.h"
#include "mesh/node/stream_send.h"
#include "python/areas.h"
#include "python/binding.h"
#include "python/blocking.h"
#include "python/a2a.h"
#include "python/enrollment.h"
#include "python/mcp.h"
#include "python/capabilities.h"
#include "python/exceptions.h"
#include "python/mesh_handle.h"
#include "python/subnet.h"
#include "python/mesh_ops.h"
#include "python/islands.h"
#include "python/placement.h"
#include "python/results.h"
#include "python/tool_watch.h"

namespace vyx::python {

// Serves Python calls on one mesh node. A call passes the same stages in nearly every method:
// bind_arguments sorts the arguments into an array, converters turn them into C++ values, hold()
// borrows the node under the slot's shared lock, wait_call or a direct node call does the work,
// and the result becomes a Python object. Concurrent methods share the NodeSlot with its closing
// flag and task group, through which shutdown reaches them. vyx_mesh_type completes the type
// tables before the class is created, and the functions after it lend the node, runtime and
// channel registry to other bindings.
inline namespace mesh_local {
namespace {

using mesh::node::MeshNode;

constexpr std::string_view kAlreadyBorrowed = "Already borrowed";

// How long shutdown waits for the methods in flight to leave once their waits were ended. A
// method that is not waiting on the runtime at that moment (converting its result, or a send
// stalled on credit inside the node) may take longer: the node is then shut down without
// waiting for it, and the handle's reference to the node goes with the handle.
constexpr std::chrono::seconds kDrainBound{2};

// The handle's node and what guards it.
struct alignas(128) NodeSlot {
  // The task group is built on the handle's own runtime, so the runtime has to exist before the
  // slot and the slot has to go before the runtime; build_mesh and release() keep that order.
  explicit NodeSlot(rt::Handle runtime) : calls(std::move(runtime)) {}

  // Timed, because shut_down limits its exclusive acquisition to kDrainBound (2 s) instead of
  // waiting without end for a slow method. Methods hold it shared and so run side by side.
  std::shared_timed_mutex lock;
  // Empty after a shutdown that got the exclusive lock, but still set, with `closing` true, after
  // one that timed out. Readers therefore have to test the pointer and the flag, as Hold does.
  std::shared_ptr<MeshNode> node;  // taken out (or dropped) only with `lock` held exclusively
  // Set by shutdown before anything else: methods no longer enter.
  std::atomic<bool> closing{false};
  // The waits of the methods: each runs until it ends or this group stops, which shutdown
  // does right after closing. No task is spawned into it; only its stop signal is used.
  rt::TaskGroup calls;
};

// The slots whose methods the calling thread is inside (several when a method runs Python
// code that calls another handle).
thread_local std::vector<const NodeSlot*> tl_inside;

// Compares slot addresses, not nodes. A thread inside a method of handle A may shut down handle B,
// whose slot is not in its list; the same call on A finds A's slot and is refused by shut_down.
bool inside(const NodeSlot& slot) { return std::ranges::find(tl_inside, &slot) != tl_inside.end(); }

// The C++ state carried by a VyxMesh object. build_mesh fills these pointers once and they stay as
// they are until the object is deallocated; what shutdown changes lies behind `slot`. Shared
// pointers let other bindings keep the runtime or the registry longer than the Python object
// lives.
struct MeshData {
  // Released in this order: the node (when still there), the runtime, the rest.
  std::shared_ptr<NodeSlot> slot;
  // mesh_runtime_of and mesh_own_runtime_of hand out copies of this pointer, so the runtime may
  // outlast the handle; release() gives up just this handle's share.
  std::shared_ptr<rt::GuardedRuntime> runtime;
  std::shared_ptr<const mesh::subnet::NamedSubnetExports> subnet_exports;
  // What install_channel_configs returned for the node. Because the handle holds it too,
  // register_channel writes to it without borrowing the node.
  std::shared_ptr<mesh::channel::ChannelConfigRegistry> channel_registry;
  // Counts poll calls modulo 65536; mesh_poll derives its first shard from it. Atomic, because
  // polls of several threads hold the slot's lock shared and may advance it at the same moment.
  std::shared_ptr<std::atomic<std::uint16_t>> poll_cursor;
};

// The reference is good for as long as `self` is, which the interpreter keeps alive for the length
// of a method call.
MeshData& data(PyObject* self) { return unbox<MeshData>(self); }

// Runs one node operation to completion on the handle's runtime with the interpreter lock
// released; an exception out of the runtime becomes RuntimeError once the lock is back.
// For the handle's own life (building and shutting down the node); methods use wait_call.
// `here`: the calling thread drives the operation itself, for those that mostly run without
// waiting (a poll, a send while the credit lasts), so that neither the start nor the end of a
// call costs waking a worker and then this thread again.
template <class T>
std::optional<T> wait_on(rt::GuardedRuntime& runtime, rt::awaitable<T> op, bool here = false) {
  // Takes the text of an exception that escaped the operation. It can become a Python exception
  // only after wait_released has returned, as raising needs the interpreter lock.
  std::string failure;
  auto out = wait_released(runtime.handle(), std::move(op), here ? BlockingDrive::kHereChecked : BlockingDrive::kSpawn,
                           failure, "mesh operation failed");
  // An empty result may come with a Python error already set, such as the one from Ctrl-C on the
  // main thread. That error is kept, and RuntimeError is raised just where there is none yet.
  if (!out && !PyErr_Occurred()) raise(PyExc_RuntimeError, failure);
  return out;
}

// Drops the slot, with its node and task group, before the runtime they were built on. Also run on
// a half-built MeshData by build_mesh's failure guard, where resetting an empty pointer does
// nothing.
void release(MeshData& d) {
  // The destructors run without the interpreter lock, so one that has to wait for another thread
  // cannot block that thread from taking the lock and finishing.
  without_gil([&] {
    d.slot.reset();
    d.runtime.reset();
  });
}

// Undoes box() by hand, since tp_free returns raw memory and runs no C++ destructor. The type is
// read before the memory is freed, and its reference is given back last because an instance of a
// heap type owns one.
void mesh_dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  // Goes ahead of the destructor, which would otherwise drop the node and the runtime with the
  // interpreter lock held. The destructor then finds both pointers empty.
  release(data(self));
  data(self).~MeshData();
  type->tp_free(self);
  Py_DECREF(type);
}

// --- raising -----------------------------------------------------------------------------------

// A conversion failure inside a dictionary propagates as the interpreter raised it.
void raise_plain(const ConversionError& e) {
  // A conversion that failed inside Python code carries the exception object itself, which is
  // raised again unchanged. Without one, the type and message make a new exception.
  if (e.value) {
    PyErr_SetObject(e.type.get(), e.value.get());
  } else {
    raise(e.type.get(), e.message);
  }
}

// A node failure: RuntimeError with the prefix and the error's display text.
void raise_node_error(std::string_view prefix, const bus::AdapterError& error) {
  // Both overloads go through mesh_ops::node_failure, which builds the prefixed text, so that a
  // bus error and a node error reach Python in the same form.
  mesh_ops::raise_refusal(mesh_ops::node_failure(prefix, error));
}
void raise_node_error(std::string_view prefix, const mesh::node::NodeError& error) {
  mesh_ops::raise_refusal(mesh_ops::node_failure(prefix, error));
}

void raise_identity(std::string_view message) {
  // The exception type is looked up at the time of the error. When the lookup gives nothing, no
  // second error is raised over whatever it left.
  PyObject* type = exception_type(exceptions::IdentityError);
  if (type != nullptr) raise(type, message);
}

void raise_options_error(const frontend::MeshOptionsError& e) {
  // Sorts a refused configuration by kind: a bad value becomes ValueError, an identity problem
  // IdentityError, and a subnet problem goes to the subnet binding with its kind. Each branch
  // leaves a Python error set, so the caller just returns nullptr.
  switch (e.kind) {
    case frontend::MeshOptionsError::Kind::kValue: raise(PyExc_ValueError, e.message); return;
    case frontend::MeshOptionsError::Kind::kIdentity: raise_identity(e.message); return;
    case frontend::MeshOptionsError::Kind::kSubnet:
      subnet_py::subnet_py_err(e.message, e.subnet_kind);
      return;
  }
}

// --- argument conversions ----------------------------------------------------------------------

using mesh_ops::type_error;

// A sequence of ints (not a str) as unsigned 32-bit values.
Converted<std::vector<std::uint32_t>> to_u32_levels(PyObject* o) {
  // A str is a sequence too, of one-character strings. Refusing it first gives a clear message
  // instead of a complaint about its first character.
  if (PyUnicode_Check(o)) return std::unexpected(ConversionError(PyExc_TypeError, "Can't extract `str` to `Vec`"));
  if (!PySequence_Check(o)) return std::unexpected(type_error(o, "Sequence"));
  // For a list or tuple this is the object itself with one more reference, otherwise a new list. A
  // bytes object passes the checks above and gives its byte values, so b'\x01\x02' becomes the
  // levels 1 and 2.
  Ref items = Ref::steal(PySequence_Fast(o, "expected a sequence"));
  if (!items) {
    ConversionError e(PyExc_TypeError, "expected a sequence");
    // The interpreter's error is cleared because the caller raises from the returned
    // ConversionError. Left in place, it would stay pending beside the one the caller sets.
    PyErr_Clear();
    return std::unexpected(std::move(e));
  }
  const Py_ssize_t n = PySequence_Fast_GET_SIZE(items.get());
  PyObject** elems = PySequence_Fast_ITEMS(items.get());
  std::vector<std::uint32_t> out;
  out.reserve(static_cast<std::size_t>(n));
  // The first element that does not fit ends the conversion with its own error, and no partial
  // vector is returned. An empty sequence gives an empty vector. How many levels there are and
  // whether each is within 0..255 is not checked here.
  for (Py_ssize_t i = 0; i < n; ++i) {
    auto v = to_int<std::uint32_t>(elems[i]);
    if (!v) return std::unexpected(std::move(v.error()));
    out.push_back(*v);
  }
  return out;
}

// The argument record: plain values, and the dictionaries and lists kept as objects (read
// after every argument's type is checked).
struct MeshArgs {
  // These views point into the argument strings. `args` and `kwargs` keep the strings alive
  // throughout build_mesh; a view must not be kept beyond it.
  std::optional<std::string_view> bind_addr, psk;
  std::optional<std::uint64_t> heartbeat_interval_ms, session_timeout_ms;
  std::optional<std::uint16_t> num_shards;
  std::optional<std::string_view> identity_seed;
  std::optional<std::uint64_t> capability_gc_interval_ms;
  std::optional<bool> require_signed_capabilities;
  std::optional<std::vector<std::uint32_t>> subnet;
  // Borrowed, as are the two lists below: no reference is taken, since the constructor's arguments
  // outlive this record.
  PyObject* subnet_policy = nullptr;
  std::optional<std::string_view> reflex_override;
  std::optional<bool> try_port_mapping, auto_direct_upgrade, permissive_channels;
  std::optional<std::uint64_t> path_mtu;
  PyObject* subnet_authorities = nullptr;
  std::optional<std::vector<std::uint32_t>> subnet_attachment;
  std::optional<std::string_view> subnet_control_channel;
  PyObject* subnet_exports = nullptr;
};

template <std::optional<std::vector<std::uint32_t>> MeshArgs::*M>
std::optional<ConversionError> convert_levels(PyObject* arg, MeshArgs& out) {
  // The member pointer in the template argument lets one body fill either `subnet` or
  // `subnet_attachment`, with the function still matching the plain converter type that a Param
  // entry holds.
  auto v = to_u32_levels(arg);
  if (!v) return std::move(v.error());
  out.*M = std::move(*v);
  return std::nullopt;
}
std::optional<ConversionError> convert_seed(PyObject* arg, MeshArgs& out) {
  // The view is made from the object's size and not from a terminating zero, so seeds with zero
  // bytes inside stay whole. Its length is not checked here.
  if (!PyBytes_Check(arg)) return type_error(arg, "PyBytes");
  out.identity_seed = std::string_view(PyBytes_AS_STRING(arg), static_cast<std::size_t>(PyBytes_GET_SIZE(arg)));
  return std::nullopt;
}
std::optional<ConversionError> convert_policy(PyObject* arg, MeshArgs& out) {
  // Checks just the outer type. The rules inside are read by read_policy after all arguments are
  // converted, so a wrong type in a later argument is reported before a bad rule.
  if (!PyDict_Check(arg)) return type_error(arg, "PyDict");
  out.subnet_policy = arg;
  return std::nullopt;
}
template <PyObject* MeshArgs::*M>
std::optional<ConversionError> convert_list(PyObject* arg, MeshArgs& out) {
  // As for the policy, the elements wait until every argument has its type checked;
  // read_authorities and read_exports go through them.
  if (!PyList_Check(arg)) return type_error(arg, "PyList");
  out.*M = arg;
  return std::nullopt;
}

// The documented defaults of the node's options, from the node's own constants.
constexpr std::uint64_t millis_of(mesh::node::Duration d) {
  // Rounds down to whole milliseconds: 5 s gives 5000 and 1.9 ms gives 1. It must stay usable at
  // compile time, because the result is a template argument of doc_text::Decimal.
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}
constexpr std::string_view kHeartbeatDocHead = "Heartbeat interval in ms (default: ";
constexpr std::string_view kDefaultHeartbeatMs =
    doc_text::Decimal<millis_of(mesh::node::kDefaultHeartbeatInterval)>::text;
constexpr std::string_view kSessionDocHead = "Session time-out in ms (default: ";
constexpr std::string_view kDefaultSessionMs = doc_text::Decimal<millis_of(mesh::node::kDefaultSessionTimeout)>::text;
constexpr std::string_view kShardsDocHead = "Inbound shard queues (default: ";
constexpr std::string_view kDefaultShards = doc_text::Decimal<mesh::node::kDefaultNumShards>::text;
constexpr std::string_view kGcDocHead = "Capability garbage-collection interval in ms (default: ";
constexpr std::string_view kDefaultGcMs = doc_text::Decimal<millis_of(mesh::node::kDefaultCapabilityGcInterval)>::text;

// The order of this table is the constructor's positional order: bind_arguments fills a[i] for
// kParams[i], and the same entries supply the names and the class text. An entry inserted in the
// middle shifts the meaning of positional calls, and the two required ones have to stay in front,
// because kNewSignature counts 2 of them.
constexpr Param<MeshArgs> kParams[] = {
    required_param<&MeshArgs::bind_addr>("bind_addr", "Local UDP address, 'a.b.c.d:port' or '[v6]:port' (port 0: any)."),
    required_param<&MeshArgs::psk>("psk", "Mesh-wide pre-shared key, 64 hexadecimal digits."),
    param<&MeshArgs::heartbeat_interval_ms>(
        "heartbeat_interval_ms", doc_text::join<kHeartbeatDocHead, kDefaultHeartbeatMs, mesh_ops::kDocTail>),
    param<&MeshArgs::session_timeout_ms>("session_timeout_ms",
                                         doc_text::join<kSessionDocHead, kDefaultSessionMs, mesh_ops::kDocTail>),
    param<&MeshArgs::num_shards>("num_shards", doc_text::join<kShardsDocHead, kDefaultShards, mesh_ops::kDocTail>),
    {"identity_seed", "32-byte seed of the node's ed25519 entity key (default: a fresh identity).", &convert_seed},
    param<&MeshArgs::capability_gc_interval_ms>(
        "capability_gc_interval_ms", doc_text::join<kGcDocHead, kDefaultGcMs, mesh_ops::kDocTail>),
    param<&MeshArgs::require_signed_capabilities>("require_signed_capabilities",
                                                  "Drop unsigned capability announcements (default: True)."),
    {"subnet", "The node's subnet: 1 to 4 levels, each 0..255 (default: global).",
     &convert_levels<&MeshArgs::subnet>},
    {"subnet_policy", "{'rules': [{'tag_prefix': str, 'level': 0..3, 'values': {str: 1..255}}]}.", &convert_policy},
    param<&MeshArgs::reflex_override>("reflex_override", "The reflexive address to announce, as bind_addr."),
    param<&MeshArgs::try_port_mapping>("try_port_mapping", "Accepted for compatibility; changes nothing."),
    param<&MeshArgs::auto_direct_upgrade>("auto_direct_upgrade",
                                          "Upgrade relayed peers to direct paths in the background (default: True)."),
    param<&MeshArgs::permissive_channels>(
        "permissive_channels", "True: channels registered here are not enforced and any channel may be used."),
    {"subnet_authorities",
     "[{'authority_hex': str, 'root_hexes': [str], 'maximum_grant_lifetime_secs': int}].",
     &convert_list<&MeshArgs::subnet_authorities>},
    {"subnet_attachment", "The subnet this node attaches to: 0 to 4 levels.",
     &convert_levels<&MeshArgs::subnet_attachment>},
    param<&MeshArgs::subnet_control_channel>("subnet_control_channel", "Channel of subnet control facts."),
    {"subnet_exports",
     "[{'name': str, 'access': 'same_org'|'granted', 'binding': {'subnet': {'authority_hex': str, "
     "'path': {'levels': [int]}}, 'topology_epoch': int}}].",
     &convert_list<&MeshArgs::subnet_exports>},
    param<&MeshArgs::path_mtu>("path_mtu",
                               "MTU of the path to every peer, 1280..65535 (default: 0, the kernel's path MTU to each "
                               "peer); packets to peers that take pieces are cut to fit it."),
};
constexpr auto kParamNames = param_names(kParams);
constexpr Signature kNewSignature{"VyxMesh", kParamNames, 2};

// --- the dictionaries --------------------------------------------------------------------------

// The value under `key`, borrowed; nullptr with no error when it is absent.
PyObject* lookup(PyObject* dict, const char* key, bool& failed) {
  PyObject* v = PyDict_GetItemString(dict, key);  // borrowed; never raises
  failed = false;
  return v;
}

template <class T>
bool read_value(PyObject* o, T& out) {
  // The error is raised without naming a key or parameter, unlike raise_named for top-level
  // arguments. `out` is written only on success.
  auto v = to_value<T>(o);
  if (!v) {
    raise_plain(v.error());
    return false;
  }
  out = *v;
  return true;
}

// Turns the policy dictionary into rule records. A missing or None 'rules' is an empty policy, not
// an error. A wrong container type raises TypeError, while a rule without 'tag_prefix' or 'level'
// raises IdentityError. On failure `rules` may hold the rules read so far, which build_mesh
// discards with its options.
bool read_policy(PyObject* dict, std::vector<frontend::SubnetRuleOptions>& rules) {
  bool failed = false;
  PyObject* list = lookup(dict, "rules", failed);
  if (list == nullptr || list == Py_None) return true;
  if (!PyList_Check(list)) {
    raise(PyExc_TypeError, "subnet: 'rules' must be a list");
    return false;
  }
  // The size is read again on each turn and the items are borrowed from the list, which the
  // constructor's arguments keep alive.
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(list); ++i) {
    PyObject* r = PyList_GET_ITEM(list, i);
    if (!PyDict_Check(r)) {
      raise(PyExc_TypeError, "subnet: each rule must be a dict");
      return false;
    }
    frontend::SubnetRuleOptions rule;
    PyObject* prefix = lookup(r, "tag_prefix", failed);
    if (prefix == nullptr) {
      raise_identity("identity: subnet: rule missing 'tag_prefix'");
      return false;
    }
    if (!read_value(prefix, rule.tag_prefix)) return false;
    PyObject* level = lookup(r, "level", failed);
    if (level == nullptr) {
      raise_identity("identity: subnet: rule missing 'level'");
      return false;
    }
    if (!read_value(level, rule.level)) return false;
    PyObject* values = lookup(r, "values", failed);
    // 'values' is optional: absent or None leaves the rule with an empty mapping. Anything else
    // has to be a dict.
    if (values != nullptr && values != Py_None) {
      if (!PyDict_Check(values)) {
        raise(PyExc_TypeError, "subnet: rule 'values' must be a dict");
        return false;
      }
      Py_ssize_t pos = 0;
      PyObject *k = nullptr, *v = nullptr;
      // PyDict_Next lends key and value without a new reference and gives them in insertion order,
      // so {'eu': 1, 'us': 2} appends ('eu', 1) and then ('us', 2). The dict must not change size
      // during the walk.
      while (PyDict_Next(values, &pos, &k, &v)) {
        std::pair<std::string_view, std::uint32_t> entry;
        if (!read_value(k, entry.first) || !read_value(v, entry.second)) return false;
        rule.values.push_back(entry);
      }
    }
    // Reached after all fields of the rule were read, so no half-filled rule gets into the list.
    rules.push_back(std::move(rule));
  }
  return true;
}

// `key` of `dict`, converted; KeyError `missing` when absent.
template <class T>
bool required(PyObject* dict, const char* key, const char* missing, T& out) {
  // PyDict_GetItemString suppresses errors of the lookup and returns a borrowed value, so nullptr
  // means absent here and the KeyError has to be raised by hand. A present None goes on to the
  // conversion.
  PyObject* v = PyDict_GetItemString(dict, key);
  if (v == nullptr) {
    raise(PyExc_KeyError, missing);
    return false;
  }
  return read_value(v, out);
}
PyObject* required_dict(PyObject* dict, const char* key, const char* missing) {
  // Tells two failures apart for the caller: an absent key is a KeyError with the given text, a
  // value of another type a TypeError. The result is borrowed from `dict` and must not outlive it.
  PyObject* v = PyDict_GetItemString(dict, key);
  if (v == nullptr) {
    raise(PyExc_KeyError, missing);
    return nullptr;
  }
  if (!PyDict_Check(v)) {
    raise(PyExc_TypeError, fmt::format("'{}' object cannot be converted to 'PyDict'", type_name(v)));
    return nullptr;
  }
  return v;
}
bool check_dict(PyObject* v) {
  // For list elements and values already fetched, where there is no key left to miss. False means
  // that TypeError is set.
  if (PyDict_Check(v)) return true;
  raise(PyExc_TypeError, fmt::format("'{}' object cannot be converted to 'PyDict'", type_name(v)));
  return false;
}

// Reads each authority as a whole before appending it. The fields are checked in the order
// authority, roots, lifetime, so an entry missing several is reported for the first of them. An
// empty list gives no authorities and no error.
bool read_authorities(PyObject* list, std::vector<mesh::subnet::SubnetAuthorityConfigDto>& out) {
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(list); ++i) {
    PyObject* d = PyList_GET_ITEM(list, i);
    if (!check_dict(d)) return false;
    std::string_view authority;
    if (!required(d, "authority_hex", "missing 'authority_hex'", authority)) return false;
    PyObject* roots = PyDict_GetItemString(d, "root_hexes");
    if (roots == nullptr) {
      raise(PyExc_KeyError, "missing 'root_hexes'");
      return false;
    }
    // The conversion's result has to stay in scope until the loop below has copied its texts into
    // the dto.
    auto texts = to_str_sequence(roots);
    if (!texts) {
      raise_plain(texts.error());
      return false;
    }
    std::uint64_t lifetime = 0;
    if (!required(d, "maximum_grant_lifetime_secs", "missing 'maximum_grant_lifetime_secs'", lifetime)) return false;
    mesh::subnet::SubnetAuthorityConfigDto dto;
    // The views are copied into strings the dto owns, so nothing in it depends on the Python
    // objects after this function.
    dto.authority_hex = std::string(authority);
    for (auto t : texts->texts) dto.root_hexes.emplace_back(t);
    dto.maximum_grant_lifetime_secs = lifetime;
    out.push_back(std::move(dto));
  }
  return true;
}

// Walks each export's nesting: the entry, its 'binding', the 'subnet' in it, and the 'path' with
// its 'levels'. Every step checks for the key and the type before going deeper, and each missing
// key has a text of its own, so the caller learns at which depth the dictionary is wrong.
bool read_exports(PyObject* list, std::vector<frontend::MeshOptions::Export>& out) {
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(list); ++i) {
    PyObject* d = PyList_GET_ITEM(list, i);
    if (!check_dict(d)) return false;
    frontend::MeshOptions::Export e;
    std::string_view name, access, authority;
    if (!required(d, "name", "export missing 'name'", name)) return false;
    if (!required(d, "access", "export missing 'access'", access)) return false;
    PyObject* binding = required_dict(d, "binding", "export missing 'binding'");
    if (binding == nullptr) return false;
    PyObject* subnet = PyDict_GetItemString(binding, "subnet");
    if (subnet == nullptr) {
      raise(PyExc_KeyError, "binding missing 'subnet'");
      return false;
    }
    // Read before the type of 'subnet' is checked, which decides between two errors: a binding
    // {'subnet': 5} raises KeyError for 'topology_epoch', and TypeError for the 5 appears only
    // once the epoch is there.
    if (!required(binding, "topology_epoch", "binding missing 'topology_epoch'", e.dto.binding.topology_epoch)) {
      return false;
    }
    if (!check_dict(subnet)) return false;
    if (!required(subnet, "authority_hex", "subnet ref missing 'authority_hex'", authority)) return false;
    PyObject* path = required_dict(subnet, "path", "subnet ref missing 'path'");
    if (path == nullptr) return false;
    PyObject* levels = PyDict_GetItemString(path, "levels");
    if (levels == nullptr) {
      raise(PyExc_KeyError, "subnet path missing 'levels'");
      return false;
    }
    // The same conversion as for the constructor's `subnet`, so an empty list is accepted here and
    // a str is refused.
    auto lv = to_u32_levels(levels);
    if (!lv) {
      raise_plain(lv.error());
      return false;
    }
    e.dto.name = std::string(name);
    e.dto.access = std::string(access);
    e.dto.binding.subnet.authority_hex = std::string(authority);
    // The levels stay beside the dto as plain numbers instead of going into its path;
    // frontend::mesh_node_config gets both.
    e.levels = std::move(*lv);
    out.push_back(std::move(e));
  }
  return true;
}

// The constructor's body; `inbound_queue_capacity` is the test hooks' (testing.cpp), which no
// caller of the class sets.
PyObject* build_mesh(PyTypeObject* type, PyObject* args, PyObject* kwargs,
                     std::optional<std::uint64_t> inbound_queue_capacity) {
  // One slot for each entry of kParams, filled with borrowed references by bind_arguments; an
  // argument left out is told from a given one by its slot.
  PyObject* a[std::size(kParams)];
  if (!bind_arguments(kNewSignature, args, kwargs, a)) return nullptr;
  MeshArgs m;
  // Converts every argument's outer type before any dictionary is opened and before a runtime or
  // socket exists, so a type error costs nothing to undo.
  if (!convert_params(kParams, a, m, raise_named)) return nullptr;

  frontend::MeshOptions o;
  // bind_addr and psk can be read without a test: they are the two required parameters, and
  // construction has returned by now when either was missing or failed to convert.
  o.bind_addr = *m.bind_addr;
  o.psk = *m.psk;
  o.heartbeat_interval_ms = m.heartbeat_interval_ms;
  o.session_timeout_ms = m.session_timeout_ms;
  o.num_shards = m.num_shards;
  o.identity_seed = m.identity_seed;
  o.capability_gc_interval_ms = m.capability_gc_interval_ms;
  o.require_signed_capabilities = m.require_signed_capabilities;
  o.subnet = m.subnet;
  // emplace() makes an engaged but empty option, so a policy given as {} differs from a policy
  // left out. The authorities and exports below follow the same pattern.
  if (m.subnet_policy != nullptr) {
    o.subnet_policy.emplace();
    if (!read_policy(m.subnet_policy, *o.subnet_policy)) return nullptr;
  }
  o.reflex_override = m.reflex_override;
  o.auto_direct_upgrade = m.auto_direct_upgrade;
  o.permissive_channels = m.permissive_channels.value_or(false);
  if (m.subnet_authorities != nullptr) {
    o.subnet_authorities.emplace();
    if (!read_authorities(m.subnet_authorities, *o.subnet_authorities)) return nullptr;
  }
  o.subnet_attachment = m.subnet_attachment;
  o.subnet_control_channel = m.subnet_control_channel;
  if (m.subnet_exports != nullptr) {
    o.subnet_exports.emplace();
    if (!read_exports(m.subnet_exports, *o.subnet_exports)) return nullptr;
  }
  o.path_mtu = m.path_mtu;
  o.inbound_queue_capacity = inbound_queue_capacity;

  // Runs before the runtime is created, so options that do not fit together are refused without
  // starting any thread. It is also the last use of the string views in `m` and `o`.
  auto built = frontend::mesh_node_config(o);
  if (!built) {
    raise_options_error(built.error());
    return nullptr;
  }

  // A runtime for this handle alone. From here on a failure has something to release, which is the
  // job of the guard below.
  auto runtime = rt::GuardedRuntime::create();
  if (!runtime) {
    raise(PyExc_RuntimeError, "runtime: " + std::string(runtime.error().detail));
    return nullptr;
  }
  MeshData d;
  d.runtime = std::move(*runtime);
  // Every early return from here on passes through this destructor, which drops node and runtime
  // with the interpreter lock released. Declared after `d`, it runs before d's own destructor,
  // which would do the same with the lock held.
  struct ReleaseOnFailure {
    MeshData& d;
    bool keep = false;
    ~ReleaseOnFailure() {
      if (!keep) release(d);
    }
  } guard{d};

  // wait_on and not wait_call, as there is no slot yet whose task group could end the wait.
  auto created = wait_on(*d.runtime, MeshNode::create(std::move(built->identity), std::move(built->config)));
  if (!created) return nullptr;
  // Two layers of failure: an empty `created` means that the wait itself failed and has raised,
  // while an error inside it is the node's own refusal and still needs raising.
  if (!*created) {
    raise_node_error("MeshNode: ", created->error());
    return nullptr;
  }
  std::shared_ptr<MeshNode> node = std::move(**created);
  // Done before the handle is handed out, so the node has its channel configuration in place
  // before Python can start it.
  d.channel_registry = frontend::install_channel_configs(*node, o.permissive_channels);

  d.slot = std::make_shared<NodeSlot>(d.runtime->handle());
  d.slot->node = std::move(node);
  d.subnet_exports = std::make_shared<const mesh::subnet::NamedSubnetExports>(std::move(built->exports));
  // Starts at 0, so the first poll begins at shard 0.
  d.poll_cursor = std::make_shared<std::atomic<std::uint16_t>>(0);
  Ref self = box(type, std::move(d));
  // Once boxed, the Python object owns the state and mesh_dealloc releases it. When boxing failed,
  // `keep` stays false and the guard cleans up.
  guard.keep = static_cast<bool>(self);
  return self.release();
}

PyObject* mesh_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  // No capacity is passed, so the node configuration gets the option unset; new_vyx_mesh_for_tests
  // is the caller that sets one.
  return build_mesh(type, args, kwargs, std::nullopt);
}

// --- borrowing ---------------------------------------------------------------------------------

// A shared borrow of the handle for one method; `node` is nullptr (RuntimeError set) once the
// handle is shut down or closing.
class Hold {
 public:
  // The mutex is taken in the body and not in the initialiser, because lock_without_gil gives up
  // the interpreter lock for the wait. A thread that held it while blocked here would stop the
  // lock's owner from getting it back and leaving.
  explicit Hold(NodeSlot& slot) : slot_(slot), lock_(slot.lock, std::defer_lock) {
    lock_without_gil(lock_);
    // Tested under the shared lock. A shutdown that sets `closing` just after this test still
    // finds the method counted: it ends the method's waits and then needs the lock exclusively,
    // which this borrow delays.
    if (slot.node && !slot.closing.load(std::memory_order_acquire)) {
      // A plain pointer is enough, because the slot's reference is moved out only under the
      // exclusive lock and this object holds it shared.
      node = slot.node.get();
      tl_inside.push_back(&slot);
      return;
    }
    // Unlocked at once, since the caller may keep the refused Hold in scope until it returns.
    // `node` stays nullptr, which tells both the caller and the destructor that nothing was
    // borrowed.
    lock_.unlock();
    mesh_ops::raise_refusal(mesh_ops::shut_down());
  }
  ~Hold() {
    // A refused borrow added nothing to tl_inside, so there is nothing to take out.
    if (node == nullptr) return;
    // Searches from the back to remove the innermost entry of this slot. With [A, B, A] and a Hold
    // on A, the reverse search stops at the last A, and std::next(it).base() is the forward
    // iterator to that same element, leaving [A, B].
    auto it = std::ranges::find(tl_inside.rbegin(), tl_inside.rend(), &slot_);
    tl_inside.erase(std::next(it).base());
  }
  Hold(const Hold&) = delete;
  Hold& operator=(const Hold&) = delete;

  MeshNode* node = nullptr;

 private:
  // Refers to the slot without owning it; the Python object whose method is running keeps the slot
  // alive.
  NodeSlot& slot_;
  std::shared_lock<std::shared_timed_mutex> lock_;
};
// Returns the object by guaranteed elision, which is why Hold can forbid copying and still come
// from a function. Callers must name the result: as a temporary it would give the lock back at the
// end of the statement.
Hold hold(MeshData& d) { return Hold(*d.slot); }

// wait_on for a method, under its Hold: the wait also ends when shutdown closes the handle,
// and the method then raises the shut-down error.
template <class T>
std::optional<T> wait_call(MeshData& d, rt::awaitable<T> op, bool here = false) {
  // Races the operation against the stop signal of the slot's group. Three outcomes follow: an
  // empty outer result when the wait failed and raised, an empty inner one when shutdown stopped
  // the group, and otherwise the operation's own value.
  auto raced = wait_on(*d.runtime, d.slot->calls.until_stopped(std::move(op)), here);
  if (!raced) return std::nullopt;
  // The stop is not an error in itself, so the shut-down RuntimeError is raised here. To callers
  // both kinds of failure look alike: nullopt with a Python error set.
  if (!*raced) {
    mesh_ops::raise_refusal(mesh_ops::shut_down());
    return std::nullopt;
  }
  return std::move(**raced);
}

// --- lifecycle ---------------------------------------------------------------------------------

PyObject* mesh_start(PyObject* self, PyObject*) {
  auto& d = data(self);
  auto h = hold(d);
  if (h.node == nullptr) return nullptr;
  MeshNode* node = h.node;
  // start_arc is an ordinary call, wrapped in a coroutine so that it runs through the runtime like
  // the other operations. The node goes in as a parameter, kept in the coroutine's frame, and the
  // Hold above keeps it alive for the wait.
  auto started = wait_call(d, [](MeshNode* n) -> rt::awaitable<mesh::node::lifecycle::StartOutcome> {
    co_return n->start_arc();
  }(node));
  if (!started) return nullptr;
  // A start that was not carried out comes back as an outcome, not as an exception. start_refusal
  // gives a refusal for the outcomes that have to raise and nothing for the others.
  if (auto refused = mesh_ops::start_refusal(*started)) {
    mesh_ops::raise_refusal(*refused);
    return nullptr;
  }
  Py_RETURN_NONE;
}

// Closes the handle, ends the waits of the methods in flight and waits up to kDrainBound for
// them to leave; then takes the node out and shuts it down. A caller inside a method of this
// handle would wait for itself: refused.
PyObject* shut_down(PyObject* self) {
  auto& d = data(self);
  NodeSlot& slot = *d.slot;
  // Checked before anything is changed. A method further up this thread's stack holds the lock
  // shared and cannot return until this call does, so the exclusive lock could not be had.
  if (inside(slot)) {
    raise(PyExc_RuntimeError, kAlreadyBorrowed);
    return nullptr;
  }
  // The shutdown's wait is refused on a thread that runs a runtime's tasks (a callback the
  // library runs there): refused before the handle is closed, so that the node goes on as the
  // refusal says, and a shutdown from another thread still stops it.
  if (wait_refused_here()) return nullptr;
  // The exchange lets exactly one caller go on. Any later or concurrent shutdown returns None here
  // at once, possibly while the first one is still waiting for the node.
  if (slot.closing.exchange(true, std::memory_order_acq_rel)) Py_RETURN_NONE;
  // Comes after `closing` is set: in the other order a method could still enter after the waits
  // were ended. Methods in wait_call now wake and raise the shut-down error.
  slot.calls.stop();
  std::shared_ptr<MeshNode> node;
  // The interpreter lock must be free here. The methods being waited for need it to convert
  // results, raise their errors and leave; with it held, they could not go and the whole 2 s would
  // pass.
  without_gil([&] {
    std::unique_lock lock(slot.lock, kDrainBound);
    if (lock.owns_lock()) {
      // With the exclusive lock no method is inside, so the pointer can be moved out, and later
      // readers find the slot empty.
      node = std::move(slot.node);
    } else {
      // A method still inside keeps the slot's reference alive until the handle goes; the
      // node is shut down all the same.
      std::shared_lock shared(slot.lock);
      // Copied, not moved: a method still inside uses the plain pointer it got from the slot, so
      // the slot has to keep its reference. `closing` alone then keeps new methods out.
      node = slot.node;
    }
  });
  if (!node) Py_RETURN_NONE;
  // wait_on and not wait_call, because the slot's task group has been stopped above and would end
  // this wait too.
  auto result = wait_on(*d.runtime, node->shutdown());
  // Possibly the last reference, so the node's destructor runs without the interpreter lock. This
  // comes before the result is examined, so that the node is also let go when the shutdown failed.
  without_gil([&] { node.reset(); });
  if (!result) return nullptr;
  if (!*result) {
    raise_node_error("shutdown: ", result->error());
    return nullptr;
  }
  Py_RETURN_NONE;
}

PyObject* mesh_shutdown(PyObject* self, PyObject*) { return shut_down(self); }
// `with` binds the very same handle, returned as a new reference. Entering does not start the
// node; that remains a separate call.
PyObject* mesh_enter(PyObject* self, PyObject*) { return Py_NewRef(self); }

constexpr const char* kExitParams[] = {"_exc_type", "_exc_val", "_exc_tb"};
constexpr Signature kExitSignature{"VyxMesh.__exit__", kExitParams, 3};

PyObject* mesh_exit(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* a[3];
  if (!bind_arguments(kExitSignature, args, nargs, kwnames, a)) return nullptr;
  // The None from shut_down is held just to be released. When the shutdown raised, that error
  // leaves the block; otherwise False lets an exception from inside the block go on as it is. The
  // three exception arguments are bound but not looked at.
  Ref done = Ref::steal(shut_down(self));
  if (!done) return nullptr;
  Py_RETURN_FALSE;
}

PyObject* mesh_repr(PyObject* self) {
  auto& d = data(self);
  // Does not use Hold, which would raise on a closed handle: printing a handle after shutdown has
  // to give a text. The shared lock still keeps the node in place while its address and counts are
  // read.
  std::shared_lock lock(d.slot->lock, std::defer_lock);
  lock_without_gil(lock);
  MeshNode* node = d.slot->closing.load(std::memory_order_acquire) ? nullptr : d.slot->node.get();
  if (node == nullptr) return new_str("VyxMesh(shutdown)").release();
  return new_str(fmt::format("VyxMesh(addr={}, peers={}, nodes={})", node->local_address().to_string(),
                             node->peer_count(), node->discovered_nodes()))
      .release();
}

PyObject* mesh_num_shards(PyObject* self, PyObject*) {
  auto h = hold(data(self));
  if (h.node == nullptr) return nullptr;
  // Reads the configuration without a wait on the runtime, so it does not go through wait_call.
  // The other plain getters work in the same way.
  return new_u64(h.node->config().num_shards).release();
}

PyObject* mesh_peer_count(PyObject* self, PyObject*) {
  auto h = hold(data(self));
  if (h.node == nullptr) return nullptr;
  return new_u64(h.node->peer_count()).release();
}

PyObject* get_public_key(PyObject* self, void*) {
  auto h = hold(data(self));
  if (h.node == nullptr) return nullptr;
  // The raw key becomes hex text here, the form in which connect and the direct connects take
  // peer_public_key.
  return new_str(core::to_hex(h.node->keys().static_keypair.public_key)).release();
}
PyObject* get_entity_id(PyObject* self, void*) {
  auto h = hold(data(self));
  if (h.node == nullptr) return nullptr;
  const auto& id = h.node->keys().identity->entity_id().bytes();
  // Copies the id into a new bytes object, so the result does not depend on the node after the
  // borrow ends.
  return PyBytes_FromStringAndSize(reinterpret_cast<const char*>(id.data()), static_cast<Py_ssize_t>(id.size()));
}
PyObject* get_node_id(PyObject* self, void*) {
  auto h = hold(data(self));
  if (h.node == nullptr) return nullptr;
  return new_u64(h.node->node_id()).release();
}
PyObject* get_local_addr(PyObject* self, void*) {
  auto h = hold(data(self));
  if (h.node == nullptr) return nullptr;
  return new_str(h.node->local_address().to_string()).release();
}

// --- shared helpers of the methods ------------------------------------------------------------

// A refused operation raises; true when it went through. A wait that did not end (nullopt)
// has raised already.
using mesh_ops::succeeded;
template <class T>
bool succeeded(const std::optional<mesh_ops::Checked<T>>& r) {
  // Folds three states into one bool: no value (the wait has raised), a refusal (raised by the
  // inner call) and success. After true the caller may read **r without another test.
  return r && succeeded(*r);
}

// Gives the operation a reference of its own, so that the node lives as long as the coroutine
// does, whatever happens to the slot meanwhile. It requires a node owned by a shared_ptr, as
// build_mesh makes it.
mesh_ops::NodeRef shared(MeshNode* node) { return node->shared_from_this(); }

using mesh_ops::read_arg;
using mesh_ops::read_dict;

// --- polling -----------------------------------------------------------------------------------

// Polls the shards with the interpreter lock released; nullopt with the error raised.
std::optional<std::vector<core::StoredEvent>> poll_shards(MeshData& d, MeshNode& node, std::uint16_t first,
                                                          std::uint16_t count, std::uint32_t modulo,
                                                          std::uint64_t limit) {
  // Not raced against shutdown: a poll takes what is queued and never waits.
  auto polled = wait_on(*d.runtime, mesh_ops::poll_shards(shared(&node), first, count, modulo, limit), true);
  if (!succeeded(polled)) return std::nullopt;
  // The outer layer is the wait and the inner one the checked result; both were tested just above.
  return std::move(**polled);
}

constexpr const char* kPollParams[] = {"limit"};
constexpr Signature kPollSignature{"VyxMesh.poll", kPollParams, 1};

PyObject* mesh_poll(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* a[1];
  if (!bind_arguments(kPollSignature, args, nargs, kwnames, a)) return nullptr;
  auto limit = to_int<std::uint64_t>(a[0]);
  if (!limit) {
    raise_named(limit.error(), "limit");
    return nullptr;
  }
  auto& d = data(self);
  auto h = hold(d);
  if (h.node == nullptr) return nullptr;
  // At least 1, so that the remainder below is defined for a configuration of 0 shards.
  const std::uint16_t n = std::max<std::uint16_t>(h.node->config().num_shards, 1);
  // Each call moves the start on by one. With 4 shards and the cursor at 6 the start is 2, and the
  // sweep of 4 shards modulo 4 goes 2, 3, 0, 1. `limit` is shared by the whole sweep, so a fixed
  // start would favour the first shards.
  const std::uint16_t start = static_cast<std::uint16_t>(d.poll_cursor->fetch_add(1) % n);
  auto events = poll_shards(d, *h.node, start, n, n, *limit);
  if (!events) return nullptr;
  return mesh_ops::stored_events_to_py(std::move(*events)).release();
}

constexpr const char* kPollShardParams[] = {"shard_id", "limit"};
constexpr Signature kPollShardSignature{"VyxMesh.poll_shard", kPollShardParams, 2};

PyObject* mesh_poll_shard(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* a[2];
  if (!bind_arguments(kPollShardSignature, args, nargs, kwnames, a)) return nullptr;
  auto shard = to_int<std::uint16_t>(a[0]);
  if (!shard) {
    raise_named(shard.error(), "shard_id");
    return nullptr;
  }
  auto limit = to_int<std::uint64_t>(a[1]);
  if (!limit) {
    raise_named(limit.error(), "limit");
    return nullptr;
  }
  auto& d = data(self);
  auto h = hold(d);
  if (h.node == nullptr) return nullptr;
  // Every shard id is asked for as it is: the node answers one it does not have with nothing.
  auto events = poll_shards(d, *h.node, *shard, 1, 65536, *limit);
  if (!events) return nullptr;
  return mesh_ops::stored_events_to_py(std::move(*events)).release();
}

// --- connections -------------------------------------------------------------------------------

constexpr const char* kAcceptParams[] = {"peer_node_id"};
constexpr Signature kAcceptSignature{"VyxMesh.accept", kAcceptParams, 1};

PyObject* mesh_accept(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* a[1];
  if (!bind_arguments(kAcceptSignature, args, nargs, kwnames, a)) return nullptr;
  std::uint64_t peer = 0;
  if (!read_arg(a[0], "peer_node_id", peer)) return nullptr;
  auto& d = data(self);
  auto h = hold(d);
  if (h.node == nullptr) return nullptr;
  // Blocks until the handshake ends or the handle is closed. The slot's lock stays shared all the
  // while, so other methods can run but a shutdown has to end this wait first.
  auto accepted = wait_call(d, mesh_ops::accept(shared(h.node), peer));
  if (!succeeded(accepted)) return nullptr;
  return new_str(**accepted).release();
}

constexpr const char* kConnectParams[] = {"peer_addr", "peer_public_key", "peer_node_id"};
constexpr Signature kConnectSignature{"VyxMesh.connect", kConnectParams, 3};

PyObject* mesh_connect(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* a[3];
  if (!bind_arguments(kConnectSignature, args, nargs, kwnames, a)) return nullptr;
  // Address, key and id are all converted before the handle is borrowed, so a malformed argument
  // is reported even on a handle already shut down.
  auto target = mesh_ops::read_connect_args(a);
  if (!target) return nullptr;
  auto& d = data(self);
  auto h = hold(d);
  if (h.node == nullptr) return nullptr;
  auto connected = wait_call(d, mesh_ops::connect(shared(h.node), target->addr, target->key, target->peer));
  if (!succeeded(connected)) return nullptr;
  Py_RETURN_NONE;
}

// connect_direct (with a coordinator) and connect_direct_auto: the key is checked before the
// handle.
PyObject* direct(PyObject* self, const Signature& sig, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* a[3] = {nullptr, nullptr, nullptr};
  if (!bind_arguments(sig, args, nargs, kwnames, a)) return nullptr;
  std::uint64_t peer = 0, coordinator = 0;
  std::string_view key_text;
  // The signature decides which of the two methods this is: three parameters mean a coordinator
  // was given by the caller, two mean that it is chosen. With two, a[2] stays nullptr and is not
  // read.
  const bool with_coordinator = sig.params.size() == 3;
  if (!read_arg(a[0], "peer_node_id", peer) || !read_arg(a[1], "peer_public_key", key_text) ||
      (with_coordinator && !read_arg(a[2], "coordinator", coordinator))) {
    return nullptr;
  }
  auto key = mesh_ops::parse_public_key(key_text);
  if (!succeeded(key)) return nullptr;
  auto& d = data(self);
  auto h = hold(d);
  if (h.node == nullptr) return nullptr;
  // Both branches give the same result type, so the check below serves either. Each gets its own
  // node reference and a copy of the parsed key, and none of the Python argument's text.
  auto done = with_coordinator ? wait_call(d, mesh_ops::connect_direct(shared(h.node), peer, *key, coordinator))
                               : wait_call(d, mesh_ops::connect_direct_auto(shared(h.node), peer, *key));
  if (!succeeded(done)) return nullptr;
  Py_RETURN_NONE;
}

constexpr const char* kDirectParams[] = {"peer_node_id", "peer_public_key", "coordinator"};
constexpr const char* kDirectAutoParams[] = {"peer_node_id", "peer_public_key"};
constexpr Signature kDirectSignature{"VyxMesh.connect_direct", kDirectParams, 3};
constexpr Signature kDirectAutoSignature{"VyxMesh.connect_direct_auto", kDirectAutoParams, 2};

PyObject* mesh_connect_direct(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return direct(self, kDirectSignature, args, nargs, kwnames);
}
PyObject* mesh_connect_direct_auto(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return direct(self, kDirectAutoSignature, args, nargs, kwnames);
}

constexpr Signature kProbeSignature{"VyxMesh.probe_reflex", kAcceptParams, 1};
PyObject* mesh_probe_reflex(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* a[1];
  if (!bind_arguments(kProbeSignature, args, nargs, kwnames, a)) return nullptr;
  std::uint64_t peer = 0;
  if (!read_arg(a[0], "peer_node_id", peer)) return nullptr;
  auto& d = data(self);
  auto h = hold(d);
  if (h.node == nullptr) return nullptr;
  auto seen = wait_call(d, mesh_ops::probe_reflex(shared(h.node), peer));
  if (!succeeded(seen)) return nullptr;
  return new_str(**seen).release();
}

PyObject* mesh_reclassify_nat(PyObject* self, PyObject*) {
  auto& d = data(self);
  auto h = hold(d);
  if (h.node == nullptr) return nullptr;
  // Wraps an operation without a result into one that returns an int, because wait_on hands
  // results back in a std::optional, which cannot hold void. The 0 has no meaning; an engaged
  // result says that the sweep ended.
  auto swept = wait_call(d, [](mesh_ops::NodeRef n) -> rt::awaitable<int> {
    co_await mesh_ops::reclassify_nat(std::move(n));
    co_return 0;
  }(shared(h.node)));
  if (!swept) return nullptr;
  Py_RETURN_NONE;
}

PyObject* mesh_nat_type(PyObject* self, PyObject*) {
  auto h = hold(data(self));
  if (h.node == nullptr) return nullptr;
  return new_str(mesh_ops::nat_type(*h.node)).release();
}

constexpr Signature kPeerNatSignature{"VyxMesh.peer_nat_type", kAcceptParams, 1};
PyObject* mesh_peer_nat_type(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* a[1];
  if (!bind_arguments(kPeerNatSignature, args, nargs, kwnames, a)) return nullptr;
  std::uint64_t peer = 0;
  if (!read_arg(a[0], "peer_node_id", peer)) return nullptr;
  auto h = hold(data(self));
  if (h.node == nullptr) return nullptr;
  // Looks up what the peer last announced, without asking it over the network, so it does not
  // wait.
  return new_str(mesh_ops::peer_nat_type(*h.node, peer)).release();
}

PyObject* mesh_reflex_addr(PyObject* self, PyObject*) {
  auto h = hold(data(self));
  if (h.node == nullptr) return nullptr;
  auto addr = mesh_ops::reflex_addr(*h.node);
  // No address observed yet is an ordinary state and gives None, not an exception.
  if (!addr) Py_RETURN_NONE;
  return new_str(*addr).release();
}

constexpr const char* kOverrideParams[] = {"external"};
constexpr Signature kOverrideSignature{"VyxMesh.set_reflex_override", kOverrideParams, 1};
PyObject* mesh_set_reflex_override(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* a[1];
  if (!bind_arguments(kOverrideSignature, args, nargs, kwnames, a)) return nullptr;
  std::string_view text;
  if (!read_arg(a[0], "external", text)) return nullptr;
  auto h = hold(data(self));
  if (h.node == nullptr) return nullptr;
  // Goes through the front ends' shared function, which parses the text as well, so a text that
  // does not parse comes back as a refusal.
  auto set = frontend::set_reflex_override(*h.node, text);
  if (!set) {
    mesh_ops::raise_refusal(mesh_ops::options_refusal(set.error()));
    return nullptr;
  }
  Py_RETURN_NONE;
}

PyObject* mesh_clear_reflex_override(PyObject* self, PyObject*) {
  auto h = hold(data(self));
  if (h.node == nullptr) return nullptr;
  frontend::clear_reflex_override(*h.node);
  Py_RETURN_NONE;
}

PyObject* mesh_rendezvous_string(PyObject* self, PyObject*) {
  auto h = hold(data(self));
  if (h.node == nullptr) return nullptr;
  return new_str(mesh_ops::rendezvous_string(*h.node)).release();
}

PyObject* mesh_traversal_stats(PyObject* self, PyObject*) {
  auto h = hold(data(self));
  if (h.node == nullptr) return nullptr;
  return mesh_ops::traversal_stats_to_py(h.node->traversal_stats()).release();
}

constexpr const char* kRouteParams[] = {"dest_node_id", "next_hop_addr"};
constexpr Signature kRouteSignature{"VyxMesh.add_route", kRouteParams, 2};
PyObject* mesh_add_route(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* a[2];
  if (!bind_arguments(kRouteSignature, args, nargs, kwnames, a)) return nullptr;
  std::uint64_t dest = 0;
  std::string_view hop_text;
  if (!read_arg(a[0], "dest_node_id", dest) || !read_arg(a[1], "next_hop_addr", hop_text)) return nullptr;
  auto h = hold(data(self));
  if (h.node == nullptr) return nullptr;
  // The next hop is parsed by the front-end function too; a refused address leaves through
  // options_refusal, as for the reflex override.
  auto added = frontend::add_test_route(*h.node, dest, hop_text);
  if (!added) {
    mesh_ops::raise_refusal(mesh_ops::options_refusal(added.error()));
    return nullptr;
  }
  Py_RETURN_NONE;
}

// --- channels ----------------------------------------------------------------------------------

// A sequence (not a str) of bytes or bytearray objects, viewed where they lie.
struct ByteSequence {
  // Holds the container that the views depend on. For a list or tuple this is the caller's object,
  // otherwise a list made from it.
  Ref items;
  std::vector<ByteView> views;
};
Converted<ByteSequence> to_byte_sequence(PyObject* o) {
  // bytes is refused along with str: as a sequence it yields ints, so one bare 32-byte id would
  // otherwise fail element by element with a confusing message.
  if (PyUnicode_Check(o) || PyBytes_Check(o) || !PySequence_Check(o)) {
    return std::unexpected(type_error(o, "Sequence[bytes]"));
  }
  ByteSequence out;
  out.items = Ref::steal(PySequence_Fast(o, "expected a sequence"));
  if (!out.items) {
    PyErr_Clear();
    return std::unexpected(type_error(o, "Sequence[bytes]"));
  }
  const Py_ssize_t n = PySequence_Fast_GET_SIZE(out.items.get());
  PyObject** elems = PySequence_Fast_ITEMS(out.items.get());
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* e = elems[i];
    if (PyBytes_Check(e)) {
      out.views.emplace_back(reinterpret_cast<const std::uint8_t*>(PyBytes_AS_STRING(e)),
                             static_cast<std::size_t>(PyBytes_GET_SIZE(e)));
    } else if (PyByteArray_Check(e)) {
      // A bytearray can be resized by Python code, which would move its buffer. The view must
      // therefore be used before any such code gets to run.
      out.views.emplace_back(reinterpret_cast<const std::uint8_t*>(PyByteArray_AS_STRING(e)),
                             static_cast<std::size_t>(PyByteArray_GET_SIZE(e)));
    } else {
      return std::unexpected(type_error(e, "PyBytes"));
    }
  }
  return out;
}

struct ChannelArgs {
  std::optional<std::string_view> name, visibility;
  std::optional<bool> reliable, require_token;
  PyObject* token_roots = nullptr;
  std::optional<std::uint8_t> priority;
  std::optional<std::uint32_t> max_rate_pps;
  PyObject* publish_caps = nullptr;
  PyObject* subscribe_caps = nullptr;
};
std::optional<ConversionError> convert_roots(PyObject* arg, ChannelArgs& out) {
  // Tests the container's kind and no more; to_byte_sequence goes through the elements once all
  // other arguments have passed.
  if (PyUnicode_Check(arg) || PyBytes_Check(arg) || !PySequence_Check(arg)) return type_error(arg, "Sequence[bytes]");
  out.token_roots = arg;
  return std::nullopt;
}
template <PyObject* ChannelArgs::*M>
std::optional<ConversionError> convert_caps(PyObject* arg, ChannelArgs& out) {
  if (!PyDict_Check(arg)) return type_error(arg, "PyDict");
  out.*M = arg;
  return std::nullopt;
}
constexpr Param<ChannelArgs> kChannelParams[] = {
    required_param<&ChannelArgs::name>("name", "The channel name (a-z, 0-9, '-', '.', '_', '/' segments)."),
    param<&ChannelArgs::visibility>("visibility",
                                    "'subnet-local', 'parent-visible', 'exported' or 'global' (default)."),
    param<&ChannelArgs::reliable>("reliable", "Default reliability of streams on the channel (default False)."),
    param<&ChannelArgs::require_token>(
        "require_token", "Demand a token chain from subscribers; without token_roots every authorisation fails closed."),
    {"token_roots",
     "32-byte entity ids that may root a presented chain; turns token enforcement on and anchors the channel.",
     &convert_roots},
    param<&ChannelArgs::priority>("priority", "0 (lowest, default) to 255."),
    param<&ChannelArgs::max_rate_pps>("max_rate_pps", "Publish rate cap in packets per second (default: none)."),
    {"publish_caps", "A capability filter dict this node must pass to publish.", &convert_caps<&ChannelArgs::publish_caps>},
    {"subscribe_caps", "A capability filter dict subscribers must pass.", &convert_caps<&ChannelArgs::subscribe_caps>},
};
constexpr auto kChannelNames = param_names(kChannelParams);
// `name` is the sole required parameter; it can also be passed by keyword.
constexpr Signature kChannelSignature{"VyxMesh.register_channel", kChannelNames, 1};

PyObject* mesh_register_channel(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  // Refuses a second positional argument, so settings have to be named. It runs before the
  // binding, which by itself would accept them in table order.
  if (!keyword_only_after(kChannelSignature, nargs, 1)) return nullptr;
  PyObject* a[std::size(kChannelParams)];
  if (!bind_arguments(kChannelSignature, args, nargs, kwnames, a)) return nullptr;
  ChannelArgs c;
  if (!convert_params(kChannelParams, a, c, raise_named)) return nullptr;
  mesh_ops::ChannelOptions o;
  o.name = *c.name;
  o.visibility = c.visibility;
  o.reliable = c.reliable;
  o.require_token = c.require_token;
  o.priority = c.priority;
  o.max_rate_pps = c.max_rate_pps;
  // Declared outside the `if`, so that the bytes behind the views live until channel_config has
  // read them.
  std::optional<ByteSequence> roots;
  if (c.token_roots != nullptr) {
    auto r = to_byte_sequence(c.token_roots);
    if (!r) {
      raise_named(r.error(), "token_roots");
      return nullptr;
    }
    roots = std::move(*r);
    o.token_roots = roots->views;
  }
  // Checks and builds the configuration before the filters are read, so an invalid name is
  // reported ahead of a malformed filter.
  auto config = mesh_ops::channel_config(o);
  if (!succeeded(config)) return nullptr;
  std::optional<mesh::capability::CapabilityFilter> publish_caps, subscribe_caps;
  // The assignment inside the condition is meant: a filter is converted only when given, and an
  // empty result means that the conversion failed.
  if (c.publish_caps != nullptr && !(publish_caps = capabilities::capability_filter_from_py(c.publish_caps))) {
    return nullptr;
  }
  if (c.subscribe_caps != nullptr && !(subscribe_caps = capabilities::capability_filter_from_py(c.subscribe_caps))) {
    return nullptr;
  }
  mesh_ops::with_caps(*config, std::move(publish_caps), std::move(subscribe_caps));
  // The last step, after every check, so a refused call leaves the registered configuration as it
  // was. No Hold is taken, as this touches the registry and not the node.
  data(self).channel_registry->insert(std::move(*config));
  Py_RETURN_NONE;
}

constexpr const char* kSubscribeParams[] = {"publisher_node_id", "channel", "token"};
constexpr Signature kSubscribeSignature{"VyxMesh.subscribe_channel", kSubscribeParams, 2};
constexpr Signature kUnsubscribeSignature{"VyxMesh.unsubscribe_channel", kSubscribeParams, 2};

// subscribe_channel (with its optional token) and unsubscribe_channel: conversion, the handle,
// the name, the token, then one membership request waited for with the lock released.
PyObject* membership(PyObject* self, bool subscribe, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  const Signature& sig = subscribe ? kSubscribeSignature : kUnsubscribeSignature;
  PyObject* a[3] = {nullptr, nullptr, nullptr};
  Signature bound = sig;
  // Both signatures are declared over the same three names. Cutting the copy to the first two
  // makes unsubscribe refuse a token, and a[2] stays nullptr for read_membership_args.
  if (!subscribe) bound.params = bound.params.first(2);
  if (!bind_arguments(bound, args, nargs, kwnames, a)) return nullptr;
  auto m = mesh_ops::read_membership_args(a);
  if (!m) return nullptr;
  auto& d = data(self);
  auto h = hold(d);
  if (h.node == nullptr) return nullptr;
  // Reached after the handle was borrowed: on a closed handle the shut-down error comes before any
  // complaint about the channel name or the token, while wrong argument types come before both.
  auto name = mesh_ops::channel_name(m->channel);
  if (!succeeded(name)) return nullptr;
  // Stays empty when no token was passed, which is a valid subscription; whether one is needed is
  // up to the publisher.
  std::optional<mesh::identity::PermissionToken> token;
  if (m->token) {
    auto t = mesh_ops::subscribe_token(*m->token);
    if (!succeeded(t)) return nullptr;
    token = *t;
  }
  // One branch runs, and both yield the same checked type. The name is moved into the operation
  // and must not be used below.
  auto done = subscribe ? wait_call(d, mesh_ops::subscribe(shared(h.node), m->publisher, std::move(*name), token))
                        : wait_call(d, mesh_ops::unsubscribe(shared(h.node), m->publisher, std::move(*name)));
  if (!succeeded(done)) return nullptr;
  Py_RETURN_NONE;
}

PyObject* mesh_subscribe_channel(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return membership(self, true, args, nargs, kwnames);
}
PyObject* mesh_unsubscribe_channel(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return membership(self, false, args, nargs, kwnames);
}

// --- publish and push --------------------------------------------------------------------------

using mesh_ops::kPublishParams;
constexpr Signature kPublishSignature{"VyxMesh.publish", mesh_ops::kPublishNames, 2};

PyObject* mesh_publish(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  // Two arguments may be positional; the delivery options after them have to be named, and
  // publish_doc puts the matching '*' into the signature text.
  if (!keyword_only_after(kPublishSignature, nargs, 2)) return nullptr;
  PyObject* a[std::size(kPublishParams)];
  if (!bind_arguments(kPublishSignature, args, nargs, kwnames, a)) return nullptr;
  auto o = mesh_ops::read_publish_args(a);
  if (!o) return nullptr;
  auto& d = data(self);
  auto h = hold(d);
  if (h.node == nullptr) return nullptr;
  // Prepared under the Hold but before the wait, so an invalid option raises without anything
  // having been sent.
  auto request = mesh_ops::prepare_publish(*o);
  if (!succeeded(request)) return nullptr;
  // The outer result tells whether the publish as a whole went through. Failures of single
  // subscribers are part of the report and do not raise.
  auto report = wait_call(d, mesh_ops::publish(shared(h.node), std::move(*request)));
  if (!succeeded(report)) return nullptr;
  return mesh_ops::publish_report_to_py(**report).release();
}

constexpr const char* kPushParams[] = {"peer_addr", "json"};
constexpr Signature kPushSignature{"VyxMesh.push_to", kPushParams, 2};
PyObject* mesh_push_to(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* a[2];
  if (!bind_arguments(kPushSignature, args, nargs, kwnames, a)) return nullptr;
  std::string_view addr, json;
  if (!read_arg(a[0], "peer_addr", addr) || !read_arg(a[1], "json", json)) return nullptr;
  auto& d = data(self);
  auto h = hold(d);
  if (h.node == nullptr) return nullptr;
  // Needs the node as well as the texts, so it runs under the Hold and not with the other argument
  // checks.
  auto request = mesh_ops::prepare_push(*h.node, addr, json);
  if (!succeeded(request)) return nullptr;
  auto sent = wait_call(d, mesh_ops::push_to(shared(h.node), std::move(*request)));
  if (!succeeded(sent)) return nullptr;
  // A send that failed has raised above, so the method has no False result.
  Py_RETURN_TRUE;
}

// --- discovery ---------------------------------------------------------------------------------

constexpr const char* kFilterParams[] = {"filter"};
constexpr const char* kFilterScopeParams[] = {"filter", "scope"};
constexpr const char* kRequirementParams[] = {"requirement"};
constexpr const char* kRequirementScopeParams[] = {"requirement", "scope"};
constexpr Signature kFindSignature{"VyxMesh.find_nodes", kFilterParams, 1};
constexpr Signature kFindScopedSignature{"VyxMesh.find_nodes_scoped", kFilterScopeParams, 2};
constexpr Signature kBestSignature{"VyxMesh.find_best_node", kRequirementParams, 1};
constexpr Signature kBestScopedSignature{"VyxMesh.find_best_node_scoped", kRequirementScopeParams, 2};

// The finders: every dict argument's type, the handle, then the conversions in order.
PyObject* find(PyObject* self, const Signature& sig, bool best, PyObject* const* args, Py_ssize_t nargs,
               PyObject* kwnames) {
  PyObject* a[2] = {nullptr, nullptr};
  if (!bind_arguments(sig, args, nargs, kwnames, a)) return nullptr;
  // `scoped` comes from the signature and `best` from the caller, which together select one of
  // four queries. Unscoped calls leave a[1] nullptr, and every use of it is behind `scoped`.
  const bool scoped = sig.params.size() == 2;
  // Wrong types are refused before the handle is looked at; the contents of the dicts are read
  // after it, the first argument before the scope.
  if (!read_dict(a[0], sig.params[0]) || (scoped && !read_dict(a[1], "scope"))) return nullptr;
  auto h = hold(data(self));
  if (h.node == nullptr) return nullptr;
  if (best) {
    auto requirement = capabilities::capability_requirement_from_py(a[0]);
    if (!requirement) return nullptr;
    // No match is an empty optional and becomes None, so callers can tell it from any node id.
    if (!scoped) return mesh_ops::optional_node_to_py(h.node->find_best_node(*requirement)).release();
    auto scope = capabilities::scope_filter_from_py(a[1]);
    if (!scope) return nullptr;
    return mesh_ops::optional_node_to_py(h.node->find_best_node_scoped(*requirement, *scope)).release();
  }
  auto filter = capabilities::capability_filter_from_py(a[0]);
  if (!filter) return nullptr;
  // Plain finds go through mesh_ops::find_nodes while scoped ones call the node directly. Neither
  // goes through the runtime, so no wait can be cut short by a shutdown.
  if (!scoped) return mesh_ops::node_ids_to_py(mesh_ops::find_nodes(*h.node, *filter)).release();
  auto scope = capabilities::scope_filter_from_py(a[1]);
  if (!scope) return nullptr;
  return mesh_ops::node_ids_to_py(h.node->find_nodes_by_filter_scoped(*filter, *scope)).release();
}

PyObject* mesh_find_nodes(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return find(self, kFindSignature, false, args, nargs, kwnames);
}
PyObject* mesh_find_nodes_scoped(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return find(self, kFindScopedSignature, false, args, nargs, kwnames);
}
PyObject* mesh_find_best_node(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return find(self, kBestSignature, true, args, nargs, kwnames);
}
PyObject* mesh_find_best_node_scoped(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return find(self, kBestScopedSignature, true, args, nargs, kwnames);
}

constexpr const char* kAnnounceParams[] = {"caps"};
constexpr Signature kAnnounceSignature{"VyxMesh.announce_capabilities", kAnnounceParams, 1};
PyObject* mesh_announce_capabilities(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* a[1];
  if (!bind_arguments(kAnnounceSignature, args, nargs, kwnames, a)) return nullptr;
  // Only the outer type is checked here. The dict is converted after the borrow, so a closed
  // handle is reported before a bad entry in the capabilities.
  if (!read_dict(a[0], "caps")) return nullptr;
  auto& d = data(self);
  auto h = hold(d);
  if (h.node == nullptr) return nullptr;
  // Gives a C++ value of its own that is moved into the operation, so the caller's dict is not
  // touched while the interpreter lock is released.
  auto caps = capabilities::capability_set_from_py(a[0]);
  if (!caps) return nullptr;
  auto announced = wait_call(d, mesh_ops::announce_capabilities(shared(h.node), std::move(*caps)));
  if (!succeeded(announced)) return nullptr;
  Py_RETURN_NONE;
}

PyObject* mesh_discovered_nodes(PyObject* self, PyObject*) {
  auto h = hold(data(self));
  if (h.node == nullptr) return nullptr;
  return new_u64(h.node->discovered_nodes()).release();
}

PyObject* mesh_list_tools(PyObject* self, PyObject*) {
  auto h = hold(data(self));
  if (h.node == nullptr) return nullptr;
  return new_str(mesh_ops::tool_list_json(h.node->list_tools())).release();
}

constexpr const char* kWatchParams[] = {"interval_ms"};
constexpr Signature kWatchSignature{"VyxMesh.watch_tools", kWatchParams, 0};
PyObject* mesh_watch_tools(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* a[1] = {nullptr};
  if (!bind_arguments(kWatchSignature, args, nargs, kwnames, a)) return nullptr;
  std::optional<mesh::node::Duration> interval;
  // Left out and None mean the same here, and both leave `interval` empty: the watch is then
  // purely event-driven.
  if (given(a[0])) {
    auto ms = to_int<std::uint64_t>(a[0]);
    if (!ms) {
      raise_named(ms.error(), "interval_ms");
      return nullptr;
    }
    // 0 is no interval; one beyond what the clock holds is as good as never.
    using mesh::node::Duration;
    // The most whole milliseconds a Duration can hold. Without the comparison below, a value past
    // it would overflow in the conversion to Duration.
    constexpr auto kLongest = std::chrono::duration_cast<std::chrono::milliseconds>(Duration::max()).count();
    if (*ms > 0) {
      // 1500 becomes 1500 ms, while 2^64 - 1 is past the limit and becomes Duration::max(). 0 does
      // not get here and leaves the interval empty.
      interval = *ms >= static_cast<std::uint64_t>(kLongest) ? Duration::max()
                                                             : Duration(std::chrono::milliseconds(*ms));
    }
  }
  auto h = hold(data(self));
  if (h.node == nullptr) return nullptr;
  // The iterator is made at once and the method does not wait. The empty first argument passes no
  // filter to the watch.
  return make_tool_watch_iter(h.node->watch_tools(std::nullopt, interval)).release();
}

constexpr const char* kInjectParams[] = {"node_id"};
constexpr const char* kInjectTagsParams[] = {"node_id", "tags"};
constexpr Signature kInjectSignature{"VyxMesh._test_inject_synthetic_peer", kInjectParams, 1};
constexpr Signature kInjectTagsSignature{"VyxMesh._test_inject_synthetic_peer_with_tags", kInjectTagsParams, 2};

PyObject* inject(PyObject* self, const Signature& sig, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* a[2] = {nullptr, nullptr};
  if (!bind_arguments(sig, args, nargs, kwnames, a)) return nullptr;
  std::uint64_t peer = 0;
  if (!read_arg(a[0], "node_id", peer)) return nullptr;
  StrSequence tags;
  // With the one-parameter signature `tags` stays empty, so both hooks make the same call below.
  if (sig.params.size() == 2) {
    auto t = to_str_sequence(a[1]);
    if (!t) {
      raise_named(t.error(), "tags");
      return nullptr;
    }
    tags = std::move(*t);
  }
  auto h = hold(data(self));
  if (h.node == nullptr) return nullptr;
  // The texts are views, so the StrSequence in `tags` has to live past this call, as it does here.
  mesh_ops::inject_synthetic_peer(*h.node, peer, tags.texts);
  Py_RETURN_NONE;
}

PyObject* mesh_inject_synthetic_peer(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return inject(self, kInjectSignature, args, nargs, kwnames);
}
PyObject* mesh_inject_synthetic_peer_with_tags(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                               PyObject* kwnames) {
  return inject(self, kInjectTagsSignature, args, nargs, kwnames);
}

// --- streams -----------------------------------------------------------------------------------

namespace streams = mesh::node::streams;

// The stream handle is a plain value of ids and holds no reference to the node. A VyxStream can
// outlive its stream or the mesh handle; it then fails when it is used.
struct StreamData {
  streams::Stream stream;
};
// A copy of the counters at the moment of the call. Reading the attributes later does not consult
// the node, so fresh numbers need a new stream_stats call.
struct StreamStatsData {
  streams::StreamStats stats;
};

PyGetSetDef g_stream_getset[] = {
    {"peer_node_id", [](PyObject* self, void*) { return new_u64(unbox<StreamData>(self).stream.peer_node_id).release(); },
     nullptr, const_cast<char*>("The peer's node id."), nullptr},
    {"stream_id", [](PyObject* self, void*) { return new_u64(unbox<StreamData>(self).stream.stream_id).release(); },
     nullptr, const_cast<char*>("The stream's id on the peer session."), nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyObject* stream_repr(PyObject* self) {
  const auto& s = unbox<StreamData>(self).stream;
  return new_str(fmt::format("VyxStream(peer_node_id={:#x}, stream_id={:#x})", s.peer_node_id, s.stream_id)).release();
}

PyType_Slot g_stream_slots[] = {
    {Py_tp_doc, const_cast<char*>("A handle to an open stream, opaque to Python callers; made by VyxMesh.open_stream.\n"
                                  "AsyncVyxStream is its asynchronous equivalent.")},
    {Py_tp_getset, g_stream_getset},
    {Py_tp_repr, reinterpret_cast<void*>(stream_repr)},
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc_boxed<StreamData>)},
    {0, nullptr},
};
// Instantiation from Python is disallowed, as an object made there would hold a StreamData that
// was never constructed. box() is the way in.
PyType_Spec g_stream_spec = {"_vyx.VyxStream", sizeof(Boxed<StreamData>), 0,
                             Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION, g_stream_slots};
PyTypeObject* g_stream_type = nullptr;

// `name` serves twice: as the text of the Python attribute and as the field of StreamStats, so the
// two cannot drift apart. It fits the integer counters; `active` is a bool and has an entry
// written out.
#define VYX_STAT(name, doc)                                                                                    \
  {#name, [](PyObject* self, void*) { return new_u64(unbox<StreamStatsData>(self).stats.name).release(); }, \
   nullptr, const_cast<char*>(doc), nullptr}
PyGetSetDef g_stats_getset[] = {
    VYX_STAT(tx_seq, "Sequence number of the next packet sent."),
    VYX_STAT(rx_seq, "Highest sequence number received."),
    VYX_STAT(inbound_pending, "Received packets not yet consumed."),
    VYX_STAT(last_activity_ns, "Time of the last activity, in nanoseconds."),
    {"active", [](PyObject* self, void*) { return PyBool_FromLong(unbox<StreamStatsData>(self).stats.active); },
     nullptr, const_cast<char*>("Whether the stream is active."), nullptr},
    VYX_STAT(backpressure_events, "Sends refused for lack of credit."),
    VYX_STAT(tx_credit_remaining, "Transmit credit left, in bytes."),
    VYX_STAT(tx_window, "The stream's transmit window, in bytes (0: no credit accounting)."),
    VYX_STAT(credit_grants_received, "Credit grants received from the peer."),
    VYX_STAT(credit_grants_sent, "Credit grants sent to the peer."),
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};
#undef VYX_STAT

PyType_Slot g_stats_slots[] = {
    {Py_tp_doc, const_cast<char*>("A snapshot of one stream's counters, returned by VyxMesh.stream_stats.")},
    {Py_tp_getset, g_stats_getset},
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc_boxed<StreamStatsData>)},
    {0, nullptr},
};
PyType_Spec g_stats_spec = {"_vyx.VyxStreamStats", sizeof(Boxed<StreamStatsData>), 0,
                            Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION, g_stats_slots};
PyTypeObject* g_stats_type = nullptr;

// The type is made on first use and kept in g_stream_type, so every VyxStream shares one type
// object and the type check in send() works.
PyTypeObject* stream_type() { return cached_type(g_stream_type, g_stream_spec); }
PyTypeObject* stream_stats_type() { return cached_type(g_stats_type, g_stats_spec); }

struct OpenArgs {
  std::optional<std::uint64_t> peer_node_id, stream_id;
  std::optional<std::string_view> reliability;
  std::optional<std::uint32_t> window_bytes;
  std::optional<std::uint8_t> fairness_weight;
};
std::optional<ConversionError> convert_window(PyObject* arg, OpenArgs& out) {
  auto v = to_int<std::uint32_t>(arg);  // None is refused: only leaving it out gives the default
  if (!v) return std::move(v.error());
  out.window_bytes = *v;
  return std::nullopt;
}
constexpr Param<OpenArgs> kOpenParams[] = {
    required_param<&OpenArgs::peer_node_id>("peer_node_id", "The connected peer's node id."),
    required_param<&OpenArgs::stream_id>("stream_id", "The stream's id, chosen by the caller."),
    param<&OpenArgs::reliability>("reliability", "'fire_and_forget' (default) or 'reliable'."),
    {"window_bytes", mesh_ops::kWindowDoc, &convert_window},
    param<&OpenArgs::fairness_weight>("fairness_weight", "Scheduling weight 0..255 (default 1; 0 counts as 1)."),
};
constexpr auto kOpenNames = param_names(kOpenParams);
constexpr Signature kOpenSignature{"VyxMesh.open_stream", kOpenNames, 2};

PyObject* mesh_open_stream(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* a[std::size(kOpenParams)];
  if (!bind_arguments(kOpenSignature, args, nargs, kwnames, a)) return nullptr;
  // window_bytes and fairness_weight given as None are converted (and refused) rather than
  // skipped: only leaving them out gives their defaults.
  OpenArgs o;
  for (std::size_t i = 0; i < std::size(kOpenParams); ++i) {
    // Index 3 is window_bytes, the first of the two parameters for which None is refused.
    // reliability=None at index 2 is skipped and takes its default, window_bytes=None is converted
    // and raises, and an omitted one is nullptr and skipped. A parameter added further up needs
    // this number moved.
    const bool convert = i >= 3 ? a[i] != nullptr : (kOpenParams[i].required ? true : given(a[i]));
    if (!convert) continue;
    if (auto failed = kOpenParams[i].convert(a[i], o)) {
      raise_named(*failed, kOpenParams[i].name);
      return nullptr;
    }
  }
  auto h = hold(data(self));
  if (h.node == nullptr) return nullptr;
  // The options are passed on as optionals, so the defaults are chosen in one place in mesh_ops
  // and not here.
  auto config = mesh_ops::stream_config(o.reliability, o.window_bytes, o.fairness_weight);
  if (!succeeded(config)) return nullptr;
  auto opened = mesh_ops::open_stream(*h.node, *o.peer_node_id, *o.stream_id, *config);
  if (!succeeded(opened)) return nullptr;
  // The stream is copied into the new object. When boxing fails the error is raised, but the
  // stream stays open in the node.
  return box(stream_type(), StreamData{*opened}).release();
}

using mesh_ops::kStreamIdsParams;

constexpr Signature kCloseSignature{"VyxMesh.close_stream", kStreamIdsParams, 2};
PyObject* mesh_close_stream(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  std::uint64_t peer = 0, stream = 0;
  if (!mesh_ops::read_stream_ids(kCloseSignature, args, nargs, kwnames, peer, stream)) return nullptr;
  auto h = hold(data(self));
  if (h.node == nullptr) return nullptr;
  (void)h.node->close_stream(peer, stream);
  Py_RETURN_NONE;
}

constexpr Signature kStatsSignature{"VyxMesh.stream_stats", kStreamIdsParams, 2};
PyObject* mesh_stream_stats(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  std::uint64_t peer = 0, stream = 0;
  if (!mesh_ops::read_stream_ids(kStatsSignature, args, nargs, kwnames, peer, stream)) return nullptr;
  auto h = hold(data(self));
  if (h.node == nullptr) return nullptr;
  auto stats = h.node->stream_stats(peer, stream);
  // A stream that is not open is an ordinary answer, None, and not an error.
  if (!stats) Py_RETURN_NONE;
  return box(stream_stats_type(), StreamStatsData{*stats}).release();
}

// A send: stream, events and (for the retrying sends) max_retries, then the blocking run.
PyObject* send(PyObject* self, const Signature& sig, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
               std::optional<std::uint64_t> fixed_retries) {
  PyObject* a[3] = {nullptr, nullptr, nullptr};
  if (!bind_arguments(sig, args, nargs, kwnames, a)) return nullptr;
  // Checked by hand because the stream is read straight out of the object's memory in the next
  // step; with another type that would read foreign bytes.
  if (!PyObject_TypeCheck(a[0], stream_type())) {
    raise_named(type_error(a[0], "VyxStream"), "stream");
    return nullptr;
  }
  // Copied, so the send does not depend on the VyxStream object while the interpreter lock is
  // released.
  const streams::Stream stream = unbox<StreamData>(a[0]).stream;
  auto events = mesh_ops::to_event_buffers(a[1]);
  if (!events) {
    raise_named(events.error(), "events");
    return nullptr;
  }
  // Three cases share this variable: empty for send_on_stream (one attempt), 8 or the caller's
  // number for send_with_retry, and 4096 for send_blocking.
  std::optional<std::uint64_t> retries = fixed_retries;
  if (sig.params.size() == 3) {
    retries = 8;
    // nullptr means left out and keeps the 8. An explicit None is not nullptr, so it goes into the
    // conversion and is refused.
    if (a[2] != nullptr) {
      auto r = to_int<std::uint32_t>(a[2]);
      if (!r) {
        raise_named(r.error(), "max_retries");
        return nullptr;
      }
      retries = *r;
    }
  }
  auto& d = data(self);
  auto h = hold(d);
  if (h.node == nullptr) return nullptr;
  // Looks at all events before the first is sent, so one that is too long cannot leave a partly
  // sent list. The limit depends on the peer, which is why the node and the peer's id are passed.
  if (auto big = mesh_ops::oversized_event(sig.display, *events, *h.node, stream.peer_node_id)) {
    mesh_ops::raise_refusal(*big);
    return nullptr;
  }
  // Tests whether a count is present, not its value: max_retries=0 is a count and takes the
  // retrying path below with no retries.
  if (!retries) {
    // Sealed and sent on this thread while the credit lasts; only a wait for more goes through
    // the runtime, as every other wait of a method (Ctrl-C ends it on the main thread).
    using mesh::node::streams::StreamResult;
    // Empty until the start has returned, so that an exception during it can be told from both of
    // its regular results: a finished send, or an awaitable for the part still waiting.
    std::optional<std::variant<StreamResult, rt::awaitable<StreamResult>>> started;
    std::string failure;
    without_gil([&] {
      // This start does not go through wait_on, which would turn exceptions into RuntimeError.
      // They are caught inside, where the interpreter lock is not held, and raised from the saved
      // text once it is back.
      try {
        started.emplace(mesh::node::start_send_on_stream(*h.node, stream, std::move(*events)));
      } catch (const std::exception& e) {
        failure = e.what();
      } catch (...) {
        failure = "mesh operation failed";
      }
    });
    if (!started) {
      raise(PyExc_RuntimeError, failure);
      return nullptr;
    }
    std::optional<mesh_ops::Checked<void>> sent;
    // A send that finished in the start is settled here and never reaches the runtime. Its failure
    // goes through the same stream_failure as in the waiting branch, so both raise alike.
    if (auto* done = std::get_if<StreamResult>(&*started)) {
      sent.emplace(*done ? mesh_ops::Checked<void>{} : std::unexpected(mesh_ops::stream_failure(done->error())));
    } else {
      // Adapts the remaining send to the checked type of the other branch. The awaitable is a
      // parameter and not a capture, so it lives in the coroutine's frame and does not depend on
      // the closure.
      auto rest = [](rt::awaitable<StreamResult> rest) -> rt::awaitable<mesh_ops::Checked<void>> {
        auto r = co_await std::move(rest);
        if (!r) co_return std::unexpected(mesh_ops::stream_failure(r.error()));
        co_return mesh_ops::Checked<void>{};
      };
      // Under wait_call, so closing the handle ends a send stalled on credit; the direct start
      // above has no such wait. The awaitable is moved out of the variant, which must not be read
      // afterwards.
      sent = wait_call(d, rest(std::get<rt::awaitable<StreamResult>>(std::move(*started))), true);
    }
    if (!succeeded(sent)) return nullptr;
    Py_RETURN_NONE;
  }
  // Driven by this thread too: the packets are sealed and sent here, and the grant that ends a
  // wait for credit resumes the send here.
  auto sent = wait_call(d, mesh_ops::send_on_stream(shared(h.node), stream, std::move(*events), retries), true);
  if (!succeeded(sent)) return nullptr;
  Py_RETURN_NONE;
}

constexpr const char* kSendParams[] = {"stream", "events"};
constexpr const char* kRetryParams[] = {"stream", "events", "max_retries"};
constexpr Signature kSendSignature{"VyxMesh.send_on_stream", kSendParams, 2};
constexpr Signature kRetrySignature{"VyxMesh.send_with_retry", kRetryParams, 2};
constexpr Signature kBlockingSignature{"VyxMesh.send_blocking", kSendParams, 2};
// A bound, though a high one: send_blocking is send_with_retry with this count in place of the
// caller's, so it too can end with a back-pressure error.
constexpr std::uint64_t kBlockingRetries = 4096;

PyObject* mesh_send_on_stream(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  // No fixed count and a two-parameter signature: together they leave `retries` empty in send(),
  // which selects the single attempt.
  return send(self, kSendSignature, args, nargs, kwnames, std::nullopt);
}
PyObject* mesh_send_with_retry(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return send(self, kRetrySignature, args, nargs, kwnames, std::nullopt);
}
PyObject* mesh_send_blocking(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  // Shares the two-parameter signature shape with send_on_stream, so the fixed count is what makes
  // it retry. Callers cannot change it.
  return send(self, kBlockingSignature, args, nargs, kwnames, kBlockingRetries);
}

constexpr const char* kShardForParams[] = {"stream_id"};
constexpr Signature kShardForSignature{"VyxMesh.shard_for_stream", kShardForParams, 1};
PyObject* mesh_shard_for_stream(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* a[1];
  if (!bind_arguments(kShardForSignature, args, nargs, kwnames, a)) return nullptr;
  auto id = to_int<std::uint64_t>(a[0]);
  if (!id) {
    raise_named(id.error(), "stream_id");
    return nullptr;
  }
  auto h = hold(data(self));
  if (h.node == nullptr) return nullptr;
  const std::uint16_t n = h.node->config().num_shards;
  // With 4 shards stream 10 lands on shard 2. A count of 0 gives shard 0 and avoids dividing by
  // zero. The count is this node's own, read from its configuration.
  return new_u64(n == 0 ? 0 : *id % n).release();
}

template <class F>
PyCFunction fastcall(F f) {
  // The table holds every function as a PyCFunction, whatever its real signature. The step through
  // void (*)() is the customary way to cast between unrelated function types. The interpreter
  // calls it by the entry's flags, so each use has to be paired with METH_FASTCALL |
  // METH_KEYWORDS.
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(f));
}

// Not const, because vyx_mesh_type fills in the three texts left as nullptr (register_channel,
// publish and open_stream) before the type is made. The first lines up to '--' are the text
// signature that Python's inspect reads, so they have to agree with the method's Signature. The
// empty last entry ends the table.
PyMethodDef g_methods[] = {
    {"start", mesh_start, METH_NOARGS,
     "start($self)\n--\n\n"
     "Start the receive loop and heartbeats.\n"
     "\n"
     "Goes through start_arc (as the C interface and the SDK do) so that the loops\n"
     "needing a shared reference to the node also run: the periodic capability\n"
     "re-announce (with the re-classify trigger on a changed reflexive address) and,\n"
     "when auto_direct_upgrade is set, the background direct-path upgrade. A second call\n"
     "changes nothing. RuntimeError while an accept of another thread still waits for its\n"
     "handshake: nothing is started then; start once every accept has returned."},
    {"shutdown", mesh_shutdown, METH_NOARGS,
     "shutdown($self)\n--\n\n"
     "Shutdown the mesh node. Idempotent \xe2\x80\x94 a second call is a no-op.\n"
     "\n"
     "The interpreter lock is released while it waits for the node's loops to end.\n"
     "Calls of other threads that wait on this handle end at once and raise\n"
     "RuntimeError('MeshNode has been shut down'); shutdown waits up to 2 s for them to\n"
     "leave, then shuts the node down. Raises RuntimeError('Already borrowed') when\n"
     "called from inside a method of this handle (Python code run by the method)."},
    {"__enter__", mesh_enter, METH_NOARGS, "__enter__($self)\n--\n\n"},
    {"__exit__", fastcall(mesh_exit), METH_FASTCALL | METH_KEYWORDS,
     "__exit__($self, _exc_type, _exc_val, _exc_tb)\n--\n\n"},
    {"num_shards", mesh_num_shards, METH_NOARGS,
     "num_shards($self)\n--\n\n"
     "The number of shards inbound stream traffic is spread across.\n"
     "\n"
     "Inbound events land on the shard stream_id % num_shards, which makes a targeted\n"
     "poll_shard possible."},
    {"accept", fastcall(mesh_accept), METH_FASTCALL | METH_KEYWORDS,
     "accept($self, peer_node_id)\n--\n\n"
     "Accept an incoming connection (responder side).\n"
     "\n"
     "Waits for the peer's handshake, up to three handshake deadlines of 5 s (about 15 s\n"
     "in all), and returns the address it came from. Call it for every expected peer before\n"
     "start() (a start while it waits is refused), from\n"
     "another thread than the peer's connect when both live in one process: the\n"
     "interpreter lock is released while it waits."},
    {"connect", fastcall(mesh_connect), METH_FASTCALL | METH_KEYWORDS,
     "connect($self, peer_addr, peer_public_key, peer_node_id)\n--\n\n"
     "Connect to a peer (initiator side).\n"
     "\n"
     "peer_addr is the peer's local_addr, peer_public_key its public_key (64 hex\n"
     "digits) and peer_node_id its node_id. The interpreter lock is released while it\n"
     "waits for the handshake. A peer that has started already answers only a started\n"
     "node's connect, after its direct handshakes (about 15 s) went unanswered."},
    {"connect_direct", fastcall(mesh_connect_direct), METH_FASTCALL | METH_KEYWORDS,
     "connect_direct($self, peer_node_id, peer_public_key, coordinator)\n--\n\n"
     "Establish a session to peer_node_id by the rendezvous path, coordinator being the\n"
     "node id of the rendezvous coordinator.\n"
     "\n"
     "The pair of both NAT classes chooses between a direct handshake and a punch the\n"
     "coordinator mediates; either way the session is as good as one made by connect.\n"
     "This is an optimisation, not a matter of correctness: when the punch fails the\n"
     "call still resolves through the routed handshake, and traversal_stats() tells a\n"
     "punch from a relay fallback afterwards. Raises RuntimeError\n"
     "'traversal: peer-not-reachable' when no reflexive address of the peer is known,\n"
     "or 'traversal: transport: ...' on a socket-level handshake error. The interpreter\n"
     "lock is released while it waits."},
    {"connect_direct_auto", fastcall(mesh_connect_direct_auto), METH_FASTCALL | METH_KEYWORDS,
     "connect_direct_auto($self, peer_node_id, peer_public_key)\n--\n\n"
     "As connect_direct, with the coordinator chosen: the relay now forwarding to the\n"
     "peer, else a mutual peer advertising relay-capable, else any mutual peer.\n"
     "\n"
     "A pair that needs a punch but has no coordinator raises RuntimeError\n"
     "'traversal: rendezvous-no-relay'; the routed path stays available."},
    {"probe_reflex", fastcall(mesh_probe_reflex), METH_FASTCALL | METH_KEYWORDS,
     "probe_reflex($self, peer_node_id)\n--\n\n"
     "Send one reflex probe to peer_node_id and return the public 'ip:port' the peer saw\n"
     "on the probe's UDP envelope. For tests and for diagnosing misclassification.\n"
     "\n"
     "Raises RuntimeError 'traversal: <kind>[: <detail>]' with the kinds reflex-timeout,\n"
     "peer-not-reachable and transport."},
    {"reclassify_nat", mesh_reclassify_nat, METH_NOARGS,
     "reclassify_nat($self)\n--\n\n"
     "Run the NAT classification sweep now instead of waiting for the background loop,\n"
     "after a suspected NAT rebind (gateway reboot, address change). Does nothing with\n"
     "fewer than two connected peers or while an override is active; never raises."},
    {"nat_type", mesh_nat_type, METH_NOARGS,
     "nat_type($self)\n--\n\n"
     "This mesh's NAT classification: 'open', 'cone', 'symmetric' or 'unknown'.\n"
     "\n"
     "'unknown' is the state before classification, which runs in the background after\n"
     "start() once at least two peers are connected."},
    {"peer_nat_type", fastcall(mesh_peer_nat_type), METH_FASTCALL | METH_KEYWORDS,
     "peer_nat_type($self, peer_node_id)\n--\n\n"
     "The classification peer_node_id last advertised in its capability announcement;\n"
     "'unknown' when it has not announced one. Unknown is a reason to attempt a direct\n"
     "connection and fall back on failure, never a reason not to attempt one."},
    {"reflex_addr", mesh_reflex_addr, METH_NOARGS,
     "reflex_addr($self)\n--\n\n"
     "This mesh's public 'ip:port' as a remote peer observed it, or None before\n"
     "classification has produced an observation. It travels in outgoing capability\n"
     "announcements, so peers can attempt direct connections without another exchange."},
    {"set_reflex_override", fastcall(mesh_set_reflex_override), METH_FASTCALL | METH_KEYWORDS,
     "set_reflex_override($self, external)\n--\n\n"
     "Install a reflex override: nat_type() becomes 'open' and reflex_addr() becomes\n"
     "`external` at once, and classification sweeps are skipped.\n"
     "\n"
     "The run-time counterpart of the reflex_override option, for a port forward that\n"
     "goes live during a session. `external` is an 'ip:port' text; one that does not\n"
     "parse raises ValueError. The next announcement goes out without pacing delay."},
    {"clear_reflex_override", mesh_clear_reflex_override, METH_NOARGS,
     "clear_reflex_override($self)\n--\n\n"
     "Drop an installed override: reflex_addr() reads None and nat_type() 'unknown' at\n"
     "once, and the classifier resumes. Does nothing without an override, so it is safe\n"
     "on every shutdown or revocation path."},
    {"rendezvous_string", mesh_rendezvous_string, METH_NOARGS,
     "rendezvous_string($self)\n--\n\n"
     "The invite rendezvous locator of this node, 'addr|public_key|node_id': the local\n"
     "address, the 64 lower-case hex digits of the Noise static key and the decimal node\n"
     "id. Passed to OperatorEnrollment.invite; devices dial it through join."},
    {"traversal_stats", mesh_traversal_stats, METH_NOARGS,
     "traversal_stats($self)\n--\n\n"
     "The cumulative NAT traversal counters as a dict: punches_attempted,\n"
     "punches_succeeded, punches_failed, relay_fallbacks, punch_timeouts,\n"
     "punch_rejections, rendezvous_no_relay, upgrades_attempted, upgrades_succeeded,\n"
     "upgrades_deferred_busy, port_mapping_active, port_mapping_external,\n"
     "port_mapping_renewals.\n"
     "\n"
     "The base counters only grow; punches_failed is derived (attempted minus succeeded)\n"
     "and can fall while a punch is in flight; port_mapping_renewals restarts with each\n"
     "mapping. Compute rates from the base counters only."},
    {"add_route", fastcall(mesh_add_route), METH_FASTCALL | METH_KEYWORDS,
     "add_route($self, dest_node_id, next_hop_addr)\n--\n\n"
     "Add a route.\n"
     "\n"
     "Packets for dest_node_id go through next_hop_addr ('ip:port'); an existing route to\n"
     "the destination gets the new next hop."},
    {"register_channel", fastcall(mesh_register_channel), METH_FASTCALL | METH_KEYWORDS, nullptr},  // from the table
    {"subscribe_channel", fastcall(mesh_subscribe_channel), METH_FASTCALL | METH_KEYWORDS,
     "subscribe_channel($self, publisher_node_id, channel, token=None)\n--\n\n"
     "Ask publisher_node_id to add this node to the channel's subscriber set.\n"
     "\n"
     "Blocks until the publisher's acknowledgement arrives or the membership-ack\n"
     "time-out (5 s) passes, with the interpreter lock released. `token` is the\n"
     "serialised 169-byte PermissionToken, to attach when the publisher requires a token\n"
     "on the channel or when this node's capabilities do not pass the channel's\n"
     "subscribe filter on their own.\n"
     "\n"
     "Raises ChannelAuthError when the publisher refuses this node as unauthorised,\n"
     "ChannelError for any other refusal or a transport failure, and TokenError for a\n"
     "malformed token."},
    {"unsubscribe_channel", fastcall(mesh_unsubscribe_channel), METH_FASTCALL | METH_KEYWORDS,
     "unsubscribe_channel($self, publisher_node_id, channel)\n--\n\n"
     "The mirror of subscribe_channel: leave the channel at publisher_node_id.\n"
     "Idempotent on the publisher side: unsubscribing a non-member returns None."},
    {"publish", fastcall(mesh_publish), METH_FASTCALL | METH_KEYWORDS, nullptr},  // from the table
    {"push_to", fastcall(mesh_push_to), METH_FASTCALL | METH_KEYWORDS,
     "push_to($self, peer_addr, json)\n--\n\n"
     "Send raw JSON to a direct peer.\n"
     "\n"
     "peer_addr is the peer's 'ip:port'; the text is sent unparsed as one event on stream\n"
     "0: at most 8104 bytes of UTF-8, or 8 MiB (in pieces) to a peer that takes pieces;\n"
     "a longer one raises ValueError. Returns True; raises RuntimeError\n"
     "'send: ...' when the send fails, and BackpressureError when stream 0 is reliable and\n"
     "its window is full (try again once the peer acknowledges). The interpreter lock is\n"
     "released while it waits."},
    {"announce_capabilities", fastcall(mesh_announce_capabilities), METH_FASTCALL | METH_KEYWORDS,
     "announce_capabilities($self, caps)\n--\n\n"
     "Announce what this node offers: `caps` is a capability dict with the keys hardware,\n"
     "software, models, tools, tags and limits. The set replaces the one this node's host\n"
     "announced before (tools published with publish_tools stay announced beside it), is\n"
     "signed, applied to its own capability index (so find_nodes here matches it at once)\n"
     "and sent to every connected peer. The interpreter lock is released while it waits;\n"
     "a node failure raises RuntimeError('capability: ...')."},
    {"find_nodes", fastcall(mesh_find_nodes), METH_FASTCALL | METH_KEYWORDS,
     "find_nodes($self, filter)\n--\n\n"
     "The ids of the nodes whose announced capabilities pass `filter` (a capability\n"
     "filter dict: require_tags, require_models, require_tools, min_memory_gb,\n"
     "require_gpu, gpu_vendor, min_vram_gb, min_context_length, require_modalities),\n"
     "ascending, this node included. Reads the local capability index only; {} matches\n"
     "every indexed node."},
    {"find_nodes_scoped", fastcall(mesh_find_nodes_scoped), METH_FASTCALL | METH_KEYWORDS,
     "find_nodes_scoped($self, filter, scope)\n--\n\n"
     "As find_nodes, keeping only the nodes inside `scope`: {'kind': 'any' |\n"
     "'global_only' | 'same_subnet' | 'tenant' | 'tenants' | 'region' | 'regions'} with\n"
     "the key of the kind ('tenant': str, 'tenants': [str], ...). A scope that cannot be\n"
     "honoured raises ValueError rather than widening the query."},
    {"find_best_node", fastcall(mesh_find_best_node), METH_FASTCALL | METH_KEYWORDS,
     "find_best_node($self, requirement)\n--\n\n"
     "The highest-scoring node for a placement requirement ({'filter': {...},\n"
     "'prefer_more_memory': w, 'prefer_more_vram': w, 'prefer_faster_inference': w,\n"
     "'prefer_loaded_models': w}, weights in [0, 1]), or None when nothing matches.\n"
     "Equal scores go to the lowest node id."},
    {"find_best_node_scoped", fastcall(mesh_find_best_node_scoped), METH_FASTCALL | METH_KEYWORDS,
     "find_best_node_scoped($self, requirement, scope)\n--\n\n"
     "As find_best_node; the scope narrows the candidates before scoring."},
    {"capability_aggregate", fastcall(placement::aggregate), METH_FASTCALL | METH_KEYWORDS,
     placement::kAggregateDoc},
    {"publish_island_topology", fastcall(islands::publish_topology), METH_FASTCALL | METH_KEYWORDS,
     islands::kPublishDoc},
    {"match_islands", fastcall(islands::match), METH_FASTCALL | METH_KEYWORDS, islands::kMatchDoc},
    {"reserve_island", fastcall(islands::reserve), METH_FASTCALL | METH_KEYWORDS, islands::kReserveDoc},
    {"release_island", fastcall(islands::release), METH_FASTCALL | METH_KEYWORDS, islands::kReleaseDoc},
    {"claim_island", fastcall(islands::claim), METH_FASTCALL | METH_KEYWORDS, islands::kClaimDoc},
    {"capability_capacity_ranking", fastcall(placement::capacity_ranking), METH_FASTCALL | METH_KEYWORDS,
     placement::kCapacityRankingDoc},
    {"register_placement_filter", fastcall(placement::register_filter), METH_FASTCALL | METH_KEYWORDS,
     placement::kRegisterDoc},
    {"unregister_placement_filter", fastcall(placement::unregister_filter), METH_FASTCALL | METH_KEYWORDS,
     placement::kUnregisterDoc},
    {"has_placement_filter", fastcall(placement::has_filter), METH_FASTCALL | METH_KEYWORDS, placement::kHasDoc},
    {"publish_tools", fastcall(mcp_py::publish_tools), METH_FASTCALL | METH_KEYWORDS, mcp_py::kPublishToolsDoc},
    {"serve_a2a", fastcall(a2a::serve_a2a), METH_FASTCALL | METH_KEYWORDS, a2a::kServeDoc},
    {"submit_task", fastcall(a2a::submit_task), METH_FASTCALL | METH_KEYWORDS, a2a::kSubmitDoc},
    {"task_status", fastcall(a2a::task_status), METH_FASTCALL | METH_KEYWORDS, a2a::kStatusDoc},
    {"cancel_task", fastcall(a2a::cancel_task), METH_FASTCALL | METH_KEYWORDS, a2a::kCancelDoc},
    {"join", fastcall(enrollment_py::join), METH_FASTCALL | METH_KEYWORDS, enrollment_py::kJoinDoc},
    {"renew", fastcall(enrollment_py::renew), METH_FASTCALL | METH_KEYWORDS, enrollment_py::kRenewDoc},
    {"serve_enrollment_auto", fastcall(enrollment_py::serve_enrollment_auto), METH_FASTCALL | METH_KEYWORDS,
     enrollment_py::kServeDoc},
    {"discovered_nodes", mesh_discovered_nodes, METH_NOARGS,
     "discovered_nodes($self)\n--\n\n"
     "How many distinct nodes the proximity graph has admitted from pingwaves since the\n"
     "node was built."},
    {"list_tools", mesh_list_tools, METH_NOARGS,
     "list_tools($self)\n--\n\n"
     "The tools the nodes of the mesh announce, as this node's capability fold holds\n"
     "them: JSON text of an array with one object per (tool_id, version) holding tool_id,\n"
     "name, version, description, input_schema, output_schema (JSON texts or null),\n"
     "requires, estimated_time_ms, stateless, streaming, tags, pricing_terms (when\n"
     "present) and node_count. '[]' when none.\n"
     "\n"
     "Tools published with publish_tools (or by the MCP tool adapter) are listed from what\n"
     "the publication announces: the tool id (also the name), the description and the\n"
     "pricing terms; their version is '' and their schemas are null (the publisher's\n"
     "'mcp.bridge.describe' service has them). They show on the publishing node at once."},
    {"watch_tools", fastcall(mesh_watch_tools), METH_FASTCALL | METH_KEYWORDS,
     "watch_tools($self, interval_ms=None)\n--\n\n"
     "Follow the mesh's tools as this node's capability fold sees them: an\n"
     "AsyncToolWatchIter whose every yield is the JSON text of one change ('added',\n"
     "'removed', 'node_count_changed'), reported the moment the fold changes. Tools\n"
     "present now are not reported; call list_tools first for the full picture.\n"
     "\n"
     "interval_ms is a ceiling on the time between re-comparisons, not a polling period:\n"
     "None or 0 is purely event-driven (an idle fold costs nothing), a positive value adds\n"
     "a re-comparison at least that often as a safeguard. Returns at once."},
    {"_test_inject_synthetic_peer", fastcall(mesh_inject_synthetic_peer), METH_FASTCALL | METH_KEYWORDS,
     "_test_inject_synthetic_peer($self, node_id)\n--\n\n"
     "Test hook: fold an unsigned announcement of an invented peer into this node's\n"
     "capability index, without a session; it is never forwarded."},
    {"_test_inject_synthetic_peer_with_tags", fastcall(mesh_inject_synthetic_peer_with_tags),
     METH_FASTCALL | METH_KEYWORDS,
     "_test_inject_synthetic_peer_with_tags($self, node_id, tags)\n--\n\n"
     "As _test_inject_synthetic_peer, the peer announcing `tags` (canonical tag texts;\n"
     "one that does not parse is skipped)."},
    {"open_stream", fastcall(mesh_open_stream), METH_FASTCALL | METH_KEYWORDS, nullptr},  // set from the table
    {"close_stream", fastcall(mesh_close_stream), METH_FASTCALL | METH_KEYWORDS,
     "close_stream($self, peer_node_id, stream_id)\n--\n\n"
     "Close a stream. Idempotent; a peer without a session is no error. Existing\n"
     "VyxStream handles of it raise NotConnectedError from then on."},
    {"stream_stats", fastcall(mesh_stream_stats), METH_FASTCALL | METH_KEYWORDS,
     "stream_stats($self, peer_node_id, stream_id)\n--\n\n"
     "A VyxStreamStats snapshot of the stream, or None when it is not open."},
    {"send_on_stream", fastcall(mesh_send_on_stream), METH_FASTCALL | METH_KEYWORDS,
     "send_on_stream($self, stream, events)\n--\n\n"
     "Send a list of bytes events on a stream, packed into as few packets as fit.\n"
     "\n"
     "Raises BackpressureError when the stream's window is full (nothing was sent),\n"
     "NotConnectedError when the session is gone, RuntimeError on a transport error, and\n"
     "RuntimeError('... no packet from peer 0x.. for N s: it may be stopped or unreachable')\n"
     "in place of back-pressure or a credit stall once the peer is unheard for two heartbeats.\n"
     "An event past one packet goes in pieces to a peer that takes pieces; one over 8 MiB\n"
     "(over 8104 bytes to a peer that takes none) raises ValueError before anything is\n"
     "sent. The interpreter lock is released while it waits."},
    {"send_with_retry", fastcall(mesh_send_with_retry), METH_FASTCALL | METH_KEYWORDS,
     "send_with_retry($self, stream, events, max_retries=8)\n--\n\n"
     "As send_on_stream, retrying a refusal for back-pressure up to max_retries times\n"
     "with a back-off of 5 ms doubling to 200 ms."},
    {"send_blocking", fastcall(mesh_send_blocking), METH_FASTCALL | METH_KEYWORDS,
     "send_blocking($self, stream, events)\n--\n\n"
     "As send_with_retry with 4096 retries: waits for credit rather than failing, until the\n"
     "receiver is unheard for two heartbeats (RuntimeError: it may be stopped or unreachable)\n"
     "or declared failed (NotConnectedError)."},
    {"shard_for_stream", fastcall(mesh_shard_for_stream), METH_FASTCALL | METH_KEYWORDS,
     "shard_for_stream($self, stream_id)\n--\n\n"
     "The inbound shard a stream's events land on at the receiver: stream_id % num_shards."},
    {"peer_count", mesh_peer_count, METH_NOARGS, "peer_count($self)\n--\n\nNumber of connected peers."},
    {"poll", fastcall(mesh_poll), METH_FASTCALL | METH_KEYWORDS,
     "poll($self, limit)\n--\n\n"
     "Poll for received events across every shard.\n"
     "\n"
     "Inbound traffic is placed on the shard stream_id % num_shards. Each call starts\n"
     "its sweep at the next shard in turn, so no shard can be starved by a busier one;\n"
     "events are therefore not returned in shard order. Returns at most `limit`\n"
     "StoredEvent objects, each removed from its queue. The interpreter lock is\n"
     "released while it waits."},
    {"poll_shard", fastcall(mesh_poll_shard), METH_FASTCALL | METH_KEYWORDS,
     "poll_shard($self, shard_id, limit)\n--\n\n"
     "Poll a specific inbound shard.\n"
     "\n"
     "Pair it with shard_for_stream to read one stream rather than a merge of all of\n"
     "them. A shard the node does not have gives an empty list."},
    {nullptr, nullptr, 0, nullptr},
};

// Every setter is nullptr, which makes the attributes read-only. The getters borrow the node, so
// reading one after shutdown raises RuntimeError, unlike repr().
PyGetSetDef g_getset[] = {
    {"public_key", get_public_key, nullptr, const_cast<char*>("Get this node's Noise public key (hex-encoded)."),
     nullptr},
    {"entity_id", get_entity_id, nullptr,
     const_cast<char*>("This node's 32-byte ed25519 entity id; equals Identity.from_seed(seed).entity_id when the\n"
                       "mesh was constructed with identity_seed=seed."),
     nullptr},
    {"node_id", get_node_id, nullptr, const_cast<char*>("Get this node's ID."), nullptr},
    {"local_addr", get_local_addr, nullptr,
     const_cast<char*>("The node's bound local UDP address (for example '127.0.0.1:40123'). With a bind to port 0\n"
                       "it shows the port the operating system assigned, so a peer can be told where to connect."),
     nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

constexpr std::string_view kClassIntro =
    "A multi-peer mesh node for Python.\n"
    "\n"
    "Manages encrypted connections to multiple peers over a single UDP socket, with\n"
    "automatic failure detection and rerouting.\n"
    "\n"
    "AsyncVyxMesh is the async equivalent: it shares the same MeshNode, with awaitable\n"
    "input and output methods.\n"
    "\n"
    "Example:\n"
    "    node = VyxMesh('127.0.0.1:9000', '42' * 32)\n"
    "    print(node.public_key)\n"
    "    node.connect('127.0.0.1:9001', peer_public_key, peer_node_id)\n"
    "    node.start()\n"
    "    node.push_to('127.0.0.1:9001', '{\"hello\": 1}')\n"
    "    events = node.poll(100)\n"
    "    node.shutdown()\n"
    "\n"
    "Every method that waits on the network releases the interpreter lock while it\n"
    "waits. A handle is a context manager: leaving the block shuts the node down.";

// The documentation has to stay the first entry: vyx_mesh_type writes the finished class text into
// g_slots[0] by position.
PyType_Slot g_slots[] = {
    {Py_tp_doc, nullptr},
    {Py_tp_new, reinterpret_cast<void*>(mesh_new)},
    {Py_tp_methods, g_methods},
    {Py_tp_getset, g_getset},
    {Py_tp_repr, reinterpret_cast<void*>(mesh_repr)},
    {Py_tp_dealloc, reinterpret_cast<void*>(mesh_dealloc)},
    {0, nullptr},
};
// The flags leave out Py_TPFLAGS_BASETYPE, so Python code cannot subclass VyxMesh. Unlike the
// stream types it can be instantiated, through mesh_new.
PyType_Spec g_spec = {"_vyx.VyxMesh", sizeof(Boxed<MeshData>), 0, Py_TPFLAGS_DEFAULT, g_slots};
// nullptr until vyx_mesh_type has run for the first time; is_vyx_mesh tests for that.
PyTypeObject* g_type = nullptr;


// Keyword-only parameters: the text signature marks them with "*".
std::string keyword_only_signature(std::string doc, std::string_view first_keyword) {
  // Searches for the parameter as the generated signature prints it, with the separator in front
  // and '=None' behind, so a mere mention of the name in the prose is not taken for it.
  const auto at = doc.find(std::string(", ") + std::string(first_keyword) + "=None");
  // Turns 'name, visibility=None' into 'name, *, visibility=None'. When the pattern is not found
  // the text stays as it was, so renaming the first keyword without the argument here would lose
  // the marker without any error.
  if (at != std::string::npos) doc.insert(at, ", *");
  return doc;
}

std::string register_channel_doc() {
  // `visibility` is the second entry of kChannelParams and so the first that must be named,
  // matching the 1 passed to keyword_only_after in mesh_register_channel.
  return keyword_only_signature(
      table_doc(kChannelSignature.display, kChannelParams,
                "Register (or replace as a whole) the configuration of a channel this node publishes.\n"
                "\n"
                "Subscribers must pass the publisher-side access check built from this configuration\n"
                "before they join the roster. Omitted settings take their defaults again.",
                "Raises _vyx.ChannelError for an invalid name or visibility and for a token root that is\n"
                "not 32 bytes. Works on a shut-down handle too: it writes only the handle's registry."),
      "visibility");
}

std::string publish_doc() {
  // `reliability` has to be the first parameter after the two positional ones, matching the 2
  // passed to keyword_only_after in mesh_publish.
  return keyword_only_signature(
      table_doc(kPublishSignature.display, kPublishParams,
                "Publish one payload to every subscriber of `channel`.\n"
                "\n"
                "Returns {'attempted': int, 'delivered': int, 'errors': [{'node_id': int,\n"
                "'message': str}, ...]}. The interpreter lock is released while it waits; the\n"
                "whole fan-out is given up after 30 s (ChannelError).",
                "Raises _vyx.ChannelError for an invalid name, reliability or on_failure and when the\n"
                "publish fails as a whole, ValueError for a payload over 8 MiB. Past 8104 bytes the\n"
                "payload goes in pieces to subscribers that take pieces; the others are refused it\n"
                "in 'errors'."),
      "reliability");
}

}  // namespace
}  // namespace mesh_local

PyTypeObject* vyx_mesh_type() {
  // The four texts are static because the method table keeps plain pointers into them for as long
  // as the type exists. They are built on the first call, and later calls find them ready.
  static const std::string class_text = table_doc(mesh_local::kNewSignature.display, mesh_local::kParams, mesh_local::kClassIntro);
  static const std::string open_text =
      signature_doc(mesh_ops::kOpenStreamSignature, kOpenParams, "Open (or find) a stream to a connected peer.",
                "Raises ValueError for an unknown reliability name and RuntimeError ('open_stream: ...')\n"
                "when the peer has no session.");
  static const std::string channel_text = register_channel_doc();
  static const std::string publish_text = publish_doc();
  // Must come before cached_type: the type takes its documentation from the slot when it is
  // created, and a text set later would have no effect.
  mesh_local::g_slots[0].pfunc = const_cast<char*>(class_text.c_str());
  // Matches by method name and not by index, so the table can be reordered freely. Repeated calls
  // store the same pointers again, which changes nothing.
  for (auto& m : mesh_local::g_methods) {
    if (m.ml_name == nullptr) continue;
    const std::string_view name(m.ml_name);
    if (name == "open_stream") m.ml_doc = open_text.c_str();
    if (name == "register_channel") m.ml_doc = channel_text.c_str();
    if (name == "publish") m.ml_doc = publish_text.c_str();
  }
  return cached_type(mesh_local::g_type, mesh_local::g_spec);
}

PyObject* new_vyx_mesh_for_tests(PyObject* args, PyObject* kwargs, std::uint64_t inbound_queue_capacity) {
  // Asks for the type first, since the test hook may run before anything else has created it;
  // without the type there is nothing to build an instance of.
  PyTypeObject* type = vyx_mesh_type();
  if (type == nullptr) return nullptr;
  return mesh_local::build_mesh(type, args, kwargs, inbound_queue_capacity);
}

PyTypeObject* vyx_stream_type() { return stream_type(); }
PyTypeObject* vyx_stream_stats_type() { return stream_stats_type(); }

bool is_vyx_mesh(PyObject* o) noexcept {
  // Does not create the type. While g_type is still nullptr no VyxMesh can exist, so false is
  // right, and the function needs no error path. It accepts nullptr and sets no Python error.
  return o != nullptr && mesh_local::g_type != nullptr && PyObject_TypeCheck(o, mesh_local::g_type) != 0;
}

std::shared_ptr<MeshNode> mesh_node_of(PyObject* o) {
  // Tested first, because data() reads the object's memory as a MeshData and is valid for a
  // VyxMesh alone. All failures give nullptr without a Python error, so the caller chooses what to
  // raise.
  if (!is_vyx_mesh(o)) return nullptr;
  MeshData& d = mesh_local::data(o);
  if (!d.slot) return nullptr;
  std::shared_lock lock(d.slot->lock, std::defer_lock);
  // A shutdown holds it exclusively across its wait and then needs the interpreter lock back.
  lock_without_gil(lock);
  // After a shutdown that timed out the slot still holds the node; this test keeps such a node
  // from being handed out.
  if (d.slot->closing.load(std::memory_order_acquire)) return nullptr;
  // The copy is made while the lock is still held and then belongs to the caller, who may keep the
  // node past a later shutdown of the handle. The node is shut down all the same, so its
  // operations can fail from then on.
  return d.slot->node;
}

std::shared_ptr<rt::GuardedRuntime> mesh_runtime_of(PyObject* o) {
  if (!is_vyx_mesh(o)) return nullptr;
  MeshData& d = mesh_local::data(o);
  if (!d.slot) return nullptr;
  std::shared_lock lock(d.slot->lock, std::defer_lock);
  lock_without_gil(lock);
  // Given out only while the handle is open: a missing node or a set `closing` gives nullptr. Both
  // are read under the shared lock, as in mesh_node_of.
  return d.slot->node && !d.slot->closing.load(std::memory_order_acquire) ? d.runtime : nullptr;
}

std::shared_ptr<rt::GuardedRuntime> mesh_own_runtime_of(PyObject* o) {
  if (!is_vyx_mesh(o)) return nullptr;
  // In contrast to mesh_runtime_of it takes no lock and ignores shutdown, so the runtime of a
  // closed handle can still be had. The pointer itself is not changed by shutdown.
  return mesh_local::data(o).runtime;
}

std::shared_ptr<mesh::channel::ChannelConfigRegistry> mesh_channel_registry_of(PyObject* o) {
  if (!is_vyx_mesh(o)) return nullptr;
  // Needs no lock either, since the pointer is set at construction and shutdown leaves it alone.
  // It stays available on a closed handle, in line with register_channel.
  return mesh_local::data(o).channel_registry;
}

// Lets other bindings return the same VyxStreamStats type as the synchronous method. The counters
// are copied, so the caller's value may go afterwards.
Ref mesh_stream_stats(const streams::StreamStats& stats) { return box(stream_stats_type(), StreamStatsData{stats}); }

}  // namespace vyx::python
