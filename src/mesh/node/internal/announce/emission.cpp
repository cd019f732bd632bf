#include "core/clock.h"
#include "mesh/node/internal/announce/cycle.h"
#include "mesh/identity/entity_keypair.h"
#include "mesh/node/config.h"
#include "mesh/node/internal/announce/announce_uses.h"
#include "mesh/node/internal/intake/peers.h"
#include "mesh/node/internal/intake/protocol_common.h"
#include "mesh/node/internal/org/org_state.h"
#include "mesh/node/internal/transport/transport_state.h"
#include "mesh/org/authority.h"
#include "transport/pieces.h"

namespace vyx::mesh::node::announce {

namespace {

constexpr int kPreparePasses = 16;

// One subprotocol event to one peer on its session; failures are the caller's to ignore. An
// event past one packet is cut under the number of its copy before (PieceCopies), and
// `in_pieces` set. (The node's waiting subprotocol send takes this place once the channel
// paths have it.)
bool send_event(const AnnounceUses& u, std::uint64_t peer, std::uint16_t subprotocol, ByteView payload,
                bool& in_pieces) {
  const auto& fold = u.announce.capability_fold();
  auto& copies = u.announce.piece_copies();
  return intake::send_event_to_peer_now(
      *u.peers.peers(), u.transport.socket(), peer, subprotocol, subprotocol, payload,
      u.config.large_event_pieces ? fold.get() : nullptr, [&](transport::VyxSession& session) {
        in_pieces = true;
        return copies.message_id(peer, subprotocol, session, payload);
      });
}

// The emission to one peer: its announcement, then its envelopes. Whether any of it went in
// pieces.
bool send_emission_now(const AnnounceUses& u, std::uint64_t peer, const SendEmission& emission) {
  bool in_pieces = false;
  (void)send_event(u, peer, kCapabilitySubprotocol, emission.announcement_bytes, in_pieces);
  for (const auto& envelope : emission.envelopes) {
    Bytes framed;
    framed.reserve(envelope.size() + 2);
    framed.push_back(0x01);  // event version
    framed.push_back(0x00);  // hop count: sent by the provider itself
    framed.insert(framed.end(), envelope.begin(), envelope.end());
    (void)send_event(u, peer, kScopedAnnouncementSubprotocol, framed, in_pieces);
  }
  return in_pieces;
}

// The copies of an emission to the peers it went to in pieces, each prepared as any send is;
// they end once another emission is current (its own sends go), or with the part's group.
rt::awaitable<void> send_piece_copies(std::weak_ptr<const AnnounceUses> weak, std::vector<std::uint64_t> peers,
                                      std::shared_ptr<const LocalCapabilityEmission> record, rt::StopSignal stop) {
  for (const auto delay : intake::kPieceCopyDelays) {
    if (!co_await stop.sleep(delay) || stop.stop_requested()) co_return;
    auto uses = weak.lock();
    if (!uses) co_return;
    auto again = announcement_bytes_for_send_probed(*uses, {}, core::unix_secs());
    if (!again || again->record != record) co_return;
    for (const std::uint64_t peer : peers) (void)send_emission_now(*uses, peer, *again);
  }
}

void spawn_piece_copies(const AnnounceUses& u, std::vector<std::uint64_t> peers, const SendEmission& emission) {
  if (peers.empty() || !emission.record) return;
  AnnounceState& st = u.announce;
  st.tasks().spawn(send_piece_copies(u.held(), std::move(peers), emission.record, st.tasks().signal()));
}

}  // namespace

bool emission_needs_pieces(const AnnounceUses& u) {
  auto record = u.announce.current_emission();
  return record && transport::needs_pieces(record->announcement.to_bytes().size());
}

std::optional<SendEmission> announcement_bytes_for_send_probed(const AnnounceUses& u, const Probe& probe,
                                                               std::uint64_t now_secs) {
  AnnounceState& st = u.announce;
  for (int pass = 0; pass < kPreparePasses; ++pass) {
    auto record = st.current_emission();
    if (!record) return std::nullopt;
    if (st.local_services()->withdrawal_generation() != record->services_generation) return std::nullopt;
    const SendSecuritySnapshot first = security_snapshot(u);
    const auto cert = owner_cert_for_emission_at(u, now_secs);
    if (cert != record->announcement.owner_cert) {
      // The certificate changed since composition: store a re-signed public announcement
      // without envelopes; the next pass sends it.
      auto lock = st.lock_announce();
      if (!lock) continue;
      auto again = st.current_emission();
      if (!again || again->announcement.owner_cert == cert) continue;
      capability::CapabilityAnnouncement copy = again->announcement;
      copy.owner_cert = cert;
      copy.version = st.next_announce_version();
      copy.timestamp_ns = core::unix_ns();
      if (copy.signature) (void)copy.sign(*u.identity);
      ingest_with_owner_projection(u, copy, copy.signature.has_value());
      auto resigned = std::make_shared<LocalCapabilityEmission>();
      resigned->announcement = std::move(copy);
      resigned->services_generation = again->services_generation;
      st.publish_emission(std::move(resigned));
      continue;
    }
    Bytes bytes = record->announcement.to_bytes();
    if (probe) probe();
    const std::uint64_t generation = st.local_services()->withdrawal_generation();
    auto authority_now = u.org.authority();
    const bool authority_ok = !record->authority || (authority_now && authority_now == record->authority);
    auto grants_now = u.org.provider_grants().load();
    const bool grants_ok = !record->grant_snapshot || grants_now == record->grant_snapshot;
    const SendSecuritySnapshot second = security_snapshot(u);
    const bool unchanged = generation == record->services_generation && authority_ok && grants_ok;
    if (snapshots_agree(first, second)) {
      if (!unchanged) return std::nullopt;
      return SendEmission{std::move(bytes), record->envelopes, record->services_generation, record};
    }
    if (!unchanged) return std::nullopt;
  }
  return std::nullopt;
}

rt::awaitable<void> send_emission_to(std::shared_ptr<const AnnounceUses> uses, std::uint64_t peer, SendEmission emission) {
  if (send_emission_now(*uses, peer, emission)) spawn_piece_copies(*uses, {peer}, emission);
  co_return;
}

rt::awaitable<void> broadcast_emission(std::shared_ptr<const AnnounceUses> uses, SendEmission emission) {
  std::vector<std::uint64_t> ids;
  uses->peers.peers()->for_each_shard([&](const auto& m) {
    for (const auto& kv : m) ids.push_back(kv.first);
  });
  std::vector<std::uint64_t> in_pieces;
  for (const std::uint64_t id : ids) {
    if (send_emission_now(*uses, id, emission)) in_pieces.push_back(id);
  }
  spawn_piece_copies(*uses, std::move(in_pieces), emission);
  co_return;
}

rt::awaitable<void> push_local_announcement(std::shared_ptr<const AnnounceUses> uses, std::uint64_t peer) {
  auto emission = announcement_bytes_for_send_probed(*uses, {}, core::unix_secs());
  if (!emission) co_return;
  co_await send_emission_to(uses, peer, std::move(*emission));
}

rt::awaitable<bool> push_first_announcement(std::shared_ptr<const AnnounceUses> uses, std::uint64_t peer) {
  AnnounceState& st = uses->announce;
  // A broadcast reached every peer of its time, and every session made since heard the push.
  if (st.rate().snapshot().last_sent) co_return false;
  if (!st.current_emission()) {
    auto lock = st.lock_announce();
    if (!lock) co_return false;
    if (!st.current_emission() && !compose(*uses, st.baseline(), kDefaultAnnounceTtl, true)) co_return false;
  }
  co_await push_local_announcement(std::move(uses), peer);
  co_return true;
}

rt::awaitable<void> push_fresh_announcement(std::shared_ptr<const AnnounceUses> uses, std::uint64_t peer) {
  AnnounceState& st = uses->announce;
  {
    auto lock = st.lock_announce();
    if (!lock) co_return;
    const auto last = st.current_emission();
    if (!last) co_return;
    // Unsigned, it proves nothing however new: the peer gets the one there is.
    if (last->announcement.signature) {
      const Duration ttl = std::chrono::seconds(last->announcement.ttl_secs);
      if (!compose(*uses, st.baseline(), ttl, true)) co_return;
    }
  }
  co_await push_local_announcement(std::move(uses), peer);
}

}  // namespace vyx::mesh::node::announce
