#include "mesh/fold/rpc.h"

namespace vyx::mesh::fold {

CallOptions CallOptions::with_timeout(RpcClock::duration timeout, RpcClock::time_point now) {
  CallOptions o;
  if (timeout < RpcClock::duration::zero()) timeout = RpcClock::duration::zero();
  o.deadline = timeout >= RpcClock::time_point::max() - now ? RpcClock::time_point::max() : now + timeout;
  return o;
}

std::string RpcError::message() const {
  static constexpr std::string_view kWords[] = {"no route",  "timeout", "status",   "transport",
                                                "codec",     "capability denied", "cancelled"};
  std::string out(kWords[static_cast<std::size_t>(kind)]);
  if (!detail.empty()) out += ": " + detail;
  return out;
}

}  // namespace vyx::mesh::fold
