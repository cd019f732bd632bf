// A few helper threads that share out the items of one piece of work with the thread that
// asks for it, and return when every item is done: for work of many small independent items
// (opening a batch of sealed packets) that one thread would otherwise do one after another.
// Helpers spin a short while after each piece of work, so that the next one (the next batch of
// a bulk transfer) finds them awake, and sleep otherwise: an idle team costs nothing.
#pragma once

#include <cstddef>
#include <memory>

namespace vyx::rt {

class ForkJoinTeam {
 public:
  using Item = void (*)(void* context, std::size_t index);

  // A team of `helpers` threads (none: every piece of work runs on the asking thread), named
  // `name` (at most 15 characters shown).
  explicit ForkJoinTeam(int helpers, const char* name = "vyx-forkjoin");
  ~ForkJoinTeam();
  ForkJoinTeam(const ForkJoinTeam&) = delete;
  ForkJoinTeam& operator=(const ForkJoinTeam&) = delete;

  int helpers() const noexcept;

  // Runs item(context, i) once for each i in [0, count), on the helpers and the calling
  // thread, `grain` items at a time, and returns once all have returned. Items must not throw.
  // One caller at a time.
  void run(std::size_t count, std::size_t grain, Item item, void* context) noexcept;

  template <class F>
  void for_each(std::size_t count, std::size_t grain, F& f) noexcept {
    run(count, grain, [](void* c, std::size_t i) { (*static_cast<F*>(c))(i); }, &f);
  }

  // The same work split in three, for a caller that goes on with its own while the helpers
  // work: start() hands the items out (claimed in index order, `grain` at a time) and returns
  // at once; help() runs the next unclaimed grain on the calling thread (false when every item
  // is claimed); join() runs what is still unclaimed and returns once every item has returned.
  // Between start() and join() the context must stay. With no helpers, or too few items to
  // share, start() runs them all before it returns. One piece at a time, by one caller.
  void start(std::size_t count, std::size_t grain, Item item, void* context) noexcept;
  bool help() noexcept;
  void join() noexcept;

  // How many helpers a team of this process should have: one for every four processors it may
  // run on, at most three; none on four processors or fewer. There a helper, which spins a
  // while after each piece, takes turns from the threads the work waits for: a 1 KiB stream
  // between two processes on the same four processors, whose sender sealed its runs with one
  // helper, ran 11-16 % faster sealing alone (the helper took 0.6 s of processor time for
  // 300,000 packets, most of it spinning, and the receiving thread waited three times as long
  // for a turn).
  static int suggested_helpers() noexcept;
  // The same for `processors` processors.
  static int helpers_for(int processors) noexcept;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vyx::rt
