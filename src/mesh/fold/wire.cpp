#include "mesh/fold/wire.h"

#include "mesh/fold/internal/try.h"

#include <algorithm>

namespace vyx::mesh::fold {

namespace {

using core::Reader;
using core::Writer;

template <class T>
using Result = Reader::Result<T>;

void write_strings(Writer& w, const std::vector<std::string>& v) {
  w.write_count(v.size());
  for (const auto& s : v) w.write_string(s);
}

Result<std::vector<std::string>> read_strings(Reader& r) {
  return core::read_sequence<std::string>(r, [](Reader& rr) { return rr.read_string_owned(); });
}

Result<std::vector<std::uint64_t>> read_u64s(Reader& r) {
  return core::read_sequence<std::uint64_t>(r, [](Reader& rr) { return rr.read_u64(); });
}

template <std::size_t N>
Result<std::vector<capability::ScopeId<N>>> read_scope_ids(Reader& r) {
  return core::read_sequence<capability::ScopeId<N>>(
      r,
      [](Reader& rr) -> Result<capability::ScopeId<N>> {
        VYX_FOLD_TRY(b, rr.read_fixed<N>());
        return capability::ScopeId<N>{*b};
      },
      N);
}

void write_reflex(Writer& w, const capability::ReflexAddress& a) {
  w.write_variant(a.is_v6 ? 1 : 0);
  w.write_fixed(ByteView(a.ip.data(), a.is_v6 ? 16 : 4));
  w.write_u16(a.port);
}

Result<capability::ReflexAddress> read_reflex(Reader& r) {
  VYX_FOLD_TRY(v, r.read_variant(2));
  capability::ReflexAddress a;
  a.is_v6 = *v == 1;
  VYX_FOLD_TRY(ip, r.read_raw(a.is_v6 ? 16 : 4));
  std::copy(ip->begin(), ip->end(), a.ip.begin());
  VYX_FOLD_TRY(port, r.read_u16());
  a.port = *port;
  return a;
}

void write_hardware(Writer& w, const HardwareSummary& h) {
  w.write_option_tag(h.gpu_vendor.has_value());
  if (h.gpu_vendor) w.write_string(*h.gpu_vendor);
  w.write_u8(h.gpu_count);
  w.write_option_tag(h.memory_gb.has_value());
  if (h.memory_gb) w.write_u32(*h.memory_gb);
  w.write_option_tag(h.total_vram_gb.has_value());
  if (h.total_vram_gb) w.write_u32(*h.total_vram_gb);
}

Result<HardwareSummary> read_hardware(Reader& r) {
  HardwareSummary h;
  VYX_FOLD_TRY(vendor, core::read_option<std::string>(r, [](Reader& rr) { return rr.read_string_owned(); }));
  h.gpu_vendor = std::move(*vendor);
  VYX_FOLD_TRY(count, r.read_u8());
  h.gpu_count = *count;
  VYX_FOLD_TRY(mem, core::read_option<std::uint32_t>(r, [](Reader& rr) { return rr.read_u32(); }));
  h.memory_gb = *mem;
  VYX_FOLD_TRY(vram, core::read_option<std::uint32_t>(r, [](Reader& rr) { return rr.read_u32(); }));
  h.total_vram_gb = *vram;
  return h;
}

}  // namespace

std::string_view to_text(NodeState state) noexcept {
  switch (state) {
    case NodeState::Idle: return "idle";
    case NodeState::Busy: return "busy";
    case NodeState::Reserved: return "reserved";
    case NodeState::Faulty: return "faulty";
  }
  return "idle";
}

void encode_header(Writer& w, const AnnouncementHeader& h) {
  w.write_u16(h.kind_id);
  w.write_u64(h.reserved_word);
  w.write_u64(h.node_id);
  w.write_u64(h.generation);
  w.write_u64(h.issued_at_us);
  w.write_option_tag(h.ttl_secs.has_value());
  if (h.ttl_secs) w.write_u32(*h.ttl_secs);
  w.write_u8(h.reserved_byte);
}

Result<AnnouncementHeader> decode_header(Reader& r) {
  AnnouncementHeader h;
  VYX_FOLD_TRY(kind, r.read_u16());
  h.kind_id = *kind;
  VYX_FOLD_TRY(word, r.read_u64());
  h.reserved_word = *word;
  VYX_FOLD_TRY(node, r.read_u64());
  h.node_id = *node;
  VYX_FOLD_TRY(gen, r.read_u64());
  h.generation = *gen;
  VYX_FOLD_TRY(issued, r.read_u64());
  h.issued_at_us = *issued;
  VYX_FOLD_TRY(ttl, core::read_option<std::uint32_t>(r, [](Reader& rr) { return rr.read_u32(); }));
  h.ttl_secs = *ttl;
  VYX_FOLD_TRY(byte, r.read_u8());
  h.reserved_byte = *byte;
  return h;
}

void encode_payload(Writer& w, const CapabilityMembership& p) {
  w.write_u64(p.membership_id);
  write_strings(w, p.tags);
  w.write_option_tag(p.hardware.has_value());
  if (p.hardware) write_hardware(w, *p.hardware);
  w.write_variant(static_cast<std::uint32_t>(p.node_state));
  w.write_option_tag(p.region.has_value());
  if (p.region) w.write_string(*p.region);
  w.write_option_tag(p.reserved_id.has_value());
  if (p.reserved_id) w.write_u64(*p.reserved_id);
  w.write_option_tag(p.reflex_addr.has_value());
  if (p.reflex_addr) write_reflex(w, *p.reflex_addr);
  w.write_count(p.allowed_nodes.size());
  for (auto n : p.allowed_nodes) w.write_u64(n);
  w.write_count(p.allowed_subnets.size());
  for (const auto& s : p.allowed_subnets) w.write_fixed(s.bytes);
  w.write_count(p.allowed_groups.size());
  for (const auto& g : p.allowed_groups) w.write_fixed(g.bytes);
  w.write_count(p.metadata.size());
  for (const auto& [k, v] : p.metadata) {
    w.write_string(k);
    w.write_string(v);
  }
}

Result<CapabilityMembership> decode_capability_membership(Reader& r) {
  CapabilityMembership p;
  VYX_FOLD_TRY(id, r.read_u64());
  p.membership_id = *id;
  VYX_FOLD_TRY(tags, read_strings(r));
  p.tags = std::move(*tags);
  VYX_FOLD_TRY(hw, core::read_option<HardwareSummary>(r, read_hardware));
  p.hardware = std::move(*hw);
  VYX_FOLD_TRY(state, r.read_variant(4));
  p.node_state = static_cast<NodeState>(*state);
  VYX_FOLD_TRY(region, core::read_option<std::string>(r, [](Reader& rr) { return rr.read_string_owned(); }));
  p.region = std::move(*region);
  VYX_FOLD_TRY(reserved, core::read_option<std::uint64_t>(r, [](Reader& rr) { return rr.read_u64(); }));
  p.reserved_id = *reserved;
  VYX_FOLD_TRY(reflex, core::read_option<capability::ReflexAddress>(r, read_reflex));
  p.reflex_addr = *reflex;
  VYX_FOLD_TRY(nodes, read_u64s(r));
  p.allowed_nodes = std::move(*nodes);
  VYX_FOLD_TRY(subnets, read_scope_ids<16>(r));
  p.allowed_subnets = std::move(*subnets);
  VYX_FOLD_TRY(groups, read_scope_ids<32>(r));
  p.allowed_groups = std::move(*groups);
  VYX_FOLD_TRY(count, r.read_count());
  for (std::uint64_t i = 0; i < *count; ++i) {
    VYX_FOLD_TRY(k, r.read_string_owned());
    VYX_FOLD_TRY(v, r.read_string_owned());
    p.metadata.insert_or_assign(std::move(*k), std::move(*v));
  }
  return p;
}

void encode_payload(Writer& w, const IslandRecord& p) {
  w.write_u64(p.id);
  w.write_count(p.units.size());
  for (auto u : p.units) w.write_u32(u);
  w.write_u64(p.host);
  write_strings(w, p.capabilities);
  w.write_f32(p.load);
  w.write_u32(p.p50_latency_us);
}

Result<IslandRecord> decode_island_record(Reader& r) {
  IslandRecord p;
  VYX_FOLD_TRY(id, r.read_u64());
  p.id = *id;
  VYX_FOLD_TRY(units, core::read_sequence<std::uint32_t>(r, [](Reader& rr) { return rr.read_u32(); }));
  p.units = std::move(*units);
  VYX_FOLD_TRY(host, r.read_u64());
  p.host = *host;
  VYX_FOLD_TRY(caps, read_strings(r));
  p.capabilities = std::move(*caps);
  VYX_FOLD_TRY(load, r.read_f32());
  p.load = *load;
  VYX_FOLD_TRY(lat, r.read_u32());
  p.p50_latency_us = *lat;
  return p;
}

void encode_payload(Writer& w, const ReservationAnnouncement& p) {
  w.write_u64(p.island_id);
  w.write_variant(static_cast<std::uint32_t>(p.state.kind));
  if (p.state.kind != ReservationState::Kind::Released) {
    w.write_u64(p.state.holder);
    w.write_u64(p.state.until_unix_us);
  }
}

Result<ReservationAnnouncement> decode_reservation(Reader& r) {
  ReservationAnnouncement p;
  VYX_FOLD_TRY(id, r.read_u64());
  p.island_id = *id;
  VYX_FOLD_TRY(kind, r.read_variant(3));
  p.state.kind = static_cast<ReservationState::Kind>(*kind);
  if (p.state.kind != ReservationState::Kind::Released) {
    VYX_FOLD_TRY(holder, r.read_u64());
    VYX_FOLD_TRY(value, r.read_u64());
    p.state.holder = *holder;
    p.state.until_unix_us = *value;
  }
  return p;
}

bool is_placeholder_signature(ByteView signature) noexcept {
  return signature.size() == kSignatureSize &&
         std::all_of(signature.begin(), signature.end(), [](std::uint8_t b) { return b == 0; });
}

}  // namespace vyx::mesh::fold
