/*
 * Turns a DaemonError into text in two forms, a sentence and a compact variant name with its value
 * in parentheses. Both switch on the kind and read only the field that kind fills, text or origin.
 */
#include "compute/daemon/error.h"

#include <fmt/format.h>

#include "core/json_text.h"

namespace vyx::compute::daemon {

std::string hex_id(std::uint64_t v) { return fmt::format("{:#x}", v); }

std::string message(const DaemonError& e) {
  switch (e.kind) {
    case DaemonError::Kind::ProcessFailed: return "daemon process failed: " + e.text;
    case DaemonError::Kind::SnapshotFailed: return "snapshot failed: " + e.text;
    case DaemonError::Kind::RestoreFailed: return "restore failed: " + e.text;
    // Origins are hex here but decimal in debug_string: origin 42 gives "0x2a" in this sentence
    // and NotFound(42) there.
    case DaemonError::Kind::NotFound: return "daemon not found: " + hex_id(e.origin);
    case DaemonError::Kind::Stale:
      return fmt::format("daemon {} was swapped or unregistered concurrently; mutation did not land", hex_id(e.origin));
  }
  // Reached only when kind holds a value outside the enumerators; the result is then an empty
  // string.
  return {};
}

std::string debug_string(const DaemonError& e) {
  switch (e.kind) {
    case DaemonError::Kind::ProcessFailed: return "ProcessFailed(" + core::json::debug_quote(e.text) + ")";
    case DaemonError::Kind::SnapshotFailed: return "SnapshotFailed(" + core::json::debug_quote(e.text) + ")";
    case DaemonError::Kind::RestoreFailed: return "RestoreFailed(" + core::json::debug_quote(e.text) + ")";
    case DaemonError::Kind::NotFound: return fmt::format("NotFound({})", e.origin);
    case DaemonError::Kind::Stale: return fmt::format("Stale({})", e.origin);
  }
  return {};
}

}  // namespace vyx::compute::daemon
