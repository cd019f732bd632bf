// The Python mesh class VyxMesh: one MeshNode on a runtime of its own. Construction turns two
// arguments and the keyword options into a node configuration (through the shared options
// record of the front ends) and builds the node; the methods are thin blocking wrappers
// around the node's operations. Every wait on the runtime runs with the interpreter lock
// released, so the program's other threads go on meanwhile; the arguments are C++ values
// before the lock is released and the results become Python objects after it is taken back.
//
// Borrowing: every method that uses the node holds the slot's lock shared for its whole
// duration; shutdown and __exit__ need it exclusively and refuse ("Already borrowed") rather
// than wait while another thread is inside the handle.
#include <fmt/format.h>

#include <atomic>
#include <memory>
#include <optional>
#include <shared_mutex>

#include "core/hex.h"
#include "core/json_text.h"
#include "core/rt/block_on.h"
#include "core/rt/guarded_runtime.h"
#include "frontend/mesh_options.h"
#include "mesh/channel/config_registry.h"
#include "mesh/node/mesh_node.h"
#include "mesh/node/streams/streams.h"
#include "mesh/subnet/gateway.h"
#include "python/areas.h"
#include "python/binding.h"
#include "python/exceptions.h"
#include "python/mesh_handle.h"
#include "python/results.h"

namespace vyx::python {

namespace {

using mesh::node::MeshNode;

constexpr std::string_view kShutDown = "MeshNode has been shut down";
constexpr std::string_view kAlreadyBorrowed = "Already borrowed";

struct alignas(128) NodeSlot {
  std::shared_mutex lock;
  std::shared_ptr<MeshNode> node;
};

struct MeshData {
  // Released in this order: the node (when still there), the runtime, the rest.
  std::shared_ptr<NodeSlot> slot;
  std::shared_ptr<rt::GuardedRuntime> runtime;
  std::shared_ptr<const mesh::subnet::NamedSubnetExports> subnet_exports;
  std::shared_ptr<mesh::channel::ChannelConfigRegistry> channel_registry;
  std::shared_ptr<std::atomic<std::uint16_t>> poll_cursor;
};

MeshData& data(PyObject* self) { return unbox<MeshData>(self); }

// Runs one node operation to completion on the handle's runtime with the interpreter lock
// released; an exception out of the runtime becomes RuntimeError once the lock is back.
template <class T>
std::optional<T> wait_on(rt::GuardedRuntime& runtime, rt::awaitable<T> op) {
  std::optional<T> out;
  std::string failure;
  without_gil([&] {
    try {
      out.emplace(rt::block_on(runtime.handle(), std::move(op)));
    } catch (const std::exception& e) {
      failure = e.what();
    } catch (...) {
      failure = "mesh operation failed";
    }
  });
  if (!out) raise(PyExc_RuntimeError, failure);
  return out;
}

void release(MeshData& d) {
  without_gil([&] {
    d.slot.reset();
    d.runtime.reset();
  });
}

void mesh_dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  release(data(self));
  data(self).~MeshData();
  type->tp_free(self);
  Py_DECREF(type);
}

// --- raising -----------------------------------------------------------------------------------

// A conversion failure inside a dictionary propagates as the interpreter raised it.
void raise_plain(const ConversionError& e) {
  if (e.value) {
    PyErr_SetObject(e.type.get(), e.value.get());
  } else {
    raise(e.type.get(), e.message);
  }
}

// A node failure: the prefix and the error's display text. The text can carry bytes from the
// network that are not UTF-8; they are shown as \x escapes rather than hiding the error
// behind a UnicodeDecodeError.
void raise_node_error(std::string_view prefix, const bus::AdapterError& error) {
  const std::string text = std::string(prefix) + bus::message(error);
  Ref message = Ref::steal(PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "backslashreplace"));
  if (message) PyErr_SetObject(PyExc_RuntimeError, message.get());
}

void raise_identity(std::string_view message) {
  PyObject* type = exception_type(exceptions::IdentityError);
  if (type != nullptr) raise(type, message);
}

// SubnetProvisionError with its `kind` attribute: the word after "subnet:".
void raise_subnet(std::string_view message, std::string_view kind) {
  PyObject* type = exception_type(exceptions::SubnetProvisionError);
  if (type == nullptr) return;
  Ref text = new_str(message);
  if (!text) return;
  Ref exc = Ref::steal(PyObject_CallOneArg(type, text.get()));
  if (!exc) return;
  if (!kind.empty()) {
    Ref k = new_str(kind);
    if (!k || PyObject_SetAttrString(exc.get(), "kind", k.get()) < 0) return;
  }
  PyErr_SetObject(type, exc.get());
}

void raise_options_error(const frontend::MeshOptionsError& e) {
  switch (e.kind) {
    case frontend::MeshOptionsError::Kind::kValue: raise(PyExc_ValueError, e.message); return;
    case frontend::MeshOptionsError::Kind::kIdentity: raise_identity(e.message); return;
    case frontend::MeshOptionsError::Kind::kSubnet:
      raise_subnet(e.message, mesh::subnet::kind_word(e.subnet_kind));
      return;
  }
}

