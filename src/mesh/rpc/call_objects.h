// What a caller holds while a streaming call runs: RpcStream, the response stream of a
// server-streaming call, and ClientStreamCallRaw, a client-streaming call to which the caller
// sends request chunks before it asks for the one response. Dropping an unfinished object
// removes its pending entry, reports the call to the observer and publishes a CANCEL frame.
#pragma once

#include "core/rt/runtime.h"
#include "core/rt/semaphore.h"
#include "core/rt/task_group.h"
#include "mesh/rpc/cancel.h"
#include "mesh/rpc/error.h"
#include "mesh/rpc/node.h"
#include "mesh/rpc/observer.h"
#include "mesh/rpc/pending.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

namespace vyx::mesh::rpc {

// The calling node's vRPC state the call objects use.
struct RpcClientState {
  std::shared_ptr<RpcNode> node;
  std::shared_ptr<RpcClientPending> pending;
  std::shared_ptr<CancelRegistry> cancels;
  std::shared_ptr<RpcObserverSlot> observer;
  rt::Handle rt;
  // The calling node's group: a call's watcher, grants and CANCEL frames run in it, so that the
  // node's stop ends them and its shutdown waits for them.
  rt::TaskGroupRef tasks;
};

// Where a call goes, and when its caller made it: the call object's time-outs report the time
// since then (since the object's making when absent), a subscribe before it included.
struct CallTarget {
  std::uint64_t node;
  std::string service;
  std::optional<std::chrono::steady_clock::time_point> started;

  std::chrono::steady_clock::time_point started_or_now() const {
    return started.value_or(std::chrono::steady_clock::now());
  }
};

// Permits the credit pump keeps at most; grants beyond it are dropped.
inline constexpr std::size_t kMaxRequestCredit = 1'000'000;

class RpcStream {
 public:
  // Registers the call, publishes its REQUEST (flags 0x02, 0x04 more with a trace context)
  // and returns the stream; a publication error is returned instead and leaves nothing
  // behind. The REQUEST's headers are the trace headers, the window header when `window` is
  // set, then the request's own. The stream's one CANCEL leaves when its cancel token fires,
  // else when the stream is dropped.
  static rt::awaitable<std::expected<std::unique_ptr<RpcStream>, RpcError>> open(
      RpcClientState state, CallTarget target, RpcRequestPayload request, std::optional<std::uint32_t> window,
      std::optional<std::uint64_t> cancel_token, std::optional<TraceContext> trace = std::nullopt);
  ~RpcStream();

  // The next body, an error (the stream then ends), or nullopt at the end. With a window,
  // credit goes back to the server in grants of half the window. Each pull waits until the
  // call's deadline at most (Timeout); a stream withdrawn before its final frame ends with
  // Cancelled when the call's token fired, else with a transport error, never as complete.
  rt::awaitable<std::optional<std::expected<SharedBytes, RpcError>>> next();

  std::uint64_t call_id() const noexcept { return call_id_; }
  // True when the call was opened with a response window.
  bool flow_controlled() const noexcept { return window_.has_value(); }
  // Returns `n` credits to the server now, in the background; nothing without a window or
  // for 0.
  void grant(std::uint32_t n) const;

  RpcStream(RpcClientState state, CallTarget target, std::uint64_t call_id, StreamItemReceiver items,
            StreamDisarm disarm, std::optional<std::uint32_t> window, std::uint32_t request_bytes,
            std::uint64_t deadline_ns = 0);

