// A frame as the packet intake hands it to a registered vRPC callback.
#pragma once

#include "mesh/rpc/codec.h"

#include <cstdint>

namespace vyx::mesh::rpc {

struct RpcInboundEvent {
  SharedBytes payload;            // the whole frame, envelope first
  std::uint64_t channel_hash = 0; // the channel it was delivered under
  std::uint64_t origin_hash = 0;  // the origin hash of the packet that carried it
  std::uint64_t from_node = 0;    // the sending peer as the transport knows it; 0: unknown
};

}  // namespace vyx::mesh::rpc
