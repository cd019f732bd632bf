#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "core/clock.h"
#include "core/sharded_map.h"
#include "crypto/secret.h"
#include "transport/address.h"
#include "transport/builder.h"
#include "transport/header.h"
#include "transport/mono_clock.h"
#include "transport/noise.h"
#include "transport/path_mtu.h"
#include "transport/pieces.h"
#include "transport/replay_window.h"
#include "transport/round_trip.h"
#include "transport/seal.h"
#include "transport/shared_bytes.h"
#include "transport/stream_state.h"

namespace vyx::transport {

class VyxSession;

// Does now, once per process, the set-up that the first sessions would otherwise pay on their
// first packets: the lookup of the large-packet cipher among OpenSSL's providers and the first
// allocation of a stream's event queue, together some milliseconds. For a node being built,
// so that its first peer's first exchange does not wait for them.
void prepare_session_path() noexcept;

// Transmit credit taken for one packet. While armed, dropping it gives the credit back to the
// stream, unless the stream was closed or re-created meanwhile (another epoch). The sender
// disarms it once the packet has been handed to the socket.
class TxSlotGuard {
 public:
  TxSlotGuard() = default;
  TxSlotGuard(std::shared_ptr<VyxSession> session, std::uint64_t stream_id, std::uint64_t epoch,
              std::uint32_t bytes) noexcept
      : session_(std::move(session)), stream_id_(stream_id), epoch_(epoch), bytes_(bytes), armed_(true) {}
  TxSlotGuard(TxSlotGuard&& o) noexcept;
  TxSlotGuard& operator=(TxSlotGuard&& o) noexcept;
  TxSlotGuard(const TxSlotGuard&) = delete;
  TxSlotGuard& operator=(const TxSlotGuard&) = delete;
  ~TxSlotGuard();

  void disarm() noexcept { armed_ = false; }
  bool armed() const noexcept { return armed_; }
  std::uint64_t stream_id() const noexcept { return stream_id_; }
  std::uint32_t bytes() const noexcept { return bytes_; }

 private:
  void release() noexcept;
  std::shared_ptr<VyxSession> session_;
  std::uint64_t stream_id_ = 0;
  std::uint64_t epoch_ = 0;
  std::uint32_t bytes_ = 0;
  bool armed_ = false;
};

struct TxCreditAcquired {
  std::uint64_t sequence = 0;
  TxSlotGuard guard;
};
enum class TxCreditRefusal : std::uint8_t {
  kBackpressure,  // the stream's credit is spent until the peer grants more
  kStreamGone,    // closed, evicted or re-created (another epoch)
};

// Why a protected-hop frame was refused, in code order 0 to 4. The frame is dropped.
enum class RouteHopError : std::uint8_t {
  kWrongMagic,            // "wrong magic" (also for a frame too short to be one)
  kMissingRoutingHeader,  // "missing routing header"
  kBadTag,                // "bad tag"
  kReplay,                // "replay"
  kBusy,                  // "busy": another task holds the hop window; dropped, not waited for
};
std::string_view message(RouteHopError e) noexcept;

// An opened protected-hop frame: views into the frame's bytes and its routing header fields.
struct RouteHopFrame {
  ByteView payload;
  std::uint64_t session_id = 0;
  std::uint64_t hop_sequence = 0;
  std::uint64_t destination = 0;  // routing header bytes 10..18
  std::uint32_t source_id = 0;    // routing header bytes 6..10
  // Routing header bytes 2..6 (ttl, hop count, flags with the upper four bits cleared, reserved).
  std::array<std::uint8_t, 4> routing_bytes{};
};

// The state one node keeps for one authenticated peer after a finished handshake: the peer's
// address, the receive cipher with its replay window, a pool of builders sealing with the send
// key on one shared packet counter (nonces never repeat across builders), the streams with
// their credit and reliability, closed-stream tombstones, heartbeats, and the verification of
// protected-hop frames. Shared by every task that sends or receives on the peer; all
// operations are thread-safe.
class VyxSession : public std::enable_shared_from_this<VyxSession> {
 public:
  // A tombstone keeps a closed stream id quarantined for this long.
  static constexpr std::chrono::seconds kTombstoneLife{2};
  static constexpr std::size_t kHeartbeatSize = HEADER_SIZE + TAG_SIZE;  // 84

