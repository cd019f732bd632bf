#pragma once

// The state the point-to-point adapter shares with its background tasks. Private to the
// adapter's implementation files.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "bus/adapter/vyx_config.h"
#include "core/rt/channel.h"
#include "core/rt/join_handle.h"
#include "core/rt/mutex.h"
#include "core/rt/notify.h"
#include "core/rt/oneshot.h"
#include "core/rt/task_group.h"
#include "core/rt/watch.h"
#include "transport/address.h"
#include "transport/batched_io.h"
#include "bus/backend/p2p/internal/handshake_limiter.h"
#include "bus/backend/p2p/internal/inbound_shards.h"
#include "transport/noise.h"
#include "transport/pieces.h"
#include "bus/backend/p2p/adapter.h"
#include "transport/reliability.h"
#include "transport/session.h"
#include "transport/socket.h"
#include "transport/stream_state.h"
#include "bus/backend/p2p/internal/transport.h"

namespace vyx::bus::backend::p2p::detail {

// The outcome of one handshake attempt: the keys and where the peer answered from, or the
// error the attempt ends with.
struct HandshakeOutcome {
  SessionKeys keys;
  SocketAddress peer;
};
using HandshakeResult = std::expected<HandshakeOutcome, bus::AdapterError>;
// Where a handshake attempt reads its next datagram from: the socket during init, the receive
// task's hand-over afterwards.
using NextDatagram = std::function<rt::awaitable<std::expected<Datagram, IoError>>()>;

struct LinkCounters {
  std::atomic<std::uint64_t> packets_sent{0};
  std::atomic<std::uint64_t> packets_resent{0};
  std::atomic<std::uint64_t> packets_received{0};
  std::atomic<std::uint64_t> events_received{0};
  std::atomic<std::uint64_t> duplicates_dropped{0};
  std::atomic<std::uint64_t> datagrams_dropped{0};
  std::atomic<std::uint64_t> heartbeats_received{0};
  std::atomic<std::uint64_t> control_packets_sent{0};
  std::atomic<std::uint64_t> handshakes_completed{0};
  std::atomic<std::uint64_t> handshakes_refused{0};
  std::atomic<std::uint64_t> events_dropped_full{0};
  std::atomic<std::uint64_t> packets_unacknowledged_full{0};
  std::atomic<std::uint64_t> pieces_sent{0};
  std::atomic<std::uint64_t> events_joined{0};
  std::atomic<std::uint64_t> path_falls{0};
};

// One sender's sealed packets, queued to leave after the rounds queued before it. Owns what it
// needs to go out without its sender: a sender whose call ends while its round waits (a time-out
// of the bus) leaves a round that is still sent, whole and in its place.
struct SendRound {
  std::vector<SharedBytes> packets;
  // Run just before the round leaves: seals it again with fresh counters when the ones it got
  // fell too far behind the session's while it waited.
  std::move_only_function<void()> refresh;
  // Filled once the round has left: the first send error, if any.
  std::optional<std::string> error;
  // Told to its sender: true once the round has left; false when it has not, and the sender is
  // to send the queue now.
  std::pair<rt::OneshotSender<bool>, rt::OneshotReceiver<bool>> done = rt::oneshot<bool>();
};

struct P2pLink : std::enable_shared_from_this<P2pLink> {
  explicit P2pLink(const bus::VyxAdapterConfig& c);

