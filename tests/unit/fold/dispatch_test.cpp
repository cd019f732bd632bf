/*
 * Sends encoded, signed announcements through the fold router and checks which are applied and how
 * the others are refused. The router reads the kind at the front of a frame and passes the frame
 * to the adapter registered for that kind, which checks it against the peer's id before the fold
 * sees it. Refusals therefore come at several stages: no readable kind, no adapter, a failed frame
 * check, or the fold's own rules. The tests tell these stages apart by error code and by the
 * fold's counters.
 */
#include <gtest/gtest.h>

#include "mesh/fold/dispatch.h"
#include "support.h"

namespace {

using namespace vyx;
using namespace vyx::mesh::fold;
using test::Publisher;

// Three folds behind one router. The members stay reachable, so a test can look into a fold after
// routing a frame to it.
struct Node {
  std::shared_ptr<CapabilityFoldHandle> cap = CapabilityFoldHandle::create();
  std::shared_ptr<ReservationFoldHandle> res = ReservationFoldHandle::create();
  std::shared_ptr<IslandFoldHandle> islands = IslandFoldHandle::create();
  FoldRegistry router;
  // This registers kinds 1, 3 and 4. Kind 2 stays free, and the prefix test relies on that.
  Node() {
    router.insert(std::make_shared<FoldDispatchAdapter<CapabilityFold>>(cap));
    router.insert(std::make_shared<FoldDispatchAdapter<ReservationFold>>(res));
    router.insert(std::make_shared<FoldDispatchAdapter<IslandTopologyFold>>(islands));
  }
};

TEST(FoldRouter, KindPrefixErrors) {
  Node node;
  const Publisher p(1);
  struct Case {
    Bytes frame;
    RouteError::Code code;
    std::uint16_t kind = 0;
  };
  // The kind is a varint that must fit 16 bits. `81` announces a further byte that never comes,
  // and `ff ff 04` is 127 + 127 * 128 + 4 * 16384 = 81919, above 65535. `80 01` is a good 128 with
  // no adapter. A lone `04` finds its adapter but has nothing left to decode. Only an unregistered
  // kind is reported back in the error.
  const Case cases[] = {
      {{}, RouteError::Code::MalformedKind},
      {{0x81}, RouteError::Code::MalformedKind},
      {{0xff, 0xff, 0x04}, RouteError::Code::MalformedKind},
      {{0x02, 0x00}, RouteError::Code::UnregisteredKind, 2},
      {{0x80, 0x01}, RouteError::Code::UnregisteredKind, 128},
      {{0x04}, RouteError::Code::Wire},
  };
  for (const auto& c : cases) {
    auto r = node.router.try_route(p.id(), c.frame);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().code, c.code);
    EXPECT_EQ(r.error().kind, c.kind);
  }
  auto wire = node.router.try_route(p.id(), Bytes{0x04});
  EXPECT_EQ(wire.error().wire.code, WireError::Code::Decode);
}

TEST(FoldRouter, SignedFrameFromItsPublisherIsAppliedOnce) {
  Node node;
  const Publisher p(1);
  const Bytes frame = p.signed_copy(test::island(p.node_id(), 1, 7)).encode();
  EXPECT_EQ(node.router.try_route(p.id(), frame), ApplyOutcome::Inserted);
  EXPECT_EQ(node.islands->counters().rejected.load(), 0u);
  // Replaying the frame is not an error: it passes the checks again, and the fold turns it down
  // because the generation is not newer. The outcome is Rejected and the counter goes up.
  EXPECT_EQ(node.router.try_route(p.id(), frame), ApplyOutcome::Rejected);
  EXPECT_EQ(node.islands->counters().rejected.load(), 1u);
}

