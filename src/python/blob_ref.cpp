// BlobRef, the typed handle on one content-addressed blob reference, and the three small value
// types that name how a blob is stored and moved (Encoding, ChunkingStrategy, BandwidthClass).
// Everything here runs with the interpreter lock held and does no input or output.
#include <fmt/format.h>

#include <variant>

#include "crypto/siphash.h"
#include "python/blob.h"
#include "python/exceptions.h"
#include "python/zuzove.h"

namespace vyx::python {

// Exposes C++ blob values to Python as four heap types, each object holding its value in a `Boxed`
// struct. Arguments come in through `bind_arguments` and the converters, and a failed conversion
// is raised with the parameter's name. Results leave as new references given up with `release()`,
// where nullptr means that an exception is pending. Each type has a spec and a global pointer,
// which the accessor functions near the end pass to `cached_type`; boxing and type checks go
// through those accessors. The helpers after the namespace let other bindings unwrap arguments,
// build bytes objects and quote text.
inline namespace blob_ref_local {
namespace {

using blob::Hash32;

// Unboxes without a type check, so `self` must already be known to be a BlobRef: the interpreter
// ensures it for slots and getters, and other callers run `PyObject_TypeCheck` first.
const blob::BlobRef& held(PyObject* self) { return unbox<blob::BlobRef>(self); }

// Error builder handed to `bytes_like`. A str gets its own text because Python does count it as a
// sequence, so the general wording would be wrong for it.
ConversionError not_bytes_sequence(PyObject* o) {
  if (PyUnicode_Check(o)) return {PyExc_TypeError, "Can't extract `str` to `Vec`"};
  return {PyExc_TypeError, fmt::format("'{}' object cannot be converted to 'Sequence'", type_name(o))};
}

Converted<std::vector<std::uint8_t>> hash_bytes(PyObject* o) { return bytes_like(o, not_bytes_sequence); }

// An integer for an 8- or 32-bit field: out-of-range values that fit a signed 64-bit integer
// fail with the narrowing conversion's text, larger ones with the interpreter's own.
template <class T>
Converted<T> to_narrow(PyObject* o) {
  auto v = to_int<std::int64_t>(o);
  if (!v) return std::unexpected(std::move(v.error()));
  // The cast makes both sides of the comparison unsigned. With T = uint8_t, 255 passes while 256
  // and -1 both raise OverflowError.
  if (*v < 0 || static_cast<std::uint64_t>(*v) > std::numeric_limits<T>::max()) {
    return std::unexpected(ConversionError(PyExc_OverflowError, "out of range integral type conversion attempted"));
  }
  return static_cast<T>(*v);
}

// Returns a value only so that it can stand in `return fail(...), nullptr`: the comma operator
// drops the false and yields nullptr, which keeps raising and returning in one statement.
bool fail(const ConversionError& e, std::string_view param) {
  raise_noted(e, param);
  return false;
}

// --- BlobRef -----------------------------------------------------------------------------------

constexpr const char* kNewParams[] = {"uri", "hash", "size"};
// The order of the names fixes the slots that `bind_arguments` fills: a[0] is uri, a[1] hash and
// a[2] size. Reordering them means changing the indexes in `blob_ref_new` too.
constexpr Signature kNewSignature{"BlobRef", kNewParams, 3};

// Converts all three arguments before it looks at the hash length, so a wrongly typed `size` is
// reported ahead of a hash of the wrong length.
PyObject* blob_ref_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  PyObject* a[3];
  if (!bind_arguments(kNewSignature, args, kwargs, a)) return nullptr;
  auto uri = to_str(a[0]);
  if (!uri) return fail(uri.error(), "uri"), nullptr;
  auto hash = hash_bytes(a[1]);
  if (!hash) return fail(hash.error(), "hash"), nullptr;
  auto size = to_int<std::uint64_t>(a[2]);
  if (!size) return fail(size.error(), "size"), nullptr;
  // Must come before the copy below, which writes as many bytes as the caller gave into a fixed
  // array of 32. A shorter hash would otherwise be padded with zeros and a longer one would run
  // past the end.
  if (hash->size() != 32) {
    raise(PyExc_ValueError, fmt::format("BlobRef hash must be 32 bytes, got {}", hash->size()));
    return nullptr;
  }
  Hash32 h{};
  std::copy(hash->begin(), hash->end(), h.begin());
  // Boxes into `type`, not `blob_ref_type()`, so that calling a Python subclass gives an instance
  // of that subclass.
  return box(type, blob::BlobRef::small(h, *size, std::string(*uri))).release();
}

constexpr const char* kTreeParams[] = {"uri", "root_hash", "total_size", "depth"};
constexpr Signature kTreeSignature{"tree_from_parts", kTreeParams, 4};

// Static method, so the first parameter goes unused. It fails in three ways: conversion errors
// that name the parameter, ValueError for the hash length, and BlobError for whatever
// `BlobRef::tree` refuses.
PyObject* blob_ref_tree_from_parts(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* a[4];
  if (!bind_arguments(kTreeSignature, args, nargs, kwnames, a)) return nullptr;
  auto uri = to_str(a[0]);
  if (!uri) return fail(uri.error(), "uri"), nullptr;
  auto root = hash_bytes(a[1]);
  if (!root) return fail(root.error(), "root_hash"), nullptr;
  auto total = to_int<std::uint64_t>(a[2]);
  if (!total) return fail(total.error(), "total_size"), nullptr;
  // Checks only that the value fits a byte: 256 raises OverflowError here, while 5 passes and is
  // left to `BlobRef::tree` to judge.
  auto depth = to_narrow<std::uint8_t>(a[3]);
  if (!depth) return fail(depth.error(), "depth"), nullptr;
  if (root->size() != 32) {
    raise(PyExc_ValueError, fmt::format("tree_from_parts root_hash must be 32 bytes, got {}", root->size()));
    return nullptr;
  }
  Hash32 h{};
  std::copy(root->begin(), root->end(), h.begin());
  auto tree = blob::BlobRef::tree(std::string(*uri), blob::Encoding::replicated(), h, *total, *depth);
  if (!tree) {
    raise_blob_error(tree.error());
    return nullptr;
  }
  // Boxes as a plain BlobRef even when the method is called through a subclass, unlike the
  // constructor.
  return wrap_blob_ref(std::move(*tree)).release();
}

constexpr const char* kBytesParams[] = {"bytes"};
constexpr Signature kFromEncodedSignature{"from_encoded", kBytesParams, 1};

// `decode` has two layers, an error or an optional reference. An error becomes BlobError, an empty
// optional becomes None, and a value is moved into a new object.
PyObject* blob_ref_from_encoded(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* a[1];
  if (!bind_arguments(kFromEncodedSignature, args, nargs, kwnames, a)) return nullptr;
  // Takes a bytes object only, where the hash parameters go through the more lenient `bytes_like`.
  // The view points into the argument, which the caller keeps alive for the length of the call.
  auto bytes = exact_bytes(a[0]);
  if (!bytes) return fail(bytes.error(), "bytes"), nullptr;
  auto decoded = blob::BlobRef::decode(*bytes);
  if (!decoded) {
    raise_blob_error(decoded.error());
    return nullptr;
  }
  // The first star reaches the optional inside the result, and `**decoded` below reaches the
  // reference itself. This test has to stay between the error check and that second step.
  if (!*decoded) Py_RETURN_NONE;
  return wrap_blob_ref(std::move(**decoded)).release();
}

PyObject* blob_ref_encode(PyObject* self, PyObject*) { return bytes_object(held(self).encode()).release(); }

// Stands in for a hash the shape does not have, so that `hash` and `tree_root_hash` return 32
// bytes for every shape and never None.
const Hash32 kZeroHash{};

PyObject* get_uri(PyObject* self, void*) { return new_str(held(self).uri()).release(); }
PyObject* get_hash(PyObject* self, void*) {
  const auto* s = held(self).as_small();
  return bytes_object(s != nullptr ? s->hash : kZeroHash).release();
}
PyObject* get_size(PyObject* self, void*) {
  return new_u64(std::visit(
                     [](const auto& v) -> std::uint64_t {
                       // The shapes name their length differently: Small has `size`, the others
                       // `total_size`. The test is made at compile time for each alternative, so a
                       // new shape with neither field fails to compile instead of reporting a
                       // wrong size.
                       if constexpr (requires { v.size; }) return v.size;
                       else return v.total_size;
                     },
                     held(self).shape))
      .release();
}
PyObject* get_version(PyObject* self, void*) {
  // The cast gives the lambda one return type for every alternative, which `std::visit` requires.
  return PyLong_FromLong(std::visit([](const auto& v) { return static_cast<long>(v.version); }, held(self).shape));
}
PyObject* get_is_tree(PyObject* self, void*) { return PyBool_FromLong(held(self).as_tree() != nullptr); }
// Defined as "not Small", so any shape added to the variant counts as chunked without a change
// here.
PyObject* get_is_chunked(PyObject* self, void*) { return PyBool_FromLong(held(self).as_small() == nullptr); }
PyObject* get_tree_depth(PyObject* self, void*) {
  const auto* t = held(self).as_tree();
  return PyLong_FromLong(t != nullptr ? t->depth : 0);
}
PyObject* get_tree_root_hash(PyObject* self, void*) {
  const auto* t = held(self).as_tree();
  return bytes_object(t != nullptr ? t->root_hash : kZeroHash).release();
}

// The last branch uses the tree pointer without a null test, relying on the variant having just
// three alternatives. A fourth would need its own branch here and in `blob_ref_hash`.
PyObject* blob_ref_repr(PyObject* self) {
  const blob::BlobRef& r = held(self);
  std::string text;
  if (const auto* s = r.as_small()) {
    text = fmt::format("BlobRef(Small, uri={}, size={}, hash={})", quoted_form(s->uri), s->size, blob::hex32(s->hash));
  } else if (const auto* m = r.as_manifest()) {
    text = fmt::format("BlobRef(Manifest, uri={}, size={}, chunks={})", quoted_form(m->uri), m->total_size,
                       m->chunks.size());
  } else {
    const auto* t = r.as_tree();
    text = fmt::format("BlobRef(Tree, uri={}, size={}, depth={}, root_hash={})", quoted_form(t->uri), t->total_size,
                       t->depth, blob::hex32(t->root_hash));
  }
  return new_str(text).release();
}

// Orderings and foreign operands give NotImplemented, after which the interpreter tries the other
// operand and, for `==`, falls back to identity; so `ref == 5` is False, not an error. The check
// is against the base type, so a subclass instance can equal a plain BlobRef.
PyObject* blob_ref_richcompare(PyObject* self, PyObject* other, int op) {
  if ((op != Py_EQ && op != Py_NE) || !PyObject_TypeCheck(other, blob_ref_type())) Py_RETURN_NOTIMPLEMENTED;
  const bool equal = held(self) == held(other);
  return PyBool_FromLong(op == Py_EQ ? equal : !equal);
}

// The byte sequence the hash runs over: the variant index and version, then each field as the
// reference's own hashing writes it (strings end with 0xFF, byte arrays and lists carry their
// length as a u64, integers little-endian).
class HashInput {
 public:
  // Least significant byte first, whatever the host's byte order: 258 is written as 02 01 followed
  // by six zero bytes.
  void u64(std::uint64_t v) {
    for (int i = 0; i < 8; ++i) bytes_.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  }
  void u32(std::uint32_t v) {
    for (int i = 0; i < 4; ++i) bytes_.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  }
  void byte(std::uint8_t v) { bytes_.push_back(v); }
  // The byte 0xFF never occurs in UTF-8, so it marks the end of the string without doubt, and the
  // end of a URI cannot be mistaken for the start of the next field.
  void text(std::string_view s) {
    bytes_.insert(bytes_.end(), s.begin(), s.end());
    bytes_.push_back(0xFF);
  }
  void hash(const Hash32& h) {
    u64(h.size());
    bytes_.insert(bytes_.end(), h.begin(), h.end());
  }
  // Writes the kind as a u64 and the shard counts only where they mean something: Reed-Solomon
  // with k = 10 and m = 4 gives 01, seven zero bytes, 0A, 04, while replicated gives eight zero
  // bytes.
  void encoding(const blob::Encoding& e) {
    u64(e.is_reed_solomon() ? 1 : 0);
    if (e.is_reed_solomon()) {
      byte(e.k);
      byte(e.m);
    }
  }
  // Points into the buffer, so it is valid only until the next append and while this object lives.
  ByteView view() const { return bytes_; }

 private:
  Bytes bytes_;
};

// Python requires equal objects to have equal hashes, so what is fed in here must stay in step
// with BlobRef's `==`: a field that `==` ignores must not be hashed. The order of the appends is
// part of the result, and changing it changes every hash value.
Py_hash_t blob_ref_hash(PyObject* self) {
  const blob::BlobRef& r = held(self);
  HashInput in;
  // The variant index comes first, so two shapes with the same URI, version and sizes still feed
  // different bytes.
  in.u64(r.shape.index());
  if (const auto* s = r.as_small()) {
    in.byte(s->version);
    in.text(s->uri);
    in.hash(s->hash);
    in.u64(s->size);
  } else if (const auto* m = r.as_manifest()) {
    in.byte(m->version);
    in.text(m->uri);
    in.encoding(m->encoding);
    // The count goes before the chunks, so the list's end is fixed by the data and the total size
    // after it cannot be read as part of another chunk.
    in.u64(m->chunks.size());
    for (const auto& c : m->chunks) {
      in.hash(c.hash);
      in.u32(c.size);
    }
    in.u64(m->total_size);
  } else {
    const auto* t = r.as_tree();
    in.byte(t->version);
    in.text(t->uri);
    in.encoding(t->encoding);
    in.hash(t->root_hash);
    in.u64(t->total_size);
    in.byte(t->depth);
  }
  const auto h = static_cast<Py_hash_t>(crypto::siphash13(0, 0, in.view()));
  // The interpreter reserves -1 from a hash slot as the sign of an exception, so that one value is
  // moved to -2. The two then collide, which is harmless because dicts and sets still compare with
  // `==`.
  return h == -1 ? -2 : h;
}

// The setter column is nullptr throughout, which makes the attributes read-only. This matters
// because the objects are hashable: a reference used as a dict key must not change.
PyGetSetDef g_blob_ref_getset[] = {
    {"uri", get_uri, nullptr, nullptr, nullptr},
    {"hash", get_hash, nullptr,
     "The 32-byte BLAKE3 hash of the content for a Small reference; 32 zero bytes for the chunked shapes, "
     "whose hashes are the tree root hash or the manifest's chunk list. Check `is_chunked` first.",
     nullptr},
    {"size", get_size, nullptr, nullptr, nullptr},
    {"version", get_version, nullptr, nullptr, nullptr},
    {"is_tree", get_is_tree, nullptr, "True for a Tree reference only.", nullptr},
    {"is_chunked", get_is_chunked, nullptr, "True for Manifest and Tree references, False for Small.", nullptr},
    {"tree_depth", get_tree_depth, nullptr,
     "The depth of a Tree reference, 1 to 4 (the maximum tree depth is 4); 0 for Small and Manifest.", nullptr},
    {"tree_root_hash", get_tree_root_hash, nullptr,
     "The BLAKE3 hash of the root tree node body for a Tree reference; 32 zero bytes otherwise. Check "
     "`is_tree` first.",
     nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// In each docstring the text before `--` is the signature that the interpreter splits off as
// `__text_signature__` for `help()` and `inspect`, so it must match the parameter arrays above.
PyMethodDef g_blob_ref_methods[] = {
    {"encode", blob_ref_encode, METH_NOARGS,
     "encode($self)\n--\n\nThe wire form (discriminator, version, hash, size and URI bytes), to be passed as an "
     "event payload, for example to a log file's append or a mesh publish."},
    {"from_encoded", fastcall_method(blob_ref_from_encoded), METH_FASTCALL | METH_KEYWORDS | METH_STATIC,
     "from_encoded(bytes)\n--\n\nParse the wire form back. Raises BlobError when the bytes are malformed or "
     "carry an unsupported version; returns None when they do not start with the discriminator (an inline "
     "payload, not a blob reference)."},
    {"tree_from_parts", fastcall_method(blob_ref_tree_from_parts), METH_FASTCALL | METH_KEYWORDS | METH_STATIC,
     "tree_from_parts(uri, root_hash, total_size, depth)\n--\n\nBuild a Tree reference from its parts: "
     "`root_hash` of exactly 32 bytes, `depth` 1 to 4, `total_size` from 1 byte to 128 PiB; the encoding is "
     "Replicated. Producers normally obtain trees from "
     "`MeshBlobAdapter.store_stream_tree_from_bytes`; this serves callers holding ready-made tree state."},
    {nullptr, nullptr, 0, nullptr},
};

// Hash and comparison are both given because a type that defines only comparison does not inherit
// a hash and its instances become unhashable.
PyType_Slot g_blob_ref_slots[] = {
    {Py_tp_doc, const_cast<char*>(
                    "BlobRef(uri, hash, size)\n--\n\nA typed handle to one content-addressed blob. It round-trips "
                    "through every binding as a typed value; `encode()` produces the wire form, a byte string "
                    "prefixed by a discriminator, suitable as an event payload.")},
    {Py_tp_new, reinterpret_cast<void*>(blob_ref_new)},
    {Py_tp_getset, g_blob_ref_getset},
    {Py_tp_methods, g_blob_ref_methods},
    {Py_tp_repr, reinterpret_cast<void*>(blob_ref_repr)},
    {Py_tp_hash, reinterpret_cast<void*>(blob_ref_hash)},
    {Py_tp_richcompare, reinterpret_cast<void*>(blob_ref_richcompare)},
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc_boxed<blob::BlobRef>)},
    {0, nullptr},
};
// `Py_TPFLAGS_BASETYPE` permits subclassing, which the value types below do not. The basic size
// covers the whole box, as the C++ value lives inside the Python object.
PyType_Spec g_blob_ref_spec = {"_vyx.BlobRef", sizeof(Boxed<blob::BlobRef>), 0,
                               Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE, g_blob_ref_slots};
PyTypeObject* g_blob_ref_type = nullptr;

// --- value types -------------------------------------------------------------------------------

// Values of the three classes: every class compares by value, never hashes and cannot be called.
constexpr unsigned long kValueFlags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION;

// `T` must be the type that the slot table's class boxes, since `unbox` is told the type and not
// asked. These classes cannot be subclassed, so checking against the type of `self` demands the
// same class on both sides.
template <class T>
PyObject* value_richcompare(PyObject* self, PyObject* other, int op) {
  if ((op != Py_EQ && op != Py_NE) || !PyObject_TypeCheck(other, Py_TYPE(self))) Py_RETURN_NOTIMPLEMENTED;
  const bool equal = unbox<T>(self) == unbox<T>(other);
  return PyBool_FromLong(op == Py_EQ ? equal : !equal);
}

// Turns an empty optional into None. The getters use it for fields that do not apply to the
// current kind, and pass the reference on with `release()`.
Ref optional_int(std::optional<std::uint64_t> v) { return v ? new_u64(*v) : Ref::borrow(Py_None); }

// Encoding.
const blob::Encoding& encoding(PyObject* self) { return unbox<blob::Encoding>(self); }

PyObject* encoding_replicated(PyObject*, PyObject*) {
  return box(encoding_type(), blob::Encoding::replicated()).release();
}
// A stripe is then 14 chunks, 10 of data and 4 of parity, so stored data takes 1.4 times its own
// size.
PyObject* encoding_default_rs(PyObject*, PyObject*) {
  return box(encoding_type(), blob::Encoding::reed_solomon(10, 4)).release();
}
constexpr const char* kRsParams[] = {"k", "m"};
constexpr Signature kRsSignature{"reed_solomon", kRsParams, 2};
// Each count only has to fit a byte here: 255 is converted, 256 raises OverflowError naming the
// parameter.
PyObject* encoding_reed_solomon(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* a[2];
  if (!bind_arguments(kRsSignature, args, nargs, kwnames, a)) return nullptr;
  auto k = to_narrow<std::uint8_t>(a[0]);
  if (!k) return fail(k.error(), "k"), nullptr;
  auto m = to_narrow<std::uint8_t>(a[1]);
  if (!m) return fail(m.error(), "m"), nullptr;
  return box(encoding_type(), blob::Encoding::reed_solomon(*k, *m)).release();
}
// The text has the form of the factory call that would build an equal value, so the names must
// follow those in `g_encoding_methods`.
PyObject* encoding_repr(PyObject* self) {
  const auto& e = encoding(self);
  return new_str(e.is_reed_solomon() ? fmt::format("Encoding.reed_solomon(k={}, m={})", e.k, e.m)
                                     : std::string("Encoding.replicated()"))
      .release();
}
PyGetSetDef g_encoding_getset[] = {
    {"kind",
     [](PyObject* self, void*) {
       return new_str(encoding(self).is_reed_solomon() ? "reed_solomon" : "replicated").release();
     },
     nullptr, "The discriminant: \"replicated\" or \"reed_solomon\".", nullptr},
    {"k",
     [](PyObject* self, void*) {
       const auto& e = encoding(self);
       // The kind is tested first so that a replicated value reports None, whatever its shard
       // fields hold.
       return optional_int(e.is_reed_solomon() ? std::optional<std::uint64_t>(e.k) : std::nullopt).release();
     },
     nullptr, "Data shards per stripe; set exactly when `kind` is \"reed_solomon\".", nullptr},
    {"m",
     [](PyObject* self, void*) {
       const auto& e = encoding(self);
       return optional_int(e.is_reed_solomon() ? std::optional<std::uint64_t>(e.m) : std::nullopt).release();
     },
     nullptr, "Parity shards per stripe; set exactly when `kind` is \"reed_solomon\".", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};
PyMethodDef g_encoding_methods[] = {
    {"replicated", encoding_replicated, METH_NOARGS | METH_STATIC,
     "replicated()\n--\n\nReplication-only encoding: each chunk is stored verbatim and replication across nodes "
     "provides the redundancy."},
    {"reed_solomon", fastcall_method(encoding_reed_solomon), METH_FASTCALL | METH_KEYWORDS | METH_STATIC,
     "reed_solomon(k, m)\n--\n\nReed-Solomon erasure encoding: each stripe of k data chunks gets m parity chunks "
     "and survives the loss of any m chunks."},
    {"default_reed_solomon", encoding_default_rs, METH_NOARGS | METH_STATIC,
     "default_reed_solomon()\n--\n\nThe production defaults, k = 10 and m = 4."},
    {nullptr, nullptr, 0, nullptr},
};
// There is no `Py_tp_new`, and `kValueFlags` refuses a direct call, so Python code gets instances
// only from the static methods. `PyObject_HashNotImplemented` makes `hash()` raise TypeError,
// which keeps the values out of sets and dict keys.
PyType_Slot g_encoding_slots[] = {
    {Py_tp_doc, const_cast<char*>("The producer-facing encoding strategy: replicated, or Reed-Solomon with k data "
                                  "and m parity shards, told apart by `kind`. Built through the static methods.")},
    {Py_tp_getset, g_encoding_getset},
    {Py_tp_methods, g_encoding_methods},
    {Py_tp_repr, reinterpret_cast<void*>(encoding_repr)},
    {Py_tp_hash, reinterpret_cast<void*>(PyObject_HashNotImplemented)},
    {Py_tp_richcompare, reinterpret_cast<void*>(value_richcompare<blob::Encoding>)},
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc_boxed<blob::Encoding>)},
    {0, nullptr},
};
PyType_Spec g_encoding_spec = {"_vyx.Encoding", sizeof(Boxed<blob::Encoding>), 0, kValueFlags, g_encoding_slots};
PyTypeObject* g_encoding_type = nullptr;

// ChunkingStrategy.
struct Chunking {
  // Selects which of the fields below count. The factories set them by position, so their order
  // must not change without changing the braces in `chunking_fixed`, `chunking_cdc` and
  // `chunking_production`.
  bool cdc = false;
  std::uint32_t size = 0;                 // fixed
  std::uint32_t min = 0, avg = 0, max = 0;  // cdc
  // Compares all five fields, including those the kind does not use. That works because the
  // factories leave those at 0: fixed(5) is {false, 5, 0, 0, 0} and cdc(1, 2, 3) is {true, 0, 1,
  // 2, 3}.
  bool operator==(const Chunking&) const = default;
};
const Chunking& chunking(PyObject* self) { return unbox<Chunking>(self); }

constexpr const char* kFixedParams[] = {"size"};
constexpr Signature kFixedSignature{"fixed", kFixedParams, 1};
PyObject* chunking_fixed(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* a[1];
  if (!bind_arguments(kFixedSignature, args, nargs, kwnames, a)) return nullptr;
  // The upper limit is that of 32 bits: 4294967295 is accepted and 4294967296 raises
  // OverflowError.
  auto size = to_narrow<std::uint32_t>(a[0]);
  if (!size) return fail(size.error(), "size"), nullptr;
  return box(chunking_strategy_type(), Chunking{false, *size}).release();
}
constexpr const char* kCdcParams[] = {"min", "avg", "max"};
constexpr Signature kCdcSignature{"cdc", kCdcParams, 3};
PyObject* chunking_cdc(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* a[3];
  if (!bind_arguments(kCdcSignature, args, nargs, kwnames, a)) return nullptr;
  std::uint32_t v[3];
  // Converts from left to right and stops at the first failure, naming it by index: cdc(1, -1, 3)
  // blames `avg`. The order of `kCdcParams` therefore has to match both the error names and the
  // fields filled below.
  for (int i = 0; i < 3; ++i) {
    auto x = to_narrow<std::uint32_t>(a[i]);
    if (!x) return fail(x.error(), kCdcParams[i]), nullptr;
    v[i] = *x;
  }
  return box(chunking_strategy_type(), Chunking{true, 0, v[0], v[1], v[2]}).release();
}
PyObject* chunking_production(PyObject*, PyObject*) {
  // In bytes, 1 MiB, 4 MiB and 16 MiB. The docstring of `production_cdc` promises the same values,
  // so the two must change together.
  return box(chunking_strategy_type(), Chunking{true, 0, 1048576, 4194304, 16777216}).release();
}
PyObject* chunking_repr(PyObject* self) {
  const auto& c = chunking(self);
  return new_str(c.cdc ? fmt::format("ChunkingStrategy.cdc(min={}, avg={}, max={})", c.min, c.avg, c.max)
                       : fmt::format("ChunkingStrategy.fixed(size={})", c.size))
      .release();
}
// Takes a pointer to the member, so the three content-defined getters share one kind test; a fixed
// strategy gives None for each of them.
Ref cdc_field(PyObject* self, std::uint32_t Chunking::*field) {
  const auto& c = chunking(self);
  return optional_int(c.cdc ? std::optional<std::uint64_t>(c.*field) : std::nullopt);
}
PyGetSetDef g_chunking_getset[] = {
    {"kind", [](PyObject* self, void*) { return new_str(chunking(self).cdc ? "cdc" : "fixed").release(); }, nullptr,
     "The discriminant: \"fixed\" for fixed-size chunks, \"cdc\" for content-defined chunking.", nullptr},
    {"size",
     [](PyObject* self, void*) {
       const auto& c = chunking(self);
       // The test is the reverse of the one in `cdc_field`: here it is the content-defined kind
       // that has no value. A stored 0 is still returned as 0 for the fixed kind, not as None.
       return optional_int(c.cdc ? std::nullopt : std::optional<std::uint64_t>(c.size)).release();
     },
     nullptr, "Chunk size in bytes; set exactly when `kind` is \"fixed\".", nullptr},
    {"min", [](PyObject* self, void*) { return cdc_field(self, &Chunking::min).release(); }, nullptr,
     "Minimum chunk size in bytes; set exactly when `kind` is \"cdc\".", nullptr},
    {"avg", [](PyObject* self, void*) { return cdc_field(self, &Chunking::avg).release(); }, nullptr,
     "Target average chunk size in bytes; set exactly when `kind` is \"cdc\".", nullptr},
    {"max", [](PyObject* self, void*) { return cdc_field(self, &Chunking::max).release(); }, nullptr,
     "Maximum chunk size in bytes; set exactly when `kind` is \"cdc\".", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};
PyMethodDef g_chunking_methods[] = {
    {"fixed", fastcall_method(chunking_fixed), METH_FASTCALL | METH_KEYWORDS | METH_STATIC,
     "fixed(size)\n--\n\nFixed-size chunks; `size` must equal the fixed chunk size of 4 MiB (4194304 bytes) for "
     "deduplication across the cluster."},
    {"cdc", fastcall_method(chunking_cdc), METH_FASTCALL | METH_KEYWORDS | METH_STATIC,
     "cdc(min, avg, max)\n--\n\nContent-defined chunking (FastCDC); for deduplication across the cluster pass "
     "the production triple, see `production_cdc()`."},
    {"production_cdc", chunking_production, METH_NOARGS | METH_STATIC,
     "production_cdc()\n--\n\nThe production parameters min 1 MiB, avg 4 MiB, max 16 MiB; all blobs stored with "
     "content-defined chunking on one cluster must use exactly these values to deduplicate against each other."},
    {nullptr, nullptr, 0, nullptr},
};
PyType_Slot g_chunking_slots[] = {
    {Py_tp_doc, const_cast<char*>("The producer-facing chunking strategy of the tree store path, built through "
                                  "`fixed(size)`, `cdc(min, avg, max)` and `production_cdc()`, to be passed to a "
                                  "chunking-aware store call; it lets programs build strategies declaratively.")},
    {Py_tp_getset, g_chunking_getset},
    {Py_tp_methods, g_chunking_methods},
    {Py_tp_repr, reinterpret_cast<void*>(chunking_repr)},
    {Py_tp_hash, reinterpret_cast<void*>(PyObject_HashNotImplemented)},
    {Py_tp_richcompare, reinterpret_cast<void*>(value_richcompare<Chunking>)},
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc_boxed<Chunking>)},
    {0, nullptr},
};
PyType_Spec g_chunking_spec = {"_vyx.ChunkingStrategy", sizeof(Boxed<Chunking>), 0, kValueFlags, g_chunking_slots};
PyTypeObject* g_chunking_type = nullptr;

