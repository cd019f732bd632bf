// The node's tables of connected peers, filled by connection setup and packet intake and read
// by every part that sends to a peer, and the installation of new peer sessions into them.
// Built empty with the node; each table is shared so that loops and callbacks hold it without
// holding the node.
//
// Installation keeps every table that names a peer consistent with its current session: the
// peer record, the address maps, the session-id index and the routes. Lock order, always: the
// session-routing mutex, then the peer's stripe of peer_transitions (node id modulo 64), then
// the maps' shard locks one at a time.
//
// A handshake whose initiator stays anonymous (this node answered it) only claims a node id.
// Such a session never replaces the session of a node id that is already connected: it is
// staged beside it, may carry only the signed capability announcement that proves the id, and
// takes over only once prove() names it.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "core/rt/watch.h"
#include "core/sharded_map.h"
#include "mesh/capability/withdrawal_gate.h"
#include "mesh/identity/entity_id.h"
#include "mesh/node/config.h"
#include "mesh/subnet/subnet_id.h"
#include "transport/address.h"
#include "transport/noise.h"
#include "transport/reroute.h"
#include "transport/routing_table.h"
#include "transport/session.h"

namespace vyx::mesh::node::intake {

// How a peer is reached: straight to its address, or through a relay at that address.
enum class PeerPath : std::uint8_t { kDirect = 0, kRelayed = 1 };

// One connected peer: its path, the address its packets go to now (its own, or its relay's),
// and its session.
struct PeerInfo {
  PeerPath path = PeerPath::kDirect;
  transport::SocketAddress address;
  std::shared_ptr<transport::VyxSession> session;
  std::uint64_t session_generation = 0;  // of the current session, as rerouting compares it
  std::uint64_t node_id = 0;
  // The relay's node id, for a relayed peer whose relay is a known direct peer.
  std::optional<std::uint64_t> via;
  // The remote static key of the handshake: all zero when the peer was its initiator.
  Key32 static_key{};
  // Sessions made by answering a routed handshake: the initiator's ephemeral key.
  std::optional<Key32> initiator_ephemeral;
  // Sessions made by answering a routed handshake: when the answer was made (core::mono_ns).
  std::uint64_t answered_ns = 0;
  // The session is known to belong to node_id: this node authenticated the peer's static key
  // as initiator, or the peer's signed announcement on this session verified for node_id.
  bool proved = false;
  // Staged sessions only: made by a handshake that the peer's process holding the current
  // session would not have begun (see commit_routed). Once proved it is a new process's: what
  // the old one held for this node is gone.
  bool new_process = false;
  // Sessions this node answered: the static key of the peer's process as the peer's signed
  // announcement on this session names it (the process that sent it holds the session).
  std::optional<Key32> announced_key;
  // A later process of the peer has announced itself (another static key in a newer signed
  // announcement than this session's process sent): this session's process is gone. No
  // connect takes the session as live any more, and a handshake of the peer may replace it.
  bool superseded = false;

