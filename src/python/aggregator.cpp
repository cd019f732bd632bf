// The aggregator clients: RegistryClient and FoldQueryClient block on their VyxMesh's runtime
// with the interpreter lock released; AsyncRegistryClient and AsyncFoldQueryClient return
// awaitables that run on the module's runtime. A synchronous handle and the asynchronous
// handles built from it share one inner client (its deadline, and for the fold-query client its
// cache and time-to-live) behind a reader-writer lock that is held only to copy the client or
// store a setting, never across a call. Every failed call raises the family's exception with
// "agg:<kind>: <detail>" as its message and `kind` and `server_detail` set on the instance.
//
// Settings: with_deadline and with_ttl take any u64 count of milliseconds. A count beyond what
// a nanosecond duration holds saturates at its largest value, and a deadline that "now plus the
// setting" cannot represent is no deadline at all: an unrepresentable deadline means no limit.
#include <fmt/format.h>

#include <chrono>
#include <memory>
#include <shared_mutex>
#include <string>
#include <utility>
#include <variant>

#include "core/rt/guarded_runtime.h"
#include "frontend/aggregator_caller.h"
#include "mesh/fold/query_client.h"
#include "mesh/fold/registry_client.h"
#include "mesh/node/mesh_node.h"
#include "python/aggregator.h"
#include "python/async_bridge.h"
#include "python/binding.h"
#include "python/blocking.h"
#include "python/exceptions.h"
#include "python/mesh_handle.h"