// BandwidthClass.
enum class Bandwidth : std::uint8_t { Foreground, Background, Realtime };
// The result serves as the `kind` attribute and also as the method name in the repr, so each
// string must equal the matching entry in `g_bandwidth_methods`.
const char* bandwidth_name(Bandwidth b) {
  switch (b) {
    case Bandwidth::Foreground: return "foreground";
    case Bandwidth::Background: return "background";
    case Bandwidth::Realtime: return "realtime";
  }
  // Reached only by a value outside the enumerators. Having no `default` in the switch lets
  // compilers warn when a new enumerator is not handled.
  return "foreground";
}
// Taking the class as a template argument gives each enumerator its own plain function, which the
// method table needs, as its entries carry no extra data.
template <Bandwidth B>
PyObject* bandwidth_make(PyObject*, PyObject*) {
  return box(bandwidth_class_type(), B).release();
}
PyObject* bandwidth_repr(PyObject* self) {
  return new_str(fmt::format("BandwidthClass.{}()", bandwidth_name(unbox<Bandwidth>(self)))).release();
}
PyGetSetDef g_bandwidth_getset[] = {
    {"kind", [](PyObject* self, void*) { return new_str(bandwidth_name(unbox<Bandwidth>(self))).release(); },
     nullptr, "The discriminant: \"foreground\", \"background\" or \"realtime\".", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};
PyMethodDef g_bandwidth_methods[] = {
    {"foreground", bandwidth_make<Bandwidth::Foreground>, METH_NOARGS | METH_STATIC, "foreground()\n--\n\n"},
    {"background", bandwidth_make<Bandwidth::Background>, METH_NOARGS | METH_STATIC, "background()\n--\n\n"},
    {"realtime", bandwidth_make<Bandwidth::Realtime>, METH_NOARGS | METH_STATIC, "realtime()\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};
PyType_Slot g_bandwidth_slots[] = {
    {Py_tp_doc, const_cast<char*>("The per-stream bandwidth class hint of the blob path, built through "
                                  "`foreground()`, `background()` and `realtime()`; chunking-aware store and "
                                  "fetch calls are to take it as a hint.")},
    {Py_tp_getset, g_bandwidth_getset},
    {Py_tp_methods, g_bandwidth_methods},
    {Py_tp_repr, reinterpret_cast<void*>(bandwidth_repr)},
    {Py_tp_hash, reinterpret_cast<void*>(PyObject_HashNotImplemented)},
    {Py_tp_richcompare, reinterpret_cast<void*>(value_richcompare<Bandwidth>)},
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc_boxed<Bandwidth>)},
    {0, nullptr},
};
PyType_Spec g_bandwidth_spec = {"_vyx.BandwidthClass", sizeof(Boxed<Bandwidth>), 0, kValueFlags, g_bandwidth_slots};
PyTypeObject* g_bandwidth_type = nullptr;

// None is quoted by its value, since its type name would read "NoneType". Other arguments give,
// for example, "'int' object is not an instance of 'BlobRef'".
std::string not_instance(PyObject* arg, std::string_view cls) {
  return arg == Py_None ? fmt::format("'None' is not an instance of '{}'", cls)
                        : fmt::format("'{}' object is not an instance of '{}'", type_name(arg), cls);
}

}  // namespace
}  // namespace blob_ref_local