  // `pool_size` 0 is refused (the builder pool cannot be empty). The pool bounds the builders
  // kept; they are made as sends first need them.
  static std::expected<std::shared_ptr<VyxSession>, PoolError> create(
      const SessionKeys& keys, const SocketAddress& peer_addr, std::size_t pool_size, bool default_reliable,
      std::shared_ptr<const MonoClock> clock = steady_mono_clock());

  VyxSession(const VyxSession&) = delete;
  VyxSession& operator=(const VyxSession&) = delete;

  const SocketAddress& peer_addr() const noexcept { return peer_addr_; }
  std::uint64_t session_id() const noexcept { return session_id_; }
  std::uint32_t nonce_prefix() const noexcept { return nonce_prefix_; }
  bool default_reliable() const noexcept { return default_reliable_; }
  // Opens and replay-checks received data packets; shared with heartbeats.
  PacketCipher& rx_cipher() noexcept { return *rx_cipher_; }
  ThreadLocalPool& builder_pool() noexcept { return *pool_; }

  // The stream, created when absent: implicit streams take the session's default reliability
  // (or, from the receive path, the packet's reliable flag ORed with it), weight 1, a
  // 65,536-byte window and epoch 0.
  std::shared_ptr<StreamState> get_or_create_stream(std::uint64_t stream_id);
  // From the receive path, where the peer names the stream: with a `stream_cap`, a stream made
  // when the session holds an eighth more than the cap has the least recently active ones go
  // (evict_idle_streams down to the cap) at once, so that a peer naming a new stream in every
  // packet holds no more than that between the periodic sweeps.
  std::shared_ptr<StreamState> get_or_create_stream_for_packet(std::uint64_t stream_id, bool reliable,
                                                               std::size_t stream_cap = 0);
  std::shared_ptr<StreamState> find_stream(std::uint64_t stream_id) const;
  // The epoch of the stream; a new stream takes the session's next epoch, an existing one is
  // left exactly as it is. Each session's epochs start at a base of its own (a count of the
  // process's sessions, shifted 32 bits up, plus 1): a handle to a stream of a session that a
  // new one replaced (its peer started again under the same identity) never names the stream
  // of the same id on its successor.
  std::uint64_t open_stream_full(std::uint64_t stream_id, bool reliable, std::uint8_t fairness_weight,
                                 std::uint32_t window_bytes);
  // Whether this session handed out `epoch` (an explicitly opened stream's): a handle whose
  // epoch another session handed out is one to a stream of a session this one replaced.
  bool handed_out_epoch(std::uint64_t epoch) const noexcept { return (epoch >> 32) == (epoch_base_ >> 32); }
  // Removes the stream (forgetting its pending retransmissions) and tombstones its id.
  void close_stream(std::uint64_t stream_id);
  // Gives up the packets every stream holds for resend (ReliabilityMode::give_up_all) and wakes
  // the sends waiting on each stream: for a peer declared failed, no grant or acknowledgement
  // will come. The streams stay, with their numbering: should the peer be heard from again on
  // this session, each tells it where to go on, as after any give-up. How many packets went.
  std::size_t give_up_held_packets();
  // Removes streams idle longer than the time-out, then the least recently active ones while
  // more than `stream_cap` remain; purges tombstones older than their life.
  void evict_idle_streams(std::chrono::nanoseconds idle_timeout, std::size_t stream_cap);
  std::size_t stream_count() const { return streams_.size(); }
  // f(stream id, stream) for every stream of a moment's list, called outside the map's locks.
  template <class F>
  void for_each_stream(F&& f) const {
    std::vector<std::pair<std::uint64_t, std::shared_ptr<StreamState>>> list;
    streams_.for_each_shard([&](const StreamMap::Map& m) {
      for (const auto& kv : m) list.emplace_back(kv.first, kv.second);
    });
    for (const auto& [id, stream] : list) f(id, stream);
  }
  bool has_unacked() const;
  // The watch every stream of this session wakes (ReliabilityWatch); set before the session is
  // shared, ahead of its first stream.
  void set_reliability_watch(std::shared_ptr<ReliabilityWatch> watch) noexcept { watch_ = std::move(watch); }

