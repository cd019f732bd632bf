#include "mesh/node/internal/intake/receive_loop.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "core/clock.h"
#include "core/endian.h"
#include "core/prefetch.h"
#include "core/rt/block_on.h"
#include "core/rt/fork_join.h"
#include "core/rt/spin.h"
#include "mesh/node/internal/connect/reflex_address.h"
#include "mesh/node/internal/intake/channel_intake.h"
#include "mesh/node/internal/intake/classify.h"
#include "mesh/node/internal/intake/placing_batch.h"
#include "mesh/node/internal/intake/protocols.h"
#include "mesh/node/internal/intake/session_packet.h"
#include "mesh/node/internal/liveness/pingwave.h"

namespace vyx::mesh::node::intake {

using transport::Datagram;
using transport::SocketAddress;

namespace {

class DirectSessions final : public fold::AuthenticatedSessions {
 public:
  explicit DirectSessions(PeerTables t) : t_(std::move(t)) {}
  std::optional<fold::PeerAddress> session_address(std::uint64_t peer) const override {
    auto addr = t_.peers()->read(peer, [](const PeerInfo* p) -> std::optional<SocketAddress> {
      if (!p || p->path != PeerPath::kDirect) return std::nullopt;
      return p->address;
    });
    if (!addr) return std::nullopt;
    return connect::to_reflex_address(*addr);
  }

