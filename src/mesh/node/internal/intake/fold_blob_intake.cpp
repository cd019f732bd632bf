#include "mesh/node/internal/intake/fold_blob_intake.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <mutex>
#include <span>

#include "core/clock.h"
#include "mesh/fold/island.h"
#include "mesh/node/internal/announce/announce.h"
#include "mesh/node/internal/hooks/storage_hooks.h"
#include "mesh/node/internal/intake/dispatch.h"
#include "mesh/node/internal/intake/intake_uses.h"
#include "mesh/node/internal/transport/transport_state.h"

namespace vyx::mesh::node::intake {

namespace {

constexpr std::size_t kChunkHashSize = 32;
constexpr std::size_t kMaxVarintBytes = 5;

// The variant index of a compact TransferControl: an unsigned varint of at most five bytes
// (the fifth at most 15). The index and the bytes it took; nothing when cut short or too long.
std::optional<std::pair<std::uint32_t, std::size_t>> read_variant(ByteView frame) {
  std::uint32_t value = 0;
  for (std::size_t i = 0; i < kMaxVarintBytes && i < frame.size(); ++i) {
    const std::uint8_t b = frame[i];
    if (i == kMaxVarintBytes - 1 && b > 0x0F) return std::nullopt;
    value |= static_cast<std::uint32_t>(b & 0x7F) << (7 * i);
    if ((b & 0x80) == 0) return std::pair{value, i + 1};
  }
  return std::nullopt;
}

// The id of the session a request of `peer` is answered over: its current one (0: none).
std::uint64_t answering_session(const PeerTables::PeerMap& peers, std::uint64_t peer) {
  return peers.read(peer, [](const PeerInfo* p) { return p != nullptr && p->session ? p->session->session_id() : 0; });
}

// Answers `first`, then the requests of the peer that queued meanwhile, one after the other,
// until the peer's queue is empty. Each waiting request is answered by the engine installed
// when its turn comes: a store put in meanwhile (serve_blob_transfer again) serves it, not the
// one `first` found, which may lack the chunk. One whose session is no longer the peer's (the
// peer started again under its identity) is dropped: answered over the new session, it would
// land on a stream the new process numbers afresh, another pull's.
rt::awaitable<void> answer(std::shared_ptr<hooks::BlobTransferEngine> engine,
                           std::shared_ptr<hooks::HookSlot<hooks::BlobTransferEngine>> installed,
                           std::shared_ptr<PeerTables::PeerMap> peers, std::shared_ptr<BlobRequestLimiter> limiter,
                           std::uint64_t requester, BlobRequest first) {
  auto current = [&](const BlobRequest& r) {
    return r.session_id != 0 && answering_session(*peers, requester) == r.session_id;
  };
  struct Release {
    BlobRequestLimiter& l;
    std::uint64_t peer;
    bool held = true;
    ~Release() {
      if (held) l.release(peer);
    }
  } release{*limiter, requester};
  std::optional<BlobRequest> next = first;
  while (next) {
    co_await engine->on_request(requester, next->stream_id, next->hash);
    if (!engine->node_alive()) co_return;
    next = limiter->next_or_release(requester);
    while (next && !current(*next)) next = limiter->next_or_release(requester);
    if (next) {
      if (auto now = installed->get()) engine = std::move(now);
    }
  }
  release.held = false;
}

using Reservation = fold::SignedAnnouncement<fold::ReservationAnnouncement>;
using ReservationKind = fold::ReservationState::Kind;

// A reservation another node handed on is taken only while it can still decide a claim: one
// issued longer ago than this has left every fold that took it when it was new.
constexpr std::uint64_t kRelayedReservationAgeUs = 60'000'000;

bool is_own_claim(const fold::ReservationState& s, std::uint64_t publisher) {
  return s.kind != ReservationKind::Released && s.holder == publisher;
}

// A claim the fold kept out while another claim stands there (its holder's, within its lifetime
// and its end time still to come): the peer that brought it is sent the standing claim's
// reservation, once per claim. The claimant's fold takes it inside its settle window, or the
// peer hands it on toward the claimant when its own fold took the claim.
void answer_kept_out_claim(const FoldBlobIntakeCtx& ctx, const announce::AnnounceState& announce, std::uint64_t sender,
                           const Reservation& ann) {
  const std::uint64_t claimant = ann.header.node_id;
  if (!is_own_claim(ann.payload.state, claimant) || !ctx.socket) return;
  const std::uint64_t island = ann.payload.island_id;
  const auto at = fold::ApplyTime::now();
  using Standing = std::pair<std::uint64_t, std::uint64_t>;
  const auto standing = announce.reservation_fold()->read([&](const auto& state) -> std::optional<Standing> {
    auto it = state.entries.find(island);
    if (it == state.entries.end() || it->second.publisher == claimant || at.mono >= it->second.expires_at) {
      return std::nullopt;
    }
    const fold::ReservationState& s = it->second.payload.state;
    if (!is_own_claim(s, it->second.publisher)) return std::nullopt;
    if (s.kind == ReservationKind::Reserved && s.until_unix_us <= at.unix_us) return std::nullopt;
    return Standing{it->second.publisher, it->second.generation};
  });
  if (!standing) return;
  const auto frame = announce.standing_claims().answer(island, standing->first, standing->second, sender, claimant,
                                                       ann.header.generation);
  if (!frame) return;
  const ByteView events[] = {ByteView(*frame)};
  (void)send_to_peer_now(*ctx.peers, *ctx.socket, sender, fold::kSubprotocolFold, fold::kSubprotocolFold, events);
}

// What follows a checked reservation's apply. One the fold took stands for the island (a claim)
// or frees it (a release), and goes on to every other peer but its publisher: a claim reaches
// every node of the mesh, not the publisher's direct peers alone, and each node hands it on
// once, since a copy of what its fold holds already is kept out. One kept out is answered.
void after_reservation(const FoldBlobIntakeCtx& ctx, const announce::AnnounceState& announce, std::uint64_t sender,
                       const Reservation& ann, ByteView frame, fold::ApplyOutcome outcome) {
  if (outcome == fold::ApplyOutcome::Rejected) {
    answer_kept_out_claim(ctx, announce, sender, ann);
    return;
  }
  const std::uint64_t publisher = ann.header.node_id;
  const std::uint64_t island = ann.payload.island_id;
  if (ann.payload.state.kind == ReservationKind::Released) {
    announce.standing_claims().forget(island);
  } else {
    announce.note_standing_claim(island, publisher, ann.header.generation, Bytes(frame.begin(), frame.end()));
  }
  if (!ctx.socket) return;
  const ByteView events[] = {frame};
  auto skip = [&](std::uint64_t peer, const transport::SocketAddress&) { return peer == sender || peer == publisher; };
  send_to_peers_now(*ctx.peers, *ctx.socket, fold::kSubprotocolFold, fold::kSubprotocolFold, events, skip);
}

// A reservation handed on by a peer from a node this one knows no identity of (its announcement
// has not been relayed here yet) cannot be checked; the peer, this node's own session's other
// end, vouches for it. It is taken at once only where it decides this node's own claim, still
// inside its settle window, against it: the claim is "lost", as the peer could have made it by a
// claim of its own. Otherwise it is held until the identity arrives (HeldReservations), and only
// then kept to answer others and handed on.
void take_unchecked_answer(const FoldBlobIntakeCtx& ctx, const announce::AnnounceState& announce, Reservation ann) {
  const auto at = fold::ApplyTime::now();
  auto settling_own_claim = [&](const fold::FoldEntry<fold::ReservationAnnouncement>* e) {
    return e != nullptr && e->publisher == ctx.node_id && is_own_claim(e->payload.state, ctx.node_id) &&
           at.mono < e->claim_since + fold::kReservationSettleWindow && at.mono < e->expires_at;
  };
  (void)announce.reservation_fold()->apply_if(std::move(ann), at, settling_own_claim);
}

// A reservation of `ann`'s publisher that `sender`, another node, handed on.
void take_relayed_reservation(const FoldBlobIntakeCtx& ctx, const announce::AnnounceState& announce,
                              fold::FoldChannelRouter& router, std::uint64_t sender, Reservation ann, ByteView frame) {
  const std::uint64_t publisher = ann.header.node_id;
  if (ann.header.issued_at_us + kRelayedReservationAgeUs < core::unix_us()) return;
  auto entity = ctx.peer_entity_ids->read(
      publisher, [](const identity::EntityId* e) { return e ? std::optional(*e) : std::nullopt; });
  if (!entity) {
    entity = announce.relayed_entities()->read(
        publisher, [](const announce::RelayedEntity* e) { return e ? std::optional(e->entity) : std::nullopt; });
  }
  if (!entity) {
    announce.held_reservations()->hold(publisher, ann.payload.island_id, sender, Bytes(frame.begin(), frame.end()),
                                      std::chrono::steady_clock::now());
    take_unchecked_answer(ctx, announce, std::move(ann));
    return;
  }
  const auto outcome = router.try_route(*entity, frame);
  if (outcome) after_reservation(ctx, announce, sender, ann, frame, *outcome);
}

void take_fold_frame(const FoldBlobIntakeCtx& ctx, const announce::AnnounceState& announce,
                     fold::FoldChannelRouter& router, std::uint64_t sender, ByteView frame) {
  std::optional<Reservation> reservation;
  if (fold::peek_kind_id(frame) == fold::kReservationKind) {
    if (auto decoded = Reservation::decode(frame)) reservation = std::move(*decoded);
  }
  if (reservation) {
    const std::uint64_t publisher = reservation->header.node_id;
    // This node's own, handed back round a loop of peers.
    if (publisher == ctx.node_id) return;
    if (publisher != sender) {
      take_relayed_reservation(ctx, announce, router, sender, std::move(*reservation), frame);
      return;
    }
  }
  const auto entity = ctx.peer_entity_ids->read(
      sender, [](const identity::EntityId* e) { return e ? std::optional(*e) : std::nullopt; });
  if (!entity) {
    // The peer's identity is not bound yet (its announcement has not arrived): its reservation
    // cannot be checked until then, yet it can be answered, and its fold checks the answer.
    if (reservation) {
      announce.held_reservations()->hold(sender, reservation->payload.island_id, sender,
                                        Bytes(frame.begin(), frame.end()), std::chrono::steady_clock::now());
      answer_kept_out_claim(ctx, announce, sender, *reservation);
    }
    return;
  }
  const auto outcome = router.try_route(*entity, frame);
  if (outcome && reservation) after_reservation(ctx, announce, sender, *reservation, frame, *outcome);
}

}  // namespace

BlobRequestLimiter::Admission BlobRequestLimiter::admit(std::uint64_t peer, const BlobRequest& request) {
  return peers_.write(peer, [&](auto& m) {
    auto& p = m[peer];
    if (p.running < kMaxBlobRequestsPerPeer) {
      ++p.running;
      return Admission::kRun;
    }
    // A requester asks again until its answer begins: a second copy waits for nothing.
    const bool again = std::any_of(p.waiting.begin(), p.waiting.end(),
                                   [&](const BlobRequest& w) {
                                     return w.stream_id == request.stream_id && w.session_id == request.session_id;
                                   });
    if (again || p.waiting.size() >= kMaxQueuedBlobRequestsPerPeer) return Admission::kDropped;
    p.waiting.push_back(request);
    return Admission::kQueued;
  });
}

std::optional<BlobRequest> BlobRequestLimiter::next_or_release(std::uint64_t peer) {
  return peers_.write(peer, [&](auto& m) -> std::optional<BlobRequest> {
    auto it = m.find(peer);
    if (it == m.end()) return std::nullopt;
    if (!it->second.waiting.empty()) {
      BlobRequest r = it->second.waiting.front();
      it->second.waiting.pop_front();
      return r;
    }
    if (it->second.running > 0) --it->second.running;
    if (it->second.running == 0) m.erase(it);
    return std::nullopt;
  });
}

void BlobRequestLimiter::release(std::uint64_t peer) {
  peers_.write(peer, [&](auto& m) {
    auto it = m.find(peer);
    if (it == m.end()) return;
    if (it->second.running > 0) --it->second.running;
    if (it->second.running == 0 && it->second.waiting.empty()) m.erase(it);
  });
}

std::uint32_t BlobRequestLimiter::running(std::uint64_t peer) const {
  return peers_.read(peer, [](const PeerRequests* p) { return p ? p->running : 0u; });
}

std::size_t BlobRequestLimiter::queued(std::uint64_t peer) const {
  return peers_.read(peer, [](const PeerRequests* p) { return p ? p->waiting.size() : std::size_t{0}; });
}

FoldBlobIntakeCtx fold_blob_intake_ctx(const IntakeUses& u) {
  FoldBlobIntakeCtx ctx;
  ctx.announce = u.announce_weak();
  ctx.peer_entity_ids = u.peers.peer_entity_ids();
  ctx.peers = u.peers.peers();
  ctx.socket = u.transport.socket();
  ctx.node_id = u.node_id;
  ctx.blob_transfer = u.hooks.blob_transfer_slot();
  ctx.tasks = u.intake.tasks().ref();
  // A reservation held for its publisher's identity is taken, once it arrived, as a frame just
  // come from the peer that brought it.
  if (auto announce = ctx.announce.lock()) {
    announce->held_reservations()->set_replay(
        [ctx](std::uint64_t sender, ByteView frame) { take_fold_frames(ctx, sender, std::span(&frame, 1)); });
  }
  return ctx;
}

void take_fold_frames(const FoldBlobIntakeCtx& ctx, std::uint64_t sender, std::span<const ByteView> frames) {
  auto announce = ctx.announce.lock();
  if (!announce) return;
  (void)announce->with_fold_router([&](fold::FoldChannelRouter& router) {
    for (const ByteView f : frames) take_fold_frame(ctx, *announce, router, sender, f);
  });
}

void handle_fold(const FoldBlobIntakeCtx& ctx, const IntakePacket& packet) {
  if (packet.sender == 0) return;
  auto announce = ctx.announce.lock();
  if (!announce) return;
  (void)announce->with_fold_router([&](fold::FoldChannelRouter& router) {
    for (const auto& f : packet.frames()) take_fold_frame(ctx, *announce, router, packet.sender, f.view());
  });
}

void handle_blob_transfer(const FoldBlobIntakeCtx& ctx, const IntakePacket& packet) {
  auto engine = ctx.blob_transfer->get();
  if (!engine || packet.sender == 0 || !ctx.tasks) return;
  for (const auto& f : packet.frames()) {
    const auto variant = read_variant(f.view());
    if (!variant || variant->first != 0 || f.size() < variant->second + kChunkHashSize) continue;
    if (!engine->node_alive()) continue;
    BlobRequest request{packet.header.stream_id, {}, answering_session(*ctx.peers, packet.sender)};
    std::copy_n(f.data() + variant->second, kChunkHashSize, request.hash.begin());
    if (ctx.blob_requests->admit(packet.sender, request) != BlobRequestLimiter::Admission::kRun) continue;
    ctx.tasks->spawn(answer(engine, ctx.blob_transfer, ctx.peers, ctx.blob_requests, packet.sender, request));
  }
}

}  // namespace vyx::mesh::node::intake