// --- argument conversions ----------------------------------------------------------------------

ConversionError type_error(PyObject* o, std::string_view target) {
  return ConversionError(PyExc_TypeError, fmt::format("'{}' object cannot be converted to '{}'", type_name(o), target));
}

// A sequence of ints (not a str) as unsigned 32-bit values.
Converted<std::vector<std::uint32_t>> to_u32_levels(PyObject* o) {
  if (PyUnicode_Check(o)) return std::unexpected(ConversionError(PyExc_TypeError, "Can't extract `str` to `Vec`"));
  if (!PySequence_Check(o)) return std::unexpected(type_error(o, "Sequence"));
  Ref items = Ref::steal(PySequence_Fast(o, "expected a sequence"));
  if (!items) {
    ConversionError e(PyExc_TypeError, "expected a sequence");
    PyErr_Clear();
    return std::unexpected(std::move(e));
  }
  const Py_ssize_t n = PySequence_Fast_GET_SIZE(items.get());
  PyObject** elems = PySequence_Fast_ITEMS(items.get());
  std::vector<std::uint32_t> out;
  out.reserve(static_cast<std::size_t>(n));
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
  std::optional<std::string_view> bind_addr, psk;
  std::optional<std::uint64_t> heartbeat_interval_ms, session_timeout_ms;
  std::optional<std::uint16_t> num_shards;
  std::optional<std::string_view> identity_seed;
  std::optional<std::uint64_t> capability_gc_interval_ms;
  std::optional<bool> require_signed_capabilities;
  std::optional<std::vector<std::uint32_t>> subnet;
  PyObject* subnet_policy = nullptr;
  std::optional<std::string_view> reflex_override;
  std::optional<bool> try_port_mapping, auto_direct_upgrade, permissive_channels;
  PyObject* subnet_authorities = nullptr;
  std::optional<std::vector<std::uint32_t>> subnet_attachment;
  std::optional<std::string_view> subnet_control_channel;
  PyObject* subnet_exports = nullptr;
  std::optional<std::uint64_t> inbound_queue_capacity;
};

template <std::optional<std::vector<std::uint32_t>> MeshArgs::*M>
std::optional<ConversionError> convert_levels(PyObject* arg, MeshArgs& out) {
  auto v = to_u32_levels(arg);
  if (!v) return std::move(v.error());
  out.*M = std::move(*v);
  return std::nullopt;
}
std::optional<ConversionError> convert_seed(PyObject* arg, MeshArgs& out) {
  if (!PyBytes_Check(arg)) return type_error(arg, "PyBytes");
  out.identity_seed = std::string_view(PyBytes_AS_STRING(arg), static_cast<std::size_t>(PyBytes_GET_SIZE(arg)));
  return std::nullopt;
}
std::optional<ConversionError> convert_policy(PyObject* arg, MeshArgs& out) {
  if (!PyDict_Check(arg)) return type_error(arg, "PyDict");
  out.subnet_policy = arg;
  return std::nullopt;
}
template <PyObject* MeshArgs::*M>
std::optional<ConversionError> convert_list(PyObject* arg, MeshArgs& out) {
  if (!PyList_Check(arg)) return type_error(arg, "PyList");
  out.*M = arg;
  return std::nullopt;
}

constexpr Param<MeshArgs> kParams[] = {
    required_param<&MeshArgs::bind_addr>("bind_addr", "Local UDP address, 'a.b.c.d:port' or '[v6]:port' (port 0: any)."),
    required_param<&MeshArgs::psk>("psk", "Mesh-wide pre-shared key, 64 hexadecimal digits."),
    param<&MeshArgs::heartbeat_interval_ms>("heartbeat_interval_ms", "Heartbeat interval in ms (default: 5000)."),
    param<&MeshArgs::session_timeout_ms>("session_timeout_ms", "Session time-out in ms (default: 30000)."),
    param<&MeshArgs::num_shards>("num_shards", "Inbound shard queues (default: 4)."),
    {"identity_seed", "32-byte seed of the node's ed25519 entity key (default: a fresh identity).", &convert_seed},
    param<&MeshArgs::capability_gc_interval_ms>("capability_gc_interval_ms",
                                                "Capability garbage-collection interval in ms (default: 60000)."),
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
    param<&MeshArgs::inbound_queue_capacity>(
        "inbound_queue_capacity",
        "Events one inbound shard holds until polled (default: 65536); beyond it events are dropped and counted."),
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
  auto v = to_value<T>(o);
  if (!v) {
    raise_plain(v.error());
    return false;
  }
  out = *v;
  return true;
}

bool read_policy(PyObject* dict, std::vector<frontend::SubnetRuleOptions>& rules) {
  bool failed = false;
  PyObject* list = lookup(dict, "rules", failed);
  if (list == nullptr || list == Py_None) return true;
  if (!PyList_Check(list)) {
    raise(PyExc_TypeError, "subnet: 'rules' must be a list");
    return false;
  }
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
    if (values != nullptr && values != Py_None) {
      if (!PyDict_Check(values)) {
        raise(PyExc_TypeError, "subnet: rule 'values' must be a dict");
        return false;
      }
      Py_ssize_t pos = 0;
      PyObject *k = nullptr, *v = nullptr;
      while (PyDict_Next(values, &pos, &k, &v)) {
        std::pair<std::string_view, std::uint32_t> entry;
        if (!read_value(k, entry.first) || !read_value(v, entry.second)) return false;
        rule.values.push_back(entry);
      }
    }
    rules.push_back(std::move(rule));
  }
  return true;
}

