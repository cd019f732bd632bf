// The Deck bindings' shared ground: the error envelopes, the borrow flag, the refusal of
// blocking calls on runtime threads, and the conversions between Python values and the
// console core's types.
#include <fmt/format.h>

#include "core/json_text.h"
#include "crypto/secret.h"
#include "python/deck.h"
#include "python/exceptions.h"
#include "supervisor/config.h"
#include "supervisor/json.h"
#include "supervisor/supervisor.h"

namespace vyx::python::deck {

// Converts between Python objects and core types, with one convention for failure: the function
// sets a Python exception and returns an empty value (nullptr, an empty Ref or nullopt), which its
// caller passes straight up. Code that reads dicts looks keys up through dict_lookup and reports
// bad values through deck_err or zivevo_err, which both end in raise_enveloped. Code that builds
// dicts goes through dict_of, which catches a field that failed to convert. These functions touch
// Python objects, so the interpreter lock must be held.
inline namespace deck_convert_local {
namespace {

// Writes the kind into the exception text as well as into attributes:
// deck_err("already_committed", "gone") has the text "<<deck-sdk-kind:already_committed>>gone". It
// returns nullptr even on success, so a caller can raise and return in one statement.
std::nullptr_t raise_enveloped(ExceptionSpec& spec, std::string_view prefix, std::string_view kind,
                               std::string_view message) {
  PyObject* type = exception_type(spec);
  if (type == nullptr) return nullptr;
  Ref text = new_str(fmt::format("<<{}{}>>{}", prefix, kind, message));
  if (!text) return nullptr;
  Ref e = Ref::steal(PyObject_CallOneArg(type, text.get()));
  if (!e) return nullptr;
  Ref k = new_str(kind), m = new_str(message);
  if (!k || !m || PyObject_SetAttrString(e.get(), "kind", k.get()) < 0 ||
      PyObject_SetAttrString(e.get(), "message", m.get()) < 0) {
    PyErr_Clear();  // the envelope still says it all
  }
  PyErr_SetObject(type, e.get());
  return nullptr;
}


// A missing key gives the fallback with `ok` untouched. A failed lookup or a bad value sets `ok`
// to false and leaves an exception set, so callers must test `ok` before reading the next key.
// `fail` decides which exception family carries the message.
template <class T, class Fail>
std::optional<T> read_int(PyObject* dict, const char* key, T fallback, bool& ok, Fail fail) {
  bool failed = false;
  PyObject* v = dict_lookup(dict, key, failed);
  if (failed) {
    ok = false;
    return std::nullopt;
  }
  if (v == nullptr) return fallback;
  auto n = to_int<T>(v);
  if (!n) {
    ok = false;
    fail(fmt::format("{} must be int: {}", key, conversion_text(n.error())));
    return std::nullopt;
  }
  return *n;
}

// A null value means that its conversion failed, so callers can list fields without checking each
// one; the result is then an empty Ref and the partial dict is released. The dict takes its own
// references, and those in the list are dropped after the call.
Ref dict_of(std::initializer_list<std::pair<const char*, Ref>> items) {
  Ref d = Ref::steal(PyDict_New());
  if (!d) return {};
  for (const auto& [k, v] : items) {
    if (!v || PyDict_SetItemString(d.get(), k, v.get()) < 0) return {};
  }
  return d;
}

// An absent value becomes None, so the key is still present in the dict.
Ref optional_u64(const std::optional<std::uint64_t>& v) { return v ? new_u64(*v) : Ref::borrow(Py_None); }

}  // namespace
}  // namespace deck_convert_local

// Tells a missing key (nullptr, `failed` false) from a lookup that raised (nullptr, `failed`
// true). The result is a borrowed reference, valid only while the dict keeps the value.
PyObject* dict_lookup(PyObject* dict, const char* key, bool& failed) {
  failed = false;
  Ref k = new_str(key);
  if (!k) {
    failed = true;
    return nullptr;
  }
  PyObject* v = PyDict_GetItemWithError(dict, k.get());
  if (v == nullptr && PyErr_Occurred()) failed = true;
  return v;
}

std::nullptr_t deck_err(std::string_view kind, std::string_view message) {
  return raise_enveloped(exceptions::DeckSdkError, "deck-sdk-kind:", kind, message);
}
std::nullptr_t deck_err(const zv::DeckError& e) { return deck_err(e.kind, e.message); }
std::nullptr_t zivevo_err(std::string_view kind, std::string_view message) {
  return raise_enveloped(exceptions::ZiveVoSdkError, "zivevo-sdk-kind:", kind, message);
}

// Handles two kinds of error. One carries a live exception, shown as its qualified type name and
// str(); the other has only a type and a message, as in "TypeError: Can't extract `str` to `Vec`".
// The result goes inside a new enveloped error, so the original exception is not raised.
std::string conversion_text(const ConversionError& e) {
  if (e.value) {
    // The interpreter's own exception: its qualified type name and str().
    std::string name = "Exception";
    if (Ref q = Ref::steal(PyType_GetQualName(Py_TYPE(e.value.get())))) {
      if (auto s = to_str(q.get())) name = std::string(*s);
    }
    // Drops an error left by the name lookup, because PyObject_Str must not be called with an
    // exception pending. "Exception" then serves as the name.
    PyErr_Clear();
    Ref text = Ref::steal(PyObject_Str(e.value.get()));
    auto s = text ? to_str(text.get()) : Converted<std::string_view>(std::unexpected(ConversionError(PyExc_TypeError, "")));
    if (!s) {
      PyErr_Clear();
      return name + ": <exception str() failed>";
    }
    // The view points into `text`, so it is copied while that object is still alive.
    return name + ": " + std::string(*s);
  }
  const char* name = e.type ? reinterpret_cast<PyTypeObject*>(e.type.get())->tp_name : "TypeError";
  return fmt::format("{}: {}", name, e.message);
}

// Allows many shared borrows or one exclusive borrow. With two shared ones the count is 2 and an
// exclusive attempt raises "Already borrowed"; it succeeds once both are gone. A refused borrow
// clears flag_, so its destructor leaves the holders' count alone.
Borrow::Borrow(BorrowFlag& flag, Mode mode) : flag_(&flag), mode_(mode) {
  if (mode == Mode::Shared) {
    if (flag.exclusive) {
      flag_ = nullptr;
      raise(PyExc_RuntimeError, "Already mutably borrowed");
      return;
    }
    ++flag.shared;
  } else {
    if (flag.exclusive || flag.shared > 0) {
      flag_ = nullptr;
      raise(PyExc_RuntimeError, "Already borrowed");
      return;
    }
    flag.exclusive = true;
  }
}

Borrow::~Borrow() {
  if (flag_ == nullptr) return;
  if (mode_ == Mode::Shared) {
    --flag_->shared;
  } else {
    flag_->exclusive = false;
  }
}

// True means that the exception is already set and the caller must return at once without
// blocking.
bool refuse_blocking() {
  if (!blocking_would_deadlock()) return false;
  raise(PyExc_RuntimeError, "deck: a blocking call from a thread that runs runtime work would deadlock");
  return true;
}

// With no dict the config type's own defaults stand. With one, each missing key gets the fallback
// named here: {"snapshot_poll_interval_ms": 250} gives 250 ms and a threshold of 1.
std::optional<zv::DeckClientConfig> config_from_dict(PyObject* dict) {
  zv::DeckClientConfig c;
  if (!given(dict)) return c;
  bool ok = true;
  auto fail = [](const std::string& m) { deck_err("invalid_config", m); };
  auto ms = read_int<std::uint64_t>(dict, "snapshot_poll_interval_ms", 100, ok, fail);
  if (!ok) return std::nullopt;
  auto threshold = read_int<std::uint64_t>(dict, "ice_signature_threshold", 1, ok, fail);
  if (!ok) return std::nullopt;
  c.snapshot_poll_interval = zv::Duration::from_millis(*ms);
  c.ice_signature_threshold = *threshold;
  return c;
}

std::optional<zv::ZiveVoConfig> zivevo_config_from_dict(PyObject* dict) {
  zv::ZiveVoConfig c;
  if (given(dict)) {
    bool ok = true;
    auto fail = [](const std::string& m) { zivevo_err("invalid_config", m); };
    auto node = read_int<std::uint64_t>(dict, "this_node", 0, ok, fail);
    if (!ok) return std::nullopt;
    auto tick = read_int<std::uint64_t>(dict, "tick_interval_ms", 500, ok, fail);
    if (!ok) return std::nullopt;
    auto events = read_int<std::uint64_t>(dict, "event_queue_capacity", 1024, ok, fail);
    if (!ok) return std::nullopt;
    auto actions = read_int<std::uint64_t>(dict, "action_queue_capacity", 1024, ok, fail);
    if (!ok) return std::nullopt;
    c.this_node = *node;
    c.tick_interval = zv::Duration::from_millis(*tick);
    c.event_queue_capacity = *events;
    c.action_queue_capacity = *actions;
  }
  // Runs for the default config too, not only for one read from a dict. The validator supplies the
  // error kind, which need not be invalid_config.
  if (auto v = zv::validate_config(c, zv::supervisor_now()); !v) {
    zivevo_err(v.error().kind, v.error().message);
    return std::nullopt;
  }
  return c;
}

// Accepts lower-case and capitalised spellings of the kind. {"kind": "local", "node": 7} gives
// AvoidLocal{7}; without "node" it raises invalid_avoid_scope. Keys that the chosen kind does not
// use are ignored.
std::optional<zv::AvoidScope> parse_avoid_scope(PyObject* dict) {
  constexpr const char* kKind = "invalid_avoid_scope";
  bool failed = false;
  PyObject* kind = dict_lookup(dict, "kind", failed);
  if (failed) return std::nullopt;
  // deck_err returns nullptr, which cannot become this optional, so the comma expression raises
  // first and then yields nullopt. The same form recurs below.
  if (kind == nullptr) return deck_err(kKind, "scope dict missing required key 'kind'"), std::nullopt;
  auto text = to_str(kind);
  if (!text) return deck_err(kKind, "scope.kind must be string: " + conversion_text(text.error())), std::nullopt;
  auto node_field = [&](const char* key, const char* missing) -> std::optional<std::uint64_t> {
    bool lookup_failed = false;
    PyObject* v = dict_lookup(dict, key, lookup_failed);
    if (lookup_failed) return std::nullopt;
    if (v == nullptr) return deck_err(kKind, missing), std::nullopt;
    auto n = to_int<std::uint64_t>(v);
    if (!n) return deck_err(kKind, fmt::format("{} must be int: {}", key, conversion_text(n.error()))), std::nullopt;
    return *n;
  };
  const std::string_view k = *text;
  if (k == "global" || k == "Global") return zv::AvoidScope{zv::AvoidGlobal{}};
  if (k == "local" || k == "Local") {
    auto node = node_field("node", "scope 'local' requires 'node' int");
    if (!node) return std::nullopt;
    return zv::AvoidScope{zv::AvoidLocal{*node}};
  }
  if (k == "on_peer" || k == "OnPeer") {
    auto peer = node_field("peer", "scope 'on_peer' requires 'peer' int");
    if (!peer) return std::nullopt;
    return zv::AvoidScope{zv::AvoidOnPeer{*peer}};
  }
  deck_err(kKind, "scope.kind must be 'global' | 'local' | 'on_peer'; got " + core::json::debug_quote(k));
  return std::nullopt;
}

// Checks operator_id completely before looking at the signature, so an empty dict reports the
// missing operator_id. Conversion problems are wrapped as invalid_signature and do not surface as
// a bare TypeError.
std::optional<zv::OperatorSignature> operator_signature_from_dict(PyObject* dict) {
  constexpr const char* kKind = "invalid_signature";
  bool failed = false;
  PyObject* id = dict_lookup(dict, "operator_id", failed);
  if (failed) return std::nullopt;
  if (id == nullptr) return deck_err(kKind, "signature dict missing required key 'operator_id'"), std::nullopt;
  auto n = to_int<std::uint64_t>(id);
  if (!n) return deck_err(kKind, "operator_id must be int: " + conversion_text(n.error())), std::nullopt;
  PyObject* sig = dict_lookup(dict, "signature", failed);
  if (failed) return std::nullopt;
  if (sig == nullptr) return deck_err(kKind, "signature dict missing required key 'signature'"), std::nullopt;
  auto bytes = bytes_like(sig, [](PyObject* o) {
    if (PyUnicode_Check(o)) return ConversionError(PyExc_TypeError, "Can't extract `str` to `Vec`");
    return ConversionError(PyExc_TypeError, fmt::format("'{}' object cannot be converted to 'Sequence'", type_name(o)));
  });
  if (!bytes) return deck_err(kKind, "signature must be bytes: " + conversion_text(bytes.error())), std::nullopt;
  return zv::OperatorSignature{*n, std::move(*bytes)};
}

// The returned pointers are borrowed from `keep`, which the caller must hold for as long as it
// uses them. An empty sequence gives an empty vector, which is a success and differs from nullopt.
std::optional<std::vector<PyObject*>> dict_list_arg(PyObject* o, std::string_view param, Ref& keep) {
  // A str is a sequence to Python and is refused by name here. Bytes get past this test, but their
  // items are ints and fail the dict test below; empty bytes count as an empty list.
  if (PyUnicode_Check(o) || !PySequence_Check(o)) {
    raise(PyExc_TypeError, fmt::format("argument '{}': '{}' object cannot be converted to 'Sequence'", param,
                                       PyUnicode_Check(o) ? "str" : type_name(o)));
    return std::nullopt;
  }
  keep = Ref::steal(PySequence_Fast(o, "expected a sequence"));
  if (!keep) return std::nullopt;
  std::vector<PyObject*> out;
  const Py_ssize_t n = PySequence_Fast_GET_SIZE(keep.get());
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* item = PySequence_Fast_GET_ITEM(keep.get(), i);
    if (!PyDict_Check(item)) {
      raise(PyExc_TypeError,
            fmt::format("argument '{}': '{}' object cannot be converted to 'PyDict'", param, type_name(item)));
      return std::nullopt;
    }
    out.push_back(item);
  }
  return out;
}