  // The static key of the peer's process this session is with, when known: proved by the
  // handshake (this node made the session) or named by the peer's announcement on it.
  std::optional<Key32> process_key() const {
    if (static_key != Key32{}) return static_key;
    return announced_key;
  }
};

// Nodes whose newest announced process the tables keep before they start again from empty.
inline constexpr std::size_t kMaxAnnouncedProcesses = 1u << 16;

// A node's newest signed announcement seen here that named its process's static key.
struct AnnouncedProcess {
  Key32 key{};
  std::uint64_t version = 0;
};

template <class K, class V, class H = std::hash<K>>
using SharedMap = std::shared_ptr<core::ShardedMap<K, V, H>>;

// Exactly 64 mutexes; a peer's stripe is its node id modulo 64.
struct PeerTransitions {
  static constexpr std::size_t kStripes = 64;
  std::array<std::mutex, kStripes> stripes;
  std::mutex& stripe(std::uint64_t node_id) noexcept { return stripes[node_id % kStripes]; }
};

// How peer transitions publish the node's session routing (the node fills it in when it is
// built; empty, nothing is published): `republish_locked` runs under the session-routing mutex
// once a transition changed what the projection reads and yields the new generation (nothing
// once generations are exhausted); `invalidate` runs with that result after the mutex is
// released and drops the org routing built on older projections.
struct SessionPublication {
  std::function<std::optional<std::uint64_t>()> republish_locked;
  std::function<void(std::optional<std::uint64_t>)> invalidate;
};

// The tables themselves. Copies share every table (and the transition locks and the
// publication), so a loop or callback holds a copy without holding the node. The getters hand
// out the shared tables without copying their handles; the lookups below are what the receive
// and send paths ask of them.
class PeerTables {
 public:
  using PeerMap = core::ShardedMap<std::uint64_t, PeerInfo, std::hash<std::uint64_t>>;
  using AddressMap = core::ShardedMap<transport::SocketAddress, std::uint64_t, transport::SocketAddressHash>;
  using EntityMap = core::ShardedMap<std::uint64_t, identity::EntityId, std::hash<std::uint64_t>>;
  using SubnetMap = core::ShardedMap<std::uint64_t, subnet::SubnetId, std::hash<std::uint64_t>>;
  using NodeIndex = core::ShardedMap<std::uint64_t, std::uint64_t, std::hash<std::uint64_t>>;
  using AddressSet = core::ShardedMap<transport::SocketAddress, bool, transport::SocketAddressHash>;
  using ProcessMap = core::ShardedMap<std::uint64_t, AnnouncedProcess, std::hash<std::uint64_t>>;

  // Node id to its current peer record.
  const std::shared_ptr<PeerMap>& peers() const noexcept { return peers_; }
  // A direct peer's address (or a relay's) to its node id.
  const std::shared_ptr<AddressMap>& addr_to_node() const noexcept { return addr_to_node_; }
  // Node id to the address its packets go to. Shared with the reroute policy.
  const std::shared_ptr<transport::PeerAddressMap>& peer_addr_index() const noexcept { return peer_addr_index_; }
  // Session id to node id, for current and staged sessions.
  const std::shared_ptr<NodeIndex>& session_to_node() const noexcept { return session_to_node_; }
  // Sessions that claim an already connected node id, waiting for their proof; one per node.
  const std::shared_ptr<PeerMap>& staged() const noexcept { return staged_; }
  const std::shared_ptr<EntityMap>& peer_entity_ids() const noexcept { return peer_entity_ids_; }
  const std::shared_ptr<SubnetMap>& peer_subnets() const noexcept { return peer_subnets_; }
  // Origin hash of a bound peer entity -> the peer's node id, filled with peer_entity_ids.
  const std::shared_ptr<NodeIndex>& origin_to_node() const noexcept { return origin_to_node_; }
  // Addresses every send path skips. Nothing in the node adds to it on its own; the relays
  // consult it for every peer.
  const std::shared_ptr<AddressSet>& suppressed_addresses() const noexcept { return suppressed_addresses_; }
  // Node id to the process its newest signed announcement named (written by note_process).
  const std::shared_ptr<ProcessMap>& announced_processes() const noexcept { return announced_processes_; }
  // The lock every peer transition takes first; the session routing's readers share it.
  const std::shared_ptr<std::mutex>& session_routing_mutex() const noexcept { return session_routing_mutex_; }
  const std::shared_ptr<SessionPublication>& session_publication() const noexcept { return session_publication_; }

