// The caller's side of calls in flight: the table that matches arriving response and grant
// frames to the call waiting for them, and the fold that feeds it from a reply channel.
#pragma once

#include "core/rt/channel.h"
#include "core/rt/oneshot.h"
#include "core/sharded_map.h"
#include "mesh/rpc/codec.h"

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

namespace vyx::mesh::rpc {

// A fresh call id, never 0: 8 bytes at a time from a per-thread pool of 512 random bytes,
// refilled in one read of the operating system's source; when that fails, the next value of
// a process-wide counter starting at 1.
std::uint64_t mint_random_call_id();

// What a streaming or duplex call receives, in order. Truncated stands last when the call's
// item queue overflowed: the items before it are all that arrived and the stream is broken.
// Withdrawn stands last when the call's entry was removed before the server's terminal frame
// (the call was cancelled, or withdrawn with its target): the stream did not end. Broken
// stands last when the server's node reset the stream its responses travel on (it shut down,
// or gave up resending a packet): a frame of the call may be missing, and the stream did not
// end. PeerFailed stands last when the server's node was declared failed before its terminal
// frame, PeerRestarted when it was heard as a new incarnation before it. ShutDown stands last
// when the caller's own node shut down before it.
struct StreamItem {
  enum class Kind : std::uint8_t { Chunk, End, Error, Truncated, Withdrawn, Broken, PeerFailed, PeerRestarted, ShutDown };
  Kind kind;
  SharedBytes body;              // Chunk
  RpcResponsePayload response;   // Error: the whole response (non-zero status)
};

// Response items a call holds before its reader takes them; a server that outruns its
// reader by more breaks the stream instead of growing the queue.
inline constexpr std::size_t kStreamItemCapacity = 1024;

// What a call's reader gets after Broken, or in place of a unary or client-streaming response
// that CallLost::Broken ended. A node resets the streams of its sessions when it shuts down, and
// one it gave up resending a frame of: the caller cannot tell which.
inline constexpr std::string_view kResponseStreamBrokenText =
    "response stream broken: the server's node reset it (it shut down, or gave up resending a frame): no "
    "response will arrive";
// What a call's reader gets after PeerFailed, or a client-streaming call that CallLost::PeerFailed
// ended.
inline constexpr std::string_view kResponseStreamPeerFailedText =
    "response stream lost: the server's node was declared failed";
// What a call's reader gets after PeerRestarted, or a unary or client-streaming call that
// CallLost::Restarted ended.
inline constexpr std::string_view kServerRestartedText =
    "response lost: the server's node started again (a new incarnation connected): no response will arrive";

// Why a unary or client-streaming call's entry left the table without its response.
enum class CallLost : std::uint8_t {
  Broken,      // the server's node reset the stream the response travels on
  PeerFailed,  // the server's node was declared failed
  Restarted,   // the server's node was heard as a new incarnation
};
// What a unary or client-streaming call receives: its response, or why none will come. A call
// whose sender goes without either was removed, replaced, or ended by its table's close.
using AwaitedResponse = std::expected<RpcResponsePayload, CallLost>;
// The text a call that `why` ended reads.
constexpr std::string_view call_lost_text(CallLost why) noexcept {
  switch (why) {
    case CallLost::PeerFailed: return kResponseStreamPeerFailedText;
    case CallLost::Restarted: return kServerRestartedText;
    case CallLost::Broken: break;
  }
  return kResponseStreamBrokenText;
}
// What a call gets when its own node shut down before the response (after ShutDown, or in
// place of a unary or client-streaming response).
inline constexpr std::string_view kCallerShutDownText = "MeshNode has been shut down: no response will arrive";

namespace detail {
struct ItemQueue {
  rt::Sender<StreamItem> tx;
  std::shared_ptr<std::atomic<bool>> overflowed;
  // Set once the server's last frame (its end or its error) is queued, before it is read.
  std::shared_ptr<std::atomic<bool>> answered = std::make_shared<std::atomic<bool>>(false);
};
}  // namespace detail

// The reading end of a call's response items.
class StreamItemReceiver {
 public:
  StreamItemReceiver(rt::Receiver<StreamItem> rx, std::shared_ptr<std::atomic<bool>> overflowed)
      : rx_(std::move(rx)), overflowed_(std::move(overflowed)) {}
  // The next item; after the last one, Truncated once if the queue overflowed, else Withdrawn
  // once if no End or Error came; then nullopt.
  rt::awaitable<std::optional<StreamItem>> recv();
  std::optional<StreamItem> try_recv();

