// Building a caller's REQUEST frame. Every length of a payload is written in its field's width
// without a check, so a header value of 70000 bytes would wrap and the server would read the
// rest as further headers or body: the request is always held against the wire bounds first.
#pragma once

#include "mesh/rpc/codec.h"
#include "mesh/rpc/error.h"

#include <expected>

namespace vyx::mesh::rpc {

// The frame, or a codec error (direction Encode) naming the bound the request breaks.
std::expected<Bytes, RpcError> encode_request_frame(std::uint64_t origin, std::uint64_t call_id, std::uint64_t route,
                                                    const RpcRequestPayload& request);

}  // namespace vyx::mesh::rpc
