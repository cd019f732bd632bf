// The state and the step shared by every live iterator of the log and model bindings (log
// tails, task and memory watches), blocking and asynchronous alike: a stream in a slot behind
// a fair asynchronous mutex, a closed flag that is only ever set, and the steps currently
// running, which a close cancels so that a step waiting for the stream ends at once.
//
// A step runs as a task of a runtime: the blocking form waits for it with the interpreter lock
// released, the asynchronous form hands it to the awaitable bridge. It takes the slot, waits
// for the stream's next item and keeps the stream only when the item is a value; an error or
// the end releases the stream for good. A step that is cancelled (by a close, or because its
// awaitable was abandoned) closes the iterator, releases the stream when it held the slot, and
// ends; every later step ends at once.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/rt/block_on.h"
#include "core/rt/join_handle.h"
#include "core/rt/mutex.h"
#include "core/rt/runtime.h"

namespace vyx::python::live {

template <class Item>
struct Outcome {
  enum class Kind : std::uint8_t { Value, Error, End };
  Kind kind = Kind::End;
  std::optional<Item> value;
  std::string error;

  static Outcome end() { return {}; }
  static Outcome failed(std::string text) { return {Kind::Error, std::nullopt, std::move(text)}; }
  static Outcome of(Item v) { return {Kind::Value, std::move(v), {}}; }
};

// Pull: `using Stream`, `using Item` and `static rt::awaitable<Outcome<Item>> pull(Stream&)`.
template <class Pull>
class Inner {
 public:
  using Stream = typename Pull::Stream;
  using Item = typename Pull::Item;

  explicit Inner(Stream stream) : stream_(std::move(stream)) {}

  // Sets the flag and cancels every running step. Never waits.
  void close() {
    closed_.store(true, std::memory_order_seq_cst);
    std::vector<rt::JoinHandle<Outcome<Item>>> running;
    {
      std::lock_guard lock(steps_mu_);
      running.swap(steps_);
    }
    for (auto& s : running) s.cancel();
  }
  bool closed() const noexcept { return closed_.load(std::memory_order_seq_cst); }

  // Makes a started step reachable by close; a close that came first cancels it at once.
  void track(const rt::JoinHandle<Outcome<Item>>& step) {
    {
      std::lock_guard lock(steps_mu_);
      std::erase_if(steps_, [](const auto& s) { return s.is_finished(); });
      steps_.push_back(step);
    }
    if (closed()) step.cancel();
  }

  // One step; never throws.
  static rt::awaitable<Outcome<Item>> step(std::shared_ptr<Inner> self) {
    if (self->closed()) co_return Outcome<Item>::end();
    std::optional<rt::MutexGuard> guard;
    try {
      guard.emplace(co_await self->slot_mu_.lock());
    } catch (...) {
      self->close();
      co_return Outcome<Item>::end();
    }
    if (!self->stream_) co_return Outcome<Item>::end();
    if (self->closed()) {
      self->stream_.reset();
      co_return Outcome<Item>::end();
    }
    Outcome<Item> out;
    try {
      out = co_await Pull::pull(*self->stream_);
    } catch (...) {
      self->stream_.reset();
      self->close();
      co_return Outcome<Item>::end();
    }
    if (out.kind != Outcome<Item>::Kind::Value) self->stream_.reset();
    co_return out;
  }

  // One step on `runtime`, blocking the calling thread (which must be outside every runtime).
  static Outcome<Item> step_blocking(const std::shared_ptr<Inner>& self, const rt::Handle& runtime) {
    rt::detail::abort_if_in_runtime(rt::kBlockOnFatalLine);
    auto entered = runtime.enter();
    auto task = runtime.spawn(step(self));
    self->track(task);
    auto r = task.join_result();
    if (!r) return Outcome<Item>::end();  // the runtime stopped under the step
    return std::move(*r);
  }

 private:
  std::atomic<bool> closed_{false};
  rt::Mutex slot_mu_;
  std::optional<Stream> stream_;  // guarded by slot_mu_
  std::mutex steps_mu_;
  std::vector<rt::JoinHandle<Outcome<Item>>> steps_;
};

}  // namespace vyx::python::live
