#pragma once

// The signed announcements that feed the folds, and their compact binary form. One frame is
// one event of subprotocol 0x1000 and carries one SignedAnnouncement:
//
//   kind_id u16 | reserved_word u64 | node_id u64 | generation u64 | issued_at_us u64 |
//   ttl_secs option<u32> | reserved_byte u8 | payload | signature bytes (64)
//
// The signature is Ed25519 by the publisher over the same fields without the signature,
// re-encoded from the decoded values (shortest varints), so over-long varints on the wire still
// verify. No domain tag precedes the signed bytes: the leading kind id separates the kinds. The
// frame names no key: receivers verify with the delivering peer's id, so an announcement is
// accepted from its publisher only, never relayed.

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/bytes.h"
#include "core/codec.h"
#include "mesh/capability/capability_set.h"
#include "mesh/capability/reflex_address.h"
#include "mesh/capability/scope_list.h"
#include "mesh/fold/error.h"
#include "mesh/identity/entity_id.h"
#include "mesh/identity/entity_keypair.h"

namespace vyx::mesh::fold {

inline constexpr std::uint16_t kSubprotocolFold = 0x1000;
inline constexpr std::uint16_t kCapabilityKind = 1;
inline constexpr std::uint16_t kReservationKind = 3;
inline constexpr std::uint16_t kIslandKind = 4;
inline constexpr std::size_t kSignatureSize = 64;

// ---- payloads ----

enum class NodeState : std::uint8_t { Idle = 0, Busy = 1, Reserved = 2, Faulty = 3 };
// "idle", "busy", "reserved", "faulty".
std::string_view to_text(NodeState state) noexcept;

// A digest of an announced hardware record, as the index and the node searches read it.
struct HardwareSummary {
  std::optional<std::string> gpu_vendor;  // the primary GPU's vendor name
  std::uint8_t gpu_count = 0;             // saturating
  std::optional<std::uint32_t> memory_gb;
  std::optional<std::uint32_t> total_vram_gb;  // present exactly when gpu_count > 0

  friend bool operator==(const HardwareSummary&, const HardwareSummary&) = default;
};

using OrgId = std::array<std::uint8_t, 32>;

// Organisation ownership taken from a verified owner certificate. Never transmitted.
struct OwnerProjection {
  identity::EntityId member;
  OrgId org{};
  std::uint32_t cert_generation = 0;

  friend bool operator==(const OwnerProjection&, const OwnerProjection&) = default;
};

// One capability fold entry's payload: the index-ready projection of an announcement.
struct CapabilityMembership {
  std::uint64_t membership_id = 0;
  std::vector<std::string> tags;  // canonical tag texts
  std::optional<HardwareSummary> hardware;
  NodeState node_state = NodeState::Idle;
  std::optional<std::string> region;
  std::optional<std::uint64_t> reserved_id;  // carried and signed, never interpreted
  std::optional<capability::ReflexAddress> reflex_addr;  // flow info and scope not carried
  std::vector<std::uint64_t> allowed_nodes;
  std::vector<capability::SubnetId> allowed_subnets;
  std::vector<capability::GroupId> allowed_groups;
  capability::Metadata metadata;
  std::optional<OwnerProjection> owner;  // local only: decoding leaves it absent

  friend bool operator==(const CapabilityMembership&, const CapabilityMembership&) = default;
};

// One compute island that its host offers for gang work.
struct IslandRecord {
  std::uint64_t id = 0;
  std::vector<std::uint32_t> units;
  std::uint64_t host = 0;
  std::vector<std::string> capabilities;
  float load = 0;  // taken bit for bit; the fold refuses a value that is not finite
  std::uint32_t p50_latency_us = 0;

  friend bool operator==(const IslandRecord&, const IslandRecord&) = default;
};

// Who holds an island. Held's second value is carried and signed, never interpreted.
struct ReservationState {
  enum class Kind : std::uint8_t { Released = 0, Reserved = 1, Held = 2 };
  Kind kind = Kind::Released;
  std::uint64_t holder = 0;         // Reserved and Held
  std::uint64_t until_unix_us = 0;  // Reserved: end of the reservation; Held: the second value

