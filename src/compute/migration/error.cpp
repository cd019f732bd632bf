/*
 * Turns the migration vocabulary into text: phases into names, and errors, peer failure reasons
 * and reassembly errors into strings. The functions share no state and each result depends on its
 * arguments alone. Each switches on the kind and reads just the fields that kind fills, so a new
 * enumerator needs a case in every switch over its enum. For migration errors, message gives prose
 * with ids in hex, while debug_string gives the variant form with plain decimal ids.
 */
#include "compute/migration/error.h"

#include <fmt/format.h>

#include "compute/daemon/error.h"
#include "core/json_text.h"

namespace vyx::compute::migration {

using daemon::hex_id;

std::string_view to_string(MigrationPhase p) noexcept {
  switch (p) {
    case MigrationPhase::Snapshot: return "Snapshot";
    case MigrationPhase::Transfer: return "Transfer";
    case MigrationPhase::Restore: return "Restore";
    case MigrationPhase::Replay: return "Replay";
    case MigrationPhase::Cutover: return "Cutover";
    case MigrationPhase::Complete: return "Complete";
  }
  // Reached only by a value outside the enumerators, such as 6 cast to MigrationPhase, which the
  // fixed uint8_t base makes legal.
  return "?";
}

// Only a SnapshotFailed error gets the daemon's id put in front; other kinds pass through with
// their own text. Both come back as StateFailed, so the original kind survives only in the
// wording, and message later adds "state operation failed: " before it.
MigrationError snapshot_refused(std::uint64_t origin, const daemon::DaemonError& e) {
  if (e.kind != daemon::DaemonError::Kind::SnapshotFailed) return MigrationError::state_failed(daemon::message(e));
  return MigrationError::state_failed(fmt::format("daemon {}: {}", hex_id(origin), daemon::message(e)));
}

std::string message(const MigrationError& e) {
  using K = MigrationError::Kind;
  switch (e.kind) {
    case K::DaemonNotFound: return fmt::format("daemon {} not found", hex_id(e.origin));
    // For this kind origin holds a node id, not a daemon's.
    case K::TargetUnavailable: return fmt::format("target node {} unavailable", hex_id(e.origin));
    case K::NoTargetAvailable: return "no candidate node satisfies the daemon's capability requirements";
    case K::StateFailed: return "state operation failed: " + e.text;
    case K::AlreadyMigrating: return fmt::format("daemon {} already migrating", hex_id(e.origin));
    case K::WrongPhase:
      return fmt::format("wrong migration phase: expected {}, got {}", to_string(e.phase_expected), to_string(e.phase_got));
    case K::SnapshotTooLarge: return fmt::format("snapshot too large: {} bytes exceeds max {} bytes", e.size, e.max);
    // The size and max fields are reused here as event count and byte count, so max is not a limit
    // as it is for SnapshotTooLarge.
    case K::BufferFull: return fmt::format("migration buffer full: {} events / {} bytes", e.size, e.max);
    case K::WrongPeer:
      return fmt::format("migration {}: peer {} not the recorded principal {}", hex_id(e.origin), hex_id(e.from),
                         hex_id(e.expected));
  }
  return {};
}

std::string debug_string(const MigrationError& e) {
  using K = MigrationError::Kind;
  switch (e.kind) {
    case K::DaemonNotFound: return fmt::format("DaemonNotFound({})", e.origin);
    case K::TargetUnavailable: return fmt::format("TargetUnavailable({})", e.origin);
    case K::NoTargetAvailable: return "NoTargetAvailable";
    case K::StateFailed: return "StateFailed(" + core::json::debug_quote(e.text) + ")";
    case K::AlreadyMigrating: return fmt::format("AlreadyMigrating({})", e.origin);
    case K::WrongPhase:
      // Doubled braces are fmt's escape for a literal one: Replay expected and Restore got gives
      // "WrongPhase { expected: Replay, got: Restore }".
      return fmt::format("WrongPhase {{ expected: {}, got: {} }}", to_string(e.phase_expected), to_string(e.phase_got));
    case K::SnapshotTooLarge: return fmt::format("SnapshotTooLarge {{ size: {}, max: {} }}", e.size, e.max);
    case K::BufferFull: return fmt::format("BufferFull {{ events: {}, bytes: {} }}", e.size, e.max);
    case K::WrongPeer:
      return fmt::format("WrongPeer {{ daemon_origin: {}, from: {}, expected: {} }}", e.origin, e.from, e.expected);
  }
  return {};
}

std::string message(const MigrationFailureReason& r) {
  using C = MigrationFailureReason::Code;
  switch (r.code) {
    case C::NotReady: return "target runtime not ready yet";
    case C::FactoryNotFound: return "no factory registered on target for this daemon";
    case C::ComputeNotSupported: return "target does not run a compute runtime";
    case C::StateFailed: return "state failed: " + r.text;
    case C::AlreadyMigrating: return "daemon is already migrating";
    case C::IdentityTransportFailed: return "identity envelope transport failed: " + r.text;
    // attempts is a uint8_t, which fmt prints as a number and not a character: 5 gives "source
    // gave up after 5 NotReady retries".
    case C::NotReadyTimeout: return fmt::format("source gave up after {} NotReady retries", r.attempts);
  }
  return {};
}

// The kind alone decides what a, b and c mean, so the order here must match how the error was
// filled: ChunkIndexOutOfRange with a = 5 and b = 4 prints "chunk_index: 5, total_chunks: 4".
std::string debug_string(const ReassemblyError& e) {
  using K = ReassemblyError::Kind;
  switch (e.kind) {
    case K::ZeroTotalChunks: return "ZeroTotalChunks";
    case K::ChunkIndexOutOfRange: return fmt::format("ChunkIndexOutOfRange {{ chunk_index: {}, total_chunks: {} }}", e.a, e.b);
    case K::TotalChunksTooLarge: return fmt::format("TotalChunksTooLarge {{ total_chunks: {} }}", e.a);
    case K::ChunkTooLarge: return fmt::format("ChunkTooLarge {{ len: {} }}", e.a);
    case K::TotalChunksMismatch: return fmt::format("TotalChunksMismatch {{ got: {}, expected: {} }}", e.a, e.b);
    case K::StaleSeqThrough: return fmt::format("StaleSeqThrough {{ got: {}, latest: {} }}", e.a, e.b);
    case K::TooManyPendingBytes:
      return fmt::format("TooManyPendingBytes {{ buffered: {}, incoming: {}, cap: {} }}", e.a, e.b, e.c);
  }
  return {};
}

}  // namespace vyx::compute::migration
