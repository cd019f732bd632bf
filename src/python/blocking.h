// The wait that the blocking helpers of the binding files share: one untyped function runs the
// operation on a runtime with the interpreter lock released and reports what escaped it, so
// that each helper's result type costs only the small frame that stores its value.
#pragma once

#include <Python.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/rt/block_on.h"

namespace vyx::python {

// How the operation runs: as a task of the runtime that the calling thread waits for
// (rt::block_on), driven by the calling thread itself (rt::run_here), or so driven after the
// refusal of a caller inside a runtime (rt::block_on_here).
enum class BlockingDrive : std::uint8_t { kSpawn, kHere, kHereChecked };

// The failure of a wait refused on a thread of a runtime that may not wait there.
inline constexpr std::string_view kWaitRefusedHere =
    "a blocking call cannot wait on a thread that runs a runtime's tasks; call it from another thread or use the "
    "awaitable form";

// Runs `body` to completion on `rt` with the interpreter lock released and returns true, or
// false with the escaped exception's text in `failure`: what() of a std::exception, `fallback`
// for anything else (rethrown when `fallback` is nullptr). On a thread of a runtime a wait
// other than kHere is driven here where blocking_allowed_here(), and refused elsewhere (false,
// kWaitRefusedHere in `failure`). On the main thread a Ctrl-C ends the
// wait within about a tenth of a second: `body` is cancelled and waited for, the SIGINT handler
// runs, and false is returned with its exception set (KeyboardInterrupt by default), which the
// caller passes on as it is.
bool wait_released(const rt::Handle& rt, rt::awaitable<void> body, BlockingDrive drive, std::string& failure,
                   const char* fallback);

// The value of `op` run so, or nullopt with the text in `failure`.
template <class T>
std::optional<T> wait_released(const rt::Handle& rt, rt::awaitable<T> op, BlockingDrive drive, std::string& failure,
                               const char* fallback) {
  std::optional<T> out;
  // A Ctrl-C seen just as the operation ended wins: its exception is set, so the value is not
  // returned beside it (a caller that took it would go on with the exception pending).
  if (!wait_released(rt, rt::detail::store_result(std::move(op), out), drive, failure, fallback)) return std::nullopt;
  return out;
}

// True on a thread that belongs to a runtime but may wait there all the same: the blocking-pool
// threads that run synchronous Python handlers of the node's services (rpc::BlockingAllowed).
// A handler waits on the node's own runtime there, and so may wait on a console's or a
// supervisor's private runtime.
bool blocking_allowed_here() noexcept;
// True where a blocking wait would wait on the thread that has to make its progress: a thread
// of a runtime, other than those blocking_allowed_here names.
bool blocking_would_deadlock() noexcept;
// Where blocking_would_deadlock(): raises RuntimeError (kWaitRefusedHere) and returns true.
bool wait_refused_here();
// How a wait allowed here is driven: on this thread where it is a service handler's (which
// belongs to the runtime it waits on), else by a task spawned onto the runtime.
inline BlockingDrive drive_for_here() noexcept {
  return blocking_allowed_here() ? BlockingDrive::kHere : BlockingDrive::kSpawn;
}

// True on the thread of a streaming call's synchronous handler once that call has ended
// (cancelled, closed by its caller, or truncated; rpc::ServedCall): a wait there for what the
// handler would send next gives up with raise_served_call_ended, which sets RpcCancelledError
// and returns nullptr.
bool served_call_ended() noexcept;
PyObject* raise_served_call_ended();

}  // namespace vyx::python
