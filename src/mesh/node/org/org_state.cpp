#include "mesh/node/org/org_state.h"

#include <vector>

#include "mesh/fold/capability_bridge.h"

namespace vyx::mesh::node::org_state {

namespace {

void saturating_increment(std::atomic<std::uint64_t>& counter) {
  std::uint64_t v = counter.load();
  while (v != std::numeric_limits<std::uint64_t>::max() && !counter.compare_exchange_weak(v, v + 1)) {
  }
}

std::shared_ptr<const discovery::ScopedExpirySource> expiry_source(std::shared_ptr<org::ScopedDiscovery> scoped) {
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
  const auto a = generation.advance();
  if (!registry) return;
  if (a.step == AuthorityGeneration::Step::kAdvanced) registry->invalidate_authority_older_than(a.generation);
  if (a.step == AuthorityGeneration::Step::kRetiredNow) registry->retire_terminal();
}

// Hides scoped records below the raised floors and publishes the revision when it moved:
// the publication's lock before the state's mutex.
void hide_scoped_below(discovery::ScopedMutationPublication& publication, org::ScopedDiscovery& scoped,
                       std::span<const org::RaisedFloor> raised) {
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

OrgState::OrgState(std::shared_ptr<org::AdmissionReplayGuard> replay, std::shared_ptr<org::AdmissionFailureLimiter> limiter)
    : admission_replay(std::move(replay)),
      admission_failures(std::move(limiter)),
      scoped_expiry(expiry_source(scoped_discovery)) {}

std::expected<AdmissionState, std::string> build_admission(const MeshNodeConfig& config) {
  auto limiter = org::AdmissionFailureLimiter::try_new(config.admission_rate_limit);
  if (!limiter) return std::unexpected("invalid admission rate-limit config: " + org::message(limiter.error()));
  auto replay = org::AdmissionReplayGuard::create(config.admission_replay);
  if (!replay) return std::unexpected("invalid AdmissionReplayConfig: " + org::message(replay.error()));
  return AdmissionState{std::move(*replay), std::move(*limiter)};
}

std::expected<std::shared_ptr<const org::NodeAuthority>, std::string> open_node_authority(
    const MeshNodeConfig& config, const identity::EntityId& entity_id) {
  if (!config.node_authority_dir) return std::shared_ptr<const org::NodeAuthority>();
  auto opened = org::NodeAuthority::open(*config.node_authority_dir, entity_id);
  if (!opened) return std::unexpected(org::message(opened.error()));
  return std::make_shared<const org::NodeAuthority>(std::move(*opened));
}

org::FloorsRaisedCallback floor_raise_callback(const OrgState& org,
                                               std::shared_ptr<fold::CapabilityFoldHandle> capability_fold,
                                               std::weak_ptr<org::OrgRevocationStore> subscribed) {
  return [installed = org.revocation_store, subscribed = std::move(subscribed), fold = std::move(capability_fold),
          generation = org.authority_generation, registry = org.org_routing, publication = org.scoped_publication,
          scoped = org.scoped_discovery](std::span<const org::RaisedFloor> raised) {
    auto mine = subscribed.lock();
    if (!mine) return;
    if (installed->load() != mine) return;
    retract(*fold, raised);
    advance_authority(*generation, registry.get());
    hide_scoped_below(*publication, *scoped, raised);
  };
}

std::expected<void, org::OrgAuthorityError> install_node_authority(
    OrgState& org, const std::shared_ptr<fold::CapabilityFoldHandle>& capability_fold,
    const identity::EntityId& entity_id, std::shared_ptr<const org::NodeAuthority> authority) {
  std::lock_guard install(*org.authority_install_lock);
  const auto& store = authority->revocation_store();
  const auto floors = store->snapshot();
  if (auto ok = authority->config().self_verify(entity_id, *floors); !ok) return std::unexpected(ok.error());

  // The store: a poisoned one is refused; one that would lower an installed floor too.
  const auto guard = store->lock_publish(org.revocation_store->load().get());
  if (store->is_poisoned()) {
    return std::unexpected(org::OrgAuthorityError::from_revocation(
        {org::OrgRevocationErrc::kPoisoned, store->backing_path().string(), {}, 0, {}}));
  }
  auto handle = std::make_shared<org::OrgRevocationStore>(*store);
  if (auto previous = org.revocation_store->load()) {
    for (const auto& [key, floor] : previous->snapshot()->floors()) {
      if (floor > handle->snapshot()->floor_for(key.org, key.member)) {
        return std::unexpected(org::OrgAuthorityError::from_revocation(
            {org::OrgRevocationErrc::kWouldLowerInstalled, store->backing_path().string(), {}, 0, {}}));
      }
    }
  }
  {
    auto subscription = handle->subscribe_floors_raised(floor_raise_callback(org, capability_fold, handle));
    std::lock_guard lock(org.raise_subscription_mutex);
    org.revocation_raise_subscription = std::move(subscription);  // the previous one is released
  }
  org.revocation_store->store(handle);
  org.node_authority.store(std::move(authority));
  saturating_increment(*org.authority_epoch);
  advance_authority(*org.authority_generation, org.org_routing.get());

  // What the installed floors already forbid.
  std::vector<org::RaisedFloor> installed;
  for (const auto& [key, floor] : floors->floors()) installed.push_back({key.org, key.member, floor});
  retract(*capability_fold, installed);
  hide_scoped_below(*org.scoped_publication, *org.scoped_discovery, installed);
  return {};
}

std::expected<void, org::OrgAuthorityError> set_owner_cert_emission(OrgState& org) {
  if (!org.node_authority.load()) return std::unexpected(org::OrgAuthorityError::owner_cert_emission_requires_authority());
  org.owner_cert_emission->store(true);
  saturating_increment(*org.security_epoch);
  return {};
}

}  // namespace vyx::mesh::node::org_state