  bool connected(std::uint64_t node_id) const { return peers_->contains(node_id); }
  // Where the peer's packets go now: its own address, or its relay's.
  std::optional<transport::SocketAddress> address_of(std::uint64_t node_id) const {
    return peers_->read(node_id, [](const PeerInfo* p) { return p ? std::optional(p->address) : std::nullopt; });
  }
  // The node whose direct address (or relay address) `address` is.
  std::optional<std::uint64_t> node_at(const transport::SocketAddress& address) const {
    return addr_to_node_->read(address, [](const std::uint64_t* id) { return id ? std::optional(*id) : std::nullopt; });
  }
  // The entity bound to a peer by its announcement, and the subnet it announced.
  std::optional<identity::EntityId> entity_of(std::uint64_t node_id) const {
    return peer_entity_ids_->read(node_id,
                                  [](const identity::EntityId* e) { return e ? std::optional(*e) : std::nullopt; });
  }
  std::optional<subnet::SubnetId> subnet_of(std::uint64_t node_id) const {
    return peer_subnets_->read(node_id, [](const subnet::SubnetId* s) { return s ? std::optional(*s) : std::nullopt; });
  }
  bool suppressed(const transport::SocketAddress& address) const { return suppressed_addresses_->contains(address); }
  // The peer's stripe of the transition locks, taken after the session-routing mutex.
  std::mutex& transition_stripe(std::uint64_t node_id) const noexcept { return peer_transitions_->stripe(node_id); }
  // Moves on at every installation into peers() (a new peer, or a new session or path for
  // one), so that a loop with nothing to do until a peer changes can sleep until then.
  rt::WatchReceiver<std::uint64_t> watch_installs() const { return installs_->subscribe(); }

  // The node fills in how transitions publish its session routing once its routing is built.
  void install_publication(SessionPublication publication) const { *session_publication_ = std::move(publication); }

  // What the reroute policy reads of a peer; nothing for a node that is not a peer. Holds the
  // peer map, not the node.
  transport::PeerSnapshotFn snapshot_fn() const;
  // Shutdown: every peer's session stops counting as active; nothing is removed.
  void deactivate_sessions() const;
  // The peer's current session, if any.
  std::shared_ptr<transport::VyxSession> session_of(std::uint64_t node_id) const;

 private:
  friend class PeerInstaller;
  friend class RoutingTransition;

  std::shared_ptr<PeerMap> peers_ = std::make_shared<PeerMap>();
  std::shared_ptr<AddressMap> addr_to_node_ = std::make_shared<AddressMap>();
  std::shared_ptr<transport::PeerAddressMap> peer_addr_index_ = std::make_shared<transport::PeerAddressMap>();
  std::shared_ptr<NodeIndex> session_to_node_ = std::make_shared<NodeIndex>();
  std::shared_ptr<PeerMap> staged_ = std::make_shared<PeerMap>();
  std::shared_ptr<EntityMap> peer_entity_ids_ = std::make_shared<EntityMap>();
  std::shared_ptr<SubnetMap> peer_subnets_ = std::make_shared<SubnetMap>();
  std::shared_ptr<NodeIndex> origin_to_node_ = std::make_shared<NodeIndex>();
  std::shared_ptr<AddressSet> suppressed_addresses_ = std::make_shared<AddressSet>();
  std::shared_ptr<ProcessMap> announced_processes_ = std::make_shared<ProcessMap>();
  std::shared_ptr<PeerTransitions> peer_transitions_ = std::make_shared<PeerTransitions>();
  std::shared_ptr<std::mutex> session_routing_mutex_ = std::make_shared<std::mutex>();
  std::shared_ptr<SessionPublication> session_publication_ = std::make_shared<SessionPublication>();
  std::shared_ptr<rt::WatchSender<std::uint64_t>> installs_ =
      std::make_shared<rt::WatchSender<std::uint64_t>>(rt::watch<std::uint64_t>(0).first);
};

// One peer transition under the session-routing mutex: held from construction to destruction;
// a transition that changed what the session projection reads calls changed() while it holds
// the mutex (the projection is rebuilt once), and the org routing is told after the mutex is
// released. A transition that changed nothing publishes nothing.
class RoutingTransition {
 public:
  explicit RoutingTransition(const PeerTables& tables)
      : publication_(tables.session_publication_), lock_(*tables.session_routing_mutex_) {}
  ~RoutingTransition();
  RoutingTransition(const RoutingTransition&) = delete;
  RoutingTransition& operator=(const RoutingTransition&) = delete;

  void changed();

