// The node's own announcement between composition and the wire: the published emission record,
// the broadcast rate state, the bytes one send delivers, and the outcome of an announce
// attempt. Shared by the announce cycle, composition, emission and the loops.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "core/bytes.h"
#include "mesh/capability/announcement.h"

namespace vyx::mesh::org {
class NodeAuthority;
struct ProviderGrantSnapshot;
}  // namespace vyx::mesh::org

namespace vyx::mesh::node::announce {

// An announcement that fits one packet travels in one; a larger one, up to this size, in
// pieces, to the peers that take them.
inline constexpr std::size_t kMaxAnnouncementBytes = 1024 * 1024;

inline constexpr std::uint16_t kCapabilitySubprotocol = 0x0C00;
inline constexpr std::uint16_t kScopedAnnouncementSubprotocol = 0x0C04;

// The node's current composed announcement. Shared and read-only once stored; a change stores
// a new record.
struct LocalCapabilityEmission {
  capability::CapabilityAnnouncement announcement;  // the public one
  std::vector<Bytes> envelopes;                     // owner-scoped first, then granted
  std::shared_ptr<const org::NodeAuthority> authority;               // set with an owner-scoped envelope
  std::shared_ptr<const org::ProviderGrantSnapshot> grant_snapshot;  // set with a granted envelope
  std::uint64_t services_generation = 0;
};

// What one send delivers: the announcement's wire form and the framed-to-be envelopes, of the
// emission `record`.
struct SendEmission {
  Bytes announcement_bytes;
  std::vector<Bytes> envelopes;
  std::uint64_t services_generation = 0;
  std::shared_ptr<const LocalCapabilityEmission> record;
};

struct AnnounceRateState {
  std::optional<std::chrono::steady_clock::time_point> last_sent;
  std::uint64_t deferred_seq = 0;
  std::uint64_t send_seq = 0;
  std::uint64_t sent_services_generation = 0;
  bool deferred_pending = false;
};

// The success value of an announce attempt.
enum class AnnounceOutcome : std::uint8_t { Sent = 0, Deferred = 1, Stale = 2 };

}  // namespace vyx::mesh::node::announce
