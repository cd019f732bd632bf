// What a caller holds while a streaming call runs: RpcStream, the response stream of a
// server-streaming call, and ClientStreamCallRaw, a client-streaming call to which the caller
// sends request chunks before it asks for the one response. Dropping an unfinished object
// removes its pending entry, reports the call to the observer and publishes a CANCEL frame.
#pragma once

#include "core/rt/runtime.h"
#include "core/rt/semaphore.h"
#include "mesh/rpc/cancel.h"
#include "mesh/rpc/error.h"
#include "mesh/rpc/node.h"
#include "mesh/rpc/observer.h"
#include "mesh/rpc/pending.h"

#include <atomic>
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
};

// Where a call goes.
struct CallTarget {
  std::uint64_t node;
  std::string service;
};

// Permits the credit pump keeps at most; grants beyond it are dropped.
inline constexpr std::size_t kMaxRequestCredit = 1'000'000;

class RpcStream {
 public:
  // Registers the call, publishes its REQUEST (flags 0x02, plus the window header when
  // `window` is set) and returns the stream; a publication error is returned instead.
  static rt::awaitable<std::expected<std::unique_ptr<RpcStream>, RpcError>> open(
      RpcClientState state, CallTarget target, RpcRequestPayload request, std::optional<std::uint32_t> window,
      std::optional<std::uint64_t> cancel_token);
  ~RpcStream();

  // The next body, an error (the stream then ends), or nullopt at the end. With a window,
  // credit goes back to the server in grants of half the window.
  rt::awaitable<std::optional<std::expected<SharedBytes, RpcError>>> next();

  std::uint64_t call_id() const noexcept { return call_id_; }

  RpcStream(RpcClientState state, CallTarget target, std::uint64_t call_id, StreamItemReceiver items,
            StreamDisarm disarm, std::optional<std::uint32_t> window, std::uint32_t request_bytes);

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
  StreamingObserverState observed_;
};

enum class SendState : std::uint8_t { NotStarted, Started, FinishedSending, Answered };

// The request half of a client-streaming or duplex call: the first chunk goes out as the
// REQUEST, later ones as REQUEST_CHUNK frames, each after one credit when the call has a
// request window. A failed first send leaves the call NotStarted, so a later send retries.
class RequestUpload {
 public:
  RequestUpload(RpcClientState client, CallTarget target, std::uint64_t call_id, Headers headers, std::uint16_t flags,
                std::uint64_t deadline_ns, std::optional<std::uint32_t> window,
                std::optional<rt::Receiver<std::uint32_t>> credits);
  ~RequestUpload();
  RequestUpload(const RequestUpload&) = delete;
  RequestUpload& operator=(const RequestUpload&) = delete;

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

 private:
  rt::awaitable<std::expected<void, RpcError>> publish(Bytes frame);
  rt::awaitable<std::expected<void, RpcError>> publish_initial(SharedBytes body, bool end);

  RpcClientState client_;
  CallTarget target_;
  std::uint64_t call_id_;
  std::uint64_t route_;
  Headers headers_;
  std::uint16_t flags_;
  std::uint64_t deadline_ns_;
  SendState state_ = SendState::NotStarted;
  std::shared_ptr<rt::Semaphore> credit_;
  rt::JoinHandle<void> credit_pump_;
  std::uint32_t request_bytes_ = 0;
};

class ClientStreamCallRaw {
 public:
  // Registers the call; nothing is published until the first send or finish.
  static std::unique_ptr<ClientStreamCallRaw> start(RpcClientState state, CallTarget target, Headers headers,
                                                    std::uint64_t deadline_ns,
                                                    std::optional<std::uint32_t> request_window);
  ~ClientStreamCallRaw();

  rt::awaitable<std::expected<void, RpcError>> send(SharedBytes chunk);
  // Ends the upload and waits for the response body (until the deadline when there is one).
  rt::awaitable<std::expected<SharedBytes, RpcError>> finish();

  SendState send_state() const noexcept { return upload_.state(); }
  std::uint64_t call_id() const noexcept { return upload_.call_id(); }

  ClientStreamCallRaw(RpcClientState client, CallTarget target, std::uint64_t call_id, Headers headers,
                      std::uint64_t deadline_ns, std::optional<std::uint32_t> window, ClientStreamingReceivers rx);

 private:
  RequestUpload upload_;
  std::uint64_t deadline_ns_;
  std::optional<rt::OneshotReceiver<RpcResponsePayload>> response_;
  std::chrono::steady_clock::time_point started_;
  StreamingObserverState observed_;
};

// What both halves of a duplex call share; the last one to go removes the pending entry,
// reports the call and publishes CANCEL when the REQUEST went out and no terminal frame came.
struct DuplexInner {
  DuplexInner(RpcClientState client, CallTarget target, std::uint64_t call_id, StreamDisarm disarm);
  ~DuplexInner();
  RpcClientState client;
  CallTarget target;
  std::uint64_t call_id;
  StreamDisarm disarm;
  std::shared_ptr<std::atomic<bool>> initial_published = std::make_shared<std::atomic<bool>>(false);
  std::atomic<bool> terminal_seen{false};
  StreamingObserverState observed;
};

class DuplexSink {
 public:
  DuplexSink(std::shared_ptr<DuplexInner> inner, Headers headers, std::uint64_t deadline_ns,
             std::optional<std::uint32_t> window, rt::Receiver<std::uint32_t> credits);
  rt::awaitable<std::expected<void, RpcError>> send(SharedBytes chunk);
  rt::awaitable<std::expected<void, RpcError>> finish_sending();

 private:
  std::shared_ptr<DuplexInner> inner_;
  RequestUpload upload_;
};

class DuplexStream {
 public:
  DuplexStream(std::shared_ptr<DuplexInner> inner, StreamItemReceiver items)
      : inner_(std::move(inner)), items_(std::move(items)) {}
  // As RpcStream::next, without response credit.
  rt::awaitable<std::optional<std::expected<SharedBytes, RpcError>>> next();

 private:
  std::shared_ptr<DuplexInner> inner_;
  StreamItemReceiver items_;
  bool done_ = false;
};

struct DuplexCallRaw {
  std::unique_ptr<DuplexSink> sink;
  std::unique_ptr<DuplexStream> stream;
  // Registers the call; the REQUEST goes out with the first send or finish_sending.
  static DuplexCallRaw start(RpcClientState state, CallTarget target, Headers headers, std::uint64_t deadline_ns,
                             std::optional<std::uint32_t> request_window, std::optional<std::uint64_t> cancel_token);
};

}  // namespace vyx::mesh::rpc