 private:
  PeerTables t_;
};

DatagramOutcome on_pingwave(const DispatchCtx& ctx, const Datagram& d) {
  const ByteView bytes = d.bytes.view();
  if (bytes[41] > fold::Pingwave::kMaxHopCount) return DatagramOutcome::kDropped;
  const std::uint64_t origin = core::load_le<std::uint64_t>(bytes.data());
  if (origin == ctx.local_node_id) return DatagramOutcome::kDropped;
  const auto sender = ctx.peers.node_at(d.source);
  if (!sender || !ctx.proximity_feed) return DatagramOutcome::kDropped;
  const std::uint8_t hops = bytes[41];
  auto admission = ctx.proximity_feed->admit_from_session(*sender, bytes);
  using Kind = fold::PingwaveAdmission::Kind;
  if (admission.kind != Kind::Absorbed && admission.kind != Kind::Forward) return DatagramOutcome::kDropped;
  (void)liveness::record_pingwave_route(*ctx.routing_table, *ctx.peers.peers(), origin, d.source,
                                       static_cast<std::uint16_t>(hops + 2));
  if (admission.kind == Kind::Forward) {
    const auto next_hop = ctx.routing_table->lookup(origin);
    const auto wire = admission.forward.encode();
    std::vector<SocketAddress> to;
    ctx.peers.peers()->for_each_shard([&](const PeerTables::PeerMap::Map& m) {
      for (const auto& [id, p] : m) {
        if (p.address == d.source || (next_hop && p.address == *next_hop)) continue;
        to.push_back(p.address);
      }
    });
    (void)ctx.socket.try_send_each(wire, to);
  }
  return DatagramOutcome::kPingwave;
}

// Whether the packet opened under its session (whatever became of it after).
bool opened(PacketOutcome outcome) {
  return outcome != PacketOutcome::kNotAuthentic && outcome != PacketOutcome::kLength;
}

DatagramOutcome on_keepalive(const DispatchCtx& ctx, const Datagram& d) {
  const auto k = KeepaliveFrame::decode(d.bytes.view());
  if (!k || !ctx.keepalive_waiters) return DatagramOutcome::kDropped;
  auto waiter = ctx.keepalive_waiters->write(d.source, [&](connect::KeepaliveWaiters::Map& m)
                                                            -> std::optional<rt::OneshotSender<connect::Keepalive>> {
    auto it = m.find(d.source);
    if (it == m.end() || it->second.first != k->node_id) return std::nullopt;
    auto tx = std::move(it->second.second);
    m.erase(it);
    return tx;
  });
  if (!waiter) return DatagramOutcome::kDropped;
  (void)waiter->send(connect::Keepalive{k->node_id, k->reserved});
  return DatagramOutcome::kKeepalive;
}

DatagramOutcome on_session_packet(const DispatchCtx& ctx, Datagram&& d) {
  auto packet = transport::ParsedPacket::parse(std::move(d.bytes), d.source);
  if (!packet) return DatagramOutcome::kDropped;
  if (packet->header.is_handshake()) {
    if (!ctx.pending_handshakes) return DatagramOutcome::kDropped;
    auto waiter = ctx.pending_handshakes->write(d.source, [&](connect::HandshakeReplies::Map& m)
                                                               -> std::optional<connect::HandshakeWaiter> {
      auto it = m.find(d.source);
      if (it == m.end()) return std::nullopt;
      auto w = std::move(it->second);
      m.erase(it);
      return w;
    });
    if (!waiter) {
      // No connect waits for it: a first message this node answered before, whose answer the
      // initiator never got, gets that answer again.
      if (ctx.answered_handshakes) {
        if (auto answer = connect::answer_again(*ctx.answered_handshakes, d.source, packet->payload.view())) {
          (void)ctx.socket.try_send_to(answer->view(), d.source);
          return DatagramOutcome::kHandshakeReply;
        }
      }
      return DatagramOutcome::kDropped;
    }
    // Before the datagrams after it: the session it makes is in place for them.
    if (waiter->on_answer) waiter->on_answer(packet->payload);
    (void)waiter->reply.send(std::move(packet->payload));
    return DatagramOutcome::kHandshakeReply;
  }
  auto peer = find_session_peer(ctx, d.source, packet->header.session_id);
  if (!peer) return DatagramOutcome::kDropped;
  if (packet->header.is_heartbeat()) {
    return take_heartbeat(ctx, *packet, *peer, d.source) ? DatagramOutcome::kHeartbeat : DatagramOutcome::kDropped;
  }
  // Only a packet that opened under the session is the peer's: the session id is in the clear,
  // and a packet that does not open may come from anyone who saw one. It says nothing of the
  // peer's life (what its streams give up, the path's packet size and the liveness hints go by
  // when the peer was last heard).
  if (!opened(process_local_packet(ctx, std::move(*packet), peer->node_id, peer->session, peer->staged))) {
    return DatagramOutcome::kDropped;
  }
  peer->session->touch();
  peer->session->note_heard();
  return DatagramOutcome::kSessionPacket;
}

}  // namespace

std::optional<SessionPeer> find_session_peer(const DispatchCtx& ctx, const SocketAddress& source,
                                             std::uint64_t session_id) {
  auto current = [&](std::uint64_t node) -> std::optional<SessionPeer> {
    return ctx.peers.peers()->read(node, [&](const PeerInfo* p) -> std::optional<SessionPeer> {
      if (!p || !p->session || p->session->session_id() != session_id) return std::nullopt;
      return SessionPeer{node, p->session, false};
    });
  };
  if (const auto hint = ctx.peers.node_at(source)) {
    if (auto found = current(*hint)) return found;
  }
  const auto owner = ctx.peers.session_to_node()->read(session_id, [](const std::uint64_t* id) {
    return id ? std::optional<std::uint64_t>(*id) : std::nullopt;
  });
  if (!owner) return std::nullopt;
  if (auto found = current(*owner)) return found;
  return ctx.peers.staged()->read(*owner, [&](const PeerInfo* p) -> std::optional<SessionPeer> {
    if (!p || !p->session || p->session->session_id() != session_id) return std::nullopt;
    return SessionPeer{*owner, p->session, true};
  });
}

bool take_heartbeat(const DispatchCtx& ctx, const transport::ParsedPacket& packet, const SessionPeer& peer,
                    const SocketAddress& source) {
  if (peer.staged) {
    // A staged session's heartbeat proves nothing; the announcement it carried first may prove
    // it now that the process holding the node's current session has been declared failed.
    if (ctx.protocols && peer.session->verify_and_touch_heartbeat(packet)) {
      announce::retry_held_proof(ctx.protocols->announce, peer.node_id, *peer.session);
    }
    return false;
  }
  if (!peer.session->verify_and_touch_heartbeat(packet)) return false;
  if (ctx.installer) {
    // A direct peer heard at another address: its NAT mapping changed (see follow_direct_address).
    const bool elsewhere = ctx.peers.peers()->read(peer.node_id, [&](const PeerInfo* p) {
      return p && p->path == PeerPath::kDirect && p->address != source && p->session == peer.session;
    });
    if (elsewhere) (void)ctx.installer->follow_direct_address(peer.node_id, peer.session->session_id(), source);
  }
  if (ctx.failure_detector) ctx.failure_detector->heartbeat_for_incarnation(peer.node_id, source, peer.session->session_id());
  return true;
}

DatagramOutcome dispatch_packet(const DispatchCtx& ctx, Datagram d) {
  switch (classify(d.bytes.view())) {
    case DatagramKind::kPingwave:
      return on_pingwave(ctx, d);
    case DatagramKind::kKeepalive:
      return on_keepalive(ctx, d);
    case DatagramKind::kSession:
      return on_session_packet(ctx, std::move(d));
    case DatagramKind::kRouted:
      if (!ctx.table || !ctx.table->routed()) return DatagramOutcome::kDropped;
      ctx.table->routed()(ctx, std::move(d.bytes), d.source);
      return DatagramOutcome::kRouted;
    case DatagramKind::kProtectedHop:
      if (!ctx.table || !ctx.table->protected_hop()) return DatagramOutcome::kDropped;
      ctx.table->protected_hop()(ctx, std::move(d.bytes), d.source);
      return DatagramOutcome::kProtectedHop;
    case DatagramKind::kDrop:
      break;
  }
  return DatagramOutcome::kDropped;
}

// Datagrams dispatched at least between two runs of the after-batch hook within one batch,
// and then only for a grant its sender may be waiting for (a quarter window consumed since its
// last): bulk replies with large windows get their grants once a batch, not every few packets
// (those sends were a quarter of the receive thread's time), while a small window still gets
// its credit back before a long batch ends. A batch's last grants always leave at its end.
constexpr std::size_t kAfterBatchEvery = 16;

bool hook_due_within_batch(const DispatchCtx& ctx, std::size_t since_hook) {
  return since_hook >= kAfterBatchEvery && (!ctx.after_batch_pressing || ctx.after_batch_pressing());
}

rt::awaitable<void> receive_loop(DispatchCtx ctx, std::unique_ptr<transport::BatchedPacketReceiver> receiver,
                                 std::shared_ptr<IntakeCounters> counters, rt::StopSignal stop) {
  while (!stop.stop_requested()) {
    // What the receive thread already handed over is dispatched without a wait each: the stop
    // is checked once a batch, not once a datagram. A long batch runs the hook every few
    // datagrams too, so that a grant for the first packets of a window is not held back
    // until the last has been opened.
    std::size_t since_hook = 1;  // the one recv() took
    while (auto ready = receiver->try_recv()) {
      counters->datagrams_received.fetch_add(1, std::memory_order_relaxed);
      (void)dispatch_packet(ctx, std::move(*ready));
      if (hook_due_within_batch(ctx, ++since_hook) && ctx.after_batch) {
        co_await ctx.after_batch();
        since_hook = 0;
      }
    }
    if (ctx.after_batch) co_await ctx.after_batch();
    if (stop.stop_requested()) break;
    auto next = receiver->recv();
    auto d = co_await stop.until_stopped(std::move(next));
    if (!d) break;
    if (!*d) {
      counters->receive_errors.fetch_add(1, std::memory_order_relaxed);
      if (!receiver->is_running()) break;  // the socket is gone
      continue;
    }
    counters->datagrams_received.fetch_add(1, std::memory_order_relaxed);
    (void)dispatch_packet(ctx, std::move(**d));
  }
}

namespace {

// The after-batch hook run from the receive thread: a task of the node's runtime that this
// thread drives itself, so that the grants it sends leave from here without a turn of a
// worker. Skipped when the hook says it has nothing to do. With `hold`, grants that may wait a
// moment for more of their streams' packets stay queued; the thread sends them when they
// have waited long enough or before it sleeps (ReceiveThreadIdle).
void run_after_batch_here(const rt::Handle& runtime, const DispatchCtx& ctx, bool hold) {
  if (!ctx.after_batch || (ctx.after_batch_due && !ctx.after_batch_due())) return;
  if (ctx.after_batch_now) {
    // No task and no private context a run: those cost a flush more than its grants.
    auto entered = runtime.enter();
    ctx.after_batch_now(runtime, hold);
    return;
  }
  try {
    rt::run_here(runtime, ctx.after_batch());
  } catch (...) {
    // The runtime is shutting down and cancelled the task: what it did not send stays
    // queued, for nobody.
  }
}

// The sealed data packets of a batch, opened on a team of helper threads before the batch is
// dispatched: a bulk transfer's batches carry a hundred packets and more, and opening them one
// after another was a third of this thread's time. The rest (the replay check, the handlers
// and their order) stays on this thread, in arrival order, as for any other batch. Only this
// thread uses it.
class OpenAhead {
 public:
  // Fewer data packets than this in a batch open as they are dispatched: waking the helpers
  // would cost more than it saves.
  static constexpr std::size_t kFrom = 64;
  static constexpr std::size_t kGrain = 4;

