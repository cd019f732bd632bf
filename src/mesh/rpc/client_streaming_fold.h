// The state machine of a client-streaming service: a REQUEST carrying
// FLAG_RPC_CLIENT_STREAMING_REQUEST opens the call's request stream (its body is the first
// chunk), REQUEST_CHUNK frames feed it, REQUEST_END or CANCEL end it, and the handler answers
// once, bounded by the request's deadline.
#pragma once

#include "core/rt/runtime.h"
#include "mesh/rpc/handler.h"
#include "mesh/rpc/served_calls.h"
#include "mesh/rpc/inbound.h"
#include "mesh/rpc/unary_fold.h"

#include <memory>

namespace vyx::mesh::rpc {

class RpcStreamingRequestFold {
 public:
  // The responder starts each publication and returns at once.
  RpcStreamingRequestFold(rt::Handle rt, std::shared_ptr<RpcClientStreamingHandler> handler, UnaryResponder responder,
                          FoldOptions options = {});
  ~RpcStreamingRequestFold();
  RpcStreamingRequestFold(RpcStreamingRequestFold&&) noexcept;

  // Calls that ask for request flow control get the emitter in their request stream.
  RpcStreamingRequestFold&& with_grant_emitter(GrantEmitter emitter) &&;
  void set_metrics(std::shared_ptr<ServiceMetricsAtomic> metrics) { metrics_ = std::move(metrics); }
  // REQUEST, REQUEST_CHUNK and CANCEL frames; never waits.
  void apply_inbound(const RpcInboundEvent& event);
  std::size_t in_flight() const;
  // Ends the calls of a caller gone (see ServedCalls); holds the calls' shared state weakly.
  CallerGone caller_gone() const;
  // Ends every call in flight, its server going away (see ServedCalls); holds the calls'
  // shared state weakly.
  AllCallsEnded all_calls_ender() const;

  struct Shared;

 private:
  rt::Handle rt_;
  FoldTasks tasks_;
  std::shared_ptr<Shared> shared_;
  std::shared_ptr<ServiceMetricsAtomic> metrics_;
};

}  // namespace vyx::mesh::rpc
