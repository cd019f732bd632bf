/*
 * Holds what the senders and receivers of one peer session share: streams, transmit credit, packet
 * limits, heartbeats and protected-hop checks. A send takes credit and a sequence number from its
 * stream and carries a guard that gives the credit back unless disarmed; the guard's epoch ties
 * that return to the stream it came from. Closing or evicting a stream leaves a tombstone, so that
 * late grants for its id are ignored for a while. Packet limits fall on MTU news or repeated
 * time-outs, and a fall by time-out is later undone on trial. Streams and tombstones live in
 * sharded maps, the path watch behind a mutex.
 */
#include "transport/session.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <vector>

#include "core/clock.h"
#include "core/endian.h"
#include "crypto/chacha20poly1305.h"
#include "transport/path_mtu.h"
#include "transport/route_hop.h"

namespace vyx::transport {

namespace {

// A negative time-out counts as zero; the bare cast would turn -1 into the largest unsigned value,
// and no stream would ever count as idle.
std::uint64_t saturating_ns(std::chrono::nanoseconds d) {
  return d.count() < 0 ? 0 : static_cast<std::uint64_t>(d.count());
}

}  // namespace

std::string_view message(RouteHopError e) noexcept {
  switch (e) {
    case RouteHopError::kWrongMagic: return "wrong magic";
    case RouteHopError::kMissingRoutingHeader: return "missing routing header";
    case RouteHopError::kBadTag: return "bad tag";
    case RouteHopError::kReplay: return "replay";
    case RouteHopError::kBusy: return "busy";
  }
  return "route-hop error";
}

// --- TxSlotGuard ---

TxSlotGuard::TxSlotGuard(TxSlotGuard&& o) noexcept
    : session_(std::move(o.session_)), stream_id_(o.stream_id_), epoch_(o.epoch_), bytes_(o.bytes_),
      armed_(std::exchange(o.armed_, false)) {}

TxSlotGuard& TxSlotGuard::operator=(TxSlotGuard&& o) noexcept {
  if (this != &o) {
    // Credit this guard still holds goes back before its fields are overwritten, or it would be
    // lost to its stream. The self-assignment test matters for the same reason: releasing first
    // would give away the credit being kept.
    release();
    session_ = std::move(o.session_);
    stream_id_ = o.stream_id_;
    epoch_ = o.epoch_;
    bytes_ = o.bytes_;
    armed_ = std::exchange(o.armed_, false);
  }
  return *this;
}

TxSlotGuard::~TxSlotGuard() { release(); }

void TxSlotGuard::release() noexcept {
  if (armed_ && session_) session_->return_credit(stream_id_, epoch_, bytes_);
  // Disarming makes a second release do nothing, so the same credit cannot go back twice.
  armed_ = false;
}

void prepare_session_path() noexcept {
  static const bool prepared = [] {
    crypto::ChaChaPolyCipher::prepare();
    (void)StreamState::new_full_with_epoch(false, 1, StreamState::kDefaultWindowBytes, 0, nullptr);
    return true;
  }();
  (void)prepared;
}

// --- VyxSession ---

std::expected<std::shared_ptr<VyxSession>, PoolError> VyxSession::create(const SessionKeys& keys,
                                                                         const SocketAddress& peer_addr,
                                                                         std::size_t pool_size, bool default_reliable,
                                                                         std::shared_ptr<const MonoClock> clock) {
  // Builders are made as the session first sends, not here: setting up a session sits between
  // a handshake's messages and the first packet, and most sessions use a few builders.
  auto pool = ThreadLocalPool::create_on_demand(keys.tx_key.view(), keys.session_id, pool_size);
  if (!pool) return std::unexpected(pool.error());
  return std::make_shared<VyxSession>(Token{}, keys, peer_addr, std::move(*pool), default_reliable, std::move(clock));
}

VyxSession::VyxSession(Token, const SessionKeys& keys, const SocketAddress& peer_addr,
                       std::unique_ptr<ThreadLocalPool> pool, bool default_reliable,
                       std::shared_ptr<const MonoClock> clock)
    : peer_addr_(peer_addr),
      rx_cipher_(std::make_unique<PacketCipher>(keys.rx_key.view(), keys.session_id)),
      nonce_prefix_(nonce_prefix_of(keys.session_id)),
      pool_(std::move(pool)),
      session_id_(keys.session_id),
      route_hop_tx_key_(keys.route_hop_tx_key.clone()),
      route_hop_rx_key_(keys.route_hop_rx_key.clone()),
      default_reliable_(default_reliable),
      clock_(std::move(clock)) {
  peer_takes_pieces_ = keys.peer_takes_pieces;
  // The reach flag counts only together with the pieces flag, and the notice is owed only to a
  // peer that passes both.
  peer_takes_reach_ = keys.peer_takes_pieces && keys.peer_takes_reach;
  reach_notice_owed_ = peer_takes_reach_ && keys.own_marks_unshown;
}

void VyxSession::note_reach_grant() noexcept {
  peer_takes_reach_.store(true, std::memory_order_relaxed);
  reach_notice_owed_.store(false, std::memory_order_relaxed);
}

bool VyxSession::take_reach_notice() noexcept {
  if (!reach_notice_owed_.load(std::memory_order_relaxed)) return false;
  const std::int64_t now =
      std::chrono::duration_cast<std::chrono::nanoseconds>(clock_->now().time_since_epoch()).count();
  std::int64_t due = next_reach_notice_ns_.load(std::memory_order_relaxed);
  if (now < due) return false;
  const std::uint32_t sent = reach_notices_.load(std::memory_order_relaxed);
  // The gap is 50 ms after the first notice, 100 ms after the second, and 6400 ms from the eighth
  // on (50 shifted by 7). Capping the shift at 7 keeps it in range however many notices went.
  const auto gap = std::min<std::chrono::nanoseconds>(kReachNoticeGap * (std::int64_t{1} << std::min(sent, 7u)),
                                                      kReachNoticeMaxGap);
  // One of the grants arriving at once wins the turn.
  if (!next_reach_notice_ns_.compare_exchange_strong(due, now + gap.count(), std::memory_order_relaxed)) return false;
  reach_notices_.fetch_add(1, std::memory_order_relaxed);
  return true;
}

namespace {

// A failed exchange reloads `now`, so the loop ends once another thread has stored something at or
// below `limit`, and a lower value is never overwritten by a higher one.
void lower_to(std::atomic<std::size_t>& value, std::size_t limit) noexcept {
  std::size_t now = value.load(std::memory_order_relaxed);
  while (limit < now && !value.compare_exchange_weak(now, limit, std::memory_order_relaxed)) {
  }
}

std::int64_t steady_now_ns() noexcept {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

void VyxSession::fit_packets_to(std::size_t limit) noexcept {
  if (!peer_takes_pieces_) return;
  limit = std::max(limit, MIN_PATH_DATAGRAM - ROUTE_PREFIX_SIZE);
  // Both limits fall, because retry_full_size() raises max_packet_ back to full_packet_: left
  // alone, that one would bring back a size the path does not take.
  lower_to(full_packet_, limit);
  lower_to(max_packet_, limit);
}

void VyxSession::fit_packets_to_path(std::size_t mtu) noexcept {
  fit_packets_to(packet_limit_for(datagram_room(mtu, peer_addr_.is_v6()), builder_pool().routed()));
}

std::size_t VyxSession::fit_after_refusal(std::size_t refused) {
  if (!peer_takes_pieces_) return max_packet();
  const bool routed = builder_pool().routed();
  // The floor is the answer when the kernel has no figure, or one that would let a packet as long
  // as the refused one out again.
  std::size_t limit = packet_limit_for(MIN_PATH_DATAGRAM, routed);
  if (const auto mtu = kernel_path_mtu(peer_addr_)) {
    const std::size_t kernel = packet_limit_for(datagram_room(*mtu, peer_addr_.is_v6()), routed);
    // `refused` counts the routing header of a relayed session; the limit does not.
    if (kernel + (routed ? ROUTE_PREFIX_SIZE : 0) < refused) limit = kernel;
  }
  fit_packets_to(limit);
  // The limit in force may be lower than the one just computed, since fit_packets_to() never
  // raises it.
  return max_packet();
}

std::size_t VyxSession::floor_packet() const noexcept { return packet_limit_for(MIN_PATH_DATAGRAM, pool_->routed()); }

bool VyxSession::probes_after_timeout(std::size_t bytes) const {
  const std::size_t floor = floor_packet();
  // A packet within the floor says nothing about large datagrams, and once the limit is at the
  // floor there is nothing left to lower.
  return peer_takes_pieces_ && bytes > floor && max_packet() > floor;
}

bool VyxSession::note_timeout(unsigned timeouts, std::size_t bytes, bool last_try, MonoInstant previous_send,
                              bool heard_before_send) {
  return note_timeout(timeouts, bytes, last_try, heard_before_send && heard_at() > previous_send);
}

bool VyxSession::note_timeout(unsigned timeouts, std::size_t bytes, bool last_try, bool heard) {
  if (!probes_after_timeout(bytes)) return false;
  const auto now = std::chrono::steady_clock::now();
  // The watch's verdict and the store that follows it stay under one lock, here and in
  // retry_full_size(), so that a fall and a rise cannot interleave.
  std::lock_guard lock(path_mutex_);
  if (!path_watch_.on_large_timeout(timeouts, last_try, heard, now)) return false;
  // full_packet_ is left as it is: it is the size a later trial goes back to.
  max_packet_.store(floor_packet(), std::memory_order_relaxed);
  return true;
}

bool VyxSession::retry_full_size() {
  // This look without the lock spares the mutex while the limit has not fallen.
  if (!peer_takes_pieces_ || max_packet() >= full_packet_.load(std::memory_order_relaxed)) return false;
  std::lock_guard lock(path_mutex_);
  if (!path_watch_.fallen() || !path_watch_.retry_due(std::chrono::steady_clock::now())) return false;
  max_packet_.store(full_packet_.load(std::memory_order_relaxed), std::memory_order_relaxed);
  return true;
}

void VyxSession::note_heard() noexcept { heard_ns_.store(steady_now_ns(), std::memory_order_relaxed); }


std::shared_ptr<StreamState> VyxSession::get_or_create(std::uint64_t stream_id, bool reliable) {
  if (auto s = find_stream(stream_id)) return s;
  // Another task may have added the stream since the lookup above, so the map is searched again
  // inside the write. `reliable` counts only when the stream is made here; an existing one keeps
  // its own mode.
  return streams_.write(stream_id, [&](StreamMap::Map& m) {
    auto it = m.find(stream_id);
    if (it == m.end()) {
      it = m.emplace(stream_id, StreamState::new_full_with_epoch(reliable, 1, StreamState::kDefaultWindowBytes, 0,
                                                                 clock_))
               .first;
      // The watch and the round-trip estimate are set inside the write, before another task can
      // find the stream without them.
      it->second->set_reliability_watch(watch_);
      it->second->set_round_trip(round_trip_);
    }
    return it->second;
  });
}

std::shared_ptr<StreamState> VyxSession::get_or_create_stream(std::uint64_t stream_id) {
  return get_or_create(stream_id, default_reliable_);
}

std::shared_ptr<StreamState> VyxSession::get_or_create_stream_for_packet(std::uint64_t stream_id, bool reliable,
                                                                      std::size_t stream_cap) {
  if (auto s = find_stream(stream_id)) return s;
  auto s = get_or_create(stream_id, reliable);
  // With a cap of 800, eviction starts at the 901st stream and goes down to 800, so its walk over
  // all streams is not repeated for each new one. A cap below 8 leaves no such slack, and 0 means
  // no cap.
  if (stream_cap != 0 && streams_.size() > stream_cap + stream_cap / 8) {
    // The longest duration turns off the idle test in practice, so that only the cap removes
    // streams.
    evict_idle_streams(std::chrono::nanoseconds::max(), stream_cap);
    // The new stream is the most recently active, and stays unless the cap is below one.
  }
  return s;
}

std::shared_ptr<StreamState> VyxSession::find_stream(std::uint64_t stream_id) const {
  return streams_.read(stream_id, [](const std::shared_ptr<StreamState>* s) {
    return s ? *s : std::shared_ptr<StreamState>();
  });
}

std::uint64_t VyxSession::first_stream_epoch() noexcept {
  static std::atomic<std::uint64_t> sessions{0};
  // The process's first session starts at 1 and its second at 4294967297 (2^32 + 1): the upper
  // half tells the session, as handed_out_epoch() reads it. Starting at 1 leaves epoch 0 to
  // implicit streams.
  return (sessions.fetch_add(1, std::memory_order_relaxed) << 32) | 1;
}

std::uint64_t VyxSession::open_stream_full(std::uint64_t stream_id, bool reliable, std::uint8_t fairness_weight,
                                           std::uint32_t window_bytes) {
  return streams_.write(stream_id, [&](StreamMap::Map& m) {
    auto it = m.find(stream_id);
    // For an implicitly created stream this is 0; the reliability, weight and window asked for are
    // then not applied.
    if (it != m.end()) return it->second->epoch();
    const std::uint64_t epoch = next_epoch_.fetch_add(1, std::memory_order_relaxed);
    auto stream = StreamState::new_full_with_epoch(reliable, fairness_weight, window_bytes, epoch, clock_);
    stream->set_reliability_watch(watch_);
    stream->set_round_trip(round_trip_);
    m.emplace(stream_id, std::move(stream));
    return epoch;
  });
}

void VyxSession::tombstone(std::uint64_t stream_id, MonoInstant now) {
  // Closing an id again overwrites its older entry, so the quarantine runs from the latest close.
  tombstones_.write(stream_id, [&](TombstoneMap::Map& m) { m[stream_id] = now; });
}

void VyxSession::close_stream(std::uint64_t stream_id) {
  std::shared_ptr<StreamState> removed;
  streams_.write(stream_id, [&](StreamMap::Map& m) {
    auto it = m.find(stream_id);
    if (it == m.end()) return;
    // The stream is moved out so that signalling it, and destroying it if this was the last
    // reference, happen after the write on the map has ended.
    removed = std::move(it->second);
    m.erase(it);
  });
  if (!removed) return;
  tombstone(stream_id, clock_->now());
  // A send waiting for the stream's credit looks again, and finds it gone.
  removed->signal_credit_raised();
  // `removed` goes here, and with it the stream's reliability state.
}

std::size_t VyxSession::give_up_held_packets() {
  std::size_t given_up = 0;
  for_each_stream([&](std::uint64_t, const std::shared_ptr<StreamState>& s) {
    given_up += s->with_reliability([](ReliabilityMode& m) { return m.give_up_all(); });
    // A waiting send looks at its session again on the signal.
    s->signal_credit_raised();
  });
  // Sends of pieces can also wait on the session-wide budget, which a stream's own signal does not
  // reach.
  piece_send_budget_->wake_waiters();
  return given_up;
}

void VyxSession::evict_idle_streams(std::chrono::nanoseconds idle_timeout, std::size_t stream_cap) {
  // Messages whose senders stopped half-way go with the same sweep.
  if (pieces_made_.load(std::memory_order_acquire)) (void)pieces_->expire(clock_->now());
  const std::uint64_t timeout = saturating_ns(idle_timeout);
  // Ids are collected first and closed after the walk, because close_stream() writes to the very
  // map being walked.
  std::vector<std::uint64_t> idle;
  streams_.for_each_shard([&](const StreamMap::Map& m) {
    for (const auto& [id, s] : m) {
      if (s->idle_ns() > timeout) idle.push_back(id);
    }
  });
  for (auto id : idle) close_stream(id);

  // The least recently active streams past the cap go, found in one walk. A stream that became
  // active since it was observed is spared.
  if (streams_.size() > stream_cap) {
    std::vector<std::pair<std::uint64_t, std::uint64_t>> by_age;  // (last activity, id)
    streams_.for_each_shard([&](const StreamMap::Map& m) {
      for (const auto& [id, s] : m) by_age.emplace_back(s->last_activity_mono_ns(), id);
    });
    // The walk's own count decides, as streams may have gone since size() was read. It also keeps
    // `excess` at 1 or more, so that `excess - 1` below cannot wrap.
    if (by_age.size() > stream_cap) {
      const std::size_t excess = by_age.size() - stream_cap;
      // A partial sort is enough: with 10 streams and a cap of 7, `excess` is 3, the element at
      // index 2 lands in its sorted place, and the three oldest fill the front in no particular
      // order.
      std::nth_element(by_age.begin(), by_age.begin() + static_cast<std::ptrdiff_t>(excess - 1), by_age.end());
      const MonoInstant at = clock_->now();
      for (std::size_t i = 0; i < excess; ++i) {
        const auto [last, id] = by_age[i];
        bool removed = false;
        streams_.write(id, [&](StreamMap::Map& m) {
          auto it = m.find(id);
          if (it != m.end() && it->second->last_activity_mono_ns() == last) {
            m.erase(it);
            removed = true;
          }
        });
        if (removed) tombstone(id, at);
      }
    }
  }

  const MonoInstant now = clock_->now();
  // is_grant_quarantined() drops an expired tombstone only for the id it is asked about; this
  // sweep removes those no grant ever asks for.
  tombstones_.for_each_shard_mut([&](TombstoneMap::Map& m) {
    boost::unordered::erase_if(m, [&](const auto& kv) { return now - kv.second >= kTombstoneLife; });
  });
}

bool VyxSession::has_unacked() const {
  bool any = false;
  streams_.for_each_shard([&](const StreamMap::Map& m) {
    for (const auto& [id, s] : m) {
      // This leaves only the current shard; later shards are still visited, and each stops at its
      // first stream.
      if (any) return;
      any = s->with_reliability([](ReliabilityMode& mode) { return mode.has_pending(); });
    }
  });
  return any;
}

std::expected<TxCreditAcquired, TxCreditRefusal> VyxSession::try_acquire_tx_credit_inner(
    std::uint64_t stream_id, std::optional<std::uint64_t> expected_epoch, std::uint32_t bytes) {
  auto s = find_stream(stream_id);
  // Without an expected epoch, whichever stream now holds the id will do.
  if (!s || (expected_epoch && *expected_epoch != s->epoch())) return std::unexpected(TxCreditRefusal::kStreamGone);
  if (!s->try_take_credit(bytes)) return std::unexpected(TxCreditRefusal::kBackpressure);
  s->touch();
  // The number is drawn only once the credit is held, so a refused send leaves no gap in the
  // stream's sequence.
  const std::uint64_t seq = s->take_tx_seq();
  // The guard shares ownership of the session, which therefore outlives every credit still to be
  // returned.
  return TxCreditAcquired{seq, TxSlotGuard(shared_from_this(), stream_id, s->epoch(), bytes)};
}

void VyxSession::return_credit(std::uint64_t stream_id, std::uint64_t epoch, std::uint32_t bytes) noexcept {
  auto s = find_stream(stream_id);
  // A stream reopened under the same id has a window of its own; credit its predecessor spent must
  // not be added to it.
  if (s && s->epoch() == epoch) s->return_credit(bytes);
}

void VyxSession::apply_credit_grant(std::uint64_t stream_id, std::uint64_t consumed, std::uint64_t acknowledged,
                                    std::optional<std::uint64_t> reach) {
  // The tombstone is checked before the lookup, so that even a new stream already open under the
  // id gets no grant meant for the closed one.
  if (is_grant_quarantined(stream_id)) return;
  auto s = find_stream(stream_id);
  if (!s) return;
  s->apply_credit_grant(consumed, acknowledged, reach);
}

bool VyxSession::is_grant_quarantined(std::uint64_t stream_id) {
  const MonoInstant now = clock_->now();
  return tombstones_.write(stream_id, [&](TombstoneMap::Map& m) {
    auto it = m.find(stream_id);
    if (it == m.end()) return false;
    // For a stream closed at 10.0 s, a grant at 11.9 s is refused; one at 12.0 s passes and
    // removes the tombstone. Test and erase share one write, so a tombstone renewed meanwhile is
    // not erased.
    if (now - it->second < kTombstoneLife) return true;
    m.erase(it);
    return false;
  });
}

bool VyxSession::verify_and_touch_heartbeat(const ParsedPacket& packet) {
  if (packet.payload.size() != TAG_SIZE) return false;
  const auto aad = packet.header.associated_data();
  auto opened = rx_cipher_->decrypt_to_bytes(packet.header.packet_counter, aad, packet.payload);
  if (!opened) return false;
  // The counter is committed only after the tag has verified: otherwise a damaged packet would use
  // up its counter, and the genuine one would be refused as a replay.
  if (!rx_cipher_->commit(packet.header.packet_counter)) return false;
  touch();
  note_heard();
  return true;
}

SharedBytes VyxSession::build_heartbeat() {
  auto loan = pool_->get();
  PacketBuilder& b = loan.builder();
  const std::size_t prefix = b.route_prefix ? ROUTE_PREFIX_SIZE : 0;
  // The routing header, if there is one, takes the front of the buffer, and the session header is
  // encoded right behind it.
  auto reserved = b.reserve_packet(prefix + kHeartbeatSize);
  if (prefix != 0) std::memcpy(reserved.data(), b.route_prefix->data(), prefix);
  VyxHeader h;
  h.flags = kFlagHeartbeat;
  h.session_id = session_id_;
  h.encode(reserved.subspan(prefix).first<HEADER_SIZE>());
  return b.seal_reserved(kHeartbeatSize, prefix);
}

std::expected<RouteHopFrame, RouteHopError> VyxSession::open_route_hop(ByteView frame) {
  // The length test must come first: the fixed offsets and the payload length computed below rely
  // on it. A frame of exactly kFrameOverhead bytes has an empty payload.
  if (frame.size() < route_hop::kFrameOverhead || frame[0] != 'H' || frame[1] != 'R') {
    return std::unexpected(RouteHopError::kWrongMagic);
  }
  if (frame[18] != 'R' || frame[19] != 'T') return std::unexpected(RouteHopError::kMissingRoutingHeader);
  // Layout: magic in bytes 0 to 1, session id from 2, hop sequence from 10, routing header from
  // 18, payload from 36, tag at the end; the integers are little-endian.
  const std::uint8_t* p = frame.data();
  const std::uint64_t session_id = core::load_le<std::uint64_t>(p + 2);
  const std::uint64_t s = core::load_le<std::uint64_t>(p + 10);
  const auto routing = frame.subspan(18).first<route_hop::kRoutingHeaderSize>();
  const ByteView payload = frame.subspan(36, frame.size() - route_hop::kFrameOverhead);
  const ByteView tag = frame.last(route_hop::kTagSize);
  if (!route_hop::verify_tag(route_hop_rx_key_.view(), session_id, s, routing, payload, tag)) {
    return std::unexpected(RouteHopError::kBadTag);
  }

  std::uint8_t idle = 0;
  // The window is reached only with a verified tag, so a forged sequence cannot move it. A frame
  // dropped as busy leaves its sequence unrecorded.
  if (!hop_busy_.compare_exchange_strong(idle, 1, std::memory_order_acquire)) {
    return std::unexpected(RouteHopError::kBusy);
  }
  const bool accepted = hop_window_.commit(s);
  // The lock is let go before the verdict is looked at, so a replay frees it too.
  hop_busy_.store(0, std::memory_order_release);
  if (!accepted) return std::unexpected(RouteHopError::kReplay);

  RouteHopFrame out;
  // The payload still points into `frame`, whose bytes must outlive the result.
  out.payload = payload;
  out.session_id = session_id;
  out.hop_sequence = s;
  out.source_id = core::load_le<std::uint32_t>(p + 18 + 6);
  out.destination = core::load_le<std::uint64_t>(p + 18 + 10);
  // The mask keeps the lower four flag bits: 0xA5 comes out as 0x05.
  out.routing_bytes = {routing[2], routing[3], static_cast<std::uint8_t>(routing[4] & 0x0F), routing[5]};
  return out;
}

PieceAssembly& VyxSession::pieces(const std::shared_ptr<PieceBudget>& budget) {
  std::call_once(pieces_once_, [&] {
    pieces_ = std::make_unique<PieceAssembly>(budget);
    // This release store pairs with the acquire load in evict_idle_streams(), which uses pieces_
    // without going through call_once: once it reads true, it also sees the finished object.
    pieces_made_.store(true, std::memory_order_release);
  });
  return *pieces_;
}

}  // namespace vyx::transport
