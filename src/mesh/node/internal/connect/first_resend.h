// An initiator's wait for the answer to its first message, which it sends again while the answer
// stays away (either may have been lost).
#pragma once

#include <algorithm>
#include <chrono>
#include <expected>
#include <optional>
#include <utility>

#include "core/rt/oneshot.h"
#include "core/rt/time.h"
#include "mesh/node/internal/connect/connect.h"

namespace vyx::mesh::node::connect {

// What `rx` gives within `within`, calling `resend()` after kFirstResend and then after twice the
// previous wait while nothing came; nullopt when the time ran out. The loop leaves by break only
// (g++ 12 and co_return).
template <class T, class Resend>
rt::awaitable<std::optional<std::expected<T, rt::Error>>> recv_resending(const rt::OneshotReceiver<T>& rx,
                                                                        std::chrono::steady_clock::duration within,
                                                                        Resend resend) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + within;
  std::chrono::milliseconds wait = kFirstResend;
  std::optional<std::expected<T, rt::Error>> got;
  for (;;) {
    const auto left = deadline - Clock::now();
    if (left <= Clock::duration::zero()) break;
    auto waited = co_await rt::timeout(std::min<Clock::duration>(left, wait), rx.recv());
    if (waited) {
      got.emplace(std::move(*waited));
      break;
    }
    if (Clock::now() >= deadline) break;
    resend();
    wait *= 2;
  }
  co_return got;
}

}  // namespace vyx::mesh::node::connect
