/*
 * Places group members on nodes, routes events to them, derives replica and fork identities, and
 * buffers events for a standby group. The coordinator keeps three records in step: members_ in
 * index order, the balancer's endpoints, and the map from endpoint to origin with which
 * route_event turns the balancer's choice into a lease. For the buffer, BufferTap::admit checks
 * for room and delivered appends; after copies out the events past a number, and trim_through
 * drops those up to one. An event's number is not stored with it here but follows from its
 * position, counted from first.
 */
#include "compute/group_blocks/group.h"

#include <cstring>

#include <fmt/format.h>

#include "core/endian.h"
#include "crypto/blake2s.h"
#include "crypto/xxh3.h"
#include "mesh/fold/capability_bridge.h"

namespace vyx::compute::group_blocks {

namespace {
// The key of replica identities' derivation: fixed, the same on every node.
constexpr std::string_view kReplicaLabel = "vyx-replica-id";
// The label's bytes enter every derived key pair, so changing them changes every replica's
// identity.
static_assert(kReplicaLabel.size() == 14);

mesh::fold::Endpoint endpoint_of(const EndpointId& id) {
  mesh::fold::Endpoint e;
  e.id = id;
  return e;
}
}  // namespace

std::string_view kind_word(GroupError::Kind k) noexcept {
  switch (k) {
    case GroupError::Kind::NoHealthyMember: return "no-healthy-member";
    case GroupError::Kind::PlacementFailed: return "placement-failed";
    case GroupError::Kind::RegistryFailed: return "registry-failed";
    case GroupError::Kind::InvalidConfig: return "invalid-config";
    case GroupError::Kind::NotReady: return "not-ready";
    case GroupError::Kind::FactoryNotFound: return "factory-not-found";
    case GroupError::Kind::Daemon: return "daemon";
  }
  // Reached only by a value outside the enumeration.
  return {};
}

std::string message(const GroupError& e) {
  std::string out(kind_word(e.kind));
  if (!e.text.empty()) out += ": " + e.text;
  return out;
}

std::size_t GroupCoordinator::IdHash::operator()(const EndpointId& id) const noexcept {
  std::uint64_t h;
  // Ids that agree in their first eight bytes hash alike. The value depends on the host's byte
  // order, so it must not be stored or sent.
  std::memcpy(&h, id.data(), sizeof h);
  return static_cast<std::size_t>(h);
}

GroupCoordinator::GroupCoordinator(mesh::fold::BalanceStrategy strategy)
    : balancer_(std::make_unique<mesh::fold::LoadBalancer>(strategy)) {}

// A matching local node is the candidate without the index being asked; otherwise it is the
// index's first match. Only when avoid holds the candidate is the list searched for a node outside
// it. With local node 1 matching, avoid {1} and index matches 1, 2, 3, the result is node 2 as
// OneOfSeveral. Without a fold, only the local node can be chosen.
std::expected<Placement, GroupError> GroupCoordinator::place_with_spread(const Scheduler& s,
                                                                         const mesh::capability::CapabilityFilter& filter,
                                                                         const std::set<std::uint64_t>& avoid) {
  auto failed = [](std::string text) { return std::unexpected(GroupError{GroupError::Kind::PlacementFailed, std::move(text)}); };
  Placement candidate;
  if (filter.matches(s.local)) {
    candidate = {s.local_node, PlacementKind::Local};
  } else {
    const auto nodes = s.fold ? mesh::fold::capability_bridge::find_nodes_matching(*s.fold, filter) : std::vector<std::uint64_t>{};
    if (nodes.empty()) return failed("no nodes match capability requirements");
    candidate = {nodes.front(), nodes.size() == 1 ? PlacementKind::OnlyCapable : PlacementKind::OneOfSeveral};
  }
  if (avoid.empty() || !avoid.contains(candidate.node)) return candidate;
  // After the local branch this is the first look at the index; after the other it is a second one
  // and may see different nodes.
  const auto nodes = s.fold ? mesh::fold::capability_bridge::find_nodes_matching(*s.fold, filter) : std::vector<std::uint64_t>{};
  for (const std::uint64_t n : nodes) {
    if (!avoid.contains(n)) return Placement{n, PlacementKind::OneOfSeveral};
  }
  return failed("all candidate nodes are excluded by spread constraint");
}

void GroupCoordinator::add_member(GroupMember member) {
  // The balancer and the map must name the same endpoints, as route_event returns nothing for one
  // the map lacks.
  balancer_->add_endpoint(endpoint_of(member.endpoint));
  endpoint_origins_[member.endpoint] = member.origin_hash;
  // Members must be added in index order 0, 1, 2 and so on, since other methods use the index as a
  // position in this vector.
  members_.push_back(member);
}

std::vector<std::uint8_t> GroupCoordinator::members_on_node(std::uint64_t node) const {
  std::vector<std::uint8_t> out;
  for (const auto& m : members_) {
    if (m.node == node) out.push_back(m.index);
  }
  return out;
}

void GroupCoordinator::update_member_placement(std::uint8_t index, std::uint64_t node, const EndpointId& endpoint) {
  if (index >= members_.size() || members_[index].index != index) return;
  GroupMember& m = members_[index];
  // The old endpoint goes out before the new one comes in, so passing the same endpoint again
  // leaves it registered; the reverse order would erase it. The origin hash is kept, so the member
  // has the same identity on its new node.
  balancer_->remove_endpoint(m.endpoint);
  endpoint_origins_.erase(m.endpoint);
  m.node = node;
  m.endpoint = endpoint;
  m.healthy = true;
  m.last_error.reset();
  balancer_->add_endpoint(endpoint_of(endpoint));
  endpoint_origins_[endpoint] = m.origin_hash;
}

std::optional<GroupMember> GroupCoordinator::remove_last() {
  if (members_.empty()) return std::nullopt;
  GroupMember m = members_.back();
  // Taking from the back leaves the other members' positions equal to their indices.
  members_.pop_back();
  balancer_->remove_endpoint(m.endpoint);
  endpoint_origins_.erase(m.endpoint);
  return m;
}

void GroupCoordinator::set_member_health(std::uint8_t index, mesh::fold::EndpointHealth health) {
  if (index >= members_.size()) return;
  // Every state but Healthy counts as unhealthy here, while the balancer receives the exact state.
  members_[index].healthy = health == mesh::fold::EndpointHealth::Healthy;
  balancer_->update_health(members_[index].endpoint, health);
}

void GroupCoordinator::set_take_over_failure(std::uint8_t index, std::optional<TakeOverFailure> failure) {
  if (index < members_.size()) members_[index].last_error = std::move(failure);
}

std::optional<RouteLease> GroupCoordinator::route_event(const mesh::fold::RequestContext& context) {
  auto claim = balancer_->select(context);
  if (!claim) return std::nullopt;
  auto it = endpoint_origins_.find(claim->id());
  // A slot on an endpoint that names no member goes back as the claim is dropped here.
  if (it == endpoint_origins_.end()) return std::nullopt;
  // The claim moves into the lease, so the slot stays taken after this returns.
  return RouteLease{it->second, std::move(claim)};
}

mesh::identity::EntityKeypair derive_replica_keypair(const std::array<std::uint8_t, 32>& seed, std::uint8_t index) {
  // The input is the 32 seed bytes followed by the index byte, so one seed gives 256 distinct
  // inputs. BLAKE2s takes keys of up to 32 bytes, which the 14-byte label fits.
  std::array<std::uint8_t, 33> input;
  std::memcpy(input.data(), seed.data(), 32);
  input[32] = index;
  const auto digest = crypto::blake2s_keyed(as_bytes(kReplicaLabel), input).value();
  return mesh::identity::EntityKeypair::from_bytes(digest);
}

std::uint64_t fork_parent_hash(std::uint64_t original_origin, std::uint64_t fork_seq) noexcept {
  // 8 + 8 + 4 bytes. Little-endian storage gives the same hash on every host, and a change of
  // layout would make verify_fork_record reject records built before it.
  std::array<std::uint8_t, 20> input;
  core::store_le(input.data(), original_origin);
  core::store_le(input.data() + 8, fork_seq);
  std::memcpy(input.data() + 16, "fork", 4);
  return crypto::xxh3_64(ByteView(input));
}

// The key pair is newly generated, not derived from the arguments, so two forks at the same point
// share the parent hash but not the origin.
Fork fork_entity(std::uint64_t parent_origin, std::uint64_t fork_seq) {
  auto kp = mesh::identity::EntityKeypair::generate();
  // Read before kp is moved into the result.
  const std::uint64_t f = kp.origin_hash();
  const std::uint64_t h = fork_parent_hash(parent_origin, fork_seq);
  const CausalLink genesis{f, 0, 0, h};
  return Fork{std::move(kp), ForkRecord{std::nullopt, parent_origin, f, fork_seq, genesis},
              daemon::ChainHead::fork_genesis(f, h)};
}

// Recomputes the hash from the record's own fields, so changing just fork_seq from 7 to 8 makes it
// false. from_snapshot_seq is not looked at.
bool verify_fork_record(const ForkRecord& r) noexcept {
  return r.genesis_link.parent_hash == fork_parent_hash(r.original_origin, r.fork_seq) &&
         r.original_origin != r.forked_origin && r.genesis_link.origin_hash == r.forked_origin &&
         r.genesis_link.sequence == 0;
}

// With first 5 and events 5, 6 and 7, trimming through 6 leaves event 7 and first 7. A number past
// the last event empties the buffer and leaves first at the number the next event will have. This
// method and after take no lock, so the caller must hold the buffer's mutex.
void EventBuffer::trim_through(std::uint64_t number) {
  while (!events.empty() && first <= number) {
    events.pop_front();
    ++first;
  }
}

std::vector<CausalEvent> EventBuffer::after(std::uint64_t number) const {
  std::vector<CausalEvent> out;
  // With first 5 and number 6, skip is 2 and the copy starts at event 7. A number below first
  // returns everything still held.
  const std::uint64_t skip = number < first ? 0 : number - first + 1;
  for (std::uint64_t i = skip; i < events.size(); ++i) out.push_back(events[static_cast<std::size_t>(i)]);
  return out;
}

// Stores nothing itself. A full buffer refuses the new event instead of discarding an old one, so
// the numbering from first stays unbroken: with capacity 2 and two events held, the third fails
// and dropped grows by 1 until trimming makes room.
std::expected<daemon::DeliveryTap::Admit, daemon::DaemonError> BufferTap::admit(const CausalEvent&) {
  auto b = buffer_.lock();
  if (!b || released_.load(std::memory_order_acquire)) return Admit::Detach;
  std::lock_guard lock(b->mutex);
  if (b->events.size() < b->capacity) return Admit::Pass;
  ++b->dropped;
  return std::unexpected(daemon::DaemonError::process_failed(
      fmt::format("standby group {:#x}: event buffer full at max_buffered_events {}; sync_standbys frees it", group_id_,
                  b->capacity)));
}

void BufferTap::delivered(const CausalEvent& event) {
  // The buffer may have gone, or the tap been released, since admit ran, so both are tested again.
  // Room is checked in admit, not here.
  auto b = buffer_.lock();
  if (!b || released_.load(std::memory_order_acquire)) return;
  std::lock_guard lock(b->mutex);
  b->events.push_back(event);
}

}  // namespace vyx::compute::group_blocks
