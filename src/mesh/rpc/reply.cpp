#include "mesh/rpc/reply.h"

#include "core/rt/block_on.h"
#include "crypto/xxh3.h"
#include "mesh/rpc/frame.h"

#include <array>
#include <vector>

#include "transport/header.h"
#include "transport/pieces.h"

#include <fmt/format.h>

namespace vyx::mesh::rpc {

std::size_t CallKeyStdHash::operator()(const CallKey& k) const noexcept {
  std::array<std::uint64_t, 3> words{k.node, k.origin, k.call_id};
  return static_cast<std::size_t>(
      crypto::xxh3_64(ByteView(reinterpret_cast<const std::uint8_t*>(words.data()), sizeof(words))));
}

std::optional<ReplyChannel> make_reply_channel(std::string_view service, std::uint64_t caller_origin) {
  auto name = channel::ChannelName::create(reply_channel_name(service, caller_origin));
  if (!name) return std::nullopt;
  const std::uint64_t hash = channel::channel_hash(name->str());
  return ReplyChannel{std::move(*name), hash, channel_stream_id(hash)};
}

rt::awaitable<std::expected<void, bus::AdapterError>> publish_response_to_caller(
    RpcNode& node, std::optional<std::uint64_t> destination, const ReplyChannel& reply, Bytes frame,
    std::uint64_t caller_origin, bool direct_only, std::chrono::milliseconds credit_stall, SendCutRef cut) {
  auto op = publish_routed_response_to_caller(node, destination, reply,
                                              SharedBytes::adopt(insert_rpc_route(std::move(frame), reply.hash)),
                                              caller_origin, direct_only, credit_stall, std::move(cut));
  co_return co_await std::move(op);
}

rt::awaitable<std::expected<void, bus::AdapterError>> publish_routed_response_to_caller(
    RpcNode& node, std::optional<std::uint64_t> destination, const ReplyChannel& reply, SharedBytes framed,
    std::uint64_t caller_origin, bool direct_only, std::chrono::milliseconds credit_stall, SendCutRef cut) {
  std::optional<std::uint64_t> target = destination;
  if (!target && !direct_only) target = node.node_for_origin(caller_origin);
  if (target) {
    auto op = publish_to_peer_with_credit(node, *target, reply.hash, reply.stream_id, framed, credit_stall,
                                          std::move(cut));
    auto sent = co_await std::move(op);
    if (!sent) co_return std::unexpected(std::move(sent.error()));
    // The channel would reach the caller on the same stream: no fallback for want of credit.
    if (*sent == PeerSend::Backpressured) co_return std::unexpected(backpressure_error(reply.stream_id));
    if (*sent == PeerSend::Sent || direct_only) co_return std::expected<void, bus::AdapterError>{};
  } else if (direct_only) {
    co_return std::expected<void, bus::AdapterError>{};
  }
  // Named before the wait: g++ 12 destroys a temporary of a co_await expression twice, and a
  // second release of this one frees the cached reply channel's name under its other owners.
  const channel::ChannelId channel(reply.name);
  auto op = node.publish(channel, Bytes(framed.view().begin(), framed.view().end()), std::move(cut));
  co_return co_await std::move(op);
}

std::shared_ptr<transport::SendCut> ReplyCuts::enter(const CallKey& key) {
  std::weak_ptr<ReplyCuts> registry = weak_from_this();
  // The entry goes with the last holder of the cut, wherever that lets go (never under mu_:
  // cut() lets go of its copy outside the lock).
  std::shared_ptr<transport::SendCut> entry(new transport::SendCut, [registry, key](transport::SendCut* c) {
    if (auto r = registry.lock()) r->forget(key);
    delete c;
  });
  bool early = false;
  {
    std::lock_guard lock(mu_);
    entered_[key] = entry;
    early = early_.get(key).has_value();
  }
  if (early) {
    early_.remove(key);
    entry->cut();
  }
  return entry;
}

void ReplyCuts::cut(const CallKey& key) {
  std::shared_ptr<transport::SendCut> found;
  {
    std::lock_guard lock(mu_);
    if (auto it = entered_.find(key); it != entered_.end()) found = it->second.lock();
    if (!found) early_.insert(key, true);
  }
  if (found) found->cut();
}

std::size_t ReplyCuts::entered() const {
  std::lock_guard lock(mu_);
  return entered_.size();
}

void ReplyCuts::forget(const CallKey& key) {
  std::lock_guard lock(mu_);
  auto it = entered_.find(key);
  // An entry of the same key entered since (it replaced this one) stays.
  if (it != entered_.end() && it->second.expired()) entered_.erase(it);
}

namespace {
// The frame of `response` with the route word in place when `route` is given, else without it
// (it goes in on the way out); a response that cannot reach the caller becomes an error.
Bytes response_frame_for(const RpcNode& node, std::optional<std::uint64_t> destination, std::uint64_t caller_origin,
                         std::uint64_t call_id, const RpcResponsePayload& response,
                         std::optional<std::uint64_t> route) {
  auto build = [&](const RpcResponsePayload& r) {
    return route ? build_routed_response_frame(node.origin_hash(), call_id, *route, r)
                 : build_response_frame(node.origin_hash(), call_id, r);
  };
  if (response.body.size() > kMaxBody) {
    const auto text = "response " + message(RpcCodecError::exceeded(response.body.size(), kMaxBody, "body"));
    return build(RpcResponsePayload::with_text(RpcStatus::Fixed::Internal, text));
  }
  Bytes frame = build(response);
  const std::size_t routed = frame.size() + (route ? 0 : 8);
  if (!transport::needs_pieces(routed)) return frame;
  if (!destination) destination = node.node_for_origin(caller_origin);
  const std::size_t limit = destination ? node.max_frame_to(*destination) : transport::MAX_MESSAGE_SIZE;
  if (routed <= limit) return frame;
  const auto text = fmt::format("response frame of {} bytes exceeds the {} bytes one frame to the caller can carry",
                                routed, limit);
  return build(RpcResponsePayload::with_text(RpcStatus::Fixed::Internal, text));
}
}  // namespace

Bytes deliverable_response_frame(const RpcNode& node, std::optional<std::uint64_t> destination,
                                 std::uint64_t caller_origin, std::uint64_t call_id,
                                 const RpcResponsePayload& response) {
  return response_frame_for(node, destination, caller_origin, call_id, response, std::nullopt);
}

UnaryReplyPath::UnaryReplyPath(std::shared_ptr<RpcNode> node, std::string service, bool direct_only,
                               std::optional<rt::TaskGroupRef> waits)
    : node_(std::move(node)),
      service_(std::move(service)),
      direct_only_(direct_only),
      waits_(std::move(waits)),
      tx_(rt::channel<RpcResponseJob>(1).first) {
  auto [tx, rx] = rt::channel<RpcResponseJob>(kResponseJobCapacity);
  tx_ = std::move(tx);
  rx_.emplace(std::move(rx));
}

std::optional<RpcResponseJob> UnaryReplyPath::make_job(std::uint64_t caller_node, std::uint64_t caller_origin,
                                                       std::uint64_t call_id, const RpcResponsePayload& response) {
  const CallKey key{caller_node, caller_origin, call_id};
  auto destination = destinations_.get(key);
  auto reply = reply_channels_.get(caller_origin);
  if (!reply) {
    reply = make_reply_channel(service_, caller_origin);
    if (!reply) return std::nullopt;
    reply_channels_.insert(caller_origin, *reply);
  }
  Bytes frame = response_frame_for(*node_, destination, caller_origin, call_id, response, reply->hash);
  // A frame no path carries in one packet may go in pieces: its call's CANCEL may yet end it.
  std::shared_ptr<transport::SendCut> cut =
      transport::needs_pieces(frame.size(), transport::MIN_MAX_EVENT_SIZE) ? cuts_->enter(key) : nullptr;
  RpcResponseJob job{destination, std::move(*reply), std::move(frame), caller_origin, call_id, std::move(cut)};
  destinations_.remove(key);
  return job;
}

void UnaryReplyPath::queue_response(std::uint64_t caller_node, std::uint64_t caller_origin, std::uint64_t call_id,
                                    const RpcResponsePayload& response) {
  if (auto job = make_job(caller_node, caller_origin, call_id, response)) queue_job(std::move(*job));
}

namespace {
// The direct send of a response, when it can leave at once: true when it is settled (sent, or
// failed as the waiting publication would have failed, which never falls back either); false
// when it has to wait or to go on the reply channel, and nothing was sent.
bool publish_job_now(RpcNode& node, const RpcResponseJob& job, bool direct_only) {
  std::optional<std::uint64_t> target = job.destination;
  if (!target && !direct_only) target = node.node_for_origin(job.caller_origin);
  if (!target) {
    // A caller whose node this one does not know is reached over its reply channel, as the
    // waiting publication would reach it.
    return !direct_only && node.publish_now(channel::ChannelId(job.reply.name), job.frame, job.cut);
  }
  auto sent = publish_to_peer_now(node, *target, job.reply.hash, job.reply.stream_id, job.frame, job.cut);
  if (!sent) return false;
  if (!*sent) return true;
  switch (**sent) {
    case PeerSend::Sent: return true;
    case PeerSend::NoSession: return direct_only;
    case PeerSend::Backpressured: return false;  // the waiting publication waits for credit
  }
  return false;
}

// Holds the node for as long as the publication runs.
rt::awaitable<void> publish_job(std::shared_ptr<RpcNode> node, RpcResponseJob job, bool direct_only) {
  auto op = publish_routed_response_to_caller(*node, job.destination, job.reply, SharedBytes::adopt(std::move(job.frame)),
                                              job.caller_origin, direct_only, kNoSendBound, std::move(job.cut));
  (void)co_await std::move(op);
}

// The publication that waits for credit or for the reply channel, run on this blocking thread.
void publish_job_here(const std::shared_ptr<RpcNode>& node, const rt::Handle& rt, RpcResponseJob job,
                      bool direct_only) {
  try {
    rt::run_here(rt, publish_job(node, std::move(job), direct_only));
  } catch (...) {
    // The runtime is shutting down: the response is lost with it, as a queued one would be.
  }
}

// One of a service's answers waiting in a task; given back as the task's frame goes, also
// when the task never ran (its runtime shut down first).
class TaskWait {
 public:
  // A place among the `limit`, or nothing when all are taken.
  static std::optional<TaskWait> try_take(const std::shared_ptr<std::atomic<std::size_t>>& count, std::size_t limit) {
    if (count->fetch_add(1, std::memory_order_relaxed) < limit) return TaskWait(count);
    count->fetch_sub(1, std::memory_order_relaxed);
    return std::nullopt;
  }
  TaskWait(TaskWait&& other) noexcept = default;
  TaskWait& operator=(TaskWait&&) = delete;
  ~TaskWait() {
    if (count_) count_->fetch_sub(1, std::memory_order_relaxed);
  }

