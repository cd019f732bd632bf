/*
 * Answers two placement questions: whether a node's tags meet a named workload, and which filter
 * is registered under an id. For the first, a caller looks up an intent with find and passes its
 * requirement list to satisfied; the table is filled by defaults and only read by the other
 * methods. Filters live in a separate sharded map, and lookups hand out shared references to them.
 */
#include "mesh/fold/placement.h"

#include <algorithm>

namespace vyx::mesh::fold {

using capability::Predicate;
using capability::RequiredCapability;
using capability::Tag;
using capability::TagKey;
using capability::TaxonomyAxis;

// All requirements in one list must hold together: with "ml-training", a node that has the gpu
// flag but a gpu.vram_gb of 16 fails, because the second entry asks for at least 24.
IntentRegistry IntentRegistry::defaults() {
  IntentRegistry r;
  const TagKey cores{TaxonomyAxis::Hardware, "cpu_cores"};
  const TagKey vram{TaxonomyAxis::Hardware, "gpu.vram_gb"};
  const Tag gpu = Tag::flag(TaxonomyAxis::Hardware, "gpu");
  r.intents_["cpu-bound"].emplace_back(Predicate(Predicate::NumericAtLeast{cores, 4.0}));
  auto& inference = r.intents_["inference"];
  inference.emplace_back(gpu);
  inference.emplace_back(TagKey{TaxonomyAxis::Software, "model"});
  auto& training = r.intents_["ml-training"];
  training.emplace_back(gpu);
  training.emplace_back(Predicate(Predicate::NumericAtLeast{vram, 24.0}));
  r.intents_["sensor-telemetry"].emplace_back(TaxonomyAxis::Devices);
  return r;
}

const std::vector<RequiredCapability>* IntentRegistry::find(std::string_view name) const {
  auto it = intents_.find(name);
  return it == intents_.end() ? nullptr : &it->second;
}

bool IntentRegistry::satisfied(const std::vector<RequiredCapability>& intent, std::span<const Tag> tags) {
  // Intents are judged on tags alone, so one shared empty metadata object fills evaluate's second
  // argument.
  static const capability::Metadata kNone;
  return std::all_of(intent.begin(), intent.end(),
                     [&](const RequiredCapability& r) { return r.evaluate(tags, kNone); });
}

bool PlacementFilterRegistry::register_filter(std::string id, std::string owner,
                                              std::shared_ptr<PlacementFilter> filter) {
  std::shared_ptr<PlacementFilter> refused;
  const bool stored = filters_.write(id, [&](auto& map) {
    if (map.contains(id)) {
      refused = std::move(filter);
      return false;
    }
    map.emplace(std::move(id), RegisteredEntry{std::move(owner), std::move(filter)});
    return true;
  });
  return stored;
}

bool PlacementFilterRegistry::unregister(std::string_view id) {
  // Takes over the map's reference, so if it is the last one, the filter's destructor runs after
  // write has returned and not in the middle of the map change.
  std::shared_ptr<PlacementFilter> released;
  return filters_.write(id, [&](auto& map) {
    auto it = map.find(id);
    if (it == map.end()) return false;
    released = std::move(it->second.filter);
    map.erase(it);
    return true;
  });
}

bool PlacementFilterRegistry::contains(std::string_view id) const { return filters_.contains(id); }

std::shared_ptr<PlacementFilter> PlacementFilterRegistry::find(std::string_view id) const {
  return filters_.read(id, [](const RegisteredEntry* e) -> std::shared_ptr<PlacementFilter> { return e != nullptr ? e->filter : nullptr; });
}

PlacementFilterRegistry& global_registry() {
  static PlacementFilterRegistry registry;
  return registry;
}

}  // namespace vyx::mesh::fold