// `key` of `dict`, converted; KeyError `missing` when absent.
template <class T>
bool required(PyObject* dict, const char* key, const char* missing, T& out) {
  PyObject* v = PyDict_GetItemString(dict, key);
  if (v == nullptr) {
    raise(PyExc_KeyError, missing);
    return false;
  }
  return read_value(v, out);
}
PyObject* required_dict(PyObject* dict, const char* key, const char* missing) {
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
  if (PyDict_Check(v)) return true;
  raise(PyExc_TypeError, fmt::format("'{}' object cannot be converted to 'PyDict'", type_name(v)));
  return false;
}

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
    auto texts = to_str_sequence(roots);
    if (!texts) {
      raise_plain(texts.error());
      return false;
    }
    std::uint64_t lifetime = 0;
    if (!required(d, "maximum_grant_lifetime_secs", "missing 'maximum_grant_lifetime_secs'", lifetime)) return false;
    mesh::subnet::SubnetAuthorityConfigDto dto;
    dto.authority_hex = std::string(authority);
    for (auto t : texts->texts) dto.root_hexes.emplace_back(t);
    dto.maximum_grant_lifetime_secs = lifetime;
    out.push_back(std::move(dto));
  }
  return true;
}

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
    auto lv = to_u32_levels(levels);
    if (!lv) {
      raise_plain(lv.error());
      return false;
    }
    e.dto.name = std::string(name);
    e.dto.access = std::string(access);
    e.dto.binding.subnet.authority_hex = std::string(authority);
    e.levels = std::move(*lv);
    out.push_back(std::move(e));
  }
  return true;
}

// Gives the node the handle's channel registry and a subnet gateway over it, before the node
// is shared.
void install_channel_configs(MeshNode& node, std::shared_ptr<mesh::channel::ChannelConfigRegistry> registry) {
  auto gateway = std::make_shared<mesh::subnet::SubnetGateway>(registry, node.config().subnet);
  std::unique_lock lock(node.channels().configs_mutex);
  node.channels().configs = {std::move(registry), std::move(gateway)};
}

PyObject* mesh_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  PyObject* a[std::size(kParams)];
  if (!bind_arguments(kNewSignature, args, kwargs, a)) return nullptr;
  MeshArgs m;
  if (!convert_params(kParams, a, m)) return nullptr;

  frontend::MeshOptions o;
  o.bind_addr = *m.bind_addr;
  o.psk = *m.psk;
  o.heartbeat_interval_ms = m.heartbeat_interval_ms;
  o.session_timeout_ms = m.session_timeout_ms;
  o.num_shards = m.num_shards;
  o.identity_seed = m.identity_seed;
  o.capability_gc_interval_ms = m.capability_gc_interval_ms;
  o.require_signed_capabilities = m.require_signed_capabilities;
  o.subnet = m.subnet;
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
  o.inbound_queue_capacity = m.inbound_queue_capacity;

  auto built = frontend::mesh_node_config(o);
  if (!built) {
    raise_options_error(built.error());
    return nullptr;
  }

  auto runtime = rt::GuardedRuntime::create();
  if (!runtime) {
    raise(PyExc_RuntimeError, "runtime: " + std::string(runtime.error().detail));
    return nullptr;
  }
  MeshData d;
  d.runtime = std::move(*runtime);
  struct ReleaseOnFailure {
    MeshData& d;
    bool keep = false;
    ~ReleaseOnFailure() {
      if (!keep) release(d);
    }
  } guard{d};

  auto created = wait_on(*d.runtime, MeshNode::create(std::move(built->identity), std::move(built->config)));
  if (!created) return nullptr;
  if (!*created) {
    raise_node_error("MeshNode: ", created->error());
    return nullptr;
  }
  std::shared_ptr<MeshNode> node = std::move(**created);
  d.channel_registry = std::make_shared<mesh::channel::ChannelConfigRegistry>();
  if (!o.permissive_channels) install_channel_configs(*node, d.channel_registry);
  node->channels().token_cache = std::make_shared<mesh::identity::TokenCache>();

  d.slot = std::make_shared<NodeSlot>();
  d.slot->node = std::move(node);
  d.subnet_exports = std::make_shared<const mesh::subnet::NamedSubnetExports>(std::move(built->exports));
  d.poll_cursor = std::make_shared<std::atomic<std::uint16_t>>(0);
  Ref self = box(type, std::move(d));
  guard.keep = static_cast<bool>(self);
  return self.release();
}

// --- borrowing ---------------------------------------------------------------------------------

