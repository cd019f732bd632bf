/*
 * Runs the caller's end of three call shapes: one request with a stream of responses, a stream of
 * requests with one response, and both streams at once. A call mints a random id and registers it
 * with the client's pending table before its REQUEST goes out, so that an answer finds its
 * receiver however soon it comes. Uploads go through RequestUpload, which sends the first chunk
 * inside the REQUEST, later ones as chunk frames, and waits for credit when a window was given.
 * Reads take items or the final response from the pending entry's channels under the call's
 * deadline. Dropping a call object reports its outcome to the observer and, depending on how far
 * the call got, withdraws the pending entry and sends a CANCEL.
 */
#include "mesh/rpc/call_objects.h"

#include "core/clock.h"
#include "core/rt/time.h"
#include "mesh/rpc/frame.h"
#include "mesh/rpc/grants.h"
#include "mesh/rpc/request.h"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <fmt/format.h>
#include <limits>

namespace vyx::mesh::rpc {

namespace {

// The hash of the service's request channel name. It goes into the frames as their route, and the
// transport stream id for requests and grants is derived from the same value.
std::uint64_t route_of(const std::string& service) { return channel::channel_hash(request_channel_name(service)); }

// The transport stream the server answers a call of `service` from `caller_origin` on.
std::uint64_t reply_stream_of(const std::string& service, std::uint64_t caller_origin) {
  return channel_stream_id(channel::channel_hash(reply_channel_name(service, caller_origin)));
}

// Keeps the raw body beside the text drawn from it, so a caller can still decode a structured
// error. The body is assigned after the message has been built from a view of it.
RpcError server_error(const RpcResponsePayload& r) {
  RpcError e = RpcError::server(r.status.code(), body_message(r.body.view()), r.headers);
  e.body = r.body;
  return e;
}

// A response stream whose channel closed before its final frame: the call was withdrawn, by
// its cancel token or by losing its pending entry.
RpcError withdrawn_error(const StreamDisarm& disarm) {
  // Both causes look the same to the reader, a closed channel with no final item, so the token's
  // state is what tells them apart.
  if (disarm.fired().is_cancelled()) return RpcError::cancelled();
  return RpcError::transport_error(bus::AdapterError::connection("response stream closed before its final frame"));
}

// The window travels as decimal text, not as a binary integer: a window of 64 becomes the two
// bytes '6' and '4'.
Header window_header(std::string_view name, std::uint32_t window) {
  const std::string v = std::to_string(window);
  return {std::string(name), Bytes(v.begin(), v.end())};
}

// A streaming call's pending entry until its REQUEST left: removed when the publication fails
// or the caller drops the call meanwhile.
struct StreamPendingUntilSent {
  std::shared_ptr<RpcClientPending> pending;
  std::uint64_t call_id;
  bool armed = true;
  ~StreamPendingUntilSent() {
    // RpcStream::open clears the flag once the REQUEST has left; from there the RpcStream's
    // destructor removes the entry.
    if (armed) pending->remove(call_id);
  }
};

// Held by a call while its REQUEST is being sent. A send cut short there (the task awaiting it
// cancelled, the call closed from another thread) still goes out whole once part of it has
// left, and its handler would then run with nobody to stop it: the CANCEL goes after it, on
// the same stream and so behind its last piece. A server that never got the REQUEST drops it.
struct CancelIfCutShort {
  // Held by reference, so the guard must not outlive the client state and the target. In
  // RpcStream::open they are coroutine parameters, destroyed after its locals; in publish_initial
  // they are members of the upload.
  const RpcClientState& client;
  const CallTarget& target;
  std::uint64_t call_id;
  bool armed = true;
  // Copying is ruled out because each armed copy would send its own CANCEL.
  CancelIfCutShort(const RpcClientState& c, const CallTarget& t, std::uint64_t id) : client(c), target(t), call_id(id) {}
  CancelIfCutShort(const CancelIfCutShort&) = delete;
  CancelIfCutShort& operator=(const CancelIfCutShort&) = delete;
  ~CancelIfCutShort() {
    // The senders disarm the guard as soon as the awaited publication returns, whether it
    // succeeded or failed. It is still armed here only when the coroutine was destroyed or left by
    // an exception in the middle of the send.
    if (!armed) return;
    spawn_cancel_publish(client.tasks, client.node, target.node, request_channel_name(target.service),
                         client.node->origin_hash(), call_id);
  }
};

// Takes one credit for one chunk. The permit is forgotten, not handed back at the end of the
// scope: a credit is spent by sending, and new ones come from the server's grants. The semaphore
// is passed by value so that it lives as long as the wait.
rt::awaitable<bool> take_request_credit(std::shared_ptr<rt::Semaphore> sem) {
  (co_await sem->acquire()).forget();
  co_return true;
}

// Moves the server's grants into the upload's semaphore. The grants end with the call's pending
// entry (the call was answered, or the node shut down): nothing grants again, so the upload
// stops waiting for credit and a send waiting now goes on to the publication, which reports a
// node that is gone; an answered call's chunks are dropped by the server as they would be
// without a window.
rt::awaitable<void> credit_pump(rt::Receiver<std::uint32_t> credits, std::shared_ptr<rt::Semaphore> sem) {
  while (true) {
    std::optional<std::uint32_t> credit = co_await credits.recv();
    if (!credit) {
      // Half of the maximum lets waiting and later sends through while leaving headroom for the
      // permits already there, so the sum does not wrap.
      sem->add_permits(std::numeric_limits<std::size_t>::max() / 2);
      co_return;
    }
    // Grants top the semaphore up to kMaxRequestCredit and the excess is dropped. With 3 permits
    // of room left, a grant of 10 adds 3. Sends can only lower the count between the two lines, so
    // a stale reading never pushes it over the cap.
    const std::size_t available = sem->available_permits();
    if (*credit == 0 || available >= kMaxRequestCredit) continue;
    sem->add_permits(std::min<std::size_t>(*credit, kMaxRequestCredit - available));
  }
}

// What a terminal item (End, Error, Truncated) means to the reader: nullopt for the end, else the
// error; the observer learns the outcome.
std::optional<RpcError> terminal_item(const StreamItem& item, StreamingObserverState& observed) {
  // End is the one kind that counts as success. The last arm of the chain below takes whatever
  // kind is not named before it, so callers must deal with Chunk before they come here.
  if (item.kind == StreamItem::Kind::End) {
    observed.set_outcome(StreamingObserverState::kOk);
    return std::nullopt;
  }
  // Only Error carries a reply from the server, with its status, headers and body. The other kinds
  // are turned into a cancellation or a connection error with a fixed text.
  RpcError e = item.kind == StreamItem::Kind::Error       ? server_error(item.response)
               : item.kind == StreamItem::Kind::Withdrawn ? RpcError::cancelled()
               : item.kind == StreamItem::Kind::Broken
                   ? RpcError::transport_error(bus::AdapterError::connection(std::string(kResponseStreamBrokenText)))
               : item.kind == StreamItem::Kind::PeerFailed
                   ? RpcError::transport_error(bus::AdapterError::connection(std::string(kResponseStreamPeerFailedText)))
               : item.kind == StreamItem::Kind::PeerRestarted
                   ? RpcError::transport_error(bus::AdapterError::connection(std::string(kServerRestartedText)))
               : item.kind == StreamItem::Kind::ShutDown
                   ? RpcError::transport_error(bus::AdapterError::connection(std::string(kCallerShutDownText)))
                   : RpcError::transport_error(bus::AdapterError::connection(
                         "response stream truncated: the reader fell behind the server"));
  observed.latch_error(message(e));
  return e;
}

// The next item of a response stream, waiting until `deadline_ns` (Unix nanoseconds; 0: no
// limit) at most: an item already queued wins over a deadline that has passed.
struct Pulled {
  // Tells the two empty results apart: timed_out set means the deadline passed, while timed_out
  // clear with no item means the channel closed.
  bool timed_out = false;
  std::optional<StreamItem> item;
};
rt::awaitable<Pulled> pull_within(StreamItemReceiver& items, std::uint64_t deadline_ns) {
  Pulled out;
  if (deadline_ns == 0) {
    out.item = co_await items.recv();
    co_return out;
  }
  // Takes a queued item before looking at the clock, so a slow reader still drains what arrived in
  // time.
  out.item = items.try_recv();
  if (out.item) co_return out;
  const std::uint64_t now = core::unix_ns();
  // Clamped because the subtraction is unsigned: with a deadline of 1000 and a clock at 1400 it
  // would wrap to a huge wait instead of giving 0.
  const std::uint64_t remaining = deadline_ns > now ? deadline_ns - now : 0;
  auto bounded = rt::timeout(std::chrono::nanoseconds(remaining), items.recv());
  auto waited = co_await std::move(bounded);
  if (waited) {
    // The inner value may itself be empty, when the channel closed during the wait; that is passed
    // on as it is and does not count as a timeout.
    out.item = std::move(*waited);
  } else {
    out.timed_out = true;
  }
  co_return out;
}

// Reports how long the call has run, in whole milliseconds rounded down, not the limit it was
// given. The elapsed time uses the steady clock, so changes to the wall clock do not distort it,
// although the deadline itself is in Unix time.
RpcError pull_timeout(std::chrono::steady_clock::time_point started) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
  return RpcError::timeout(static_cast<std::uint64_t>(ms.count()));
}

}  // namespace

