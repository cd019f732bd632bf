// Building a caller's REQUEST frame. Every length of a payload is written in its field's width
// without a check, so a header value of 70000 bytes would wrap and the server would read the
// rest as further headers or body: the request is always held against the wire bounds first.
#pragma once

#include "mesh/rpc/codec.h"
#include "mesh/rpc/error.h"
#include "transport/pieces.h"

#include <cstddef>
#include <expected>

namespace vyx::mesh::rpc {

// The most bytes of one frame: a frame past one packet travels in pieces, up to the largest
// message of pieces (a request within the codec's bounds always fits).
inline constexpr std::size_t kMaxFrameBytes = transport::MAX_MESSAGE_SIZE;

// The frame, or a codec error (direction Encode) naming the bound the request breaks; a frame
// over kMaxFrameBytes is refused with "request body of N bytes exceeds the B bytes one call
// frame can carry; ...", B being what the body may hold beside the rest of this request. A
// peer that does not take pieces refuses a frame past one packet at the send.
std::expected<Bytes, RpcError> encode_request_frame(std::uint64_t origin, std::uint64_t call_id, std::uint64_t route,
                                                    const RpcRequestPayload& request);

}  // namespace vyx::mesh::rpc
