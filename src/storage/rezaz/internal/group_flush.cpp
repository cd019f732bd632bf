#include "storage/rezaz/internal/group_flush.h"

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <system_error>

#include "core/rt/spin.h"

namespace vyx::rezaz::detail {

namespace {

// How long a helper that has flushed keeps looking for the next round before it sleeps, and
// how long the caller looks for the helpers' end: a durable point that follows the previous
// one at once (the next append, then sync) finds its helpers awake.
constexpr auto kSpin = std::chrono::microseconds(200);

int flush_errno(int fd) {
  int r;
  do {
    r = ::fdatasync(fd);
  } while (r != 0 && errno == EINTR);
  return r == 0 ? 0 : errno;
}

// Busy-waits up to kSpin for `done()`, when a spinning place is free.
template <class Done>
bool spin_until(Done done) {
  rt::SpinPlace place;
  if (!place) return done();
  const auto until = std::chrono::steady_clock::now() + kSpin;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= until || !rt::spin_step()) return false;
  }
  return true;
}

}  // namespace

GroupFlush::~GroupFlush() {
  {
    std::lock_guard lock(mu_);
    stop_.store(true, std::memory_order_release);
  }
  work_.notify_all();
  for (auto& t : helpers_) t.join();
}

bool GroupFlush::start_helpers() {
  if (started_) return !helpers_.empty();
  started_ = true;
  try {
    for (std::size_t slot = 1; slot < files_; ++slot) {
      helpers_.emplace_back([this, slot] {
        ::pthread_setname_np(::pthread_self(), "vyx-rz-flush");
        helper(slot);
      });
    }
  } catch (const std::system_error&) {
    // The helpers that did start serve their files; the caller flushes the others itself.
  }
  return !helpers_.empty();
}

void GroupFlush::helper(std::size_t slot) {
  std::uint64_t seen = 0;
  for (;;) {
    auto ready = [&] {
      return stop_.load(std::memory_order_acquire) || round_.load(std::memory_order_acquire) != seen;
    };
    if (!spin_until(ready)) {
      std::unique_lock lock(mu_);
      work_.wait(lock, ready);
    }
    if (stop_.load(std::memory_order_acquire)) return;
    seen = round_.load(std::memory_order_acquire);
    if (const int fd = fds_[slot].load(std::memory_order_acquire); fd >= 0) {
      errors_[slot] = flush_errno(fd);
      if (pending_.fetch_sub(1, std::memory_order_acq_rel) == 1) {
        std::lock_guard lock(mu_);
        done_.notify_one();
      }
    }
  }
}

void GroupFlush::run(std::span<const int> fds, std::span<int> errors) {
  if (fds.empty()) return;
  const std::size_t shared = start_helpers() ? std::min(fds.size(), helpers_.size() + 1) : 1;
  for (std::size_t i = 1; i < files_; ++i) fds_[i].store(i < shared ? fds[i] : -1, std::memory_order_release);
  pending_.store(shared - 1, std::memory_order_release);
  {
    std::lock_guard lock(mu_);
    round_.fetch_add(1, std::memory_order_acq_rel);
  }
  if (shared > 1) work_.notify_all();
  errors[0] = flush_errno(fds[0]);
  for (std::size_t i = shared; i < fds.size(); ++i) errors[i] = flush_errno(fds[i]);
  auto all_done = [&] { return pending_.load(std::memory_order_acquire) == 0; };
  if (!spin_until(all_done)) {
    std::unique_lock lock(mu_);
    done_.wait(lock, all_done);
  }
  for (std::size_t i = 1; i < shared; ++i) errors[i] = errors_[i];
}

}  // namespace vyx::rezaz::detail
