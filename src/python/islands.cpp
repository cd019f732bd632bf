/*
 * Binds a mesh node's island operations to Python, with one shared body for the blocking VyxMesh
 * form and the AsyncVyxMesh form of an operation. A body binds the call's arguments to a fixed
 * array, converts them to C++ values, and hands perform a closure that makes the node operation.
 * perform then either waits for the result through run or wraps the operation in island_body as an
 * awaitable, and a small to_py function turns the value into a Python object. Matching bypasses
 * perform: it reads the node directly and returns a list in both forms. The converters share one
 * convention: a false or empty result means a Python exception is pending, so callers return at
 * once.
 */
#include "python/islands.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/rt/block_on.h"
#include "core/rt/guarded_runtime.h"
#include "mesh/fold/gang.h"
#include "mesh/fold/wire.h"
#include "mesh/node/mesh_node.h"
#include "python/binding.h"
#include "python/blocking.h"
#include "python/mesh_async.h"
#include "python/mesh_handle.h"

namespace vyx::python::islands {

// The shared bodies have the same names as the functions exported at the end and differ from them
// by the trailing async flag. The namespace has a name so that the exported functions can say
// which one they call.
inline namespace islands_local {
namespace {

namespace fold = mesh::fold;
namespace node_islands = mesh::node::islands;
using NodeRef = std::shared_ptr<mesh::node::MeshNode>;

// The node and runtime of a VyxMesh method's `self`, or nothing with RuntimeError set.
struct Live {
  // Shared ownership: the node and runtime stay alive while run waits with the interpreter lock
  // released, even if another thread shuts the mesh down meanwhile.
  NodeRef node;
  std::shared_ptr<rt::GuardedRuntime> runtime;
};
std::optional<Live> live(PyObject* self) {
  // Both are fetched before either is tested, and one missing is enough to count as shut down,
  // since a blocking operation needs the node to make it and the runtime to drive it.
  Live l{mesh_node_of(self), mesh_runtime_of(self)};
  if (!l.node || !l.runtime) {
    raise(PyExc_RuntimeError, kMeshShutDown);
    return std::nullopt;
  }
  return l;
}

// The RuntimeError text of a failed island operation: a refusal of the node's own fold already
// reads "gang: ...".
std::string failure_text(const mesh::node::NodeError& e) {
  // Tested first so that a shutdown reads exactly like the one live raises, without the "gang: "
  // prefix that other failures get.
  if (e.code == mesh::node::NodeErrc::kShutDown) return std::string(kMeshShutDown);
  return node_islands::is_refusal(e) ? mesh::node::message(e) : "gang: " + bus::message(mesh::node::to_adapter_error(e));
}

// Runs one node operation on the mesh's runtime with the interpreter lock released; a node
// error becomes RuntimeError with failure_text.
template <class T>
std::optional<T> run(Live& l, rt::awaitable<std::expected<T, mesh::node::NodeError>> op) {
  std::string failure;
  // The result has two layers: the outer one says whether the wait itself came to an end, the
  // inner one whether the node operation succeeded.
  auto out = wait_released(l.runtime->handle(), std::move(op), BlockingDrive::kSpawn, failure, nullptr);
  if (!out) {
    // A wait that failed may have left a Python exception pending already; that one is kept, and
    // the text in failure is raised only when there is none.
    if (!PyErr_Occurred()) raise(PyExc_RuntimeError, failure);
    return std::nullopt;
  }
  if (!*out) {
    raise(PyExc_RuntimeError, failure_text(out->error()));
    return std::nullopt;
  }
  return std::move(**out);
}

// The same operation as an awaitable of AsyncVyxMesh: it holds the node (`ref`) until it ends, and
// its value becomes a Python object through `to_py` once the loop's side takes it.
template <class T, class ToPy>
rt::awaitable<async_bridge::Completion> island_body([[maybe_unused]] mesh_async::NodeRef ref,
                                                    rt::awaitable<std::expected<T, mesh::node::NodeError>> op,
                                                    ToPy to_py) {
  auto out = co_await std::move(op);
  // The text is built here, but the exception is set only inside the returned closure, because
  // raising needs the interpreter lock and a coroutine on the runtime must not count on holding
  // it. The empty Ref tells the taker that an exception is pending.
  if (!out) {
    co_return [text = failure_text(out.error())]() -> Ref {
      raise(PyExc_RuntimeError, text);
      return {};
    };
  }
  // Value and converter are captured by copy or move, so the closure does not depend on this
  // coroutine's frame, which may be gone when the closure is called.
  co_return [value = std::move(*out), to_py]() -> Ref { return to_py(value); };
}

// Reads a sequence of str into out. A null pointer is an argument the caller left out: out stays
// as it was and the read succeeds. None is not treated as left out here; it goes through
// to_str_sequence like any other object.
bool strings(PyObject* o, const char* name, std::vector<std::string>& out) {
  if (o == nullptr) return true;
  auto seq = to_str_sequence(o);
  if (!seq) {
    raise_named(seq.error(), name);
    return false;
  }
  // assign replaces what out held rather than appending, which claim relies on when it reads
  // tags_all twice into the same vector.
  out.assign(seq->texts.begin(), seq->texts.end());
  return true;
}

// Reads a sequence of sequences of str, one inner vector per group, in order. An error inside a
// group is reported under the name tag_groups_all as well. On failure out may already hold the
// earlier groups, so the caller must discard it.
bool string_groups(PyObject* o, std::vector<std::vector<std::string>>& out) {
  if (o == nullptr) return true;
  // A str is itself a sequence of str, so without this test "gpu" would pass as the three groups
  // "g", "p" and "u".
  if (PyUnicode_Check(o) || !PySequence_Check(o)) {
    raise(PyExc_TypeError, "tag_groups_all must be a sequence of sequences of str, not " + type_name(o));
    return false;
  }
  // Gives back a list or tuple argument itself and copies another sequence into a new list, so the
  // GET_SIZE and GET_ITEM macros below can be used on the result.
  Ref items = Ref::steal(PySequence_Fast(o, "tag_groups_all must be a sequence"));
  if (!items) return false;
  for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(items.get()); ++i) {
    std::vector<std::string> group;
    if (!strings(PySequence_Fast_GET_ITEM(items.get(), i), "tag_groups_all", group)) return false;
    out.push_back(std::move(group));
  }
  return true;
}

// Reads an optional integer; T sets the accepted range. An argument that is not given leaves out
// empty, so that the place that uses the value can choose the default.
template <class T>
bool opt_int(PyObject* o, const char* name, std::optional<T>& out) {
  if (!given(o)) return true;
  auto v = to_int<T>(o);
  if (!v) {
    raise_named(v.error(), name);
    return false;
  }
  out = *v;
  return true;
}

// Reads an optional number into a 32-bit float, which is narrower than the Python float it comes
// from. Infinity and NaN are let through here; a caller that cannot use them has to test for them,
// as publish_topology does.
bool opt_float(PyObject* o, const char* name, std::optional<float>& out) {
  if (!given(o)) return true;
  auto v = to_f64(o);
  if (!v) {
    raise_named(v.error(), name);
    return false;
  }
  const double d = *v;
  // Casting a double outside the range of float is undefined behaviour, so such values become an
  // infinity first: 1e39 gives +inf and -1e39 gives -inf. NaN fails both comparisons and reaches
  // the cast, which keeps it NaN.
  out = d > std::numeric_limits<float>::max()    ? std::numeric_limits<float>::infinity()
        : d < -std::numeric_limits<float>::max() ? -std::numeric_limits<float>::infinity()
                                                 : static_cast<float>(d);
  return true;
}

// Copies the text into an owned string, so the result does not depend on the Python object once
// the arguments are converted.
bool opt_text(PyObject* o, const char* name, std::optional<std::string>& out) {
  if (!given(o)) return true;
  auto v = to_str(o);
  if (!v) {
    raise_named(v.error(), name);
    return false;
  }
  out = std::string(*v);
  return true;
}

// A selection name as messages quote it: in double quotes, with quotes, backslashes and
// non-printable bytes escaped.
std::string quoted_name(std::string_view s) {
  std::string out = "\"";
  // The bytes are read as unsigned so that those from 0x80 up do not turn negative and fall under
  // the 0x20 test; multi-byte UTF-8 characters therefore pass through unchanged.
  for (const unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c < 0x20 || c == 0x7f) {
      char buf[8];
      // Two hex digits at least, so byte 0x1b becomes the four characters \x1b, which fit the
      // buffer with their terminator.
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

// The twelve criteria arguments, converted in declaration order.
struct CriteriaArgs {
  // Most arguments are written straight into the criteria. The three fields after it are kept
  // apart because they need a name lookup or a default, which build_gang_criteria applies.
  fold::MatchCriteria c;
  std::optional<std::uint64_t> min_units;
  std::optional<std::string> selection;
  std::optional<float> band;
};

// Expects twelve slots in the order of kMatchParams; the indices here and that table must change
// together. The && chain stops at the first argument that fails, so the earliest bad one is
// reported and no later conversion runs with an exception pending.
bool read_criteria(PyObject* const* a, CriteriaArgs& out) {
  auto& c = out.c;
  return strings(a[0], "tags_all", c.tags_all) && strings(a[1], "tags_any", c.tags_any) &&
         string_groups(a[2], c.tag_groups_all) && opt_text(a[3], "region", c.region) &&
         opt_int(a[4], "min_units", out.min_units) && opt_float(a[5], "max_load", c.max_load) &&
         opt_int(a[6], "max_p50_latency_us", c.max_p50_latency_us) &&
         strings(a[7], "require_all", c.require_all) && strings(a[8], "require_any", c.require_any) &&
         opt_text(a[9], "selection", out.selection) && opt_float(a[10], "load_band_target", out.band) &&
         opt_text(a[11], "prefer_capability", c.prefer_capability);
}

// The gang criteria of converted arguments; ValueError for an unknown selection.
std::optional<fold::MatchCriteria> build_gang_criteria(CriteriaArgs&& args) {
  fold::MatchCriteria c = std::move(args.c);
  // Without a selection argument the default that MatchCriteria was built with stays in force.
  if (args.selection) {
    auto mode = fold::selection_from_name(*args.selection);
    if (!mode) {
      raise(PyExc_ValueError, "unknown selection policy " + quoted_name(*args.selection));
      return std::nullopt;
    }
    c.selection = *mode;
  }
  c.min_units = args.min_units.value_or(0);
  // The band target counts only under the LoadBand policy, where it defaults to 0.5. Under another
  // policy a given load_band_target is still type-checked by read_criteria but then dropped.
  if (c.selection == fold::IslandSelection::LoadBand) c.load_band_target = args.band.value_or(0.5F);
  return c;
}

// Builds a list of ints in the order of ids, which for match is the node's ranking. If an element
// cannot be made, the partly filled list is freed; CPython allows its remaining slots to be null.
Ref id_list(const std::vector<std::uint64_t>& ids) {
  Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(ids.size())));
  if (!list) return {};
  for (std::size_t i = 0; i < ids.size(); ++i) {
    Ref v = new_u64(ids[i]);
    if (!v) return {};
    // PyList_SET_ITEM takes over the reference, hence release(): keeping it in v would drop it a
    // second time at the end of the pass.
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), v.release());
  }
  return list;
}


