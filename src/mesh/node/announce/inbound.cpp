/*
 * Takes in the capability announcements peers send: each event passes a fixed chain of checks,
 * then may bind an identity, teach a route, be relayed and be folded into the node's view. The
 * cheap tests and the duplicate lookup run before signature verification, and state is written
 * only after the identity checks have passed. An event seen before with a higher hop count is
 * relayed again but not folded twice. Relaying serializes its own copy before local cleaning
 * alters the announcement, so peers receive the tags as they arrived.
 */
#include "mesh/node/announce/inbound.h"

#include <boost/unordered/unordered_flat_set.hpp>

#include "mesh/capability/announcement.h"
#include "mesh/node/announce/cycle.h"
#include "mesh/node/mesh_node.h"

namespace vyx::mesh::node::announce {

void handle_capability_announcement(MeshNode& node, const intake::IntakePacket& packet) {
  // The verdict is dropped on purpose: one rejected event does not keep the later events of the
  // packet from being handled.
  for (const auto& frame : packet.frames()) (void)handle_one_announcement(node, frame.view(), packet.sender);
}

BindingOutcome commit_peer_binding(const intake::PeerTables& peers, std::uint64_t node_id,
                                   const identity::EntityId& entity) {
  // Under the routing lock, so that bindings and session changes publish in one order.
  std::lock_guard routing(*peers.session_routing_mutex);
  // Lookup and insertion share one write call, so two announcements racing for the same id cannot
  // both find it free. The first entity bound stays; a different one later yields kConflict and
  // changes nothing.
  const BindingOutcome outcome = peers.peer_entity_ids->write(node_id, [&](auto& m) {
    auto it = m.find(node_id);
    if (it == m.end()) {
      m.emplace(node_id, entity);
      return BindingOutcome::kCommitted;
    }
    return it->second == entity ? BindingOutcome::kUnchanged : BindingOutcome::kConflict;
  });
  if (outcome == BindingOutcome::kCommitted) {
    const std::uint64_t origin = identity::origin_hash_of(entity);
    // try_emplace leaves an origin hash that already points to a node as it is, even when the node
    // binding itself is new.
    peers.origin_to_node->write(origin, [&](auto& m) { m.try_emplace(origin, node_id); });
    // Republishing the session projection for the new binding is the session routing's.
  }
  return outcome;
}

void filter_unauthorized_heat_tags(capability::TagSet& tags) {
  // Holds copies of the keys, since views into the tags would dangle once the erase below removes
  // elements.
  boost::unordered_flat_set<std::string> vouched;
  for (const auto& t : tags) {
    if (t.kind() != capability::Tag::Kind::Reserved || t.prefix() != "causal:") continue;
    const std::string_view rest = t.rest();
    // The key ends at the first ':' or '[': a rest of "k1:7" or "k1[3]" vouches for "k1", and a
    // rest with neither vouches for itself whole.
    vouched.emplace(rest.substr(0, rest.find_first_of(":[")));
  }
  std::size_t blob_budget = kMaxBlobHeatTags;
  // Blob heat tags need no voucher, only budget. Past 256 of them, which ones survive depends on
  // the set's iteration order.
  boost::unordered::erase_if(tags, [&](const capability::Tag& t) {
    if (t.kind() != capability::Tag::Kind::Reserved || t.prefix() != "heat:") return false;
    const std::string_view rest = t.rest();
    if (rest.starts_with("blob:")) {
      if (blob_budget == 0) return true;
      --blob_budget;
      return false;
    }
    return !vouched.contains(std::string(rest.substr(0, rest.find('='))));
  });
}

void forward_capability_announcement(MeshNode& node, ByteView bytes, std::uint64_t origin, std::uint64_t sender) {
  const auto toward_origin = node.transport().routing_table()->lookup(origin);
  // Collected first, so that no send runs inside the shard walk; the shared pointers keep each
  // session alive until its turn.
  std::vector<std::pair<transport::SocketAddress, std::shared_ptr<transport::VyxSession>>> targets;
  node.peers().peers->for_each_shard([&](const auto& m) {
    for (const auto& [id, info] : m) {
      if (id == sender || !info.session) continue;
      targets.emplace_back(info.address, info.session);
    }
  });
  const ByteView events[] = {bytes};
  for (const auto& [address, session] : targets) {
    if (toward_origin && *toward_origin == address) continue;  // split horizon
    (void)intake::send_on_session_now(*session, node.transport().socket, address, kCapabilitySubprotocol,
                                      kCapabilitySubprotocol, events);
    session->touch();
  }
}

InboundVerdict handle_one_announcement(MeshNode& node, ByteView event, std::uint64_t sender) {
  auto decoded = capability::CapabilityAnnouncement::from_bytes(event);
  // The reader refuses anything but white space after the value.
  if (!decoded) return InboundVerdict::kUndecodable;
  capability::CapabilityAnnouncement ann = std::move(*decoded);

  if (ann.allowed_nodes.size() > kMaxAllowListEntries || ann.allowed_subnets.size() > kMaxAllowListEntries ||
      ann.allowed_groups.size() > kMaxAllowListEntries) {
    return InboundVerdict::kOversizedAllowList;
  }
  const bool direct = ann.hop_count == 0;
  // Zero hops claims that the sender is the origin, so the two ids must agree. Later steps rely on
  // this when they use `sender` for a direct announcement.
  if (direct && ann.node_id != sender) return InboundVerdict::kImpostor;
  if (ann.node_id == node.node_id()) return InboundVerdict::kOwnEcho;

  AnnounceState& st = node.announce();
  // `direct` is part of the key, so a relayed copy that arrives first does not make the origin's
  // own copy a duplicate, which would skip the identity binding.
  const AnnounceKey key{ann.node_id, ann.version, direct};
  // A relayed copy seen before is handed on again only when it came by fewer relays: a copy
  // with an inflated count taken in first must not stop the announcement's spread.
  const auto seen_hops = st.announce_seen->read(key, [](const AnnounceSeenEntry* e) -> std::optional<std::uint8_t> {
    if (!e) return std::nullopt;
    return e->hop_count;
  });
  // With 5 hops stored, a relayed copy at 5 or more is a duplicate, while one at 3 passes as
  // relay_only and lowers the stored count to 3. A second direct copy is a duplicate whatever was
  // stored.
  if (seen_hops && (direct || ann.hop_count >= *seen_hops)) return InboundVerdict::kDuplicate;
  const bool relay_only = seen_hops.has_value();

  const bool signed_ = ann.signature.has_value();
  if (!signed_ && node.config().require_signed_capabilities) return InboundVerdict::kUnsigned;
  if (signed_ && !ann.verify()) return InboundVerdict::kBadSignature;
  // Applies to unsigned announcements too: the node id must be the one derived from the entity id.
  if (ann.node_id != identity::node_id_of(ann.entity_id)) return InboundVerdict::kIdMismatch;

  if (signed_ && direct) {
    if (commit_peer_binding(node.peers(), ann.node_id, ann.entity_id) == BindingOutcome::kConflict) {
      return InboundVerdict::kIdentityConflict;
    }
    if (const auto& policy = node.config().subnet_policy) {
      // Reads the tags before strip_reserved_metadata runs, so the policy sees them as the peer
      // sent them.
      std::vector<std::string> rendered = ann.capabilities.tag_texts();
      const subnet::SubnetId id = policy->assign_from_rendered_tags(std::span<const std::string>(rendered));
      node.peers().peer_subnets->write(sender, [&](auto& m) { m.insert_or_assign(sender, id); });
    }
  }

  const auto now = st.clock->now();
  // Recorded only now, because a forged or conflicting copy entered earlier would turn the genuine
  // one into a duplicate.
  st.announce_seen->write(key, [&](auto& m) { m.insert_or_assign(key, AnnounceSeenEntry{now, ann.hop_count}); });

  // Routes and relays only for what the origin signed.
  if (signed_ && !direct && !relay_only) {
    const auto address = node.peers().peer_addr_index->read(
        sender, [](const transport::SocketAddress* a) -> std::optional<transport::SocketAddress> {
          if (!a) return std::nullopt;
          return *a;
        });
    if (address) {
      // Both indexes must agree, sender to address and address back to sender, before a route is
      // hung on that address.
      const bool authenticated = node.peers().addr_to_node->read(
          *address, [&](const std::uint64_t* id) { return id != nullptr && *id == sender; });
      if (authenticated) {
        node.transport().routing_table()->add_authenticated_route_with_metric(ann.node_id, *address, sender,
                                                                              kLearnedRouteMetric);
      }
    }
  }
  // A copy arriving with 14 hops leaves with 15, and one arriving with 15 goes no further, which
  // also keeps the 8-bit count from wrapping.
  if (signed_ && ann.hop_count < kRelayHopLimit) {
    capability::CapabilityAnnouncement copy = ann;
    ++copy.hop_count;
    const Bytes bytes = copy.to_bytes();
    forward_capability_announcement(node, bytes, ann.node_id, sender);
  }
  // An earlier copy with this key was already folded, so only the relay was left to do.
  if (relay_only) return InboundVerdict::kRelayedAgain;

  ann.strip_reserved_metadata();
  if (sender != node.node_id()) filter_unauthorized_heat_tags(ann.capabilities.tags);
  ingest_with_owner_projection(node, ann, signed_);
  if (node.config().sensing_enabled) node.sensing().sensing_changed->send_modify([](std::uint64_t& v) { ++v; });
  return InboundVerdict::kAccepted;
}

}  // namespace vyx::mesh::node::announce