namespace vyx::python::aggregator {

inline namespace aggregator_local {
namespace {

namespace fold = mesh::fold;
namespace ex = exceptions;

// --- errors --------------------------------------------------------------------------------

// Sets `kind` and `server_detail` on the instance; a failure to set one is dropped.
void set_err_attrs(PyObject* e, const std::string& kind, const std::string& detail) {
  // Each attribute is attempted on its own. Clearing the error after a failure lets the next
  // Python call start without a pending exception, and the exception under construction is still
  // usable without that attribute.
  for (auto [name, text] : {std::pair{"kind", &kind}, std::pair{"server_detail", &detail}}) {
    Ref v = new_str(*text);
    if (!v || PyObject_SetAttrString(e, name, v.get()) < 0) PyErr_Clear();
  }
}

// An instance of `cls` (or, for a kind with a class of its own, that class) with the message
// "agg:<kind>: <detail>"; empty with the error set when even that cannot be made.
Ref make_error(ExceptionSpec& root, std::initializer_list<std::pair<const char*, ExceptionSpec*>> own,
               const std::string& kind, const std::string& detail) {
  // Starts from the family's root class and switches when `kind` matches an entry of `own`. For
  // example "spawn-rejected" selects SpawnRejected, while "scale-rejected" has no entry and stays
  // RegistryClientError. Callers can therefore rely on `kind` even where no class of its own
  // exists.
  ExceptionSpec* cls = &root;
  for (const auto& [word, spec] : own) {
    if (kind == word) cls = spec;
  }
  // Each early return below leaves the Python error that caused it pending. raise_made depends on
  // this: it sets nothing itself when it is given an empty Ref.
  PyObject* type = exception_type(*cls);
  if (type == nullptr) return {};
  Ref message = new_str("agg:" + kind + ": " + detail);
  if (!message) return {};
  Ref e = Ref::steal(PyObject_CallOneArg(type, message.get()));
  if (e) set_err_attrs(e.get(), kind, detail);
  return e;
}

// Maps the three places a registry call can fail to one kind and detail: the transport, decoding
// on this side, and an error reply from the daemon. It creates Python objects, so the interpreter
// lock must be held. The error is taken by value so its texts can be moved out.
Ref registry_err(fold::RegistryClientError error) {
  using K = fold::RegistryRpcError::Kind;
  std::string kind;
  std::string detail;
  if (auto* rpc = std::get_if<fold::RpcError>(&error.error)) {
    kind = "transport";
    detail = std::move(rpc->detail);  // the vRPC error's display text (frontend/aggregator_caller.h)
  } else if (auto* codec = std::get_if<fold::RegistryClientError::Codec>(&error.error)) {
    kind = "codec";
    detail = std::move(codec->text);
  } else {
    // std::get relies on the variant having no alternative besides the two tested above and this
    // one; with any other it would throw std::bad_variant_access.
    auto& reply = std::get<fold::RegistryRpcError>(error.error);
    detail = std::move(reply.text);
    // A reply kind without a case would leave `kind` empty and give a message starting "agg:: ",
    // so a new enumerator needs a case here.
    switch (reply.kind) {
      case K::DecodeFailed:
        // The kind is the same as for a decoding failure on this side, and the prefix tells them
        // apart: a reply text "bad length" gives "agg:codec: server-decode: bad length", a local
        // failure with that text gives "agg:codec: bad length".
        kind = "codec";
        detail = "server-decode: " + detail;
        break;
      case K::UnknownTemplate: kind = "unknown-template"; break;
      case K::DuplicateGroupName: kind = "duplicate-group-name"; break;
      case K::SpawnRejected: kind = "spawn-rejected"; break;
      case K::SpawnNotSupported:
        kind = "spawn-not-supported";
        // The fixed sentence replaces whatever text the reply carried, as it does for the
        // scale-not-supported and unauthorized cases below.
        detail = "daemon is read-only";
        break;
      case K::UnknownGroup: kind = "unknown-group"; break;
      case K::ScaleRejected: kind = "scale-rejected"; break;
      case K::ScaleNotSupported:
        kind = "scale-not-supported";
        detail = "daemon doesn't accept dynamic scale";
        break;
      case K::Unauthorized:
        kind = "unauthorized";
        detail = "caller is not an operator of the target daemon's registry";
        break;
    }
  }
  // The keys must match the kind strings assigned above letter for letter, since make_error
  // compares them as text. A mismatch would go unnoticed and raise the root class. Transport,
  // codec, unknown-group, both scale kinds and unauthorized have no entry and use the root class
  // too.
  return make_error(ex::RegistryClientError,
                    {{"spawn-rejected", &ex::SpawnRejected},
                     {"unknown-template", &ex::UnknownTemplate},
                     {"spawn-not-supported", &ex::SpawnNotSupported},
                     {"duplicate-group-name", &ex::DuplicateGroupName}},
                    kind, detail);
}

// The fold-query counterpart of registry_err, with the same interpreter lock requirement. A reply
// can hold just two errors here: a fold kind the target does not know, or a request it could not
// decode.
Ref fold_query_err(fold::FoldQueryClientError error) {
  std::string kind;
  std::string detail;
  if (auto* rpc = std::get_if<fold::RpcError>(&error.error)) {
    kind = "transport";
    detail = std::move(rpc->detail);
  } else if (auto* codec = std::get_if<fold::FoldQueryClientError::Codec>(&error.error)) {
    kind = "codec";
    detail = std::move(codec->text);
  } else {
    auto& reply = std::get<fold::FoldQueryRpcError>(error.error);
    if (auto* unknown = std::get_if<fold::FoldQueryRpcError::UnknownKind>(&reply.error)) {
      kind = "unknown-kind";
      // The width of six counts the "0x" prefix, so a 16-bit kind is shown with four hex digits:
      // 18 becomes "0x0012" and 257 becomes "0x0101".
      detail = fmt::format("{:#06x}", unknown->kind);
    } else {
      kind = "codec";
      detail = "server-decode: " + std::get<fold::FoldQueryRpcError::DecodeFailed>(reply.error).text;
    }
  }
  return make_error(ex::FoldQueryClientError, {{"unknown-kind", &ex::UnknownFoldKind}}, kind, detail);
}

// Raises a made exception; nullptr for `return raise_made(...)`.
PyObject* raise_made(Ref e) {
  // PyErr_SetObject takes its own reference, so the Ref can release its one on return. The type is
  // read from the instance because make_error may have chosen a class more specific than the root.
  if (e) PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(e.get())), e.get());
  return nullptr;
}

// --- results -------------------------------------------------------------------------------

bool set_item(PyObject* dict, const char* key, Ref value) {
  // Accepts an empty Ref so that callers can pass a conversion's result straight in: a failed
  // conversion yields false with its error still pending. The dict takes its own reference and
  // `value` drops the one it held on return.
  return value && PyDict_SetItemString(dict, key, value.get()) == 0;
}

// An absent value becomes None, and a failed conversion becomes an empty Ref, so set_item can
// still tell the two apart.
Ref optional_str(const std::optional<std::string>& s) { return s ? new_str(*s) : Ref::borrow(Py_None); }
Ref optional_u64(const std::optional<std::uint64_t>& v) { return v ? new_u64(*v) : Ref::borrow(Py_None); }

// Builds the replica list first, then the dict that holds it. On any failure the function returns
// an empty Ref with the Python error set, and the Refs made so far release the partial objects.
Ref group_to_dict(const fold::RegistryGroupSummary& g) {
  Ref replicas = Ref::steal(PyList_New(0));
  if (!replicas) return {};
  for (const auto& r : g.replicas) {
    Ref d = Ref::steal(PyDict_New());
    // The chain stops at the first failure, so no further Python call is made while an error is
    // pending. PyList_Append adds its own reference, which lets `d` go out of scope after each
    // round.
    if (!d || !set_item(d.get(), "generation", new_u64(r.generation)) ||
        !set_item(d.get(), "healthy", Ref::steal(PyBool_FromLong(r.healthy))) ||
        !set_item(d.get(), "diagnostic", optional_str(r.diagnostic)) ||
        !set_item(d.get(), "placement_node_id", optional_u64(r.placement_node_id)) ||
        PyList_Append(replicas.get(), d.get()) < 0) {
      return {};
    }
  }
  Ref d = Ref::steal(PyDict_New());
  if (!d || !set_item(d.get(), "name", new_str(g.name)) ||
      !set_item(d.get(), "group_seed_fingerprint_hex", new_str(g.group_seed_fingerprint.to_hex())) ||
      !set_item(d.get(), "replicas", std::move(replicas))) {
    return {};
  }
  return d;
}

// Keeps the client's order of groups. One group that cannot be converted fails the whole list
// rather than leaving a gap; no groups give an empty list, not None.
Ref groups_to_list(const std::vector<fold::RegistryGroupSummary>& groups) {
  Ref list = Ref::steal(PyList_New(0));
  if (!list) return {};
  for (const auto& g : groups) {
    Ref d = group_to_dict(g);
    if (!d || PyList_Append(list.get(), d.get()) < 0) return {};
  }
  return list;
}

// "global", or the subnet's levels from the highest byte down, as many as it has.
std::string subnet_text(std::uint32_t id) {
  if (id == 0) return "global";
  // The lowest non-zero byte decides the depth, so a zero between two used levels is kept.
  // 0x03070000 has two levels and gives "3.7"; 0x03000500 has three and gives "3.0.5".
  const int levels = (id & 0xff) != 0 ? 4 : (id & 0xff00) != 0 ? 3 : (id & 0xff0000) != 0 ? 2 : 1;
  std::string out;
  for (int i = 0; i < levels; ++i) {
    if (i > 0) out += '.';
    // The shift runs 24, 16, 8, 0 as i goes from 0 to 3, taking the highest byte first. Each byte
    // is printed in decimal.
    out += std::to_string((id >> (24 - 8 * i)) & 0xff);
  }
  return out;
}

// Converts each announcement into a dict with a nested list of name and count dicts. It follows
// the same failure rule as group_to_dict: an empty Ref with the error set, and nothing partial
// returned.
Ref summaries_to_list(const std::vector<fold::SummaryAnnouncement>& summaries) {
  Ref list = Ref::steal(PyList_New(0));
  if (!list) return {};
  for (const auto& s : summaries) {
    Ref buckets = Ref::steal(PyList_New(0));
    if (!buckets) return {};
    for (const auto& b : s.buckets) {
      Ref bd = Ref::steal(PyDict_New());
      if (!bd || !set_item(bd.get(), "name", new_str(b.name)) || !set_item(bd.get(), "count", new_u64(b.count)) ||
          PyList_Append(buckets.get(), bd.get()) < 0) {
        return {};
      }
    }
    // The bucket list is finished before its parent dict exists, and is moved into it below. An
    // announcement without buckets keeps the key, with an empty list as its value.
    Ref d = Ref::steal(PyDict_New());
    if (!d || !set_item(d.get(), "fold_kind", new_u64(s.fold_kind)) ||
        !set_item(d.get(), "source_subnet", new_str(subnet_text(s.source_subnet))) ||
        !set_item(d.get(), "generation", new_u64(s.generation)) || !set_item(d.get(), "buckets", std::move(buckets)) ||
        PyList_Append(list.get(), d.get()) < 0) {
      return {};
    }
  }
  return list;
}

// --- inner clients and handles ---------------------------------------------------------------

template <class Core>
struct Inner {
  explicit Inner(Core c) : client(std::move(c)) {}
  // Guards `client` against a setting being stored while another thread copies it. Calls run with
  // the interpreter lock released and several handles may share one Inner, so that lock is not
  // relied on here. It is mutable so that the const copy() can take it.
  mutable std::shared_mutex mu;
  Core client;
  Core copy() const {
    // The copy is made while the shared lock is held and the lock ends with this function. The
    // caller then works on its own object, so a slow network call does not hold up with_deadline
    // or with_ttl.
    std::shared_lock lock(mu);
    return client;
  }
};

// One Python handle: the shared inner client, and for the synchronous classes the runtime of
// the VyxMesh they block on.
template <class Core>
struct Handle {
  // Shared between a synchronous handle and the asynchronous ones built from it, so it lives until
  // the last of them is deallocated.
  std::shared_ptr<Inner<Core>> inner;
  // Null in the asynchronous handles, which is why blocking() may be used with the synchronous
  // classes alone: it dereferences this pointer without a test.
  std::shared_ptr<rt::GuardedRuntime> runtime;
};

using RegistryHandle = Handle<fold::RegistryClient>;
using FoldHandle = Handle<fold::FoldQueryClient>;

// The node and runtime of a `mesh` argument, or nothing with TypeError or RuntimeError set.
struct MeshParts {
  std::shared_ptr<mesh::node::MeshNode> node;
  std::shared_ptr<rt::GuardedRuntime> runtime;
};
// The type test has to come first, because the two accessors below are meant for a VyxMesh object.
// A mesh that lacks either its node or its runtime is reported as shut down.
std::optional<MeshParts> mesh_parts(PyObject* mesh) {
  if (!is_vyx_mesh(mesh)) {
    raise(PyExc_TypeError, fmt::format("argument 'mesh': '{}' object cannot be converted to 'VyxMesh'", type_name(mesh)));
    return std::nullopt;
  }
  MeshParts parts{mesh_node_of(mesh), mesh_runtime_of(mesh)};
  if (!parts.node || !parts.runtime) {
    raise(PyExc_RuntimeError, kMeshShutDown);
    return std::nullopt;
  }
  return parts;
}

// Converts one integer argument, with T setting the accepted range: std::uint8_t admits 0 to 255,
// so a replica_count of 256 is an error that names the parameter instead of a wrapped 0.
template <class T>
std::optional<T> int_arg(PyObject* arg, const char* name) {
  auto v = to_int<T>(arg);
  if (!v) {
    raise_named(v.error(), name);
    return std::nullopt;
  }
  return *v;
}

std::optional<std::string> str_arg(PyObject* arg, const char* name) {
  auto v = to_str(arg);
  if (!v) {
    raise_named(v.error(), name);
    return std::nullopt;
  }
  // Copies the text into a string of its own, because the operation goes on after the interpreter
  // lock is released and must not depend on the Python object.
  return std::string(*v);
}

// Blocks the calling thread on `runtime` until `op` completes, with the interpreter lock
// released; on the main thread Ctrl-C cancels the call (nullopt, KeyboardInterrupt set). A
// runtime thread cannot wait on a runtime: such a call is refused.
template <class T>
std::optional<T> block(rt::GuardedRuntime& runtime, rt::awaitable<T> op) {
  // Tested before the wait starts. The blocked thread could be one the operation needs in order to
  // finish, and then neither would move on.
  if (blocking_would_deadlock()) {
    raise(PyExc_RuntimeError, "a blocking aggregator call cannot wait on a runtime thread; use the Async client");
    return std::nullopt;
  }
  std::string failure;
  auto out = wait_released(runtime.handle(), std::move(op), BlockingDrive::kSpawn, failure, "aggregator call failed");
  // Two kinds of failure arrive here. When a Python exception such as KeyboardInterrupt is already
  // set it is kept; otherwise the text left in `failure` becomes a RuntimeError. Either way an
  // empty result means that an exception is pending.
  if (!out && !PyErr_Occurred()) raise(PyExc_RuntimeError, failure);
  return out;
}

// Starts `op` on the module runtime and returns its future; `convert` makes the Python value of
// a success with the interpreter lock held, `to_error` the exception of a failure.
template <class T, class E, class Convert, class ToError>
PyObject* start_awaitable(rt::awaitable<std::expected<T, E>> op, Convert convert, ToError to_error) {
  // Binding comes first, so a call made without a running event loop fails at once with the
  // exception set, before `op` has been handed to the runtime.
  auto bound = async_bridge::bind_to_running_loop();
  if (!bound) return nullptr;
  // The lambda captures nothing and gets its inputs as parameters. Parameters are moved or copied
  // into the coroutine frame, while captures would stay in the lambda object, which is gone before
  // the coroutine finishes.
  auto body = [](rt::awaitable<std::expected<T, E>> op, Convert convert,
                 ToError to_error) -> rt::awaitable<async_bridge::Completion> {
    auto outcome = co_await std::move(op);
    // The network result is not converted where it arrives, on a runtime thread without the
    // interpreter lock. It is moved into this closure, which runs later with the lock held. The
    // closure is mutable so that the error can be moved out of it.
    co_return [outcome = std::move(outcome), convert, to_error]() mutable -> Ref {
      if (!outcome) {
        // The exception is set as the pending error and an empty Ref returned, the usual sign of
        // failure; raise_made's null return value is not needed here.
        raise_made(to_error(std::move(outcome.error())));
        return {};
      }
      return convert(*outcome);
    };
  };
  return async_bridge::start(std::move(*bound), body(std::move(op), convert, to_error)).release();
}

// Both the synchronous and the asynchronous type of a family box the same Handle type. That lets
// the shared method bodies below serve either class.
template <class H>
H& handle(PyObject* self) {
  return unbox<H>(self);
}

PyObject* repr_of(PyObject*, const char* name, const void* inner) {
  // Prints the address of the inner client, not of the Python object. An asynchronous handle built
  // from a synchronous one therefore shows the same address, which reveals that they share their
  // settings.
  return new_str(fmt::format("{}(inner={})", name, inner)).release();
}

// --- RegistryClient --------------------------------------------------------------------------

constexpr const char* kMeshParams[] = {"mesh"};
// The order of names in these tables fixes the index at which each argument is found in the bound
// array `a`, so reordering a table means changing the methods that read it.
constexpr const char* kClientParams[] = {"client"};
constexpr const char* kMillisParams[] = {"millis"};
constexpr const char* kTargetParams[] = {"target_node_id"};
constexpr const char* kSpawnParams[] = {"target_node_id", "template_name", "group_name", "replica_count"};
constexpr const char* kUnregisterParams[] = {"target_node_id", "group_name"};
constexpr const char* kQueryParams[] = {"target_node_id", "kind"};

// Caches for the four type objects, filled through cached_type by the accessor functions at the
// end. Code here goes through those accessors, as a pointer may still be null before its first
// use.
PyTypeObject* g_registry_type = nullptr;
PyTypeObject* g_async_registry_type = nullptr;
PyTypeObject* g_fold_type = nullptr;
PyTypeObject* g_async_fold_type = nullptr;

template <class Core>
Ref new_handle(PyTypeObject* type, std::shared_ptr<Inner<Core>> inner, std::shared_ptr<rt::GuardedRuntime> runtime) {
  return box(type, Handle<Core>{std::move(inner), std::move(runtime)});
}

// Creates an inner client of its own for each call, so two RegistryClient objects made from the
// same mesh do not share a deadline. The handle also keeps the mesh's runtime, which the blocking
// methods wait on.
PyObject* registry_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  static constexpr Signature sig{"RegistryClient", kMeshParams, 1};
  PyObject* a[1];
  if (!bind_arguments(sig, args, kwargs, a)) return nullptr;
  auto parts = mesh_parts(a[0]);
  if (!parts) return nullptr;
  auto inner = std::make_shared<Inner<fold::RegistryClient>>(fold::RegistryClient(frontend::node_rpc_caller(parts->node)));
  return new_handle(type, std::move(inner), parts->runtime).release();
}

