#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/json_record.h"
#include "mesh/subnet/auth_error.h"
#include "mesh/subnet/grant.h"
#include "mesh/subnet/subnet_id.h"

namespace vyx::mesh::subnet {

// ---- JSON records, as configuration documents write them ----
// Every key is required, unknown keys are ignored, a key given twice is an error, and a
// record may be written as an array of its values in the listed order.

struct SubnetPathDto {
  std::vector<std::uint8_t> levels;  // "levels": level 0 first
};
struct SubnetRefDto {
  std::string authority_hex;  // "authority_hex"
  SubnetPathDto path;         // "path"
};
struct SubnetExportBindingDto {
  SubnetRefDto subnet;               // "subnet"
  std::uint32_t topology_epoch = 0;  // "topology_epoch"
};
struct SubnetNamedExportDto {
  std::string name;                // "name"
  std::string access;              // "access": "same_org", "sameOrg" or "granted"
  SubnetExportBindingDto binding;  // "binding"
};
struct SubnetAuthorityConfigDto {
  std::string authority_hex;                     // "authority_hex"
  std::vector<std::string> root_hexes;           // "root_hexes"
  std::uint64_t maximum_grant_lifetime_secs = 0;  // "maximum_grant_lifetime_secs"
};
struct SubnetBoundaryDeclarationDto {
  std::string authority_hex;           // "authority_hex"
  std::uint32_t topology_epoch = 0;    // "topology_epoch"
  std::vector<SubnetPathDto> boundaries;  // "boundaries"
};
// The two optional lists of a node configuration; absent or null means no entries.
struct SubnetProvisioningDto {
  std::vector<SubnetAuthorityConfigDto> subnet_authorities;  // "subnet_authorities"
  std::vector<SubnetNamedExportDto> subnet_exports;          // "subnet_exports"
};

// ---- core values ----

struct SubnetAuthorityConfig {
  Key32 authority{};
  std::vector<Key32> roots;  // document order
  std::uint64_t maximum_grant_lifetime_secs = 0;
  friend bool operator==(const SubnetAuthorityConfig&, const SubnetAuthorityConfig&) = default;
};

enum class SubnetExportAccess : std::uint8_t { SameOrg, Granted };

struct SubnetExportBinding {
  Key32 authority{};
  SubnetId subnet;
  std::uint32_t topology_epoch = 0;
  friend bool operator==(const SubnetExportBinding&, const SubnetExportBinding&) = default;
};

struct NamedSubnetExport {
  std::string name;
  SubnetExportAccess access = SubnetExportAccess::SameOrg;
  SubnetExportBinding binding;
  friend bool operator==(const NamedSubnetExport&, const NamedSubnetExport&) = default;
};

struct SubnetBoundaryDeclaration {
  Key32 authority{};
  std::uint32_t topology_epoch = 0;
  std::vector<SubnetId> boundaries;  // document order
  friend bool operator==(const SubnetBoundaryDeclaration&, const SubnetBoundaryDeclaration&) = default;
};

// The node's named exports, iterated in name order; names are unique and non-empty.
class NamedSubnetExports {
 public:
  struct Entry {
    SubnetExportAccess access;
    SubnetExportBinding binding;
    friend bool operator==(const Entry&, const Entry&) = default;
  };

  // empty_export_name or duplicate_export_name for the first offending export in list order.
  static std::expected<NamedSubnetExports, SubnetProvisionError> try_new(std::vector<NamedSubnetExport> exports);

  const Entry* find(std::string_view name) const;
  // unknown_export_name for a name not in the table.
  std::expected<Entry, SubnetProvisionError> lookup(std::string_view name) const;
  const std::map<std::string, Entry, std::less<>>& entries() const noexcept { return entries_; }

 private:
  std::map<std::string, Entry, std::less<>> entries_;
};

// 64 hex characters, either case: invalid_id_hex otherwise.
std::expected<Key32, SubnetProvisionError> decode_id_hex(std::string_view text);
// At most four levels, level 0 first, missing deeper levels 0: path_too_deep otherwise.
std::expected<SubnetId, SubnetProvisionError> pack_path(std::span<const std::uint8_t> levels);
// The same for level values handed in as plain integers (the Python functions): a value
// outside 0..255 is invalid_path_level (after path_too_deep).
std::expected<SubnetId, SubnetProvisionError> pack_path_levels(std::span<const std::int64_t> levels);

std::expected<SubnetAuthorityConfig, SubnetProvisionError> to_core(const SubnetAuthorityConfigDto& dto);
std::expected<NamedSubnetExport, SubnetProvisionError> to_core(const SubnetNamedExportDto& dto);
std::expected<SubnetBoundaryDeclaration, SubnetProvisionError> to_core(const SubnetBoundaryDeclarationDto& dto);

namespace provision {

// Authorities in list order: duplicate_authority (before anything else of that config),
// empty_authority_roots, duplicate_authority_root (within one authority), zero_grant_lifetime.
std::expected<void, SubnetProvisionError> validate_subnet_authorities(std::span<const SubnetAuthorityConfig> configs);

struct Provisioning {
  std::vector<SubnetAuthorityConfig> authorities;
  std::vector<NamedSubnetExport> exports;
  NamedSubnetExports export_table;
};
// What the mesh constructors do, in their order: convert every authority, validate the list,
// convert every export, build the export table; the first error stops.
std::expected<Provisioning, SubnetProvisionError> build(const SubnetProvisioningDto& dto);

}  // namespace provision

}  // namespace vyx::mesh::subnet

namespace vyx::core::json {

template <>
struct FromJson<mesh::subnet::SubnetPathDto> {
  static Result<mesh::subnet::SubnetPathDto> read(Value v);
};
template <>
struct FromJson<mesh::subnet::SubnetRefDto> {
  static Result<mesh::subnet::SubnetRefDto> read(Value v);
};
template <>
struct FromJson<mesh::subnet::SubnetExportBindingDto> {
  static Result<mesh::subnet::SubnetExportBindingDto> read(Value v);
};
template <>
struct FromJson<mesh::subnet::SubnetNamedExportDto> {
  static Result<mesh::subnet::SubnetNamedExportDto> read(Value v);
};
template <>
struct FromJson<mesh::subnet::SubnetAuthorityConfigDto> {
  static Result<mesh::subnet::SubnetAuthorityConfigDto> read(Value v);
};
template <>
struct FromJson<mesh::subnet::SubnetBoundaryDeclarationDto> {
  static Result<mesh::subnet::SubnetBoundaryDeclarationDto> read(Value v);
};
// Reads only the two list keys of a node configuration document; every other key is left
// to the reader of the whole document.
template <>
struct FromJson<mesh::subnet::SubnetProvisioningDto> {
  static Result<mesh::subnet::SubnetProvisioningDto> read(Value v);
};

}  // namespace vyx::core::json
