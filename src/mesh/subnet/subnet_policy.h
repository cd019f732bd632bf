#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "mesh/channel/capability_view.h"
#include "mesh/subnet/subnet_id.h"

namespace vyx::mesh::subnet {

// One assignment rule: a tag starting with `tag_prefix` whose remainder is mapped in `values`
// writes the mapped byte (1..255) at level `level`.
class SubnetRule {
 public:
  SubnetRule(std::string tag_prefix, std::uint8_t level) : tag_prefix_(std::move(tag_prefix)), level_(level) {}

  // Maps `value` (the tag text after the prefix, exact) to `level_value`, replacing an earlier
  // mapping of the same text. 0 is reserved for "no level": LevelValueReserved.
  std::expected<SubnetRule, SubnetError> try_map(std::string value, std::uint8_t level_value) &&;
  // For callers that validated the value already; 0 aborts as a programming error.
  SubnetRule map(std::string value, std::uint8_t level_value) &&;

  const std::string& tag_prefix() const noexcept { return tag_prefix_; }
  std::uint8_t level() const noexcept { return level_; }
  const std::map<std::string, std::uint8_t, std::less<>>& values() const noexcept { return values_; }

 private:
  std::string tag_prefix_;
  std::map<std::string, std::uint8_t, std::less<>> values_;
  std::uint8_t level_;
};

// The rules that derive a node's subnet from its capability tags, applied in insertion order.
// Pure values: assignment locks nothing and never fails (no match at all gives global).
class SubnetPolicy {
 public:
  SubnetPolicy() = default;

  // A rule writing a level above 3: LevelOutOfRange (the policy and the rule are given up).
  std::expected<SubnetPolicy, SubnetError> try_add_rule(SubnetRule rule) &&;
  // For rules the caller validated; an invalid one aborts as a programming error.
  SubnetPolicy add_rule(SubnetRule rule) &&;

  // True when some mapping could write a non-zero level for a non-empty tag.
  bool can_assign_non_global() const noexcept;

  SubnetId assign(const channel::CapabilitySetView& caps) const;
  SubnetId assign_from_rendered_tags(std::span<const std::string> tags) const;
  SubnetId assign_from_rendered_tags(std::span<const std::string_view> tags) const;

  const std::vector<SubnetRule>& rules() const noexcept { return rules_; }

 private:
  std::vector<SubnetRule> rules_;
};

}  // namespace vyx::mesh::subnet
