/*
 * Keeps results in numbered slots reached two ways: a hash map finds a slot by key, and a doubly
 * linked list of slot indices orders slots by last use. A hit moves its slot to the front and
 * returns a copy; a store fills a slot, puts it in front and then drops slots from the back until
 * both limits hold. Impl's helpers take no lock, so the public methods lock before calling them.
 */
#include "query/cache.h"

#include <limits>
#include <mutex>

#include "core/random.h"

namespace vyx::query {

namespace {

// k0 and k1 must stay fixed while the map holds entries, or stored keys would no longer be found.
struct KeyHash {
  std::uint64_t k0;
  std::uint64_t k1;
  std::size_t operator()(const CacheKey& key) const noexcept {
    std::uint64_t h = (key.query_digest ^ k0) * 0x9E3779B97F4A7C15ull;
    h ^= (key.scope ^ k1) + 0x632BE59BD9B4E019ull + (h << 6) + (h >> 2);
    // Multiplication carries differences only towards higher bits, so the high bits are folded
    // back into the low ones.
    return h ^ (h >> 29);
  }
};

constexpr std::uint64_t kRowOverheadBytes = 40;
constexpr std::size_t kNone = std::numeric_limits<std::size_t>::max();

// An age equal to the ttl counts as expired: with a ttl of 5 s, 4,999,999,999 ns is still served
// and 5,000,000,000 ns is not.
bool expired(const CachedResult& v, std::chrono::steady_clock::time_point now) {
  if (v.policy.kind != CachePolicy::Kind::TimeBound) return false;
  // get reads the clock before it waits for the lock, so another thread may store the entry after
  // now; its age is then zero instead of negative.
  const auto elapsed = now > v.inserted_at ? now - v.inserted_at : std::chrono::nanoseconds{0};
  const auto elapsed_ns = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count());
  // A ttl past what the monotonic clock can span never runs out.
  constexpr std::uint64_t kMaxSecs = std::numeric_limits<std::int64_t>::max() / 1'000'000'000;
  // Returning here also keeps the multiplication below within 64 bits.
  if (v.policy.ttl.secs >= kMaxSecs) return false;
  return elapsed_ns >= v.policy.ttl.secs * 1'000'000'000 + v.policy.ttl.nanos;
}

}  // namespace

// Two rows with payloads of 10 and 0 bytes count as 50 + 40 = 90.
std::uint64_t result_size_bytes(const std::vector<ResultRow>& rows) noexcept {
  std::uint64_t n = 0;
  for (const ResultRow& r : rows) n += kRowOverheadBytes + r.payload.size();
  return n;
}

// Entry slots in a vector, linked into a recency list from head (most recent) to tail, with
// vacant slots on a free stack. Invariants: map holds exactly the live slots; the list from head
// visits each live slot once; a slot is live or free, never both; total_bytes is the sum of the
// live slots' sizes.
struct LruResultCache::Impl {
  struct Node {
    std::size_t prev = kNone;
    std::size_t next = kNone;
    CachedResult value;
    CacheKey key;
    std::uint64_t size = 0;
  };

  Impl(std::size_t max_entries, std::uint64_t max_bytes)
      : map(0, KeyHash{core::random_u64("derira", "result cache hash key"),
                       core::random_u64("derira", "result cache hash key")}),
        max_entries(max_entries),
        max_bytes(max_bytes) {}

