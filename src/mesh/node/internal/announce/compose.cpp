/*
 * Turns the stored capability set into the node's announcement. compose gathers service and tool
 * tags, configuration tags and the NAT class, obtains the owner certificate, seals envelopes for
 * services that are not public, and builds two announcements under one version: a public one for
 * the peers and a full one for the node's own fold. The fold is updated first and the emission
 * published last, so a sender picks up a finished emission. The certificate and envelope helpers
 * answer with nothing when a check fails, and the announcement then goes out without that piece.
 * The security snapshots let a sender compare the org state at two moments.
 */
#include <algorithm>
#include <limits>

#include "core/clock.h"
#include "core/hex.h"
#include "mesh/capability/views.h"
#include "mesh/fold/capability_bridge.h"
#include "mesh/node/internal/announce/cycle.h"
#include "mesh/node/internal/announce/inbound.h"
#include "mesh/identity/entity_keypair.h"
#include "mesh/node/config.h"
#include "mesh/node/internal/announce/announce_uses.h"
#include "mesh/node/internal/connect/connect.h"
#include "mesh/node/internal/connect/reflex_address.h"
#include "mesh/node/internal/org/org_state.h"
#include "mesh/node/internal/org/provider_grants.h"
#include "mesh/node/internal/rpc/rpc_tables.h"
#include "mesh/org/authority.h"
#include "mesh/org/scoped_ann.h"
#include "transport/pieces.h"
#include "transport/send_cut.h"

