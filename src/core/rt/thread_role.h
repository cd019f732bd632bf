// Which kind of runtime thread the caller is on, for code that decides whether it may block.
#pragma once

namespace vyx::rt {

// True on a worker thread of any runtime. Its tasks share it, so a call that blocks there holds
// them all up: blocking work goes to the blocking pool from here. Anywhere else (a plain
// thread, a blocking-pool thread, a thread that drives a task of its own with run_here) the
// calling thread may do it itself and skip the hand-off to a pool thread and back.
bool on_worker_thread() noexcept;

}  // namespace vyx::rt