template <class H>
PyObject* with_deadline(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, const char* display) {
  // Built at run time because the display name differs between the four classes that share this
  // body; it makes argument errors name the class that was called.
  const Signature sig{display, kMillisParams, 1};
  PyObject* a[1];
  if (!bind_arguments(sig, args, nargs, kwnames, a)) return nullptr;
  auto ms = int_arg<std::uint64_t>(a[0], "millis");
  if (!ms) return nullptr;
  auto& inner = *handle<H>(self).inner;
  {
    // The exclusive lock waits for copies in progress and covers just the store. The change is
    // visible through every handle that shares this inner client, synchronous or asynchronous.
    std::unique_lock lock(inner.mu);
    inner.client.with_deadline(frontend::saturating_millis(*ms));
  }
  // Returns the same object with a new reference, so that RegistryClient(mesh).with_deadline(500)
  // can be chained and assigned.
  return Ref::borrow(self).release();
}

// The registry operations, shared by both classes: each binds its arguments, copies the core
// client and hands the operation to `run` (block or start an awaitable).
template <class Run>
PyObject* registry_list(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                        const char* display, Run run) {
  const Signature sig{display, kTargetParams, 1};
  PyObject* a[1];
  if (!bind_arguments(sig, args, nargs, kwnames, a)) return nullptr;
  auto target = int_arg<std::uint64_t>(a[0], "target_node_id");
  if (!target) return nullptr;
  // Copied after the arguments have been checked and before the operation starts, while the handle
  // is certain to be alive. The operation needs nothing from `self` afterwards, which matters for
  // an awaitable that may outlive the handle.
  auto client = handle<RegistryHandle>(self).inner->copy();
  // The client and target are parameters, not captures, so they live in the coroutine frame for as
  // long as the call is suspended. Capturing them would leave the coroutine reading a lambda
  // object that no longer exists.
  auto op = [](fold::RegistryClient c, std::uint64_t t) -> rt::awaitable<fold::RegistryClient::Result<std::vector<fold::RegistryGroupSummary>>> {
    co_return co_await c.list(t);
  };
  // Passes `run` the operation together with the conversion of its success value. The same body
  // can then block or return an awaitable, and the conversion is applied under the interpreter
  // lock in both cases.
  return run(op(std::move(client), *target), [](const std::vector<fold::RegistryGroupSummary>& g) { return groups_to_list(g); });
}

