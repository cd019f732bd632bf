#pragma once

// MeshBlobAdapter: the mesh-backed, content-addressed blob store. Every chunk it holds (a data
// chunk, a parity shard or a tree node) lives in a log file of its own on a log manager, the
// "chunk file" named "dorozivod/blob/" and the 64 hex digits of the chunk's BLAKE3-256 hash,
// whose entry 0 holds the chunk's bytes. A file's name is its chunk's identity: no chunk is ever
// written into a file of another name, and a file never returns to empty through this store.
// Persistent adapters keep their chunk files under the manager's directory.
//
// Reads are local and verified: every chunk read is hashed and compared with its name. Looking
// a chunk up (exists, fetch and the chunk source the transfer engine serves peers from) never
// creates its file, so that questions about hashes nobody stored leave nothing behind; only a
// store opens a chunk file that did not exist.
//
// Writes of one chunk are serialised by a per-hash asynchronous lock: exactly one writer
// appends, every other finds the chunk present (and, when the bytes held are damaged, replaces
// them). Buffers of 128 KiB or more are hashed on the
// runtime's blocking pool. Shared by reference counting; every operation may run concurrently
// with any other. The adapter starts no task of its own; an operation that is abandoned (its
// task cancelled) leaves the chunks it wrote, which are valid content-addressed chunks.
//
// Held but inert: the overflow settings and `overflow_active` are stored and reported, and no
// operation acts on them; `auto_repair` is reported false, and reads never write rebuilt
// chunks back (repair_blob does that on request).

#include <chrono>
#include <cstdint>
#include <deque>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/bytes.h"
#include "core/rt/runtime.h"
#include "mesh/node/chunk_source.h"
#include "storage/blob/adapter.h"
#include "storage/blob/cdc.h"
#include "storage/blob/erasure.h"
#include "storage/blob/refcount.h"
#include "storage/blob/tree.h"
#include "storage/meshblob/heat.h"
#include "storage/rezaz/manager.h"

namespace vyx::meshblob {

namespace detail {
class RangeOutput;
}  // namespace detail

using blob::BlobResult;
using blob::Hash32;

inline constexpr std::string_view kChunkFilePrefix = "dorozivod/blob/";
inline constexpr std::size_t kChunkFileCacheCapacity = 64;
inline constexpr std::size_t kHashOffloadThreshold = 131072;  // 128 KiB
inline constexpr std::size_t kCheckedChunksCapacity = 4096;
inline constexpr std::size_t kManifestConcurrency = 16;
inline constexpr std::uint64_t kBulkFetchCap = 268435456;      // 256 MiB
inline constexpr std::uint64_t kRangeCallCap = 1073741824;     // 1 GiB
inline constexpr std::uint32_t kLeafCap = blob::kTreeChunkSizeCap;
inline constexpr std::chrono::seconds kDefaultHeatHalfLife{60};

// Narrow to wide.
enum class OverflowScope : std::uint8_t { Node = 0, Zone = 1, Region = 2, Mesh = 3 };
std::string_view to_text(OverflowScope scope) noexcept;  // "node", "zone", "region", "mesh"

// Replaced and read as one record.
struct OverflowSettings {
  bool enabled = false;
  double high_water_ratio = 0.85;
  double low_water_ratio = 0.70;
  std::uint64_t max_pushes_per_tick = 16;
  std::uint64_t tick_interval_ms = 30000;
  OverflowScope scope = OverflowScope::Mesh;
  bool operator==(const OverflowSettings&) const = default;
};

// How a byte stream is cut into chunks by store_stream_tree.
struct ChunkingStrategy {
  enum class Kind : std::uint8_t { Fixed, Cdc };
  Kind kind = Kind::Fixed;
  std::uint32_t size = static_cast<std::uint32_t>(blob::BLOB_CHUNK_SIZE_BYTES);  // Fixed
  blob::CdcParams cdc;                                                            // Cdc