// The accessors can return nullptr, so code that may run before the type exists has to check, as
// `blob_ref_of` and `encoding_of` do.
PyTypeObject* blob_ref_type() { return cached_type(g_blob_ref_type, g_blob_ref_spec); }
PyTypeObject* encoding_type() { return cached_type(g_encoding_type, g_encoding_spec); }
PyTypeObject* chunking_strategy_type() { return cached_type(g_chunking_type, g_chunking_spec); }
PyTypeObject* bandwidth_class_type() { return cached_type(g_bandwidth_type, g_bandwidth_spec); }

Ref wrap_blob_ref(blob::BlobRef ref) { return box(blob_ref_type(), std::move(ref)); }

// An empty result means that an exception is pending and the caller should return at once. On
// success the reference is copied out, so it stays valid after `arg` is gone or the interpreter
// lock is released.
std::optional<blob::BlobRef> blob_ref_of(PyObject* arg, std::string_view param) {
  PyTypeObject* type = blob_ref_type();
  if (type == nullptr) return std::nullopt;
  if (!PyObject_TypeCheck(arg, type)) {
    raise_noted(ConversionError(PyExc_TypeError, not_instance(arg, "BlobRef")), param);
    return std::nullopt;
  }
  return held(arg);
}

// Same contract as `blob_ref_of`: a copy on success, or an empty optional with the exception set.
// `param` names the argument in the error.
std::optional<blob::Encoding> encoding_of(PyObject* arg, std::string_view param) {
  PyTypeObject* type = encoding_type();
  if (type == nullptr) return std::nullopt;
  if (!PyObject_TypeCheck(arg, type)) {
    raise_noted(ConversionError(PyExc_TypeError, not_instance(arg, "Encoding")), param);
    return std::nullopt;
  }
  return encoding(arg);
}

