#include "python/placement.h"

#include <fmt/format.h>

#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "mesh/capability/capability_set.h"
#include "mesh/fold/capability_bridge.h"
#include "mesh/fold/capacity.h"
#include "mesh/fold/fold.h"
#include "mesh/fold/placement.h"
#include "mesh/node/mesh_node.h"
#include "python/binding.h"
#include "python/mesh_async.h"
#include "python/mesh_handle.h"
#include "python/rpc.h"
#include "python/rpc_handlers.h"

namespace vyx::python::placement {

inline namespace placement_local {
namespace {

namespace fold = mesh::fold;

// The node of a VyxMesh or AsyncVyxMesh method's `self`, or nullptr with RuntimeError set (a
// VyxMesh shut down; an AsyncVyxMesh holds its node to the end).
std::shared_ptr<mesh::node::MeshNode> live_node(PyObject* self) {
  if (!is_vyx_mesh(self)) return mesh_async::mesh_data(self).ref.node;
  auto node = mesh_node_of(self);
  if (!node) raise(PyExc_RuntimeError, kMeshShutDown);
  return node;
}

// --- capacity ranking ----------------------------------------------------------------------

// The RTT map's items, each key a u64 node id and each value a u32 of milliseconds; the item
// met later wins when two keys convert to one id.
bool read_rtt_map(PyObject* map, fold::RttLookup& out) {
  Py_ssize_t pos = 0;
  PyObject* key = nullptr;
  PyObject* value = nullptr;
  while (PyDict_Next(map, &pos, &key, &value)) {
    auto node = to_int<std::uint64_t>(key);
    if (!node) {
      raise_noted(node.error(), "rtt_map");
      return false;
    }
    auto ms = to_int<std::uint32_t>(value);
    if (!ms) {
      raise_noted(ms.error(), "rtt_map");
      return false;
    }
    out.insert_or_assign(*node, *ms);
  }
  return true;
}

bool set_item(PyObject* dict, const char* key, Ref value) {
  return value && PyDict_SetItemString(dict, key, value.get()) == 0;
}

Ref row_dict(const fold::CapacityRow& row) {
  Ref d = Ref::steal(PyDict_New());
  if (!d) return {};
  const bool ok = set_item(d.get(), "bucket", new_str(row.bucket)) && set_item(d.get(), "idle", new_u64(row.idle)) &&
                  set_item(d.get(), "busy", new_u64(row.busy)) &&
                  set_item(d.get(), "reserved", new_u64(row.reserved)) &&
                  set_item(d.get(), "available", new_u64(row.available)) &&
                  set_item(d.get(), "summed_capacity",
                           row.summed_capacity ? new_u64(*row.summed_capacity) : Ref::borrow(Py_None));
  return ok ? std::move(d) : Ref{};
}

constexpr const char* kAggregateParams[] = {"matcher_json", "group_by_json", "aggregation_json"};
constexpr SignaturePair kAggregateSignature{{"VyxMesh.capability_aggregate", kAggregateParams, 3},
                                           {"AsyncVyxMesh.capability_aggregate", kAggregateParams, 3}};

constexpr const char* kRankingParams[] = {"query_json", "rtt_map"};
constexpr SignaturePair kRankingSignature{{"VyxMesh.capability_capacity_ranking", kRankingParams, 1},
                                         {"AsyncVyxMesh.capability_capacity_ranking", kRankingParams, 1}};

// --- placement filters ---------------------------------------------------------------------

// A Python predicate as a placement filter: the candidate's capabilities, rebuilt from the
// fold, go to predicate(candidate) as a dict; True accepts with the score 1.0, anything else
// vetoes. Every failure vetoes and prints one line to standard error; nothing is raised to
// the placement code that asked. The fold's lock is never held while the interpreter lock is
// taken, so a predicate that reads the mesh cannot deadlock against a fold writer.
class PyPlacementFilter final : public fold::PlacementFilter {
 public:
  PyPlacementFilter(std::string id, rpc::SharedRef predicate, std::shared_ptr<fold::CapabilityFoldHandle> fold)
      : id_(std::move(id)), predicate_(std::move(predicate)), fold_(std::move(fold)) {}

  std::optional<float> placement_score(std::uint64_t node_id) const override {
    if (!fold_->read([&](const auto& state) { return state.by_publisher.contains(node_id); })) return std::nullopt;
    auto caps = fold_->read([&](const auto& state) {
      return fold::capability_bridge::synthesize_capability_set_in_state(state, node_id);
    });
    if (!caps) caps.emplace();
    if (Py_IsInitialized() == 0 || _Py_IsFinalizing() != 0) return std::nullopt;
    const PyGILState_STATE gil = ensure_gil();
    std::optional<float> score = score_with_gil(node_id, *caps);
    PyGILState_Release(gil);
    return score;
  }

 private:
  // The pending exception as a diagnostic text; the exception is consumed.
  static std::string take_error() {
    PyObject* type = nullptr;
    PyObject* value = nullptr;
    PyObject* tb = nullptr;
    PyErr_Fetch(&type, &value, &tb);
    PyErr_NormalizeException(&type, &value, &tb);
    Ref t = Ref::steal(type), v = Ref::steal(value), b = Ref::steal(tb);
    return rpc::handler_exception_text(v.get());
  }

  void veto_line(std::string_view what, std::uint64_t node_id) const {
    const std::string line =
        fmt::format("PyPlacementFilter[{}]: {}: {}; vetoing {:#x}\n", id_, what, take_error(), node_id);
    std::fputs(line.c_str(), stderr);
  }

  std::optional<float> score_with_gil(std::uint64_t node_id, const mesh::capability::CapabilitySet& caps) const {
    Ref candidate = Ref::steal(PyDict_New());
    if (!candidate) {
      veto_line("failed to create candidate dict", node_id);
      return std::nullopt;
    }
    if (!set_item(candidate.get(), "node_id", new_u64(node_id))) {
      veto_line("failed to set node_id on candidate dict", node_id);
      return std::nullopt;
    }
    const auto texts = caps.tag_texts();
    Ref tags = Ref::steal(PyList_New(static_cast<Py_ssize_t>(texts.size())));
    bool built = static_cast<bool>(tags);
    for (std::size_t i = 0; built && i < texts.size(); ++i) {
      Ref t = new_str(texts[i]);
      built = static_cast<bool>(t);
      if (built) PyList_SET_ITEM(tags.get(), static_cast<Py_ssize_t>(i), t.release());
    }
    if (!built || !set_item(candidate.get(), "tags", std::move(tags))) {
      veto_line("failed to set tags on candidate dict", node_id);
      return std::nullopt;
    }
    Ref metadata = Ref::steal(PyDict_New());
    if (!metadata) {
      veto_line("failed to set metadata on candidate dict", node_id);
      return std::nullopt;
    }
    for (const auto& [key, value] : caps.metadata) {  // ascending key order
      if (!set_item(metadata.get(), key.c_str(), new_str(value))) {
        veto_line(fmt::format("failed to set metadata key {} on candidate dict", key), node_id);
        return std::nullopt;
      }
    }
    if (!set_item(candidate.get(), "metadata", std::move(metadata))) {
      veto_line("failed to set metadata on candidate dict", node_id);
      return std::nullopt;
    }
    Ref predicate = predicate_.take();
    Ref result = Ref::steal(parking_at_exit([&] { return PyObject_CallOneArg(predicate.get(), candidate.get()); }));
    if (!result) {
      const std::string line = fmt::format("PyPlacementFilter[{}]: predicate raised for candidate {:#x}: {}; vetoing\n",
                                           id_, node_id, take_error());
      std::fputs(line.c_str(), stderr);
      return std::nullopt;
    }
    auto accepted = to_bool(result.get());
    if (!accepted) {
      const std::string line =
          fmt::format("PyPlacementFilter[{}]: predicate returned non-bool for candidate {:#x}: {}; vetoing\n", id_,
                      node_id, accepted.error().message);
      std::fputs(line.c_str(), stderr);
      return std::nullopt;
    }
    if (!*accepted) return std::nullopt;
    return 1.0f;
  }

  std::string id_;
  rpc::SharedRef predicate_;
  std::shared_ptr<fold::CapabilityFoldHandle> fold_;
};

constexpr const char* kRegisterParams[] = {"id", "predicate"};
constexpr SignaturePair kRegisterSignature{{"VyxMesh.register_placement_filter", kRegisterParams, 2},
                                          {"AsyncVyxMesh.register_placement_filter", kRegisterParams, 2}};
constexpr const char* kIdParams[] = {"id"};
constexpr SignaturePair kUnregisterSignature{{"VyxMesh.unregister_placement_filter", kIdParams, 1},
                                            {"AsyncVyxMesh.unregister_placement_filter", kIdParams, 1}};
constexpr SignaturePair kHasSignature{{"VyxMesh.has_placement_filter", kIdParams, 1},
                                     {"AsyncVyxMesh.has_placement_filter", kIdParams, 1}};
constexpr const char* kScoreParams[] = {"id", "node_id"};
constexpr Signature kScoreSignature{"placement_score", kScoreParams, 2};

// The `id` argument, bound alone.
std::optional<std::string> bound_id(const Signature& sig, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* a[1];
  if (!bind_arguments(sig, args, nargs, kwnames, a)) return std::nullopt;
  auto id = to_str(a[0]);
  if (!id) {
    raise_named(id.error(), "id");
    return std::nullopt;
  }
  return std::string(*id);
}

}  // namespace
}  // namespace placement_local

PyObject* capacity_ranking(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* a[2] = {nullptr, nullptr};
  if (!bind_arguments(kRankingSignature.of(!is_vyx_mesh(self)), args, nargs, kwnames, a)) return nullptr;
  auto text = to_str(a[0]);
  if (!text) {
    raise_named(text.error(), "query_json");
    return nullptr;
  }
  PyObject* rtt_map = nullptr;
  if (given(a[1])) {
    auto d = to_dict(a[1]);
    if (!d) {
      raise_named(d.error(), "rtt_map");
      return nullptr;
    }
    rtt_map = *d;
  }
  auto node = live_node(self);
  if (!node) return nullptr;
  auto query = fold::parse_capacity_query(*text);
  if (!query) {
    raise(PyExc_ValueError, "CapacityQuery JSON: " + query.error().to_string());
    return nullptr;
  }
  fold::RttLookup rtt;
  if (rtt_map != nullptr && !read_rtt_map(rtt_map, rtt)) return nullptr;
  auto rows = fold::capacity_ranking(*node->capability_fold(), *query, rtt);
  if (!rows) {
    raise(PyExc_ValueError, "CapacityQuery JSON: " + rows.error().message());
    return nullptr;
  }
  Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(rows->size())));
  if (!list) return nullptr;
  for (std::size_t i = 0; i < rows->size(); ++i) {
    Ref row = row_dict((*rows)[i]);
    if (!row) return nullptr;
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), row.release());
  }
  return list.release();
}

