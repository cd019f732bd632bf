// Identities and permission tokens from Python: the Identity class (an Ed25519 key pair, its
// token cache and issuer generation) and the token functions that need no mesh node. Pure
// computations: everything runs on the calling thread with the interpreter lock held.
#include "python/identity.h"

#include <fmt/format.h>

#include <array>
#include <cstring>

#include "core/hex.h"
#include "mesh/channel/channel_name.h"
#include "mesh/identity/identity_state.h"
#include "python/exceptions.h"

namespace vyx::python::identity_py {

namespace id = mesh::identity;
namespace layout = id::token_layout;

// The unnamed namespace keeps these names local to this translation unit, and the inline one lets
// the rest of identity_py use them unqualified. The exported functions further down rely on that
// for data, g_identity_type and kTokenKinds.
inline namespace identity_local {
namespace {

// Starts null and is handed to cached_type by identity_type(). Code that needs the type object
// calls identity_type() instead of reading this pointer, which may still be null.
PyTypeObject* g_identity_type = nullptr;

// The object must be an Identity. Python checks the type of self before it calls a method or
// getter, and identity_arg makes the same check on an ordinary argument before it comes here.
IdentityData& data(PyObject* self) { return unbox<IdentityData>(self); }


// ---- argument readers: each raises TypeError/OverflowError naming its parameter ----


std::optional<StrSequence> words_arg(PyObject* o, std::string_view param) {
  // Conversion errors come back as a value, so the parameter name is added here and the Python
  // exception is set before nullopt is returned. Callers just return nullptr.
  auto v = to_str_sequence(o);
  if (!v) {
    raise_named(v.error(), param);
    return std::nullopt;
  }
  return std::move(*v);
}

// Sets the exception itself when it returns false, so a caller only has to return nullptr. It must
// run before parsed() and before any slicing at the layout offsets.
bool token_length_ok(ByteView b) {
  if (b.size() == layout::kSize) return true;
  token_err(id::TokenError::InvalidFormat);
  return false;
}

// Precondition: token_length_ok has accepted these bytes. The result of from_bytes is dereferenced
// without a test, so a new caller has to make the length check first, as install_token,
// parse_token, token_is_expired and delegate_token do.
id::PermissionToken parsed(ByteView b) { return *id::PermissionToken::from_bytes(b); }

// Gives the byte form that parse_token, verify_token, install_token and delegate_token take as
// input. The Ref owns the new object, and a method that returns it to Python calls release() to
// pass that ownership on.
Ref token_bytes(const id::PermissionToken& t) {
  const auto wire = t.to_bytes();
  return new_bytes_of(wire);
}

// The four ways of building an Identity from bytes share this shape.
template <class Build>
PyObject* from_one_bytes(const char* display, const char* param, PyObject* const* args, Py_ssize_t nargs,
                         PyObject* kwnames, Build build) {
  // The Signature points at this array, so both are locals that live until bind_arguments returns.
  // The name in it is also the keyword Python callers may use: "seed" for from_seed and "bytes"
  // for the other two.
  const char* const params[] = {param};
  const Signature sig{display, params, 1};
  PyObject* a[1] = {};
  if (!bind_arguments(sig, args, nargs, kwnames, a)) return nullptr;
  auto bytes = bytes_arg(a[0], param);
  if (!bytes) return nullptr;
  // The view points into the caller's bytes object, which stays alive for the duration of the
  // call. A build function must take what it needs before returning and must not keep the view.
  return build(*bytes);
}

// Shared by from_seed and from_bytes, which differ only in the names shown in argument errors.
PyObject* from_seed_bytes(ByteView seed) {
  // The check has to come before the fixed-size span below: building a span of extent 32 from any
  // other length is undefined behaviour. A 31-byte seed ends here with "identity: seed must be 32
  // bytes, got 31".
  if (seed.size() != 32) {
    identity_err(fmt::format("seed must be 32 bytes, got {}", seed.size()));
    return nullptr;
  }
  auto pair = id::EntityKeypair::from_bytes(std::span<const std::uint8_t, 32>(seed.data(), 32));
  return into_pyobject(IdentityData::wrap_at(std::move(pair), 0)).release();
}

// ---- static constructors ----

PyObject* identity_generate(PyObject*, PyObject*) {
  return into_pyobject(IdentityData::wrap_at(id::EntityKeypair::generate(), 0)).release();
}

PyObject* identity_from_seed(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return from_one_bytes("Identity.from_seed", "seed", args, nargs, kwnames, from_seed_bytes);
}

PyObject* identity_from_bytes(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return from_one_bytes("Identity.from_bytes", "bytes", args, nargs, kwnames, from_seed_bytes);
}

PyObject* identity_from_state_bytes(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  // The explicit return type is needed because the lambda returns both nullptr and a PyObject*,
  // from which no single type could be deduced.
  return from_one_bytes("Identity.from_state_bytes", "bytes", args, nargs, kwnames, [](ByteView blob) -> PyObject* {
    auto state = id::IdentityState::from_bytes(blob);
    if (!state) {
      // WrongLength has its own word, and every other kind is reported as
      // unsupported_state_version. A new error kind would need its own case here to get a
      // different word.
      const char* kind = state.error().kind == id::IdentityStateError::Kind::WrongLength ? "invalid_state_length"
                                                                                         : "unsupported_state_version";
      identity_err(fmt::format("{}: {}", kind, id::message(state.error())));
      return nullptr;
    }
    // Unlike from_seed_bytes, this keeps the generation stored in the blob. The cache is a new
    // one, because tokens are not part of the state.
    return into_pyobject(IdentityData{state->keypair(), std::make_shared<id::TokenCache>(), state->generation()}).release();
  });
}

// ---- instance methods ----

constexpr const char* kMessageParam[] = {"message"};
constexpr Signature kSignSignature{"Identity.sign", kMessageParam, 1};

PyObject* identity_sign(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* a[1] = {};
  if (!bind_arguments(kSignSignature, args, nargs, kwnames, a)) return nullptr;
  auto message = bytes_arg(a[0], "message");
  if (!message) return nullptr;
  const auto sig = data(self).keypair->sign(*message);
  return new_bytes_of(sig).release();
}

PyObject* identity_to_bytes(PyObject* self, PyObject*) {
  // The seed is held in a named local because view() refers to its storage, which has to last
  // until the bytes object has been filled.
  const auto seed = data(self).keypair->secret_bytes();
  return new_bytes_of(seed.view()).release();
}

PyObject* identity_to_state_bytes(PyObject* self, PyObject*) {
  // The generation is written along with the key, so from_state_bytes resumes at the same number,
  // where to_bytes followed by from_bytes would restart at 0. Cached tokens are not written.
  auto state = id::IdentityState::create(data(self).keypair, data(self).generation);
  const auto blob = state->to_bytes();
  return new_bytes_of(blob.view()).release();
}

constexpr const char* kNextParam[] = {"next"};
constexpr Signature kAtGenerationSignature{"Identity.at_generation", kNextParam, 1};

PyObject* identity_at_generation(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* a[1] = {};
  if (!bind_arguments(kAtGenerationSignature, args, nargs, kwnames, a)) return nullptr;
  auto next = named_arg<std::uint32_t>(a[0], "next");
  if (!next) return nullptr;
  const IdentityData& d = data(self);
  // Only a strictly lower number is refused. At generation 3, a next of 2 raises, 3 gives an
  // equivalent identity and 4 moves forward.
  if (*next < d.generation) {
    identity_err(fmt::format("generation_went_backwards: {}",
                             id::message(id::IdentityStateError::backwards(d.generation, *next))));
    return nullptr;
  }
  // Copying the two shared pointers is what makes the new identity share the key pair and the
  // cache. A token installed through either object can then be looked up through the other, while
  // the generation belongs to each object separately.
  return into_pyobject(IdentityData{d.keypair, d.cache, *next}).release();
}

constexpr const char* kIssueParams[] = {"subject", "scope", "channel", "ttl_seconds", "delegation_depth"};
// The number is how many leading parameters are required: four of the five names, which leaves
// delegation_depth optional. It has to change together with the list above if a required parameter
// is added.
constexpr Signature kIssueSignature{"Identity.issue_token", kIssueParams, 4};

PyObject* identity_issue_token(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* a[5] = {};
  if (!bind_arguments(kIssueSignature, args, nargs, kwnames, a)) return nullptr;
  // Every argument is converted to its C++ type before any value is examined. A call with both a
  // wrongly typed ttl_seconds and a 31-byte subject therefore reports the type error first.
  auto subject = bytes_arg(a[0], "subject");
  if (!subject) return nullptr;
  auto scope = words_arg(a[1], "scope");
  if (!scope) return nullptr;
  auto channel = named_arg<std::string_view>(a[2], "channel");
  if (!channel) return nullptr;
  auto ttl = named_arg<std::uint32_t>(a[3], "ttl_seconds");
  if (!ttl) return nullptr;
  // An omitted depth means 0. The reader is asked for an 8-bit value, so 255 is the largest depth
  // that can be passed on.
  std::uint8_t depth = 0;
  if (given(a[4])) {
    auto d = named_arg<std::uint8_t>(a[4], "delegation_depth");
    if (!d) return nullptr;
    depth = *d;
  }
  // Value checks run in the order subject, scope, channel, and the first failure decides the
  // exception. These raise IdentityError, while the lifetime is judged inside the issue call and
  // comes back as a TokenError.
  auto subject_id = entity_id_of(*subject);
  if (!subject_id) return nullptr;
  auto bits = parse_scope(scope->texts);
  if (!bits) return nullptr;
  auto hash = channel_to_hash(*channel);
  if (!hash) return nullptr;
  const IdentityData& d = data(self);
  // The generation comes from this object and not from the caller. To issue under a higher one,
  // at_generation is called first and the token is issued from the identity it returns.
  auto token = id::PermissionToken::try_issue_with_generation(*d.keypair, *subject_id, *bits, *hash,
                                                              std::chrono::seconds(*ttl), depth, d.generation);
  if (!token) {
    token_err(token.error());
    return nullptr;
  }
  return token_bytes(*token).release();
}

constexpr const char* kTokenParam[] = {"token"};
constexpr Signature kInstallSignature{"Identity.install_token", kTokenParam, 1};

PyObject* identity_install_token(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* a[1] = {};
  if (!bind_arguments(kInstallSignature, args, nargs, kwnames, a)) return nullptr;
  auto token = bytes_arg(a[0], "token");
  // Whichever test fails has already set its exception: TypeError for something that is not bytes,
  // TokenError for a wrong length. The order matters because the second test dereferences the
  // first result.
  if (!token || !token_length_ok(*token)) return nullptr;
  const auto t = parsed(*token);
  // Only the signature is checked: window, subject and generation are the reader's business.
  if (!t.verify_signature()) {
    token_err(id::TokenError::InvalidSignature);
    return nullptr;
  }
  // The cache does no signature check of its own on this path, so the insert has to stay behind
  // the verification above. The cache may be shared with identities made by at_generation, which
  // then see the token too.
  data(self).cache->insert_unchecked(t);
  Py_RETURN_NONE;
}

constexpr const char* kLookupParams[] = {"subject", "channel"};
constexpr Signature kLookupSignature{"Identity.lookup_token", kLookupParams, 2};

PyObject* identity_lookup_token(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* a[2] = {};
  if (!bind_arguments(kLookupSignature, args, nargs, kwnames, a)) return nullptr;
  auto subject = bytes_arg(a[0], "subject");
  if (!subject) return nullptr;
  auto channel = named_arg<std::string_view>(a[1], "channel");
  if (!channel) return nullptr;
  auto subject_id = entity_id_of(*subject);
  if (!subject_id) return nullptr;
  // The channel name goes through the same validation and hash as in issue_token, so a token
  // issued for a channel is found under the same key.
  auto hash = channel_to_hash(*channel);
  if (!hash) return nullptr;
  auto found = data(self).cache->get_or_first(*subject_id, *hash);
  // A miss is an ordinary result and gives None. Exceptions are kept for malformed arguments, such
  // as an invalid channel name.
  if (!found) Py_RETURN_NONE;
  return token_bytes(*found).release();
}

PyObject* identity_repr(PyObject* self) {
  const IdentityData& d = data(self);
  return new_str(fmt::format("Identity(entity_id=0x{}, node_id={:#x})", d.keypair->entity_id().to_hex(),
                             d.keypair->node_id()))
      .release();
}

// The flags must match each function's shape: METH_NOARGS functions are listed directly, while
// those taking a kwnames tuple go through fastcall_method with METH_FASTCALL and METH_KEYWORDS.
// The "name(args)", "--" and blank line opening each docstring are parsed by CPython into the text
// signature that help() and inspect show, so keep that form. The table must outlive the type,
// hence static storage.
PyMethodDef g_identity_methods[] = {
    {"generate", identity_generate, METH_NOARGS | METH_STATIC,
     "generate()\n--\n\nA fresh identity from the operating system's random source, at issuer generation 0 with an "
     "empty token cache."},
    {"from_seed", fastcall_method(identity_from_seed), METH_FASTCALL | METH_KEYWORDS | METH_STATIC,
     "from_seed(seed)\n--\n\nThe identity of a 32-byte Ed25519 seed (bytes), at generation 0 with an empty token "
     "cache.\nRaises IdentityError for any other length."},
    {"from_bytes", fastcall_method(identity_from_bytes), METH_FASTCALL | METH_KEYWORDS | METH_STATIC,
     "from_bytes(bytes)\n--\n\nThe same as from_seed: restores the 32-byte seed form of `to_bytes`. The generation "
     "is\nalways 0; only the state blob of `to_state_bytes` carries it."},
    {"from_state_bytes", fastcall_method(identity_from_state_bytes), METH_FASTCALL | METH_KEYWORDS | METH_STATIC,
     "from_state_bytes(bytes)\n--\n\nRestores the 37-byte state blob of `to_state_bytes` (version byte 1, the seed, "
     "the\nissuer generation as u32 little-endian), with an empty token cache. Raises\nIdentityError "
     "(invalid_state_length, unsupported_state_version)."},
    {"sign", fastcall_method(identity_sign), METH_FASTCALL | METH_KEYWORDS,
     "sign($self, message)\n--\n\nThe 64-byte Ed25519 signature of `message` (bytes)."},
    {"to_bytes", identity_to_bytes, METH_NOARGS,
     "to_bytes($self)\n--\n\nThe 32-byte secret seed. Secret material: store it like a private key."},
    {"to_state_bytes", identity_to_state_bytes, METH_NOARGS,
     "to_state_bytes($self)\n--\n\nThe 37-byte state blob: version 1, the secret seed, the issuer generation. "
     "Secret\nmaterial. Persist it before issuing at a new generation."},
    {"at_generation", fastcall_method(identity_at_generation), METH_FASTCALL | METH_KEYWORDS,
     "at_generation($self, next)\n--\n\nA new identity sharing this key pair and token cache at issuer generation "
     "`next`.\nThis object is unchanged. A generation below the current one raises IdentityError\n"
     "(generation_went_backwards); the current one is accepted."},
    {"issue_token", fastcall_method(identity_issue_token), METH_FASTCALL | METH_KEYWORDS,
     "issue_token($self, subject, scope, channel, ttl_seconds, delegation_depth=0)\n--\n\nA 169-byte permission "
     "token from this identity to `subject` (32-byte entity id) with the\nrights in `scope` (words 'publish', "
     "'subscribe', 'admin', 'delegate', 'wildcard') on\n`channel`, valid from now for `ttl_seconds` (1 to 31536000), "
     "stamped with this identity's\nissuer generation. The token is not put into this identity's cache. Raises\n"
     "TokenError (zero_ttl, ttl_too_long) and IdentityError for malformed arguments."},
    {"install_token", fastcall_method(identity_install_token), METH_FASTCALL | METH_KEYWORDS,
     "install_token($self, token)\n--\n\nKeeps a 169-byte token received from others in the token cache. Only the "
     "issuer's\nsignature is checked (TokenError invalid_signature, invalid_format): not the subject,\nthe validity "
     "window or the issuer generation. At most 32 tokens per (subject, channel)\nare kept; one beyond that is "
     "silently not stored."},
    {"lookup_token", fastcall_method(identity_lookup_token), METH_FASTCALL | METH_KEYWORDS,
     "lookup_token($self, subject, channel)\n--\n\nThe cached token for `subject` on `channel`, or None: the first "
     "one that is valid now,\nelse the first one stored for that key. It may therefore be expired or not yet "
     "valid:\nthe receiver checks its window. Wildcard tokens are never returned for a named channel."},
    {nullptr, nullptr, 0, nullptr},
};

// The null after each getter is the setter slot, which makes the attribute read-only: assigning to
// it raises AttributeError. The lambdas capture nothing, so they convert to the plain function
// pointers the table needs.
PyGetSetDef g_identity_getset[] = {
    {"entity_id", [](PyObject* self, void*) { return new_bytes_of(data(self).keypair->entity_id().bytes()).release(); },
     nullptr, "The 32-byte Ed25519 public key.", nullptr},
    {"node_id", [](PyObject* self, void*) { return new_u64(data(self).keypair->node_id()).release(); }, nullptr,
     "The node id derived from the entity id.", nullptr},
    {"origin_hash", [](PyObject* self, void*) { return new_u64(data(self).keypair->origin_hash()).release(); },
     nullptr, "The origin hash derived from the entity id.", nullptr},
    {"issuer_generation", [](PyObject* self, void*) { return new_u64(data(self).generation).release(); }, nullptr,
     "The issuer generation stamped into the tokens this identity issues.", nullptr},
    {"token_cache_len",
     [](PyObject* self, void*) {
       // The reported length is capped at the largest 32-bit value: 4294967296 entries would read
       // as 4294967295 instead of wrapping to 0.
       const auto n = data(self).cache->len();
       return new_u64(n > 0xFFFFFFFFu ? 0xFFFFFFFFu : n).release();
     },
     nullptr, "The number of tokens in the token cache, over all keys.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// The closing zero entry ends the list for CPython, so new slots go above it.
PyType_Slot g_identity_slots[] = {
    {Py_tp_doc, const_cast<char*>(
                    "An ed25519 key pair plus a local token cache. Cheap to copy: the key pair and the\ncache are "
                    "shared (identities made by at_generation share both). Build one with\ngenerate, from_seed, "
                    "from_bytes or from_state_bytes.")},
    {Py_tp_methods, g_identity_methods},
    {Py_tp_getset, g_identity_getset},
    {Py_tp_repr, reinterpret_cast<void*>(identity_repr)},
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc_boxed<IdentityData>)},
    {0, nullptr},
};
// The basic size covers the whole Boxed<IdentityData>, so the C++ value lives inside the Python
// object. Calling Identity() raises TypeError, which leaves into_pyobject as the way an instance
// is made here. Without the base-type flag, Python code cannot subclass it either.
PyType_Spec g_identity_spec = {"_vyx.Identity", sizeof(Boxed<IdentityData>), 0,
                               Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION, g_identity_slots};

// ---- module functions ----

constexpr Signature kParseSignature{"parse_token", kTokenParam, 1};

PyObject* parse_token(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* a[1] = {};
  if (!bind_arguments(kParseSignature, args, nargs, kwnames, a)) return nullptr;
  auto token = bytes_arg(a[0], "token");
  if (!token || !token_length_ok(*token)) return nullptr;
  const auto t = parsed(*token);
  Ref scope = Ref::steal(PyList_New(0));
  if (!scope) return nullptr;
  // The list follows the order of kScopeWords, not the order in which the scope was given when the
  // token was issued. A bit with no word in that table does not appear.
  for (const auto& w : id::kScopeWords) {
    if (!t.scope.contains(w.bit)) continue;
    Ref word = new_str(w.word);
    // PyList_Append takes its own reference, so word drops this one at the end of each pass.
    if (!word || PyList_Append(scope.get(), word.get()) < 0) return nullptr;
  }
  Ref dict = Ref::steal(PyDict_New());
  if (!dict) return nullptr;
  // The array owns all the new values, so an early return releases them, and the dict takes its
  // own references. The scope list is moved in and must not be used after this.
  const std::pair<const char*, Ref> items[] = {
      {"issuer", new_bytes_of(t.issuer.bytes())},
      {"subject", new_bytes_of(t.subject.bytes())},
      {"scope", std::move(scope)},
      {"channel_hash", new_u64(t.channel_hash)},
      {"not_before", new_u64(t.not_before)},
      {"not_after", new_u64(t.not_after)},
      {"delegation_depth", new_u64(t.delegation_depth)},
      {"issuer_generation", new_u64(t.issuer_generation)},
      {"nonce", new_u64(t.nonce)},
      {"signature", new_bytes_of(t.signature)},
  };
  for (const auto& [key, value] : items) {
    // Failures while building the values are not tested one by one above; they show up here as a
    // null Ref and end the call.
    if (!value || PyDict_SetItemString(dict.get(), key, value.get()) < 0) return nullptr;
  }
  return dict.release();
}

constexpr Signature kVerifySignature{"verify_token", kTokenParam, 1};

PyObject* verify_token(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* a[1] = {};
  if (!bind_arguments(kVerifySignature, args, nargs, kwnames, a)) return nullptr;
  auto token = bytes_arg(a[0], "token");
  // The fixed offsets used next are valid only for a token of full length, so this check guards
  // the slicing as well as choosing the exception.
  if (!token || !token_length_ok(*token)) return nullptr;
  // The signature alone: whether the issuer's key is a point and the strict check passes.
  const bool ok = id::EntityId(token->subspan<layout::kIssuer, 32>())
                      .verify_bytes(token->first(layout::kBodySize), token->subspan(layout::kSignature)) ==
                  id::VerifyOutcome::Valid;
  // Any outcome other than Valid becomes False, so a token of the right length gets an answer and
  // not an exception, even when its issuer bytes are not a usable key.
  return PyBool_FromLong(ok);
}

constexpr Signature kExpiredSignature{"token_is_expired", kTokenParam, 1};

PyObject* token_is_expired(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* a[1] = {};
  if (!bind_arguments(kExpiredSignature, args, nargs, kwnames, a)) return nullptr;
  auto token = bytes_arg(a[0], "token");
  if (!token || !token_length_ok(*token)) return nullptr;
  // The end is exclusive: with not_after 1000, the token is not expired at 999 and is expired at
  // 1000.
  return PyBool_FromLong(id::system_unix_secs() >= parsed(*token).not_after);
}

constexpr const char* kDelegateParams[] = {"signer", "parent", "new_subject", "restricted_scope"};
constexpr Signature kDelegateSignature{"delegate_token", kDelegateParams, 4};

PyObject* delegate_token(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* a[4] = {};
  if (!bind_arguments(kDelegateSignature, args, nargs, kwnames, a)) return nullptr;
  // This pointer refers to the data inside the signer object and takes no reference. The argument
  // itself keeps that object alive until the call ends.
  const IdentityData* signer = identity_arg(a[0], "signer");
  if (signer == nullptr) return nullptr;
  auto parent = bytes_arg(a[1], "parent");
  if (!parent) return nullptr;
  auto subject = bytes_arg(a[2], "new_subject");
  if (!subject) return nullptr;
  auto scope = words_arg(a[3], "restricted_scope");
  if (!scope) return nullptr;
  // The length of parent is checked only after all four arguments have the right type, but before
  // the subject and scope values. A short parent with a bad scope word therefore raises
  // TokenError, not IdentityError.
  if (!token_length_ok(*parent)) return nullptr;
  auto subject_id = entity_id_of(*subject);
  if (!subject_id) return nullptr;
  auto bits = parse_scope(scope->texts);
  if (!bits) return nullptr;
  // The signer's current generation is stamped into the child, so an identity moved forward by
  // at_generation delegates under its new number.
  auto child = parsed(*parent).delegate_with_generation(*signer->keypair, signer->generation, *subject_id, *bits);
  if (!child) {
    token_err(child.error());
    return nullptr;
  }
  return token_bytes(*child).release();
}

constexpr const char* kVerifySigParams[] = {"entity_id", "message", "signature"};
constexpr Signature kVerifySigSignature{"verify_signature", kVerifySigParams, 3};

PyObject* verify_signature(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* a[3] = {};
  if (!bind_arguments(kVerifySigSignature, args, nargs, kwnames, a)) return nullptr;
  auto key = bytes_arg(a[0], "entity_id");
  if (!key) return nullptr;
  auto message = bytes_arg(a[1], "message");
  if (!message) return nullptr;
  auto signature = bytes_arg(a[2], "signature");
  if (!signature) return nullptr;
  auto entity = entity_id_of(*key);
  if (!entity) return nullptr;
  // A wrong length is a malformed call and raises, while 64 bytes that do not match give False.
  // The key length was tested just before, by entity_id_of.
  if (signature->size() != 64) {
    identity_err(fmt::format("signature must be exactly 64 bytes, got {}", signature->size()));
    return nullptr;
  }
  return PyBool_FromLong(entity->verify_bytes(*message, *signature) == id::VerifyOutcome::Valid);
}

constexpr const char* kChannelParam[] = {"channel"};
constexpr Signature kChannelHashSignature{"channel_hash", kChannelParam, 1};

PyObject* channel_hash(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* a[1] = {};
  if (!bind_arguments(kChannelHashSignature, args, nargs, kwnames, a)) return nullptr;
  auto channel = named_arg<std::string_view>(a[0], "channel");
  if (!channel) return nullptr;
  // The same helper supplies the hash for issue_token and lookup_token, so the number returned
  // here equals the channel_hash that parse_token shows for a token on that channel.
  auto hash = channel_to_hash(*channel);
  if (!hash) return nullptr;
  return new_u64(*hash).release();
}

// Indexed by the numeric value of TokenError, so the words must stand in the enumerators' order.
// TtlTooLong has value 10 and picks the eleventh word, "ttl_too_long".
constexpr std::array<std::string_view, 11> kTokenKinds = {
    "invalid_signature", "not_yet_valid", "expired",   "delegation_exhausted", "delegation_not_allowed",
    "not_authorized",    "revoked",       "invalid_format", "read_only",       "zero_ttl",
    "ttl_too_long"};
// Pins TtlTooLong to the last index, so an enumerator inserted before it stops the build until a
// word is added. It compares only the count, so the order of the words must be kept by hand.
static_assert(static_cast<std::size_t>(id::TokenError::TtlTooLong) + 1 == kTokenKinds.size());

}  // namespace
}  // namespace identity_local

// ---- shared with the other areas ----

IdentityData IdentityData::wrap_at(id::EntityKeypair keypair, std::uint32_t generation) {
  // Each call makes a new, empty cache. To derive an identity that keeps its cache, copy the
  // shared pointer as at_generation does.
  return {std::make_shared<const id::EntityKeypair>(std::move(keypair)), std::make_shared<id::TokenCache>(), generation};
}

// Rebuilds the key pair from its seed, so the result has a key pair object of its own. Only the
// seed and the generation are carried over; tokens in this cache do not go along.
sdk::Identity IdentityData::to_sdk_identity() const {
  const auto seed = keypair->secret_bytes();
  auto pair = id::EntityKeypair::from_bytes(std::span<const std::uint8_t, 32>(seed.data(), 32));
  return sdk::Identity::from_keypair(std::make_shared<const id::EntityKeypair>(std::move(pair))).at_generation(generation);
}

PyTypeObject* identity_type() { return cached_type(g_identity_type, g_identity_spec); }

// The value is moved into a new Python object owned by the returned Ref. Callers returning it from
// a method release it.
Ref into_pyobject(IdentityData d) { return box(identity_type(), std::move(d)); }

// Returns a borrowed pointer, valid only as long as the caller keeps the Python object alive, or
// nullptr on failure.
const IdentityData* identity_arg(PyObject* o, std::string_view param) {
  PyTypeObject* type = identity_type();
  if (type == nullptr) return nullptr;
  if (!PyObject_TypeCheck(o, type)) {
    raise(PyExc_TypeError,
          fmt::format("argument '{}': '{}' object cannot be converted to 'Identity'", param, type_name(o)));
    return nullptr;
  }
  return &data(o);
}

std::optional<ByteView> bytes_arg(PyObject* o, std::string_view param) {
  // Accepts bytes and its subclasses only; a bytearray or memoryview is refused. Because bytes
  // objects are immutable, the view returned below needs no copy and cannot change under the
  // caller, but it lasts only as long as the object does.
  if (!PyBytes_Check(o)) {
    raise(PyExc_TypeError, fmt::format("argument '{}': '{}' object cannot be converted to 'PyBytes'", param, type_name(o)));
    return std::nullopt;
  }
  return ByteView(reinterpret_cast<const std::uint8_t*>(PyBytes_AS_STRING(o)), static_cast<std::size_t>(PyBytes_GET_SIZE(o)));
}

std::optional<id::EntityId> entity_id_of(ByteView bytes) {
  // The message says entity_id whichever parameter held the bytes: a 31-byte subject gives
  // "identity: entity_id must be 32 bytes, got 31". The check must precede first<32>(), which
  // needs at least that many bytes.
  if (bytes.size() != id::EntityId::kSize) {
    identity_err(fmt::format("entity_id must be 32 bytes, got {}", bytes.size()));
    return std::nullopt;
  }
  return id::EntityId(bytes.first<32>());
}

// Adds the "identity: " prefix, so callers pass only the rest of the text. It only sets the
// exception; the caller still has to return its failure value.
void identity_err(std::string_view message) {
  PyObject* type = exception_type(exceptions::IdentityError);
  if (type != nullptr) raise(type, fmt::format("identity: {}", message));
}

std::string_view token_kind(id::TokenError e) noexcept { return kTokenKinds[static_cast<std::size_t>(e)]; }

// The message is the prefix plus the fixed word from kTokenKinds, for example "token:
// ttl_too_long". Python code may match on these words, so changing one changes visible behaviour.
void token_err(id::TokenError e) {
  PyObject* type = exception_type(exceptions::TokenError);
  if (type != nullptr) raise(type, fmt::format("token: {}", token_kind(e)));
}

// Builds the union of the named rights. Repeats have no effect: publish, subscribe, publish gives
// the same scope as publish, subscribe. An empty list gives the default-constructed scope without
// an error.
std::optional<id::TokenScope> parse_scope(std::span<const std::string_view> words) {
  id::TokenScope bits;
  for (std::string_view word : words) {
    bool known = false;
    for (const auto& w : id::kScopeWords) {
      // The match is exact and case-sensitive, so "Publish" is unknown.
      if (word == w.word) {
        bits = bits | w.bit;
        known = true;
        break;
      }
    }
    if (!known) {
      // The debug format quotes and escapes the word, which keeps blanks and control characters
      // visible. The first unknown word ends the parse, and the bits gathered so far are
      // discarded.
      identity_err(fmt::format("unknown scope {:?}; expected publish | subscribe | admin | delegate | wildcard", word));
      return std::nullopt;
    }
  }
  return bits;
}

std::optional<std::uint64_t> channel_to_hash(std::string_view channel) {
  auto name = mesh::channel::ChannelName::create(channel);
  if (!name) {
    identity_err(fmt::format("invalid channel name: {}", mesh::channel::message(name.error())));
    return std::nullopt;
  }
  // The hash is taken from the validated ChannelName and not from the raw argument, so an invalid
  // name never gets a hash.
  return mesh::channel::channel_hash(name->str());
}

// CPython keeps a pointer to the PyMethodDef behind a function object, so these definitions have
// static storage and must not become locals.
PyMethodDef parse_token_def = {
    "parse_token", fastcall_method(parse_token), METH_FASTCALL | METH_KEYWORDS,
    "parse_token(token)\n--\n\nThe fields of a 169-byte token as a dict (issuer, subject, scope, channel_hash,\n"
    "not_before, not_after, delegation_depth, issuer_generation, nonce, signature), read\nwithout checking the "
    "signature, the times or any value. Raises TokenError\n(invalid_format) for any other length."};
PyMethodDef verify_token_def = {
    "verify_token", fastcall_method(verify_token), METH_FASTCALL | METH_KEYWORDS,
    "verify_token(token)\n--\n\nWhether the token's Ed25519 signature verifies (strictly) under its issuer's key.\n"
    "Checks the signature only: not the validity window, the subject or revocation, so a\nlong-expired token "
    "that was correctly signed returns True. A bad signature returns\nFalse; only a length other than 169 raises "
    "TokenError (invalid_format)."};
PyMethodDef verify_signature_def = {
    "verify_signature", fastcall_method(verify_signature), METH_FASTCALL | METH_KEYWORDS,
    "verify_signature(entity_id, message, signature)\n--\n\nWhether `signature` (64 bytes) is a valid strict "
    "Ed25519 signature of `message` by\n`entity_id` (32 bytes). False always means \"did not verify\"; only "
    "malformed lengths\nraise IdentityError."};
PyMethodDef token_is_expired_def = {
    "token_is_expired", fastcall_method(token_is_expired), METH_FASTCALL | METH_KEYWORDS,
    "token_is_expired(token)\n--\n\nWhether the wall clock has reached the token's not_after (whole Unix seconds). "
    "The\nsignature and not_before are not looked at."};
PyMethodDef delegate_token_def = {
    "delegate_token", fastcall_method(delegate_token), METH_FASTCALL | METH_KEYWORDS,
    "delegate_token(signer, parent, new_subject, restricted_scope)\n--\n\nA child of the 169-byte `parent` token "
    "for `new_subject`, signed by `signer` (the\nparent's subject), with the parent's rights that `restricted_scope` "
    "also names, one\nlevel less delegation depth, the parent's not_after and the signer's issuer generation.\n"
    "Raises TokenError (invalid_signature, not_yet_valid, expired, ttl_too_long,\ndelegation_exhausted, "
    "delegation_not_allowed, not_authorized, invalid_format)."};
PyMethodDef channel_hash_def = {
    "channel_hash", fastcall_method(channel_hash), METH_FASTCALL | METH_KEYWORDS,
    "channel_hash(channel)\n--\n\nThe 64-bit hash of a valid channel name, as tokens for that channel carry it.\n"
    "Raises IdentityError for an invalid name."};

}  // namespace vyx::python::identity_py