// A claim carries its start in the header's word: signed with the rest, checked and kept with
// the entry; a node that does not read it takes the frame all the same.
TEST(FoldRouter, AReservationCarryingItsClaimStartIsTakenAndKeepsIt) {
  Node node;
  const Publisher p(1);
  auto ann = test::reservation(p.node_id(), 1, 7, ReservationState::reserved(p.node_id(), 9'000));
  // Set before signing, since the signature covers it; changing the word afterwards would make the
  // frame invalid.
  ann.header.reserved_word = 1'234'567;
  EXPECT_EQ(node.router.try_route(p.id(), p.signed_copy(ann).encode()), ApplyOutcome::Inserted);
  node.res->read([](const auto& state) { EXPECT_EQ(state.entries.at(7).reserved_word, 1'234'567u); });
}

// Each refusal leaves the fold and every counter as they were; the checks run cheapest first,
// so a placeholder or a wrong length is refused even from an id that is no curve point.
TEST(FoldRouter, RefusalsInCheckOrder) {
  Node node;
  const Publisher p(1), relay(2);
  mesh::identity::EntityId not_a_point(std::array<std::uint8_t, 32>{
      0xec, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
      0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f});
  auto good = p.signed_copy(test::island(p.node_id(), 1, 7));
  auto zero = good;
  // Full length but all zero, so it is the placeholder check that refuses it and not the length
  // check.
  zero.signature.assign(64, 0);
  auto short_sig = good;
  short_sig.signature.resize(63);
  auto long_sig = good;
  long_sig.signature.push_back(1);
  // The relay's signature is good, but the header still names the first publisher, so this frame
  // gets past the signature check and fails on the node id.
  auto resigned = relay.signed_copy(good);
  // Correctly signed with generation 0, so only the fold itself can object.
  auto gen0 = p.signed_copy(test::island(p.node_id(), 0, 7));
  struct Case {
    const char* name;
    Bytes frame;
    mesh::identity::EntityId peer;
    WireError error;
  };
  // The first two cases have two faults each, a bad signature field and a bad peer id. The error
  // they return shows which check ran first.
  const Case cases[] = {
      {"placeholder before key check", zero.encode(), not_a_point, WireError::placeholder()},
      {"63-byte signature", short_sig.encode(), not_a_point, WireError::signature_length(63)},
      {"65-byte signature", long_sig.encode(), p.id(), WireError::signature_length(65)},
      {"peer id not a point", good.encode(), not_a_point, WireError::invalid_public_key()},
      {"relayed frame", good.encode(), relay.id(), WireError::signature_invalid()},
      {"relay re-signed", resigned.encode(), relay.id(),
       WireError::node_id_mismatch(p.node_id(), relay.node_id())},
  };
  for (const auto& c : cases) {
    auto r = node.router.try_route(c.peer, c.frame);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().wire, c.error) << c.name << ": " << r.error().message();
  }
  // Checked before the generation 0 frame is sent, because that one does reach the fold.
  EXPECT_EQ(node.islands->stats().applied, 0u);
  EXPECT_EQ(node.islands->change_counter(), 0u);

  auto r = node.router.try_route(p.id(), gen0.encode());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().wire, WireError::apply(FoldError::invalid_generation(p.node_id())));
  // The refusal came from the fold and so is counted, unlike those in the table, which ended
  // before it.
  EXPECT_EQ(node.islands->counters().rejected.load(), 1u);
}

TEST(FoldRouter, DispatcherCalledWithAnotherKindRefusesAfterVerifying) {
  Node node;
  const Publisher p(1);
  // A reservation frame that also decodes as ... itself, handed to the island dispatcher.
  auto res = p.signed_copy(test::reservation(p.node_id(), 1, 7, ReservationState::released()));
  // The adapter is called directly, as the router would pick the one that fits the frame's kind.
  FoldDispatchAdapter<IslandTopologyFold> islands(node.islands);
  EXPECT_FALSE(islands.dispatch(res.encode(), p.id()).has_value());
  // An island frame whose payload decodes as a reservation: verified, then KindMismatch.
  SignedAnnouncement<ReservationAnnouncement> as_res{test::header(kIslandKind, p.node_id(), 1),
                                                     {7, ReservationState::released()}, {}};
  // Signed only once the header holds the island kind, so the signature is valid and the mismatch
  // is the only thing left to refuse.
  as_res = p.signed_copy(as_res);
  FoldDispatchAdapter<ReservationFold> reservations(node.res);
  auto r = reservations.dispatch(as_res.encode(), p.id());
  ASSERT_FALSE(r.has_value());
  // The frame's kind comes first, then the kind of the fold that was asked.
  EXPECT_EQ(r.error(), WireError::kind_mismatch(4, 3));
}

TEST(FoldRouter, StatsOfEveryFold) {
  Node node;
  auto stats = node.router.stats();
  ASSERT_EQ(stats.size(), 3u);
  // Keyed by kind, so the order in which the router lists its folds doesn't matter. The size is
  // checked first because two entries of one kind would merge here.
  std::map<std::uint16_t, std::string> labels;
  for (const auto& s : stats) labels[s.kind_id] = s.label;
  EXPECT_EQ(labels, (std::map<std::uint16_t, std::string>{
                        {1, "fold:cap:"}, {3, "fold:res:"}, {4, "fold:island:"}}));
}

}  // namespace
