#include "core/clock.h"
#include "mesh/node/internal/announce/cycle.h"
#include "mesh/node/internal/intake/protocol_common.h"
#include "mesh/node/internal/node_state.h"
#include "mesh/node/internal/node_parts.h"
#include "mesh/org/authority.h"
#include "transport/pieces.h"

namespace vyx::mesh::node::announce {

namespace {

constexpr int kPreparePasses = 16;

// One subprotocol event to one peer on its session; failures are the caller's to ignore.
// (The node's waiting subprotocol send takes this place once the channel paths have it.)
bool send_event(MeshNode& node, std::uint64_t peer, std::uint16_t subprotocol, ByteView payload) {
  const auto& fold = node_parts::announce(node).capability_fold();
  return intake::send_event_to_peer_now(*node_parts::peers(node).peers(), node_parts::transport(node).socket(), peer,
                                        subprotocol, subprotocol, payload,
                                        node.config().large_event_pieces ? fold.get() : nullptr);
}

}  // namespace

bool emission_needs_pieces(MeshNode& node) {
  auto record = node_parts::announce(node).current_emission();
  return record && transport::needs_pieces(record->announcement.to_bytes().size());
}

std::optional<SendEmission> announcement_bytes_for_send_probed(MeshNode& node, const Probe& probe,
                                                               std::uint64_t now_secs) {
  AnnounceState& st = node_parts::announce(node);
  for (int pass = 0; pass < kPreparePasses; ++pass) {
    auto record = st.current_emission();
    if (!record) return std::nullopt;
    if (st.local_services()->withdrawal_generation() != record->services_generation) return std::nullopt;
    const SendSecuritySnapshot first = security_snapshot(node);
    const auto cert = owner_cert_for_emission_at(node, now_secs);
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
      if (copy.signature) (void)copy.sign(*node.keys().identity);
      ingest_with_owner_projection(node, copy, copy.signature.has_value());
      auto resigned = std::make_shared<LocalCapabilityEmission>();
      resigned->announcement = std::move(copy);
      resigned->services_generation = again->services_generation;
      st.publish_emission(std::move(resigned));
      continue;
    }
    Bytes bytes = record->announcement.to_bytes();
    if (probe) probe();
    const std::uint64_t generation = st.local_services()->withdrawal_generation();
    auto authority_now = node_parts::org(node).authority();
    const bool authority_ok = !record->authority || (authority_now && authority_now == record->authority);
    auto grants_now = node_parts::org(node).provider_grants().load();
    const bool grants_ok = !record->grant_snapshot || grants_now == record->grant_snapshot;
    const SendSecuritySnapshot second = security_snapshot(node);
    const bool unchanged = generation == record->services_generation && authority_ok && grants_ok;
    if (snapshots_agree(first, second)) {
      if (!unchanged) return std::nullopt;
      return SendEmission{std::move(bytes), record->envelopes, record->services_generation};
    }
    if (!unchanged) return std::nullopt;
  }
  return std::nullopt;
}

rt::awaitable<void> send_emission_to(std::shared_ptr<MeshNode> node, std::uint64_t peer, SendEmission emission) {
  (void)send_event(*node, peer, kCapabilitySubprotocol, emission.announcement_bytes);
  for (const auto& envelope : emission.envelopes) {
    Bytes framed;
    framed.reserve(envelope.size() + 2);
    framed.push_back(0x01);  // event version
    framed.push_back(0x00);  // hop count: sent by the provider itself
    framed.insert(framed.end(), envelope.begin(), envelope.end());
    (void)send_event(*node, peer, kScopedAnnouncementSubprotocol, framed);
  }
  co_return;
}

rt::awaitable<void> broadcast_emission(std::shared_ptr<MeshNode> node, SendEmission emission) {
  std::vector<std::uint64_t> ids;
  node_parts::peers(*node).peers()->for_each_shard([&](const auto& m) {
    for (const auto& kv : m) ids.push_back(kv.first);
  });
  for (const std::uint64_t id : ids) co_await send_emission_to(node, id, emission);
}

rt::awaitable<void> push_local_announcement(std::shared_ptr<MeshNode> node, std::uint64_t peer) {
  auto emission = announcement_bytes_for_send_probed(*node, {}, core::unix_secs());
  if (!emission) co_return;
  co_await send_emission_to(node, peer, std::move(*emission));
}

rt::awaitable<void> push_fresh_announcement(std::shared_ptr<MeshNode> node, std::uint64_t peer) {
  AnnounceState& st = node_parts::announce(*node);
  {
    auto lock = st.lock_announce();
    if (!lock) co_return;
    const auto last = st.current_emission();
    if (!last || !last->announcement.signature) co_return;
    const Duration ttl = std::chrono::seconds(last->announcement.ttl_secs);
    if (!compose(*node, st.baseline(), ttl, true)) co_return;
  }
  co_await push_local_announcement(std::move(node), peer);
}

}  // namespace vyx::mesh::node::announce
