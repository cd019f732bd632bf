// The contract between the servers and the handlers of the four call shapes: what a handler
// gets (its context, and for streaming shapes the request stream and the response sink),
// what it returns, and how each outcome becomes what the caller receives.
//
// Every handler kind has one operation, `call`, returning a computation that the server
// drives to completion in a task of its own. An exception escaping the computation is the
// handler's panic: it is caught at the task's boundary and answered with status 6.
#pragma once

#include "core/rt/channel.h"
#include "mesh/rpc/admission_record.h"
#include "mesh/rpc/cancel.h"
#include "mesh/rpc/codec.h"
#include "mesh/rpc/metrics.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace vyx::mesh::rpc {

struct RpcHandlerError {
  // Overloaded: the handler refused to start its work (status 4), see BlockingWorkLimit.
  enum class Kind : std::uint8_t { Internal, Application, Overloaded };
  Kind kind;
  std::string message;
  std::uint16_t code = 0;  // Application

  static RpcHandlerError internal(std::string m) { return {Kind::Internal, std::move(m), 0}; }
  static RpcHandlerError application(std::uint16_t code, std::string m) {
    return {Kind::Application, std::move(m), code};
  }
  static RpcHandlerError overloaded(std::string m) { return {Kind::Overloaded, std::move(m), 0}; }
};

template <class T>
using HandlerResult = std::expected<T, RpcHandlerError>;

// The places a service grants to handler jobs on the runtime's blocking pool. A handler kind
// that runs its work on a blocking thread takes a place before it submits the job and moves
// the place into the job, so a job that outlives its call (a handler past its time-out) still
// holds it; without a place it answers RpcHandlerError::overloaded and takes no thread. Thread-
// safe.
class BlockingWorkLimit {
 public:
  using Place = std::shared_ptr<const void>;
  explicit BlockingWorkLimit(std::size_t limit) noexcept : limit_(limit) {}
  // A place held until its last copy is released, or null when all are taken.
  static Place try_take(const std::shared_ptr<BlockingWorkLimit>& self);
  std::size_t in_use() const noexcept { return used_.load(); }
  std::size_t limit() const noexcept { return limit_; }

 private:
  std::atomic<std::size_t> used_{0};
  std::size_t limit_;
};

// "service overloaded: all {} blocking handler places are taken"
std::string blocking_overload_text(std::size_t limit);

// Caller node, caller origin and call id: how a server names one call.
struct CallKey {
  std::uint64_t node = 0;
  std::uint64_t origin = 0;
  std::uint64_t call_id = 0;
  friend bool operator==(const CallKey&, const CallKey&) = default;
};

// Takes (destination node, caller origin, call id, credit); never waits.
using GrantEmitter = std::function<void(std::uint64_t, std::uint64_t, std::uint64_t, std::uint32_t)>;

// The answer of a unary call, for a handler whose result is ready on another thread before its
// computation has resumed (a blocking job): the first of `answer` and the computation's end
// answers the call, and the other's result is dropped. The unary fold hands it to the handler.
class UnaryEarlyReply {
 public:
  virtual ~UnaryEarlyReply() = default;
  // Answers the call now, from the calling thread, unless it was answered already; never waits
  // for the computation. True when this call answered.
  virtual bool answer(HandlerResult<RpcResponsePayload> result) = 0;
};

// While one is open on a thread, the answers given there through UnaryEarlyReply wait, and
// leave as it closes: consecutive answers of one service to one caller node share packets, as
// many to a packet as fit, where each would have taken a datagram of its own. For a thread
// that gives several answers at once (a run of handlers). Nested scopes join the outermost.
class EarlyReplyBatch {
 public:
  EarlyReplyBatch();
  ~EarlyReplyBatch();
  EarlyReplyBatch(const EarlyReplyBatch&) = delete;
  EarlyReplyBatch& operator=(const EarlyReplyBatch&) = delete;

  struct Held;

 private:
  std::unique_ptr<Held> held_;  // only in the outermost scope
};

struct RpcContext {
  RpcRequestPayload request;
  std::optional<TraceContext> trace;  // only with the trace flag and a traceparent header
  RpcCancellationToken cancel;
  std::uint64_t caller_origin = 0;
  std::uint64_t caller_node = 0;
  std::uint64_t call_id = 0;
  std::optional<OrgAdmissionRecord> admission;  // unary calls to protected services only
  std::shared_ptr<BlockingWorkLimit> blocking;   // the service's; null: unbounded
  std::shared_ptr<UnaryEarlyReply> early_reply;  // calls of the unary fold only
  std::shared_ptr<void> prepared;                // what RpcHandler::prepare started, for `call`
};

struct RpcStreamingContext {
  Headers headers;
  std::optional<TraceContext> trace;
  RpcCancellationToken cancel;
  std::uint64_t caller_origin = 0;
  std::uint64_t call_id = 0;
  std::uint64_t deadline_ns = 0;
  std::shared_ptr<BlockingWorkLimit> blocking;  // the service's; null: unbounded
};

inline constexpr std::size_t kChunkQueueCapacity = 1024;

// Set by the server when chunks of a call's request stream were lost on the way in.
struct RequestStreamState {
  std::atomic<bool> truncated{false};
  // Set when the caller's end of the upload arrived: a stream that ends without it was cut off
  // (the call cancelled, past its deadline, its node shut down) and is not the whole request.
  std::atomic<bool> complete{false};
};

