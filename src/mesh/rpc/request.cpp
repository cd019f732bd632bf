#include "mesh/rpc/request.h"

#include "mesh/rpc/frame.h"

namespace vyx::mesh::rpc {

std::expected<Bytes, RpcError> encode_request_frame(std::uint64_t origin, std::uint64_t call_id, std::uint64_t route,
                                                    const RpcRequestPayload& request) {
  if (auto bounds = request.validate_wire_bounds(); !bounds) {
    return std::unexpected(RpcError::codec(CodecDirection::Encode, message(bounds.error())));
  }
  return build_request_frame(origin, call_id, route, request);
}

}  // namespace vyx::mesh::rpc
