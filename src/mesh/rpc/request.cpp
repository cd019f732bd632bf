#include "mesh/rpc/request.h"

#include "mesh/rpc/frame.h"

#include <fmt/format.h>

namespace vyx::mesh::rpc {

std::expected<Bytes, RpcError> encode_request_frame(std::uint64_t origin, std::uint64_t call_id, std::uint64_t route,
                                                    const RpcRequestPayload& request) {
  if (auto bounds = request.validate_wire_bounds(); !bounds) {
    return std::unexpected(RpcError::codec(CodecDirection::Encode, message(bounds.error())));
  }
  Bytes frame = build_request_frame(origin, call_id, route, request);
  // Past this no send could carry the frame: refused with a text that speaks of the request.
  if (frame.size() > kMaxFrameBytes) {
    const std::size_t rest = frame.size() - request.body.size();
    const std::size_t room = rest < kMaxFrameBytes ? kMaxFrameBytes - rest : 0;
    return std::unexpected(RpcError::codec(
        CodecDirection::Encode, fmt::format("request body of {} bytes exceeds the {} bytes one call frame can carry; "
                                            "send larger bodies as a client-streaming call",
                                            request.body.size(), room)));
  }
  return frame;
}

}  // namespace vyx::mesh::rpc