  // One helper for every two processors, up to three, where the runtime's teams take one for
  // every four: with one helper on five processors, this thread caught up with it and spent a
  // tenth of a bulk fetch opening packets itself, and it is the thread that bounds the fetch.
  // None below three processors. On three, a bulk fetch beside its holder (both processes on the
  // same three) ran faster with the one helper than with this thread opening everything: what
  // the helper takes off this thread is more than its hand-offs cost. Read once: the count reads
  // the process's control groups.
  static int helpers() noexcept {
    static const int n = rt::usable_processors() < 3 ? 0 : std::clamp(rt::usable_processors() / 2, 1, 3);
    return n;
  }

  struct Entry {
    // Held by the batch's list of sessions (a reference a run, not one a packet); null: not
    // opened ahead.
    transport::VyxSession* session = nullptr;
    transport::VyxHeader header;
    transport::SharedBytes sealed;
    // A placed packet's sealed payload, in the batch's datagram.
    ByteView sealed_at;
    std::optional<transport::SharedBytes> plain;
    // Where the payload's one event is opened, in the block of the pull it belongs to (null:
    // in the packet's own buffer, as any other): `offset` into the block of places_[run].
    std::uint8_t* place = nullptr;
    std::uint32_t run = 0;
    std::uint64_t offset = 0;
    // The event's length, opened beside it.
    std::array<std::uint8_t, transport::EVENT_LENGTH_SIZE> length{};
    // Opened at its place (its length the rest of the payload); `plain` is empty then.
    bool placed = false;
  };