 private:
  RpcClientState state_;
  CallTarget target_;
  std::uint64_t call_id_;
  std::uint64_t route_;
  StreamItemReceiver items_;
  StreamDisarm disarm_;
  std::optional<std::uint32_t> window_;
  std::uint32_t consumed_ = 0;
  bool done_ = false;
  std::uint64_t deadline_ns_;  // Unix nanoseconds; 0: none
  std::chrono::steady_clock::time_point started_;
  StreamingObserverState observed_;
};

enum class SendState : std::uint8_t { NotStarted, Started, FinishedSending, Answered };

// The request half of a client-streaming or duplex call: the first chunk goes out as the
// REQUEST, later ones as REQUEST_CHUNK frames, each after one credit when the call has a
// request window. A failed first send leaves the call NotStarted, so a later send retries.
// With a deadline, no send waits past it (for credit or for room on the stream), and once it
// has passed every send fails with Timeout: the server has given the call up by then.
class RequestUpload {
 public:
  // The REQUEST's headers: the trace headers (and flag 0x04), the request window header, the
  // response window header (`stream_window`, duplex calls), then `headers`.
  RequestUpload(RpcClientState client, CallTarget target, std::uint64_t call_id, Headers headers, std::uint16_t flags,
                std::uint64_t deadline_ns, std::optional<std::uint32_t> window,
                std::optional<rt::Receiver<std::uint32_t>> credits, std::optional<TraceContext> trace = std::nullopt,
                std::optional<std::uint32_t> stream_window = std::nullopt);
  ~RequestUpload();
  RequestUpload(const RequestUpload&) = delete;
  RequestUpload& operator=(const RequestUpload&) = delete;

  // Fails with Cancelled once `cancel` fired, also while it waits for request credit.
  rt::awaitable<std::expected<void, RpcError>> send(SharedBytes chunk, std::string_view after_finish_text);
  // The end of the upload: an empty REQUEST with REQUEST_END when nothing was sent, else an
  // empty REQUEST_CHUNK with it.
  rt::awaitable<std::expected<void, RpcError>> finish_sending(std::string_view twice_text);

  SendState state() const noexcept { return state_; }
  void set_answered() noexcept { state_ = SendState::Answered; }
  bool initial_published() const noexcept { return state_ != SendState::NotStarted; }
  std::uint32_t request_bytes() const noexcept { return request_bytes_; }
  const RpcClientState& client() const noexcept { return client_; }
  const CallTarget& target() const noexcept { return target_; }
  std::uint64_t call_id() const noexcept { return call_id_; }
  // Set by a duplex sink so the shared half knows a CANCEL is owed.
  std::shared_ptr<std::atomic<bool>> published_flag;
  // The call's cancellation as its watcher reports it (never fires without a cancel token).
  RpcCancellationToken cancel;

 private:
  rt::awaitable<std::expected<void, RpcError>> publish(Bytes frame);
  rt::awaitable<std::expected<void, RpcError>> publish_initial(SharedBytes body, bool end);
  // What is left of the deadline (nullopt without one; zero once it has passed).
  std::optional<std::chrono::milliseconds> time_left() const;
  RpcError timed_out() const;

  RpcClientState client_;
  CallTarget target_;
  std::uint64_t call_id_;
  std::uint64_t route_;
  Headers headers_;
  std::uint16_t flags_;
  std::uint64_t deadline_ns_;  // Unix nanoseconds; 0: none
  std::chrono::steady_clock::time_point started_;
  SendState state_ = SendState::NotStarted;
  std::shared_ptr<rt::Semaphore> credit_;
  rt::JoinHandle<void> credit_pump_;
  std::uint32_t request_bytes_ = 0;
};

class ClientStreamCallRaw {
 public:
  // Registers the call; nothing is published until the first send or finish. A cancel token
  // withdraws the call when it fires: send and finish then fail with Cancelled.
  static std::unique_ptr<ClientStreamCallRaw> start(RpcClientState state, CallTarget target, Headers headers,
                                                    std::uint64_t deadline_ns,
                                                    std::optional<std::uint32_t> request_window,
                                                    std::optional<std::uint64_t> cancel_token = std::nullopt,
                                                    std::optional<TraceContext> trace = std::nullopt);
  ~ClientStreamCallRaw();

  // Sends nothing once the server has answered (it gave the rest of the upload up): finish
  // then gives that answer at once.
  rt::awaitable<std::expected<void, RpcError>> send(SharedBytes chunk);
  // Ends the upload and waits for the response body (until the deadline when there is one).
  rt::awaitable<std::expected<SharedBytes, RpcError>> finish();

