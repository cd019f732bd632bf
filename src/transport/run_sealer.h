// Seals the packets of a run built ahead of one send (a reliable stream's call hands the socket
// up to 24 packets at once, a scheduled stream's queue up to 64) on a few helper threads together
// with the sending thread: sealing each in turn was a fifth of a 1 KiB stream sender's time. Each
// packet's counter was taken when it was built, in order, so the datagrams are those the builder
// would have sealed one by one. One run at a time: a sender that finds the helpers busy with
// another's run seals its own alone. The helpers start with the first run long enough to share,
// sleep while no run comes, and are joined when the sealer is dropped (after the last send that
// uses it).
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <span>

#include "transport/builder.h"

namespace vyx::rt {
class ForkJoinTeam;
}

namespace vyx::transport {

class RunSealer {
 public:
  // Shorter runs are sealed on the sending thread: waking the helpers would cost more than it
  // saves.
  static constexpr std::size_t kFrom = 8;
  static constexpr std::size_t kGrain = 2;

  RunSealer();
  ~RunSealer();
  RunSealer(const RunSealer&) = delete;
  RunSealer& operator=(const RunSealer&) = delete;

  // Seals every packet of `run` and returns once all are sealed.
  void seal(std::span<const UnsealedPacket> run) noexcept;

 private:
  std::mutex mutex_;  // held by the run being sealed on the team
  std::unique_ptr<rt::ForkJoinTeam> team_;
  bool no_team_ = false;  // none could be made, or this process should have none
};

}  // namespace vyx::transport