  // Takes the data packets of `batch` that can be opened ahead (a session of this node holds
  // their session id, their length is right) out of their datagrams and opens them; the
  // datagrams of those are left empty. False when the batch is dispatched as it came.
  bool open(const DispatchCtx& ctx, std::span<Datagram> batch) {
    if (batch.size() < kFrom || helpers() == 0) return false;
    entries_.resize(batch.size());
    todo_.clear();
    sessions_.clear();
    transport::VyxSession* last_session = nullptr;
    std::uint64_t last_session_id = 0;
    std::uint64_t last_node = 0;
    bool last_staged = true;
    SocketAddress last_source;
    for (std::size_t i = 0; i < batch.size(); ++i) {
      Entry& e = entries_[i];
      e.session = nullptr;
      e.place = nullptr;
      e.placed = false;
      Datagram& d = batch[i];
      if (classify(d.bytes.view()) != DatagramKind::kSession) continue;
      const auto header = transport::VyxHeader::decode(d.bytes.view());
      if (!header || header->is_handshake() || header->is_heartbeat()) continue;
      if (d.bytes.size() - transport::HEADER_SIZE != std::size_t{header->payload_len} + transport::TAG_SIZE) continue;
      // A batch's packets come in runs of one peer's: its session is looked up once a run (the
      // dispatch looks again, in turn).
      if (!last_session || header->session_id != last_session_id || d.source != last_source) {
        auto peer = find_session_peer(ctx, d.source, header->session_id);
        last_session = peer ? peer->session.get() : nullptr;
        last_session_id = header->session_id;
        last_source = d.source;
        if (!last_session) continue;
        last_node = peer->node_id;
        last_staged = peer->staged;
        sessions_.push_back(std::move(peer->session));
      }
      e.session = last_session;
      e.header = *header;
      if (!last_staged) foretell_place(ctx, e, last_node);
      todo_.push_back(i);
    }
    if (todo_.size() < kFrom) {
      for (std::size_t i : todo_) entries_[i].session = nullptr;
      sessions_.clear();
      forget_places();
      return false;
    }
    if (!team_) team_ = std::make_unique<rt::ForkJoinTeam>(helpers(), "vyx-open");
    if (opened_capacity_ < batch.size()) {
      opened_ = std::make_unique<std::atomic<bool>[]>(batch.size());
      opened_capacity_ = batch.size();
    }
    // Nothing below throws: a batch is either opened ahead whole or dispatched as it came.
    for (std::size_t i : todo_) {
      Entry& e = entries_[i];
      if (e.place) {
        // Opened out of its buffer, which the batch keeps and lets go of at its end, with the
        // rest, on this thread.
        e.sealed_at = batch[i].bytes.view().subspan(transport::HEADER_SIZE);
      } else {
        // Moved out first, so that the payload is the only window onto its buffer: it opens in
        // place.
        transport::SharedBytes whole = std::move(batch[i].bytes);
        e.sealed = whole.slice(transport::HEADER_SIZE, whole.size() - transport::HEADER_SIZE);
      }
      opened_[i].store(false, std::memory_order_relaxed);
    }
    // The helpers open the packets in arrival order while this thread dispatches those already
    // open: it opens only what it catches up with.
    team_->start(todo_.size(), kGrain, &OpenAhead::open_one, this);
    started_ = true;
    if (placing_) t_placing = this;
    return true;
  }

