#pragma once

// The proximity graph: which nodes exist within a few hops, how far and how slow each is, and
// a summary of what each can do, learned from pingwaves that nodes flood for a few hops.
//
// Pingwaves only count when they arrive inside an authenticated session: the graph takes them
// through a ProximityFeed, which the node feeds with the decrypted payloads of its sessions and
// which names the neighbour by its session, never by a datagram's source address. Edges not
// refreshed within the edge timeout stop counting for paths and are swept.

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <utility>
#include <vector>

#include "core/bytes.h"
#include "core/sharded_map.h"
#include "mesh/capability/capability_set.h"
#include "mesh/capability/reflex_address.h"
#include "mesh/fold/expiry.h"

namespace vyx::mesh::fold {

using NodeId32 = std::array<std::uint8_t, 32>;
using PeerAddress = capability::ReflexAddress;

// The node's 64-bit id little-endian in the first 8 bytes, zeros after.
NodeId32 proximity_id(std::uint64_t node_id) noexcept;

struct PrimaryCapabilities {
  bool has_gpu = false;
  std::uint8_t model_count = 0;   // modulo 256
  std::uint8_t memory_class = 0;  // 0 to 7
  std::uint8_t reserved_class = 0;
  std::uint32_t reserved_bits = 0;

  static PrimaryCapabilities from_capability_set(const capability::CapabilitySet& set);
  friend bool operator==(const PrimaryCapabilities&, const PrimaryCapabilities&) = default;
};

// FNV-1a over whole words of six counts: memory, GPU presence, accelerators, tools, models, tags.
std::uint64_t hash_capabilities(const capability::CapabilitySet& set);

// The 72-byte beacon, integers little-endian:
//   0 origin 32 | 32 sequence u64 | 40 ttl u8 | 41 hop_count u8 | 42 timestamp_us u64 |
//   50 capability_hash u64 | 58 capability_version u32 | 62 reserved_level u8 |
//   63 reserved_kind u8 | 64 has_gpu u8 | 65 model_count u8 | 66 memory_class u8 |
//   67 reserved_class u8 | 68 reserved_bits u32
struct Pingwave {
  static constexpr std::size_t kSize = 72;
  static constexpr std::uint8_t kMaxHopCount = 15;
  static constexpr std::uint8_t kKindCount = 4;

  NodeId32 origin{};
  std::uint64_t sequence = 0;
  std::uint8_t ttl = 0;
  std::uint8_t hop_count = 0;
  std::uint64_t timestamp_us = 0;
  std::uint64_t capability_hash = 0;
  std::uint32_t capability_version = 0;
  std::uint8_t reserved_level = 0;
  std::uint8_t reserved_kind = 0;
  PrimaryCapabilities primary;

