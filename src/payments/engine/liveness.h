// Which engines sharing a state file still run, for telling a claim whose engine is gone from
// one still under way. Each engine that knows its start time holds, for as long as it lives, a
// shared record lock (an open-file-description lock, fcntl) on the byte at offset <started_ns>
// of the state's lock file, beside the whole-file lock the store takes there for each change;
// the kernel drops the record lock when its process dies, however it dies. A claim taken at T
// can only be an attempt of an engine that started no later than T: when no other engine holds
// a byte in [0, T], and no attempt of this engine holds a claim taken at T, the claim's attempt
// is gone. The file is neither written nor replaced for it.
//
// An engine takes part from its first payment or background pass on (a payment's change of the
// state takes part before it saves anything, so a state file holds nothing of an engine that
// never held its mark), and only on a local file system, where record locks and whole-file
// locks are apart (a network file system may implement the one with the other, and the store's
// lock would then wait for every engine that lives). An engine that does not take part (there,
// a build without this, one without a start time) is not seen: its claims are taken for gone
// once the engines seen are. A taken-over claim never erases or commits (see holds_claim in
// engine.cpp), and its payment is verified before it is settled again, so such a mistake costs
// a facilitator question, not a payment.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <set>

#include "core/file_io.h"
#include "core/rt/watch.h"

namespace vyx::payments::engine {

// Whether the file system of `fd` is one whose record locks and whole-file locks are known
// apart, and whose files only this host opens.
bool local_file_system(int fd);

class Liveness {
 public:
  Liveness(std::filesystem::path lock_path, std::uint64_t started_ns)
      : lock_path_(std::move(lock_path)), started_ns_(started_ns) {}
  Liveness(const Liveness&) = delete;
  Liveness& operator=(const Liveness&) = delete;

  // Takes part if it does not yet (the lock file made since, or made anew): its lock taken.
  // Quietly stays out when it cannot (no lock file yet, or one on another file system).
  void ensure();

  // Whether this engine takes part on the lock file its path names now.
  bool taking_part() const;

  // Whether an engine other than this one, started no later than `claimed_at_ns`, still runs.
  // True when this engine does not take part, or cannot look.
  bool another_may_hold(std::uint64_t claimed_at_ns) const;

  // The claims this engine's own attempts hold, by the time they were taken at. An attempt
  // enters its time before it saves its claim and leaves it when it is done.
  class Held {
   public:
    Held(std::shared_ptr<Liveness> owner, std::uint64_t at_ns);
    ~Held();
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;

   private:
    std::shared_ptr<Liveness> owner_;
    std::uint64_t at_ns_;
  };
  bool holds(std::uint64_t claimed_at_ns) const;
  // Changes each time an attempt of this engine lets its claim go: subscribe before looking at
  // the claim, then wait for a change.
  rt::WatchReceiver<std::uint64_t> attempts_ended() const { return ended_.subscribe(); }

 private:
  const std::filesystem::path lock_path_;
  const std::uint64_t started_ns_;
  mutable std::mutex mutex_;
  core::Fd fd_{-1};  // the lock file, the lock held on it; -1 while not taking part
  std::multiset<std::uint64_t> held_;
  rt::WatchSender<std::uint64_t> ended_ = rt::watch<std::uint64_t>(0).first;  // attempts ended
};

}  // namespace vyx::payments::engine
