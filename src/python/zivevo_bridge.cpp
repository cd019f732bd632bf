// The bridge that hosts a Python object as a supervised daemon. It keeps the attribute values
// it read at registration (normally bound methods), not the object, and calls them with the
// interpreter lock taken on whichever thread the host calls from. No Python exception leaves
// it: `process` and `restore` turn them into daemon errors, the optional callbacks into one
// warning line on standard error and a safe default.
#include <fmt/format.h>

#include <cmath>
#include <cstdio>

#include "python/rpc.h"
#include "python/zivevo.h"

namespace vyx::python::zivevo_py {

namespace dm = vyx::compute::daemon;
using rpc::SharedRef;

// Names in both namespaces stay visible to unqualified lookup, so build_daemon_bridge can name
// PyDaemonBridge directly, while the anonymous one keeps everything inside local to this
// translation unit.
inline namespace zivevo_bridge_local {
namespace {

// The newline is joined to the text first, so the line goes out in a single fputs call and not in
// two that another thread's output could split.
void warn(const std::string& line) {
  const std::string whole = line + "\n";
  std::fputs(whole.c_str(), stderr);
}

// PyUnicode_Check also accepts subclasses of str, so these are reported as 'str' and not under
// their own class name. Any other object is named by its type, for example 'int'.
ConversionError refuse_bytes(PyObject* o) {
  if (PyUnicode_Check(o)) return {PyExc_TypeError, "'str' object cannot be converted to 'bytes'"};
  return {PyExc_TypeError, fmt::format("'{}' object cannot be converted to 'bytes'", type_name(o))};
}

// The attribute when present and not None; a failed read is discarded.
SharedRef optional_callable(PyObject* o, const char* attr) {
  Ref v = Ref::steal(PyObject_GetAttrString(o, attr));
  if (!v) {
    PyErr_Clear();
    return {};
  }
  // Whether the value can be called is not checked here: `health = 3` is kept, and shows up as a
  // TypeError when health() calls it.
  if (v.get() == Py_None) return {};
  return SharedRef::steal(std::move(v));
}

// The tags a capability attribute declares; nullopt with the exception set.
std::optional<mesh::capability::CapabilitySet> resolve_capabilities(PyObject* o, const char* attr) {
  // A missing attribute, None, and a callable returning None all give this empty set. Only a
  // raising callable or a value that is not a sequence of strings gives nullopt, which makes
  // build_daemon_bridge give up.
  mesh::capability::CapabilitySet set;
  Ref v = Ref::steal(PyObject_GetAttrString(o, attr));
  if (!v) {
    PyErr_Clear();
    return set;
  }
  if (v.get() == Py_None) return set;
  // The attribute may be a method or a plain value: `required_capabilities = ["gpu"]` and a method
  // returning that list end up with the same set.
  if (PyCallable_Check(v.get())) {
    v = Ref::steal(PyObject_CallNoArgs(v.get()));
    if (!v) return std::nullopt;  // the callable's own exception, unchanged
    if (v.get() == Py_None) return set;
  }
  auto texts = to_str_sequence(v.get());
  if (!texts) {
    raise_sdk_err("invalid_daemon",
                  fmt::format("{} must return a list/tuple of tag strings (or None): {}", attr, conversion_text(texts.error())));
    return std::nullopt;
  }
  for (std::string_view t : texts->texts) set.add_tag(t);
  return set;
}

// Matches just these two spellings of each kind; "DEGRADED" or an unknown word falls through to
// the default health. The reason is kept for Degraded alone.
dm::DaemonHealth health_of(std::string_view kind, std::string reason) {
  if (kind == "degraded" || kind == "Degraded") return {dm::DaemonHealth::Kind::Degraded, std::move(reason)};
  if (kind == "unhealthy" || kind == "Unhealthy") return {dm::DaemonHealth::Kind::Unhealthy, {}};
  return {};
}

// A str member of a dict, or nothing.
std::optional<std::string> dict_text(PyObject* d, const char* key) {
  // PyDict_GetItemString returns a borrowed reference, so it is not wrapped in a Ref, which would
  // release a reference this function does not own.
  PyObject* v = PyDict_GetItemString(d, key);
  if (v == nullptr || !PyUnicode_Check(v)) return std::nullopt;
  auto s = to_str(v);
  if (!s) {
    // A str that cannot be read as text counts as absent. The exception has to be cleared, or it
    // would still be pending when the caller goes on to use the interpreter.
    PyErr_Clear();
    return std::nullopt;
  }
  return std::string(*s);
}

// Each callback follows one pattern: the result starts as a local default, a lambda run by
// rpc::with_gil fills it in, and plain C++ values are returned once the lock is released. When
// with_gil reports that the lambda did not run, process, snapshot and restore return an error,
// while the other callbacks keep their default.
class PyDaemonBridge final : public dm::MeshDaemon {
 public:
  // build_daemon_bridge always fills process; the other five are empty when the Python object
  // lacks them, so each must be tested before it is called.
  struct Callables {
    SharedRef process, snapshot, restore, on_control, health, saturation;
  };
  PyDaemonBridge(std::string name, Callables c, mesh::capability::CapabilitySet required,
                 mesh::capability::CapabilitySet optional)
      : name_(std::move(name)), c_(std::move(c)), required_(std::move(required)), optional_(std::move(optional)) {}

  // Name and capability sets were copied at registration, so these getters need no interpreter
  // lock and do not see later changes to the Python object.
  std::string_view name() const override { return name_; }
  mesh::capability::CapabilitySet required_capabilities() const override { return required_; }
  mesh::capability::CapabilitySet optional_capabilities() const override { return optional_; }

  dm::ProcessResult process(const dm::CausalEvent& event) override {
    // A set failure means the call went wrong; its text is built while the lock is held, because
    // the Python exception can only be read there.
    std::optional<std::string> failure;
    std::vector<dm::SharedBytes> out;
    const bool ran = rpc::with_gil([&] { failure = call_process(event, out); });
    if (!ran) return std::unexpected(dm::DaemonError::process_failed("interpreter is finalizing"));
    if (failure) return std::unexpected(dm::DaemonError::process_failed(std::move(*failure)));
    return out;
  }

  // No snapshot callable, or None from it: no state. A snapshot that raises or gives something
  // other than bytes fails, so that nothing that asked for the state goes on without it.
  dm::SnapshotResult snapshot() override {
    // Tested before taking the lock, so a daemon without this callable never waits for the
    // interpreter here.
    if (!c_.snapshot) return std::nullopt;
    // Three outcomes share this variable: bytes, nullopt for no state, or an error. The nullopt
    // set here is what remains when the callable returns None.
    dm::SnapshotResult state = std::nullopt;
    const bool ran = rpc::with_gil([&] {
      Ref r = Ref::steal(PyObject_CallNoArgs(c_.snapshot.get()));
      // The interrupt must be looked for before take_error_text, which takes the pending exception
      // to turn it into text.
      if (!r && hand_back_interrupt()) {  // the program's Ctrl-C: the interpreter raises it
        state = std::unexpected(dm::DaemonError::snapshot_failed(
            fmt::format("snapshot of ZiveVO daemon '{}' was interrupted: KeyboardInterrupt", name_)));
        return;
      }
      if (!r) {
        state = std::unexpected(dm::DaemonError::snapshot_failed(
            fmt::format("snapshot of ZiveVO daemon '{}' raised: {}", name_, take_error_text())));
        return;
      }
      if (r.get() == Py_None) return;
      auto bytes = bytes_like(r.get(), refuse_bytes);
      if (!bytes) {
        state = std::unexpected(dm::DaemonError::snapshot_failed(fmt::format(
            "snapshot of ZiveVO daemon '{}' returned a value that is not bytes: {}", name_, conversion_text(bytes.error()))));
        return;
      }
      // The bytes are copied while `r` is still alive, since the view points into the Python
      // object that `r` keeps.
      state = Bytes(bytes->begin(), bytes->end());
    });
    if (!ran) return std::unexpected(dm::DaemonError::snapshot_failed("interpreter is finalizing"));
    return state;
  }

  std::expected<void, dm::DaemonError> restore(ByteView state) override {
    if (!c_.restore) return {};
    std::optional<std::string> failure;
    const bool ran = rpc::with_gil([&] {
      Ref b = Ref::steal(PyBytes_FromStringAndSize(reinterpret_cast<const char*>(state.data()), static_cast<Py_ssize_t>(state.size())));
      // If the bytes object could not be created, `r` stays empty with that exception pending, so
      // both failures leave through the same "restore raised" path.
      Ref r = b ? Ref::steal(PyObject_CallOneArg(c_.restore.get(), b.get())) : Ref{};
      if (!r) failure = "restore raised: " + take_error_text();
    });
    if (!ran) return std::unexpected(dm::DaemonError::restore_failed("interpreter is finalizing"));
    if (failure) return std::unexpected(dm::DaemonError::restore_failed(std::move(*failure)));
    return {};
  }

  dm::DaemonHealth health() const override {
    if (!c_.health) return {};
    dm::DaemonHealth h;
    rpc::with_gil([&] {
      Ref r = Ref::steal(PyObject_CallNoArgs(c_.health.get()));
      if (!r) {
        warn(fmt::format("ZiveVO daemon health() raised: {}; treating as Healthy", take_error_text()));
        return;
      }
      // Accepts a bare kind such as "degraded" or a dict such as {"kind": "degraded", "reason":
      // "slow"}. A result of another type leaves the default health.
      if (PyUnicode_Check(r.get())) {
        auto s = to_str(r.get());
        if (s) h = health_of(*s, {});
        PyErr_Clear();
      } else if (PyDict_Check(r.get())) {
        const auto kind = dict_text(r.get(), "kind");
        h = health_of(kind.value_or("healthy"), dict_text(r.get(), "reason").value_or(""));
      }
    });
    return h;
  }

  float saturation() const override {
    if (!c_.saturation) return 0.0f;
    float v = 0.0f;
    rpc::with_gil([&] {
      Ref r = Ref::steal(PyObject_CallNoArgs(c_.saturation.get()));
      if (!r) {
        warn(fmt::format("ZiveVO daemon saturation() raised: {}; treating as 0.0", take_error_text()));
        return;
      }
      const double d = PyFloat_AsDouble(r.get());
      // PyFloat_AsDouble returns -1.0 both for an error and for a genuine -1.0; only the pending
      // exception tells them apart. An object that is no number leaves 0.0, a genuine -1.0 goes on
      // to be clamped.
      if (d == -1.0 && PyErr_Occurred()) {
        PyErr_Clear();
        return;
      }
      const auto f = static_cast<float>(d);
      // Brings the value into 0.0 to 1.0: 1.7 becomes 1.0 and -0.25 becomes 0.0. A NaN is passed
      // on as it is.
      v = std::isnan(f) ? f : std::clamp(f, 0.0f, 1.0f);
    });
    return v;
  }

  void on_control(const dm::DaemonControl& c) override {
    if (!c_.on_control) return;
    rpc::with_gil([&] {
      Ref d = daemon_control_to_dict(c);
      if (!d) {
        warn(fmt::format("ZiveVO daemon on_control: failed to build event dict: {}", take_error_text()));
        return;
      }
      Ref r = Ref::steal(PyObject_CallOneArg(c_.on_control.get(), d.get()));
      if (!r) warn(fmt::format("ZiveVO daemon on_control raised: {}; ignoring", take_error_text()));
    });
  }

 private:
  // Returns an empty Ref with the exception pending on any failure. The dict takes its own
  // references to the values, so the local Refs may be released on return.
  static Ref event_dict(const dm::CausalEvent& e) {
    Ref d = Ref::steal(PyDict_New());
    if (!d) return {};
    Ref origin = new_u64(e.link.origin_hash), seq = new_u64(e.link.sequence);
    Ref payload = Ref::steal(PyBytes_FromStringAndSize(reinterpret_cast<const char*>(e.payload.data()),
                                                       static_cast<Py_ssize_t>(e.payload.size())));
    if (!origin || !seq || !payload || PyDict_SetItemString(d.get(), "origin_hash", origin.get()) != 0 ||
        PyDict_SetItemString(d.get(), "sequence", seq.get()) != 0 || PyDict_SetItemString(d.get(), "payload", payload.get()) != 0) {
      return {};
    }
    return d;
  }

  // Returns nullopt on success and the failure text otherwise. Needs the interpreter lock, and
  // leaves `out` empty on every failure, so a batch is never delivered in part.
  std::optional<std::string> call_process(const dm::CausalEvent& e, std::vector<dm::SharedBytes>& out) const {
    Ref d = event_dict(e);
    if (!d) return "build event dict: " + take_error_text();
    Ref r = Ref::steal(PyObject_CallOneArg(c_.process.get(), d.get()));
    if (!r) return "process raised: " + take_error_text();
    if (r.get() == Py_None) return std::nullopt;
    Ref it = Ref::steal(PyObject_GetIter(r.get()));
    if (!it) return "process must return None or an iterable of bytes; got " + take_error_text();
    // Returning b"ab" instead of [b"ab"] fails here: iterating bytes yields the int 97 first,
    // which is refused as an element.
    while (Ref item = Ref::steal(PyIter_Next(it.get()))) {
      auto bytes = bytes_like(item.get(), refuse_bytes);
      if (!bytes) {
        out.clear();
        return "process output element is not bytes: " + conversion_text(bytes.error());
      }
      out.push_back(dm::SharedBytes::copy_of(*bytes));
    }
    // PyIter_Next returns null both at the end and on an error, so a generator that raises after
    // two items is only recognised by the pending exception.
    if (PyErr_Occurred()) {
      out.clear();
      return "iterating process output: " + take_error_text();
    }
    return std::nullopt;
  }

  std::string name_;
  Callables c_;
  mesh::capability::CapabilitySet required_;
  mesh::capability::CapabilitySet optional_;
};

}  // namespace
}  // namespace zivevo_bridge_local

// Needs the interpreter lock. Returns null with a Python exception set when the name, `process` or
// a capability attribute is unusable; the optional callables cannot make it fail.
std::unique_ptr<dm::MeshDaemon> build_daemon_bridge(PyObject* daemon) {
  Ref name_attr = Ref::steal(PyObject_GetAttrString(daemon, "name"));
  if (!name_attr) return raise_sdk_err("invalid_daemon", "daemon has no `name` attribute: " + take_error_text()), nullptr;
  // The name may be a str or a method returning one. An exception raised by that method reaches
  // the caller unchanged, unlike a missing attribute, which becomes "invalid_daemon".
  Ref name_value = PyCallable_Check(name_attr.get()) ? Ref::steal(PyObject_CallNoArgs(name_attr.get())) : std::move(name_attr);
  if (!name_value) return nullptr;
  if (!PyUnicode_Check(name_value.get())) {
    raise(PyExc_TypeError, fmt::format("daemon name must be str, not {}", type_name(name_value.get())));
    return nullptr;
  }
  auto name = to_str(name_value.get());
  if (!name) return raise_named(name.error(), "name"), nullptr;
  Ref process = Ref::steal(PyObject_GetAttrString(daemon, "process"));
  if (!process) return raise_sdk_err("invalid_daemon", "daemon has no `process` method: " + take_error_text()), nullptr;
  PyDaemonBridge::Callables c;
  c.process = SharedRef::steal(std::move(process));
  c.snapshot = optional_callable(daemon, "snapshot");
  c.restore = optional_callable(daemon, "restore");
  c.on_control = optional_callable(daemon, "on_control");
  c.health = optional_callable(daemon, "health");
  c.saturation = optional_callable(daemon, "saturation");
  auto required = resolve_capabilities(daemon, "required_capabilities");
  if (!required) return nullptr;
  auto optional = resolve_capabilities(daemon, "optional_capabilities");
  if (!optional) return nullptr;
  // The name is copied into its own string because `*name` only views the text of `name_value`,
  // which is released on return.
  return std::make_unique<PyDaemonBridge>(std::string(*name), std::move(c), std::move(*required), std::move(*optional));
}

}  // namespace vyx::python::zivevo_py
