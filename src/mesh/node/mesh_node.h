// The mesh node: one handle over the parts that own its state, each in its own folder —
// transport (socket, router, rerouting), intake (peer tables, inbound bus queues, the receive
// loop), liveness (failure detection, heartbeats, retransmissions), connect (NAT traversal,
// direct upgrades), channels, announce (folds and announcements), discovery (subnets, scoped
// publication), rpc, sensing, storage hooks and org trust — and the node's lifecycle.
// The parts live in internal/<part>/ and know nothing of the node; the node's operations over
// each part are defined in ops/<part>.cpp (the host's reads in host.cpp).
//
// Life: create builds every part (nothing runs but the folds' expiry tasks); start spawns the
// loops in their fixed order, once; shutdown stops them and waits for each within its bound;
// dropping the last reference stops them without waiting. The node is also a back end of the
// event bus: the bus polls the events the receive path queued per shard.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "bus/adapter/adapter.h"
#include "bus/error.h"
#include "core/bytes.h"
#include "core/rt/runtime.h"
#include "core/rt/task_group.h"
#include "mesh/fold/capacity_query.h"
#include "mesh/fold/fold_fwd.h"
#include "mesh/node/announce_result.h"
#include "mesh/node/capability_owner.h"
#include "mesh/node/inbound_queue_stats.h"
#include "mesh/node/island_types.h"
#include "mesh/node/lease_id.h"
#include "mesh/node/org_candidates.h"
#include "mesh/node/publish_types.h"
#include "mesh/node/replication.h"
#include "mesh/node/rpc_client_types.h"
#include "mesh/node/rpc_inbound_handler.h"
#include "mesh/node/rpc_serve_types.h"
#include "mesh/node/send_result.h"
#include "mesh/node/session_republish.h"
#include "mesh/node/start_outcome.h"
#include "mesh/node/stream_control_stats.h"
#include "mesh/node/stream_result.h"
#include "mesh/node/stream_types.h"
#include "mesh/node/transfer_results.h"
#include "mesh/node/traversal_types.h"
#include "mesh/node/units.h"
#include "transport/noise.h"
#include "transport/shared_bytes.h"

// The node's interface names these only by reference, pointer, or as declared parameter and
// return types; the headers that define them are the parts' own (see node_state.h).
namespace vyx::core {
struct StoredEvent;
}
namespace vyx::mesh::identity {
class EntityKeypair;
class EntityId;
class TokenChain;
struct PermissionToken;
}  // namespace vyx::mesh::identity
namespace vyx::transport {
class SocketAddress;
struct SessionKeys;
struct TraversalStatsSnapshot;
}  // namespace vyx::transport
namespace vyx::mesh::channel {
class ChannelConfigRegistry;
class ChannelName;
class ChannelId;
struct ChannelConfig;
}  // namespace vyx::mesh::channel
namespace vyx::mesh::capability {
struct CapabilityAnnouncement;
struct CapabilitySet;
struct CapabilityFilter;
struct CapabilityRequirement;
struct ScopeFilter;
}  // namespace vyx::mesh::capability
namespace vyx::mesh::org {
struct ScopedCapabilityAnnouncement;
struct OrgAuthorityError;
class NodeAuthority;
struct ConsumerGrantSnapshot;
struct ConsumerGrantMovement;
class NodeOrgRoutingRegistry;
enum class GrantAudienceInstallError : std::uint8_t;
struct OrgCapabilityGrant;
class OrgAudienceSecret;
struct OrgCallProof;
}  // namespace vyx::mesh::org
namespace vyx::mesh::subnet {
enum class SubnetProvisionError : std::uint8_t;
}
namespace vyx::mesh::rpc {
using transport::SharedBytes;
struct ToolDescriptor;
struct RpcError;
struct RpcCallStatus;
class RpcHandler;
class RpcStreamingHandler;
class RpcClientStreamingHandler;
class RpcDuplexHandler;
class RpcStream;
class ClientStreamCallRaw;
struct DuplexCallRaw;
class RpcObserver;
struct RpcMetricsSnapshot;
}  // namespace vyx::mesh::rpc
namespace vyx::mesh::node {
struct MeshNodeConfig;
class TransportState;
}  // namespace vyx::mesh::node
namespace vyx::mesh::node::intake {
class PeerTables;
class InboundQueues;
class IntakeState;
struct PeerTransitionOutcome;
struct PathSpec;
enum class Claim : std::uint8_t;
struct DispatchCtx;
}  // namespace vyx::mesh::node::intake
namespace vyx::mesh::node::channels {
class ChannelState;
struct ChannelPublisher;
struct DeliveryTables;
struct MembershipOutcome;
}  // namespace vyx::mesh::node::channels
namespace vyx::mesh::node::announce {
class AnnounceState;
}
namespace vyx::mesh::node::connect {
class ConnectState;
}
namespace vyx::mesh::node::discovery {
class SubnetState;
class DiscoveryState;
struct TargetPolicy;
struct ToolWatch;
struct SubnetFactApplied;
}  // namespace vyx::mesh::node::discovery
namespace vyx::mesh::node::liveness {
class LivenessState;
}
namespace vyx::mesh::node::sensing {
class SensingState;
}
namespace vyx::mesh::node::islands {
class IslandsState;
}
namespace vyx::mesh::fold {
struct IslandRecord;
struct MatchCriteria;
}  // namespace vyx::mesh::fold
namespace vyx::mesh::node::hooks {
class StorageHooks;
class GreedyObserver;
class MigrationSubprotocolHandler;
struct MigrationIdentityContext;
struct MigrationPeer;
}  // namespace vyx::mesh::node::hooks
namespace vyx::mesh::node::org_state {
class OrgState;
}
namespace vyx::mesh::node::lifecycle {
class Lifecycle;
}
namespace vyx::mesh::node::rpc_tables {
class RpcTables;
struct RpcRoute;
struct RpcUses;
}  // namespace vyx::mesh::node::rpc_tables
namespace vyx::mesh::node::rpc_server {
struct ServeAccess;
}
namespace vyx::mesh::node::rpc_client {
struct RpcReply;
struct CallOptions;
}  // namespace vyx::mesh::node::rpc_client
namespace vyx::mesh::node::streams {
struct Stream;
struct StreamConfig;
struct StreamStats;
struct StreamTables;
struct PeerSilence;
}  // namespace vyx::mesh::node::streams
namespace vyx::mesh::node::transfer {
class BlobTransferEngine;
class ChunkSource;
struct TransferControl;
}  // namespace vyx::mesh::node::transfer

