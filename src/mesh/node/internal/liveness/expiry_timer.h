// The exact expiry timer: org-scoped discovery records expire at a whole second of Unix time,
// and must be gone at that second, not at the next periodic sweep. The timer sleeps until the
// earliest registered expiry (to the nanosecond of the wall clock), sweeps and publishes the
// change, and wakes early whenever the scoped state publishes a change (a new record may expire
// sooner). With nothing registered it waits for a change alone.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include "core/rt/task_group.h"
#include "core/rt/watch.h"
#include "mesh/node/config.h"
#include "mesh/node/internal/discovery/scoped_publication.h"

namespace vyx::mesh::node::liveness {

// Wall-clock time since the Unix epoch; (0, 0) before it.
struct UnixTime {
  std::uint64_t secs = 0;
  std::uint32_t nanos = 0;
  static UnixTime now();
};

// How long from `now` until second `deadline` begins; zero once it has.
Duration delay_until_second(std::uint64_t deadline, UnixTime now) noexcept;

// The sweep and its publication as one step: under the publication's lock, sweep the state
// at `now_secs` and publish when its revision moved.
void sweep_and_publish(discovery::ScopedMutationPublication& publication, const discovery::ScopedExpirySource& source,
                       std::uint64_t now_secs);

// Ends at the stop; a sweep in progress completes first. `revisions` watches `publication`.
rt::awaitable<void> exact_expiry_timer(std::shared_ptr<discovery::ScopedMutationPublication> publication,
                                       rt::WatchReceiver<std::uint64_t> revisions,
                                       std::shared_ptr<const discovery::ScopedExpirySource> source,
                                       rt::StopSignal stop);

}  // namespace vyx::mesh::node::liveness
