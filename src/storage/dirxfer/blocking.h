#pragma once

// File-system work of the directory transfer, run on the runtime's blocking pool (or inline,
// for work small enough that a hand-off would cost more than it saves). A job that does not
// complete normally becomes an Io error carrying the runtime's description.

#include <expected>
#include <string>
#include <system_error>
#include <type_traits>

#include "core/rt/runtime.h"
#include "storage/dirxfer/error.h"

namespace vyx::dirxfer {

inline DirError join_failed(const rt::JoinError& e) {
  return DirError::from_io(std::make_error_code(std::errc::io_error), std::string(e.message()));
}

namespace detail {
template <class R>
rt::awaitable<R> ready(R value) {
  co_return std::move(value);
}
template <class R>
rt::awaitable<R> await_io(rt::JoinHandle<R> job) {
  auto r = co_await job.result();
  if (!r) co_return std::unexpected(join_failed(r.error()));
  co_return std::move(*r);
}
}  // namespace detail

// `fn` returns a std::expected<T, DirError>; it runs (or is queued) before this returns, so
// that the closure never lives in a coroutine frame. Callers pass a named closure: g++ 12
// destroys a closure temporary of a co_await expression once more than it builds it.
template <class F>
rt::awaitable<std::invoke_result_t<std::decay_t<F>&>> run_io(bool inline_here, F&& fn) {
  using R = std::invoke_result_t<std::decay_t<F>&>;
  auto runtime = inline_here ? std::nullopt : rt::Runtime::current();
  if (!runtime) {
    R value = fn();
    return detail::ready<R>(std::move(value));
  }
  auto job = runtime->spawn_blocking(std::forward<F>(fn));
  return detail::await_io<R>(std::move(job));
}

template <class F>
rt::awaitable<std::invoke_result_t<std::decay_t<F>&>> on_blocking_pool(F&& fn) {
  return run_io(false, std::forward<F>(fn));
}

}  // namespace vyx::dirxfer