// A shared borrow of the handle; `node` is nullptr (RuntimeError set) once it is shut down.
struct Hold {
  std::shared_lock<std::shared_mutex> lock;
  MeshNode* node = nullptr;
};
Hold hold(MeshData& d) {
  Hold h{std::shared_lock(d.slot->lock, std::defer_lock)};
  lock_without_gil(h.lock);
  h.node = d.slot->node.get();
  if (h.node == nullptr) {
    h.lock.unlock();
    raise(PyExc_RuntimeError, kShutDown);
  }
  return h;
}

// --- lifecycle ---------------------------------------------------------------------------------

PyObject* mesh_start(PyObject* self, PyObject*) {
  auto& d = data(self);
  auto h = hold(d);
  if (h.node == nullptr) return nullptr;
  MeshNode* node = h.node;
  auto started = wait_on(*d.runtime, [](MeshNode* n) -> rt::awaitable<int> {
    (void)n->start_arc();
    co_return 0;
  }(node));
  if (!started) return nullptr;
  Py_RETURN_NONE;
}

PyObject* shut_down(PyObject* self) {
  auto& d = data(self);
  std::unique_lock lock(d.slot->lock, std::try_to_lock);
  if (!lock.owns_lock()) {
    raise(PyExc_RuntimeError, kAlreadyBorrowed);
    return nullptr;
  }
  std::shared_ptr<MeshNode> node = std::move(d.slot->node);
  if (!node) Py_RETURN_NONE;
  auto result = wait_on(*d.runtime, node->shutdown());
  without_gil([&] { node.reset(); });
  if (!result) return nullptr;
  if (!*result) {
    raise_node_error("shutdown: ", result->error());
    return nullptr;
  }
  Py_RETURN_NONE;
}

PyObject* mesh_shutdown(PyObject* self, PyObject*) { return shut_down(self); }
PyObject* mesh_enter(PyObject* self, PyObject*) { return Py_NewRef(self); }

constexpr const char* kExitParams[] = {"_exc_type", "_exc_val", "_exc_tb"};
constexpr Signature kExitSignature{"VyxMesh.__exit__", kExitParams, 3};

PyObject* mesh_exit(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* a[3];
  if (!bind_arguments(kExitSignature, args, nargs, kwnames, a)) return nullptr;
  Ref done = Ref::steal(shut_down(self));
  if (!done) return nullptr;
  Py_RETURN_FALSE;
}

std::uint64_t discovered_nodes(MeshNode& node) {
  return node.announce().proximity_graph ? node.announce().proximity_graph->stats().nodes_discovered : 0;
}

PyObject* mesh_repr(PyObject* self) {
  auto& d = data(self);
  std::shared_lock lock(d.slot->lock, std::defer_lock);
  lock_without_gil(lock);
  MeshNode* node = d.slot->node.get();
  if (node == nullptr) return new_str("VyxMesh(shutdown)").release();
  return new_str(fmt::format("VyxMesh(addr={}, peers={}, nodes={})", node->transport().socket.local_address().to_string(),
                             node->peers().peers->size(), discovered_nodes(*node)))
      .release();
}

PyObject* mesh_num_shards(PyObject* self, PyObject*) {
  auto h = hold(data(self));
  if (h.node == nullptr) return nullptr;
  return new_u64(h.node->config().num_shards).release();
}

PyObject* mesh_peer_count(PyObject* self, PyObject*) {
  auto h = hold(data(self));
  if (h.node == nullptr) return nullptr;
  return new_u64(h.node->peers().peers->size()).release();
}

PyObject* get_public_key(PyObject* self, void*) {
  auto h = hold(data(self));
  if (h.node == nullptr) return nullptr;
  return new_str(core::to_hex(h.node->keys().static_keypair.public_key)).release();
}
PyObject* get_entity_id(PyObject* self, void*) {
  auto h = hold(data(self));
  if (h.node == nullptr) return nullptr;
  const auto& id = h.node->keys().identity->entity_id().bytes();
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
  return new_str(h.node->transport().socket.local_address().to_string()).release();
}

// --- polling -----------------------------------------------------------------------------------

Ref event_list(std::vector<core::StoredEvent> events) {
  Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(events.size())));
  if (!list) return {};
  for (std::size_t i = 0; i < events.size(); ++i) {
    auto& e = events[i];
    const std::string_view bytes(reinterpret_cast<const char*>(e.raw.data()), e.raw.size());
    Ref item = make_stored_event(stored_event_data(std::move(e.id), bytes, e.insertion_ts, e.shard_id));
    if (!item) return {};
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), item.release());
  }
  return list;
}

// Polls the shards with the interpreter lock released: one shard, or every shard from `start`
// until `limit` events are gathered.
std::optional<std::vector<core::StoredEvent>> poll_shards(MeshData& d, MeshNode& node, std::uint16_t first,
                                                          std::uint16_t count, std::uint16_t modulo,
                                                          std::uint64_t limit) {
  struct Sweep {
    MeshNode* node;
    std::uint16_t first, count, modulo;
    std::uint64_t limit;
  };
  auto run = [](Sweep s) -> rt::awaitable<std::expected<std::vector<core::StoredEvent>, bus::AdapterError>> {
    std::vector<core::StoredEvent> out;
    for (std::uint32_t k = 0; k < s.count; ++k) {
      if (out.size() >= s.limit) break;
      const auto shard = static_cast<std::uint16_t>((s.first + k) % s.modulo);
      auto r = co_await s.node->poll_shard(shard, std::nullopt, s.limit - out.size());
      if (!r) co_return std::unexpected(std::move(r.error()));
      for (auto& e : r->events) out.push_back(std::move(e));
    }
    co_return out;
  };
  auto polled = wait_on(*d.runtime, run(Sweep{&node, first, count, modulo, limit}));
  if (!polled) return std::nullopt;
  if (!*polled) {
    raise_node_error("poll: ", polled->error());
    return std::nullopt;
  }
  return std::move(**polled);
}

