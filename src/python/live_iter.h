// The state and the step shared by every live iterator of the log and model bindings (log
// tails, task and memory watches, tool watches), blocking and asynchronous alike: a source in
// a slot behind a fair asynchronous mutex, a closed flag that is only ever set, and the steps
// currently running, which a close cancels so that a step waiting for the source ends at once.
//
// A step runs as a task of a runtime: the blocking form waits for it with the interpreter lock
// released, the asynchronous form hands it to the awaitable bridge. It takes the slot, waits
// for the source's next item and keeps the source only when the item is a value; an error or
// the end releases the source for good. A step that is cancelled (by a close, or because its
// awaitable was abandoned) closes the iterator, releases the source when it held the slot, and
// ends; every later step ends at once.
//
// Only the source and its items know their types (live_iter_types.h); the state, the steps and
// the Python methods are compiled once, in live_iter.cpp.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/rt/join_handle.h"
#include "core/rt/mutex.h"
#include "core/rt/runtime.h"
#include "python/binding.h"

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

// An item on its way to Python: converted once the interpreter lock is held.
class Item {
 public:
  virtual ~Item() = default;
  virtual Ref to_python() && = 0;
};
using ItemPtr = std::unique_ptr<Item>;
using Step = Outcome<ItemPtr>;

// What an iterator reads from: its next item, an error, or the end. pull may throw.
class Source {
 public:
  virtual ~Source() = default;
  virtual rt::awaitable<Step> pull() = 0;
};

class Inner {
 public:
  explicit Inner(std::unique_ptr<Source> source) : source_(std::move(source)) {}

  // Sets the flag and cancels every running step. Never waits.
  void close();
  bool closed() const noexcept { return closed_.load(std::memory_order_seq_cst); }

  // Makes a started step reachable by close; a close that came first cancels it at once.
  void track(const rt::JoinHandle<Step>& step);

  // One step; never throws.
  static rt::awaitable<Step> step(std::shared_ptr<Inner> self);

  // One step on `runtime`, blocking the calling thread (which must be outside every runtime).
  static Step step_blocking(const std::shared_ptr<Inner>& self, const rt::Handle& runtime);
  // step() as a task of `runtime` that this awaits; cut short, it closes the iterator and waits
  // for the step to end.
  static rt::awaitable<Step> step_waited(std::shared_ptr<Inner> self, rt::Handle runtime);

 private:
  std::atomic<bool> closed_{false};
  rt::Mutex slot_mu_;
  std::unique_ptr<Source> source_;  // guarded by slot_mu_
  std::mutex steps_mu_;
  std::vector<rt::JoinHandle<Step>> steps_;
};

}  // namespace vyx::python::live
