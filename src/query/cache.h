#pragma once

// The result cache: finished queries' rows kept under a key, served again while their policy
// allows. LruResultCache is bounded both by entry count and by accounted bytes and evicts the
// least recently used entry first. One mutex guards all of its state, and every operation holds
// it to its end (a hit's deep copy included), so operations are atomic with respect to each
// other; a lookup and a later store of the same key are two operations, and the later of two
// stores wins.
//
// An expired entry leaves only when a lookup finds it expired, by eviction or by
// invalidate_all: until then it counts against both limits.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <unordered_map>
#include <vector>

#include "query/query.h"

namespace vyx::query {

// query_digest: SipHash-1-3 (zero keys) of the plan's encoding, length-prefixed (executor.h);
// scope: the executor's cache scope at lookup time.
struct CacheKey {
  std::uint64_t query_digest = 0;
  std::uint64_t scope = 0;
  friend bool operator==(const CacheKey&, const CacheKey&) = default;
};

// Permanent, or served only while less than `ttl` has passed since the store (a ttl of zero
// never serves).
struct CachePolicy {
  enum class Kind : std::uint8_t { Permanent, TimeBound };
  Kind kind = Kind::TimeBound;
  Duration ttl{5, 0};

  static CachePolicy permanent() { return {Kind::Permanent, {}}; }
  static CachePolicy time_bound(Duration ttl) { return {Kind::TimeBound, ttl}; }
};

struct CachedResult {
  std::vector<ResultRow> rows;
  std::chrono::steady_clock::time_point inserted_at;
  CachePolicy policy;
  // The accounted size: 40 bytes plus the payload per row.
  std::uint64_t size_bytes = 0;
};

// The accounted size of a result.
std::uint64_t result_size_bytes(const std::vector<ResultRow>& rows) noexcept;

class ResultCache {
 public:
  virtual ~ResultCache() = default;
  // A deep copy of the live, unexpired value under `key`; an expired one is removed.
  virtual std::optional<CachedResult> get(const CacheKey& key) = 0;
  virtual void insert(const CacheKey& key, CachedResult value) = 0;
  virtual void invalidate_all() = 0;
  virtual std::size_t len() const = 0;
  virtual bool is_empty() const = 0;
};

class LruResultCache final : public ResultCache {
 public:
  // The bindings' cache: 1,024 entries and 256 MiB.
  static constexpr std::size_t kDefaultMaxEntries = 1024;
  static constexpr std::uint64_t kDefaultMaxBytes = std::uint64_t{256} << 20;

  LruResultCache(std::size_t max_entries, std::uint64_t max_bytes);
  ~LruResultCache() override;

  std::optional<CachedResult> get(const CacheKey& key) override;
  // get as seen at monotonic instant `now`.
  std::optional<CachedResult> get_at(const CacheKey& key, std::chrono::steady_clock::time_point now);
  // A value larger than max_bytes is dropped; a stored key is replaced; then the least recently
  // used entries go while there are more than max_entries or more than max_bytes.
  void insert(const CacheKey& key, CachedResult value) override;
  void invalidate_all() override;
  std::size_t len() const override;
  bool is_empty() const override;
  std::uint64_t total_bytes() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vyx::query