 private:
  std::shared_ptr<SessionPublication> publication_;
  std::unique_lock<std::mutex> lock_;
  bool published_ = false;
  std::optional<std::uint64_t> generation_;
};

// Whether a session carries application data that replacing it would cut off: a stream other
// than those of the node's own subprotocols (announcements, membership, probes, ...), which
// every session holds once its node has spoken. Such a session counts as busy.
bool session_carries_data(const transport::VyxSession& s);

// Where a session's packets go.
struct PathSpec {
  PeerPath path = PeerPath::kDirect;
  transport::SocketAddress address;
};

// What a handshake tells about the peer's claim to its node id.
enum class Claim : std::uint8_t {
  kProved,   // this node was the initiator: the responder proved its static key
  kClaimed,  // this node answered: the initiator is anonymous and only claims the id
};

struct PeerTransitionOutcome {
  bool installed = false;
  // Held back beside the peer's current session until prove() names it.
  bool staged = false;
  std::uint64_t session_id = 0;
  std::uint64_t route_version = 0;
};

// What a routed-handshake commit installed (or staged): its session and route version.
struct RoutedCommit {
  std::uint64_t session_id = 0;
  std::uint64_t route_version = 0;
  bool staged = false;
  bool new_process = false;  // staged as a new process's (PeerInfo::new_process)
};

// How a routed first message reached this node, as the commit weighs it.
struct RoutedOrigin {
  transport::SocketAddress came_from;  // the hop the frame came by
  // This node's signed announcement is out (it goes to every peer): a peer that answered one of
  // this node's handshakes has proved that session with it, and its connect takes it while it
  // lives. Without one the peer may try a handshake of its own over it.
  bool announced = false;
};

// What a proof did to the peer's sessions.
enum class Proof : std::uint8_t {
  kNone,        // neither the current nor the staged session is the one named
  kMarked,      // the current session is marked proved
  kTakenOver,   // the staged session replaced the current one
  kNewProcess,  // the staged session of a new process of the peer replaced the old one's
};

// What a peer's signed announcement naming its process's static key told about its session.
enum class ProcessNote : std::uint8_t {
  kNothing,     // no session, no key known for it, or no newer word than it
  kSame,        // the session's process announced
  kSuperseded,  // a later process announced: the session is marked superseded now
};

// The installer over the node's tables. Copies share the tables.
class PeerInstaller {
 public:
  struct Settings {
    std::size_t session_packet_pool = 64;
    bool default_reliable_streams = false;
    std::chrono::nanoseconds session_timeout = std::chrono::seconds(30);
    // This node's id: the source of the routing header in front of every packet of a session
    // reached through a relay.
    std::uint64_t local_node_id = 0;
    // What every stream of the sessions made here wakes when it needs the retransmit loop.
    std::shared_ptr<transport::ReliabilityWatch> reliability_watch;
    // The MTU of the path to every peer; 0: the kernel's path MTU to each (the node's path_mtu).
    std::size_t path_mtu = 0;
  };

  PeerInstaller(PeerTables tables, std::shared_ptr<transport::RoutingTable> routing,
                std::shared_ptr<capability::WithdrawalSeqGate> withdrawal_gate, Settings settings);

  // A finished handshake becomes the peer's session. With `expected_session` it installs only
  // when the peer's current session has that id. A claimed session for a node id that already
  // has a record is staged instead (installed false, staged true), and so is one that would
  // replace a proved session under `expected_session`.
  PeerTransitionOutcome install_peer_transition(std::uint64_t node_id, const PathSpec& path,
                                                const transport::SessionKeys& keys,
                                                std::optional<std::uint64_t> expected_session, Claim claim);

  // The routed responder's guarded commit: inserts a new peer through the relay, refuses a
  // repeated handshake (same static key and initiator ephemeral key) and a replacement of a
  // live session (a different static key and not idle, or busy and not idle); what it would
  // replace is staged until proved instead. Nothing for a refusal.
  //
  // A live session is not refused when the peer's process that holds it would not have begun
  // this handshake, since its connect takes a live session it holds as made: the session was
  // made by this node and this node's announcement proved it at the peer (`origin.announced`),
  // or it was made by the peer, proved here, and this first message came by the same hop
  // (`origin.came_from` is the session's address). The handshake is then a new process's under
  // the same identity, staged as such: like any staged claim it replaces nothing before its
  // proof, so a forged or replayed first message cuts off no one. A move to another relay and a
  // direct upgrade (first messages that come another way) and a retry after a lost answer (to a
  // session not yet proved) keep the rules above. A superseded session (note_process) is
  // replaced by any first message but a repeat of its own, staged as a new process's.
  std::optional<RoutedCommit> commit_routed(std::uint64_t node_id, const Key32& static_key, const Key32& ephemeral,
                                            const transport::SocketAddress& relay, const RoutedOrigin& origin,
                                            const transport::SessionKeys& keys);

