// C functions of NAT traversal: the node's and a peer's class, the reflexive address, probes
// and sweeps, the override, the counters, and sessions to peers named by node id and key.
#include <cstring>

#include "ffi/mesh_handle.h"
#include "mesh/node/mesh_node.h"
#include "mesh/node/traversal_types.h"
#include "transport/address.h"
#include "transport/traversal/stats.h"

// This struct is filled in memory owned by C callers, so its size and offsets are a binary
// contract. The eleven counters take the first 88 bytes at eight bytes each, the flag byte follows
// at 88 and the address text starts at 89. A change that moves any of these stops the build here.
static_assert(sizeof(VyxTraversalStats) == 160, "the traversal counters are 160 bytes");
static_assert(offsetof(VyxTraversalStats, port_mapping_active) == 88);
static_assert(offsetof(VyxTraversalStats, port_mapping_external) == 89);

namespace vyx::ffi::mesh {

namespace {

namespace connect = vyx::mesh::node::connect;

// -130 minus the kind's place in the list of traversal failures.
std::int32_t traversal_code(const connect::TraversalError& e) noexcept {
  // The codes run downwards from VYX_ERR_REFLEX_TIMEOUT, so the order of the enum decides what
  // callers see: kind 0 gives -130 and kind 3 gives -133.
  return VYX_ERR_REFLEX_TIMEOUT - static_cast<std::int32_t>(e.kind);
}
// Ties one known kind to its public code, so inserting a kind ahead of kUnsupported without
// renumbering fails to compile.
static_assert(VYX_ERR_REFLEX_TIMEOUT - static_cast<int>(connect::TraversalErrc::kUnsupported) ==
              VYX_ERR_TRAVERSAL_UNSUPPORTED);

// The range is tested before word is called, so a class value of 4 or more yields "unknown" and
// never reaches the lookup.
std::string_view class_text(connect::NatClass c) noexcept {
  return static_cast<std::uint8_t>(c) > 3 ? "unknown" : connect::word(c);
}

// Shared body of the two connect functions. An empty coordinator selects the automatic variant, a
// present one is passed on as given. The null tests come first because both the handle and the key
// text are used right after.
std::int32_t direct(VyxMeshHandle* handle, uint64_t peer, const char* key_hex, std::optional<uint64_t> coordinator) {
  if (handle == nullptr || key_hex == nullptr) return VYX_ERR_NULL;
  MeshCall call(handle);
  if (!call) return VYX_ERR_CLOSING;
  return guarded([&] {
    auto key = parse_peer_pubkey_hex(key_hex);
    // A key that can't be parsed keeps the parser's own code; only failures of the connection
    // itself go through traversal_code.
    if (!key) return key.error();
    auto r = coordinator ? block_on(call.node().connect_direct(peer, *key, *coordinator))
                         : block_on(call.node().connect_direct_auto(peer, *key));
    return r ? VYX_OK : traversal_code(r.error());
  });
}

}  // namespace

}  // namespace vyx::ffi::mesh

using namespace vyx::ffi::mesh;
using vyx::ffi::guarded;

