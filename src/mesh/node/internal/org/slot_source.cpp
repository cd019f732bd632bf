/*
 * Answers the routing registry in two steps: a snapshot resolves slots to providers without
 * keeping any lock, and a later pin proves that the snapshot still holds. The link between them is
 * the token, a list of the revision, generations, flags and grant serials that the answer rested
 * on. The pin recomputes it with the three locks held and refuses on any difference. A pin that is
 * granted keeps those locks until it is destroyed, so the registry's commit runs against unchanged
 * state.
 */
#include "mesh/node/internal/org/slot_source.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include "mesh/org/cert.h"

namespace vyx::mesh::node::org_state {

namespace {

constexpr std::uint64_t kSlotMax = std::numeric_limits<std::uint64_t>::max();

// Adds without wrapping: with b = 300, any a above the maximum less 300 gives the maximum, where a
// plain sum would wrap to a small number and make a far-off expiry look long past.
std::uint64_t slot_add_saturating(std::uint64_t a, std::uint64_t b) { return a > kSlotMax - b ? kSlotMax : a + b; }

// One installed grant of a granted slot's audience (grant id, audience id).
struct GrantAuthority {
  // Borrowed from the consumer-grant snapshot, so the caller must hold that snapshot for as long
  // as it uses the map.
  const org::OrgCapabilityGrant* grant = nullptr;
  // The grant's serial, which goes into the token and the slot's stamp.
  std::uint64_t word = 0;
  std::uint64_t expiry_bound = 0;
};
using SlotAudience = std::pair<org::Bytes32, org::Bytes32>;
using GrantInstallations = std::map<SlotAudience, GrantAuthority>;

// The grants the keys' granted slots stand on, at `now`: held by the node, bound to the
// slot's audience, verified, and inside their window widened by kGrantInstallSkewSecs.
GrantInstallations grant_installations_for(std::span<const org::SlotKey> keys, const org::ConsumerGrantSnapshot* grants,
                                           std::uint64_t now) {
  GrantInstallations out;
  if (!grants) return out;
  for (const auto& key : keys) {
    if (key.scope.kind != 2) continue;
    const SlotAudience audience{key.scope.first, key.scope.second};
    // Several keys may share an audience and differ in capability; once one has been accepted, the
    // signature is not verified again for the others.
    if (out.contains(audience)) continue;
    const auto* entry = grants->find(key.scope.first);
    if (!entry) continue;
    const auto& g = entry->grant;
    if (!g.discovery || g.discovery->audience_id != key.scope.second) continue;
    if (!g.verify()) continue;
    // The lower edge is clamped at 0 because the subtraction is unsigned. For a window of 1000 to
    // 2000 the grant counts from 700 up to and including 2299, and is refused at 2300; with a
    // not_before of 200 it counts from 0.
    if (now < (g.not_before > kGrantInstallSkewSecs ? g.not_before - kGrantInstallSkewSecs : 0)) continue;
    if (now >= slot_add_saturating(g.not_after, kGrantInstallSkewSecs)) continue;
    out.emplace(audience, GrantAuthority{&g, g.serial, slot_add_saturating(g.not_after, kGrantInstallSkewSecs)});
  }
  return out;
}

// The two places that build a token must agree on this layout, since tokens are compared whole.
// The grant count comes before the serials, and the serials follow the map's audience order, so
// the order of the keys doesn't matter. One grant of serial 42 at revision 7, generation 3 and
// revocation version 5 gives {7, 3, 5, 0, 0, 1, 42}.
org::SourceToken make_token(std::uint64_t revision, std::uint64_t generation,
                            const ScopedSlotSource::RevocationView& revocation, bool terminal,
                            const GrantInstallations& grants) {
  org::SourceToken t{revision, generation, revocation.version, revocation.poisoned ? 1u : 0u, terminal ? 1u : 0u,
                     grants.size()};
  for (const auto& [key, g] : grants) t.push_back(g.word);
  return t;
}

// The keys' providers sorted by provider, the highest version first among equal providers,
// one per provider.
org::ProviderList unique_providers(std::vector<org::PrivateCapabilityProvider> v) {
  std::sort(v.begin(), v.end(), [](const auto& a, const auto& b) {
    if (a.provider != b.provider) return a.provider < b.provider;
    return a.version > b.version;
  });
  // std::unique keeps the first of each run, so the sort above decides which version survives:
  // (A,3), (A,5), (B,1) becomes (A,5), (B,1).
  v.erase(std::unique(v.begin(), v.end(), [](const auto& a, const auto& b) { return a.provider == b.provider; }),
          v.end());
  return std::make_shared<const std::vector<org::PrivateCapabilityProvider>>(std::move(v));
}

// The immutable result of one snapshot call; it owns its entries and needs no lock to be read.
class ScopedSourceSnapshot final : public org::SourceSnapshot {
 public:
  struct Entry {
    org::ProviderList providers;
    std::shared_ptr<const SlotStamp> stamp;
    std::uint64_t deadline = kSlotMax;
  };
  ScopedSourceSnapshot(org::SourceToken token, std::uint64_t grant_generation, std::map<org::SlotKey, Entry> entries)
      : token_(std::move(token)), grant_generation_(grant_generation), entries_(std::move(entries)) {}