constexpr const char* kPollParams[] = {"limit"};
constexpr Signature kPollSignature{"VyxMesh.poll", kPollParams, 1};

PyObject* mesh_poll(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* a[1];
  if (!bind_arguments(kPollSignature, args, nargs, kwnames, a)) return nullptr;
  auto limit = to_int<std::uint64_t>(a[0]);
  if (!limit) {
    raise_noted(limit.error(), "limit");
    return nullptr;
  }
  auto& d = data(self);
  auto h = hold(d);
  if (h.node == nullptr) return nullptr;
  const std::uint16_t n = std::max<std::uint16_t>(h.node->config().num_shards, 1);
  const std::uint16_t start = static_cast<std::uint16_t>(d.poll_cursor->fetch_add(1) % n);
  auto events = poll_shards(d, *h.node, start, n, n, *limit);
  if (!events) return nullptr;
  return event_list(std::move(*events)).release();
}

constexpr const char* kPollShardParams[] = {"shard_id", "limit"};
constexpr Signature kPollShardSignature{"VyxMesh.poll_shard", kPollShardParams, 2};

PyObject* mesh_poll_shard(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* a[2];
  if (!bind_arguments(kPollShardSignature, args, nargs, kwnames, a)) return nullptr;
  auto shard = to_int<std::uint16_t>(a[0]);
  if (!shard) {
    raise_noted(shard.error(), "shard_id");
    return nullptr;
  }
  auto limit = to_int<std::uint64_t>(a[1]);
  if (!limit) {
    raise_noted(limit.error(), "limit");
    return nullptr;
  }
  auto& d = data(self);
  auto h = hold(d);
  if (h.node == nullptr) return nullptr;
  // Every shard id is asked for as it is: the node answers one it does not have with nothing.
  auto events = poll_shards(d, *h.node, *shard, 1, 65535, *limit);
  if (!events) return nullptr;
  return event_list(std::move(*events)).release();
}

// --- connections -------------------------------------------------------------------------------

constexpr const char* kAcceptParams[] = {"peer_node_id"};
constexpr Signature kAcceptSignature{"VyxMesh.accept", kAcceptParams, 1};

PyObject* mesh_accept(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* a[1];
  if (!bind_arguments(kAcceptSignature, args, nargs, kwnames, a)) return nullptr;
  auto peer = to_int<std::uint64_t>(a[0]);
  if (!peer) {
    raise_noted(peer.error(), "peer_node_id");
    return nullptr;
  }
  auto& d = data(self);
  auto h = hold(d);
  if (h.node == nullptr) return nullptr;
  auto accepted = wait_on(*d.runtime, h.node->accept(*peer));
  if (!accepted) return nullptr;
  if (!*accepted) {
    raise_node_error("accept: ", accepted->error());
    return nullptr;
  }
  return new_str((*accepted)->to_string()).release();
}

constexpr const char* kConnectParams[] = {"peer_addr", "peer_public_key", "peer_node_id"};
constexpr Signature kConnectSignature{"VyxMesh.connect", kConnectParams, 3};

PyObject* mesh_connect(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* a[3];
  if (!bind_arguments(kConnectSignature, args, nargs, kwnames, a)) return nullptr;
  auto addr_text = to_str(a[0]);
  if (!addr_text) {
    raise_noted(addr_text.error(), "peer_addr");
    return nullptr;
  }
  auto key_text = to_str(a[1]);
  if (!key_text) {
    raise_noted(key_text.error(), "peer_public_key");
    return nullptr;
  }
  auto peer = to_int<std::uint64_t>(a[2]);
  if (!peer) {
    raise_noted(peer.error(), "peer_node_id");
    return nullptr;
  }
  auto addr = frontend::peer_address(*addr_text, "invalid address");
  if (!addr) {
    raise_options_error(addr.error());
    return nullptr;
  }
  auto key = frontend::peer_public_key(*key_text);
  if (!key) {
    raise_options_error(key.error());
    return nullptr;
  }
  auto& d = data(self);
  auto h = hold(d);
  if (h.node == nullptr) return nullptr;
  auto connected = wait_on(*d.runtime, h.node->connect(*addr, *key, *peer));
  if (!connected) return nullptr;
  if (!*connected) {
    raise_node_error("connect: ", connected->error());
    return nullptr;
  }
  Py_RETURN_NONE;
}


// --- streams -----------------------------------------------------------------------------------

namespace streams = mesh::node::streams;

