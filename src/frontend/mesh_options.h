// The keyword options of one mesh node as a host names them, and the one function that turns
// them into the node's configuration. The Python class VyxMesh reads its arguments and
// dictionaries into a MeshOptions; a C constructor can fill the same record. What the record
// holds is already typed (the host refused wrong types and missing keys); every check of a
// value, with the text hosts show, is made here, in the order of the options.
//
// Texts are views: they borrow from the host's arguments, which outlive the call.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "mesh/identity/entity_keypair.h"
#include "mesh/node/config.h"
#include "mesh/subnet/auth_error.h"
#include "mesh/subnet/provision.h"

namespace vyx::frontend {

// One rule of a subnet policy: the tag prefix, the level it writes and its tag values.
struct SubnetRuleOptions {
  std::string_view tag_prefix;
  std::uint32_t level = 0;
  std::vector<std::pair<std::string_view, std::uint32_t>> values;  // in the host's order
};

struct MeshOptions {
  std::string_view bind_addr;  // required: "a.b.c.d:port" or "[v6]:port"; no host names
  std::string_view psk;        // required: 64 hexadecimal digits
  std::optional<std::uint64_t> heartbeat_interval_ms;      // absent: 5 s
  std::optional<std::uint64_t> session_timeout_ms;         // absent: 30 s
  std::optional<std::uint16_t> num_shards;                 // absent: 4
  std::optional<std::string_view> identity_seed;           // 32 bytes; absent: a fresh identity
  std::optional<std::uint64_t> capability_gc_interval_ms;  // absent: 60 s
  std::optional<bool> require_signed_capabilities;         // absent: true
  std::optional<std::vector<std::uint32_t>> subnet;        // 1 to 4 levels; absent: global
  // A policy with these rules (possibly none); absent: no policy.
  std::optional<std::vector<SubnetRuleOptions>> subnet_policy;
  std::optional<std::string_view> reflex_override;
  std::optional<bool> auto_direct_upgrade;  // absent: true
  std::optional<std::uint64_t> path_mtu;    // absent or 0: the kernel's path MTU to each peer
  // True: the node is given no channel configurations and admits unconfigured channels.
  bool permissive_channels = false;
  std::optional<std::vector<mesh::subnet::SubnetAuthorityConfigDto>> subnet_authorities;
  // Levels as the host gave them (a level above 255 is refused here).
  std::optional<std::vector<std::uint32_t>> subnet_attachment;
  std::optional<std::string_view> subnet_control_channel;
  // Exports whose path levels are still unchecked (see subnet_export_levels).
  struct Export {
    mesh::subnet::SubnetNamedExportDto dto;  // dto.binding.subnet.path is filled here
    std::vector<std::uint32_t> levels;
  };
  std::optional<std::vector<Export>> subnet_exports;
  // The most events one inbound shard queue holds before they are polled (absent: 65,536).
  std::optional<std::uint64_t> inbound_queue_capacity;
};

// Why the options were refused. `message` is the whole text hosts show.
struct MeshOptionsError {
  enum class Kind : std::uint8_t {
    kValue,     // a refused address, key, seed or channel name (ValueError)
    kIdentity,  // a refused subnet level or rule ("identity: subnet: ...")
    kSubnet,    // a subnet provisioning kind ("subnet:<kind>"); `subnet_kind` is set
  };
  Kind kind;
  std::string message;
  mesh::subnet::SubnetProvisionError subnet_kind{};
};

// What the node is built from: its configuration, its entity key pair and the handle's
// export table (which the configuration does not carry).
struct MeshBuild {
  mesh::node::MeshNodeConfig config;
  mesh::identity::EntityKeypair identity;
  mesh::subnet::NamedSubnetExports exports;
};

std::expected<MeshBuild, MeshOptionsError> mesh_node_config(const MeshOptions& options);

// A peer's numeric socket address; the refusal reads `what` + ": invalid socket address syntax"
// ("invalid address", "invalid reflex override").
std::expected<vyx::transport::SocketAddress, MeshOptionsError> peer_address(std::string_view text,
                                                                             std::string_view what);
// A peer's 32-byte Noise static key from hexadecimal: "invalid hex: <reason>" or "public key
// must be 32 bytes".
std::expected<mesh::node::Key32, MeshOptionsError> peer_public_key(std::string_view hex);

}  // namespace vyx::frontend