// The parameters are moved from at the top of the list, so route_, started_ and observed_ are
// built from the members target_ and state_, which must therefore be initialised before them.
RpcStream::RpcStream(RpcClientState state, CallTarget target, std::uint64_t call_id, StreamItemReceiver items,
                     StreamDisarm disarm, std::optional<std::uint32_t> window, std::uint32_t request_bytes,
                     std::uint64_t deadline_ns)
    : state_(std::move(state)),
      target_(std::move(target)),
      call_id_(call_id),
      route_(route_of(target_.service)),
      items_(std::move(items)),
      disarm_(std::move(disarm)),
      window_(window),
      deadline_ns_(deadline_ns),
      started_(target_.started_or_now()),
      observed_(state_.observer, state_.node->node_id(), target_.node, target_.service, request_bytes) {}

// Sends the REQUEST and gives back the reading end. Encoding comes before registration, so a
// request that cannot be encoded leaves no pending entry behind.
rt::awaitable<std::expected<std::unique_ptr<RpcStream>, RpcError>> RpcStream::open(
    RpcClientState state, CallTarget target, RpcRequestPayload request, std::optional<std::uint32_t> window,
    std::optional<std::uint64_t> cancel_token, std::optional<TraceContext> trace) {
  const std::uint64_t call_id = mint_random_call_id();
  request.service = target.service;
  request.flags |= kFlagStreamingResponse;
  Headers headers;
  if (trace) {
    headers = build_trace_headers(*trace);
    request.flags |= kFlagTraceContext;
  }
  // The trace and window headers go ahead of the caller's own, which are appended in their given
  // order.
  if (window) headers.push_back(window_header(kHeaderStreamWindowInitial, *window));
  for (Header& h : request.headers) headers.push_back(std::move(h));
  request.headers = std::move(headers);
  const std::uint64_t route = route_of(target.service);
  auto frame = encode_request_frame(state.node->origin_hash(), call_id, route, request);
  if (!frame) co_return std::unexpected(frame.error());
  // Read now, since the frame is moved into the publication below and the observer needs its size
  // later.
  const auto request_bytes = static_cast<std::uint32_t>(frame->size());
  auto items =
      state.pending->register_streaming(call_id, target.node, reply_stream_of(target.service, state.node->origin_hash()));
  // Declared before the CANCEL guard and so destroyed after it: a send cut short first queues its
  // CANCEL, then drops the pending entry.
  StreamPendingUntilSent unsent{state.pending, call_id};
  state.pending->mark_sending(call_id);
  CancelIfCutShort cut{state, target, call_id};
  auto op = publish_to_peer(*state.node, target.node, route, channel_stream_id(route), std::move(*frame));
  auto sent = co_await std::move(op);
  // The await has returned, so the send was not cut short, and a failed one must not be followed
  // by a CANCEL.
  cut.armed = false;
  // The REQUEST never left: nothing to withdraw at the server.
  if (!sent) co_return std::unexpected(request_send_error(sent.error()));
  unsent.armed = false;
  state.pending->mark_sent(call_id, route);
  // A cancelled stream tells its server at once: the handler stops instead of running on until
  // the stream object goes.
  auto tell_server = [tasks = state.tasks, node = state.node, peer = target.node,
                      channel = request_channel_name(target.service), origin = state.node->origin_hash(), call_id] {
    spawn_cancel_publish(tasks, node, peer, channel, origin, call_id);
  };
  // Armed after the REQUEST has been published, so the CANCEL sent by tell_server cannot be issued
  // ahead of the call it is meant to stop.
  auto disarm = arm_stream_cancel(state.tasks, state.cancels, cancel_token, state.pending, call_id, std::move(tell_server));
  co_return std::make_unique<RpcStream>(state, target, call_id, std::move(items), std::move(disarm), window,
                                        request_bytes, request.deadline_ns);
}