template <class Run>
PyObject* registry_spawn(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                         const char* display, Run run) {
  const Signature sig{display, kSpawnParams, 4};
  PyObject* a[4];
  if (!bind_arguments(sig, args, nargs, kwnames, a)) return nullptr;
  // Arguments are converted in parameter order and the first bad one ends the call, so a call with
  // several wrong values reports the leftmost. Nothing has been sent at that point.
  auto target = int_arg<std::uint64_t>(a[0], "target_node_id");
  if (!target) return nullptr;
  auto template_name = str_arg(a[1], "template_name");
  if (!template_name) return nullptr;
  auto group_name = str_arg(a[2], "group_name");
  if (!group_name) return nullptr;
  auto count = int_arg<std::uint8_t>(a[3], "replica_count");
  if (!count) return nullptr;
  auto client = handle<RegistryHandle>(self).inner->copy();
  // Both names are owned strings moved into the frame and from there into the client's call; the
  // Python strings they came from may be gone by then.
  auto op = [](fold::RegistryClient c, std::uint64_t t, std::string tn, std::string gn,
               std::uint8_t n) -> rt::awaitable<fold::RegistryClient::Result<fold::RegistryGroupSummary>> {
    co_return co_await c.spawn(t, std::move(tn), std::move(gn), n);
  };
  return run(op(std::move(client), *target, std::move(*template_name), std::move(*group_name), *count),
             [](const fold::RegistryGroupSummary& g) { return group_to_dict(g); });
}

