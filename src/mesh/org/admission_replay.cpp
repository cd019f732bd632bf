/*
 * Keeps the replay table and the per-peer failure buckets, each behind its own mutex.
 * AdmissionReplayGuard::admit looks up the caller's call id first, then tests the limits from
 * narrow to wide, and clears expired entries when a limit is hit. ReplayState holds the entries
 * and separate counters for them, so code that puts in or takes out an entry must pair that with
 * add or release. The failure limiter works out refills from elapsed time when a peer is next
 * looked at.
 */
#include "mesh/org/admission_replay.h"

#include <fmt/format.h>

#include <limits>
#include <vector>

namespace vyx::mesh::org {

std::string message(const ReplayConfigError& e) {
  using R = ReplayConfigError::Rule;
  switch (e.rule) {
    case R::MaxEntriesZero: return "replay max_entries must be > 0";
    case R::PerCallerZero: return "replay max_entries_per_caller must be > 0";
    case R::PerCallerNotBelowMax:
      return fmt::format("replay max_entries_per_caller ({}) must be < max_entries ({})", e.first, e.second);
    case R::PerExternalOrgZero: return "replay max_entries_per_external_org must be > 0";
    case R::ReserveNotBelowMax:
      return fmt::format(
          "replay owner_reserved_entries ({}) must be < max_entries ({}); a reserve at or above the global cap "
          "leaves external callers nothing",
          e.first, e.second);
    case R::PerExternalOrgAbovePool:
      return fmt::format(
          "replay max_entries_per_external_org ({}) must be <= the external pool ({} = max_entries - "
          "owner_reserved_entries)",
          e.first, e.second);
  }
  return "replay max_entries must be > 0";
}

std::expected<void, ReplayConfigError> validate(const AdmissionReplayConfig& c) noexcept {
  using R = ReplayConfigError::Rule;
  if (c.max_entries == 0) return std::unexpected(ReplayConfigError{R::MaxEntriesZero});
  if (c.max_entries_per_caller == 0) return std::unexpected(ReplayConfigError{R::PerCallerZero});
  // Strictly below, so that one caller cannot fill the whole table alone.
  if (c.max_entries_per_caller >= c.max_entries) {
    return std::unexpected(ReplayConfigError{R::PerCallerNotBelowMax, c.max_entries_per_caller, c.max_entries});
  }
  if (c.max_entries_per_external_org == 0) return std::unexpected(ReplayConfigError{R::PerExternalOrgZero});
  if (c.owner_reserved_entries >= c.max_entries) {
    return std::unexpected(ReplayConfigError{R::ReserveNotBelowMax, c.owner_reserved_entries, c.max_entries});
  }
  // Cannot wrap, since the reserve was just found to be below max_entries; the pool is at least 1.
  // The defaults give 65,536 - 16,384 = 49,152.
  const std::size_t pool = c.max_entries - c.owner_reserved_entries;
  if (c.max_entries_per_external_org > pool) {
    return std::unexpected(ReplayConfigError{R::PerExternalOrgAbovePool, c.max_entries_per_external_org, pool});
  }
  return {};
}

// ---- replay state ----

void ReplayState::add(const ReplayEntry& entry) {
  // Updates the counters and the earliest deadline; the caller stores the entry in the map itself.
  note_deadline(entry.deadline);
  ++total;
  ++per_org[entry.caller_org];
  if (entry.external) ++external_total;
}

void ReplayState::release(const ReplayEntry& entry) {
  --total;
  if (auto it = per_org.find(entry.caller_org); it != per_org.end() && --it->second == 0) per_org.erase(it);
  if (entry.external) --external_total;
}

void ReplayState::reclaim_all(MonoInstant now) {
  if (now < earliest_deadline) return;
  std::vector<ReplayEntry> removed;
  // Reset before the walk so that the surviving entries rebuild the true minimum through
  // note_deadline.
  earliest_deadline = MonoInstant::max();
  boost::unordered::erase_if(entries, [&](auto& caller) {
    boost::unordered::erase_if(caller.second, [&](const auto& call) {
      if (call.second.deadline > now) {
        note_deadline(call.second.deadline);
        return false;
      }
      removed.push_back(call.second);
      return true;
    });
    // Callers left without calls are dropped too, so the outer map does not fill with empty
    // tables.
    return caller.second.empty();
  });
  for (const ReplayEntry& e : removed) release(e);
}

// ---- replay guard ----

std::expected<std::unique_ptr<AdmissionReplayGuard>, ReplayConfigError> AdmissionReplayGuard::create(
    const AdmissionReplayConfig& config) {
  if (auto ok = validate(config); !ok) return std::unexpected(ok.error());
  return std::unique_ptr<AdmissionReplayGuard>(new AdmissionReplayGuard(config));
}

std::size_t AdmissionReplayGuard::live_total() const {
  // Expired entries are counted as well until something removes them.
  std::lock_guard lock(mu_);
  return state_.total;
}

ReplayOutcome AdmissionReplayGuard::admit(const identity::EntityId& caller, const OrgId& caller_org,
                                          const OrgId& provider_org, std::uint64_t call_id,
                                          const Bytes32& replay_key, MonoInstant deadline, MonoInstant now) {
  std::lock_guard lock(mu_);
  const bool external = caller_org != provider_org;
  const ReplayEntry fresh{deadline, replay_key, caller_org, external};

  auto caller_it = state_.entries.find(caller);
  if (caller_it != state_.entries.end()) {
    auto& calls = caller_it->second;
    if (auto it = calls.find(call_id); it != calls.end()) {
      ReplayEntry& old = it->second;
      // An entry is live strictly before its deadline; at the deadline itself the call id may be
      // used again.
      if (now < old.deadline) return old.replay_key == replay_key ? ReplayOutcome::Replay : ReplayOutcome::CallIdCollision;
      // An expired entry of the same call is replaced where it stands, without capacity checks.
      if (old.caller_org != caller_org || old.external != external) {
        // The counters change just when the organisation or its external status does. release has
        // to run before old is overwritten, as it reads the old organisation.
        state_.release(old);
        state_.add(fresh);
      }
      old = fresh;
      state_.note_deadline(fresh.deadline);
      return ReplayOutcome::Admitted;
    }
    if (calls.size() >= config_.max_entries_per_caller) {
      // Sweeps this caller's own calls, which is cheaper than walking the whole table.
      boost::unordered::erase_if(calls, [&](const auto& call) {
        if (call.second.deadline > now) return false;
        state_.release(call.second);
        return true;
      });
      if (calls.size() >= config_.max_entries_per_caller) return ReplayOutcome::PerCallerReplayCapacity;
      // A later limit may still refuse the call, and an empty table must not stay behind.
      // caller_it and calls are invalid after this.
      if (calls.empty()) state_.entries.erase(caller_it);
    }
  }

  // One walk per admission is enough: now does not change, so a second walk would find nothing
  // more.
  bool reclaimed = false;
  auto reclaim_once = [&] {
    if (!reclaimed) state_.reclaim_all(now);
    reclaimed = true;
  };
  // Callers of the provider's own organisation skip both external limits and meet only the overall
  // one, which is how the reserved share stays open to them.
  if (external) {
    auto org_count = [&] {
      auto it = state_.per_org.find(caller_org);
      return it == state_.per_org.end() ? std::size_t{0} : it->second;
    };
    if (org_count() >= config_.max_entries_per_external_org) {
      reclaim_once();
      if (org_count() >= config_.max_entries_per_external_org) return ReplayOutcome::PerOrganizationReplayCapacity;
    }
    const std::size_t pool = config_.max_entries - config_.owner_reserved_entries;
    if (state_.external_total >= pool) {
      reclaim_once();
      if (state_.external_total >= pool) return ReplayOutcome::ExternalPoolReplayCapacity;
    }
  }
  if (state_.total >= config_.max_entries) {
    reclaim_once();
    if (state_.total >= config_.max_entries) return ReplayOutcome::ReplayCapacity;
  }
  // The caller is looked up afresh because a reclamation may have erased or moved its table. The
  // call id is known to be absent here.
  state_.entries[caller].emplace(call_id, fresh);
  state_.add(fresh);
  return ReplayOutcome::Admitted;
}

// ---- failure limiter ----

std::unique_ptr<AdmissionFailureLimiter> AdmissionFailureLimiter::with_defaults() {
  return std::unique_ptr<AdmissionFailureLimiter>(new AdmissionFailureLimiter(AdmissionRateLimitConfig{}));
}

std::expected<std::unique_ptr<AdmissionFailureLimiter>, ReplayConfigError> AdmissionFailureLimiter::try_new(
    const AdmissionRateLimitConfig& config) {
  using R = ReplayConfigError::Rule;
  // A refill rate of 0 would be a division by zero in refill().
  if (config.burst == 0 || config.refill_per_sec == 0) return std::unexpected(ReplayConfigError{R::PerCallerZero});
  // With no room for peers, on_failure would look for the oldest bucket in an empty map.
  if (config.max_peers == 0) return std::unexpected(ReplayConfigError{R::MaxEntriesZero});
  return std::unique_ptr<AdmissionFailureLimiter>(new AdmissionFailureLimiter(config));
}

void AdmissionFailureLimiter::refill(PeerBucket& b, MonoInstant now) const noexcept {
  if (now <= b.last_refill) return;
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(now - b.last_refill).count();
  // last_refill stays put here, so short gaps add up; moving it would keep a peer that asks
  // several times a second from being refilled.
  if (secs < 1) return;
  const auto whole = static_cast<std::uint64_t>(secs);
  const std::uint64_t room = config_.burst - std::min(b.tokens, config_.burst);
  // Any overflow of whole * refill lands on the burst as well.
  const bool fills = whole >= (room + config_.refill_per_sec - 1) / config_.refill_per_sec;
  b.tokens = fills ? config_.burst : b.tokens + static_cast<std::uint32_t>(whole * config_.refill_per_sec);
  b.last_refill = now;
}

bool AdmissionFailureLimiter::may_attempt(std::uint64_t peer_node, MonoInstant now) {
  std::lock_guard lock(mu_);
  auto it = buckets_.find(peer_node);
  if (it == buckets_.end()) return true;
  refill(it->second, now);
  it->second.last_seen = now;
  return it->second.tokens > 0;
}

void AdmissionFailureLimiter::on_failure(std::uint64_t peer_node, MonoInstant now) {
  std::lock_guard lock(mu_);
  auto it = buckets_.find(peer_node);
  if (it == buckets_.end()) {
    if (buckets_.size() >= config_.max_peers) {
      auto oldest = buckets_.begin();
      for (auto b = buckets_.begin(); b != buckets_.end(); ++b) {
        if (b->second.last_seen < oldest->second.last_seen) oldest = b;
      }
      buckets_.erase(oldest);
    }
    // A new peer starts with a full bucket, so its first failure under the defaults leaves 63
    // tokens.
    it = buckets_.emplace(peer_node, PeerBucket{config_.burst, now, now}).first;
  }
  PeerBucket& b = it->second;
  refill(b, now);
  if (b.tokens > 0) --b.tokens;
  b.last_seen = now;
}

std::size_t AdmissionFailureLimiter::tracked_peers() const {
  std::lock_guard lock(mu_);
  return buckets_.size();
}

}  // namespace vyx::mesh::org