  void unlink(std::size_t i) {
    Node& n = nodes[i];
    // No neighbour on a side means the slot is at that end of the list, so head or tail moves
    // instead.
    if (n.prev != kNone) nodes[n.prev].next = n.next;
    else head = n.next;
    if (n.next != kNone) nodes[n.next].prev = n.prev;
    else tail = n.prev;
    n.prev = n.next = kNone;
  }
  void link_front(std::size_t i) {
    nodes[i].prev = kNone;
    nodes[i].next = head;
    if (head != kNone) nodes[head].prev = i;
    head = i;
    if (tail == kNone) tail = i;
  }
  void move_to_head(std::size_t i) {
    if (head == i) return;
    unlink(i);
    link_front(i);
  }
  // Turns a live slot into a vacant one. The node stays in the vector, so the indices of other
  // slots remain valid.
  void detach(std::size_t i) {
    unlink(i);
    map.erase(nodes[i].key);
    // Clamped at zero because a wrapped total would look huge and make insert evict everything.
    total_bytes = nodes[i].size > total_bytes ? 0 : total_bytes - nodes[i].size;
    nodes[i].value.rows.clear();
    // clear alone would keep the row vector's capacity in the vacant slot.
    nodes[i].value.rows.shrink_to_fit();
    free.push_back(i);
  }
  // Saturates, since a wrapped sum would look small and stop eviction.
  void add_bytes(std::uint64_t n) {
    total_bytes = n > std::numeric_limits<std::uint64_t>::max() - total_bytes
                      ? std::numeric_limits<std::uint64_t>::max()
                      : total_bytes + n;
  }

  mutable std::mutex mutex;
  std::vector<Node> nodes;
  std::vector<std::size_t> free;
  std::unordered_map<CacheKey, std::size_t, KeyHash> map;
  std::size_t head = kNone;
  std::size_t tail = kNone;
  std::uint64_t total_bytes = 0;
  const std::size_t max_entries;
  const std::uint64_t max_bytes;
};

LruResultCache::LruResultCache(std::size_t max_entries, std::uint64_t max_bytes)
    : impl_(std::make_unique<Impl>(max_entries, max_bytes)) {}

LruResultCache::~LruResultCache() = default;

std::optional<CachedResult> LruResultCache::get(const CacheKey& key) {
  return get_at(key, std::chrono::steady_clock::now());
}

std::optional<CachedResult> LruResultCache::get_at(const CacheKey& key,
                                                   std::chrono::steady_clock::time_point now) {
  std::lock_guard lock(impl_->mutex);
  auto it = impl_->map.find(key);
  if (it == impl_->map.end()) return std::nullopt;
  // Copied out because detach erases the map entry that it refers to.
  const std::size_t i = it->second;
  if (expired(impl_->nodes[i].value, now)) {
    impl_->detach(i);
    return std::nullopt;
  }
  impl_->move_to_head(i);
  return impl_->nodes[i].value;
}

void LruResultCache::insert(const CacheKey& key, CachedResult value) {
  Impl& c = *impl_;
  const std::uint64_t size = value.size_bytes;
  if (size > c.max_bytes) return;
  std::lock_guard lock(c.mutex);
  if (auto it = c.map.find(key); it != c.map.end()) {
    Impl::Node& n = c.nodes[it->second];
    c.total_bytes = n.size > c.total_bytes ? 0 : c.total_bytes - n.size;
    n.value = std::move(value);
    n.size = size;
    c.add_bytes(size);
    c.move_to_head(it->second);
  } else {
    std::size_t i;
    // Vacant slots are reused first, so the vector grows only when every slot is live.
    if (!c.free.empty()) {
      i = c.free.back();
      c.free.pop_back();
    } else {
      i = c.nodes.size();
      c.nodes.emplace_back();
    }
    c.nodes[i].value = std::move(value);
    c.nodes[i].key = key;
    c.nodes[i].size = size;
    c.link_front(i);
    c.map.emplace(key, i);
    c.add_bytes(size);
  }
  // The new entry is at the head and goes last. With max_bytes 100, entries of 60 (tail) and 30
  // plus a new 50 make 140; dropping the 60 leaves 80. With max_entries 0 even the new entry goes,
  // and the empty tail ends the loop.
  while ((c.map.size() > c.max_entries || c.total_bytes > c.max_bytes) && c.tail != kNone) {
    c.detach(c.tail);
  }
}

void LruResultCache::invalidate_all() {
  std::lock_guard lock(impl_->mutex);
  impl_->map.clear();
  impl_->nodes.clear();
  impl_->free.clear();
  impl_->head = impl_->tail = kNone;
  impl_->total_bytes = 0;
}

std::size_t LruResultCache::len() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->map.size();
}

// len takes the mutex, which is not recursive, so this must not be called with it held.
bool LruResultCache::is_empty() const { return len() == 0; }

std::uint64_t LruResultCache::total_bytes() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->total_bytes;
}

}  // namespace vyx::query
