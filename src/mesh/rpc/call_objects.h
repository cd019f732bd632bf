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

class ClientStreamCallRaw {
 public:
  enum class SendState : std::uint8_t { NotStarted, Started, FinishedSending, Answered };

  // Registers the call; nothing is published until the first send or finish. With a request
  // window, every send waits for one credit of the server's grants.
  static std::unique_ptr<ClientStreamCallRaw> start(RpcClientState state, CallTarget target, Headers headers,
                                                    std::uint64_t deadline_ns,
                                                    std::optional<std::uint32_t> request_window);
  ~ClientStreamCallRaw();

  rt::awaitable<std::expected<void, RpcError>> send(SharedBytes chunk);
  // Ends the upload and waits for the response body (until the deadline when there is one).
  rt::awaitable<std::expected<SharedBytes, RpcError>> finish();

  SendState send_state() const noexcept { return state_; }
  std::uint64_t call_id() const noexcept { return call_id_; }

  ClientStreamCallRaw(RpcClientState client, CallTarget target, std::uint64_t call_id, Headers headers,
                      std::uint64_t deadline_ns, std::optional<std::uint32_t> window, ClientStreamingReceivers rx);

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
  std::optional<rt::OneshotReceiver<RpcResponsePayload>> response_;
  std::chrono::steady_clock::time_point started_;
  StreamingObserverState observed_;
  std::atomic<std::uint32_t> request_bytes_{0};
};

}  // namespace vyx::mesh::rpc
