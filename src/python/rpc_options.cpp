// The `opts` dictionary of every vRPC call method, and the Cancellable that lets another
// thread end a call in flight.
#include <fmt/format.h>

#include <atomic>
#include <mutex>

#include "mesh/node/mesh_node.h"
#include "mesh/rpc/cancel.h"
#include "python/rpc.h"

namespace vyx::python::rpc {

// Turns the options dictionary of a call into a ParsedOptions, and links the call to a Cancellable
// so that another thread can end it. parse_sync_options is the entry point: it checks the
// cancellation keys, has call_options_from_dict read the rest, then mints a token and stores it
// with the node in the Cancellable. From then on cancel() can take that pair and cancel the token
// on the node, until disarm() removes it. A latch and a mutex in the Cancellable settle the race
// between arming and cancelling. References to a node are let go outside the mutex and without the
// interpreter lock.
inline namespace rpc_options_local {
namespace {

// A ConversionError carries either a finished exception object or just a type and a message. The
// second form is written out to read like the first, for example "TypeError: 'int' object cannot
// be converted to 'Sequence'".
std::string conversion_text(const ConversionError& e) {
  if (e.value) return exception_text(e.value.get());
  return fmt::format("{}: {}", reinterpret_cast<PyTypeObject*>(e.type.get())->tp_name, e.message);
}

// The value under `key`, borrowed; nullptr when absent (no exception set).
PyObject* lookup(PyObject* opts, const char* key) {
  if (opts == nullptr) return nullptr;
  // A key that is present with the value None yields the None object, not nullptr. Readers that
  // want None to mean absent have to test it with given().
  return PyDict_GetItemString(opts, key);
}

Converted<Bytes> header_value(PyObject* o) {
  return bytes_of_sequence(o, "Can't extract `str` to `Vec`", "'Sequence'");
}

Converted<mesh::rpc::Headers> header_list(PyObject* o) {
  // A str is itself a sequence, so without this test it would pass the next check and be reported
  // as a bad item, not as a bad list.
  if (PyUnicode_Check(o)) return std::unexpected(ConversionError(PyExc_TypeError, "Can't extract `str` to `Vec`"));
  if (!PySequence_Check(o)) {
    return std::unexpected(
        ConversionError(PyExc_TypeError, fmt::format("'{}' object cannot be converted to 'Sequence'", type_name(o))));
  }
  // Gives back a list or tuple as it is and copies other sequences into a new list, so the items
  // can be read by index. An exception raised while copying is cleared, as the caller reports the
  // ConversionError instead.
  Ref seq = Ref::steal(PySequence_Fast(o, "expected a sequence"));
  if (!seq) {
    PyErr_Clear();
    return std::unexpected(
        ConversionError(PyExc_TypeError, fmt::format("'{}' object cannot be converted to 'Sequence'", type_name(o))));
  }
  mesh::rpc::Headers out;
  const Py_ssize_t n = PySequence_Fast_GET_SIZE(seq.get());
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* item = PySequence_Fast_GET_ITEM(seq.get(), i);
    if (!PyTuple_Check(item)) {
      return std::unexpected(
          ConversionError(PyExc_TypeError, fmt::format("'{}' object cannot be converted to 'PyTuple'", type_name(item))));
    }
    if (PyTuple_GET_SIZE(item) != 2) {
      return std::unexpected(ConversionError(
          PyExc_ValueError, fmt::format("expected tuple of length 2, but got tuple of length {}", PyTuple_GET_SIZE(item))));
    }
    auto name = to_str(PyTuple_GET_ITEM(item, 0));
    if (!name) return std::unexpected(std::move(name.error()));
    auto value = header_value(PyTuple_GET_ITEM(item, 1));
    if (!value) return std::unexpected(std::move(value.error()));
    out.push_back({std::string(*name), std::move(*value)});
  }
  return out;
}

// Reads a window size under `key`, or under `fallback` when `key` is absent; with both present the
// fallback is not looked at. `read` follows the key actually used, so {"stream_window": "x"} fails
// with a message about stream_window and not stream_window_initial. When neither is there, `out`
// is left untouched and the result is still true.
template <class T>
bool window(PyObject* opts, const char* key, const char* fallback, std::optional<T>& out) {
  const char* read = key;
  PyObject* v = lookup(opts, key);
  if (v == nullptr) {
    read = fallback;
    v = lookup(opts, fallback);
  }
  if (v == nullptr) return true;
  auto n = to_int<T>(v);
  if (!n) {
    raise(PyExc_TypeError, fmt::format("{} must be int: {}", read, conversion_text(n.error())));
    return false;
  }
  out = *n;
  return true;
}

}  // namespace
}  // namespace rpc_options_local

