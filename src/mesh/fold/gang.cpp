#include "mesh/fold/gang.h"

#include <algorithm>
#include <cmath>

namespace vyx::mesh::fold {

namespace {

bool lists(const IslandRecord& r, const std::string& cap) {
  return std::find(r.capabilities.begin(), r.capabilities.end(), cap) != r.capabilities.end();
}

}  // namespace

CapabilityIndexFilter MatchCriteria::host_filter() const {
  CapabilityIndexFilter f;
  f.require_tags = tags_all;
  f.any_tags = tags_any;
  f.tag_groups = tag_groups_all;
  f.region = region;
  return f;
}

std::optional<IslandSelection> selection_from_name(std::string_view name) noexcept {
  if (name == "least_loaded") return IslandSelection::LeastLoaded;
  if (name == "pack") return IslandSelection::Pack;
  if (name == "load_band") return IslandSelection::LoadBand;
  if (name == "lowest_id") return IslandSelection::LowestId;
  return std::nullopt;
}

std::vector<IslandRecord> match_island_records(const CapabilityFoldHandle& capabilities,
                                               const IslandFoldHandle& islands,
                                               const MatchCriteria& criteria,
                                               const HostSet& excluded_hosts) {
  capabilities.note_query();
  const CapabilityIndexFilter filter = criteria.host_filter();
  HostSet hosts = capabilities.read_indexed([&](const auto& state, const auto& index) {
    HostSet out;
    const CandidateKeys c = resolve_candidate_keys(state.entries, index, filter);
    for (const CapabilityKey& key : c.keys()) {
      if (state.entries.contains(key)) out.insert(key.node_id);
    }
    return out;
  });
  for (std::uint64_t h : excluded_hosts) hosts.erase(h);
  if (hosts.empty()) return {};

  auto meets = [&](const IslandRecord& r) {
    if (r.units.size() < criteria.min_units) return false;
    if (criteria.max_load && !(r.load <= *criteria.max_load)) return false;
    if (criteria.max_p50_latency_us && r.p50_latency_us > *criteria.max_p50_latency_us) return false;
    for (const auto& cap : criteria.require_all) {
      if (!lists(r, cap)) return false;
    }
    return criteria.require_any.empty() ||
           std::any_of(criteria.require_any.begin(), criteria.require_any.end(),
                       [&](const std::string& cap) { return lists(r, cap); });
  };
  islands.note_query();
  // A record's host is its publisher, so the candidate hosts' own keys name every record that
  // can match: walked when there are fewer hosts than publishers, else every entry is.
  std::vector<IslandRecord> found = islands.read([&](const auto& state) {
    std::vector<IslandRecord> out;
    auto take = [&](const IslandRecord& r) {
      if (hosts.contains(r.host) && meets(r)) out.push_back(r);
    };
    if (hosts.size() < state.by_publisher.size()) {
      for (std::uint64_t host : hosts) {
        auto keys = state.by_publisher.find(host);
        if (keys == state.by_publisher.end()) continue;
        for (const auto& key : keys->second) {
          auto it = state.entries.find(key);
          if (it != state.entries.end()) take(it->second.payload);
        }
      }
    } else {
      for (const auto& [id, entry] : state.entries) take(entry.payload);
    }
    return out;
  });
  return found;
}

std::vector<std::uint64_t> select_islands(std::vector<IslandRecord> records,
                                          IslandSelection selection, float load_band_target) {
  auto key = [&](const IslandRecord& r) -> float {
    switch (selection) {
      case IslandSelection::LeastLoaded: return r.load;
      case IslandSelection::Pack: return -r.load;
      case IslandSelection::LoadBand: return std::fabs(r.load - load_band_target);
      case IslandSelection::LowestId: return 0.0F;
    }
    return 0.0F;
  };
  std::stable_sort(records.begin(), records.end(), [&](const IslandRecord& a, const IslandRecord& b) {
    const float ka = key(a), kb = key(b);
    if (ka != kb) return ka < kb;
    return a.id < b.id;
  });
  std::vector<std::uint64_t> ids;
  ids.reserve(records.size());
  for (const auto& r : records) ids.push_back(r.id);
  return ids;
}

std::vector<std::uint64_t> match_islands(const CapabilityFoldHandle& capabilities,
                                         const IslandFoldHandle& islands,
                                         const MatchCriteria& criteria, const HostSet& excluded_hosts) {
  auto records = match_island_records(capabilities, islands, criteria, excluded_hosts);
  if (!criteria.prefer_capability) {
    return select_islands(std::move(records), criteria.selection, criteria.load_band_target);
  }
  std::vector<IslandRecord> preferred, rest;
  for (auto& r : records) {
    (lists(r, *criteria.prefer_capability) ? preferred : rest).push_back(std::move(r));
  }
  auto ids = select_islands(std::move(preferred), criteria.selection, criteria.load_band_target);
  auto tail = select_islands(std::move(rest), criteria.selection, criteria.load_band_target);
  ids.insert(ids.end(), tail.begin(), tail.end());
  return ids;
}

}  // namespace vyx::mesh::fold
