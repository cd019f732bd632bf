// The vocabulary every migration role shares: phases, the migration error, the failure reasons
// peers send each other and the errors of snapshot reassembly.
#pragma once

#include <cstdint>
#include <string>

#include "compute/daemon/error.h"

namespace vyx::compute::migration {

enum class MigrationPhase : std::uint8_t { Snapshot = 0, Transfer = 1, Restore = 2, Replay = 3, Cutover = 4, Complete = 5 };
std::string_view to_string(MigrationPhase p) noexcept;

struct MigrationError {
  enum class Kind : std::uint8_t {
    DaemonNotFound,     // origin: "daemon {} not found"
    TargetUnavailable,  // node: "target node {} unavailable"
    NoTargetAvailable,
    StateFailed,        // text: "state operation failed: {}"
    AlreadyMigrating,   // origin
    WrongPhase,         // expected, got
    SnapshotTooLarge,   // size, max
    BufferFull,         // events, bytes
    WrongPeer,          // origin, from, expected
  };
  Kind kind = Kind::StateFailed;
  std::uint64_t origin = 0;  // also the node of TargetUnavailable
  std::uint64_t from = 0;
  std::uint64_t expected = 0;
  MigrationPhase phase_expected = MigrationPhase::Snapshot;
  MigrationPhase phase_got = MigrationPhase::Snapshot;
  std::uint64_t size = 0;  // SnapshotTooLarge size, BufferFull events
  std::uint64_t max = 0;   // SnapshotTooLarge max, BufferFull bytes
  std::string text;

  static MigrationError daemon_not_found(std::uint64_t o) { return {.kind = Kind::DaemonNotFound, .origin = o}; }
  static MigrationError target_unavailable(std::uint64_t n) { return {.kind = Kind::TargetUnavailable, .origin = n}; }
  static MigrationError state_failed(std::string t) { return {.kind = Kind::StateFailed, .text = std::move(t)}; }
  static MigrationError already_migrating(std::uint64_t o) { return {.kind = Kind::AlreadyMigrating, .origin = o}; }
  static MigrationError wrong_phase(MigrationPhase expected, MigrationPhase got) {
    return {.kind = Kind::WrongPhase, .phase_expected = expected, .phase_got = got};
  }
  static MigrationError snapshot_too_large(std::uint64_t size, std::uint64_t max) {
    return {.kind = Kind::SnapshotTooLarge, .size = size, .max = max};
  }
  static MigrationError buffer_full(std::uint64_t events, std::uint64_t bytes) {
    return {.kind = Kind::BufferFull, .size = events, .max = bytes};
  }
  static MigrationError wrong_peer(std::uint64_t origin, std::uint64_t from, std::uint64_t expected) {
    return {.kind = Kind::WrongPeer, .origin = origin, .from = from, .expected = expected};
  }

  friend bool operator==(const MigrationError&, const MigrationError&) = default;
};
std::string message(const MigrationError& e);
// A migration refused because the daemon's snapshot could not be taken: StateFailed naming the
// daemon, then the hosting error ("daemon 0x2a: snapshot failed: ...").
MigrationError snapshot_refused(std::uint64_t origin, const daemon::DaemonError& e);
// The variant and its value in parentheses: AlreadyMigrating(42), StateFailed("...").
std::string debug_string(const MigrationError& e);

struct MigrationFailureReason {
  enum class Code : std::uint16_t {
    NotReady = 0,
    FactoryNotFound = 1,
    ComputeNotSupported = 2,
    StateFailed = 3,              // text
    AlreadyMigrating = 4,
    IdentityTransportFailed = 5,  // text
    NotReadyTimeout = 6,          // attempts
  };
  Code code = Code::NotReady;
  std::string text;
  std::uint8_t attempts = 0;

  static MigrationFailureReason of(Code c) { return {c, {}, 0}; }
  static MigrationFailureReason state_failed(std::string t) { return {Code::StateFailed, std::move(t), 0}; }
  static MigrationFailureReason not_ready_timeout(std::uint8_t n) { return {Code::NotReadyTimeout, {}, n}; }

  friend bool operator==(const MigrationFailureReason&, const MigrationFailureReason&) = default;
};
std::string message(const MigrationFailureReason& r);

struct ReassemblyError {
  enum class Kind : std::uint8_t {
    ZeroTotalChunks,
    ChunkIndexOutOfRange,  // chunk_index = a, total_chunks = b
    TotalChunksTooLarge,   // total_chunks = a
    ChunkTooLarge,         // len = a
    TotalChunksMismatch,   // got = a, expected = b
    StaleSeqThrough,       // got = a, latest = b
    TooManyPendingBytes,   // buffered = a, incoming = b, cap = c
  };
  Kind kind = Kind::ZeroTotalChunks;
  std::uint64_t a = 0, b = 0, c = 0;

  friend bool operator==(const ReassemblyError&, const ReassemblyError&) = default;
};
// TotalChunksMismatch { got: 3, expected: 2 }
std::string debug_string(const ReassemblyError& e);

}  // namespace vyx::compute::migration