struct StreamData {
  streams::Stream stream;
};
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
PyType_Spec g_stream_spec = {"builtins.VyxStream", sizeof(Boxed<StreamData>), 0,
                             Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION, g_stream_slots};
PyTypeObject* g_stream_type = nullptr;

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
PyType_Spec g_stats_spec = {"builtins.VyxStreamStats", sizeof(Boxed<StreamStatsData>), 0,
                            Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION, g_stats_slots};
PyTypeObject* g_stats_type = nullptr;

PyTypeObject* stream_type() { return cached_type(g_stream_type, g_stream_spec); }
PyTypeObject* stream_stats_type() { return cached_type(g_stats_type, g_stats_spec); }

void raise_stream_error(const streams::StreamError& e) {
  switch (e.kind) {
    case streams::StreamError::Kind::kBackpressure:
      raise(exception_type(exceptions::BackpressureError), "stream would block (queue full)");
      return;
    case streams::StreamError::Kind::kNotConnected:
      raise(exception_type(exceptions::NotConnectedError), "stream not connected");
      return;
    case streams::StreamError::Kind::kTransport:
      raise(PyExc_RuntimeError, "stream transport error: " + e.text);
      return;
  }
}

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
    {"window_bytes", "Transmit window in bytes (default 65536; 0 switches credit off).", &convert_window},
    param<&OpenArgs::fairness_weight>("fairness_weight", "Scheduling weight 0..255 (default 1; 0 counts as 1)."),
};
constexpr auto kOpenNames = param_names(kOpenParams);
constexpr Signature kOpenSignature{"VyxMesh.open_stream", kOpenNames, 2};

PyObject* mesh_open_stream(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* a[std::size(kOpenParams)];
  if (!bind_arguments(kOpenSignature, args, nargs, kwnames, a)) return nullptr;
  // window_bytes given as None is converted (and refused) rather than skipped.
  OpenArgs o;
  for (std::size_t i = 0; i < std::size(kOpenParams); ++i) {
    const bool convert = i == 3 ? a[i] != nullptr : (kOpenParams[i].required ? true : given(a[i]));
    if (!convert) continue;
    if (auto failed = kOpenParams[i].convert(a[i], o)) {
      raise_noted(*failed, kOpenParams[i].name);
      return nullptr;
    }
  }
  auto h = hold(data(self));
  if (h.node == nullptr) return nullptr;
  streams::StreamConfig config;
  config.window_bytes = o.window_bytes.value_or(streams::DEFAULT_STREAM_WINDOW_BYTES);
  config.fairness_weight = std::max<std::uint8_t>(o.fairness_weight.value_or(1), 1);
  if (o.reliability && *o.reliability == "reliable") {
    config.reliability = streams::Reliability::Reliable;
  } else if (o.reliability && *o.reliability != "fire_and_forget") {
    raise(PyExc_ValueError, fmt::format("unknown reliability mode {}; expected \"fire_and_forget\" or \"reliable\"",
                                        core::json::debug_quote(*o.reliability)));
    return nullptr;
  }
  auto opened = h.node->open_stream(*o.peer_node_id, *o.stream_id, config);
  if (!opened) {
    raise_node_error("open_stream: ", opened.error());
    return nullptr;
  }
  return box(stream_type(), StreamData{*opened}).release();
}

constexpr const char* kStreamIdsParams[] = {"peer_node_id", "stream_id"};

bool stream_ids(const Signature& sig, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, std::uint64_t& peer,
                std::uint64_t& stream) {
  PyObject* a[2];
  if (!bind_arguments(sig, args, nargs, kwnames, a)) return false;
  auto p = to_int<std::uint64_t>(a[0]);
  if (!p) {
    raise_noted(p.error(), "peer_node_id");
    return false;
  }
  auto s = to_int<std::uint64_t>(a[1]);
  if (!s) {
    raise_noted(s.error(), "stream_id");
    return false;
  }
  peer = *p;
  stream = *s;
  return true;
}

constexpr Signature kCloseSignature{"VyxMesh.close_stream", kStreamIdsParams, 2};
PyObject* mesh_close_stream(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  std::uint64_t peer = 0, stream = 0;
  if (!stream_ids(kCloseSignature, args, nargs, kwnames, peer, stream)) return nullptr;
  auto h = hold(data(self));
  if (h.node == nullptr) return nullptr;
  (void)h.node->close_stream(peer, stream);
  Py_RETURN_NONE;
}

constexpr Signature kStatsSignature{"VyxMesh.stream_stats", kStreamIdsParams, 2};
PyObject* mesh_stream_stats(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  std::uint64_t peer = 0, stream = 0;
  if (!stream_ids(kStatsSignature, args, nargs, kwnames, peer, stream)) return nullptr;
  auto h = hold(data(self));
  if (h.node == nullptr) return nullptr;
  auto stats = h.node->stream_stats(peer, stream);
  if (!stats) Py_RETURN_NONE;
  return box(stream_stats_type(), StreamStatsData{*stats}).release();
}

