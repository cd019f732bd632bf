#pragma once

// store_dir: a local directory tree as content-addressed blobs in the mesh blob store, one
// blob per regular file and one more for the DirManifest that lists every file, directory and
// symbolic link. Returns the manifest's reference, the token a receiver hands to fetch_dir.
//
// The tree is walked once (without following links below the root; the root itself is
// followed; neither the stack nor the descriptors it holds grow with the tree's depth), then
// every entry becomes a task: at most 16 are in progress, and the bytes held for file contents
// stay within an 8 MiB budget (each file reserves its size clamped into
// 1 byte to 4 MiB, and a larger file is streamed in its 4 MiB chunks, so it never holds more).
// Named pipes, sockets and devices are left out. Every entry is reached from the root's
// descriptor, never through a link (the kernel resolving its path with every link refused where
// it can, one name at a time where it cannot), and a regular file is checked on the
// open descriptor: an entry or a directory above it swapped for anything else after the walk
// fails the call, and nothing outside the root is ever read. A file larger than the blob cap
// is refused from its size, before it is read. A file written to while it is read (its
// descriptor shows another size, modification or change time after the read than before it)
// is read again from its start, at most three times in all; one that changes during every read
// fails the call, so a mix of two versions is never stored. A file last changed in the clock
// tick in which it is opened is read once more after that tick, since a second change in the
// same tick can leave its times as they were. A file changed within 2 s before it is opened is
// read a second time and the two reads compared (against the bytes held, or chunk by chunk by
// hash), since one write() under way as the read begins changes the bytes without moving the
// times again; reads that differ count as a change.
//
// On failure no manifest is stored; file blobs stored so far stay. Must run on the runtime:
// the walk and large reads go to its blocking pool.

#include <expected>
#include <filesystem>
#include <memory>

#include "core/rt/runtime.h"
#include "storage/blob/blob_ref.h"
#include "storage/dirxfer/error.h"
#include "storage/dirxfer/manifest.h"

namespace vyx::meshblob {
class MeshBlobAdapter;
}

namespace vyx::dirxfer {

inline constexpr std::size_t kStoreTasks = 16;
inline constexpr std::size_t kByteBudget = 8388608;          // 8 MiB
inline constexpr std::size_t kFileReservationCap = 4194304;  // 4 MiB, one chunk
inline constexpr std::size_t kInlineIoBytes = 262144;        // 256 KiB

rt::awaitable<std::expected<blob::BlobRef, DirError>> store_dir(std::shared_ptr<meshblob::MeshBlobAdapter> adapter,
                                                                std::filesystem::path root);

// Entries sorted by path bytes; BadManifest "duplicate path " + the quoted path when two
// entries share one (names that differ only in invalid UTF-8 get the same lossy path).
std::expected<void, DirError> sort_and_check_paths(std::vector<DirEntry>& entries);
// The same check on a manifest as decoded, in whatever order it came.
std::expected<void, DirError> check_unique_paths(const std::vector<DirEntry>& entries);

// "mesh://" and the 64 hex digits of a content hash: the name every stored blob gets.
std::string mesh_uri(const blob::Hash32& hash);

}  // namespace vyx::dirxfer
