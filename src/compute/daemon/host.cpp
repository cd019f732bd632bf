/*
 * Runs one daemon on its own causal chain. A host starts at genesis, from a fork's head or from a
 * snapshot; each delivery then passes the taps, enters the horizon, runs the daemon and chains its
 * outputs onto the head. Snapshots capture the daemon's state with the chain position, horizon and
 * bindings, and another host can be built from them or adopt them. The binding table has its own
 * mutex because it is shared outside the host, while the other members rely on the caller's lock.
 */
#include "compute/daemon/host.h"

#include <fmt/format.h>

namespace vyx::compute::daemon {

void BindingTable::put(SubscriptionBinding binding) {
  std::lock_guard lock(mutex_);
  // The key is copied out first because the next line moves the binding away. A second put for the
  // same publisher and channel replaces the earlier binding.
  auto key = std::make_pair(binding.publisher, binding.channel.string());
  map_.insert_or_assign(std::move(key), std::move(binding));
}

void BindingTable::remove(std::uint64_t publisher, std::string_view channel) {
  std::lock_guard lock(mutex_);
  map_.erase(std::make_pair(publisher, std::string(channel)));
}

// Returns copies, so a caller can loop over the result and call put or remove, which take the same
// non-recursive mutex; adopt does this.
std::vector<SubscriptionBinding> BindingTable::list() const {
  std::lock_guard lock(mutex_);
  std::vector<SubscriptionBinding> out;
  out.reserve(map_.size());
  for (const auto& [_, b] : map_) out.push_back(b);
  return out;
}

bool BindingTable::empty() const {
  std::lock_guard lock(mutex_);
  return map_.empty();
}

DaemonHost::DaemonHost(std::unique_ptr<MeshDaemon> daemon, mesh::identity::EntityKeypair keypair, ChainHead head,
                       DaemonHostConfig config)
    : keypair_(std::move(keypair)),
      daemon_(std::move(daemon)),
      head_(std::move(head)),
      bindings_(std::make_shared<BindingTable>()),
      config_(config) {}

DaemonHost DaemonHost::create(std::unique_ptr<MeshDaemon> daemon, mesh::identity::EntityKeypair keypair,
                              DaemonHostConfig config) {
  // The origin must be read before the keypair is moved into the host.
  auto head = ChainHead::genesis(keypair.origin_hash());
  return DaemonHost(std::move(daemon), std::move(keypair), std::move(head), config);
}

std::expected<DaemonHost, DaemonError> DaemonHost::from_fork(std::unique_ptr<MeshDaemon> daemon,
                                                             mesh::identity::EntityKeypair keypair, ChainHead head,
                                                             DaemonHostConfig config) {
  // append_chained stamps the head's origin into every link, so a mismatch would emit links under
  // an origin other than the keypair's.
  if (head.origin_hash != keypair.origin_hash()) {
    return std::unexpected(DaemonError::restore_failed(fmt::format(
        "fork chain origin {} does not match keypair origin {}", hex_id(head.origin_hash), hex_id(keypair.origin_hash()))));
  }
  return DaemonHost(std::move(daemon), std::move(keypair), std::move(head), config);
}

std::expected<DaemonHost, DaemonError> DaemonHost::from_snapshot(std::unique_ptr<MeshDaemon> daemon,
                                                                 mesh::identity::EntityKeypair keypair,
                                                                 const StateSnapshot& snapshot,
                                                                 DaemonHostConfig config) {
  // Checked before restore, so the daemon is never handed the state of another identity.
  if (snapshot.entity_id != keypair.entity_id()) {
    return std::unexpected(DaemonError::restore_failed(fmt::format("snapshot entity {} does not match keypair entity {}",
                                                                   snapshot.entity_id.debug_string(),
                                                                   keypair.entity_id().debug_string())));
  }
  if (auto restored = daemon->restore(snapshot.state.view()); !restored) return std::unexpected(restored.error());
  // With next_parent_hash unset, the first output's parent hash covers the snapshot's link and its
  // state bytes. A link at sequence 7 is thus followed by an output at sequence 8.
  ChainHead head{snapshot.chain_link.origin_hash, snapshot.chain_link, snapshot.state};
  DaemonHost host(std::move(daemon), std::move(keypair), std::move(head), config);
  host.horizon_ = snapshot.horizon;
  auto bindings = DaemonBindings::from_bytes(snapshot.bindings_bytes);
  if (!bindings) {
    return std::unexpected(
        DaemonError::restore_failed("snapshot bindings_bytes failed to decode \u2014 tampered or corrupt snapshot"));
  }
  for (auto& b : *bindings) host.bindings_->put(std::move(b));
  return host;
}

std::expected<void, DaemonError> DaemonHost::adopt(const StateSnapshot& snapshot) {
  // Decoded before anything is touched: unlike from_snapshot, where a failure discards the whole
  // host, this one stays in use afterwards.
  auto bindings = DaemonBindings::from_bytes(snapshot.bindings_bytes);
  if (!bindings) {
    return std::unexpected(
        DaemonError::restore_failed("snapshot bindings_bytes failed to decode \u2014 tampered or corrupt snapshot"));
  }
  if (auto restored = daemon_->restore(snapshot.state.view()); !restored) return std::unexpected(restored.error());
  head_ = ChainHead{snapshot.chain_link.origin_hash, snapshot.chain_link, snapshot.state};
  // The entries are swapped inside the existing table, not the table itself, so whoever shares the
  // pointer sees the new bindings.
  for (const auto& old : bindings_->list()) bindings_->remove(old.publisher, old.channel.string());
  for (auto& b : *bindings) bindings_->put(std::move(b));
  return {};
}

std::expected<std::vector<CausalEvent>, DaemonError> DaemonHost::deliver(const CausalEvent& event) {
  // Made from a list, not value-initialised: that would clear the whole error as well.
  std::expected<std::vector<CausalEvent>, DaemonError> result(std::vector<CausalEvent>{});
  // Events are built directly in the result's vector; on failure the error replaces it.
  if (auto failed = deliver_into(event, *result)) result = std::unexpected(std::move(*failed));
  return result;
}

std::optional<DaemonError> DaemonHost::deliver_into(const CausalEvent& event, std::vector<CausalEvent>& events) {
  for (auto it = taps_.begin(); it != taps_.end();) {
    // A tap's error refuses the event before the horizon or the daemon sees it, and no counter
    // moves. Detach drops only the tap; the event goes on to the next one.
    auto admitted = (*it)->admit(event);
    if (!admitted) return std::move(admitted.error());
    it = *admitted == DeliveryTap::Admit::Detach ? taps_.erase(it) : it + 1;
  }
  // Entered before processing, so the horizon stamped on the outputs covers the event that caused
  // them. It stays entered if the daemon fails.
  horizon_.observe(event.link.origin_hash, event.link.sequence);
  auto outputs = daemon_->process(event);
  if (!outputs) {
    ++stats_.failed;
    return std::move(outputs.error());
  }
  ++stats_.processed;
  if (outputs->empty()) {
    for (const auto& tap : taps_) tap->delivered(event);
    return std::nullopt;
  }
  const std::uint64_t bloom = horizon_.encode();
  // The vector may already hold earlier events, and an overflow cuts back to this size. With 3
  // events present and 2 outputs, success leaves 5 and overflow leaves 3.
  const std::size_t before = events.size();
  events.reserve(before + outputs->size());
  for (auto& payload : *outputs) {
    if (!append_chained(head_, bloom, std::move(payload), events)) {
      events.resize(before);
      return DaemonError::process_failed("causal sequence overflow");
    }
    ++stats_.emitted;
  }
  // Taps hear of the delivery only after all outputs are chained, and not at all when processing
  // or chaining failed.
  for (const auto& tap : taps_) tap->delivered(event);
  return std::nullopt;
}

std::expected<std::optional<StateSnapshot>, DaemonError> DaemonHost::snapshot() {
  auto state = daemon_->snapshot();
  if (!state) return std::unexpected(std::move(state.error()));
  // An empty optional means the daemon keeps no state, which is a success without a snapshot and
  // distinct from the error above.
  if (!*state) return std::nullopt;
  StateSnapshot snap;
  snap.state = SharedBytes::copy_of(ByteView(**state));
  snap.entity_id = keypair_.entity_id();
  snap.through_seq = head_.link.sequence;
  snap.chain_link = head_.link;
  snap.created_at = current_timestamp();
  snap.horizon = horizon_;
  if (!bindings_->empty()) snap.bindings_bytes = DaemonBindings::to_bytes(bindings_->list());
  return snap;
}

}  // namespace vyx::compute::daemon
