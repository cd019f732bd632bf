// What the four server state machines share: call-key tables, the panic boundary around a
// handler's computation, and the choice of a call's final response.
#pragma once

#include "core/clock.h"
#include "core/random.h"
#include "crypto/xxh3.h"
#include "mesh/rpc/cancel.h"
#include "mesh/rpc/codec.h"
#include "mesh/rpc/frame.h"
#include "mesh/rpc/handler.h"
#include "mesh/rpc/metrics.h"

#include <boost/unordered/unordered_flat_map.hpp>

#include <array>
#include <cstdint>
#include <exception>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace vyx::mesh::rpc::detail {

// Keyed at random per table, so a caller cannot choose colliding keys.
struct CallKeyHash {
  std::uint64_t seed = core::random_u64("vrpc call table", "aborting rather than use a predictable hash seed");
  std::size_t operator()(const CallKey& k) const noexcept {
    std::array<std::uint64_t, 3> words{k.node, k.origin, k.call_id};
    return static_cast<std::size_t>(
        crypto::xxh3_64(ByteView(reinterpret_cast<const std::uint8_t*>(words.data()), sizeof(words)), seed));
  }
};

// A call-key table behind its own short mutex. Each value carries the identity of the call
// that stored it, so a finishing call removes only its own entry, never a newer call's that
// reused the key.
template <class V>
class KeyTable {
 public:
  bool contains(const CallKey& k) const {
    std::lock_guard lock(mu_);
    return map_.contains(k);
  }
  std::size_t size() const {
    std::lock_guard lock(mu_);
    return map_.size();
  }
  void insert(const CallKey& k, std::uint64_t owner, V v) {
    std::optional<Slot> replaced;
    std::lock_guard lock(mu_);
    auto [it, fresh] = map_.try_emplace(k, Slot{owner, std::move(v)});
    if (!fresh) {
      replaced.emplace(std::move(it->second));
      it->second = Slot{owner, std::move(v)};
    }
  }
  std::optional<V> get(const CallKey& k) const {
    std::lock_guard lock(mu_);
    auto it = map_.find(k);
    if (it == map_.end()) return std::nullopt;
    return it->second.value;
  }
  // Removes the key's entry whoever stored it; `f(V&)` runs under the lock first.
  template <class F>
  bool remove(const CallKey& k, F&& f) {
    std::optional<Slot> out;
    std::lock_guard lock(mu_);
    auto it = map_.find(k);
    if (it == map_.end()) return false;
    f(it->second.value);
    out.emplace(std::move(it->second));
    map_.erase(it);
    return true;
  }
  bool remove(const CallKey& k) {
    return remove(k, [](V&) {});
  }
  // Removes every entry of calls from `node`; `f(V&)` runs under the lock on each first.
  template <class F>
  std::size_t remove_node(std::uint64_t node, F&& f) {
    std::vector<Slot> out;
    std::lock_guard lock(mu_);
    boost::unordered::erase_if(map_, [&](auto& kv) {
      if (kv.first.node != node) return false;
      f(kv.second.value);
      out.push_back(std::move(kv.second));
      return true;
    });
    return out.size();
  }
  // Removes every entry and returns their keys; `f(V&)` runs under the lock on each first.
  template <class F>
  std::vector<CallKey> remove_all(F&& f) {
    std::vector<CallKey> keys;
    std::vector<Slot> out;
    std::lock_guard lock(mu_);
    for (auto& kv : map_) {
      f(kv.second.value);
      keys.push_back(kv.first);
      out.push_back(std::move(kv.second));
    }
    map_.clear();
    return keys;
  }
  // Removes the key's entry only when `owner` stored it.
  bool remove_own(const CallKey& k, std::uint64_t owner) {
    std::optional<Slot> out;
    std::lock_guard lock(mu_);
    auto it = map_.find(k);
    if (it == map_.end() || it->second.owner != owner) return false;
    out.emplace(std::move(it->second));
    map_.erase(it);
    return true;
  }

 private:
  struct Slot {
    std::uint64_t owner;
    V value;
  };
  mutable std::mutex mu_;
  boost::unordered_flat_map<CallKey, Slot, CallKeyHash> map_;
};

// A distinct id per accepted call, naming it as the owner of its table entries.
std::uint64_t next_call_serial() noexcept;

CallKey call_key(std::uint64_t node, const Envelope& env) noexcept;

// What a handler's computation ended with.
template <class T>
struct Outcome {
  std::optional<HandlerResult<T>> result;  // absent after a panic
  std::string panic;
};

std::string panic_text(std::exception_ptr e);

template <class T>
rt::awaitable<Outcome<T>> run_caught(rt::awaitable<HandlerResult<T>> op) {
  Outcome<T> out;
  try {
    out.result.emplace(co_await std::move(op));
  } catch (...) {
    // A wait interrupted by the call's deadline (or the runtime's shutdown) is no panic of the
    // handler: it goes on to whoever stopped it.
    if (rt::is_cancellation(std::current_exception())) throw;
    out.panic = panic_text(std::current_exception());
  }
  co_return out;
}

template <class T>
rt::awaitable<Outcome<T>> panicked(std::string text) {
  co_return Outcome<T>{std::nullopt, std::move(text)};
}

// Calls `start` now (a handler's `call`) and wraps the computation it returns; a throw while
// starting counts as the handler's panic. Not a coroutine: g++ 12 mishandles closures with
// move-only captures passed to coroutines by value, so `start` never outlives this call.
template <class T, class Start>
rt::awaitable<Outcome<T>> caught(Start&& start) {
  try {
    return run_caught<T>(start());
  } catch (...) {
    return panicked<T>(panic_text(std::current_exception()));
  }
}

// The response of a handler error; an application code below 10 would read as a fixed status
// on the wire (code 0 as success), so it is answered as Internal instead.
RpcResponsePayload handler_error_response(const RpcHandlerError& e);
RpcResponsePayload panic_response(const std::string& text);

// The shared first rules: a panic, then the handler error. nullopt on success.
template <class T>
std::optional<RpcResponsePayload> failure_response(const Outcome<T>& o) {
  if (!o.result) return panic_response(o.panic);
  if (!*o.result) return handler_error_response(o.result->error());
  return std::nullopt;
}

// "vrpc-streaming" response headers.
Headers streaming_header(std::string_view value);
RpcResponsePayload refusal(RpcStatus status, std::string_view text, bool end_header);

inline constexpr std::string_view kDuplicateText = "duplicate REQUEST for already-in-flight call_id";
std::string malformed_text(const RpcCodecError& e);
std::string overload_text(std::size_t limit);

// The refusal text when a service already runs `limit` handlers (counted), else nullopt.
std::optional<std::string> over_limit(const std::atomic<std::size_t>& running, std::size_t limit,
                                      ServiceMetricsAtomic* metrics);

std::uint64_t elapsed_ns_since(std::uint64_t start_mono_ns) noexcept;

// Wall-clock nanoseconds left until `deadline_ns` (0 when passed).
std::uint64_t remaining_ns(std::uint64_t deadline_ns) noexcept;

}  // namespace vyx::mesh::rpc::detail