  // Undoes a routed commit whose reply could not be sent: only while the record (or the staged
  // entry) still holds `session_id`.
  void rollback_routed(std::uint64_t node_id, std::uint64_t session_id, std::uint64_t route_version,
                       const transport::SocketAddress& relay);

  // The session `session_id` was shown to belong to `node_id`: a current session is marked
  // proved; a staged one replaces the current session (retiring it). kNone when neither holds
  // that session. `process_key`, the static key the proving announcement names, tells whether
  // a staged session is a new process's: it is when the current session's process key is known
  // and differs, or the current session was superseded; it is not when both keys are known and
  // equal (a running peer that began a handshake again, which commit_routed may have staged as
  // a new process's). Without either key the staged session's own mark decides.
  Proof prove(std::uint64_t node_id, std::uint64_t session_id, const std::optional<Key32>& process_key = std::nullopt);

  // A signed announcement of `node_id`, at `version`, names its process's static key `key`;
  // `on_session` is the session it came over when it came straight from the node. Keeps the
  // newest such word per node. A session this node answered learns its process key from the
  // announcement it carries. Versions only grow within a process and a new process starts
  // them above every version of the one before (they are seeded from the wall clock), so when
  // the newest word before this one came from the current session's process and this newer one
  // names another key, that process is gone: the session is marked superseded (kSuperseded,
  // once). Nothing is concluded without that earlier word: a delayed announcement of an older
  // process may reach this node after a newer process connected.
  ProcessNote note_process(std::uint64_t node_id, const Key32& key, std::uint64_t version,
                           std::optional<std::uint64_t> on_session);

  // A direct peer whose verified heartbeat on its current session came from `heard_at`, another
  // address than its record's: the NAT in front of it gave it a new mapping (one that forgot
  // the old or restarted), and what goes to the old address reaches no one. Its record, the
  // address maps, its routes and the peers relayed through it move to the new address; false
  // when nothing moved (the session is not current, the path is not a direct one, or the
  // address is another peer's). A heartbeat is opened and taken by the replay window before
  // this, so a copy of one sent from elsewhere after it moves nothing; one that outran it moves
  // the peer only until its next heartbeat.
  bool follow_direct_address(std::uint64_t node_id, std::uint64_t session_id, const transport::SocketAddress& heard_at);

  // A routed session this node answered (`session_id`, installed or staged) whose initiator it
  // has not heard on yet goes by `relay` from now on, as its answer does again: the hop it was
  // answered by led nowhere (a relay that left) and the routes moved on. False when nothing
  // moved: the session is not the peer's any more, or the peer was heard on it.
  bool move_unheard_routed(std::uint64_t node_id, std::uint64_t session_id, const transport::SocketAddress& relay);

  const PeerTables& tables() const noexcept { return tables_; }
  const std::shared_ptr<transport::RoutingTable>& routing() const noexcept { return routing_; }

 private:
  // A session whose packets go to `address`; for a peer reached through a relay (`routed_to`
  // its node id) every sealed packet leaves behind a routing header addressed to the peer, so
  // the relay forwards it without opening it. A session with a peer that takes pieces is
  // fitted to the path MTU toward `address`, the routing header counted.
  std::shared_ptr<transport::VyxSession> make_session(const transport::SessionKeys& keys,
                                                      const transport::SocketAddress& address,
                                                      std::optional<std::uint64_t> routed_to) const;
  // Under both locks: the record replaces whatever the peer had; returns the route version.
  std::uint64_t replace_locked(PeerInfo record);
  void stage_locked(PeerInfo record);

  PeerTables tables_;
  std::shared_ptr<transport::RoutingTable> routing_;
  std::shared_ptr<capability::WithdrawalSeqGate> withdrawal_gate_;
  Settings settings_;
};

}  // namespace vyx::mesh::node::intake
