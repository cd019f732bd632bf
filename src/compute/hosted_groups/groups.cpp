#include "compute/hosted_groups/groups.h"

#include <fmt/format.h>

#include <algorithm>

#include "crypto/xxh3.h"

namespace vyx::compute::hosted_groups {

namespace {

using K = GroupError::Kind;

GroupError err(K kind, std::string text = {}) { return GroupError{kind, std::move(text)}; }

mesh::fold::EndpointId endpoint_of(const mesh::identity::EntityKeypair& kp) { return kp.entity_id().bytes(); }

std::uint8_t cap255(std::size_t n) { return static_cast<std::uint8_t>(std::min<std::size_t>(n, 255)); }

}  // namespace

std::expected<BalanceStrategy, GroupError> parse_strategy(std::string_view name) {
  struct Named {
    std::string_view name;
    BalanceStrategy strategy;
  };
  static constexpr Named kNames[] = {{"round-robin", BalanceStrategy::RoundRobin},
                                     {"least-connections", BalanceStrategy::LeastConnections},
                                     {"random", BalanceStrategy::Random},
                                     {"consistent-hash", BalanceStrategy::ConsistentHash},
                                     {"least-load", BalanceStrategy::LeastLoad}};
  for (const auto& n : kNames) {
    if (n.name == name) return n.strategy;
  }
  return std::unexpected(err(K::InvalidConfig, fmt::format("unknown lb strategy '{}'", name)));
}

std::uint32_t group_id_of(const Seed& seed) noexcept {
  return static_cast<std::uint32_t>(crypto::xxh3_64(ByteView(seed.data(), seed.size())));
}

GroupHealth health_of(const std::vector<GroupMember>& members) noexcept {
  const std::size_t healthy = static_cast<std::size_t>(std::count_if(members.begin(), members.end(), [](const auto& m) { return m.healthy; }));
  GroupHealth h{GroupHealth::Status::Healthy, cap255(healthy), cap255(members.size())};
  if (healthy == 0) {
    h.status = GroupHealth::Status::Dead;
  } else if (healthy != members.size()) {
    h.status = GroupHealth::Status::Degraded;
  }
  return h;
}

// ---- shared blocks --------------------------------------------------------------------------

GroupBase::GroupBase(runtime::DaemonRuntime runtime, std::string kind, GroupOptions options, BalanceStrategy strategy)
    : runtime_(std::move(runtime)), kind_(std::move(kind)), options_(std::move(options)), coordinator_(strategy) {}

std::vector<GroupMember> GroupBase::members() const {
  std::lock_guard lock(mutex_);
  return coordinator_.members();
}

std::size_t GroupBase::member_count() const {
  std::lock_guard lock(mutex_);
  return coordinator_.members().size();
}

std::size_t GroupBase::healthy_count() const {
  std::lock_guard lock(mutex_);
  const auto& m = coordinator_.members();
  return static_cast<std::size_t>(std::count_if(m.begin(), m.end(), [](const auto& x) { return x.healthy; }));
}

GroupHealth GroupBase::health() const {
  std::lock_guard lock(mutex_);
  return health_of(coordinator_.members());
}

void GroupBase::follow_peers() {
  std::weak_ptr<GroupBase> weak = weak_from_this();
  auto handle = runtime_.watch_peers([weak](const runtime::PeerChange& change) {
    auto g = weak.lock();
    if (!g) return;
    if (change.kind == runtime::PeerChange::Kind::Failed) {
      g->node_failed(change.node);
    } else {
      g->node_recovered(change.node);
    }
  });
  std::lock_guard lock(watch_mutex_);
  watch_ = std::move(handle);
}

std::expected<GroupBase::Factory, GroupError> GroupBase::ready_factory(const runtime::DaemonRuntime& runtime,
                                                                       const std::string& kind) {
  if (!runtime.is_ready()) return std::unexpected(err(K::NotReady));
  auto f = runtime.factory_for_kind(kind);
  if (!f) return std::unexpected(err(K::FactoryNotFound, kind));
  return Factory{std::move(*f)};
}

std::expected<GroupBase::Factory, GroupError> GroupBase::factory() const {
  auto f = runtime_.factory_for_kind(kind_);
  if (!f) return std::unexpected(err(K::FactoryNotFound, kind_));
  return Factory{std::move(*f)};
}

std::expected<GroupBase::Factory, GroupError> GroupBase::taking_factory() const {
  if (!runtime_.is_ready()) return std::unexpected(err(K::NotReady));
  return factory();
}

void GroupBase::note_failure(std::uint8_t index, std::uint64_t node, const GroupError& e) {
  coordinator_.set_take_over_failure(index, group_blocks::TakeOverFailure{e, node, std::chrono::system_clock::now()});
}

std::expected<void, GroupError> GroupBase::put_back(daemon::DaemonHost host) {
  const std::uint64_t origin = host.origin_hash();
  runtime_.registry()->replace(std::move(host));
  // A shutdown marks the runtime stopping before it lists the daemons to unregister: seen
  // ready here, this one is on its list.
  if (runtime_.is_ready()) return {};
  (void)runtime_.registry()->unregister(origin);
  return std::unexpected(err(K::NotReady));
}

std::expected<std::unique_ptr<daemon::MeshDaemon>, GroupError> GroupBase::build(const Factory& f) const {
  if (options_.build) {
    auto d = options_.build(*f.constructor);
    if (!d) return std::unexpected(err(K::Daemon, std::move(d.error())));
    return std::move(*d);
  }
  auto d = (*f.constructor)();
  if (!d) return std::unexpected(err(K::Daemon, fmt::format("factory for kind '{}' gave no daemon", kind_)));
  return d;
}

std::expected<mesh::capability::CapabilityFilter, GroupError> GroupBase::requirements(const Factory& f) const {
  auto probe = build(f);
  if (!probe) return std::unexpected(probe.error());
  return (*probe)->requirements();
}

std::expected<group_blocks::Placement, GroupError> GroupBase::place(const mesh::capability::CapabilityFilter& filter,
                                                             const std::set<std::uint64_t>& used) const {
  return group_blocks::GroupCoordinator::place_with_spread(*runtime_.scheduler(), filter, used);
}

std::expected<void, GroupError> GroupBase::register_member(daemon::DaemonHost host, std::uint64_t node,
                                                           std::uint8_t index) {
  const GroupMember member{endpoint_of(host.keypair()), host.origin_hash(), node, index, true};
  if (auto r = runtime_.registry()->register_host(std::move(host)); !r) {
    return std::unexpected(err(K::RegistryFailed, daemon::message(r.error())));
  }
  coordinator_.add_member(member);
  return {};
}

void GroupBase::roll_back_from(std::size_t first) {
  while (coordinator_.members().size() > first) {
    auto m = coordinator_.remove_last();
    (void)runtime_.registry()->unregister(m->origin_hash);
  }
}

std::set<std::uint64_t> GroupBase::member_nodes() const {
  std::set<std::uint64_t> out;
  for (const auto& m : coordinator_.members()) out.insert(m.node);
  return out;
}

void GroupBase::mark_recovered(std::uint64_t node) {
  for (const std::uint8_t i : coordinator_.members_on_node(node)) {
    const auto& m = coordinator_.members()[i];
    if (!m.healthy && runtime_.registry()->contains(m.origin_hash)) {
      coordinator_.set_member_health(i, mesh::fold::EndpointHealth::Healthy);
    }
  }
}

// ---- routed groups ----------------------------------------------------------------------------

std::expected<group_blocks::RouteLease, GroupError> RoutedGroup::route_event(const RequestContext& context) {
  std::lock_guard lock(mutex_);
  auto lease = coordinator_.route_event(context);
  if (!lease) return std::unexpected(err(K::NoHealthyMember));
  return std::move(*lease);
}

std::expected<RoutedGroup::Delivered, GroupError> RoutedGroup::deliver(const CausalEvent& event,
                                                                      const RequestContext& context) {
  auto lease = route_event(context);
  if (!lease) return std::unexpected(lease.error());
  auto out = runtime_.deliver(lease->origin_hash, event);
  if (!out) return std::unexpected(err(K::Daemon, runtime::message(out.error())));
  return Delivered{lease->origin_hash, std::move(*out)};
}

std::expected<void, GroupError> RoutedGroup::grow(std::uint8_t from, std::uint8_t to, const Factory& f,
                                                  std::set<std::uint64_t> used) {
  auto req = requirements(f);
  if (!req) return std::unexpected(req.error());
  for (unsigned i = from; i < to; ++i) {
    const auto index = static_cast<std::uint8_t>(i);
    auto placed = place(*req, used);
    if (!placed) return std::unexpected(placed.error());
    used.insert(placed->node);
    auto built = build_member(index, true, f);
    if (!built) return std::unexpected(built.error());
    if (!*built) return std::unexpected(err(K::RegistryFailed, fmt::format("member {} could not be built", i)));
    if (auto r = register_member(std::move((*built)->host), placed->node, index); !r) return r;
    if ((*built)->commit) (*built)->commit();
  }
  return {};
}

std::expected<void, GroupError> RoutedGroup::scale_to(std::uint8_t n) {
  auto f = factory();
  if (!f) return std::unexpected(f.error());
  std::lock_guard lock(mutex_);
  if (n == 0) return std::unexpected(err(K::InvalidConfig, fmt::format("{} must be > 0", count_name())));
  const std::size_t c = coordinator_.members().size();
  if (n > c) {
    if (auto r = grow(static_cast<std::uint8_t>(c), n, *f, member_nodes()); !r) return r;
  }
  while (coordinator_.members().size() > n) {
    auto m = coordinator_.remove_last();
    drop_last_entry();
    (void)runtime_.registry()->unregister(m->origin_hash);
  }
  target_count_ = n;
  return {};
}

std::expected<std::vector<std::uint8_t>, GroupError> RoutedGroup::on_node_failure(std::uint64_t node) {
  auto f = taking_factory();
  std::lock_guard lock(mutex_);
  std::vector<std::uint8_t> recreated;
  const auto affected = coordinator_.members_on_node(node);
  if (!f) {
    for (const std::uint8_t i : affected) note_failure(i, node, f.error());
    return std::unexpected(f.error());
  }
  if (affected.empty()) return recreated;
  // The members on the failed node take no more events whatever becomes of their re-creation:
  // a factory failing for the probe leaves them unhealthy, as a placement failure does.
  for (const std::uint8_t i : affected) coordinator_.set_member_health(i, mesh::fold::EndpointHealth::Unhealthy);
  auto req = requirements(*f);
  if (!req) {
    for (const std::uint8_t i : affected) note_failure(i, node, req.error());
    return std::unexpected(req.error());
  }
  std::set<std::uint64_t> used{node};
  // A member that cannot be re-created stays unhealthy on the failed node, its record saying
  // why; the others are still re-created. What the factory or the host refused is returned
  // then; an unplaceable member is left for a later call to retry.
  std::optional<GroupError> refused;
  auto fail = [&](std::uint8_t i, GroupError e, bool returned) {
    note_failure(i, node, e);
    if (returned && !refused) refused = std::move(e);
  };
  for (const std::uint8_t i : affected) {
    if (refused && refused->kind == K::NotReady) {
      fail(i, *refused, false);
      continue;
    }
    auto placed = place(*req, used);
    if (!placed) {
      fail(i, std::move(placed.error()), false);
      continue;
    }
    auto built = build_member(i, false, *f);
    if (!built) {
      fail(i, std::move(built.error()), true);
      continue;
    }
    if (!*built) {
      fail(i, err(K::RegistryFailed, fmt::format("member {} could not be built", i)), false);
      continue;
    }
    const auto endpoint = endpoint_of((*built)->host.keypair());
    if (auto put = put_back(std::move((*built)->host)); !put) {
      fail(i, std::move(put.error()), true);
      continue;
    }
    coordinator_.update_member_placement(i, placed->node, endpoint);
    used.insert(placed->node);
    recreated.push_back(i);
  }
  if (refused) return std::unexpected(std::move(*refused));
  return recreated;
}

void RoutedGroup::on_node_recovery(std::uint64_t node) {
  std::lock_guard lock(mutex_);
  mark_recovered(node);
}


// ---- replica groups ---------------------------------------------------------------------------

ReplicaGroup::ReplicaGroup(runtime::DaemonRuntime runtime, std::string kind, const Seed& seed, BalanceStrategy strategy,
                           GroupOptions options)
    : RoutedGroup(std::move(runtime), std::move(kind), std::move(options), strategy),
      seed_(seed),
      group_id_(group_id_of(seed)) {}

std::expected<std::shared_ptr<ReplicaGroup>, GroupError> ReplicaGroup::spawn(runtime::DaemonRuntime runtime,
                                                                            std::string kind, std::uint8_t replica_count,
                                                                            const Seed& seed, BalanceStrategy strategy,
                                                                            GroupOptions options) {
  auto f = ready_factory(runtime, kind);
  if (!f) return std::unexpected(f.error());
  if (replica_count == 0) return std::unexpected(err(K::InvalidConfig, "replica_count must be > 0"));
  auto g = std::make_shared<ReplicaGroup>(std::move(runtime), std::move(kind), seed, strategy, std::move(options));
  std::lock_guard lock(g->mutex_);
  if (auto r = g->grow(0, replica_count, *f, {}); !r) {
    g->roll_back_from(0);
    return std::unexpected(r.error());
  }
  g->target_count_ = replica_count;
  return g;
}

std::expected<std::optional<RoutedGroup::Built>, GroupError> ReplicaGroup::build_member(std::uint8_t index, bool,
                                                                                       const Factory& f) {
  auto d = build(f);
  if (!d) return std::unexpected(d.error());
  return Built{daemon::DaemonHost::create(std::move(*d), group_blocks::derive_replica_keypair(seed_, index), options_.host_config),
               {}};
}

// ---- fork groups ------------------------------------------------------------------------------

ForkGroup::ForkGroup(runtime::DaemonRuntime runtime, std::string kind, std::uint64_t parent_origin, std::uint64_t fork_seq,
                     BalanceStrategy strategy, GroupOptions options)
    : RoutedGroup(std::move(runtime), std::move(kind), std::move(options), strategy),
      parent_origin_(parent_origin),
      fork_seq_(fork_seq) {}

std::expected<std::shared_ptr<ForkGroup>, GroupError> ForkGroup::fork(runtime::DaemonRuntime runtime, std::string kind,
                                                                     std::uint64_t parent_origin, std::uint64_t fork_seq,
                                                                     std::uint8_t fork_count, BalanceStrategy strategy,
                                                                     GroupOptions options) {
  auto f = ready_factory(runtime, kind);
  if (!f) return std::unexpected(f.error());
  if (fork_count == 0) return std::unexpected(err(K::InvalidConfig, "fork_count must be > 0"));
  auto g = std::make_shared<ForkGroup>(std::move(runtime), std::move(kind), parent_origin, fork_seq, strategy,
                                       std::move(options));
  std::lock_guard lock(g->mutex_);
  if (auto r = g->grow(0, fork_count, *f, {}); !r) {
    g->roll_back_from(0);
    g->entries_.clear();
    return std::unexpected(r.error());
  }
  g->target_count_ = fork_count;
  return g;
}

std::expected<std::optional<RoutedGroup::Built>, GroupError> ForkGroup::build_member(std::uint8_t index, bool fresh,
                                                                                    const Factory& f) {
  std::optional<Entry> entry;
  daemon::ChainHead head;
  if (fresh) {
    auto forked = group_blocks::fork_entity(parent_origin_, fork_seq_);
    head = forked.head;
    entry = Entry{forked.record, std::move(forked.keypair), index};
  } else {
    if (index >= entries_.size()) return std::optional<Built>{};
    const auto& e = entries_[index];
    head = daemon::ChainHead::fork_genesis(e.record.genesis_link.origin_hash, e.record.genesis_link.parent_hash);
  }
  auto d = build(f);
  if (!d) return std::unexpected(d.error());
  const auto& keypair = fresh ? entry->keypair : entries_[index].keypair;
  auto host = daemon::DaemonHost::from_fork(std::move(*d), keypair, std::move(head), options_.host_config);
  if (!host) return std::unexpected(err(K::RegistryFailed, daemon::message(host.error())));
  std::function<void()> commit;
  if (fresh) {
    commit = [this, e = std::make_shared<Entry>(std::move(*entry))] { entries_.push_back(std::move(*e)); };
  }
  return Built{std::move(*host), std::move(commit)};
}

void ForkGroup::drop_last_entry() {
  if (!entries_.empty()) entries_.pop_back();
}

std::vector<group_blocks::ForkRecord> ForkGroup::fork_records() const {
  std::lock_guard lock(mutex_);
  std::vector<group_blocks::ForkRecord> out;
  out.reserve(entries_.size());
  for (const auto& e : entries_) out.push_back(e.record);
  return out;
}

bool ForkGroup::verify_lineage() const {
  std::lock_guard lock(mutex_);
  return std::all_of(entries_.begin(), entries_.end(), [](const Entry& e) { return group_blocks::verify_fork_record(e.record); });
}

}  // namespace vyx::compute::hosted_groups