  // --- configuration ---
  bus::VyxAdapterConfig config;
  SocketAddress bind_addr;
  SocketAddress peer_addr;
  bool initiator;
  bool reliable;
  std::chrono::nanoseconds heartbeat_interval;
  std::chrono::nanoseconds session_timeout;
  std::chrono::nanoseconds handshake_timeout;
  // The initiator handshakes again once the peer has been silent this long (and switches to the
  // new session once the silence passes peer_gone_after): two missed heartbeats, never less than kMinRehandshakeAfter (or half the time-out when that is less),
  // never more than the time-out. A responder that restarts waits for a handshake for its three
  // attempts of the handshake time-out (15 s by default), so the initiator must come well within
  // that: a wait of half the 30 s time-out, looked at every 5 s heartbeat, often missed it, and
  // the link never came back.
  static constexpr std::chrono::seconds kMinRehandshakeAfter{1};
  std::chrono::nanoseconds rehandshake_after;
  // The peer is taken for gone once it has been silent this long: one heartbeat interval past
  // rehandshake_after (15 s at the defaults), never more than the time-out. A sender waiting for
  // delivery then gives up ("peer not responding"), and only then does the initiator switch to
  // the session its re-handshake brought. A single lost heartbeat (a gap of two intervals, plus
  // jitter) stays below it: while only heartbeats come (a receiver at its hold limit, packets
  // too large for the path), a live peer is not taken for gone for one of them. A handshake
  // answer alone shows a peer that takes handshakes, not that the session's peer is gone: a
  // live one answers too, and its session carries the batches in flight (see `pending`).
  std::chrono::nanoseconds peer_gone_after;
  // How often the initiator looks at the silence, and at most how long one handshake attempt
  // after the link was up waits for its answer before the next one goes (a restarted responder
  // may have missed the first, sent before its socket was there).
  static constexpr std::chrono::seconds kRehandshakeLook{1};
  static constexpr std::chrono::seconds kRehandshakeAnswerWait{2};

  // --- the link ---
  mutable std::mutex socket_mutex;
  std::optional<VyxSocket> socket;
  std::atomic<std::shared_ptr<VyxSession>> session;
  // A session from a handshake during operation, in use once the peer has sent authenticated
  // traffic on it (a replayed first message never displaces a working session). Initiator: the
  // answer to its re-handshake, until the peer sends on it, is heard on the current session
  // again (dropped then), or stays silent past peer_gone_after (installed then).
  std::mutex pending_mutex;
  std::shared_ptr<VyxSession> pending;
  // When the peer last sent acknowledgements, grants or resend requests (steady nanoseconds),
  // and on which session.
  std::atomic<std::uint64_t> answered_session{0};
  std::atomic<std::int64_t> answered_ns{0};
  // Where the peer of the current session was last heard from, once that is another address
  // than the one its handshake came from: a NAT in front of the peer gave it a new mapping (it
  // forgot the old one, or restarted), and what goes to the old address reaches no one. Set only
  // by a packet that opened under the session and passed its replay window (see confirm()).
  struct HeardAt {
    std::uint64_t session_id;
    SocketAddress addr;
  };
  std::atomic<std::shared_ptr<const HeardAt>> heard_at;
  // Whether heard_at was ever set: until then every packet goes to its session's own address,
  // and the data path reads no shared pointer for it.
  std::atomic<bool> followed{false};
  // Monotonic nanoseconds (core::mono_ns) of the last authenticated datagram from the peer: a
  // step of the wall clock must neither silence a live peer nor keep a dead one alive.
  std::atomic<std::uint64_t> last_inbound_ns{0};
  // The largest sealed packet the path to the session's peer takes whole: what the kernel gives
  // for it (its route's MTU, lowered by what path MTU discovery learnt) when the session comes
  // up, at most MAX_PACKET_SIZE. Batches are cut to it; an event that alone does not fit goes in
  // pieces toward a peer that takes them (VyxSession::peer_takes_pieces), and otherwise in a
  // packet of its own, which the kernel fragments. Toward a peer that takes pieces the session
  // holds the same limit and may lower it further: a path that drops large datagrams beyond
  // what the kernel sees shows as large packets timing out while the peer is heard from, and
  // the session falls to the floor every path carries (VyxSession::note_timeout).
  std::atomic<std::size_t> packet_limit{MAX_PACKET_SIZE};
  InboundShards inbound;
  // What the sessions' assemblies of events arriving in pieces hold together.
  std::shared_ptr<PieceBudget> piece_budget = std::make_shared<PieceBudget>();
  // The background tasks of the current init: the receive task (the receive thread opens and
  // stores data packets itself and hands it the rest), the heartbeat, acknowledgement,
  // retransmission and (initiator) re-handshake tasks. Each init starts a fresh group;
  // shutdown and dropping the adapter stop it, which ends every task at its next wait. Stopped also means shutting down for the calls of the adapter.
  std::atomic<std::shared_ptr<rt::TaskGroup>> group;
  std::atomic<bool> initialized{false};
  std::mutex limiter_mutex;
  HandshakeLimiter limiter;

