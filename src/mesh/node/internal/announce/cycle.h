// The node's own announcement from its state to its peers: the bounded announce lock, the
// retry loop and the rate-limited attempt with its deferred send, composition, emission to
// every peer or one new peer, the heat and chain tag sinks and the corrective claims. Every
// path that changes what the node offers ends in announce_loop.
//
// Lock order: the announce lock first; then, one at a time, the stored user set, the locks
// composition takes and the rate mutex. The announce lock is never held across a send.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "core/rt/runtime.h"
#include "mesh/capability/capability_set.h"
#include "mesh/node/announce_result.h"
#include "mesh/node/capability_owner.h"
#include "mesh/node/internal/announce/announce.h"
#include "mesh/node/internal/announce/emission.h"

namespace vyx::mesh::org {
class NodeAuthority;
class OrgRevocationStore;
}  // namespace vyx::mesh::org

namespace vyx::mesh::node::announce {

struct AnnounceUses;

inline constexpr std::chrono::seconds kDefaultAnnounceTtl{300};
// How long after the broadcast of a change the node's announcement goes to its peers once
// more. The announcement is one datagram, or the pieces of one, that a lossy path may lose,
// and nothing acknowledges it: a peer that lost it found the node's new tools only at the next
// periodic re-announcement (capability_reannounce_interval, 150 s by default). A peer that has
// the announcement takes the copy for a duplicate.
inline constexpr std::chrono::seconds kChangeRepeatDelay{1};

using Probe = std::function<void()>;

struct AnnounceRequest {
  Duration ttl = kDefaultAnnounceTtl;
  std::optional<capability::CapabilitySet> caps;  // none: the stored set
  Probe probe;                                    // called between encoding and re-validation
  bool sign = true;
  bool force = false;  // broadcast now whatever the rate limit says
  bool change = false;  // a change of what the node offers: its broadcast is repeated once
  CapabilityPart part;  // whose part `caps` replaces, and the owner's decision it is
};

// ---- the cycle ----

// At most four attempts: the first takes the given set, the later ones the stored set with
// force; an error, Sent or Deferred ends it; four Stale attempts return Stale.
rt::awaitable<AnnounceResult> announce_loop(std::shared_ptr<const AnnounceUses> uses, AnnounceRequest request);
rt::awaitable<AnnounceResult> announce_attempt(std::shared_ptr<const AnnounceUses> uses, AnnounceRequest request);
// Starts the deferred send (delay, token) on the part's task group, holding the record weakly;
// without the node's self reference nothing can reach it later, and the pending flag is
// cleared instead.
void spawn_deferred_announce(const AnnounceUses& u, Duration delay, std::uint64_t token);

// Removes every "causal:" tag of `chain` (its 16 digits followed by the end, ':' or '['),
// then inserts `replacement`.
void replace_causal_tags(capability::TagSet& tags, std::uint64_t chain, std::optional<capability::Tag> replacement);
// Removes every "heat:" tag of `key` (its 16 digits followed by '='), then inserts `replacement`.
void replace_heat_tags(capability::TagSet& tags, std::uint64_t key, std::optional<capability::Tag> replacement);

// ---- composition ----

// Composes from `baseline` (the user set; the sink tags are added here), applies the full
// announcement to the node's own fold and publishes the emission; returns the services
// generation it carries. An announcement too large for one packet publishes nothing and is
// refused as an invalid argument.
std::expected<std::uint64_t, NodeError> compose(const AnnounceUses& u, capability::CapabilitySet baseline, Duration ttl,
                                                bool sign);

// Applies `ann` to the node's capability fold with its owner projection.
void ingest_with_owner_projection(const AnnounceUses& u, const capability::CapabilityAnnouncement& ann, bool signed_);
// Indexes every local service (whatever its visibility) in the node's own fold at once.
void index_self_with_local_services(const AnnounceUses& u);

// ---- owner certificate and envelopes ----

std::optional<capability::OwnerCertBytes> owner_cert_under(const AnnounceUses& u, const org::NodeAuthority& authority,
                                                           std::uint64_t now_secs);
std::optional<capability::OwnerCertBytes> owner_cert_for_emission_at(const AnnounceUses& u, std::uint64_t now_secs);

// The security state a send must not outlive.
struct SendSecuritySnapshot {
  enum class Revocation : std::uint8_t { None, Current, Poisoned };
  Revocation revocation = Revocation::None;
  std::shared_ptr<org::OrgRevocationStore> store;
  std::uint64_t revision = 0;
  std::shared_ptr<const org::NodeAuthority> authority;
  std::uint64_t epoch = 0;
};
SendSecuritySnapshot security_snapshot(const AnnounceUses& u);
bool snapshots_agree(const SendSecuritySnapshot& a, const SendSecuritySnapshot& b);

// Zero or one sealed envelope of the owner-scoped services.
std::vector<Bytes> owner_scoped_envelopes(const AnnounceUses& u, const org::NodeAuthority& authority,
                                          const capability::OwnerCertBytes& cert, const std::vector<std::string>& names,
                                          std::uint64_t version, std::uint64_t now_secs, std::uint64_t ttl_secs);
// One sealed envelope per provider grant of `grants` that covers at least one of the granted
// services `names` (only those services' tags inside), sealed for the grant's audience; none
// at all with a verification skew above 300 s. A granted envelope never outlives its grant or
// the owner certificate.
std::vector<Bytes> granted_envelopes(const AnnounceUses& u, const org::NodeAuthority& authority,
                                     const capability::OwnerCertBytes& cert, const org::ProviderGrantSnapshot& grants,
                                     const std::vector<std::string>& names, std::uint64_t version,
                                     std::uint64_t now_secs, std::uint64_t ttl_secs);

// ---- emission ----

// The bytes of the current emission, re-validated (and re-signed when its certificate changed);
// nothing when nothing may be sent now.
std::optional<SendEmission> announcement_bytes_for_send_probed(const AnnounceUses& u, const Probe& probe,
                                                               std::uint64_t now_secs);
rt::awaitable<void> broadcast_emission(std::shared_ptr<const AnnounceUses> uses, SendEmission emission);
rt::awaitable<void> send_emission_to(std::shared_ptr<const AnnounceUses> uses, std::uint64_t peer, SendEmission emission);
// Whether the current emission is past one packet: it reaches only peers that take pieces.
bool emission_needs_pieces(const AnnounceUses& u);
// The current emission to one newly connected peer, outside the rate limit.
rt::awaitable<void> push_local_announcement(std::shared_ptr<const AnnounceUses> uses, std::uint64_t peer);
// A new version of the node's announcement (the stored set, under the last emission's
// time-to-live), composed now and sent to `peer` alone over its current session, outside the
// rate limit. A peer that knew this node already holds the session of a handshake this node
// started as staged (its initiator only claims the id), and only a signed announcement newer
// than every one it holds proves it: the current emission, which it has, proves nothing.
// Nothing is sent when the node has announced nothing yet; a node that does not sign sends
// its current emission.
rt::awaitable<void> push_fresh_announcement(std::shared_ptr<const AnnounceUses> uses, std::uint64_t peer);
// A node that has broadcast no announcement yet (one that only calls, say): its announcement,
// composed now from the stored set when there is none, sent to `peer` alone, outside the rate
// limit, as a push; true then. A node that has broadcast sends nothing here (false). A
// caller's first reply-channel subscribe to each target goes after it: a target that has not
// pinned the caller's identity refuses the subscribe, and each refusal costs the call a round
// trip and a pause. (First calls to several targets at once each push.)
rt::awaitable<bool> push_first_announcement(std::shared_ptr<const AnnounceUses> uses, std::uint64_t peer);

// ---- the storage sinks ----

// What a sink's announcement reports: what the announcement reports, or kRefused for a heat
// rate that is not finite.
using SinkResult = std::expected<void, NodeError>;

rt::awaitable<SinkResult> announce_heat(std::shared_ptr<const AnnounceUses> uses, std::uint64_t key, double rate);
rt::awaitable<SinkResult> withdraw_heat(std::shared_ptr<const AnnounceUses> uses, std::uint64_t key);
struct HeatEntry {
  std::uint64_t key = 0;
  std::optional<double> rate;  // none: withdraw
};
rt::awaitable<SinkResult> announce_heat_batch(std::shared_ptr<const AnnounceUses> uses, std::vector<HeatEntry> entries);
rt::awaitable<SinkResult> announce_chain(std::shared_ptr<const AnnounceUses> uses, std::uint64_t chain, std::uint64_t sequence);
rt::awaitable<SinkResult> withdraw_chain(std::shared_ptr<const AnnounceUses> uses, std::uint64_t chain);

// ---- corrective re-announcements ----

// True when the caller may send one corrective re-announcement toward `peer`: at most one
// claim per peer until released, at most 8 per 10-second window.
bool claim_corrective_announce(const AnnounceUses& u, std::uint64_t peer);
// The forced re-announcement after a granted claim; an error releases the claim and its
// budget unit, an outcome keeps the claim.
rt::awaitable<AnnounceResult> reannounce_for_authorization(std::shared_ptr<const AnnounceUses> uses, std::uint64_t peer);

}  // namespace vyx::mesh::node::announce