// All or nothing: the first bad dict ends the call, and signatures already read are discarded. The
// asynchronous commit() does these two steps itself, because it must consume the proposal between
// them.
std::optional<std::vector<zv::OperatorSignature>> signatures_arg(PyObject* o, std::string_view param) {
  Ref keep;
  auto dicts = dict_list_arg(o, param, keep);
  if (!dicts) return std::nullopt;
  std::vector<zv::OperatorSignature> out;
  out.reserve(dicts->size());
  for (PyObject* d : *dicts) {
    auto s = operator_signature_from_dict(d);
    if (!s) return std::nullopt;
    out.push_back(std::move(*s));
  }
  return out;
}

Ref chain_commit_to_dict(const zv::ChainCommit& c) {
  return dict_of({{"commit_id", new_u64(c.commit_id)},
                  {"operator_id", new_u64(c.operator_id)},
                  {"event_kind", new_str(c.event_kind)},
                  {"committed_at_ms", new_u64(c.committed_at_ms)}});
}

// The two inner dicts are built first; if one of them failed, the outer dict_of sees its null Ref
// and returns empty.
Ref status_summary_to_dict(const zv::StatusSummary& s) {
  Ref peers = dict_of({{"healthy", new_u64(s.peers.healthy)},
                       {"degraded", new_u64(s.peers.degraded)},
                       {"unreachable", new_u64(s.peers.unreachable)},
                       {"unknown", new_u64(s.peers.unknown)}});
  Ref daemons = dict_of({{"running", new_u64(s.daemons.running)},
                         {"starting", new_u64(s.daemons.starting)},
                         {"stopping", new_u64(s.daemons.stopping)},
                         {"stopped", new_u64(s.daemons.stopped)},
                         {"backing_off", new_u64(s.daemons.backing_off)},
                         {"crash_looping", new_u64(s.daemons.crash_looping)}});
  return dict_of({{"peers", std::move(peers)},
                  {"daemons", std::move(daemons)},
                  {"replica_chains", new_u64(s.replica_chains)},
                  {"avoid_list_entries", new_u64(s.avoid_list_entries)},
                  {"recently_emitted_count", new_u64(s.recently_emitted_count)},
                  {"recent_failure_count", new_u64(s.recent_failure_count)},
                  {"admin_audit_ring_depth", new_u64(s.admin_audit_ring_depth)},
                  {"freeze_remaining_ms", optional_u64(s.freeze_remaining_ms)},
                  {"local_maintenance_active", Ref::borrow(s.local_maintenance_active ? Py_True : Py_False)}});
}