// In these tables a name's position is the index of its slot in the bound argument array, so
// reordering one means changing the indices in the body that reads it.
constexpr const char* kPublishParams[] = {"id", "units", "capabilities", "load", "p50_latency_us"};
constexpr const char* kMatchParams[] = {"tags_all",    "tags_any",    "tag_groups_all", "region",
                                        "min_units",   "max_load",    "max_p50_latency_us",
                                        "require_all", "require_any", "selection",
                                        "load_band_target", "prefer_capability"};
// The match parameters with until_unix_us put in second place, so that it can be required; claim
// takes it out again before calling read_criteria.
constexpr const char* kClaimParams[] = {"tags_all",         "until_unix_us", "tags_any",    "tag_groups_all",
                                        "region",           "min_units",     "max_load",    "max_p50_latency_us",
                                        "require_all",      "require_any",   "selection",   "load_band_target",
                                        "prefer_capability"};
constexpr const char* kReserveParams[] = {"island", "until_unix_us"};
constexpr const char* kReleaseParams[] = {"island"};

// The first entry serves the blocking class and the second the async one, so that errors name the
// method the caller used. The number is how many leading parameters are required: 5 of 5 here,
// while match_islands needs only tags_all.
constexpr SignaturePair kPublishSignature{{"VyxMesh.publish_island_topology", kPublishParams, 5},
                                       {"AsyncVyxMesh.publish_island_topology", kPublishParams, 5}};
