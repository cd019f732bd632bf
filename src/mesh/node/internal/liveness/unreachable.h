// Port-unreachable reports as a hint that a direct peer's process is gone. A peer whose
// process ended (shut down, killed) says nothing: its port is closed, and the session lives
// until the failure detector's verdict (three session time-outs). The peer's kernel, though,
// usually answers each datagram sent to the closed port with an ICMP port-unreachable, which
// the node's socket now asks for (VyxSocket::enable_error_reports).
//
// An ICMP message is not authenticated, so a report never ends a session by itself. A report
// for a direct peer's current address starts a spell: the node probes the peer at once and then
// every `probe_every` with a reflexive-address probe (an empty event of subprotocol 0x0D00 on
// the session, which every peer answers on it). A peer heard on the session since the spell's
// first report (an answer, a heartbeat, anything that opened) ends the spell untouched. A peer
// unheard, for which at least `reports` reports came over at least `span`, is given the
// failure detector's verdict at once (FailureDetector::declare_failed), so that everything
// waiting on it fails as it would at the detector's own verdict, with the same errors. A spell
// that reaches neither within `probes` probes ends without a verdict. A peer that came back
// meanwhile under a newer session is left to it: the spell is bound to the session it began on.
//
// Nothing new goes on the wire; the probes are the exchange peers of every build answer.
//
// The same reports bring "packet too big" for a direct peer's current address: its session's
// packets are fitted to the MTU the report names from then on (VyxSession::fit_packets_to), so
// that they cross whole instead of as the sender kernel's fragments.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "core/sharded_map.h"
#include "mesh/node/internal/intake/peers.h"
#include "mesh/node/internal/liveness/recipients.h"
#include "transport/failure.h"
#include "transport/socket.h"

namespace vyx::mesh::node::liveness {

struct UnreachableRule {
  std::chrono::milliseconds probe_every{100};
  std::uint32_t reports = 3;
  std::chrono::milliseconds span{300};
  std::uint32_t probes = 10;
};

// The spells under way, one per peer at most. Reports come from the socket's reader (the
// receive thread) and the probers, one task per spell, run in the liveness part's group; the
// state is behind one mutex, held for no more than a map update.
class UnreachablePeers : public std::enable_shared_from_this<UnreachablePeers> {
 public:
  // Spells at once; reports for further peers are dropped while that many run.
  static constexpr std::size_t kMaxSpells = 1024;

  UnreachablePeers(intake::PeerTables peers, std::shared_ptr<transport::FailureDetector> detector, Spawner spawner,
                   UnreachableRule rule = {});

  // Has the node's socket ask for error reports and hand them here; the probes go out on it.
  // Called once, when the node is built, before the socket's reader starts. The socket holds
  // this part weakly. False when the kernel would not give the reports (nothing changes then).
  bool watch(transport::VyxSocket socket);

  // A port-unreachable report for a datagram sent to `destination`. Never blocks.
  void report(const transport::SocketAddress& destination);

  // A "packet too big" report for a datagram sent to `destination`, naming `mtu`. Never blocks.
  void too_big(const transport::SocketAddress& destination, std::size_t mtu);

  // Peers declared failed on reports, over the node's life.
  std::uint64_t verdicts() const noexcept { return verdicts_.load(std::memory_order_relaxed); }
  // Spells under way.
  std::size_t spells() const;

 private:
  using Clock = std::chrono::steady_clock;
  struct Spell {
    std::uint64_t session_id = 0;
    Clock::time_point first{};
    Clock::time_point last{};
    std::uint32_t reports = 0;
  };
  enum class Outcome : std::uint8_t { kGoOn, kHeard, kVerdict, kEnded };

  rt::awaitable<void> probe(std::uint64_t node_id, std::shared_ptr<transport::VyxSession> session,
                            transport::SocketAddress address);
  // Where the spell of `node_id` stands after its `sent`-th probe; ends it unless kGoOn.
  Outcome judge(std::uint64_t node_id, const transport::VyxSession& session, std::uint32_t sent);

  intake::PeerTables peers_;
  std::optional<transport::VyxSocket> socket_;  // set once by watch(), before any report
  std::shared_ptr<transport::FailureDetector> detector_;
  Spawner spawner_;
  UnreachableRule rule_;
  mutable std::mutex mutex_;
  boost::unordered_flat_map<std::uint64_t, Spell> spells_;  // requires mutex_
  std::atomic<std::uint64_t> verdicts_{0};
};

}  // namespace vyx::mesh::node::liveness