  static ChunkingStrategy fixed(std::uint32_t size) { return {Kind::Fixed, size, {}}; }
  static ChunkingStrategy content_defined(blob::CdcParams p) { return {Kind::Cdc, 0, p}; }
};

// What repair_blob found and did; every field saturates. A stripe without parity is counted
// in replicated_stripes_skipped whatever its state, and also in stripes_unrecoverable when a
// chunk of it is missing or damaged here.
struct RepairReport {
  std::uint64_t stripes_walked = 0;
  std::uint64_t stripes_already_healthy = 0;
  std::uint64_t stripes_repaired = 0;
  std::uint64_t chunks_restored = 0;
  std::uint64_t stripes_unrecoverable = 0;
  std::uint64_t replicated_stripes_skipped = 0;
  std::uint64_t replicated_leaves_skipped = 0;
  bool operator==(const RepairReport&) const = default;
};

// Raw tree-node bytes by node hash, least recently used first out, bounded by bytes.
class TreeNodeCache {
 public:
  explicit TreeNodeCache(std::uint64_t capacity_bytes) : capacity_(capacity_bytes) {}
  // The cached bytes (counted as a hit) or nothing (a miss).
  std::optional<Bytes> get(const Hash32& hash);
  // Kept unless the capacity is 0 or the node is larger than it; evicts down to the capacity.
  void put(const Hash32& hash, const Bytes& bytes);
  struct Stats {
    std::uint64_t hits = 0, misses = 0, bytes = 0, entries = 0;
    bool operator==(const Stats&) const = default;
  };
  Stats stats() const;

