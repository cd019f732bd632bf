// What vRPC needs of the mesh node it runs on: its own ids, what it knows of its peers, and
// the channel sends that carry frames. The mesh node implements it; tests use an in-memory
// loop of nodes.
#pragma once

#include "bus/error.h"
#include "core/bytes.h"
#include "core/rt/join_handle.h"
#include "mesh/channel/channel_name.h"

#include <cstdint>
#include <expected>
#include <optional>

namespace vyx::mesh::rpc {

enum class PeerSend : std::uint8_t {
  Sent,
  NoSession,  // the node has no session with the peer; nothing was sent
};

// Every operation may be called from any thread; the sends never hold a lock of the caller.
class RpcNode {
 public:
  virtual ~RpcNode() = default;

  virtual std::uint64_t node_id() const = 0;
  // The origin hash of the node's own identity: offset 4 of every frame it writes.
  virtual std::uint64_t origin_hash() const = 0;
  // The origin hash of the identity the node knows for a connected peer.
  virtual std::optional<std::uint64_t> peer_origin(std::uint64_t node) const = 0;
  // The connected peer whose identity has this origin hash.
  virtual std::optional<std::uint64_t> node_for_origin(std::uint64_t origin) const = 0;

  // One attempt to send `frame` to `peer` on a channel's stream (`stream_id` is the channel
  // hash with bit 48 set).
  virtual rt::awaitable<std::expected<PeerSend, bus::AdapterError>> try_publish_to_peer(
      std::uint64_t peer, std::uint64_t channel_hash, std::uint64_t stream_id, Bytes frame, bool reliable) = 0;
  // Sends `frame` to every authorised subscriber of the channel; failures to single
  // subscribers are not reported.
  virtual rt::awaitable<std::expected<void, bus::AdapterError>> publish(const channel::ChannelId& channel,
                                                                        Bytes frame) = 0;
};

// One attempt of try_publish_to_peer; a missing session becomes the connection error
// "publish: no session for subscriber {:#x}".
rt::awaitable<std::expected<void, bus::AdapterError>> publish_to_peer(RpcNode& node, std::uint64_t peer,
                                                                      std::uint64_t channel_hash,
                                                                      std::uint64_t stream_id, Bytes frame);

}  // namespace vyx::mesh::rpc
