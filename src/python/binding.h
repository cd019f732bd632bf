// The helper layer under every binding area of _vyx: owned references, argument binding with
// the interpreter's own wording for signature mistakes, typed conversions whose failures name
// the parameter, cached type objects and module registration with __all__.
//
// Everything here is called with the interpreter lock held (without_gil releases it for the
// length of one call). Functions that report failure with `false` or nullptr leave the Python
// exception set.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cxxabi.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <limits>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace vyx::python {

// An owned (strong) reference; moves, never copies.
class Ref {
 public:
  Ref() noexcept = default;
  static Ref steal(PyObject* p) noexcept { return Ref(p); }
  static Ref borrow(PyObject* p) noexcept {
    Py_XINCREF(p);
    return Ref(p);
  }
  Ref(Ref&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  Ref& operator=(Ref&& o) noexcept {
    if (this != &o) {
      Py_XDECREF(p_);
      p_ = std::exchange(o.p_, nullptr);
    }
    return *this;
  }
  Ref(const Ref&) = delete;
  Ref& operator=(const Ref&) = delete;
  ~Ref() { Py_XDECREF(p_); }

  PyObject* get() const noexcept { return p_; }
  PyObject* release() noexcept { return std::exchange(p_, nullptr); }
  explicit operator bool() const noexcept { return p_ != nullptr; }

 private:
  explicit Ref(PyObject* p) noexcept : p_(p) {}
  PyObject* p_ = nullptr;
};

// --- conversions -------------------------------------------------------------------------------

// Why one argument could not be converted: the exception type to raise (a built-in one, or the
// type of the interpreter's own failure) and its message. Raised later, once the parameter's
// name is known.
struct ConversionError {
  Ref type;
  std::string message;
  // The interpreter's own exception when the conversion failed inside it (a str holding lone
  // surrogates, a sequence whose items cannot be read). It is raised as it is: its type may
  // not be constructible from a message alone (UnicodeEncodeError takes five arguments).
  Ref value;

