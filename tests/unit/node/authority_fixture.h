// A node authority directory on disk for the node tests, as the adoption command leaves it:
// membership certificate, owner audience key and revocation state.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "mesh/node/membership_requests.h"
#include "mesh/org/revocation.h"
#include "support/temp_dir.h"
#include "unit/node/node_fixture.h"
#include "unit/org/org_keys.h"

namespace vyx::mesh::node::testing {

namespace fs = std::filesystem;

// A complete node authority directory for `node`, as the adoption command leaves it.
class NodeAuthorityFixture : public NodeTest {
 protected:
  void SetUp() override {
    dir = fs::canonical(tmp.path()) / "auth";
    write_authority_dir(dir, org_key);
  }
  // An authority directory of `signer`'s organisation for this node (or for `member`), with
  // `floors` in its revocation state.
  void write_authority_dir(const fs::path& where, const identity::EntityKeypair& signer,
                           const org::FloorMap& floors = {}, const identity::EntityId* member = nullptr) {
    fs::create_directory(where);
    ::chmod(where.c_str(), 0700);
    const auto now = org::current_timestamp();
    const auto cert =
        org::testing::signed_cert(signer, member ? *member : node_key.entity_id(), now - 1000, now + 100000, 3);
    write(where / "owner-membership.json", "{\"version\":1,\"owner_org\":\"" + org::testing::org_of(signer).to_hex() +
                                               "\",\"owner_cert\":" + cert.to_json() + "}");
    std::string key(97, '\0');
    key[0] = 2;
    for (std::size_t i = 1; i < key.size(); ++i) key[i] = static_cast<char>(i < 33 ? 0xC1 : i < 65 ? 0xA2 : 0x5E);
    write(where / "owner-audience.key", key);
    ASSERT_TRUE(org::write_revocation_state(where / "revocation-state.json", floors));
  }
  // The audience id and key the directory's owner-audience.key holds.
  static org::Bytes32 owner_audience_id() { return org::testing::bytes_of(0xA2); }
  static std::array<std::uint8_t, 32> owner_audience_key() { return org::testing::seed_of(0x5E); }

  static void write(const fs::path& p, const std::string& text) {
    {
      std::ofstream out(p, std::ios::binary | std::ios::trunc);
      out << text;
    }
    ::chmod(p.c_str(), 0600);
  }
  MeshNode::CreateResult create_with_authority(bool emit = false) {
    auto config = loopback_config();
    config.node_authority_dir = dir;
    config.emit_owner_cert = emit;
    return create(std::move(config), node_key);
  }
  // Raises a floor in the state file and reopens it, which notifies the store's subscribers.
  void raise_floor(const fs::path& state, const identity::EntityId& member, std::uint32_t floor) {
    ASSERT_TRUE(org::write_revocation_state(state, {{org::FloorKey{org, member}, floor}}));
    ASSERT_TRUE(org::OrgRevocationStore::open_existing(state));
  }

  vyx::test::TempDir tmp{"vyx-node-authority"};
  fs::path dir;
  identity::EntityKeypair org_key = org::testing::key_of(0x11);
  identity::EntityKeypair node_key = org::testing::key_of(0x22);
  org::OrgId org = org::testing::org_of(org_key);
};

}  // namespace vyx::mesh::node::testing
