#include "mesh/rpc/node.h"

#include <fmt/format.h>

namespace vyx::mesh::rpc {

rt::awaitable<std::expected<void, bus::AdapterError>> publish_to_peer(RpcNode& node, std::uint64_t peer,
                                                                      std::uint64_t channel_hash,
                                                                      std::uint64_t stream_id, Bytes frame) {
  auto sent = co_await node.try_publish_to_peer(peer, channel_hash, stream_id, std::move(frame), true);
  if (!sent) co_return std::unexpected(std::move(sent.error()));
  if (*sent == PeerSend::NoSession) {
    co_return std::unexpected(bus::AdapterError::connection(fmt::format("publish: no session for subscriber {:#x}", peer)));
  }
  co_return std::expected<void, bus::AdapterError>{};
}

}  // namespace vyx::mesh::rpc
