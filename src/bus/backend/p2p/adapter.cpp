#include "bus/backend/p2p/adapter.h"

#include <fmt/format.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>

#include "core/rt/runtime.h"
#include "core/rt/time.h"
#include "core/endian.h"
#include "crypto/x25519.h"
#include "bus/backend/p2p/internal/link.h"
#include "transport/pieces.h"

namespace vyx::bus::backend::p2p {

namespace {

using bus::AdapterError;
using bus::AdapterResult;
using detail::P2pLink;
using namespace std::chrono_literals;

constexpr auto kMaxRetryPause = 5000ms;
// Counters a sealed round may fall behind the session's counter and still be sent: the
// peer's replay window spans 1,024, less room for heartbeats and acknowledgements meanwhile.
constexpr std::uint64_t kMaxCounterLag = 768;

AdapterResult ok() { return {}; }

// Staging space borrowed from the link for one batch: packets are framed and sealed in place
// there and sent as windows onto it, so it is free again once a round's sends are done.
struct StagingBuffer {
  static constexpr std::size_t kBytes = BATCH_SIZE * MAX_PACKET_SIZE;
  explicit StagingBuffer(P2pLink& l) : link(l) {
    std::lock_guard lock(link.staging_mutex);
    if (!link.staging_free.empty()) {
      block = std::move(link.staging_free.back());
      link.staging_free.pop_back();
    }
  }
  ~StagingBuffer() {
    // Kept for the next batch unless something still holds a window onto it.
    if (!block || block.use_count() != 1) return;
    std::lock_guard lock(link.staging_mutex);
    link.staging_free.push_back(std::move(block));
  }
  StagingBuffer(const StagingBuffer&) = delete;
  StagingBuffer& operator=(const StagingBuffer&) = delete;
  // The block to frame the next round into: the same one when no window onto it is left.
  std::uint8_t* prepare() {
    if (!block || block.use_count() != 1) block = std::make_shared_for_overwrite<std::uint8_t[]>(kBytes);
    return block.get();
  }
  P2pLink& link;
  SharedBytes::Block block;
};

// Where one packet of a round lies: events [first, last) of the batch, or one piece of an event
// too long for the path, framed at `offset` of the staging block.
struct Staged {
  std::size_t first = 0, last = 0;
  std::size_t offset = 0, size = 0;
  std::uint64_t sequence = 0;
  SharedBytes piece;  // the packet's one event when it carries a piece
};

// Frames the round's packets in place and seals them with the session's key and next counters;
// the counter of the first one.
std::uint64_t seal_round(VyxSession& session, const bus::Batch& batch, std::uint64_t stream_id, std::uint8_t flags,
                         const std::vector<Staged>& staged, std::uint8_t* base) {
  const auto& events = batch.events;
  auto builder = session.builder_pool().get();  // any builder seals with the session's key and counter
  std::uint64_t first_counter = 0;
  for (const Staged& st : staged) {
    std::uint8_t* p = base + st.offset;
    const bool piece = !st.piece.empty();
    VyxHeader h;
    h.flags = piece ? static_cast<std::uint8_t>(flags | kFlagPiece) : flags;
    h.session_id = session.session_id();
    h.stream_id = stream_id;
    h.sequence = st.sequence;
    h.payload_len = static_cast<std::uint16_t>(st.size - HEADER_SIZE - TAG_SIZE);
    h.event_count = piece ? 1 : static_cast<std::uint16_t>(st.last - st.first);
    h.encode(std::span<std::uint8_t, HEADER_SIZE>(p, HEADER_SIZE));
    p += HEADER_SIZE;
    auto frame = [&p](ByteView raw) {
      core::store_le<std::uint32_t>(p, static_cast<std::uint32_t>(raw.size()));
      if (!raw.empty()) std::memcpy(p + 4, raw.data(), raw.size());
      p += 4 + raw.size();
    };
    if (piece) {
      frame(st.piece.view());
    } else {
      for (std::size_t k = st.first; k < st.last; ++k) frame(events[k].raw.view());
    }
    const std::uint64_t c = builder->cipher().seal_packet({base + st.offset, st.size});
    if (&st == &staged.front()) first_counter = c;
  }
  return first_counter;
}

// Waits until `done()` holds for the stream's reliable delivery, or the delivery can no
// longer happen: a packet given up, the session replaced, the link silent, shutdown.
template <class Done>
rt::awaitable<AdapterResult> await_delivery(P2pLink& link, const std::shared_ptr<VyxSession>& session,
                                            StreamState& stream, Done done) {
  auto progress = link.progress.subscribe();
  for (;;) {
    if (stream.with_reliability([](ReliabilityMode& m) { return m.take_failed(); })) {
      co_return std::unexpected(AdapterError::connection(
          "delivery failed: a packet was not acknowledged after its retransmissions"));
    }
    if (link.stopping()) co_return std::unexpected(AdapterError::shutdown());
    if (link.current() != session) {
      co_return std::unexpected(AdapterError::connection("session replaced before delivery was confirmed"));
    }
    if (done()) co_return ok();
    // Packets are held while the peer is heard (a receiver at its hold limit beats on); one that
    // has gone silent past peer_gone_after is taken for gone, as the initiator then takes it.
    if (!link.healthy_now() || link.silent_past_gone()) {
      co_return std::unexpected(AdapterError::connection("peer not responding"));
    }
    (void)co_await progress.changed();
  }
}

// Binds a fresh socket for this init (an earlier one stays closed).
std::expected<VyxSocket, AdapterError> open_socket(P2pLink& link, const std::optional<rt::Handle>& runtime) {
  if (!runtime) return std::unexpected(AdapterError::fatal("the adapter must run on a runtime"));
  // A fresh group: one an earlier shutdown stopped (and joined) refuses new tasks.
  link.group.store(std::make_shared<rt::TaskGroup>(*runtime), std::memory_order_release);
  auto created = VyxSocket::with_config(runtime->executor(), link.bind_addr, VyxAdapter::kSocketBufferBytes,
                                        VyxAdapter::kSocketBufferBytes);
  if (!created) return std::unexpected(AdapterError::connection("socket creation failed: " + message(created.error())));
  std::lock_guard lock(link.socket_mutex);
  link.socket = *created;
  return *created;
}

// Every attempt's error is retried alike; the last one is returned. At least one attempt is
// made; the pause before attempt n + 1 is 100 ms x n, at most 5 s.
rt::awaitable<detail::HandshakeResult> handshake_with_retries(P2pLink& link, const VyxSocket& socket) {
  const detail::NextDatagram next = [&socket]() { return socket.recv_from(); };
  const std::uint32_t attempts = std::max<std::uint32_t>(1, link.config.handshake_retries);
  for (std::uint32_t attempt = 1;; ++attempt) {
    detail::HandshakeResult done;
    if (link.initiator) {
      done = co_await detail::initiator_attempt(link, socket, next);
    } else {
      done = co_await detail::responder_attempt(link, socket, next);
    }
    if (done || attempt >= attempts) co_return done;
    co_await rt::sleep(std::min<std::chrono::milliseconds>(100ms * attempt, kMaxRetryPause));
  }
}

// The link's buffers are 64 MiB whatever net.core.rmem_max and wmem_max say, where the process
// may exceed them; the plain options the socket layer set stay otherwise. A datagram burst
// larger than the receive buffer is lost whole in the kernel, before any check of ours.
void force_buffer_sizes(const VyxSocket& socket) {
  const int bytes = static_cast<int>(VyxAdapter::kSocketBufferBytes);
  ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVBUFFORCE, &bytes, sizeof bytes);
  ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_SNDBUFFORCE, &bytes, sizeof bytes);
}

