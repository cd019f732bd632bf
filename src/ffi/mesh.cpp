// C functions of the mesh node's life: creation from a configuration document, release, the
// reference cells, start and shutdown, identity, and the handshakes with peers by address.
#include <fmt/format.h>

#include <map>

#include "core/hex.h"
#include "ffi/mesh_handle.h"
#include "ffi/mesh_json.h"
#include "frontend/mesh_host.h"
#include "frontend/mesh_options.h"
#include "mesh/channel/config_registry.h"
#include "mesh/identity/entity_keypair.h"
#include "mesh/node/config.h"
#include "mesh/node/mesh_node.h"
#include "mesh/subnet/provision.h"
#include "transport/address.h"

namespace vyx::ffi::mesh {

namespace {

using vyx::mesh::node::MeshNode;

constexpr std::string_view kConfigKeys[] = {
    "bind_addr",   "psk_hex",          "heartbeat_ms",           "session_timeout_ms",
    "num_shards",  "capability_gc_interval_ms", "require_signed_capabilities", "subnet",
    "subnet_policy", "subnet_authorities", "subnet_attachment", "subnet_control_channel",
    "subnet_exports", "identity_seed_hex", "reflex_override", "try_port_mapping",
    "auto_direct_upgrade", "path_mtu"};
enum ConfigKey {
  kBindAddr, kPsk, kHeartbeat, kSessionTimeout, kShards, kGcInterval, kSignedCaps, kSubnet, kPolicy,
  kAuthorities, kAttachment, kControlChannel, kExports, kSeed, kReflex, kPortMapping, kDirectUpgrade,
  kPathMtu,
};

// A list of numbers each at most `max`; absent gives nothing.
Read<std::optional<std::vector<std::uint32_t>>> levels(const Field& f, std::uint64_t max) {
  if (!f || f->is_null()) return std::optional<std::vector<std::uint32_t>>{};
  if (!f->is_array()) return std::unexpected(Bad{});
  std::vector<std::uint32_t> out;
  for (auto e : f->elements()) {
    auto n = uint_or(e, max, 0);
    if (!n) return std::unexpected(Bad{});
    out.push_back(static_cast<std::uint32_t>(*n));
  }
  return out;
}

// The rules of a subnet policy record; absent gives nothing. A value mapped twice keeps the
// later number.
Read<std::optional<std::vector<frontend::SubnetRuleOptions>>> policy(const Field& f) {
  using Rules = std::vector<frontend::SubnetRuleOptions>;
  if (!f || f->is_null()) return std::optional<Rules>{};
  static constexpr std::string_view kPolicyKeys[] = {"rules"};
  static constexpr std::string_view kRuleKeys[] = {"tag_prefix", "level", "values"};
  auto fields = record_fields(*f, kPolicyKeys, 0);
  if (!fields) return std::unexpected(Bad{});
  Rules rules;
  const Field& list = (*fields)[0];
  if (!list) return std::optional<Rules>(std::move(rules));
  if (!list->is_array()) return std::unexpected(Bad{});
  for (auto r : list->elements()) {
    auto rf = record_fields(r, kRuleKeys, 2);
    if (!rf) return std::unexpected(Bad{});
    auto prefix = required((*rf)[0]);
    if (!prefix || !prefix->is_string()) return std::unexpected(Bad{});
    auto level = required((*rf)[1]);
    if (!level) return std::unexpected(Bad{});
    auto lv = uint_or(*level, UINT32_MAX, 0);
    if (!lv) return std::unexpected(Bad{});
    frontend::SubnetRuleOptions rule{prefix->as_string(), static_cast<std::uint32_t>(*lv), {}};
    if (const Field& values = (*rf)[2]) {
      if (!values->is_object()) return std::unexpected(Bad{});
      std::map<std::string_view, std::uint32_t> last;
      for (auto m : values->members()) {
        auto n = uint_or(m.value, UINT32_MAX, 0);
        if (!n) return std::unexpected(Bad{});
        auto [it, fresh] = last.emplace(m.name(), static_cast<std::uint32_t>(*n));
        if (fresh) {
          rule.values.emplace_back(m.name(), it->second);
        } else {
          it->second = static_cast<std::uint32_t>(*n);
          for (auto& [k, v] : rule.values) {
            if (k == m.name()) v = it->second;
          }
        }
      }
    }
    rules.push_back(std::move(rule));
  }
  return std::optional<Rules>(std::move(rules));
}

template <class Dto>
Read<std::optional<std::vector<Dto>>> dtos(const Field& f) {
  if (!f || f->is_null()) return std::optional<std::vector<Dto>>{};
  if (!f->is_array()) return std::unexpected(Bad{});
  std::vector<Dto> out;
  for (auto e : f->elements()) {
    auto d = core::json::FromJson<Dto>::read(e);
    if (!d) return std::unexpected(Bad{});
    out.push_back(std::move(*d));
  }
  return std::optional<std::vector<Dto>>(std::move(out));
}

// The node a configuration document describes, built on the interface runtime.
std::int32_t create(std::string_view text, VyxMeshHandle** out_handle) {
  auto doc = parse_document(text);
  if (!doc) return VYX_ERR_INVALID;
  auto f = record_fields(doc->root(), kConfigKeys, 2);
  if (!f) return VYX_ERR_INVALID;
  const auto& v = *f;

  frontend::MeshOptions o;
  // Reading: every type and range first, whatever the values mean.
  auto bind = required(v[kBindAddr]);
  auto psk = required(v[kPsk]);
  if (!bind || !bind->is_string() || !psk || !psk->is_string()) return VYX_ERR_INVALID;
  auto heartbeat = opt_uint(v[kHeartbeat], UINT64_MAX);
  auto session_timeout = opt_uint(v[kSessionTimeout], UINT64_MAX);
  auto shards = opt_uint(v[kShards], UINT16_MAX);
  auto gc = opt_uint(v[kGcInterval], UINT64_MAX);
  auto signed_caps = opt_bool(v[kSignedCaps]);
  auto subnet = levels(v[kSubnet], UINT32_MAX);
  auto rules = policy(v[kPolicy]);
  auto authorities = dtos<vyx::mesh::subnet::SubnetAuthorityConfigDto>(v[kAuthorities]);
  auto attachment = levels(v[kAttachment], UINT8_MAX);
  auto control = opt_text(v[kControlChannel]);
  auto exports = dtos<vyx::mesh::subnet::SubnetNamedExportDto>(v[kExports]);
  auto seed = opt_text(v[kSeed]);
  auto reflex = opt_text(v[kReflex]);
  auto direct_upgrade = opt_bool(v[kDirectUpgrade]);
  auto path_mtu = opt_uint(v[kPathMtu], UINT64_MAX);
  if (!heartbeat || !session_timeout || !shards || !gc || !signed_caps || !subnet || !rules || !authorities ||
      !attachment || !control || !exports || !seed || !reflex || !direct_upgrade || !path_mtu) {
    return VYX_ERR_INVALID;
  }
  // Port mapping is accepted and does nothing, but it must be a boolean, null included.
  if (v[kPortMapping] && !v[kPortMapping]->is_bool()) return VYX_ERR_INVALID;

  // Meaning: the address and the key, then the zero durations, then everything else.
  o.bind_addr = bind->as_string();
  o.psk = psk->as_string();
  if (!vyx::transport::SocketAddress::parse(o.bind_addr)) return VYX_ERR_MESH_CONFIG;
  auto key = core::from_hex(o.psk);
  if (!key || key->size() != 32) return VYX_ERR_MESH_CONFIG;
  if ((*heartbeat && **heartbeat == 0) || (*session_timeout && **session_timeout == 0)) return VYX_ERR_INVALID;
  o.heartbeat_interval_ms = *heartbeat;
  o.session_timeout_ms = *session_timeout;
  if (*shards) o.num_shards = static_cast<std::uint16_t>(**shards);
  o.capability_gc_interval_ms = *gc;
  o.require_signed_capabilities = *signed_caps;
  o.subnet = std::move(*subnet);
  o.subnet_policy = std::move(*rules);
  o.subnet_authorities = std::move(*authorities);
  o.subnet_attachment = std::move(*attachment);
  o.subnet_control_channel = *control;
  if (*exports) {
    o.subnet_exports.emplace();
    for (auto& dto : **exports) {
      std::vector<std::uint32_t> path(dto.binding.subnet.path.levels.begin(), dto.binding.subnet.path.levels.end());
      o.subnet_exports->push_back({std::move(dto), std::move(path)});
    }
  }
  o.reflex_override = *reflex;
  o.auto_direct_upgrade = *direct_upgrade;
  o.path_mtu = *path_mtu;
  std::string seed_bytes;
  if (*seed) {
    auto bytes = core::from_hex(**seed);
    if (!bytes || bytes->size() != 32) return VYX_ERR_MESH_CONFIG;
    seed_bytes.assign(bytes->begin(), bytes->end());
    o.identity_seed = seed_bytes;
  }
  // The options layer puts the exports into the node's configuration, in the host's order.
  auto built = frontend::mesh_node_config(o);
  if (!built) return VYX_ERR_MESH_CONFIG;

  auto created = block_on(MeshNode::create(std::move(built->identity), std::move(built->config)));
  if (!created) return VYX_ERR_MESH_CONFIG;
  NodeRef node = std::move(*created);
  auto registry = frontend::install_channel_configs(*node, false);
  *out_handle = static_cast<VyxMeshHandle*>(mesh_table().insert(
      MeshRecord{std::move(node), std::move(registry), std::make_shared<vyx::rt::TaskGroup>(runtime())}));
  return VYX_OK;
}

std::int32_t adapter_code(const bus::AdapterError& e) noexcept {
  return e.code == bus::AdapterErrc::kConnection ? VYX_ERR_MESH_CONNECTION : VYX_ERR_MESH;
}

// A peer's Noise static key: 64 hexadecimal digits of either case, nothing else.
std::expected<vyx::mesh::node::Key32, std::int32_t> peer_key(const char* text) {
  auto s = utf8(text);
  if (!s) return std::unexpected(VYX_ERR_NOT_UTF8);
  if (s->size() != 64) return std::unexpected(VYX_ERR_MESH_CONNECTION);
  auto key = core::from_hex_array<32>(*s);
  if (!key) return std::unexpected(VYX_ERR_MESH_CONNECTION);
  return *key;
}

// start_arc runs on the runtime: the loops it spawns are the runtime's tasks.
vyx::rt::awaitable<void> start_on_runtime(NodeRef node) {
  (void)node->start_arc();  // a start that does nothing (again, or beside an accept) is no failure
  co_return;
}

}  // namespace

std::expected<vyx::mesh::node::Key32, std::int32_t> parse_peer_pubkey_hex(const char* text) { return peer_key(text); }

std::int32_t node_error_code(const bus::AdapterError& e) noexcept { return adapter_code(e); }
std::int32_t node_error_code(const vyx::mesh::node::NodeError& e) {
  if (e.code == vyx::mesh::node::NodeErrc::kShutDown) return VYX_ERR_CLOSING;
  return adapter_code(vyx::mesh::node::to_adapter_error(e));
}

rt::StopSignal MeshCall::shut_down() const { return node().stop_signal(); }

bool refused_as_shut_down(const MeshCall& call) {
  if (!call.node().stop_signal().stop_requested()) return false;
  set_last_error(vyx::mesh::node::message(vyx::mesh::node::NodeError{vyx::mesh::node::NodeErrc::kShutDown}));
  return true;
}

}  // namespace vyx::ffi::mesh