  // Acknowledgements owed to the peer: (session, stream) pairs with news since the last ack.
  std::mutex owed_mutex;
  std::vector<std::pair<std::shared_ptr<VyxSession>, std::uint64_t>> owed;
  rt::Notify ack_notify;
  // Bumped whenever acknowledgements, retransmission passes, session changes or shutdown may
  // let a sender waiting for reliable delivery continue.
  rt::WatchSender<std::uint64_t> progress;
  // Raised when a sender records reliable packets: while nothing is in flight the retransmit
  // task waits for it rather than ticking.
  rt::Notify retransmit_notify;
  // Set on every session: while the retransmit task waits out its tick, the first stream whose
  // parts of a cut packet, held for room in its congestion window, may go (an acknowledgement
  // opened it) wakes the task, once, so that they go at once rather than at the next tick.
  // Only its parts() side is used: the task ticks whenever anything is in flight.
  std::shared_ptr<ReliabilityWatch> reliability_watch =
      std::make_shared<ReliabilityWatch>(std::make_shared<rt::Notify>());
  // Initiator: hand-over of handshake answers to a re-handshake in flight.
  std::mutex answer_mutex;
  std::optional<rt::Sender<Datagram>> answer_tx;

  // Data packets leave in the order they were sealed: the peer's replay window takes a counter
  // only within 1,024 of the highest it has seen, so shards sealing in parallel could push one
  // another's packets out of it. Senders queue their sealed rounds; the one that finds nobody
  // sending sends from the front of the queue until it is empty (handing that on to the next
  // round's sender once it has sent kMaxLedRounds rounds of others after its own), so that a
  // round leaves as soon as the one before it has, rather than after a lock's hand-over has
  // woken its sender's thread. `sending` tells whether some sender has that turn.
  static constexpr std::size_t kMaxLedRounds = 8;
  std::mutex send_queue_mutex;
  std::deque<std::shared_ptr<SendRound>> send_queue;
  bool sending = false;
  // Staging space of senders (room for BATCH_SIZE packets each), kept between batches.
  std::mutex staging_mutex;
  std::vector<SharedBytes::Block> staging_free;

  LinkCounters counters;

