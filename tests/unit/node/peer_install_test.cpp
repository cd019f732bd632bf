// Installing peer sessions into a node's tables: the address maps, the session index and the
// routes follow the current session; claims on a connected node id wait for their proof.
#include <gtest/gtest.h>

#include "mesh/node/internal/intake/dispatch.h"
#include "mesh/node/internal/intake/peers.h"
#include "mesh/node/internal/transport/transport_state.h"
#include "support/node_access.h"
#include "unit/node/intake_fixture.h"

namespace vyx::mesh::node {
namespace {

using intake::Claim;
using intake::PathSpec;
using intake::PeerPath;
using transport::SessionKeys;
using transport::SocketAddress;

SessionKeys keys(std::uint64_t session_id, std::uint8_t static_key = 0) {
  SessionKeys k;
  k.session_id = session_id;
  k.remote_static.fill(static_key);
  return k;
}

class PeerInstall : public testing::NodeTest {
 protected:
  void SetUp() override { n = make(); }
  intake::PeerInstaller& installer() { return *node_access::intake(*n).installer(); }
  const intake::PeerTables& t() { return node_access::peers(*n); }
  transport::RoutingTable& routes() { return *node_access::transport(*n).routing_table(); }
  std::optional<std::uint64_t> node_at(const SocketAddress& a) {
    return t().node_at(a);
  }
  std::optional<std::uint64_t> owner_of(std::uint64_t sid) {
    return t().session_to_node()->read(sid, [](const std::uint64_t* v) { return v ? std::optional(*v) : std::nullopt; });
  }
  std::uint64_t current(std::uint64_t node) {
    auto s = t().session_of(node);
    return s ? s->session_id() : 0;
  }

