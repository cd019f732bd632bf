#include "mesh/fold/query_client.h"

#include <mutex>

#include "mesh/fold/hash.h"

namespace vyx::mesh::fold {

namespace {

using core::Reader;
using core::Writer;

Reader::Result<SummaryAnnouncement> read_summary(Reader& r) {
  SummaryAnnouncement s;
  auto subnet = r.read_u32();
  if (!subnet) return std::unexpected(subnet.error());
  auto kind = r.read_u16();
  if (!kind) return std::unexpected(kind.error());
  auto gen = r.read_u64();
  if (!gen) return std::unexpected(gen.error());
  auto buckets = core::read_sequence<SummaryBucket>(r, [](Reader& rr) -> Reader::Result<SummaryBucket> {
    auto name = rr.read_string_owned();
    if (!name) return std::unexpected(name.error());
    auto count = rr.read_u64();
    if (!count) return std::unexpected(count.error());
    return SummaryBucket{std::move(*name), *count};
  });
  if (!buckets) return std::unexpected(buckets.error());
  s.source_subnet = *subnet;
  s.fold_kind = *kind;
  s.generation = *gen;
  s.buckets = std::move(*buckets);
  return s;
}

}  // namespace

Bytes FoldQueryRequest::encode() const {
  Bytes out;
  Writer w(out);
  w.write_u16(kind);
  w.write_u8(static_cast<std::uint8_t>(mode));
  return out;
}

Reader::Result<FoldQueryResponse> decode_fold_query_response(ByteView body) {
  Reader r(body);
  auto variant = r.read_variant(2);
  if (!variant) return std::unexpected(variant.error());
  if (*variant == 0) {
    auto list = core::read_sequence<SummaryAnnouncement>(r, read_summary, 4);
    if (!list) return std::unexpected(list.error());
    return FoldQueryResponse{std::move(*list)};
  }
  auto err = r.read_variant(2);
  if (!err) return std::unexpected(err.error());
  if (*err == 0) {
    auto kind = r.read_u16();
    if (!kind) return std::unexpected(kind.error());
    return FoldQueryResponse{FoldQueryRpcError{FoldQueryRpcError::UnknownKind{*kind}}};
  }
  auto text = r.read_string_owned();
  if (!text) return std::unexpected(text.error());
  return FoldQueryResponse{FoldQueryRpcError{FoldQueryRpcError::DecodeFailed{std::move(*text)}}};
}

Bytes encode_fold_query_response(const FoldQueryResponse& response) {
  Bytes out;
  Writer w(out);
  if (const auto* list = std::get_if<0>(&response)) {
    w.write_variant(0);
    w.write_count(list->size());
    for (const auto& s : *list) {
      w.write_u32(s.source_subnet);
      w.write_u16(s.fold_kind);
      w.write_u64(s.generation);
      w.write_count(s.buckets.size());
      for (const auto& b : s.buckets) {
        w.write_string(b.name);
        w.write_u64(b.count);
      }
    }
    return out;
  }
  w.write_variant(1);
  const auto& e = std::get<1>(response).error;
  if (const auto* k = std::get_if<FoldQueryRpcError::UnknownKind>(&e)) {
    w.write_variant(0);
    w.write_u16(k->kind);
  } else {
    w.write_variant(1);
    w.write_string(std::get<FoldQueryRpcError::DecodeFailed>(e).text);
  }
  return out;
}

std::size_t FoldQueryClient::CacheKeyHash::operator()(const CacheKey& k) const noexcept {
  return SeededHash{}(k.target) ^ (SeededHash{}(k.service) * 31) ^ k.kind;
}

FoldQueryClient::FoldQueryClient(std::shared_ptr<RpcCaller> node, ClockFn clock)
    : node_(std::move(node)), cache_(std::make_shared<Cache>()), clock_(std::move(clock)) {}

FoldQueryClient& FoldQueryClient::with_ttl(std::chrono::nanoseconds ttl) noexcept {
  ttl_ = ttl;
  return *this;
}
FoldQueryClient& FoldQueryClient::with_deadline(std::chrono::nanoseconds deadline) noexcept {
  deadline_ = deadline;
  return *this;
}

RpcClock::duration FoldQueryClient::age(const CacheEntry& e) const {
  const auto now = clock_();
  return now < e.fetched_at ? RpcClock::duration::zero() : now - e.fetched_at;
}

rt::awaitable<FoldQueryClient::Result> FoldQueryClient::issue_call(std::uint64_t target,
                                                                   std::uint16_t kind,
                                                                   FoldQueryMode mode) const {
  const Bytes body = FoldQueryRequest{kind, mode}.encode();
  const CallOptions options = CallOptions::with_timeout(deadline_, clock_());
  auto reply = co_await node_->call(target, std::string(kFoldQueryService), body, options);
  if (!reply) co_return std::unexpected(FoldQueryClientError{reply.error()});
  auto response = decode_fold_query_response(reply->body);
  if (!response) {
    co_return std::unexpected(FoldQueryClientError{FoldQueryClientError::Codec{core::message(response.error())}});
  }
  if (auto* list = std::get_if<0>(&*response)) co_return std::move(*list);
  co_return std::unexpected(FoldQueryClientError{std::get<1>(*response)});
}

rt::awaitable<FoldQueryClient::Result> FoldQueryClient::query_latest(std::uint64_t target,
                                                                     std::uint16_t kind) const {
  CacheKey key{target, std::string(kFoldQueryService), kind};
  if (ttl_ != std::chrono::nanoseconds::zero()) {
    std::shared_lock lock(cache_->mu);
    auto it = cache_->map.find(key);
    if (it != cache_->map.end() && age(it->second) < ttl_) co_return it->second.summaries;
  }
  auto answer = co_await issue_call(target, kind, FoldQueryMode::QueryLatest);
  if (!answer) co_return answer;
  if (ttl_ != std::chrono::nanoseconds::zero()) {
    std::unique_lock lock(cache_->mu);
    boost::unordered::erase_if(cache_->map, [&](const auto& kv) { return age(kv.second) >= ttl_; });
    cache_->map.insert_or_assign(std::move(key), CacheEntry{*answer, clock_()});
  }
  co_return answer;
}

rt::awaitable<FoldQueryClient::Result> FoldQueryClient::query_summarize_now(std::uint64_t target,
                                                                            std::uint16_t kind) const {
  return issue_call(target, kind, FoldQueryMode::SummarizeNow);
}

void FoldQueryClient::invalidate_cache() {
  std::unique_lock lock(cache_->mu);
  cache_->map.clear();
}

void FoldQueryClient::invalidate_target(std::uint64_t target) {
  std::unique_lock lock(cache_->mu);
  boost::unordered::erase_if(cache_->map, [&](const auto& kv) { return kv.first.target == target; });
}

std::size_t FoldQueryClient::cache_size() const {
  std::shared_lock lock(cache_->mu);
  return cache_->map.size();
}

}  // namespace vyx::mesh::fold
