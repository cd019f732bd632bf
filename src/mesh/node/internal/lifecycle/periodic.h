// The shape of the node's periodic loops, in one place.
#pragma once

#include <type_traits>

#include "core/rt/task_group.h"
#include "core/rt/time.h"
#include "mesh/node/config.h"

namespace vyx::mesh::node::lifecycle {

// Runs `cycle` every period until the stop: a configured zero counts as 1 s, kForever makes
// the loop wait for the stop alone. The interval's first tick, which comes at once, is taken
// before the first wait, so the first cycle comes one period after start. The stop is tested
// before each wait and ends any wait. `cycle` is a plain call or returns an awaitable.
//
// The node's loops name every wait and its result and leave their loop by `break`: g++ 12
// miscompiles `if (!co_await ...) co_return;` inside a loop of them (a later resumption lands
// on an invalid state).
template <class Cycle>
rt::awaitable<void> run_every(Duration configured, rt::StopSignal stop, Cycle cycle) {
  const Duration period = loop_period(configured);
  if (period == kForever) {
    co_await stop.stopped();
    co_return;
  }
  rt::Interval tick(period);
  (void)co_await tick.tick();
  while (!stop.stop_requested()) {
    auto next = tick.tick();
    const auto ticked = co_await stop.until_stopped(std::move(next));
    if (!ticked) break;
    if constexpr (std::is_void_v<std::invoke_result_t<Cycle&>>) {
      cycle();
    } else {
      co_await cycle();
    }
  }
}

}  // namespace vyx::mesh::node::lifecycle