 private:
  std::optional<StreamItem> on_closed();
  std::optional<StreamItem> seen(std::optional<StreamItem> item);
  rt::Receiver<StreamItem> rx_;
  std::shared_ptr<std::atomic<bool>> overflowed_;
  bool finished_ = false;  // a terminal item was handed out
};

struct ClientStreamingReceivers {
  rt::OneshotReceiver<AwaitedResponse> response;
  rt::Receiver<std::uint32_t> credits;
};
struct DuplexReceivers {
  StreamItemReceiver items;
  rt::Receiver<std::uint32_t> credits;
  // Whether the server has ended the call (what its reader is still to read).
  std::shared_ptr<const std::atomic<bool>> answered;
};

// One per node; entries are keyed by call id and hold the target the call went to (0: any
// node may answer). Thread-safe; every operation takes one shard lock briefly.
class RpcClientPending {
 public:
  // Each registration replaces (and drops) an entry under the same call id. `reply_stream` is
  // the transport stream the call's responses arrive on (0: not known).
  rt::OneshotReceiver<AwaitedResponse> register_unary(std::uint64_t call_id, std::uint64_t expected_node,
                                                      std::uint64_t reply_stream = 0);
  StreamItemReceiver register_streaming(std::uint64_t call_id, std::uint64_t expected_node,
                                        std::uint64_t reply_stream = 0);
  ClientStreamingReceivers register_client_streaming(std::uint64_t call_id, std::uint64_t expected_node,
                                                     std::uint64_t reply_stream = 0);
  DuplexReceivers register_duplex(std::uint64_t call_id, std::uint64_t expected_node, std::uint64_t reply_stream = 0);

  // Drops the entry: its receivers see their channels closed. A REQUEST still on its way when
  // the table closed is then owed nothing (see close). The call given up so is told to
  // set_on_given_up's callback when its reply stream is known.
  bool remove(std::uint64_t call_id);
  // Called with the node and the reply stream of each call remove() gives up: the first pieces
  // of its answer may wait on that stream, holding back what follows them there (later calls'
  // answers), which may go on now the answer is wanted no more. Set once, before any call.
  using GivenUp = std::function<void(std::uint64_t expected_node, std::uint64_t reply_stream)>;
  void set_on_given_up(GivenUp given_up) { given_up_ = std::move(given_up); }
  // The call's REQUEST starts to leave; it ends with mark_sent, or with mark_not_sent or
  // remove when it did not leave.
  void mark_sending(std::uint64_t call_id);
  // The call's REQUEST left for its node on the request channel whose hash is `request_route`:
  // from now on a handler may run it there. When the table closed while it was on its way, the
  // shutdown hears of it now (see close); else nothing when the entry has gone.
  void mark_sent(std::uint64_t call_id, std::uint64_t request_route);
  // The call's REQUEST did not leave after all (its send failed): its handler will never run.
  void mark_not_sent(std::uint64_t call_id);

  // A call the table held when it closed, whose REQUEST had left for a named node, or was on
  // its way to it.
  struct OpenCall {
    std::uint64_t call_id = 0;
    std::uint64_t node = 0;
    // 0 while the REQUEST was on its way: `left` then gives the route once it has left, and
    // ends closed when it did not leave or the call was removed.
    std::uint64_t request_route = 0;
    std::optional<rt::OneshotReceiver<std::uint64_t>> left;
  };
  // The node shuts down: every entry is dropped, and so is any registered from now on, so that
  // no call waits for a response that can no longer arrive; a streaming or duplex call's reader
  // gets ShutDown. Returns the calls dropped whose handlers may run at their nodes, now or once
  // their REQUESTs under way have left, for the shutdown to withdraw there.
  std::vector<OpenCall> close();
  // Whether the node has shut down the table (a call whose response sender went without a
  // response tells its caller so).
  bool closed() const noexcept { return closed_.load(); }
  bool contains(std::uint64_t call_id) const { return map_.contains(call_id); }
  std::size_t size() const { return map_.size(); }
  // How many entries a response has taken out of the table so far (unary and client-streaming
  // calls answered), counted before the response reaches its caller.
  std::uint64_t answered() const noexcept { return answered_.load(std::memory_order_relaxed); }

  // Hands a response to the call: the unary and client-streaming entries leave the table,
  // streaming and duplex entries turn it into stream items.
  void deliver_response(std::uint64_t call_id, std::uint64_t from_node, RpcResponsePayload response);
  void deliver_credit(std::uint64_t call_id, std::uint64_t from_node, std::uint32_t credit);
  // `from_node` reset `reply_stream`: every call that takes its responses from that node on
  // that stream leaves the table, as its response may be the frame given up and no later one
  // arrives on the reset stream. Streaming and duplex calls end with Broken, unary and
  // client-streaming calls with CallLost::Broken. Returns how many.
  std::size_t break_streams(std::uint64_t from_node, std::uint64_t reply_stream);
  // `node` was declared failed (or, `why` Restarted, heard as a new incarnation): the calls
  // addressed to it leave the table, since no response of it can reach them any more (its reply
  // subscriptions went with it). Unary and client-streaming calls end with `why`, streaming and
  // duplex calls with PeerFailed or PeerRestarted. Calls any node may answer stay. Returns how
  // many.
  std::size_t withdraw_calls_to(std::uint64_t node, CallLost why = CallLost::PeerFailed);

