// The runtime's failure vocabulary: one enum with one fixed text per variant, and the small
// structs that carry a variant together with what the caller needs back.
#pragma once

#include <cstdint>
#include <exception>
#include <string>
#include <string_view>
#include <utility>

namespace vyx::rt {

enum class Error : std::uint8_t {
  Closed,       // the other side of a channel is gone or closed it
  Full,         // a bounded channel has no room right now
  Empty,        // nothing to receive right now
  TimedOut,     // a deadline passed before the operation finished
  Cancelled,    // the task was cancelled (directly or by runtime shutdown)
  TaskFailed,   // the task ended with an exception
  ResultTaken,  // a task's result was already taken through another call
  ThreadStart,  // the operating system refused to start a runtime thread
  Stopped,      // the task group was told to stop before the operation finished
};

std::string_view message(Error e) noexcept;

// A refused send hands the value back, so that nothing is lost on `Full` or `Closed`.
template <class T>
struct SendError {
  Error reason;
  T value;
  std::string_view message() const noexcept { return rt::message(reason); }
};

// The deadline of `timeout` passed; the inner operation was cancelled and has finished.
struct TimedOut {
  std::string_view message() const noexcept { return rt::message(Error::TimedOut); }
};

// The task group stopped first; the operation was cancelled and has finished.
struct Stopped {
  std::string_view message() const noexcept { return rt::message(Error::Stopped); }
};

// Why a task produced no value. `exception` is what ended it (for `Cancelled`, the
// operation_aborted error that its interrupted wait raised); it is never null.
struct JoinError {
  Error kind;
  std::exception_ptr exception;
  std::string_view message() const noexcept { return rt::message(kind); }
};

// A runtime could not be built; `detail` is the operating system's reason.
struct RuntimeError {
  Error kind;
  std::string detail;
  std::string_view message() const noexcept { return rt::message(kind); }
};

}  // namespace vyx::rt