 private:
  std::uint64_t capacity_;
  std::uint64_t bytes_ = 0, hits_ = 0, misses_ = 0;
  std::list<std::pair<Hash32, Bytes>> lru_;  // most recently used first
  std::unordered_map<Hash32, std::list<std::pair<Hash32, Bytes>>::iterator, blob::Hash32Hash> index_;
};

struct MeshBlobAdapterOptions {
  bool persistent = false;
  // The in-memory starting capacity of each chunk file (0: grow as written).
  std::optional<std::uint64_t> chunk_file_option;
  // A tree-node cache of that many bytes.
  std::optional<std::uint64_t> tree_node_cache_bytes;
  // A blob heat registry of that many counters (0: unbounded), fed by successful reads.
  std::optional<std::size_t> heat_registry_capacity;
  std::chrono::nanoseconds heat_half_life = kDefaultHeatHalfLife;
};

class MeshBlobAdapter final : public blob::BlobAdapter,
                              public mesh::node::transfer::ChunkSource,
                              public std::enable_shared_from_this<MeshBlobAdapter> {
 public:
  static std::shared_ptr<MeshBlobAdapter> create(std::shared_ptr<rezaz::Rezaz> rezaz, std::string adapter_id,
                                                 MeshBlobAdapterOptions options = {});

  // ---- settings ----
  OverflowSettings overflow_config() const;
  void set_overflow_config(const OverflowSettings& settings);
  bool overflow_enabled() const;
  void set_overflow_enabled(bool enabled);
  bool overflow_active() const noexcept { return overflow_active_.load(std::memory_order_acquire); }
  bool auto_repair() const noexcept { return false; }
  bool persistent() const noexcept { return options_.persistent; }
  // The store's counters and the number of chunks without references, as Prometheus text.
  std::string prometheus_text() const;
  const std::shared_ptr<blob::BlobRefcountTable>& refcounts() const noexcept { return refcounts_; }
  std::optional<TreeNodeCache::Stats> tree_node_cache_stats() const;
  // The heat counter of `hash` in the registry, decayed to `now` (nothing without a registry or
  // a counter).
  std::optional<double> heat_of(const Hash32& hash, HeatClock::time_point now) const;
  std::uint64_t stripes_indexed() const;

  // ---- the blob adapter interface ----
  std::string adapter_id() const override { return id_; }
  std::vector<std::string> accepted_schemes() const override { return {"mesh"}; }
  // Small and Replicated Manifest blobs, after checking the payload against the reference;
  // Tree blobs are written by store_stream_tree.
  rt::awaitable<BlobResult<void>> store(const blob::BlobRef& ref, ByteView content) override;
  // Small and Manifest blobs whole (Manifests up to 256 MiB).
  rt::awaitable<BlobResult<Bytes>> fetch(const blob::BlobRef& ref) override;
  // fetch without its copy of a Small blob: the chunk file's own immutable bytes, verified
  // (a Manifest's bytes are assembled as fetch assembles them).
  rt::awaitable<BlobResult<rezaz::Payload>> fetch_shared(const blob::BlobRef& ref);
  // Bytes [start, end) of any blob, at most 1 GiB per call; only the chunks read are verified.
  rt::awaitable<BlobResult<Bytes>> fetch_range(const blob::BlobRef& ref, std::uint64_t start,
                                               std::uint64_t end) override;
  // fetch_range into a buffer the caller hands over, typically one an earlier read returned:
  // its memory is reused, so a reader paging through a blob with one buffer pays the page faults
  // of a fresh buffer only once. Its bytes are replaced; the buffer comes back holding exactly
  // the range (and is dropped when the read fails).
  rt::awaitable<BlobResult<Bytes>> fetch_range_into(const blob::BlobRef& ref, std::uint64_t start, std::uint64_t end,
                                                    Bytes buffer);
  // Small: its chunk; Manifest: every chunk; Tree: the root node's chunk only.
  rt::awaitable<BlobResult<bool>> exists(const blob::BlobRef& ref) override;
  // The remaining operations of the interface are not offered: each fails with Backend.
  rt::awaitable<BlobResult<blob::BlobStreamPtr>> fetch_stream(const blob::BlobRef& ref) override;
  rt::awaitable<BlobResult<void>> store_stream(const blob::BlobRef& ref, blob::BlobStreamPtr stream,
                                               std::optional<std::uint64_t> size_hint) override;
  rt::awaitable<BlobResult<void>> remove(const blob::BlobRef& ref) override;
  rt::awaitable<BlobResult<void>> prefetch(const blob::BlobRef& ref) override;
  rt::awaitable<BlobResult<blob::BlobStat>> stat(const blob::BlobRef& ref) override;
  rt::awaitable<BlobResult<std::vector<blob::BlobRef>>> list() override;

  // ---- trees ----
  // Stores a stream of byte buffers as a Tree blob and returns its reference once every chunk
  // and node below the root, and the root last, is stored. Replicated trees accept only the
  // chunking every node uses (Fixed 4 MiB, or CDC 1/4/16 MiB), so equal content gives equal
  // chunks across blobs and nodes; Reed-Solomon trees accept any chunking.
  rt::awaitable<BlobResult<blob::BlobRef>> store_stream_tree(blob::BlobStreamPtr stream, blob::Encoding encoding,
                                                             ChunkingStrategy chunking);
  // Rebuilds and re-stores the lost data chunks of every Reed-Solomon stripe of a Tree blob
  // from this node's surviving shards. Small and Manifest references give an empty report.
  // A chunk counts as restored in the report of the repair that wrote it, so repairs running at
  // once never count one chunk twice; a lost chunk of a stripe without parity (a tree's tail
  // stripe) cannot be rebuilt and makes its stripe unrecoverable.
  rt::awaitable<BlobResult<RepairReport>> repair_blob(const blob::BlobRef& ref);

  // ---- chunks ----
  // The chunk's bytes, verified against its hash; NotFound ("mesh://<hex>") when this node
  // does not hold it. Never creates a chunk file.
  rt::awaitable<BlobResult<Bytes>> fetch_chunk(const Hash32& hash) override;
  // The same without copying: the chunk file's own immutable bytes.
  rt::awaitable<BlobResult<rezaz::Payload>> fetch_chunk_shared(const Hash32& hash);
  // fetch_chunk_shared as the window the transfer engine sends from.
  rt::awaitable<BlobResult<transport::SharedBytes>> fetch_chunk_window(const Hash32& hash) override;
  rt::awaitable<BlobResult<bool>> chunk_exists(const Hash32& hash);
  rt::awaitable<BlobResult<void>> store_chunk(Bytes bytes);
  // The bytes must hash to `hash` (the caller hashed them). A chunk already held at this length
  // is hashed once: intact, nothing is written; damaged, the held bytes are replaced by these
  // (counted in dorozivod_blob_chunks_replaced_total). A held chunk of another length is refused
  // with a hash mismatch.
  rt::awaitable<BlobResult<void>> store_chunk_with_lock(const Hash32& hash, ByteView bytes);
  rt::awaitable<BlobResult<void>> store_chunk_prehashed(const Hash32& hash, ByteView bytes) {
    return store_chunk_with_lock(hash, bytes);
  }
  // Opens (creating when absent) the chunk file of `hash`, through the 64-entry cache, to be
  // written: a chunk file that fails its own checks is emptied (the writer brings the content).
  BlobResult<rezaz::RezazFile> open_chunk_file_cached(const Hash32& hash);
  // The encoder of (k, m), built once and shared.
  BlobResult<std::shared_ptr<blob::RsEncoder>> get_or_build_rs_encoder(std::uint8_t k, std::uint8_t m);
  // Chunk files held open by the cache (for tests).
  std::size_t cached_chunk_files() const;

  // "dorozivod/blob/" and the 64 lower-case hex digits of the hash.
  static std::string chunk_file_name(const Hash32& hash);

  // Built by create().
  MeshBlobAdapter(std::shared_ptr<rezaz::Rezaz> rezaz, std::string adapter_id, MeshBlobAdapterOptions options);

 private:
  // The chunk file when it exists (cached, open in the manager or on disk), never creating one.
  BlobResult<std::optional<rezaz::RezazFile>> find_chunk_file(const Hash32& hash);
  // open_chunk_file_cached for a write: a persistent file not open yet (its directories and
  // files made on disk) is opened on the blocking pool, not on the writing task's thread.
  rt::awaitable<BlobResult<rezaz::RezazFile>> open_chunk_file_for_write(const Hash32& hash);
  std::optional<rezaz::RezazFile> cache_lookup(const Hash32& hash);
  rezaz::RezazFileConfig chunk_file_config() const;
  void cache_insert(const Hash32& hash, const rezaz::RezazFile& file);
  void record_heat(const std::vector<Hash32>& hashes);
  // One successful write or present chunk, in the reference-count table.
  void observe_stored(const Hash32& hash, std::uint64_t size);
  // BLAKE3 of a chunk's held bytes; 128 KiB or more on the blocking pool.
  static rt::awaitable<Hash32> hash_payload(rezaz::Payload payload);
  // Whether these very bytes of the chunk (the same retained buffer, at the same place) passed
  // their hash check before; and the record that they did.
  bool checked_before(const Hash32& hash, const rezaz::Payload& payload) const;
  void record_checked(const Hash32& hash, const rezaz::Payload& payload);
  // Where a write's hash came from: this adapter hashed the very bytes written (store,
  // store_chunk), or the caller names it (store_chunk_with_lock and _prehashed). Bytes this
  // adapter hashed and then copied into their chunk file count as checked there, so a holder
  // serves a chunk stored in this process without hashing it once more; a caller's hash is
  // only a name, and the bytes written under it are checked on their first read.
  enum class WriteHash : std::uint8_t { kHashedHere, kCallers };
  // True when this call wrote the bytes (the chunk was absent or damaged), false when it found
  // the chunk held intact: of writers racing for one chunk under its lock, one writes it.
  rt::awaitable<BlobResult<bool>> write_chunk(const Hash32& hash, ByteView bytes, WriteHash origin);
  // After a write of event `seq`: those bytes, when they are the file's chunk, as checked.
  void record_written(const Hash32& hash, const rezaz::RezazFile& file, std::uint64_t seq);
  BlobResult<void> check_own_chunk_directory(const Hash32& hash, const rezaz::RezazFile& file) const;

  // The stream store paths and their helpers (tree_store.cpp).
  rt::awaitable<BlobResult<blob::BlobRef>> store_tree_replicated(blob::BlobStream& stream, ChunkingStrategy chunking,
                                                                 bool cdc);
  rt::awaitable<BlobResult<blob::BlobRef>> store_tree_rs(blob::BlobStream& stream, blob::RsParams params,
                                                         ChunkingStrategy chunking);
  rt::awaitable<BlobResult<void>> emit_tree_chunk(blob::TreeBuilder& builder, Bytes chunk);
  rt::awaitable<BlobResult<void>> store_nodes(const std::vector<blob::ClosedNode>& nodes);
  rt::awaitable<BlobResult<blob::BlobRef>> finish_tree(blob::TreeBuilder builder, blob::Encoding encoding);
  // A stripe's node, stored after its data and parity chunks, for the tree builder.
  struct StripeNode {
    Hash32 hash{};
    std::uint64_t covered = 0;
    std::uint64_t data_chunks = 0;
  };
  struct StripeGroup;
  rt::awaitable<BlobResult<StripeNode>> flush_stripe(blob::ClosedStripe stripe);
  rt::awaitable<BlobResult<StripeNode>> code_and_flush(StripeGroup group, blob::RsParams params,
                                                       std::shared_ptr<const blob::RsEncoder> encoder);

  // The tree range walk (tree_range.cpp): appends bytes [start, end) below the node, relative
  // to its first byte, to `out`, checking the node against the size and depth its parent gives.
  // Nodes are read one after another in content order; the chunk reads they lead to run ahead of
  // the appends, several at a time across leaves and stripes, and are taken in content order, so
  // the result and the first error are those of reading everything one by one.
  rt::awaitable<BlobResult<void>> walk_tree_range(Hash32 node, std::uint64_t subtree_size, std::uint8_t residual_depth,
                                                  std::uint64_t start, std::uint64_t end, std::vector<Hash32>& touched,
                                                  detail::RangeOutput& out);
  struct RangeWalk;
  struct Piece {
    blob::ChunkRefV3 chunk;
    std::uint64_t start = 0, end = 0;
  };
  rt::awaitable<BlobResult<void>> walk_node(RangeWalk& walk, Hash32 node, std::uint64_t subtree_size,
                                            std::uint8_t residual_depth, std::uint64_t start, std::uint64_t end);
  rt::awaitable<BlobResult<Bytes>> read_tree_node(const Hash32& hash);
  rt::awaitable<BlobResult<void>> walk_stripe_with_reconstruction(const blob::StripeBlock& stripe, std::uint64_t start,
                                                                  std::uint64_t end, std::vector<Hash32>& touched,
                                                                  detail::RangeOutput& out);

  std::string id_;
  std::shared_ptr<rezaz::Rezaz> rezaz_;
  MeshBlobAdapterOptions options_;
  std::shared_ptr<blob::BlobRefcountTable> refcounts_ = blob::BlobRefcountTable::create();

  struct Counters {
    std::atomic<std::uint64_t> blobs_stored{0};
    std::atomic<std::uint64_t> blobs_fetched{0};
    std::atomic<std::uint64_t> bytes_stored{0};
    std::atomic<std::uint64_t> chunks_replaced{0};
  };
  std::shared_ptr<Counters> metrics_ = std::make_shared<Counters>();

  mutable std::mutex cache_mutex_;
  std::list<std::pair<Hash32, rezaz::RezazFile>> cache_lru_;  // guarded by cache_mutex_
  std::unordered_map<Hash32, std::list<std::pair<Hash32, rezaz::RezazFile>>::iterator, blob::Hash32Hash>
      cache_index_;  // guarded by cache_mutex_

  // The chunks of 128 KiB or more whose retained bytes passed their hash check, each with the
  // buffer they lie in (held weakly: the record keeps no bytes alive) and their place in it. A
  // chunk file's buffer only grows while it lives (what replaces or drops its bytes makes a new
  // one), so bytes found again in the same buffer at the same place are the bytes checked, and
  // serving a chunk many times from memory hashes it once. At most kCheckedChunksCapacity,
  // the oldest forgotten first.
  struct CheckedChunk {
    std::weak_ptr<const Bytes> buffer;
    std::size_t offset = 0;
    std::size_t size = 0;
  };
  mutable std::mutex checked_mutex_;
  std::unordered_map<Hash32, CheckedChunk, blob::Hash32Hash> checked_;  // guarded by checked_mutex_
  std::deque<Hash32> checked_order_;                                    // guarded by checked_mutex_

  mutable std::shared_mutex overflow_mutex_;
  OverflowSettings overflow_;  // guarded by overflow_mutex_
  std::atomic<bool> overflow_active_{false};

  mutable std::mutex stripe_mutex_;
  blob::StripeMembershipIndex stripe_index_;  // guarded by stripe_mutex_

  std::mutex encoder_mutex_;
  std::map<std::pair<std::uint8_t, std::uint8_t>, std::shared_ptr<blob::RsEncoder>> encoders_;  // guarded

  mutable std::mutex heat_mutex_;
  std::optional<BlobHeatRegistry> heat_;  // guarded by heat_mutex_

  mutable std::mutex node_cache_mutex_;
  std::optional<TreeNodeCache> node_cache_;  // guarded by node_cache_mutex_
};

// BLAKE3 of a buffer: in place below 128 KiB, on the runtime's blocking pool from 128 KiB on.
// The buffer travels to the pool and back without a copy.
rt::awaitable<std::pair<Hash32, Bytes>> blake3_hash_offload_vec(Bytes bytes);

}  // namespace vyx::meshblob
