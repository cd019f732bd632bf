/*
 * Turns an IoError into display text and tests it for a retryable condition, both chosen by its
 * kind.
 */
#include "transport/io_error.h"

#include <cerrno>

namespace vyx::transport {

std::string message(const IoError& e) {
  switch (e.kind) {
    case IoErrorKind::kOs: return e.code.message();
    case IoErrorKind::kSendOnlyReceive:
      return "BatchedTransport constructed via `new_send_only` cannot receive packets — use `new` if recv is needed";
    case IoErrorKind::kReceiverClosed: return "batch receiver closed";
    case IoErrorKind::kSpawnFailed: return "failed to spawn batch receiver thread";
  }
  // Reached only by a value outside the four enumerators, since each case returns.
  return "i/o error";
}

bool IoError::would_block() const noexcept {
  const int v = code.value();
  return kind == IoErrorKind::kOs && (v == EAGAIN || v == EWOULDBLOCK);
}

}  // namespace vyx::transport