  // --- helpers (link.cpp) ---
  std::optional<VyxSocket> socket_handle() const;
  std::shared_ptr<VyxSession> current() const { return session.load(std::memory_order_acquire); }
  bool stopping() const;
  bool healthy_now() const;
  // Nanoseconds since the peer was last heard from.
  std::uint64_t silence_ns() const;
  // Nothing heard from the peer for longer than rehandshake_after, or than peer_gone_after.
  bool silent_past_rehandshake() const;
  bool silent_past_gone() const;
  // Whether the peer was heard from after the monotonic instant `mono_ns` (core::mono_ns).
  bool heard_since(std::uint64_t mono_ns) const noexcept {
    return last_inbound_ns.load(std::memory_order_acquire) > mono_ns;
  }
  void mark_inbound() noexcept;
  void bump_progress();
  void owe_ack(const std::shared_ptr<VyxSession>& s, std::uint64_t stream_id);
  // The largest packet that reached the peer on any stream of `s` (any of its transmissions),
  // by its credit cost: the path to the peer takes datagrams that large. One that arrived past
  // the floor says nothing of larger ones: a 1,500-byte path takes a packet of 1,300 bytes and
  // drops one of 8,192. Takes each stream's reliability lock in turn; not to be called under one.
  static std::uint64_t largest_arrived(VyxSession& s);
  // The peer sent acknowledgements, grants or resend requests on `s`.
  void note_answer(const VyxSession& s) noexcept;
  // Whether the peer was heard from on `s` since `since`, as a path that drops large datagrams
  // is told by: by its answers. A receiver whose held events fill its limit beats on and answers
  // nothing (its packets are to stay whole, and wait), from the session's start too (it re-keyed
  // while full): its beats say nothing. A sender with nothing answered yet asks with a small
  // packet (ReliabilityMode::marker_after), which a path that drops large datagrams carries.
  bool answered_since(const VyxSession& s, MonoInstant since) const noexcept;
  // Installs a new session for sending and receiving (the old one is dropped).
  void install_session(std::shared_ptr<VyxSession> s);
  // Sets packet_limit for the session `s`, and the session's own limit toward a peer that
  // takes pieces.
  void fit_path(VyxSession& s);
  std::size_t max_payload() const noexcept {
    return packet_limit.load(std::memory_order_relaxed) - HEADER_SIZE - TAG_SIZE;
  }
  // The payload of one packet on `s`: the session's own limit toward a peer that takes pieces
  // (it may have fallen below the path's), the link's toward any other.
  std::size_t payload_room(const VyxSession& s) const noexcept {
    return s.peer_takes_pieces() ? std::min(s.max_payload(), max_payload()) : max_payload();
  }
  // The session a received header names: the current one, or a pending one (which is then
  // promoted once the caller has authenticated the datagram: see confirm()).
  std::shared_ptr<VyxSession> session_for(std::uint64_t session_id);
  // Called for every authenticated datagram on `s` (opened, and taken by the replay window),
  // which came from `source`: counts it as the peer's traffic, promotes a pending `s`, and
  // follows the peer of the current session to `source` when it was heard elsewhere before.
  // False when the datagram is to be dropped: `s` is pending, comes from another address than
  // the current session's peer, and that session is still healthy.
  bool confirm(const std::shared_ptr<VyxSession>& s, const SocketAddress& source);
  // Where the packets of `s` go: where its peer was last heard from on it.
  SocketAddress send_addr(const VyxSession& s) const;
  // Whether the responder takes datagrams from `source`: a configured peer address names the
  // one source it takes (an unspecified address or port 0 admits any address or any port).
  bool admits(const SocketAddress& source) const;
  std::expected<std::shared_ptr<VyxSession>, bus::AdapterError> make_session(const HandshakeOutcome& h);
};

// --- handshakes (handshake.cpp) ---
// `wait` bounds the wait for the answer (the handshake time-out when absent).
rt::awaitable<HandshakeResult> initiator_attempt(P2pLink& link, const VyxSocket& socket, const NextDatagram& next,
                                                 std::optional<std::chrono::nanoseconds> wait = std::nullopt);
rt::awaitable<HandshakeResult> responder_attempt(P2pLink& link, const VyxSocket& socket, const NextDatagram& next);
// A first handshake message received during operation (responder): answers it and keeps the
// new session pending. Refused silently over the per-source limit or when the message fails.
rt::awaitable<void> accept_handshake(std::shared_ptr<P2pLink> link, const VyxSocket& socket, ParsedPacket packet);

// --- sending (send.cpp) ---
// Sends the datagrams to `to` in order, in multi-message sends where the kernel takes them and
// one by one otherwise; the error text of the first datagram that could not be sent.
rt::awaitable<std::expected<void, std::string>> send_all(const VyxSocket& socket, const SocketAddress& to,
                                                         std::span<const SharedBytes> datagrams);
// Queues `round` behind the rounds queued before it and returns once it has left (its error
// then says whether all of it was sent), sending the queue itself when nobody else is.
rt::awaitable<void> send_in_order(P2pLink& link, const VyxSocket& socket, const SocketAddress& to,
                                  std::shared_ptr<SendRound> round);
rt::awaitable<void> resend(P2pLink& link, const VyxSocket& socket, VyxSession& session,
                           const std::vector<SharedDescriptor>& descriptors);

// --- background tasks (tasks.cpp) ---
// Sends the acknowledgements owed to the peer (the ack task after each wake-up, and shutdown
// once the tasks have ended, so that what was received and stored is confirmed to its sender).
rt::awaitable<void> send_owed_acks(P2pLink& link, const VyxSocket& socket);
// Starts the receive thread and spawns every background task of an established link into
// `group`; false when the thread could not be started (nothing is spawned then).
bool start_tasks(const std::shared_ptr<P2pLink>& link, rt::TaskGroup& group, const VyxSocket& socket);

}  // namespace vyx::bus::backend::p2p::detail
