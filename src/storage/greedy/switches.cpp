/*
 * Forwards the greedy cache and gravity calls to the switch kept in the log manager's slot.
 * Enabling supplies a factory for that switch, while the other calls only look the slot up and
 * take an empty one as nothing to do, a zero or empty answer, or a refusal. The configuration or
 * policy is validated before the slot is touched.
 */
#include "storage/greedy/switches.h"

#include "mesh/node/mesh_node.h"
#include "storage/greedy/runtime.h"
#include "storage/rezaz/manager.h"

namespace vyx::greedy {

namespace {

std::shared_ptr<GreedySwitch> make_switch() { return std::make_shared<GreedySwitch>(); }

}  // namespace

std::expected<void, GreedyConfigError> enable_greedy_dorozivod(const std::shared_ptr<rezaz::Rezaz>& rezaz,
                                                               std::shared_ptr<mesh::node::MeshNode> node,
                                                               GreedyConfig config,
                                                               mesh::capability::CapabilitySet local,
                                                               mesh::fold::IntentRegistry intents) {
  if (auto ok = validate(config); !ok) return ok;
  // Fetched before the call below because the order in which arguments are evaluated is
  // unspecified: written among them, node->runtime() could run after node had been moved from.
  auto runtime = node->runtime();
  return rezaz->greedy_switch(make_switch)
      ->enable(std::move(node), rezaz, std::move(config), std::move(local), std::move(intents), std::move(runtime));
}

void disable_greedy_dorozivod(rezaz::Rezaz& rezaz) {
  if (auto sw = rezaz.greedy_switch()) sw->disable();
}

std::expected<void, DataGravityPolicyError> enable_gravity_for_greedy(rezaz::Rezaz& rezaz,
                                                                      std::shared_ptr<mesh::node::MeshNode> node,
                                                                      DataGravityPolicy policy,
                                                                      std::chrono::milliseconds tick_interval) {
  if (auto ok = validate(policy); !ok) return ok;
  auto sw = rezaz.greedy_switch();
  if (!sw) {
    // A bad interval is reported ahead of the missing cache, so a caller with both problems gets
    // ZeroTickInterval, not GreedyNotEnabled.
    if (tick_interval.count() <= 0) {
      return std::unexpected(DataGravityPolicyError{DataGravityPolicyErrc::ZeroTickInterval});
    }
    return std::unexpected(DataGravityPolicyError{DataGravityPolicyErrc::GreedyNotEnabled});
  }
  return sw->enable_gravity(std::make_shared<NodeSinks>(node), policy, tick_interval);
}

void disable_gravity_for_greedy(rezaz::Rezaz& rezaz) {
  if (auto sw = rezaz.greedy_switch()) sw->disable_gravity();
}

std::size_t greedy_cached_channel_count(const rezaz::Rezaz& rezaz) {
  auto sw = rezaz.greedy_switch();
  return sw ? sw->cached_channel_count() : 0;
}

std::string greedy_prometheus_text(const rezaz::Rezaz& rezaz) {
  auto sw = rezaz.greedy_switch();
  return sw ? sw->prometheus_text() : std::string();
}

}  // namespace vyx::greedy
