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
// already ended the stream) and builds its context.
OpenedCall open_call(RequestSide& side, const CallKey& key, RpcRequestPayload request);

// The handler task's clean-up of its own entries.
void close_call(RequestSide& side, const CallKey& key, std::uint64_t serial);

}  // namespace vyx::mesh::rpc::detail
