#pragma once

#include <chrono>
#include <cstddef>
#include <memory>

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
};

// What the expiry task sweeps: one fold's shared core.
class ExpirySweep {
 public:
  virtual ~ExpirySweep() = default;
  // Removes every entry whose expiry is at or before `now`, with one change signal when
  // anything went.
  virtual SweepReport sweep_expired(MonoTime now) = 0;
};

// The background sweep of one fold: ticks every period (the first at once) and sweeps the
// fold it was given while the fold exists. It holds the fold only weakly and ends at the first
// tick after the fold is gone; destroying the handle cancels it at once.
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
