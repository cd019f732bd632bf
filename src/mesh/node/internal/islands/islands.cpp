#include "mesh/node/internal/islands/islands.h"

#include <cmath>
#include <optional>
#include <string>
#include <utility>

#include "core/clock.h"
#include "mesh/fold/island.h"
#include "mesh/identity/entity_keypair.h"
#include "mesh/node/internal/announce/announce.h"
#include "mesh/node/internal/intake/peers.h"
#include "mesh/node/internal/intake/protocol_common.h"
#include "mesh/node/internal/sends/sends.h"
#include "mesh/node/internal/transport/transport_state.h"

namespace vyx::mesh::node::islands {

std::string_view to_text(ReservationOutcome outcome) noexcept {
  return outcome == ReservationOutcome::kWon ? "won" : "lost";
}

bool is_refusal(const NodeError& e) noexcept { return e.code == NodeErrc::kIslandRefused; }

namespace {

// `claim_start`: for a reservation claiming an island, when the claim began (0: now), carried
// in the header's word; 0 for everything else.
template <class P>
fold::SignedAnnouncement<P> signed_announcement(const IslandsUses& u, std::uint16_t kind, std::uint64_t key, P payload,
                                                std::optional<std::uint64_t> claim_start = std::nullopt) {
  fold::SignedAnnouncement<P> ann;
  ann.header.kind_id = kind;
  ann.header.node_id = u.node_id;
  ann.header.generation = u.announce.next_fold_generation(kind, key);
  ann.header.issued_at_us = core::unix_us();
  if (claim_start) ann.header.reserved_word = *claim_start != 0 ? *claim_start : ann.header.issued_at_us;
  ann.payload = std::move(payload);
  ann.sign(*u.identity);
  return ann;
}

// One peer's copy: in one packet, or past it in pieces to a peer that takes them, cut under the
// number of the copy before. A copy in pieces goes again (intake::kPieceCopyDelays) from a task
// of the part's group, which the node's stop ends.
rt::awaitable<bool> send_copy(std::shared_ptr<const IslandsUses> uses, std::uint64_t peer,
                              std::shared_ptr<const Bytes> frame, bool& in_pieces) {
  const auto route = sends::peer_route(uses->peers, peer);
  const bool pieces = route && intake::takes_pieces(route->session.get(), uses->announce.capability_fold().get(), peer);
  auto& copies = uses->islands.piece_copies();
  auto sent = co_await sends::send_subprotocol_to_node(
      uses->peers, uses->transport.socket(), peer, fold::kSubprotocolFold, *frame, sends::max_event_for(pieces),
      [&](transport::VyxSession& session) {
        in_pieces = true;
        return copies.message_id(peer, fold::kSubprotocolFold, session, *frame);
      });
  co_return sent.has_value();
}

rt::awaitable<void> send_piece_copies(std::shared_ptr<const IslandsUses> uses, std::uint64_t peer,
                                      std::shared_ptr<const Bytes> frame) {
  for (const auto delay : intake::kPieceCopyDelays) {
    if (!co_await uses->islands.wait_settle(delay)) co_return;
    bool in_pieces = false;
    (void)co_await send_copy(uses, peer, frame, in_pieces);
  }
}

rt::awaitable<bool> send_frame(std::shared_ptr<const IslandsUses> uses, std::uint64_t peer,
                               std::shared_ptr<const Bytes> frame) {
  bool in_pieces = false;
  const bool sent = co_await send_copy(uses, peer, frame, in_pieces);
  if (sent && in_pieces) uses->islands.task_group().spawn(send_piece_copies(uses, peer, frame));
  co_return sent;
}

// When this node's own claim on the island settles: the start of the claim in its fold plus
// the settle window. Nothing when the fold does not hold this node's claim.
std::optional<fold::MonoTime> own_claim_settles(const fold::ReservationFoldHandle& fold, std::uint64_t island_id,
                                                std::uint64_t self) {
  return fold.read([&](const auto& state) -> std::optional<fold::MonoTime> {
    auto it = state.entries.find(island_id);
    if (it == state.entries.end() || it->second.publisher != self) return std::nullopt;
    const fold::ReservationState& s = it->second.payload.state;
    if (s.kind == fold::ReservationState::Kind::Released || s.holder != self) return std::nullopt;
    return it->second.claim_since + fold::kReservationSettleWindow;
  });
}

// When this node's standing claim on the island began, for a renewal to carry on: 0 when the
// fold holds no claim of this node that a renewal would continue (the next one starts afresh).
std::uint64_t own_claim_start(const fold::ReservationFoldHandle& fold, std::uint64_t island_id, std::uint64_t self) {
  const auto at = fold::ApplyTime::now();
  return fold.read([&](const auto& state) -> std::uint64_t {
    auto it = state.entries.find(island_id);
    if (it == state.entries.end()) return 0;
    const auto& e = it->second;
    const fold::ReservationState& s = e.payload.state;
    if (e.publisher != self || s.kind == fold::ReservationState::Kind::Released || s.holder != self ||
        at.mono >= e.expires_at) {
      return 0;
    }
    return e.reserved_word != 0 ? e.reserved_word : e.claim_issued_us;
  });
}

// Whether this node's fold names it the holder of the island with an end time still to come.
bool holds_unexpired(const fold::ReservationFoldHandle& fold, std::uint64_t island_id, std::uint64_t self,
                     std::uint64_t now_us) {
  return fold.read([&](const auto& state) {
    auto it = state.entries.find(island_id);
    if (it == state.entries.end()) return false;
    const fold::ReservationState& s = it->second.payload.state;
    return s.kind == fold::ReservationState::Kind::Reserved && s.holder == self && s.until_unix_us > now_us;
  });
}

// Whether the island fold holds the island under this node's own record (a newer generation
// of it kept the one just applied).
bool island_held_by(const fold::IslandFoldHandle& fold, std::uint64_t island_id, std::uint64_t self) {
  return fold.read([&](const auto& state) {
    auto it = state.entries.find(island_id);
    return it != state.entries.end() && it->second.publisher == self;
  });
}

}  // namespace

rt::awaitable<std::uint64_t> broadcast_fold_frame(std::shared_ptr<const IslandsUses> uses, Bytes frame) {
  std::vector<std::uint64_t> ids;
  uses->peers.peers()->for_each_shard([&](const auto& m) {
    for (const auto& [id, info] : m) ids.push_back(id);
  });
  auto shared = std::make_shared<const Bytes>(std::move(frame));
  std::vector<rt::JoinHandle<bool>> sends;
  sends.reserve(ids.size());
  for (const auto id : ids) sends.push_back(uses->islands.spawn_send(send_frame(uses, id, shared)));
  std::uint64_t ok = 0;
  for (auto& send : sends) {
    auto r = co_await send.result();
    if (r && *r) ++ok;
  }
  co_return ok;
}

rt::awaitable<PublishResult> publish_island_topology(std::shared_ptr<const IslandsUses> uses, fold::IslandRecord record) {
  // Every fold would refuse it: nothing is signed, applied or sent.
  if (!std::isfinite(record.load)) co_return std::unexpected(NodeError::invalid_argument("island: load must be finite"));
  record.host = uses->node_id;
  const std::uint64_t id = record.id;
  auto ann = signed_announcement(*uses, fold::kIslandKind, id, std::move(record));
  // Past what a message in pieces carries it would reach no peer, while its count of peers (0)
  // could not be told from a node that has none.
  Bytes frame = ann.encode();
  if (frame.size() > sends::kMaxPiecedEventSize) {
    co_return std::unexpected(NodeError::island_refused(
        "island " + std::to_string(id) + ": its record's " +
        message(sends::payload_too_large("", frame.size(), sends::kMaxPiecedEventSize))));
  }
  auto& island_fold = *uses->announce.island_fold();
  auto applied = island_fold.apply(ann);
  if (!applied) co_return std::unexpected(NodeError::island_refused(applied.error().message()));
  // A record this node's fold keeps out would be kept out by its peers too: nothing is sent.
  // One kept under this node's own newer generation is no refusal, and goes out as before.
  if (*applied == fold::ApplyOutcome::Rejected && !island_held_by(island_fold, id, uses->node_id)) {
    co_return std::unexpected(NodeError::island_refused("island " + std::to_string(id) + " is held by another host"));
  }
  co_return co_await broadcast_fold_frame(uses, std::move(frame));
}

std::vector<std::uint64_t> match_islands(const IslandsUses& uses, const fold::MatchCriteria& criteria) {
  const auto& announce = uses.announce;
  const auto excluded = announce.island_match_exclusions();
  return fold::match_islands(*announce.capability_fold(), *announce.island_fold(), criteria, *excluded);
}

rt::awaitable<ClaimResult> claim_island(std::shared_ptr<const IslandsUses> uses, fold::MatchCriteria criteria,
                                        std::uint64_t until_unix_us) {
  // One claim at a time per node, and none takes an island this node already holds: two
  // claims would otherwise both win one island, the second as a renewal of the first.
  auto guard = co_await uses->islands.lock_claims();
  if (uses->islands.stopping()) co_return std::unexpected(NodeError::shut_down());
  const std::uint64_t self = uses->node_id;
  const auto& reservations = *uses->announce.reservation_fold();
  for (const std::uint64_t id : match_islands(*uses, criteria)) {
    if (holds_unexpired(reservations, id, self, core::unix_us())) continue;
    auto r = co_await reserve_island(uses, id, until_unix_us);
    if (!r) co_return std::unexpected(std::move(r.error()));
    if (*r == ReservationOutcome::kWon) co_return std::optional<std::uint64_t>(id);
  }
  co_return std::optional<std::uint64_t>();
}

rt::awaitable<ReservationResult> apply_and_broadcast_reservation(std::shared_ptr<const IslandsUses> uses,
                                                                 fold::ReservationState state,
                                                                 std::uint64_t island_id) {
  if (uses->islands.stopping()) co_return std::unexpected(NodeError::shut_down());
  const bool claim = state.kind != fold::ReservationState::Kind::Released;
  auto ann = signed_announcement(
      *uses, fold::kReservationKind, island_id, fold::ReservationAnnouncement{island_id, state},
      claim ? std::optional(own_claim_start(*uses->announce.reservation_fold(), island_id, uses->node_id))
            : std::nullopt);
  auto applied = uses->announce.reservation_fold()->apply(ann);
  if (!applied) {
    co_return std::unexpected(NodeError::connection("reservation: apply failed: " + applied.error().message()));
  }
  if (*applied == fold::ApplyOutcome::Rejected) co_return ReservationOutcome::kLost;
  Bytes frame = ann.encode();
  if (state.kind == fold::ReservationState::Kind::Released) {
    uses->announce.standing_claims().forget(island_id);
  } else {
    uses->announce.note_standing_claim(island_id, uses->node_id, ann.header.generation, frame);
  }
  (void)co_await broadcast_fold_frame(uses, std::move(frame));
  co_return ReservationOutcome::kWon;
}

rt::awaitable<ReservationResult> reserve_island(std::shared_ptr<const IslandsUses> uses, std::uint64_t island_id,
                                                std::uint64_t until_unix_us) {
  const std::uint64_t self = uses->node_id;
  auto r = co_await apply_and_broadcast_reservation(uses, fold::ReservationState::reserved(self, until_unix_us),
                                                    island_id);
  if (!r || *r == ReservationOutcome::kLost) co_return r;
  const auto& fold = *uses->announce.reservation_fold();
  // A competitor's claim that reaches the folds inside the window may still win over this
  // one; every fold settles such a race alike, so once the window has passed the holder in
  // this node's fold is the holder everywhere the two claims arrived.
  const auto settles = own_claim_settles(fold, island_id, self);
  if (!settles) co_return ReservationOutcome::kLost;
  const auto now = std::chrono::steady_clock::now();
  // Stopped inside the window, the claim is neither won nor lost for the caller: the node is
  // gone. What went out is never renewed, so every fold that took it drops it within 30 s.
  if (*settles > now && !co_await uses->islands.wait_settle(*settles - now)) {
    co_return std::unexpected(NodeError::shut_down());
  }
  co_return own_claim_settles(fold, island_id, self) ? ReservationOutcome::kWon : ReservationOutcome::kLost;
}

rt::awaitable<ReservationResult> release_island(std::shared_ptr<const IslandsUses> uses, std::uint64_t island_id) {
  const auto holder = fold::reservation::holder_of(*uses->announce.reservation_fold(), island_id);
  if (!holder || *holder != uses->node_id) co_return ReservationOutcome::kLost;
  co_return co_await apply_and_broadcast_reservation(uses, fold::ReservationState::released(), island_id);
}

}  // namespace vyx::mesh::node::islands
