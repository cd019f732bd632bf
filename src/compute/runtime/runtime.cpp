#include "compute/runtime/runtime.h"

#include <fmt/format.h>

#include "bus/error.h"
#include "compute/runtime/internal/inner.h"
#include "core/abort.h"
#include "core/endian.h"
#include "core/rt/thread_role.h"
#include "mesh/channel/channel_name.h"
#include "mesh/identity/envelope.h"
#include "mesh/identity/token.h"
#include "mesh/node/migration_hook.h"

namespace vyx::compute::runtime {

using daemon::hex_id;

Inner::Inner(rt::Handle rt_handle, std::shared_ptr<mesh::node::MeshNode> n)
    : runtime(rt_handle), node(std::move(n)), local_node(node->node_id()), mesh_stop(node->stop_signal()), tasks(rt_handle) {
  source = std::make_shared<migration::MigrationSourceHandler>(registry);
  orchestrator = std::make_shared<migration::MigrationOrchestrator>(registry, local_node, source);
  target = std::make_shared<migration::MigrationTargetHandler>(registry, factories);
  scheduler = std::make_shared<const group_blocks::Scheduler>(group_blocks::Scheduler{node->capability_fold(), {}, local_node});
}

void Inner::remove_own_handler() {
  std::shared_ptr<mesh::node::hooks::MigrationSubprotocolHandler> mine;
  {
    std::lock_guard lock(authorization_mutex);
    mine = std::move(installed_handler);
  }
  if (mine && node->migration_handler() == mine) node->set_migration_handler(nullptr);
}

void Inner::tell_deliver_observers(std::uint64_t origin, const CausalEvent& event) {
  if (observer_count.load(std::memory_order_acquire) == 0) return;
  std::vector<std::shared_ptr<const std::function<void(const CausalEvent&)>>> observers;
  {
    std::lock_guard lock(observers_mutex);
    if (auto it = deliver_observers.find(origin); it != deliver_observers.end()) {
      for (const auto& [_, f] : it->second) observers.push_back(f);
    }
  }
  for (const auto& f : observers) (*f)(event);
}

void Inner::tell_peer_watchers(PeerChange change) {
  std::vector<std::shared_ptr<PeerWatcher>> watchers;
  {
    std::lock_guard lock(peer_watchers_mutex);
    for (const auto& [_, w] : peer_watchers) watchers.push_back(w);
  }
  for (const auto& w : watchers) {
    {
      std::lock_guard lock(w->mutex);
      w->queue.push_back(change);
      if (w->draining) continue;  // the job at work hands it over after the ones before it
      w->draining = true;
    }
    tasks.spawn_blocking([w] {
      for (;;) {
        PeerChange next;
        {
          std::lock_guard lock(w->mutex);
          if (w->queue.empty()) {
            w->draining = false;
            return;
          }
          next = w->queue.front();
          w->queue.pop_front();
        }
        w->fn(next);
      }
    });
  }
}

RuntimeState Inner::load_state() const {
  const std::uint8_t v = state.load(std::memory_order_acquire);
  if (v > 2) core::fatal(fmt::format("daemon runtime: corrupt state byte {}", v));
  return static_cast<RuntimeState>(v);
}

std::optional<RuntimeError> Inner::refuse_unless_ready() const {
  switch (load_state()) {
    case RuntimeState::Registering: return RuntimeError::of(RuntimeError::Kind::RuntimeNotReady);
    case RuntimeState::ShuttingDown: return RuntimeError::of(RuntimeError::Kind::RuntimeShutDown);
    case RuntimeState::Ready:
      if (mesh_shut_down()) return RuntimeError::of(RuntimeError::Kind::MeshShutDown);
      return std::nullopt;
  }
  return std::nullopt;
}

namespace {

// The first byte of an encoded message is its alternative's index in MigrationMessage.
constexpr std::uint8_t kTakeSnapshotTag = 0;
constexpr std::uint8_t kSnapshotReadyTag = 1;
static_assert(std::is_same_v<std::variant_alternative_t<kTakeSnapshotTag, migration::MigrationMessage>,
                             migration::msg::TakeSnapshot> &&
              std::is_same_v<std::variant_alternative_t<kSnapshotReadyTag, migration::MigrationMessage>,
                             migration::msg::SnapshotReady>);

constexpr std::uint8_t kBufferedEventsTag = 7;
constexpr std::uint8_t kActivateTargetTag = 8;
static_assert(std::is_same_v<std::variant_alternative_t<kBufferedEventsTag, migration::MigrationMessage>,
                             migration::msg::BufferedEvents> &&
              std::is_same_v<std::variant_alternative_t<kActivateTargetTag, migration::MigrationMessage>,
                             migration::msg::ActivateTarget>);

// The node's view of the compute handler: payloads in, messages out, errors dropped. The
// target's part of a migration (restoring the daemon from its snapshot, replaying events into
// it, activating it) runs the daemon's own code, as slow as that is: it goes to the runtime's
// blocking pool (Inner::target_inbox) instead of holding up the node's other traffic.
class NodeMigrationHandler final : public mesh::node::hooks::MigrationSubprotocolHandler,
                                   public std::enable_shared_from_this<NodeMigrationHandler> {
 public:
  NodeMigrationHandler(std::shared_ptr<migration::MigrationSubprotocolHandler> handler, std::weak_ptr<Inner> inner)
      : handler_(std::move(handler)), inner_(std::move(inner)) {}
  std::vector<mesh::node::hooks::OutboundMigrationMessage> handle_payload(ByteView payload, std::uint64_t from) override {
    if (queued_for_target(payload, from)) return {};
    return handle_now(payload, from);
  }

  // What handle_payload does with a message it does not queue.
  std::vector<mesh::node::hooks::OutboundMigrationMessage> handle_now(ByteView payload, std::uint64_t from) {
    if (!payload.empty() && payload[0] == kTakeSnapshotTag && asked_while_sending(payload, from)) return {};
    auto out = handler_->handle_message(payload, from);
    std::vector<mesh::node::hooks::OutboundMigrationMessage> result;
    if (!out) return result;
    result.reserve(out->size());
    for (auto& m : *out) result.push_back({std::move(m.payload), m.dest});
    auto in = inner_.lock();
    if (!in || !in->node) return result;
    result = fit_outbound_chunks(*in->node, std::move(result));
    // A source's chunks, asked for by its orchestrator, go as a round of that snapshot from a
    // task (paced when the ask is a repeat), not at once from the node's receive thread. Only an
    // ask is decoded again here: the other messages (a chunk among them) are left alone.
    if (payload.empty() || payload[0] != kTakeSnapshotTag) return result;
    if (auto asked = migration::wire::decode(payload); asked && std::holds_alternative<migration::msg::TakeSnapshot>(*asked)) {
      const auto origin = std::get<migration::msg::TakeSnapshot>(*asked).daemon_origin;
      std::map<std::uint64_t, std::vector<Bytes>> chunks;
      std::erase_if(result, [&](mesh::node::hooks::OutboundMigrationMessage& m) {
        if (m.dest == in->local_node || m.payload.empty() || m.payload[0] != kSnapshotReadyTag) return false;
        chunks[m.dest].push_back(std::move(m.payload));
        return true;
      });
      for (auto& [dest, payloads] : chunks) send_source_chunks(in, dest, origin, std::move(payloads));
    }
    return result;
  }
  // Queues a message of the target's part, or any message of an origin whose drain runs, and
  // starts the origin's drain where none runs.
  bool queued_for_target(ByteView payload, std::uint64_t from) {
    constexpr std::size_t kOriginEnd = 9;  // every message: its tag, then the daemon's origin
    if (payload.size() < kOriginEnd) return false;
    auto in = inner_.lock();
    if (!in || in->tasks.stop_requested()) return false;
    const std::uint8_t tag = payload[0];
    const std::uint64_t origin = core::load_le<std::uint64_t>(payload.data() + 1);
    bool target_work = tag == kBufferedEventsTag || tag == kActivateTargetTag;
    if (tag == kSnapshotReadyTag) {
      // A chunk this node restores from, not one it relays to a target elsewhere.
      const auto target = in->orchestrator->target_node(origin);
      target_work = !target || *target == in->local_node;
    }
    bool fresh = false;
    {
      std::lock_guard lock(in->inbox_mutex);
      auto it = in->target_inbox.find(origin);
      if (it == in->target_inbox.end()) {
        if (!target_work) return false;
        it = in->target_inbox.try_emplace(origin).first;
        fresh = true;
      }
      if (it->second.bytes + payload.size() > Inner::kInboxBytes) return true;
      it->second.bytes += payload.size();
      it->second.queue.push_back({Bytes(payload.begin(), payload.end()), from});
    }
    if (!fresh) return true;
    in->tasks.spawn(drain_target_inbox(in, shared_from_this(), origin));
    return true;
  }

  // Handles the origin's queued messages on the blocking pool, a batch at a time, and sends
  // each batch's answers (in order) before the next; ends with the queue empty.
  static rt::awaitable<void> drain_target_inbox(std::shared_ptr<Inner> in, std::shared_ptr<NodeMigrationHandler> self,
                                                std::uint64_t origin) {
    for (;;) {
      std::deque<Inner::Inbound> batch;
      {
        std::lock_guard lock(in->inbox_mutex);
        auto it = in->target_inbox.find(origin);
        if (it == in->target_inbox.end()) co_return;
        if (it->second.queue.empty()) {
          in->target_inbox.erase(it);
          co_return;
        }
        batch.swap(it->second.queue);
        it->second.bytes = 0;
      }
      auto job = in->tasks.spawn_blocking([self, batch = std::move(batch)]() mutable {
        migration::Outbound out;
        for (auto& m : batch) {
          for (auto& x : self->handle_now(m.payload, m.from)) out.push_back({std::move(x.payload), x.dest});
        }
        return out;
      });
      auto done = co_await job.result();
      if (!done) {
        // The runtime shuts down: what is queued is not handled.
        std::lock_guard lock(in->inbox_mutex);
        in->target_inbox.erase(origin);
        rethrow_failure(done.error());
        co_return;
      }
      co_await send_answers(in, std::move(*done));
    }
  }

  void on_peer_failed(std::uint64_t node) override {
    auto out = handler_->on_peer_failed(node);
    if (auto in = inner_.lock()) {
      send_soon(in, std::move(out));
      in->tell_peer_watchers({PeerChange::Kind::Failed, node});
    }
  }
  void on_peer_recovered(std::uint64_t node) override {
    handler_->on_peer_recovered(node);
    if (auto in = inner_.lock()) in->tell_peer_watchers({PeerChange::Kind::Recovered, node});
  }

 private:
  // An orchestrator's repeated ask for the chunks this node still sends to the target (a round,
  // or the questions after it; the orchestrator may be the target): answered, it would have the snapshot cut and fitted to the path
  // again (some 64 MiB, on the receive thread, holding up the target's answers meanwhile) for
  // chunks that are then dropped.
  bool asked_while_sending(ByteView payload, std::uint64_t from) const {
    auto in = inner_.lock();
    if (!in) return false;
    const auto asked = migration::wire::decode(payload);
    const auto* m = asked ? std::get_if<migration::msg::TakeSnapshot>(&*asked) : nullptr;
    // The chunks go to the target the ask names, or to the orchestrator when it is the target.
    const std::uint64_t dest = m && m->to_target ? m->target_node : from;
    if (!m || in->source->orchestrator_node(m->daemon_origin) != from || !in->source->sends_chunks_to(m->daemon_origin, dest)) {
      return false;
    }
    std::lock_guard lock(in->chunk_rounds_mutex);
    const auto it = in->chunk_rounds.find({dest, m->daemon_origin});
    return it != in->chunk_rounds.end() && it->second.sending;
  }

  std::shared_ptr<migration::MigrationSubprotocolHandler> handler_;
  std::weak_ptr<Inner> inner_;
};

migration::MigrationIdentityContext identity_context(const mesh::node::MeshNode& node) {
  auto ctx = std::make_shared<mesh::node::hooks::MigrationIdentityContext>(node.migration_identity_context());
  migration::MigrationIdentityContext out;
  out.unseal_snapshot = [ctx](const StateSnapshot& snap)
      -> std::expected<std::optional<mesh::identity::EntityKeypair>, mesh::identity::EnvelopeError> {
    if (!snap.identity_envelope) return std::nullopt;
    auto kp = ctx->open_envelope(*snap.identity_envelope, snap.chain_link.to_bytes(), snap.entity_id);
    if (!kp) return std::unexpected(kp.error());
    if (kp->entity_id() != snap.entity_id) {
      return std::unexpected(mesh::identity::EnvelopeError{mesh::identity::EnvelopeError::Kind::OriginHashMismatch});
    }
    return std::optional<mesh::identity::EntityKeypair>(std::move(*kp));
  };
  out.peer_static_key = ctx->peer_static_key;
  return out;
}

rt::awaitable<void> replay_subscriptions(std::shared_ptr<Inner> inner, std::uint64_t origin) {
  auto bindings = inner->registry->bindings_of(origin);
  if (!bindings) co_return;
  for (const auto& b : *bindings) {
    std::expected<void, mesh::node::NodeError> r;
    std::optional<mesh::identity::PermissionToken> token;
    if (b.token && b.token->size() == mesh::identity::token_layout::kSize) {
      if (auto t = mesh::identity::PermissionToken::from_bytes(*b.token)) token = *t;
    }
    if (token) {
      r = co_await inner->node->subscribe_channel_with_token(b.publisher, b.channel, *token);
    } else {
      r = co_await inner->node->subscribe_channel(b.publisher, b.channel);
    }
    if (!r) {
      core::write_stderr_line(fmt::format("channel re-bind replay failed: daemon={} channel={} publisher={} error={}",
                                          hex_id(origin), b.channel.str(), hex_id(b.publisher),
                                          bus::message(mesh::node::to_adapter_error(r.error()))));
    }
  }
}

rt::awaitable<void> teardown_subscriptions(std::shared_ptr<Inner> inner, std::vector<daemon::SubscriptionBinding> bindings) {
  for (const auto& b : bindings) {
    auto r = co_await inner->node->unsubscribe_channel(b.publisher, b.channel);
    if (!r) {
      core::write_stderr_line(fmt::format("channel re-bind teardown failed: channel={} publisher={} error={}",
                                          b.channel.str(), hex_id(b.publisher),
                                          bus::message(mesh::node::to_adapter_error(r.error()))));
    }
  }
}

RuntimeError already_registered(std::uint64_t origin) {
  return RuntimeError::from(
      daemon::DaemonError::process_failed(fmt::format("factory for origin_hash {} already registered", hex_id(origin))));
}

}  // namespace

ObserverHandle& ObserverHandle::operator=(ObserverHandle&& o) noexcept {
  if (this != &o) {
    release();
    inner_ = std::move(o.inner_);
    origin_ = o.origin_;
    id_ = o.id_;
    o.inner_.reset();
  }
  return *this;
}

void ObserverHandle::release() {
  auto inner = inner_.lock();
  inner_.reset();
  if (!inner) return;
  std::lock_guard lock(inner->observers_mutex);
  auto it = inner->deliver_observers.find(origin_);
  if (it == inner->deliver_observers.end()) return;
  inner->observer_count -= std::erase_if(it->second, [&](const auto& p) { return p.first == id_; });
  if (it->second.empty()) inner->deliver_observers.erase(it);
}

PeerWatchHandle& PeerWatchHandle::operator=(PeerWatchHandle&& o) noexcept {
  if (this != &o) {
    release();
    inner_ = std::move(o.inner_);
    id_ = o.id_;
    o.inner_.reset();
  }
  return *this;
}

void PeerWatchHandle::release() {
  auto inner = inner_.lock();
  inner_.reset();
  if (!inner) return;
  std::lock_guard lock(inner->peer_watchers_mutex);
  std::erase_if(inner->peer_watchers, [&](const auto& p) { return p.first == id_; });
}

DaemonRuntime::DaemonRuntime(rt::Handle runtime, std::shared_ptr<mesh::node::MeshNode> node)
    : inner_(std::make_shared<Inner>(runtime, std::move(node))) {}

namespace {
constexpr auto kShutdownJoin = std::chrono::seconds(2);
}  // namespace

RuntimeState DaemonRuntime::state() const {
  const RuntimeState s = inner_->load_state();
  return s == RuntimeState::Ready && inner_->mesh_shut_down() ? RuntimeState::ShuttingDown : s;
}

std::size_t DaemonRuntime::daemon_count() const { return inner_->registry->size(); }
const std::shared_ptr<daemon::DaemonRegistry>& DaemonRuntime::registry() const { return inner_->registry; }
const std::shared_ptr<daemon::DaemonFactoryRegistry>& DaemonRuntime::factories() const { return inner_->factories; }
const std::shared_ptr<const group_blocks::Scheduler>& DaemonRuntime::scheduler() const { return inner_->scheduler; }

std::expected<void, RuntimeError> DaemonRuntime::start() {
  for (;;) {
    switch (inner_->load_state()) {
      case RuntimeState::Ready: return {};
      case RuntimeState::ShuttingDown: return std::unexpected(RuntimeError::of(RuntimeError::Kind::RuntimeShutDown));
      case RuntimeState::Registering: break;
    }
    if (inner_->mesh_stop.stop_requested()) return std::unexpected(RuntimeError::of(RuntimeError::Kind::MeshShutDown));
    std::weak_ptr<Inner> weak = inner_;
    migration::MigrationHooks hooks;
    hooks.on_target_restored = [weak](std::uint64_t origin) {
      auto in = weak.lock();
      if (!in) return;
      in->tasks.spawn(replay_subscriptions(in, origin));
      ask_for_outcome_until_known(in, origin);
    };
    hooks.on_source_cutover = [weak](std::uint64_t origin) {
      auto in = weak.lock();
      if (!in) return;
      auto bindings = in->registry->bindings_of(origin);
      if (bindings && !bindings->empty()) in->tasks.spawn(teardown_subscriptions(in, std::move(*bindings)));
    };
    hooks.target_ready = [weak] {
      auto in = weak.lock();
      return in && in->load_state() == RuntimeState::Ready;
    };
    hooks.on_migration_failed = [weak](std::uint64_t origin, const migration::MigrationFailureReason& reason) {
      auto in = weak.lock();
      if (!in) return;
      std::lock_guard lock(in->failure_mutex);
      in->failure_reasons.insert_or_assign(origin, reason);
    };
    migration::OrchestratorAuthorization auth;
    {
      std::lock_guard lock(inner_->authorization_mutex);
      auth = inner_->authorization;
    }
    auto handler = std::make_shared<migration::MigrationSubprotocolHandler>(
        auth, inner_->orchestrator, inner_->source, inner_->target, inner_->local_node, identity_context(*inner_->node),
        std::move(hooks));
    auto installed = std::make_shared<NodeMigrationHandler>(handler, inner_);
    inner_->node->set_migration_handler(installed);
    {
      std::lock_guard lock(inner_->authorization_mutex);
      inner_->installed_handler = installed;
      inner_->migration_handler = handler;
    }
    std::uint8_t expected = static_cast<std::uint8_t>(RuntimeState::Registering);
    if (inner_->state.compare_exchange_strong(expected, static_cast<std::uint8_t>(RuntimeState::Ready))) return {};
    if (inner_->load_state() == RuntimeState::ShuttingDown) {
      inner_->remove_own_handler();
      return std::unexpected(RuntimeError::of(RuntimeError::Kind::RuntimeShutDown));
    }
  }
}

namespace {

// The first part of a shutdown: everything is refused from now on and the daemons are
// unregistered, each once a delivery in progress ends (`wait`) or only those that none holds
// now. True when none was left.
bool unregister_daemons(Inner& inner, bool wait) {
  inner.state.store(static_cast<std::uint8_t>(RuntimeState::ShuttingDown), std::memory_order_release);
  std::vector<std::uint64_t> origins;
  bool all = true;
  for (const auto& [origin, cell] : inner.registry->list()) {
    if (wait) {
      std::lock_guard pass(cell->mutex);  // a delivery in progress ends first
    } else if (cell->mutex.try_lock()) {
      cell->mutex.unlock();
    } else {
      all = false;
      continue;
    }
    origins.push_back(origin);
  }
  for (const std::uint64_t o : origins) {
    (void)inner.registry->unregister(o);
    inner.factories->remove(o);
  }
  return all;
}

// The rest, once no daemon is left: the tasks are stopped, not waited for.
void end_shutdown(Inner& inner) {
  {
    std::lock_guard lock(inner.failure_mutex);
    inner.failure_reasons.clear();
  }
  inner.remove_own_handler();
  inner.tasks.stop();
}

}  // namespace

void DaemonRuntime::shutdown() {
  (void)unregister_daemons(*inner_, true);
  end_shutdown(*inner_);
  // The migrations' resends and a restored copy's questions end at the stop; a channel
  // re-binding in flight ends at its own bound, and the wait for it at kShutdownJoin. A worker
  // thread does not wait (its tasks share the thread).
  if (!rt::on_worker_thread()) (void)inner_->tasks.join_blocking(kShutdownJoin);
}

bool DaemonRuntime::try_shutdown() {
  if (!unregister_daemons(*inner_, false)) return false;
  shutdown();
  return true;
}

rt::awaitable<bool> DaemonRuntime::shutdown_on_pool() {
  // Named: g++ 12 destroys a temporary with a destructor in a co_await expression twice (here the
  // lambda's share of the state, which then went before the runtime did).
  std::function<void()> op = [inner = inner_] {
    (void)unregister_daemons(*inner, true);
    end_shutdown(*inner);
  };
  co_return co_await run_on_pool(std::move(op));
}

std::expected<void, RuntimeError> DaemonRuntime::register_factory(std::string kind, DaemonConstructor constructor) {
  if (inner_->load_state() == RuntimeState::ShuttingDown) {
    return std::unexpected(RuntimeError::of(RuntimeError::Kind::RuntimeShutDown));
  }
  std::unique_lock lock(inner_->kinds_mutex);
  if (inner_->kind_factories.contains(kind)) return std::unexpected(RuntimeError::kind_already_registered(kind));
  inner_->kind_factories.emplace(std::move(kind), std::make_shared<const DaemonConstructor>(std::move(constructor)));
  return {};
}

std::expected<std::shared_ptr<const DaemonConstructor>, RuntimeError> DaemonRuntime::factory_for_kind(
    const std::string& kind) const {
  std::shared_lock lock(inner_->kinds_mutex);
  auto it = inner_->kind_factories.find(kind);
  if (it == inner_->kind_factories.end()) return std::unexpected(RuntimeError::kind_not_registered(kind));
  return it->second;
}

namespace {

std::expected<DaemonHandle, RuntimeError> spawn_host(const std::shared_ptr<Inner>& inner, DaemonConstructor constructor,
                                                     const mesh::identity::EntityKeypair& identity,
                                                     DaemonHostConfig config,
                                                     const std::function<std::expected<daemon::DaemonHost, daemon::DaemonError>(
                                                         mesh::identity::EntityKeypair)>& build) {
  if (auto refused = inner->refuse_unless_ready()) return std::unexpected(*refused);
  const std::uint64_t origin = identity.origin_hash();
  daemon::FactoryEntry entry{std::nullopt, identity, std::make_shared<const DaemonConstructor>(std::move(constructor)), config};
  if (!inner->factories->insert(origin, std::move(entry))) return std::unexpected(already_registered(origin));
  auto host = build(identity);
  if (!host) {
    inner->factories->remove(origin);
    return std::unexpected(RuntimeError::from(host.error()));
  }
  if (auto reg = inner->registry->register_host(std::move(*host)); !reg) {
    inner->factories->remove(origin);
    return std::unexpected(RuntimeError::from(reg.error()));
  }
  if (inner->load_state() == RuntimeState::ShuttingDown) {
    (void)inner->registry->unregister(origin);
    inner->factories->remove(origin);
    return std::unexpected(RuntimeError::of(RuntimeError::Kind::RuntimeShutDown));
  }
  return DaemonHandle{inner, origin, identity.entity_id()};
}

}  // namespace

std::expected<DaemonHandle, RuntimeError> DaemonRuntime::spawn_with_daemon(DaemonConstructor constructor,
                                                                           const mesh::identity::EntityKeypair& identity,
                                                                           std::unique_ptr<daemon::MeshDaemon> daemon,
                                                                           DaemonHostConfig config) {
  return spawn_host(inner_, std::move(constructor), identity, config, [&](mesh::identity::EntityKeypair kp) {
    return std::expected<daemon::DaemonHost, daemon::DaemonError>(daemon::DaemonHost::create(std::move(daemon), std::move(kp), config));
  });
}

std::expected<DaemonHandle, RuntimeError> DaemonRuntime::spawn_from_snapshot_with_daemon(
    DaemonConstructor constructor, const mesh::identity::EntityKeypair& identity, std::unique_ptr<daemon::MeshDaemon> daemon,
    const StateSnapshot& snapshot, DaemonHostConfig config) {
  if (auto refused = inner_->refuse_unless_ready()) return std::unexpected(*refused);
  if (snapshot.entity_id != identity.entity_id()) {
    return std::unexpected(RuntimeError::mismatch(mesh::identity::origin_hash_of(snapshot.entity_id), identity.origin_hash()));
  }
  return spawn_host(inner_, std::move(constructor), identity, config, [&](mesh::identity::EntityKeypair kp) {
    return daemon::DaemonHost::from_snapshot(std::move(daemon), std::move(kp), snapshot, config);
  });
}

std::expected<void, RuntimeError> DaemonRuntime::stop(std::uint64_t origin) {
  if (inner_->load_state() == RuntimeState::Registering) {
    return std::unexpected(RuntimeError::of(RuntimeError::Kind::RuntimeNotReady));
  }
  auto r = inner_->registry->unregister(origin);
  if (r) {
    inner_->factories->remove(origin);
    return {};
  }
  if (r.error().kind == daemon::DaemonError::Kind::NotFound && inner_->load_state() == RuntimeState::ShuttingDown) return {};
  return std::unexpected(RuntimeError::from(r.error()));
}

std::expected<std::vector<CausalEvent>, RuntimeError> DaemonRuntime::deliver(std::uint64_t origin, const CausalEvent& event) {
  Inner& inner = *inner_;
  if (inner.state.load(std::memory_order_acquire) != static_cast<std::uint8_t>(RuntimeState::Ready)) {
    if (auto refused = inner.refuse_unless_ready()) return std::unexpected(std::move(*refused));
  }
  // Made from a list, not value-initialised: that would clear the whole error as well.
  std::expected<std::vector<CausalEvent>, RuntimeError> result(std::vector<CausalEvent>{});
  // The node's shutdown is read with the daemon held: a delivery that waited for it while the
  // node shut down ends there, undone.
  bool mesh_went = false;
  auto ran = inner.registry->with_host(origin, [&](daemon::DaemonHost& host) -> std::optional<daemon::DaemonError> {
    mesh_went = inner.mesh_shut_down();
    if (mesh_went) return std::nullopt;
    return host.deliver_into(event, *result);
  });
  if (!ran) {
    result = std::unexpected(inner.mesh_shut_down() ? RuntimeError::of(RuntimeError::Kind::MeshShutDown)
                                                    : RuntimeError::from(std::move(ran.error())));
  } else if (*ran) {
    result = std::unexpected(RuntimeError::from(std::move(**ran)));
  } else if (mesh_went) {
    result = std::unexpected(RuntimeError::of(RuntimeError::Kind::MeshShutDown));
  } else if (inner.observer_count.load(std::memory_order_acquire) != 0) {
    inner.tell_deliver_observers(origin, event);
  }
  return result;
}

rt::awaitable<bool> DaemonRuntime::run_on_pool(std::function<void()> op) {
  auto job = inner_->tasks.spawn_blocking(std::move(op));
  auto r = co_await job.result();
  if (!r) rethrow_failure(r.error());
  co_return r.has_value();
}

std::expected<std::optional<std::vector<CausalEvent>>, RuntimeError> DaemonRuntime::try_deliver(std::uint64_t origin,
                                                                                               const CausalEvent& event) {
  if (auto refused = inner_->refuse_unless_ready()) return std::unexpected(*refused);
  auto out = inner_->registry->try_deliver(origin, event);
  if (!out) return std::unexpected(RuntimeError::from(out.error()));
  if (*out) inner_->tell_deliver_observers(origin, event);
  return std::move(*out);
}

std::expected<std::optional<StateSnapshot>, RuntimeError> DaemonRuntime::snapshot(std::uint64_t origin) {
  if (auto refused = inner_->refuse_unless_ready()) return std::unexpected(*refused);
  auto s = inner_->registry->snapshot(origin);
  if (!s) return std::unexpected(RuntimeError::from(s.error()));
  return std::move(*s);
}

std::optional<std::expected<std::optional<StateSnapshot>, RuntimeError>> DaemonRuntime::try_snapshot(std::uint64_t origin) {
  using Taken = std::expected<std::optional<StateSnapshot>, RuntimeError>;
  if (auto refused = inner_->refuse_unless_ready()) return Taken(std::unexpected(*refused));
  auto s = inner_->registry->try_with_host(origin, [](daemon::DaemonHost& h) { return h.snapshot(); });
  if (!s) return Taken(std::unexpected(RuntimeError::from(s.error())));
  if (!*s) return std::nullopt;
  if (!**s) return Taken(std::unexpected(RuntimeError::from((*s)->error())));
  return Taken(std::move(***s));
}

ObserverHandle DaemonRuntime::register_deliver_observer(std::uint64_t origin,
                                                        std::function<void(const CausalEvent&)> observer) {
  const std::uint64_t id = inner_->next_observer_id.fetch_add(1);
  {
    std::lock_guard lock(inner_->observers_mutex);
    inner_->deliver_observers[origin].emplace_back(
        id, std::make_shared<const std::function<void(const CausalEvent&)>>(std::move(observer)));
    ++inner_->observer_count;
  }
  return ObserverHandle(inner_, origin, id);
}

PeerWatchHandle DaemonRuntime::watch_peers(std::function<void(const PeerChange&)> watcher) {
  const std::uint64_t id = inner_->next_observer_id.fetch_add(1);
  std::lock_guard lock(inner_->peer_watchers_mutex);
  inner_->peer_watchers.emplace_back(id, std::make_shared<Inner::PeerWatcher>(std::move(watcher)));
  return PeerWatchHandle(inner_, id);
}

namespace {

std::expected<void, RuntimeError> add_expected(const std::shared_ptr<Inner>& inner,
                                               std::shared_ptr<const DaemonConstructor> kind_ctor, std::uint64_t origin,
                                               std::optional<mesh::identity::EntityKeypair> keypair,
                                               DaemonHostConfig config, std::optional<std::uint64_t> expected_source) {
  auto ctor = std::make_shared<const DaemonConstructor>([kind_ctor] { return (*kind_ctor)(); });
  if (!inner->factories->insert(origin, {expected_source, std::move(keypair), std::move(ctor), config})) {
    return std::unexpected(already_registered(origin));
  }
  if (inner->load_state() == RuntimeState::ShuttingDown) {
    inner->factories->remove(origin);
    return std::unexpected(RuntimeError::of(RuntimeError::Kind::RuntimeShutDown));
  }
  return {};
}

}  // namespace

void DaemonRuntime::set_orchestrator_authorization(migration::OrchestratorAuthorization authorization) {
  std::lock_guard lock(inner_->authorization_mutex);
  inner_->authorization = std::move(authorization);
}

std::expected<void, RuntimeError> DaemonRuntime::expect_migration(const std::string& kind, std::uint64_t origin,
                                                                  DaemonHostConfig config,
                                                                  std::optional<std::uint64_t> expected_source) {
  if (inner_->load_state() == RuntimeState::ShuttingDown) {
    return std::unexpected(RuntimeError::of(RuntimeError::Kind::RuntimeShutDown));
  }
  auto ctor = factory_for_kind(kind);
  if (!ctor) return std::unexpected(ctor.error());
  return add_expected(inner_, *ctor, origin, std::nullopt, config, expected_source);
}

std::expected<void, RuntimeError> DaemonRuntime::register_migration_target_identity(
    const std::string& kind, const mesh::identity::EntityKeypair& identity, DaemonHostConfig config,
    std::optional<std::uint64_t> expected_source) {
  if (inner_->load_state() == RuntimeState::ShuttingDown) {
    return std::unexpected(RuntimeError::of(RuntimeError::Kind::RuntimeShutDown));
  }
  auto ctor = factory_for_kind(kind);
  if (!ctor) return std::unexpected(ctor.error());
  return add_expected(inner_, *ctor, identity.origin_hash(), identity, config, expected_source);
}

std::optional<MigrationPhase> DaemonRuntime::migration_phase(std::uint64_t origin) const {
  return inner_->orchestrator->status(origin);
}

std::vector<migration::OrphanedMigration> DaemonRuntime::orphaned_migrations() const { return inner_->target->orphaned(); }

std::expected<void, RuntimeError> DaemonRuntime::resolve_orphaned(std::uint64_t origin, OrphanResolution how) {
  auto orphans = inner_->target->orphaned();
  if (std::none_of(orphans.begin(), orphans.end(), [&](const auto& o) { return o.daemon_origin == origin; })) {
    return std::unexpected(RuntimeError::from(migration::MigrationError::daemon_not_found(origin)));
  }
  if (how == OrphanResolution::Discard) {
    inner_->target->abort(origin);
    return {};
  }
  if (auto cell = inner_->target->find(origin)) {
    std::lock_guard lock(cell->first);
    (void)inner_->target->drain_pending(cell->second);
  }
  if (auto done = inner_->target->complete(origin); !done) return std::unexpected(RuntimeError::from(done.error()));
  return {};
}

}  // namespace vyx::compute::runtime
