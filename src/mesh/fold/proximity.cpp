/*
 * Learns the nearby network from flooded beacons and answers shortest-path queries over it.
 * ProximityFeed decodes a session payload, then admit_pingwave_from turns away repeats, enforces
 * the size limits, updates the origin's node and the edges, and returns a copy to forward while
 * ttl lasts. Nodes, edges and seen pairs sit in separate sharded maps with atomic counters kept
 * beside them, so code that adds or removes an entry must adjust the matching counter. Entries age
 * by the monotonic clock and leave through sweep, which nothing here calls by itself; latency
 * comes from wall-clock timestamps.
 */
#include "mesh/fold/proximity.h"

#include <algorithm>
#include <deque>
#include <mutex>

#include <boost/unordered/unordered_flat_map.hpp>
#include <boost/unordered/unordered_flat_set.hpp>

#include "core/clock.h"
#include "core/endian.h"
#include "crypto/fnv1a.h"
#include "crypto/xxh3.h"
#include "mesh/capability/views.h"
#include "mesh/fold/hash.h"

namespace vyx::mesh::fold {

namespace {

// Upper bounds are inclusive: 16 GB is class 3, 17 GB and 32 GB are both class 4, and anything
// above 128 GB is class 7.
std::uint8_t memory_class_of(std::uint32_t gb) {
  if (gb <= 1) return 0;
  if (gb <= 4) return 1;
  if (gb <= 8) return 2;
  if (gb <= 16) return 3;
  if (gb <= 32) return 4;
  if (gb <= 64) return 5;
  if (gb <= 128) return 6;
  return 7;
}

// The two times may come from different machines' wall clocks. A sender whose clock runs ahead
// yields 0 instead of an unsigned wrap to a huge latency.
std::uint64_t elapsed_us(std::uint64_t now_us, std::uint64_t then_us) {
  return now_us > then_us ? now_us - then_us : 0;
}

std::uint8_t inc_sat(std::uint8_t v) { return v == 255 ? 255 : static_cast<std::uint8_t>(v + 1); }

}  // namespace

// Example: node id 258 becomes bytes 2, 1 and then thirty zeros. The feed names neighbours this
// way, so a neighbour's own beacons must carry the same form as origin to be recognised as direct.
NodeId32 proximity_id(std::uint64_t node_id) noexcept {
  NodeId32 id{};
  core::store_le(id.data(), node_id);
  return id;
}

PrimaryCapabilities PrimaryCapabilities::from_capability_set(const capability::CapabilitySet& set) {
  capability::CapabilityViews views(set);
  PrimaryCapabilities p;
  p.has_gpu = views.hardware().gpu.has_value();
  // Only the low byte is kept, so 257 models are announced as 1 and 256 as 0.
  p.model_count = static_cast<std::uint8_t>(views.models().size() & 0xFF);
  p.memory_class = memory_class_of(views.hardware().memory_gb);
  return p;
}

// Apart from the memory size and the GPU flag, only list sizes go in, so swapping one model for
// another leaves the hash unchanged. Receivers therefore decide by capability_version, not by this
// hash, whether a summary is newer. The order of the words is part of the result.
std::uint64_t hash_capabilities(const capability::CapabilitySet& set) {
  capability::CapabilityViews views(set);
  const auto& hw = views.hardware();
  std::uint64_t h = crypto::kFnv64OffsetBasis;
  for (std::uint64_t v : {std::uint64_t{hw.memory_gb}, std::uint64_t{hw.gpu.has_value()},
                          std::uint64_t{hw.accelerators.size()}, std::uint64_t{views.tools().size()},
                          std::uint64_t{views.models().size()}, std::uint64_t{set.tags.size()}}) {
    h = crypto::fnv1a_64_mix_word(h, v);
  }
  return h;
}

// Offsets are packed without padding, so the 64-bit fields at 42 and 50 are unaligned and are
// written through store_le. Any change of offset or field width has to be made in decode as well.
std::array<std::uint8_t, Pingwave::kSize> Pingwave::encode() const noexcept {
  std::array<std::uint8_t, kSize> b{};
  std::copy(origin.begin(), origin.end(), b.begin());
  core::store_le(b.data() + 32, sequence);
  b[40] = ttl;
  b[41] = hop_count;
  core::store_le(b.data() + 42, timestamp_us);
  core::store_le(b.data() + 50, capability_hash);
  core::store_le(b.data() + 58, capability_version);
  b[62] = reserved_level;
  b[63] = reserved_kind;
  b[64] = primary.has_gpu ? 1 : 0;
  b[65] = primary.model_count;
  b[66] = primary.memory_class;
  b[67] = primary.reserved_class;
  core::store_le(b.data() + 68, primary.reserved_bits);
  return b;
}

std::optional<Pingwave> Pingwave::decode(ByteView b) noexcept {
  // Checked first because every load below uses a fixed offset, the last one ending at byte 72.
  if (b.size() != kSize) return std::nullopt;
  Pingwave p;
  std::copy_n(b.begin(), 32, p.origin.begin());
  p.sequence = core::load_le<std::uint64_t>(b.data() + 32);
  p.ttl = b[40];
  p.hop_count = b[41];
  p.timestamp_us = core::load_le<std::uint64_t>(b.data() + 42);
  p.capability_hash = core::load_le<std::uint64_t>(b.data() + 50);
  p.capability_version = core::load_le<std::uint32_t>(b.data() + 58);
  p.reserved_level = b[62];
  p.reserved_kind = b[63];
  // Any non-zero byte counts as true, so a decoded beacon may encode again with a different byte
  // here.
  p.primary.has_gpu = b[64] != 0;
  p.primary.model_count = b[65];
  p.primary.memory_class = b[66];
  p.primary.reserved_class = b[67];
  p.primary.reserved_bits = core::load_le<std::uint32_t>(b.data() + 68);
  // The hop bound also ends a flood whatever its ttl: a beacon received with hop_count 15 is
  // forwarded with 16, and the next node's decode refuses it.
  if (p.hop_count > kMaxHopCount || p.reserved_kind >= kKindCount) return std::nullopt;
  return p;
}

// The monotonic time serves ages and timeouts; the Unix time is only compared with the timestamp a
// sender put in its beacon.
ProximityClock ProximityClock::now() { return {std::chrono::steady_clock::now(), core::unix_us()}; }

std::size_t ProximityGraph::IdHash::operator()(const NodeId32& id) const noexcept {
  return crypto::xxh3_64(ByteView(id), process_hash_seed());
}
// Edges are directed. Multiplying the first hash by 31 before the XOR keeps A to B and B to A from
// hashing alike by symmetry, and stops an edge from a node to itself from cancelling to zero.
std::size_t ProximityGraph::PairHash::operator()(const std::pair<NodeId32, NodeId32>& p) const noexcept {
  return IdHash{}(p.first) * 31 ^ IdHash{}(p.second);
}
std::size_t ProximityGraph::SeenHash::operator()(
    const std::pair<NodeId32, std::uint64_t>& p) const noexcept {
  return IdHash{}(p.first) ^ core::mix_hash(p.second);
}

ProximityGraph::ProximityGraph(NodeId32 local_id, ProximityConfig config)
    : local_id_(local_id), config_(config) {}

void ProximityGraph::set_local_capabilities(capability::CapabilitySet set) {
  const std::uint64_t h = hash_capabilities(set);
  // The hash is computed before the lock to keep the exclusive section short. Version, hash and
  // set change together under it, so create_pingwave, which holds the shared lock, cannot announce
  // a new version with an old summary.
  std::unique_lock lock(local_mu_);
  capability_version_.fetch_add(1);
  capability_hash_ = h;
  local_set_ = std::move(set);
}

Pingwave ProximityGraph::create_pingwave() { return create_pingwave(core::unix_us()); }

Pingwave ProximityGraph::create_pingwave(std::uint64_t unix_us) {
  Pingwave p;
  // Numbering starts at 1, which leaves sequence 0 to the beacon that session_established makes
  // up.
  p.sequence = next_sequence_.fetch_add(1);
  std::shared_lock lock(local_mu_);
  if (local_set_) p.primary = PrimaryCapabilities::from_capability_set(*local_set_);
  created_.fetch_add(1);
  p.origin = local_id_;
  p.ttl = config_.pingwave_ttl;
  p.hop_count = 0;
  p.timestamp_us = unix_us;
  p.capability_hash = capability_hash_;
  p.capability_version = static_cast<std::uint32_t>(capability_version_.load());
  p.reserved_level = static_cast<std::uint8_t>(reserved_level_ & 0xFF);
  p.reserved_kind = 0;
  return p;
}

// Changes pw in place when it is to be forwarded. The caller must have established from and via
// through a session, since neither is checked here.
PingwaveAdmission ProximityGraph::admit_pingwave_from(Pingwave& pw, const NodeId32& from,
                                                      const PeerAddress& via, ProximityClock at) {
  using Kind = PingwaveAdmission::Kind;
  // Counts repeats as well as limit hits; the caller can still tell them apart by the returned
  // kind.
  auto dropped = [&](Kind k) {
    dropped_.fetch_add(1);
    return PingwaveAdmission{k, {}};
  };
  received_.fetch_add(1);
  // Our own beacon has come back through the flood. It counts as received but not as dropped.
  if (pw.origin == local_id_) return {Kind::Ignored, {}};
  const auto seen_key = std::pair{pw.origin, pw.sequence};
  if (seen_.contains(seen_key)) return dropped(Kind::Ignored);
  const std::uint64_t s = seen_count_.load();
  const bool known = nodes_.contains(pw.origin);
  const std::uint64_t max_seen = config_.max_seen;
  // The last quarter of the seen table is kept for origins already known. With max_seen 40000,
  // beacons from unknown origins are refused from 30000 entries on, while known nodes can still
  // refresh until 40000.
  const std::uint64_t new_cap = std::max<std::uint64_t>(1, max_seen - max_seen / 4);
  if (s >= max_seen || (!known && s >= new_cap)) return dropped(Kind::Dropped);
  seen_.write(seen_key, [&](auto& map) {
    auto [it, inserted] = map.insert_or_assign(seen_key, at.mono);
    if (inserted) seen_count_.fetch_add(1);
  });
  if (!known && node_count_.load() >= config_.max_nodes) return dropped(Kind::Dropped);

  nodes_.write(pw.origin, [&](auto& map) {
    auto it = map.find(pw.origin);
    if (it != map.end()) {
      ProximityNode& n = it->second;
      const std::uint8_t h = inc_sat(pw.hop_count);
      n.last_sequence = std::max(n.last_sequence, pw.sequence);
      // Equal or shorter routes replace the stored one, so address, hops and latency always
      // describe the same beacon. A longer route still refreshes last_seen below but leaves these
      // three alone.
      if (h <= n.hops) {
        n.via_addr = via;
        n.hops = h;
        n.latency_us = elapsed_us(at.unix_us, pw.timestamp_us);
      }
      n.reserved_level = pw.reserved_level;
      n.reserved_kind = pw.reserved_kind;
      n.last_seen = at.mono;
      // Beacons can arrive out of order, so only a higher version replaces the summary. The cached
      // full set belongs to the older version and is dropped with it.
      if (pw.capability_version > n.capability_version) {
        n.capability_hash = pw.capability_hash;
        n.capability_version = pw.capability_version;
        n.primary = pw.primary;
        n.capabilities.reset();
      }
      return;
    }
    ProximityNode n;
    n.node_id = pw.origin;
    n.hops = inc_sat(pw.hop_count);
    n.latency_us = elapsed_us(at.unix_us, pw.timestamp_us);
    n.last_seen = at.mono;
    n.via_addr = via;
    n.last_sequence = pw.sequence;
    n.capability_hash = pw.capability_hash;
    n.capability_version = pw.capability_version;
    n.primary = pw.primary;
    n.reserved_level = pw.reserved_level;
    n.reserved_kind = pw.reserved_kind;
    if (map.try_emplace(pw.origin, std::move(n)).second) {
      discovered_.fetch_add(1);
      node_count_.fetch_add(1);
    }
  });

  const auto neighbour = get_edge(local_id_, from);
  // The neighbour's edge is refreshed at most once a second, which spares a map write for each
  // beacon in a burst. Sample 0 marks it as alive without touching its latency.
  if (!neighbour || at.mono - neighbour->last_updated >= std::chrono::seconds(1)) {
    insert_or_update_edge(local_id_, from, 0, at.mono);
  }
  // For a relayed beacon the origin is linked behind the neighbour, with the latency of the whole
  // trip from the origin as the sample.
  if (from != pw.origin) {
    insert_or_update_edge(from, pw.origin, elapsed_us(at.unix_us, pw.timestamp_us), at.mono);
  }
  // With a starting ttl of 3, direct neighbours receive 3 and pass on 2, and the fourth hop
  // receives 0 and absorbs it, recording the origin at hops 4.
  if (pw.ttl > 0) {
    pw.ttl -= 1;
    pw.hop_count = inc_sat(pw.hop_count);
    forwarded_.fetch_add(1);
    return {Kind::Forward, pw};
  }
  return {Kind::Absorbed, {}};
}

void ProximityGraph::insert_or_update_edge(const NodeId32& from, const NodeId32& to,
                                           std::uint64_t sample_us, MonoTime now) {
  const auto key = std::pair{from, to};
  // The limit stops new edges only; known edges are still refreshed when the table is full.
  if (!edges_.contains(key) && edge_count_.load() >= config_.max_edges) return;
  edges_.write(key, [&](auto& map) {
    auto it = map.find(key);
    if (it != map.end()) {
      ProximityEdge& e = it->second;
      // Moving average with weight one eighth: 800 with a sample of 1600 gives 800 + 200 - 100 =
      // 900. Adding before subtracting keeps the unsigned value from going below zero. A sample of
      // 0 means no measurement.
      if (sample_us != 0) e.latency_us = e.latency_us + sample_us / 8 - e.latency_us / 8;
      e.last_updated = now;
      return;
    }
    map.emplace(key, ProximityEdge{now, from, to, sample_us, 1.0F});
    edge_count_.fetch_add(1);
  });
}

void ProximityGraph::remove_edge(const NodeId32& from, const NodeId32& to) {
  if (edges_.erase(std::pair{from, to})) edge_count_.fetch_sub(1);
}

std::optional<ProximityNode> ProximityGraph::get_node(const NodeId32& id) const {
  return nodes_.read(id, [](const ProximityNode* n) { return n ? std::optional(*n) : std::nullopt; });
}

std::optional<ProximityEdge> ProximityGraph::get_edge(const NodeId32& from, const NodeId32& to) const {
  return edges_.read(std::pair{from, to},
                     [](const ProximityEdge* e) { return e ? std::optional(*e) : std::nullopt; });
}

// Builds a temporary adjacency list from the live edges, then searches breadth first, so the first
// route to reach a node has the fewest hops. Latency plays no part. Returns nothing when the
// target cannot be reached.
std::optional<std::vector<NodeId32>> ProximityGraph::bfs_path_to(
    const NodeId32& target, std::optional<std::pair<NodeId32, NodeId32>> avoid, MonoTime now) const {
  if (target == local_id_) return std::vector<NodeId32>{local_id_};
  boost::unordered_flat_map<NodeId32, std::vector<NodeId32>, IdHash> adjacency;
  edges_.for_each_shard([&](const auto& map) {
    for (const auto& [key, e] : map) {
      // Only this direction is left out; the reverse edge stays usable.
      if (avoid && e.from == avoid->first && e.to == avoid->second) continue;
      if (now - e.last_updated >= config_.edge_timeout) continue;
      adjacency[e.from].push_back(e.to);
    }
  });
  boost::unordered_flat_map<NodeId32, NodeId32, IdHash> parent;
  boost::unordered_flat_set<NodeId32, IdHash> visited{local_id_};
  std::deque<NodeId32> queue{local_id_};
  bool found = false;
  while (!queue.empty()) {
    const NodeId32 cur = queue.front();
    queue.pop_front();
    if (cur == target) {
      found = true;
      break;
    }
    auto it = adjacency.find(cur);
    if (it == adjacency.end()) continue;
    for (const NodeId32& next : it->second) {
      // Nodes are marked when queued, not when taken out, so each keeps its first and shortest
      // parent. The local id is marked from the start and never gets a parent, which is what ends
      // the walk back below.
      if (!visited.insert(next).second) continue;
      parent[next] = cur;
      queue.push_back(next);
    }
  }
  if (!found) return std::nullopt;
  std::vector<NodeId32> path{target};
  while (path.back() != local_id_) path.push_back(parent.at(path.back()));
  std::reverse(path.begin(), path.end());
  return path;
}

// The three maps age independently: removing a node leaves its edges to their own timeout. A node
// or seen pair exactly at its limit stays, while an edge at its limit goes, matching the test in
// bfs_path_to.
ProximitySweep ProximityGraph::sweep(MonoTime now) {
  ProximitySweep out;
  nodes_.for_each_shard_mut([&](auto& map) {
    out.nodes += boost::unordered::erase_if(
        map, [&](const auto& kv) { return now - kv.second.last_seen > config_.node_timeout; });
  });
  seen_.for_each_shard_mut([&](auto& map) {
    out.seen += boost::unordered::erase_if(
        map, [&](const auto& kv) { return now - kv.second > config_.seen_window; });
  });
  edges_.for_each_shard_mut([&](auto& map) {
    out.edges += boost::unordered::erase_if(
        map, [&](const auto& kv) { return now - kv.second.last_updated >= config_.edge_timeout; });
  });
  // Subtracts what was actually erased instead of storing a fresh size, so entries added meanwhile
  // stay counted.
  node_count_.fetch_sub(out.nodes);
  seen_count_.fetch_sub(out.seen);
  edge_count_.fetch_sub(out.edges);
  expired_.fetch_add(out.nodes);
  return out;
}

// Touches nodes only; their edges and seen pairs remain until sweep.
std::size_t ProximityGraph::expire_stale_nodes(MonoTime cutoff) {
  std::size_t removed = 0;
  nodes_.for_each_shard_mut([&](auto& map) {
    removed += boost::unordered::erase_if(map, [&](const auto& kv) { return kv.second.last_seen < cutoff; });
  });
  node_count_.fetch_sub(removed);
  expired_.fetch_add(removed);
  return removed;
}

// Each counter is loaded separately, so under concurrent traffic the values need not belong to one
// instant.
ProximityStats ProximityGraph::stats() const noexcept {
  return {created_.load(), received_.load(), forwarded_.load(), dropped_.load(), discovered_.load(),
          expired_.load()};
}

PingwaveAdmission ProximityFeed::admit_from_session(std::uint64_t peer_node_id, ByteView payload,
                                                    ProximityClock at) {
  const auto via = sessions_->session_address(peer_node_id);
  auto pw = Pingwave::decode(payload);
  // Returns before the graph is touched, so such payloads appear in neither the received nor the
  // dropped counter.
  if (!via || !pw) return {PingwaveAdmission::Kind::Dropped, {}};
  return graph_->admit_pingwave_from(*pw, proximity_id(peer_node_id), *via, at);
}

// Feeds the graph a made-up beacon from the peer itself, so the usual limits and bookkeeping
// apply. Hop count 0 becomes one hop, and the timestamp equal to now gives latency 0. Its
// capability version 0 can never displace a summary already learned. The result is discarded, so
// nothing is sent on.
void ProximityFeed::session_established(std::uint64_t peer_node_id, ProximityClock at) {
  const auto via = sessions_->session_address(peer_node_id);
  if (!via) return;
  Pingwave pw;
  pw.origin = proximity_id(peer_node_id);
  pw.sequence = 0;
  pw.ttl = 1;
  pw.timestamp_us = at.unix_us;
  (void)graph_->admit_pingwave_from(pw, pw.origin, *via, at);
}

}  // namespace vyx::mesh::fold
