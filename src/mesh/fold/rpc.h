#pragma once

// The one request/response exchange the aggregator clients need of the mesh RPC layer: a unary
// call to a node's service with a deadline. The node's RPC client implements it.

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/bytes.h"
#include "core/rt/join_handle.h"

namespace vyx::mesh::fold {

using RpcClock = std::chrono::steady_clock;

struct CallOptions {
  RpcClock::time_point deadline = RpcClock::time_point::max();
  // The deadline `timeout` from `now`, clamped rather than overflowing.
  static CallOptions with_timeout(RpcClock::duration timeout, RpcClock::time_point now = RpcClock::now());
};

struct RpcError {
  enum class Kind : std::uint8_t { NoRoute, Timeout, Status, Transport, Codec, CapabilityDenied, Cancelled };
  Kind kind = Kind::Transport;
  std::string detail;
  std::string message() const;
  friend bool operator==(const RpcError&, const RpcError&) = default;
};

struct RpcReply {
  std::vector<std::pair<std::string, std::string>> headers;
  Bytes body;
};

class RpcCaller {
 public:
  virtual ~RpcCaller() = default;
  // One unary call; every failure, the deadline passing included, is an RpcError.
  virtual rt::awaitable<std::expected<RpcReply, RpcError>> call(std::uint64_t target,
                                                                std::string service, Bytes body,
                                                                CallOptions options) = 0;
};

}  // namespace vyx::mesh::fold
