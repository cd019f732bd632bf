#pragma once

// The asking side of "fold.query": an aggregator's latest summaries of one fold kind, kept in
// a small time-limited cache per (target, kind), or a summary made on demand (never cached).
//
// Wire records (compact binary encoding):
//   FoldQueryRequest   kind u16 | mode u8 (0 QueryLatest, 1 SummarizeNow)
//   FoldQueryResponse  0 Summaries: count, SummaryAnnouncement... | 1 Error: FoldQueryRpcError
//   SummaryAnnouncement source_subnet u32 | fold_kind u16 | generation u64 |
//                       buckets: count, (name string, count u64)...
//   FoldQueryRpcError  0 UnknownKind: kind u16 | 1 DecodeFailed: text

#include <boost/unordered/unordered_flat_map.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <shared_mutex>
#include <string>
#include <variant>
#include <vector>

#include "core/codec.h"
#include "mesh/fold/rpc.h"

namespace vyx::mesh::fold {

inline constexpr std::string_view kFoldQueryService = "fold.query";

struct SummaryBucket {
  std::string name;
  std::uint64_t count = 0;
  friend bool operator==(const SummaryBucket&, const SummaryBucket&) = default;
};

struct SummaryAnnouncement {
  std::uint32_t source_subnet = 0;
  std::uint16_t fold_kind = 0;
  std::uint64_t generation = 0;
  std::vector<SummaryBucket> buckets;
  friend bool operator==(const SummaryAnnouncement&, const SummaryAnnouncement&) = default;
};

enum class FoldQueryMode : std::uint8_t { QueryLatest = 0, SummarizeNow = 1 };

struct FoldQueryRequest {
  std::uint16_t kind = 0;
  FoldQueryMode mode = FoldQueryMode::QueryLatest;
  Bytes encode() const;
};

struct FoldQueryRpcError {
  struct UnknownKind {
    std::uint16_t kind;
    friend bool operator==(const UnknownKind&, const UnknownKind&) = default;
  };
  struct DecodeFailed {
    std::string text;
    friend bool operator==(const DecodeFailed&, const DecodeFailed&) = default;
  };
  std::variant<UnknownKind, DecodeFailed> error;
  friend bool operator==(const FoldQueryRpcError&, const FoldQueryRpcError&) = default;
};

using FoldQueryResponse = std::variant<std::vector<SummaryAnnouncement>, FoldQueryRpcError>;
// Bytes after the record are ignored.
core::Reader::Result<FoldQueryResponse> decode_fold_query_response(ByteView body);
Bytes encode_fold_query_response(const FoldQueryResponse& response);

struct FoldQueryClientError {
  struct Codec {
    std::string text;
    friend bool operator==(const Codec&, const Codec&) = default;
  };
  std::variant<RpcError, Codec, FoldQueryRpcError> error;  // Transport, Codec, Server
  bool is_transport() const noexcept { return error.index() == 0; }
  bool is_codec() const noexcept { return error.index() == 1; }
  bool is_server() const noexcept { return error.index() == 2; }
  friend bool operator==(const FoldQueryClientError&, const FoldQueryClientError&) = default;
};

class FoldQueryClient {
 public:
  using Result = std::expected<std::vector<SummaryAnnouncement>, FoldQueryClientError>;
  using ClockFn = std::function<RpcClock::time_point()>;

  explicit FoldQueryClient(std::shared_ptr<RpcCaller> node, ClockFn clock = &RpcClock::now);

  // Changed only while the owner holds the client exclusively. A ttl of zero disables the
  // cache (its entries stay).
  FoldQueryClient& with_ttl(std::chrono::nanoseconds ttl) noexcept;
  FoldQueryClient& with_deadline(std::chrono::nanoseconds deadline) noexcept;

  // From the cache while the entry is younger than ttl, else one call; a success is stored
  // (sweeping expired entries), a failure leaves the cache as it was.
  rt::awaitable<Result> query_latest(std::uint64_t target, std::uint16_t kind) const;
  // Always one call; the cache is neither read nor written.
  rt::awaitable<Result> query_summarize_now(std::uint64_t target, std::uint16_t kind) const;

  void invalidate_cache();
  void invalidate_target(std::uint64_t target);
  std::size_t cache_size() const;

 private:
  struct CacheKey {
    std::uint64_t target;
    std::string service;
    std::uint16_t kind;
    friend bool operator==(const CacheKey&, const CacheKey&) = default;
  };
  struct CacheKeyHash {
    std::size_t operator()(const CacheKey& k) const noexcept;
  };
  struct CacheEntry {
    std::vector<SummaryAnnouncement> summaries;
    RpcClock::time_point fetched_at;
  };
  struct Cache {
    mutable std::shared_mutex mu;
    boost::unordered_flat_map<CacheKey, CacheEntry, CacheKeyHash> map;
  };

  rt::awaitable<Result> issue_call(std::uint64_t target, std::uint16_t kind, FoldQueryMode mode) const;
  RpcClock::duration age(const CacheEntry& e) const;

  std::shared_ptr<RpcCaller> node_;
  std::shared_ptr<Cache> cache_;
  ClockFn clock_;
  std::chrono::nanoseconds ttl_{std::chrono::seconds(5)};
  std::chrono::nanoseconds deadline_{std::chrono::seconds(3)};
};

}  // namespace vyx::mesh::fold