// The events of a send: a sequence (not a str or bytes) of bytes, each copied.
Converted<std::vector<mesh::transport::SharedBytes>> to_event_buffers(PyObject* o) {
  if (PyUnicode_Check(o) || PyBytes_Check(o) || !PySequence_Check(o)) {
    return std::unexpected(type_error(o, "Sequence[bytes]"));
  }
  Ref items = Ref::steal(PySequence_Fast(o, "expected a sequence"));
  if (!items) {
    PyErr_Clear();
    return std::unexpected(type_error(o, "Sequence[bytes]"));
  }
  const Py_ssize_t n = PySequence_Fast_GET_SIZE(items.get());
  PyObject** elems = PySequence_Fast_ITEMS(items.get());
  std::vector<mesh::transport::SharedBytes> out;
  out.reserve(static_cast<std::size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    if (!PyBytes_Check(elems[i])) return std::unexpected(type_error(elems[i], "PyBytes"));
    const auto* p = reinterpret_cast<const std::uint8_t*>(PyBytes_AS_STRING(elems[i]));
    out.push_back(mesh::transport::SharedBytes::copy_of(ByteView(p, static_cast<std::size_t>(PyBytes_GET_SIZE(elems[i])))));
  }
  return out;
}

// A send: stream, events and (for the retrying sends) max_retries, then the blocking run.
PyObject* send(PyObject* self, const Signature& sig, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
               std::optional<std::uint64_t> fixed_retries) {
  PyObject* a[3] = {nullptr, nullptr, nullptr};
  if (!bind_arguments(sig, args, nargs, kwnames, a)) return nullptr;
  if (!PyObject_TypeCheck(a[0], stream_type())) {
    raise_noted(type_error(a[0], "VyxStream"), "stream");
    return nullptr;
  }
  const streams::Stream stream = unbox<StreamData>(a[0]).stream;
  auto events = to_event_buffers(a[1]);
  if (!events) {
    raise_noted(events.error(), "events");
    return nullptr;
  }
  std::optional<std::uint64_t> retries = fixed_retries;
  if (sig.params.size() == 3) {
    retries = 8;
    if (a[2] != nullptr) {
      auto r = to_int<std::uint32_t>(a[2]);
      if (!r) {
        raise_noted(r.error(), "max_retries");
        return nullptr;
      }
      retries = *r;
    }
  }
  auto& d = data(self);
  auto h = hold(d);
  if (h.node == nullptr) return nullptr;
  auto sent = retries ? wait_on(*d.runtime, h.node->send_with_retry(stream, std::move(*events), *retries))
                      : wait_on(*d.runtime, h.node->send_on_stream(stream, std::move(*events)));
  if (!sent) return nullptr;
  if (!*sent) {
    raise_stream_error(sent->error());
    return nullptr;
  }
  Py_RETURN_NONE;
}

constexpr const char* kSendParams[] = {"stream", "events"};
constexpr const char* kRetryParams[] = {"stream", "events", "max_retries"};
constexpr Signature kSendSignature{"VyxMesh.send_on_stream", kSendParams, 2};
constexpr Signature kRetrySignature{"VyxMesh.send_with_retry", kRetryParams, 2};
constexpr Signature kBlockingSignature{"VyxMesh.send_blocking", kSendParams, 2};
constexpr std::uint64_t kBlockingRetries = 4096;

PyObject* mesh_send_on_stream(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return send(self, kSendSignature, args, nargs, kwnames, std::nullopt);
}
PyObject* mesh_send_with_retry(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return send(self, kRetrySignature, args, nargs, kwnames, std::nullopt);
}
PyObject* mesh_send_blocking(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return send(self, kBlockingSignature, args, nargs, kwnames, kBlockingRetries);
}

constexpr const char* kShardForParams[] = {"stream_id"};
constexpr Signature kShardForSignature{"VyxMesh.shard_for_stream", kShardForParams, 1};
PyObject* mesh_shard_for_stream(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* a[1];
  if (!bind_arguments(kShardForSignature, args, nargs, kwnames, a)) return nullptr;
  auto id = to_int<std::uint64_t>(a[0]);
  if (!id) {
    raise_noted(id.error(), "stream_id");
    return nullptr;
  }
  auto h = hold(data(self));
  if (h.node == nullptr) return nullptr;
  const std::uint16_t n = h.node->config().num_shards;
  return new_u64(n == 0 ? 0 : *id % n).release();
}

template <class F>
PyCFunction fastcall(F f) {
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(f));
}