bool deadline_from_dict(PyObject* opts, std::chrono::steady_clock::time_point entered,
                        std::optional<std::chrono::steady_clock::time_point>& out) {
  PyObject* v = lookup(opts, "deadline_ms");
  if (v == nullptr) return true;
  auto ms = to_int<std::uint64_t>(v);
  if (!ms) {
    raise(PyExc_TypeError, "deadline_ms must be int: " + conversion_text(ms.error()));
    return false;
  }
  // The deadline is worked out from the moment the call was entered, not from the current time, so
  // time spent on parsing is not added to what the caller asked for.
  out = frontend::rpc_deadline_in(*ms, entered);
  return true;
}

bool call_options_from_dict(PyObject* opts, std::chrono::steady_clock::time_point entered, ParsedOptions& out) {
  // Whatever `out` held before is discarded, a cancel token included, so a token has to be stored
  // after this function returns. On failure `out` may be partly filled and a Python exception is
  // set.
  out = ParsedOptions{};
  out.started = entered;
  if (opts == nullptr) return true;
  if (!deadline_from_dict(opts, entered, out.deadline)) return false;
  if (!window(opts, "stream_window_initial", "stream_window", out.stream_window_initial)) return false;
  if (!window(opts, "request_window_initial", "request_window", out.request_window_initial)) return false;
  if (PyObject* v = lookup(opts, "request_headers")) {
    auto h = header_list(v);
    if (!h) {
      raise(PyExc_TypeError, "request_headers must be List[Tuple[str, bytes]]: " + conversion_text(h.error()));
      return false;
    }
    out.headers = std::move(*h);
  }
  return true;
}

// --- Cancellable -------------------------------------------------------------------------------

inline namespace rpc_options_local {
namespace {

// The call bound to a Cancellable: its node and its token.
struct Armed {
  // Shared ownership keeps the node alive while a call is armed, so cancel() can use it even if
  // the MeshRpc object has gone.
  std::shared_ptr<MeshNode> node;
  std::uint64_t token = 0;
};

struct CancellableData {
  // Once set, the latch is not cleared again, so a cancelled object stays cancelled for later
  // calls. Being atomic, it can be read by is_cancelled without the mutex.
  std::atomic<bool> pre_cancelled{false};
  std::mutex mu;
  std::optional<Armed> armed;  // guarded by mu
};

CancellableData& cancellable_data(PyObject* self) { return unbox<CancellableData>(self); }

void cancel_on(const std::shared_ptr<MeshNode>& node, std::uint64_t token) { node->cancel(token); }

PyObject* cancellable_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  static constexpr std::array<const char*, 0> kNone{};
  static constexpr Signature sig{"Cancellable", kNone, 0};
  PyObject* unused[1] = {nullptr};
  if (!bind_arguments(sig, args, kwargs, unused)) return nullptr;
  PyObject* o = type->tp_alloc(type, 0);
  if (o == nullptr) return nullptr;
  new (&reinterpret_cast<Boxed<CancellableData>*>(o)->value) CancellableData();
  return o;
}

void cancellable_dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  std::optional<Armed> armed;
  {
    std::lock_guard lock(cancellable_data(self).mu);
    // The pair is swapped out under the mutex and destroyed after it, because the last reference
    // to a node runs its destructor, which should hold neither the mutex nor the interpreter lock.
    armed.swap(cancellable_data(self).armed);
  }
  if (armed) without_gil([&] { armed.reset(); });
  cancellable_data(self).~CancellableData();
  type->tp_free(self);
  Py_DECREF(type);
}

PyObject* cancellable_cancel(PyObject* self, PyObject*) {
  auto& d = cancellable_data(self);
  // The latch is set before the mutex is taken. If arming got the mutex first, the swap below
  // finds its pair; if arming comes later, it sees the latch and cancels its own token. With the
  // store after the locked block, a call armed in between would miss the cancellation.
  d.pre_cancelled.store(true);
  std::optional<Armed> armed;
  {
    std::lock_guard lock(d.mu);
    // Taking the pair out means that a second cancel() finds nothing and does not cancel the same
    // token again.
    armed.swap(d.armed);
    if (armed) cancel_on(armed->node, armed->token);
  }
  if (armed) without_gil([&] { armed.reset(); });
  Py_RETURN_NONE;
}

PyObject* cancellable_is_cancelled(PyObject* self, PyObject*) {
  return PyBool_FromLong(cancellable_data(self).pre_cancelled.load() ? 1 : 0);
}