  ConversionError(PyObject* exception_type, std::string text)
      : type(Ref::borrow(exception_type)), message(std::move(text)) {}
};
template <class T>
using Converted = std::expected<T, ConversionError>;

// The object's type name as messages show it ("int", "NoneType").
std::string type_name(PyObject* o);
// str(o), or a placeholder when that fails (the failure is cleared).
std::string object_text(PyObject* o);

// A str (or subclass) as UTF-8, borrowed from the object: valid while the object lives.
Converted<std::string_view> to_str(PyObject* o);
// True or False only.
Converted<bool> to_bool(PyObject* o);
// Any object Python's float conversion accepts (an int too).
Converted<double> to_f64(PyObject* o);
// The same, narrowed to a 32-bit float.
Converted<float> to_f32(PyObject* o);
// A dict or a subclass of it.
Converted<PyObject*> to_dict(PyObject* o);
// None or a type (the first argument of __exit__).
Converted<PyObject*> to_optional_type(PyObject* o);
// A sequence of str that is not itself a str; the element views borrow from `o`'s elements,
// which stay alive as long as `o` and the returned holder.
struct StrSequence {
  Ref items;  // the sequence as a list or tuple, keeping every element alive
  std::vector<std::string_view> texts;
};
Converted<StrSequence> to_str_sequence(PyObject* o);

namespace detail {
Converted<std::uint64_t> to_u64(PyObject* o, std::uint64_t max, std::string_view width);
Converted<std::int64_t> to_i64(PyObject* o);
}  // namespace detail

// A Python int in the range of T (unsigned 8 to 64 bits, or int64_t). Other types are a
// TypeError, values outside the range an OverflowError.
template <class T>
Converted<T> to_int(PyObject* o) {
  if constexpr (std::is_same_v<T, std::int64_t>) {
    return detail::to_i64(o);
  } else {
    static_assert(std::is_unsigned_v<T>);
    constexpr std::string_view width = sizeof(T) == 1   ? "an unsigned 8-bit"
                                       : sizeof(T) == 2 ? "an unsigned 16-bit"
                                       : sizeof(T) == 4 ? "an unsigned 32-bit"
                                                        : "an unsigned 64-bit";
    auto v = detail::to_u64(o, std::numeric_limits<T>::max(), width);
    if (!v) return std::unexpected(std::move(v.error()));
    return static_cast<T>(*v);
  }
}

// The conversion chosen by the target type: str as a borrowed std::string_view, bool, float, or
// one of the integer types of to_int.
template <class T>
Converted<T> to_value(PyObject* o) {
  if constexpr (std::is_same_v<T, std::string_view>) {
    return to_str(o);
  } else if constexpr (std::is_same_v<T, bool>) {
    return to_bool(o);
  } else if constexpr (std::is_same_v<T, float>) {
    return to_f32(o);
  } else if constexpr (std::is_same_v<T, double>) {
    return to_f64(o);
  } else {
    return to_int<T>(o);
  }
}

// The bytes of a bytes or bytearray object (subclasses included) or of a sequence of ints in
// 0..255, never of a str. `refuse(o)` makes the error for a str and for anything else that is
// not such a sequence; an item out of range fails as its own conversion does.
template <class Refuse>
Converted<std::vector<std::uint8_t>> bytes_like(PyObject* o, Refuse refuse) {
  if (PyBytes_Check(o)) {
    const auto* p = reinterpret_cast<const std::uint8_t*>(PyBytes_AS_STRING(o));
    return std::vector<std::uint8_t>(p, p + PyBytes_GET_SIZE(o));
  }
  if (PyByteArray_Check(o)) {
    const auto* p = reinterpret_cast<const std::uint8_t*>(PyByteArray_AS_STRING(o));
    return std::vector<std::uint8_t>(p, p + PyByteArray_GET_SIZE(o));
  }
  if (PyUnicode_Check(o) || !PySequence_Check(o)) return std::unexpected(refuse(o));
  Ref items = Ref::steal(PySequence_Fast(o, "expected a sequence"));
  if (!items) {
    PyErr_Clear();
    return std::unexpected(refuse(o));
  }
  const Py_ssize_t n = PySequence_Fast_GET_SIZE(items.get());
  std::vector<std::uint8_t> out;
  out.reserve(static_cast<std::size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    auto v = to_int<std::uint8_t>(PySequence_Fast_GET_ITEM(items.get(), i));
    if (!v) return std::unexpected(std::move(v.error()));
    out.push_back(*v);
  }
  return out;
}

// --- raising -----------------------------------------------------------------------------------

// Sets `type` with `message` as the pending exception.
void raise(PyObject* type, std::string_view message);
// Raises the conversion's exception unchanged, with the note "while processing '<param>'"
// attached through add_note (when add_note itself fails the note is left out).
void raise_noted(const ConversionError& e, std::string_view param);
// Raises the conversion's exception with its message led by "argument '<param>': ".
void raise_named(const ConversionError& e, std::string_view param);

// --- argument binding --------------------------------------------------------------------------

// A fixed parameter list: `display` names the callable in messages ("Vyx.poll"); the first
// `required` parameters must be given.
struct Signature {
  const char* display;
  std::span<const char* const> params;
  std::size_t required = 0;
};

// A method's signature on a blocking class and on its asyncio sibling, each named as its class
// names it in errors.
struct SignaturePair {
  Signature blocking;
  Signature awaitable;
  const Signature& of(bool async) const noexcept { return async ? awaitable : blocking; }
};

// Binds positional and keyword arguments to the parameters; out[i] is the argument given for
// parameter i (borrowed) or nullptr. Refuses extra positional arguments, unknown keywords,
// parameters given twice and missing required ones with TypeError.
bool bind_arguments(const Signature& sig, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                    PyObject** out);
bool bind_arguments(const Signature& sig, PyObject* args, PyObject* kwargs, PyObject** out);

// For a callable whose parameters after the first `positional` are keyword-only (a "*" in its
// text signature): false, with the interpreter's TypeError set, when more were given by position.
bool keyword_only_after(const Signature& sig, Py_ssize_t nargs, Py_ssize_t positional);

// The argument converted as to_value<T> does, or nullopt with the conversion's error raised
// naming `param` (raise_named).
template <class T>
std::optional<T> named_arg(PyObject* o, std::string_view param);

// An optional argument counts as given when it is present and not None.
inline bool given(PyObject* arg) noexcept { return arg != nullptr && arg != Py_None; }

// A text argument that may be absent or None (an empty inner optional); nullopt (outer) when
// it was refused, with the conversion's error raised naming `param`.
std::optional<std::optional<std::string>> optional_text(PyObject* o, std::string_view param);

template <class T>
std::optional<T> named_arg(PyObject* o, std::string_view param) {
  auto v = to_value<T>(o);
  if (!v) {
    raise_named(v.error(), param);
    return std::nullopt;
  }
  return *v;
}

// --- parameter tables --------------------------------------------------------------------------

// One parameter of a callable whose arguments fill the record Args: its name, its line in the
// docstring's parameter list, the conversion of an argument into its member, and whether the
// argument is converted even when it is None (a required parameter, which None does not
// satisfy). Entries are made with param<&Args::member>(name, doc); a table of them is the
// callable's signature (param_names) and its conversion (convert_params), so no argument is
// found by position.
template <class Args>
struct Param {
  const char* name;
  const char* doc;
  std::optional<ConversionError> (*convert)(PyObject* arg, Args& out);
  bool required = false;
};

namespace detail {
template <class T>
struct optional_of;
template <class T>
struct optional_of<std::optional<T>> {
  using type = T;
};
template <class M>
struct member_of;
template <class C, class T>
struct member_of<T C::*> {
  using record = C;
  using value = typename optional_of<T>::type;
};

template <auto Member>
std::optional<ConversionError> convert_member(PyObject* arg, typename member_of<decltype(Member)>::record& out) {
  auto v = to_value<typename member_of<decltype(Member)>::value>(arg);
  if (!v) return std::move(v.error());
  out.*Member = *v;
  return std::nullopt;
}
}  // namespace detail

// The entry of a member std::optional<T>, T one of to_value's types. The required
// parameters come first in a table, and its Signature counts them.
template <auto Member>
constexpr Param<typename detail::member_of<decltype(Member)>::record> param(const char* name, const char* doc) {
  return {name, doc, &detail::convert_member<Member>, false};
}
template <auto Member>
constexpr Param<typename detail::member_of<decltype(Member)>::record> required_param(const char* name,
                                                                                    const char* doc) {
  return {name, doc, &detail::convert_member<Member>, true};
}

// The parameter names of a table in its order, for its Signature.
template <class Args, std::size_t N>
constexpr std::array<const char*, N> param_names(const Param<Args> (&table)[N]) {
  std::array<const char*, N> names{};
  for (std::size_t i = 0; i < N; ++i) names[i] = table[i].name;
  return names;
}

// Converts the bound arguments (args[i] is the argument bound to table[i], or nullptr) in
// table order; an optional parameter left out or given None is skipped. The first failure
// raises the conversion's exception naming its parameter, by default in a note (raise_noted;
// raise_named puts the name in the message) and returns false.
template <class Args, std::size_t N>
bool convert_params(const Param<Args> (&table)[N], PyObject* const* args, Args& out,
                    void (*raise_failure)(const ConversionError&, std::string_view) = raise_noted) {
  for (std::size_t i = 0; i < N; ++i) {
    if (table[i].required ? args[i] == nullptr : !given(args[i])) continue;
    if (auto failed = table[i].convert(args[i], out)) {
      raise_failure(*failed, table[i].name);
      return false;
    }
  }
  return true;
}

// The docstring of a table-driven callable with the text signature `signature` (the line the
// interpreter shows, "poll($self, limit, cursor=None)"): the introduction, the parameter list
// under "Args:", and the closing text when there is one.
template <class Args, std::size_t N>
std::string signature_doc(std::string_view signature, const Param<Args> (&table)[N], std::string_view intro,
                          std::string_view closing = {}) {
  std::string doc(signature);
  doc += "\n--\n\n";
  doc += intro;
  doc += "\n\nArgs:";
  for (const auto& p : table) {
    doc += "\n    ";
    doc += p.name;
    doc += ": ";
    doc += p.doc;
  }
  if (!closing.empty()) {
    doc += "\n\n";
    doc += closing;
  }
  return doc;
}

// signature_doc with the signature written from the table: "Vyx.poll" gives
// "poll($self, limit, cursor=None)" (a method's display name holds a dot).
template <class Args, std::size_t N>
std::string table_doc(std::string_view display, const Param<Args> (&table)[N], std::string_view intro,
                      std::string_view closing = {}) {
  const auto dot = display.rfind('.');
  std::string signature(dot == std::string_view::npos ? display : display.substr(dot + 1));
  signature += dot == std::string_view::npos ? "(" : "($self, ";
  for (std::size_t i = 0; i < N; ++i) {
    if (i > 0) signature += ", ";
    signature += table[i].name;
    if (!table[i].required) signature += "=None";
  }
  signature += ")";
  return signature_doc(signature, table, intro, closing);
}

// --- the interpreter lock ----------------------------------------------------------------------

// Threads at interpreter exit. Once the interpreter finalises, it ends every other thread that
// takes its lock (its own, ours, any) by unwinding it (pthread_exit). Through our frames that
// unwind would run destructors that drop Python objects without the lock, and a catch-all on
// the way (a runtime thread's) would end the process ("exception not rethrown"). So wherever
// our code takes the lock, or calls Python code that lets go of it and takes it back, a thread
// that the interpreter ends there parks instead: it blocks for the rest of the process,
// holding neither the lock nor anything of ours that another thread waits for.
[[noreturn]] void park_for_exit() noexcept;

// Runs f() (a call into the interpreter) and returns what it returns; a thread the interpreter
// ends inside it parks (park_for_exit). Other exceptions pass unchanged.
template <class F>
decltype(auto) parking_at_exit(F&& f) {
  try {
    return std::forward<F>(f)();
  } catch (abi::__forced_unwind&) {
    park_for_exit();
  }
}

// PyEval_RestoreThread and PyGILState_Ensure through parking_at_exit.
void restore_thread(PyThreadState* state) noexcept;
PyGILState_STATE ensure_gil() noexcept;

// A KeyboardInterrupt pending from Python code that the module called for a callback (a daemon's
// snapshot, say), which has no way to report it: true, with the exception cleared and SIGINT
// noted again for the interpreter, which runs its handler once the program's own call is back
// (KeyboardInterrupt then, as for a signal landing just after a call); false for any other
// exception, left pending.
bool hand_back_interrupt() noexcept;

// Runs f() with the interpreter lock released, so that the program's other Python threads run
// while f waits, and returns what f returns; the lock is taken back before returning, also
// when f throws (a thread that comes back once the interpreter finalises parks there). f must
// not touch any Python object: its arguments are converted to C++ values before, and its
// results are made Python objects after.
template <class F>
decltype(auto) without_gil(F&& f) {
  struct Retake {
    PyThreadState* state;
    ~Retake() { restore_thread(state); }
  } retake{PyEval_SaveThread()};
  return std::forward<F>(f)();
}

// Takes `lock` (a std::unique_lock or std::shared_lock not yet holding its mutex). A thread
// that holds the mutex may itself be waiting for the interpreter lock, so a mutex that is taken
// is waited for with the interpreter lock released, never while holding it.
template <class Lock>
void lock_without_gil(Lock& lock) {
  if (lock.try_lock()) return;
  without_gil([&] { lock.lock(); });
}

// The fastcall signature as a method table entry.
template <class F>
PyCFunction fastcall_method(F f) {
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(f));
}