 private:
  explicit TaskWait(std::shared_ptr<std::atomic<std::size_t>> count) noexcept : count_(std::move(count)) {}
  std::shared_ptr<std::atomic<std::size_t>> count_;
};

// `held` goes with the coroutine's frame.
rt::awaitable<void> publish_job_in_task(std::shared_ptr<RpcNode> node, RpcResponseJob job, bool direct_only,
                                        [[maybe_unused]] TaskWait held) {
  auto op = publish_job(std::move(node), std::move(job), direct_only);
  co_await std::move(op);
}
}  // namespace

void UnaryReplyPath::publish_job_waiting(const rt::Handle& rt, RpcResponseJob job) {
  // An answer in pieces stays on its thread: its pieces go in order from there.
  // A stopped group would drop the task unrun, and the answer with it.
  auto held = !waits_ || waits_->stop_requested() || transport::needs_pieces(job.frame.size())
                  ? std::nullopt
                  : TaskWait::try_take(waiting_in_tasks_, kAnswersWaitingInTasks);
  if (!held) {
    publish_job_here(node_, rt, std::move(job), direct_only_);
    return;
  }
  // Answers to different calls need no order among them; the stream's sends take turns.
  waits_->spawn(publish_job_in_task(node_, std::move(job), direct_only_, std::move(*held)));
}

void UnaryReplyPath::publish_response_now(std::uint64_t caller_node, std::uint64_t caller_origin,
                                          std::uint64_t call_id, const RpcResponsePayload& response) {
  auto job = make_job(caller_node, caller_origin, call_id, response);
  if (!job) return;
  // Most responses leave at once, from whichever thread gave them (the intake path of a
  // handler that answers as the call is accepted, a blocking thread): no task, no hand-off.
  if (publish_job_now(*node_, *job, direct_only_)) return;
  // Only a blocking thread may wait here: a worker would hold up the tasks it runs, and a
  // thread outside the runtime has no runtime to publish in.
  auto current = rt::Runtime::current();
  if (!current || !rt::on_blocking_thread()) {
    queue_job(std::move(*job));
    return;
  }
  publish_job_waiting(*current, std::move(*job));
}

namespace {
std::chrono::milliseconds left_until(std::chrono::steady_clock::time_point until) {
  const auto left = until - std::chrono::steady_clock::now();
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::max(left, std::chrono::steady_clock::duration::zero()));
}
}  // namespace

