/*
 * Turns the adapter and wait errors into text. Each message reads only the fields that belong to
 * its kind, so the other fields may keep their defaults.
 */
#include "storage/zuzove/error.h"

#include <fmt/format.h>

namespace vyx::zuzove {

namespace {
// A value of 7 gives "Some(7)" and no value gives "None", so folding through seq 0 stays distinct
// from folding nothing.
std::string debug_option(const std::optional<std::uint64_t>& v) {
  return v ? fmt::format("Some({})", *v) : std::string("None");
}
}  // namespace

std::string ZuzoveAdapterError::message() const {
  switch (kind) {
    case Kind::Rezaz:
      return "rezaz: " + rezaz.message();
    case Kind::Closed:
      return "adapter closed";
    case Kind::FoldStopped:
      return fmt::format("fold stopped before seq {}; folded through {}", target, debug_option(folded_through));
  }
  // Reached only when kind holds a value outside the enumerators.
  return "unknown adapter error";
}

std::string WaitForSeqError::message() const {
  if (kind == Kind::Closed) return "adapter closed";
  return "fold stopped; folded through " + debug_option(folded_through);
}

std::string WaitForTokenError::message() const {
  switch (kind) {
    case Kind::Timeout:
      return "read-your-writes wait timed out";
    case Kind::WrongOrigin:
      // Origins are padded to 16 hex digits: 255 prints as 00000000000000ff.
      return fmt::format("token origin {:016x} != adapter origin {:016x}", token_origin, adapter_origin);
    case Kind::Saturated:
      return "read-your-writes wait-queue saturated; retry later";
    case Kind::FoldStopped:
      // Tests for presence, not for zero: an applied seq of 0 still takes the first text.
      return applied_through
                 ? fmt::format("fold task stopped before reaching token seq (applied through {})", *applied_through)
                 : std::string("fold task stopped before applying any event");
    case Kind::Closed:
      return "adapter closed";
    case Kind::Skipped:
      return fmt::format("token seq {} was skipped by the fold (its event could not be decoded)", seq);
  }
  return "unknown wait error";
}

}  // namespace vyx::zuzove