// Gives a chunk, then at most one error, then nullopt for good. Whatever ends the stream sets
// done_ first, so a later call returns at once without touching the channel.
rt::awaitable<std::optional<std::expected<SharedBytes, RpcError>>> RpcStream::next() {
  if (done_) co_return std::nullopt;
  auto pull = pull_within(items_, deadline_ns_);
  Pulled pulled = co_await std::move(pull);
  if (pulled.timed_out) {
    done_ = true;
    observed_.set_outcome(StreamingObserverState::kTimeout);
    co_return std::unexpected(pull_timeout(started_));
  }
  std::optional<StreamItem> item = std::move(pulled.item);
  // The channel closed without a final item, which is a failure and not a normal end.
  if (!item) {
    done_ = true;
    RpcError e = withdrawn_error(disarm_);
    observed_.latch_error(message(e));
    co_return std::unexpected(std::move(e));
  }
  switch (item->kind) {
    case StreamItem::Kind::Chunk: {
      if (window_) {
        // Credit goes back in batches of about half the window rather than one frame per chunk.
        // With a window of 8, the first three chunks are only counted (4 > 1, 2, 3) and the fourth
        // grants 4 and resets the count. With a window of 1 the half is 0, so each chunk grants 1.
        // The count stops at UINT32_MAX instead of wrapping to 0.
        const std::uint32_t n = consumed_ == UINT32_MAX ? consumed_ : consumed_ + 1;
        if (*window_ / 2 > n) {
          consumed_ = n;
        } else {
          spawn_grant_publish(state_.tasks, state_.node, target_.node, route_, state_.node->origin_hash(), call_id_, n);
          consumed_ = 0;
        }
      }
      observed_.add_response_bytes(static_cast<std::uint32_t>(item->body.size()));
      co_return std::expected<SharedBytes, RpcError>(std::move(item->body));
    }
    default: {
      done_ = true;
      auto error = terminal_item(*item, observed_);
      if (!error) co_return std::nullopt;
      co_return std::unexpected(std::move(*error));
    }
  }
}

