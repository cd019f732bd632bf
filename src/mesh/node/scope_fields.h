// A scope filter of the discovery queries in the fields a host names.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "mesh/capability/filter.h"

namespace vyx::mesh::node::discovery {

// A scope filter as a host hands it over: "kind" (absent: "any") and the field of its kind.
// Refusals: "unknown scope filter kind \"<kind>\"; expected one of: any, global_only,
// same_subnet, tenant, tenants, region, regions", and for a kind without a usable value
// "scope filter {'kind': '<kind>'} requires a non-empty '<field>'; refusing to widen the query
// to the whole mesh". Empty texts of a list are dropped first.
struct ScopeFilterFields {
  std::optional<std::string> kind;
  std::optional<std::string> tenant;
  std::optional<std::vector<std::string>> tenants;
  std::optional<std::string> region;
  std::optional<std::vector<std::string>> regions;
};
std::expected<capability::ScopeFilter, std::string> scope_filter_from_fields(const ScopeFilterFields& fields);

}  // namespace vyx::mesh::node::discovery