// --- context managers --------------------------------------------------------------------------

// __enter__ of an object that is its own context: the object itself.
inline PyObject* self_enter(PyObject* self, PyObject*) { return Ref::borrow(self).release(); }

// The arguments of an __exit__, each optional.
inline constexpr const char* kClosingExitParams[] = {"_exc_type", "_exc_val", "_exc_tb"};
inline constexpr Signature kClosingExit{"__exit__", kClosingExitParams, 0};

// __exit__ as `Close(self, nullptr)`: the exception, if any, goes on; one the close raises
// takes its place.
template <PyObject* (*Close)(PyObject*, PyObject*), const Signature& Sig = kClosingExit>
PyObject* exit_closes(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* a[3];
  if (!bind_arguments(Sig, args, nargs, kwnames, a)) return nullptr;
  Ref closed = Ref::steal(Close(self, nullptr));
  if (!closed) return nullptr;
  Py_RETURN_FALSE;
}

// --- values ------------------------------------------------------------------------------------

Ref new_str(std::string_view utf8);
Ref new_u64(std::uint64_t v);
// A new bytes object holding a copy of `bytes`.
Ref new_bytes_of(std::span<const std::uint8_t> bytes);
// A new list of str, one per item.
Ref new_str_list(const std::vector<std::string>& items);

