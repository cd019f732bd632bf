// When a peer passes for silent to the node's sends: one rule for stream sends, channel
// publishes and the frames of calls, so that each says the same of the same peer. A peer is
// silent once no packet of it has been opened for longer than the bound (two heartbeat periods,
// 2 s at the least), counted from the later of its session's last opened packet and the
// connection set-up or heartbeat its failure detector took; never while the node itself could
// not have heard it (liveness::OwnPresence: just resumed from a stop, its socket unread).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "mesh/node/internal/liveness/own_presence.h"
#include "mesh/node/units.h"

namespace vyx::transport {
class FailureDetector;
class VyxSession;
}  // namespace vyx::transport

namespace vyx::mesh::node::streams {

// How long a peer may go unheard (no packet of it opened) before a send toward it takes it for
// silent: two of its heartbeat periods, and 2 s at the least, as a live peer is heard at every
// beat and also answers the credit probes of a waiting send. Zero (never) without heartbeats.
std::chrono::nanoseconds silence_bound(Duration heartbeat_interval) noexcept;

// "stream send: no packet from peer 0x.. for N s: it may be stopped or unreachable", for a send
// toward a peer unheard for `unheard`.
std::string silent_peer_text(std::uint64_t peer_node_id, std::chrono::nanoseconds unheard);

struct PeerSilence {
  using Clock = std::chrono::steady_clock;

  // The bound (silence_bound); zero: no peer is ever taken for silent.
  std::chrono::nanoseconds after{0};
  // Hears the peer's connection set-up and heartbeats (may be absent).
  std::shared_ptr<const transport::FailureDetector> detector;
  // Whether the node itself was there to hear (may be absent: always).
  std::shared_ptr<const liveness::OwnPresence> presence;

  // How long the peer has gone unheard; nothing when neither the session nor the detector
  // has heard it.
  std::optional<std::chrono::nanoseconds> unheard(const transport::VyxSession& session, std::uint64_t peer) const;
  // How long the peer has gone unheard once that passes for silent; nothing before. A peer
  // neither heard nor known to the detector counts as unheard since `waiting_since` when given
  // (the start of the caller's wait), and is never silent otherwise.
  std::optional<std::chrono::nanoseconds> silent_for(const transport::VyxSession& session, std::uint64_t peer,
                                                     std::optional<Clock::time_point> waiting_since = {}) const;
  // silent_peer_text of a silent peer; nothing before.
  std::optional<std::string> silent_text(const transport::VyxSession& session, std::uint64_t peer,
                                         std::optional<Clock::time_point> waiting_since = {}) const;
  // When a wait should look again to find the peer silent unless it is heard from by then;
  // nothing when it cannot become so.
  std::optional<Clock::time_point> look_again_at(const transport::VyxSession& session, std::uint64_t peer) const;
};

}  // namespace vyx::mesh::node::streams