Ref log_record_to_dict(const zv::LogRecord& r) {
  // Indexed by the numeric value of the record's level, so the order must follow that enumeration:
  // 3 gives "warn".
  static constexpr const char* kLevels[] = {"trace", "debug", "info", "warn", "error"};
  return dict_of({{"seq", new_u64(r.seq)},
                  {"ts_ms", new_u64(r.ts_ms)},
                  {"level", new_str(kLevels[static_cast<std::size_t>(r.level)])},
                  {"daemon_id", optional_u64(r.daemon_id)},
                  {"node_id", optional_u64(r.node_id)},
                  {"message", new_str(r.message)}});
}

Ref failure_record_to_dict(const zv::FailureRecord& r) {
  return dict_of({{"seq", new_u64(r.seq)},
                  {"source", new_str(r.source)},
                  {"reason", new_str(r.reason)},
                  {"recorded_at_ms", new_u64(r.recorded_at_ms)}});
}

Ref snapshot_to_json(const zv::ZiveVoSnapshot& s) { return new_str(zv::snapshot_json(s)); }
Ref audit_record_to_json(const zv::AdminAuditRecord& r) { return new_str(zv::audit_record_json(r)); }
Ref blast_radius_to_json(const zv::BlastRadius& b) { return new_str(zv::blast_radius_json(b)); }