PyObject* aggregate(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* a[3] = {nullptr, nullptr, nullptr};
  if (!bind_arguments(kAggregateSignature.of(!is_vyx_mesh(self)), args, nargs, kwnames, a)) return nullptr;
  std::optional<std::string_view> matcher_text;
  if (a[0] != Py_None) {
    auto t = to_str(a[0]);
    if (!t) {
      raise_named(t.error(), "matcher_json");
      return nullptr;
    }
    matcher_text = *t;
  }
  auto group_text = to_str(a[1]);
  if (!group_text) {
    raise_named(group_text.error(), "group_by_json");
    return nullptr;
  }
  auto aggregation_text = to_str(a[2]);
  if (!aggregation_text) {
    raise_named(aggregation_text.error(), "aggregation_json");
    return nullptr;
  }
  auto node = live_node(self);
  if (!node) return nullptr;
  std::optional<fold::TagMatcher> matcher;
  if (matcher_text) {
    auto m = fold::parse_tag_matcher(*matcher_text);
    if (!m) {
      raise(PyExc_ValueError, "matcher JSON: " + m.error().to_string());
      return nullptr;
    }
    matcher = std::move(*m);
  }
  auto group_by = fold::parse_group_by(*group_text);
  if (!group_by) {
    raise(PyExc_ValueError, "group_by JSON: " + group_by.error().to_string());
    return nullptr;
  }
  auto aggregation = fold::parse_aggregation(*aggregation_text);
  if (!aggregation) {
    raise(PyExc_ValueError, "aggregation JSON: " + aggregation.error().to_string());
    return nullptr;
  }
  auto rows = fold::aggregate(*node->capability_fold(), matcher, *group_by, *aggregation);
  if (!rows) {
    raise(PyExc_ValueError, rows.error().message());
    return nullptr;
  }
  Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(rows->size())));
  if (!list) return nullptr;
  for (std::size_t i = 0; i < rows->size(); ++i) {
    Ref row = Ref::steal(PyDict_New());
    if (!row || !set_item(row.get(), "bucket", new_str((*rows)[i].first)) ||
        !set_item(row.get(), "value", new_u64((*rows)[i].second))) {
      return nullptr;
    }
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), row.release());
  }
  return list.release();
}