template <class Run>
PyObject* registry_unregister(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                              const char* display, Run run) {
  const Signature sig{display, kUnregisterParams, 2};
  PyObject* a[2];
  if (!bind_arguments(sig, args, nargs, kwnames, a)) return nullptr;
  auto target = int_arg<std::uint64_t>(a[0], "target_node_id");
  if (!target) return nullptr;
  auto group_name = str_arg(a[1], "group_name");
  if (!group_name) return nullptr;
  auto client = handle<RegistryHandle>(self).inner->copy();
  auto op = [](fold::RegistryClient c, std::uint64_t t, std::string gn) -> rt::awaitable<fold::RegistryClient::Result<bool>> {
    co_return co_await c.unregister(t, std::move(gn));
  };
  // False is a normal answer, returned when no group had that name. It does not raise, unlike a
  // failure of the call itself.
  return run(op(std::move(client), *target, std::move(*group_name)),
             [](bool existed) { return Ref::steal(PyBool_FromLong(existed)); });
}

// How a synchronous handle runs an operation: blocked on its mesh's runtime.
template <class H, class ToError>
auto blocking(PyObject* self, ToError to_error) {
  // The closure keeps `self` as a borrowed pointer. That is enough because it is called before the
  // method returns, while the caller still holds the object; it must not be stored for later.
  return [self, to_error](auto op, auto convert) -> PyObject* {
    auto& runtime = *handle<H>(self).runtime;
    // The outcome has two layers. An empty optional means the wait failed and an exception is set;
    // a filled one holds the call's own result, whose error still has to be turned into an
    // exception by `to_error`.
    auto outcome = block(runtime, std::move(op));
    if (!outcome) return nullptr;
    if (!*outcome) return raise_made(to_error(std::move(outcome->error())));
    return convert(**outcome).release();
  };
}

template <class ToError>
auto awaiting(ToError to_error) {
  // Unlike blocking(), this closure does not keep `self`: the operation already carries its client
  // copy and the conversions run after the method has returned.
  return [to_error](auto op, auto convert) -> PyObject* { return start_awaitable(std::move(op), convert, to_error); };
}

PyObject* reg_with_deadline(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return with_deadline<RegistryHandle>(self, args, nargs, kwnames, "RegistryClient.with_deadline");
}
PyObject* reg_list(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  // The body is shared with AsyncRegistryClient.list; the display name and the way of running are
  // all that differ. The other synchronous and asynchronous wrappers below follow the same
  // pattern.
  return registry_list(self, args, nargs, kwnames, "RegistryClient.list", blocking<RegistryHandle>(self, registry_err));
}
PyObject* reg_spawn(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return registry_spawn(self, args, nargs, kwnames, "RegistryClient.spawn", blocking<RegistryHandle>(self, registry_err));
}
PyObject* reg_unregister(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return registry_unregister(self, args, nargs, kwnames, "RegistryClient.unregister", blocking<RegistryHandle>(self, registry_err));
}
PyObject* reg_repr(PyObject* self) {
  return repr_of(self, "RegistryClient", handle<RegistryHandle>(self).inner.get());
}

PyObject* areg_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  static constexpr Signature sig{"AsyncRegistryClient", kClientParams, 1};
  PyObject* a[1];
  if (!bind_arguments(sig, args, kwargs, a)) return nullptr;
  // The check guards the unboxing below, which would otherwise read an unrelated object as a
  // RegistryHandle. An AsyncRegistryClient is refused as well, although it boxes the same handle
  // type.
  if (!PyObject_TypeCheck(a[0], registry_client_type())) {
    raise(PyExc_TypeError,
          fmt::format("argument 'client': '{}' object cannot be converted to 'RegistryClient'", type_name(a[0])));
    return nullptr;
  }
  // Takes a share of the existing inner client instead of copying it, so a deadline set later
  // through either object applies to both. The runtime is left null because awaitables run on the
  // module's runtime.
  return new_handle<fold::RegistryClient>(type, handle<RegistryHandle>(a[0]).inner, nullptr).release();
}
// Registered as a static method, so the first parameter carries no object and goes unused. The
// type to create is therefore taken from async_registry_client_type().
PyObject* areg_from_mesh(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr Signature sig{"AsyncRegistryClient.from_mesh", kMeshParams, 1};
  PyObject* a[1];
  if (!bind_arguments(sig, args, nargs, kwnames, a)) return nullptr;
  auto parts = mesh_parts(a[0]);
  if (!parts) return nullptr;
  // A new inner client, shared with no synchronous handle. Use the constructor instead when both
  // should follow one deadline.
  auto inner = std::make_shared<Inner<fold::RegistryClient>>(fold::RegistryClient(frontend::node_rpc_caller(parts->node)));
  return new_handle<fold::RegistryClient>(async_registry_client_type(), std::move(inner), nullptr).release();
}
PyObject* areg_with_deadline(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return with_deadline<RegistryHandle>(self, args, nargs, kwnames, "AsyncRegistryClient.with_deadline");
}
PyObject* areg_list(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return registry_list(self, args, nargs, kwnames, "AsyncRegistryClient.list", awaiting(registry_err));
}
PyObject* areg_spawn(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return registry_spawn(self, args, nargs, kwnames, "AsyncRegistryClient.spawn", awaiting(registry_err));
}
PyObject* areg_unregister(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return registry_unregister(self, args, nargs, kwnames, "AsyncRegistryClient.unregister", awaiting(registry_err));
}
PyObject* areg_repr(PyObject* self) {
  return repr_of(self, "AsyncRegistryClient", handle<RegistryHandle>(self).inner.get());
}

