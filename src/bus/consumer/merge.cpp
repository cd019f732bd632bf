#include "bus/consumer/merge.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <limits>
#include <unordered_map>
#include <unordered_set>

#include "bus/consumer/cursor.h"
#include "core/rt/runtime.h"

namespace vyx::bus {

namespace asio = boost::asio;

namespace {

// Reads every shard at once and gives the outcomes in list order; an exception from a read
// counts as a failed read. The poll waits for all of them. Each read runs on a strand of its
// own, so that the back end's work on the pages (parsing them) is spread over the runtime's
// threads instead of queuing on the poll's.
struct Reads {
  std::vector<std::optional<ShardPollResult>> results;
  std::optional<AdapterError> first_error;  // of the first shard in list order whose read failed
};

AdapterError failed_read(std::uint16_t shard) {
  return AdapterError::fatal("the read of shard " + std::to_string(shard) + " failed");
}

// Small reads of events the back end holds in memory, one shard after another in the poll's
// own task: each costs a copy of a few events, less than a spawn and a hand-over between
// threads, and a consumer polling for single events sees them that much sooner.
rt::awaitable<Reads> read_in_turn(Adapter& adapter, const std::vector<std::uint16_t>& shards,
                                  const CompositeCursor& start, std::uint64_t read_size,
                                  PollMerger::ReadBuffers& buffers) {
  Reads reads;
  reads.results.resize(shards.size());
  for (std::size_t i = 0; i < shards.size(); ++i) {
    std::optional<std::string> from;
    if (auto pos = start.get(shards[i])) from = **pos;
    std::optional<AdapterError> error;
    try {
      auto outcome = co_await adapter.poll_shard_into(shards[i], std::move(from), read_size, buffers.take());
      if (outcome) {
        reads.results[i] = std::move(*outcome);
      } else {
        error = std::move(outcome.error());
      }
    } catch (...) {
      error = failed_read(shards[i]);
    }
    if (error && !reads.first_error) reads.first_error = std::move(*error);
  }
  co_return reads;
}

// Whether the reads are small enough to run in the poll's task: each asks for at most
// kInlineReadSize events, or the shards hold no more than that between them.
bool read_in_place(const Adapter& adapter, const std::vector<std::uint16_t>& shards, std::uint64_t read_size) {
  if (read_size <= PollMerger::kInlineReadSize) return true;
  std::uint64_t held = 0;
  for (const auto id : shards) {
    const auto n = adapter.held_events(id);
    if (!n) return false;
    held += std::min(*n, read_size);
    if (held > PollMerger::kInlineReadSize) return false;
  }
  return true;
}

rt::awaitable<Reads> read_all(const std::shared_ptr<Adapter>& adapter, const std::vector<std::uint16_t>& shards,
                              const CompositeCursor& start, std::uint64_t read_size, PollMerger::ReadBuffers& buffers) {
  if (adapter->reads_held_events() && read_in_place(*adapter, shards, read_size)) {
    co_return co_await read_in_turn(*adapter, shards, start, read_size, buffers);
  }
  auto ex = co_await asio::this_coro::executor;
  const auto runtime = rt::Runtime::current();
  using Op = decltype(asio::co_spawn(asio::make_strand(ex), adapter->poll_shard_into(0, std::nullopt, 0, {}),
                                     asio::deferred));
  std::vector<Op> ops;
  ops.reserve(shards.size());
  for (auto id : shards) {
    std::optional<std::string> from;
    if (auto pos = start.get(id)) from = **pos;
    auto strand = runtime ? asio::make_strand(runtime->executor()) : asio::make_strand(ex);
    ops.push_back(asio::co_spawn(strand, adapter->poll_shard_into(id, std::move(from), read_size, buffers.take()),
                                 asio::deferred));
  }
  auto [order, errors, outcomes] = co_await asio::experimental::make_parallel_group(std::move(ops))
                                       .async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
  (void)order;
  Reads reads;
  reads.results.resize(shards.size());
  for (std::size_t i = 0; i < shards.size(); ++i) {
    if (!errors[i] && outcomes[i]) {
      reads.results[i] = std::move(*outcomes[i]);
    } else if (!reads.first_error) {
      reads.first_error = errors[i] ? failed_read(shards[i]) : outcomes[i].error();
    }
  }
  co_return reads;
}

template <typename T>
void push_once(std::vector<T>& list, std::unordered_set<T>& seen, T v) {
  if (seen.insert(v).second) list.push_back(v);
}

// Steps after the reads: merge in shard-list order, filter, order, cut to the limit and work
// out the next cursor.
ConsumeResponse merge_results(ConsumeRequest& req, const std::vector<std::uint16_t>& shards,
                              const CompositeCursor& start, std::vector<std::optional<ShardPollResult>> results,
                              bool capped, PollMerger::ReadBuffers& buffers) {
  ConsumeResponse resp;
  resp.per_shard_limit_capped = capped;
  const bool filtered = req.filter.has_value();

  CompositeCursor filter_cursor;
  if (filtered) filter_cursor = start;

  std::unordered_set<std::uint16_t> failed_seen;
  std::unordered_set<std::uint16_t> refused;
  std::vector<std::uint16_t> more;
  // Without a filter, shards whose page held no event but gave a position past the entries it
  // skipped: they move there, or a run of unreadable entries longer than a page would hold
  // every later poll of the shard in place.
  std::vector<std::pair<std::uint16_t, std::string>> past_skipped;
  std::vector<SkippedEntry> skipped;
  std::size_t fetched = 0;
  for (const auto& r : results) fetched += r ? r->events.size() : 0;
  std::vector<StoredEvent> merged;
  merged.reserve(fetched);
  for (std::size_t i = 0; i < shards.size(); ++i) {
    const auto id = shards[i];
    auto& r = results[i];
    if (!r) {
      push_once(resp.failed_shards, failed_seen, id);
      continue;
    }
    if (filtered && r->next_id && !filter_cursor.set_checked(id, *r->next_id)) {
      refused.insert(id);
      push_once(resp.failed_shards, failed_seen, id);
      continue;
    }
    if (r->has_more) more.push_back(id);
    if (!filtered && r->events.empty() && r->next_id && !r->skipped.empty()) past_skipped.emplace_back(id, *r->next_id);
    for (auto& ev : r->events) merged.push_back(std::move(ev));
    for (auto& entry : r->skipped) skipped.push_back(std::move(entry));
  }
  for (auto& r : results) {
    if (r) buffers.give(std::move(r->events));
  }

  std::unordered_map<std::uint16_t, std::size_t> matched;
  if (filtered) {
    const auto compiled = req.filter->compile();
    std::erase_if(merged, [&](const StoredEvent& ev) { return !event_matches_filter(ev.raw, compiled); });
  }

  if (req.ordering == Ordering::kInsertionTs) {
    std::stable_sort(merged.begin(), merged.end(), [](const StoredEvent& a, const StoredEvent& b) {
      if (a.insertion_ts != b.insertion_ts) return a.insertion_ts < b.insertion_ts;
      if (a.shard_id != b.shard_id) return a.shard_id < b.shard_id;
      return compare_stream_ids(a.id, b.id) < 0;
    });
  }

  if (filtered) {
    for (const auto& ev : merged) ++matched[ev.shard_id];
  }

  const bool truncated = merged.size() > req.limit;
  if (truncated) merged.resize(static_cast<std::size_t>(req.limit));

  CompositeCursor next = filtered ? filter_cursor : start;

  // With a filter, shards whose matches were cut resume after their last returned event.
  std::unordered_set<std::uint16_t> cut;
  if (truncated && filtered) {
    std::unordered_map<std::uint16_t, std::size_t> returned;
    for (const auto& ev : merged) ++returned[ev.shard_id];
    for (const auto& [id, count] : matched) {
      if (returned[id] < count) {
        cut.insert(id);
        next.restore(id, start.get(id));
      }
    }
  }

  std::unordered_set<std::uint16_t> positioned;
  for (auto it = merged.rbegin(); it != merged.rend(); ++it) {
    if (!positioned.insert(it->shard_id).second) continue;
    if (filtered && !cut.contains(it->shard_id)) continue;
    if (!next.set_checked(it->shard_id, it->id)) {
      refused.insert(it->shard_id);
      push_once(resp.failed_shards, failed_seen, it->shard_id);
    }
  }
  for (const auto& [id, position] : past_skipped) {
    if (!next.set_checked(id, position)) {
      refused.insert(id);
      push_once(resp.failed_shards, failed_seen, id);
    }
  }
  if (!refused.empty()) {
    std::erase_if(merged, [&](const StoredEvent& ev) { return refused.contains(ev.shard_id); });
  }
  // A skipped entry is reported once its shard's position has moved past it; those after the
  // position are read again by the next poll.
  std::erase_if(skipped, [&](const SkippedEntry& entry) {
    if (refused.contains(entry.shard_id)) return true;
    const auto position = next.get(entry.shard_id);
    return !position || entry.id.empty() || compare_stream_ids(entry.id, **position) > 0;
  });
  resp.skipped = std::move(skipped);

  const bool changed = !next.same_positions(start);
  const bool advanced = !merged.empty() || changed;
  if (!more.empty() && !advanced) resp.stalled_shards = more;
  resp.next_id = advanced ? std::optional<std::string>(next.encode()) : req.cursor;
  resp.has_more = advanced && (!more.empty() || truncated || (filtered && merged.empty() && changed));
  resp.events = std::move(merged);
  return resp;
}

}  // namespace

rt::awaitable<std::expected<ConsumeResponse, ConsumerError>> PollMerger::poll(ConsumeRequest req) const {
  if (req.limit == 0) co_return ConsumeResponse{};

  CompositeCursor start;
  if (req.cursor) {
    auto decoded = CompositeCursor::decode(*req.cursor);
    if (!decoded) co_return std::unexpected(decoded.error());
    start = std::move(*decoded);
  }

  auto shards = req.shards ? *req.shards : shard_ids_;
  std::sort(shards.begin(), shards.end());
  shards.erase(std::unique(shards.begin(), shards.end()), shards.end());
  if (shards.empty()) co_return ConsumeResponse{};

  // Each shard is over-read by 2 (3 with a filter) times its even share of the limit.
  const std::uint64_t n = shards.size();
  const std::uint64_t share = std::max<std::uint64_t>(1, req.limit / n + (req.limit % n != 0));
  std::uint64_t product;
  if (__builtin_mul_overflow(share, std::uint64_t{req.filter ? 3u : 2u}, &product)) {
    product = std::numeric_limits<std::uint64_t>::max();
  }
  const auto read_size = std::min(product, kMaxPerShardRead);

  auto reads = co_await read_all(adapter_, shards, start, read_size, *buffers_);
  // Not one shard could be read: the back end is down, which an empty page must not hide.
  const bool any_read = std::any_of(reads.results.begin(), reads.results.end(), [](const auto& r) { return r.has_value(); });
  if (!any_read && reads.first_error) co_return std::unexpected(ConsumerError::from_adapter(std::move(*reads.first_error)));
  co_return merge_results(req, shards, start, std::move(reads.results), product > kMaxPerShardRead, *buffers_);
}

std::vector<StoredEvent> PollMerger::ReadBuffers::take() {
  std::lock_guard lock(mutex_);
  if (free_.empty()) return {};
  auto buffer = std::move(free_.back());
  free_.pop_back();
  kept_ -= buffer.capacity();
  return buffer;
}

void PollMerger::ReadBuffers::give(std::vector<StoredEvent> buffer) {
  if (buffer.capacity() == 0) return;
  buffer.clear();
  std::lock_guard lock(mutex_);
  if (kept_ + buffer.capacity() > kKeptEvents) return;  // freed outside the lock, on the way out
  kept_ += buffer.capacity();
  free_.push_back(std::move(buffer));
}

}  // namespace vyx::bus
