/*
 * Seals a run of packets on the calling thread, or spreads it over a helper team that is created
 * on first need and reused under the mutex.
 */
#include "transport/run_sealer.h"

#include "core/rt/fork_join.h"

namespace vyx::transport {

RunSealer::RunSealer() = default;
RunSealer::~RunSealer() = default;

void RunSealer::seal(std::span<const UnsealedPacket> run) noexcept {
  auto alone = [&] {
    for (const UnsealedPacket& p : run) p.seal();
  };
  if (run.size() < kFrom) return alone();
  std::unique_lock lock(mutex_, std::try_to_lock);
  if (!lock.owns_lock() || no_team_) return alone();
  if (!team_) {
    const int helpers = rt::ForkJoinTeam::suggested_helpers();
    try {
      if (helpers > 0) team_ = std::make_unique<rt::ForkJoinTeam>(helpers, "vyx-seal");
    } catch (...) {
    }
    // Reached both when no helpers are suggested and when creation throws; the flag stops later
    // runs from trying again.
    if (!team_) {
      no_team_ = true;
      return alone();
    }
  }
  auto one = [&](std::size_t i) { run[i].seal(); };
  team_->for_each(run.size(), kGrain, one);
}

}  // namespace vyx::transport
