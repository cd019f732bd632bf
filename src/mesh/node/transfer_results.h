// What a chunk fetch and a transfer control send report.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>

#include "mesh/node/node_error.h"
#include "storage/blob/error.h"
#include "transport/shared_bytes.h"

namespace vyx::mesh::node::transfer {

using FetchResult = blob::BlobResult<transport::SharedBytes>;
// What a chunk pull hands on as its reply comes in, before the chunk is verified: the bytes at
// `offset` of the chunk, in order, each window at most once. Only the pull's result says the
// bytes are the chunk's: a caller may put them where the chunk goes (somewhere nobody reads
// until the result is in), never count them. Called on the thread that takes the packets in,
// `may_block` false: it must not block. A reply hashed as it fills (transfer.h, BlockCheck)
// hands each window on from the blocking pool instead, just after hashing it, `may_block`
// true: the sink may do blocking work with it there (write it to a file while its bytes are
// still in this processor's cache), which holds up only that reply's later windows and result.
using ArrivalSink =
    std::shared_ptr<const std::function<void(std::uint64_t offset, transport::SharedBytes bytes, bool may_block)>>;
// Where a pull takes its reply in, in place of a block of the engine's own: at least the size the
// requester expects, written by the thread that takes the packets in while the pull is
// registered, and only there. A reply within that size lands at its start and the pull's
// result is a view of it; a longer one goes elsewhere. The caller's memory must stay writable
// while any view of it lives (the block's owner sees to that).
using ReplyPlace = transport::SharedBytes::Block;
// kNoSession without a session to the peer, else the send's own failure (kTimeout, kConnection).
using ControlResult = std::expected<void, NodeError>;

}  // namespace vyx::mesh::node::transfer