rt::awaitable<void> answer_acknowledged(RpcNode& node, std::optional<std::uint64_t> destination,
                                        const ReplyChannel& reply, std::uint64_t caller_origin, bool direct_only,
                                        std::chrono::steady_clock::time_point until) {
  std::optional<std::uint64_t> target = destination;
  if (!target && !direct_only) target = node.node_for_origin(caller_origin);
  if (!target) co_return;
  // A peer declared failed gives up what its streams held, which ends this wait too.
  auto acknowledged = node.wait_acknowledged(*target, reply.stream_id, left_until(until));
  co_await std::move(acknowledged);
}

rt::awaitable<void> UnaryReplyPath::answer_ended_call(std::shared_ptr<UnaryReplyPath> path, CallKey key,
                                                      RpcResponsePayload response,
                                                      std::chrono::steady_clock::time_point until) {
  auto job = path->make_job(key.node, key.origin, key.call_id, response);
  if (!job) co_return;
  const std::optional<std::uint64_t> destination = job->destination;
  const ReplyChannel reply = job->reply;
  if (!publish_job_now(*path->node_, *job, path->direct_only_)) {
    auto op = publish_routed_response_to_caller(*path->node_, destination, reply, SharedBytes::adopt(std::move(job->frame)),
                                                key.origin, path->direct_only_, left_until(until));
    auto sent = co_await std::move(op);
    if (!sent) co_return;
  }
  auto acknowledged = answer_acknowledged(*path->node_, destination, reply, key.origin, path->direct_only_, until);
  co_await std::move(acknowledged);
}