  static ReservationState released() { return {}; }
  static ReservationState reserved(std::uint64_t holder, std::uint64_t until_unix_us) {
    return {Kind::Reserved, holder, until_unix_us};
  }
  static ReservationState held(std::uint64_t holder, std::uint64_t value) {
    return {Kind::Held, holder, value};
  }
  friend bool operator==(const ReservationState&, const ReservationState&) = default;
};

struct ReservationAnnouncement {
  std::uint64_t island_id = 0;
  ReservationState state;

  friend bool operator==(const ReservationAnnouncement&, const ReservationAnnouncement&) = default;
};

// Payload codecs, fields in wire order. Decoding reserves no more than the input can justify.
void encode_payload(core::Writer& w, const CapabilityMembership& p);
void encode_payload(core::Writer& w, const IslandRecord& p);
void encode_payload(core::Writer& w, const ReservationAnnouncement& p);
core::Reader::Result<CapabilityMembership> decode_capability_membership(core::Reader& r);
core::Reader::Result<IslandRecord> decode_island_record(core::Reader& r);
core::Reader::Result<ReservationAnnouncement> decode_reservation(core::Reader& r);

template <class P>
struct PayloadCodec;
template <>
struct PayloadCodec<CapabilityMembership> {
  static auto decode(core::Reader& r) { return decode_capability_membership(r); }
};
template <>
struct PayloadCodec<IslandRecord> {
  static auto decode(core::Reader& r) { return decode_island_record(r); }
};
template <>
struct PayloadCodec<ReservationAnnouncement> {
  static auto decode(core::Reader& r) { return decode_reservation(r); }
};

// ---- the envelope ----

// The header fields every announcement carries ahead of its payload.
struct AnnouncementHeader {
  std::uint16_t kind_id = 0;
  // Signed. A reservation claiming an island carries there when its publisher's claim began
  // (microseconds since the Unix epoch; 0: not carried); every other announcement writes 0.
  std::uint64_t reserved_word = 0;
  std::uint64_t node_id = 0;        // the publisher
  std::uint64_t generation = 0;     // 0 is refused by every fold
  std::uint64_t issued_at_us = 0;   // signed, not interpreted
  std::optional<std::uint32_t> ttl_secs;  // absent: the kind's default
  std::uint8_t reserved_byte = 0;   // publishers write 0; signed, not interpreted

  friend bool operator==(const AnnouncementHeader&, const AnnouncementHeader&) = default;
};

void encode_header(core::Writer& w, const AnnouncementHeader& h);
core::Reader::Result<AnnouncementHeader> decode_header(core::Reader& r);

template <class P>
struct SignedAnnouncement {
  AnnouncementHeader header;
  P payload;
  Bytes signature;  // 64 bytes on every valid frame; any length decodes

  // The signed bytes: the envelope's encoding without its signature.
  Bytes to_sign() const {
    Bytes out;
    core::Writer w(out);
    encode_header(w, header);
    encode_payload(w, payload);
    return out;
  }
  // The whole frame.
  Bytes encode() const {
    Bytes out = to_sign();
    core::Writer(out).write_bytes(signature);
    return out;
  }
  // Signs to_sign() with the publisher's key pair (which must hold its secret).
  void sign(const identity::EntityKeypair& keypair) {
    const identity::Signature sig = keypair.sign(to_sign());
    signature.assign(sig.begin(), sig.end());
  }
  // Reads one frame from the start of `frame`; bytes after the signature are ignored.
  static std::expected<SignedAnnouncement, WireError> decode(ByteView frame) {
    core::Reader r(frame);
    SignedAnnouncement out;
    auto h = decode_header(r);
    if (!h) return std::unexpected(WireError::decode(h.error()));
    out.header = *h;
    auto p = PayloadCodec<P>::decode(r);
    if (!p) return std::unexpected(WireError::decode(p.error()));
    out.payload = std::move(*p);
    auto sig = r.read_bytes();
    if (!sig) return std::unexpected(WireError::decode(sig.error()));
    out.signature.assign(sig->begin(), sig->end());
    return out;
  }

  friend bool operator==(const SignedAnnouncement&, const SignedAnnouncement&) = default;
};

// Whether `signature` is the 64 zero bytes that translated capability memberships carry.
bool is_placeholder_signature(ByteView signature) noexcept;

}  // namespace vyx::mesh::fold