// The pending entry goes first, then the observer reports the outcome recorded by next(), or
// whatever it holds if the reader left early. A CANCEL is sent for a stream read to its end as
// well; only a fired token suppresses it.
RpcStream::~RpcStream() {
  state_.pending->remove(call_id_);
  observed_.fire();
  disarm_.disarm();
  // A stream whose token fired told its server then: one CANCEL per stream.
  if (disarm_.fired().is_cancelled()) return;
  spawn_cancel_publish(state_.tasks, state_.node, target_.node, request_channel_name(target_.service), state_.node->origin_hash(),
                       call_id_);
}

RequestUpload::RequestUpload(RpcClientState client, CallTarget target, std::uint64_t call_id, Headers headers,
                             std::uint16_t flags, std::uint64_t deadline_ns, std::optional<std::uint32_t> window,
                             std::optional<rt::Receiver<std::uint32_t>> credits, std::optional<TraceContext> trace,
                             std::optional<std::uint32_t> stream_window)
    : client_(std::move(client)),
      target_(std::move(target)),
      call_id_(call_id),
      route_(route_of(target_.service)),
      flags_(flags),
      deadline_ns_(deadline_ns),
      started_(target_.started_or_now()) {
  // Headers are put together once, here: trace, request window, response window, then the caller's
  // own. They are sent with the REQUEST alone and not repeated on chunk frames.
  if (trace) {
    headers_ = build_trace_headers(*trace);
    flags_ |= kFlagTraceContext;
  }
  if (window) headers_.push_back(window_header(kHeaderRequestWindowInitial, *window));
  if (stream_window) headers_.push_back(window_header(kHeaderStreamWindowInitial, *stream_window));
  for (Header& h : headers) headers_.push_back(std::move(h));
  if (window) {
    // The semaphore starts with the whole window, so a window of 4 lets four chunks go before the
    // first grant is needed. Without a window there is no semaphore and sends do not wait for
    // credit.
    credit_ = std::make_shared<rt::Semaphore>(*window);
    // The pump gets its own share of the semaphore, so its task does not depend on this object's
    // lifetime for it.
    if (credits) credit_pump_ = client_.rt.spawn(credit_pump(std::move(*credits), credit_));
  }
}

RequestUpload::~RequestUpload() {
  if (credit_pump_.valid()) credit_pump_.cancel();
}

// Nullopt means no deadline and zero means it has passed. The remainder is rounded up so that zero
// is never given while time is left: 200 microseconds become 1 ms, and 1.2 ms become 2 ms.
std::optional<std::chrono::milliseconds> RequestUpload::time_left() const {
  if (deadline_ns_ == 0) return std::nullopt;
  const std::uint64_t now = core::unix_ns();
  if (deadline_ns_ <= now) return std::chrono::milliseconds{0};
  return std::chrono::ceil<std::chrono::milliseconds>(std::chrono::nanoseconds(deadline_ns_ - now));
}

RpcError RequestUpload::timed_out() const {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started_);
  return RpcError::timeout(static_cast<std::uint64_t>(ms.count()));
}

// Sends one frame, letting it wait for room no longer than the call has left. A call already out
// of time fails here before anything is handed to the transport.
rt::awaitable<std::expected<void, RpcError>> RequestUpload::publish(Bytes frame) {
  const auto left = time_left();
  if (left && left->count() == 0) co_return std::unexpected(timed_out());
  const auto stall = left ? *left : kNoSendBound;
  auto op = publish_to_peer(*client_.node, target_.node, route_, channel_stream_id(route_), std::move(frame), stall);
  auto sent = co_await std::move(op);
  if (!sent) {
    // A frame that found no room before the deadline: the call has run out of time.
    const auto after = time_left();
    if (after && after->count() == 0) co_return std::unexpected(timed_out());
    co_return std::unexpected(request_send_error(sent.error()));
  }
  co_return std::expected<void, RpcError>{};
}