  std::expected<TxCreditAcquired, TxCreditRefusal> try_acquire_tx_credit_inner(
      std::uint64_t stream_id, std::optional<std::uint64_t> expected_epoch, std::uint32_t bytes);
  // A credit grant from the peer (`reach` where it told it); ignored for quarantined or unknown
  // streams.
  void apply_credit_grant(std::uint64_t stream_id, std::uint64_t consumed, std::uint64_t acknowledged,
                          std::optional<std::uint64_t> reach = std::nullopt);
  // True while a tombstone younger than kTombstoneLife exists; an older one is removed.
  bool is_grant_quarantined(std::uint64_t stream_id);

  // Checks a received heartbeat (a 16-byte tag over an empty payload) and commits its counter
  // to the replay window; only then is the session's activity time refreshed.
  bool verify_and_touch_heartbeat(const ParsedPacket& packet);
  // The 84-byte heartbeat packet, on the session's shared packet counter; on a relayed session
  // behind the routing header its other packets carry.
  SharedBytes build_heartbeat();

  // Verifies a protected-hop frame's tag under the route-hop receive key and its hop sequence
  // against the 128-sequence window. Never blocks: a concurrent check makes this one report busy.
  std::expected<RouteHopFrame, RouteHopError> open_route_hop(ByteView frame);
  std::uint64_t next_route_hop_sequence() noexcept { return route_hop_tx_counter_.fetch_add(1); }
  // The sequence number of the session's next stream-window control packet (grants, resend
  // requests, resets and acknowledgement ranges share one counter).
  std::uint64_t next_control_seq() noexcept { return control_seq_.fetch_add(1, std::memory_order_relaxed); }
  const crypto::SecretKey& route_hop_tx_key() const noexcept { return route_hop_tx_key_; }

  // The messages of this session arriving in pieces, made on first use against the node's
  // `budget` (the budget of the first use holds for the session's life).
  PieceAssembly& pieces(const std::shared_ptr<PieceBudget>& budget);
  // What this node's reliable sends hold of the peer's room for messages in pieces.
  PieceSendBudget& piece_send_budget() noexcept { return *piece_send_budget_; }
  // Whether the peer showed in its handshake that it takes events in pieces.
  bool peer_takes_pieces() const noexcept { return peer_takes_pieces_; }
  // Whether the peer takes the grant that tells the reach (StreamGrant::reach): only such a peer
  // is sent it. It showed that in its handshake, or it sent such a grant itself (note_reach_grant):
  // only a node that reads the longer grant sends it.
  bool peer_takes_reach() const noexcept { return peer_takes_reach_.load(std::memory_order_relaxed); }
  // A grant that tells the reach came from the peer: it takes them, and knows that this side
  // does (it is owed no notice).
  void note_reach_grant() noexcept;
  // Whether to send the peer the notice that this side takes the grant that tells the reach (a
  // grant of that form naming no stream) now, as the peer just sent the shorter grant: it showed
  // it takes the longer one but was shown no mark of this side's (SessionKeys::own_marks_unshown),
  // and has sent none since. The notice rides no acknowledged path, so it goes again at the
  // peer's later short grants, kReachNoticeGap after the last one at first, each gap twice the
  // one before up to kReachNoticeMaxGap (a peer that never takes it costs little).
  bool take_reach_notice() noexcept;
  static constexpr std::chrono::milliseconds kReachNoticeGap{50};
  static constexpr std::chrono::milliseconds kReachNoticeMaxGap{6400};
  // The number of the next message this node sends to the peer in pieces.
  std::uint32_t next_piece_message_id() noexcept {
    return piece_message_id_.fetch_add(1, std::memory_order_relaxed);
  }