  // The batch whose payloads are opened at places foretold, while this one dispatches it.
  std::uint64_t placing_batch() const noexcept { return placing_ ? batch_ : 0; }
  // The datagram of the batch being dispatched.
  void dispatching(std::size_t index) noexcept { dispatching_ = index; }

  // See settle_placing_batch: the helpers finish, and the payloads after the one being
  // dispatched that were opened at their places move to buffers of their own (framed as any
  // other), or are dropped, as a packet lost, when there is no memory for one.
  void settle() noexcept {
    if (!placing_) return;
    if (started_) {
      team_->join();
      started_ = false;
    }
    for (std::size_t i = dispatching_ + 1; i < entries_.size(); ++i) {
      Entry& e = entries_[i];
      if (!e.session || !e.placed) continue;
      e.placed = false;
      try {
        e.plain = framed_copy(e);
      } catch (...) {
        e.plain.reset();
      }
    }
    placing_ = false;
    t_placing = nullptr;
  }

  // The entry of datagram `index` of the batch last opened, once it has been opened (or failed
  // to): while it is not, this thread opens the next packets no helper has taken yet.
  Entry& ready(std::size_t index) noexcept {
    while (!opened_[index].load(std::memory_order_acquire)) {
      if (!team_->help()) rt::spin_pause();
    }
    return entries_[index];
  }
  // Asks for the opened payload of datagram `index`, if a helper has opened it already: its
  // lines were written on the helper's processor, and this thread reads them in its turn.
  void prefetch(std::size_t index) const noexcept {
    if (index >= entries_.size() || !entries_[index].session || !opened_[index].load(std::memory_order_acquire)) return;
    if (const auto& plain = entries_[index].plain) core::prefetch_range(plain->data(), plain->size());
  }
  // The entry of datagram `index`, whether it is opened ahead (its session is set before the
  // helpers start and not changed by them).
  const Entry& at(std::size_t index) const noexcept { return entries_[index]; }
  // Waits until every packet of the batch has been opened: the batch's datagrams and entries
  // are not given up while a helper may still be opening one.
  void finish() noexcept {
    if (started_) {
      team_->join();
      started_ = false;
    }
    sessions_.clear();
    forget_places();
  }
  // The payload of `e` as dispatch hands it on: where it was opened (a window onto the pull's
  // block, `placed` set), or its own plaintext.
  std::optional<transport::SharedBytes> opened(Entry& e, bool& placed) const noexcept {
    placed = e.placed;
    if (!e.placed) return std::move(e.plain);
    e.placed = false;
    return transport::SharedBytes(places_[e.run].places->block, e.offset, e.header.payload_len - transport::EVENT_LENGTH_SIZE);
  }
  // Drops the sessions a look-ahead cut short had taken.
  void forget() noexcept {
    finish();
    for (Entry& e : entries_) e.session = nullptr;
  }

 private:
  // The pulls of the batch whose reply packets are opened at their places, one a stream.
  struct PlacedRun {
    std::uint64_t stream_id = 0;
    std::uint64_t sender = 0;
    std::optional<hooks::ReplyPlaces> places;
    // Where the run's next packet goes; past a packet out of turn nothing more is placed.
    std::uint64_t next_sequence = 0;
    std::uint64_t next_offset = 0;
    bool stopped = false;
  };

  // Gives a blob reply's data packet its place in the block of the pull it belongs to, when
  // its clear header shows one event of the rest of the payload and it is the pull's next
  // packet after those of the batch before it. A wrong guess (a packet before it that does not
  // open, or is not taken in) only writes where the pull has not yet filled; the pull settles
  // the batch before it writes there itself.
  void foretell_place(const DispatchCtx& ctx, Entry& e, std::uint64_t sender) {
    const transport::VyxHeader& h = e.header;
    if (h.subprotocol_id != SUBPROTOCOL_EVENTS || !h.is_reliable() || (h.flags & transport::kFlagPiece) != 0 ||
        h.event_count != 1 || h.payload_len <= transport::EVENT_LENGTH_SIZE || !is_blob_data_stream(h.stream_id)) {
      return;
    }
    PlacedRun* run = nullptr;
    for (auto& r : places_) {
      if (r.stream_id == h.stream_id && r.sender == sender) run = &r;
    }
    if (!run) {
      if (!engine_looked_up_) {
        engine_looked_up_ = true;
        if (ctx.protocols && ctx.protocols->channel.blob_transfer) engine_ = ctx.protocols->channel.blob_transfer->get();
        if (engine_) batch_ = g_batches.fetch_add(1, std::memory_order_relaxed);
      }
      PlacedRun fresh{h.stream_id, sender};
      if (engine_) fresh.places = engine_->foretell(sender, h.stream_id, batch_);
      if (fresh.places) {
        fresh.next_sequence = fresh.places->next_sequence;
        fresh.next_offset = fresh.places->filled;
      }
      places_.push_back(std::move(fresh));
      run = &places_.back();
    }
    if (!run->places || run->stopped) return;
    const std::uint64_t size = h.payload_len - transport::EVENT_LENGTH_SIZE;
    if (h.sequence != run->next_sequence || size > run->places->total - run->next_offset) {
      run->stopped = true;
      return;
    }
    e.run = static_cast<std::uint32_t>(run - places_.data());
    e.offset = run->next_offset;
    e.place = run->places->block.get() + run->next_offset;
    ++run->next_sequence;
    run->next_offset += size;
    placing_ = true;
  }

