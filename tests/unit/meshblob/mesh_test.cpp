// Mesh blob stores on nodes over real loopback sockets: trees stored on one node are pulled
// chunk by chunk to another (also through a relay process that drops and reorders datagrams),
// read there and repaired there.

#include "storage/blob/tree.h"
#include "unit/meshblob/meshblob_support.h"
#include "unit/meshblob/udp_relay.h"
#include "unit/node/node_fixture.h"
#include "unit/node/node_link.h"

namespace vyx::meshblob {
namespace {

using namespace std::chrono_literals;
using mesh::node::MeshNode;
using test::error_text;
using test::pieces_of;
using test::pseudo_random_bytes;

// Heartbeats and session expiry are set far beyond the length of a test, so neither should
// interfere with the transfers.
mesh::node::MeshNodeConfig quiet_config() {
  auto c = mesh::node::testing::loopback_config();
  c.heartbeat_interval = 60s;
  c.session_timeout = 120s;
  return c;
}

// Three nodes in a star: a is linked to b and to c, while b and c are not linked to each other.
// Each node serves chunks from its own store, and the managers are kept as members so that a test
// can count the files behind a store.
class MeshStores : public mesh::node::testing::NodeTest {
 protected:
  std::shared_ptr<MeshNode> a = make(quiet_config());
  std::shared_ptr<MeshNode> b = make(quiet_config());
  std::shared_ptr<MeshNode> c = make(quiet_config());
  std::shared_ptr<rezaz::Rezaz> rz_a = rezaz::Rezaz::create(), rz_b = rezaz::Rezaz::create(), rz_c = rezaz::Rezaz::create();
  std::shared_ptr<MeshBlobAdapter> store_a = MeshBlobAdapter::create(rz_a, "a");
  std::shared_ptr<MeshBlobAdapter> store_b = MeshBlobAdapter::create(rz_b, "b");
  std::shared_ptr<MeshBlobAdapter> store_c = MeshBlobAdapter::create(rz_c, "c");

  void SetUp() override {
    mesh::node::testing::link_nodes(*a, *b);
    mesh::node::testing::link_nodes(*a, *c);
    for (auto* n : {a.get(), b.get(), c.get()}) ASSERT_EQ(start(*n), mesh::node::StartOutcome::kStarted);
    a->serve_blob_transfer(store_a);
    b->serve_blob_transfer(store_b);
    c->serve_blob_transfer(store_c);
  }
  void TearDown() override {
    for (auto* n : {a.get(), b.get(), c.get()}) shutdown(*n);
  }
  template <class T>
  T run(rt::awaitable<T> op) {
    return rt::block_on(runtime, std::move(op));
  }

