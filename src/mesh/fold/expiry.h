#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>

#include "mesh/fold/change_counter.h"

namespace vyx::rt {
class Handle;
}

namespace vyx::mesh::fold {

using MonoTime = std::chrono::steady_clock::time_point;

// The period every fold sweeps at.
inline constexpr std::chrono::milliseconds kExpiryPeriod{500};
// Keys collected under the read lock and removed under the write locks per batch, so a sweep
// holds apply up for one batch at a time.
inline constexpr std::size_t kSweepBatch = 1024;

struct SweepReport {
  std::size_t removed = 0;
  std::size_t batches = 0;  // write-locked removal phases
  std::optional<MonoTime> next_expiry;  // the earliest expiry of the entries left, if any
};

// What the expiry task sweeps: one fold's shared core.
class ExpirySweep {
 public:
  virtual ~ExpirySweep() = default;
  // Removes every entry whose expiry is at or before `now`, with one change signal when
  // anything went.
  virtual SweepReport sweep_expired(MonoTime now) = 0;
  // Advanced by every change of the fold (an apply among them).
  virtual const ChangeCounter& changes() const = 0;
};

// The background sweep of one fold: sweeps on ticks every period (the first at once) while the
// fold exists, sleeping through the ticks at which nothing can be due: from one sweep it waits
// for the tick at or after the earliest expiry the sweep left, or, once the fold changes (an
// apply may bring an earlier one), for the next tick. So an entry goes at the same tick as if
// every tick swept. It holds the fold only weakly and ends at its first look after the fold is
// gone; destroying the handle cancels it at once.
class ExpiryTask {
 public:
  ExpiryTask() noexcept;
  ExpiryTask(ExpiryTask&&) noexcept;
  ExpiryTask& operator=(ExpiryTask&&) noexcept;
  ~ExpiryTask();

  bool running() const noexcept;

 private:
  friend ExpiryTask spawn_expiry_task(const rt::Handle&, std::chrono::milliseconds,
                                      std::weak_ptr<ExpirySweep>);
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// `period` must be greater than zero.
ExpiryTask spawn_expiry_task(const rt::Handle& runtime, std::chrono::milliseconds period,
                             std::weak_ptr<ExpirySweep> fold);

}  // namespace vyx::mesh::fold