  SendState send_state() const noexcept { return upload_.state(); }
  std::uint64_t call_id() const noexcept { return upload_.call_id(); }

  ClientStreamCallRaw(RpcClientState client, CallTarget target, std::uint64_t call_id, Headers headers,
                      std::uint64_t deadline_ns, std::optional<std::uint32_t> window, ClientStreamingReceivers rx,
                      StreamDisarm disarm = {}, std::optional<TraceContext> trace = std::nullopt);

 private:
  // Whether the answer came while the upload was under way (kept in `early_` for finish).
  bool answered_early();

  RequestUpload upload_;
  StreamDisarm disarm_;
  std::uint64_t deadline_ns_;
  std::optional<rt::OneshotReceiver<AwaitedResponse>> response_;
  std::optional<AwaitedResponse> early_;
  std::chrono::steady_clock::time_point started_;
  StreamingObserverState observed_;
};

// What both halves of a duplex call share; the last one to go removes the pending entry,
// reports the call and publishes CANCEL when the REQUEST went out and no terminal frame came.
struct DuplexInner {
  DuplexInner(RpcClientState client, CallTarget target, std::uint64_t call_id, StreamDisarm disarm,
              std::uint64_t deadline_ns = 0);
  ~DuplexInner();
  RpcClientState client;
  CallTarget target;
  std::uint64_t call_id;
  StreamDisarm disarm;
  std::uint64_t deadline_ns;  // Unix nanoseconds; 0: none
  std::chrono::steady_clock::time_point started;
  std::shared_ptr<std::atomic<bool>> initial_published = std::make_shared<std::atomic<bool>>(false);
  std::atomic<bool> terminal_seen{false};
  // Set by the pending table once the server's last frame came (read or not).
  std::shared_ptr<const std::atomic<bool>> answered;
  StreamingObserverState observed;
};

class DuplexSink {
 public:
  DuplexSink(std::shared_ptr<DuplexInner> inner, Headers headers, std::uint64_t deadline_ns,
             std::optional<std::uint32_t> window, rt::Receiver<std::uint32_t> credits,
             std::optional<TraceContext> trace = std::nullopt, std::optional<std::uint32_t> stream_window = std::nullopt);
  // Once the server has ended the call, send and finish_sending send nothing and return: what
  // the server said is for the reading half.
  rt::awaitable<std::expected<void, RpcError>> send(SharedBytes chunk);
  rt::awaitable<std::expected<void, RpcError>> finish_sending();
  std::uint64_t call_id() const noexcept { return upload_.call_id(); }

 private:
  std::shared_ptr<DuplexInner> inner_;
  RequestUpload upload_;
};

class DuplexStream {
 public:
  DuplexStream(std::shared_ptr<DuplexInner> inner, StreamItemReceiver items)
      : inner_(std::move(inner)), items_(std::move(items)) {}
  // As RpcStream::next, without response credit: each pull waits until the call's deadline
  // at most (Timeout).
  rt::awaitable<std::optional<std::expected<SharedBytes, RpcError>>> next();

 private:
  std::shared_ptr<DuplexInner> inner_;
  StreamItemReceiver items_;
  bool done_ = false;
};

struct DuplexCallRaw {
  std::unique_ptr<DuplexSink> sink;
  std::unique_ptr<DuplexStream> stream;
  // Registers the call; the REQUEST goes out with the first send or finish_sending. The
  // response window is only announced to the server (a duplex stream sends no grants).
  static DuplexCallRaw start(RpcClientState state, CallTarget target, Headers headers, std::uint64_t deadline_ns,
                             std::optional<std::uint32_t> request_window, std::optional<std::uint64_t> cancel_token,
                             std::optional<std::uint32_t> stream_window = std::nullopt,
                             std::optional<TraceContext> trace = std::nullopt);
};

}  // namespace vyx::mesh::rpc
