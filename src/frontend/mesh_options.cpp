/*
 * Checks a host's node options and builds the configuration, identity and export table from them.
 * mesh_node_config returns at the first refusal, so the order of its checks decides which error a
 * host sees when several options are bad. Small helpers narrow levels to bytes and shape the
 * errors, while the subnet library's own checks are reported through their error kind. Nothing is
 * handed out until every check has passed. peer_address and peer_public_key apply the same address
 * and hexadecimal rules to single values given later.
 */
#include "frontend/mesh_options.h"

#include <fmt/format.h>

#include "core/hex.h"
#include "core/json_text.h"
#include "mesh/channel/channel_name.h"
#include "mesh/subnet/subnet_policy.h"

namespace vyx::frontend {

// A namespace of its own: unity batches join this file with the other option families.
namespace mesh_options_detail {

using Fail = std::unexpected<MeshOptionsError>;
namespace subnet = mesh::subnet;

// Returning std::unexpected lets functions with different value types all write `return
// value_error(...)`. subnet_kind stays at its default here and means nothing for this kind.
Fail value_error(std::string message) { return Fail({MeshOptionsError::Kind::kValue, std::move(message)}); }
// Adds only the "identity: " prefix; callers supply the "subnet: " part of the text themselves.
Fail identity_error(std::string message) {
  return Fail({MeshOptionsError::Kind::kIdentity, "identity: " + std::move(message)});
}
// Carries the kind beside its text, so a host can branch on it without parsing the message.
Fail subnet_error(subnet::SubnetProvisionError kind) {
  return Fail({MeshOptionsError::Kind::kSubnet, subnet::message(kind), kind});
}

// One text serves every failed address, because the parser's empty optional gives no reason.
constexpr std::string_view kNotAnAddress = "invalid socket address syntax";

// A numeric socket address: SocketAddress::parse resolves no host names.
std::optional<vyx::transport::SocketAddress> socket_address(std::string_view text) {
  return vyx::transport::SocketAddress::parse(text);
}

// The reason a hexadecimal text does not decode, in the words hosts show.
std::string hex_reason(std::string_view text) {
  // Call this only after decoding has failed: with no bad character found, an odd length is taken
  // as the cause. Positions count bytes from 0, so "12g4" reports 'g' at position 2, and a bad
  // character is reported ahead of an odd length.
  const auto bad = text.find_first_not_of("0123456789abcdefABCDEF");
  if (bad != std::string_view::npos) {
    return fmt::format("Invalid character '{}' at position {}", text[bad], bad);
  }
  return "Odd number of digits";
}

// "subnet: <label> value <v> exceeds u8 range" for a value above 255.
std::expected<std::uint8_t, MeshOptionsError> u8_from_u32(std::uint32_t v, std::string_view label) {
  // The range test must precede the cast, which would turn 256 into 0.
  if (v > 255) return identity_error(fmt::format("subnet: {} value {} exceeds u8 range", label, v));
  return static_cast<std::uint8_t>(v);
}

std::expected<subnet::SubnetId, MeshOptionsError> subnet_levels(const std::vector<std::uint32_t>& levels) {
  if (levels.empty()) return identity_error("subnet: levels must have at least one entry");
  // Guards the writes into the four-byte array below. The array, the message and the four-argument
  // from_levels call all assume that kMaxLevels is 4, so they have to change together.
  if (levels.size() > subnet::SubnetId::kMaxLevels) {
    return identity_error(fmt::format("subnet: levels must have at most 4 entries, got {}", levels.size()));
  }
  // Levels the host left out stay 0: {3, 7} becomes from_levels(3, 7, 0, 0).
  std::uint8_t bytes[4] = {};
  for (std::size_t i = 0; i < levels.size(); ++i) {
    auto b = u8_from_u32(levels[i], fmt::format("level {}", i));
    if (!b) return std::unexpected(std::move(b.error()));
    bytes[i] = *b;
  }
  return subnet::SubnetId::from_levels(bytes[0], bytes[1], bytes[2], bytes[3]);
}

std::expected<std::shared_ptr<const subnet::SubnetPolicy>, MeshOptionsError> subnet_policy(
    const std::vector<SubnetRuleOptions>& rules) {
  subnet::SubnetPolicy policy;
  for (const auto& r : rules) {
    auto level = u8_from_u32(r.level, "rule level");
    if (!level) return std::unexpected(std::move(level.error()));
    // Levels 4 to 255 are refused here; 256 and above already failed in u8_from_u32 with the range
    // text.
    if (*level > 3) return identity_error(fmt::format("subnet: rule level must be 0..=3, got {}", *level));
    subnet::SubnetRule rule(std::string(r.tag_prefix), *level);
    for (const auto& [key, value] : r.values) {
      auto v = u8_from_u32(value, fmt::format("rule value for {}", key));
      if (!v) return std::unexpected(std::move(v.error()));
      if (*v == 0) {
        return identity_error(fmt::format("subnet: rule value for {} must be in 1..=255 (0 is reserved)", core::json::debug_quote(key)));
      }
      // try_map consumes the rule and hands it back with the value added. Its result is
      // dereferenced untested, so the level and value checks must stay ahead of this line.
      rule = *std::move(rule).try_map(std::string(key), *v);
    }
    policy = std::move(policy).add_rule(std::move(rule));
  }
  // An empty rule list still yields a policy object, which keeps it distinct from an absent
  // option, where the configuration's policy is not set.
  return std::make_shared<const subnet::SubnetPolicy>(std::move(policy));
}

// Levels above 255 are invalid_path_level, more than four path_too_deep.
std::expected<std::vector<std::uint8_t>, MeshOptionsError> path_from_levels(const std::vector<std::uint32_t>& levels) {
  std::vector<std::uint8_t> out;
  out.reserve(levels.size());
  for (auto l : levels) {
    // Only the range of each level is checked here. Depth is left to the callers' next step,
    // pack_path or to_core, so the result may hold more than four entries.
    if (l > 255) return subnet_error(subnet::SubnetProvisionError::InvalidPathLevel);
    out.push_back(static_cast<std::uint8_t>(l));
  }
  return out;
}

}  // namespace mesh_options_detail

using namespace mesh_options_detail;

std::expected<MeshBuild, MeshOptionsError> mesh_node_config(const MeshOptions& o) {
  using mesh::node::from_millis;

  auto bind = socket_address(o.bind_addr);
  if (!bind) return value_error(fmt::format("invalid address: {}", kNotAnAddress));

  auto psk_bytes = core::from_hex(o.psk);
  if (!psk_bytes) return value_error("invalid PSK hex: " + hex_reason(o.psk));
  // Valid hexadecimal of the wrong length gets its own text: "abcd" decodes to 2 bytes and stops
  // here. The copy below relies on exactly 32.
  if (psk_bytes->size() != 32) return value_error("PSK must be 32 bytes (64 hex chars)");
  mesh::node::Key32 psk{};
  std::copy(psk_bytes->begin(), psk_bytes->end(), psk.begin());

  auto config = mesh::node::MeshNodeConfig::make(*bind, psk);
  // Absent options leave the value that make() set, so the defaults live there and not in this
  // function.
  if (o.heartbeat_interval_ms) config.heartbeat_interval = from_millis(*o.heartbeat_interval_ms);
  if (o.session_timeout_ms) config.session_timeout = from_millis(*o.session_timeout_ms);
  if (o.num_shards) config.num_shards = *o.num_shards;
  if (o.capability_gc_interval_ms) config.capability_gc_interval = from_millis(*o.capability_gc_interval_ms);
  if (o.require_signed_capabilities) config.require_signed_capabilities = *o.require_signed_capabilities;

  if (o.subnet) {
    auto id = subnet_levels(*o.subnet);
    if (!id) return std::unexpected(std::move(id.error()));
    config.subnet = *id;
  }
  if (o.subnet_policy) {
    auto policy = subnet_policy(*o.subnet_policy);
    if (!policy) return std::unexpected(std::move(policy.error()));
    config.subnet_policy = std::move(*policy);
  }
  if (o.reflex_override) {
    auto reflex = socket_address(*o.reflex_override);
    if (!reflex) return value_error(fmt::format("invalid reflex_override: {}", kNotAnAddress));
    config.reflex_override = *reflex;
  }
  if (o.auto_direct_upgrade) config.auto_direct_upgrade = *o.auto_direct_upgrade;
  if (o.path_mtu) {
    // 0 passes as a value of its own; otherwise 1279 is refused, and 1280 and 65535 are both
    // accepted.
    if (*o.path_mtu != 0 && (*o.path_mtu < 1280 || *o.path_mtu > 65535)) {
      return value_error("path_mtu must be 0 or 1280 to 65535");
    }
    config.path_mtu = *o.path_mtu;
  }

  std::vector<subnet::SubnetAuthorityConfig> authorities;
  if (o.subnet_authorities) {
    for (const auto& dto : *o.subnet_authorities) {
      auto a = subnet::to_core(dto);
      if (!a) return subnet_error(a.error());
      authorities.push_back(std::move(*a));
    }
    // Each entry has converted by now; this second pass checks the authorities together as one
    // list.
    if (auto valid = subnet::provision::validate_subnet_authorities(authorities); !valid) {
      return subnet_error(valid.error());
    }
  }

  std::optional<subnet::SubnetId> attachment;
  if (o.subnet_attachment) {
    // Unlike `subnet`, a bad level here is reported as a kSubnet error: 256 gives
    // InvalidPathLevel, not the "exceeds u8 range" text.
    auto levels = path_from_levels(*o.subnet_attachment);
    if (!levels) return std::unexpected(std::move(levels.error()));
    auto id = subnet::pack_path(*levels);
    if (!id) return subnet_error(id.error());
    attachment = *id;
  }

  std::optional<std::string> control_channel;
  if (o.subnet_control_channel) {
    auto name = mesh::channel::ChannelName::create(*o.subnet_control_channel);
    if (!name) return value_error("invalid subnet_control_channel: " + mesh::channel::message(name.error()));
    // Stored as an owned string because the option is a view into the host's arguments, while the
    // configuration is returned to the caller.
    control_channel = name->to_string();
  }

  std::vector<subnet::NamedSubnetExport> exports;
  if (o.subnet_exports) {
    for (const auto& e : *o.subnet_exports) {
      auto levels = path_from_levels(e.levels);
      if (!levels) return std::unexpected(std::move(levels.error()));
      // The options are const, so the checked levels are filled into a copy. This must happen
      // before to_core, which reads the completed record.
      auto dto = e.dto;
      dto.binding.subnet.path.levels = std::move(*levels);
      auto x = subnet::to_core(dto);
      if (!x) return subnet_error(x.error());
      exports.push_back(std::move(*x));
    }
  }
  // The node serves exported services through its own copy of the exports.
  for (const auto& e : exports) config = std::move(config).with_subnet_export(e);
  // Moves the exports away, so the loop that copies them into the configuration has to run first.
  auto table = subnet::NamedSubnetExports::try_new(std::move(exports));
  if (!table) return subnet_error(table.error());

  for (auto& a : authorities) config = std::move(config).with_subnet_authority(std::move(a));
  config.subnet_attachment = attachment;
  config.subnet_control_channel = std::move(control_channel);
  config.permissive_channels = o.permissive_channels;
  if (o.inbound_queue_capacity) config.inbound_queue_capacity = *o.inbound_queue_capacity;

  // The fixed 32-byte span below does no length check of its own; a shorter seed would be read
  // past its end.
  if (o.identity_seed && o.identity_seed->size() != 32) {
    return value_error(fmt::format("identity_seed must be 32 bytes, got {}", o.identity_seed->size()));
  }
  auto identity = o.identity_seed
                      ? mesh::identity::EntityKeypair::from_bytes(
                            std::span<const std::uint8_t, 32>(reinterpret_cast<const std::uint8_t*>(o.identity_seed->data()), 32))
                      : mesh::identity::EntityKeypair::generate();
  // True only for an identity made from a host's seed; a generated one is marked as not
  // persistent.
  config.identity_persistent = o.identity_seed.has_value();
  return MeshBuild{std::move(config), std::move(identity), std::move(*table)};
}

std::expected<vyx::transport::SocketAddress, MeshOptionsError> peer_address(std::string_view text,
                                                                             std::string_view what) {
  auto a = socket_address(text);
  if (!a) return value_error(fmt::format("{}: {}", what, kNotAnAddress));
  return *a;
}

std::expected<mesh::node::Key32, MeshOptionsError> peer_public_key(std::string_view hex) {
  auto bytes = core::from_hex(hex);
  if (!bytes) return value_error("invalid hex: " + hex_reason(hex));
  // Requires 64 digits in all; this length test also protects the copy into the fixed-size key.
  if (bytes->size() != 32) return value_error("public key must be 32 bytes");
  mesh::node::Key32 key{};
  std::copy(bytes->begin(), bytes->end(), key.begin());
  return key;
}

}  // namespace vyx::frontend
