#pragma once

// The two island kinds. Island topology (kind 4): every node's island records, keyed by island
// id; an island stays with the first publisher that holds it until its entry expires.
// Reservation (kind 3): who holds each island, agreed without a coordinator because every node
// applies every reservation with the same merge rule; a publisher learns whether it won from
// its own local apply. Neither kind has an index.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

#include "mesh/fold/fold.h"
#include "mesh/fold/wire.h"

namespace vyx::mesh::fold {

struct IslandTopologyFold {
  static constexpr std::uint16_t kKindId = kIslandKind;
  static constexpr std::string_view kLabel = "fold:island:";
  static constexpr std::chrono::seconds kDefaultTtl{30};
  using Payload = IslandRecord;
  using Key = std::uint64_t;
  using KeyHash = SeededHash;
  using Index = NoIndex;

  static Key key_of(const SignedAnnouncement<Payload>& a) noexcept { return a.payload.id; }
  // Refused: a host other than the publisher, a load that is not finite, an island another
  // publisher holds, a generation that is not higher.
  static MergeDecision merge(const FoldEntry<Payload>* current, const SignedAnnouncement<Payload>& in,
                             std::uint64_t unix_us) noexcept;
};

struct ReservationFold {
  static constexpr std::uint16_t kKindId = kReservationKind;
  static constexpr std::string_view kLabel = "fold:res:";
  static constexpr std::chrono::seconds kDefaultTtl{30};
  using Payload = ReservationAnnouncement;
  using Key = std::uint64_t;
  using KeyHash = SeededHash;
  using Index = NoIndex;

  static Key key_of(const SignedAnnouncement<Payload>& a) noexcept { return a.payload.island_id; }
  // Another publisher takes over a released island, or a lapsed reservation with its own
  // Reserved; the same publisher moves on with a higher generation. A Reserved or Held
  // announcement always names its publisher as holder: one naming anyone else is refused, so
  // no node can reserve an island in another's name.
  static MergeDecision merge(const FoldEntry<Payload>* current, const SignedAnnouncement<Payload>& in,
                             std::uint64_t unix_us) noexcept;
};

namespace reservation {
// The holder of a Reserved or Held island, whatever its lapse or expiry; nothing for a
// released or unknown one. Counts as one query.
std::optional<std::uint64_t> holder_of(const ReservationFoldHandle& fold, std::uint64_t island_id);
}  // namespace reservation

}  // namespace vyx::mesh::fold
