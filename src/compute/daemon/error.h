// The error of every hosting operation: one kind per failure with its fixed message.
#pragma once

#include <cstdint>
#include <string>

namespace vyx::compute::daemon {

struct DaemonError {
  enum class Kind : std::uint8_t {
    ProcessFailed,   // "daemon process failed: {text}"
    SnapshotFailed,  // "snapshot failed: {text}"
    RestoreFailed,   // "restore failed: {text}"
    NotFound,        // "daemon not found: {origin}"
    Stale,           // "daemon {origin} was swapped or unregistered concurrently; ..."
  };
  Kind kind = Kind::ProcessFailed;
  std::string text;         // ProcessFailed, SnapshotFailed, RestoreFailed
  std::uint64_t origin = 0;  // NotFound, Stale

  static DaemonError process_failed(std::string t) { return {Kind::ProcessFailed, std::move(t), 0}; }
  static DaemonError snapshot_failed(std::string t) { return {Kind::SnapshotFailed, std::move(t), 0}; }
  static DaemonError restore_failed(std::string t) { return {Kind::RestoreFailed, std::move(t), 0}; }
  static DaemonError not_found(std::uint64_t o) { return {Kind::NotFound, {}, o}; }
  static DaemonError stale(std::uint64_t o) { return {Kind::Stale, {}, o}; }

  friend bool operator==(const DaemonError&, const DaemonError&) = default;
};

std::string message(const DaemonError& e);
// The variant with its value in parentheses, as migration messages quote it: NotFound(42),
// ProcessFailed("...").
std::string debug_string(const DaemonError& e);

// "0x" and lowercase hex digits without leading zeros: how origins and node ids are written.
std::string hex_id(std::uint64_t v);

}  // namespace vyx::compute::daemon