PyObject* register_filter(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* a[2] = {nullptr, nullptr};
  if (!bind_arguments(kRegisterSignature.of(!is_vyx_mesh(self)), args, nargs, kwnames, a)) return nullptr;
  auto id = to_str(a[0]);
  if (!id) {
    raise_named(id.error(), "id");
    return nullptr;
  }
  if (PyCallable_Check(a[1]) == 0) {
    raise(PyExc_TypeError, "predicate must be callable as predicate(candidate: dict) -> bool");
    return nullptr;
  }
  auto node = live_node(self);
  if (!node) return nullptr;
  auto filter = std::make_shared<PyPlacementFilter>(std::string(*id), rpc::SharedRef::borrow(a[1]),
                                                    node->capability_fold());
  const bool inserted = fold::global_registry().register_filter(std::string(*id), "python", std::move(filter));
  return PyBool_FromLong(inserted);
}

PyObject* unregister_filter(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  auto id = bound_id(kUnregisterSignature.of(!is_vyx_mesh(self)), args, nargs, kwnames);
  if (!id) return nullptr;
  // The dropped filter may be the last holder of its predicate: released with the lock held.
  return PyBool_FromLong(fold::global_registry().unregister(*id));
}

PyObject* has_filter(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  auto id = bound_id(kHasSignature.of(!is_vyx_mesh(self)), args, nargs, kwnames);
  if (!id) return nullptr;
  return PyBool_FromLong(fold::global_registry().contains(*id));
}

