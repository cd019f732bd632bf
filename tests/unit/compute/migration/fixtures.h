#pragma once

#include <deque>
#include <functional>
#include <map>

#include "compute/migration/handler.h"
#include "unit/compute/daemon/fixtures.h"

namespace vyx::compute::migration::test {

using daemon::test::Counter;
using daemon::test::event_from;
using daemon::test::keypair_of;

// A counter whose state is padded to `state_bytes`, so snapshots span several chunks.
class BigCounter final : public daemon::MeshDaemon {
 public:
  explicit BigCounter(std::size_t state_bytes = 8) : pad_(state_bytes < 8 ? 0 : state_bytes - 8) {}
  std::string_view name() const override { return "big"; }
  daemon::ProcessResult process(const CausalEvent& e) override {
    ++count;
    last_seq = e.link.sequence;
    if (keep_seqs) seqs.push_back(e.link.sequence);
    return std::vector<SharedBytes>{e.payload};
  }
  daemon::SnapshotResult snapshot() override {
    Bytes out(8 + pad_, 0x5a);
    core::store_le(out.data(), count);
    return out;
  }
  std::expected<void, daemon::DaemonError> restore(ByteView s) override {
    if (s.size() < 8) return std::unexpected(daemon::DaemonError::restore_failed("short"));
    count = core::load_le<std::uint64_t>(s.data());
    return {};
  }
  std::uint64_t count = 0;
  std::uint64_t last_seq = 0;
  bool keep_seqs = false;
  std::vector<std::uint64_t> seqs;  // what it processed, while keep_seqs

 private:
  std::size_t pad_;
};

// One node's migration roles and its handler, as the runtime wires them.
struct Node {
  explicit Node(std::uint64_t id, OrchestratorAuthorization auth = {}) : id(id) {
    registry = std::make_shared<daemon::DaemonRegistry>();
    factories = std::make_shared<daemon::DaemonFactoryRegistry>();
    source = std::make_shared<MigrationSourceHandler>(registry);
    target = std::make_shared<MigrationTargetHandler>(registry, factories);
    orchestrator = std::make_shared<MigrationOrchestrator>(registry, id, source);
    MigrationHooks hooks;
    hooks.target_ready = [this] { return ready; };
    hooks.on_migration_failed = [this](std::uint64_t o, const MigrationFailureReason& r) { failures[o] = r; };
    handler = std::make_shared<MigrationSubprotocolHandler>(auth, orchestrator, source, target, id, std::nullopt, hooks);
  }
  // Hosts a BigCounter under key pair `seed`; its origin.
  std::uint64_t host(std::uint8_t seed, std::size_t state_bytes = 8) {
    auto kp = keypair_of(seed);
    EXPECT_TRUE(registry->register_host(daemon::DaemonHost::create(std::make_unique<BigCounter>(state_bytes), kp, {})));
    return kp.origin_hash();
  }
  // Expects the daemon of `seed` (its key pair provisioned here, as a migration without
  // identity envelope needs), optionally only from `source`; with `keep_seqs` the daemon
  // restored here records what it processes.
  void expect(std::uint8_t seed, std::optional<std::uint64_t> from = std::nullopt, std::size_t state_bytes = 8,
              bool keep_seqs = false) {
    auto ctor = std::make_shared<const daemon::DaemonConstructor>([state_bytes, keep_seqs] {
      auto d = std::make_unique<BigCounter>(state_bytes);
      d->keep_seqs = keep_seqs;
      return d;
    });
    factories->insert(keypair_of(seed).origin_hash(), {from, keypair_of(seed), ctor, {}});
  }
  BigCounter* daemon_of(std::uint64_t origin) {
    auto found = registry->with_host(origin, [](daemon::DaemonHost& h) { return dynamic_cast<BigCounter*>(&h.daemon()); });
    return found ? *found : nullptr;
  }

  std::uint64_t id;
  bool ready = true;
  std::map<std::uint64_t, MigrationFailureReason> failures;
  std::shared_ptr<daemon::DaemonRegistry> registry;
  std::shared_ptr<daemon::DaemonFactoryRegistry> factories;
  std::shared_ptr<MigrationSourceHandler> source;
  std::shared_ptr<MigrationTargetHandler> target;
  std::shared_ptr<MigrationOrchestrator> orchestrator;
  std::shared_ptr<MigrationSubprotocolHandler> handler;
};

// Carries messages between nodes as the receive loop does: one queue, local messages handed
// back to their own node, errors recorded. A node id in `down` receives nothing; `copies`, when
// set, says how many copies of a message between two nodes arrive (0 loses it, 2 duplicates it).
struct Mesh {
  std::map<std::uint64_t, Node*> nodes;
  std::vector<std::string> errors;
  std::set<std::uint64_t> down;
  std::size_t delivered = 0;
  std::function<int(const OutboundMigrationMessage&)> copies;

  void add(Node& n) { nodes[n.id] = &n; }
  // Runs `first` (messages leaving `from`) to quiescence, or for at most `limit` deliveries.
  void run(std::uint64_t from, Outbound first, std::size_t limit = SIZE_MAX) {
    std::deque<std::pair<std::uint64_t, OutboundMigrationMessage>> q;
    for (auto& m : first) q.emplace_back(from, std::move(m));
    while (!q.empty() && limit-- > 0) {
      auto [sender, m] = std::move(q.front());
      q.pop_front();
      if (down.contains(m.dest) || !nodes.contains(m.dest)) continue;
      const int n = copies && sender != m.dest ? copies(m) : 1;
      for (int i = 0; i < n; ++i) {
        ++delivered;
        auto out = nodes[m.dest]->handler->handle_message(m.payload, sender);
        if (!out) {
          errors.push_back(message(out.error()));
          continue;
        }
        for (auto& x : *out) q.emplace_back(m.dest, std::move(x));
      }
    }
  }
  void start(Node& orchestrator, std::uint64_t origin, std::uint64_t source, std::uint64_t target,
             std::size_t limit = SIZE_MAX) {
    auto first = orchestrator.orchestrator->start_migration(origin, source, target);
    ASSERT_TRUE(first.has_value()) << message(first.error());
    const std::uint64_t dest = std::holds_alternative<msg::TakeSnapshot>(first->front()) ? source : target;
    Outbound out;
    for (const auto& m : *first) out.push_back(outbound(dest, m).value());
    run(orchestrator.id, std::move(out), limit);
  }
};

inline Bytes encoded(const MigrationMessage& m) { return wire::encode(m).value(); }

}  // namespace vyx::compute::migration::test
