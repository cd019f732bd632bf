// The node's islands: its island-topology records and its reservations of islands, published
// as signed fold announcements (kinds 4 and 3) that the node applies to its own fold first and
// then sends to every direct peer (subprotocol 0x1000). An island record goes no further: each
// node matches its own islands and its direct peers'. A reservation a peer's fold takes goes on
// from there to that peer's other peers, checked at each node under its publisher's identity,
// so that every fold of the mesh weighs every claim (intake/fold_blob_intake.h).
//
// Both kinds are published without a lifetime, so every fold keeps an entry 30 s after it
// applied it: an island stays visible, and a reservation holds, only while its publisher
// publishes it again within 30 s, whatever the reserved-until time says.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <vector>

#include "core/rt/mutex.h"
#include "core/rt/runtime.h"
#include "core/rt/task_group.h"
#include "mesh/fold/gang.h"
#include "mesh/fold/wire.h"
#include "mesh/node/internal/intake/piece_copies.h"
#include "mesh/node/island_types.h"

namespace vyx::mesh::identity {
class EntityKeypair;
}
namespace vyx::mesh::node {
class TransportState;
}
namespace vyx::mesh::node::intake {
class PeerTables;
}
namespace vyx::mesh::node::announce {
class AnnounceState;
}

namespace vyx::mesh::node::islands {

class IslandsState;

// What the islands part uses of the node's other parts, handed over when the node is built:
// the node's identity, which signs its announcements, the peer tables and transport the
// broadcasts go over, announce's island and reservation folds with the fold generations and
// match exclusions, and the part's own state. The operations hold it shared through the node,
// which their coroutines so keep while they run.
struct IslandsUses {
  std::uint64_t node_id = 0;
  const std::shared_ptr<const identity::EntityKeypair>& identity;
  const TransportState& transport;
  const intake::PeerTables& peers;
  announce::AnnounceState& announce;
  IslandsState& islands;
};

// The part's own state: the group the broadcasts' sends run in (a child of the node's, which
// the node stops and joins at shutdown) and the lock that puts claims one after another. The
// settle waits of reservations end on the group's stop: a reservation or claim still waiting
// at shutdown, or begun after it, fails with NodeErrc::kShutDown, and a send refused by a
// stopped group counts as not sent.
class IslandsState {
 public:
  explicit IslandsState(const rt::TaskGroup& node_tasks) : tasks_(node_tasks.child()) {}
  IslandsState(const IslandsState&) = delete;
  IslandsState& operator=(const IslandsState&) = delete;

  // One send of a broadcast, run as a member of the part's group.
  rt::JoinHandle<bool> spawn_send(rt::awaitable<bool> send) { return tasks_.spawn(std::move(send)); }
  // Held by a claim for its whole walk.
  rt::awaitable<rt::MutexGuard> lock_claims() { return claim_mu_.lock(); }
  // Waits out a claim's settle window: false when the node stopped first.
  rt::awaitable<bool> wait_settle(std::chrono::steady_clock::duration d) const { return tasks_.sleep(d); }
  // The node is shutting down: nothing more is signed or sent.
  bool stopping() const { return tasks_.stop_requested(); }
  // The group, for the node's shutdown to join.
  rt::TaskGroup& task_group() noexcept { return tasks_; }
  // The numbers the records sent in pieces were cut under: their copies fill one another's gaps.
  intake::PieceCopies& piece_copies() noexcept { return piece_copies_; }

 private:
  rt::TaskGroup tasks_;
  rt::Mutex claim_mu_;
  intake::PieceCopies piece_copies_;
};

// Signs and applies the node's own record (host set to this node), then sends it to every
// peer; the count of sends that went out. A load that is not finite is refused before
// anything changes: "island: load must be finite". A record the node's own fold refuses (the
// id is held by another host) is sent nowhere: a fatal error "gang: <refusal>".
rt::awaitable<PublishResult> publish_island_topology(std::shared_ptr<const IslandsUses> uses, fold::IslandRecord record);

// The islands that meet the criteria, best first, hosts in the node's exclusion set left out.
std::vector<std::uint64_t> match_islands(const IslandsUses& uses, const fold::MatchCriteria& criteria);

// Reserves the matches in rank order until one is won, skipping islands this node holds with
// an end time still to come; claims on one node run one after the other. kShutDown when the
// node shuts down before a claim is won.
rt::awaitable<ClaimResult> claim_island(std::shared_ptr<const IslandsUses> uses, fold::MatchCriteria criteria,
                                        std::uint64_t until_unix_us);

// Announces this node as the island's holder until `until_unix_us`. "lost" at once when the
// node's own fold keeps another holder; otherwise the announcement goes to every peer and
// "won" is answered only once the settle window of the claim has passed with this node still
// the holder (a renewal of a standing claim answers at once). With no peers "won" is this
// node's view alone. kShutDown, not "lost", when the node shuts down first: a claim it sent
// meanwhile is never renewed, so every fold that took it drops it 30 s after applying it.
rt::awaitable<ReservationResult> reserve_island(std::shared_ptr<const IslandsUses> uses, std::uint64_t island_id,
                                                std::uint64_t until_unix_us);

// Releases an island this node holds; "lost", with nothing sent, when it does not hold it.
rt::awaitable<ReservationResult> release_island(std::shared_ptr<const IslandsUses> uses, std::uint64_t island_id);

// Signs a reservation announcement of `state`, applies it locally and, when the fold took it,
// sends it to every peer: "won" (taken), "lost" (kept out, nothing sent),
// "reservation: apply failed: <fold error>", or kShutDown (nothing signed) once the node is
// shutting down.
rt::awaitable<ReservationResult> apply_and_broadcast_reservation(std::shared_ptr<const IslandsUses> uses,
                                                                 fold::ReservationState state,
                                                                 std::uint64_t island_id);

// Sends one encoded fold announcement to every peer of the peer table at once; the number of
// sends that succeeded.
rt::awaitable<std::uint64_t> broadcast_fold_frame(std::shared_ptr<const IslandsUses> uses, Bytes frame);

}  // namespace vyx::mesh::node::islands
