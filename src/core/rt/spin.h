// A short busy wait that a thread may make before it sleeps, when the event it waits for
// (a reply, a credit grant, the next datagram) usually comes from another thread within a few
// tens of microseconds: a sleeping thread costs each such event a wake-up, which on a loaded
// or virtual machine takes longer than the event itself. Only a few threads of the process
// spin at once (a place each), so that waiting threads never take all the processors from the
// threads they are waiting for.
#pragma once

#include <string_view>

namespace vyx::rt {

// One place among the process's spinning threads, held for the length of one busy wait.
// Empty (false) when all places are taken, or while the processors are contested (see
// spin_yield): the thread then sleeps at once.
class SpinPlace {
 public:
  SpinPlace() noexcept;
  ~SpinPlace();
  SpinPlace(const SpinPlace&) = delete;
  SpinPlace& operator=(const SpinPlace&) = delete;

  explicit operator bool() const noexcept { return held_; }

  // How many threads may spin at once: three in four of the processors the process may run on
  // (its affinity mask as it stood when first asked), at least 1 and at most 3. A lone call
  // between two nodes of one process has four threads that wait for each other in turn (the
  // caller, both receive threads, the handler's): with places for only half of four
  // processors, every call paid the wake-ups of the two that had to sleep. On few processors
  // (see few_processors) every spinner yields, so a spinning thread holds off no thread that is
  // runnable on its processor: there four places a processor, enough for each thread that
  // waits in eight callers' calls (with one a processor, most of them slept and were woken at
  // every call).
  static int limit() noexcept;

 private:
  bool held_ = false;
};

// The processors this process may run on: its affinity mask, or fewer where a CPU quota of its
// control groups (cgroup v1 or v2: a container's CPU limit) gives it less time than that,
// rounded up to whole processors. The runtime starts a worker for each, and fork-join work
// takes helpers by it: a process held to a few processors' time gains nothing from more.
int usable_processors() noexcept;

// The processors of the affinity mask alone. The spinning places and the choice between
// pausing and yielding follow it, not a quota: under a quota the threads still run side by side
// on processors of their own, where a yield gains nothing (a lone call from Python held to two
// processors' time took 133-149 us at p50 with yields against 47-71 with pauses).
int affinity_processors() noexcept;

// The processors' worth of time the CPU quotas of this process's control groups allow, the
// smallest of its own group's and its parents', rounded up; 0 where none is set or none can be
// read. The second form reads from the texts of /proc/self/cgroup and /proc/self/mountinfo
// given (the groups' files where the mounts they name are).
int cpu_quota_processors() noexcept;
int cpu_quota_processors(std::string_view groups, std::string_view mountinfo) noexcept;

// One step of a busy wait: a few pause instructions, so that a spinning thread leaves the
// core's other hardware thread its share.
void spin_pause() noexcept;

// True when the process may run on no more processors than the four threads of a lone call
// (see SpinPlace::limit). A thread woken for such a call then often lands on the processor of
// the thread that spins for its answer, and a spin of pauses holds it off until the spin ends
// or the scheduler preempts it (50-230 us measured on two processors), where a spin of yields
// lets it run at once. A spinner that yields costs a runnable thread nothing and keeps its
// processor from going idle, which on a virtual machine saves the next thread woken there a
// processor's wake-up (about 40 us measured), so each processor may have one.
bool few_processors() noexcept;

// One step of a busy wait held on a spinning place, for a thread that waits for others' work:
// a yield on few processors, else a pause. False when the wait should end and the thread sleep
// instead: its yield found the processors contested (see spin_yield).
bool spin_step() noexcept;

// One step of a busy wait that gives the processor away for a moment: a yield. False when the
// wait should end and the thread sleep instead, because the processors are contested: a yield
// handed this one to another thread that kept it for a whole turn (another process's, on a
// loaded machine), now or within the last while. A thread that goes on yielding there waits
// behind the other threads' turns at every step, where a sleeping thread runs as soon as what
// it waits for wakes it. While the processors are contested no spinning place is given out.
bool spin_yield() noexcept;

// True while the processors count as contested (see spin_yield): a thread about to begin a
// busy wait of its own sleeps instead.
bool processors_contested() noexcept;

}  // namespace vyx::rt
