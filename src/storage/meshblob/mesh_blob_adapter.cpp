/*
 * Keeps each chunk in a log file named by its hash, and reads blobs back whole, by range or as
 * shared windows. The stores here meet in write_chunk, which holds a process-wide lock per hash
 * from before the file is opened until the bytes are in. Chunk reads meet in fetch_chunk_shared,
 * which compares the bytes with the hash before handing them out. Both sides share a bounded cache
 * of open files and a record of buffers already checked. The settings, heat, file cache, checked
 * buffers and encoders each have their own mutex.
 */
#include "storage/meshblob/mesh_blob_adapter.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <deque>
#include <limits>

#include "core/clock.h"
#include "core/rt/mutex.h"
#include "core/rt/per_process.h"
#include "core/sharded_map.h"
#include "crypto/blake3.h"
#include "storage/blob/blob_ref.h"
#include "storage/blob/metrics.h"
#include "storage/meshblob/internal/ordered_reads.h"
#include "storage/meshblob/internal/prefault.h"
#include "storage/meshblob/internal/range_output.h"
#include "storage/meshblob/internal/saturating.h"

namespace vyx::meshblob {

using blob::BlobError;
using blob::BlobRef;

namespace {

using detail::sat_add;

// A plain fetch_add would wrap at the top. When another thread gets in between, the failed
// exchange reloads `cur`, so the sum is worked out again from the new value. Relaxed order is
// enough for a number that guards no other data.
void add_saturating(std::atomic<std::uint64_t>& counter, std::uint64_t n) {
  std::uint64_t cur = counter.load(std::memory_order_relaxed);
  while (!counter.compare_exchange_weak(cur, sat_add(cur, n), std::memory_order_relaxed)) {
  }
}

std::uint64_t wall_ms() {
  const auto ns = core::unix_ns();
  return ns / 1'000'000;
}

BlobError not_found_chunk(const Hash32& hash) { return BlobError::not_found("mesh://" + blob::hex32(hash)); }

// The doubled braces come out as single ones, for example "ReedSolomon { k: 4, m: 2 }".
std::string encoding_debug(const blob::Encoding& e) {
  if (!e.is_reed_solomon()) return "Replicated";
  return fmt::format("ReedSolomon {{ k: {}, m: {} }}", e.k, e.m);
}

// BLAKE3 of a view, copied to the blocking pool when it is large (the caller's view may not
// outlive a cancelled wait).
rt::awaitable<Hash32> hash_view(ByteView bytes) {
  if (bytes.size() < kHashOffloadThreshold) co_return crypto::blake3(bytes);
  auto hashed = co_await blake3_hash_offload_vec(Bytes(bytes.begin(), bytes.end()));
  co_return hashed.first;
}

}  // namespace

std::string_view to_text(OverflowScope scope) noexcept {
  switch (scope) {
    case OverflowScope::Node:
      return "node";
    case OverflowScope::Zone:
      return "zone";
    case OverflowScope::Region:
      return "region";
    case OverflowScope::Mesh:
      return "mesh";
  }
  return "mesh";
}

// Takes the bytes by value and returns them beside their hash, so a caller can go on to write the
// very memory that was hashed. Below the threshold, or with no current runtime, the hash is
// computed on the calling thread.
rt::awaitable<std::pair<Hash32, Bytes>> blake3_hash_offload_vec(Bytes bytes) {
  auto runtime = bytes.size() < kHashOffloadThreshold ? std::nullopt : rt::Runtime::current();
  if (!runtime) {
    const Hash32 h = crypto::blake3(bytes);
    co_return std::pair{h, std::move(bytes)};
  }
  // The lambda is mutable so that it can move its captured buffer into the result. The hash is
  // taken in a statement of its own, before that move empties the buffer.
  auto job = runtime->spawn_blocking([b = std::move(bytes)]() mutable {
    const Hash32 h = crypto::blake3(b);
    return std::pair{h, std::move(b)};
  });
  // A failed job (the runtime shutting down) is an internal fault: it is rethrown.
  co_return co_await job.wait();
}

// ---- the tree-node cache ----

std::optional<Bytes> TreeNodeCache::get(const Hash32& hash) {
  auto it = index_.find(hash);
  if (it == index_.end()) {
    misses_ = sat_add(misses_, 1);
    return std::nullopt;
  }
  // splice relinks the list node without invalidating iterators, so the entry in index_ stays
  // right. What is returned below is a copy, which a later eviction does not touch.
  lru_.splice(lru_.begin(), lru_, it->second);
  hits_ = sat_add(hits_, 1);
  return it->second->second;
}

void TreeNodeCache::put(const Hash32& hash, const Bytes& bytes) {
  // An entry larger than the whole capacity could not stay even alone, so it is turned away before
  // anything else is evicted for it.
  if (capacity_ == 0 || bytes.size() > capacity_) return;
  if (auto it = index_.find(hash); it != index_.end()) {
    // The old size comes off first, so replacing an entry does not count its bytes twice.
    bytes_ -= std::min<std::uint64_t>(bytes_, it->second->second.size());
    lru_.erase(it->second);
    index_.erase(it);
  }
  lru_.emplace_front(hash, bytes);
  index_[hash] = lru_.begin();
  bytes_ = sat_add(bytes_, bytes.size());
  // Evicts from the least recently used end. With a capacity of 100, an older entry of 60 and a
  // newer one of 30, adding 40 makes 130; dropping the 60 leaves 70 and the loop ends. The new
  // entry sits at the front and fits by itself, so it survives.
  while (bytes_ > capacity_ && !lru_.empty()) {
    auto& last = lru_.back();
    bytes_ -= std::min<std::uint64_t>(bytes_, last.second.size());
    // The index goes first: `last` refers into the list node that pop_back destroys.
    index_.erase(last.first);
    lru_.pop_back();
  }
}

TreeNodeCache::Stats TreeNodeCache::stats() const { return {hits_, misses_, bytes_, index_.size()}; }

// ---- construction and settings ----

std::shared_ptr<MeshBlobAdapter> MeshBlobAdapter::create(std::shared_ptr<rezaz::Rezaz> rezaz, std::string adapter_id,
                                                         MeshBlobAdapterOptions options) {
  // The adapter has to be owned by a shared_ptr, because reads and writes pass shared_from_this()
  // to the tasks they start.
  return std::make_shared<MeshBlobAdapter>(std::move(rezaz), std::move(adapter_id), std::move(options));
}

MeshBlobAdapter::MeshBlobAdapter(std::shared_ptr<rezaz::Rezaz> rezaz, std::string adapter_id,
                                 MeshBlobAdapterOptions options)
    : id_(std::move(adapter_id)), rezaz_(std::move(rezaz)), options_(std::move(options)) {
  // An option left unset means no registry or no node cache at all. A value of 0 differs between
  // the two: the heat registry is then unbounded, while the node cache exists but keeps nothing.
  if (options_.heat_registry_capacity) heat_.emplace(*options_.heat_registry_capacity);
  if (options_.tree_node_cache_bytes) node_cache_.emplace(*options_.tree_node_cache_bytes);
}

OverflowSettings MeshBlobAdapter::overflow_config() const {
  // A shared lock lets readers run side by side; the caller gets a copy and holds no lock
  // afterwards.
  std::shared_lock lock(overflow_mutex_);
  return overflow_;
}

void MeshBlobAdapter::set_overflow_config(const OverflowSettings& settings) {
  std::unique_lock lock(overflow_mutex_);
  // Replaces the whole settings value, the enabled flag included, whereas set_overflow_enabled
  // changes that flag alone.
  overflow_ = settings;
}

bool MeshBlobAdapter::overflow_enabled() const {
  std::shared_lock lock(overflow_mutex_);
  return overflow_.enabled;
}

void MeshBlobAdapter::set_overflow_enabled(bool enabled) {
  std::unique_lock lock(overflow_mutex_);
  overflow_.enabled = enabled;
}

std::string MeshBlobAdapter::prometheus_text() const {
  blob::BlobMetricsSnapshot snap;
  // The counters are loaded one by one, so a store that ends in between may show in one figure and
  // not in another.
  snap.blobs_stored = metrics_->blobs_stored.load(std::memory_order_relaxed);
  snap.blobs_fetched = metrics_->blobs_fetched.load(std::memory_order_relaxed);
  snap.bytes_stored = metrics_->bytes_stored.load(std::memory_order_relaxed);
  snap.chunks_replaced = metrics_->chunks_replaced.load(std::memory_order_relaxed);
  snap.overflow_active = overflow_active();
  return snap.to_prometheus_text(id_, refcounts_->zero_refcount_count());
}

std::optional<TreeNodeCache::Stats> MeshBlobAdapter::tree_node_cache_stats() const {
  std::lock_guard lock(node_cache_mutex_);
  // Nothing is returned when the cache is not configured, which keeps that case apart from a cache
  // whose figures are all zero.
  if (!node_cache_) return std::nullopt;
  return node_cache_->stats();
}

std::optional<double> MeshBlobAdapter::heat_of(const Hash32& hash, HeatClock::time_point now) const {
  std::lock_guard lock(heat_mutex_);
  if (!heat_) return std::nullopt;
  const HeatCounter* c = heat_->find(hash);
  if (!c) return std::nullopt;
  // The decay is applied to a copy, and find does not touch the eviction order, so asking for the
  // heat changes neither the counter nor its place in the registry.
  HeatCounter copy = *c;
  copy.decay_to(now);
  return copy.value;
}

std::uint64_t MeshBlobAdapter::stripes_indexed() const {
  std::lock_guard lock(stripe_mutex_);
  return stripe_index_.stripe_count();
}

void MeshBlobAdapter::record_heat(const std::vector<Hash32>& hashes) {
  std::lock_guard lock(heat_mutex_);
  if (!heat_) return;
  // One time serves the whole batch. A hash listed twice counts as two reads: a new counter goes
  // from 0 to 1, and the second note decays nothing and makes it 2.
  const auto now = HeatClock::now();
  for (const Hash32& h : hashes) heat_->entry_mut(h, options_.heat_half_life, now).note(now);
}

void MeshBlobAdapter::observe_stored(const Hash32& hash, std::uint64_t size) {
  // Stamped with wall-clock milliseconds, unlike the heat counters, which run on the steady clock.
  refcounts_->store_observed(hash, size, wall_ms());
}

// ---- chunk files ----

std::string MeshBlobAdapter::chunk_file_name(const Hash32& hash) {
  std::string name(kChunkFilePrefix);
  name += blob::hex32(hash);
  return name;
}

rezaz::RezazFileConfig MeshBlobAdapter::chunk_file_config() const {
  rezaz::RezazFileConfig c;
  c.persistent = options_.persistent;
  c.heap_capacity_hint = options_.chunk_file_option.value_or(0);
  c.tail_buffer_size = 1024;
  // A chunk is written once: space reserved past it would stay taken while the store is open.
  c.reserve_space = false;
  return c;
}

void MeshBlobAdapter::cache_insert(const Hash32& hash, const rezaz::RezazFile& file) {
  std::lock_guard lock(cache_mutex_);
  if (auto it = cache_index_.find(hash); it != cache_index_.end()) {
    // Two callers may both miss and open the same chunk, so an insert can find the hash present.
    // The newer handle then replaces the older one and the list does not grow.
    it->second->second = file;
    cache_lru_.splice(cache_lru_.begin(), cache_lru_, it->second);
    return;
  }
  if (cache_lru_.size() >= kChunkFileCacheCapacity) {
    // The index entry is erased while back() still holds the hash that serves as its key.
    cache_index_.erase(cache_lru_.back().first);
    cache_lru_.pop_back();
  }
  cache_lru_.emplace_front(hash, file);
  cache_index_[hash] = cache_lru_.begin();
}

std::size_t MeshBlobAdapter::cached_chunk_files() const {
  std::lock_guard lock(cache_mutex_);
  return cache_lru_.size();
}

std::optional<rezaz::RezazFile> MeshBlobAdapter::cache_lookup(const Hash32& hash) {
  std::lock_guard lock(cache_mutex_);
  if (auto it = cache_index_.find(hash); it != cache_index_.end()) {
    // A lookup counts as a use and moves the file to the front, so insertion evicts the file
    // unused for longest.
    cache_lru_.splice(cache_lru_.begin(), cache_lru_, it->second);
    return it->second->second;
  }
  return std::nullopt;
}

BlobResult<rezaz::RezazFile> MeshBlobAdapter::open_chunk_file_cached(const Hash32& hash) {
  // A hit skips the open and with it the discard_damaged handling below. write_chunk hashes
  // whatever the file holds, so damage behind a cached handle is still noticed there.
  if (auto hit = cache_lookup(hash)) return std::move(*hit);
  auto name = mesh::channel::ChannelName::create(chunk_file_name(hash));
  if (!name) return std::unexpected(BlobError::backend("mesh blob: open chunk file: " + mesh::channel::message(name.error())));
  // Opened to be written: the caller brings the content its hash names, so a chunk file that
  // fails its own checks is emptied and takes the content again instead of refusing it.
  auto config = chunk_file_config();
  config.discard_damaged = true;
  auto file = rezaz_->open_file(*name, config);
  if (!file) return std::unexpected(BlobError::backend("mesh blob: open chunk file: " + file.error().message()));
  // Only a successful open is cached; after a failure the next call tries again.
  cache_insert(hash, *file);
  return *file;
}

rt::awaitable<BlobResult<rezaz::RezazFile>> MeshBlobAdapter::open_chunk_file_for_write(const Hash32& hash) {
  if (auto hit = cache_lookup(hash)) co_return std::move(*hit);
  // Only a persistent store moves the open to the blocking pool. Without persistence, or with no
  // current runtime, the file is opened on the calling thread.
  auto runtime = options_.persistent ? rt::Runtime::current() : std::nullopt;
  if (!runtime) co_return open_chunk_file_cached(hash);
  // The job owns a share of the adapter and a copy of the hash, so it can run to its end even if
  // the waiting coroutine is gone.
  auto job = runtime->spawn_blocking([self = shared_from_this(), hash] { return self->open_chunk_file_cached(hash); });
  co_return co_await job.wait();
}

// Three outcomes: an error, an empty optional when there is no file for the hash, or the open
// file. Absence is not cached, so a chunk stored later is found by the next call.
BlobResult<std::optional<rezaz::RezazFile>> MeshBlobAdapter::find_chunk_file(const Hash32& hash) {
  if (auto hit = cache_lookup(hash)) return std::optional(std::move(*hit));
  auto name = mesh::channel::ChannelName::create(chunk_file_name(hash));
  if (!name) return std::unexpected(BlobError::backend("mesh blob: open chunk file: " + mesh::channel::message(name.error())));
  auto file = rezaz_->find_file(*name, chunk_file_config());
  if (!file) return std::unexpected(BlobError::backend("mesh blob: open chunk file: " + file.error().message()));
  if (*file) cache_insert(hash, **file);
  return std::move(*file);
}

// The bytes held under a chunk's name are replaced only in a log of its own. A chunk directory
// (or its live generation) that is a link to another chunk's shares that chunk's open file: its
// bytes fail this hash, and writing this chunk's over them would destroy a chunk held whole.
BlobResult<void> MeshBlobAdapter::check_own_chunk_directory(const Hash32& hash, const rezaz::RezazFile& file) const {
  const auto& base = rezaz_->persistent_dir();
  // A store that is not persistent, or a manager with no directory, has no links to look for.
  if (!options_.persistent || !base) return {};
  const std::filesystem::path dir = *base / chunk_file_name(hash);
  // Generation directories are named "v" and ten digits.
  for (const std::filesystem::path& p : {dir, dir / fmt::format("v{:010}", file.live_generation())}) {
    struct stat st;
    // lstat describes the link itself, where stat would follow it and report the directory behind
    // it. Both the chunk's directory and its live generation are looked at; for generation 7 the
    // second is "v0000000007" inside the first.
    if (::lstat(p.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
      return std::unexpected(BlobError::backend(fmt::format(
          "mesh blob: replace damaged chunk: {} is a symbolic link, and the bytes it leads to are another's; "
          "left as it is", p.string())));
    }
  }
  return {};
}

// Tells presence only. The bytes are not hashed, so a chunk held damaged still answers true here
// while fetch_chunk_shared refuses it. A file without entries counts as absent.
rt::awaitable<BlobResult<bool>> MeshBlobAdapter::chunk_exists(const Hash32& hash) {
  auto file = find_chunk_file(hash);
  if (!file) co_return std::unexpected(file.error());
  co_return *file && (*file)->len() >= 1;
}

rt::awaitable<BlobResult<rezaz::Payload>> MeshBlobAdapter::fetch_chunk_shared(const Hash32& hash) {
  auto file = find_chunk_file(hash);
  if (!file) co_return std::unexpected(file.error());
  if (!*file) co_return std::unexpected(not_found_chunk(hash));
  // Entry 0 holds the chunk; the hash check below is the one check its bytes need.
  auto first = (*file)->first_payload_unchecked();
  // A file that exists but holds no entry gives the same error as a missing file.
  if (!first) co_return std::unexpected(not_found_chunk(hash));
  rezaz::Payload payload = std::move(*first);
  if (checked_before(hash, payload)) co_return payload;
  auto hashing = hash_payload(payload);
  const Hash32 got = co_await std::move(hashing);
  // A mismatch leaves the file as it is and records nothing, so the next fetch hashes again. The
  // bytes are replaced when the chunk is next written through write_chunk.
  if (got != hash) co_return std::unexpected(BlobError::hash_mismatch(hash, got));
  record_checked(hash, payload);
  co_return payload;
}

bool MeshBlobAdapter::checked_before(const Hash32& hash, const rezaz::Payload& payload) const {
  // Payloads below the threshold are not recorded by record_checked either, so a lookup could not
  // find them.
  if (payload.size() < kHashOffloadThreshold || !payload.buffer()) return false;
  std::lock_guard lock(checked_mutex_);
  // The entry holds its buffer weakly. Once that buffer is freed, lock() gives null, which cannot
  // equal the non-null buffer required above, so bytes read in anew are hashed again. Offset and
  // size are compared too, because several payloads may be windows of one buffer.
  const auto it = checked_.find(hash);
  // A buffer still alive at the address of the one checked is that buffer.
  return it != checked_.end() && it->second.buffer.lock() == payload.buffer() &&
         it->second.offset == payload.offset() && it->second.size == payload.size();
}

void MeshBlobAdapter::record_checked(const Hash32& hash, const rezaz::Payload& payload) {
  if (payload.size() < kHashOffloadThreshold || !payload.buffer()) return;
  std::lock_guard lock(checked_mutex_);
  auto [it, fresh] = checked_.try_emplace(hash);
  it->second = CheckedChunk{payload.buffer(), payload.offset(), payload.size()};
  // A hash already listed gets its new buffer but keeps its place in the queue. Each hash is
  // therefore queued once, and eviction goes by first recording, not by last use.
  if (!fresh) return;
  checked_order_.push_back(hash);
  if (checked_order_.size() > kCheckedChunksCapacity) {
    // Losing an entry costs no more than one further hash at the next fetch.
    checked_.erase(checked_order_.front());
    checked_order_.pop_front();
  }
}

rt::awaitable<Hash32> MeshBlobAdapter::hash_payload(rezaz::Payload payload) {
  // The payload is immutable and shared: a large one is hashed on the blocking pool in place.
  auto runtime = payload.size() < kHashOffloadThreshold ? std::nullopt : rt::Runtime::current();
  if (!runtime) co_return crypto::blake3(payload.view());
  // The job holds its own share of the payload, so the bytes stay alive under the hash even if the
  // waiter is cancelled.
  auto job = runtime->spawn_blocking([p = std::move(payload)] { return crypto::blake3(p.view()); });
  co_return co_await job.wait();
}

rt::awaitable<BlobResult<Bytes>> MeshBlobAdapter::fetch_chunk(const Hash32& hash) {
  auto payload = co_await fetch_chunk_shared(hash);
  if (!payload) co_return std::unexpected(payload.error());
  co_return payload->to_bytes();
}

rt::awaitable<BlobResult<transport::SharedBytes>> MeshBlobAdapter::fetch_chunk_window(const Hash32& hash) {
  auto payload = co_await fetch_chunk_shared(hash);
  if (!payload) co_return std::unexpected(payload.error());
  if (payload->size() == 0 || !payload->buffer()) co_return transport::SharedBytes{};
  // The window shares the buffer's owners, the chunk file's retained bytes included: it is
  // never unique while the file keeps them, so nobody works on it in place. It is only read.
  transport::SharedBytes::Block block(std::const_pointer_cast<Bytes>(payload->buffer()),
                                      const_cast<std::uint8_t*>(payload->buffer()->data()));
  // The block points at the start of the buffer, so the payload's offset is applied here and must
  // not be added to the pointer as well.
  co_return transport::SharedBytes(std::move(block), payload->offset(), payload->size());
}

// The chunk's name is computed from the bytes themselves, so the write may be recorded as checked.
// The blob counters are left alone, as this stores a chunk and not a blob.
rt::awaitable<BlobResult<void>> MeshBlobAdapter::store_chunk(Bytes bytes) {
  auto [hash, owned] = co_await blake3_hash_offload_vec(std::move(bytes));
  auto written = co_await write_chunk(hash, owned, WriteHash::kHashedHere);
  if (!written) co_return std::unexpected(written.error());
  co_return BlobResult<void>{};
}

// The hash is the caller's word and is not compared with the bytes here. Hence kCallers: the
// written buffer is not recorded as checked, and the first fetch hashes it and refuses it if the
// two disagree.
rt::awaitable<BlobResult<void>> MeshBlobAdapter::store_chunk_with_lock(const Hash32& hash, ByteView bytes) {
  auto written = co_await write_chunk(hash, bytes, WriteHash::kCallers);
  if (!written) co_return std::unexpected(written.error());
  co_return BlobResult<void>{};
}

void MeshBlobAdapter::record_written(const Hash32& hash, const rezaz::RezazFile& file, std::uint64_t seq) {
  // Reads the entry back because checked_ recognises a buffer by identity: it must hold the one
  // the file hands to readers, not the one the caller wrote from. If the entry cannot be read,
  // nothing is recorded and the next fetch hashes as usual.
  if (auto written = file.first_payload_unchecked(seq)) record_checked(hash, *written);
}

namespace {

// The per-hash write locks of every adapter of the process: adapters over one manager, or over
// managers of one directory, write the same chunk files, and one writer at a time must find a
// chunk absent and write it (two appended it twice, and both counted it written).
using ChunkLocks = core::ShardedMap<Hash32, std::shared_ptr<rt::Mutex>, blob::Hash32Hash>;
ChunkLocks& chunk_locks() {
  static rt::PerProcess<ChunkLocks> per_process;
  return per_process.get();
}

}  // namespace

// Answers true when the bytes were written, whether as a new chunk or over damaged ones, and false
// when the chunk was already held. `bytes` is only a view and has to stay valid until the write
// ends. `origin` tells whether this adapter computed the hash from these bytes.
rt::awaitable<BlobResult<bool>> MeshBlobAdapter::write_chunk(const Hash32& hash, ByteView bytes, WriteHash origin) {
  // The lock's entry leaves the map with its last writer, however the write ends.
  struct LockEntry {
    ChunkLocks& locks;
    Hash32 hash;
    std::shared_ptr<rt::Mutex> mutex;
    ~LockEntry() {
      locks.write(hash, [&](auto& m) {
        auto it = m.find(hash);
        // A count of 2 means the map's share and this one, so no other writer holds or awaits the
        // mutex. Each writer takes its share under the same map lock, so none can join between
        // this test and the erase. Erasing earlier would let a newcomer create a second mutex for
        // the hash and write beside the first.
        if (it != m.end() && it->second == mutex && mutex.use_count() == 2) m.erase(it);
      });
    }
  };
  // A coroutine does not extend the life of what a reference parameter refers to, so the body
  // works on its own copy across its suspensions.
  const Hash32 key = hash;
  LockEntry entry{chunk_locks(), key, chunk_locks().write(key, [&](auto& m) {
                    auto [it, fresh] = m.try_emplace(key);
                    if (fresh) it->second = std::make_shared<rt::Mutex>();
                    return it->second;
                  })};
  // Declared after `entry`, so it is destroyed first: the mutex is unlocked while entry's share
  // still keeps it alive.
  const rt::MutexGuard guard = co_await entry.mutex->lock();

  // Opened under the lock, so the length tested next cannot be changed by another writer of this
  // process that goes through write_chunk.
  auto file = co_await open_chunk_file_for_write(key);
  if (!file) co_return std::unexpected(file.error());
  if (file->len() > 0) {
    auto first = file->first_payload_unchecked();
    if (!first) co_return std::unexpected(BlobError::hash_mismatch(key, Hash32{}));
    const std::uint64_t held = first->size();
    // What is held may be damaged, or another chunk's bytes (of any length: a stale copy), and
    // every fetch would then fail on them while this store reported the chunk held, or refused
    // the one write that mends it. One hash of what is held tells; bytes that are not the chunk
    // are replaced by the ones the caller brought (the caller's hash names them). Held bytes
    // that are the chunk stay, and bytes of another length brought for it are refused.
    // Named, not a temporary of the co_await expression (g++ 12 destroys those twice).
    auto hashing = hash_payload(*first);
    const Hash32 held_hash = co_await std::move(hashing);
    if (held_hash == key) {
      if (held != bytes.size()) co_return std::unexpected(BlobError::hash_mismatch(key, Hash32{}));
      record_checked(key, *first);
      // The reference counts are told of the chunk on all three successful ways out, this one
      // included, although nothing was written.
      observe_stored(key, held);
      co_return false;
    }
    // The link check comes before the append, since appending would already alter a log that
    // belongs to another chunk.
    if (auto own = check_own_chunk_directory(key, *file); !own) co_return std::unexpected(own.error());
    auto appended = file->append(bytes);
    if (!appended) co_return std::unexpected(BlobError::backend("mesh blob: append chunk: " + appended.error().message()));
    // The new bytes are in the log before the old ones go, so the order of these two calls must
    // stay. Dropping everything before the new entry makes it the first one, which is the entry
    // fetch_chunk_shared reads.
    if (auto dropped = file->drop_before(*appended); !dropped) {
      co_return std::unexpected(BlobError::backend("mesh blob: replace damaged chunk: " + dropped.error().message()));
    }
    if (origin == WriteHash::kHashedHere) record_written(key, *file, *appended);
    metrics_->chunks_replaced.fetch_add(1, std::memory_order_relaxed);
    observe_stored(key, bytes.size());
    co_return true;
  }
  // The file is empty here, either newly created or emptied on opening because it failed its own
  // checks.
  auto appended = file->append(bytes);
  if (!appended) co_return std::unexpected(BlobError::backend("mesh blob: append chunk: " + appended.error().message()));
  if (origin == WriteHash::kHashedHere) record_written(key, *file, *appended);
  observe_stored(key, bytes.size());
  co_return true;
}

// The mutex is not held while an encoder is built, so two callers may build the same one at once.
// try_emplace keeps whichever arrives first, and both callers return that one.
BlobResult<std::shared_ptr<blob::RsEncoder>> MeshBlobAdapter::get_or_build_rs_encoder(std::uint8_t k, std::uint8_t m) {
  {
    std::lock_guard lock(encoder_mutex_);
    if (auto it = encoders_.find({k, m}); it != encoders_.end()) return it->second;
  }
  auto built = blob::RsEncoder::create(blob::RsParams{k, m});
  if (!built) return std::unexpected(built.error());
  std::lock_guard lock(encoder_mutex_);
  auto [it, fresh] = encoders_.try_emplace({k, m}, std::move(*built));
  return it->second;
}

// ---- store and exists ----

rt::awaitable<BlobResult<bool>> MeshBlobAdapter::exists(const BlobRef& ref) {
  if (const auto* s = ref.as_small()) co_return co_await chunk_exists(s->hash);
  // A tree is judged by its root node alone; nothing below the root is looked up.
  if (const auto* t = ref.as_tree()) co_return co_await chunk_exists(t->root_hash);
  for (const auto& c : ref.as_manifest()->chunks) {
    auto held = co_await chunk_exists(c.hash);
    // Stops at the first chunk that is absent or fails, and passes that answer on unchanged, be it
    // false or an error. A manifest without chunks answers true.
    if (!held || !*held) co_return held;
  }
  co_return true;
}

// Checks the content fully against the reference before the first write, so a mismatch leaves
// nothing behind. The blob counters move only after all writes have succeeded. `content` is a view
// that is used across suspensions, so it has to outlive the call.
rt::awaitable<BlobResult<void>> MeshBlobAdapter::store(const BlobRef& ref, ByteView content) {
  if (ref.as_tree()) {
    co_return std::unexpected(
        BlobError::backend("mesh blob: store(BlobRef::Tree, &[u8]) is not supported; use store_stream for Tree blobs"));
  }
  if (const auto* s = ref.as_small()) {
    if (s->size != content.size()) {
      co_return std::unexpected(BlobError::backend(
          fmt::format("mesh blob: Small size mismatch: declared {}, actual {}", s->size, content.size())));
    }
    // What is written is what was hashed: a large payload is copied once, hashed on the
    // blocking pool and written from that copy.
    Hash32 got;
    Bytes copy;
    if (content.size() < kHashOffloadThreshold) {
      got = crypto::blake3(content);
    } else {
      auto hashed = co_await blake3_hash_offload_vec(Bytes(content.begin(), content.end()));
      got = hashed.first;
      copy = std::move(hashed.second);
    }
    if (got != s->hash) co_return std::unexpected(BlobError::hash_mismatch(s->hash, got));
    // `copy` is filled only on the large path; below the threshold the caller's view was hashed
    // directly and is written directly.
    const ByteView written = copy.empty() ? content : ByteView(copy);
    if (auto ok = co_await write_chunk(got, written, WriteHash::kHashedHere); !ok) co_return std::unexpected(ok.error());
  } else {
    const auto& m = *ref.as_manifest();
    if (m.encoding.is_reed_solomon()) {
      co_return std::unexpected(BlobError::backend(fmt::format(
          "mesh blob: encoding {} is reserved for v0.3 and not supported by the v0.2 store path",
          encoding_debug(m.encoding))));
    }
    if (m.total_size != content.size()) {
      co_return std::unexpected(BlobError::backend(
          fmt::format("mesh blob: Manifest total_size mismatch: declared {}, actual {}", m.total_size, content.size())));
    }
    // One copy of the payload, checked and then sliced among at most 16 writes in flight: the
    // chunks written are the bytes their hashes were taken of.
    auto shared = std::make_shared<const Bytes>(content.begin(), content.end());
    auto chunked = blob::chunk_payload(*shared);
    if (!chunked) co_return std::unexpected(chunked.error());
    if (chunked->single()) {
      co_return std::unexpected(BlobError::backend(
          "mesh blob: Manifest with payload \u2264 chunk threshold; caller should have produced BlobRef::Small"));
    }
    const auto& pieces = chunked->chunked()->pieces;
    // The counts must agree before the loop, which uses one index for both lists.
    if (pieces.size() != m.chunks.size()) {
      co_return std::unexpected(BlobError::backend(fmt::format(
          "mesh blob: Manifest chunk count mismatch: declared {}, actual {}", m.chunks.size(), pieces.size())));
    }
    for (std::size_t i = 0; i < pieces.size(); ++i) {
      if (pieces[i].ref.hash != m.chunks[i].hash) {
        co_return std::unexpected(BlobError::backend(fmt::format("mesh blob: chunk {} hash mismatch", i)));
      }
      if (pieces[i].ref.size != m.chunks[i].size) {
        co_return std::unexpected(BlobError::backend(fmt::format("mesh blob: chunk {} size mismatch", i)));
      }
    }
    auto self = shared_from_this();
    auto runtime = rt::Runtime::current();
    // The lambda captures nothing and takes all it needs as parameters. Captures would live in the
    // lambda object, which a spawned task can outlast, whereas parameters are moved into the
    // coroutine's own frame and keep the adapter and the buffer alive.
    auto write = [](std::shared_ptr<MeshBlobAdapter> a, std::shared_ptr<const Bytes> buf, std::size_t off,
                    std::size_t len, Hash32 h) -> rt::awaitable<BlobResult<void>> {
      auto written = co_await a->write_chunk(h, ByteView(buf->data() + off, len), WriteHash::kHashedHere);
      if (!written) co_return std::unexpected(written.error());
      co_return BlobResult<void>{};
    };
    std::deque<rt::JoinHandle<BlobResult<void>>> running;
    std::optional<BlobError> first;
    auto settle = [&](BlobResult<void> r) {
      // Only the first failure in piece order is kept. It does not stop the loop: the remaining
      // pieces are still written, and chunks already written stay in the store.
      if (!r && !first) first = r.error();
    };
    std::size_t off = 0;
    for (const auto& p : pieces) {
      // With 16 writes in flight the oldest is awaited before another starts, so for 20 pieces the
      // 17th waits for the first.
      if (running.size() == kManifestConcurrency) {
        settle(co_await running.front().wait());
        running.pop_front();
      }
      running.push_back(runtime->spawn(write(self, shared, off, p.ref.size, p.ref.hash)));
      // Offsets are the running sum of the piece sizes: pieces of 4, 4 and 2 bytes start at 0, 4
      // and 8.
      off += p.ref.size;
    }
    while (!running.empty()) {
      settle(co_await running.front().wait());
      running.pop_front();
    }
    if (first) co_return std::unexpected(std::move(*first));
  }
  // Counts the call, not the bytes that reached a file: storing a blob whose chunks are all held
  // adds 1 here and its full size below.
  metrics_->blobs_stored.fetch_add(1, std::memory_order_relaxed);
  add_saturating(metrics_->bytes_stored, content.size());
  co_return BlobResult<void>{};
}

// ---- reads ----

rt::awaitable<BlobResult<Bytes>> MeshBlobAdapter::fetch(const BlobRef& ref) {
  // The hashes are noted during the read but recorded only at its end, so a failed read adds no
  // heat.
  std::vector<Hash32> touched;
  Bytes out;
  if (const auto* s = ref.as_small()) {
    auto got = co_await fetch_chunk(s->hash);
    if (!got) co_return got;
    out = std::move(*got);
    touched.push_back(s->hash);
  } else if (ref.as_tree()) {
    co_return std::unexpected(
        BlobError::backend("mesh blob: fetch(BlobRef::Tree) is not supported; use fetch_range for Tree blobs"));
  } else {
    const auto& m = *ref.as_manifest();
    // Tested before the reserve below, so that an oversized total_size in a reference is refused
    // without allocating for it.
    if (m.total_size > kBulkFetchCap) {
      co_return std::unexpected(BlobError::backend(fmt::format(
          "mesh blob: Manifest total_size {} exceeds bulk-fetch cap {}; use fetch_range or per-chunk fetch_chunk for "
          "large payloads",
          m.total_size, kBulkFetchCap)));
    }
    out.reserve(m.total_size);
    for (const auto& c : m.chunks) touched.push_back(c.hash);
    // Lives only in this branch, so its threads have stopped before `out` is moved away by the
    // return at the end.
    const detail::Prefault prefault(out);
    auto read = co_await detail::fetch_in_order(shared_from_this(), touched, [&](std::size_t i, rezaz::Payload p) -> BlobResult<void> {
      const ByteView bytes = p.view();
      // The bytes match their hash by now, but the size in the manifest is a separate claim and
      // may still disagree with them.
      if (bytes.size() != m.chunks[i].size) {
        return std::unexpected(BlobError::backend(fmt::format("mesh blob: chunk {} fetched size {} != declared {}",
                                                              blob::hex32(m.chunks[i].hash), bytes.size(),
                                                              m.chunks[i].size)));
      }
      // Results arrive one at a time in list order, so plain appending puts the blob together
      // correctly.
      out.insert(out.end(), bytes.begin(), bytes.end());
      return {};
    });
    if (!read) co_return std::unexpected(read.error());
  }
  metrics_->blobs_fetched.fetch_add(1, std::memory_order_relaxed);
  record_heat(touched);
  co_return out;
}

rt::awaitable<BlobResult<rezaz::Payload>> MeshBlobAdapter::fetch_shared(const BlobRef& ref) {
  const auto* s = ref.as_small();
  // A small blob is one chunk and can be handed out without a copy. Other references go through
  // fetch, which counts the read, records the heat and refuses trees, so none of that is done
  // again here.
  if (s == nullptr) {
    auto whole = co_await fetch(ref);
    if (!whole) co_return std::unexpected(std::move(whole.error()));
    co_return rezaz::Payload(std::move(*whole));
  }
  auto got = co_await fetch_chunk_shared(s->hash);
  if (!got) co_return got;
  metrics_->blobs_fetched.fetch_add(1, std::memory_order_relaxed);
  record_heat({s->hash});
  co_return std::move(*got);
}

rt::awaitable<BlobResult<Bytes>> MeshBlobAdapter::fetch_range(const BlobRef& ref, std::uint64_t start,
                                                              std::uint64_t end) {
  Bytes buffer;
  // This is a plain function that passes the awaitable on; the empty buffer moves into a parameter
  // owned by fetch_range_into.
  return fetch_range_into(ref, start, end, std::move(buffer));
}

rt::awaitable<BlobResult<Bytes>> MeshBlobAdapter::fetch_range_into(const BlobRef& ref, std::uint64_t start,
                                                                   std::uint64_t end, Bytes buffer) {
  if (end < start) {
    co_return std::unexpected(BlobError::backend(fmt::format("mesh blob: range.start ({}) > range.end ({})", start, end)));
  }
  // An empty range succeeds before the reference is examined: 5 to 5 on a blob of 3 bytes gives no
  // bytes, no error and no heat.
  if (end == start) {
    buffer.clear();
    co_return buffer;
  }
  if (end - start > kRangeCallCap) {
    co_return std::unexpected(BlobError::backend(
        fmt::format("mesh blob: range length {} exceeds per-call cap {} (page through smaller slices for streaming reads)",
                    end - start, kRangeCallCap)));
  }
  std::vector<Hash32> touched;
  // The tree walk writes every byte of the range over what the buffer holds; the other reads
  // append to it.
  Bytes out = std::move(buffer);
  if (!ref.as_tree()) out.clear();
  if (const auto* t = ref.as_tree()) {
    if (end > t->total_size) {
      co_return std::unexpected(
          BlobError::backend(fmt::format("mesh blob: range.end {} exceeds Tree total_size {}", end, t->total_size)));
    }
    detail::RangeOutput output(end - start, std::move(out));
    auto walked = co_await walk_tree_range(t->root_hash, t->total_size, t->depth, start, end, touched, output);
    if (!walked) {
      co_await output.abandon();
      co_return std::unexpected(walked.error());
    }
    out = co_await output.finish();
  } else if (const auto* s = ref.as_small()) {
    if (end > s->size) {
      co_return std::unexpected(BlobError::backend(fmt::format("mesh blob: range.end {} exceeds Small size {}", end, s->size)));
    }
    auto got = co_await fetch_chunk(s->hash);
    if (!got) co_return got;
    // The first test used the size the reference declares; this one uses the bytes really held,
    // which may be fewer.
    if (got->size() < end) co_return std::unexpected(BlobError::chunk_too_short(s->hash, start, end, got->size()));
    // `end` is exclusive: 2 to 5 copies bytes 2, 3 and 4. The whole chunk has been read and
    // hashed, however short the range.
    out.assign(got->begin() + static_cast<std::ptrdiff_t>(start), got->begin() + static_cast<std::ptrdiff_t>(end));
    touched.push_back(s->hash);
  } else {
    const auto& m = *ref.as_manifest();
    // Each slice names a chunk and the bytes wanted inside it. For chunks of 4 and 4 bytes, the
    // range 3 to 6 takes [3, 4) of the first and [0, 2) of the second.
    auto slices = blob::byte_range_to_chunks(ref, start, end);
    if (!slices) co_return std::unexpected(slices.error());
    std::vector<Hash32> hashes;
    for (const auto& sl : *slices) hashes.push_back(m.chunks[sl.index].hash);
    out.reserve(end - start);
    const detail::Prefault prefault(out);
    auto read = co_await detail::fetch_in_order(shared_from_this(), hashes, [&](std::size_t i, rezaz::Payload p) -> BlobResult<void> {
      const ByteView bytes = p.view();
      const auto& sl = (*slices)[i];
      // Tested before the iterators are formed, because a slice past the chunk's end, or one
      // running backwards, would make the insert undefined.
      if (sl.from > sl.to || bytes.size() < sl.to) {
        return std::unexpected(BlobError::chunk_too_short(hashes[i], sl.from, sl.to, bytes.size()));
      }
      out.insert(out.end(), bytes.begin() + sl.from, bytes.begin() + sl.to);
      touched.push_back(hashes[i]);
      return {};
    });
    if (!read) co_return std::unexpected(read.error());
  }
  // A chunk gets one full read of heat however little of it was wanted. Range reads do not move
  // blobs_fetched.
  record_heat(touched);
  co_return out;
}

// ---- operations this store does not offer ----

namespace {
// The operations below report their refusal as a backend error in the result and do not throw, so
// callers handle it like any other failed call.
BlobError not_offered(std::string_view op) {
  return BlobError::backend(fmt::format("mesh blob: {} is not supported by this store", op));
}
}  // namespace

rt::awaitable<BlobResult<blob::BlobStreamPtr>> MeshBlobAdapter::fetch_stream(const BlobRef&) {
  co_return std::unexpected(not_offered("fetch_stream"));
}
rt::awaitable<BlobResult<void>> MeshBlobAdapter::store_stream(const BlobRef&, blob::BlobStreamPtr,
                                                              std::optional<std::uint64_t>) {
  co_return std::unexpected(not_offered("store_stream"));
}
// The message names the operation "delete", although the method is called remove.
rt::awaitable<BlobResult<void>> MeshBlobAdapter::remove(const BlobRef&) { co_return std::unexpected(not_offered("delete")); }
rt::awaitable<BlobResult<void>> MeshBlobAdapter::prefetch(const BlobRef&) {
  co_return std::unexpected(not_offered("prefetch"));
}
rt::awaitable<BlobResult<blob::BlobStat>> MeshBlobAdapter::stat(const BlobRef&) {
  co_return std::unexpected(not_offered("stat"));
}
rt::awaitable<BlobResult<std::vector<BlobRef>>> MeshBlobAdapter::list() { co_return std::unexpected(not_offered("list")); }

}  // namespace vyx::meshblob
