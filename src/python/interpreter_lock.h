// Whether the interpreter lock is held, as a thread that does not hold it sees it, and the wait
// of a thread about to take it back. Included by C and C++ alike.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

enum { kInterpreterLockFree = 0, kInterpreterLockHeld = 1, kInterpreterLockUnknown = -1 };

// kInterpreterLockHeld while some thread holds the lock, kInterpreterLockFree while none does,
// kInterpreterLockUnknown where this interpreter's state cannot be read (another version). A
// moment's view: the lock may change hands right after.
int python_interpreter_lock_state(void);

#ifdef __cplusplus
}

namespace vyx::python {

// Called with the lock released, just before taking it back: while another thread holds it,
// waits for it to be let go by spinning a short while, so that the take that follows finds it
// free. A thread that takes a held lock sleeps until the holder lets go and wakes it, and that
// wake-up, tens of microseconds on a virtual machine, leaves the lock idle while other threads
// queue for it. The threads that come back while it is held queue for their turn in the order
// they came, one spinning for the lock at a time, the next ones for their turn. Returns at once
// where no spinning is due: the lock free, the processors contested, or the state unreadable.
void wait_while_interpreter_lock_held() noexcept;

}  // namespace vyx::python
#endif
