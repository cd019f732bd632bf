// What the node's blob transfer engine serves chunk requests from (MeshNode::serve_blob_transfer).
#pragma once

#include "core/bytes.h"
#include "core/rt/runtime.h"
#include "storage/blob/error.h"
#include "transport/shared_bytes.h"

namespace vyx::mesh::node::transfer {

// The node's own store: local chunks only, each verified against its hash before it is
// returned. A chunk the store lacks is NotFound, and asking for one must leave nothing behind
// (any peer may ask for any hash). Safe for concurrent use.
class ChunkSource {
 public:
  virtual ~ChunkSource() = default;
  virtual rt::awaitable<blob::BlobResult<Bytes>> fetch_chunk(const blob::Hash32& hash) = 0;
  // The same as a window onto the bytes, which a source may share with what it keeps (the
  // window then counts those holders too, so nothing writes into it in place); by default the
  // fetched bytes themselves.
  virtual rt::awaitable<blob::BlobResult<transport::SharedBytes>> fetch_chunk_window(const blob::Hash32& hash) {
    auto bytes = co_await fetch_chunk(hash);
    if (!bytes) co_return std::unexpected(std::move(bytes.error()));
    co_return transport::SharedBytes::adopt(std::move(*bytes));
  }
};

}  // namespace vyx::mesh::node::transfer
