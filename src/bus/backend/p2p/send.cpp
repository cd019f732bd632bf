#include <algorithm>

#include "transport/batched_io.h"
#include "transport/refit.h"
#include "bus/backend/p2p/internal/link.h"

namespace vyx::bus::backend::p2p::detail {

rt::awaitable<std::expected<void, std::string>> send_all(const VyxSocket& socket, const SocketAddress& to,
                                                         std::span<const SharedBytes> datagrams) {
  std::size_t sent = 0;
  // From an IPv6 socket a batch reaches IPv6 peers and IPv4 ones at mapped addresses; one an
  // IPv4 socket cannot send goes the single way below.
  if (datagrams.size() > 1 && (to.is_v4() || to.is_v6())) {
    std::vector<ByteView> views;
    views.reserve(datagrams.size());
    for (const auto& d : datagrams) views.push_back(d.view());
    // A full send buffer or any other refusal leaves the rest to the waiting sends below.
    auto batch = BatchedTransport::new_send_only(socket.native_handle());
    sent = batch.send_batch(to, views).value_or(0);
  }
  for (std::size_t i = sent; i < datagrams.size(); ++i) {
    auto r = co_await socket.send_to(datagrams[i].view(), to);
    if (!r) co_return std::unexpected("send failed: " + message(r.error()));
  }
  co_return std::expected<void, std::string>{};
}

namespace {

// The turn of sending the queue, held by one sender at a time. Let go when the queue is empty
// or handed to the sender of the round at its front; a turn that ends by an exception (a
// cancelled send) still lets go, and the round it had taken is reported unsent.
struct SendTurn {
  P2pLink& link;
  std::shared_ptr<SendRound> taken;
  bool held = true;

  // The next round to send, or nothing when the turn has ended. `handing` ends it by giving it
  // to the sender of the front round (which takes that round itself).
  std::shared_ptr<SendRound> next(bool handing) {
    std::lock_guard lock(link.send_queue_mutex);
    while (!link.send_queue.empty()) {
      auto front = link.send_queue.front();
      if (!handing) {
        link.send_queue.pop_front();
        return front;
      }
      // A sender that is gone takes no turn: its round is sent here after all.
      if (front->done.first.send(false)) {
        held = false;
        return nullptr;
      }
      link.send_queue.pop_front();
      return front;
    }
    link.sending = false;
    held = false;
    return nullptr;
  }

  ~SendTurn() {
    if (taken) {
      taken->error = "send interrupted";
      (void)taken->done.first.send(true);
    }
    if (!held) return;
    std::lock_guard lock(link.send_queue_mutex);
    while (!link.send_queue.empty() && !link.send_queue.front()->done.first.send(false)) {
      link.send_queue.front()->error = "send interrupted";
      link.send_queue.pop_front();
    }
    if (link.send_queue.empty()) link.sending = false;
  }
};

}  // namespace

rt::awaitable<void> send_in_order(P2pLink& link, const VyxSocket& socket, const SocketAddress& to,
                                  std::shared_ptr<SendRound> round) {
  bool lead = false;
  {
    std::lock_guard lock(link.send_queue_mutex);
    link.send_queue.push_back(round);
    lead = !link.sending;
    link.sending = true;
  }
  if (!lead) {
    auto told = co_await round->done.second.recv();
    if (!told) round->error = "send interrupted";
    if (!told || *told) co_return;  // sent by the sender whose turn it was
  }
  SendTurn turn{link};
  bool mine_sent = false;
  std::size_t others = 0;
  for (;;) {
    auto r = turn.next(mine_sent && others >= P2pLink::kMaxLedRounds);
    if (!r) break;
    turn.taken = r;
    if (r->refresh) r->refresh();
    if (!r->packets.empty()) {
      auto sent = co_await send_all(socket, to, r->packets);
      if (sent) {
        link.counters.packets_sent.fetch_add(r->packets.size(), std::memory_order_relaxed);
      } else {
        r->error = sent.error();
      }
    }
    // The windows onto the sender's staging space go, so that it can frame its next round there.
    r->packets.clear();
    turn.taken.reset();
    if (r == round) {
      mine_sent = true;
    } else {
      ++others;
      (void)r->done.first.send(true);
    }
  }
}

rt::awaitable<void> resend(P2pLink& link, const VyxSocket& socket, VyxSession& session,
                           const std::vector<SharedDescriptor>& descriptors) {
  if (descriptors.empty()) co_return;
  std::vector<SharedBytes> packets;
  packets.reserve(descriptors.size());
  std::vector<const RetransmitDescriptor*> markers;
  {
    auto builder = session.builder_pool().get();
    for (const auto& held : descriptors) {
      // Cut first when it no longer fits the session's packets (the path was found to drop
      // large datagrams after it was sent). One that may have arrived and finds no room in the
      // window for the marker that would ask goes whole this time (it may be the packet's last
      // try) and is fitted again at its next turn.
      auto stream = session.peer_takes_pieces() ? session.find_stream(held->stream_id) : nullptr;
      auto fitted = stream ? fit_held_packet(session, *stream, held) : std::vector<SharedDescriptor>{};
      if (fitted.empty()) fitted.push_back(held);
      for (const auto& d : fitted) {
        // A marker that asks for several held packets goes once.
        if (d->events.empty()) {
          if (std::find(markers.begin(), markers.end(), d.get()) != markers.end()) continue;
          markers.push_back(d.get());
        }
        packets.push_back(builder.build(d->stream_id, d->sequence, d->events, d->flags));
      }
    }
  }
  // A lost resend is resent again at its next time-out.
  (void)co_await send_all(socket, link.send_addr(session), packets);
  link.counters.packets_resent.fetch_add(packets.size(), std::memory_order_relaxed);
}

}  // namespace vyx::bus::backend::p2p::detail
