#pragma once

// Rezaz: the local manager of log files. It hands out exactly one RezazFile per channel name,
// created on first open, in memory or under the manager's directory. Entries are never
// removed: a closed file stays in the table and a later open of its name returns it again.
// Shared by reference counting; any thread may call `open_file`. Closing the manager gives
// its files back: a persistent file no other manager of the process has open is closed and
// its directory is free for other processes at once.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "core/sharded_map.h"
#include "crypto/xxh3.h"
#include "mesh/channel/channel_name.h"
#include "storage/rezaz/config.h"
#include "storage/rezaz/file.h"

namespace vyx::mesh::node {
class MeshNode;
}

namespace vyx::greedy {
class GreedySwitch;
}

namespace vyx::rezaz {

namespace replication {
class ReplicationCoordinator;
}
struct ReplicationWiring;

class Rezaz {
 public:
  Rezaz() = default;
  Rezaz(const Rezaz&) = delete;
  Rezaz& operator=(const Rezaz&) = delete;

  static std::shared_ptr<Rezaz> create(std::optional<std::filesystem::path> persistent_dir = std::nullopt);
  // Sets the root of persistent files. Nothing is created or examined here.
  void with_persistent_dir(std::filesystem::path dir) { persistent_dir_ = std::move(dir); }

  // The channel's file; created on first open from `config`, which later opens ignore. A
  // persistent file is replayed from disk (and its flush task started) under the lock of the
  // name's shard, so two first opens of one name never create two files.
  //
  // A replicated file (`config.replication`) needs enable_replication first; its runtime is
  // started on the calling task's runtime when the file is created, and a reopen must ask for
  // the same replication configuration (or, for a file without, for none).
  RezazResult<RezazFile> open_file(const mesh::channel::ChannelName& name, RezazFileConfig config);

  // Binds replication to `node` for the manager's lifetime; a later call keeps the first node.
  void enable_replication(std::shared_ptr<mesh::node::MeshNode> node);
  // Runtimes registered (0 without replication), and the metrics text ("" without).
  std::size_t replication_runtime_count() const;
  std::string replication_prometheus_text() const;
  // The coordinator of a replicated channel: its role, its replicated-through position and
  // the wait for it. Nothing for a channel without a runtime.
  std::shared_ptr<replication::ReplicationCoordinator> replication_coordinator(std::string_view channel) const;
  // The replication configuration a replicated channel runs under, for callers that open the
  // channel as it stands; nothing for a channel without a runtime.
  std::optional<ReplicationConfig> replication_config(std::string_view channel) const;
  // The channel's file if it exists, without creating one: the file already open, or a
  // persistent file whose channel directory is on disk below the manager's directory, which is
  // then opened (replayed) with `config` as open_file would. Nothing when neither holds, so
  // that asking about names that were never written leaves nothing behind.
  RezazResult<std::optional<RezazFile>> find_file(const mesh::channel::ChannelName& name, RezazFileConfig config);

  // The slot of the manager's greedy channel cache, worked by storage/greedy/switches.h: the
  // switch installed first (`make` builds it on the first call), or nothing before that.
  std::shared_ptr<greedy::GreedySwitch> greedy_switch(std::shared_ptr<greedy::GreedySwitch> (*make)());
  std::shared_ptr<greedy::GreedySwitch> greedy_switch() const;

  // Gives up this manager's opening of every file it opened (RezazFile::release_opening): a
  // file that another manager of the process also opened stays open for it, any other is
  // synced and closed. open_file and find_file refuse from then on with channel error "the
  // manager is closed"; handles handed out before stay valid over their (mostly closed) files.
  // Idempotent: only the call that closes returns the first failure of the files' closing.
  RezazResult<void> close();
  bool is_closed() const;

  std::uint64_t origin() const noexcept { return origin_; }
  const std::optional<std::filesystem::path>& persistent_dir() const noexcept { return persistent_dir_; }
  std::size_t file_count() const { return files_.size(); }

 private:
  std::uint64_t origin_ = 0;
  std::optional<std::filesystem::path> persistent_dir_;
  std::shared_ptr<ReplicationWiring> wiring() const;
  RezazResult<void> ensure_reopen_replication_matches(const std::string& name,
                                                      const std::optional<ReplicationConfig>& requested) const;
  void spawn_replication_for(const std::string& name, const RezazFile& file, const ReplicationConfig& config);

  // Records a file this manager created, to be given up at close; false once closed.
  bool note_opened(const RezazFile& file);

  core::ShardedMap<std::string, RezazFile, crypto::FastHash> files_;
  mutable std::mutex opened_mu_;
  std::atomic<bool> closed_{false};  // set under opened_mu_
  std::vector<RezazFile> opened_;    // guarded by opened_mu_: every file created, in order
  mutable std::shared_mutex replication_mu_;
  std::shared_ptr<ReplicationWiring> replication_;  // guarded by replication_mu_
  mutable std::mutex greedy_mu_;
  std::shared_ptr<greedy::GreedySwitch> greedy_;  // guarded by greedy_mu_
};

}  // namespace vyx::rezaz