constexpr SignaturePair kMatchSignature{{"VyxMesh.match_islands", kMatchParams, 1},
                                     {"AsyncVyxMesh.match_islands", kMatchParams, 1}};
constexpr SignaturePair kClaimSignature{{"VyxMesh.claim_island", kClaimParams, 2},
                                     {"AsyncVyxMesh.claim_island", kClaimParams, 2}};
constexpr SignaturePair kReserveSignature{{"VyxMesh.reserve_island", kReserveParams, 2},
                                       {"AsyncVyxMesh.reserve_island", kReserveParams, 2}};
constexpr SignaturePair kReleaseSignature{{"VyxMesh.release_island", kReleaseParams, 1},
                                       {"AsyncVyxMesh.release_island", kReleaseParams, 1}};

// These converters create Python objects, so they must run with the interpreter lock held: perform
// calls them after the wait, and island_body defers them to its closure.
Ref count_to_py(std::uint64_t n) { return new_u64(n); }
Ref outcome_to_py(node_islands::ReservationOutcome r) { return new_str(node_islands::to_text(r)); }
Ref claimed_to_py(const std::optional<std::uint64_t>& island) {
  // No island is an ordinary result, not a failure: it becomes None and no exception is set.
  return island ? new_u64(*island) : Ref::borrow(Py_None);
}