Ref new_bytes(ByteView b) {
  return Ref::steal(PyBytes_FromStringAndSize(reinterpret_cast<const char*>(b.data()), static_cast<Py_ssize_t>(b.size())));
}

// Uses the keys that operator_signature_from_dict reads, so the dict can be passed to commit() as
// it is.
Ref signature_dict(std::uint64_t operator_id, ByteView signature) {
  return dict_of({{"operator_id", new_u64(operator_id)}, {"signature", new_bytes(signature)}});
}

// The table follows the order of the event variant's alternatives, so index 2 is "drain";
// reordering the variant means reordering this list. The strings are static and outlive the event.
const char* admin_event_kind(const zv::AdminEvent& e) {
  static constexpr const char* kKinds[] = {"enter_maintenance",   "exit_maintenance", "drain",
                                           "cordon",              "uncordon",         "restart_all_daemons",
                                           "clear_avoid_list",    "drop_replicas",    "invalidate_placement"};
  return kKinds[e.index() < std::size(kKinds) ? e.index() : 0];  // the admin verbs build only 0 to 8
}

std::shared_ptr<const mesh::identity::EntityKeypair> keypair_from_seed(PyObject* o, std::string_view param,
                                                                       std::string_view length_message) {
  if (!PyBytes_Check(o)) {
    raise(PyExc_TypeError, fmt::format("argument '{}': '{}' object cannot be converted to 'PyBytes'", param, type_name(o)));
    return nullptr;
  }
  const Py_ssize_t n = PyBytes_GET_SIZE(o);
  // Must come before the span below, whose fixed extent of 32 requires that many bytes. The actual
  // length is appended to the caller's text, so `length_message` has to end where a number fits,
  // such as 31 for a seed one byte short.
  if (n != 32) {
    deck_err("invalid_argument", fmt::format("{}{}", length_message, n));
    return nullptr;
  }
  // Wiped when it goes out of scope, on every path.
  const crypto::SecretBytes<32> seed(std::span<const std::uint8_t, 32>(reinterpret_cast<const std::uint8_t*>(PyBytes_AS_STRING(o)), 32));
  return std::make_shared<const mesh::identity::EntityKeypair>(mesh::identity::EntityKeypair::from_bytes(seed.view()));
}

}  // namespace vyx::python::deck
