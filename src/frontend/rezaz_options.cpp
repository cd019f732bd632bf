/*
 * Checks log file options and builds the file configuration from them. rezaz_file_config runs
 * check_fsync before choosing a sync policy, and check_replication before replication_config. The
 * latter reports no errors: it clamps or falls back, so its result is meaningful only for options
 * that passed the check. Both replication functions apply the same defaults for absent fields,
 * which must be kept equal.
 */
#include "frontend/rezaz_options.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <unordered_set>

#include "core/json_text.h"


namespace vyx::frontend {

namespace {

RezazOptionsError refused(RezazOptionsError::Kind k, std::string text) { return {k, std::move(text)}; }

}  // namespace

rezaz::ReplicationConfig replication_config(const ReplicationOptions& r) {
  rezaz::ReplicationConfig c;
  // The clamp keeps the narrowing cast from wrapping, where 256 would become 0. After
  // check_replication it changes nothing, since larger factors were refused.
  c.factor = static_cast<std::uint8_t>(std::min<std::uint64_t>(r.factor.value_or(3), 255));
  c.heartbeat_ms = r.heartbeat_ms.value_or(500);
  const std::string placement = r.placement.value_or("standard");
  if (placement == "pinned") {
    c.placement = rezaz::PlacementStrategy::pinned_to(r.pinned_nodes.value_or(std::vector<std::uint64_t>{}));
  } else if (placement == "colocation_strict" || placement == "colocation-strict") {
    // Both spellings are accepted whatever dashed_names says; check_replication is where that flag
    // is enforced. An unknown word would silently keep the default placement.
    c.placement = rezaz::PlacementStrategy::colocation_strict();
  }
  c.leader_pinned = r.leader_pinned;
  const std::string under = r.on_under_capacity.value_or("withdraw");
  if (under == "evict_oldest" || under == "evict-oldest") c.on_under_capacity = rezaz::UnderCapacityPolicy::EvictOldest;
  if (r.budget_fraction) c.replication_budget_fraction = *r.budget_fraction;
  return c;
}

std::expected<void, RezazOptionsError> check_replication(const ReplicationOptions& r) {
  using K = RezazOptionsError::Kind;
  const std::uint64_t factor = r.factor.value_or(3);
  // Tested on the 64-bit value, because the built configuration holds a clamped one and would no
  // longer show the excess.
  if (factor > 255) return std::unexpected(refused(K::Replication, fmt::format("replication_factor must fit in u8 (got {})", factor)));
  const std::string placement = r.placement.value_or("standard");
  if (placement == "pinned") {
    if (!r.pinned_nodes) {
      return std::unexpected(refused(K::Replication, "replication_pinned_nodes required when replication_placement = 'pinned'"));
    }
    if (r.pinned_nodes->empty()) {
      return std::unexpected(
          refused(K::Replication, "replication_pinned_nodes must be non-empty when replication_placement = 'pinned'"));
    }
    // Membership is tested only for a pinned placement. With the other placements a pinned leader
    // goes on to rezaz::validate unexamined here.
    if (r.leader_pinned &&
        std::find(r.pinned_nodes->begin(), r.pinned_nodes->end(), *r.leader_pinned) == r.pinned_nodes->end()) {
      return std::unexpected(refused(
          K::Replication, fmt::format("replication_leader_pinned {} is not in replication_pinned_nodes", *r.leader_pinned)));
    }
  } else if (placement != "standard" && placement != "colocation_strict" &&
             !(r.dashed_names && placement == "colocation-strict")) {
    return std::unexpected(refused(
        K::Replication, "unknown replication_placement " + core::json::debug_quote(placement) +
                            "; expected 'standard', 'pinned', or 'colocation_strict'"));
  }
  const std::string under = r.on_under_capacity.value_or("withdraw");
  if (under != "withdraw" && under != "evict_oldest" && !(r.dashed_names && under == "evict-oldest")) {
    return std::unexpected(refused(K::Replication, "unknown replication_on_under_capacity " + core::json::debug_quote(under) +
                                                       "; expected 'withdraw' or 'evict_oldest'"));
  }
  // The checks above cover what the built configuration can't show, such as a misspelled word.
  // Remaining rules, such as a factor of 0, are left to validate, whose refusals carry the
  // separate kind ReplicationInvalid.
  if (auto ok = rezaz::validate(replication_config(r)); !ok) {
    return std::unexpected(refused(K::ReplicationInvalid, "replication config invalid: " + ok.error().message()));
  }
  return {};
}

std::expected<void, RezazOptionsError> check_fsync(const RezazFileOptions& o) {
  using K = RezazOptionsError::Kind;
  if (o.fsync_every_n && o.fsync_interval_ms) {
    return std::unexpected(refused(K::Fsync, "fsync_every_n and fsync_interval_ms are mutually exclusive"));
  }
  // An absent optional never equals 0, so this refuses only an explicit 0.
  if (o.fsync_every_n == 0u) return std::unexpected(refused(K::Fsync, "fsync_every_n must be > 0"));
  if (o.fsync_interval_ms == 0u) return std::unexpected(refused(K::Fsync, "fsync_interval_ms must be > 0"));
  return {};
}

std::expected<rezaz::RezazFileConfig, RezazOptionsError> rezaz_file_config(const RezazFileOptions& o) {
  rezaz::RezazFileConfig c;
  c.persistent = o.persistent;
  if (auto ok = check_fsync(o); !ok) return std::unexpected(ok.error());
  if (o.fsync_every_n) {
    c.fsync_policy = rezaz::FsyncPolicy::every_n(*o.fsync_every_n);
  } else if (o.fsync_interval_ms) {
    // Milliseconds become nanoseconds in two capped steps. The first cap keeps the unsigned
    // product from wrapping, the second keeps it within the signed range of the cast. 250 ms gives
    // 250,000,000 ns, while a count too large to represent gives INT64_MAX ns.
    const auto ms = std::min<std::uint64_t>(*o.fsync_interval_ms, UINT64_MAX / 1'000'000);
    c.fsync_policy = rezaz::FsyncPolicy::every(std::chrono::nanoseconds(static_cast<std::int64_t>(
        std::min<std::uint64_t>(ms * 1'000'000, static_cast<std::uint64_t>(INT64_MAX)))));
  }
  c.retention_max_events = o.retention_max_events;
  c.retention_max_bytes = o.retention_max_bytes;
  if (o.retention_max_age_ms) c.retention_max_age_ns = rezaz::retention_age_ns_from_ms(*o.retention_max_age_ms);
  if (o.replication) {
    // Must come before replication_config, which would turn bad values into defaults without a
    // word.
    if (auto ok = check_replication(*o.replication); !ok) return std::unexpected(ok.error());
    c.replication = replication_config(*o.replication);
  }
  return c;
}

}  // namespace vyx::frontend