// --- FoldQueryClient -------------------------------------------------------------------------

template <class Run>
PyObject* fold_query(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                     const char* display, bool latest, Run run) {
  const Signature sig{display, kQueryParams, 2};
  PyObject* a[2];
  if (!bind_arguments(sig, args, nargs, kwnames, a)) return nullptr;
  auto target = int_arg<std::uint64_t>(a[0], "target_node_id");
  if (!target) return nullptr;
  // The kind must fit 16 bits, so 65535 is the largest accepted value and 65536 is an argument
  // error that names `kind`.
  auto kind = int_arg<std::uint16_t>(a[1], "kind");
  if (!kind) return nullptr;
  auto client = handle<FoldHandle>(self).inner->copy();
  // The frame holds its own client copy, and the copies share one cache, so an answer fetched
  // through one call can serve a later one. `latest` chooses between the query that may use the
  // cache and the one that goes to the target.
  auto op = [](fold::FoldQueryClient c, std::uint64_t t, std::uint16_t k, bool latest) -> rt::awaitable<fold::FoldQueryClient::Result> {
    if (latest) co_return co_await c.query_latest(t, k);
    co_return co_await c.query_summarize_now(t, k);
  };
  // Both queries give the same result type, so a single conversion covers them; a target with no
  // summaries gives an empty list.
  return run(op(std::move(client), *target, *kind, latest),
             [](const std::vector<fold::SummaryAnnouncement>& s) { return summaries_to_list(s); });
}

PyObject* fold_with_ttl(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, const char* display) {
  const Signature sig{display, kMillisParams, 1};
  PyObject* a[1];
  if (!bind_arguments(sig, args, nargs, kwnames, a)) return nullptr;
  auto ms = int_arg<std::uint64_t>(a[0], "millis");
  if (!ms) return nullptr;
  auto& inner = *handle<FoldHandle>(self).inner;
  {
    // Exclusive, as in with_deadline, because the setting is stored in the client that other
    // threads copy. The cached answers are not dropped here.
    std::unique_lock lock(inner.mu);
    inner.client.with_ttl(frontend::saturating_millis(*ms));
  }
  return Ref::borrow(self).release();
}

PyObject* fold_invalidate_cache(PyObject* self, PyObject*) {
  auto& inner = *handle<FoldHandle>(self).inner;
  // Shared mode keeps setters out while the client is used, but admits copies and other
  // invalidations at the same time. This therefore relies on the cache doing its own locking.
  std::shared_lock lock(inner.mu);
  inner.client.invalidate_cache();
  Py_RETURN_NONE;
}

// Affects the cache behind the shared inner client, so dropping a target through a synchronous
// handle also affects the asynchronous handles built from it. The lock is shared for the same
// reason as in fold_invalidate_cache.
PyObject* fold_invalidate_target(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                                 const char* display) {
  const Signature sig{display, kTargetParams, 1};
  PyObject* a[1];
  if (!bind_arguments(sig, args, nargs, kwnames, a)) return nullptr;
  auto target = int_arg<std::uint64_t>(a[0], "target_node_id");
  if (!target) return nullptr;
  auto& inner = *handle<FoldHandle>(self).inner;
  std::shared_lock lock(inner.mu);
  inner.client.invalidate_target(*target);
  Py_RETURN_NONE;
}

PyObject* fq_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  static constexpr Signature sig{"FoldQueryClient", kMeshParams, 1};
  PyObject* a[1];
  if (!bind_arguments(sig, args, kwargs, a)) return nullptr;
  auto parts = mesh_parts(a[0]);
  if (!parts) return nullptr;
  // Each construction starts with its own client and thus its own cache. Sharing comes about by
  // passing this object to AsyncFoldQueryClient, not by using the same mesh twice.
  auto inner = std::make_shared<Inner<fold::FoldQueryClient>>(fold::FoldQueryClient(frontend::node_rpc_caller(parts->node)));
  return new_handle(type, std::move(inner), parts->runtime).release();
}
PyObject* fq_with_ttl(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return fold_with_ttl(self, args, nargs, kwnames, "FoldQueryClient.with_ttl");
}
PyObject* fq_with_deadline(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return with_deadline<FoldHandle>(self, args, nargs, kwnames, "FoldQueryClient.with_deadline");
}
PyObject* fq_invalidate_target(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return fold_invalidate_target(self, args, nargs, kwnames, "FoldQueryClient.invalidate_target");
}
PyObject* fq_latest(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  // The bool picks the cached query. fq_now passes false with the same body, so a mix-up of the
  // two would still compile and return the same kind of value.
  return fold_query(self, args, nargs, kwnames, "FoldQueryClient.query_latest", true, blocking<FoldHandle>(self, fold_query_err));
}
PyObject* fq_now(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return fold_query(self, args, nargs, kwnames, "FoldQueryClient.query_summarize_now", false,
                    blocking<FoldHandle>(self, fold_query_err));
}
PyObject* fq_repr(PyObject* self) { return repr_of(self, "FoldQueryClient", handle<FoldHandle>(self).inner.get()); }