// Batches are cut to what the path takes whole (P2pLink::packet_limit), so the kernel fragments
// only a packet of one event too large for the path: with don't-fragment set it would refuse
// that packet ("Message too long") on any link below 8,220 bytes, where an event of up to 8,104
// bytes must still cross.
void let_large_packets_fragment(const VyxSocket& socket, bool ipv6) {
  const int level = ipv6 ? IPPROTO_IPV6 : IPPROTO_IP;
  const int option = ipv6 ? IPV6_MTU_DISCOVER : IP_MTU_DISCOVER;
  const int mode = ipv6 ? IPV6_PMTUDISC_DONT : IP_PMTUDISC_DONT;
  ::setsockopt(socket.native_handle(), level, option, &mode, sizeof mode);
}

// The steps of init after the handshake: the session, the receive thread, the tasks.
AdapterResult start_link(const std::shared_ptr<P2pLink>& shared, const VyxSocket& socket,
                         detail::HandshakeResult done) {
  P2pLink& link = *shared;
  if (!done) return std::unexpected(std::move(done.error()));
  auto session = link.make_session(*done);
  if (!session) return std::unexpected(std::move(session.error()));
  link.install_session(std::move(*session));
  link.counters.handshakes_completed.fetch_add(1, std::memory_order_relaxed);

  link.initialized.store(true, std::memory_order_release);
  if (!detail::start_tasks(shared, *link.group.load(std::memory_order_acquire), socket)) {
    link.initialized.store(false, std::memory_order_release);
    return std::unexpected(AdapterError::fatal("failed to spawn batch receiver thread"));
  }
  // After the receive thread's own tuning of the socket.
  force_buffer_sizes(socket);
  let_large_packets_fragment(socket, link.bind_addr.is_v6());
  return ok();
}

