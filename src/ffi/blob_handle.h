// What the blob and transfer families share: the mesh blob adapter handle and the blob
// runtime with its rule.
#pragma once

#include <memory>

#include "core/rt/block_on.h"
#include "ffi/zuzove_handle.h"
#include "storage/meshblob/mesh_blob_adapter.h"

struct VyxMeshBlobAdapterHandle : vyx::ffi::Shell<vyx::meshblob::MeshBlobAdapter> {
  using Shell::Shell;
};

namespace vyx::ffi::blobs {

// C lengths with the top bit set are refused: no buffer is that large.
inline constexpr std::size_t kLengthTopBit = std::size_t{1} << 63;

// The runtime publish, resolve and the mesh blob adapter's store, fetch and exists block on:
// built by the first caller, never shut down; host callbacks run on its blocking pool (at most
// 512 threads).
const rt::Handle& blob_runtime();

// Ends the process with "FATAL: blob FFI called from inside a ... runtime context; aborting"
// when the calling thread is inside any runtime of the library.
void refuse_inside_runtime() noexcept;

template <class T>
T block_on(rt::awaitable<T> op) {
  refuse_inside_runtime();
  return rt::block_on(blob_runtime(), std::move(op), {});
}

}  // namespace vyx::ffi::blobs