// An island operation of `self`: run to its end with the interpreter lock released for a
// VyxMesh, started as an awaitable for an AsyncVyxMesh. `make_op(node)` makes the operation.
template <class MakeOp, class ToPy>
PyObject* perform(PyObject* self, bool async, MakeOp make_op, ToPy to_py) {
  // The closures passed as make_op refer to local variables of the calling body, and some move
  // from them. So make_op has to run before perform returns, and at most once.
  if (async) {
    mesh_async::NodeRef ref = mesh_async::mesh_data(self).ref;
    return mesh_async::launch_live(ref, [&] {
      auto op = make_op(*ref.node);
      // The coroutine gets its own copy of ref, which keeps the node alive after this call has
      // returned to Python.
      return island_body(ref, std::move(op), to_py);
    });
  }
  auto l = live(self);
  if (!l) return nullptr;
  // make_op runs here with the interpreter lock still held; only the wait inside run releases it.
  // l stays in scope until the operation has ended.
  auto done = run(*l, make_op(*l->node));
  if (!done) return nullptr;
  return to_py(*done).release();
}

// The node whose folds a local read of `self` looks at, or nullptr with RuntimeError set.
NodeRef node_to_read(PyObject* self, bool async) {
  if (async) return mesh_async::mesh_data(self).ref.node;
  auto node = mesh_node_of(self);
  if (!node) raise(PyExc_RuntimeError, kMeshShutDown);
  return node;
}

