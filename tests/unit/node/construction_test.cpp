#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <limits>

#include "mesh/fold/dispatch.h"
#include "mesh/node/config.h"
#include "mesh/node/internal/announce/announce.h"
#include "mesh/node/internal/announce/cycle.h"
#include "mesh/node/internal/channels/channels.h"
#include "mesh/node/internal/channels/publish.h"
#include "mesh/node/internal/connect/connect.h"
#include "mesh/node/internal/connect/nat.h"
#include "mesh/node/internal/connect/reflex_address.h"
#include "mesh/node/internal/discovery/subnet_control.h"
#include "mesh/node/internal/discovery/subnets.h"
#include "mesh/node/internal/hooks/storage_hooks.h"
#include "mesh/node/internal/intake/peers.h"
#include "mesh/node/internal/lifecycle/lifecycle.h"
#include "mesh/node/internal/liveness/liveness.h"
#include "mesh/node/internal/org/org_state.h"
#include "mesh/node/internal/rpc/rpc_tables.h"
#include "mesh/node/internal/sensing/sensing.h"
#include "mesh/node/internal/transport/transport_state.h"
#include "mesh/node/membership_requests.h"
#include "mesh/subnet/provision.h"
#include "support/node_access.h"
#include "unit/node/node_fixture.h"

