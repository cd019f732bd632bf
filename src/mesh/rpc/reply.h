// The reply side of the servers: how a reply frame (response, denial or grant) reaches its
// caller — straight to the caller's node when the server knows it, else to the node known for
// the caller's origin, else on the caller's reply channel — and the per-service caches and
// queue behind it.
#pragma once

#include "core/rt/channel.h"
#include "core/rt/runtime.h"
#include "core/rt/task_group.h"
#include "mesh/rpc/bounded_lru.h"
#include "mesh/rpc/codec.h"
#include "mesh/rpc/handler.h"
#include "mesh/rpc/node.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

namespace vyx::mesh::rpc {

struct CallKeyStdHash {
  std::size_t operator()(const CallKey& k) const noexcept;
};

// (caller node, caller origin, call id) -> the node that delivered the request, for requests
// whose origin is the identity of that directly connected node.
using AuthenticatedDestinations = BoundedLru<CallKey, std::uint64_t, CallKeyStdHash>;

struct ReplyChannel {
  channel::ChannelName name;
  std::uint64_t hash;
  std::uint64_t stream_id;
};
// The validated reply channel of a caller; absent when the name is not a valid channel name.
std::optional<ReplyChannel> make_reply_channel(std::string_view service, std::uint64_t caller_origin);

// Inserts the route word and sends the frame: to `destination` (or, when absent and not
// `direct_only`, to the node known for `caller_origin`) on the reply channel's stream; with
// no session to it, nothing when `direct_only`, else on the reply channel itself. An error of
// the direct send is returned without a fallback. A stream without credit is waited for up to
// `credit_stall` (0: not at all), then reported as the backpressure error.
// The frame of `response`, or, when the caller cannot be sent it (a body past the codec's 4 MiB,
// or a frame past what the link to the caller carries), the frame of an Internal error naming
// the size and the limit: the call then fails at once, not at its deadline.
Bytes deliverable_response_frame(const RpcNode& node, std::optional<std::uint64_t> destination,
                                 std::uint64_t caller_origin, std::uint64_t call_id,
                                 const RpcResponsePayload& response);

// A frame in pieces stops before its next piece once `cut` fires, on the reply channel too.
rt::awaitable<std::expected<void, bus::AdapterError>> publish_response_to_caller(
    RpcNode& node, std::optional<std::uint64_t> destination, const ReplyChannel& reply, Bytes frame,
    std::uint64_t caller_origin, bool direct_only, std::chrono::milliseconds credit_stall = {},
    SendCutRef cut = {});
// publish_response_to_caller for a frame whose route word is in place already; the direct send
// and the fallback share its bytes.
rt::awaitable<std::expected<void, bus::AdapterError>> publish_routed_response_to_caller(
    RpcNode& node, std::optional<std::uint64_t> destination, const ReplyChannel& reply, SharedBytes framed,
    std::uint64_t caller_origin, bool direct_only, std::chrono::milliseconds credit_stall = {},
    SendCutRef cut = {});

// The answers of a service that may still be leaving in pieces, by call: a CANCEL of a call
// answered already finds its answer here while its last piece has not left, and ends the rest
// of it (transport::SendCut), so that the answers behind it on the caller's reply stream need
// not wait for pieces nobody wants. An answer's entry goes once its send is over (the last
// holder of its cut lets go). A CANCEL that comes before the answer is entered (the call ended
// just then) is kept for a while and cuts the answer as it is entered. Thread-safe.
class ReplyCuts : public std::enable_shared_from_this<ReplyCuts> {
 public:
  // The cut of the answer to `key`, entered until its last holder lets go; fired already when
  // a CANCEL came first.
  std::shared_ptr<transport::SendCut> enter(const CallKey& key);
  // The caller gave the call up: its answer, if leaving, stops before its next piece.
  void cut(const CallKey& key);
  std::size_t entered() const;

  // CANCELs of calls with no answer entered, kept for answers entered right after them.
  static constexpr std::size_t kEarlyCancelsKept = 256;

