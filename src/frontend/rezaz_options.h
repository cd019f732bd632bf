// The options of a log file as both front ends take them (Rezaz.open_file and
// vyx_rezaz_open_file), and the function that checks them and builds the file configuration.
// Replication settings are checked in full here; whether the manager replicates is the open's
// question.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "storage/rezaz/config.h"

namespace vyx::frontend {

struct ReplicationOptions {
  std::optional<std::uint64_t> factor;        // 1 to 16 (default 3); above 255 refused first
  std::optional<std::uint64_t> heartbeat_ms;  // 100 to 300000 (default 500)
  std::optional<std::string> placement;       // "standard", "pinned", "colocation_strict"
  std::optional<std::vector<std::uint64_t>> pinned_nodes;
  std::optional<std::uint64_t> leader_pinned;
  std::optional<std::string> on_under_capacity;  // "withdraw", "evict_oldest"
  std::optional<float> budget_fraction;          // (0, 1] (default 0.5)
  // The C host's spellings "colocation-strict" and "evict-oldest" are accepted too.
  bool dashed_names = false;
};

struct RezazFileOptions {
  bool persistent = false;
  std::optional<std::uint64_t> fsync_every_n;
  std::optional<std::uint64_t> fsync_interval_ms;
  std::optional<std::uint64_t> retention_max_events;
  std::optional<std::uint64_t> retention_max_bytes;
  std::optional<std::uint64_t> retention_max_age_ms;
  std::optional<ReplicationOptions> replication;
};

// Why options were refused; `message` is the text the Python front end raises.
struct RezazOptionsError {
  enum class Kind : std::uint8_t { Fsync, Replication, ReplicationInvalid, NotReplicating };
  Kind kind;
  std::string message;
};

// The replication options checked as a replication configuration would be.
std::expected<void, RezazOptionsError> check_replication(const ReplicationOptions& r);
// The replication configuration of options that passed the check (a node list only for a
// pinned placement).
rezaz::ReplicationConfig replication_config(const ReplicationOptions& r);

// The fsync rules alone: not both policies, neither of them 0.
std::expected<void, RezazOptionsError> check_fsync(const RezazFileOptions& o);

// The file configuration, or the first refusal: the fsync rules, then the replication checks.
std::expected<rezaz::RezazFileConfig, RezazOptionsError> rezaz_file_config(const RezazFileOptions& o);

}  // namespace vyx::frontend
