// What serving a vRPC service takes and returns, apart from the service machinery.
#pragma once

#include <cstddef>
#include <expected>

namespace vyx::mesh::rpc {
struct ServeError;
}

namespace vyx::mesh::node::rpc_server {

// What a service lets run at once. A call beyond either bound is refused with status 4
// (Overloaded) before its handler runs.
struct ServeLimits {
  // Calls whose handler runs.
  std::size_t max_in_flight = 1024;
  // Handler jobs on the runtime's blocking pool (rpc::BlockingWorkLimit): a job holds its place
  // until it returns, even past its call's end (a handler over its time-out), so callers of one
  // public service can never tie up more than this many blocking threads. A quarter of the
  // runtime's default 64.
  std::size_t max_blocking_jobs = 16;
};

class ServeHandle;  // server.h
using ServeResult = std::expected<ServeHandle, rpc::ServeError>;

}  // namespace vyx::mesh::node::rpc_server
