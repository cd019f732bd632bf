// The portable state of a daemon, and its "CDS1" byte form (version 2), little-endian:
//
//   offset  size  field
//   0       4     magic "CDS1"
//   4       1     version, 2
//   5       32    entity_id
//   37      8     through_seq (always the sequence of chain_link)
//   45      32    chain_link: origin_hash, horizon_encoded, sequence, parent_hash
//   77      8     created_at (wall-clock ns)
//   85      4     S, then S bytes of state
//   89+S    4     B, then B bytes of bindings (the DaemonBindings ledger, or empty)
//   93+S+B  1     envelope flag: 0 none, 1 the 209-byte identity envelope follows
//
// 94 + S + B bytes in all, 303 + S + B with an envelope. The horizon travels in memory only.
//
// The bindings ledger: count u32, then per record publisher u64, name length u16, name,
// token flag u8 (0 or 1) and, with 1, token length u16 and the token. A record is at least
// 11 bytes.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "compute/daemon/causal.h"
#include "mesh/channel/channel_name.h"
#include "mesh/identity/entity_id.h"
#include "mesh/identity/envelope.h"

namespace vyx::compute::daemon {

namespace cds1 {
inline constexpr std::uint8_t kMagic[4] = {'C', 'D', 'S', '1'};
inline constexpr std::uint8_t kVersion = 2;
inline constexpr std::size_t kVersionAt = 4;
inline constexpr std::size_t kEntityId = 5;
inline constexpr std::size_t kThroughSeq = 37;
inline constexpr std::size_t kChainLink = 45;
inline constexpr std::size_t kCreatedAt = 77;
inline constexpr std::size_t kStateLen = 85;
inline constexpr std::size_t kHeaderSize = 89;
inline constexpr std::size_t kEnvelopeSize = mesh::identity::envelope_layout::kSize;
// Header, the two length prefixes' second half and the flag, around S + B.
inline constexpr std::size_t kFixedSize = kHeaderSize + 4 + 1;
}  // namespace cds1

struct SubscriptionBinding {
  std::uint64_t publisher = 0;
  mesh::channel::ChannelName channel;
  std::optional<Bytes> token;

  friend bool operator==(const SubscriptionBinding&, const SubscriptionBinding&) = default;
};

struct SnapshotError {
  // The only encoding failure: S or B does not fit in 32 bits.
  std::size_t state_len = 0;
  std::size_t bindings_len = 0;
};
std::string message(const SnapshotError& e);

struct StateSnapshot {
  mesh::identity::EntityId entity_id;
  std::uint64_t through_seq = 0;
  CausalLink chain_link;
  std::uint64_t created_at = 0;
  SharedBytes state;
  Bytes bindings_bytes;
  std::optional<mesh::identity::IdentityEnvelope> identity_envelope;
  // Copied from the host; never on the wire.
  ObservedHorizon horizon;

  std::expected<Bytes, SnapshotError> try_to_bytes() const;
  // Nothing unless `bytes` is exactly one valid version 2 snapshot.
  static std::optional<StateSnapshot> from_bytes(ByteView bytes);
};

namespace DaemonBindings {
Bytes to_bytes(const std::vector<SubscriptionBinding>& bindings);
// The records in ledger order; nothing when any rule of the ledger is broken. Empty bytes
// hold no records.
std::optional<std::vector<SubscriptionBinding>> from_bytes(ByteView bytes);
}  // namespace DaemonBindings

}  // namespace vyx::compute::daemon
