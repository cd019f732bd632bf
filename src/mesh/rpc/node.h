// What vRPC needs of the mesh node it runs on: its own ids, what it knows of its peers, and
// the channel sends that carry frames. The mesh node implements it; tests use an in-memory
// loop of nodes.
#pragma once

#include "bus/error.h"
#include "core/bytes.h"
#include "core/rt/join_handle.h"
#include "mesh/channel/channel_name.h"
#include "transport/send_cut.h"
#include "transport/shared_bytes.h"

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>

namespace vyx::mesh::rpc {

using transport::SharedBytes;
// Ends the send of a frame in pieces part-way (transport::SendCut): an answer whose caller
// gave up. None: the frame goes whole.
using SendCutRef = std::shared_ptr<const transport::SendCut>;

enum class PeerSend : std::uint8_t {
  Sent,
  NoSession,  // the node has no session with the peer; nothing was sent
  // The stream to the peer has no credit left for the frame until the peer grants more;
  // nothing was sent.
  Backpressured,
};

// What a caller that keeps a stream's other senders waiting around a send on the calling thread
// lets go of once the packet is sealed, its sequence drawn and its place in the stream's windows
// taken, right before the socket send: called at most once, and a send that called it reports an
// outcome (never nothing). Empty: nothing to let go of.
using LetGo = std::function<void()>;

// Every operation may be called from any thread; the sends never hold a lock of the caller.
class RpcNode {
 public:
  virtual ~RpcNode() = default;

  virtual std::uint64_t node_id() const = 0;
  // The origin hash of the node's own identity: offset 4 of every frame it writes.
  virtual std::uint64_t origin_hash() const = 0;
  // The origin hash of the identity the node knows for a connected peer.
  virtual std::optional<std::uint64_t> peer_origin(std::uint64_t node) const = 0;
  // The connected peer whose identity has this origin hash.
  virtual std::optional<std::uint64_t> node_for_origin(std::uint64_t origin) const = 0;
  // The largest frame a send to `peer` carries: one packet's event, or, toward a peer that
  // takes events in pieces, a whole message of pieces.
  virtual std::size_t max_frame_to(std::uint64_t peer) const;