 private:
  void forget(const CallKey& key);
  mutable std::mutex mu_;
  std::unordered_map<CallKey, std::weak_ptr<transport::SendCut>, CallKeyStdHash> entered_;
  BoundedLru<CallKey, bool, CallKeyStdHash> early_{kEarlyCancelsKept};
};

// Returns once the caller's node (`destination`, else, unless `direct_only`, the node known for
// `caller_origin`) has acknowledged everything sent to it on `reply`'s stream, or has gone or
// been declared failed, or at `until`. An answer that went on the reply channel itself (no
// node known) is not waited for.
rt::awaitable<void> answer_acknowledged(RpcNode& node, std::optional<std::uint64_t> destination,
                                        const ReplyChannel& reply, std::uint64_t caller_origin, bool direct_only,
                                        std::chrono::steady_clock::time_point until);

struct RpcResponseJob {
  std::optional<std::uint64_t> destination;
  ReplyChannel reply;
  Bytes frame;  // envelope, the reply channel's route word and response payload
  std::uint64_t caller_origin;
  std::uint64_t call_id;
  // Of a frame that may go in pieces: the CANCEL of its call ends its send (ReplyCuts).
  std::shared_ptr<transport::SendCut> cut = {};
};

inline constexpr std::size_t kResponseJobCapacity = 1024;
// Jobs held behind a full job queue: a burst of answers and refusals (a handler's worth of
// calls answering at once, thousands refused as overloaded) waits there for the publisher
// rather than being lost. Only beyond this is a job dropped, and its caller's deadline ends
// its wait.
inline constexpr std::size_t kResponseBacklogCapacity = 64 * 1024;

// Answers of one unary service that wait for room on their stream in tasks of their own, at
// most this many at a time: the handler's thread and its place on the service's blocking
// places go as the answer is handed over. Past it a thread waits for room itself, as an answer
// past one packet always does.
inline constexpr std::size_t kAnswersWaitingInTasks = 256;

// Jobs that found the job queue full, moved into it as the publisher takes room.
struct ResponseBacklog {
  std::mutex mu;
  std::deque<RpcResponseJob> jobs;
};

// The reply path of one unary service: the two caches, the bounded job queue with its backlog
// and its one publisher task. Producers never wait: a job that does not fit in the queue waits
// in the backlog, in order, and the publisher moves it on as it takes room. The publisher ends
// once every producer is gone and the queue and the backlog are drained.
class UnaryReplyPath {
 public:
  // `direct_only` for services that are not public; `waits`, the owner's task group, in which
  // answers short of room wait instead of on the thread that gave them.
  UnaryReplyPath(std::shared_ptr<RpcNode> node, std::string service, bool direct_only = false,
                 std::optional<rt::TaskGroupRef> waits = std::nullopt);

  // The response sink of the service: finds the destination and the reply channel, frames the
  // response and queues it. Never waits.
  void queue_response(std::uint64_t caller_node, std::uint64_t caller_origin, std::uint64_t call_id,
                      const RpcResponsePayload& response);
  // The same, published at once by the calling thread instead of the publisher task when it
  // can leave without waiting, from any thread; otherwise a thread of a runtime that may wait
  // (a blocking thread) waits for the socket as the publisher would, never for credit, and
  // any other thread queues it.
  void publish_response_now(std::uint64_t caller_node, std::uint64_t caller_origin, std::uint64_t call_id,
                            const RpcResponsePayload& response);
  // publish_response_now for the early answers of `path`'s fold: held while an
  // EarlyReplyBatch is open on this blocking thread, else published at once.
  static void publish_early(const std::shared_ptr<UnaryReplyPath>& path, std::uint64_t caller_node,
                            std::uint64_t caller_origin, std::uint64_t call_id, const RpcResponsePayload& response);
  // Publishes the held early answers of consecutive runs of `jobs` (each of its path),
  // together where they go to one caller node on one stream.
  static void publish_held(std::vector<std::pair<std::shared_ptr<UnaryReplyPath>, RpcResponseJob>>& jobs);
  // The answer of a call its server's shutdown ended: leaves at once when it can, else waits for
  // the caller's credit no later than `until`; then waits, until `until` at the latest, for the
  // caller's node to acknowledge the reply stream it went on (see answer_acknowledged).
  static rt::awaitable<void> answer_ended_call(std::shared_ptr<UnaryReplyPath> path, CallKey key,
                                               RpcResponsePayload response,
                                               std::chrono::steady_clock::time_point until);
  // Queues a finished job (the admission denials); false when it was dropped: the queue is
  // closed, or the backlog behind it is full as well.
  bool queue_job(RpcResponseJob job);

  // Starts the publisher; `direct_only` for services that are not public.
  rt::JoinHandle<void> spawn_publisher(const rt::Handle& rt, bool direct_only);