extern "C" {

VYX_API int32_t vyx_mesh_nat_type(VyxMeshHandle* handle, char** out, size_t* out_len) {
  if (handle == nullptr || out == nullptr || out_len == nullptr) return VYX_ERR_NULL;
  MeshCall call(handle);
  if (!call) return VYX_ERR_CLOSING;
  return guarded([&] { return write_string_out(class_text(call.node().nat_class()), out, out_len); });
}

VYX_API int32_t vyx_mesh_peer_nat_type(VyxMeshHandle* handle, uint64_t peer_node_id, char** out, size_t* out_len) {
  if (handle == nullptr || out == nullptr || out_len == nullptr) return VYX_ERR_NULL;
  MeshCall call(handle);
  if (!call) return VYX_ERR_CLOSING;
  return guarded([&] { return write_string_out(class_text(call.node().peer_nat_class(peer_node_id)), out, out_len); });
}

VYX_API int32_t vyx_mesh_reflex_addr(VyxMeshHandle* handle, char** out, size_t* out_len) {
  if (handle == nullptr || out == nullptr || out_len == nullptr) return VYX_ERR_NULL;
  MeshCall call(handle);
  if (!call) return VYX_ERR_CLOSING;
  return guarded([&] {
    auto addr = call.node().reflex_address();
    // Having no reflexive address is not an error: the caller receives an empty string through the
    // usual output path.
    return write_string_out(addr ? addr->to_string() : std::string(), out, out_len);
  });
}

VYX_API int32_t vyx_mesh_probe_reflex(VyxMeshHandle* handle, uint64_t peer_node_id, char** out, size_t* out_len) {
  if (handle == nullptr || out == nullptr || out_len == nullptr) return VYX_ERR_NULL;
  MeshCall call(handle);
  if (!call) return VYX_ERR_CLOSING;
  return guarded([&] {
    // Blocks until the probe ends. On failure nothing is written to out or out_len, so callers
    // must look at the code before using them.
    auto seen = block_on(call.node().probe_reflex(peer_node_id));
    if (!seen) return traversal_code(seen.error());
    return write_string_out(seen->to_string(), out, out_len);
  });
}

VYX_API int32_t vyx_mesh_reclassify_nat(VyxMeshHandle* handle) {
  if (handle == nullptr) return VYX_ERR_NULL;
  MeshCall call(handle);
  if (!call) return VYX_ERR_CLOSING;
  return guarded([&] {
    // The call waits for the reclassification to finish but reports no class; the caller reads
    // that with vyx_mesh_nat_type.
    block_on(call.node().reclassify_nat());
    return VYX_OK;
  });
}

VYX_API int32_t vyx_mesh_set_reflex_override(VyxMeshHandle* handle, const char* external) {
  if (handle == nullptr || external == nullptr) return VYX_ERR_NULL;
  MeshCall call(handle);
  if (!call) return VYX_ERR_CLOSING;
  return guarded([&] {
    // The text is validated in two stages with separate codes: bytes that aren't UTF-8 give
    // VYX_ERR_NOT_UTF8, readable text that is no socket address gives VYX_ERR_MESH_CONFIG. The
    // override is set only after both pass.
    auto text = utf8(external);
    if (!text) return VYX_ERR_NOT_UTF8;
    auto addr = vyx::transport::SocketAddress::parse(*text);
    if (!addr) return VYX_ERR_MESH_CONFIG;
    call.node().set_reflex_override(*addr);
    return VYX_OK;
  });
}

VYX_API int32_t vyx_mesh_clear_reflex_override(VyxMeshHandle* handle) {
  if (handle == nullptr) return VYX_ERR_NULL;
  MeshCall call(handle);
  if (!call) return VYX_ERR_CLOSING;
  call.node().clear_reflex_override();
  return VYX_OK;
}

VYX_API int32_t vyx_mesh_traversal_stats(VyxMeshHandle* handle, uint64_t* out_attempted, uint64_t* out_succeeded,
                                         uint64_t* out_relay_fallbacks) {
  if (handle == nullptr) return VYX_ERR_NULL;
  MeshCall call(handle);
  if (!call) return VYX_ERR_CLOSING;
  // One snapshot serves all three outputs. Each output pointer may be null on its own, and then
  // that counter is skipped.
  const auto s = call.node().traversal_stats();
  if (out_attempted != nullptr) *out_attempted = s.punches_attempted;
  if (out_succeeded != nullptr) *out_succeeded = s.punches_succeeded;
  if (out_relay_fallbacks != nullptr) *out_relay_fallbacks = s.relay_fallbacks;
  return VYX_OK;
}

VYX_API int32_t vyx_mesh_traversal_stats_v2(VyxMeshHandle* handle, VyxTraversalStats* out) {
  if (handle == nullptr || out == nullptr) return VYX_ERR_NULL;
  MeshCall call(handle);
  if (!call) return VYX_ERR_CLOSING;
  return guarded([&] {
    const auto s = call.node().traversal_stats();
    out->punches_attempted = s.punches_attempted;
    out->punches_succeeded = s.punches_succeeded;
    // The difference is floored at 0, since an unsigned subtraction would wrap to a huge number if
    // successes exceeded attempts: 4 attempted and 5 succeeded gives 0, while 9 and 5 give 4.
    out->punches_failed = s.punches_succeeded > s.punches_attempted ? 0 : s.punches_attempted - s.punches_succeeded;
    out->relay_fallbacks = s.relay_fallbacks;
    out->punch_timeouts = s.punch_timeouts;
    out->punch_rejections = s.punch_rejections;
    out->rendezvous_no_relay = s.rendezvous_no_relay;
    out->upgrades_attempted = s.upgrades_attempted;
    out->upgrades_succeeded = s.upgrades_succeeded;
    out->upgrades_deferred_busy = s.upgrades_deferred_busy;
    out->port_mapping_renewals = s.port_mapping_renewals;
    out->port_mapping_active = s.port_mapping_active ? 1 : 0;
    // Zeroing the whole field first clears what the caller's memory held and supplies the
    // terminating zero, as the copy below never touches the last byte. Without a mapping the text
    // stays empty.
    std::memset(out->port_mapping_external, 0, sizeof out->port_mapping_external);
    if (s.port_mapping_external) {
      const auto text = s.port_mapping_external->to_string();
      std::memcpy(out->port_mapping_external, text.data(), std::min(text.size(), sizeof out->port_mapping_external - 1));
    }
    return VYX_OK;
  });
}

VYX_API int32_t vyx_mesh_connect_direct(VyxMeshHandle* handle, uint64_t peer_node_id, const char* peer_public_key_hex,
                                        uint64_t coordinator) {
  // The coordinator is always wrapped as present, so 0 is passed on as a node id and does not
  // select the automatic variant.
  return direct(handle, peer_node_id, peer_public_key_hex, coordinator);
}

VYX_API int32_t vyx_mesh_connect_direct_auto(VyxMeshHandle* handle, uint64_t peer_node_id,
                                             const char* peer_public_key_hex) {
  return direct(handle, peer_node_id, peer_public_key_hex, std::nullopt);
}

}  // extern "C"
