/*
 * Keeps one row per provider interest, holding the branches of its downstreams, the aggregate last
 * acted upon and an optional floor. Changes to branches end in a comparison of the shortest live
 * interval with that stored aggregate, which yields the action for the caller. A per-downstream
 * row count is kept in step with the branches, so every path that adds or erases one must adjust
 * it. Expired branches stop counting towards the aggregate at once but stay stored, and counted,
 * until something removes them.
 */
#include "mesh/node/internal/sensing/table.h"

#include <limits>

namespace vyx::mesh::node::sensing {

MonoTime saturating_add(MonoTime at, const WireDuration& d) noexcept {
  using Ns = std::chrono::nanoseconds;
  const auto room = MonoTime::max() - at;
  // The sum is compared in 128 bits, before any narrowing, so a huge duration cannot wrap. With 5
  // ns of room, 4 ns is added normally, while 5 ns or more gives the maximum. Past this test the
  // value fits the signed 64-bit cast below.
  const unsigned __int128 ns = d.total_nanos();
  if (room.count() < 0 || ns >= static_cast<unsigned __int128>(std::chrono::duration_cast<Ns>(room).count())) {
    return MonoTime::max();
  }
  return at + std::chrono::duration_cast<MonoTime::duration>(Ns(static_cast<std::int64_t>(ns)));
}

namespace {

bool live(const DownstreamEntry& e, MonoTime now) { return now < e.expires_at; }

// With upstream 100 ms, an aggregate of 50 ms gives an update to 50 ms, 100 ms gives no change,
// and none gives a release. With neither set there is nothing to withdraw, so nothing changes.
RowAction action_between(const std::optional<WireDuration>& upstream, const std::optional<WireDuration>& aggregate) {
  if (!aggregate) return upstream ? RowAction::release() : RowAction::unchanged();
  if (upstream && *upstream == *aggregate) return RowAction::unchanged();
  return RowAction::update(*aggregate);
}

}  // namespace

// The pointer refers into the map: it survives changes to other rows but dangles once this row is
// erased.
const InterestEntry* InterestTable::row(const ProviderInterestKey& key) const {
  auto it = rows_.find(key);
  return it == rows_.end() ? nullptr : &it->second;
}
InterestEntry* InterestTable::row(const ProviderInterestKey& key) {
  auto it = rows_.find(key);
  return it == rows_.end() ? nullptr : &it->second;
}

std::uint64_t InterestTable::rows_of(const DownstreamId& downstream) const {
  auto it = downstream_rows_.find(downstream);
  return it == downstream_rows_.end() ? 0 : it->second;
}

void InterestTable::lower(const DownstreamId& d) {
  auto it = downstream_rows_.find(d);
  if (it == downstream_rows_.end()) return;
  // Erasing at zero keeps only downstreams that hold a branch in the map, so it does not grow with
  // departed peers.
  if (--it->second == 0) downstream_rows_.erase(it);
}

RegisterResult InterestTable::register_branch(const ProviderInterestKey& key, const DownstreamId& downstream,
                                              WireDuration interval, WireDuration lease,
                                              const std::array<std::uint8_t, 32>& scope, MonoTime now) {
  auto it = rows_.find(key);
  // An interval equal to the floor is accepted.
  if (it != rows_.end() && it->second.floor && interval < *it->second.floor) {
    return {RegisterResult::Kind::BelowFloor, {}, *it->second.floor};
  }
  // An expired branch not yet removed still makes this a refresh, as its row is already counted.
  const bool refresh = it != rows_.end() && it->second.downstreams.contains(downstream);
  if (!refresh && rows_of(downstream) >= row_limit_) return {RegisterResult::Kind::TooManyRows, {}, {}};
  // The row is created only after both refusals are ruled out, so a refused call leaves no empty
  // row behind.
  if (it == rows_.end()) it = rows_.emplace(key, InterestEntry{}).first;
  it->second.downstreams[downstream] = DownstreamEntry{scope, interval, lease, saturating_add(now, lease)};
  if (!refresh) ++downstream_rows_[downstream];
  return {RegisterResult::Kind::Registered, action_for(key, now), {}};
}

std::optional<WireDuration> InterestTable::aggregate(const ProviderInterestKey& key, MonoTime now) const {
  const InterestEntry* r = row(key);
  if (!r) return std::nullopt;
  std::optional<WireDuration> best;
  for (const auto& [id, e] : r->downstreams) {
    // With live branches at 200 ms and 100 ms and an expired one at 50 ms, the result is 100 ms.
    if (live(e, now) && (!best || e.interval < *best)) best = e.interval;
  }
  return best;
}

RowAction InterestTable::peek_action_for(const ProviderInterestKey& key, MonoTime now) const {
  const InterestEntry* r = row(key);
  if (!r) return RowAction::unchanged();
  return action_between(r->upstream, aggregate(key, now));
}

// Storing the aggregate consumes the change: a second call with the same branches and time returns
// Unchanged, so the caller must act on the first result.
RowAction InterestTable::action_for(const ProviderInterestKey& key, MonoTime now) {
  InterestEntry* r = row(key);
  if (!r) return RowAction::unchanged();
  const auto a = aggregate(key, now);
  const RowAction action = action_between(r->upstream, a);
  r->upstream = a;
  return action;
}

std::vector<DownstreamId> InterestTable::downstreams(const ProviderInterestKey& key, MonoTime now) const {
  std::vector<DownstreamId> out;
  if (const InterestEntry* r = row(key)) {
    for (const auto& [id, e] : r->downstreams) {
      if (live(e, now)) out.push_back(id);
    }
  }
  return out;
}

std::optional<DownstreamEntry> InterestTable::downstream_entry(const ProviderInterestKey& key,
                                                               const DownstreamId& downstream) const {
  const InterestEntry* r = row(key);
  if (!r) return std::nullopt;
  auto it = r->downstreams.find(downstream);
  if (it == r->downstreams.end()) return std::nullopt;
  return it->second;
}

std::optional<WireDuration> InterestTable::local_consumer_interval(const ProviderInterestKey& key, MonoTime now) const {
  const InterestEntry* r = row(key);
  if (!r) return std::nullopt;
  std::optional<WireDuration> best;
  for (const auto& [id, e] : r->downstreams) {
    if (id.is_local() && live(e, now) && (!best || e.interval < *best)) best = e.interval;
  }
  return best;
}

template <class Pick>
void InterestTable::remove_from(std::map<ProviderInterestKey, InterestEntry>::iterator it, Pick pick, MonoTime now,
                                RowActions& out) {
  auto& branches = it->second.downstreams;
  for (auto b = branches.begin(); b != branches.end();) {
    if (pick(b->first, b->second)) {
      // The count is lowered first because the erase destroys the key it is read from.
      lower(b->first);
      b = branches.erase(b);
    } else {
      ++b;
    }
  }
  // Copied because the row, and the key inside it, may be erased before the action is reported.
  const ProviderInterestKey key = it->first;
  // Computed while the row still exists: an emptied row needs its stored upstream to yield a
  // release, and a missing row would give Unchanged.
  const RowAction action = action_for(key, now);
  if (branches.empty()) rows_.erase(it);
  if (action.kind != RowAction::Kind::Unchanged) out.emplace_back(key, action);
}

RowActions InterestTable::deregister(const Digest256& interest, std::optional<std::uint64_t> provider,
                                     const DownstreamId& downstream, MonoTime now) {
  RowActions out;
  for (auto it = rows_.begin(); it != rows_.end();) {
    // The successor is taken first since remove_from may erase this row; erasing from a std::map
    // leaves other iterators valid.
    auto next = std::next(it);
    const bool selected = it->first.interest == interest && (!provider || it->first.provider == *provider) &&
                          it->second.downstreams.contains(downstream);
    if (selected) remove_from(it, [&](const DownstreamId& id, const DownstreamEntry&) { return id == downstream; }, now, out);
    it = next;
  }
  return out;
}

RowActions InterestTable::remove_downstream(std::uint64_t peer, MonoTime now) {
  RowActions out;
  const DownstreamId gone = DownstreamId::peer(peer);
  for (auto it = rows_.begin(); it != rows_.end();) {
    auto next = std::next(it);
    if (it->second.downstreams.contains(gone)) {
      remove_from(it, [&](const DownstreamId& id, const DownstreamEntry&) { return id == gone; }, now, out);
    }
    it = next;
  }
  return out;
}

RowActions InterestTable::expire(MonoTime now) {
  RowActions out;
  for (auto it = rows_.begin(); it != rows_.end();) {
    auto next = std::next(it);
    // Runs even on rows that lose no branch, so a difference left pending by on_refusal is
    // reported here too.
    remove_from(it, [&](const DownstreamId&, const DownstreamEntry& e) { return !live(e, now); }, now, out);
    it = next;
  }
  return out;
}

std::vector<DownstreamId> InterestTable::remove_branch(const ProviderInterestKey& key) {
  std::vector<DownstreamId> out;
  auto it = rows_.find(key);
  if (it == rows_.end()) return out;
  for (const auto& [id, e] : it->second.downstreams) {
    // Expired branches are lowered and returned as well, since they were still counted.
    lower(id);
    out.push_back(id);
  }
  rows_.erase(it);
  return out;
}

std::pair<std::vector<DownstreamId>, RowAction> InterestTable::on_refusal(const ProviderInterestKey& key,
                                                                         WireDuration floor, MonoTime now) {
  auto it = rows_.find(key);
  if (it == rows_.end()) return {{}, RowAction::unchanged()};
  // Stored before the branches are filtered, so a later register_branch below it is refused while
  // the row lasts.
  it->second.floor = floor;
  std::vector<DownstreamId> removed;
  auto& branches = it->second.downstreams;
  for (auto b = branches.begin(); b != branches.end();) {
    if (b->second.interval < floor) {
      lower(b->first);
      removed.push_back(b->first);
      b = branches.erase(b);
    } else {
      ++b;
    }
  }
  // Peeked, so the change stays pending. With upstream 50 ms, branches at 50 ms and 200 ms and a
  // floor of 100 ms, the 50 ms branch goes and the action is an update to 200 ms; upstream remains
  // 50 ms, and the next action_for gives that update again.
  const RowAction action = peek_action_for(key, now);
  if (branches.empty()) rows_.erase(it);
  return {std::move(removed), action};
}

// Branches and upstream stay as they are; shorter intervals are simply no longer refused by
// register_branch.
void InterestTable::invalidate_provider_floors(std::uint64_t provider) {
  for (auto& [key, entry] : rows_) {
    if (key.provider == provider) entry.floor.reset();
  }
}

}  // namespace vyx::mesh::node::sensing
