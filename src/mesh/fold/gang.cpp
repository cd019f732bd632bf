#include "mesh/fold/gang.h"

#include <algorithm>
#include <bit>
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

namespace {

// Calls f(summary, record) under the island fold's read locks for every island that meets
// the criteria; the record is looked up only when `with_record` or the criteria name resident
// capabilities, and is null otherwise. False (and nothing called) when no host qualifies.
template <class F>
bool visit_matches(const CapabilityFoldHandle& capabilities, const IslandFoldHandle& islands,
                   const MatchCriteria& criteria, const HostSet& excluded_hosts, bool with_record, F&& f) {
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
  if (hosts.empty()) return false;

  auto meets_limits = [&](const IslandSummary& s) {
    if (s.units < criteria.min_units) return false;
    if (criteria.max_load && !(s.load <= *criteria.max_load)) return false;
    return !criteria.max_p50_latency_us || s.p50_latency_us <= *criteria.max_p50_latency_us;
  };
  auto meets_capabilities = [&](const IslandRecord& r) {
    for (const auto& cap : criteria.require_all) {
      if (!lists(r, cap)) return false;
    }
    return criteria.require_any.empty() ||
           std::any_of(criteria.require_any.begin(), criteria.require_any.end(),
                       [&](const std::string& cap) { return lists(r, cap); });
  };
  const bool needs_record = with_record || !criteria.require_all.empty() || !criteria.require_any.empty();
  islands.note_query();
  islands.read_indexed([&](const auto& state, const IslandIndex& index) {
    auto visit_host = [&](const std::vector<IslandSummary>& summaries) {
      for (const IslandSummary& s : summaries) {
        if (!meets_limits(s)) continue;
        const IslandRecord* record = nullptr;
        if (needs_record) {
          auto it = state.entries.find(s.id);
          if (it == state.entries.end()) continue;
          record = &it->second.payload;
          if (!meets_capabilities(*record)) continue;
        }
        f(s, record);
      }
    };
    // Whichever side is smaller is walked.
    if (hosts.size() < index.by_host.size()) {
      for (std::uint64_t host : hosts) {
        auto it = index.by_host.find(host);
        if (it != index.by_host.end()) visit_host(it->second);
      }
    } else {
      for (const auto& [host, summaries] : index.by_host) {
        if (hosts.contains(host)) visit_host(summaries);
      }
    }
  });
  return true;
}

// What ranking reads of a record: its sort key under the selection in the high bits, its id
// in the low ones, so that one integer comparison orders by key, then by id.
using Ranked = unsigned __int128;

float sort_key(IslandSelection selection, float load, float load_band_target) {
  switch (selection) {
    case IslandSelection::LeastLoaded: return load;
    case IslandSelection::Pack: return -load;
    case IslandSelection::LoadBand: return std::fabs(load - load_band_target);
    case IslandSelection::LowestId: return 0.0F;
  }
  return 0.0F;
}

// The float's bits turned so that unsigned order is numeric order (-0 and 0 made equal; loads
// are finite, the folds refuse others).
std::uint32_t ordered_bits(float f) {
  if (f == 0.0F) f = 0.0F;
  const auto bits = std::bit_cast<std::uint32_t>(f);
  return (bits & 0x8000'0000U) ? ~bits : bits | 0x8000'0000U;
}

Ranked ranked_key(float key, std::uint64_t id) { return (Ranked{ordered_bits(key)} << 64) | id; }

void rank(std::vector<Ranked>& v) { std::sort(v.begin(), v.end()); }

void append_ids(std::vector<std::uint64_t>& out, const std::vector<Ranked>& v) {
  for (const Ranked r : v) out.push_back(static_cast<std::uint64_t>(r));
}

}  // namespace

std::vector<IslandRecord> match_island_records(const CapabilityFoldHandle& capabilities,
                                               const IslandFoldHandle& islands,
                                               const MatchCriteria& criteria,
                                               const HostSet& excluded_hosts) {
  std::vector<IslandRecord> found;
  visit_matches(capabilities, islands, criteria, excluded_hosts, true,
                [&](const IslandSummary&, const IslandRecord* r) { found.push_back(*r); });
  return found;
}

std::vector<std::uint64_t> select_islands(std::vector<IslandRecord> records,
                                          IslandSelection selection, float load_band_target) {
  std::vector<Ranked> v;
  v.reserve(records.size());
  for (const auto& r : records) v.push_back(ranked_key(sort_key(selection, r.load, load_band_target), r.id));
  rank(v);
  std::vector<std::uint64_t> ids;
  ids.reserve(v.size());
  append_ids(ids, v);
  return ids;
}

std::vector<std::uint64_t> match_islands(const CapabilityFoldHandle& capabilities,
                                         const IslandFoldHandle& islands,
                                         const MatchCriteria& criteria, const HostSet& excluded_hosts) {
  // Only ids and loads leave the fold's lock; the preferred ones rank ahead of the rest.
  std::vector<Ranked> preferred, rest;
  const bool split = criteria.prefer_capability.has_value();
  visit_matches(capabilities, islands, criteria, excluded_hosts, split,
                [&](const IslandSummary& s, const IslandRecord* r) {
                  const bool first = split && lists(*r, *criteria.prefer_capability);
                  (first ? preferred : rest).push_back(ranked_key(sort_key(criteria.selection, s.load, criteria.load_band_target), s.id));
                });
  rank(preferred);
  rank(rest);
  std::vector<std::uint64_t> ids;
  ids.reserve(preferred.size() + rest.size());
  append_ids(ids, preferred);
  append_ids(ids, rest);
  return ids;
}

}  // namespace vyx::mesh::fold