// Sends the REQUEST that opens the upload. The first chunk travels as its body; when `end` is set
// it also closes the upload, so a call without chunks costs a single frame.
rt::awaitable<std::expected<void, RpcError>> RequestUpload::publish_initial(SharedBytes body, bool end) {
  RpcRequestPayload req;
  req.service = target_.service;
  req.deadline_ns = deadline_ns_;
  req.flags = static_cast<std::uint16_t>(flags_ | (end ? kFlagRequestEnd : 0));
  // Copied, not moved: the state stays NotStarted if this send fails, and a later attempt needs
  // the headers again.
  req.headers = headers_;
  req.body = std::move(body);
  auto frame = encode_request_frame(client_.node->origin_hash(), call_id_, route_, req);
  if (!frame) co_return std::unexpected(frame.error());
  // The pending entry is told of the send before it starts and of its result afterwards, on
  // success and on failure alike. The route is recorded only for a REQUEST that left.
  client_.pending->mark_sending(call_id_);
  CancelIfCutShort cut{client_, target_, call_id_};
  auto op = publish(std::move(*frame));
  auto r = co_await std::move(op);
  cut.armed = false;
  if (r) {
    client_.pending->mark_sent(call_id_, route_);
  } else {
    client_.pending->mark_not_sent(call_id_);
  }
  // Lets the duplex call's shared state know that the server has something to cancel. It stays
  // unset after a failed publication, and then DuplexInner's destructor sends no CANCEL.
  if (r && published_flag) published_flag->store(true);
  co_return r;
}

// Refuses in a fixed order: upload already closed, call cancelled, deadline passed. Only then does
// it wait for credit, so a call that is already over does not use any up.
rt::awaitable<std::expected<void, RpcError>> RequestUpload::send(SharedBytes chunk, std::string_view after_finish_text) {
  if (state_ == SendState::FinishedSending || state_ == SendState::Answered) {
    co_return std::unexpected(RpcError::codec(CodecDirection::Encode, std::string(after_finish_text)));
  }
  if (cancel.is_cancelled()) co_return std::unexpected(RpcError::cancelled());
  const auto left = time_left();
  if (left && left->count() == 0) co_return std::unexpected(timed_out());
  if (credit_) {
    using namespace boost::asio::experimental::awaitable_operators;
    // A race between a credit (index 0) and the cancel token (index 1), so that a send blocked by
    // a server that grants nothing can still be ended by cancelling.
    auto credit_or_cancel = take_request_credit(credit_) || cancel.cancelled();
    if (left) {
      auto waited = co_await rt::timeout(*left, std::move(credit_or_cancel));
      if (!waited) co_return std::unexpected(timed_out());
      if (waited->index() == 1) co_return std::unexpected(RpcError::cancelled());
    } else {
      auto credited = co_await std::move(credit_or_cancel);
      if (credited.index() == 1) co_return std::unexpected(RpcError::cancelled());
    }
  }
  // Counted before publication, so a chunk whose send then fails is included too.
  request_bytes_ += static_cast<std::uint32_t>(chunk.size());
  if (state_ == SendState::NotStarted) {
    auto op = publish_initial(std::move(chunk), false);
    auto r = co_await std::move(op);
    // Advances only on success. After a failure the next send makes another attempt at the REQUEST
    // instead of sending a chunk for a call the server does not know.
    if (r) state_ = SendState::Started;
    co_return r;
  }
  // Temporaries stay out of co_await expressions: g++ 12 destroys some of them twice.
  const RpcRequestChunkPayload payload{call_id_, 0, {}, std::move(chunk)};
  auto op = publish(build_request_chunk_frame(client_.node->origin_hash(), call_id_, route_, payload));
  co_return co_await std::move(op);
}

// Closes the upload with an empty chunk frame that carries the end flag, or with a REQUEST that
// carries it if nothing was sent before. The end needs no credit, so a used-up window does not
// block it.
rt::awaitable<std::expected<void, RpcError>> RequestUpload::finish_sending(std::string_view twice_text) {
  if (state_ == SendState::FinishedSending || state_ == SendState::Answered) {
    co_return std::unexpected(RpcError::codec(CodecDirection::Encode, std::string(twice_text)));
  }
  if (cancel.is_cancelled()) co_return std::unexpected(RpcError::cancelled());
  std::optional<rt::awaitable<std::expected<void, RpcError>>> op;
  if (state_ == SendState::NotStarted) {
    op.emplace(publish_initial(SharedBytes(), true));
  } else {
    const RpcRequestChunkPayload end{call_id_, kFlagRequestEnd, {}, {}};
    op.emplace(publish(build_request_chunk_frame(client_.node->origin_hash(), call_id_, route_, end)));
  }
  auto published = co_await std::move(*op);
  // A failed end leaves the state as it was, so the caller may try again.
  if (published) state_ = SendState::FinishedSending;
  co_return published;
}