void UnaryReplyPath::publish_job_on(const rt::Handle& rt, RpcResponseJob job) {
  // Most responses leave at once: no task and no private context for them.
  if (publish_job_now(*node_, job, direct_only_)) return;
  publish_job_waiting(rt, std::move(job));
}

using HeldAnswers = std::vector<std::pair<std::shared_ptr<UnaryReplyPath>, RpcResponseJob>>;

struct EarlyReplyBatch::Held {
  HeldAnswers answers;
};

namespace {
// The answers held by the batch open on this thread, if any.
thread_local HeldAnswers* tl_held_answers = nullptr;
}  // namespace

EarlyReplyBatch::EarlyReplyBatch() {
  if (tl_held_answers != nullptr) return;
  held_ = std::make_unique<Held>();
  tl_held_answers = &held_->answers;
}

EarlyReplyBatch::~EarlyReplyBatch() {
  if (!held_) return;
  tl_held_answers = nullptr;
  UnaryReplyPath::publish_held(held_->answers);
}

void UnaryReplyPath::publish_early(const std::shared_ptr<UnaryReplyPath>& path, std::uint64_t caller_node,
                                   std::uint64_t caller_origin, std::uint64_t call_id,
                                   const RpcResponsePayload& response) {
  if (tl_held_answers == nullptr || !rt::on_blocking_thread() || !rt::Runtime::current()) {
    path->publish_response_now(caller_node, caller_origin, call_id, response);
    return;
  }
  auto job = path->make_job(caller_node, caller_origin, call_id, response);
  if (job) tl_held_answers->emplace_back(path, std::move(*job));
}