PyObject* test_score(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* a[2] = {nullptr, nullptr};
  if (!bind_arguments(kScoreSignature, args, nargs, kwnames, a)) return nullptr;
  auto id = to_str(a[0]);
  if (!id) {
    raise_named(id.error(), "id");
    return nullptr;
  }
  auto node_id = to_int<std::uint64_t>(a[1]);
  if (!node_id) {
    raise_named(node_id.error(), "node_id");
    return nullptr;
  }
  auto filter = fold::global_registry().find(*id);
  if (!filter) Py_RETURN_NONE;
  std::optional<float> score;
  without_gil([&] {
    std::thread scorer([&] { score = filter->placement_score(*node_id); });
    scorer.join();
  });
  if (!score) Py_RETURN_NONE;
  return PyFloat_FromDouble(*score);
}

const char* const kCapacityRankingDoc =
    "capability_capacity_ranking($self, query_json, rtt_map=None)\n--\n\n"
    "Rank this node's capability fold by spare capacity, from the local view only.\n"
    "`query_json`: {\"matcher\": TagMatcher | null, \"group_by\": GroupBy, \"max_rtt_ms\":\n"
    "u32 | null, \"sum_axis_key\": \"axis.key\" | null, \"limit\": n (0: every row)}.\n"
    "`rtt_map`: {node_id: rtt_ms}; with max_rtt_ms set, publishers missing from it are\n"
    "dropped. Returns [{\"bucket\", \"idle\", \"busy\", \"reserved\", \"available\",\n"
    "\"summed_capacity\"}], most available first, ties by bucket. Faulty entries never count.\n"
    "Raises ValueError \"CapacityQuery JSON: ...\" for a query that does not read (a regex\n"
    "matcher included).";
const char* const kAggregateDoc =
    "capability_aggregate($self, matcher_json, group_by_json, aggregation_json)\n--\n\n"
    "Group this node's capability fold into buckets and compute one number per bucket, from\n"
    "the local view only (no network traffic; the interpreter lock stays held).\n"
    "`matcher_json`: a TagMatcher ({\"kind\": \"exact\" | \"prefix\" | \"axis\" | \"axis_key\" |\n"
    "\"version_range\", ...}) or None for every entry; `group_by_json`: {\"kind\": \"class\" |\n"
    "\"state\" | \"region\" | \"publisher\" | \"tag_stem\" | \"tag_value\", ...};\n"
    "`aggregation_json`: {\"kind\": \"count\" | \"distinct_publishers\" | \"distinct_values\" |\n"
    "\"sum_numeric_tag\" | \"min_numeric_tag\" | \"max_numeric_tag\", ...}.\n"
    "Returns [{\"bucket\": str, \"value\": int}] by bucket name. Every entry takes part, faulty\n"
    "ones too. Raises ValueError \"matcher JSON: ...\", \"group_by JSON: ...\" or \"aggregation\n"
    "JSON: ...\" for a text that does not read, and ValueError naming the pattern and the other\n"
    "matcher kinds for a \"regex\" matcher (no regular expressions are evaluated).";
const char* const kRegisterDoc =
    "register_placement_filter($self, id, predicate)\n--\n\n"
    "Register `predicate(candidate: dict) -> bool` as the process-wide placement filter `id`.\n"
    "The candidate is {\"node_id\": int, \"tags\": [str], \"metadata\": {str: str}}, rebuilt\n"
    "from this node's capability fold; True accepts the node, anything else vetoes it (a\n"
    "non-bool answer or an exception also prints one line to standard error). Nodes the fold\n"
    "does not know are vetoed without a call. Returns False, leaving the registered filter in\n"
    "place, when `id` is taken.";
const char* const kUnregisterDoc =
    "unregister_placement_filter($self, id)\n--\n\n"
    "Remove the placement filter `id`; True if there was one. A scoring call already under\n"
    "way finishes with the filter it holds.";
const char* const kHasDoc = "has_placement_filter($self, id)\n--\n\nWhether a placement filter `id` is registered.";
const char* const kTestScoreDoc =
    "placement_score(id, node_id)\n--\n\n"
    "Test hook: the score the placement filter `id` gives `node_id`, asked on a native thread\n"
    "that holds no interpreter state, or None for a veto or an unknown id.";

}  // namespace vyx::python::placement