ClientStreamCallRaw::ClientStreamCallRaw(RpcClientState client, CallTarget target, std::uint64_t call_id,
                                         Headers headers, std::uint64_t deadline_ns,
                                         std::optional<std::uint32_t> window, ClientStreamingReceivers rx,
                                         StreamDisarm disarm, std::optional<TraceContext> trace)
    : upload_(client, target, call_id, std::move(headers), kFlagClientStreamingRequest, deadline_ns, window,
              std::move(rx.credits), std::move(trace)),
      disarm_(std::move(disarm)),
      deadline_ns_(deadline_ns),
      response_(std::move(rx.response)),
      started_(target.started_or_now()),
      observed_(client.observer, client.node->node_id(), target.node, target.service, 0) {
  // The upload shares the call's token, so firing it also wakes a send that is waiting for credit.
  upload_.cancel = disarm_.fired();
}

// Registers the call but sends nothing: the REQUEST leaves with the first send(), or with finish()
// if there was none. No server callback is passed when arming the token; the CANCEL comes from the
// destructor.
std::unique_ptr<ClientStreamCallRaw> ClientStreamCallRaw::start(RpcClientState state, CallTarget target,
                                                                Headers headers, std::uint64_t deadline_ns,
                                                                std::optional<std::uint32_t> request_window,
                                                                std::optional<std::uint64_t> cancel_token,
                                                                std::optional<TraceContext> trace) {
  const std::uint64_t call_id = mint_random_call_id();
  auto rx = state.pending->register_client_streaming(call_id, target.node,
                                                     reply_stream_of(target.service, state.node->origin_hash()));
  auto disarm = arm_stream_cancel(state.tasks, state.cancels, cancel_token, state.pending, call_id);
  return std::make_unique<ClientStreamCallRaw>(std::move(state), std::move(target), call_id, std::move(headers),
                                               deadline_ns, request_window, std::move(rx), std::move(disarm),
                                               std::move(trace));
}

// Polls for a response without waiting. Receiving takes it out of the channel, so it is kept in
// early_ until finish() collects it; the first line makes repeated calls find it there.
bool ClientStreamCallRaw::answered_early() {
  if (early_) return true;
  if (!response_) return false;
  auto got = response_->try_recv();
  if (!got) return false;  // nothing yet, or the call was lost: the send finds that out itself
  early_.emplace(std::move(*got));
  return true;
}

rt::awaitable<std::expected<void, RpcError>> ClientStreamCallRaw::send(SharedBytes chunk) {
  // The server answered before reading the rest (its handler returned, failed or ran out of
  // time): nothing more goes out, and finish gives that answer.
  if (upload_.state() == SendState::Started && answered_early()) {
    // The early result may also be the news that the call was lost. That is reported as an error,
    // whereas after a real answer the chunk is dropped and the send counts as successful.
    if (!*early_) {
      co_return std::unexpected(
          RpcError::transport_error(bus::AdapterError::connection(std::string(call_lost_text(early_->error())))));
    }
    co_return std::expected<void, RpcError>{};
  }
  auto op = upload_.send(std::move(chunk), "send() called after finish()");
  co_return co_await std::move(op);
}

