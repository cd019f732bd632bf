#include "mesh/capability/storage.h"

#include <array>

#include "mesh/capability/tag_codec.h"

namespace vyx::mesh::capability {

namespace {
constexpr std::array<std::string_view, 4> kScopeTexts = {"node", "zone", "region", "mesh"};

bool equals_ignoring_case(std::string_view a, std::string_view lower) noexcept {
  if (a.size() != lower.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char c = a[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lower[i]) return false;
  }
  return true;
}
}  // namespace

std::string_view to_text(TopologyScope scope) noexcept {
  return kScopeTexts[static_cast<std::size_t>(scope) & 3];
}

std::optional<TopologyScope> parse_topology_scope(std::string_view text) noexcept {
  for (std::size_t i = 0; i < kScopeTexts.size(); ++i) {
    if (equals_ignoring_case(text, kScopeTexts[i])) return static_cast<TopologyScope>(i);
  }
  return std::nullopt;
}

GreedyCapability GreedyCapability::from_capability_set(const TagSet& tags) {
  GreedyCapability g;
  for (const Tag& t : tags) {
    if (!t.is_axis_tag() || t.axis() != TaxonomyAxis::Dorozivod) continue;
    if (t.kind() == Tag::Kind::Flag) {
      if (t.key() == "greedy.enabled") g.enabled = true;
      continue;
    }
    if (t.key() == "greedy.proximity") {
      g.proximity = static_cast<std::uint8_t>(tag_codec::parse_decimal(t.value(), 255).value_or(0));
    } else if (t.key() == "greedy.scope") {
      if (auto scope = parse_topology_scope(t.value())) g.scope = *scope;
    }
  }
  return g;
}

}  // namespace vyx::mesh::capability
