/*
 * Keeps one file per name for its callers: an open either hands back the file already in the map
 * or creates one, in memory or under the persistent directory, and records it for close.
 * Replication is bound to a mesh node once; each new replicated file then gets a runtime that is
 * registered with the router under a channel id made from the file's name. Opens run inside the
 * map's per-name write, and there take the lock of the opened list and read the replication
 * wiring. Enabling replication therefore has to come before the first replicated open, and closing
 * refuses later opens and releases every recorded file.
 */
#include "storage/rezaz/manager.h"

#include <chrono>

#include "core/clock.h"
#include "core/rt/runtime.h"
#include "mesh/node/mesh_node.h"
#include "storage/rezaz/replication/runtime.h"
#include <algorithm>
#include <system_error>

namespace vyx::rezaz {

namespace rep = replication;

namespace {

RezazError closed_manager() { return RezazError::channel("the manager is closed"); }

}  // namespace

// Replication's binding of a manager to a mesh node: the router installed in the node and the
// channels' metrics. The last reference uninstalls the router.
struct ReplicationWiring {
  std::shared_ptr<mesh::node::MeshNode> node;
  std::shared_ptr<rep::RezazReplicationRouter> router;
  std::shared_ptr<rep::ReplicationMetricsRegistry> metrics;

  ~ReplicationWiring() {
    if (node) node->set_replication_inbound_router(nullptr);
  }
};

std::shared_ptr<Rezaz> Rezaz::create(std::optional<std::filesystem::path> persistent_dir) {
  auto r = std::make_shared<Rezaz>();
  if (persistent_dir) r->with_persistent_dir(std::move(*persistent_dir));
  return r;
}

// Hands out a counted reference taken under the shared lock, so callers use the router and metrics
// after the lock is gone. Null means replication was never enabled.
std::shared_ptr<ReplicationWiring> Rezaz::wiring() const {
  std::shared_lock lock(replication_mu_);
  return replication_;
}

void Rezaz::enable_replication(std::shared_ptr<mesh::node::MeshNode> node) {
  if (!node) return;
  std::unique_lock lock(replication_mu_);
  // The first node stays for good: a later call, even with another node, changes nothing.
  if (replication_) return;
  auto w = std::make_shared<ReplicationWiring>();
  w->node = std::move(node);
  w->router = std::make_shared<rep::RezazReplicationRouter>();
  w->metrics = std::make_shared<rep::ReplicationMetricsRegistry>();
  w->node->set_replication_inbound_router(w->router);
  replication_ = std::move(w);
}

// `make` runs with the lock held, so concurrent first callers get the one switch it builds. A null
// result is not remembered, and the next call tries again.
std::shared_ptr<greedy::GreedySwitch> Rezaz::greedy_switch(std::shared_ptr<greedy::GreedySwitch> (*make)()) {
  std::lock_guard lock(greedy_mu_);
  if (!greedy_) greedy_ = make();
  return greedy_;
}

std::shared_ptr<greedy::GreedySwitch> Rezaz::greedy_switch() const {
  std::lock_guard lock(greedy_mu_);
  return greedy_;
}

std::size_t Rezaz::replication_runtime_count() const {
  auto w = wiring();
  return w ? w->router->size() : 0;
}

std::string Rezaz::replication_prometheus_text() const {
  auto w = wiring();
  return w ? w->metrics->snapshot().prometheus_text() : std::string();
}

// Null both when replication is not enabled and when the channel has no registered runtime;
// callers cannot tell the two apart.
std::shared_ptr<rep::ReplicationCoordinator> Rezaz::replication_coordinator(std::string_view channel) const {
  auto w = wiring();
  if (!w) return nullptr;
  auto h = w->router->find(rep::ChannelId::from_name(channel));
  return h ? h->coordinator() : nullptr;
}

std::optional<ReplicationConfig> Rezaz::replication_config(std::string_view channel) const {
  auto c = replication_coordinator(channel);
  return c ? std::optional<ReplicationConfig>(c->config()) : std::nullopt;
}

// Compares what the caller asks for with the configuration of the runtime registered for the name.
// It passes in two cases only: neither side has replication, or both have equal configurations.
RezazResult<void> Rezaz::ensure_reopen_replication_matches(const std::string& name,
                                                           const std::optional<ReplicationConfig>& requested) const {
  std::optional<ReplicationConfig> running;
  if (auto w = wiring()) {
    if (auto h = w->router->find(rep::ChannelId::from_name(name))) running = h->coordinator()->config();
  }
  if (running && !requested) {
    return std::unexpected(RezazError::channel("reopen of '" + name +
                                               "' omitted the replication config; the original opened with replication"));
  }
  if (running && requested && !(*running == *requested)) {
    return std::unexpected(
        RezazError::channel("reopen of '" + name + "' supplied a replication config different from the original"));
  }
  if (!running && requested) {
    return std::unexpected(RezazError::channel(
        "reopen of '" + name + "' specified a replication config; the original opened without replication"));
  }
  return {};
}

RezazResult<RezazFile> Rezaz::open_file(const mesh::channel::ChannelName& name, RezazFileConfig config) {
  const std::string& key = name.string();
  // These checks come before the map lookup, so a bad replication config fails even when the name
  // is already open. They also establish what spawn_replication_for needs, which has no way to
  // report an error.
  if (config.replication) {
    if (auto ok = validate(*config.replication); !ok) {
      return std::unexpected(RezazError::channel("replication config invalid: " + ok.error().message()));
    }
    if (!wiring()) {
      return std::unexpected(RezazError::channel("RezazFileConfig::replication requires Rezaz::enable_replication(mesh)"));
    }
    if (!rt::Runtime::current()) {
      return std::unexpected(RezazError::channel("a replicated file must be opened inside the runtime"));
    }
  }
  // An early way out only: a close can still come after it, and note_opened makes the binding
  // check.
  if (is_closed()) return std::unexpected(closed_manager());
  auto opened = files_.write(key, [&](auto& map) -> RezazResult<RezazFile> {
    if (auto it = map.find(key); it != map.end()) {
      // Replication is the only part of `config` compared here; the other settings have no effect
      // on a file that is already open.
      if (auto ok = ensure_reopen_replication_matches(key, config.replication); !ok) return std::unexpected(ok.error());
      return it->second;
    }
    std::optional<RezazFile> file;
    if (config.persistent) {
      if (!persistent_dir_) {
        return std::unexpected(RezazError::channel("config.persistent=true requires Rezaz::with_persistent_dir(...)"));
      }
      auto made = RezazFile::open_persistent(*persistent_dir_, key, config);
      if (!made) return std::unexpected(made.error());
      file = std::move(*made);
    } else {
      file = RezazFile::create(key, config);
    }
    // A close that ran meanwhile has given up the files it knew of; this one is given up here.
    if (!note_opened(*file)) {
      (void)file->release_opening();
      return std::unexpected(closed_manager());
    }
    // Entered only after note_opened accepted the file, so one refused by a close is never found
    // under its name.
    map.emplace(key, *file);
    // Registered before the shard unlocks: a concurrent open of the name finds the runtime
    // whose configuration its reopen check compares.
    if (config.replication) spawn_replication_for(key, *file, *config.replication);
    return *file;
  });
  return opened;
}

bool Rezaz::note_opened(const RezazFile& file) {
  std::lock_guard lock(opened_mu_);
  // Tested under the mutex that close holds while it sets the flag and takes the list. A file is
  // thus either in the list close releases or refused here, never neither.
  if (closed_.load(std::memory_order_relaxed)) return false;
  opened_.push_back(file);
  return true;
}

bool Rezaz::is_closed() const { return closed_.load(std::memory_order_acquire); }

RezazResult<void> Rezaz::close() {
  std::vector<RezazFile> files;
  {
    std::lock_guard lock(opened_mu_);
    // A repeated close succeeds at once, whatever the first one returned.
    if (closed_.load(std::memory_order_relaxed)) return {};
    closed_.store(true, std::memory_order_release);
    // Taken out whole so that the releases below run without the lock.
    files.swap(opened_);
  }
  RezazResult<void> first;
  for (const RezazFile& f : files) {
    auto released = f.release_opening();
    // `first` tests true until it holds an error, so the earliest failure is kept while the
    // remaining files are still released.
    if (!released && first) first = std::unexpected(released.error());
  }
  return first;
}

void Rezaz::spawn_replication_for(const std::string& name, const RezazFile& file, const ReplicationConfig& config) {
  auto w = wiring();
  auto runtime = rt::Runtime::current();
  if (!w || !runtime) return;
  const auto channel = rep::ChannelId::from_name(name);
  const auto now = rep::Clock::now();
  auto state = rep::RuntimeState::make(config.heartbeat_ms, config.replication_budget_fraction, now);
  auto counters = w->metrics->entry_for(name);
  auto coordinator = std::make_shared<rep::ReplicationCoordinator>(config, name, origin_, w->node, counters, file);

  const std::uint64_t local_id = w->node->node_id();
  // The round-trip callback holds the node weakly, so it does not keep the node alive by itself;
  // once the node is gone it answers "unknown".
  std::weak_ptr<mesh::node::MeshNode> weak = w->node;
  rep::RuntimeInputs in{
      .name = name,
      .chain_key = origin_,
      .peers = config.peers(),
      .now_ms = [] { return core::unix_ns() / 1'000'000; },
      .local_next_seq = [file] { return file.next_seq(); },
      .rtt_of = [weak, local_id](NodeId n) -> std::optional<rep::Clock::duration> {
        if (n == local_id) return rep::Clock::duration::zero();
        auto node = weak.lock();
        if (!node) return std::nullopt;
        auto us = node->proximity_rtt_us(n);
        if (!us) return std::nullopt;
        // Capped so that turning the microseconds into nanoseconds, a multiplication by 1000,
        // cannot overflow 64 bits.
        return std::chrono::microseconds(static_cast<std::int64_t>(std::min<std::uint64_t>(*us, INT64_MAX / 1000)));
      },
      .file = file,
      .node_stop = w->node->stop_signal(),
      .channel_id = channel,
      .local_id = local_id,
      .heartbeat_ms = config.heartbeat_ms,
      .background_fraction = config.background_fraction,
      .catchup_class = config.catchup_class,
  };
  auto handle = std::make_shared<rep::ReplicationRuntimeHandle>(*runtime, std::move(in), std::move(coordinator), w->node,
                                                                std::move(state));
  w->router->register_handle(channel, std::move(handle));
}

RezazResult<std::optional<RezazFile>> Rezaz::find_file(const mesh::channel::ChannelName& name,
                                                       RezazFileConfig config) {
  const std::string& key = name.string();
  // A file already open is returned as it is, without looking at `config`.
  if (auto found = files_.read(key, [](const RezazFile* f) { return f ? std::optional<RezazFile>(*f) : std::nullopt; })) {
    return found;
  }
  // Not found is an empty optional, not an error; errors come only from the open below.
  if (!config.persistent || !persistent_dir_) return std::optional<RezazFile>{};
  // The directory layout of a persistent file: one directory per name segment.
  std::filesystem::path dir = *persistent_dir_;
  // For "a/b" the first pass takes "a" and moves to 2; the second finds no slash, is capped at the
  // length 3, takes "b", and ends the loop at 4.
  for (std::size_t pos = 0; pos <= key.size();) {
    const std::size_t slash = std::min(key.find('/', pos), key.size());
    dir /= key.substr(pos, slash - pos);
    pos = slash + 1;
  }
  std::error_code ec;
  // With `ec` a failed lookup does not throw and counts as no such file.
  if (!std::filesystem::is_directory(dir, ec)) return std::optional<RezazFile>{};
  // Looks the name up again under the map's write, so a file opened since the read above is
  // returned rather than opened twice.
  auto opened = open_file(name, std::move(config));
  if (!opened) return std::unexpected(opened.error());
  return std::optional<RezazFile>(std::move(*opened));
}

}  // namespace vyx::rezaz