  org::SourceToken token() const override { return token_; }
  org::SlotProviders providers(const org::SlotKey& key) const override {
    org::SlotProviders out;
    out.grant_generation = grant_generation_;
    auto it = entries_.find(key);
    if (it == entries_.end()) {
      // A key without an entry still gets a list, an empty one, so the reader need not test for
      // null; the stamp is left unset.
      out.providers = std::make_shared<const std::vector<org::PrivateCapabilityProvider>>();
      out.grants_exhausted = key.scope.kind == 2 && grant_generation_ == kGrantGenerationExhausted;
      return out;
    }
    out.stamp = it->second.stamp;
    out.providers = it->second.providers;
    out.expires_at = it->second.deadline;
    return out;
  }

 private:
  org::SourceToken token_;
  std::uint64_t grant_generation_;
  std::map<org::SlotKey, Entry> entries_;
};

// Owns the three locks taken by pin_if_current together with the epoch read under them, so the
// epoch stays true for the life of the pin.
class ScopedCommitPin final : public org::SourceCommitPin {
 public:
  ScopedCommitPin(std::unique_lock<std::mutex> generation, std::unique_lock<std::mutex> commit,
                  std::unique_lock<std::mutex> grants, std::shared_ptr<org::OrgRevocationStore> store,
                  org::SourceEpoch epoch)
      : generation_(std::move(generation)),
        commit_(std::move(commit)),
        grants_(std::move(grants)),
        store_(std::move(store)),
        epoch_(epoch) {}
  // Released in the order taken: the generation lock, the commit lock, the grant lock.
  ~ScopedCommitPin() override {
    // The members' own destructors would release in reverse. All three locks must still be owned
    // here, because unlock() on a unique_lock that owns nothing throws.
    generation_.unlock();
    commit_.unlock();
    grants_.unlock();
  }

  org::SourceEpoch epoch() const override { return epoch_; }
  // Runs the action only if the revocation store is still at the publication the epoch recorded.
  // The store is not covered by the three locks, so it is pinned separately, and that pin lives
  // until the action has returned. Without a store there is nothing to compare and the action runs
  // at once.
  std::optional<org::ApplyOutcome> settle_if_current(const std::function<org::ApplyOutcome()>& action) override {
    if (!store_) return action();
    const org::PublicationPin pin = store_->pin_publication();
    // A pin may have been granted over a poisoned view, since the token carries that flag; its
    // settlement is refused here.
    if (pin.exhausted() || pin.poisoned()) return std::nullopt;
    if ((epoch_.flags != 0) != pin.poisoned() || pin.generation() != epoch_.revocation_publication) return std::nullopt;
    return action();
  }

