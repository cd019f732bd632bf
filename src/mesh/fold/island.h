#pragma once

// The two island kinds. Island topology (kind 4): every node's island records, keyed by island
// id; an island stays with the first publisher that holds it until its entry expires.
// Reservation (kind 3): who holds each island, agreed without a coordinator because every node
// applies every reservation with the same merge rule, whatever order the announcements reach
// it in (see ReservationFold::merge). A publisher learns whether it won from its own fold once
// the settle window of its claim has passed. Island topology keeps a small index of each
// host's islands for matching; reservations have none.

#include <boost/unordered/unordered_flat_map.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "mesh/fold/fold.h"
#include "mesh/fold/wire.h"

namespace vyx::mesh::fold {

// What matching reads of an island before it needs the record itself.
struct IslandSummary {
  std::uint64_t id = 0;
  float load = 0;
  std::uint32_t p50_latency_us = 0;
  std::uint64_t units = 0;
};

// Each host's islands, for matching to walk the candidate hosts' islands in place of every
// entry. Guarded by the fold's index lock.
struct IslandIndex {
  boost::unordered_flat_map<std::uint64_t, std::vector<IslandSummary>, SeededHash> by_host;

  void on_insert(std::uint64_t key, const FoldEntry<IslandRecord>& entry);
  void on_remove(std::uint64_t key, const FoldEntry<IslandRecord>& entry);
  bool index_payload_equivalent(const FoldEntry<IslandRecord>& a, const FoldEntry<IslandRecord>& b) const noexcept;
};

struct IslandTopologyFold {
  static constexpr std::uint16_t kKindId = kIslandKind;
  static constexpr std::string_view kLabel = "fold:island:";
  static constexpr std::chrono::seconds kDefaultTtl{30};
  using Payload = IslandRecord;
  using Key = std::uint64_t;
  using KeyHash = SeededHash;
  using Index = IslandIndex;

  static Key key_of(const SignedAnnouncement<Payload>& a) noexcept { return a.payload.id; }
  // Refused: a host other than the publisher, a load that is not finite, an island another
  // publisher holds, a generation that is not higher.
  static MergeDecision merge(const FoldEntry<Payload>* current, const SignedAnnouncement<Payload>& in,
                             const ApplyTime& at) noexcept;
};

// How long after a claim first entered a fold a competing claim of another publisher is still
// weighed against it rather than kept out. It must cover the time a reservation takes to reach
// every peer; a node answers "won" only once it has passed.
inline constexpr std::chrono::milliseconds kReservationSettleWindow{500};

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
  //
  // Every decision reads only the two announcements, never the receiving node's clock, so
  // that all folds decide alike:
  // - a reservation has lapsed for a competitor issued at or after its reserved-until time;
  // - while the standing claim is inside the settle window of the apply that started it, a
  //   competing claim of another publisher is weighed against it: a claim that lapsed before
  //   the other was issued loses, otherwise the earlier issue time wins, then the lower
  //   publisher id; two claims that carry where they began are ordered by those starts instead;
  // - after that window another publisher's claim is kept out until the reservation lapsed,
  //   unless both carry their starts and the incoming one began first: two claims that each
  //   settled alone (the link between their claimants was down) both stand until they meet,
  //   and then every fold keeps the earlier, and the other claimant's next renewal is "lost".
  static MergeDecision merge(const FoldEntry<Payload>* current, const SignedAnnouncement<Payload>& in,
                             const ApplyTime& at) noexcept;
  // A renewal of a standing Reserved or Held claim by its own holder carries the claim on,
  // while the claim's entry is within its lifetime.
  static bool continues_claim(const FoldEntry<Payload>& current, const SignedAnnouncement<Payload>& in,
                              const ApplyTime& at) noexcept;
};

namespace reservation {
// The holder of a Reserved or Held island, whatever its lapse or expiry; nothing for a
// released or unknown one. Counts as one query.
std::optional<std::uint64_t> holder_of(const ReservationFoldHandle& fold, std::uint64_t island_id);
}  // namespace reservation

}  // namespace vyx::mesh::fold
