#include "compute/daemon/error.h"

#include <fmt/format.h>

namespace vyx::compute::daemon {

std::string hex_id(std::uint64_t v) { return fmt::format("{:#x}", v); }

std::string quoted(std::string_view text) {
  std::string out = "\"";
  for (const char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
          out += fmt::format("\\u{{{:x}}}", static_cast<unsigned>(static_cast<unsigned char>(c)));
        } else {
          out += c;
        }
    }
  }
  out += '"';
  return out;
}

std::string message(const DaemonError& e) {
  switch (e.kind) {
    case DaemonError::Kind::ProcessFailed: return "daemon process failed: " + e.text;
    case DaemonError::Kind::SnapshotFailed: return "snapshot failed: " + e.text;
    case DaemonError::Kind::RestoreFailed: return "restore failed: " + e.text;
    case DaemonError::Kind::NotFound: return "daemon not found: " + hex_id(e.origin);
    case DaemonError::Kind::Stale:
      return fmt::format("daemon {} was swapped or unregistered concurrently; mutation did not land", hex_id(e.origin));
  }
  return {};
}

std::string debug_string(const DaemonError& e) {
  switch (e.kind) {
    case DaemonError::Kind::ProcessFailed: return "ProcessFailed(" + quoted(e.text) + ")";
    case DaemonError::Kind::SnapshotFailed: return "SnapshotFailed(" + quoted(e.text) + ")";
    case DaemonError::Kind::RestoreFailed: return "RestoreFailed(" + quoted(e.text) + ")";
    case DaemonError::Kind::NotFound: return fmt::format("NotFound({})", e.origin);
    case DaemonError::Kind::Stale: return fmt::format("Stale({})", e.origin);
  }
  return {};
}

}  // namespace vyx::compute::daemon