// Ends the upload and waits for the single response. An answer that came early skips both the end
// frame and the wait, and goes through the same evaluation below.
rt::awaitable<std::expected<SharedBytes, RpcError>> ClientStreamCallRaw::finish() {
  std::optional<AwaitedResponse> early;
  if (upload_.state() == SendState::Started && answered_early()) {
    early = std::move(*early_);
    early_.reset();
    upload_.set_answered();  // no end of the upload, nor a CANCEL, goes to a call answered
  } else {
    auto end = upload_.finish_sending("finish() called twice");
    auto published = co_await std::move(end);
    // Leaves response_ in place, so finish() can be called again after a failed publication.
    if (!published) co_return std::unexpected(published.error());
  }
  if (!response_) {
    co_return std::unexpected(RpcError::transport_error(bus::AdapterError::connection("terminal receiver already consumed")));
  }
  // The receiver is taken out of the member, so the response can be awaited only once.
  auto rx = std::move(*response_);
  response_.reset();
  std::expected<AwaitedResponse, rt::Error> got;
  if (early) {
    got = std::move(*early);
  } else if (deadline_ns_ != 0) {
    const std::uint64_t now = core::unix_ns();
    const std::uint64_t remaining = deadline_ns_ > now ? deadline_ns_ - now : 0;
    auto waited = co_await rt::timeout(std::chrono::nanoseconds(remaining), rx.recv());
    if (!waited) {
      // The upload stays in FinishedSending here, which makes the destructor remove the pending
      // entry and send a CANCEL to a server that may still be working.
      observed_.set_outcome(StreamingObserverState::kTimeout);
      const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started_);
      co_return std::unexpected(RpcError::timeout(static_cast<std::uint64_t>(ms.count())));
    }
    got = std::move(*waited);
  } else {
    got = co_await rx.recv();
  }
  // An empty result only says that the channel closed. The causes are tried from the most specific
  // down: the token fired, the client's pending table was shut down, and last the plain loss of
  // the sender.
  if (!got && disarm_.fired().is_cancelled()) {
    RpcError e = RpcError::cancelled();
    observed_.latch_error(message(e));
    co_return std::unexpected(std::move(e));
  }
  if (!got && upload_.client().pending->closed()) {
    observed_.latch_error(std::string(kCallerShutDownText));
    co_return std::unexpected(RpcError::transport_error(bus::AdapterError::connection(std::string(kCallerShutDownText))));
  }
  if (!got) {
    constexpr std::string_view kDropped = "terminal sender dropped before response arrived";
    observed_.latch_error(std::string(kDropped));
    co_return std::unexpected(RpcError::transport_error(bus::AdapterError::connection(std::string(kDropped))));
  }
  // The second layer of the result: the channel did deliver, but what it delivered is the reason
  // the call was lost, not a response.
  if (!*got) {
    const std::string_view why = call_lost_text(got->error());
    observed_.latch_error(std::string(why));
    co_return std::unexpected(RpcError::transport_error(bus::AdapterError::connection(std::string(why))));
  }
  RpcResponsePayload& response = **got;
  // An error status is an answer too. Marking it before the status is examined keeps the
  // destructor from cancelling a call the server has already completed.
  upload_.set_answered();
  observed_.add_response_bytes(static_cast<std::uint32_t>(response.body.size()));
  if (response.status.is_ok()) {
    observed_.set_outcome(StreamingObserverState::kOk);
    co_return std::move(response.body);
  }
  RpcError e = server_error(response);
  observed_.latch_error(message(e));
  co_return std::unexpected(std::move(e));
}

ClientStreamCallRaw::~ClientStreamCallRaw() {
  disarm_.disarm();
  const RpcClientState& c = upload_.client();
  // Once answered, the entry is left alone. In the other states it has to go, or it would keep
  // waiting for a response that nobody reads.
  if (upload_.state() != SendState::Answered) c.pending->remove(upload_.call_id());
  observed_.fire();
  // NotStarted means that no REQUEST was published in full, so the destructor has nothing to
  // cancel; a send cut short is covered by the guard in publish_initial.
  if (upload_.state() == SendState::Started || upload_.state() == SendState::FinishedSending) {
    spawn_cancel_publish(c.tasks, c.node, upload_.target().node, request_channel_name(upload_.target().service),
                         c.node->origin_hash(), upload_.call_id());
  }
}

// State shared by the sink and the stream of one duplex call. The initialisers after the moves
// read the members client and target, not the emptied parameters.
DuplexInner::DuplexInner(RpcClientState c, CallTarget t, std::uint64_t id, StreamDisarm d, std::uint64_t deadline)
    : client(std::move(c)),
      target(std::move(t)),
      call_id(id),
      disarm(std::move(d)),
      deadline_ns(deadline),
      started(target.started_or_now()),
      observed(client.observer, client.node->node_id(), target.node, target.service, 0) {}

// Runs when the last of the two halves is dropped, so letting go of the sink alone does not end
// the call while the stream is still being read.
DuplexInner::~DuplexInner() {
  client.pending->remove(call_id);
  observed.fire();
  disarm.disarm();
  // A CANCEL is due only if the REQUEST left, no final item from the server was read, and no
  // answer was noted in the pending entry. The `answered` flag may be absent, hence the null test.
  if (initial_published->load() && !terminal_seen.load() && !(answered && answered->load())) {
    spawn_cancel_publish(client.tasks, client.node, target.node, request_channel_name(target.service), client.node->origin_hash(),
                         call_id);
  }
}

DuplexSink::DuplexSink(std::shared_ptr<DuplexInner> inner, Headers headers, std::uint64_t deadline_ns,
                       std::optional<std::uint32_t> window, rt::Receiver<std::uint32_t> credits,
                       std::optional<TraceContext> trace, std::optional<std::uint32_t> stream_window)
    : inner_(inner),
      upload_(inner->client, inner->target, inner->call_id, std::move(headers),
              kFlagClientStreamingRequest | kFlagStreamingResponse, deadline_ns, window, std::move(credits),
              std::move(trace), stream_window) {
  // The flag is the same object that the shared state holds, so the upload's first successful
  // publication becomes visible to DuplexInner's destructor.
  upload_.published_flag = inner_->initial_published;
  upload_.cancel = inner_->disarm.fired();
}

