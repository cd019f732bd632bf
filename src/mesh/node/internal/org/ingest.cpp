/*
 * Checks one scoped announcement against the node's authority, revocation floors and consumer
 * grants, decrypts it and stores it as a discovery record. The work runs in two phases: a
 * verification phase takes references to the authority, store and grant snapshot without the
 * scoped commit lock, then a commit phase takes that lock and confirms those same objects are
 * still installed. If anything moved in between, the record is dropped as Raced instead of being
 * stored on outdated evidence. An announcement goes down either the owner path or the grant path,
 * and both produce the same kind of record.
 */
#include "mesh/node/internal/org/ingest.h"

#include <algorithm>
#include <mutex>
#include <optional>
#include <vector>

#include "mesh/capability/capability_set.h"
#include "mesh/org/grant.h"
#include "mesh/org/scoped_ingest.h"

namespace vyx::mesh::node::org_state {

namespace {

constexpr std::uint64_t kIngestMax = std::numeric_limits<std::uint64_t>::max();

// Adds without wrapping: kIngestMax - b cannot underflow, so the test is exact. With a =
// kIngestMax - 5 and b = 10 the result is kIngestMax, where a plain sum would wrap to 4 and make a
// far-off expiry look past.
std::uint64_t ingest_add_saturating(std::uint64_t a, std::uint64_t b) { return a > kIngestMax - b ? kIngestMax : a + b; }

ScopedIngestResult result(ScopedIngestOutcome o, bool release = false) { return {o, release}; }

// The declared capability ids of an opened descriptor: sorted, unique; none when it does not
// decode as a capability set.
std::vector<org::CapabilityAuthorityId> declared_capabilities(ByteView plaintext) {
  std::vector<org::CapabilityAuthorityId> ids;
  auto set = capability::CapabilitySet::from_bytes(plaintext);
  if (!set) return ids;
  for (const auto& tag : set->tags) ids.push_back(org::CapabilityAuthorityId::for_tag(tag.to_string()));
  // std::unique drops only adjacent duplicates, so the sort has to come first.
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  return ids;
}

// The checks of a grant-audience announcement against the held grant and its secret, in order.
bool grant_admits(const org::ScopedCapabilityAnnouncement& ann, const org::OrgCapabilityGrant& g,
                  const org::OrgAudienceSecret& s, const org::OrgId& own_org, std::uint64_t now, std::uint64_t skew) {
  // The held secret is tied to the grant first, then the announcement to both, before verify()
  // runs on the grant itself.
  if (s.grant_id() != g.grant_id) return false;
  if (!g.discovery) return false;
  if (s.audience_id() != g.discovery->audience_id) return false;
  if (g.discovery->audience_commitment != s.commitment()) return false;
  if (ann.audience_id != s.audience_id()) return false;
  if (g.grant_id != ann.grant_id) return false;
  if (!g.verify()) return false;
  if (!g.is_valid_at_with_skew(now, skew)) return false;
  if (g.grantee_org != own_org) return false;
  if (!g.has_right(org::kRightDiscover)) return false;
  if (ann.org != g.issuer_org) return false;
  // For AnyNodeOwnedBy the target value holds an organisation and must be the issuer's; for any
  // other kind it holds one node and must be the announcing provider.
  if (g.target.kind == org::GrantTarget::Kind::AnyNodeOwnedBy) {
    if (g.target.value != g.issuer_org.bytes()) return false;
  } else if (g.target.value != ann.provider.bytes()) {
    return false;
  }
  return true;
}

}  // namespace

ScopedIngestResult ingest_scoped_announcement(OrgState& org, const org::ScopedCapabilityAnnouncement& ann,
                                              std::uint64_t now) {
  // Preconditions.
  const auto authority = org.authority();
  if (!authority) return result(ScopedIngestOutcome::NotForThisNode);
  const auto store = org.revocation_store();
  // An empty floor state stands in when no store is installed, so the later dereferences of floors
  // need no null test.
  std::shared_ptr<const org::OrgRevocationState> floors = std::make_shared<const org::OrgRevocationState>();
  std::uint64_t store_version = 0;
  if (store) {
    if (store->is_poisoned()) return result(ScopedIngestOutcome::StorePoisoned, true);
    // The generation is read before the snapshot. If the store publishes between the two reads,
    // the recorded generation is the older one and the comparison at commit fails, which is the
    // harmless direction.
    const auto publication = store->publication();
    if (publication.exhausted) return result(ScopedIngestOutcome::NotForThisNode);
    store_version = publication.generation;
    floors = store->snapshot();
  }
  const std::uint64_t skew = authority->config().verification_skew_secs;
  const org::OrgId& own_org = authority->config().owner_org;
  // A default-valued grant_id selects the owner audience; any other value must name a grant the
  // node holds.
  const bool owner_audience = ann.grant_id == org::Bytes32{};

  // grant points into the snapshot, so grants must stay alive as long as grant is used. The same
  // pointer is compared again at commit.
  std::shared_ptr<const org::ConsumerGrantSnapshot> grants;
  const org::ConsumerGrantEntry* grant = nullptr;
  if (!owner_audience) {
    grants = org.consumer_grants()->load();
    grant = grants ? grants->find(ann.grant_id) : nullptr;
    if (!grant || !grant->secret || grant->secret->audience_id() != ann.audience_id) {
      return result(ScopedIngestOutcome::NotForThisNode);
    }
  }
  const auto& own_cert = authority->config().owner_cert;
  // The node's own certificate must reach its floor: with a floor of 4, generation 3 is refused
  // and generation 4 passes.
  if (own_cert.generation < floors->floor_for(own_org, own_cert.member)) return result(ScopedIngestOutcome::Rejected);

  // Verification, without any scoped lock.
  const org::ProviderCheckContext context{now, skew, *floors};
  // The record lives no longer than its shortest-lived evidence. With not_after 1000, expires_at
  // 900 and a skew of 30, expiry is 900 and the announcement is refused from 930 on; the grant
  // path may lower it further.
  std::uint64_t expiry = std::min(ann.provider_cert.not_after, ann.expires_at);
  std::optional<Bytes> plaintext;
  org::CapabilityAudienceScope scope;
  if (owner_audience) {
    if (ann.org != own_org || ann.audience_id != authority->owner_audience().audience_id()) {
      return result(ScopedIngestOutcome::Rejected);
    }
    if (org::verify_provider_membership(ann, own_org, context) != org::ScopedCheck::Accepted) {
      return result(ScopedIngestOutcome::Rejected);
    }
    if (now >= ingest_add_saturating(expiry, skew)) return result(ScopedIngestOutcome::Rejected);
    auto opened = ann.open_with(authority->owner_audience().audience_key().view());
    if (!opened) return result(ScopedIngestOutcome::Rejected);
    plaintext = std::move(*opened);
    scope = org::CapabilityAudienceScope::owner(own_org, ann.audience_id);
  } else {
    const auto& g = grant->grant;
    if (!grant_admits(ann, g, *grant->secret, own_org, now, skew)) return result(ScopedIngestOutcome::Rejected);
    if (org::verify_provider_membership(ann, g.issuer_org, context) != org::ScopedCheck::Accepted) {
      return result(ScopedIngestOutcome::Rejected);
    }
    expiry = std::min(expiry, g.not_after);
    if (now >= ingest_add_saturating(expiry, skew)) return result(ScopedIngestOutcome::Rejected);
    auto opened = ann.open_with(grant->secret->audience_key().view());
    if (!opened) return result(ScopedIngestOutcome::Rejected);
    // This check needs the decrypted descriptor, so it can only follow open_with. It keeps a grant
    // for one capability from admitting a descriptor that does not match it.
    if (org::descriptor_binds_grant_capability(*opened, g.capability) != org::ScopedCheck::Accepted) {
      return result(ScopedIngestOutcome::Rejected);
    }
    plaintext = std::move(*opened);
    scope = org::CapabilityAudienceScope::grant(ann.grant_id, ann.audience_id);
  }
  // Must run before plaintext is moved into the record. A descriptor that does not decode gives an
  // empty list here, not a refusal.
  auto declared = std::make_shared<const std::vector<org::CapabilityAuthorityId>>(declared_capabilities(*plaintext));

  org::VerifiedScopedCapability record;
  record.payload = std::move(*plaintext);
  record.provider = ann.provider;
  record.org = ann.org;
  record.version = ann.version;
  record.expires_at = expiry;
  record.generation = ann.provider_cert.generation;
  record.via_grant = !owner_audience;
  if (grant) record.grant_signature = grant->grant.signature;
  record.scope = scope;

  // Commit, under the scoped commit lock, while the state checked against is still installed.
  std::unique_lock commit(org.scoped_publication()->lock());
  const auto store_now = org.revocation_store();
  bool current = org.authority() == authority && store_now == store;
  if (current && store_now) {
    const auto publication = store_now->publication();
    current = !store_now->is_poisoned() && !publication.exhausted && publication.generation == store_version;
  }
  // Compares snapshot identity, so replacing the grants for an unrelated reason also counts as a
  // race. Owner announcements do not depend on grants and skip it.
  if (current && !owner_audience) current = org.consumer_grants()->load() == grants;
  if (!current) {
    commit.unlock();
    const auto installed = org.revocation_store();
    // A changed store, or an unchanged one whose generations are not exhausted, lets a later copy
    // be judged again. With no store before or after, the entry is kept.
    const bool release = installed != store || (installed && !installed->publication().exhausted);
    return result(ScopedIngestOutcome::Raced, release);
  }

  org::InstalledGrantIds installed_grants;
  if (const auto held = org.consumer_grants()->load()) {
    for (const auto& [id, entry] : held->by_grant_id) installed_grants.insert(id);
  }
  const org::ScopedStoreKey key{scope, ann.provider};
  // Both revisions are read inside the same with_state call as the upsert, so the pair brackets
  // exactly this change and publish_if_changed can tell whether it moved anything.
  const auto [before, after, outcome] = org.scoped_discovery()->with_state([&](org::ScopedDiscoveryState& st) {
    const std::uint64_t rev = st.revision();
    const auto upsert = st.upsert_verified(key, std::move(record), declared, now, installed_grants);
    return std::tuple{rev, st.revision(), upsert.outcome};
  });
  org.scoped_publication()->publish_if_changed(before, after);
  commit.unlock();

  switch (outcome) {
    case org::UpsertOutcome::Inserted: return result(ScopedIngestOutcome::Inserted);
    case org::UpsertOutcome::Replaced: return result(ScopedIngestOutcome::Replaced);
    case org::UpsertOutcome::Stale: return result(ScopedIngestOutcome::NotNewer);
    case org::UpsertOutcome::NoRoom: return result(ScopedIngestOutcome::CapacityExhausted, true);
    case org::UpsertOutcome::TooManyCapabilities: return result(ScopedIngestOutcome::TooManyCapabilities);
    case org::UpsertOutcome::UnsupportedScope: break;
  }
  return result(ScopedIngestOutcome::Rejected);
}

}  // namespace vyx::mesh::node::org_state
