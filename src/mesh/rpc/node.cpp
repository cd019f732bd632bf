#include "mesh/rpc/node.h"

#include "core/rt/mutex.h"
#include "core/rt/per_process.h"
#include "core/rt/spin.h"
#include "core/rt/time.h"

#include <array>
#include <chrono>
#include <mutex>
#include <thread>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <fmt/format.h>

#include "transport/pieces.h"

namespace vyx::mesh::rpc {

std::optional<std::expected<PeerSend, bus::AdapterError>> RpcNode::try_publish_to_peer_now(std::uint64_t, std::uint64_t,
                                                                                          std::uint64_t, ByteView,
                                                                                          bool, const LetGo&) {
  return std::nullopt;
}

std::optional<std::expected<PeerSend, bus::AdapterError>> RpcNode::try_publish_in_pieces_now(std::uint64_t,
                                                                                            std::uint64_t,
                                                                                            std::uint64_t, ByteView,
                                                                                            std::shared_ptr<void>,
                                                                                            SendCutRef) {
  return std::nullopt;
}

std::optional<std::expected<PeerSend, bus::AdapterError>> RpcNode::try_publish_frames_now(
    std::uint64_t peer, std::uint64_t channel_hash, std::uint64_t stream_id, std::span<const ByteView> frames,
    bool reliable, const LetGo& let_go) {
  if (frames.size() != 1) return std::nullopt;
  return try_publish_to_peer_now(peer, channel_hash, stream_id, frames.front(), reliable, let_go);
}

bool RpcNode::has_room(std::uint64_t, std::uint64_t) const { return true; }

bool RpcNode::publish_frames_now(const channel::ChannelId&, std::span<const ByteView>, const SendCutRef&) {
  return false;
}

std::size_t RpcNode::max_frame_to(std::uint64_t) const { return transport::MAX_EVENT_SIZE; }

rt::awaitable<void> RpcNode::wait_for_credit(std::uint64_t, std::uint64_t, bool, std::chrono::milliseconds) {
  co_return;
}

rt::awaitable<void> RpcNode::wait_acknowledged(std::uint64_t, std::uint64_t, std::chrono::milliseconds) { co_return; }

std::uint64_t RpcNode::credit_progress(std::uint64_t, std::uint64_t) const { return 0; }

std::optional<bus::AdapterError> RpcNode::silent_peer(std::uint64_t, std::uint64_t) const { return std::nullopt; }

bus::AdapterError backpressure_error(std::uint64_t stream_id) {
  return bus::AdapterError::connection(fmt::format("publish: stream {:#x} backpressured", stream_id));
}

bus::AdapterError send_cut_error(std::uint64_t stream_id) {
  return bus::AdapterError::connection(fmt::format("publish: stream {:#x}: the frame's send was cut short", stream_id));
}

namespace {
// The room check and the send it admits, one sender of a stream at a time: two senders that
// both saw room for the last packet of the window would send one packet beyond it, and that
// packet is never resent. Striped by peer and stream; held only across one attempt.
std::size_t turn_index(std::uint64_t peer, std::uint64_t stream_id) {
  const std::uint64_t mixed = (peer ^ (stream_id * 0x9E3779B97F4A7C15ull)) * 0xBF58476D1CE4E5B9ull;
  return static_cast<std::size_t>(mixed >> 58) % 64;
}

// Ahead of the turn, the senders whose node sends without waiting (a mesh node inside its
// runtime: the send is one seal and one datagram, a few microseconds) take the gate of the
// turn, a plain lock that a running thread may take as it comes free. Queued on the turn
// itself, each of them would be handed the turn asleep, and the stream would wait for every
// such wake-up in turn: with several callers of one peer, a send each time.
struct SendStripes {
  std::array<rt::Mutex, 64> turns;
  std::array<std::mutex, 64> gates;
};

// The stripes of this process. A child made by fork() takes stripes of its own: a gate or a
// turn that a parent thread held at the fork stays held in the child, whose own nodes' sends
// on that stripe would wait for it for ever (a child's first call hung so, now and then). Never
// destroyed: runtime threads may still send while the process exits (an interpreter leaving
// with threads inside the library runs the static destructors under them).
SendStripes& send_stripes() {
  static rt::PerProcess<SendStripes> stripes;
  return stripes.get();
}

rt::Mutex& send_turn(std::uint64_t peer, std::uint64_t stream_id) {
  return send_stripes().turns[turn_index(peer, stream_id)];
}

std::mutex& send_gate(std::uint64_t peer, std::uint64_t stream_id) {
  return send_stripes().gates[turn_index(peer, stream_id)];
}

// How long a sender tries the gate, yielding, before it sleeps on it: about one send.
constexpr auto kGateSpin = std::chrono::microseconds(20);

std::unique_lock<std::mutex> enter_gate(std::mutex& gate) {
  std::unique_lock lock(gate, std::try_to_lock);
  if (lock) return lock;
  const auto until = std::chrono::steady_clock::now() + kGateSpin;
  // A yield, not a pause: the holder may be waiting for this processor (on processors
  // contested by other processes, the sender sleeps on the gate at once).
  while (std::chrono::steady_clock::now() < until && rt::spin_yield()) {
    if (lock.try_lock()) return lock;
  }
  lock.lock();
  return lock;
}

// One attempt under the gate and the turn, made without waiting; nothing when the node cannot
// send so or the turn is held by a waiting send (the caller then makes the waiting attempt).
// `room_short` tells a stream found without room for another packet. With `hand_on`, a frame
// past one packet may leave in part, its rest handed on with the turn (try_publish_in_pieces_now)
// and Sent reported: for a thread that may not wait, which would otherwise hand the whole frame
// to a task; a sender that awaits its outcome keeps the waiting send, which reports the last piece.
std::optional<std::expected<PeerSend, bus::AdapterError>> attempt_now(RpcNode& node, std::uint64_t peer,
                                                                      std::uint64_t channel_hash,
                                                                      std::uint64_t stream_id,
                                                                      std::span<const ByteView> frames,
                                                                      bool& room_short, bool hand_on,
                                                                      const SendCutRef& cut = {}) {
  auto gate = enter_gate(send_gate(peer, stream_id));
  auto held = send_turn(peer, stream_id).try_lock();
  if (!held) return std::nullopt;
  if (!node.has_room(peer, stream_id)) {
    room_short = true;
    return std::expected<PeerSend, bus::AdapterError>{PeerSend::Backpressured};
  }
  // The gate and the turn are let go once the packet is sealed and its place on the stream
  // taken: the socket send is the larger part of an attempt (on loopback it runs the peer's
  // receive path too), and made under the gate it had the callers of one peer send one at a
  // time. Two senders' packets may then reach the peer out of their sequence order, which the
  // peer's channel intake puts back in order as it does a path's reordering; a message in
  // pieces keeps the turn throughout.
  const LetGo let_go = [&gate, &held] {
    held.reset();
    gate.unlock();
  };
  if (frames.size() == 1) {
    if (auto now = node.try_publish_to_peer_now(peer, channel_hash, stream_id, frames.front(), true, let_go)) {
      return now;
    }
    if (!hand_on || !held) return std::nullopt;
    // A frame past one packet: what cannot leave now leaves from a task that holds the turn, so
    // that the stream's later sends queue on the turn behind it.
    return node.try_publish_in_pieces_now(peer, channel_hash, stream_id, frames.front(),
                                          std::make_shared<rt::MutexGuard>(std::move(*held)), cut);
  }
  return node.try_publish_frames_now(peer, channel_hash, stream_id, frames, true, let_go);
}
}  // namespace

rt::awaitable<std::expected<PeerSend, bus::AdapterError>> publish_to_peer_with_credit(
    RpcNode& node, std::uint64_t peer, std::uint64_t channel_hash, std::uint64_t stream_id, SharedBytes frame,
    std::chrono::milliseconds stall, SendCutRef cut) {
  using Clock = std::chrono::steady_clock;
  const auto started = Clock::now();
  const auto bound = stall >= std::chrono::duration_cast<std::chrono::milliseconds>(Clock::time_point::max() - started)
                         ? Clock::time_point::max()
                         : started + stall;
  // The wait without a grant of the peer's is counted from the latest one seen.
  auto progressed = started;
  std::uint64_t progress = node.credit_progress(peer, stream_id);
  // The loop leaves by break only (g++ 12 miscompiles a co_return inside a loop of waits).
  std::expected<PeerSend, bus::AdapterError> outcome = PeerSend::Backpressured;
  for (;;) {
    bool settled = false;
    bool room_short = false;
    const ByteView one[] = {frame.view()};
    if (auto now = attempt_now(node, peer, channel_hash, stream_id, one, room_short, false)) {
      outcome = std::move(*now);
      settled = !room_short && (!outcome || *outcome != PeerSend::Backpressured);
    } else {
      rt::Mutex& turn = send_turn(peer, stream_id);
      std::optional<rt::MutexGuard> held;
      if (cut) {
        // The cut ends the wait for the turn at once (the turn may be held by a frame ahead in
        // pieces for as long as its peer takes).
        using namespace boost::asio::experimental::awaitable_operators;
        // Named before the wait: g++ 12 destroys temporaries of a co_await expression twice.
        auto locking = turn.lock();
        auto cut_made = cut->made();
        auto either = std::move(locking) || std::move(cut_made);
        auto first = co_await std::move(either);
        if (first.index() == 0) held.emplace(std::move(std::get<0>(first)));
      } else {
        auto locking = turn.lock();
        held.emplace(co_await std::move(locking));
      }
      if (cut && cut->is_cut()) {
        // Cut while it waited for its turn (behind a frame ahead in pieces): nothing of it left.
        outcome = std::unexpected(send_cut_error(stream_id));
        break;
      }
      // Never past the window: a packet beyond it goes untracked, the stream is marked failed
      // and its receiver restarts it, cutting off every frame that follows on the link.
      if (node.has_room(peer, stream_id)) {
        // The frame stays here for a retry: the attempt shares its bytes.
        auto op = node.try_publish_to_peer(peer, channel_hash, stream_id, frame, true, cut);
        outcome = co_await std::move(op);
        settled = !outcome || *outcome != PeerSend::Backpressured;
      } else {
        room_short = true;
      }
    }
    if (settled) break;
    // Refused or waiting for credit or room: a peer heard from only holds them back, one that
    // went silent will give none, and the frame is told so at once.
    if (auto silent = node.silent_peer(peer, stream_id)) {
      outcome = std::unexpected(std::move(*silent));
      break;
    }
    if (stall.count() == 0) break;
    const auto now = Clock::now();
    if (const std::uint64_t p = node.credit_progress(peer, stream_id); p != progress) {
      progress = p;
      progressed = now;
    }
    const auto give_up = std::min(bound, progressed + kCreditStallLimit);
    if (now >= give_up) break;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(give_up - now);
    auto wait = node.wait_for_credit(peer, stream_id, room_short, left);
    if (cut) {
      // A cut ends the wait: the next attempt finds it and sends nothing.
      using namespace boost::asio::experimental::awaitable_operators;
      auto cut_made = cut->made();
      auto either = std::move(wait) || std::move(cut_made);
      (void)co_await std::move(either);
    } else {
      co_await std::move(wait);
    }
  }
  co_return outcome;
}

std::optional<std::expected<PeerSend, bus::AdapterError>> publish_to_peer_now(RpcNode& node, std::uint64_t peer,
                                                                              std::uint64_t channel_hash,
                                                                              std::uint64_t stream_id, ByteView frame,
                                                                              const SendCutRef& cut) {
  bool room_short = false;
  const ByteView one[] = {frame};
  auto sent = attempt_now(node, peer, channel_hash, stream_id, one, room_short, true, cut);
  if (room_short) return std::nullopt;
  return sent;
}

std::optional<std::expected<PeerSend, bus::AdapterError>> publish_whole_to_peer_now(RpcNode& node, std::uint64_t peer,
                                                                                    std::uint64_t channel_hash,
                                                                                    std::uint64_t stream_id,
                                                                                    ByteView frame) {
  bool room_short = false;
  const ByteView one[] = {frame};
  auto sent = attempt_now(node, peer, channel_hash, stream_id, one, room_short, false);
  if (room_short) return std::nullopt;
  return sent;
}

std::optional<std::expected<PeerSend, bus::AdapterError>> publish_frames_to_peer_now(RpcNode& node, std::uint64_t peer,
                                                                                     std::uint64_t channel_hash,
                                                                                     std::uint64_t stream_id,
                                                                                     std::span<const ByteView> frames) {
  bool room_short = false;
  auto sent = attempt_now(node, peer, channel_hash, stream_id, frames, room_short, true);
  if (room_short) return std::nullopt;
  return sent;
}

rt::awaitable<std::expected<void, bus::AdapterError>> publish_to_peer(RpcNode& node, std::uint64_t peer,
                                                                      std::uint64_t channel_hash,
                                                                      std::uint64_t stream_id, Bytes frame,
                                                                      std::chrono::milliseconds stall) {
  auto op = publish_to_peer_with_credit(node, peer, channel_hash, stream_id, SharedBytes::adopt(std::move(frame)), stall);
  auto sent = co_await std::move(op);
  if (!sent) co_return std::unexpected(std::move(sent.error()));
  if (*sent == PeerSend::NoSession) {
    co_return std::unexpected(bus::AdapterError::no_session_to(fmt::format("publish: no session for subscriber {:#x}", peer)));
  }
  if (*sent == PeerSend::Backpressured) co_return std::unexpected(backpressure_error(stream_id));
  co_return std::expected<void, bus::AdapterError>{};
}

}  // namespace vyx::mesh::rpc