// The handler's end of a call's request chunks.
class RequestStream {
 public:
  RequestStream(rt::Receiver<SharedBytes> rx, std::optional<GrantEmitter> emitter, CallKey key,
                std::shared_ptr<RequestStreamState> state)
      : rx_(std::move(rx)), emitter_(std::move(emitter)), key_(key), state_(std::move(state)) {}

  // The next chunk body, or nullopt once the stream ended. With request flow control every
  // chunk returned grants the caller one more credit.
  rt::awaitable<std::optional<SharedBytes>> recv();
  // True when the stream ended because a chunk could not be delivered: what was read is not
  // the whole request, and the server answers the call with status 6 whatever it returns.
  bool truncated() const noexcept { return state_ && state_->truncated.load(); }
  // True when the caller ended the upload: once recv gave nullopt, the request was whole. A
  // stream without a state counts as complete.
  bool complete() const noexcept { return !state_ || state_->complete.load(); }
  bool has_grant_emitter() const noexcept { return emitter_.has_value(); }

 private:
  rt::Receiver<SharedBytes> rx_;
  std::optional<GrantEmitter> emitter_;
  CallKey key_;
  std::shared_ptr<RequestStreamState> state_;
};

// Set by the sink when it had to drop a chunk; `closed` by the server when the call was
// cancelled under flow control, so that no chunk sent after it is reported as queued.
struct ResponseStreamState {
  std::atomic<bool> truncated{false};
  std::atomic<bool> closed{false};
  // The call's token, set by the server before the handler runs: once it fired (a CANCEL, the
  // caller closing the call) the sink takes nothing more.
  std::optional<RpcCancellationToken> cancel;

  // Whether the call ended for the sink: truncated, closed, or cancelled.
  bool ended() const noexcept {
    return truncated.load() || closed.load() || (cancel && cancel->is_cancelled());
  }
};

// What became of a chunk offered to a sink.
enum class SinkOffer : std::uint8_t {
  Queued,
  // The queue was full: the chunk is dropped and the stream has a hole, so the call ends with
  // status 6 ("response stream truncated: a chunk was dropped") once the chunks queued before
  // it have left, whether or not the handler has returned.
  Full,
  // The call has ended (cancelled by its caller, or truncated before): nothing is taken.
  Ended,
};

// The handler's end of a call's response chunks.
class RpcResponseSink {
 public:
  RpcResponseSink(rt::Sender<SharedBytes> tx, std::shared_ptr<ServiceMetricsAtomic> metrics,
                  std::shared_ptr<ResponseStreamState> state)
      : tx_(std::move(tx)), metrics_(std::move(metrics)), state_(std::move(state)) {}

  // Never waits. A chunk that does not fit (the queue is full while the caller's credit is
  // spent, or the call has ended or was cancelled) is dropped and counted; a stream with a hole
  // is never reported as complete, so the first drop closes the stream and the call ends with
  // status 6 after the chunks queued before it, without waiting for the handler to return.
  SinkOffer offer(SharedBytes chunk) const;
  // offer, true when the chunk was queued.
  bool send(SharedBytes chunk) const { return offer(std::move(chunk)) == SinkOffer::Queued; }
  // Waits for room instead: the way for a handler to follow the caller's flow control.
  // Returns false once the call has ended.
  rt::awaitable<bool> send_wait(SharedBytes chunk) const;
  bool truncated() const noexcept { return state_->truncated.load(); }
  bool ended() const noexcept { return state_->ended(); }
  // What tells that the call ended, for whatever outlives this sink and must know.
  const std::shared_ptr<ResponseStreamState>& stream_state() const noexcept { return state_; }

 private:
  void dropped() const;
  rt::Sender<SharedBytes> tx_;
  std::shared_ptr<ServiceMetricsAtomic> metrics_;
  std::shared_ptr<ResponseStreamState> state_;
};

// What `RpcHandler::prepare` returns when the work it started answers the call itself,
// through `ctx.early_reply`, on every path (its failures included): the fold then runs no
// task for the call, and answers it with `expired` unless an answer came within `within`
// (nullopt: no bound).
struct SelfAnswered {
  std::optional<std::chrono::nanoseconds> within;
  RpcHandlerError expired;
};

class RpcHandler {
 public:
  virtual ~RpcHandler() = default;
  virtual rt::awaitable<HandlerResult<RpcResponsePayload>> call(RpcContext ctx) = 0;
  // Called by the unary fold as it accepts a REQUEST, before the call's task starts on `rt`:
  // a handler may start its work here, never waiting, and leave it in `ctx.prepared` for
  // `call` to await, or return SelfAnswered, and `call` does not run. The default starts
  // nothing.
  virtual std::optional<SelfAnswered> prepare(RpcContext& ctx, const rt::Handle& rt) {
    (void)ctx;
    (void)rt;
    return std::nullopt;
  }
};

class RpcStreamingHandler {
 public:
  virtual ~RpcStreamingHandler() = default;
  virtual rt::awaitable<HandlerResult<void>> call(RpcContext ctx, RpcResponseSink sink) = 0;
};

class RpcClientStreamingHandler {
 public:
  virtual ~RpcClientStreamingHandler() = default;
  virtual rt::awaitable<HandlerResult<RpcResponsePayload>> call(RpcStreamingContext ctx, RequestStream requests) = 0;
};

class RpcDuplexHandler {
 public:
  virtual ~RpcDuplexHandler() = default;
  virtual rt::awaitable<HandlerResult<void>> call(RpcStreamingContext ctx, RequestStream requests,
                                                  RpcResponseSink sink) = 0;
};

}  // namespace vyx::mesh::rpc
