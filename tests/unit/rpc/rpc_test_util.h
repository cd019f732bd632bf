/*
 * Builds request, chunk, cancel and stream-grant frames for RPC tests and gathers what comes back.
 * The frame helpers wrap the codec's output in SharedBytes, so a test can pass one on directly.
 * Collector takes replies from other threads under a mutex and wakes the waiting test, while Gate
 * holds a coroutine back until the test opens it. FnHandler turns a plain callable into an
 * RpcHandler, so each test can supply its own behaviour.
 */
#pragma once

#include "core/rt/runtime.h"
#include "core/rt/time.h"
#include "mesh/rpc/codec.h"
#include "mesh/rpc/frame.h"
#include "mesh/rpc/handler.h"

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace vyx::mesh::rpc::testing {

inline Bytes bytes_of(std::string_view s) { return Bytes(s.begin(), s.end()); }
inline std::string text_of(const SharedBytes& b) { return std::string(as_text(b.view())); }

inline rt::Runtime make_runtime() {
  rt::RuntimeOptions o;
  o.worker_threads = 2;
  o.thread_name = "rpc-test";
  return rt::Runtime::create(o).value();
}

inline RpcRequestPayload request(std::string_view body = "ping", std::uint16_t flags = 0, Headers headers = {}) {
  RpcRequestPayload r;
  r.service = "echo";
  r.flags = flags;
  r.headers = std::move(headers);
  r.body = shared_text(body);
  return r;
}

inline SharedBytes request_frame(std::uint64_t origin, std::uint64_t call_id, const RpcRequestPayload& r) {
  return shared_copy(build_request_frame(origin, call_id, 0xAB, r));
}
inline SharedBytes chunk_frame(std::uint64_t origin, std::uint64_t call_id, std::string_view body,
                               std::uint16_t flags = 0) {
  // The call id goes in twice, once for the frame and once inside the chunk payload, so both
  // always agree.
  return shared_copy(build_request_chunk_frame(origin, call_id, 0xAB,
                                               RpcRequestChunkPayload{call_id, flags, {}, shared_text(body)}));
}
inline SharedBytes cancel_frame(std::uint64_t origin, std::uint64_t call_id) {
  return shared_copy(build_cancel_frame(origin, call_id, 0xAB));
}
inline SharedBytes stream_grant_frame(std::uint64_t origin, std::uint64_t call_id, std::uint32_t credit) {
  return shared_copy(build_stream_grant_frame(origin, call_id, 0xAB, credit));
}

struct Reply {
  // Collector::add fills this struct by position, so the field order must match its braces.
  std::uint64_t node, origin, call_id;
  RpcResponsePayload response;
  std::string body() const { return text_of(response.body); }
  bool has_header(std::string_view name, std::string_view value) const {
    for (const auto& h : response.headers) {
      // Name and value must match in the same entry, byte for byte and case included; a repeated
      // name is fine, since the search goes on past a wrong value.
      if (h.name == name && as_text(h.value) == value) return true;
    }
    return false;
  }
};

// Collects what a fold answers, from any thread.
class Collector {
 public:
  void add(std::uint64_t node, std::uint64_t origin, std::uint64_t call_id, RpcResponsePayload r) {
    std::lock_guard lock(mu_);
    replies_.push_back(Reply{node, origin, call_id, std::move(r)});
    cv_.notify_all();
  }
  // The first `n` replies once they are there (fewer after the time-out).
  std::vector<Reply> wait_for(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, limit, [&] { return replies_.size() >= n; });
    // Copies the whole list under the lock: with n = 2 and three replies already in, the caller
    // gets all three.
    return replies_;
  }
  std::size_t size() {
    std::lock_guard lock(mu_);
    return replies_.size();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Reply> replies_;
};

// A gate a handler waits on until the test opens it.
class Gate {
 public:
  void open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  rt::awaitable<void> wait() {
    while (true) {
      {
        // The inner scope frees the mutex before the co_await. A coroutine may resume on another
        // thread, and a std::mutex must be unlocked by the thread that locked it.
        std::lock_guard lock(mu_);
        if (open_) co_return;
      }
      co_await rt::sleep(std::chrono::milliseconds(1));
    }
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

// Polls `pred` until it holds or the limit passes.
inline bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // One last check catches a condition that came true during the final sleep, and means a zero
  // limit still tests once.
  return pred();
}

struct FnHandler final : RpcHandler {
  std::function<rt::awaitable<HandlerResult<RpcResponsePayload>>(RpcContext)> fn;
  explicit FnHandler(decltype(fn) f) : fn(std::move(f)) {}
  // If fn is a coroutine lambda, its captures live in this handler, which must then outlive the
  // returned awaitable.
  rt::awaitable<HandlerResult<RpcResponsePayload>> call(RpcContext ctx) override { return fn(std::move(ctx)); }
};

}  // namespace vyx::mesh::rpc::testing