namespace ffi = vyx::ffi;
using namespace vyx::ffi::mesh;
using vyx::ffi::guarded;

extern "C" {

VYX_API int32_t vyx_mesh_new(const char* config_json, VyxMeshHandle** out_handle) {
  if (config_json == nullptr || out_handle == nullptr) return VYX_ERR_NULL;
  return guarded([&] {
    auto text = utf8(config_json);
    if (!text) return VYX_ERR_NOT_UTF8;
    return create(*text, out_handle);
  });
}

VYX_API void vyx_mesh_free(VyxMeshHandle* handle) {
  if (handle == nullptr) return;
  mesh_table().release(handle);
}

VYX_API VyxMeshArcOwned* vyx_mesh_arc_clone(VyxMeshHandle* handle) {
  if (handle == nullptr) return nullptr;
  MeshCall call(handle);
  if (!call) return nullptr;
  return new VyxMeshArcOwned{call.node_ref()};
}

VYX_API void vyx_mesh_arc_free(VyxMeshArcOwned* cell) { delete cell; }

VYX_API void* vyx_mesh_channel_configs_arc_clone(VyxMeshHandle* handle) {
  if (handle == nullptr) return nullptr;
  MeshCall call(handle);
  if (!call) return nullptr;
  return new RegistryRef(call.channel_configs());
}

VYX_API void vyx_mesh_channel_configs_arc_free(void* cell) { delete static_cast<RegistryRef*>(cell); }

VYX_API int32_t vyx_mesh_start(VyxMeshHandle* handle) {
  if (handle == nullptr) return VYX_ERR_NULL;
  MeshCall call(handle);
  if (!call) return VYX_ERR_CLOSING;
  return guarded([&] {
    block_on(start_on_runtime(call.node_ref()));
    return VYX_OK;
  });
}

VYX_API int32_t vyx_mesh_shutdown(VyxMeshHandle* handle) {
  if (handle == nullptr) return VYX_ERR_NULL;
  MeshCall call(handle);
  if (!call) return VYX_ERR_CLOSING;
  return guarded([&] {
    auto r = block_on(call.node().shutdown());
    return r ? VYX_OK : adapter_code(r.error());
  });
}

VYX_API uint64_t vyx_mesh_node_id(VyxMeshHandle* handle) {
  if (handle == nullptr) return 0;
  MeshCall call(handle);
  return call ? call.node().node_id() : 0;
}

VYX_API int32_t vyx_mesh_entity_id(VyxMeshHandle* handle, uint8_t* out32) {
  if (handle == nullptr || out32 == nullptr) return VYX_ERR_NULL;
  MeshCall call(handle);
  if (!call) return VYX_ERR_CLOSING;
  const auto& id = call.node().keys().identity->entity_id().bytes();
  std::copy(id.begin(), id.end(), out32);
  return VYX_OK;
}

VYX_API int32_t vyx_mesh_public_key_hex(VyxMeshHandle* handle, char** out, size_t* out_len) {
  if (handle == nullptr || out == nullptr || out_len == nullptr) return VYX_ERR_NULL;
  MeshCall call(handle);
  if (!call) return VYX_ERR_CLOSING;
  return guarded([&] { return write_string_out(vyx::core::to_hex(call.node().keys().static_keypair.public_key), out, out_len); });
}

VYX_API int32_t vyx_mesh_connect(VyxMeshHandle* handle, const char* peer_addr, const char* peer_public_key_hex,
                                 uint64_t peer_node_id) {
  if (handle == nullptr || peer_addr == nullptr || peer_public_key_hex == nullptr) return VYX_ERR_NULL;
  MeshCall call(handle);
  if (!call) return VYX_ERR_CLOSING;
  return guarded([&] {
    auto addr_text = utf8(peer_addr);
    if (!addr_text) return VYX_ERR_NOT_UTF8;
    auto addr = vyx::transport::SocketAddress::parse(*addr_text);
    if (!addr) return VYX_ERR_MESH_CONNECTION;
    auto key = peer_key(peer_public_key_hex);
    if (!key) return key.error();
    auto r = block_on(call.node().connect(*addr, *key, peer_node_id));
    return r ? VYX_OK : node_error_code(r.error());
  });
}

VYX_API int32_t vyx_mesh_accept(VyxMeshHandle* handle, uint64_t peer_node_id, char** out, size_t* out_len) {
  if (handle == nullptr || out == nullptr || out_len == nullptr) return VYX_ERR_NULL;
  MeshCall call(handle);
  if (!call) return VYX_ERR_CLOSING;
  return guarded([&] {
    auto r = block_on(call.node().accept(peer_node_id));
    if (!r) return node_error_code(r.error());
    return write_string_out(r->to_string(), out, out_len);
  });
}

}  // extern "C"