  void forget_places() noexcept {
    if (t_placing == this) t_placing = nullptr;
    placing_ = false;
    places_.clear();
    engine_.reset();
    engine_looked_up_ = false;
  }

  // The plaintext of a packet opened at its place, as it would have been opened in its buffer.
  static transport::SharedBytes framed_copy(const Entry& e) {
    return framed_event(e.length, ByteView(e.place, e.header.payload_len - e.length.size()));
  }

  static void open_one(void* self, std::size_t k) noexcept {
    auto& ahead = *static_cast<OpenAhead*>(self);
    const std::size_t index = ahead.todo_[k];
    Entry& e = ahead.entries_[index];
    e.plain.reset();  // a packet that does not open (or finds no memory to) is dropped in its turn
    try {
      if (e.place) {
        const std::size_t size = e.header.payload_len - transport::EVENT_LENGTH_SIZE;
        const transport::AeadOutPiece pieces[] = {{e.length.data(), e.length.size()}, {e.place, size}};
        if (e.session->rx_cipher().decrypt_into(e.header.packet_counter, e.header.associated_data(), e.sealed_at,
                                                pieces)) {
          if (core::load_le<std::uint32_t>(e.length.data()) == size) {
            e.placed = true;
          } else {
            // Framed otherwise than its header shows: taken as it came.
            e.plain = framed_copy(e);
          }
        }
      } else {
        auto plain = e.session->rx_cipher().decrypt_to_bytes(e.header.packet_counter, e.header.associated_data(),
                                                             std::move(e.sealed));
        if (plain) e.plain = std::move(*plain);
      }
    } catch (...) {
    }
    ahead.opened_[index].store(true, std::memory_order_release);
  }

  std::unique_ptr<rt::ForkJoinTeam> team_;
  std::vector<Entry> entries_;
  std::vector<std::size_t> todo_;
  // The sessions the entries of the batch point at, one a run, until the batch is done.
  std::vector<std::shared_ptr<transport::VyxSession>> sessions_;
  std::unique_ptr<std::atomic<bool>[]> opened_;
  std::size_t opened_capacity_ = 0;
  bool started_ = false;
  // The batch's pulls given places, the engine that gave them, and whether any packet has one.
  std::vector<PlacedRun> places_;
  std::shared_ptr<hooks::BlobTransferEngine> engine_;
  bool engine_looked_up_ = false;
  bool placing_ = false;
  std::uint64_t batch_ = 0;
  std::size_t dispatching_ = 0;

  // Numbers the placing batches of every receive thread of the process, from 1.
  static inline std::atomic<std::uint64_t> g_batches{1};

 public:
  // The look-ahead of this thread's batch while it places payloads.
  static inline thread_local OpenAhead* t_placing = nullptr;
};

// The session of the run of opened packets being dispatched: the packets of a batch come in
// runs of one session's, and a run's packets are looked up once. A packet of the run finds
// the session as the look-up found it for the first, which holds as long as nothing between
// them can have replaced or proved a session: the run ends at any other datagram than an
// opened one of the subprotocols below (their handlers install no session), and at a staged
// session. The session's activity is noted once, when its run ends.
class SessionRun {
 public:
  // The peer that holds `session_id` for `source`, looked up again unless the run has it; null
  // when none does. Valid until the next call (handed out without a copy of its session's
  // reference).
  const SessionPeer* find(const DispatchCtx& ctx, const SocketAddress& source, std::uint64_t session_id) {
    if (peer_ && session_id_ == session_id && source_ == source) return &*peer_;
    end();
    looked_up_ = find_session_peer(ctx, source, session_id);
    if (!looked_up_) return nullptr;
    if (looked_up_->staged) return &*looked_up_;
    peer_ = std::move(looked_up_);
    looked_up_.reset();
    session_id_ = session_id;
    source_ = source;
    return &*peer_;
  }
  // After the dispatch of an opened packet of `subprotocol` under `session`.
  void dispatched(std::uint16_t subprotocol, const std::shared_ptr<transport::VyxSession>& session) {
    if (peer_ && peer_->session == session && keeps_run(subprotocol)) {
      heard_ = true;
      return;
    }
    // `session` may be the run's own reference, which end() lets go.
    const std::shared_ptr<transport::VyxSession> keep = session;
    end();
    keep->touch();
    keep->note_heard();
  }
  void end() noexcept {
    if (peer_ && heard_) {
      peer_->session->touch();
      peer_->session->note_heard();
    }
    peer_.reset();
    heard_ = false;
  }