  // A call withdrawn at its node's verdict (PeerFailed) whose REQUEST had left: its handler may
  // still run there, and its server, which may only have been silent (a process paused past the
  // detector's bound), goes on answering it on the reply stream of its service, ahead of every
  // later call's answers on that stream. Kept until the node is heard again, to be told then.
  struct Withdrawn {
    std::uint64_t call_id = 0;
    std::uint64_t request_route = 0;
    std::uint64_t reply_stream = 0;  // 0: not known
  };
  // At most this many of one node are kept; those withdrawn past it are not told.
  static constexpr std::size_t kMostWithdrawnKept = 1024;
  // The calls to `node` withdrawn at its verdicts since the last take, which forgets them.
  std::vector<Withdrawn> take_withdrawn(std::uint64_t node);
  // The reply streams of the calls to `node` kept so, each once.
  std::vector<std::uint64_t> withdrawn_reply_streams(std::uint64_t node);

 private:
  struct Unary {
    rt::OneshotSender<AwaitedResponse> tx;
  };
  struct Streaming {
    detail::ItemQueue items;
  };
  struct ClientStreaming {
    rt::OneshotSender<AwaitedResponse> tx;
    rt::Sender<std::uint32_t> credits;
  };
  struct Duplex {
    detail::ItemQueue items;
    rt::Sender<std::uint32_t> credits;
  };
  using Entry = std::variant<Unary, Streaming, ClientStreaming, Duplex>;
  struct Slot {
    std::uint64_t expected_node;
    Entry entry;
    std::uint64_t reply_stream = 0;
    std::uint64_t request_route = 0;  // set by mark_sent (0: the REQUEST has not left)
    bool sending = false;             // from mark_sending until the REQUEST left or did not
  };
  struct IdHash {
    std::size_t operator()(std::uint64_t v) const noexcept { return static_cast<std::size_t>(v); }
  };

  void insert(std::uint64_t call_id, Slot slot);
  std::optional<Slot> take(std::uint64_t call_id);
  // remove() for a call that ended with its answer: nothing was given up.
  bool finish(std::uint64_t call_id);
  // mark_sent (`request_route` non-zero) or mark_not_sent (0).
  void end_sending(std::uint64_t call_id, std::uint64_t request_route);
  // The sender of a call's OpenCall::left, once the table has closed (see under_way_).
  std::optional<rt::OneshotSender<std::uint64_t>> take_under_way(std::uint64_t call_id);
  // The response items of a streaming or duplex call's slot; nullptr for the other shapes.
  static const detail::ItemQueue* item_queue_of(const Slot& slot) noexcept;
  // A response of a streaming or duplex call: Chunk while "vrpc-streaming" is exactly
  // "continue"; otherwise the body (if any), End, and the entry leaves the table.
  void dispatch_streaming_chunk(const detail::ItemQueue& items, RpcResponsePayload response, std::uint64_t call_id);
  // Ends every call whose slot `matches`: it leaves the table, and a streaming or duplex call's
  // reader gets an item of `kind`, a unary or client-streaming call `lost`. Returns how many.
  // `ended_one(call_id, slot)` sees each ended call's slot before its reader is told.
  template <class Match, class Ended = void (*)(std::uint64_t, const Slot&)>
  std::size_t end_calls(const Match& matches, StreamItem::Kind kind, CallLost lost,
                        const Ended& ended_one = [](std::uint64_t, const Slot&) {});

  core::ShardedMap<std::uint64_t, Slot, IdHash> map_;
  std::atomic<bool> closed_{false};
  // The calls whose REQUESTs were on their way when the table closed, each with the sender of
  // its OpenCall's `left`. Filled by close under each call's shard lock: a call that its shard
  // no longer holds is here, if anywhere, once that lock has been taken after the close's.
  std::mutex under_way_mu_;
  std::unordered_map<std::uint64_t, rt::OneshotSender<std::uint64_t>> under_way_;
  std::mutex withdrawn_mu_;
  std::unordered_map<std::uint64_t, std::vector<Withdrawn>> withdrawn_;  // by node
  std::atomic<std::uint64_t> answered_{0};
  GivenUp given_up_;  // set before the table is shared
};

// Feeds the frames of one reply channel into the node's pending table. Whatever it cannot
// use (short, undecodable, unknown call, wrong sender, late), it drops.
class RpcClientFold {
 public:
  explicit RpcClientFold(std::shared_ptr<RpcClientPending> pending) : pending_(std::move(pending)) {}
  void apply_inbound(const SharedBytes& frame, std::uint64_t from_node);

 private:
  std::shared_ptr<RpcClientPending> pending_;
};

}  // namespace vyx::mesh::rpc
