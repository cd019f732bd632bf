/*
 * Turns the times a peer was last heard into an answer for a send: whether the peer is silent, for
 * how long, and when to ask again. The raw age is worked out first, then held against the bound
 * and the node's own presence, and only then worded as text. The time to look again comes from the
 * same age and bound, so both agree. No result is kept between calls.
 */
#include "mesh/node/internal/streams/silence.h"

#include <algorithm>

#include <fmt/format.h>

#include "mesh/node/config.h"
#include "mesh/node/internal/sends/sends.h"
#include "transport/failure.h"
#include "transport/session.h"

namespace vyx::mesh::node::streams {

std::chrono::nanoseconds silence_bound(Duration heartbeat_interval) noexcept {
  if (heartbeat_interval == kForever) return std::chrono::nanoseconds(0);
  // A loop period of 500 ms doubles to 1 s and is raised to 2 s; one of 5 s gives 10 s.
  return std::max<std::chrono::nanoseconds>(std::chrono::seconds(2), saturating_mul(loop_period(heartbeat_interval), 2));
}

std::string silent_peer_text(std::uint64_t peer_node_id, std::chrono::nanoseconds unheard) {
  return fmt::format("stream send: no packet from peer {} for {} s: it may be stopped or unreachable",
                     sends::hex_id(peer_node_id), std::chrono::duration_cast<std::chrono::seconds>(unheard).count());
}

std::optional<std::chrono::nanoseconds> PeerSilence::unheard(const transport::VyxSession& session,
                                                             std::uint64_t peer) const {
  std::optional<std::chrono::nanoseconds> out;
  const auto heard = session.heard_at();
  // A zero time stamp is no age: taken as one, it would count from the clock's epoch.
  if (heard.time_since_epoch().count() != 0) {
    out = std::max(std::chrono::nanoseconds(0), std::chrono::nanoseconds(Clock::now() - heard));
  }
  if (detector) {
    // The smaller age wins, as the latest sign of life: 7 s by the session and 3 s by the detector
    // give 3 s.
    if (auto since_beat = detector->silent_for(peer)) out = out ? std::min(*out, *since_beat) : *since_beat;
  }
  return out;
}

std::optional<std::chrono::nanoseconds> PeerSilence::silent_for(const transport::VyxSession& session,
                                                                std::uint64_t peer,
                                                                std::optional<Clock::time_point> waiting_since) const {
  if (after.count() <= 0) return std::nullopt;
  auto gone = unheard(session, peer);
  if (!gone && waiting_since) gone = std::max(std::chrono::nanoseconds(0), std::chrono::nanoseconds(Clock::now() - *waiting_since));
  // An age of exactly the bound does not pass for silent yet.
  if (!gone || *gone <= after) return std::nullopt;
  if (presence && presence->held_until(Clock::now())) return std::nullopt;
  return gone;
}

std::optional<std::string> PeerSilence::silent_text(const transport::VyxSession& session, std::uint64_t peer,
                                                    std::optional<Clock::time_point> waiting_since) const {
  auto gone = silent_for(session, peer, waiting_since);
  if (!gone) return std::nullopt;
  return silent_peer_text(peer, *gone);
}

std::optional<PeerSilence::Clock::time_point> PeerSilence::look_again_at(const transport::VyxSession& session,
                                                                         std::uint64_t peer) const {
  if (after.count() <= 0) return std::nullopt;
  const auto gone = unheard(session, peer);
  if (!gone) return std::nullopt;
  const auto now = Clock::now();
  // With a bound of 2 s and an age of 1.5 s, this is 501 ms from now; the extra millisecond gets
  // past the strict comparison in silent_for. The min keeps an age beyond the bound from giving a
  // time in the past.
  auto at = now + (after - std::min(after, *gone)) + std::chrono::milliseconds(1);
  if (presence) {
    // Until the hold ends silent_for returns nothing, so an earlier look would be wasted.
    if (auto held = presence->held_until(now)) at = std::max(at, *held + std::chrono::milliseconds(1));
  }
  return at;
}

}  // namespace vyx::mesh::node::streams
