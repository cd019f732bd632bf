#include "core/rt/fork_join.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

#include "core/rt/spin.h"

namespace vyx::rt {

namespace {

// How long a helper looks for the next piece of work before it sleeps: a piece that follows at
// once (the caller's next batch was already waiting) finds it awake; anything later wakes it.
constexpr auto kSpinFor = std::chrono::microseconds(20);
// How many pause steps the asking thread waits for the helpers' last items before it yields.
constexpr int kWaitSteps = 256;
// The item index of a piece being set up: at or past the count of every piece shared out.
constexpr std::uint64_t kClosed = UINT32_MAX;

}  // namespace

struct ForkJoinTeam::Impl {
  // The next item to claim: the piece of work's number in the high 32 bits, the item's index
  // in the low 32. A helper claims items with a compare-and-swap on the whole word, so a helper
  // that looks late, after the piece ended and the next one began, claims nothing of either.
  std::atomic<std::uint64_t> next{0};
  // The number of the latest piece of work: what sleeping helpers wait on.
  std::atomic<std::uint32_t> piece{0};
  std::atomic<std::size_t> count{0};
  std::atomic<std::size_t> grain{1};
  std::atomic<Item> item{nullptr};
  std::atomic<void*> context{nullptr};
  // Items of the current piece that have returned.
  std::atomic<std::size_t> done{0};
  std::atomic<bool> stop{false};
  std::uint32_t current = 0;
  std::vector<std::thread> threads;

  // Claims and runs the next grain of piece `p`; false when none is left or the piece is over.
  bool work_one(std::uint32_t p) noexcept {
    std::uint64_t v = next.load(std::memory_order_acquire);
    for (;;) {
      if (static_cast<std::uint32_t>(v >> 32) != p) return false;
      const std::size_t index = static_cast<std::uint32_t>(v);
      const std::size_t n = count.load(std::memory_order_acquire);
      if (index >= n) return false;
      const std::size_t take = std::min(grain.load(std::memory_order_relaxed), n - index);
      if (!next.compare_exchange_weak(v, v + take, std::memory_order_acq_rel, std::memory_order_acquire)) continue;
      // The piece stays open (and its item and context as they are) until these items return.
      const Item f = item.load(std::memory_order_relaxed);
      void* const c = context.load(std::memory_order_relaxed);
      for (std::size_t i = index; i < index + take; ++i) f(c, i);
      done.fetch_add(take, std::memory_order_release);
      return true;
    }
  }

  // Claims and runs items of piece `p` until none is left or the piece is over.
  void work(std::uint32_t p) noexcept {
    while (work_one(p)) {
    }
  }

  // Waits for the items of the current piece that helpers claimed and are running.
  void wait_done() noexcept {
    const std::size_t n = count.load(std::memory_order_relaxed);
    int steps = 0;
    while (done.load(std::memory_order_acquire) != n) {
      if (++steps < kWaitSteps) {
        spin_pause();
      } else {
        std::this_thread::yield();
      }
    }
  }

  void helper_loop() noexcept {
    std::uint32_t seen = 0;  // pieces are numbered from 1: one posted before this thread ran is still seen
    auto spin_until = std::chrono::steady_clock::time_point{};  // a fresh helper sleeps until the first piece
    int steps = 0;
    while (!stop.load(std::memory_order_acquire)) {
      const std::uint32_t p = piece.load(std::memory_order_acquire);
      if (p != seen) {
        seen = p;
        work(p);
        spin_until = std::chrono::steady_clock::now() + kSpinFor;
        continue;
      }
      if ((++steps & 15) != 0 || std::chrono::steady_clock::now() < spin_until) {
        spin_pause();
        continue;
      }
      piece.wait(p, std::memory_order_acquire);
    }
  }
};

ForkJoinTeam::ForkJoinTeam(int helpers, const char* name) : impl_(std::make_unique<Impl>()) {
  for (int i = 0; i < helpers; ++i) {
    try {
      impl_->threads.emplace_back([impl = impl_.get(), name] {
        ::pthread_setname_np(::pthread_self(), name);
        impl->helper_loop();
      });
    } catch (...) {
      break;  // fewer helpers: the asking thread does more of the work
    }
  }
}

ForkJoinTeam::~ForkJoinTeam() {
  impl_->stop.store(true, std::memory_order_release);
  impl_->piece.fetch_add(1, std::memory_order_acq_rel);
  impl_->piece.notify_all();
  for (auto& t : impl_->threads) t.join();
}

int ForkJoinTeam::helpers() const noexcept { return static_cast<int>(impl_->threads.size()); }

void ForkJoinTeam::run(std::size_t count, std::size_t grain, Item item, void* context) noexcept {
  start(count, grain, item, context);
  join();
}

void ForkJoinTeam::start(std::size_t count, std::size_t grain, Item item, void* context) noexcept {
  Impl& im = *impl_;
  grain = std::max<std::size_t>(grain, 1);
  const std::uint32_t p = ++im.current;
  // The last piece is closed before its count and grain are replaced: a helper late to it,
  // holding its final word (every item claimed), would otherwise read the new piece's larger
  // count, claim items past the old end with a compare-and-swap that still succeeds, and run
  // them (the new piece's items, which then run twice) before the word below is stored. The
  // index claims nothing of any piece; a helper that reads the new count (acquire) sees it.
  im.next.store((std::uint64_t{p} << 32) | kClosed, std::memory_order_relaxed);
  im.item.store(item, std::memory_order_relaxed);
  im.context.store(context, std::memory_order_relaxed);
  im.grain.store(grain, std::memory_order_relaxed);
  im.done.store(0, std::memory_order_relaxed);
  im.count.store(count, std::memory_order_release);
  if (im.threads.empty() || count <= grain || count > UINT32_MAX) {
    // Nothing to share: the piece is posted to nobody (helpers look only at `piece`), run here,
    // and over before this returns.
    im.next.store((std::uint64_t{p} << 32) | std::min<std::size_t>(count, UINT32_MAX), std::memory_order_release);
    for (std::size_t i = 0; i < count; ++i) item(context, i);
    im.done.store(count, std::memory_order_release);
    return;
  }
  im.next.store(std::uint64_t{p} << 32, std::memory_order_release);
  im.piece.store(p, std::memory_order_release);
  im.piece.notify_all();
}

bool ForkJoinTeam::help() noexcept { return impl_->work_one(impl_->current); }

void ForkJoinTeam::join() noexcept {
  Impl& im = *impl_;
  im.work(im.current);
  // What is left is items a helper claimed and is running now.
  im.wait_done();
}

int ForkJoinTeam::suggested_helpers() noexcept {
  static const int n = helpers_for(usable_processors());
  return n;
}

int ForkJoinTeam::helpers_for(int processors) noexcept {
  return processors <= 4 ? 0 : std::clamp(processors / 4, 1, 3);
}

}  // namespace vyx::rt