 private:
  static bool keeps_run(std::uint16_t subprotocol) noexcept {
    return subprotocol == SUBPROTOCOL_EVENTS || (subprotocol & 0xFF00u) == SUBPROTOCOL_STREAM_WINDOW;
  }

  std::optional<SessionPeer> peer_;
  // A staged session's peer, which starts no run.
  std::optional<SessionPeer> looked_up_;
  std::uint64_t session_id_ = 0;
  SocketAddress source_;
  bool heard_ = false;
};

// A data packet opened ahead, dispatched in its turn: the session that holds its id is looked
// up again (a packet before it in the batch may have replaced or proved a session), and one no
// longer held is dropped as it would have been.
DatagramOutcome dispatch_opened(const DispatchCtx& ctx, const SocketAddress& source, const OpenAhead& ahead,
                                OpenAhead::Entry& e, SessionRun& run) {
  const SessionPeer* peer = run.find(ctx, source, e.header.session_id);
  transport::VyxSession* opened_under = std::exchange(e.session, nullptr);
  bool placed = false;
  auto plain = ahead.opened(e, placed);
  e.plain.reset();
  if (!peer || peer->session.get() != opened_under) return DatagramOutcome::kDropped;
  const PacketOutcome outcome = process_opened_packet(ctx, transport::ParsedPacket{source, {}, e.header},
                                                      std::move(plain), peer->node_id, peer->session, peer->staged,
                                                      placed);
  if (!opened(outcome)) return DatagramOutcome::kDropped;  // as above: not the peer's
  run.dispatched(e.header.subprotocol_id, peer->session);
  return DatagramOutcome::kSessionPacket;
}

// Whether a unary call of the node waits for its response.
bool replies_awaited(const DispatchCtx& ctx) noexcept {
  return ctx.replies_awaited && ctx.replies_awaited->load(std::memory_order_relaxed) != 0;
}

// The node's calls open and answered (none when the node does not tell).
DispatchCtx::Calls calls_of(const DispatchCtx& ctx) { return ctx.calls ? ctx.calls() : DispatchCtx::Calls{}; }

// Dispatches a whole batch on the receive thread, in arrival order, inside the node's runtime
// context (handlers spawn on its workers as they would from a worker). Nothing is handed over,
// so no datagram waits for a worker to wake: that hop used to cost each datagram, on both
// nodes, a thread wake-up on its way to its session.
struct ReceiveThreadIntake {
  DispatchCtx ctx;
  rt::Handle runtime;
  std::shared_ptr<IntakeCounters> counters;
  std::shared_ptr<OpenAhead> ahead = std::make_shared<OpenAhead>();