void UnaryReplyPath::publish_held(HeldAnswers& jobs) {
  auto current = rt::Runtime::current();
  if (!current) return;  // held only on a blocking thread, which stays in its runtime
  std::size_t i = 0;
  while (i < jobs.size()) {
    UnaryReplyPath& path = *jobs[i].first;
    const RpcResponseJob& lead = jobs[i].second;
    std::optional<std::uint64_t> target = lead.destination;
    if (!target && !path.direct_only_) target = path.node_->node_for_origin(lead.caller_origin);
    // A caller whose node this one does not know is reached over its reply channel: the run
    // shares packets to each of the channel's recipients there.
    const bool on_channel = !target && !path.direct_only_;
    // The run of answers that go the same way, as many as one packet holds.
    std::vector<ByteView> views;
    std::size_t bytes = 0;
    std::size_t end = i;
    while ((target || on_channel) && end < jobs.size() && jobs[end].first.get() == &path &&
           jobs[end].second.destination == lead.destination && jobs[end].second.caller_origin == lead.caller_origin &&
           jobs[end].second.reply.hash == lead.reply.hash) {
      const Bytes& f = jobs[end].second.frame;
      if (bytes + 4 + f.size() > transport::MAX_PAYLOAD_SIZE) break;
      bytes += 4 + f.size();
      views.emplace_back(f);
      ++end;
    }
    if (views.size() > 1 && on_channel) {
      if (path.node_->publish_frames_now(channel::ChannelId(lead.reply.name), views, {})) {
        i = end;
        continue;
      }
    } else if (views.size() > 1) {
      auto sent = publish_frames_to_peer_now(*path.node_, *target, lead.reply.hash, lead.reply.stream_id, views);
      // Settled as the single sends settle (publish_job_now); anything else goes one by one.
      const bool settled = sent && (!*sent || **sent == PeerSend::Sent ||
                                    (**sent == PeerSend::NoSession && path.direct_only_));
      if (settled) {
        i = end;
        continue;
      }
    } else {
      end = i + 1;
    }
    for (; i < end; ++i) jobs[i].first->publish_job_on(*current, std::move(jobs[i].second));
  }
  jobs.clear();
}

bool UnaryReplyPath::queue_job(RpcResponseJob job) {
  // Once jobs wait in the backlog, later ones join them there, so that jobs leave in the order
  // they came; the publisher takes from the backlog only when the queue is empty.
  std::lock_guard lock(backlog_->mu);
  if (backlog_->jobs.empty()) {
    auto sent = tx_.try_send(std::move(job));
    if (sent) return true;
    if (sent.error().reason != rt::Error::Full) return false;
    job = std::move(sent.error().value);
  } else if (backlog_->jobs.size() >= kResponseBacklogCapacity || tx_.is_closed()) {
    return false;
  }
  backlog_->jobs.push_back(std::move(job));
  return true;
}

namespace {
// The queue's first job once the queue was seen empty, else the backlog's, looked at under the
// backlog's lock (which a producer holds while it chooses between the two). Seen empty outside
// it, the queue may have been filled and the backlog begun since, and the backlog's first
// would then leave ahead of a queue's worth of older jobs.
std::optional<RpcResponseJob> take_backlogged(rt::Receiver<RpcResponseJob>& rx, ResponseBacklog& backlog) {
  std::lock_guard lock(backlog.mu);
  if (auto queued = rx.try_recv()) return std::move(*queued);
  if (backlog.jobs.empty()) return std::nullopt;
  RpcResponseJob job = std::move(backlog.jobs.front());
  backlog.jobs.pop_front();
  return job;
}

// The queue first, then the backlog behind it; waits only when both are empty. A producer that
// finds the backlog empty tries the queue, so nothing lands in the backlog while this waits.
rt::awaitable<void> response_publisher(std::shared_ptr<RpcNode> node, rt::Receiver<RpcResponseJob> rx,
                                       std::shared_ptr<ResponseBacklog> backlog, bool direct_only) {
  while (true) {
    std::optional<RpcResponseJob> job;
    if (auto queued = rx.try_recv()) {
      job = std::move(*queued);
    } else if (auto held = take_backlogged(rx, *backlog)) {
      job = std::move(held);
    } else if (queued.error() == rt::Error::Empty) {
      job = co_await rx.recv();
    }
    if (!job) co_return;
    // A burst of answers waits for the caller's credit and window, as a stream's chunks do.
    auto op = publish_routed_response_to_caller(*node, job->destination, job->reply,
                                                SharedBytes::adopt(std::move(job->frame)), job->caller_origin,
                                                direct_only, kNoSendBound, std::move(job->cut));
    (void)co_await std::move(op);
  }
}
}  // namespace

