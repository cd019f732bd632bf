// WriteToken: the receipt of one write on one origin's chain, as an immutable Python value
// that prints in its text form, parses it back, hashes (the same in every process) and
// compares by value.
#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "crypto/siphash.h"
#include "python/zuzove.h"

namespace vyx::python {

inline namespace write_token_local {
namespace {

// Unboxes without checking the type, so the caller must already know the object is a WriteToken.
// CPython ensures this for self in the slots and getters; token_richcompare and write_token_of
// check the other object first.
rezaz::WriteToken& token(PyObject* self) { return unbox<rezaz::WriteToken>(self); }

// Holds the converted constructor arguments. Both fields are bound as required parameters, and
// token_new dereferences them only once convert_params has succeeded.
struct TokenArgs {
  std::optional<std::uint64_t> origin_hash;
  std::optional<std::uint64_t> seq;
};
// The order here is the positional order in Python and the order of the slots in token_new's
// argument array, so WriteToken(171, 7) means origin 171, seq 7.
constexpr Param<TokenArgs> kTokenParams[] = {
    required_param<&TokenArgs::origin_hash>("origin_hash", "The writer's origin hash."),
    required_param<&TokenArgs::seq>("seq", "The log sequence number of the write."),
};
constexpr auto kTokenNames = param_names(kTokenParams);
constexpr Signature kTokenSignature{"WriteToken", kTokenNames, 2};

PyObject* token_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  PyObject* a[2];
  if (!bind_arguments(kTokenSignature, args, kwargs, a)) return nullptr;
  TokenArgs t;
  if (!convert_params(kTokenParams, a, t)) return nullptr;
  return box(type, rezaz::WriteToken{*t.origin_hash, *t.seq}).release();
}

constexpr const char* kTextParams[] = {"s"};
constexpr Signature kFromStringSignature{"from_string", kTextParams, 1};

// Registered as a static method, so the first parameter carries no type and the result is boxed
// with write_token_type().
PyObject* token_from_string(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* a[1];
  if (!bind_arguments(kFromStringSignature, args, nargs, kwnames, a)) return nullptr;
  auto text = to_str(a[0]);
  if (!text) {
    raise_noted(text.error(), "s");
    return nullptr;
  }
  // Only the canonical form: the origin in lowercase digits without a sign (the log layer's
  // parse is more lenient).
  const auto colon = text->find(':');
  // The character check runs only when exactly 16 characters precede the first colon; a missing or
  // misplaced colon is left to parse. "00000000000000AB:7" is rejected here for its uppercase
  // digits, while "00000000000000ab:7" goes on.
  if (colon == 16 && !std::all_of(text->begin(), text->begin() + 16, [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
      })) {
    raise(PyExc_ValueError, "invalid WriteToken: " + std::string(rezaz::message(rezaz::WriteTokenParseError::BadOrigin)));
    return nullptr;
  }
  auto parsed = rezaz::WriteToken::parse(*text);
  if (!parsed) {
    raise(PyExc_ValueError, "invalid WriteToken: " + std::string(rezaz::message(parsed.error())));
    return nullptr;
  }
  return box(write_token_type(), *parsed).release();
}

PyObject* token_str(PyObject* self) { return new_str(token(self).to_string()).release(); }

// The origin is printed in hex with a 0x prefix and no zero padding: origin 171 and seq 7 give
// WriteToken(origin_hash=0xab, seq=7), which is also a valid constructor call.
PyObject* token_repr(PyObject* self) {
  return new_str(fmt::format("WriteToken(origin_hash={:#x}, seq={})", token(self).origin_hash, token(self).seq))
      .release();
}

Py_hash_t token_hash(PyObject* self) {
  std::array<std::uint8_t, 16> bytes{};
  // Shifting lays out each number lowest byte first whatever the host's byte order, origin in
  // bytes 0 to 7 and seq in 8 to 15. An origin of 0x0102 starts with 02, 01. Changing this layout
  // changes the hashes.
  for (int i = 0; i < 8; ++i) {
    bytes[i] = static_cast<std::uint8_t>(token(self).origin_hash >> (8 * i));
    bytes[8 + i] = static_cast<std::uint8_t>(token(self).seq >> (8 * i));
  }
  const auto h = static_cast<Py_hash_t>(crypto::siphash13(0, 0, ByteView(bytes.data(), bytes.size())));
  // CPython reserves -1 from a hash slot for a raised exception, so a real hash of -1 becomes -2.
  return h == -1 ? -2 : h;
}

PyObject* token_richcompare(PyObject* self, PyObject* other, int op) {
  // NotImplemented lets Python try the other operand: ordering two tokens ends in TypeError, while
  // == against an unrelated type such as int falls back to identity and gives False.
  if ((op != Py_EQ && op != Py_NE) || !PyObject_TypeCheck(other, write_token_type())) Py_RETURN_NOTIMPLEMENTED;
  const bool equal = token(self) == token(other);
  return PyBool_FromLong(op == Py_EQ ? equal : !equal);
}

// The null setters make both attributes read-only, which keeps a token's hash stable while it is a
// dict key or set member.
PyGetSetDef g_token_getset[] = {
    {"origin_hash", [](PyObject* self, void*) { return new_u64(token(self).origin_hash).release(); }, nullptr, nullptr,
     nullptr},
    {"seq", [](PyObject* self, void*) { return new_u64(token(self).seq).release(); }, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMethodDef g_token_methods[] = {
    {"from_string", fastcall_method(token_from_string), METH_FASTCALL | METH_KEYWORDS | METH_STATIC,
     "from_string(s)\n--\n\nParse a token from its `<16-hex-origin>:<seq>` string form."},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot g_token_slots[] = {
    {Py_tp_doc, const_cast<char*>("WriteToken(origin_hash, seq)\n--\n\nAddresses a single write on a specific "
                                  "origin's chain. Pair it with a typed adapter's "
                                  "`wait_for_token(token, deadline_ms=...)` to read your own writes.")},
    {Py_tp_new, reinterpret_cast<void*>(token_new)},
    {Py_tp_getset, g_token_getset},
    {Py_tp_methods, g_token_methods},
    {Py_tp_str, reinterpret_cast<void*>(token_str)},
    {Py_tp_repr, reinterpret_cast<void*>(token_repr)},
    {Py_tp_hash, reinterpret_cast<void*>(token_hash)},
    {Py_tp_richcompare, reinterpret_cast<void*>(token_richcompare)},
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc_boxed<rezaz::WriteToken>)},
    {0, nullptr},
};
// Without Py_TPFLAGS_BASETYPE, Python code cannot subclass the type.
PyType_Spec g_token_spec = {"_vyx.WriteToken", sizeof(Boxed<rezaz::WriteToken>), 0, Py_TPFLAGS_DEFAULT,
                            g_token_slots};
PyTypeObject* g_token_type = nullptr;

}  // namespace
}  // namespace write_token_local

PyTypeObject* write_token_type() { return cached_type(g_token_type, g_token_spec); }

// Returns the token by value, so the result does not depend on arg staying alive. On a type
// mismatch it raises TypeError noted with param and returns nullopt, which the caller should pass
// on as a failure.
std::optional<rezaz::WriteToken> write_token_of(PyObject* arg, std::string_view param) {
  PyTypeObject* type = write_token_type();
  if (type == nullptr) return std::nullopt;
  if (!PyObject_TypeCheck(arg, type)) {
    // None is named by its value, as 'None', rather than by its type like other objects.
    const std::string msg = arg == Py_None
                                ? std::string("'None' is not an instance of 'WriteToken'")
                                : fmt::format("'{}' object is not an instance of 'WriteToken'", type_name(arg));
    raise_noted(ConversionError(PyExc_TypeError, msg), param);
    return std::nullopt;
  }
  return token(arg);
}

}  // namespace vyx::python