PyMethodDef g_methods[] = {
    {"start", mesh_start, METH_NOARGS,
     "start($self)\n--\n\n"
     "Start the receive loop and heartbeats.\n"
     "\n"
     "Goes through start_arc (as the C interface and the SDK do) so that the loops\n"
     "needing a shared reference to the node also run: the periodic capability\n"
     "re-announce (with the re-classify trigger on a changed reflexive address) and,\n"
     "when auto_direct_upgrade is set, the background direct-path upgrade."},
    {"shutdown", mesh_shutdown, METH_NOARGS,
     "shutdown($self)\n--\n\n"
     "Shutdown the mesh node. Idempotent \xe2\x80\x94 a second call is a no-op.\n"
     "\n"
     "The interpreter lock is released while it waits for the node's loops to end.\n"
     "Raises RuntimeError('Already borrowed') while another thread is inside a method\n"
     "of this handle."},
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
     "Waits up to the handshake deadline (5 s) for the peer's handshake and returns the\n"
     "address it came from. Call it for every expected peer before start(), from\n"
     "another thread than the peer's connect when both live in one process: the\n"
     "interpreter lock is released while it waits."},
    {"connect", fastcall(mesh_connect), METH_FASTCALL | METH_KEYWORDS,
     "connect($self, peer_addr, peer_public_key, peer_node_id)\n--\n\n"
     "Connect to a peer (initiator side).\n"
     "\n"
     "peer_addr is the peer's local_addr, peer_public_key its public_key (64 hex\n"
     "digits) and peer_node_id its node_id. The interpreter lock is released while it\n"
     "waits for the handshake."},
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
     "NotConnectedError when the session is gone, RuntimeError on a transport error.\n"
     "An event over 8104 bytes is refused before anything is sent. The interpreter\n"
     "lock is released while it waits."},
    {"send_with_retry", fastcall(mesh_send_with_retry), METH_FASTCALL | METH_KEYWORDS,
     "send_with_retry($self, stream, events, max_retries=8)\n--\n\n"
     "As send_on_stream, retrying a refusal for back-pressure up to max_retries times\n"
     "with a back-off of 5 ms doubling to 200 ms."},
    {"send_blocking", fastcall(mesh_send_blocking), METH_FASTCALL | METH_KEYWORDS,
     "send_blocking($self, stream, events)\n--\n\n"
     "As send_with_retry with 4096 retries: waits for credit rather than failing."},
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
    {"watch_tools", fastcall(mesh_watch_tools), METH_FASTCALL | METH_KEYWORDS, kWatchToolsDoc},
    {nullptr, nullptr, 0, nullptr},
};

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
    "    node.push_to(peer_node_id, b'hello')\n"
    "    events = node.poll(100)\n"
    "    node.shutdown()\n"
    "\n"
    "Every method that waits on the network releases the interpreter lock while it\n"
    "waits. A handle is a context manager: leaving the block shuts the node down.";

PyType_Slot g_slots[] = {
    {Py_tp_doc, nullptr},
    {Py_tp_new, reinterpret_cast<void*>(mesh_new)},
    {Py_tp_methods, g_methods},
    {Py_tp_getset, g_getset},
    {Py_tp_repr, reinterpret_cast<void*>(mesh_repr)},
    {Py_tp_dealloc, reinterpret_cast<void*>(mesh_dealloc)},
    {0, nullptr},
};
PyType_Spec g_spec = {"builtins.VyxMesh", sizeof(Boxed<MeshData>), 0, Py_TPFLAGS_DEFAULT, g_slots};
PyTypeObject* g_type = nullptr;

}  // namespace

PyTypeObject* vyx_mesh_type() {
  static const std::string class_text = table_doc(kNewSignature.display, kParams, kClassIntro);
  static const std::string open_text =
      table_doc(kOpenSignature.display, kOpenParams, "Open (or find) a stream to a connected peer.",
                "Raises ValueError for an unknown reliability name and RuntimeError ('open_stream: ...')\n"
                "when the peer has no session.");
  g_slots[0].pfunc = const_cast<char*>(class_text.c_str());
  for (auto& m : g_methods) {
    if (m.ml_name != nullptr && std::string_view(m.ml_name) == "open_stream") m.ml_doc = open_text.c_str();
  }
  return cached_type(g_type, g_spec);
}

PyTypeObject* vyx_stream_type() { return stream_type(); }
PyTypeObject* vyx_stream_stats_type() { return stream_stats_type(); }

bool is_vyx_mesh(PyObject* o) noexcept {
  return o != nullptr && g_type != nullptr && PyObject_TypeCheck(o, g_type) != 0;
}

std::shared_ptr<MeshNode> mesh_node_of(PyObject* o) {
  if (!is_vyx_mesh(o)) return nullptr;
  MeshData& d = data(o);
  if (!d.slot) return nullptr;
  std::shared_lock lock(d.slot->lock, std::defer_lock);
  // A shutdown holds it exclusively across its wait and then needs the interpreter lock back.
  lock_without_gil(lock);
  return d.slot->node;
}

std::shared_ptr<rt::GuardedRuntime> mesh_runtime_of(PyObject* o) {
  if (!is_vyx_mesh(o)) return nullptr;
  MeshData& d = data(o);
  if (!d.slot) return nullptr;
  std::shared_lock lock(d.slot->lock, std::defer_lock);
  lock_without_gil(lock);
  return d.slot->node ? d.runtime : nullptr;
}

Ref mesh_event_list(std::vector<core::StoredEvent> events) { return event_list(std::move(events)); }
Ref mesh_stream_stats(const streams::StreamStats& stats) { return box(stream_stats_type(), StreamStatsData{stats}); }
void raise_mesh_stream_error(const streams::StreamError& error) { raise_stream_error(error); }
void raise_mesh_node_error(std::string_view prefix, const bus::AdapterError& error) {
  raise_node_error(prefix, error);
}

}  // namespace vyx::python
