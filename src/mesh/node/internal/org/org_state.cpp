/*
 * Installs the node's organisation authority and revocation store and carries raised floors to
 * whatever depends on them. A raise retracts ownership in the capability fold, advances the
 * routing generation and hides scoped records, whether it arrives through the subscribed callback
 * or is already present in a newly installed store. Installations are serialised by the install
 * lock, while readers load the authority and store from atomic slots without it. The remaining
 * functions prepare admission and authority for construction and spawn the expiry and routing
 * loops.
 */
#include "mesh/node/internal/org/org_state.h"

#include <vector>

#include "crypto/blake3.h"
#include "mesh/fold/capability_bridge.h"
#include "mesh/node/internal/liveness/expiry_timer.h"

namespace vyx::mesh::node::org_state {

namespace {

void saturating_increment(std::atomic<std::uint64_t>& counter) {
  std::uint64_t v = counter.load();
  // A failed exchange reloads v, so the limit is tested again on each retry. At the maximum the
  // loop ends and the counter stays there instead of wrapping to 0.
  while (v != std::numeric_limits<std::uint64_t>::max() && !counter.compare_exchange_weak(v, v + 1)) {
  }
}

std::shared_ptr<const discovery::ScopedExpirySource> expiry_source(std::shared_ptr<org::ScopedDiscovery> scoped) {
  // Both lambdas hold their own reference to the discovery state, so the source stays usable for
  // as long as someone keeps it.
  discovery::ScopedExpirySource s;
  s.next_expiry_unix_secs = [scoped] {
    return scoped->with_state([](const org::ScopedDiscoveryState& st) { return st.next_expiry(); });
  };
  s.sweep_expired = [scoped](std::uint64_t now) {
    return scoped->with_state([&](org::ScopedDiscoveryState& st) {
      const std::uint64_t before = st.revision();
      st.sweep_expired(now);
      return std::pair{before, st.revision()};
    });
  };
  return std::make_shared<const discovery::ScopedExpirySource>(std::move(s));
}

// Advances the routing authority generation and tells the registry (when there is one) what
// that invalidates, outside the generation's lock.
void advance_authority(AuthorityGeneration& generation, org::NodeOrgRoutingRegistry* registry) {
  // advance() has released its mutex by the time it returns. Going from 7 to 8 invalidates what is
  // older than 8; at the maximum the first call retires the registry and later calls do nothing.
  const auto a = generation.advance();
  if (!registry) return;
  if (a.step == AuthorityGeneration::Step::kAdvanced) registry->invalidate_authority_older_than(a.generation);
  if (a.step == AuthorityGeneration::Step::kRetiredNow) registry->retire_terminal();
}

// Hides scoped records below the raised floors and publishes the revision when it moved:
// the publication's lock before the state's mutex.
void hide_scoped_below(discovery::ScopedMutationPublication& publication, org::ScopedDiscovery& scoped,
                       std::span<const org::RaisedFloor> raised) {
  // Held across the change and its publication, so no other holder of this lock, such as an ingest
  // commit, can slip a revision in between.
  std::lock_guard lock(publication.lock());
  const auto revisions = scoped.with_state([&](org::ScopedDiscoveryState& st) {
    const std::uint64_t before = st.revision();
    st.note_floors_raised(raised);
    return std::pair{before, st.revision()};
  });
  publication.publish_if_changed(revisions.first, revisions.second);
}

void retract(fold::CapabilityFoldHandle& fold, std::span<const org::RaisedFloor> raised) {
  for (const auto& r : raised) {
    fold::capability_bridge::retract_floored_ownership(fold, r.org.bytes(), r.member, r.floor);
  }
}

}  // namespace

// scoped_expiry_ is built from scoped_discovery_, which works because scoped_discovery_ is
// declared earlier in the class and so is already initialised.
OrgState::OrgState(std::shared_ptr<org::AdmissionReplayGuard> replay, std::shared_ptr<org::AdmissionFailureLimiter> limiter,
                   const rt::TaskGroup& node_tasks)
    : admission_replay_(std::move(replay)),
      admission_failures_(std::move(limiter)),
      scoped_expiry_(expiry_source(scoped_discovery_)),
      tasks_(node_tasks.child()) {}

void OrgState::note_routing_stopped() const { routing_health_->store(org::RoutingHealth::stopped()); }

rt::JoinHandle<void> OrgState::spawn_exact_expiry() {
  // Subscribing here and not inside the task ties the subscription to this call, whenever the task
  // first gets to run.
  auto revisions = scoped_publication_->subscribe();
  return tasks_.spawn(
      liveness::exact_expiry_timer(scoped_publication_, std::move(revisions), scoped_expiry_, tasks_.signal()));
}

// Nothing here stops a second supervisor: the caller must first have won
// claim_routing_supervisor(), which also refuses when there is no registry.
rt::JoinHandle<void> OrgState::spawn_routing_supervisor() {
  org::RoutingSupervisor supervisor(scoped_discovery_, routing_health_, org_supervisor_stats_);
  auto revisions = scoped_publication_->subscribe();
  return tasks_.spawn(org::RoutingSupervisor::run(std::move(supervisor), std::move(revisions), org_routing_,
                                                  org_routing_wake_, tasks_.signal()));
}

std::expected<AdmissionState, std::string> build_admission(const MeshNodeConfig& config) {
  auto limiter = org::AdmissionFailureLimiter::try_new(config.admission_rate_limit);
  if (!limiter) return std::unexpected("invalid admission rate-limit config: " + org::message(limiter.error()));
  auto replay = org::AdmissionReplayGuard::create(config.admission_replay);
  if (!replay) return std::unexpected("invalid AdmissionReplayConfig: " + org::message(replay.error()));
  return AdmissionState{std::move(*replay), std::move(*limiter)};
}

std::expected<std::shared_ptr<const org::NodeAuthority>, std::string> open_node_authority(
    const MeshNodeConfig& config, const identity::EntityId& entity_id) {
  // Without a configured directory the call succeeds with a null pointer, so a caller has to test
  // the inner pointer as well as the expected.
  if (!config.node_authority_dir) return std::shared_ptr<const org::NodeAuthority>();
  auto opened = org::NodeAuthority::open(*config.node_authority_dir, entity_id);
  if (!opened) return std::unexpected(org::message(opened.error()));
  return std::make_shared<const org::NodeAuthority>(std::move(*opened));
}

org::FloorsRaisedCallback floor_raise_callback(const OrgState& org,
                                               std::shared_ptr<fold::CapabilityFoldHandle> capability_fold,
                                               std::weak_ptr<org::OrgRevocationStore> subscribed) {
  // Captures the shared pieces, not org itself, so the callback holds no reference to the
  // OrgState. The registry pointer is copied now: if build_routing has not run yet, this callback
  // will not reach the registry created later.
  return [installed = org.revocation_store_slot(), subscribed = std::move(subscribed), fold = std::move(capability_fold),
          generation = org.authority_generation(), registry = org.routing(), publication = org.scoped_publication(),
          scoped = org.scoped_discovery()](std::span<const org::RaisedFloor> raised) {
    auto mine = subscribed.lock();
    if (!mine) return;
    // Ignores a store that has been replaced, and one subscribed to but not yet in the slot.
    // Floors raised in that second window are picked up by the installer's walk over the handle's
    // snapshot.
    if (installed->load() != mine) return;
    retract(*fold, raised);
    advance_authority(*generation, registry.get());
    hide_scoped_below(*publication, *scoped, raised);
  };
}

std::expected<InstallOutcome, org::OrgAuthorityError> OrgState::install_authority(
    const std::shared_ptr<fold::CapabilityFoldHandle>& capability_fold, const identity::EntityId& entity_id,
    std::shared_ptr<const org::NodeAuthority> authority, const std::optional<Key32>& sensing_owner_root) {
  std::lock_guard install(*install_lock_);
  const org::OrgId& candidate_org = authority->config().owner_org;
  if (sensing_owner_root && canonical_sensing_commitment(candidate_org) == *sensing_owner_root) {
    return std::unexpected(org::OrgAuthorityError::sensing_root_collision(candidate_org));
  }
  const auto& store = authority->revocation_store();
  const auto installed_store = revocation_store_->load();
  // The guard lives until the function returns, so it spans the floor checks as well as the swap.
  // The installed store is null on a first installation.
  const auto guard = store->lock_publish(installed_store.get());
  const auto floors = store->snapshot();
  if (auto ok = authority->config().self_verify(entity_id, *floors); !ok) return std::unexpected(ok.error());

  const auto installed = node_authority_.load();
  // A new authority may replace the installed one only within the same organisation.
  if (installed && installed->config().owner_org != candidate_org) {
    return std::unexpected(org::OrgAuthorityError::already_owned(installed->config().owner_org, candidate_org));
  }
  // Compares object identity: an authority opened a second time from the same directory is a
  // different object and counts as a change.
  const bool swap_authority = installed != authority;
  const auto poisoned = [&] {
    return org::OrgAuthorityError::from_revocation(
        {org::OrgRevocationErrc::kPoisoned, store->backing_path().string(), {}, 0, {}});
  };
  if (store->is_poisoned()) return std::unexpected(poisoned());

  const auto current_store = revocation_store_->load();
  // The slot holds a copied handle made further down, not the authority's own store pointer, so
  // shares_core_with is what recognises the same store coming back.
  const bool same_store = current_store && (current_store == store || current_store->shares_core_with(*store));
  if (same_store) {
    if (!swap_authority) return InstallOutcome::kUnchanged;
    // The store, its subscription and the effects of its floors are already in place, so only the
    // authority is swapped.
    node_authority_.store(std::move(authority));
    advance_authority(*authority_generation_, org_routing_.get());
    saturating_increment(*authority_epoch_);
    return InstallOutcome::kChanged;
  }

  // A different store: it must not be poisoned, nor lower any installed floor.
  if (store->is_poisoned()) return std::unexpected(poisoned());
  if (current_store) {
    // Walks the installed floors only, so the candidate may add floors or raise them. An installed
    // floor of 5 against 4 in the candidate refuses the whole installation before anything has
    // changed.
    for (const auto& [key, floor] : current_store->snapshot()->floors()) {
      if (floor > floors->floor_for(key.org, key.member)) {
        return std::unexpected(org::OrgAuthorityError::from_revocation(
            {org::OrgRevocationErrc::kWouldLowerInstalled, store->backing_path().string(), {}, 0, {}}));
      }
    }
  }
  // A handle of its own gives this installation a distinct identity, which the callback compares
  // with the slot.
  auto handle = std::make_shared<org::OrgRevocationStore>(*store);
  {
    // Subscribing comes before the slot is set, so no raise after the installation goes unheard.
    auto subscription = handle->subscribe_floors_raised(floor_raise_callback(*this, capability_fold, handle));
    raise_subscription_.replace(std::move(subscription));
  }
  revocation_store_->store(handle);
  if (swap_authority) node_authority_.store(std::move(authority));
  advance_authority(*authority_generation_, org_routing_.get());

  // What the installed floors already forbid.
  std::vector<org::RaisedFloor> present;
  // These floors were there before the subscription and may never arrive as raises, so they are
  // applied by hand.
  for (const auto& [key, floor] : handle->snapshot()->floors()) present.push_back({key.org, key.member, floor});
  retract(*capability_fold, present);
  // Also hides records that an ingest committed against the old store just before the swap, since
  // this waits for the same commit lock.
  hide_scoped_below(*scoped_publication_, *scoped_discovery_, present);
  saturating_increment(*authority_epoch_);
  return InstallOutcome::kChanged;
}

Key32 canonical_sensing_commitment(const org::OrgId& org) {
  // The context string is part of the result: changing it changes every commitment, and the
  // collision check in install_authority would stop matching roots derived with the old one.
  const auto d = crypto::blake3_derive_key("vyx.sensing.org-audience.v1", ByteView(org.bytes().data(), 32));
  Key32 out{};
  std::copy(d.begin(), d.end(), out.begin());
  return out;
}

std::expected<void, org::OrgAuthorityError> OrgState::enable_owner_cert_emission() {
  if (!node_authority_.load()) return std::unexpected(org::OrgAuthorityError::owner_cert_emission_requires_authority());
  // The switch is set before the epoch moves, so a reader that sees the new epoch also sees
  // emission enabled. Calling this again advances the epoch again.
  owner_cert_emission_.store(true);
  saturating_increment(security_epoch_);
  return {};
}

}  // namespace vyx::mesh::node::org_state
