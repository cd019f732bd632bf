#pragma once

// Where a fetched tree is built and how it is put in place. The tree is rebuilt in a private
// staging directory beside the destination (same parent, so the same file system) and then
// swapped in by rename, so the destination holds either its old content or the complete new
// tree; where it replaces an old tree, across a power cut too once install_tree has returned
// (the staged tree is flushed to disk before the exchange, the parent directory after it):
//   <parent>/.<name>.fetch_<suffix>/   0o700, the fetch's own
//       lock    a regular file holding the destination's final name, locked (flock) by its
//               fetch for as long as the fetch runs
//       tree/   0o700: the tree being rebuilt, and after the exchange the old tree being removed
//       old     only where the file system refuses an atomic exchange: the destination moved
//               aside until the new tree is in its place
// <suffix> is 16 lower-case hex digits from unique_suffix; up to 8 names are tried. The lock is
// what tells a later fetch that a staging directory's fetch is gone (its process was killed):
// sweep_leftovers takes the lock of each one beside its destination and removes those it gets.
// Everything here is blocking file-system work: callers run it on the blocking pool.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>

#include "core/file_io.h"
#include "storage/dirxfer/error.h"

namespace vyx::dirxfer {

inline constexpr int kNameAttempts = 8;
inline constexpr const char* kStagingLock = "lock";
inline constexpr const char* kStagingTree = "tree";
inline constexpr const char* kStagingOld = "old";
// A staging directory without a lock file (one an older build made, which holds no lock) is
// removed only when it is empty and unchanged for this long: such a build fills its staging
// directory straight after making it, and an empty directory holds nothing to lose.
inline constexpr std::chrono::minutes kEmptyStagingAge{10};

// A process-wide counter, mixed with the wall clock and the process id. Never fails.
std::uint64_t unique_suffix();
// 16 lower-case hex digits, zero-padded.
std::string suffix_text(std::uint64_t suffix);

// A destination split into the directory that holds it ("." when it has none) and its final
// name (lossy UTF-8, and as the path's bytes have it); UnsafePath carrying the destination when
// the final component is not a plain name (".", "..", a root, or nothing at all).
struct DestinationSplit {
  std::filesystem::path parent;
  std::string name;
  std::string leaf;
};
std::expected<DestinationSplit, DirError> split_destination(const std::filesystem::path& dest);

// Whether `dest` may be replaced by a fetched tree: absent, or a directory (or a link to one).
// Anything else there (a file, a FIFO, a device, a link to one of those or to nothing) is the
// caller's and is refused with an Io error naming it, never removed.
std::expected<void, DirError> check_destination(const std::filesystem::path& dest);

// One fetch's staging directory, its lock held for as long as this object lives (or until
// remove). Move-only.
class Staging {
 public:
  Staging(Staging&&) noexcept = default;
  Staging& operator=(Staging&&) noexcept = default;

  const std::filesystem::path& dir() const noexcept { return dir_; }
  // Where the tree is rebuilt.
  std::filesystem::path tree() const { return dir_ / kStagingTree; }
  // Removes the staging directory and everything in it, links as themselves. What cannot be
  // removed (a directory its owner may not write) stays, with the lock file, for a later fetch
  // to try again once this object is gone.
  void remove();

 private:
  friend std::expected<Staging, DirError> alloc_temp_dir(const DestinationSplit& dest);
  friend std::expected<void, DirError> install_tree(Staging& staging, const std::filesystem::path& dest);
  Staging(std::filesystem::path dir, core::Fd dir_fd, core::Fd lock)
      : dir_(std::move(dir)), dir_fd_(std::move(dir_fd)), lock_(std::move(lock)) {}
  std::filesystem::path dir_;
  core::Fd dir_fd_;
  core::Fd lock_;
};

// Creates the destination's parent (with its ancestors) and a fresh staging directory in it,
// locked, with its empty tree directory.
std::expected<Staging, DirError> alloc_temp_dir(const DestinationSplit& dest);

// Moves the finished tree of `staging` to `dest`, once check_destination allows it (else the
// staging directory is removed and its refusal returned). An existing destination (followed
// when it is a link) is exchanged with the tree in one atomic rename and the old tree removed
// from where it then lies; where the file system refuses the exchange it is moved aside into
// the staging directory first, and moved back if the second rename fails. The staging
// directory is removed in every case. Where an old tree is replaced, the staged tree is flushed to
// disk before the first rename (syncfs of its file system; a failure leaves the destination as
// it was), and the parent directory after the last (a failure is returned with the new tree in
// place); a tree put under a new name is not flushed, as a download is not.
std::expected<void, DirError> install_tree(Staging& staging, const std::filesystem::path& dest);

// What dead fetches left beside `dest`: every directory in its parent named exactly as its
// staging directories are, owned by this user, whose lock file this call can lock, is removed,
// the old tree it holds first moved back to an absent destination (only by a lock file that
// names this destination; one that holds an old tree while something other than a directory
// has the destination's name stays). An older build's backup (".<name>.replaced_<suffix>") goes only while
// the destination is a directory; a staging directory without a lock file only when it is
// empty and older than kEmptyStagingAge. Links and other files at those names are left alone,
// and nothing is followed or touched outside the parent. Errors leave what they concern as it
// is; returns the names removed.
struct SweepReport {
  std::uint64_t removed = 0;
  bool restored = false;  // an old tree was moved back to the destination
};
SweepReport sweep_leftovers(const DestinationSplit& dest);

// Removes `name` in the directory open at `dir_fd` and, for a directory, everything below it,
// never following a link (a link is removed as itself) nor leaving that directory; it holds a
// bounded number of descriptors however deep the tree. Returns whether the name is gone.
bool remove_beneath(int dir_fd, const std::string& name);

}  // namespace vyx::dirxfer
