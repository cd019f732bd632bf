#pragma once

// VyxDb: the tasks and memories models of one writer as one database handle, opened on one
// manager under one origin hash and file configuration, snapshotted together into one byte
// string and restored from it. Either model may be left out.
//
// Bundle bytes: two entries, tasks then memories, with no header. Each entry is a presence
// byte (0 absent: the entry ends; 1 present), the model's snapshot bytes (varint length, then
// the bytes), then a byte 0 (no last_seq) or 1 followed by last_seq as a varint.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "storage/zuzove/memories/memories.h"
#include "storage/zuzove/tasks/tasks.h"

namespace vyx::zuzove {

struct VyxDbError {
  std::string text;  // the encoder's or decoder's message
  std::string message() const { return "snapshot: " + text; }
  bool operator==(const VyxDbError&) const = default;
};

struct VyxDbSnapshot {
  std::optional<SnapshotBytes> tasks;
  std::optional<SnapshotBytes> memories;

  std::expected<Bytes, VyxDbError> encode() const;
  static std::expected<VyxDbSnapshot, VyxDbError> decode(ByteView bytes);
  bool operator==(const VyxDbSnapshot&) const = default;
};

struct VyxDbOpenOptions {
  std::uint64_t origin_hash = 0;
  bool persistent = false;
  bool with_tasks = false;
  bool with_memories = false;
};

class VyxDb {
 public:
  static rt::awaitable<ZuzoveResult<VyxDb>> open(std::shared_ptr<rezaz::Rezaz> rz, VyxDbOpenOptions options);
  // Restores the requested models from `bundle`; a requested model without an entry replays
  // its file from the start. Bundle decoding failures are VyxDbError.
  static rt::awaitable<std::expected<VyxDb, std::variant<VyxDbError, ZuzoveAdapterError>>> open_from_snapshot(
      std::shared_ptr<rezaz::Rezaz> rz, VyxDbOpenOptions options, Bytes bundle);

  // The included models; nullopt when not included.
  const std::optional<TasksAdapter>& tasks() const noexcept { return tasks_; }
  const std::optional<MemoriesAdapter>& memories() const noexcept { return memories_; }
  const std::shared_ptr<rezaz::Rezaz>& rezaz() const noexcept { return rz_; }

  // The models' snapshots one after the other (not one point in time across both).
  std::expected<Bytes, VyxDbError> snapshot() const;
  // Closes every included model; idempotent.
  void close() const;

 private:
  std::shared_ptr<rezaz::Rezaz> rz_;
  std::optional<TasksAdapter> tasks_;
  std::optional<MemoriesAdapter> memories_;
};

}  // namespace vyx::zuzove