 private:
  std::unique_lock<std::mutex> generation_;
  std::unique_lock<std::mutex> commit_;
  std::unique_lock<std::mutex> grants_;
  std::shared_ptr<org::OrgRevocationStore> store_;
  org::SourceEpoch epoch_;
};

}  // namespace

// Takes shared handles to the parts of the org state and keeps no reference to `org` itself.
ScopedSlotSource::ScopedSlotSource(const OrgState& org, std::shared_ptr<discovery::NodeSessionRouting> sessions)
    : revocation_store_(org.revocation_store_slot()),
      scoped_(org.scoped_discovery()),
      publication_(org.scoped_publication()),
      consumer_grants_(org.consumer_grants()),
      authority_generation_(org.authority_generation()),
      snapshot_counter_(org.slot_snapshot_counter()),
      sessions_(std::move(sessions)) {}

// Loads the store afresh, so a replaced store is seen on the next call. Both callers hold the
// authority generation lock around it, which ties the view to the generation read beside it.
ScopedSlotSource::RevocationView ScopedSlotSource::revocation_view() const {
  RevocationView v;
  v.store = revocation_store_->load();
  if (!v.store) return v;
  const auto publication = v.store->publication();
  // An exhausted publication counts as poisoned, and its version is reported as 0; the separate
  // flag in the token tells that from having no store.
  v.poisoned = publication.exhausted || v.store->is_poisoned();
  v.version = v.poisoned ? 0 : publication.generation;
  return v;
}

std::unique_ptr<org::SourceSnapshot> ScopedSlotSource::snapshot(std::span<const org::SlotKey> keys) {
  snapshot_counter_->fetch_add(1, std::memory_order_relaxed);
  const std::uint64_t now = org::current_timestamp();
  RevocationView revocation;
  std::uint64_t generation = 0;
  bool retired = false;
  {
    // Held just long enough to read the revocation view, generation and retired flag as one set;
    // the slower grant verification below runs without it.
    auto held = authority_generation_->hold();
    revocation = revocation_view();
    generation = authority_generation_->generation_held();
    retired = authority_generation_->retired_held();
  }
  // The lookups dereference the floors, so a default state takes the place of a missing store.
  const auto floors = revocation.store ? revocation.store->snapshot() : std::make_shared<const org::OrgRevocationState>();
  const auto grant_snapshot = consumer_grants_->load();
  const GrantInstallations grants = grant_installations_for(keys, grant_snapshot.get(), now);
  const std::uint64_t grant_generation = consumer_grants_->generation();  // read without its lock

  std::map<org::SlotKey, ScopedSourceSnapshot::Entry> entries;
  std::uint64_t misses = 0;
  // Revision and entries come out of one critical section, so the revision in the token is the one
  // the providers were read at.
  auto [revision, closed] = scoped_->with_state([&](const org::ScopedDiscoveryState& st) {
    const bool closed_now = st.revision_saturated();
    if (keys.empty()) return std::pair{st.revision(), closed_now};
    // In these states no key is resolved and each counts as a miss. Retired and closed also set
    // the token's terminal flag, so such a token can't be pinned later.
    if (retired || closed_now || revocation.poisoned) {
      misses = keys.size();
      return std::pair{st.revision(), closed_now};
    }
    for (const auto& key : keys) {
      if (key.scope.kind == 1) {
        auto stamp = std::make_shared<SlotStamp>();
        stamp->authority_generation = generation;
        // An owner-scope entry gets no deadline, and its stamp keeps the default serial and
        // expiry. A lookup that finds no provider still makes an entry and is not a miss.
        entries[key] = {unique_providers(st.find_scope_exact_private_providers(key.capability, key.scope, now, *floors)),
                        std::move(stamp), kSlotMax};
        continue;
      }
      if (key.scope.kind == 2) {
        auto g = grants.find({key.scope.first, key.scope.second});
        if (g != grants.end()) {
          std::vector<org::PrivateCapabilityProvider> providers;
          for (const auto* record : st.store().find_capabilities_for_grant(*g->second.grant, now, *floors)) {
            // The grant lookup is not narrowed to a capability, so each record is checked against
            // the capabilities indexed for its scope and provider. The binary search relies on
            // that list being sorted.
            auto listed = st.index().record_capabilities().find(org::ScopedStoreKey{record->scope, record->provider});
            if (listed == st.index().record_capabilities().end() || !listed->second) continue;
            if (!std::binary_search(listed->second->begin(), listed->second->end(), key.capability)) continue;
            providers.push_back(org::PrivateCapabilityProvider::from_verified(*record));
          }
          auto stamp = std::make_shared<SlotStamp>();
          stamp->authority_generation = generation;
          stamp->grant_serial = g->second.word;
          stamp->expiry_bound = g->second.expiry_bound;
          // The entry expires with the widened grant window, the same bound that its stamp
          // carries.
          entries[key] = {unique_providers(std::move(providers)), std::move(stamp), g->second.expiry_bound};
          continue;
        }
      }
      // Reached by a granted slot without a usable grant and by a scope of any other kind.
      ++misses;
    }
    return std::pair{st.revision(), closed_now};
  });
  misses_.fetch_add(misses, std::memory_order_relaxed);
  auto token = make_token(revision, generation, revocation, retired || closed, grants);
  return std::make_unique<ScopedSourceSnapshot>(std::move(token), grant_generation, std::move(entries));
}

// Returns null when anything the token covers has moved. `keys` must name the same granted
// audiences as the snapshot's keys, because the grant part of the token is derived from them.
std::unique_ptr<org::SourceCommitPin> ScopedSlotSource::pin_if_current(std::span<const org::SlotKey> keys,
                                                                       const org::SourceToken& token) {
  // These three are taken in the shared lock order and before any fact is read; a value read
  // earlier could change before its lock was held.
  auto generation_lock = authority_generation_->hold();
  std::unique_lock commit_lock(publication_->lock());
  auto grant_lock = consumer_grants_->hold();
  const RevocationView revocation = revocation_view();
  const auto [revision, closed] = scoped_->with_state(
      [](const org::ScopedDiscoveryState& st) { return std::pair{st.revision(), st.revision_saturated()}; });
  const std::uint64_t generation = authority_generation_->generation_held();
  const bool retired = authority_generation_->retired_held();
  const auto grant_snapshot = consumer_grants_->load();
  // The clock is read again, so a grant whose window closed since the snapshot drops out, the
  // count changes and the pin is refused.
  const GrantInstallations grants = grant_installations_for(keys, grant_snapshot.get(), org::current_timestamp());
  // The token is rebuilt with the terminal flag clear, so one made in a terminal state differs in
  // that word even if all else matches.
  if (retired || closed || make_token(revision, generation, revocation, false, grants) != token) {
    grant_lock.unlock();
    commit_lock.unlock();
    generation_lock.unlock();
    return nullptr;
  }
  const org::SourceEpoch epoch{revision, generation, revocation.version, static_cast<std::uint8_t>(revocation.poisoned)};
  return std::make_unique<ScopedCommitPin>(std::move(generation_lock), std::move(commit_lock), std::move(grant_lock),
                                           revocation.store, epoch);
}

// Closed is tested before Poisoned, so a source that is both reports Closed.
org::SourceLiveness ScopedSlotSource::liveness() {
  if (authority_generation_->retired()) return org::SourceLiveness::Closed;
  if (scoped_->with_state([](const org::ScopedDiscoveryState& st) { return st.revision_saturated(); })) {
    return org::SourceLiveness::Closed;
  }
  const auto store = revocation_store_->load();
  if (store && store->is_poisoned()) return org::SourceLiveness::Poisoned;
  return org::SourceLiveness::Live;
}

org::SessionObservation ScopedSlotSource::session_view() {
  org::SessionObservation view;
  auto projection = sessions_->projection();
  // Read from the same projection that is handed out, so the two agree even if the sessions change
  // meanwhile; it must come before the move.
  view.generation = projection->generation();
  view.view = std::move(projection);
  view.current_generation = sessions_->generation_cell();
  return view;
}

// The source is kept here as well as given to the registry, so both share its ownership.
void OrgState::build_routing(std::shared_ptr<discovery::NodeSessionRouting> sessions) {
  auto source = std::make_shared<ScopedSlotSource>(*this, std::move(sessions));
  slot_source_ = source;
  org_routing_ = org::NodeOrgRoutingRegistry::create(std::move(source), org_routing_wake_, org_routing_stats_);
}

}  // namespace vyx::mesh::node::org_state
