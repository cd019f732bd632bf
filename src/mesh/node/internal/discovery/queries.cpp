#include "mesh/node/internal/discovery/queries.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <utility>

#include "bus/hash.h"
#include "mesh/fold/capability_bridge.h"
#include "mesh/fold/capability_index.h"
#include "mesh/fold/proximity.h"
#include "mesh/subnet/subnet_policy.h"

namespace vyx::mesh::node::discovery {

namespace {

using capability::ScopeFilter;

// Whether the scope admits an entry (scoped walks only).
class ScopeTest {
 public:
  ScopeTest(const ScopeFilter* scope, const SubnetView& subnet) : scope_(scope), subnet_(subnet) {
    if (scope_) prepared_.emplace(*scope_);
  }
  bool passes(std::uint64_t node, const fold::CapabilityMembership& m) const {
    if (!scope_) return true;
    if (scope_->kind == ScopeFilter::Kind::SameSubnet) {
      if (node == subnet_.own_node_id) return true;
      if (!subnet_.policy) return false;
      return subnet_.policy->assign_from_rendered_tags(std::span<const std::string>(m.tags)) == subnet_.own_subnet;
    }
    return prepared_->matches(m.tags);
  }

 private:
  const ScopeFilter* scope_;
  const SubnetView& subnet_;
  std::optional<capability::PreparedScope> prepared_;
};

// What the index cannot answer about models, tested on the entry's own tags.
bool models_pass(const capability::CapabilityFilter& f, const fold::CapabilityMembership& m) {
  if (!f.min_context_length && f.require_modalities.empty()) return true;
  capability::CapabilityFilter model_part;
  model_part.min_context_length = f.min_context_length;
  model_part.require_modalities = f.require_modalities;
  capability::CapabilitySet set;
  for (const auto& t : m.tags) {
    if (auto tag = capability::Tag::parse(t)) set.tags.insert(std::move(*tag));
  }
  return model_part.matches(set);
}

// The candidate walk under both read locks: candidates from the index, the memory and VRAM
// minimums, the model conditions, then the scope. Sorted and de-duplicated.
std::vector<std::uint64_t> walk_locked(const fold::CapabilityFoldHandle::State& s, const fold::CapabilityIndexInner& index,
                                       const fold::CapabilityIndexFilter& index_filter,
                                       const capability::CapabilityFilter& f, const ScopeTest& scope) {
  std::vector<std::uint64_t> out;
  const fold::CandidateKeys c = fold::resolve_candidate_keys(s.entries, index, index_filter);
  for (const fold::CapabilityKey& key : c.keys()) {
    auto it = s.entries.find(key);
    if (it == s.entries.end()) continue;
    const fold::CapabilityMembership& m = it->second.payload;
    const auto& hw = m.hardware;
    if (f.min_memory_gb && (hw && hw->memory_gb ? *hw->memory_gb : 0) < *f.min_memory_gb) continue;
    if (f.min_vram_gb && (hw && hw->total_vram_gb ? *hw->total_vram_gb : 0) < *f.min_vram_gb) continue;
    if (!models_pass(f, m)) continue;
    if (!scope.passes(key.node_id, m)) continue;
    out.push_back(key.node_id);
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

std::uint64_t xxh3_u64(std::uint64_t v) {
  std::array<std::uint8_t, 8> le{};
  for (int i = 0; i < 8; ++i) le[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v >> (8 * i));
  return bus::xxh3_64(ByteView(le.data(), le.size()));
}

std::vector<std::string> cleaned(const std::vector<std::string>& names) {
  std::vector<std::string> out;
  for (const auto& n : names) {
    if (!n.empty()) out.push_back(n);
  }
  return out;
}

std::string quote_literal(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

std::string needs_field(std::string_view kind, std::string_view field) {
  return "scope filter {'kind': '" + std::string(kind) + "'} requires a non-empty '" + std::string(field) +
         "'; refusing to widen the query to the whole mesh";
}

}  // namespace

std::vector<std::uint64_t> find_nodes_by_filter_scoped(const fold::CapabilityFoldHandle& fold,
                                                       const capability::CapabilityFilter& filter,
                                                       const capability::ScopeFilter& scope, const SubnetView& subnet) {
  const auto index_filter = fold::capability_bridge::translate_filter(filter);
  const ScopeTest test(&scope, subnet);
  fold.note_query();
  return fold.read_indexed(
      [&](const auto& s, const auto& index) { return walk_locked(s, index, index_filter, filter, test); });
}

std::optional<std::uint64_t> find_best_node(const fold::CapabilityFoldHandle& fold,
                                            const capability::CapabilityRequirement& requirement,
                                            const capability::ScopeFilter* scope, const SubnetView& subnet) {
  const auto index_filter = fold::capability_bridge::translate_filter(requirement.filter);
  const ScopeTest test(scope, subnet);
  fold.note_query();
  // The sets are rebuilt under the locks; scoring runs on the copies after they are released.
  auto pairs = fold.read_indexed([&](const auto& s, const auto& index) {
    std::vector<std::pair<std::uint64_t, capability::CapabilitySet>> out;
    for (std::uint64_t node : walk_locked(s, index, index_filter, requirement.filter, test)) {
      if (auto set = fold::capability_bridge::synthesize_capability_set_in_state(s, node)) {
        out.emplace_back(node, std::move(*set));
      }
    }
    return out;
  });
  if (pairs.empty()) return std::nullopt;
  std::optional<std::pair<std::uint64_t, float>> best;
  for (const auto& [node, set] : pairs) {
    const float score = requirement.score(set);
    if (std::isnan(score)) continue;
    if (!best || score > best->second) best = {node, score};
  }
  return best ? best->first : pairs.front().first;
}

std::vector<std::uint64_t> find_service_nodes(const fold::CapabilityFoldHandle& fold, std::string_view service) {
  capability::CapabilityFilter filter;
  filter.require_tags.push_back("vrpc:" + std::string(service));
  return fold::capability_bridge::find_nodes_matching(fold, filter);
}

std::optional<fold::ProximityNode> proximity_record(const fold::ProximityGraph& graph, std::uint64_t node_id) {
  return graph.get_node(fold::proximity_id(node_id));
}

bool marked_unhealthy(const fold::ProximityGraph& graph, std::uint64_t node_id) {
  const auto record = proximity_record(graph, node_id);
  return record && record->reserved_level >= kUnhealthyLevel;
}

std::uint64_t select_target(std::span<const std::uint64_t> candidates, const TargetPolicy& policy,
                            const SelectionInputs& in) {
  const std::uint64_t n = candidates.size();
  switch (policy.kind) {
    case TargetPolicy::Kind::RoundRobin:
      return candidates[in.counter->fetch_add(1, std::memory_order_relaxed) % n];
    case TargetPolicy::Kind::Random:
      return candidates[xxh3_u64(in.counter->fetch_add(1, std::memory_order_relaxed)) % n];
    case TargetPolicy::Kind::KeyHash:
      return candidates[xxh3_u64(policy.key) % n];
    case TargetPolicy::Kind::LowestLatency: break;
  }
  std::uint64_t chosen = candidates.front();
  std::uint64_t bound = std::numeric_limits<std::uint64_t>::max();
  for (std::uint64_t node : candidates) {
    std::uint64_t latency = std::numeric_limits<std::uint64_t>::max();
    if (in.proximity) {
      if (auto p = proximity_record(*in.proximity, node)) latency = p->latency_us;
    }
    if (latency < bound) {
      bound = latency;
      chosen = node;
    }
  }
  return chosen;
}

std::expected<capability::ScopeFilter, std::string> scope_filter_from_fields(const ScopeFilterFields& f) {
  const std::string kind = f.kind.value_or("any");
  if (kind == "any") return ScopeFilter::any();
  if (kind == "global_only" || kind == "globalOnly") return ScopeFilter::global_only();
  if (kind == "same_subnet" || kind == "sameSubnet") return ScopeFilter::same_subnet();
  if (kind == "tenant" || kind == "region") {
    const auto& value = kind == "tenant" ? f.tenant : f.region;
    if (!value || value->empty()) return std::unexpected(needs_field(kind, kind));
    return kind == "tenant" ? ScopeFilter::tenant(*value) : ScopeFilter::region(*value);
  }
  if (kind == "tenants" || kind == "regions") {
    const auto& list = kind == "tenants" ? f.tenants : f.regions;
    auto names = list ? cleaned(*list) : std::vector<std::string>{};
    if (names.empty()) return std::unexpected(needs_field(kind, kind));
    return kind == "tenants" ? ScopeFilter::tenants(std::move(names)) : ScopeFilter::regions(std::move(names));
  }
  return std::unexpected("unknown scope filter kind " + quote_literal(kind) +
                         "; expected one of: any, global_only, same_subnet, tenant, tenants, region, regions");
}

}  // namespace vyx::mesh::node::discovery