  AuthenticatedDestinations& destinations() noexcept { return destinations_; }
  // A CANCEL of a call its service has answered: the answer stops before its next piece, if
  // still leaving in pieces.
  void cut_answer(const CallKey& key) { cuts_->cut(key); }
  const ReplyCuts& cuts() const noexcept { return *cuts_; }
  // Closes the queue to producers; the publisher drains what is queued and ends.
  void close() { tx_.close(); }

 private:
  std::optional<RpcResponseJob> make_job(std::uint64_t caller_node, std::uint64_t caller_origin,
                                         std::uint64_t call_id, const RpcResponsePayload& response);
  // The send of publish_response_now, on a blocking thread of `rt`.
  void publish_job_on(const rt::Handle& rt, RpcResponseJob job);
  // The send of a job that could not leave at once: from a task of `waits_` while fewer than
  // kAnswersWaitingInTasks wait so, else on this blocking thread of `rt`.
  void publish_job_waiting(const rt::Handle& rt, RpcResponseJob job);

  std::shared_ptr<RpcNode> node_;
  std::string service_;
  bool direct_only_;
  // The owner's group the answers that wait for room wait in (its stop and join take them in);
  // none keeps each such answer on its thread.
  std::optional<rt::TaskGroupRef> waits_;
  AuthenticatedDestinations destinations_;
  BoundedLru<std::uint64_t, ReplyChannel> reply_channels_;
  rt::Sender<RpcResponseJob> tx_;
  std::optional<rt::Receiver<RpcResponseJob>> rx_;
  std::shared_ptr<ResponseBacklog> backlog_ = std::make_shared<ResponseBacklog>();
  std::shared_ptr<std::atomic<std::size_t>> waiting_in_tasks_ = std::make_shared<std::atomic<std::size_t>>(0);
  std::shared_ptr<ReplyCuts> cuts_ = std::make_shared<ReplyCuts>();
};

// The responder of a unary fold over a reply path.
std::function<void(std::uint64_t, std::uint64_t, std::uint64_t, RpcResponsePayload)> unary_responder(
    std::shared_ptr<UnaryReplyPath> path);
// Its early responder (FoldOptions::early_responder): publish_response_now.
std::function<void(std::uint64_t, std::uint64_t, std::uint64_t, RpcResponsePayload)> unary_early_responder(
    std::shared_ptr<UnaryReplyPath> path);

// The reply path of one streaming service: no reply-channel cache and no queue; every frame is
// published by the task that produced it, which waits while the caller's stream has no credit.
class StreamingReplyPath {
 public:
  StreamingReplyPath(std::shared_ptr<RpcNode> node, std::string service);
  // False when the frame could not be handed to the transport. A frame that may go in pieces
  // stops part-way at its call's CANCEL (cut_answer).
  rt::awaitable<bool> publish(std::uint64_t caller_node, std::uint64_t caller_origin, std::uint64_t call_id,
                              RpcResponsePayload response);
  // publish toward `destination`, taken from the cache by the caller (the one answer of a
  // client-streaming call, whose entry goes as the call is answered).
  rt::awaitable<bool> publish_to(std::optional<std::uint64_t> destination, CallKey key, RpcResponsePayload response);
  AuthenticatedDestinations& destinations() noexcept { return destinations_; }
  // A CANCEL of a call: the frame of it under way in pieces, if any, stops before its next piece.
  void cut_answer(const CallKey& key) { cuts_->cut(key); }
  const ReplyCuts& cuts() const noexcept { return *cuts_; }
  // The terminal answer of a call its server's shutdown ended, as UnaryReplyPath's.
  static rt::awaitable<void> answer_ended_call(std::shared_ptr<StreamingReplyPath> path, CallKey key,
                                               RpcResponsePayload response,
                                               std::chrono::steady_clock::time_point until);

 private:
  std::shared_ptr<RpcNode> node_;
  std::string service_;
  AuthenticatedDestinations destinations_;
  std::shared_ptr<ReplyCuts> cuts_ = std::make_shared<ReplyCuts>();
};

// The responder of a streaming fold: the publication of one frame, started when awaited;
// false when the frame could not be sent.
using StreamingResponder =
    std::function<rt::awaitable<bool>(std::uint64_t, std::uint64_t, std::uint64_t, RpcResponsePayload)>;
StreamingResponder streaming_responder(std::shared_ptr<StreamingReplyPath> path);

}  // namespace vyx::mesh::rpc