PyMethodDef g_cancellable_methods[] = {
    {"cancel", cancellable_cancel, METH_NOARGS,
     "cancel($self)\n--\n\n"
     "Request cancellation. Idempotent. If no call is in flight\n"
     "(or the Cancellable hasn't been used yet), latches the\n"
     "request \xe2\x80\x94 the next call issued with this Cancellable will\n"
     "short-circuit to cancelled."},
    {"is_cancelled", cancellable_is_cancelled, METH_NOARGS,
     "is_cancelled($self)\n--\n\n`True` once cancel() has been called."},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot g_cancellable_slots[] = {
    {Py_tp_doc, const_cast<char*>(
                    "Cancellable()\n--\n\n"
                    "Caller-side cancellation of one vRPC call. Pass it as ``opts={'cancel': cancel}``;\n"
                    "``cancel.cancel()`` from another thread aborts the call mid-flight: a CANCEL frame\n"
                    "goes out on the wire and the caller observes ``RpcCancelledError`` for a unary\n"
                    "call, or the end of the stream for a streaming call. A ``cancel()`` made before\n"
                    "any call latches, and every call armed with this object afterwards is cancelled\n"
                    "at once.")},
    {Py_tp_new, reinterpret_cast<void*>(cancellable_new)},
    {Py_tp_methods, g_cancellable_methods},
    {Py_tp_dealloc, reinterpret_cast<void*>(cancellable_dealloc)},
    {0, nullptr},
};
// Unlike MeshRpc, this type may be subclassed in Python, which is why the check in
// parse_sync_options accepts instances of subclasses.
PyType_Spec g_cancellable_spec = {"_vyx.Cancellable", sizeof(Boxed<CancellableData>), 0,
                                  Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE, g_cancellable_slots};
PyTypeObject* g_cancellable_type = nullptr;

}  // namespace
}  // namespace rpc_options_local

PyTypeObject* cancellable_type() { return cached_type(g_cancellable_type, g_cancellable_spec); }

// Ends the link between a call and its Cancellable, and does nothing when repeated because `c_` is
// emptied at the end. The latch is left alone, so a cancelled object remains cancelled. `c_` is
// released last, since it keeps alive the mutex and the slot used above it.
void ArmedCancellable::disarm() {
  if (!c_) return;
  std::optional<Armed> armed;
  {
    std::lock_guard lock(cancellable_data(c_.get()).mu);
    armed.swap(cancellable_data(c_.get()).armed);
  }
  if (armed) without_gil([&] { armed.reset(); });
  c_ = Ref();
}

bool parse_sync_options(PyObject* opts, std::chrono::steady_clock::time_point entered,
                        const std::shared_ptr<MeshNode>& node, ParsedOptions& out, ArmedCancellable& armed) {
  // {"cancel": None} counts as if the key had been left out, and the same holds for cancel_token,
  // so neither conflicts with the other key.
  PyObject* cancel = given(lookup(opts, "cancel")) ? lookup(opts, "cancel") : nullptr;
  PyObject* token = given(lookup(opts, "cancel_token")) ? lookup(opts, "cancel_token") : nullptr;
  if (cancel != nullptr && token != nullptr) {
    raise(PyExc_ValueError,
          "opts['cancel'] and opts['cancel_token'] are mutually exclusive; pass one or the other");
    return false;
  }
  PyTypeObject* ctype = cancellable_type();
  if (ctype == nullptr) return false;
  // This check must come before cancellable_data, which reinterprets the object's memory without
  // looking at its type.
  if (cancel != nullptr && PyObject_TypeCheck(cancel, ctype) == 0) {
    raise(PyExc_TypeError, fmt::format("opts['cancel'] must be a vyx.Cancellable: TypeError: '{}' object is not an "
                                       "instance of 'Cancellable'",
                                       type_name(cancel)));
    return false;
  }
  std::optional<std::uint64_t> explicit_token;
  if (token != nullptr) {
    auto t = to_int<std::uint64_t>(token);
    if (!t) {
      raise(PyExc_TypeError, "opts['cancel_token'] must be a non-negative int: " + conversion_text(t.error()));
      return false;
    }
    if (*t == 0) {
      raise(PyExc_ValueError,
            "opts['cancel_token'] == 0 is the 'no token' sentinel; pass None or omit the key instead");
      return false;
    }
    explicit_token = *t;
  }
  // Everything that can fail comes before the arming below, so a rejected dictionary never leaves
  // a pair in the Cancellable. The token is written afterwards because this call resets `out`.
  if (!call_options_from_dict(opts, entered, out)) return false;
  if (explicit_token) out.cancel_token = explicit_token;
  if (cancel != nullptr) {
    auto& d = cancellable_data(cancel);
    const std::uint64_t minted = mesh::rpc::next_cancel_token();
    std::optional<Armed> previous;
    {
      // The latch is read under the mutex: a cancel() racing this arming either finds the
      // pair stored or has set the latch before we look.
      std::lock_guard lock(d.mu);
      if (d.pre_cancelled.load()) {
        // With the latch already set, the fresh token is cancelled on the node before the call is
        // issued and no pair is stored. Parsing still succeeds, and the call goes on carrying the
        // cancelled token.
        cancel_on(node, minted);
      } else {
        // A pair left by an earlier arming is replaced, and its node reference is moved out so
        // that it can be dropped after the mutex is released.
        previous.swap(d.armed);
        d.armed.emplace(Armed{node, minted});
      }
    }
    if (previous) without_gil([&] { previous.reset(); });
    out.cancel_token = minted;
    // The guard takes its own reference, so the Cancellable lives until disarm() even if the
    // caller drops the dictionary while the call runs.
    armed = ArmedCancellable(Ref::borrow(cancel));
  }
  return true;
}

}  // namespace vyx::python::rpc
