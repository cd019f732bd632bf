// Awaitable mesh-RPC work: each awaitable method builds one piece of work, runs it on the
// module runtime under a cancel token of its call, and gets back at once an asyncio future of
// the calling thread's loop. Cancelling that future drops the work within its cancel(), which
// cancels its call on the node; an outcome that arrives after the future was cancelled is
// dropped unconverted.
//
// Call objects keep their open call in an AsyncSlot: an asynchronous mutex that serialises
// their operations across every wait, a handle that is never put back once taken, and a
// closed flag that close() sets.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "core/rt/mutex.h"
#include "mesh/rpc/codec.h"
#include "python/rpc.h"

namespace vyx::python::rpc {

// What a piece of awaitable work yields. Errors are carried as a class and its message and
// become Python objects only at delivery.
struct AwaitOutcome {
  enum class Kind : std::uint8_t { NoValue, Bytes, Object, Error, StopAsyncIteration };
  Kind kind = Kind::NoValue;
  mesh::rpc::SharedBytes bytes;       // Bytes: the body as the call handle yielded it
  std::function<Ref()> make_object;   // Object: builds the call object; dropping it releases the call
  PyErrSpec error{nullptr, {}};       // Error

  static AwaitOutcome none() { return {}; }
  static AwaitOutcome body(mesh::rpc::SharedBytes b) { return {Kind::Bytes, std::move(b), {}, {nullptr, {}}}; }
  static AwaitOutcome object(std::function<Ref()> make) { return {Kind::Object, {}, std::move(make), {nullptr, {}}}; }
  static AwaitOutcome failed(PyErrSpec e) { return {Kind::Error, {}, {}, std::move(e)}; }
  static AwaitOutcome failed(const mesh::rpc::RpcError& e) { return failed(rpc_error_to_pyerr(e)); }
  static AwaitOutcome stop() { return {Kind::StopAsyncIteration, {}, {}, {nullptr, {}}}; }
};
using AwaitWork = rt::awaitable<AwaitOutcome>;

// Cancels `token` on `node` when destroyed while armed: the guarded work was dropped before
// it yielded. Owned by one running piece of work.
class CancelGuard {
 public:
  CancelGuard(std::shared_ptr<MeshNode> node, std::uint64_t token) : node_(std::move(node)), token_(token) {}
  ~CancelGuard();
  CancelGuard(const CancelGuard&) = delete;
  CancelGuard& operator=(const CancelGuard&) = delete;
  void disarm() noexcept { armed_ = false; }

 private:
  std::shared_ptr<MeshNode> node_;
  std::uint64_t token_;
  bool armed_ = true;
};

// Draws a fresh cancel token, builds the work with it and starts it; returns the asyncio
// future, or nullptr with the exception set (no running loop: nothing started, the token never
// registered).
Ref await_with_cancel(std::shared_ptr<MeshNode> node, const std::function<AwaitWork(std::uint64_t token)>& build);
// The same for work of an open call, under the call's token.
Ref await_with_existing_token(std::shared_ptr<MeshNode> node, std::uint64_t token, AwaitWork work);
// Work without a token (closing a call object).
Ref start_awaitable(AwaitWork work);

template <class H>
struct AsyncSlot {
  rt::Mutex mu;
  std::optional<H> handle;  // guarded by mu
  std::atomic<bool> closed{false};
};

// The common steps of a call-object operation: waits for the slot; a closed object drops its
// handle and, like an empty slot, yields `closed_outcome`; otherwise runs `op(handle_slot)`
// while holding the slot for the whole of its wait.
template <class H, class Op>
AwaitWork slot_operation(std::shared_ptr<AsyncSlot<H>> slot, AwaitOutcome closed_outcome, Op op) {
  auto held = co_await slot->mu.lock();
  if (slot->closed.load()) slot->handle.reset();
  if (!slot->handle) co_return closed_outcome;
  co_return co_await op(slot->handle);
}

// close(): sets the flag and drops the handle only when no operation holds the slot.
template <class H>
void close_slot(AsyncSlot<H>& slot) {
  slot.closed.store(true);
  if (auto held = slot.mu.try_lock()) slot.handle.reset();
}

}  // namespace vyx::python::rpc
