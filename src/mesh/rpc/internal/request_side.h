// The request side shared by the client-streaming and duplex state machines.
#pragma once

#include "mesh/rpc/inbound.h"
#include "mesh/rpc/internal/stream_parts.h"
#include "mesh/rpc/unary_fold.h"

#include <optional>

namespace vyx::mesh::rpc::detail {

struct RequestSide {
  KeyTable<RpcCancellationToken> in_flight;
  RequestSenders senders;
  std::optional<GrantEmitter> grant_emitter;
  std::atomic<std::size_t> running{0};
  std::atomic<bool> going{false};  // see AllCallsEnded
  FoldOptions options;
};

// CANCEL and REQUEST_CHUNK handling; true when the frame was one of them (or ignorable).
bool apply_cancel_or_chunk(RequestSide& side, const RpcInboundEvent& event, const Envelope& env, const CallKey& key);

// An accepted call's request stream, started from the REQUEST.
struct OpenedCall {
  RpcStreamingContext ctx;
  RequestStream requests;
  std::shared_ptr<RequestStreamState> state;
  std::optional<rt::Sender<SharedBytes>> held_back;  // released after the handler task starts
  std::uint64_t serial;
};

// Registers the call (token, queue with the initial chunk, request sender unless the REQUEST
// already ended the stream) and builds its context; none once the side is going (see
// AllCallsEnded), the call registered and closed again, to be refused with kServerGoingText.
std::optional<OpenedCall> open_call(RequestSide& side, const CallKey& key, RpcRequestPayload request);

// Ends every call of `node` as its CANCEL would: the token fires, the request stream ends.
void end_calls_of(RequestSide& side, std::uint64_t node);
// end_calls_of for ServedCalls, holding the side weakly.
CallerGone caller_gone(std::weak_ptr<RequestSide> side);

// Ends every call as its CANCEL would and gives their keys, holding the side weakly.
AllCallsEnded all_calls_ender(std::weak_ptr<RequestSide> side);

// The handler task's clean-up of its own entries.
void close_call(RequestSide& side, const CallKey& key, std::uint64_t serial);

// close_call for a handler task, also when its frame is destroyed at a wait (the node shut
// down under the call): the call's request sender goes with it, so a handler still reading
// its request stream is not left waiting for chunks that can no longer come.
class CallCleanup {
 public:
  CallCleanup(RequestSide& side, const CallKey& key, std::uint64_t serial) : side_(&side), key_(key), serial_(serial) {}
  ~CallCleanup() { now(); }
  CallCleanup(const CallCleanup&) = delete;
  CallCleanup& operator=(const CallCleanup&) = delete;
  void now() {
    if (side_ == nullptr) return;
    close_call(*side_, key_, serial_);
    side_ = nullptr;
  }

 private:
  RequestSide* side_;
  CallKey key_;
  std::uint64_t serial_;
};

}  // namespace vyx::mesh::rpc::detail