std::string trimmed_fraction(std::uint64_t whole, std::uint64_t frac, int digits, std::string_view unit) {
  std::string s = std::to_string(whole);
  if (frac != 0) {
    std::string f = fmt::format("{:0{}}", frac, digits);
    while (!f.empty() && f.back() == '0') f.pop_back();
    s += '.' + f;
  }
  s += unit;
  return s;
}

}  // namespace

std::string format_duration(std::chrono::nanoseconds d) {
  const std::uint64_t ns = d.count() < 0 ? 0 : static_cast<std::uint64_t>(d.count());
  if (ns >= 1'000'000'000) return trimmed_fraction(ns / 1'000'000'000, ns % 1'000'000'000, 9, "s");
  if (ns >= 1'000'000) return trimmed_fraction(ns / 1'000'000, ns % 1'000'000, 6, "ms");
  if (ns >= 1'000) return trimmed_fraction(ns / 1'000, ns % 1'000, 3, "µs");
  return std::to_string(ns) + "ns";
}

std::optional<std::string> validate_vyx_adapter_config(const bus::VyxAdapterConfig& c) {
  if (c.role == bus::VyxRole::kResponder && !c.static_keypair) return "responder requires static_keypair";
  if (c.role == bus::VyxRole::kInitiator && !c.peer_static_pubkey) return "initiator requires peer_static_pubkey";
  if (c.num_shards == 0) return "num_shards must be > 0";
  if (c.packet_pool_size == 0) return "packet_pool_size must be > 0";
  if (c.packet_pool_size > VyxAdapter::kMaxPacketPoolSize) {
    return fmt::format("packet_pool_size {} exceeds upper bound {}", c.packet_pool_size, VyxAdapter::kMaxPacketPoolSize);
  }
  if (c.handshake_retries > VyxAdapter::kMaxHandshakeRetries) {
    return fmt::format("handshake_retries {} exceeds upper bound {}", c.handshake_retries,
                       VyxAdapter::kMaxHandshakeRetries);
  }
  if (c.heartbeat_interval <= c.heartbeat_interval.zero()) return "heartbeat_interval must be > 0";
  if (c.heartbeat_interval < VyxAdapter::kMinHeartbeatInterval) {
    return fmt::format("heartbeat_interval {} is below the 10ms minimum", format_duration(c.heartbeat_interval));
  }
  if (c.session_timeout <= c.session_timeout.zero()) return "session_timeout must be > 0";
  if (c.session_timeout <= c.heartbeat_interval) return "session_timeout must be > heartbeat_interval";
  if (c.path_mtu != 0 && (c.path_mtu < 1280 || c.path_mtu > 65535)) return "path_mtu must be 0 or 1280 to 65535";
  if (c.max_inbound_bytes < VyxAdapter::kMinInboundBytes) {
    return fmt::format("max_inbound_bytes {} is below the {} bytes of one packet", c.max_inbound_bytes,
                       VyxAdapter::kMinInboundBytes);
  }
  // A mismatched pair would only show later, as handshakes that never complete.
  if (c.role == bus::VyxRole::kResponder &&
      crypto::x25519_public_from_secret(c.static_keypair->secret_key.view()) != c.static_keypair->public_key) {
    return "static_keypair public key does not match its secret key";
  }
  return std::nullopt;
}

std::expected<std::unique_ptr<VyxAdapter>, AdapterError> VyxAdapter::create(const bus::VyxAdapterConfig& config) {
  if (auto rule = validate_vyx_adapter_config(config)) return std::unexpected(AdapterError::fatal("invalid config: " + *rule));
  return std::make_unique<VyxAdapter>(std::make_shared<P2pLink>(config));
}

VyxAdapter::VyxAdapter(std::shared_ptr<P2pLink> link) noexcept : link_(std::move(link)) {}

VyxAdapter::~VyxAdapter() {
  if (!link_) return;
  // Dropped without shutdown: the tasks are stopped and cancelled and end by themselves.
  if (auto group = link_->group.load(std::memory_order_acquire)) {
    group->stop();
    group->cancel();
  }
  std::lock_guard lock(link_->socket_mutex);
  if (link_->socket) link_->socket->close();
}

rt::awaitable<AdapterResult> VyxAdapter::init() {
  P2pLink& link = *link_;
  if (link.initialized.load(std::memory_order_acquire)) co_return ok();
  auto runtime = rt::Runtime::current();
  auto socket = open_socket(link, runtime);
  if (!socket) co_return std::unexpected(std::move(socket.error()));
  auto done = co_await handshake_with_retries(link, *socket);
  co_return start_link(link_, *socket, std::move(done));
}

rt::awaitable<AdapterResult> VyxAdapter::on_batch(bus::SharedBatch batch) {
  P2pLink& link = *link_;
  if (link.stopping()) co_return std::unexpected(AdapterError::shutdown());
  auto session = link.current();
  if (!session) co_return std::unexpected(AdapterError::connection("not connected"));
  auto socket = link.socket_handle();
  if (!socket) co_return std::unexpected(AdapterError::connection("socket not initialized"));
  const auto& events = batch->events;
  if (events.empty()) co_return ok();
  for (const auto& e : events) {
    // The bus counts a refused batch; nothing of it is sent.
    if (e.raw.size() > kMaxEventBytes) {
      co_return std::unexpected(AdapterError::serialization(
          fmt::format("event of {} bytes exceeds the {} bytes one datagram carries", e.raw.size(), kMaxEventBytes)));
    }
  }
  // Batches sent into a link known to be dead would be reported delivered.
  if (!link.healthy_now()) co_return std::unexpected(AdapterError::connection("peer not responding"));

  const std::uint64_t stream_id = batch->shard_id;
  auto stream = session->get_or_create_stream(stream_id);
  const bool reliable = stream->with_reliability([](ReliabilityMode& m) {
    // The peer counts as heard by its acknowledgements and resend requests alone, not by its
    // heartbeats: a receiver whose held events fill its limit leaves packets unacknowledged
    // while it keeps beating, and they are to be held and resent until it polls (up to the
    // mode's bound for a peer that takes nothing), not given up after a few resends as lost.
    m.note_peer_heard(MonoInstant{});
    return m.is_reliable();
  });
  const std::uint8_t flags = reliable ? kFlagReliable : 0;
  auto can_send = [&] { return stream->with_reliability([](ReliabilityMode& m) { return m.can_send(); }); };

  // Each round frames and seals up to 64 packets in staging space, in parallel with the other
  // shards (the events' bytes are read here, from cold memory, and the cipher is the costly
  // part), then queues them to leave in order behind the other shards' rounds. The peer's
  // replay window takes a counter only within 1,024 of the highest it has seen; a round whose
  // counters fell too far behind while it waited is sealed again with fresh ones before it
  // leaves.
  // A session fallen to the floor tries the path's full size again after a while.
  (void)session->retry_full_size();
  const std::size_t max_payload = link.payload_room(*session);
  // An event longer than a packet of the path travels in pieces, each the one event of a packet
  // of its own, toward a peer that showed in its handshake that it joins them. Toward any other
  // peer it goes whole in a packet of its own, which the kernel fragments.
  const bool cut_long_events = session->peer_takes_pieces();
  std::vector<SharedBytes> pieces;  // of events[i] while it is being sent, from next_piece on
  std::size_t next_piece = 0;
  std::vector<Staged> staged;
  StagingBuffer staging(link);
  std::size_t i = 0;
  while (i < events.size()) {
    staged.clear();
    std::size_t used = 0;
    while (staged.size() < BATCH_SIZE && i < events.size()) {
      // A reliable stream sends no more than its congestion window lets it.
      if (reliable && !can_send()) break;
      Staged st;
      st.first = i;
      std::size_t payload = 0;
      if (pieces.empty() && cut_long_events && 4 + events[i].raw.size() > max_payload) {
        pieces = cut_into_pieces(events[i].raw.view(), session->next_piece_message_id(),
                                 max_payload - 4 - PIECE_HEADER_SIZE);
        next_piece = 0;
      }
      if (!pieces.empty()) {
        st.piece = pieces[next_piece++];
        payload = 4 + st.piece.size();
        if (next_piece == pieces.size()) {
          pieces.clear();
          ++i;
        }
        link.counters.pieces_sent.fetch_add(1, std::memory_order_relaxed);
      } else {
        while (i < events.size() && i - st.first < MAX_EVENTS_PER_PACKET &&
               payload + 4 + events[i].raw.size() <= max_payload) {
          payload += 4 + events[i].raw.size();
          ++i;
        }
        if (i == st.first) {
          // Alone past what the path takes whole: a packet of its own, fragmented on the way.
          payload = 4 + events[i].raw.size();
          ++i;
        }
      }
      st.last = i;
      st.offset = used;
      st.size = HEADER_SIZE + payload + TAG_SIZE;
      used += st.size;
      st.sequence = stream->take_tx_seq();
      if (reliable) {
        // Recorded before the packet leaves, so that an acknowledgement can never come first.
        auto d = std::make_shared<RetransmitDescriptor>();
        if (!st.piece.empty()) {
          hold_events(*d, std::span<const SharedBytes>(&st.piece, 1));
          d->flags = static_cast<std::uint8_t>(flags | kFlagPiece);
        } else {
          for (std::size_t k = st.first; k < st.last; ++k) d->events.push_back(events[k].raw.view());
          d->owner = batch;
          d->flags = flags;
        }
        d->sequence = st.sequence;
        d->stream_id = stream_id;
        stream->with_reliability([&](ReliabilityMode& m) { return m.on_send(std::move(d)); });
      }
      staged.push_back(st);
    }
    if (reliable && !staged.empty()) link.retransmit_notify.notify_one();
    stream->touch();
    std::uint8_t* const base = staging.prepare();
    if (!staged.empty()) {
      auto round = std::make_shared<detail::SendRound>();
      const std::uint64_t first_counter = seal_round(*session, *batch, stream_id, flags, staged, base);
      for (const Staged& st : staged) round->packets.emplace_back(staging.block, st.offset, st.size);
      round->refresh = [session, batch, stream_id, flags, staged, base, first_counter] {
        const std::uint64_t next_counter = session->builder_pool().counter()->load(std::memory_order_acquire);
        if (next_counter - first_counter > kMaxCounterLag) seal_round(*session, *batch, stream_id, flags, staged, base);
      };
      co_await detail::send_in_order(link, *socket, link.send_addr(*session), round);
      if (round->error) co_return std::unexpected(AdapterError::connection(*round->error));
    }
    if (reliable && i < events.size()) {
      auto room = co_await await_delivery(link, session, *stream, can_send);
      if (!room) co_return room;
    }
  }
  session->touch();
  if (reliable) {
    auto all_acknowledged = [&] {
      return !stream->with_reliability([](ReliabilityMode& m) { return m.has_pending(); });
    };
    co_return co_await await_delivery(link, session, *stream, all_acknowledged);
  }
  co_return ok();
}

rt::awaitable<AdapterResult> VyxAdapter::flush() { co_return ok(); }

rt::awaitable<AdapterResult> VyxAdapter::shutdown() {
  P2pLink& link = *link_;
  auto group = link.group.load(std::memory_order_acquire);
  if (!group) {
    // Never initialised: a stopped group still makes later calls see the adapter shut down.
    auto runtime = rt::Runtime::current();
    if (runtime) {
      group = std::make_shared<rt::TaskGroup>(*runtime);
      link.group.store(group, std::memory_order_release);
    }
  }
  if (group) group->stop();
  link.bump_progress();
  if (auto s = link.current()) s->set_active(false);
  if (group && !co_await group->join(kStopDeadline)) {
    // A task stuck in a call that does not wait on the stop signal: cut it short.
    group->cancel();
    (void)co_await group->join(kStopDeadline);
  }
  // Events the receive thread stored before it ended are the program's to poll: their
  // acknowledgements leave even when the stop came before the ack task woke for them, or their
  // sender would report them lost ("peer not responding") once this side falls silent.
  if (auto socket = link.socket_handle()) co_await detail::send_owed_acks(link, *socket);
  {
    std::lock_guard lock(link.socket_mutex);
    if (link.socket) link.socket->close();
  }
  link.initialized.store(false, std::memory_order_release);
  co_return ok();
}

rt::awaitable<bus::ShardPollOutcome> VyxAdapter::poll_shard(std::uint16_t shard_id, std::optional<std::string> from_id,
                                                            std::uint64_t limit) {
  co_return link_->inbound.poll(shard_id, from_id, limit);
}

rt::awaitable<bus::ShardPollOutcome> VyxAdapter::poll_shard_into(std::uint16_t shard_id,
                                                                 std::optional<std::string> from_id,
                                                                 std::uint64_t limit,
                                                                 std::vector<bus::StoredEvent> buffer) {
  co_return link_->inbound.poll(shard_id, from_id, limit, std::move(buffer));
}

std::optional<std::uint64_t> VyxAdapter::held_events(std::uint16_t shard_id) const noexcept {
  return link_->inbound.pending(shard_id);
}

rt::awaitable<bool> VyxAdapter::is_healthy() { co_return link_->healthy_now(); }

std::optional<SocketAddress> VyxAdapter::local_address() const {
  auto s = link_->socket_handle();
  if (!s) return std::nullopt;
  return s->local_address();
}

VyxAdapterStats VyxAdapter::stats() const {
  const auto& c = link_->counters;
  VyxAdapterStats s;
  s.packets_sent = c.packets_sent.load();
  s.packets_resent = c.packets_resent.load();
  s.packets_received = c.packets_received.load();
  s.events_received = c.events_received.load();
  s.duplicates_dropped = c.duplicates_dropped.load();
  s.datagrams_dropped = c.datagrams_dropped.load();
  s.heartbeats_received = c.heartbeats_received.load();
  s.control_packets_sent = c.control_packets_sent.load();
  s.handshakes_completed = c.handshakes_completed.load();
  s.handshakes_refused = c.handshakes_refused.load();
  s.events_dropped_full = c.events_dropped_full.load();
  s.packets_unacknowledged_full = c.packets_unacknowledged_full.load();
  s.pieces_sent = c.pieces_sent.load();
  s.events_joined = c.events_joined.load();
  s.path_falls = c.path_falls.load();
  s.inbound_held_bytes = link_->inbound.held_bytes();
  return s;
}

}  // namespace vyx::bus::backend::p2p
