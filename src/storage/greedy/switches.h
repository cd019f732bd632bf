#pragma once

// The greedy channel cache and data-gravity switches of a log manager. Each manager has one
// greedy slot: enabling installs a fresh runtime as the node's greedy observer unless one is
// installed (then the new configuration is checked and otherwise ignored: disable and enable
// again to change it); gravity runs on top of an installed runtime, with the node as its heat
// sink. The runtime holds the manager, so a manager stays alive while its cache is installed.

#include <chrono>
#include <cstddef>
#include <expected>
#include <memory>
#include <string>

#include "mesh/capability/capability_set.h"
#include "mesh/fold/placement.h"
#include "storage/greedy/gravity.h"
#include "storage/greedy/settings.h"

namespace vyx::mesh::node {
class MeshNode;
}
namespace vyx::rezaz {
class Rezaz;
}

namespace vyx::greedy {

// Validates `config` (also when a cache is installed), then installs a runtime on the node's
// own task runtime, announcing cached chains through the node.
std::expected<void, GreedyConfigError> enable_greedy_dorozivod(const std::shared_ptr<rezaz::Rezaz>& rezaz,
                                                               std::shared_ptr<mesh::node::MeshNode> node,
                                                               GreedyConfig config,
                                                               mesh::capability::CapabilitySet local,
                                                               mesh::fold::IntentRegistry intents);
// Removes the installed cache, if any: its gravity tick stops and the observer is uninstalled.
void disable_greedy_dorozivod(rezaz::Rezaz& rezaz);

// Validates the policy and the interval, then (with a cache installed) gives the cache a fresh
// heat table reported to `node` and restarts the tick. A refusal leaves running gravity alone.
std::expected<void, DataGravityPolicyError> enable_gravity_for_greedy(rezaz::Rezaz& rezaz,
                                                                      std::shared_ptr<mesh::node::MeshNode> node,
                                                                      DataGravityPolicy policy,
                                                                      std::chrono::milliseconds tick_interval);
// Stops the tick and empties the heat table; the cache stays installed.
void disable_gravity_for_greedy(rezaz::Rezaz& rezaz);

// 0 and "" while no cache is installed.
std::size_t greedy_cached_channel_count(const rezaz::Rezaz& rezaz);
std::string greedy_prometheus_text(const rezaz::Rezaz& rezaz);

}  // namespace vyx::greedy