namespace vyx::mesh::node::announce {

namespace {

constexpr std::string_view kStreamAckRangesTag = "vyx.reliable.stream_ack_ranges@1";

// Whole seconds, rounded down and held within 32 bits: 1500 ms gives 1, zero or a negative
// duration gives 0, and a longer time than the field can hold gives its maximum instead of
// wrapping to a short one.
std::uint32_t ttl_secs_of(Duration ttl) {
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(ttl).count();
  if (secs <= 0) return 0;
  return static_cast<std::uint64_t>(secs) > std::numeric_limits<std::uint32_t>::max()
             ? std::numeric_limits<std::uint32_t>::max()
             : static_cast<std::uint32_t>(secs);
}

// Tests against max - b, which cannot underflow, before adding. An expiry near the top of the
// range thus stays at the maximum instead of wrapping to a time long past.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

// Both announcements of a composition come from here, with the same version and certificate but
// different sets. The caller chooses the version, so the caller also answers for its order.
capability::CapabilityAnnouncement build_announcement(const AnnounceUses& u, const capability::CapabilitySet& set,
                                                      std::uint64_t version, std::uint32_t ttl_secs,
                                                      const std::optional<capability::ReflexAddress>& reflex,
                                                      const std::optional<capability::OwnerCertBytes>& cert, bool sign) {
  capability::CapabilityAnnouncement a;
  a.node_id = u.node_id;
  a.entity_id = u.identity->entity_id();
  a.version = version;
  a.timestamp_ns = core::unix_ns();
  a.ttl_secs = ttl_secs;
  a.capabilities = set;
  a.hop_count = 0;
  a.reflex_addr = reflex;
  a.owner_cert = cert;
  // Signing comes after every field is set; a field changed later would not match the signature.
  if (sign) (void)a.sign(*u.identity);
  return a;
}

}  // namespace

// Supplies the node's own fold and the org part's revocation store slot to the overload that does
// the work.
void ingest_with_owner_projection(const AnnounceUses& u, const capability::CapabilityAnnouncement& ann, bool signed_) {
  ingest_with_owner_projection(*u.announce.capability_fold(), u.org.revocation_store_slot(), ann, signed_);
}

void index_self_with_local_services(const AnnounceUses& u) {
  AnnounceState& st = u.announce;
  // Under the announce lock, as a composition is: one that read the services before this
  // change could otherwise take its version after this one and index the older set over it,
  // and a call to the service just entered would be refused until the next announcement.
  // (Should the lock not come within its deadline, the set is indexed without it, as before.)
  auto lock = st.lock_announce();
  // The tags go into a local copy: neither the stored user set nor the published emission changes
  // here, so peers learn nothing from this call.
  capability::CapabilitySet set = st.baseline();
  st.add_sink_tags_to(set.tags);
  for (const auto& name : st.local_services()->all_names()) set.add_tag(service_tag(name));
  const std::uint64_t version = st.next_announce_version();
  // Lives 300 seconds in the fold and carries no reflex address. A later composition takes a
  // higher version and indexes its own full set.
  auto ann = build_announcement(u, set, version, 300, std::nullopt, owner_cert_for_emission_at(u, core::unix_secs()),
                                true);
  ingest_with_owner_projection(u, ann, true);
}

// Gives the certificate bytes only while emission is switched on, the certificate is within its
// validity window widened by the configured skew, and revocation does not rule it out. The caller
// passes the time, so one composition judges everything at the same second.
std::optional<capability::OwnerCertBytes> owner_cert_under(const AnnounceUses& u, const org::NodeAuthority& authority,
                                                           std::uint64_t now_secs) {
  if (!u.org.owner_cert_emission()) return std::nullopt;
  const auto& config = authority.config();
  const auto& cert = config.owner_cert;
  if (!cert.is_valid_at_with_skew(now_secs, config.verification_skew_secs)) return std::nullopt;
  // Without a store no floor applies. With one, a poisoned store withholds the certificate, since
  // its floors cannot be relied on. With a floor of 5, generation 4 is withheld and generation 5
  // passes.
  if (auto store = u.org.revocation_store()) {
    if (store->is_poisoned()) return std::nullopt;
    const std::uint32_t floor = store->snapshot()->floor_for(config.owner_org, cert.member);
    if (cert.generation < floor) return std::nullopt;
  }
  return cert.to_bytes();
}

// For callers that hold no authority yet; the local shared pointer keeps it alive during the
// check. compose loads the authority itself, because it needs the same one again for the
// envelopes.
std::optional<capability::OwnerCertBytes> owner_cert_for_emission_at(const AnnounceUses& u, std::uint64_t now_secs) {
  auto authority = u.org.authority();
  if (!authority) return std::nullopt;
  return owner_cert_under(u, *authority, now_secs);
}

// Records the store, its revision, the authority and the epoch as they are now. The revision is
// read only from a healthy store; with no store or a poisoned one it stays 0.
SendSecuritySnapshot security_snapshot(const AnnounceUses& u) {
  SendSecuritySnapshot s;
  s.store = u.org.revocation_store();
  s.authority = u.org.authority();
  if (s.store) {
    if (s.store->is_poisoned()) {
      s.revocation = SendSecuritySnapshot::Revocation::Poisoned;
    } else {
      s.revocation = SendSecuritySnapshot::Revocation::Current;
      s.revision = s.store->publication().generation;
    }
  }
  s.epoch = u.org.security_epoch();
  return s;
}

// True only when nothing a send depends on has moved between the two. It is deliberately not
// reflexive: a poisoned snapshot, or one whose epoch is at the 64-bit maximum, does not agree even
// with itself.
bool snapshots_agree(const SendSecuritySnapshot& a, const SendSecuritySnapshot& b) {
  using R = SendSecuritySnapshot::Revocation;
  if (a.revocation == R::Poisoned || b.revocation == R::Poisoned) return false;
  if (a.epoch != b.epoch || a.epoch == std::numeric_limits<std::uint64_t>::max()) return false;
  // Authorities are compared by pointer, so one reloaded with equal content still counts as a
  // change.
  if (a.revocation != b.revocation || a.authority != b.authority) return false;
  if (a.revocation == R::Current) return a.store == b.store && a.revision == b.revision;
  return true;
}

// Seals the tags of all owner-scoped services into one envelope for the owner's audience. A
// certificate that does not parse or a failed seal gives an empty list, which compose takes as
// nothing to attach.
std::vector<Bytes> owner_scoped_envelopes(const AnnounceUses& u, const org::NodeAuthority& authority,
                                          const capability::OwnerCertBytes& cert, const std::vector<std::string>& names,
                                          std::uint64_t version, std::uint64_t now_secs, std::uint64_t ttl_secs) {
  capability::CapabilitySet set;
  for (const auto& n : names) set.add_tag(service_tag(n));
  const Bytes payload = set.to_bytes_compact();
  auto provider_cert = org::OrgMembershipCert::from_bytes(ByteView(cert.data(), cert.size()));
  if (!provider_cert) return {};
  const auto& audience = authority.owner_audience();
  // Left empty because this envelope rests on no provider grant; granted_envelopes skips a grant
  // with this same id, so the two kinds stay distinct.
  const org::Bytes32 owner_grant{};
  auto sealed = org::ScopedCapabilityAnnouncement::build_sealed(
      *u.identity, authority.config().owner_org, *provider_cert, audience.audience_id(), owner_grant,
      org::AudienceKey(audience.audience_key().data(), crypto::kXChaChaPolyKeySize), version,
      saturating_add(now_secs, ttl_secs), payload);
  if (!sealed) return {};
  return {sealed->to_wire()};
}

std::vector<Bytes> granted_envelopes(const AnnounceUses& u, const org::NodeAuthority& authority,
                                     const capability::OwnerCertBytes& cert, const org::ProviderGrantSnapshot& grants,
                                     const std::vector<std::string>& names, std::uint64_t version,
                                     std::uint64_t now_secs, std::uint64_t ttl_secs) {
  std::vector<org::CapabilityAuthorityId> ids;
  ids.reserve(names.size());
  // Runs parallel to names: ids[i] belongs to names[i], which the matching loop below depends on.
  for (const auto& n : names) ids.push_back(org::CapabilityAuthorityId::for_tag(service_tag(n)));
  const auto& config = authority.config();
  const std::uint64_t skew = config.verification_skew_secs;
  // The skew widens every grant's window, so one above the limit yields no envelopes instead of
  // being cut down to it.
  if (skew > org::kMaxTokenClockSkewSecs) return {};
  auto provider_cert = org::OrgMembershipCert::from_bytes(ByteView(cert.data(), cert.size()));
  if (!provider_cert) return {};
  const identity::EntityId& self = u.identity->entity_id();

  std::vector<Bytes> out;
  for (const auto& [grant_id, record] : grants.records.records()) {
    const org::OrgCapabilityGrant& g = record->grant;
    if (!g.verify()) continue;
    // With not_before 1000, not_after 2000 and a skew of 60, the grant passes here from 940 up to
    // 2059. A not_before smaller than the skew opens at 0 instead of underflowing.
    const std::uint64_t opens = g.not_before > skew ? g.not_before - skew : 0;
    if (now_secs < opens || now_secs >= saturating_add(g.not_after, skew)) continue;
    if (g.issuer_org != config.owner_org) continue;
    // A grant for a node must name this node's entity; a grant of another kind must name the owner
    // org.
    const bool covers_self = g.target.kind == org::GrantTarget::Kind::Node ? g.target.value == self.bytes()
                                                                            : g.target.value == config.owner_org.bytes();
    if (!covers_self) continue;
    capability::CapabilitySet set;
    bool matched = false;
    for (std::size_t i = 0; i < names.size(); ++i) {
      // Only the services this grant's capability names go into its envelope, so its audience does
      // not learn of the node's other granted services.
      if (ids[i] != g.capability) continue;
      matched = true;
      set.add_tag(service_tag(names[i]));
    }
    if (!matched) continue;
    // The earliest of the three ends wins: at 1000 with a time-to-live of 300, a grant ending at
    // 1200 and a certificate ending at 5000 give 1200. The skew is not added here, so a grant past
    // its not_after, though within the skew, is dropped by the next check.
    const std::uint64_t expiry =
        std::min({saturating_add(now_secs, ttl_secs), g.not_after, provider_cert->not_after});
    if (expiry <= now_secs) continue;
    if (g.grant_id == org::Bytes32{}) continue;
    auto sealed = org::ScopedCapabilityAnnouncement::build_sealed(
        *u.identity, config.owner_org, *provider_cert, record->secret.audience_id(), g.grant_id,
        record->secret.audience_key().view(), version, expiry, set.to_bytes_compact());
    // A failed seal costs this grant its envelope and leaves the others.
    if (sealed) out.push_back(sealed->to_wire());
  }
  return out;
}

// announce_attempt calls this under the announce lock, which keeps versions in the order the sets
// were read. A refusal for size leaves the fold and the published emission as they were, but the
// version is used up and the proximity graph already holds the new set.
std::expected<std::uint64_t, NodeError> compose(const AnnounceUses& u, capability::CapabilitySet set, Duration ttl,
                                                bool sign) {
  AnnounceState& st = u.announce;
  st.add_sink_tags_to(set.tags);

  // Services.
  const std::uint64_t generation = st.local_services()->withdrawal_generation();
  if (st.local_services()->size() > 0) {
    for (const auto& n : st.local_services()->public_snapshot()) set.add_tag(service_tag(n));
    // Removal comes after the public names are added, and also takes out a tag the user set itself
    // carried, so a service limited to the owner or to grants does not show in the public
    // announcement.
    for (const auto& n : st.local_services()->owner_scoped_snapshot()) set.remove_tag(service_tag(n));
    for (const auto& n : st.local_services()->granted_snapshot()) set.remove_tag(service_tag(n));
  }

  // Tools.
  if (const auto& registry = u.rpc.tool_metadata()) {
    auto [snapshot, count] = registry->snapshot();
    if (count > 0 && snapshot) {
      // set_tools takes a whole list, so the tools already in the set are read first and the
      // registry's are appended to them.
      std::vector<capability::ToolCapability> tools = capability::CapabilityViews(set).tools();
      for (const auto& d : *snapshot) {
        capability::ToolCapability t;
        t.tool_id = d.tool_id;
        t.name = d.name;
        t.version = d.version;
        t.input_schema = d.input_schema;
        t.output_schema = d.output_schema;
        t.requires_ = d.requires_;
        t.estimated_time_ms = d.estimated_time_ms;
        t.stateless = d.stateless;
        tools.push_back(std::move(t));
      }
      set.set_tools(std::move(tools));
      for (const auto& d : *snapshot) {
        set.add_tag("ai-tool:" + d.tool_id);
        // A tool "sum" with the tags a and b gives the tag "ai-tool:sum" and the metadata
        // "tool::sum::tags" = "a,b". Optional values are written only when present, and streaming
        // only when true.
        const std::string key = "tool::" + d.tool_id + "::";
        if (d.description) set.metadata[key + "description"] = *d.description;
        if (d.streaming) set.metadata[key + "streaming"] = "1";
        if (!d.tags.empty()) {
          std::string joined;
          for (const auto& t : d.tags) joined += (joined.empty() ? "" : ",") + t;
          set.metadata[key + "tags"] = joined;
        }
        if (d.pricing_terms) set.metadata[key + "pricing_terms"] = *d.pricing_terms;
      }
    }
  }

  // Stream capability.
  if (u.config.stream_ack_ranges) set.add_tag(kStreamAckRangesTag);
  if (u.config.large_event_pieces) {
    set.add_tag(transport::kPiecesTag);
    set.add_tag(transport::kCutMessagesTag);
  }
  // Which process of this identity the announcement comes from.
  if (u.static_key != Key32{}) set.metadata[std::string(kProcessKeyMetadata)] = core::to_hex(u.static_key);

  const std::uint64_t version = st.next_announce_version();

  // NAT.
  std::optional<capability::ReflexAddress> reflex;
  {
    // Read without a lock: a new class may meet the previous address for a moment.
    const connect::TraversalState& nat = *u.connect.traversal();
    if (auto addr = nat.reflex_addr()) reflex = connect::to_reflex_address(*addr);
    // Clears any class the given set brought along, so the announcement names exactly one, the
    // current.
    boost::unordered::erase_if(set.tags, [](const capability::Tag& t) { return t.to_string().starts_with("nat:"); });
    set.add_tag(connect::nat_tag(nat.own_class()));
  }

  // Gets the public set: owner-scoped and granted services are added later, to a separate copy.
  st.proximity_graph()->set_local_capabilities(set);

  const std::uint64_t now_secs = core::unix_secs();
  auto authority = u.org.authority();
  std::optional<capability::OwnerCertBytes> cert;
  if (authority) cert = owner_cert_under(u, *authority, now_secs);

  const std::uint32_t ttl_secs = ttl_secs_of(ttl);
  auto announcement = build_announcement(u, set, version, ttl_secs, reflex, cert, sign);
  // Past one packet an announcement reaches the peers that take pieces; past this, no peer.
  const std::size_t size = announcement.to_bytes().size();
  if (size > kMaxAnnouncementBytes) {
    return std::unexpected(NodeError::invalid_argument(
        "announce: the announcement is " + std::to_string(size) + " bytes; at most " +
        std::to_string(kMaxAnnouncementBytes) + " can be carried"));
  }

  auto emission = std::make_shared<LocalCapabilityEmission>();
  const auto owner_scoped = st.local_services()->owner_scoped_snapshot();
  const auto granted = st.local_services()->granted_snapshot();
  // The same as the public announcement unless there are services to hide; then it is rebuilt, and
  // signed anew, with their tags added.
  capability::CapabilityAnnouncement full = announcement;
  if (!owner_scoped.empty() || !granted.empty()) {
    capability::CapabilitySet full_set = set;
    for (const auto& n : owner_scoped) full_set.add_tag(service_tag(n));
    for (const auto& n : granted) full_set.add_tag(service_tag(n));
    full = build_announcement(u, full_set, version, ttl_secs, reflex, cert, sign);
    // Without an authority or a valid certificate nothing is sealed, and these services are known
    // to the node's own fold alone.
    if (authority && cert && !owner_scoped.empty()) {
      auto envelopes = owner_scoped_envelopes(u, *authority, *cert, owner_scoped, version, now_secs, ttl_secs);
      if (!envelopes.empty()) {
        emission->envelopes = std::move(envelopes);
        emission->authority = authority;
      }
    }
    // Granted services travel sealed for each provider grant that covers them; a node that
    // holds no provider grant keeps them in its own fold only.
    if (authority && cert && !granted.empty()) {
      if (auto grants = u.org.provider_grants().load()) {
        auto envelopes = granted_envelopes(u, *authority, *cert, *grants, granted, version, now_secs, ttl_secs);
        if (!envelopes.empty()) {
          for (auto& e : envelopes) emission->envelopes.push_back(std::move(e));
          // The emission keeps the very snapshot its envelopes were sealed from; the move comes
          // after the last use of it here.
          emission->grant_snapshot = std::move(grants);
        }
      }
    }
  }

  ingest_with_owner_projection(u, full, sign);

  // Filled completely before publishing, because from then on other threads may read it.
  emission->announcement = std::move(announcement);
  emission->services_generation = generation;
  st.publish_emission(std::move(emission));
  return generation;
}

}  // namespace vyx::mesh::node::announce
