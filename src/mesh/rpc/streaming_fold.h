// The state machine of a server-streaming service: one REQUEST answered by response chunks
// and one terminal frame, with an optional response credit window opened by the request's
// "vrpc-stream-window-initial" header and fed by STREAM_GRANT frames. It does not look at
// the request's deadline. Every frame leaves through the responder, whose publications the
// fold's tasks run and wait for.
#pragma once

#include "core/rt/runtime.h"
#include "mesh/rpc/handler.h"
#include "mesh/rpc/served_calls.h"
#include "mesh/rpc/inbound.h"
#include "mesh/rpc/reply.h"
#include "mesh/rpc/unary_fold.h"

#include <memory>

namespace vyx::mesh::rpc {

// Held exclusively by its owning server while it applies a frame; never waits.
class RpcServerStreamingFold {
 public:
  RpcServerStreamingFold(rt::Handle rt, std::shared_ptr<RpcStreamingHandler> handler, StreamingResponder responder,
                         FoldOptions options = {});
  ~RpcServerStreamingFold();
  RpcServerStreamingFold(RpcServerStreamingFold&&) noexcept;

  void set_metrics(std::shared_ptr<ServiceMetricsAtomic> metrics) { metrics_ = std::move(metrics); }
  // REQUEST, CANCEL and STREAM_GRANT frames. A CANCEL also closes the call's window, so a
  // pump that waits for credit ends and the call answers with status 5.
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
