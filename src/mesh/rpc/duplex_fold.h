// The state machine of a duplex service: the request side of the client-streaming machine
// (REQUEST must carry both FLAG_RPC_CLIENT_STREAMING_REQUEST and FLAG_RPC_STREAMING_RESPONSE)
// and the response side of the server-streaming one without a credit window.
#pragma once

#include "core/rt/runtime.h"
#include "mesh/rpc/handler.h"
#include "mesh/rpc/served_calls.h"
#include "mesh/rpc/inbound.h"
#include "mesh/rpc/reply.h"
#include "mesh/rpc/unary_fold.h"

#include <memory>

namespace vyx::mesh::rpc {

class RpcDuplexFold {
 public:
  RpcDuplexFold(rt::Handle rt, std::shared_ptr<RpcDuplexHandler> handler, StreamingResponder responder,
                FoldOptions options = {});
  ~RpcDuplexFold();
  RpcDuplexFold(RpcDuplexFold&&) noexcept;

  RpcDuplexFold&& with_grant_emitter(GrantEmitter emitter) &&;
  void set_metrics(std::shared_ptr<ServiceMetricsAtomic> metrics) { metrics_ = std::move(metrics); }
  // REQUEST, REQUEST_CHUNK and CANCEL frames; STREAM_GRANT and the rest are ignored.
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