  std::array<std::uint8_t, kSize> encode() const noexcept;
  // Exactly 72 bytes, hop_count below 16 and reserved_kind below 4; nothing otherwise.
  static std::optional<Pingwave> decode(ByteView bytes) noexcept;
  friend bool operator==(const Pingwave&, const Pingwave&) = default;
};

struct ProximityConfig {
  std::chrono::milliseconds node_timeout{30'000};
  std::chrono::milliseconds seen_window{10'000};
  std::chrono::milliseconds edge_timeout{30'000};
  std::uint64_t max_nodes = 10'000;
  std::uint64_t max_seen = 40'000;
  std::uint64_t max_edges = 40'000;
  std::uint8_t pingwave_ttl = 3;
};

struct ProximityNode {
  NodeId32 node_id{};
  MonoTime last_seen;
  PeerAddress via_addr;
  std::uint8_t hops = 0;
  std::uint64_t latency_us = 0;
  std::uint64_t last_sequence = 0;
  std::uint64_t capability_hash = 0;
  std::uint32_t capability_version = 0;
  PrimaryCapabilities primary;
  std::uint8_t reserved_level = 0;
  std::uint8_t reserved_kind = 0;
  std::optional<capability::CapabilitySet> capabilities;  // never filled here; emptied on news
};

struct ProximityEdge {
  MonoTime last_updated;
  NodeId32 from{};
  NodeId32 to{};
  std::uint64_t latency_us = 0;
  float quality = 1.0F;
};

struct PingwaveAdmission {
  enum class Kind : std::uint8_t { Ignored, Absorbed, Forward, Dropped };
  Kind kind = Kind::Ignored;
  Pingwave forward;  // Forward only: already decremented
};

struct ProximityClock {
  MonoTime mono;
  std::uint64_t unix_us = 0;
  static ProximityClock now();
};

struct ProximityStats {
  std::uint64_t pingwaves_created = 0;
  std::uint64_t pingwaves_received = 0;
  std::uint64_t pingwaves_forwarded = 0;
  std::uint64_t pingwaves_dropped = 0;
  std::uint64_t nodes_discovered = 0;
  std::uint64_t nodes_expired = 0;
};

struct ProximitySweep {
  std::size_t nodes = 0;
  std::size_t seen = 0;
  std::size_t edges = 0;
};

class ProximityFeed;

class ProximityGraph {
 public:
  ProximityGraph(NodeId32 local_id, ProximityConfig config);

  const NodeId32& local_id() const noexcept { return local_id_; }
  const ProximityConfig& config() const noexcept { return config_; }

  void set_local_capabilities(capability::CapabilitySet set);
  Pingwave create_pingwave();
  Pingwave create_pingwave(std::uint64_t unix_us);

  void insert_or_update_edge(const NodeId32& from, const NodeId32& to, std::uint64_t sample_us,
                             MonoTime now = std::chrono::steady_clock::now());
  void remove_edge(const NodeId32& from, const NodeId32& to);

  std::optional<ProximityNode> get_node(const NodeId32& id) const;
  std::optional<ProximityEdge> get_edge(const NodeId32& from, const NodeId32& to) const;
  // Fewest hops from the local id over edges refreshed within the edge timeout, leaving out
  // `avoid`; the list starts with the local id and ends with `target`.
  std::optional<std::vector<NodeId32>> bfs_path_to(
      const NodeId32& target, std::optional<std::pair<NodeId32, NodeId32>> avoid = {},
      MonoTime now = std::chrono::steady_clock::now()) const;

  // Forgets nodes not seen within node_timeout, seen pairs older than seen_window and edges not
  // refreshed within edge_timeout.
  ProximitySweep sweep(MonoTime now);
  // Forgets the nodes last seen strictly before `cutoff`; returns how many went.
  std::size_t expire_stale_nodes(MonoTime cutoff);

  std::uint64_t node_count() const noexcept { return node_count_.load(); }
  std::uint64_t edge_count() const noexcept { return edge_count_.load(); }
  std::uint64_t seen_count() const noexcept { return seen_count_.load(); }
  ProximityStats stats() const noexcept;

 private:
  friend class ProximityFeed;
  // The neighbour `from` is known only through its authenticated session.
  PingwaveAdmission admit_pingwave_from(Pingwave& pingwave, const NodeId32& from,
                                        const PeerAddress& via, ProximityClock at);

  struct IdHash {
    std::size_t operator()(const NodeId32& id) const noexcept;
  };
  struct PairHash {
    std::size_t operator()(const std::pair<NodeId32, NodeId32>& p) const noexcept;
  };
  struct SeenHash {
    std::size_t operator()(const std::pair<NodeId32, std::uint64_t>& p) const noexcept;
  };

  NodeId32 local_id_;
  ProximityConfig config_;
  core::ShardedMap<NodeId32, ProximityNode, IdHash> nodes_;
  core::ShardedMap<std::pair<NodeId32, NodeId32>, ProximityEdge, PairHash> edges_;
  core::ShardedMap<std::pair<NodeId32, std::uint64_t>, MonoTime, SeenHash> seen_;
  std::atomic<std::uint64_t> node_count_{0}, edge_count_{0}, seen_count_{0};
  std::atomic<std::uint64_t> next_sequence_{1};
  std::atomic<std::uint64_t> capability_version_{0};
  mutable std::shared_mutex local_mu_;
  std::uint64_t capability_hash_ = 0;
  std::optional<capability::CapabilitySet> local_set_;
  std::uint64_t reserved_level_ = 0;
  std::atomic<std::uint64_t> created_{0}, received_{0}, forwarded_{0}, dropped_{0}, discovered_{0},
      expired_{0};
};

// The peers the node holds established, authenticated sessions with, as its session layer
// knows them.
class AuthenticatedSessions {
 public:
  virtual ~AuthenticatedSessions() = default;
  // The session's peer address, or nothing without an established session.
  virtual std::optional<PeerAddress> session_address(std::uint64_t peer_node_id) const = 0;
};

// The only way pingwaves reach the graph: from the decrypted payload of a session, with the
// neighbour named by that session.
class ProximityFeed {
 public:
  ProximityFeed(std::shared_ptr<ProximityGraph> graph, std::shared_ptr<const AuthenticatedSessions> sessions)
      : graph_(std::move(graph)), sessions_(std::move(sessions)) {}

  // A pingwave received inside `peer_node_id`'s session: Dropped without one, or when the
  // payload is no valid pingwave.
  PingwaveAdmission admit_from_session(std::uint64_t peer_node_id, ByteView payload,
                                       ProximityClock at = ProximityClock::now());
  // A session was just established: the peer becomes a one-hop node with an edge to it.
  void session_established(std::uint64_t peer_node_id, ProximityClock at = ProximityClock::now());

 private:
  std::shared_ptr<ProximityGraph> graph_;
  std::shared_ptr<const AuthenticatedSessions> sessions_;
};

}  // namespace vyx::mesh::fold