rt::awaitable<std::expected<void, RpcError>> DuplexSink::send(SharedBytes chunk) {
  // After the server has answered, further chunks are dropped and reported as sent; the outcome is
  // for the stream half to deliver. Before the first chunk this does not apply, as there is no
  // call yet to be answered.
  if (upload_.state() == SendState::Started && inner_->answered && inner_->answered->load()) {
    co_return std::expected<void, RpcError>{};
  }
  auto op = upload_.send(std::move(chunk), "send() called after finish_sending()");
  co_return co_await std::move(op);
}

rt::awaitable<std::expected<void, RpcError>> DuplexSink::finish_sending() {
  if (upload_.state() == SendState::Started && inner_->answered && inner_->answered->load()) {
    upload_.set_answered();  // a second finish_sending is refused as before
    co_return std::expected<void, RpcError>{};
  }
  auto op = upload_.finish_sending("finish_sending() called twice");
  co_return co_await std::move(op);
}

// The same sequence as RpcStream::next, but it grants no credit for the chunks it hands out, even
// when the call was opened with a response window.
rt::awaitable<std::optional<std::expected<SharedBytes, RpcError>>> DuplexStream::next() {
  if (done_) co_return std::nullopt;
  auto pull = pull_within(items_, inner_->deadline_ns);
  Pulled pulled = co_await std::move(pull);
  if (pulled.timed_out) {
    done_ = true;
    inner_->observed.set_outcome(StreamingObserverState::kTimeout);
    co_return std::unexpected(pull_timeout(inner_->started));
  }
  std::optional<StreamItem> item = std::move(pulled.item);
  if (!item) {
    done_ = true;
    RpcError e = withdrawn_error(inner_->disarm);
    inner_->observed.latch_error(message(e));
    co_return std::unexpected(std::move(e));
  }
  switch (item->kind) {
    case StreamItem::Kind::Chunk:
      inner_->observed.add_response_bytes(static_cast<std::uint32_t>(item->body.size()));
      co_return std::expected<SharedBytes, RpcError>(std::move(item->body));
    default: {
      done_ = true;
      // Leaves End and Error, the two kinds that show the server has finished. After the kinds
      // listed here the handler may still be running, so terminal_seen stays false and the
      // destructor can send its CANCEL.
      if (item->kind != StreamItem::Kind::Truncated && item->kind != StreamItem::Kind::Withdrawn &&
          item->kind != StreamItem::Kind::Broken && item->kind != StreamItem::Kind::PeerFailed &&
          item->kind != StreamItem::Kind::PeerRestarted && item->kind != StreamItem::Kind::ShutDown) {
        inner_->terminal_seen = true;
      }
      auto error = terminal_item(*item, inner_->observed);
      if (!error) co_return std::nullopt;
      co_return std::unexpected(std::move(*error));
    }
  }
}

// Like the client stream's start, this sends nothing; the REQUEST goes out with the sink's first
// send or its finish. The reply stream is worked out from the target before the target is moved
// into the shared state.
DuplexCallRaw DuplexCallRaw::start(RpcClientState state, CallTarget target, Headers headers, std::uint64_t deadline_ns,
                                   std::optional<std::uint32_t> request_window,
                                   std::optional<std::uint64_t> cancel_token,
                                   std::optional<std::uint32_t> stream_window, std::optional<TraceContext> trace) {
  const std::uint64_t call_id = mint_random_call_id();
  auto rx = state.pending->register_duplex(call_id, target.node, reply_stream_of(target.service, state.node->origin_hash()));
  auto disarm = arm_stream_cancel(state.tasks, state.cancels, cancel_token, state.pending, call_id);
  auto inner = std::make_shared<DuplexInner>(state, std::move(target), call_id, std::move(disarm), deadline_ns);
  // Set before the sink and the stream exist, since both work through the shared state and the
  // sink tests this flag without a lock.
  inner->answered = std::move(rx.answered);
  DuplexCallRaw call;
  call.sink = std::make_unique<DuplexSink>(inner, std::move(headers), deadline_ns, request_window, std::move(rx.credits),
                                           std::move(trace), stream_window);
  call.stream = std::make_unique<DuplexStream>(inner, std::move(rx.items));
  return call;
}

// Grants extra credit by hand, on top of what next() returns by itself; consumed_ is not touched.
// Without a window the server is not counting credit for this stream, so the call does nothing, as
// it does for zero.
void RpcStream::grant(std::uint32_t n) const {
  if (!window_ || n == 0) return;
  spawn_grant_publish(state_.tasks, state_.node, target_.node, route_, state_.node->origin_hash(), call_id_, n);
}

}  // namespace vyx::mesh::rpc
