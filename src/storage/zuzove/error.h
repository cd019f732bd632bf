#pragma once

// The errors of the model adapters and of their waits.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "storage/rezaz/error.h"

namespace vyx::zuzove {

struct ZuzoveAdapterError {
  enum class Kind : std::uint8_t {
    Rezaz,        // "rezaz: {}": opening, appending, channel names, snapshots
    Closed,       // "adapter closed": a write (or a wait, a watch) after close
    FoldStopped,  // "fold stopped before seq {}; folded through {:?}": an open whose fold ended
  };
  Kind kind = Kind::Rezaz;
  rezaz::RezazError rezaz;
  std::uint64_t target = 0;
  std::optional<std::uint64_t> folded_through;

  static ZuzoveAdapterError from(rezaz::RezazError e) { return {.kind = Kind::Rezaz, .rezaz = std::move(e)}; }
  static ZuzoveAdapterError closed() { return {.kind = Kind::Closed}; }
  static ZuzoveAdapterError fold_stopped(std::uint64_t target, std::optional<std::uint64_t> folded) {
    return {.kind = Kind::FoldStopped, .target = target, .folded_through = folded};
  }
  std::string message() const;
  bool operator==(const ZuzoveAdapterError&) const = default;
};

template <class T>
using ZuzoveResult = std::expected<T, ZuzoveAdapterError>;

// How a wait for a seq ended without reaching it.
struct WaitForSeqError {
  enum class Kind : std::uint8_t {
    FoldStopped,  // "fold stopped; folded through {:?}"
    Closed,       // "adapter closed"
  };
  Kind kind = Kind::FoldStopped;
  std::optional<std::uint64_t> folded_through;
  std::string message() const;
  bool operator==(const WaitForSeqError&) const = default;
};

struct WaitForTokenError {
  enum class Kind : std::uint8_t {
    Timeout,      // "read-your-writes wait timed out"
    WrongOrigin,  // "token origin {:016x} != adapter origin {:016x}"
    Saturated,    // "read-your-writes wait-queue saturated; retry later"
    FoldStopped,  // "fold task stopped before reaching token seq (applied through {})"
    Closed,       // "adapter closed"
    Skipped,      // "token seq {} was skipped by the fold (its event could not be decoded)"
  };
  Kind kind = Kind::Timeout;
  std::uint64_t token_origin = 0;
  std::uint64_t adapter_origin = 0;
  std::optional<std::uint64_t> applied_through;
  std::uint64_t seq = 0;
  std::string message() const;
  bool operator==(const WaitForTokenError&) const = default;
};

}  // namespace vyx::zuzove