// Converts the arguments in the order of the signature, so the first bad one is reported, then
// checks for shutdown, and only then checks the load's value. The record is complete before
// perform starts anything.
PyObject* publish_topology(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, bool async) {
  PyObject* a[5] = {};
  if (!bind_arguments(kPublishSignature.of(async), args, nargs, kwnames, a)) return nullptr;
  fold::IslandRecord r;
  auto id = to_int<std::uint64_t>(a[0]);
  if (!id) {
    raise_named(id.error(), "id");
    return nullptr;
  }
  r.id = *id;
  // Refuses str for the same reason as string_groups: it is a sequence too, and its characters
  // would be reported as bad ints instead of the argument itself.
  if (PyUnicode_Check(a[1]) || !PySequence_Check(a[1])) {
    raise(PyExc_TypeError, "units must be a sequence of int, not " + type_name(a[1]));
    return nullptr;
  }
  Ref units = Ref::steal(PySequence_Fast(a[1], "units must be a sequence"));
  if (!units) return nullptr;
  for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(units.get()); ++i) {
    auto u = to_int<std::uint32_t>(PySequence_Fast_GET_ITEM(units.get(), i));
    if (!u) {
      raise_named(u.error(), "units");
      return nullptr;
    }
    r.units.push_back(*u);
  }
  if (!strings(a[2], "capabilities", r.capabilities)) return nullptr;
  std::optional<float> load;
  if (!opt_float(a[3], "load", load)) return nullptr;
  // opt_float accepts an argument that is not given and leaves load empty. load is required here,
  // so a None passed for it is turned into a TypeError at this point.
  if (!load) {
    raise(PyExc_TypeError, "load must be a float, not NoneType");
    return nullptr;
  }
  auto latency = to_int<std::uint32_t>(a[4]);
  if (!latency) {
    raise_named(latency.error(), "p50_latency_us");
    return nullptr;
  }
  r.p50_latency_us = *latency;
  // Checked before the load's value, so a mesh that is shut down raises RuntimeError even when the
  // load is bad too. perform looks the node up again, because this check keeps no reference to it.
  if (!async && !mesh_node_of(self)) {
    raise(PyExc_RuntimeError, kMeshShutDown);
    return nullptr;
  }
  // Catches NaN and infinities, including finite Python floats that opt_float turned infinite: a
  // load of 1e39 is refused here.
  if (!std::isfinite(*load)) {
    raise(PyExc_ValueError, "island: load must be finite");
    return nullptr;
  }
  r.load = *load;
  // The units form a set: [3, 1, 3] is published as [1, 3]. std::unique removes only neighbouring
  // duplicates, so the sort must come first.
  std::sort(r.units.begin(), r.units.end());
  r.units.erase(std::unique(r.units.begin(), r.units.end()), r.units.end());
  return perform(
      self, async, [&](mesh::node::MeshNode& node) { return node.publish_island_topology(std::move(r)); },
      count_to_py);
}

// Returns a list at once for both classes, with no awaitable, because it only reads what the node
// already holds. The interpreter lock is not released here, and node keeps the object alive during
// the read.
PyObject* match(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, bool async) {
  PyObject* a[12] = {};
  if (!bind_arguments(kMatchSignature.of(async), args, nargs, kwnames, a)) return nullptr;
  CriteriaArgs c;
  if (!read_criteria(a, c)) return nullptr;
  auto node = node_to_read(self, async);
  if (!node) return nullptr;
  // Comes after the node lookup so that a shutdown is reported before an unknown selection name.
  auto criteria = build_gang_criteria(std::move(c));
  if (!criteria) return nullptr;
  return id_list(node->match_islands(*criteria)).release();
}

// Like match, but with a deadline and a node operation that runs through perform. The criteria are
// converted before it starts, so bad ones raise in the call for both classes.
PyObject* claim(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, bool async) {
  PyObject* a[13] = {};
  if (!bind_arguments(kClaimSignature.of(async), args, nargs, kwnames, a)) return nullptr;
  // Brings the slots into the order read_criteria expects by leaving out a[1], the deadline:
  // region, for example, is a[4] here and becomes slot 3.
  PyObject* criteria_args[12] = {a[0], a[2], a[3], a[4], a[5], a[6], a[7], a[8], a[9], a[10], a[11], a[12]};
  CriteriaArgs c;
  // Read ahead of the deadline so that errors follow the order of the signature: with both
  // arguments bad, tags_all is the one named. read_criteria reads it again and replaces this
  // result with an equal one.
  if (!strings(a[0], "tags_all", c.c.tags_all)) return nullptr;
  auto until = to_int<std::uint64_t>(a[1]);
  if (!until) {
    raise_named(until.error(), "until_unix_us");
    return nullptr;
  }
  if (!read_criteria(criteria_args, c)) return nullptr;
  // Done before the selection name is looked up, so a shutdown takes precedence over the
  // ValueError, as in match.
  if (!async && !mesh_node_of(self)) {
    raise(PyExc_RuntimeError, kMeshShutDown);
    return nullptr;
  }
  auto criteria = build_gang_criteria(std::move(c));
  if (!criteria) return nullptr;
  return perform(
      self, async,
      [&](mesh::node::MeshNode& node) { return node.claim_island(std::move(*criteria), *until); }, claimed_to_py);
}

