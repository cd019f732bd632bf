// The Rezaz switches that take a VyxMesh: log replication, the greedy channel cache and its
// data-gravity layer.
//
// Replication binds the manager to the mesh's node; the greedy cache observes the node's channel
// traffic and gravity reports its heat through the node. Every argument is converted and the
// keyword strings mapped before the node is looked at, and the core is called only once the
// whole configuration is built.
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "python/mesh_handle.h"
#include "python/zuzove.h"
#include "storage/greedy/switches.h"

namespace vyx::python {

inline namespace rezaz_switches_local {
namespace {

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

// The node of a live mesh, or nullptr with RuntimeError set.
std::shared_ptr<mesh::node::MeshNode> live_node(PyObject* mesh) {
  auto node = mesh_node_of(mesh);
  if (!node) raise(PyExc_RuntimeError, kMeshShutDown);
  return node;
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

// The configuration the arguments give, over the defaults.
greedy::GreedyConfig greedy_config(GreedyArgs& a) {
  greedy::GreedyConfig c;
  if (a.scopes) c.scopes.assign(a.scopes->texts.begin(), a.scopes->texts.end());
  if (a.proximity_max_rtt_ms) c.proximity_max_rtt = std::chrono::milliseconds(*a.proximity_max_rtt_ms);
  if (a.per_channel_cap_bytes) c.per_channel_cap_bytes = *a.per_channel_cap_bytes;
  if (a.total_cap_bytes) c.total_cap_bytes = *a.total_cap_bytes;
  if (a.bandwidth_budget_fraction) c.bandwidth_budget_fraction = *a.bandwidth_budget_fraction;
  c.nic_peak_bytes_per_s = a.nic_peak_bytes_per_s;
  if (a.observer_inflight_cap) c.observer_inflight_cap = std::max<std::uint64_t>(*a.observer_inflight_cap, 1);
  return c;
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
}  // namespace rezaz_switches_local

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

PyObject* rezaz_enable_greedy_dorozivod(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  GreedyArgs a;
  if (!take_arguments(kGreedySignature, kGreedyParams, args, nargs, kwnames, a)) return nullptr;
  auto config = greedy_config(a);
  if (a.intent_match) {
    auto m = greedy::parse_intent_match(*a.intent_match);
    if (!m) return raise_rezaz(m.error()), nullptr;
    config.intent_match = *m;
  }
  if (a.colocation_policy) {
    auto p = greedy::parse_colocation_policy(*a.colocation_policy);
    if (!p) return raise_rezaz(p.error()), nullptr;
    config.colocation_policy = *p;
  }
  auto node = live_node(a.mesh);
  if (!node) return nullptr;
  auto done = greedy::enable_greedy_dorozivod(rezaz_manager_of(self), std::move(node), std::move(config), {},
                                              mesh::fold::IntentRegistry::defaults());
  if (!done) return raise_rezaz("greedy config invalid: " + done.error().message()), nullptr;
  Py_RETURN_NONE;
}

PyObject* rezaz_enable_gravity_for_greedy(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  GravityArgs a;
  if (!take_arguments(kGravitySignature, kGravityParams, args, nargs, kwnames, a)) return nullptr;
  greedy::DataGravityPolicy policy;
  if (a.enabled) policy.enabled = *a.enabled;
  if (a.emit_threshold_ratio) policy.emit_threshold_ratio = *a.emit_threshold_ratio;
  if (a.decay_half_life_secs) policy.decay_half_life = std::chrono::seconds(*a.decay_half_life_secs);
  if (a.normalization_reference_rate) policy.normalization_reference_rate = *a.normalization_reference_rate;
  const auto tick = a.tick_interval_ms ? std::chrono::milliseconds(*a.tick_interval_ms) : greedy::kDefaultGravityTick;
  auto node = live_node(a.mesh);
  if (!node) return nullptr;
  auto done = greedy::enable_gravity_for_greedy(*rezaz_manager_of(self), std::move(node), policy, tick);
  if (!done) return raise_rezaz("gravity invalid: " + done.error().message()), nullptr;
  Py_RETURN_NONE;
}

PyObject* rezaz_disable_greedy_dorozivod(PyObject* self, PyObject*) {
  greedy::disable_greedy_dorozivod(*rezaz_manager_of(self));
  Py_RETURN_NONE;
}

PyObject* rezaz_disable_gravity_for_greedy(PyObject* self, PyObject*) {
  greedy::disable_gravity_for_greedy(*rezaz_manager_of(self));
  Py_RETURN_NONE;
}

PyObject* rezaz_greedy_cached_channel_count(PyObject* self, PyObject*) {
  return PyLong_FromSize_t(greedy::greedy_cached_channel_count(*rezaz_manager_of(self)));
}

PyObject* rezaz_greedy_prometheus_text(PyObject* self, PyObject*) {
  return new_str(greedy::greedy_prometheus_text(*rezaz_manager_of(self))).release();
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
      "Install the greedy channel cache on the node of `mesh`. The configuration is checked first (RezazError "
      "\"greedy config invalid: ...\"), also when a cache is installed, which is then kept unchanged: disable "
      "and enable again to change it. Raises RuntimeError when the mesh has been shut down.");
  static const std::string gravity = signature_doc(
      "enable_gravity_for_greedy($self, mesh, *, tick_interval_ms=500, enabled=True, emit_threshold_ratio=None, "
      "decay_half_life_secs=None, normalization_reference_rate=None)",
      kGravityParams,
      "Install data gravity on the greedy cache, its heat reported through the node of `mesh`, replacing an "
      "earlier policy (its heat counters start again) and restarting its tick. An invalid policy, a zero "
      "tick_interval_ms or no greedy cache raises RezazError (\"gravity invalid: ...\").");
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
