#include "mesh/node/internal/connect/punch.h"

#include <array>
#include <limits>

#include "core/clock.h"
#include "core/endian.h"
#include "core/rt/time.h"
#include "mesh/node/internal/intake/session_packet.h"
#include "transport/io_error.h"

namespace vyx::mesh::node::connect {

namespace {

using std::chrono::milliseconds;
using transport::PunchAck;
using transport::PunchIntroduce;
using transport::PunchRefusalReason;
using transport::RendezvousMsg;
using transport::SocketAddress;

constexpr std::size_t kKeepaliveSize = 14;
constexpr std::uint16_t kKeepaliveMagic = 0x4850;  // "PH"

std::array<std::uint8_t, kKeepaliveSize> keepalive_bytes(std::uint64_t node_id) {
  std::array<std::uint8_t, kKeepaliveSize> out{};
  core::store_le(out.data(), kKeepaliveMagic);
  core::store_le(out.data() + 2, node_id);
  return out;  // reserved bytes 10..14 stay 0
}

void spawn_send(const TraversalHandles& h, const TraversalHandles::PeerRoute& to, const RendezvousMsg& msg) {
  h.tasks.spawn([](transport::VyxSocket socket, std::shared_ptr<transport::VyxSession> session,
                   SocketAddress addr, Bytes event) -> rt::awaitable<void> {
    (void)co_await send_on_session(std::move(socket), std::move(session), addr, transport::SUBPROTOCOL_RENDEZVOUS,
                                   std::move(event));
  }(h.socket, to.session, to.address, msg.encode()));
}

void refuse(const TraversalHandles& h, const TraversalHandles::PeerRoute& requester,
            const transport::PunchRequest& request, PunchRefusalReason reason) {
  spawn_send(h, requester, RendezvousMsg{transport::PunchRefusal{request.target, request.request_id, reason}});
}

// Ends early, unsent, when the node stops.
rt::awaitable<void> keepalive_sender(transport::VyxSocket socket, SocketAddress to,
                                     std::array<std::uint8_t, kKeepaliveSize> datagram,
                                     std::vector<milliseconds> offsets, rt::StopSignal stop) {
  const auto start = std::chrono::steady_clock::now();
  for (const milliseconds offset : offsets) {
    if (!co_await stop.until_stopped(rt::sleep_until(start + offset))) co_return;
    (void)socket.try_send_to(ByteView(datagram), to);
  }
}

rt::awaitable<void> punch_observer(TraversalHandles h, TrainSlot slot, milliseconds window, SocketAddress peer_addr,
                                   TraversalHandles::PeerRoute coordinator, rt::OneshotReceiver<Keepalive> keepalive,
                                   std::uint64_t peer) {
  // A stop ends the wait as its deadline would.
  const auto waited = co_await h.tasks.signal().until_stopped(rt::timeout(window, keepalive.recv()));
  if (!waited || !*waited) {
    // The deadline passed: this punch's waiter is still the one registered (a replacement
    // would have closed the channel first).
    h.traversal->withdraw_keepalive(peer_addr);
  } else if ((*waited)->has_value()) {
    const RendezvousMsg ack{PunchAck{h.local_node_id, peer, 0}};
    (void)co_await send_on_session(h.socket, coordinator.session, coordinator.address,
                                   transport::SUBPROTOCOL_RENDEZVOUS, ack.encode());
  }
  slot.release();
}

}  // namespace

std::vector<milliseconds> keepalive_offsets(milliseconds d, const PunchTimings& timings) {
  auto add = [](milliseconds a, milliseconds b) {
    return a > milliseconds::max() - b ? milliseconds::max() : a + b;
  };
  std::vector<milliseconds> out{d, add(d, milliseconds(100)), add(d, milliseconds(250))};
  // A repeating timer whose immediate first tick was consumed after the third send: each
  // later tick is one period on, sent while less than the window had passed before it.
  milliseconds t = out.back();
  while (t < timings.window) {
    t = add(t, timings.keepalive_period);
    out.push_back(t);
  }
  return out;
}

milliseconds fire_wait(std::uint64_t fire_at_ms, std::uint64_t now_ms, milliseconds window) noexcept {
  if (fire_at_ms <= now_ms) return milliseconds::zero();
  const std::uint64_t wait = fire_at_ms - now_ms;
  return wait >= static_cast<std::uint64_t>(window.count()) ? window : milliseconds(static_cast<std::int64_t>(wait));
}

std::uint64_t unix_ms_now() noexcept { return core::unix_us() / 1000; }

rt::awaitable<std::expected<void, bus::AdapterError>> send_on_session(transport::VyxSocket socket,
                                                                     std::shared_ptr<transport::VyxSession> session,
                                                                     SocketAddress to, std::uint16_t subprotocol,
                                                                     Bytes event) {
  const std::array<ByteView, 1> events{ByteView(event)};
  const transport::SharedBytes packet = intake::build_session_packet(*session, subprotocol, subprotocol, events);
  auto sent = co_await socket.send_to(packet.view(), to);
  if (!sent) co_return std::unexpected(bus::AdapterError::connection("send failed: " + transport::message(sent.error())));
  co_return std::expected<void, bus::AdapterError>{};
}

rt::awaitable<std::expected<void, bus::AdapterError>> send_subprotocol(const TraversalHandles& h, SocketAddress address,
                                                                      std::uint16_t subprotocol, Bytes event) {
  auto node = h.node_at(address);
  if (!node) co_return std::unexpected(bus::AdapterError::connection("unknown peer"));
  auto route = h.peer_route(*node);
  if (!route) co_return std::unexpected(bus::AdapterError::connection("no session"));
  co_return co_await send_on_session(h.socket, std::move(route->session), address, subprotocol, std::move(event));
}

void handle_punch_request(const TraversalHandles& h, const transport::PunchRequest& request, std::uint64_t requester) {
  auto from = h.peer_route(requester);
  if (!from) return;
  TraversalState& t = *h.traversal;
  const PunchTimings& pt = t.timings().punch;
  if (!t.charge_punch_request(requester)) {
    refuse(h, *from, request, PunchRefusalReason::kRateLimited);
    return;
  }
  auto target_reflex = h.announced_reflex(request.target);
  if (!target_reflex) {
    refuse(h, *from, request, PunchRefusalReason::kUnknownTargetReflex);
    return;
  }
  if (!same_ip(request.requester_reflex, from->address)) {
    refuse(h, *from, request, PunchRefusalReason::kReflexMismatch);
    return;
  }
  const auto wall = std::chrono::system_clock::now().time_since_epoch();
  if (wall < wall.zero()) return;
  const auto now_ms = static_cast<std::uint64_t>(std::chrono::duration_cast<milliseconds>(wall).count());
  const auto delay = static_cast<std::uint64_t>(pt.fire_delay.count());
  const std::uint64_t fire_at_ms =
      now_ms > std::numeric_limits<std::uint64_t>::max() - delay ? std::numeric_limits<std::uint64_t>::max() : now_ms + delay;
  const RendezvousMsg to_requester{PunchIntroduce{request.target, *target_reflex, fire_at_ms}};
  const RendezvousMsg to_target{PunchIntroduce{requester, request.requester_reflex, fire_at_ms}};
  auto target = h.peer_route(request.target);
  if (!target) {
    refuse(h, *from, request, PunchRefusalReason::kNoSessionWithTarget);
    return;
  }
  spawn_send(h, *from, to_requester);
  spawn_send(h, *target, to_target);
}

IntroductionAdmission unsolicited_introduce_permitted(const TraversalHandles& h, const PunchIntroduce& intro,
                                                      std::uint64_t coordinator) {
  // An address the introduced peer announced must agree with the coordinator's (by IP: ports
  // move behind a NAT); with none announced the coordinator's word is taken, within the budgets.
  auto known = h.announced_reflex(intro.peer);
  if (known && !same_ip(*known, intro.peer_reflex)) return {};
  TraversalState& t = *h.traversal;
  if (!t.charge_introduction(coordinator)) return {};
  auto slot = t.admit_unsolicited_punch();
  if (!slot) return {};
  return {true, std::move(*slot)};
}

void schedule_punch(const TraversalHandles& h, std::uint64_t coordinator, const PunchIntroduce& intro, TrainSlot slot) {
  auto via = h.peer_route(coordinator);
  if (!via) return;
  auto [sender, receiver] = rt::oneshot<Keepalive>();
  h.traversal->expect_keepalive(intro.peer_reflex, intro.peer, std::move(sender));
  const PunchTimings& pt = h.traversal->timings().punch;
  const milliseconds d = fire_wait(intro.fire_at_ms, unix_ms_now(), pt.window);
  h.tasks.spawn(keepalive_sender(h.socket, intro.peer_reflex, keepalive_bytes(h.local_node_id),
                                 keepalive_offsets(d, pt), h.tasks.signal()));
  h.tasks.spawn(punch_observer(h, std::move(slot), pt.window, intro.peer_reflex, std::move(*via), std::move(receiver), intro.peer));
}

void forward_punch_ack(const TraversalHandles& h, const PunchAck& ack, std::uint64_t from_peer) {
  if (ack.acker != from_peer) return;
  auto to = h.peer_route(ack.requester);
  if (!to) return;
  spawn_send(h, *to, RendezvousMsg{ack});
}

}  // namespace vyx::mesh::node::connect