// Needs no shutdown check of its own, unlike publish_topology and claim: after the conversions no
// value check is left that could raise first, so the one in perform is enough.
PyObject* reserve(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, bool async) {
  PyObject* a[2] = {};
  if (!bind_arguments(kReserveSignature.of(async), args, nargs, kwnames, a)) return nullptr;
  auto island = to_int<std::uint64_t>(a[0]);
  if (!island) {
    raise_named(island.error(), "island");
    return nullptr;
  }
  auto until = to_int<std::uint64_t>(a[1]);
  if (!until) {
    raise_named(until.error(), "until_unix_us");
    return nullptr;
  }
  return perform(
      self, async, [&](mesh::node::MeshNode& node) { return node.reserve_island(*island, *until); }, outcome_to_py);
}

// A lost release is a normal result and comes back as text through outcome_to_py, as in reserve;
// only a node error raises.
PyObject* release(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, bool async) {
  PyObject* a[1] = {};
  if (!bind_arguments(kReleaseSignature.of(async), args, nargs, kwnames, a)) return nullptr;
  auto island = to_int<std::uint64_t>(a[0]);
  if (!island) {
    raise_named(island.error(), "island");
    return nullptr;
  }
  return perform(self, async, [&](mesh::node::MeshNode& node) { return node.release_island(*island); }, outcome_to_py);
}

}  // namespace
}  // namespace islands_local

// The exported functions have exactly the parameters CPython passes to a method with the fast-call
// and keywords flags, so they can go into a method table. The async flag is not among those
// parameters, which is why there are two functions per operation.
PyObject* publish_topology(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return islands_local::publish_topology(self, args, nargs, kwnames, false);
}
PyObject* async_publish_topology(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return islands_local::publish_topology(self, args, nargs, kwnames, true);
}

PyObject* match(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return islands_local::match(self, args, nargs, kwnames, false);
}
// The flag here selects the signature used in errors and the way the node is found; the result is
// still a plain list, not an awaitable.
PyObject* async_match(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return islands_local::match(self, args, nargs, kwnames, true);
}

PyObject* claim(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return islands_local::claim(self, args, nargs, kwnames, false);
}
PyObject* async_claim(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return islands_local::claim(self, args, nargs, kwnames, true);
}

PyObject* reserve(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return islands_local::reserve(self, args, nargs, kwnames, false);
}
PyObject* async_reserve(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return islands_local::reserve(self, args, nargs, kwnames, true);
}

PyObject* release(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return islands_local::release(self, args, nargs, kwnames, false);
}
PyObject* async_release(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return islands_local::release(self, args, nargs, kwnames, true);
}

// The text up to the "--" line is what CPython exposes as __text_signature__, so it must start
// with the method's name and keep this layout. Its parameters have to match kPublishParams in name
// and order.
const char* const kPublishDoc =
    "publish_island_topology($self, id, units, capabilities, load, p50_latency_us)\n--\n\n"
    "Publish one island of this node: its host is always this node, whatever else is asked.\n"
    "The record is indexed in this node's own fold first (its own match_islands sees it at\n"
    "once), then sent to every peer; returns the number of peers it went to (0 with none).\n"
    "Releases the interpreter lock while it runs. Raises ValueError \"island: load must be\n"
    "finite\" for a load that is not a finite 32-bit float (nothing is signed), and\n"
    "RuntimeError \"gang: \" followed by the refusal when this node's own fold refuses the\n"
    "record (an island id another host holds) or when the signed record is longer than a\n"
    "message in pieces carries: nothing is kept or sent then. Past one packet the record goes in\n"
    "pieces to the peers that take them (a peer that takes none is not counted).\n"
    "\n"
    "The record has no lifetime of its own: every fold drops it 30 s after applying it, so the\n"
    "island stays visible only while this node publishes it again within that time.";
const char* const kMatchDoc =
    "match_islands($self, tags_all, tags_any=..., tag_groups_all=..., region=None, min_units=None, "
    "max_load=None, max_p50_latency_us=None, require_all=..., require_any=..., selection=None, "
    "load_band_target=None, prefer_capability=None)\n--\n\n"
    "Match islands against the criteria over this node's folds\n"
    "(read-only; no claim). Best island first. `tags_*` filter the\n"
    "host capability match; `require_*` filter the island's\n"
    "resident capabilities.";
