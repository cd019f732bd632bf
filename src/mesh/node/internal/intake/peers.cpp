/*
 * Keeps the peer records, the staged records, the session and address indexes and the routing
 * table in step while sessions are installed, moved, proved or undone. A new session either
 * replaces the live record at once or waits in the staged table until prove() moves it over;
 * rollback_routed() takes back a routed commit from whichever table holds it. Methods that can
 * change what is published open a RoutingTransition first and then lock the node's stripe, and the
 * _locked helpers count on that stripe being held. Session ids and route versions let a late
 * caller find that its session or route has since been replaced.
 */
#include "mesh/node/internal/intake/peers.h"

#include <utility>
#include <vector>

#include "core/clock.h"
#include "mesh/node/internal/intake/classify.h"
#include "mesh/node/internal/intake/dispatch.h"
#include "transport/path_mtu.h"

namespace vyx::mesh::node::intake {

using transport::SocketAddress;

// The closure captures the peers_ handle and not this object, so it may outlive the PeerTables it
// came from. Each call reads the record as it is then; an unknown node gives nullopt.
transport::PeerSnapshotFn PeerTables::snapshot_fn() const {
  return [peers = peers_](std::uint64_t node_id) -> std::optional<transport::PeerSnapshot> {
    return peers->read(node_id, [](const PeerInfo* p) -> std::optional<transport::PeerSnapshot> {
      if (!p) return std::nullopt;
      transport::PeerSnapshot s;
      s.address = p->address;
      // Only a direct path gets a second address. A relayed peer's address is the hop towards it,
      // not its own.
      if (p->path == PeerPath::kDirect) s.second_address = p->address;
      s.session_generation = p->session_generation;
      return s;
    });
  };
}

// Handles are gathered shard by shard and the sessions touched only afterwards, so no stream is
// signalled from inside the map's callback. The shared pointers keep a session alive if its record
// is removed in between.
void PeerTables::deactivate_sessions() const {
  std::vector<std::shared_ptr<transport::VyxSession>> sessions;
  peers_->for_each_shard([&](const PeerMap::Map& m) {
    for (const auto& [id, peer] : m) {
      if (peer.session) sessions.push_back(peer.session);
    }
  });
  for (const auto& session : sessions) {
    session->set_active(false);
    // A send waiting for credit on one of its streams learns at once that none will come.
    session->for_each_stream([](std::uint64_t, const auto& stream) { stream->signal_credit_raised(); });
  }
}

std::shared_ptr<transport::VyxSession> PeerTables::session_of(std::uint64_t node_id) const {
  return peers_->read(node_id, [](const PeerInfo* p) { return p ? p->session : nullptr; });
}

// The lock is released before invalidate runs, so the callback does not run under it. A transition
// that published nothing only unlocks.
RoutingTransition::~RoutingTransition() {
  lock_.unlock();
  if (published_ && publication_->invalidate) publication_->invalidate(generation_);
}

// Publishes at most once per transition, and does nothing when no callback is set. The generation
// is kept for the destructor, which hands it to invalidate after unlocking.
void RoutingTransition::changed() {
  if (published_ || !publication_->republish_locked) return;
  generation_ = publication_->republish_locked();
  published_ = true;
}

namespace {

// The check and the erase share one write, and an entry that names another node by now stays. An
// address or session id taken over by a different peer thus survives the cleanup of its former
// holder.
template <class Map, class K>
void erase_if_maps_to(Map& map, const K& key, std::uint64_t node_id) {
  map.write(key, [&](auto& m) {
    auto it = m.find(key);
    if (it != m.end() && it->second == node_id) m.erase(it);
  });
}

template <class Map, class K, class V>
void put(Map& map, const K& key, V value) {
  map.write(key, [&](auto& m) { m.insert_or_assign(key, std::move(value)); });
}

// Removes the record and hands it over in one write, so no reader can find a moved-from record in
// the map.
std::optional<PeerInfo> take(PeerTables::PeerMap& map, std::uint64_t node_id) {
  return map.write(node_id, [&](PeerTables::PeerMap::Map& m) -> std::optional<PeerInfo> {
    auto it = m.find(node_id);
    if (it == m.end()) return std::nullopt;
    PeerInfo p = std::move(it->second);
    m.erase(it);
    return p;
  });
}

std::optional<PeerInfo> copy_of(const PeerTables::PeerMap& map, std::uint64_t node_id) {
  return map.read(node_id, [](const PeerInfo* p) -> std::optional<PeerInfo> {
    if (!p) return std::nullopt;
    return *p;
  });
}

// Moves the routes that used `old_addr` to `new_addr`: candidates learned from the peer, and,
// when the old path was direct, direct candidates through the old address.
void repoint(transport::RoutingTable& table, std::uint64_t node_id, const SocketAddress& old_addr,
             const SocketAddress& new_addr, bool old_direct) {
  // The list of destinations may be stale by the time each is handled, so each is observed afresh
  // and changed only while its generation is the one observed. A destination that changed in
  // between is left alone.
  for (std::uint64_t dest : table.destinations_through(node_id, old_addr)) {
    auto obs = table.observe(dest);
    if (!obs) continue;
    const auto& a = obs->authenticated;
    if (a.present && a.learned_from == node_id && a.next_hop == old_addr) {
      auto done = table.install_metered_if_unchanged(dest, obs->generation, node_id, new_addr, a.metric);
      if (!done) continue;
      // The install above has changed the entry, so the generation read earlier no longer fits.
      // Without a second look the guarded install of the direct candidate below would be refused.
      obs = table.observe(dest);
      if (!obs) continue;
    }
    const auto& d = obs->direct;
    if (old_direct && d.present && d.next_hop == old_addr) {
      (void)table.install_metered_if_unchanged(dest, obs->generation, std::nullopt, new_addr, d.metric);
    }
  }
}

// Strictly longer than the timeout: with a timeout of 30 s, a session idle for exactly 30 s is not
// idle yet.
bool is_idle(const transport::VyxSession& s, std::chrono::nanoseconds timeout) {
  return s.idle_ns() > static_cast<std::uint64_t>(timeout.count());
}

}  // namespace

// Looks at which streams exist, not at bytes sent: one stream outside the node's own subprotocols
// is enough. A session with no streams carries no data and may give way in commit_routed().
bool session_carries_data(const transport::VyxSession& s) {
  bool data = false;
  s.for_each_stream([&](std::uint64_t id, const auto&) {
    if (!is_node_subprotocol_stream(id)) data = true;
  });
  return data;
}

PeerInstaller::PeerInstaller(PeerTables tables, std::shared_ptr<transport::RoutingTable> routing,
                             std::shared_ptr<capability::WithdrawalSeqGate> withdrawal_gate, Settings settings)
    : tables_(std::move(tables)),
      routing_(std::move(routing)),
      withdrawal_gate_(std::move(withdrawal_gate)),
      settings_(settings) {}

// Returns null when the session cannot be created, and callers then give up before they change any
// table. `routed_to` is set for relayed peers and gives the session's packets a routing header.
std::shared_ptr<transport::VyxSession> PeerInstaller::make_session(const transport::SessionKeys& keys,
                                                                   const SocketAddress& address,
                                                                   std::optional<std::uint64_t> routed_to) const {
  // The pool gets at least one packet even when the setting is 0.
  auto s = transport::VyxSession::create(keys, address, std::max<std::size_t>(settings_.session_packet_pool, 1),
                                         settings_.default_reliable_streams);
  if (!s) return nullptr;
  (*s)->set_reliability_watch(settings_.reliability_watch);
  if (routed_to) {
    // The encoded header must fill the builder's prefix space exactly, so a change to either size
    // stops the build.
    static_assert(kRoutingHeaderSize == transport::ROUTE_PREFIX_SIZE);
    RoutingHeader h;
    // The header has room for only the low 32 bits of this node's id; the destination is carried
    // in full.
    h.src_id = static_cast<std::uint32_t>(settings_.local_node_id);
    h.dest = *routed_to;
    (*s)->builder_pool().set_route_prefix(h.encode());
  }
  // A configured MTU other than 0 wins, otherwise the kernel is asked. The limit also allows for
  // the address family and, on a routed session, for the routing header.
  if ((*s)->peer_takes_pieces()) {
    // Loopback and jumbo paths take full-size packets: the limit then stays as it is.
    const std::optional<std::size_t> mtu =
        settings_.path_mtu != 0 ? std::optional(settings_.path_mtu) : transport::kernel_path_mtu(address);
    if (mtu) {
      (*s)->fit_packets_to(
          transport::packet_limit_for(transport::datagram_room(*mtu, address.is_v6()), routed_to.has_value()));
    }
  }
  return *s;
}

// Holds one staged record per node, the newest. The live record, its address and its routes stay
// untouched; only the session index learns the new id, so that packets on the staged session can
// be matched to the node.
void PeerInstaller::stage_locked(PeerInfo record) {
  const std::uint64_t node_id = record.node_id;
  const std::uint64_t sid = record.session->session_id();
  auto old = take(*tables_.staged_, node_id);
  // The old id goes before the new one is put in: in the other order, equal ids would lose the
  // fresh entry.
  if (old) erase_if_maps_to(*tables_.session_to_node_, old->session->session_id(), node_id);
  put(*tables_.session_to_node_, sid, node_id);
  put(*tables_.staged_, node_id, std::move(record));
}

// Makes `record` the live one whatever was there before, and brings indexes and routes into line
// with it. The caller holds the node's stripe and has made the decision to replace. Returns the
// version of the route it added, which rollback_routed() later compares.
std::uint64_t PeerInstaller::replace_locked(PeerInfo record) {
  const std::uint64_t node_id = record.node_id;
  // What is needed later is copied out first, since `record` is moved into the map below.
  const std::uint64_t sid = record.session->session_id();
  const SocketAddress addr = record.address;
  const PeerPath path = record.path;
  const bool routed_commit = record.initiator_ephemeral.has_value();
  std::optional<PeerInfo> old = tables_.peers_->write(node_id, [&](PeerTables::PeerMap::Map& m) {
    std::optional<PeerInfo> prev;
    auto it = m.find(node_id);
    if (it != m.end()) prev = std::move(it->second);
    m.insert_or_assign(node_id, std::move(record));
    return prev;
  });
  // A staged claim for the peer is superseded by whatever is installed now.
  if (auto staged = take(*tables_.staged_, node_id); staged && staged->session->session_id() != sid) {
    erase_if_maps_to(*tables_.session_to_node_, staged->session->session_id(), node_id);
  }
  put(*tables_.peer_addr_index_, node_id, addr);
  // Removed before the new id is put in, so that reinstalling under the same session id keeps its
  // entry.
  if (old && old->session) erase_if_maps_to(*tables_.session_to_node_, old->session->session_id(), node_id);
  put(*tables_.session_to_node_, sid, node_id);
  withdrawal_gate_->forget_sender(node_id);

  std::uint64_t version = 0;
  if (routed_commit) {
    // A session answered through a relay touches only the peer's plain candidate and never
    // the direct address map.
    version = routing_->add_route(node_id, addr);
  } else if (path == PeerPath::kDirect) {
    // The old address is dropped from the map only when it differs from the new one and still
    // belongs to this node.
    if (old && old->path == PeerPath::kDirect && old->address != addr) {
      erase_if_maps_to(*tables_.addr_to_node_, old->address, node_id);
    }
    version = routing_->add_authenticated_route(node_id, addr, node_id);
    if (old && old->address != addr) repoint(*routing_, node_id, old->address, addr, old->path == PeerPath::kDirect);
    put(*tables_.addr_to_node_, addr, node_id);
  } else {
    // The peer went from direct to relayed, so its former address no longer identifies it, and
    // routes learned from it through that address are withdrawn. Both use the old address, never
    // `addr`, which is now the relay's.
    if (old && old->path == PeerPath::kDirect) erase_if_maps_to(*tables_.addr_to_node_, old->address, node_id);
    version = routing_->add_route(node_id, addr);
    if (old && old->path == PeerPath::kDirect) {
      for (std::uint64_t dest : routing_->destinations_through(node_id, old->address)) {
        (void)routing_->remove_route_if_from_hop(dest, old->address, node_id, false);
      }
    }
  }
  // Nothing sent on the session replaced is taken any more, nor does anything come on it: the
  // sends waiting on it for credit or acknowledgements learn so at once.
  if (old && old->session && old->session->session_id() != sid) {
    // Marked replaced before the waiters are woken, so that a woken send already finds the session
    // replaced and does not go back to waiting on it.
    old->session->set_replaced();
    old->session->for_each_stream([](std::uint64_t, const auto& stream) { stream->signal_credit_raised(); });
    old->session->piece_send_budget().wake_waiters();
  }
  // The old session handle goes here, still under the stripe.
  old.reset();
  // Counts the installs for whoever watches this value; it changes only after tables and routes
  // are in place.
  tables_.installs_->send_modify([](std::uint64_t& n) { ++n; });
  return version;
}

// Installs a session whose keys are ready. A proved claim replaces the live session; an unproved
// one does so only when there is none, and is staged otherwise. An empty outcome means nothing was
// changed.
PeerTransitionOutcome PeerInstaller::install_peer_transition(std::uint64_t node_id, const PathSpec& path,
                                                             const transport::SessionKeys& keys,
                                                             std::optional<std::uint64_t> expected_session,
                                                             Claim claim) {
  // The transition is opened before the stripe, in the same order as in the other methods, which
  // keeps them from deadlocking. On return the stripe is released first, and then the transition
  // unlocks and invalidates.
  RoutingTransition transition(tables_);
  std::lock_guard stripe(tables_.transition_stripe(node_id));
  auto session = make_session(keys, path.address,
                              path.path == PeerPath::kRelayed ? std::optional<std::uint64_t>(node_id) : std::nullopt);
  if (!session) return {};
  const auto present = tables_.peers_->read(node_id, [](const PeerInfo* p) -> std::optional<std::pair<std::uint64_t, bool>> {
    if (!p || !p->session) return std::nullopt;
    return std::pair{p->session->session_id(), p->proved};
  });
  // A caller that started from a known session must still find it. If it expected session 5 and
  // the peer now has 6, or none, this late result is discarded.
  if (expected_session && (!present || present->first != *expected_session)) return {};

  PeerInfo record;
  record.path = path.path;
  record.address = path.address;
  record.session = std::move(session);
  record.session_generation = keys.session_id;
  record.node_id = node_id;
  record.static_key = keys.remote_static;
  record.proved = claim == Claim::kProved;
  if (path.path == PeerPath::kRelayed) {
    const auto relay = tables_.node_at(path.address);
    // `via` stays empty when the address belongs to no known node, or to the peer itself.
    if (relay && *relay != node_id) record.via = relay;
  }
  if (present && claim == Claim::kClaimed) {
    stage_locked(std::move(record));
    // Staging changes no route, so the version is 0 and nothing is republished.
    return {false, true, keys.session_id, 0};
  }
  const std::uint64_t version = replace_locked(std::move(record));
  transition.changed();
  return {true, false, keys.session_id, version};
}

// Moves a direct peer to the address its session was last heard at, keeping the session. Returns
// false, with nothing changed, when the address belongs to another node or the record no longer
// fits.
bool PeerInstaller::follow_direct_address(std::uint64_t node_id, std::uint64_t session_id,
                                          const SocketAddress& heard_at) {
  RoutingTransition transition(tables_);
  std::lock_guard stripe(tables_.transition_stripe(node_id));
  if (const auto at = tables_.node_at(heard_at); at && *at != node_id) return false;
  const auto moved = tables_.peers_->write(node_id, [&](PeerTables::PeerMap::Map& m) -> std::optional<SocketAddress> {
    auto it = m.find(node_id);
    if (it == m.end()) return std::nullopt;
    PeerInfo& p = it->second;
    // The session must still be the one the packet came on, and the path direct and not made by a
    // routed commit. An unchanged address ends here too, so repeated packets from the same place
    // cost no route updates.
    if (!p.session || p.session->session_id() != session_id || p.path != PeerPath::kDirect ||
        p.initiator_ephemeral || p.address == heard_at) {
      return std::nullopt;
    }
    // Stores the new address and returns the old one, which the steps below need to find what
    // still points there.
    return std::exchange(p.address, heard_at);
  });
  if (!moved) return false;
  erase_if_maps_to(*tables_.addr_to_node_, *moved, node_id);
  put(*tables_.addr_to_node_, heard_at, node_id);
  put(*tables_.peer_addr_index_, node_id, heard_at);
  (void)routing_->add_authenticated_route(node_id, heard_at, node_id);
  // The routes through the old address, the relayed peers' among them, go by the new one.
  repoint(*routing_, node_id, *moved, heard_at, true);
  // So do those peers' records.
  std::vector<std::uint64_t> relayed;
  tables_.peers_->for_each_shard_mut([&](PeerTables::PeerMap::Map& m) {
    for (auto& [id, p] : m) {
      // A relayed peer moves only if it goes through this node and still has the old address; one
      // that has since switched relays keeps its own.
      if (p.path == PeerPath::kRelayed && p.via == node_id && p.address == *moved) {
        p.address = heard_at;
        relayed.push_back(id);
      }
    }
  });
  // Done after the sweep, so that the index is not written from inside the peer map's callback.
  for (const std::uint64_t id : relayed) put(*tables_.peer_addr_index_, id, heard_at);
  tables_.installs_->send_modify([](std::uint64_t& n) { ++n; });
  transition.changed();
  return true;
}

// Redirects an answered routed session to another relay as long as nothing has been heard on it.
// Once the peer has been heard, the path is known to work and stays.
bool PeerInstaller::move_unheard_routed(std::uint64_t node_id, std::uint64_t session_id, const SocketAddress& relay) {
  RoutingTransition transition(tables_);
  std::lock_guard stripe(tables_.transition_stripe(node_id));
  const auto via = tables_.node_at(relay);
  auto move = [&](PeerTables::PeerMap::Map& m) -> std::optional<SocketAddress> {
    auto it = m.find(node_id);
    if (it == m.end()) return std::nullopt;
    PeerInfo& p = it->second;
    // A heard_at() still at the clock's epoch means nothing has arrived on the session. The
    // ephemeral limits the move to sessions made by commit_routed().
    if (!p.session || p.session->session_id() != session_id || p.path != PeerPath::kRelayed ||
        !p.initiator_ephemeral || p.address == relay || p.session->heard_at().time_since_epoch().count() != 0) {
      return std::nullopt;
    }
    p.via = via && *via != node_id ? via : std::nullopt;
    return std::exchange(p.address, relay);
  };
  // A staged record has neither an address index entry nor a route of its own, so changing the
  // record is enough.
  if (tables_.staged_->write(node_id, move)) return true;
  const auto moved = tables_.peers_->write(node_id, move);
  if (!moved) return false;
  put(*tables_.peer_addr_index_, node_id, relay);
  (void)routing_->remove_route_if_from_hop(node_id, *moved, 0, true);
  (void)routing_->add_route(node_id, relay);
  transition.changed();
  return true;
}

// Decides whether an initiator's first message gets a session, and makes it. nullopt means
// refusal, a repeat or a failed session, with nothing changed. With no session present the new one
// goes live at once; otherwise it is staged and the present one keeps working.
std::optional<RoutedCommit> PeerInstaller::commit_routed(std::uint64_t node_id, const Key32& static_key,
                                                         const Key32& ephemeral, const SocketAddress& relay,
                                                         const RoutedOrigin& origin,
                                                         const transport::SessionKeys& keys) {
  RoutingTransition transition(tables_);
  std::lock_guard stripe(tables_.transition_stripe(node_id));
  struct Present {
    Key32 static_key;
    std::optional<Key32> ephemeral;
    std::shared_ptr<transport::VyxSession> session;
    SocketAddress address;
    bool proved = false;
    bool superseded = false;
  };
  auto present = tables_.peers_->read(node_id, [](const PeerInfo* p) -> std::optional<Present> {
    if (!p || !p->session) return std::nullopt;
    return Present{p->static_key, p->initiator_ephemeral, p->session, p->address, p->proved, p->superseded};
  });
  bool new_process = false;
  if (present) {
    bool replace = false;
    // The rules below run in order: a superseded session yields to anything but a repeat; one
    // under a different static key yields only when idle; one under the same key yields when idle
    // or without data streams. A busy session under the same key, met by a new ephemeral, is thus
    // kept unless the next check finds signs of a new process.
    const bool idle = is_idle(*present->session, settings_.session_timeout);
    const bool repeat = present->ephemeral && *present->ephemeral == ephemeral;
    if (present->superseded) {
      // The process that held it is gone: whoever begins a handshake now is a later one.
      new_process = replace = !repeat;
    } else if (present->static_key != static_key) {
      replace = idle;
    } else if (repeat) {
      // Replacing here would change the keys under an initiator that may already use the first
      // answer, since each copy of the message would make another session.
      replace = false;  // a repeated copy of the handshake that made the present session
    } else {
      replace = idle || !session_carries_data(*present->session);
    }
    if (!replace && !repeat && !present->superseded) {
      // Its process, while it lived, would have kept the present session (see the header).
      const bool made_here_and_proved_there = present->static_key != Key32{} && origin.announced;
      // The second sign needs a session already proved and a message that came from the very
      // address that session uses.
      const bool made_there_same_hop = present->static_key == Key32{} && present->proved &&
                                       present->address == origin.came_from;
      new_process = replace = made_here_and_proved_there || made_there_same_hop;
    }
    if (!replace) return std::nullopt;
    // A staged copy of the same first message is a repeat as well.
    const bool staged_repeat = tables_.staged_->read(node_id, [&](const PeerInfo* p) {
      return p && p->initiator_ephemeral && *p->initiator_ephemeral == ephemeral;
    });
    if (staged_repeat) return std::nullopt;
  }
  // Made only after the refusals above, so a refused or repeated message costs no session. The
  // node id gives its packets a routing header.
  auto session = make_session(keys, relay, node_id);
  if (!session) return std::nullopt;
  PeerInfo record;
  record.path = PeerPath::kRelayed;
  record.address = relay;
  record.session = std::move(session);
  record.session_generation = keys.session_id;
  record.node_id = node_id;
  record.static_key = static_key;
  record.initiator_ephemeral = ephemeral;
  // The ephemeral lets later copies of this message be recognised, and also marks the record as a
  // routed commit for replace_locked().
  record.answered_ns = core::mono_ns();
  record.new_process = new_process;
  const auto via = tables_.node_at(relay);
  if (via && *via != node_id) record.via = via;
  if (present) {
    // The initiator of a routed handshake is anonymous: it replaces nothing before its proof.
    stage_locked(std::move(record));
    // Version 0, as no route was added: if this is rolled back, only the staged record and its
    // session id have to go.
    return RoutedCommit{keys.session_id, 0, true, new_process};
  }
  const std::uint64_t version = replace_locked(std::move(record));
  transition.changed();
  return RoutedCommit{keys.session_id, version, false};
}

// Undoes a commit whose reply could not be sent. No earlier session has to be restored: a commit
// goes live only when none was present, and a staged one left the live record alone.
void PeerInstaller::rollback_routed(std::uint64_t node_id, std::uint64_t session_id, std::uint64_t route_version,
                                    const SocketAddress& relay) {
  RoutingTransition transition(tables_);
  std::lock_guard stripe(tables_.transition_stripe(node_id));
  // The session id decides ownership, so a rollback that comes late cannot remove a newer session
  // of the same node.
  auto owns = [&](const PeerInfo* p) { return p && p->session && p->session->session_id() == session_id; };
  if (tables_.staged_->read(node_id, owns)) {
    (void)take(*tables_.staged_, node_id);
    erase_if_maps_to(*tables_.session_to_node_, session_id, node_id);
    return;
  }
  if (!tables_.peers_->read(node_id, owns)) return;  // a later installation owns the peer now
  std::optional<PeerInfo> removed = take(*tables_.peers_, node_id);
  removed.reset();
  transition.changed();
  tables_.peer_addr_index_->write(node_id, [&](auto& m) {
    auto it = m.find(node_id);
    // The index entry is left alone if it has moved to another address since the commit.
    if (it != m.end() && it->second == relay) m.erase(it);
  });
  erase_if_maps_to(*tables_.session_to_node_, session_id, node_id);
  auto obs = routing_->observe(node_id);
  // The route goes only if nothing has changed it since the commit. If the commit returned version
  // 7 and the table now shows 8, something else updated the route, and it stays.
  if (obs && obs->generation == route_version) {
    (void)routing_->remove_route_if_from_hop(node_id, relay, 0, true);
  }
}

// Called once a session has shown that the peer holds its keys. A live session is just marked; a
// matching staged one takes the live place; any other id gives kNone. The result also tells the
// caller whether a different process of the node has taken over.
Proof PeerInstaller::prove(std::uint64_t node_id, std::uint64_t session_id, const std::optional<Key32>& process_key) {
  RoutingTransition transition(tables_);
  std::lock_guard stripe(tables_.transition_stripe(node_id));
  struct Replaced {
    std::optional<Key32> key;
    bool superseded = false;
  };
  std::optional<Replaced> replaced;
  const bool current = tables_.peers_->write(node_id, [&](PeerTables::PeerMap::Map& m) {
    auto it = m.find(node_id);
    if (it == m.end() || !it->second.session) return false;
    if (it->second.session->session_id() != session_id) {
      // Another session is live, so its process key and superseded mark are kept now, before
      // replace_locked() below removes the record they come from.
      replaced = Replaced{it->second.process_key(), it->second.superseded};
      return false;
    }
    it->second.proved = true;
    return true;
  });
  if (current) return Proof::kMarked;
  auto staged = copy_of(*tables_.staged_, node_id);
  if (!staged || !staged->session || staged->session->session_id() != session_id) return Proof::kNone;
  staged->proved = true;
  // The flag set at commit is only a first guess and is cleared from the record, which is about to
  // go live.
  bool new_process = std::exchange(staged->new_process, false);
  if (replaced && replaced->key && process_key) {
    // Two known keys settle it, over the guess made at commit: a flag of true with equal keys
    // still gives kTakenOver.
    new_process = *replaced->key != *process_key;
  } else if (replaced && replaced->superseded) {
    new_process = true;
  }
  if (staged->static_key == Key32{} && process_key) staged->announced_key = process_key;
  (void)take(*tables_.staged_, node_id);
  (void)replace_locked(std::move(*staged));
  transition.changed();
  return new_process ? Proof::kNewProcess : Proof::kTakenOver;
}

// Records which process key a node announces, and marks the live session superseded when the key
// moves on from the one that holds it. The session itself stays in place; the mark lets
// commit_routed() replace it at the next new handshake. Only the stripe is taken, as nothing is
// republished here.
ProcessNote PeerInstaller::note_process(std::uint64_t node_id, const Key32& key, std::uint64_t version,
                                        std::optional<std::uint64_t> on_session) {
  std::lock_guard stripe(tables_.transition_stripe(node_id));
  // The newest word per node; the table is emptied should announcing nodes ever fill it, which
  // only forgets what a later process could be told from.
  std::optional<AnnouncedProcess> before;
  const bool newest = tables_.announced_processes_->write(node_id, [&](PeerTables::ProcessMap::Map& m) {
    auto it = m.find(node_id);
    if (it != m.end()) {
      before = it->second;
      // An equal or older version changes nothing in the table. With version 5 stored, another 5
      // or a late 4 leaves `newest` false, so neither can supersede a session below.
      if (version <= it->second.version) return false;
      it->second = AnnouncedProcess{key, version};
      return true;
    }
    m.emplace(node_id, AnnouncedProcess{key, version});
    return true;
  });
  // Checked only when a node is new to the table, since an update does not make it grow. The entry
  // just added survives the clearing.
  if (newest && !before && tables_.announced_processes_->size() > kMaxAnnouncedProcesses) {
    tables_.announced_processes_->for_each_shard_mut([&](PeerTables::ProcessMap::Map& m) {
      boost::unordered::erase_if(m, [&](const auto& kv) { return kv.first != node_id; });
    });
  }
  std::optional<PathSpec> gone_by;
  std::uint64_t gone_via = 0;
  const ProcessNote note = tables_.peers_->write(node_id, [&](PeerTables::PeerMap::Map& m) {
    auto it = m.find(node_id);
    if (it == m.end() || !it->second.session) return ProcessNote::kNothing;
    PeerInfo& p = it->second;
    // The process that sent an announcement over a session holds that session.
    if (on_session && p.session->session_id() == *on_session && !p.process_key()) p.announced_key = key;
    // Read after the step above, which may just have recorded the key for this session.
    const auto held = p.process_key();
    if (!held) return ProcessNote::kNothing;
    if (*held == key) return ProcessNote::kSame;
    // Needs a fresh announcement and an earlier one that named the holder. If the session is held
    // by key A, A was announced at version 3 and B comes at 4, it is superseded; without the word
    // for A, B proves nothing and the session stays as it is.
    if (!newest || p.superseded || !before || before->key != *held) return ProcessNote::kNothing;
    p.superseded = true;
    // Copied out so that the route is removed after the map's write has ended.
    gone_by = PathSpec{p.path, p.address};
    // 0 stands for a relay whose node id is not known.
    gone_via = p.path == PeerPath::kRelayed ? p.via.value_or(0) : node_id;
    return ProcessNote::kSuperseded;
  });
  // The routes to the node by the old process's way led to where that process was: the relay
  // it was reached through need not reach the new one. An answer to the new process's
  // handshake goes the way routes lead, so it would be lost there; the routes the new
  // process's announcements teach take their place.
  if (gone_by) (void)routing_->remove_route_if_from_hop(node_id, gone_by->address, gone_via, true);
  return note;
}

}  // namespace vyx::mesh::node::intake