  // One attempt to send `frame` to `peer` on a channel's stream (`stream_id` is the channel
  // hash with bit 48 set). A frame that goes in pieces stops before its next piece once `cut`
  // fires (a node that sends no pieces, or cuts nothing, may ignore it).
  virtual rt::awaitable<std::expected<PeerSend, bus::AdapterError>> try_publish_to_peer(
      std::uint64_t peer, std::uint64_t channel_hash, std::uint64_t stream_id, SharedBytes frame, bool reliable,
      SendCutRef cut) = 0;
  // The same attempt made on the calling thread without waiting, for a thread that may not
  // suspend; nothing when this node cannot make it so (the caller then makes the waiting one).
  // `let_go` is called before the socket send (see LetGo) by a node that seals the packet first.
  virtual std::optional<std::expected<PeerSend, bus::AdapterError>> try_publish_to_peer_now(
      std::uint64_t peer, std::uint64_t channel_hash, std::uint64_t stream_id, ByteView frame, bool reliable,
      const LetGo& let_go);
  // try_publish_to_peer_now for a frame past one packet, toward a peer that takes it in pieces:
  // the pieces that have credit and room leave from the calling thread, the rest in order from
  // a task that keeps `turn` (the stream's send turn) until they have left, so that a later
  // send of the stream waits behind them. Nothing, and nothing sent, when this node cannot send
  // so (the default: the caller then makes the waiting attempt). Reliable, as the waiting send;
  // `cut` as for try_publish_to_peer.
  virtual std::optional<std::expected<PeerSend, bus::AdapterError>> try_publish_in_pieces_now(
      std::uint64_t peer, std::uint64_t channel_hash, std::uint64_t stream_id, ByteView frame,
      std::shared_ptr<void> turn, SendCutRef cut);
  // try_publish_to_peer_now for several frames that leave in one packet, in order (the
  // receiver takes a packet's frames one after another). The default makes the attempt for a
  // single frame only; nothing for more. `let_go` as for try_publish_to_peer_now.
  virtual std::optional<std::expected<PeerSend, bus::AdapterError>> try_publish_frames_now(
      std::uint64_t peer, std::uint64_t channel_hash, std::uint64_t stream_id, std::span<const ByteView> frames,
      bool reliable, const LetGo& let_go);
  // Whether a packet sent now on the stream to `peer` stays within the stream's window of
  // unacknowledged packets (true for a stream not opened yet). A reliable packet beyond it
  // goes untracked: once lost it is never resent, and the gap it leaves holds back everything
  // after it on the stream for good.
  virtual bool has_room(std::uint64_t peer, std::uint64_t stream_id) const;
  // Returns once the credit of the stream to `peer` rose or, `for_room`, its window gained room
  // (at once when it has room already), or after `at_most`; at once when there is no such
  // stream. A node that never reports Backpressured and always has room need not wait.
  virtual rt::awaitable<void> wait_for_credit(std::uint64_t peer, std::uint64_t stream_id, bool for_room,
                                              std::chrono::milliseconds at_most);
  // Returns once the peer has acknowledged every packet sent so far on the stream to `peer`
  // (at once when nothing is unacknowledged, or there is no such stream), or after `at_most`:
  // the stream's own resends carry a lost packet meanwhile. A node that acknowledges nothing
  // need not wait.
  virtual rt::awaitable<void> wait_acknowledged(std::uint64_t peer, std::uint64_t stream_id,
                                                std::chrono::milliseconds at_most);
  // A count that moves whenever `peer` grants credit on the stream (it took packets of it); 0
  // for a stream not opened yet, or a node that cannot tell.
  virtual std::uint64_t credit_progress(std::uint64_t peer, std::uint64_t stream_id) const;
  // What a send refused or waiting for the credit of the stream to `peer` ends with in place
  // of Backpressured when the peer itself went silent (nothing heard from it for longer than
  // a live peer stays quiet): an error marked peer_lost. Nothing while the peer is heard from,
  // or for a node that cannot tell.
  virtual std::optional<bus::AdapterError> silent_peer(std::uint64_t peer, std::uint64_t stream_id) const;
  // Sends `frame` to every authorised subscriber of the channel; failures to single
  // subscribers are not reported. A frame that goes in pieces stops before its next piece to
  // each of them once `cut` fires, as for try_publish_to_peer.
  virtual rt::awaitable<std::expected<void, bus::AdapterError>> publish(const channel::ChannelId& channel,
                                                                        Bytes frame, SendCutRef cut) = 0;
  // publish on the calling thread without waiting: true when it is settled so (sent, or failed
  // as publish would have failed); false, with nothing sent, when it has to go as publish.
  // `cut` as for publish.
  bool publish_now(const channel::ChannelId& channel, ByteView frame, const SendCutRef& cut = {}) {
    const ByteView one[] = {frame};
    return publish_frames_now(channel, one, cut);
  }
  // publish_now for several frames that leave in one packet to each subscriber, in order, as
  // try_publish_frames_now sends them; false, with nothing sent, when they have to go one by
  // one (they do not fit one packet, or no subscriber has room now). The default settles
  // nothing. `cut` ends a lone frame that goes in pieces, as for publish.
  virtual bool publish_frames_now(const channel::ChannelId& channel, std::span<const ByteView> frames,
                                  const SendCutRef& cut);
};

// How long a send waits for the credit of its stream without progress before it gives up: the
// receiver grants credit back as packets arrive, so this long without a grant on the stream
// means the peer stopped taking them.
inline constexpr std::chrono::milliseconds kCreditStallLimit{10'000};
// A `stall` that bounds nothing: the send waits for as long as its stream makes progress.
inline constexpr std::chrono::milliseconds kNoSendBound = std::chrono::milliseconds::max();

// try_publish_to_peer, waiting while the stream is backpressured or has no room for another
// unacknowledged packet: at most `stall` in all, and at most kCreditStallLimit since the peer
// last granted credit on the stream (Backpressured after either). A frame refused or waiting
// so toward a peer that went silent ends with the node's silent_peer error, found at the
// refusal or at the wait's next look. Sends queued behind others
// on a busy stream so wait their turn while the peer takes the ones ahead. A frame is never
// dropped for want of credit while the peer keeps granting it, and never sent beyond the
// window. With a `stall` of 0: one attempt when there is room, else Backpressured at once.
// A frame in pieces whose `cut` fires stops before its next piece: once cut before it had its
// turn on the stream, nothing of it is sent (the cut error).
rt::awaitable<std::expected<PeerSend, bus::AdapterError>> publish_to_peer_with_credit(
    RpcNode& node, std::uint64_t peer, std::uint64_t channel_hash, std::uint64_t stream_id, SharedBytes frame,
    std::chrono::milliseconds stall = kCreditStallLimit, SendCutRef cut = {});

// publish_to_peer_with_credit with a `stall` of 0, made on the calling thread without waiting
// for anything but another send of the stream being made at that moment; nothing (and nothing
// sent) when it would have to wait longer: a waiting send of the stream holds its turn, the
// stream has no room, or the node cannot send without waiting.
std::optional<std::expected<PeerSend, bus::AdapterError>> publish_to_peer_now(RpcNode& node, std::uint64_t peer,
                                                                              std::uint64_t channel_hash,
                                                                              std::uint64_t stream_id, ByteView frame,
                                                                              const SendCutRef& cut = {});

// publish_to_peer_now for a sender that awaits the whole frame's outcome: a frame past one packet
// is not sent in part here (nothing, and nothing sent), so that the waiting send, which reports
// its last piece, sends it all.
std::optional<std::expected<PeerSend, bus::AdapterError>> publish_whole_to_peer_now(RpcNode& node, std::uint64_t peer,
                                                                                    std::uint64_t channel_hash,
                                                                                    std::uint64_t stream_id,
                                                                                    ByteView frame);

// publish_to_peer_now for frames that leave together in one packet (try_publish_frames_now).
std::optional<std::expected<PeerSend, bus::AdapterError>> publish_frames_to_peer_now(RpcNode& node, std::uint64_t peer,
                                                                                     std::uint64_t channel_hash,
                                                                                     std::uint64_t stream_id,
                                                                                     std::span<const ByteView> frames);

// "publish: stream {:#x} backpressured": a send that found no credit for its frame.
bus::AdapterError backpressure_error(std::uint64_t stream_id);
// "publish: stream {:#x}: the frame's send was cut short": a frame whose cut fired.
bus::AdapterError send_cut_error(std::uint64_t stream_id);

// publish_to_peer_with_credit; a missing session becomes the connection error "publish: no
// session for subscriber {:#x}", a stream without credit the backpressure error.
rt::awaitable<std::expected<void, bus::AdapterError>> publish_to_peer(
    RpcNode& node, std::uint64_t peer, std::uint64_t channel_hash, std::uint64_t stream_id, Bytes frame,
    std::chrono::milliseconds stall = kCreditStallLimit);

}  // namespace vyx::mesh::rpc