// The debug form of an optional text: None, or Some("...") with quotes, backslashes
// and control characters escaped.
std::string debug_optional_text(const std::optional<std::string>& text);

// --- native objects ----------------------------------------------------------------------------

// A Python object whose payload is one C++ value, built in place and destroyed with the object.
template <class T>
struct Boxed {
  PyObject_HEAD
  T value;
};

template <class T>
T& unbox(PyObject* self) noexcept {
  return reinterpret_cast<Boxed<T>*>(self)->value;
}

// A new instance of `type` (a heap type whose basic size is sizeof(Boxed<T>)) holding `value`.
template <class T>
Ref box(PyTypeObject* type, T value) {
  if (type == nullptr) return {};
  PyObject* o = type->tp_alloc(type, 0);
  if (o == nullptr) return {};
  new (&reinterpret_cast<Boxed<T>*>(o)->value) T(std::move(value));
  return Ref::steal(o);
}

// tp_dealloc of a Boxed<T> heap type.
template <class T>
void dealloc_boxed(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  unbox<T>(self).~T();
  type->tp_free(self);
  Py_DECREF(type);
}

// --- types and registration --------------------------------------------------------------------

// The type built from `spec` on first use, kept in `slot` for the life of the process.
PyTypeObject* cached_type(PyTypeObject*& slot, PyType_Spec& spec);

// Adds `value` (borrowed) to the module under `name` and appends `name` to the module's
// __all__, which is created empty on the first addition.
bool add_to_module(PyObject* module, const char* name, PyObject* value);

// Calls `fn` with the module `module_name` imported (json, atexit); nullptr on failure.
Ref import_module(const char* module_name);

}  // namespace vyx::python