  // The largest packet this node sends on the session (header, payload and tag; the routing
  // header of a relayed session not counted): MAX_PACKET_SIZE unless the path to the peer takes
  // less and the peer takes pieces (fit_packets_to). Batches are cut at max_payload(), and an
  // event past max_event() travels in pieces of max_piece_data().
  std::size_t max_packet() const noexcept { return max_packet_.load(std::memory_order_relaxed); }
  std::size_t max_payload() const noexcept { return max_packet() - HEADER_SIZE - TAG_SIZE; }
  std::size_t max_event() const noexcept { return max_payload() - 4; }
  std::size_t max_piece_data() const noexcept { return max_event() - PIECE_HEADER_SIZE; }
  // Lowers max_packet() to `limit` (never raises it, never below what a path of
  // MIN_PATH_DATAGRAM takes behind a routing header). Toward a peer that does not take pieces
  // nothing changes: it is sent what every peer is.
  void fit_packets_to(std::size_t limit) noexcept;
  // fit_packets_to the packets a path of `mtu` bytes carries to the peer whole (its IP and UDP
  // headers, and a relayed session's routing header, taken off).
  void fit_packets_to_path(std::size_t mtu) noexcept;
  // The kernel refused a packet of `refused` bytes as too long for the path ("Message too
  // long": it learnt a smaller path MTU, or the link's MTU was lowered). The limit falls at
  // once to what the kernel now gives for the peer, and to the floor when that is no smaller
  // than the refused packet. Returns the new limit.
  std::size_t fit_after_refusal(std::size_t refused);
  // A held packet of `bytes` timed out once more, its `timeouts`-th time, and is resent for
  // the last time when `last_try`; the transmission that timed out left at `previous_send`.
  // Above the floor, and again and again with the peer heard from shortly before such a
  // transmission left (`heard_before_send`) and after (small packets came back while the large
  // one went unanswered), the path is taken for one that drops large datagrams: the limit falls
  // to the floor (PathWatch). An outage, which carries nothing, does not count, nor does a
  // transmission that left into one and timed out after the path came back: the held packets
  // stay whole, so that one that arrived before it (its acknowledgement lost) is not sent again
  // in cut parts of new numbers. True when it fell now.
  bool note_timeout(unsigned timeouts, std::size_t bytes, bool last_try, MonoInstant previous_send,
                    bool heard_before_send);
  // The same, with whether the peer was heard from since that transmission left judged by the
  // caller (one whose peer beats on while it answers nothing, on purpose, counts only answers;
  // a request that found the packet lost again is the peer heard, resend_on_request).
  bool note_timeout(unsigned timeouts, std::size_t bytes, bool last_try, bool heard);
  // Whether a time-out of a held packet of `bytes` is watched (note_timeout) and asks for an
  // answer probe (ReliabilityMode::answer_probe): above the floor, toward a peer that takes
  // pieces, while the limit has not fallen. A receiver waiting for large packets says nothing
  // until one comes; the probe's answer tells a path that drops large datagrams from one that
  // is down.
  bool probes_after_timeout(std::size_t bytes) const;
  // After the floor has been kept for a while, raises the limit again to the path's full size
  // (on trial: see PathWatch). True when it rose now.
  bool retry_full_size();
  // The round trip to the peer as the session's streams measured it (SessionRoundTrip): none
  // until one of them did. Nothing on the wire is added for it.
  std::optional<std::chrono::nanoseconds> round_trip() const noexcept { return round_trip_->estimate(); }
  // The estimate the streams' samples go to.
  SessionRoundTrip& round_trip_estimate() noexcept { return *round_trip_; }

  // The peer was heard from (a packet of it opened).
  void note_heard() noexcept;
  // When the peer was last heard from.
  MonoInstant heard_at() const noexcept {
    return MonoInstant(std::chrono::nanoseconds(heard_ns_.load(std::memory_order_relaxed)));
  }

  // The last activity in wall-clock nanoseconds (for display), and how long ago it was on the
  // monotonic clock: idle decisions take idle_ns, which a step of the wall clock leaves alone.
  std::uint64_t last_activity_ns() const noexcept { return activity_.wall_ns(); }
  std::uint64_t idle_ns() const noexcept { return activity_.idle_ns(); }
  void touch() noexcept { activity_.touch(); }
  // Sets the last activity to the wall-clock time `ns`, as long before now as it lies before the
  // wall clock's reading.
  void set_last_activity_ns(std::uint64_t ns) noexcept { activity_.set_wall_ns(ns); }
  bool is_active() const noexcept { return active_.load(std::memory_order_acquire); }
  void set_active(bool active) noexcept { active_.store(active, std::memory_order_release); }
  // The failure detector's verdict on the peer while this session is the peer's: set when the
  // peer is declared failed, cleared when it is heard from again. Stream sends on the session
  // are refused while it holds.
  bool peer_failed() const noexcept { return peer_failed_.load(std::memory_order_acquire); }
  void set_peer_failed(bool failed) noexcept { peer_failed_.store(failed, std::memory_order_release); }
  // Set for good once a newer session took this one's place as the peer's: nothing sent on it
  // is taken any more, nor does any grant or acknowledgement come on it.
  bool replaced() const noexcept { return replaced_.load(std::memory_order_acquire); }
  void set_replaced() noexcept { replaced_.store(true, std::memory_order_release); }

