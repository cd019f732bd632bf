// The Rezaz switches that take a VyxMesh: log replication, the greedy channel cache and its
// data-gravity layer.
//
// Replication binds the manager to the mesh's node. The greedy cache and gravity are not built
// yet: each method still takes its arguments as it will then (a real VyxMesh, every keyword
// converted and the keyword strings mapped, the shut-down check), so that a program is told
// about a wrong call first; a sound call raises RezazError with "<method>: " and kNotBuilt,
// where the C functions answer VYX_ERR_NOT_BUILT.
#include <fmt/format.h>

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "python/mesh_handle.h"
#include "python/zuzove.h"

namespace vyx::python {

namespace {

constexpr std::string_view kNotBuilt =
    "not built yet: this build has no log replication, greedy channel cache or data gravity";

// The VyxMesh argument, borrowed for the call.
template <class Args>
std::optional<ConversionError> convert_mesh(PyObject* arg, Args& out) {
  if (!is_vyx_mesh(arg)) {
    return ConversionError(PyExc_TypeError, fmt::format("'{}' object cannot be converted to 'VyxMesh'", type_name(arg)));
  }
  out.mesh = arg;
  return std::nullopt;
}

// Binds the arguments of a method whose only positional parameter is the mesh and converts
// them; false with the exception set.
template <class Args, std::size_t N>
bool take_arguments(const Signature& sig, const Param<Args> (&table)[N], PyObject* const* args, Py_ssize_t nargs,
                    PyObject* kwnames, Args& out) {
  if (nargs > 1) {
    raise(PyExc_TypeError, fmt::format("{}() takes 1 positional argument but {} were given", sig.display, nargs));
    return false;
  }
  PyObject* bound[N];
  return bind_arguments(sig, args, nargs, kwnames, bound) && convert_params(table, bound, out);
}

// The last step of every switch: a mesh that has been shut down is refused as such; otherwise
// the call reaches what this build does not have.
PyObject* refuse(const char* method, PyObject* mesh) {
  if (!mesh_node_of(mesh)) {
    raise(PyExc_RuntimeError, kMeshShutDown);
  } else {
    raise_rezaz(fmt::format("{}: {}", method, kNotBuilt));
  }
  return nullptr;
}

// --- enable_replication ------------------------------------------------------------------------

struct ReplicationArgs {
  PyObject* mesh = nullptr;
};
constexpr Param<ReplicationArgs> kReplicationParams[] = {
    {"mesh", "The VyxMesh whose node carries the replication traffic.", convert_mesh<ReplicationArgs>, true},
};
constexpr auto kReplicationNames = param_names(kReplicationParams);
constexpr Signature kReplicationSignature{"Rezaz.enable_replication", kReplicationNames, 1};

// --- enable_greedy_dorozivod -------------------------------------------------------------------

struct GreedyArgs {
  PyObject* mesh = nullptr;
  std::optional<StrSequence> scopes;
  std::optional<std::uint64_t> proximity_max_rtt_ms;
  std::optional<std::uint64_t> per_channel_cap_bytes;
  std::optional<std::uint64_t> total_cap_bytes;
  std::optional<float> bandwidth_budget_fraction;
  std::optional<std::uint64_t> nic_peak_bytes_per_s;
  std::optional<std::uint64_t> observer_inflight_cap;
  std::optional<std::string_view> intent_match;
  std::optional<std::string_view> colocation_policy;
};
std::optional<ConversionError> convert_scopes(PyObject* arg, GreedyArgs& out) {
  auto scopes = to_str_sequence(arg);
  if (!scopes) return std::move(scopes.error());
  out.scopes = std::move(*scopes);
  return std::nullopt;
}

constexpr Param<GreedyArgs> kGreedyParams[] = {
    {"mesh", "The VyxMesh whose channel traffic the cache observes.", convert_mesh<GreedyArgs>, true},
    {"scopes", "Scopes the cache pulls within (default none).", convert_scopes, false},
    param<&GreedyArgs::proximity_max_rtt_ms>("proximity_max_rtt_ms", "Largest round trip to a source, non-zero "
                                                                      "(default 200 ms)."),
    param<&GreedyArgs::per_channel_cap_bytes>("per_channel_cap_bytes", "At least 1 MiB (default 100 MiB)."),
    param<&GreedyArgs::total_cap_bytes>("total_cap_bytes", "At least per_channel_cap_bytes (default 10 GiB)."),
    param<&GreedyArgs::bandwidth_budget_fraction>("bandwidth_budget_fraction", "In (0, 1] (default 0.25)."),
    param<&GreedyArgs::nic_peak_bytes_per_s>("nic_peak_bytes_per_s", "The NIC's peak rate (default 125000000)."),
    param<&GreedyArgs::observer_inflight_cap>("observer_inflight_cap", "Observed events in flight; 0 is taken "
                                                                        "as 1 (default 1024)."),
    param<&GreedyArgs::intent_match>("intent_match", "'disabled', 'any_of_local_capabilities' (default) or "
                                                     "'strict'."),
    param<&GreedyArgs::colocation_policy>("colocation_policy", "'ignore', 'soft_preference' (default) or "
                                                               "'strict_required'."),
};
constexpr auto kGreedyNames = param_names(kGreedyParams);
constexpr Signature kGreedySignature{"Rezaz.enable_greedy_dorozivod", kGreedyNames, 1};

bool one_of(std::string_view v, std::initializer_list<std::string_view> names) {
  for (auto n : names) {
    if (v == n) return true;
  }
  return false;
}

// --- enable_gravity_for_greedy -----------------------------------------------------------------

struct GravityArgs {
  PyObject* mesh = nullptr;
  std::optional<std::uint64_t> tick_interval_ms;
  std::optional<bool> enabled;
  std::optional<float> emit_threshold_ratio;
  std::optional<std::uint64_t> decay_half_life_secs;
  std::optional<float> normalization_reference_rate;
};
// tick_interval_ms and enabled have defaults other than None and refuse None: their entries are
// converted whenever they are given.
constexpr Param<GravityArgs> kGravityParams[] = {
    {"mesh", "The VyxMesh of the greedy cache.", convert_mesh<GravityArgs>, true},
    {"tick_interval_ms", "Period of the gravity tick (default 500).",
     detail::convert_member<&GravityArgs::tick_interval_ms>, true},
    {"enabled", "Whether heat is emitted (default True).", detail::convert_member<&GravityArgs::enabled>, true},
    param<&GravityArgs::emit_threshold_ratio>("emit_threshold_ratio", "From 1.01 to 10 (default 2.0)."),
    param<&GravityArgs::decay_half_life_secs>("decay_half_life_secs", "Half-life of the heat counters, non-zero "
                                                                      "(default 1800)."),
    param<&GravityArgs::normalization_reference_rate>("normalization_reference_rate", "At least 1.5 (default "
                                                                                      "1000.0)."),
};
constexpr auto kGravityNames = param_names(kGravityParams);
constexpr Signature kGravitySignature{"Rezaz.enable_gravity_for_greedy", kGravityNames, 1};

}  // namespace

PyObject* rezaz_enable_replication(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  ReplicationArgs a;
  if (!take_arguments(kReplicationSignature, kReplicationParams, args, nargs, kwnames, a)) return nullptr;
  auto node = mesh_node_of(a.mesh);
  if (!node) {
    raise(PyExc_RuntimeError, kMeshShutDown);
    return nullptr;
  }
  rezaz_manager_of(self)->enable_replication(std::move(node));
  Py_RETURN_NONE;
}

PyObject* rezaz_enable_greedy_dorozivod(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  GreedyArgs a;
  if (!take_arguments(kGreedySignature, kGreedyParams, args, nargs, kwnames, a)) return nullptr;
  if (a.intent_match && !one_of(*a.intent_match, {"disabled", "any_of_local_capabilities", "strict"})) {
    raise_rezaz(fmt::format("greedy intent_match {} unknown (expected disabled, any_of_local_capabilities, strict)",
                            quoted_text(*a.intent_match)));
    return nullptr;
  }
  if (a.colocation_policy && !one_of(*a.colocation_policy, {"ignore", "soft_preference", "strict_required"})) {
    raise_rezaz(fmt::format("greedy colocation_policy {} unknown (expected ignore, soft_preference, strict_required)",
                            quoted_text(*a.colocation_policy)));
    return nullptr;
  }
  return refuse("enable_greedy_dorozivod", a.mesh);
}

PyObject* rezaz_enable_gravity_for_greedy(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  GravityArgs a;
  if (!take_arguments(kGravitySignature, kGravityParams, args, nargs, kwnames, a)) return nullptr;
  return refuse("enable_gravity_for_greedy", a.mesh);
}

const char* rezaz_switch_doc(RezazSwitch which) {
  static const std::string replication = signature_doc(
      "enable_replication($self, mesh)", kReplicationParams,
      "Switch log replication on over the node of `mesh`; a later call keeps the first node. Raises "
      "RuntimeError when the mesh has been shut down.");
  static const std::string greedy = signature_doc(
      "enable_greedy_dorozivod($self, mesh, *, scopes=None, proximity_max_rtt_ms=None, per_channel_cap_bytes=None, "
      "total_cap_bytes=None, bandwidth_budget_fraction=None, nic_peak_bytes_per_s=None, observer_inflight_cap=None, "
      "intent_match=None, colocation_policy=None)",
      kGreedyParams,
      "Install the greedy channel cache on the node of `mesh`; nothing to do when one is installed. Not built "
      "yet: raises RezazError (\"enable_greedy_dorozivod: not built yet: ...\") once the arguments are checked "
      "and intent_match and colocation_policy are known names.");
  static const std::string gravity = signature_doc(
      "enable_gravity_for_greedy($self, mesh, *, tick_interval_ms=500, enabled=True, emit_threshold_ratio=None, "
      "decay_half_life_secs=None, normalization_reference_rate=None)",
      kGravityParams,
      "Install data gravity on the greedy cache, replacing an earlier policy and restarting its tick. Not built "
      "yet: raises RezazError (\"enable_gravity_for_greedy: not built yet: ...\") once the arguments are checked.");
  switch (which) {
    case RezazSwitch::kReplication:
      return replication.c_str();
    case RezazSwitch::kGreedy:
      return greedy.c_str();
    case RezazSwitch::kGravity:
      return gravity.c_str();
  }
  return nullptr;
}

}  // namespace vyx::python