  transport::BatchedPacketReceiver::Taken operator()(std::span<Datagram> batch) const {
    const DispatchCtx::Calls calls_before = calls_of(ctx);
    std::size_t since_hook = 0;
    bool beacons_only = true;
    bool opened = false;
    try {
      opened = ahead->open(ctx, batch);
    } catch (...) {
      // No memory for the look-ahead: the batch is dispatched as it came.
      ahead->forget();
    }
    // The helpers may still be opening packets of the batch until the last is dispatched.
    struct Finish {
      OpenAhead& ahead;
      ~Finish() { ahead.finish(); }
    } finish{*ahead};
    SessionRun run;
    // Counted once a batch: an atomic addition a datagram waited for the stores of the copies
    // before it.
    counters->datagrams_received.fetch_add(batch.size(), std::memory_order_relaxed);
    // Entered and stamped once a batch: the handlers run as on the runtime, and the sessions and
    // streams the batch touches take the time it began.
    auto entered = runtime.enter();
    const core::ActivityBatch stamped;
    for (std::size_t i = 0; i < batch.size(); ++i) {
      Datagram& d = batch[i];
      DatagramOutcome outcome = DatagramOutcome::kDropped;
      try {
        ahead->dispatching(i);
        if (opened && ahead->at(i).session) {
          OpenAhead::Entry& e = ahead->ready(i);
          ahead->prefetch(i + 1);
          outcome = dispatch_opened(ctx, d.source, *ahead, e, run);
        } else {
          run.end();
          outcome = dispatch_packet(ctx, std::move(d));
        }
      } catch (...) {
        // A handler that threw drops its datagram; the thread goes on with the next.
        run.end();
      }
      beacons_only = beacons_only && (outcome == DatagramOutcome::kPingwave || outcome == DatagramOutcome::kHeartbeat);
      if (hook_due_within_batch(ctx, ++since_hook)) {
        run_after_batch_here(runtime, ctx, true);
        since_hook = 0;
      }
    }
    run.end();
    ahead->finish();
    // A batch that answered every call open at its start (a call made meanwhile, by a caller
    // its answer resumed, counts not): their answer streams bring nothing more before the next
    // request, so what is held back for them goes now. That grant is also what keeps the
    // serving node's receive thread looking for the next request.
    const bool answered_all =
        calls_before.open != 0 && calls_of(ctx).answered - calls_before.answered >= calls_before.open;
    if (since_hook != 0 || (answered_all && ctx.after_batch_held && ctx.after_batch_held())) {
      run_after_batch_here(runtime, ctx, !answered_all);
    }
    return {batch.size(), beacons_only, replies_awaited(ctx)};
  }
};

// Run by the receive thread whenever it finds the socket empty: the grants its batches held
// back leave once they have waited long enough, and all of them before the thread sleeps, so
// that none waits for traffic that may not come. While it holds some, the thread keeps looking
// for the next datagram: the more of their streams that it holds them for (a lone caller's
// next request, some 50 µs after the one before) then finds it awake, as the grant that went
// back for every packet had kept it.
// A unary call of the node that waits for its answer keeps the thread looking as well (for a
// while after the last datagram), its request sent after the last batch included.
struct ReceiveThreadIdle {
  DispatchCtx ctx;
  rt::Handle runtime;

  transport::BatchedPacketReceiver::IdleLook operator()(bool sleeping) const {
    transport::BatchedPacketReceiver::IdleLook look;
    if (ctx.socket_emptied) ctx.socket_emptied();
    if (ctx.after_batch_held) {
      if (sleeping ? ctx.after_batch_held() : ctx.after_batch_held_due()) run_after_batch_here(runtime, ctx, !sleeping);
      look.held = !sleeping && ctx.after_batch_held();
    }
    look.reply_awaited = !sleeping && replies_awaited(ctx);
    return look;
  }
};

}  // namespace

std::uint64_t placing_batch() noexcept { return OpenAhead::t_placing ? OpenAhead::t_placing->placing_batch() : 0; }

void settle_placing_batch() noexcept {
  if (OpenAhead::t_placing) OpenAhead::t_placing->settle();
}

rt::awaitable<void> spawn_receive_loop(DispatchCtx ctx, std::shared_ptr<IntakeCounters> counters, rt::StopSignal stop) {
  // The receive thread takes every datagram itself when the loop runs on a runtime; the loop
  // below then only waits for the receiver's end.
  transport::BatchedPacketReceiver::Intake intake;
  transport::BatchedPacketReceiver::Idle idle;
  ctx.flushes_grants = static_cast<bool>(ctx.after_batch);
  if (auto runtime = rt::Runtime::current()) {
    intake = ReceiveThreadIntake{ctx, *runtime, counters};
    idle = ReceiveThreadIdle{ctx, *runtime};
  }
  auto receiver = transport::BatchedPacketReceiver::create(ctx.socket, std::move(intake), std::move(idle));
  if (receiver) {
    co_await receive_loop(std::move(ctx), std::move(*receiver), std::move(counters), std::move(stop));
    co_return;
  }
  // This loop runs no after-batch hook: the drainer is woken for every grant.
  ctx.flushes_grants = false;
  const transport::VyxSocket socket = ctx.socket;
  while (!stop.stop_requested()) {
    auto next = socket.recv_from();
    auto d = co_await stop.until_stopped(std::move(next));
    if (!d) break;
    if (!*d) {
      if (socket.is_closed()) break;
      counters->receive_errors.fetch_add(1, std::memory_order_relaxed);
      continue;
    }
    counters->datagrams_received.fetch_add(1, std::memory_order_relaxed);
    (void)dispatch_packet(ctx, std::move(**d));
  }
}

std::shared_ptr<const fold::AuthenticatedSessions> direct_sessions(PeerTables tables) {
  return std::make_shared<DirectSessions>(std::move(tables));
}

}  // namespace vyx::mesh::node::intake