rt::JoinHandle<void> UnaryReplyPath::spawn_publisher(const rt::Handle& rt, bool direct_only) {
  return rt.spawn(response_publisher(node_, std::move(*rx_), backlog_, direct_only));
}

std::function<void(std::uint64_t, std::uint64_t, std::uint64_t, RpcResponsePayload)> unary_responder(
    std::shared_ptr<UnaryReplyPath> path) {
  return [path = std::move(path)](std::uint64_t node, std::uint64_t origin, std::uint64_t call_id,
                                  RpcResponsePayload response) { path->queue_response(node, origin, call_id, response); };
}

std::function<void(std::uint64_t, std::uint64_t, std::uint64_t, RpcResponsePayload)> unary_early_responder(
    std::shared_ptr<UnaryReplyPath> path) {
  return [path = std::move(path)](std::uint64_t node, std::uint64_t origin, std::uint64_t call_id,
                                  RpcResponsePayload response) {
    UnaryReplyPath::publish_early(path, node, origin, call_id, response);
  };
}

StreamingReplyPath::StreamingReplyPath(std::shared_ptr<RpcNode> node, std::string service)
    : node_(std::move(node)), service_(std::move(service)) {}

rt::awaitable<bool> StreamingReplyPath::publish(std::uint64_t caller_node, std::uint64_t caller_origin,
                                                std::uint64_t call_id, RpcResponsePayload response) {
  const CallKey key{caller_node, caller_origin, call_id};
  auto destination = destinations_.get(key);
  if (streaming_response_is_terminal(response)) destinations_.remove(key);
  auto op = publish_to(destination, key, std::move(response));
  co_return co_await std::move(op);
}

rt::awaitable<bool> StreamingReplyPath::publish_to(std::optional<std::uint64_t> destination, CallKey key,
                                                   RpcResponsePayload response) {
  auto reply = make_reply_channel(service_, key.origin);
  if (!reply) co_return false;
  Bytes frame = deliverable_response_frame(*node_, destination, key.origin, key.call_id, response);
  // An item that may go in pieces stops part-way at its call's CANCEL.
  std::shared_ptr<transport::SendCut> cut =
      transport::needs_pieces(frame.size() + 8, transport::MIN_MAX_EVENT_SIZE) ? cuts_->enter(key) : nullptr;
  auto op = publish_response_to_caller(*node_, destination, *reply, std::move(frame), key.origin, false,
                                       kNoSendBound, cut);
  auto sent = co_await std::move(op);
  // A cut item did not reach its caller, whose call has ended: nothing to report.
  co_return sent.has_value() || (cut && cut->is_cut());
}

rt::awaitable<void> StreamingReplyPath::answer_ended_call(std::shared_ptr<StreamingReplyPath> path, CallKey key,
                                                          RpcResponsePayload response,
                                                          std::chrono::steady_clock::time_point until) {
  auto destination = path->destinations_.get(key);
  path->destinations_.remove(key);
  auto reply = make_reply_channel(path->service_, key.origin);
  if (!reply) co_return;
  Bytes frame = deliverable_response_frame(*path->node_, destination, key.origin, key.call_id, response);
  auto op = publish_response_to_caller(*path->node_, destination, *reply, std::move(frame), key.origin, false,
                                       left_until(until));
  auto sent = co_await std::move(op);
  if (!sent) co_return;
  auto acknowledged = answer_acknowledged(*path->node_, destination, *reply, key.origin, false, until);
  co_await std::move(acknowledged);
}

namespace {
// Holds the path for as long as the publication runs.
rt::awaitable<bool> publish_on(std::shared_ptr<StreamingReplyPath> path, std::uint64_t node, std::uint64_t origin,
                               std::uint64_t call_id, RpcResponsePayload response) {
  auto op = path->publish(node, origin, call_id, std::move(response));
  co_return co_await std::move(op);
}
}  // namespace

StreamingResponder streaming_responder(std::shared_ptr<StreamingReplyPath> path) {
  return [path = std::move(path)](std::uint64_t node, std::uint64_t origin, std::uint64_t call_id,
                                  RpcResponsePayload response) {
    return publish_on(path, node, origin, call_id, std::move(response));
  };
}

}  // namespace vyx::mesh::rpc
