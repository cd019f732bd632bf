/*
 * Tests what building a node does with its authority directory and admission settings, and how
 * floor raises reach the routing generation. A node built with an authority starts at generation
 * 2, which the later tests use as their fixed starting point. Refused constructions are checked by
 * their message text and by the number of open file descriptors, which must not grow. Floors are
 * raised through the state files, so a raise reaches the node only by way of a store subscription.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "mesh/node/internal/announce/announce.h"
#include "mesh/node/internal/org/org_state.h"
#include "support/node_access.h"
#include "support/temp_dir.h"
#include "unit/node/authority_fixture.h"

namespace vyx::mesh::node {
namespace {

namespace fs = std::filesystem;
using testing::loopback_config;
using testing::NodeAuthorityFixture;

TEST_F(NodeAuthorityFixture, TheConfiguredAuthorityIsOpenedAndInstalled) {
  auto n = create_with_authority();
  ASSERT_TRUE(n) << bus::message(to_adapter_error(n.error()));
  // The first dereference unwraps the creation result and the second follows the shared pointer to
  // the node.
  auto& o = node_access::org(*(*n));
  ASSERT_TRUE(o.authority());
  EXPECT_EQ(o.authority()->config().owner_org, org);
  ASSERT_TRUE(o.revocation_store());
  EXPECT_EQ(o.authority_changes(), 1u);
  EXPECT_EQ(o.authority_generation()->generation(), 2u);
  EXPECT_FALSE(o.owner_cert_emission());
  EXPECT_EQ(o.security_epoch(), 0u);
}

TEST_F(NodeAuthorityFixture, EmissionIsSwitchedOnOnceTheAuthorityIsInstalled) {
  auto n = create_with_authority(true);
  ASSERT_TRUE(n) << bus::message(to_adapter_error(n.error()));
  EXPECT_TRUE(node_access::org(*(*n)).owner_cert_emission());
  // The epoch is 0 when emission stays off, so switching it on accounts for this one step.
  EXPECT_EQ(node_access::org(*(*n)).security_epoch(), 1u);
}

TEST_F(NodeAuthorityFixture, AnAuthorityTheNodeCannotOpenRefusesConstruction) {
  fs::remove(dir / "owner-membership.json");
  // Counted just before the attempt, so that whatever the failed construction opened must be
  // closed again by the time it returns.
  const std::size_t fds = testing::fd_count();
  auto n = create_with_authority();
  ASSERT_FALSE(n);
  EXPECT_EQ(to_adapter_error(n.error()).code, bus::AdapterErrc::kFatal);
  EXPECT_EQ(bus::message(to_adapter_error(n.error())), "fatal error: node authority startup refusal: authority file missing: " +
                                         (dir / "owner-membership.json").string() +
                                         "; run `vyx node adopt` to provision");
  EXPECT_EQ(testing::fd_count(), fds);
}

TEST_F(NodeAuthorityFixture, AFloorRaiseAdvancesTheRoutingAuthorityOnlyFromTheInstalledStore) {
  auto n = create_with_authority();
  ASSERT_TRUE(n) << bus::message(to_adapter_error(n.error()));
  auto& o = node_access::org(*(*n));
  const auto revision = o.scoped_publication()->revision();

  // Another state file: its raise is not the node's business.
  const fs::path other = fs::canonical(tmp.path()) / "other";
  fs::create_directory(other);
  ::chmod(other.c_str(), 0700);
  // The comma expression writes an empty state file first and then yields its path, since
  // open_existing() needs the file to be there.
  auto foreign = org::OrgRevocationStore::open_existing((org::write_revocation_state(other / "revocation-state.json", {}),
                                                         other / "revocation-state.json"));
  ASSERT_TRUE(foreign);
  // The node's own callback is subscribed by hand to the foreign store. It is therefore called on
  // the raise below, and has to see for itself that this store is not the installed one. The
  // subscription is kept in a variable so that it lasts through the raise.
  auto foreign_sub = foreign->subscribe_floors_raised(org_state::floor_raise_callback(
      o, node_access::announce(*(*n)).capability_fold(), std::make_shared<org::OrgRevocationStore>(*foreign)));
  raise_floor(other / "revocation-state.json", org::testing::key_of(0x33).entity_id(), 2);
  EXPECT_EQ(o.authority_generation()->generation(), 2u);

  // The installed store's raise advances the generation; it hides no scoped record, so the
  // scoped revision stays and nothing is published.
  raise_floor(dir / "revocation-state.json", org::testing::key_of(0x33).entity_id(), 2);
  EXPECT_EQ(o.authority_generation()->generation(), 3u);
  EXPECT_EQ(o.scoped_publication()->revision(), revision);
}

TEST_F(NodeAuthorityFixture, DropReleasesTheSubscriptionAndStopsTheRoutingHealth) {
  auto n = create_with_authority();
  ASSERT_TRUE(n) << bus::message(to_adapter_error(n.error()));
  // Both handles are taken before the reset, so they can still be read when the node is gone.
  auto generation = node_access::org(*(*n)).authority_generation();
  auto health = node_access::org(*(*n)).routing_health();
  // Resets the shared pointer inside the result, which drops the test's hold on the node.
  n->reset();
  EXPECT_EQ(health->load(), org::RoutingHealth::stopped());
  // With the subscription still alive this raise would move the generation from 2 to 3, as it does
  // for a living node.
  raise_floor(dir / "revocation-state.json", org::testing::key_of(0x33).entity_id(), 5);
  EXPECT_EQ(generation->generation(), 2u);
}

class Admission : public testing::NodeTest {};

// Cases with two bad settings pin down the order: the expected text names the rule that is checked
// first.
TEST_F(Admission, SettingsAreCheckedInTheirOrder) {
  struct Case {
    const char* name;
    std::function<void(MeshNodeConfig&)> change;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"burst 0", [](MeshNodeConfig& c) { c.admission_rate_limit.burst = 0; },
       "fatal error: invalid admission rate-limit config: replay max_entries_per_caller must be > 0"},
      {"burst and peers 0",
       [](MeshNodeConfig& c) {
         // Both values are bad, and the message about the burst wins over the one about the peers.
         c.admission_rate_limit.burst = 0;
         c.admission_rate_limit.max_peers = 0;
       },
       "fatal error: invalid admission rate-limit config: replay max_entries_per_caller must be > 0"},
      {"peers 0", [](MeshNodeConfig& c) { c.admission_rate_limit.max_peers = 0; },
       "fatal error: invalid admission rate-limit config: replay max_entries must be > 0"},
      {"replay entries 0", [](MeshNodeConfig& c) { c.admission_replay.max_entries = 0; },
       "fatal error: invalid AdmissionReplayConfig: replay max_entries must be > 0"},
      {"rate limit before replay",
       [](MeshNodeConfig& c) {
         // Each group has a fault, and the rate limit is reported, so it is checked before the
         // replay settings. A zero refill gives the same text as a zero burst.
         c.admission_replay.max_entries = 0;
         c.admission_rate_limit.refill_per_sec = 0;
       },
       "fatal error: invalid admission rate-limit config: replay max_entries_per_caller must be > 0"},
  };
  // The defaults pass both (and the runtime's reactor exists before the count).
  ASSERT_TRUE(create(loopback_config()));
  // The node created above was a temporary and is already destroyed, so the baseline does not
  // include it.
  const std::size_t fds = testing::fd_count();
  for (const auto& c : cases) {
    auto config = loopback_config();
    c.change(config);
    auto r = create(std::move(config));
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(bus::message(to_adapter_error(r.error())), c.text) << c.name;
  }
  // Per caller equal to the whole: the message of that rule, with its values.
  auto config = loopback_config();
  // The per-caller limit must be strictly below the total, so 65536 against 65536 is the smallest
  // value that fails.
  config.admission_replay.max_entries_per_caller = config.admission_replay.max_entries;
  auto r = create(std::move(config));
  ASSERT_FALSE(r);
  EXPECT_TRUE(bus::message(to_adapter_error(r.error())).starts_with("fatal error: invalid AdmissionReplayConfig: replay "
                                                  "max_entries_per_caller (65536) must be < max_entries (65536)"))
      << bus::message(to_adapter_error(r.error()));
  // Covers all six refused constructions together: the five cases and the equal limits.
  EXPECT_EQ(testing::fd_count(), fds);
}

}  // namespace
}  // namespace vyx::mesh::node
