// The receiving end of channel traffic: channel events (subprotocol 0x0000), which become
// subnet control facts, inbound vRPC frames, blob transfer data or bus events, and channel
// membership (0x0A00): subscribe and unsubscribe requests, decided against the channel
// configurations the node was started with and answered, and the answers to this node's own
// requests. Both run inline on the receive task and never wait.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "core/rt/task_group.h"
#include "mesh/channel/membership.h"
#include "mesh/node/internal/channels/channels.h"
#include "mesh/node/config.h"
#include "mesh/node/internal/hooks/storage_hooks.h"
#include "mesh/node/internal/intake/auth_throttle.h"
#include "mesh/node/internal/intake/inbound_queues.h"
#include "mesh/node/internal/intake/peers.h"
#include "mesh/node/internal/intake/protocol_common.h"
#include "mesh/node/internal/rpc/rpc_tables.h"
#include "mesh/fold/capability_bridge.h"
#include "mesh/subnet/subnet_id.h"

namespace vyx::mesh::node::intake {
struct IntakeUses;
}

namespace vyx::mesh::node::intake {

// The stream of every session that carries log replication messages past one packet, reliable
// and in pieces (smaller ones go as datagrams of their subprotocol). Its id lies among the
// blob transfer ids, which no blob transfer takes (theirs have bits 49 to 60 clear), so that no
// stream a program opens has it.
inline constexpr std::uint64_t kReplicationStreamId = 0x2E00000000000000ull;

constexpr bool is_replication_stream(std::uint64_t stream_id) noexcept { return stream_id == kReplicationStreamId; }

// Streams whose ids have bit 61 set and bit 48 clear carry blob transfer data (the replication
// stream's aside).
constexpr bool is_blob_data_stream(std::uint64_t stream_id) noexcept {
  return (stream_id & 0x2001000000000000ull) == 0x2000000000000000ull && !is_replication_stream(stream_id);
}

// The handles the channel intakes use; the channel configurations, gateway and token cache are
// those the node held when this was built (at start): later installations do not reach it.
struct ChannelIntakeCtx {
  transport::VyxSocket socket;
  std::uint64_t local_node_id = 0;
  PeerTables peers;
  std::shared_ptr<InboundQueues> inbound;
  bool default_reliable = false;
  // The most streams a session keeps (session_stream_limit): a peer naming new streams in its
  // packets makes the least recently active of its own go once past it.
  std::size_t stream_cap = 0;

  // Subnet control facts: the channel's stream id and what applies one fact (absent: facts
  // are only stored as events).
  std::optional<std::uint64_t> subnet_control_channel;
  std::function<void(ByteView)> apply_subnet_control_fact;

  using RpcInbound = std::shared_ptr<core::ShardedMap<std::uint16_t, std::vector<rpc_tables::InboundRegistration>,
                                                      std::hash<std::uint16_t>>>;
  RpcInbound rpc_inbound;
  std::shared_ptr<hooks::HookSlot<hooks::BlobTransferEngine>> blob_transfer;
  std::shared_ptr<hooks::HookSlot<hooks::ReplicationInboundRouter>> replication_router;
  std::shared_ptr<hooks::HookSlot<hooks::GreedyObserver>> greedy_observer;
  std::shared_ptr<fold::CapabilityFoldHandle> capability_fold;
  std::shared_ptr<fold::CapabilitySetCache> capability_cache;

  std::shared_ptr<channels::ChannelState::StreamGrants> pending_grants;
  std::shared_ptr<rt::Notify> grant_notify;

  std::shared_ptr<channel::SubscriberRoster> roster;
  std::shared_ptr<channel::AuthGuard> auth_guard;
  std::shared_ptr<core::ShardedMap<std::pair<std::uint64_t, std::uint64_t>, channels::RetainedChain, channels::PairHash>>
      retained_chains;
  std::shared_ptr<core::ShardedMap<std::uint64_t,
                                   std::pair<std::uint64_t, rt::OneshotSender<channels::MembershipAck>>,
                                   std::hash<std::uint64_t>>>
      membership_acks;
  // The acknowledgements given lately, for requests that come again (none: each is decided).
  std::shared_ptr<channels::MembershipAnswers> membership_answers;
  std::shared_ptr<AuthFailures> auth_failures;
  AuthThrottleSettings throttle;
  std::uint64_t max_channels_per_peer = 1024;
  channels::ChannelConfigs configs;  // registry absent: the unconfigured policy decides
  std::shared_ptr<identity::TokenCache> token_cache;
  subnet::SubnetId local_subnet;
  bool permissive_channels = false;
  std::uint8_t unconfigured_channel_policy = 0;
  std::shared_ptr<std::atomic<bool>> permissive_fallback_used;
  // Where the timer that ends a reliable stream's wait for call frames at its bound runs (none:
  // the wait ends only as packets arrive).
  std::optional<rt::TaskGroupRef> tasks;
};

ChannelIntakeCtx channel_intake_ctx(const IntakeUses& uses);

// Channel events of one packet. A packet the stream's reliability reports as already
// received (a retransmission) is not delivered again.
void handle_channel_events(const ChannelIntakeCtx& ctx, const IntakePacket& packet);

// Membership frames of one packet, each on its own; frames that do not decode are dropped.
void handle_channel_membership(const ChannelIntakeCtx& ctx, const IntakePacket& packet);

// The decision on one subscribe request from `sender` (recording authorisations and failures
// as the decision requires); what the answer carries.
channel::Ack decide_subscribe(const ChannelIntakeCtx& ctx, std::uint64_t sender, const channel::Subscribe& request);

}  // namespace vyx::mesh::node::intake