  static constexpr std::uint64_t kPeer = 0x70;
  const SocketAddress addr_a = SocketAddress::v4(0x7f000001, 4001);
  const SocketAddress addr_b = SocketAddress::v4(0x7f000001, 4002);
  const SocketAddress relay = SocketAddress::v4(0x7f000001, 4003);
  std::shared_ptr<MeshNode> n;
};

TEST_F(PeerInstall, ACopyOfTheTablesSeesInstallationsAndItsLookupsFollowThePath) {
  const intake::PeerTables copy = t();  // as the installer and the node's loops hold them
  n->install_peer_transition(kPeer, {PeerPath::kDirect, addr_a}, keys(11), std::nullopt, Claim::kProved);
  EXPECT_TRUE(copy.connected(kPeer));
  EXPECT_EQ(copy.address_of(kPeer), addr_a);
  EXPECT_EQ(copy.node_at(addr_a), kPeer);

  // Through a relay the packets go to the relay, and the direct address names nobody any more.
  n->install_peer_transition(kPeer, {PeerPath::kRelayed, relay}, keys(12), std::nullopt, Claim::kProved);
  EXPECT_EQ(copy.address_of(kPeer), relay);
  EXPECT_EQ(copy.session_of(kPeer)->session_id(), 12u);
  EXPECT_FALSE(copy.node_at(addr_a));
  EXPECT_FALSE(copy.node_at(relay));
  EXPECT_FALSE(copy.connected(0x71));
  EXPECT_FALSE(copy.address_of(0x71));
}

TEST_F(PeerInstall, ANewDirectPeerIsNamedByEveryTableWithOneAuthenticatedRoute) {
  const auto out = n->install_peer_transition(kPeer, {PeerPath::kDirect, addr_a}, keys(11), std::nullopt, Claim::kProved);
  EXPECT_TRUE(out.installed);
  EXPECT_EQ(out.session_id, 11u);
  EXPECT_EQ(current(kPeer), 11u);
  EXPECT_EQ(node_at(addr_a), kPeer);
  EXPECT_EQ(owner_of(11), kPeer);
  EXPECT_TRUE(t().peer_addr_index()->contains(kPeer));
  EXPECT_EQ(routes().lookup_authenticated(kPeer), (std::pair<std::uint64_t, SocketAddress>{kPeer, addr_a}));

  // Again at the same address: the new session replaces the old in the index.
  n->install_peer_transition(kPeer, {PeerPath::kDirect, addr_a}, keys(12), std::nullopt, Claim::kProved);
  EXPECT_EQ(current(kPeer), 12u);
  EXPECT_FALSE(owner_of(11));
  EXPECT_EQ(node_at(addr_a), kPeer);
}

TEST_F(PeerInstall, MovingToAnotherAddressRepointsTheRoutesThatUsedTheOldOne) {
  constexpr std::uint64_t kBehind = 0x71;
  n->install_peer_transition(kPeer, {PeerPath::kDirect, addr_a}, keys(11), std::nullopt, Claim::kProved);
  routes().add_authenticated_route(kBehind, addr_a, kPeer);
  n->install_peer_transition(kPeer, {PeerPath::kDirect, addr_b}, keys(12), std::nullopt, Claim::kProved);
  EXPECT_FALSE(node_at(addr_a));
  EXPECT_EQ(node_at(addr_b), kPeer);
  EXPECT_EQ(routes().lookup(kBehind), addr_b);
  EXPECT_EQ(routes().lookup(kPeer), addr_b);
}

TEST_F(PeerInstall, DirectToRelayedDropsTheAddressAndWithdrawsRoutesThroughThePeer) {
  constexpr std::uint64_t kBehind = 0x71;
  n->install_peer_transition(kPeer, {PeerPath::kDirect, addr_a}, keys(11), std::nullopt, Claim::kProved);
  routes().add_authenticated_route(kBehind, addr_a, kPeer);
  const auto before = routes().destination_count();
  n->install_peer_transition(kPeer, {PeerPath::kRelayed, relay}, keys(12), std::nullopt, Claim::kProved);
  EXPECT_FALSE(node_at(addr_a));
  EXPECT_FALSE(node_at(relay));
  EXPECT_FALSE(routes().lookup(kBehind));
  EXPECT_EQ(routes().destination_count(), before - 1);
  EXPECT_EQ(routes().lookup(kPeer), relay);
}

TEST_F(PeerInstall, AnExpectedSessionThatIsNotCurrentChangesNothing) {
  EXPECT_FALSE(n->install_peer_transition(kPeer, {PeerPath::kDirect, addr_a}, keys(11), 5, Claim::kProved).installed);
  EXPECT_FALSE(t().connected(kPeer));
  n->install_peer_transition(kPeer, {PeerPath::kDirect, addr_a}, keys(11), std::nullopt, Claim::kProved);
  EXPECT_FALSE(n->install_peer_transition(kPeer, {PeerPath::kDirect, addr_b}, keys(12), 10, Claim::kProved).installed);
  EXPECT_EQ(current(kPeer), 11u);
  EXPECT_TRUE(n->install_peer_transition(kPeer, {PeerPath::kDirect, addr_b}, keys(12), 11, Claim::kProved).installed);
  EXPECT_EQ(current(kPeer), 12u);
}

// Mended: any holder of the mesh key could claim a connected node id in a handshake it started
// and take over that node's session.
TEST_F(PeerInstall, AClaimOnAConnectedNodeIdIsStagedUntilProved) {
  n->install_peer_transition(kPeer, {PeerPath::kDirect, addr_a}, keys(11, 9), std::nullopt, Claim::kProved);
  const auto out = n->install_peer_transition(kPeer, {PeerPath::kDirect, addr_b}, keys(12), std::nullopt, Claim::kClaimed);
  EXPECT_FALSE(out.installed);
  EXPECT_TRUE(out.staged);
  EXPECT_EQ(current(kPeer), 11u);
  EXPECT_EQ(node_at(addr_a), kPeer);
  EXPECT_FALSE(node_at(addr_b));
  EXPECT_EQ(routes().lookup(kPeer), addr_a);
  EXPECT_EQ(owner_of(12), kPeer);  // found by its packets, which may carry only the proof

  EXPECT_FALSE(n->prove_peer_session(kPeer, 99));
  EXPECT_EQ(current(kPeer), 11u);
  EXPECT_TRUE(n->prove_peer_session(kPeer, 12));
  EXPECT_EQ(current(kPeer), 12u);
  EXPECT_FALSE(owner_of(11));
  EXPECT_EQ(node_at(addr_b), kPeer);
  EXPECT_EQ(routes().lookup(kPeer), addr_b);
  EXPECT_FALSE(t().staged()->contains(kPeer));
}

TEST_F(PeerInstall, AClaimOnANewNodeIdIsInstalledUnprovedAndItsProofMarksIt) {
  n->install_peer_transition(kPeer, {PeerPath::kDirect, addr_a}, keys(11), std::nullopt, Claim::kClaimed);
  auto proved = [&] { return t().peers()->read(kPeer, [](const intake::PeerInfo* p) { return p && p->proved; }); };
  EXPECT_EQ(current(kPeer), 11u);
  EXPECT_FALSE(proved());
  EXPECT_TRUE(n->prove_peer_session(kPeer, 11));
  EXPECT_TRUE(proved());
}

TEST_F(PeerInstall, RoutedCommitsRefuseRepeatsAndLiveSessionsAndRollBackOnlyTheirOwn) {
  const Key32 eph{1};
  auto first = installer().commit_routed(kPeer, Key32{}, eph, relay, {relay, false}, keys(21));
  ASSERT_TRUE(first);
  EXPECT_FALSE(first->staged);
  EXPECT_EQ(current(kPeer), 21u);
  EXPECT_EQ(routes().lookup(kPeer), relay);
  EXPECT_FALSE(node_at(relay));
  // The same first message again.
  EXPECT_FALSE(installer().commit_routed(kPeer, Key32{}, eph, relay, {relay, false}, keys(22)));
  // Another static key while the session is live.
  EXPECT_FALSE(installer().commit_routed(kPeer, Key32{5}, Key32{2}, relay, {relay, false}, keys(23)));
  // Same key, new ephemeral, session not busy: staged, never replacing before its proof.
  auto second = installer().commit_routed(kPeer, Key32{}, Key32{3}, relay, {relay, false}, keys(24));
  ASSERT_TRUE(second);
  EXPECT_TRUE(second->staged);
  EXPECT_EQ(current(kPeer), 21u);
  // Its rollback removes the staged claim only.
  installer().rollback_routed(kPeer, 24, second->route_version, relay);
  EXPECT_FALSE(t().staged()->contains(kPeer));
  EXPECT_EQ(current(kPeer), 21u);
  // A rollback after a later installation removes nothing.
  n->install_peer_transition(kPeer, {PeerPath::kDirect, addr_a}, keys(25), std::nullopt, Claim::kProved);
  installer().rollback_routed(kPeer, 21, first->route_version, relay);
  EXPECT_EQ(current(kPeer), 25u);
  // The rollback of the live routed commit removes the peer.
  auto other = installer().commit_routed(0x72, Key32{}, eph, relay, {relay, false}, keys(31));
  ASSERT_TRUE(other);
  installer().rollback_routed(0x72, 31, other->route_version, relay);
  EXPECT_FALSE(t().connected(0x72));
  EXPECT_FALSE(owner_of(31));
  EXPECT_FALSE(routes().lookup(0x72));
}

// A routed first message over the peer's live, busy session: taken (staged, as a new process's)
// only where the peer's process holding that session would not have begun it; a proof then
// replaces the old process's session and says so. Anything else is refused as before.
TEST_F(PeerInstall, AFreshRoutedHandshakeOverALiveSessionIsStagedAsANewProcessOnlyWhereItsHolderWouldNotSendIt) {
  enum class Present { kMadeHere, kMadeThereProved, kMadeThereUnproved };
  struct Case {
    const char* name;
    Present present;
    Key32 ephemeral;
    intake::RoutedOrigin origin;
    bool taken;
  };
  const Key32 made_with{1};
  const Case cases[] = {
      {"made here, proved there, new handshake through its relay", Present::kMadeHere, Key32{2}, {relay, true}, true},
      {"made here, proved there, new handshake by another way", Present::kMadeHere, Key32{2}, {addr_a, true}, true},
      {"made here, no announcement of ours proved it there", Present::kMadeHere, Key32{2}, {relay, false}, false},
      {"made there and proved, new handshake by the same hop", Present::kMadeThereProved, Key32{2}, {relay, false}, true},
      {"made there and proved, a copy of its own first message", Present::kMadeThereProved, made_with, {relay, true},
       false},
      {"made there and proved, another relay or a direct upgrade", Present::kMadeThereProved, Key32{2}, {addr_a, true},
       false},
      {"made there, not proved: a retry after a lost answer", Present::kMadeThereUnproved, Key32{2}, {relay, true},
       false},
  };
  std::uint64_t node = 0x80;
  for (const auto& c : cases) {
    ++node;
    if (c.present == Present::kMadeHere) {
      n->install_peer_transition(node, {PeerPath::kRelayed, relay}, keys(node * 10, 9), std::nullopt, Claim::kProved);
    } else {
      ASSERT_TRUE(installer().commit_routed(node, Key32{}, made_with, relay, {relay, false}, keys(node * 10))) << c.name;
      if (c.present == Present::kMadeThereProved) {
        ASSERT_EQ(installer().prove(node, node * 10), intake::Proof::kMarked);
      }
    }
    // A call in flight: the session carries data.
    t().session_of(node)->get_or_create_stream(0x10000);
    const auto fresh = installer().commit_routed(node, Key32{}, c.ephemeral, relay, c.origin, keys(node * 10 + 1));
    ASSERT_EQ(fresh.has_value(), c.taken) << c.name;
    // The live session stays until a proof, whatever came.
    EXPECT_EQ(current(node), node * 10) << c.name;
    if (!c.taken) continue;
    EXPECT_TRUE(fresh->staged && fresh->new_process) << c.name;
    EXPECT_EQ(installer().prove(node, node * 10 + 1), intake::Proof::kNewProcess) << c.name;
    EXPECT_EQ(current(node), node * 10 + 1) << c.name;
  }
}

// What the peer's signed announcements, naming its process's static key, tell about its session:
// a newer announcement naming another key than the session's process, after one of that process
// was seen, marks the session superseded (once); without that earlier word, or when it came
// from another process, or for an older version, nothing is concluded.
TEST_F(PeerInstall, ANewerAnnouncementOfAnotherProcessSupersedesTheSessionOnlyAfterOneOfItsOwn) {
  using intake::ProcessNote;
  const Key32 k0{7}, k1 = keys(0, 1).remote_static, k2{2, 2};
  struct Note {
    Key32 key;
    std::uint64_t version;
    ProcessNote expect;
  };
  struct Case {
    const char* name;
    std::vector<Note> notes;
  };
  const Case cases[] = {
      {"its own word, then a later process's", {{k1, 100, ProcessNote::kSame}, {k2, 200, ProcessNote::kSuperseded},
                                                 {k2, 201, ProcessNote::kNothing}}},
      {"a later process's word with none of its own before", {{k2, 200, ProcessNote::kNothing}}},
      {"the word before was another process's", {{k0, 50, ProcessNote::kNothing}, {k2, 200, ProcessNote::kNothing}}},
      {"an older version of another key", {{k1, 100, ProcessNote::kSame}, {k2, 90, ProcessNote::kNothing}}},
  };
  std::uint64_t node = 0x90;
  for (const auto& c : cases) {
    ++node;
    n->install_peer_transition(node, {PeerPath::kRelayed, relay}, keys(node * 10, 1), std::nullopt, Claim::kProved);
    ASSERT_EQ(routes().lookup(node), relay) << c.name;
    for (const auto& note : c.notes) {
      EXPECT_EQ(installer().note_process(node, note.key, note.version, std::nullopt), note.expect) << c.name;
    }
    const bool superseded = t().peers()->read(node, [](const intake::PeerInfo* p) { return p->superseded; });
    EXPECT_EQ(superseded, c.notes.size() > 1 && c.notes[1].expect == ProcessNote::kSuperseded) << c.name;
    // The route by the old process's relay goes with it.
    EXPECT_EQ(routes().lookup(node).has_value(), !superseded) << c.name;
    if (!superseded) continue;
    // Any new first message but a copy of the old one is taken, however it came, as a new
    // process's, and a proof naming the new key says so.
    t().session_of(node)->get_or_create_stream(0x10000);
    const auto fresh = installer().commit_routed(node, Key32{}, Key32{4}, addr_a, {addr_a, false}, keys(node * 10 + 1));
    ASSERT_TRUE(fresh && fresh->staged && fresh->new_process) << c.name;
    EXPECT_EQ(installer().prove(node, node * 10 + 1, k2), intake::Proof::kNewProcess) << c.name;
  }
}

// A session this node answered learns its process's key from the announcement that came over
// it (not from one that came another way); a proof then compares keys: the same key is the same
// process, whatever the staging guessed, and another key a new one.
TEST_F(PeerInstall, AnAnsweredSessionLearnsItsProcessKeyAndAProofComparesKeys) {
  using intake::ProcessNote;
  const Key32 k1{1, 1}, k2{2, 2};
  // Answered, proved; a word from elsewhere teaches nothing, the one on the session does.
  ASSERT_TRUE(installer().commit_routed(kPeer, Key32{}, Key32{1}, relay, {relay, false}, keys(21)));
  EXPECT_EQ(installer().note_process(kPeer, k1, 100, 99), ProcessNote::kNothing);
  EXPECT_EQ(installer().prove(kPeer, 21, k1), intake::Proof::kMarked);
  EXPECT_EQ(installer().note_process(kPeer, k1, 101, 21), ProcessNote::kSame);
  EXPECT_EQ(t().peers()->read(kPeer, [](const intake::PeerInfo* p) { return p->announced_key; }), k1);

  // Busy and live: a handshake by the same hop is staged as a new process's, but its proof
  // names the same process: the session is taken over, nothing more.
  t().session_of(kPeer)->get_or_create_stream(0x10000);
  auto again = installer().commit_routed(kPeer, Key32{}, Key32{2}, relay, {relay, false}, keys(22));
  ASSERT_TRUE(again && again->new_process);
  EXPECT_EQ(installer().prove(kPeer, 22, k1), intake::Proof::kTakenOver);
  EXPECT_EQ(current(kPeer), 22u);
  EXPECT_EQ(t().peers()->read(kPeer, [](const intake::PeerInfo* p) { return p->announced_key; }), k1);

  // Not busy: staged as a plain claim, and its proof naming another key is a new process's.
  auto other = installer().commit_routed(kPeer, Key32{}, Key32{3}, relay, {relay, false}, keys(23));
  ASSERT_TRUE(other && other->staged && !other->new_process);
  EXPECT_EQ(installer().prove(kPeer, 23, k2), intake::Proof::kNewProcess);
  // Without a key (a peer that names none) the staging's mark decides, as before.
  t().session_of(kPeer)->get_or_create_stream(0x10000);
  auto unnamed = installer().commit_routed(kPeer, Key32{}, Key32{5}, relay, {relay, false}, keys(24));
  ASSERT_TRUE(unnamed && unnamed->new_process);
  EXPECT_EQ(installer().prove(kPeer, 24), intake::Proof::kNewProcess);
}

}  // namespace
}  // namespace vyx::mesh::node