// Accepts bytes and its subclasses but not bytearray, whose memory could change or move under the
// view. Nothing is copied and no reference is taken, so the caller must keep `o` alive as long as
// it uses the view.
Converted<ByteView> exact_bytes(PyObject* o) {
  if (!PyBytes_Check(o)) return std::unexpected(ConversionError(PyExc_TypeError, not_instance(o, "bytes")));
  return ByteView(reinterpret_cast<const std::uint8_t*>(PyBytes_AS_STRING(o)),
                  static_cast<std::size_t>(PyBytes_GET_SIZE(o)));
}

// Copies the bytes, so the source may be freed afterwards. An empty view gives an empty bytes
// object, and a failed allocation gives an empty Ref with the exception set.
Ref bytes_object(ByteView b) {
  return Ref::steal(
      PyBytes_FromStringAndSize(reinterpret_cast<const char*>(b.data()), static_cast<Py_ssize_t>(b.size())));
}

// Puts text between double quotes for a repr, escaping whatever would be invisible or would upset
// the line. It relies on the interpreter's own Unicode data, so the interpreter lock must be held.
// Single quotes stay as they are, because they cannot end the string.
std::string quoted_form(std::string_view text) {
  Ref str = new_str(text);
  if (!str) {
    // The repr still succeeds through `quoted_text`, and a function that returns a result with an
    // exception pending makes the interpreter raise SystemError.
    PyErr_Clear();
    return quoted_text(text);
  }
  Ref unicodedata;
  std::string out = "\"";
  const Py_ssize_t n = PyUnicode_GET_LENGTH(str.get());
  for (Py_ssize_t i = 0; i < n; ++i) {
    const Py_UCS4 ch = PyUnicode_READ_CHAR(str.get(), i);
    // Inside the switch, `continue` moves on to the next character of the outer loop, while
    // `break` leaves only the switch and goes on to the general test below.
    switch (ch) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\t': out += "\\t"; continue;
      case '\r': out += "\\r"; continue;
      case '\n': out += "\\n"; continue;
      case 0: out += "\\0"; continue;
      default: break;
    }
    bool escape = !Py_UNICODE_ISPRINTABLE(ch);
    // No character below U+0300 is a combining mark, so ASCII and Western European text never pays
    // for importing `unicodedata` or for a Python call per character.
    if (!escape && ch >= 0x300) {
      // Combining marks (general category M*) would join the character before them.
      if (!unicodedata) unicodedata = import_module("unicodedata");
      Ref c = unicodedata ? Ref::steal(PyUnicode_FromOrdinal(static_cast<int>(ch))) : Ref{};
      Ref cat = c ? Ref::steal(PyObject_CallMethod(unicodedata.get(), "category", "O", c.get())) : Ref{};
      const char* k = cat ? PyUnicode_AsUTF8(cat.get()) : nullptr;
      // If the module or the lookup fails, the error is dropped and the character is treated as an
      // ordinary one: a repr should not fail over a missing category.
      if (k == nullptr) PyErr_Clear();
      // The mark categories are Mn, Mc and Me, so the first letter decides. U+0301, the combining
      // acute accent, is Mn and gets escaped.
      escape = k != nullptr && k[0] == 'M';
    }
    if (escape) {
      out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(ch));
    } else {
      Ref one = Ref::steal(PyUnicode_FromOrdinal(static_cast<int>(ch)));
      Py_ssize_t len = 0;
      const char* utf8 = one ? PyUnicode_AsUTF8AndSize(one.get(), &len) : nullptr;
      if (utf8 != nullptr) out.append(utf8, static_cast<std::size_t>(len));
    }
  }
  return out + "\"";
}

void raise_blob_error(const blob::BlobError& e) {
  // Raises only once the exception type has been obtained. Callers return nullptr or an empty
  // value right after this call.
  if (PyObject* t = exception_type(exceptions::BlobError)) raise(t, e.message());
}

}  // namespace vyx::python
