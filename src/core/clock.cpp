#include "core/clock.h"

#include <time.h>

#include <limits>

namespace vyx::core {

namespace {

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
constexpr std::uint64_t kRefreshNs = 1'000'000;

timespec read_clock(clockid_t id) noexcept {
  timespec ts{};
  ::clock_gettime(id, &ts);
  return ts;
}

// A reading with a negative total is before the epoch; tv_nsec is in [0, 1e9).
std::uint64_t scaled(std::int64_t secs, std::int64_t nanos, std::uint64_t per_sec,
                     std::uint64_t nanos_per_unit) noexcept {
  if (secs < 0) return 0;
  const auto s = static_cast<std::uint64_t>(secs);
  if (s > kMax / per_sec) return kMax;
  const std::uint64_t whole = s * per_sec;
  const std::uint64_t frac = nanos > 0 ? static_cast<std::uint64_t>(nanos) / nanos_per_unit : 0;
  return whole > kMax - frac ? kMax : whole + frac;
}

}  // namespace

std::uint64_t mono_ns() noexcept {
  const timespec ts = read_clock(CLOCK_MONOTONIC);
  return static_cast<std::uint64_t>(ts.tv_sec) * 1'000'000'000ULL +
         static_cast<std::uint64_t>(ts.tv_nsec);
}

std::uint64_t unix_ns_from(std::int64_t secs, std::int64_t nanos) noexcept {
  return scaled(secs, nanos, 1'000'000'000ULL, 1);
}

std::uint64_t unix_secs() noexcept {
  const timespec ts = read_clock(CLOCK_REALTIME);
  return ts.tv_sec < 0 ? 0 : static_cast<std::uint64_t>(ts.tv_sec);
}

std::uint64_t unix_us() noexcept {
  const timespec ts = read_clock(CLOCK_REALTIME);
  return scaled(ts.tv_sec, ts.tv_nsec, 1'000'000ULL, 1'000);
}

std::uint64_t unix_ns() noexcept {
  const timespec ts = read_clock(CLOCK_REALTIME);
  return unix_ns_from(ts.tv_sec, ts.tv_nsec);
}

ActivityStamp current_activity_stamp() noexcept {
  struct Cache {
    bool valid = false;
    std::uint64_t mono = 0;
    std::uint64_t wall = 0;
  };
  thread_local Cache cache;
  const std::uint64_t now = mono_ns();
  // A monotonic reading earlier than the cached one (it should not happen) keeps the cache.
  if (!cache.valid || (now >= cache.mono && now - cache.mono >= kRefreshNs)) cache = {true, now, unix_ns()};
  return {cache.wall, now};
}

std::uint64_t current_timestamp() noexcept { return current_activity_stamp().wall_ns; }

namespace {

struct BatchStamp {
  bool active = false;
  ActivityStamp stamp;
};
thread_local BatchStamp t_batch;

}  // namespace

ActivityBatch::ActivityBatch() noexcept : outer_(!t_batch.active) {
  if (outer_) t_batch = {true, current_activity_stamp()};
}

ActivityBatch::~ActivityBatch() {
  if (outer_) t_batch.active = false;
}

std::uint64_t mono_of_wall(std::uint64_t wall_ns, ActivityStamp now) noexcept {
  if (wall_ns <= now.wall_ns) {
    const std::uint64_t behind = now.wall_ns - wall_ns;
    return now.mono_ns > behind ? now.mono_ns - behind : 0;
  }
  const std::uint64_t ahead = wall_ns - now.wall_ns;
  return now.mono_ns > kMax - ahead ? kMax : now.mono_ns + ahead;
}

void ActivityTime::touch() noexcept {
  ActivityStamp now;
  if (t_batch.active) {
    // Made or touched since the batch began: the later reading stays.
    if (mono_.load(std::memory_order_relaxed) >= t_batch.stamp.mono_ns) return;
    now = t_batch.stamp;
  } else {
    now = current_activity_stamp();
  }
  store(now);
}

void ActivityTime::set_wall_ns(std::uint64_t ns) noexcept {
  wall_.store(ns, std::memory_order_relaxed);
  mono_.store(mono_of_wall(ns, current_activity_stamp()), std::memory_order_relaxed);
}

std::uint64_t ActivityTime::idle_ns() const noexcept {
  const std::uint64_t now = core::mono_ns();
  const std::uint64_t last = mono_.load(std::memory_order_relaxed);
  return now > last ? now - last : 0;
}

}  // namespace vyx::core
