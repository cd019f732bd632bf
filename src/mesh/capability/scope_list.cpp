/*
 * Reads the audience id lists of both widths through one template, and tests metadata keys against
 * the reserved list. The first fault ends a read with its error, and the ids read before it are
 * dropped.
 */
#include "mesh/capability/scope_list.h"

#include <fmt/format.h>

#include <algorithm>

namespace vyx::mesh::capability {

namespace json = core::json;

namespace {

// An empty outer array is valid and gives an empty list.
template <std::size_t N>
json::Result<std::vector<ScopeId<N>>> read_ids(json::Value v) {
  if (!v.is_array()) return std::unexpected(json::invalid_type(v, "a sequence"));
  if (auto d = json::check_depth(v); !d) return std::unexpected(d.error());
  const std::string expected = fmt::format("an array of length {}", N);
  std::vector<ScopeId<N>> out;
  out.reserve(v.size());
  for (json::Value id : v.elements()) {
    if (!id.is_array()) return std::unexpected(json::invalid_type(id, expected));
    if (auto d = json::check_depth(id); !d) return std::unexpected(d.error());
    ScopeId<N> parsed;
    // Elements are read in order, so a bad byte is reported before a wrong length.
    const std::size_t n = std::min(id.size(), N);
    for (std::size_t i = 0; i < n; ++i) {
      auto b = json::read_unsigned(id.element(i), 255, "u8");
      if (!b) return std::unexpected(b.error());
      parsed.bytes[i] = static_cast<std::uint8_t>(*b);
    }
    if (id.size() < N) {
      return std::unexpected(json::Error::invalid_length(id.size(), expected, id.end_position()));
    }
    if (id.size() > N) {
      return std::unexpected(
          json::Error(json::ErrorCode::TrailingCharacters, id.element(N).begin_position()));
    }
    out.push_back(parsed);
  }
  return out;
}

}  // namespace

json::Result<std::vector<SubnetId>> read_subnet_ids(json::Value v) { return read_ids<16>(v); }
json::Result<std::vector<GroupId>> read_group_ids(json::Value v) { return read_ids<32>(v); }

bool is_reserved_metadata_key(std::string_view key) noexcept {
  return std::find(kReservedMetadataKeys.begin(), kReservedMetadataKeys.end(), key) !=
         kReservedMetadataKeys.end();
}

}  // namespace vyx::mesh::capability
