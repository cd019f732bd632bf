#pragma once

#include <cstdint>
#include <string>
#include <system_error>

namespace vyx::transport {

enum class IoErrorKind : std::uint8_t {
  kOs,                // the operating system's error, its own text
  kSendOnlyReceive,   // "BatchedTransport constructed via `new_send_only` cannot receive packets — use `new` if recv is needed"
  kReceiverClosed,    // "batch receiver closed"
  kSpawnFailed,       // "failed to spawn batch receiver thread"
};

// A failure of the UDP layer. `code` is the operating system's error for kOs and the nearest
// standard condition otherwise (unsupported, connection reset), so callers may test either.
struct IoError {
  IoErrorKind kind = IoErrorKind::kOs;
  std::error_code code;

  static IoError os(std::error_code c) { return {IoErrorKind::kOs, c}; }
  static IoError os_errno(int e) { return {IoErrorKind::kOs, std::error_code(e, std::system_category())}; }
  static IoError send_only_receive() {
    return {IoErrorKind::kSendOnlyReceive, std::make_error_code(std::errc::operation_not_supported)};
  }
  static IoError receiver_closed() {
    return {IoErrorKind::kReceiverClosed, std::make_error_code(std::errc::connection_reset)};
  }
  static IoError spawn_failed(std::error_code c) { return {IoErrorKind::kSpawnFailed, c}; }

  // The socket had no room (or nothing to read) just now: a non-blocking call that a waiting
  // one would have completed.
  bool would_block() const noexcept;
};

std::string message(const IoError& e);

}  // namespace vyx::transport
