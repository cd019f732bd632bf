#pragma once

// fetch_dir: the receiving half of directory transfer. The manifest and every file are pulled
// from the one source node over the node's chunk transfer, rebuilt in a private staging
// directory beside the destination and only then swapped in, so the destination holds its old
// content unless the complete new tree is ready.
//
// Rebuilding checks every path against the path rules before anything is written for it,
// creates the directories first, then runs one task per file (at most `concurrency`, and the
// bytes held at once within an 8 MiB budget: each file reserves its declared size clamped into
// 1 byte to 4 MiB), and creates symbolic links last, so no file is ever written through a link
// of the manifest. A chunk-list file keeps up to 8 chunk pulls in flight: its first within its
// own reservation, the others while a read-ahead budget of 32 MiB shared by the rebuild's files
// has room, so a rebuild holds at most 40 MiB of file contents. Each chunk's bytes are written
// at its place in the staging file as they arrive, whatever order the chunks come in; the file
// counts as rebuilt only once every chunk has passed its hash check (at the size its reference
// declares) and all of its bytes are written, and a chunk that fails the check fails the file.
// Files get the recorded mode's permission bits only (set-user-id, set-group-id and sticky
// dropped). Files, directories and links are made by path: an entry whose path below the
// staging directory is longer than a path may be (PATH_MAX) is refused, naming it, before
// anything is made. A link that cannot be made fails the rebuild, unless a directory of the
// tree has its name (a file below the link's path), when it is left out.
//
// The manifest itself is pulled whole within the bulk-fetch cap of whole-blob reads (256 MiB):
// a reference declaring more is refused before anything is pulled.
//
// On a failure the rebuild stops its file tasks and waits for them before it returns, so
// nothing writes under the staging directory once it is removed. A fetch cancelled (its
// caller's wait cut short) does the same before the cancellation goes on: its files stopped
// and waited for, its staging directory removed, the destination as it was. Once the swap into
// the destination has begun it is not interrupted: the cancelled fetch waits for it, and
// returns its outcome rather than the cancellation. Before its own staging
// directory is made, what killed fetches left beside the destination is removed
// (sweep_leftovers, staging.h). Must run on the runtime.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>
#include <memory>
#include <vector>

#include "core/bytes.h"
#include "core/rt/runtime.h"
#include "mesh/node/transfer_results.h"
#include "storage/blob/blob_ref.h"
#include "storage/dirxfer/error.h"
#include "storage/dirxfer/manifest.h"

namespace vyx::mesh::node {
class MeshNode;
}

namespace vyx::dirxfer {

inline constexpr std::size_t kDefaultFetchConcurrency = 16;

struct DirFetchReport {
  std::uint64_t files_written = 0;
  std::uint64_t dirs_created = 0;  // directories the rebuild created, the staging root not counted
  std::uint64_t symlinks_created = 0;
  std::uint64_t bytes_written = 0;
  bool operator==(const DirFetchReport&) const = default;
};

// `concurrency` 0 selects 16.
rt::awaitable<std::expected<DirFetchReport, DirError>> fetch_dir(std::shared_ptr<mesh::node::MeshNode> node,
                                                                 std::uint64_t source, blob::BlobRef manifest_ref,
                                                                 std::filesystem::path dest,
                                                                 std::size_t concurrency = 0);

// The entries of a decoded manifest written below `root` (which normally exists).
rt::awaitable<std::expected<DirFetchReport, DirError>> reconstruct_tree(std::filesystem::path root,
                                                                        std::vector<DirEntry> entries,
                                                                        std::shared_ptr<mesh::node::MeshNode> node,
                                                                        std::uint64_t source, std::size_t concurrency);

// A Small or Manifest blob's bytes pulled chunk by chunk from `source`: up to 16 chunk pulls in
// flight, in order, those beyond the first only while the sizes their reference declares stay
// within 64 MiB (each pull's buffer is also capped at the 16 MiB chunk limit); the result grows
// as verified chunks arrive, never by the size a reference declares. A Tree reference is
// refused.
rt::awaitable<blob::BlobResult<Bytes>> transfer_fetch_blob(mesh::node::MeshNode& node, std::uint64_t source,
                                                           const blob::BlobRef& ref);

// The same with the refusal of a Tree reference worded by the caller, and each chunk from
// `source`, or, without one, from whichever connected peer delivers it first (asked again for
// every chunk). With a `bulk_cap`, a Manifest that declares more bytes is refused before any
// chunk is requested, and every chunk must arrive at its declared size, so the buffer never
// grows past the cap.
rt::awaitable<blob::BlobResult<Bytes>> fetch_blob_chunks(mesh::node::MeshNode& node, std::optional<std::uint64_t> source,
                                                         const blob::BlobRef& ref, std::string_view tree_refusal,
                                                         std::optional<std::uint64_t> bulk_cap = std::nullopt);
// The same as the verified chunks themselves, in order, for a caller that copies them into a
// buffer of its own: no buffer grown here and copied again (for a large blob, the copy and
// the page faults of fresh memory were most of what its fetch took once the last packet came).
rt::awaitable<blob::BlobResult<std::vector<transport::SharedBytes>>> fetch_blob_chunk_list(
    mesh::node::MeshNode& node, std::optional<std::uint64_t> source, const blob::BlobRef& ref,
    std::string_view tree_refusal, std::optional<std::uint64_t> bulk_cap = std::nullopt);
// The same handed to `sink` one by one, in order, as each arrives and nothing kept here: for a
// caller that puts each where it ends up while the later ones are still on the way. With a
// `place`, a pull from `source` asks it where chunk `index` (of the size its reference
// declares) is taken in (see mesh::node::transfer::ReplyPlace; nothing: where the pull likes);
// a chunk that arrived there is handed to `sink` as a view of that place.
using ChunkPlace = std::function<mesh::node::transfer::ReplyPlace(std::size_t index, std::uint64_t declared)>;
rt::awaitable<blob::BlobResult<void>> fetch_blob_each_chunk(mesh::node::MeshNode& node,
                                                           std::optional<std::uint64_t> source,
                                                           const blob::BlobRef& ref, std::string_view tree_refusal,
                                                           std::function<void(transport::SharedBytes)> sink,
                                                           ChunkPlace place = nullptr);

}  // namespace vyx::dirxfer