  // Pulls every chunk of the tree below `root` from `holder` into `into`, but `skip`.
  void pull_tree(MeshBlobAdapter& into, MeshNode& puller, MeshNode& holder, const blob::Hash32& root,
                 const std::set<blob::Hash32>& skip) {
    // The walk keeps its own stack of node hashes: an internal node pushes its children, and a
    // leaf or stripe node yields chunk hashes to copy. Nodes are fetched from the holder directly
    // and stored before they are decoded.
    std::vector<blob::Hash32> nodes{root};
    while (!nodes.empty()) {
      const auto h = nodes.back();
      nodes.pop_back();
      auto bytes = run(puller.transfer_fetch_chunk(holder.node_id(), h));
      ASSERT_TRUE(bytes) << error_text(bytes);
      const Bytes node(bytes->view().begin(), bytes->view().end());
      ASSERT_TRUE(run(into.store_chunk(node)));
      auto decoded = blob::TreeNode::decode(node);
      ASSERT_TRUE(decoded);
      std::vector<blob::Hash32> chunks;
      if (const auto* i = std::get_if<blob::TreeNode::Internal>(&decoded->body)) {
        for (const auto& ch : i->children) nodes.push_back(ch.hash);
      } else if (const auto* l = std::get_if<blob::TreeNode::Leaf>(&decoded->body)) {
        for (const auto& ch : l->chunks) chunks.push_back(ch.hash);
      } else {
        for (const auto& s : std::get<blob::TreeNode::ErasureLeaf>(decoded->body).stripes) {
          for (const auto& ch : s.chunks) chunks.push_back(ch.hash);
        }
      }
      for (const auto& ch : chunks) {
        // The skip set applies to data and parity chunks only; a node hash in it would still be
        // pulled.
        if (skip.contains(ch)) continue;
        auto got = run(puller.transfer_fetch_chunk(holder.node_id(), ch));
        ASSERT_TRUE(got) << error_text(got);
        // The chunk goes in under the hash the tree gives for it, and the store checks the bytes
        // against that hash on their first read. Nodes above go through store_chunk, which names
        // them by their own bytes.
        ASSERT_TRUE(run(into.store_chunk_prehashed(ch, got->view())));
      }
    }
  }
};

TEST_F(MeshStores, ATreeStoredOnOneNodeIsPulledThroughALossyReorderingRelayThenReadAndRepairedOnAnother) {
  // In 64 KiB chunks this makes 23 chunks, the last of 58208 bytes: five full stripes of four and
  // a tail of three.
  const Bytes data = pseudo_random_bytes(1500000, 11);
  auto ref = run(store_b->store_stream_tree(pieces_of(data, 100000), blob::Encoding::reed_solomon(4, 2),
                                            ChunkingStrategy::fixed(65536)));
  ASSERT_TRUE(ref) << error_text(ref);
  // The first data shard of the first stripe stays behind on b.
  auto root = blob::TreeNode::decode(*run(store_b->fetch_chunk(ref->as_tree()->root_hash)));
  // The root is an internal node because there are six stripe nodes below it.
  const auto first_stripe = std::get<blob::TreeNode::Internal>(root->body).children[0].hash;
  auto stripe = blob::TreeNode::decode(*run(store_b->fetch_chunk(first_stripe)));
  const auto left_behind = std::get<blob::TreeNode::ErasureLeaf>(stripe->body).stripes[0].chunks[0].hash;

  test::UdpRelayProcess relay(*a, *b, 10, 7);
  pull_tree(*store_a, *a, *b, ref->as_tree()->root_hash, {left_behind});
  EXPECT_FALSE(run(store_a->chunk_exists(left_behind)).value());
  EXPECT_EQ(run(store_a->fetch_range(*ref, 0, data.size())).value(), data) << "rebuilt from parity";
  // The range crosses the first chunk edge at 65536: six bytes come from the missing shard and
  // four from the one after it.
  EXPECT_EQ(run(store_a->fetch_range(*ref, 65530, 65540)).value(), Bytes(data.begin() + 65530, data.begin() + 65540));
  // The repair still finds the shard missing, so the reads above rebuilt it for their answer
  // without writing it back.
  const auto report = run(store_a->repair_blob(*ref)).value();
  EXPECT_EQ(report.stripes_repaired, 1u);
  EXPECT_EQ(report.chunks_restored, 1u);
  EXPECT_EQ(run(store_a->fetch_chunk(left_behind)).value(), run(store_b->fetch_chunk(left_behind)).value());
}

TEST_F(MeshStores, PeersAskingForChunksTheHolderLacksGetNotFoundAndGrowNothing) {
  const Bytes data = pseudo_random_bytes(20000, 12);
  ASSERT_TRUE(run(store_c->store_chunk(data)));
  // Only c was given the bytes, so a has to learn the holder from its peers.
  const auto h = crypto::blake3(data);
  // b lacks it, c holds it: discovery moves past b's NotFound to c.
  auto found = run(a->transfer_fetch_chunk_discovered(h));
  ASSERT_TRUE(found) << error_text(found);
  EXPECT_EQ(Bytes(found->view().begin(), found->view().end()), data);
  for (std::uint8_t i = 0; i < 20; ++i) {
    auto nothing = run(a->transfer_fetch_chunk(b->node_id(), blob::test::filled_hash(i)));
    EXPECT_EQ(error_text(nothing), "blob not found: transfer: holder NotFound");
  }
  // The count covers the discovery query as well as the twenty direct ones, since b was asked in
  // both.
  EXPECT_EQ(rz_b->file_count(), 0u) << "answering about absent chunks created no chunk file";
}

}  // namespace
}  // namespace vyx::meshblob
