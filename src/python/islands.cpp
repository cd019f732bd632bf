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
#include "python/mesh_handle.h"

namespace vyx::python::islands {

inline namespace islands_local {
namespace {

namespace fold = mesh::fold;
namespace node_islands = mesh::node::islands;
using NodeRef = std::shared_ptr<mesh::node::MeshNode>;

// The node and runtime of a VyxMesh method's `self`, or nothing with RuntimeError set.
struct Live {
  NodeRef node;
  std::shared_ptr<rt::GuardedRuntime> runtime;
};
std::optional<Live> live(PyObject* self) {
  Live l{mesh_node_of(self), mesh_runtime_of(self)};
  if (!l.node || !l.runtime) {
    raise(PyExc_RuntimeError, kMeshShutDown);
    return std::nullopt;
  }
  return l;
}

// Runs one node operation on the mesh's runtime with the interpreter lock released. A node
// error becomes RuntimeError "gang: <error>".
template <class T>
std::optional<T> run(Live& l, rt::awaitable<std::expected<T, mesh::node::NodeError>> op) {
  std::string failure;
  auto out = wait_released(l.runtime->handle(), std::move(op), BlockingDrive::kSpawn, failure, nullptr);
  if (!out) {
    if (!PyErr_Occurred()) raise(PyExc_RuntimeError, failure);
    return std::nullopt;
  }
  if (!*out) {
    // A refusal of the node's own fold already reads "gang: ...".
    const auto& e = out->error();
    if (e.code == mesh::node::NodeErrc::kShutDown) {
      raise(PyExc_RuntimeError, kMeshShutDown);
      return std::nullopt;
    }
    raise(PyExc_RuntimeError, node_islands::is_refusal(e) ? mesh::node::message(e)
                                                          : "gang: " + bus::message(mesh::node::to_adapter_error(e)));
    return std::nullopt;
  }
  return std::move(**out);
}

bool strings(PyObject* o, const char* name, std::vector<std::string>& out) {
  if (o == nullptr) return true;
  auto seq = to_str_sequence(o);
  if (!seq) {
    raise_named(seq.error(), name);
    return false;
  }
  out.assign(seq->texts.begin(), seq->texts.end());
  return true;
}

bool string_groups(PyObject* o, std::vector<std::vector<std::string>>& out) {
  if (o == nullptr) return true;
  if (PyUnicode_Check(o) || !PySequence_Check(o)) {
    raise(PyExc_TypeError, "tag_groups_all must be a sequence of sequences of str, not " + type_name(o));
    return false;
  }
  Ref items = Ref::steal(PySequence_Fast(o, "tag_groups_all must be a sequence"));
  if (!items) return false;
  for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(items.get()); ++i) {
    std::vector<std::string> group;
    if (!strings(PySequence_Fast_GET_ITEM(items.get(), i), "tag_groups_all", group)) return false;
    out.push_back(std::move(group));
  }
  return true;
}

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

bool opt_float(PyObject* o, const char* name, std::optional<float>& out) {
  if (!given(o)) return true;
  auto v = to_f64(o);
  if (!v) {
    raise_named(v.error(), name);
    return false;
  }
  const double d = *v;
  out = d > std::numeric_limits<float>::max()    ? std::numeric_limits<float>::infinity()
        : d < -std::numeric_limits<float>::max() ? -std::numeric_limits<float>::infinity()
                                                 : static_cast<float>(d);
  return true;
}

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
  fold::MatchCriteria c;
  std::optional<std::uint64_t> min_units;
  std::optional<std::string> selection;
  std::optional<float> band;
};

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
  if (args.selection) {
    auto mode = fold::selection_from_name(*args.selection);
    if (!mode) {
      raise(PyExc_ValueError, "unknown selection policy " + quoted_name(*args.selection));
      return std::nullopt;
    }
    c.selection = *mode;
  }
  c.min_units = args.min_units.value_or(0);
  if (c.selection == fold::IslandSelection::LoadBand) c.load_band_target = args.band.value_or(0.5F);
  return c;
}

Ref id_list(const std::vector<std::uint64_t>& ids) {
  Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(ids.size())));
  if (!list) return {};
  for (std::size_t i = 0; i < ids.size(); ++i) {
    Ref v = new_u64(ids[i]);
    if (!v) return {};
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), v.release());
  }
  return list;
}

PyObject* outcome(const std::optional<node_islands::ReservationOutcome>& r) {
  if (!r) return nullptr;
  return new_str(node_islands::to_text(*r)).release();
}

constexpr const char* kPublishParams[] = {"id", "units", "capabilities", "load", "p50_latency_us"};
constexpr Signature kPublishSignature{"VyxMesh.publish_island_topology", kPublishParams, 5};
constexpr const char* kMatchParams[] = {"tags_all",    "tags_any",    "tag_groups_all", "region",
                                        "min_units",   "max_load",    "max_p50_latency_us",
                                        "require_all", "require_any", "selection",
                                        "load_band_target", "prefer_capability"};
