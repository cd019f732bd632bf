// What the node's blob transfer engine serves chunk requests from (MeshNode::serve_blob_transfer).
#pragma once

#include "core/bytes.h"
#include "core/rt/runtime.h"
#include "storage/blob/error.h"

namespace vyx::mesh::node::transfer {

// The node's own store: local chunks only, each verified against its hash before it is
// returned. A chunk the store lacks is NotFound, and asking for one must leave nothing behind
// (any peer may ask for any hash). Safe for concurrent use.
class ChunkSource {
 public:
  virtual ~ChunkSource() = default;
  virtual rt::awaitable<blob::BlobResult<Bytes>> fetch_chunk(const blob::Hash32& hash) = 0;
};

}  // namespace vyx::mesh::node::transfer
