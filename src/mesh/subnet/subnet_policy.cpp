/*
 * Turns a set of capability tags into a four-level subnet id by running an ordered list of prefix
 * rules over them. The builder calls consume the rule or policy they are called on and hand it
 * back, so a chain must go on with the returned value. The level limit is checked when a rule
 * joins a policy, not when the rule is constructed, and assignment relies on it when it indexes
 * its array.
 */
#include "mesh/subnet/subnet_policy.h"

#include "core/abort.h"

namespace vyx::mesh::subnet {

namespace {

template <class Text>
SubnetId assign_impl(const std::vector<SubnetRule>& rules, std::span<const Text> tags) {
  if (rules.empty() || tags.empty()) return SubnetId::global();
  std::uint8_t levels[4] = {0, 0, 0, 0};
  for (const SubnetRule& rule : rules) {
    if (rule.values().empty()) continue;
    const std::string_view prefix = rule.tag_prefix();
    bool found = false;
    std::string_view best;
    std::uint8_t best_byte = 0;
    for (const Text& t : tags) {
      const std::string_view tag = t;
      if (tag.empty() || tag.size() < prefix.size() || !tag.starts_with(prefix)) continue;
      // With the prefix "region:", the tag "region:eu" looks up "eu"; a tag equal to the prefix
      // looks up the empty text, which may be mapped too.
      auto it = rule.values().find(tag.substr(prefix.size()));
      if (it == rule.values().end() || it->second == 0) continue;
      // The smallest matching tag wins, so the outcome never depends on tag order.
      if (!found || tag < best) {
        found = true;
        best = tag;
        best_byte = it->second;
      }
    }
    // A rule without a match leaves the level as it was, so of two rules for one level the later
    // one wins only if it matches. The index stays in range because both add functions refuse
    // levels above 3.
    if (found) levels[rule.level()] = best_byte;
  }
  return SubnetId::from_levels(levels[0], levels[1], levels[2], levels[3]);
}

}  // namespace

std::expected<SubnetRule, SubnetError> SubnetRule::try_map(std::string value,
                                                           std::uint8_t level_value) && {
  if (level_value == 0) return std::unexpected(SubnetError{SubnetError::LevelValueReserved{}});
  values_.insert_or_assign(std::move(value), level_value);
  return std::move(*this);
}

SubnetRule SubnetRule::map(std::string value, std::uint8_t level_value) && {
  if (level_value == 0) {
    core::abort_with_line("SubnetRule::map: level_value 0 is reserved (use try_map for fallible)");
  }
  values_.insert_or_assign(std::move(value), level_value);
  return std::move(*this);
}

std::expected<SubnetPolicy, SubnetError> SubnetPolicy::try_add_rule(SubnetRule rule) && {
  if (rule.level() > 3) return std::unexpected(SubnetError{SubnetError::LevelOutOfRange{rule.level()}});
  rules_.push_back(std::move(rule));
  return std::move(*this);
}

SubnetPolicy SubnetPolicy::add_rule(SubnetRule rule) && {
  if (rule.level() > 3) {
    core::abort_with_line("SubnetPolicy::add_rule: invalid rule (use try_add_rule for fallible)");
  }
  rules_.push_back(std::move(rule));
  return std::move(*this);
}

bool SubnetPolicy::can_assign_non_global() const noexcept {
  for (const SubnetRule& rule : rules_) {
    for (const auto& [value, byte] : rule.values()) {
      // An empty prefix with an empty value could match only the empty tag, which assign_impl
      // skips, so that mapping does not count.
      if (byte != 0 && !(rule.tag_prefix().empty() && value.empty())) return true;
    }
  }
  return false;
}

SubnetId SubnetPolicy::assign(const channel::CapabilitySetView& caps) const {
  if (rules_.empty()) return SubnetId::global();
  const std::vector<std::string> tags = caps.tag_texts();
  return assign_from_rendered_tags(std::span<const std::string>(tags));
}

SubnetId SubnetPolicy::assign_from_rendered_tags(std::span<const std::string> tags) const {
  return assign_impl(rules_, tags);
}

SubnetId SubnetPolicy::assign_from_rendered_tags(std::span<const std::string_view> tags) const {
  return assign_impl(rules_, tags);
}

}  // namespace vyx::mesh::subnet
