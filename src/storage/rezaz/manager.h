#pragma once

// Rezaz: the local manager of log files. It hands out exactly one RezazFile per channel name,
// created on first open, in memory or under the manager's directory. Entries are never
// removed: a closed file stays in the table and a later open of its name returns it again.
// Shared by reference counting; any thread may call `open_file`.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "core/sharded_map.h"
#include "crypto/xxh3.h"
#include "mesh/channel/channel_name.h"
#include "storage/rezaz/config.h"
#include "storage/rezaz/file.h"

namespace vyx::rezaz {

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
  RezazResult<RezazFile> open_file(const mesh::channel::ChannelName& name, RezazFileConfig config);

  // The channel's file if it exists, without creating one: the file already open, or a
  // persistent file whose channel directory is on disk below the manager's directory, which is
  // then opened (replayed) with `config` as open_file would. Nothing when neither holds, so
  // that asking about names that were never written leaves nothing behind.
  RezazResult<std::optional<RezazFile>> find_file(const mesh::channel::ChannelName& name, RezazFileConfig config);

  std::uint64_t origin() const noexcept { return origin_; }
  const std::optional<std::filesystem::path>& persistent_dir() const noexcept { return persistent_dir_; }
  std::size_t file_count() const { return files_.size(); }

 private:
  std::uint64_t origin_ = 0;
  std::optional<std::filesystem::path> persistent_dir_;
  core::ShardedMap<std::string, RezazFile, crypto::FastHash> files_;
};

}  // namespace vyx::rezaz