PyObject* afq_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  static constexpr Signature sig{"AsyncFoldQueryClient", kClientParams, 1};
  PyObject* a[1];
  if (!bind_arguments(sig, args, kwargs, a)) return nullptr;
  // As in areg_new, the type is verified before the object is unboxed; here the message names
  // FoldQueryClient.
  if (!PyObject_TypeCheck(a[0], fold_query_client_type())) {
    raise(PyExc_TypeError,
          fmt::format("argument 'client': '{}' object cannot be converted to 'FoldQueryClient'", type_name(a[0])));
    return nullptr;
  }
  // Shares the inner client, so answers already cached by the synchronous handle are available to
  // the new one at once.
  return new_handle<fold::FoldQueryClient>(type, handle<FoldHandle>(a[0]).inner, nullptr).release();
}
PyObject* afq_from_mesh(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr Signature sig{"AsyncFoldQueryClient.from_mesh", kMeshParams, 1};
  PyObject* a[1];
  if (!bind_arguments(sig, args, nargs, kwnames, a)) return nullptr;
  auto parts = mesh_parts(a[0]);
  if (!parts) return nullptr;
  // Starts with an empty cache of its own, in contrast to the constructor, which joins that of an
  // existing FoldQueryClient.
  auto inner = std::make_shared<Inner<fold::FoldQueryClient>>(fold::FoldQueryClient(frontend::node_rpc_caller(parts->node)));
  return new_handle<fold::FoldQueryClient>(async_fold_query_client_type(), std::move(inner), nullptr).release();
}
PyObject* afq_with_ttl(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return fold_with_ttl(self, args, nargs, kwnames, "AsyncFoldQueryClient.with_ttl");
}
PyObject* afq_with_deadline(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return with_deadline<FoldHandle>(self, args, nargs, kwnames, "AsyncFoldQueryClient.with_deadline");
}
PyObject* afq_invalidate_target(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return fold_invalidate_target(self, args, nargs, kwnames, "AsyncFoldQueryClient.invalidate_target");
}
PyObject* afq_latest(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return fold_query(self, args, nargs, kwnames, "AsyncFoldQueryClient.query_latest", true, awaiting(fold_query_err));
}
PyObject* afq_now(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return fold_query(self, args, nargs, kwnames, "AsyncFoldQueryClient.query_summarize_now", false,
                    awaiting(fold_query_err));
}
PyObject* afq_repr(PyObject* self) {
  return repr_of(self, "AsyncFoldQueryClient", handle<FoldHandle>(self).inner.get());
}

// --- type tables -----------------------------------------------------------------------------

constexpr int kFast = METH_FASTCALL | METH_KEYWORDS;

// The names here are what Python sees, and each one should agree with the display name its wrapper
// passes for error messages. The flags must match the function's calling convention, since CPython
// chooses how to call it from them. The all-null entry ends the table.
PyMethodDef g_registry_methods[] = {
    {"with_deadline", fastcall_method(reg_with_deadline), kFast,
     "with_deadline($self, millis)\n--\n\nOverride the per-call deadline in milliseconds. Mutates the object in "
     "place and returns it for chaining."},
    {"list", fastcall_method(reg_list), kFast, "list($self, target_node_id)\n--\n\nEnumerate groups on `target_node_id`."},
    {"spawn", fastcall_method(reg_spawn), kFast,
     "spawn($self, target_node_id, template_name, group_name, replica_count)\n--\n\n"
     "Spawn a new group by referencing a daemon-side template."},
    {"unregister", fastcall_method(reg_unregister), kFast,
     "unregister($self, target_node_id, group_name)\n--\n\nTear down a registered group by name. Returns True when "
     "the group was found and removed, False when no group matched."},
    {nullptr, nullptr, 0, nullptr},
};
// The dealloc slot must name the handle type that new_handle boxes, as it destroys the box's
// contents as that type. The zero slot ends the list.
PyType_Slot g_registry_slots[] = {
    {Py_tp_doc, const_cast<char*>(
                    "RegistryClient(mesh)\n--\n\nClient for the `aggregator.registry` RPC service. Construct against a "
                    "live VyxMesh; every operation issues a synchronous RPC against the named target node. "
                    "AsyncRegistryClient is the async equivalent, with awaitable list, spawn and unregister.")},
    {Py_tp_new, reinterpret_cast<void*>(registry_new)},
    {Py_tp_methods, g_registry_methods},
    {Py_tp_repr, reinterpret_cast<void*>(reg_repr)},
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc_boxed<RegistryHandle>)},
    {0, nullptr},
};
// The size has to be that of the box for the same handle type as in the dealloc slot. Without the
// base-type flag, Python code cannot subclass the class, so instances passed to
// AsyncRegistryClient have exactly this layout.
PyType_Spec g_registry_spec = {"vyx._vyx.RegistryClient", sizeof(Boxed<RegistryHandle>), 0, Py_TPFLAGS_DEFAULT,
                               g_registry_slots};

// METH_STATIC on from_mesh is why its signature text has no $self. The other entries are ordinary
// methods that return an awaitable, apart from with_deadline, which acts at once and returns the
// object.
PyMethodDef g_async_registry_methods[] = {
    {"from_mesh", fastcall_method(areg_from_mesh), kFast | METH_STATIC,
     "from_mesh(mesh)\n--\n\nConvenience constructor: build directly from a VyxMesh, for callers that never need "
     "the sync sibling."},
    {"with_deadline", fastcall_method(areg_with_deadline), kFast, "with_deadline($self, millis)\n--\n\n"},
    {"list", fastcall_method(areg_list), kFast,
     "list($self, target_node_id)\n--\n\nAwaitable: enumerate the groups on `target_node_id`. Resolves to a list of "
     "dicts."},
    {"spawn", fastcall_method(areg_spawn), kFast,
     "spawn($self, target_node_id, template_name, group_name, replica_count)\n--\n\n"
     "Awaitable \xe2\x80\x94 spawn a new group. Resolves to ``dict``."},
    {"unregister", fastcall_method(areg_unregister), kFast,
     "unregister($self, target_node_id, group_name)\n--\n\nAwaitable \xe2\x80\x94 tear down a registered group."},
    {nullptr, nullptr, 0, nullptr},
};
PyType_Slot g_async_registry_slots[] = {
    {Py_tp_doc, const_cast<char*>("AsyncRegistryClient(client)\n--\n\nAsync sibling of RegistryClient (its sync "
                                  "equivalent), sharing that client's inner client and deadline.")},
    {Py_tp_new, reinterpret_cast<void*>(areg_new)},
    {Py_tp_methods, g_async_registry_methods},
    {Py_tp_repr, reinterpret_cast<void*>(areg_repr)},
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc_boxed<RegistryHandle>)},
    {0, nullptr},
};
// Same box size as the synchronous type, because both hold a RegistryHandle; here its runtime
// pointer stays null.
PyType_Spec g_async_registry_spec = {"vyx._vyx.AsyncRegistryClient", sizeof(Boxed<RegistryHandle>), 0,
                                     Py_TPFLAGS_DEFAULT, g_async_registry_slots};

