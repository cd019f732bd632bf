/*
 * Turns configuration documents into checked subnet values in two stages. The JSON readers at the
 * end fill plain records of hex text and level lists, and the to_core overloads turn those records
 * into binary keys and packed ids. build drives the second stage for authorities and exports,
 * while boundary declarations have a converter that build does not call. Rules that span several
 * entries, such as uniqueness, are held by the validator and the export table, so a value fresh
 * from to_core has not passed them yet. A failure is returned at once as an error value, without a
 * partial result.
 */
#include "mesh/subnet/provision.h"

#include <algorithm>
#include <set>

#include "core/hex.h"

namespace vyx::mesh::subnet {

std::expected<Key32, SubnetProvisionError> decode_id_hex(std::string_view text) {
  // A 32-byte key takes two digits per byte, hence 64. A wrong length and a failed decode give the
  // same error, so callers cannot tell them apart.
  if (text.size() != 64) return std::unexpected(SubnetProvisionError::InvalidIdHex);
  auto key = core::from_hex_array<32>(text);
  if (!key) return std::unexpected(SubnetProvisionError::InvalidIdHex);
  return *key;
}

std::expected<SubnetId, SubnetProvisionError> pack_path(std::span<const std::uint8_t> levels) {
  // This limit also protects the shift below: for a fifth level, 24 - 8 * i would wrap around to a
  // huge unsigned count.
  if (levels.size() > SubnetId::kMaxLevels) return std::unexpected(SubnetProvisionError::PathTooDeep);
  std::uint32_t raw = 0;
  // Level i lands in byte i counted from the top, so levels 3, 0, 1 give 0x03000100. An empty list
  // leaves raw at 0, which is the global id.
  for (std::size_t i = 0; i < levels.size(); ++i) raw |= std::uint32_t{levels[i]} << (24 - 8 * i);
  return SubnetId(raw);
}

std::expected<SubnetId, SubnetProvisionError> pack_path_levels(std::span<const std::int64_t> levels) {
  // The count must be checked before the loop because bytes has only four slots.
  if (levels.size() > SubnetId::kMaxLevels) return std::unexpected(SubnetProvisionError::PathTooDeep);
  std::uint8_t bytes[SubnetId::kMaxLevels] = {};
  for (std::size_t i = 0; i < levels.size(); ++i) {
    // The range test has to precede the narrowing cast: 256 would otherwise become 0, which means
    // "no level", and name a different subnet.
    if (levels[i] < 0 || levels[i] > 255) return std::unexpected(SubnetProvisionError::InvalidPathLevel);
    bytes[i] = static_cast<std::uint8_t>(levels[i]);
  }
  return pack_path(std::span<const std::uint8_t>(bytes, levels.size()));
}

std::expected<SubnetAuthorityConfig, SubnetProvisionError> to_core(const SubnetAuthorityConfigDto& dto) {
  SubnetAuthorityConfig out;
  auto authority = decode_id_hex(dto.authority_hex);
  if (!authority) return std::unexpected(authority.error());
  out.authority = *authority;
  // Roots keep their document order, and an empty or repeating list converts without error;
  // validate_subnet_authorities rejects both later.
  out.roots.reserve(dto.root_hexes.size());
  for (const std::string& hex : dto.root_hexes) {
    auto root = decode_id_hex(hex);
    if (!root) return std::unexpected(root.error());
    out.roots.push_back(*root);
  }
  // Copied without a check; a zero lifetime is refused only by validate_subnet_authorities.
  out.maximum_grant_lifetime_secs = dto.maximum_grant_lifetime_secs;
  return out;
}

std::expected<NamedSubnetExport, SubnetProvisionError> to_core(const SubnetNamedExportDto& dto) {
  NamedSubnetExport out;
  // The match is case-sensitive and accepts two spellings of the same access. It runs before the
  // binding is decoded, so an export with both a bad access and a bad authority reports
  // InvalidAccess.
  if (dto.access == "same_org" || dto.access == "sameOrg") {
    out.access = SubnetExportAccess::SameOrg;
  } else if (dto.access == "granted") {
    out.access = SubnetExportAccess::Granted;
  } else {
    return std::unexpected(SubnetProvisionError::InvalidAccess);
  }
  // An empty name passes here and is refused when NamedSubnetExports::try_new builds the table.
  out.name = dto.name;
  auto authority = decode_id_hex(dto.binding.subnet.authority_hex);
  if (!authority) return std::unexpected(authority.error());
  auto subnet = pack_path(dto.binding.subnet.path.levels);
  if (!subnet) return std::unexpected(subnet.error());
  out.binding = SubnetExportBinding{*authority, *subnet, dto.binding.topology_epoch};
  return out;
}

std::expected<SubnetBoundaryDeclaration, SubnetProvisionError> to_core(const SubnetBoundaryDeclarationDto& dto) {
  SubnetBoundaryDeclaration out;
  auto authority = decode_id_hex(dto.authority_hex);
  if (!authority) return std::unexpected(authority.error());
  out.authority = *authority;
  // Order and repeats are kept as given. A path with no levels becomes the global id, and an empty
  // list is accepted.
  for (const SubnetPathDto& path : dto.boundaries) {
    auto subnet = pack_path(path.levels);
    if (!subnet) return std::unexpected(subnet.error());
    out.boundaries.push_back(*subnet);
  }
  out.topology_epoch = dto.topology_epoch;
  return out;
}

std::expected<NamedSubnetExports, SubnetProvisionError> NamedSubnetExports::try_new(
    std::vector<NamedSubnetExport> exports) {
  NamedSubnetExports table;
  for (NamedSubnetExport& e : exports) {
    // Tested before the name is moved into the map as its key.
    if (e.name.empty()) return std::unexpected(SubnetProvisionError::EmptyExportName);
    // try_emplace leaves an existing entry untouched, so a repeated name never replaces the
    // earlier binding. Names a, b, a fail at the third export, and the half-filled table is
    // dropped.
    auto [it, inserted] = table.entries_.try_emplace(std::move(e.name), Entry{e.access, e.binding});
    if (!inserted) return std::unexpected(SubnetProvisionError::DuplicateExportName);
  }
  return table;
}

const NamedSubnetExports::Entry* NamedSubnetExports::find(std::string_view name) const {
  // The map's transparent comparator lets a string_view be searched without building a temporary
  // string. The returned pointer refers into the table and must not outlive it; lookup hands out a
  // copy instead.
  auto it = entries_.find(name);
  return it == entries_.end() ? nullptr : &it->second;
}

std::expected<NamedSubnetExports::Entry, SubnetProvisionError> NamedSubnetExports::lookup(std::string_view name) const {
  if (const Entry* e = find(name)) return *e;
  return std::unexpected(SubnetProvisionError::UnknownExportName);
}

namespace provision {

std::expected<void, SubnetProvisionError> validate_subnet_authorities(std::span<const SubnetAuthorityConfig> configs) {
  // Comparison is on decoded bytes, so one key written once in upper-case and once in lower-case
  // hex counts as a duplicate. An empty list of authorities is valid.
  std::set<Key32> seen;
  for (const SubnetAuthorityConfig& c : configs) {
    if (!seen.insert(c.authority).second) return std::unexpected(SubnetProvisionError::DuplicateAuthority);
    if (c.roots.empty()) return std::unexpected(SubnetProvisionError::EmptyAuthorityRoots);
    // Declared inside the loop so that it starts empty for each authority: two authorities may
    // share a root, but one may not list it twice.
    std::set<Key32> roots;
    for (const Key32& r : c.roots) {
      if (!roots.insert(r).second) return std::unexpected(SubnetProvisionError::DuplicateAuthorityRoot);
    }
    if (c.maximum_grant_lifetime_secs == 0) return std::unexpected(SubnetProvisionError::ZeroGrantLifetime);
  }
  return {};
}

std::expected<Provisioning, SubnetProvisionError> build(const SubnetProvisioningDto& dto) {
  Provisioning out;
  for (const auto& a : dto.subnet_authorities) {
    auto core = to_core(a);
    if (!core) return std::unexpected(core.error());
    out.authorities.push_back(std::move(*core));
  }
  // Runs on the complete list, since duplicates show only across entries, and before the exports,
  // so an authority error hides any export error in the same document.
  if (auto v = validate_subnet_authorities(out.authorities); !v) return std::unexpected(v.error());
  for (const auto& e : dto.subnet_exports) {
    auto core = to_core(e);
    if (!core) return std::unexpected(core.error());
    out.exports.push_back(std::move(*core));
  }
  // try_new takes its vector by value and moves the names out of it. Passing out.exports as an
  // lvalue gives it a copy, so the list in the result keeps its names and document order beside
  // the name-ordered table.
  auto table = NamedSubnetExports::try_new(out.exports);
  if (!table) return std::unexpected(table.error());
  out.export_table = std::move(*table);
  return out;
}

}  // namespace provision

}  // namespace vyx::mesh::subnet