  // Private: use create().
  struct Token {};
  VyxSession(Token, const SessionKeys& keys, const SocketAddress& peer_addr,
             std::unique_ptr<ThreadLocalPool> pool, bool default_reliable, std::shared_ptr<const MonoClock> clock);

 private:
  friend class TxSlotGuard;
  using StreamMap = core::ShardedMap<std::uint64_t, std::shared_ptr<StreamState>, std::hash<std::uint64_t>>;
  using TombstoneMap = core::ShardedMap<std::uint64_t, MonoInstant, std::hash<std::uint64_t>>;

  std::shared_ptr<StreamState> get_or_create(std::uint64_t stream_id, bool reliable);
  // The packet limit of the floor datagram, for this session's (routed or direct) packets.
  std::size_t floor_packet() const noexcept;
  void tombstone(std::uint64_t stream_id, MonoInstant now);
  void return_credit(std::uint64_t stream_id, std::uint64_t epoch, std::uint32_t bytes) noexcept;

  SocketAddress peer_addr_;
  std::unique_ptr<PacketCipher> rx_cipher_;
  std::uint32_t nonce_prefix_;
  StreamMap streams_;
  std::shared_ptr<ReliabilityWatch> watch_;
  std::unique_ptr<ThreadLocalPool> pool_;
  TombstoneMap tombstones_;
  std::uint64_t session_id_;
  core::ActivityTime activity_;
  static std::uint64_t first_stream_epoch() noexcept;
  const std::uint64_t epoch_base_ = first_stream_epoch();
  std::atomic<std::uint64_t> next_epoch_{epoch_base_};
  crypto::SecretKey route_hop_tx_key_;
  crypto::SecretKey route_hop_rx_key_;
  std::atomic<std::uint64_t> route_hop_tx_counter_{0};
  std::atomic<std::uint64_t> control_seq_{0};
  std::atomic<std::uint32_t> piece_message_id_{0};
  std::atomic<std::size_t> max_packet_{MAX_PACKET_SIZE};
  // The path's own limit (from its MTU, lowered by refusals), to which a fall to the floor
  // returns on trial.
  std::atomic<std::size_t> full_packet_{MAX_PACKET_SIZE};
  std::atomic<std::int64_t> heard_ns_{0};
  std::shared_ptr<SessionRoundTrip> round_trip_ = std::make_shared<SessionRoundTrip>();
  std::mutex path_mutex_;
  PathWatch path_watch_;
  std::once_flag pieces_once_;
  std::unique_ptr<PieceAssembly> pieces_;
  std::atomic<bool> pieces_made_{false};
  std::shared_ptr<PieceSendBudget> piece_send_budget_ = std::make_shared<PieceSendBudget>();
  bool peer_takes_pieces_ = false;
  std::atomic<bool> peer_takes_reach_{false};
  // The peer is owed the notice (take_reach_notice): when the next may go, and how many went.
  std::atomic<bool> reach_notice_owed_{false};
  std::atomic<std::int64_t> next_reach_notice_ns_{0};
  std::atomic<std::uint32_t> reach_notices_{0};
  // The route-hop receive window: guarded by the one-byte try-lock `hop_busy_`.
  RouteHopWindow hop_window_;
  std::atomic<std::uint8_t> hop_busy_{0};
  bool default_reliable_;
  std::atomic<bool> active_{true};
  std::atomic<bool> peer_failed_{false};
  std::atomic<bool> replaced_{false};
  std::shared_ptr<const MonoClock> clock_;
};

}  // namespace vyx::transport