// invalidate_cache takes no arguments and so is entered without the fastcall wrapper. The same
// function also stands in the asynchronous table, which works because both types box a FoldHandle.
PyMethodDef g_fold_methods[] = {
    {"with_ttl", fastcall_method(fq_with_ttl), kFast,
     "with_ttl($self, millis)\n--\n\nSet the cache time-to-live in milliseconds (0 switches the cache off) and "
     "return the object. Warmed cache survives the adjustment."},
    {"with_deadline", fastcall_method(fq_with_deadline), kFast,
     "with_deadline($self, millis)\n--\n\nSet the per-call deadline in milliseconds and return the object."},
    {"query_latest", fastcall_method(fq_latest), kFast,
     "query_latest($self, target_node_id, kind)\n--\n\nThe target's latest summaries of fold `kind`, from the "
     "cache while younger than the time-to-live."},
    {"query_summarize_now", fastcall_method(fq_now), kFast,
     "query_summarize_now($self, target_node_id, kind)\n--\n\nForce a fresh `SummarizeNow` query \xe2\x80\x94 never "
     "cached."},
    {"invalidate_cache", fold_invalidate_cache, METH_NOARGS,
     "invalidate_cache($self)\n--\n\nDrop every cached answer, for instance after a topology change, so that the "
     "next query asks the target again."},
    {"invalidate_target", fastcall_method(fq_invalidate_target), kFast,
     "invalidate_target($self, target_node_id)\n--\n\nDrop the cached answers of one target, for every kind."},
    {nullptr, nullptr, 0, nullptr},
};
PyType_Slot g_fold_slots[] = {
    {Py_tp_doc, const_cast<char*>(
                    "FoldQueryClient(mesh)\n--\n\nClient for the `fold.query` RPC service. Recent `QueryLatest` "
                    "answers are cached by (target, kind) with a configurable time-to-live; `SummarizeNow` always "
                    "goes to the network. AsyncFoldQueryClient is the awaitable equivalent.")},
    {Py_tp_new, reinterpret_cast<void*>(fq_new)},
    {Py_tp_methods, g_fold_methods},
    {Py_tp_repr, reinterpret_cast<void*>(fq_repr)},
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc_boxed<FoldHandle>)},
    {0, nullptr},
};
PyType_Spec g_fold_spec = {"vyx._vyx.FoldQueryClient", sizeof(Boxed<FoldHandle>), 0, Py_TPFLAGS_DEFAULT, g_fold_slots};

// Only the two query methods give awaitables. The setters and the two invalidations finish before
// they return, since they touch local state and send nothing.
PyMethodDef g_async_fold_methods[] = {
    {"from_mesh", fastcall_method(afq_from_mesh), kFast | METH_STATIC,
     "from_mesh(mesh)\n--\n\nBuild directly from a VyxMesh, with an inner client (and cache) of its own."},
    {"with_ttl", fastcall_method(afq_with_ttl), kFast, "with_ttl($self, millis)\n--\n\n"},
    {"with_deadline", fastcall_method(afq_with_deadline), kFast, "with_deadline($self, millis)\n--\n\n"},
    {"query_latest", fastcall_method(afq_latest), kFast,
     "query_latest($self, target_node_id, kind)\n--\n\nAwaitable cached-summary query. Resolves to ``list[dict]``."},
    {"query_summarize_now", fastcall_method(afq_now), kFast,
     "query_summarize_now($self, target_node_id, kind)\n--\n\nAwaitable force-fresh summary query."},
    {"invalidate_cache", fold_invalidate_cache, METH_NOARGS, "invalidate_cache($self)\n--\n\n"},
    {"invalidate_target", fastcall_method(afq_invalidate_target), kFast,
     "invalidate_target($self, target_node_id)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};
PyType_Slot g_async_fold_slots[] = {
    {Py_tp_doc, const_cast<char*>("AsyncFoldQueryClient(client)\n--\n\nAsync sibling of FoldQueryClient, sharing "
                                  "its inner client: cache, time-to-live and deadline.")},
    {Py_tp_new, reinterpret_cast<void*>(afq_new)},
    {Py_tp_methods, g_async_fold_methods},
    {Py_tp_repr, reinterpret_cast<void*>(afq_repr)},
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc_boxed<FoldHandle>)},
    {0, nullptr},
};
PyType_Spec g_async_fold_spec = {"vyx._vyx.AsyncFoldQueryClient", sizeof(Boxed<FoldHandle>), 0, Py_TPFLAGS_DEFAULT,
                                 g_async_fold_slots};

}  // namespace
}  // namespace aggregator_local

// Each accessor hands its own cache variable and spec to cached_type; pairing a variable with
// another class's spec would give callers the wrong type. The constructors of the asynchronous
// classes use the synchronous accessors for their argument check.
PyTypeObject* registry_client_type() { return cached_type(g_registry_type, g_registry_spec); }
PyTypeObject* async_registry_client_type() { return cached_type(g_async_registry_type, g_async_registry_spec); }
PyTypeObject* fold_query_client_type() { return cached_type(g_fold_type, g_fold_spec); }
PyTypeObject* async_fold_query_client_type() { return cached_type(g_async_fold_type, g_async_fold_spec); }

}  // namespace vyx::python::aggregator