namespace vyx::core::json {

using namespace vyx::mesh::subnet;

Result<SubnetPathDto> FromJson<SubnetPathDto>::read(Value v) {
  SubnetPathDto out;
  // The readers name their fields in the order the record lists them, which the array form of a
  // record relies on; keep the two in step.
  auto r = RecordReader::for_struct(v, "SubnetPathDto").required("levels", out.levels).finish();
  if (!r) return std::unexpected(r.error());
  return out;
}

Result<SubnetRefDto> FromJson<SubnetRefDto>::read(Value v) {
  SubnetRefDto out;
  auto r = RecordReader::for_struct(v, "SubnetRefDto")
               .required("authority_hex", out.authority_hex)
               .required("path", out.path)
               .finish();
  if (!r) return std::unexpected(r.error());
  return out;
}

Result<SubnetExportBindingDto> FromJson<SubnetExportBindingDto>::read(Value v) {
  SubnetExportBindingDto out;
  auto r = RecordReader::for_struct(v, "SubnetExportBindingDto")
               .required("subnet", out.subnet)
               .required("topology_epoch", out.topology_epoch)
               .finish();
  if (!r) return std::unexpected(r.error());
  return out;
}

Result<SubnetNamedExportDto> FromJson<SubnetNamedExportDto>::read(Value v) {
  // Access is read as plain text, so an unknown word passes the reader and fails only in to_core.
  SubnetNamedExportDto out;
  auto r = RecordReader::for_struct(v, "SubnetNamedExportDto")
               .required("name", out.name)
               .required("access", out.access)
               .required("binding", out.binding)
               .finish();
  if (!r) return std::unexpected(r.error());
  return out;
}

// Only the record's shape is settled here. Hex digits, empty root lists and a zero lifetime are
// judged during conversion and validation.
Result<SubnetAuthorityConfigDto> FromJson<SubnetAuthorityConfigDto>::read(Value v) {
  SubnetAuthorityConfigDto out;
  auto r = RecordReader::for_struct(v, "SubnetAuthorityConfigDto")
               .required("authority_hex", out.authority_hex)
               .required("root_hexes", out.root_hexes)
               .required("maximum_grant_lifetime_secs", out.maximum_grant_lifetime_secs)
               .finish();
  if (!r) return std::unexpected(r.error());
  return out;
}

Result<SubnetBoundaryDeclarationDto> FromJson<SubnetBoundaryDeclarationDto>::read(Value v) {
  SubnetBoundaryDeclarationDto out;
  auto r = RecordReader::for_struct(v, "SubnetBoundaryDeclarationDto")
               .required("authority_hex", out.authority_hex)
               .required("topology_epoch", out.topology_epoch)
               .required("boundaries", out.boundaries)
               .finish();
  if (!r) return std::unexpected(r.error());
  return out;
}

Result<SubnetProvisioningDto> FromJson<SubnetProvisioningDto>::read(Value v) {
  // Read into optionals because both keys may be missing; a list left unset simply keeps the empty
  // vector of the result, the same outcome as an empty list in the document.
  std::optional<std::vector<SubnetAuthorityConfigDto>> authorities;
  std::optional<std::vector<SubnetNamedExportDto>> exports;
  auto r = RecordReader::for_struct(v, "SubnetProvisioningDto")
               .optional("subnet_authorities", authorities)
               .optional("subnet_exports", exports)
               .finish();
  if (!r) return std::unexpected(r.error());
  SubnetProvisioningDto out;
  if (authorities) out.subnet_authorities = std::move(*authorities);
  if (exports) out.subnet_exports = std::move(*exports);
  return out;
}

}  // namespace vyx::core::json
