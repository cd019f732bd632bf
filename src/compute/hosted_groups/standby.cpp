#include <fmt/format.h>

#include "compute/hosted_groups/groups.h"

namespace vyx::compute::hosted_groups {

using Kind = GroupError::Kind;

namespace {
// What sync_locked says of an active member that gives no snapshot: nothing to sync, which a
// take-over does not count as a failure.
constexpr std::string_view kStateless = "active daemon is stateless";
}  // namespace

StandbyGroup::StandbyGroup(runtime::DaemonRuntime runtime, std::string kind, const Seed& seed, GroupOptions options,
                           std::size_t buffer_capacity)
    : GroupBase(std::move(runtime), std::move(kind), std::move(options), BalanceStrategy::RoundRobin),
      group_id_(group_id_of(seed)),
      buffer_(std::make_shared<group_blocks::EventBuffer>(buffer_capacity)) {}

std::expected<std::shared_ptr<StandbyGroup>, GroupError> StandbyGroup::spawn(runtime::DaemonRuntime runtime,
                                                                            std::string kind, std::uint8_t member_count,
                                                                            const Seed& seed, GroupOptions options,
                                                                            std::size_t buffer_capacity) {
  auto f = ready_factory(runtime, kind);
  if (!f) return std::unexpected(f.error());
  if (member_count < 2) return std::unexpected(GroupError{Kind::InvalidConfig, "standby group requires at least 2 members"});
  auto g = std::make_shared<StandbyGroup>(std::move(runtime), std::move(kind), seed, std::move(options), buffer_capacity);
  {
    std::lock_guard lock(g->mutex_);
    auto fail = [&](GroupError e) {
      g->roll_back_from(0);
      g->records_.clear();
      return std::unexpected(std::move(e));
    };
    auto req = g->requirements(*f);
    if (!req) return fail(req.error());
    std::set<std::uint64_t> used;
    for (unsigned i = 0; i < member_count; ++i) {
      const auto index = static_cast<std::uint8_t>(i);
      auto keypair = group_blocks::derive_replica_keypair(seed, index);
      auto placed = g->place(*req, used);
      if (!placed) return fail(placed.error());
      used.insert(placed->node);
      auto d = g->build(*f);
      if (!d) return fail(d.error());
      auto host = daemon::DaemonHost::create(std::move(*d), keypair, g->options_.host_config);
      if (auto r = g->register_member(std::move(host), placed->node, index); !r) return fail(r.error());
      g->records_.push_back(Record{std::nullopt, 0, std::move(keypair), i != 0, index, 0});
    }
    g->follow_active(g->coordinator_.members()[0].origin_hash);
  }
  return g;
}

std::optional<std::uint8_t> StandbyGroup::choose_candidate() const {
  const auto& members = coordinator_.members();
  std::optional<std::uint8_t> synced, any;
  for (const auto& r : records_) {
    if (!r.standby || r.index == active_ || !members[r.index].healthy) continue;
    // The latest in index order wins a tie: compare with >=.
    if (!any || r.synced_through >= records_[*any].synced_through) any = r.index;
    if (r.last_sync && (!synced || r.synced_through >= records_[*synced].synced_through)) synced = r.index;
  }
  return synced ? synced : any;
}

void StandbyGroup::follow_active(std::uint64_t origin) {
  auto tap = std::make_shared<group_blocks::BufferTap>(buffer_, group_id_);
  (void)runtime_.registry()->with_host(origin, [&](daemon::DaemonHost& h) { return (h.attach_tap(tap), true); });
  tap_ = std::move(tap);
}

StandbyGroup::Promoted StandbyGroup::promote_locked(std::uint8_t c) {
  const std::uint8_t old = active_;
  const auto& registry = runtime_.registry();
  coordinator_.set_member_health(old, mesh::fold::EndpointHealth::Unhealthy);
  records_[old].standby = true;
  // Let go of the old active member under its lock: every delivery it accepted is in the
  // buffer by then, and none it accepts later is taken for the group's.
  if (auto tap = std::exchange(tap_, nullptr)) {
    const std::uint64_t old_origin = coordinator_.members()[old].origin_hash;
    if (!registry->with_host(old_origin, [&](daemon::DaemonHost&) { return (tap->release(), true); })) tap->release();
  }
  std::vector<CausalEvent> replay;
  std::uint64_t last = 0;
  {
    std::lock_guard lock(buffer_->mutex);
    replay = buffer_->after(records_[c].applied);
    last = buffer_->last();
  }
  records_[old].applied = last;
  active_ = c;
  records_[c].standby = false;
  const std::uint64_t origin = coordinator_.members()[c].origin_hash;
  Promoted out{origin, std::nullopt};
  for (const auto& e : replay) {
    auto d = registry->deliver(origin, e);
    if (!d && !out.replay_failure) {
      out.replay_failure = GroupError{Kind::Daemon, fmt::format("replaying buffered event {} to the new active member: {}",
                                                                e.link.sequence, daemon::message(d.error()))};
    }
  }
  records_[c].applied = last;
  // The tap goes on in the same hold of the lock as the snapshot: nothing the new active member
  // accepts escapes the buffer.
  auto tap = std::make_shared<group_blocks::BufferTap>(buffer_, group_id_);
  auto snap = registry->with_host(origin, [&](daemon::DaemonHost& h) {
    auto s = h.snapshot();
    h.attach_tap(tap);
    return s;
  });
  tap_ = std::move(tap);
  // A snapshot that fails here is reported by the sync that follows every promotion.
  if (snap && *snap && **snap) records_[c].synced_through = (**snap)->through_seq;
  return out;
}

std::expected<StandbyGroup::Synced, GroupError> StandbyGroup::sync_locked(bool stop_at_failure) {
  const auto& registry = runtime_.registry();
  const std::uint64_t active_origin = coordinator_.members()[active_].origin_hash;
  std::uint64_t last = 0;
  // The buffer's newest number is read under the active member's lock, beside its snapshot:
  // the snapshot holds exactly the deliveries numbered up to it.
  auto snap = registry->with_host(active_origin, [&](daemon::DaemonHost& h) {
    auto s = h.snapshot();
    std::lock_guard lock(buffer_->mutex);
    last = buffer_->last();
    return s;
  });
  if (!snap) return std::unexpected(GroupError{Kind::RegistryFailed, daemon::message(snap.error())});
  // An active member whose snapshot failed keeps state the standbys cannot have: a failure,
  // unlike a stateless one.
  if (!*snap) return std::unexpected(GroupError{Kind::RegistryFailed, daemon::message(snap->error())});
  if (!**snap) return std::unexpected(GroupError{Kind::RegistryFailed, std::string(kStateless)});
  const auto& s = ***snap;
  const auto now = std::chrono::steady_clock::now();
  Synced out{s.through_seq, std::nullopt};
  for (auto& r : records_) {
    if (!r.standby) continue;
    const std::uint64_t origin = coordinator_.members()[r.index].origin_hash;
    auto adopted = registry->with_host(origin, [&](daemon::DaemonHost& h) { return h.adopt(s); });
    if (adopted && !*adopted) adopted = std::unexpected(adopted->error());
    if (!adopted) {
      if (!out.failure) out.failure = daemon::message(adopted.error());
      out.failed.emplace_back(r.index, daemon::message(adopted.error()));
      if (stop_at_failure) break;
      continue;
    }
    r.synced_through = s.through_seq;
    r.last_sync = now;
    r.applied = last;
  }
  records_[active_].synced_through = s.through_seq;
  // What every standby holds is needed by none of them at a later promotion.
  std::uint64_t needed = last;
  for (const auto& r : records_) {
    if (r.standby) needed = std::min(needed, r.applied);
  }
  std::lock_guard lock(buffer_->mutex);
  buffer_->trim_through(needed);
  return out;
}

std::expected<std::uint64_t, GroupError> StandbyGroup::promote() {
  auto f = factory();
  if (!f) return std::unexpected(f.error());
  std::lock_guard lock(mutex_);
  auto c = choose_candidate();
  if (!c) return std::unexpected(GroupError{Kind::NoHealthyMember, {}});
  const std::uint64_t origin = promote_locked(*c).origin;
  (void)sync_locked(false);
  return origin;
}

std::expected<std::uint64_t, GroupError> StandbyGroup::sync_standbys() {
  std::lock_guard lock(mutex_);
  auto synced = sync_locked(true);
  if (!synced) return std::unexpected(synced.error());
  if (synced->failure) return std::unexpected(GroupError{Kind::RegistryFailed, std::move(*synced->failure)});
  return *synced->through_seq;
}

std::expected<std::optional<std::uint64_t>, GroupError> StandbyGroup::on_node_failure(std::uint64_t node) {
  auto f = taking_factory();
  std::lock_guard lock(mutex_);
  std::optional<std::uint64_t> promoted;
  const auto affected = coordinator_.members_on_node(node);
  if (!f) {
    for (const std::uint8_t i : affected) note_failure(i, node, f.error());
    return std::unexpected(f.error());
  }
  for (const std::uint8_t i : affected) coordinator_.set_member_health(i, mesh::fold::EndpointHealth::Unhealthy);
  if (std::find(affected.begin(), affected.end(), active_) != affected.end()) {
    auto c = choose_candidate();
    if (!c) {
      const GroupError none{Kind::NoHealthyMember, {}};
      for (const std::uint8_t i : affected) note_failure(i, node, none);
      return std::unexpected(none);
    }
    auto p = promote_locked(*c);
    promoted = p.origin;
    coordinator_.set_take_over_failure(*c, std::nullopt);
    if (p.replay_failure) note_failure(*c, node, *p.replay_failure);
  }
  if (affected.empty()) return promoted;
  auto req = requirements(*f);
  if (!req) {
    // The active member is not among them now: it was promoted away from, or was elsewhere.
    for (const std::uint8_t i : affected) note_failure(i, node, req.error());
    return std::unexpected(req.error());
  }
  std::set<std::uint64_t> used{node};
  // As for routed groups: a member that cannot be re-created stays unhealthy where it was, its
  // record saying why, and what the factory or the host refused is returned once the others
  // are handled.
  std::optional<GroupError> refused;
  auto fail = [&](std::uint8_t i, GroupError e, bool returned) {
    note_failure(i, node, e);
    if (returned && !refused) refused = std::move(e);
  };
  for (const std::uint8_t i : affected) {
    if (i == active_) continue;
    if (refused && refused->kind == Kind::NotReady) {
      fail(i, *refused, false);
      continue;
    }
    auto placed = place(*req, used);
    if (!placed) {
      fail(i, std::move(placed.error()), false);
      continue;
    }
    auto d = build(*f);
    if (!d) {
      fail(i, std::move(d.error()), true);
      continue;
    }
    auto& r = records_[i];
    auto host = daemon::DaemonHost::create(std::move(*d), r.keypair, options_.host_config);
    const auto endpoint = r.keypair.entity_id().bytes();
    if (auto put = put_back(std::move(host)); !put) {
      fail(i, std::move(put.error()), true);
      continue;
    }
    coordinator_.update_member_placement(i, placed->node, endpoint);
    r.synced_through = 0;
    r.last_sync.reset();
    r.applied = 0;
    used.insert(placed->node);
  }
  // A re-created member starts with no state: it is synced from the active member at once, so
  // that a later failover to it loses nothing. A standby this take-over re-created, or every
  // one after a promotion, that stays unsynced carries why.
  auto synced = sync_locked(false);
  const bool all = promoted.has_value();
  auto owed = [&](std::uint8_t i) {
    if (!coordinator_.members()[i].healthy) return false;  // its own failure stands
    return all || std::find(affected.begin(), affected.end(), i) != affected.end();
  };
  if (!synced && synced.error().text != kStateless) {
    const GroupError e{Kind::RegistryFailed, fmt::format("syncing from the active member: {}", synced.error().text)};
    for (const auto& r : records_) {
      if (r.standby && owed(r.index)) note_failure(r.index, node, e);
    }
  } else if (synced) {
    for (const auto& [i, text] : synced->failed) {
      if (owed(i)) note_failure(i, node, GroupError{Kind::RegistryFailed, fmt::format("syncing from the active member: {}", text)});
    }
  }
  if (refused) return std::unexpected(std::move(*refused));
  return promoted;
}

void StandbyGroup::on_node_recovery(std::uint64_t node) {
  std::lock_guard lock(mutex_);
  mark_recovered(node);
}


std::optional<StandbyGroup::Role> StandbyGroup::member_role(std::uint8_t index) const {
  std::lock_guard lock(mutex_);
  if (index >= records_.size()) return std::nullopt;
  return records_[index].standby ? Role::Standby : Role::Active;
}

std::optional<std::uint64_t> StandbyGroup::synced_through(std::uint8_t index) const {
  std::lock_guard lock(mutex_);
  if (index >= records_.size()) return std::nullopt;
  return records_[index].synced_through;
}

std::uint8_t StandbyGroup::active_index() const {
  std::lock_guard lock(mutex_);
  return active_;
}

std::uint64_t StandbyGroup::active_origin() const {
  std::lock_guard lock(mutex_);
  return coordinator_.members()[active_].origin_hash;
}

bool StandbyGroup::active_healthy() const {
  std::lock_guard lock(mutex_);
  return coordinator_.members()[active_].healthy;
}

std::size_t StandbyGroup::buffered_event_count() const {
  std::lock_guard lock(buffer_->mutex);
  return buffer_->events.size();
}

std::uint64_t StandbyGroup::dropped_event_count() const {
  std::lock_guard lock(buffer_->mutex);
  return buffer_->dropped;
}

}  // namespace vyx::compute::hosted_groups