namespace vyx::mesh::node {

// The node's signing identity and its Noise static key (fresh for every construction).
struct NodeKeys {
  std::shared_ptr<const identity::EntityKeypair> identity;
  transport::StaticKeypair static_keypair;
  std::uint64_t node_id = 0;
};

// Messages received in pieces: delivered whole, dropped incomplete after the time-out (a sender
// that stopped half-way), refused (malformed, or past a memory bound), and the bytes held now.
struct PieceStats {
  std::uint64_t completed = 0;
  std::uint64_t timed_out = 0;
  std::uint64_t refused = 0;
  std::uint64_t bytes_held = 0;
};

struct MeshNodeStats {
  intake::InboundQueueStats inbound;
  std::uint64_t datagrams_received = 0;
  // Session packets dropped by the replay check as older than its window (1,024 counters).
  std::uint64_t packets_too_old = 0;
  channels::StreamControlStats stream_control;
  PieceStats pieces;
};

using lifecycle::StartOutcome;

class MeshNode final : public bus::Adapter,
                       public transfer::replication::ReplicationDispatcher,
                       public transfer::replication::ChainTagSink,
                       public std::enable_shared_from_this<MeshNode> {
 public:
  using CreateResult = std::expected<std::shared_ptr<MeshNode>, NodeError>;

  // Builds the node on the calling task's runtime. Refusals, in the order they are checked:
  // subnet export names ("subnet:empty_export_name", "subnet:duplicate_export_name"), the node
  // authority ("node authority startup refusal: ...", "emit_owner_cert requires
  // node_authority_dir: ...") — all fatal — then the sockets ("bind failed: ...", "router
  // bind failed: ...", connection errors). Nothing of a refused node survives but the fold
  // expiry tasks, which end at their next tick.
  static rt::awaitable<CreateResult> create(identity::EntityKeypair identity, MeshNodeConfig config);

  // Drop: stops the loops without waiting for them (they end on their own at their next wait),
  // stops the router, cancels the routing supervisor and releases the floor-raise subscription.
  ~MeshNode() override;
  MeshNode(const MeshNode&) = delete;
  MeshNode& operator=(const MeshNode&) = delete;

  // Spawns the loops on the node's runtime: receive, heartbeat, stream grant drainer,
  // retransmit, router, capability GC, exact-expiry timer, (routing supervisor), re-announce,
  // announce-on-change, fold-generation GC, sensing emitter (with an origin emitter only),
  // token sweep. Effective once; refused after shutdown and while an accept runs.
  StartOutcome start();
  // What hosts call: records the node's weak self reference, starts it and, when that start
  // was effective, spawns the direct-upgrade loop (not awaited by shutdown).
  StartOutcome start_arc();

  // ---- the bus back end ----
  rt::awaitable<bus::AdapterResult> init() override;
  // The node carries no bus batches of its own: refused (fatal).
  rt::awaitable<bus::AdapterResult> on_batch(bus::SharedBatch batch) override;
  rt::awaitable<bus::AdapterResult> flush() override;
  // Stops every loop, waits for the routing supervisor first, marks every peer session
  // inactive, then waits for the other loops in spawn order and for the parts' own tasks
  // (handshake replies, floods, handler jobs...), all within the stop bound. Always succeeds;
  // a second call returns at once. The socket, stores, peers and queued events stay (polls
  // still read them).
  rt::awaitable<bus::AdapterResult> shutdown() override;
  // Removes up to `limit` of the shard's oldest queued events; `from_id` is not used (the
  // queue itself is the position). Never fails.
  rt::awaitable<bus::ShardPollOutcome> poll_shard(std::uint16_t shard_id, std::optional<std::string> from_id,
                                                  std::uint64_t limit) override;
  std::string_view name() const noexcept override { return "mesh"; }
  rt::awaitable<bool> is_healthy() override;
  // The node's shutdown as something to wait on: its waits end once the node is shut down (or
  // dropped), for a part outside the node whose waits only the node's peers could end.
  rt::StopSignal stop_signal() const;

  // The intake hook: queues one inbound channel event of `stream_id` for the bus. False when
  // its shard's queue is full (the event is dropped and counted).
  bool enqueue_inbound(std::uint64_t stream_id, core::StoredEvent event);

  // ---- outbound sends (sends/) ----
  // One control payload of a subprotocol to a peer with a session, by node id or by the
  // address its packets come from: "unknown peer", "send failed: ...", the datagram deadline,
  // or the refusal of a payload over 8104 bytes.
  rt::awaitable<std::expected<void, NodeError>> send_subprotocol_to_node(std::uint64_t node_id,
                                                                         std::uint16_t subprotocol_id, ByteView payload);
  rt::awaitable<std::expected<void, NodeError>> send_subprotocol(transport::SocketAddress addr,
                                                                 std::uint16_t subprotocol_id, ByteView payload);
  // The largest event a stream send, a push or a replication message carries to a peer, by node
  // id or by the address its packets come from: 8 MiB (sends::kMaxPiecedEventSize) when the
  // peer takes pieces and this node sends them, else one packet's 8,104 bytes (also for a node
  // that is no peer).
  std::size_t max_event_to(std::uint64_t node_id) const;
  std::size_t max_event_at(const transport::SocketAddress& addr) const;

  // ---- channel publishing (channels/publish.h) ----
  // Gives the node (before it starts) its channel configurations and a subnet gateway over
  // them; a second call replaces both.
  void set_channel_configs(std::shared_ptr<channel::ChannelConfigRegistry> registry);
  rt::awaitable<channels::PublishResult> publish(const channels::ChannelPublisher& publisher,
                                                 transport::SharedBytes payload);
  rt::awaitable<channels::PublishResult> publish_many(const channels::ChannelPublisher& publisher,
                                                      channels::Events events);
  // publish on the calling thread without waiting, as try_publish_to_peer_now sends: the same
  // checks, recipients and report. A payload past one packet goes in pieces as publish sends
  // them, those with credit and window room from this thread and the rest from a task (a
  // failure of the rest is not reported). nullopt, with nothing done, past kMaxPiecedEventSize
  // (publish refuses it).
  std::optional<channels::PublishResult> publish_now(const channels::ChannelPublisher& publisher,
                                                     transport::SharedBytes payload);
  rt::awaitable<channels::TryPublishOutcome> try_publish_to_peer(channels::Events events, std::uint64_t node_id,
                                                                 std::uint64_t channel_hint, std::uint64_t stream_id,
                                                                 std::uint8_t reliability);
  // try_publish_to_peer on the calling thread, without waiting (channels::try_publish_to_peer_now).
  channels::TryPublishOutcome try_publish_to_peer_now(channels::Events events, std::uint64_t node_id,
                                                      std::uint64_t channel_hint, std::uint64_t stream_id,
                                                      std::uint8_t reliability);
  rt::awaitable<std::expected<void, NodeError>> publish_to_peer(channels::Events events, std::uint64_t node_id,
                                                                        std::uint64_t channel_hint,
                                                                        std::uint64_t stream_id,
                                                                        std::uint8_t reliability);
  rt::awaitable<std::expected<void, NodeError>> send_to_peer(transport::SocketAddress addr,
                                                                     bus::SharedBatch batch);
  channels::DeliveryTables delivery_tables() const;

  // ---- channel membership at publishers (membership_requests.h) ----
  // One request, answered by the publisher: accepted, or refused with its reason. Fails with
  // "no session to publisher 0x..", the send's error, "membership ack channel closed" or
  // "membership ack timeout (5s) for channel <name>", or "MeshNode has been shut down" when the
  // node shuts down while it waits. An unsubscribe carries no token or group.
  rt::awaitable<std::expected<channels::MembershipOutcome, NodeError>> send_membership_request_typed(
      std::uint64_t publisher, channel::ChannelName channel, bool subscribe, std::optional<Bytes> token,
      std::optional<std::string> queue_group);
  // The same with a refusal as "membership request rejected: None" / "...: Some(Unauthorized)".
  rt::awaitable<std::expected<void, NodeError>> send_membership_request(std::uint64_t publisher,
                                                                                channel::ChannelName channel,
                                                                                bool subscribe,
                                                                                std::optional<Bytes> token,
                                                                                std::optional<std::string> queue_group);
  rt::awaitable<std::expected<void, NodeError>> subscribe_channel(std::uint64_t publisher,
                                                                          channel::ChannelName channel);
  rt::awaitable<std::expected<channels::MembershipOutcome, NodeError>> subscribe_channel_reporting_reason(
      std::uint64_t publisher, channel::ChannelName channel);
  rt::awaitable<std::expected<void, NodeError>> subscribe_channel_with_chain(std::uint64_t publisher,
                                                                                     channel::ChannelName channel,
                                                                                     const identity::TokenChain& chain);
  rt::awaitable<std::expected<void, NodeError>> subscribe_channel_with_token(
      std::uint64_t publisher, channel::ChannelName channel, const identity::PermissionToken& token);
  rt::awaitable<std::expected<void, NodeError>> unsubscribe_channel(std::uint64_t publisher,
                                                                            channel::ChannelName channel);

  // ---- streams to peers (streams/) ----
  std::expected<streams::Stream, NodeError> open_stream(std::uint64_t peer_node_id, std::uint64_t stream_id,
                                                                streams::StreamConfig config);
  rt::awaitable<streams::StreamResult> send_on_stream(streams::Stream stream,
                                                      std::vector<transport::SharedBytes> events);
  rt::awaitable<streams::StreamResult> send_with_retry(streams::Stream stream,
                                                       std::vector<transport::SharedBytes> events,
                                                       std::uint64_t max_retries);
  // send_on_stream from a plain thread: sent on the calling thread unless it must wait.
  streams::StreamResult send_on_stream_blocking(const rt::Handle& runtime, streams::Stream stream,
                                                std::vector<transport::SharedBytes> events);
  std::optional<streams::StreamStats> stream_stats(std::uint64_t peer_node_id, std::uint64_t stream_id) const;
  bool close_stream(std::uint64_t peer_node_id, std::uint64_t stream_id);
  streams::StreamTables stream_tables() const;
  // When a peer passes for silent to the node's sends of every kind.
  streams::PeerSilence silence() const;

  // ---- blob chunk transfer (transfer/transfer.h) ----
  // Builds the engine that answers chunk requests from `adapter` and receives this node's own
  // pulls, and installs it in place of any earlier one (fetches under way keep theirs).
  std::shared_ptr<transfer::BlobTransferEngine> serve_blob_transfer(std::shared_ptr<transfer::ChunkSource> adapter);
  // One chunk from `peer`, waited for at most 30 s after the request left. `expected_size`, the
  // size the caller's own reference declares, lets the reassembly buffer take up to that much
  // at once when the holder's header announces the length (0: it grows with the bytes).
  // `arrivals`: where the bytes go as they come, when the announced length is within
  // `expected_size` (see ArrivalSink); the result is still the whole verified chunk. `into`:
  // where such a reply is taken in (see ReplyPlace), the result then a view of it.
  rt::awaitable<transfer::FetchResult> transfer_fetch_chunk(std::uint64_t peer, blob::Hash32 hash,
                                                            std::uint64_t expected_size = 0,
                                                            transfer::ArrivalSink arrivals = nullptr,
                                                            transfer::ReplyPlace into = nullptr);
  // The connected peers in turn, 10 s each, until one delivers.
  rt::awaitable<transfer::FetchResult> transfer_fetch_chunk_discovered(blob::Hash32 hash);
  rt::awaitable<std::expected<void, NodeError>> send_transfer_control(std::uint64_t peer, std::uint64_t stream_id,
                                                                      transfer::TransferControl control);
  static std::string blob_hex(const blob::Hash32& hash);
  // Whether serve_blob_transfer has installed an engine (without one every fetch fails at once).
  bool blob_transfer_installed();
  // The wire forms of the transfer messages and the transfer stream ids, for hosts that speak
  // the protocol themselves (the front ends' transfer surfaces). A decode failure is the
  // codec's description of it.
  static Bytes encode_transfer_request(const blob::Hash32& hash);
  static std::expected<blob::Hash32, std::string> decode_transfer_request(ByteView bytes);
  // `found_total_len` absent: NotFound.
  static Bytes encode_transfer_header(std::optional<std::uint64_t> found_total_len);
  static std::expected<std::optional<std::uint64_t>, std::string> decode_transfer_header(ByteView bytes);
  static std::uint64_t transfer_stream_id(std::uint64_t nonce) noexcept;
  // Draws from the process-wide counter the node's own chunk fetches draw from.
  static std::uint64_t next_transfer_stream_id() noexcept;

  // ---- daemon migration (migration_hook.h) ----
  // Installs the handler of subprotocol 0x0500 in place of any earlier one (released once no
  // reader uses it); null empties the slot.
  void set_migration_handler(std::shared_ptr<hooks::MigrationSubprotocolHandler> handler);
  std::shared_ptr<hooks::MigrationSubprotocolHandler> migration_handler() const;
  // Opens envelopes sealed to this node's static key and reads peers' static keys; holds the
  // node's static secret (a copy) and its peer table, not the node.
  hooks::MigrationIdentityContext migration_identity_context() const;
  // The peer-table entry of `node`: nothing when it is no peer.
  std::optional<hooks::MigrationPeer> migration_peer(std::uint64_t node) const;
  // ---- log replication (replication.h) ----
  rt::awaitable<transfer::replication::SendResult> send_heartbeat(
      std::uint64_t to, transfer::replication::ReplicationHeartbeat message) override;
  rt::awaitable<transfer::replication::SendResult> send_sync_request(std::uint64_t to,
                                                                     transfer::replication::SyncRequest message) override;
  rt::awaitable<transfer::replication::SendResult> send_sync_response(
      std::uint64_t to, transfer::replication::SyncResponse message) override;
  rt::awaitable<transfer::replication::SendResult> send_sync_nack(std::uint64_t to,
                                                                  transfer::replication::SyncNack message) override;
  // A replication message travels in one packet; to a peer that takes pieces, one message past
  // a packet goes in pieces (max_event_to).
  std::size_t max_message_size() const override;
  std::size_t max_message_size_to(std::uint64_t peer) const override;
  // The peer's replication stream: when its last packet arrived, and whether what was sent on
  // it waits for the peer's credit.
  std::optional<std::chrono::nanoseconds> pieces_progress_age(std::uint64_t peer) const override;
  bool pieces_in_flight_to(std::uint64_t peer) const override;
  // The causal chain tag of a replicated channel (announce/cycle.h).
  rt::awaitable<transfer::replication::SendResult> announce_chain(std::uint64_t key, std::uint64_t seq) override;
  rt::awaitable<transfer::replication::SendResult> withdraw_chain(std::uint64_t key) override;
  // The round trip the proximity graph measured to `node_id`, in microseconds; nothing when the
  // graph holds no record of it.
  std::optional<std::uint64_t> proximity_rtt_us(std::uint64_t node_id) const;
  // The bytes of datagrams the node's socket has taken and not yet handed to the network
  // (SIOCOUTQ): what a burst of sends still has to put on the wire. Nothing when the kernel
  // does not say.
  std::optional<std::size_t> unsent_bytes() const;
  // The largest event that travels to `node_id` in one packet, cut to the path (a larger one goes
  // in pieces, each of them a datagram that can be lost); the full packet's when the node has no
  // session with it.
  std::size_t one_packet_event_to(std::uint64_t node_id) const;
  // Replace the hook (nothing empties it); holders of the earlier one keep using it.
  void set_replication_inbound_router(std::shared_ptr<transfer::replication::ReplicationInboundRouter> router);
  void set_greedy_observer(std::shared_ptr<hooks::GreedyObserver> observer);

  // ---- the storage sinks: the chain and heat tags the greedy cache and data gravity set ----
  // The chain tags are announce_chain and withdraw_chain above: each replaces every chain tag of
  // its origin with "causal:<origin, 16 hex digits>:<sequence>" (or removes them) and
  // re-announces.
  // Each entry with a score sets its origin's heat tag (the score clamped to 0..1), each entry
  // without one removes it; then one re-announcement. An empty list announces nothing.
  using HeatBatch = std::vector<std::pair<std::uint64_t, std::optional<double>>>;
  rt::awaitable<std::expected<void, NodeError>> announce_heat_batch(HeatBatch entries);

  // ---- operations the loops drive, filled in by their owners ----
  // An owner's announcement: stores `caps` as `owner`'s part of the node's set and announces
  // the union of every owner's part (300 s, signed); the other owners' parts stay as they are
  // (capability_owner.h). The periodic re-announcement reclassifies the NAT when the reflexive
  // address moved, then announces the stored union with `ttl`, as announce_from_baseline does.
  // The part is the owner's decision at the call.
  rt::awaitable<announce::AnnounceResult> announce_capabilities(capability::CapabilitySet caps,
                                                                CapabilityOwner owner = CapabilityOwner::kHost);
  // The same with the decision `part` taken before (claim_capability_part): when the owner
  // decided a later part meanwhile, the later one stays stored and the union stored is
  // announced.
  rt::awaitable<announce::AnnounceResult> announce_capabilities(capability::CapabilitySet caps, CapabilityPart part);
  // The owner's next decision, later than every one taken before (capability_owner.h).
  CapabilityPart claim_capability_part(CapabilityOwner owner);
  // Empties `owner`'s part without announcing, as a decision taken now: peers keep what they
  // were told until the next announcement (any owner's, or the periodic one), which leaves the
  // part out.
  void forget_capabilities(CapabilityOwner owner);
  rt::awaitable<announce::AnnounceResult> reannounce(Duration ttl);
  rt::awaitable<announce::AnnounceResult> announce_from_baseline(Duration ttl);
  // A paced pingwave flood after an event: extra_rounds 1 after a connect or accept, 0 after a
  // capability change.
  void emit_event_pingwave(std::uint8_t extra_rounds);
  // One pass of the direct-path upgrade loop; true while some peer this node could move to a
  // direct path is still reached through a relay.
  bool try_direct_upgrades();

  // ---- connection setup ----
  // A direct session with the peer at `address` whose static key and node id the caller knows
  // (this node initiates). Retries a failed handshake; returns the peer's node id. The node's
  // shutdown ends this, connect_via and accept at once ("MeshNode has been shut down").
  rt::awaitable<std::expected<std::uint64_t, NodeError>> connect(transport::SocketAddress address,
                                                                        Key32 peer_static_key,
                                                                        std::uint64_t peer_node_id);
  // A session with the peer reached through the node at `relay`: the handshake travels routed
  // through that address, retried, and the session (a relayed path) is installed before this
  // returns (connect/routed_connect.h). The node must be started.
  rt::awaitable<std::expected<std::uint64_t, NodeError>> connect_via(transport::SocketAddress relay,
                                                                            Key32 peer_static_key,
                                                                            std::uint64_t peer_node_id);
  // Answers the first handshake that arrives and installs it as `peer_node_id`'s session; only
  // before start. Returns the initiator's address. A node id that already has a session gets
  // the new one staged until it proves the id (see intake/peers.h).
  rt::awaitable<std::expected<transport::SocketAddress, NodeError>> accept(std::uint64_t peer_node_id);
  // A finished handshake becomes the peer's session (intake/peers.h).
  intake::PeerTransitionOutcome install_peer_transition(std::uint64_t node_id, const intake::PathSpec& path,
                                                        const transport::SessionKeys& keys,
                                                        std::optional<std::uint64_t> expected_session,
                                                        intake::Claim claim);
  // What the capability announcement intake calls once a peer's signed announcement verified
  // under an entity id whose node id is `node_id`, received on session `session_id`.
  bool prove_peer_session(std::uint64_t node_id, std::uint64_t session_id);
  // The handles intake works with, as start hands them to the receive loop.
  intake::DispatchCtx dispatch_context();

  // Responder handshakes read the socket directly, so they must all happen before start.
  bool begin_accept();
  void end_accept();

  // ---- what hosts read and steer (host.cpp) ----
  // The address the node's socket is bound to, the number of peers with a session, and the
  // distinct nodes the proximity graph admitted from pingwaves since the node was built.
  transport::SocketAddress local_address() const;
  std::size_t peer_count() const;
  std::uint64_t discovered_nodes() const;
  // Keeps verified subscribe tokens, so that a token seen again is not verified again.
  void enable_token_cache();
  // The channel configurations installed with set_channel_configs; null when none are.
  std::shared_ptr<channel::ChannelConfigRegistry> channel_configs() const;
  // This node's NAT class, and a peer's as its announced tags give it.
  connect::NatClass nat_class() const;
  connect::NatClass peer_nat_class(std::uint64_t peer);
  // The reflexive address: the override when one is set, else what peers observed.
  std::optional<transport::SocketAddress> reflex_address() const;
  // Both let the next capability announcement (which carries the reflexive address) go out
  // without waiting out the announcer's pacing.
  void set_reflex_override(const transport::SocketAddress& external);
  void clear_reflex_override();
  transport::TraversalStatsSnapshot traversal_stats() const;
  // NAT-aware sessions by node id, with the rendezvous coordinator given or chosen (see
  // connect/direct.h); the peer's node id.
  rt::awaitable<std::expected<std::uint64_t, connect::TraversalError>> connect_direct(std::uint64_t peer,
                                                                                     Key32 peer_static_key,
                                                                                     std::uint64_t coordinator);
  rt::awaitable<std::expected<std::uint64_t, connect::TraversalError>> connect_direct_auto(std::uint64_t peer,
                                                                                          Key32 peer_static_key);
  // This node's address as the peer saw it.
  rt::awaitable<std::expected<transport::SocketAddress, connect::TraversalError>> probe_reflex(std::uint64_t peer);
  // One classification sweep now (nothing with fewer than two peers or under an override).
  rt::awaitable<void> reclassify_nat();
  // A route to `destination` through `next_hop` in the routing table, beside what the
  // routing supervisor learns (test fixtures build relayed paths with it).
  void add_route(std::uint64_t destination, const transport::SocketAddress& next_hop);
  // Every node whose folded announcement passes the filter, ascending, this node included.
  std::vector<std::uint64_t> find_nodes(const capability::CapabilityFilter& filter) const;
  // The node's capability fold, shared with the caller: capacity rankings and placement
  // filters read it for as long as they hold it, the node gone or not.
  std::shared_ptr<fold::CapabilityFoldHandle> capability_fold() const;
  // Folds an announcement as the intake would after checking it (`verified`: its signature
  // held), with the owner projection; what test fixtures use to invent peers.
  void ingest_capability_announcement(const capability::CapabilityAnnouncement& announcement, bool verified);
  // Opens the node authority directory for the node's entity, installs it and switches
  // owner-certificate emission on. Blocking.
  std::expected<void, org::OrgAuthorityError> install_org_authority(const std::filesystem::path& dir);
  // Installs the audience of one grant the node's organisation issued (org/provider_grants.h);
  // the identical grant again changes nothing.
  std::expected<void, org::GrantAudienceInstallError> install_provider_grant_audience(
      const org::OrgCapabilityGrant& grant, org::OrgAudienceSecret secret);
  // The observer of outbound vRPC calls (null: none), and the per-service call figures.
  void set_rpc_observer(std::shared_ptr<rpc::RpcObserver> observer);
  rpc::RpcMetricsSnapshot rpc_metrics() const;

  // ---- islands and reservations (islands/islands.h) ----
  // Island records and reservations are signed, applied to this node's own fold, then sent to
  // its direct peers, which keep each entry 30 s after applying it: a record stays visible,
  // and a reservation holds, only while the caller publishes or reserves again within 30 s
  // (renewing every 10 s leaves room for a lost broadcast), whatever the reserved-until time.
  //
  // Publishes the node's own island record (its host field set to this node): the number of
  // peers it was sent to; "island: load must be finite" for a load that is not finite.
  rt::awaitable<islands::PublishResult> publish_island_topology(fold::IslandRecord record);
  // The islands of this node's folds that meet the criteria, best first; never fails.
  std::vector<std::uint64_t> match_islands(const fold::MatchCriteria& criteria);
  // Reserves the matching islands in rank order until one is won; the island now held.
  rt::awaitable<islands::ClaimResult> claim_island(fold::MatchCriteria criteria, std::uint64_t until_unix_us);
  // "won" once the claim has passed its settle window (half a second) still held by this node
  // in its own fold, which every fold reaching the same claims agrees with; a renewal of the
  // node's standing claim answers at once. "lost" when another node holds the island or won
  // the race. With no peers connected "won" is this node's view alone.
  rt::awaitable<islands::ReservationResult> reserve_island(std::uint64_t island_id, std::uint64_t until_unix_us);
  // "lost", with nothing sent, unless this node holds the island.
  rt::awaitable<islands::ReservationResult> release_island(std::uint64_t island_id);
  // The holder of an island in this node's reservation fold, if any.
  std::optional<std::uint64_t> island_holder(std::uint64_t island_id) const;
  // The next generation of this node's fold publications of (kind, key). A key seen for the
  // first time (or again after an hour without publications) starts from the wall clock in
  // microseconds, so a restarted node's publications still come after its earlier ones.
  std::uint64_t next_fold_generation(std::uint16_t kind, std::uint64_t key);

  // ---- what the node is ----
  // Each part is handed the parts it uses when the node builds it (its `...Uses` record); the
  // node's white-box tests reach them through their own accessor (tests/support/node_access.h).
  const MeshNodeConfig& config() const noexcept;
  const NodeKeys& keys() const noexcept;
  std::uint64_t node_id() const noexcept;

  MeshNodeStats stats() const;
  // The runtime the node was built on, which runs its loops: where hosts start the tasks that
  // belong with the node when they are called from no runtime of their own.
  const rt::Handle& runtime() const noexcept;

  // ---- discovery, org scope and subnet control (ops/discovery.cpp, ops/org.cpp) ----
  std::vector<std::uint64_t> find_nodes_by_filter_scoped(const capability::CapabilityFilter& filter,
                                                         const capability::ScopeFilter& scope) const;
  std::optional<std::uint64_t> find_best_node(const capability::CapabilityRequirement& requirement) const;
  std::optional<std::uint64_t> find_best_node_scoped(const capability::CapabilityRequirement& requirement,
                                                     const capability::ScopeFilter& scope) const;
  std::vector<std::uint64_t> find_service_nodes(std::string_view service) const;
  // `candidates` must not be empty.
  std::uint64_t select_target(std::span<const std::uint64_t> candidates, const discovery::TargetPolicy& policy);
  std::vector<rpc::ToolDescriptor> list_tools(const std::optional<fold::TagMatcher>& matcher = std::nullopt) const;
  discovery::ToolWatch watch_tools(std::optional<fold::TagMatcher> matcher = std::nullopt,
                                   std::optional<Duration> interval = std::nullopt);
  std::uint64_t identity_origin_hash() const;
  std::optional<identity::EntityId> peer_entity_id(std::uint64_t node) const;
  // Rebuilds the session projection and tells the org routing registry; what every peer
  // transition calls.
  discovery::SessionRepublish republish_session_routing();
  // A 0x0C04 announcement the relay gate admitted as new; true asks the caller to release its
  // gate entry.
  bool ingest_scoped_announcement(const org::ScopedCapabilityAnnouncement& announcement, std::uint64_t sender);
  // Relays a 0x0C04 event the relay gate admitted (new, or over fewer hops) to every other peer.
  void forward_scoped_announcement(ByteView event, std::uint64_t sender);
  // Installs an opened authority (all or nothing); a change re-announces the node once it runs.
  std::expected<void, org::OrgAuthorityError> install_node_authority_inner(
      std::shared_ptr<const org::NodeAuthority> authority);
  // The consumer grants the node holds and their audience leases (org/consumer_grants.h).
  std::optional<std::uint64_t> publish_consumer_grant_snapshot(org::ConsumerGrantSnapshot snapshot,
                                                               std::optional<std::uint64_t> next);
  void note_consumer_grant_movement(org::NodeOrgRoutingRegistry& registry, const org::ConsumerGrantMovement& movement);
  std::expected<void, org::GrantAudienceInstallError> acquire_consumer_audience_lease(const org::LeaseId& lease_id,
                                                                                      const org::OrgCapabilityGrant& grant,
                                                                                      org::OrgAudienceSecret secret);
  void release_consumer_audience_leases(std::span<const org::LeaseId> lease_ids);
  // The installed node authority, or null.
  std::shared_ptr<const org::NodeAuthority> node_authority() const;
  // What an organisation client of `acting_org` may consider for `capability` on the private
  // plane, at `now_secs` (Unix seconds) and under the node's revocation floors: first every
  // live owner-audience record of the capability (same organisation), then the live records of
  // each held grant's audience that carries DISCOVER for it and is installed on the node; the
  // first listing of a provider wins.
  std::vector<org_client::ProviderCandidate> org_private_candidates(const org::CapabilityAuthorityId& capability,
                                                                    const org::OrgId& acting_org,
                                                                    std::span<const org::OrgCapabilityGrant> held,
                                                                    std::uint64_t now_secs) const;
  // The public plane: the nodes announcing "vrpc:<service>", ascending, each as the verified
  // owner of its announcements; a node without one, or whose announcements name owners that
  // disagree, is left out.
  std::vector<org_client::ProviderCandidate> org_public_candidates(std::string_view service,
                                                                   const org::OrgId& acting_org) const;
  std::expected<discovery::SubnetFactApplied, subnet::SubnetProvisionError> apply_subnet_control_fact(
      ByteView fact);
  void declare_subnet_boundaries(const Key32& authority, std::uint32_t topology_epoch,
                                 std::vector<std::uint32_t> boundaries);
  // Verifies every credential set (the byte forms of SubnetCredentialSet) against the node's
  // authorities, topology epoch, floors, subnet and clock, then installs the merged contexts
  // in place of the node's gateway credentials (an empty list removes them); the boundary
  // declaration stays. All or nothing: a refusal leaves the installed credentials as they were.
  std::expected<void, subnet::SubnetProvisionError> install_subnet_gateway_credentials(std::span<const Bytes> sets);

  // ---- vRPC (ops/rpc.cpp, over the rpc part) ----
  // The one callback of a channel's vRPC frames (rpc/rpc_tables.h): its registration id, or none
  // when the channel is registered already; unregistering hands the callback back (null when
  // the pair is not registered).
  std::optional<std::uint64_t> register_rpc_inbound(std::uint64_t channel_hash, rpc_tables::InboundHandler callback);
  std::shared_ptr<const rpc_tables::InboundHandler> unregister_rpc_inbound(std::uint64_t channel_hash,
                                                                           std::uint64_t registration_id);

  // Serving vRPC services (rpc_server.h): the node is the first argument since the service's
  // tasks hold it. They start those tasks on the caller's runtime and never wait.
  static rpc_server::ServeResult serve_rpc_unary_impl(const std::shared_ptr<MeshNode>& node, std::string_view service,
                                                      std::shared_ptr<rpc::RpcHandler> handler,
                                                      rpc_server::ServeAccess access,
                                                      rpc_server::ServeLimits limits = {});
  // An organisation-protected unary service (access SameOrg or Granted): without an installed
  // node authority "protected service `<service>` requires an installed node authority; ...",
  // else as serve_rpc_unary_impl.
  static rpc_server::ServeResult serve_rpc_org(const std::shared_ptr<MeshNode>& node, std::string_view service,
                                               std::shared_ptr<rpc::RpcHandler> handler, rpc_server::ServeAccess access,
                                               rpc_server::ServeLimits limits = {});
  // A unary service that callers outside the node's subnet reach through the named export of
  // the node's configuration, announced publicly. Refusals before the registration's own, in
  // order: an unknown export name ("invalid protected registration: subnet:unknown_export_name:
  // no configured subnet export named \"<name>\""), no installed node authority, and an export
  // the node may not serve now ("subnet export not authorized: <service>: <denial>").
  static rpc_server::ServeResult serve_rpc_subnet_exported(const std::shared_ptr<MeshNode>& node,
                                                           std::string_view service, std::string_view export_name,
                                                           std::shared_ptr<rpc::RpcHandler> handler,
                                                           std::function<bool(const org::OrgCallProof&)> policy = {},
                                                           rpc_server::ServeLimits limits = {});
  static rpc_server::ServeResult serve_rpc_streaming(const std::shared_ptr<MeshNode>& node, std::string_view service,
                                                     std::shared_ptr<rpc::RpcStreamingHandler> handler,
                                                     rpc_server::ServeLimits limits = {});
  static rpc_server::ServeResult serve_rpc_client_stream(const std::shared_ptr<MeshNode>& node,
                                                         std::string_view service,
                                                         std::shared_ptr<rpc::RpcClientStreamingHandler> handler,
                                                         rpc_server::ServeLimits limits = {});
  static rpc_server::ServeResult serve_rpc_duplex(const std::shared_ptr<MeshNode>& node, std::string_view service,
                                                  std::shared_ptr<rpc::RpcDuplexHandler> handler,
                                                  rpc_server::ServeLimits limits = {});

  // ---- vRPC calls (ops/rpc.cpp) ----
  // The route of a service, cached per node (rpc_client.h); the target only names the error.
  std::expected<std::shared_ptr<const rpc_tables::RpcRoute>, rpc::RpcError> rpc_route_or_no_route(
      std::uint64_t target, std::string_view service);
  // The connected peer's identity when its origin hash is the one a request claims.
  std::expected<identity::EntityId, rpc_client::DirectCallerError> resolve_direct_caller(
      std::uint64_t caller_node, std::uint64_t claimed_origin) const;
  // This node's reply channel of `service` subscribed at `target`, once per pair until the
  // target fails; every failure is a no-route error, except a `deadline` that passes first (a
  // time-out error, the subscribe withdrawn). At this node itself nothing is subscribed: the
  // channel's frames come back to it through its own inbound table (a call to itself).
  rt::awaitable<std::expected<void, rpc::RpcError>> ensure_reply_subscription(
      std::uint64_t target, std::string service, std::shared_ptr<const std::string> reply_channel,
      std::uint64_t reply_hash, std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt);
  // One request to `service` on `target` and its one response. Dropping the unfinished call
  // withdraws it and tells the server with a CANCEL.
  rt::awaitable<std::expected<rpc_client::RpcReply, rpc::RpcError>> call(std::uint64_t target, std::string service,
                                                                         rpc::SharedBytes body,
                                                                         rpc_client::CallOptions options);
  // The streaming shapes (must run inside the runtime: they start tasks on it).
  rt::awaitable<std::expected<std::unique_ptr<rpc::RpcStream>, rpc::RpcError>> call_streaming(
      std::uint64_t target, std::string service, rpc::SharedBytes body, rpc_client::CallOptions options);
  rt::awaitable<std::expected<std::unique_ptr<rpc::ClientStreamCallRaw>, rpc::RpcError>> call_client_stream(
      std::uint64_t target, std::string service, rpc_client::CallOptions options);
  rt::awaitable<std::expected<rpc::DuplexCallRaw, rpc::RpcError>> call_duplex(std::uint64_t target,
                                                                              std::string service,
                                                                              rpc_client::CallOptions options);
  // The same addressed to a service: one of the nodes advertising "vrpc:<service>".
  rt::awaitable<std::expected<rpc_client::RpcReply, rpc::RpcError>> call_service(std::string service,
                                                                                 rpc::SharedBytes body,
                                                                                 rpc_client::CallOptions options);
  rt::awaitable<std::expected<std::unique_ptr<rpc::RpcStream>, rpc::RpcError>> call_service_streaming(
      std::string service, rpc::SharedBytes body, rpc_client::CallOptions options);
  // Fires a caller's cancel token (0 is ignored), also before the call waits on it.
  void cancel(std::uint64_t token);
  void fire_rpc_observer_outbound(std::uint64_t callee, std::string_view method, std::uint32_t latency_ms,
                                  rpc::RpcCallStatus status, std::uint32_t request_bytes,
                                  std::uint32_t response_bytes) const;

 private:
  // The white-box tests' and benchmarks' way to the parts (tests/support/node_access.h).
  friend struct TestAccess;
  struct Parts;
  struct CreateArgs;
  static rt::awaitable<CreateResult> create_from(std::unique_ptr<CreateArgs> args);
  static CreateResult build(identity::EntityKeypair identity, MeshNodeConfig config);
  void start_org_routing_supervisor();
  // The publish path's steps (ops/channels.cpp).
  std::optional<channel::ChannelConfig> channel_config_for(std::string_view name) const;
  bool publish_allowed(const channel::ChannelId& channel, const channel::ChannelConfig& config) const;
  std::vector<std::uint64_t> publish_recipients(const channel::ChannelId& channel,
                                                const std::optional<channel::ChannelConfig>& config);
  // The channel's ACL, then its recipients: what every publish checks before it sends.
  std::expected<std::vector<std::uint64_t>, NodeError> publish_checked_recipients(const channel::ChannelId& channel);
  explicit MeshNode(Parts parts);
  // What the rpc part uses of the node (rpc/rpc_uses.h), for the node's vRPC operations to hand
  // on; shared through the node for what they start, which so keeps the node.
  const rpc_tables::RpcUses& rpc_uses() const noexcept;
  std::shared_ptr<const rpc_tables::RpcUses> shared_rpc_uses() const;

  // Every part the node owns (node_state.h), made with the node and released with it.
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace vyx::mesh::node