// The half-second window and the 30 s lifetime appear in these texts as prose, not taken from a
// constant, so a change to either value means editing the blocking and the async texts by hand.
const char* const kReserveDoc =
    "reserve_island($self, island, until_unix_us)\n--\n\n"
    "Reserve `island` for this node until `until_unix_us` (wall-clock microseconds since the\n"
    "epoch): \"won\" or \"lost\". \"won\" comes once the claim has passed its settle window\n"
    "(half a second) still held by this node; every node's fold applies the one conflict rule\n"
    "to competing claims, so where the same claims arrived the folds agree. Reserving again\n"
    "from this node is a renewal and is \"won\". A claim goes to every node of the mesh, each\n"
    "peer passing it on. \"lost\" while another node holds it, also when this node did not\n"
    "know it (it joined, restarted or was stopped since the holder's last renewal): a peer\n"
    "whose fold holds the holder's claim answers with it inside the window.\n"
    "Releases the interpreter lock while it runs. Raises RuntimeError \"MeshNode has been shut\n"
    "down\" when the mesh is shut down meanwhile, also inside the settle window: the claim\n"
    "already sent is never renewed, and every node drops it 30 s after it arrived.\n"
    "\n"
    "Every fold drops the reservation 30 s after its last renewal, whatever until_unix_us says:\n"
    "to hold the island longer, reserve it again within that time.";
const char* const kReleaseDoc =
    "release_island($self, island)\n--\n\n"
    "Give up this node's reservation of `island`: \"won\" when released, \"lost\" (nothing\n"
    "sent) for a node that is not the holder. Peers apply the release under the same conflict\n"
    "rule as reservations. Releases the interpreter lock while it runs.";
const char* const kClaimDoc =
    "claim_island($self, tags_all, until_unix_us, tags_any=..., tag_groups_all=..., region=None, "
    "min_units=None, max_load=None, max_p50_latency_us=None, require_all=..., require_any=..., "
    "selection=None, load_band_target=None, prefer_capability=None)\n--\n\n"
    "Match + reserve the first available island in one call.\n"
    "Returns its id, or `None` when nothing matched / all\n"
    "contended. Raises RuntimeError \"MeshNode has been shut down\" when the mesh is shut\n"
    "down before a claim is won (as reserve_island).";

// The async texts separate errors raised in the call from those raised on await. The line between
// them is perform: what a body checks before it raises at once, and what the operation reports
// comes through island_body's closure.
const char* const kAsyncPublishDoc =
    "publish_island_topology($self, id, units, capabilities, load, p50_latency_us)\n--\n\n"
    "Publish one island of this node, as VyxMesh.publish_island_topology does. Awaitable;\n"
    "resolves to the number of peers the record went to. Bad arguments and a load that is\n"
    "not finite raise in the call; a refusal of this node's fold raises RuntimeError \"gang:\n"
    "...\" on await, and so does a node shut down (\"MeshNode has been shut down\").";
const char* const kAsyncReserveDoc =
    "reserve_island($self, island, until_unix_us)\n--\n\n"
    "Reserve `island` for this node, as VyxMesh.reserve_island does. Awaitable; resolves to\n"
    "\"won\" once the claim has passed its half-second settle window still held by this node,\n"
    "or \"lost\". A shutdown meanwhile raises RuntimeError \"MeshNode has been shut down\" on\n"
    "await. Cancelling the await leaves a claim already sent to be dropped 30 s after it\n"
    "arrived, unless reserved again.";
const char* const kAsyncReleaseDoc =
    "release_island($self, island)\n--\n\n"
    "Give up this node's reservation of `island`, as VyxMesh.release_island does. Awaitable;\n"
    "resolves to \"won\" when released, \"lost\" (nothing sent) for a node that is not the holder.";
// An unknown selection name counts among the bad criteria that raise in the call, because
// build_gang_criteria runs before the operation is launched.
const char* const kAsyncClaimDoc =
    "claim_island($self, tags_all, until_unix_us, tags_any=..., tag_groups_all=..., region=None, "
    "min_units=None, max_load=None, max_p50_latency_us=None, require_all=..., require_any=..., "
    "selection=None, load_band_target=None, prefer_capability=None)\n--\n\n"
    "Match + reserve the first available island in one call, as VyxMesh.claim_island does.\n"
    "Awaitable; resolves to its id, or None when nothing matched / all contended. Bad criteria\n"
    "raise in the call; a shutdown before a claim is won raises RuntimeError on await.";

}  // namespace vyx::python::islands