constexpr Signature kMatchSignature{"VyxMesh.match_islands", kMatchParams, 1};
constexpr const char* kClaimParams[] = {"tags_all",         "until_unix_us", "tags_any",    "tag_groups_all",
                                        "region",           "min_units",     "max_load",    "max_p50_latency_us",
                                        "require_all",      "require_any",   "selection",   "load_band_target",
                                        "prefer_capability"};
constexpr Signature kClaimSignature{"VyxMesh.claim_island", kClaimParams, 2};
constexpr const char* kReserveParams[] = {"island", "until_unix_us"};
constexpr Signature kReserveSignature{"VyxMesh.reserve_island", kReserveParams, 2};
constexpr const char* kReleaseParams[] = {"island"};
constexpr Signature kReleaseSignature{"VyxMesh.release_island", kReleaseParams, 1};

}  // namespace
}  // namespace islands_local

PyObject* publish_topology(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* a[5] = {};
  if (!bind_arguments(kPublishSignature, args, nargs, kwnames, a)) return nullptr;
  fold::IslandRecord r;
  auto id = to_int<std::uint64_t>(a[0]);
  if (!id) {
    raise_named(id.error(), "id");
    return nullptr;
  }
  r.id = *id;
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
  auto l = live(self);
  if (!l) return nullptr;
  if (!std::isfinite(*load)) {
    raise(PyExc_ValueError, "island: load must be finite");
    return nullptr;
  }
  r.load = *load;
  std::sort(r.units.begin(), r.units.end());
  r.units.erase(std::unique(r.units.begin(), r.units.end()), r.units.end());
  auto sent = run(*l, l->node->publish_island_topology(std::move(r)));
  if (!sent) return nullptr;
  return new_u64(*sent).release();
}

PyObject* match(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* a[12] = {};
  if (!bind_arguments(kMatchSignature, args, nargs, kwnames, a)) return nullptr;
  CriteriaArgs c;
  if (!read_criteria(a, c)) return nullptr;
  auto node = mesh_node_of(self);
  if (!node) {
    raise(PyExc_RuntimeError, kMeshShutDown);
    return nullptr;
  }
  auto criteria = build_gang_criteria(std::move(c));
  if (!criteria) return nullptr;
  return id_list(node->match_islands(*criteria)).release();
}

PyObject* claim(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* a[13] = {};
  if (!bind_arguments(kClaimSignature, args, nargs, kwnames, a)) return nullptr;
  PyObject* criteria_args[12] = {a[0], a[2], a[3], a[4], a[5], a[6], a[7], a[8], a[9], a[10], a[11], a[12]};
  CriteriaArgs c;
  if (!strings(a[0], "tags_all", c.c.tags_all)) return nullptr;
  auto until = to_int<std::uint64_t>(a[1]);
  if (!until) {
    raise_named(until.error(), "until_unix_us");
    return nullptr;
  }
  if (!read_criteria(criteria_args, c)) return nullptr;
  auto l = live(self);
  if (!l) return nullptr;
  auto criteria = build_gang_criteria(std::move(c));
  if (!criteria) return nullptr;
  auto won = run(*l, l->node->claim_island(std::move(*criteria), *until));
  if (!won) return nullptr;
  if (!*won) Py_RETURN_NONE;
  return new_u64(**won).release();
}

PyObject* reserve(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* a[2] = {};
  if (!bind_arguments(kReserveSignature, args, nargs, kwnames, a)) return nullptr;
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
  auto l = live(self);
  if (!l) return nullptr;
  return outcome(run(*l, l->node->reserve_island(*island, *until)));
}

PyObject* release(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* a[1] = {};
  if (!bind_arguments(kReleaseSignature, args, nargs, kwnames, a)) return nullptr;
  auto island = to_int<std::uint64_t>(a[0]);
  if (!island) {
    raise_named(island.error(), "island");
    return nullptr;
  }
  auto l = live(self);
  if (!l) return nullptr;
  return outcome(run(*l, l->node->release_island(*island)));
}

const char* const kPublishDoc =
    "publish_island_topology($self, id, units, capabilities, load, p50_latency_us)\n--\n\n"
    "Publish one island of this node: its host is always this node, whatever else is asked.\n"
    "The record is indexed in this node's own fold first (its own match_islands sees it at\n"
    "once), then sent to every peer; returns the number of peers it went to (0 with none).\n"
    "Releases the interpreter lock while it runs. Raises ValueError \"island: load must be\n"
    "finite\" for a load that is not a finite 32-bit float (nothing is signed), and\n"
    "RuntimeError \"gang: \" followed by the refusal when this node's own fold refuses the\n"
    "record (an island id another host holds): nothing is sent then.\n"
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
const char* const kReserveDoc =
    "reserve_island($self, island, until_unix_us)\n--\n\n"
    "Reserve `island` for this node until `until_unix_us` (wall-clock microseconds since the\n"
    "epoch): \"won\" or \"lost\". \"won\" comes once the claim has passed its settle window\n"
    "(half a second) still held by this node; every node's fold applies the one conflict rule\n"
    "to competing claims, so where the same claims arrived the folds agree. Reserving again\n"
    "from this node is a renewal and is \"won\". \"lost\" while another node holds it.\n"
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

}  // namespace vyx::python::islands