namespace vyx::mesh::node {
namespace {

using namespace std::chrono_literals;
using testing::loopback_config;

class Construction : public testing::NodeTest {};

subnet::NamedSubnetExport export_named(std::string name) { return {std::move(name), {}, {}}; }

// Every refusal comes before any socket is bound: the process holds no more descriptors
// afterwards than before.
TEST_F(Construction, RefusalsCarryTheirKindAndTextAndLeaveNoSocket) {
  struct Case {
    const char* name;
    std::function<void(MeshNodeConfig&)> change;
    bus::AdapterErrc code;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"empty export name", [](MeshNodeConfig& c) { c.subnet_exports = {export_named("")}; }, bus::AdapterErrc::kFatal,
       "fatal error: subnet:empty_export_name"},
      {"repeated export name",
       [](MeshNodeConfig& c) { c.subnet_exports = {export_named("a"), export_named("b"), export_named("a")}; },
       bus::AdapterErrc::kFatal, "fatal error: subnet:duplicate_export_name"},
      {"emission without authority", [](MeshNodeConfig& c) { c.emit_owner_cert = true; }, bus::AdapterErrc::kFatal,
       "fatal error: emit_owner_cert requires node_authority_dir: emission is sourced only from an adopted "
       "authority"},
  };
  const std::size_t fds = testing::fd_count();
  for (const auto& c : cases) {
    auto config = loopback_config();
    c.change(config);
    auto r = create(std::move(config));
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(to_adapter_error(r.error()).code, c.code) << c.name;
    EXPECT_EQ(bus::message(to_adapter_error(r.error())), c.text) << c.name;
  }
  EXPECT_EQ(testing::fd_count(), fds);
}

// The node's socket reuses addresses, so the port is held by a socket that does not.
TEST_F(Construction, AnAddressInUseIsAConnectionErrorAndReleasesEverything) {
  const int holder = ::socket(AF_INET, SOCK_DGRAM, 0);
  const auto any = transport::SocketAddress::v4(0x7f000001, 0);
  ASSERT_EQ(::bind(holder, any.sockaddr_ptr(), any.sockaddr_len()), 0);
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  ::getsockname(holder, reinterpret_cast<sockaddr*>(&ss), &len);
  auto config = loopback_config();
  config.bind_addr = *transport::SocketAddress::from_sockaddr(reinterpret_cast<sockaddr*>(&ss), len);
  const std::size_t fds = testing::fd_count();
  auto r = create(std::move(config));
  ::close(holder);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(to_adapter_error(r.error()).code, bus::AdapterErrc::kConnection);
  EXPECT_TRUE(bus::message(to_adapter_error(r.error())).starts_with("connection error: bind failed: ")) << bus::message(to_adapter_error(r.error()));
  EXPECT_NE(bus::message(to_adapter_error(r.error())).find("in use"), std::string::npos) << bus::message(to_adapter_error(r.error()));
  EXPECT_EQ(testing::fd_count(), fds - 1);
}

TEST_F(Construction, AFreshNodeHoldsItsIdentityANewNoiseKeyAndEmptyParts) {
  const auto id = identity::EntityKeypair::generate();
  auto a = create(loopback_config(), id);
  auto b = create(loopback_config(), id);
  ASSERT_TRUE(a && b);
  MeshNode& n = **a;
  EXPECT_EQ(n.node_id(), id.node_id());
  EXPECT_EQ((*b)->node_id(), id.node_id());
  EXPECT_NE(n.keys().static_keypair.public_key, (*b)->keys().static_keypair.public_key);
  EXPECT_EQ(n.keys().identity->entity_id(), id.entity_id());

  EXPECT_NE(n.local_address().port(), 0);
  EXPECT_FALSE(node_access::transport(n).router()->is_running());
  EXPECT_EQ(node_access::transport(n).routing_table()->max_route_age(), 90s);
  EXPECT_EQ(node_access::transport(n).routing_table()->destination_count(), 0u);
  EXPECT_EQ(node_access::peers(n).peers()->size(), 0u);
  EXPECT_EQ(node_access::liveness(n).failure_detector()->config().heartbeat_timeout, 30s);
  EXPECT_EQ(node_access::liveness(n).failure_detector()->config().failure_threshold, 3u);
  EXPECT_EQ(node_access::liveness(n).failure_detector()->config().suspect_threshold, 2u);
  EXPECT_FALSE(node_access::lifecycle(n).started());
  EXPECT_TRUE(node_access::lifecycle(n).task_names().empty());
  EXPECT_FALSE(node_access::lifecycle(n).self()->is_set());
  auto& m = **a;
  EXPECT_FALSE(node_access::channels(m).configs_installed());
  EXPECT_FALSE(node_access::channels(m).token_cache());
  EXPECT_FALSE(node_access::hooks(m).replication_router());
  EXPECT_FALSE(node_access::hooks(m).greedy_observer());
  EXPECT_FALSE(node_access::hooks(m).blob_transfer());
  EXPECT_FALSE(node_access::hooks(m).migration_handler());
  EXPECT_FALSE(node_access::org(m).authority());
  EXPECT_FALSE(node_access::org(m).owner_cert_emission());
  EXPECT_EQ(node_access::org(m).security_epoch(), 0u);
  EXPECT_EQ(node_access::org(m).authority_generation()->generation(), 1u);
  EXPECT_EQ(node_access::rpc(m).tool_metadata()->snapshot().first->size(), 0u);
  EXPECT_EQ(node_access::sensing(m).audience(), id.entity_id().bytes());
  EXPECT_FALSE(node_access::sensing(m).has_origin_emitter());
  EXPECT_EQ(node_access::subnets(m).attachment_subnet(), node_access::subnets(m).local_subnet());
  EXPECT_FALSE(node_access::subnets(m).subnet_control_channel_hash());
  EXPECT_EQ(node_access::connect(m).traversal()->own_class(), connect::NatClass::kUnknown);
  EXPECT_FALSE(node_access::connect(m).traversal()->reflex_override_active());
  EXPECT_FALSE(node_access::connect(m).traversal()->reflex_addr());
  // The fold registry routes the three folds by kind.
  const auto router = node_access::announce(m).fold_router();
  ASSERT_TRUE(router);
  EXPECT_EQ(router->stats().size(), 3u);
}

TEST_F(Construction, ConfiguredValuesReachTheirParts) {
  auto config = loopback_config();
  const auto reflex = *transport::SocketAddress::parse("203.0.113.7:4000");
  config.reflex_override = reflex;
  config.subnet = subnet::SubnetId(7);
  config.subnet_attachment = subnet::SubnetId(9);
  config.subnet_control_channel = "subnet-control";
  config.session_timeout = kForever;
  config.sensing_enabled = true;
  config.sensing_incarnation = 42;
  config.sensing_beat_interval = 0ns;
  config.sensing_audience = Key32{9};
  auto n = make(std::move(config));
  EXPECT_EQ(node_access::connect(*n).traversal()->own_class(), connect::NatClass::kOpen);
  EXPECT_TRUE(node_access::connect(*n).traversal()->reflex_override_active());
  EXPECT_EQ(node_access::connect(*n).traversal()->reflex_addr(), reflex);
  EXPECT_EQ(node_access::subnets(*n).local_subnet(), subnet::SubnetId(7));
  EXPECT_EQ(node_access::subnets(*n).attachment_subnet(), subnet::SubnetId(9));
  ASSERT_TRUE(node_access::subnets(*n).subnet_control_channel_hash());
  EXPECT_EQ(*node_access::subnets(*n).subnet_control_channel_hash(), channel::channel_hash("subnet-control") | (1ull << 48));
  EXPECT_EQ(node_access::transport(*n).routing_table()->max_route_age(), std::chrono::nanoseconds::max());
  EXPECT_EQ(node_access::sensing(*n).audience(), Key32{9});
  ASSERT_TRUE(node_access::sensing(*n).has_origin_emitter());
  EXPECT_EQ(node_access::sensing(*n).emitter_incarnation(), 42u);
  EXPECT_EQ(node_access::sensing(*n).emitter_minimum_interval(), (sensing::WireDuration{0, 50'000'000}));
}

TEST_F(Construction, AnOriginEmitterNeedsSensingAndAnIncarnation) {
  for (auto [enabled, incarnation] : {std::pair{true, false}, std::pair{false, true}}) {
    auto config = loopback_config();
    config.sensing_enabled = enabled;
    if (incarnation) config.sensing_incarnation = 1;
    EXPECT_FALSE(node_access::sensing(*make(std::move(config))).has_origin_emitter()) << enabled << incarnation;
  }
}

TEST_F(Construction, ThePeerSnapshotAndTheVerdictCheckReadTheNodesOwnState) {
  auto config = loopback_config();
  config.session_timeout = 5ms;
  config.sensing_enabled = true;
  auto n = make(std::move(config));
  auto& detector = *node_access::liveness(*n).failure_detector();
  const auto addr = *transport::SocketAddress::parse("127.0.0.1:9");

  // The reroute policy sees no peer the node does not hold.
  EXPECT_FALSE(node_access::peers(*n).snapshot_fn()(77));
  node_access::peers(*n).peers()->write(77, [&](auto& m) { m[77] = intake::PeerInfo{intake::PeerPath::kDirect, addr, nullptr, 5}; });
  auto snap = node_access::peers(*n).snapshot_fn()(77);
  ASSERT_TRUE(snap);
  EXPECT_EQ(snap->address, addr);
  EXPECT_EQ(snap->second_address, addr);
  EXPECT_EQ(snap->session_generation, 5u);

  // Fail the peer, then hear it again: the recovery reaches the sensing change signal once.
  auto changes = node_access::sensing(*n).subscribe_changes();
  detector.heartbeat_for_incarnation(77, addr, 1);
  std::this_thread::sleep_for(20ms);
  detector.check_timeouts();
  ASSERT_EQ(detector.failures_detected(), 1u);
  // The failure's clean-up raises the signal once too.
  EXPECT_EQ(changes.borrow(), 1u);
  const auto failed_at = *detector.event_sequence(77);
  detector.heartbeat_for_incarnation(77, addr, 1);
  ASSERT_EQ(detector.recoveries(), 1u);
  EXPECT_EQ(changes.borrow(), 2u);
  EXPECT_EQ(node_access::liveness(*n).event_pingwave_throttle()->requested(), 1u);
  const auto recovered_at = *detector.event_sequence(77);
  EXPECT_GT(recovered_at, failed_at);
}

TEST_F(Construction, WithoutSensingARecoveryLeavesTheSensingSignalAlone) {
  auto config = loopback_config();
  config.session_timeout = 5ms;
  auto n = make(std::move(config));
  auto& detector = *node_access::liveness(*n).failure_detector();
  const auto addr = *transport::SocketAddress::parse("127.0.0.1:9");
  detector.heartbeat_for_incarnation(3, addr, 1);
  std::this_thread::sleep_for(20ms);
  detector.check_timeouts();
  detector.heartbeat_for_incarnation(3, addr, 1);
  ASSERT_EQ(detector.recoveries(), 1u);
  EXPECT_EQ(node_access::sensing(*n).change_count(), 0u);
}

TEST(NodeReflexAddress, ConvertsBothWaysWithEveryField) {
  const std::vector<capability::ReflexAddress> cases = {
      capability::ReflexAddress::v4({203, 0, 113, 7}, 4000),
      capability::ReflexAddress::v6({0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 443, 0x12345, 3),
  };
  for (const auto& r : cases) {
    const auto sa = connect::to_socket_address(r);
    EXPECT_EQ(sa.port(), r.port) << r.to_string();
    EXPECT_EQ(sa.to_string().find(r.is_v6 ? "2001:db8::1" : "203.0.113.7") != std::string::npos, true)
        << sa.to_string();
    EXPECT_EQ(connect::to_reflex_address(sa), r) << r.to_string();
  }
  EXPECT_FALSE(connect::to_reflex_address(transport::SocketAddress()));
}

TEST(NodeOrgState, TheRoutingAuthorityGenerationAdvancesThenRetiresOnce) {
  org_state::AuthorityGeneration g;
  auto a = g.advance();
  EXPECT_EQ(a.step, org_state::AuthorityGeneration::Step::kAdvanced);
  EXPECT_EQ(a.generation, 2u);
  g.set_for_testing(std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(g.advance().step, org_state::AuthorityGeneration::Step::kRetiredNow);
  EXPECT_EQ(g.advance().step, org_state::AuthorityGeneration::Step::kAlreadyRetired);
  EXPECT_TRUE(g.retired());
}

}  // namespace
}  // namespace vyx::mesh::node
