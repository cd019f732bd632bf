#pragma once

// Where a fetched tree is built and how it is put in place. The tree is rebuilt in a private
// staging directory beside the destination (same parent, so the same file system) and then
// swapped in by rename, so the destination holds either its old content or the complete new
// tree:
//   staging   <parent>/.<name>.fetch_<suffix>     created 0o700 (before the umask)
//   backup    <parent>/.<name>.replaced_<suffix>  only where an atomic exchange is refused
// <suffix> is 16 lower-case hex digits from unique_suffix; up to 8 names are tried for each.
// Everything here is blocking file-system work: callers run it on the blocking pool.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>

#include "storage/dirxfer/error.h"

namespace vyx::dirxfer {

inline constexpr int kNameAttempts = 8;

// A process-wide counter, mixed with the wall clock and the process id. Never fails.
std::uint64_t unique_suffix();
// 16 lower-case hex digits, zero-padded.
std::string suffix_text(std::uint64_t suffix);

// A destination split into the directory that holds it ("." when it has none) and its final
// name (lossy UTF-8); UnsafePath carrying the destination when the final component is not a
// plain name (".", "..", a root, or nothing at all).
struct DestinationSplit {
  std::filesystem::path parent;
  std::string name;
};
std::expected<DestinationSplit, DirError> split_destination(const std::filesystem::path& dest);

// Whether `dest` may be replaced by a fetched tree: absent, or a directory (or a link to one).
// Anything else there (a file, a FIFO, a device, a link to one of those or to nothing) is the
// caller's and is refused with an Io error naming it, never removed.
std::expected<void, DirError> check_destination(const std::filesystem::path& dest);

// Creates `parent` (with its ancestors) and a fresh staging directory in it.
std::expected<std::filesystem::path, DirError> alloc_temp_dir(const std::filesystem::path& parent,
                                                              const std::string& name);

// Moves the finished `staging` tree to `dest`, once check_destination allows it (else the
// staging tree is removed and its refusal returned). An existing destination (followed when it is a
// link) is exchanged with the staging directory in one atomic rename and the old tree removed
// from where it then lies; where the file system refuses the exchange it is moved aside to a
// backup path first, and moved back if the second rename fails.
std::expected<void, DirError> install_tree(const std::filesystem::path& staging, const std::filesystem::path& dest);

}  // namespace vyx::dirxfer
