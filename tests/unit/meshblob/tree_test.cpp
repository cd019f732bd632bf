/*
 * These tests store streams as trees of content-addressed nodes and chunks, then read, damage and
 * repair them through the adapter. A stream is cut into chunks, Reed-Solomon data chunks are
 * grouped into stripes with parity, and nodes above them lead up to the root hash kept in the
 * reference. Tests that need a particular shard first decode the nodes on the way down to it,
 * because shards are reached only by hash. Damage follows a fixed order: find the hashes, remove
 * the files, then reopen, so that a fresh manager sees the loss. The expected file counts and
 * repair reports follow from how the chosen sizes divide into chunks and stripes.
 */
#include "storage/blob/tree.h"
#include "unit/meshblob/meshblob_support.h"

namespace vyx::meshblob {
namespace {

using namespace test;
namespace fs = std::filesystem;

constexpr std::uint32_t kMiB = 1 << 20;


// The decoded node stored under `h`.
blob::TreeNode decode_node(rt::Runtime& runtime, MeshBlobAdapter& a, const blob::Hash32& h) {
  auto bytes = rt::block_on(runtime, a.fetch_chunk(h));
  EXPECT_TRUE(bytes) << error_text(bytes);
  return *blob::TreeNode::decode(bytes.value_or(Bytes{}));
}

// Keeps the size of the stream items apart from the chunk size, so a test can cut the same bytes
// differently on arrival and expect the same tree.
class TreeStore : public MeshBlobTest {
 protected:
  blob::BlobResult<BlobRef> store(MeshBlobAdapter& a, const Bytes& data, blob::Encoding e, ChunkingStrategy c,
                                  std::size_t piece = 1 << 20) {
    return run(a.store_stream_tree(pieces_of(data, piece), e, c));
  }
  Bytes range(MeshBlobAdapter& a, const BlobRef& ref, std::uint64_t s, std::uint64_t e) {
    // A failed read is reported with its range and then gives empty bytes, so the caller's
    // comparison also fails unless it wanted none.
    auto r = run(a.fetch_range(ref, s, e));
    EXPECT_TRUE(r) << s << ".." << e << ": " << error_text(r);
    return r.value_or(Bytes{});
  }
};

TEST_F(TreeStore, FixedChunkingGivesOneLeafAndTheSameRootHoweverTheStreamIsCut) {
  auto a = make();
  const Bytes data = pseudo_random_bytes(blob::BLOB_CHUNK_SIZE_BYTES + 1, 1);
  // The whole payload arrives as one item, so the chunker has to split inside it.
  auto whole = store(*a, data, {}, ChunkingStrategy::fixed(4194304), data.size());
  ASSERT_TRUE(whole) << error_text(whole);
  const auto& t = *whole->as_tree();
  EXPECT_EQ(t.depth, 1);
  EXPECT_EQ(t.total_size, data.size());
  EXPECT_EQ(t.uri, "mesh://" + blob::hex32(t.root_hash));
  const auto root = decode_node(runtime, *a, t.root_hash);
  const auto& leaf = std::get<blob::TreeNode::Leaf>(root.body);
  ASSERT_EQ(leaf.chunks.size(), 2u);
  EXPECT_EQ(leaf.chunks[0].size, 4194304u);
  EXPECT_EQ(leaf.chunks[1].size, 1u);
  EXPECT_EQ(leaf.chunks[0].hash, blob::test::b3sum(ByteView(data).first(4194304)));
  const std::size_t files = rz->file_count();
  // Two chunks and the leaf, which is also the root.
  EXPECT_EQ(files, 3u);

  // With items of 1000 bytes the chunk edge at 4194304 falls 304 bytes into an item, so the
  // chunker has to carry bytes over between items.
  auto trickled = store(*a, data, {}, ChunkingStrategy::fixed(4194304), 1000);
  ASSERT_TRUE(trickled);
  EXPECT_EQ(*trickled, *whole);
  EXPECT_EQ(rz->file_count(), files) << "the same content writes no new chunk";
  EXPECT_EQ(range(*a, *whole, 0, data.size()), data);
}

TEST_F(TreeStore, ContentDefinedChunksAreStoredOnceAcrossBlobs) {
  auto a = make();
  const Bytes base = pseudo_random_bytes(20 * kMiB, 2);
  // A prefix of 1000 bytes shifts all later content. Fixed cuts would then give different chunks
  // throughout, while content-defined cuts fall back onto the same edges.
  Bytes shifted = pseudo_random_bytes(1000, 3);
  shifted.insert(shifted.end(), base.begin(), base.end());
  const auto cdc = ChunkingStrategy::content_defined(blob::CdcParams::production());
  auto first = store(*a, base, {}, cdc);
  ASSERT_TRUE(first) << error_text(first);
  const std::size_t after_first = rz->file_count();
  auto second = store(*a, shifted, {}, cdc, 777777);
  ASSERT_TRUE(second) << error_text(second);
  // Only the chunk the prefix changed, and the leaf, are new.
  EXPECT_LE(rz->file_count(), after_first + 2);
  // Reading past the prefix must give the first blob's bytes, although most of the chunks were
  // written for that blob.
  EXPECT_EQ(range(*a, *second, 1000, shifted.size()), base);
}

TEST_F(TreeStore, ARefusedStreamStoresNothing) {
  auto a = make();
  const Bytes some = pseudo_random_bytes(3000, 4);
  const auto fixed = ChunkingStrategy::fixed(4194304);
  struct Case {
    const char* name;
    blob::BlobStreamPtr stream;
    blob::Encoding encoding;
    ChunkingStrategy chunking;
    std::string error;
  };
  // A stream of items that are all empty has to count as empty, just like one without items.
  std::vector<blob::BlobResult<Bytes>> empties{Bytes{}, Bytes{}};
  // Without erasure coding only the 4194304-byte fixed size or the production content-defined
  // parameters are accepted. Stripes take other fixed sizes above zero, but k must be at least 1
  // and k + m at most 255, so 200 + 56 is refused.
  Case cases[] = {
      {"other fixed size", pieces_of(some, 100), {}, ChunkingStrategy::fixed(kMiB),
       "blob backend error: store_stream_tree: ChunkingStrategy::Fixed { size: 1048576 } does not match "
       "v0.2-compatible BLOB_CHUNK_SIZE_BYTES (4194304); other fixed sizes break chunk-level dedup with v0.2 blobs"},
      {"other cdc", pieces_of(some, 100), {}, ChunkingStrategy::content_defined({65536, 262144, 1048576}),
       "blob backend error: store_stream_tree: ChunkingStrategy::Cdc { min: 65536, avg: 262144, max: 1048576 } does "
       "not match the v0.3 production parameter triple (min=1048576, avg=4194304, max=16777216); arbitrary CDC "
       "params break cross-blob dedup on the cluster"},
      {"empty fixed", blob::stream_of(std::move(empties)), {}, fixed,
       "blob backend error: store_stream_tree: empty stream; use BlobRef::Small for zero-byte payloads"},
      {"empty cdc", blob::stream_of({}), {}, ChunkingStrategy::content_defined(blob::CdcParams::production()),
       "blob backend error: store_stream_tree (CDC): empty stream; use BlobRef::Small for zero-byte payloads"},
      {"empty rs", blob::stream_of({}), blob::Encoding::reed_solomon(4, 2), ChunkingStrategy::fixed(kMiB),
       "blob backend error: store_stream_tree_rs_internal: empty stream; use BlobRef::Small for zero-byte payloads"},
      {"rs fixed 0", pieces_of(some, 100), blob::Encoding::reed_solomon(4, 2), ChunkingStrategy::fixed(0),
       "blob backend error: store_stream_tree_rs_internal: Fixed chunk size must be > 0"},
      {"rs k 0", pieces_of(some, 100), blob::Encoding::reed_solomon(0, 2), ChunkingStrategy::fixed(kMiB),
       "blob backend error: RS params: k must be >= 1; zero-data stripe is invalid"},
      {"rs sum", pieces_of(some, 100), blob::Encoding::reed_solomon(200, 56), ChunkingStrategy::fixed(kMiB),
       "blob backend error: RS params: k + m = 256 exceeds the wire-format maximum 255"},
  };
  // The loop takes each case by reference because its stream is moved out and can be used only
  // once.
  for (auto& c : cases) {
    auto r = run(a->store_stream_tree(std::move(c.stream), c.encoding, c.chunking));
    EXPECT_EQ(error_text(r), c.error) << c.name;
  }
  EXPECT_EQ(rz->file_count(), 0u);

  // An error item ends the store with it; what came before stays stored.
  const Bytes two_chunks = pseudo_random_bytes(2 * 4194304 + 10, 5);
  // The error stands before the third item, so the two full chunks are stored and no leaf is
  // written for them.
  auto broken = run(a->store_stream_tree(pieces_of(two_chunks, 4194304, 2), {}, fixed));
  EXPECT_EQ(error_text(broken), "blob backend error: source broke");
  EXPECT_EQ(rz->file_count(), 2u);
  // On the stripe path the stripe closed before the error is stored whole (four data chunks,
  // two parity, its node), and the chunk cut after it alone.
  const Bytes six = pseudo_random_bytes(6 * kMiB, 11);
  // Five of the six items arrive. The first four close a stripe and the fifth is stored as a
  // single data chunk, which makes the eight files added to the two from before.
  auto broken_rs = run(a->store_stream_tree(pieces_of(six, kMiB, 5), blob::Encoding::reed_solomon(4, 2),
                                            ChunkingStrategy::fixed(kMiB)));
  EXPECT_EQ(error_text(broken_rs), "blob backend error: source broke");
  EXPECT_EQ(rz->file_count(), 2u + 8u);

  // A stripe over the fanout cap fails at its first flush, after its chunks were stored.
  auto wide = run(a->store_stream_tree(pieces_of(some, 1), blob::Encoding::reed_solomon(100, 100),
                                       ChunkingStrategy::fixed(10)));
  EXPECT_EQ(error_text(wide), "blob ref decode failed: TreeNode::ErasureLeaf total chunk count 200 exceeds fanout cap 128");
}

// RS(4, 2) of 1 MiB chunks over 5 MiB and a byte: a full stripe and a tail stripe.
class Stripes : public TreeStore {
 protected:
  // Members are initialised in this order, and ref needs both the data and the adapter. The bytes
  // make six chunks: four in the full stripe, then one of 1 MiB and one of a single byte in the
  // tail.
  const Bytes data = pseudo_random_bytes(5 * kMiB + 1, 6);
  std::shared_ptr<MeshBlobAdapter> a = make({.persistent = true});
  BlobRef ref = *store(*a, data, blob::Encoding::reed_solomon(4, 2), ChunkingStrategy::fixed(kMiB));
  std::vector<blob::ChunkRefV3> full;  // the full stripe's shards, data then parity

  // Walks from the root to the first stripe node and copies its shard list, so that tests can lose
  // shards by hash after the adapter they were read through is replaced.
  void SetUp() override {
    const auto root = decode_node(runtime, *a, ref.as_tree()->root_hash);
    const auto& children = std::get<blob::TreeNode::Internal>(root.body).children;
    ASSERT_EQ(children.size(), 2u);
    const auto stripe_node = decode_node(runtime, *a, children[0].hash);
    full = std::get<blob::TreeNode::ErasureLeaf>(stripe_node.body).stripes.at(0).chunks;
  }
};

TEST_F(Stripes, AFullStripeCarriesParityAndATailStripeNone) {
  EXPECT_EQ(ref.as_tree()->depth, 2);
  EXPECT_EQ(ref.as_tree()->encoding, blob::Encoding::reed_solomon(4, 2));
  ASSERT_EQ(full.size(), 6u);
  // Index 4 is the first shard after the k = 4 data shards, hence parity, and it is as long as a
  // data shard.
  EXPECT_FALSE(full[4].role.is_data());
  EXPECT_EQ(full[4].size, kMiB);
  EXPECT_EQ(a->stripes_indexed(), 1u) << "only the full stripe";
  // 6 data chunks, 2 parity, 2 stripe nodes, the root.
  EXPECT_EQ(rz->file_count(), 11u);
}

TEST_F(Stripes, RangesAcrossStripesReadExactlyTheirBytesWithLostOrDamagedDataShards) {
  struct Range {
    std::uint64_t start, end;
  };
  // In order: the whole blob, the edge between the first two chunks, the step from the full stripe
  // into the tail, the last chunk of one byte, and a single byte inside a chunk.
  const Range ranges[] = {{0, data.size()}, {kMiB - 5, kMiB + 5}, {4 * kMiB - 1, 4 * kMiB + 2}, {5 * kMiB, 5 * kMiB + 1},
                          {123, 124}};
  auto check = [&](MeshBlobAdapter& reader, const char* state) {
    for (const auto& r : ranges) {
      EXPECT_EQ(range(reader, ref, r.start, r.end), Bytes(data.begin() + r.start, data.begin() + r.end))
          << state << " " << r.start << ".." << r.end;
    }
  };
  check(*a, "healthy");
  // Two of six shards are lost, the most that RS(4, 2) can make up for, since four must survive.
  lose(full[1].hash);
  lose(full[2].hash);
  // Reads from here on go through the reopened adapter, as the first one was built before the
  // files went.
  auto reader = reopen();
  // Bytes of the right length that are not the chunk: the log file itself is sound.
  ASSERT_TRUE(reader->open_chunk_file_cached(full[2].hash)->append(Bytes(full[2].size, 0x5a)));
  EXPECT_EQ(error_text(run(reader->fetch_chunk(full[2].hash))).substr(0, 19), "blob hash mismatch ");
  check(*reader, "one data shard gone, one damaged");

  // The damaged shard 2 counts as lost along with 0 and 1, so three are left. It also shows that
  // the earlier reads wrote no rebuilt shard back.
  lose(full[0].hash);
  reader = reopen();
  // The ten bytes lie wholly in shard 0, yet the read needs the entire stripe because that shard
  // is missing.
  auto r = run(reader->fetch_range(ref, 0, 10));
  EXPECT_EQ(error_text(r), "blob backend error: erasure: stripe unrecoverable \u2014 3 chunks survive, need 4 (k); lost 3 of 6");
  // The tail stripe is not coded: a lost chunk there is simply not found.
  const auto root = decode_node(runtime, *reader, ref.as_tree()->root_hash);
  const auto tail = decode_node(runtime, *reader, std::get<blob::TreeNode::Internal>(root.body).children[1].hash);
  // The tail's first chunk covers 4 MiB to 5 MiB, so the one-byte read below lands in it.
  const auto tail_chunk = std::get<blob::TreeNode::ErasureLeaf>(tail.body).stripes[0].chunks[0].hash;
  lose(tail_chunk);
  reader = reopen();
  EXPECT_EQ(error_text(run(reader->fetch_range(ref, 4 * kMiB, 4 * kMiB + 1))),
            "blob not found: mesh://" + blob::hex32(tail_chunk));
}

// Ranges of tens of MiB over many stripes: reads run ahead of the assembly, across stripes.
TEST_F(TreeStore, LargeRangesOverManyStripesComeOutInOrderAndTheFirstFailureInContentOrderWins) {
  // Forty full chunks fill ten stripes, and the last three bytes form the tail.
  const Bytes data = pseudo_random_bytes(40 * kMiB + 3, 12);
  auto a = make({.persistent = true});
  const auto ref = store(*a, data, blob::Encoding::reed_solomon(4, 2), ChunkingStrategy::fixed(kMiB)).value();
  const auto root = decode_node(runtime, *a, ref.as_tree()->root_hash);
  const auto& children = std::get<blob::TreeNode::Internal>(root.body).children;
  ASSERT_EQ(children.size(), 11u) << "ten full stripes and a tail";
  // Looks a stripe up through the first adapter, so a stripe's shards must be listed before its
  // node is lost.
  auto shards = [&](std::size_t stripe) {
    return std::get<blob::TreeNode::ErasureLeaf>(decode_node(runtime, *a, children[stripe].hash).body).stripes[0].chunks;
  };
  auto check = [&](MeshBlobAdapter& reader, const char* state) {
    struct Range {
      std::uint64_t start, end;
    };
    // A stripe covers 4 MiB here. The second range starts and ends inside a chunk, and the third
    // takes one byte from either side of the edge between stripes 1 and 2.
    for (const Range r : {Range{0, data.size()}, Range{kMiB / 2 + 1, 36 * kMiB + 7}, Range{8 * kMiB - 1, 8 * kMiB + 1}}) {
      EXPECT_EQ(range(reader, ref, r.start, r.end), Bytes(data.begin() + r.start, data.begin() + r.end))
          << state << " " << r.start << ".." << r.end;
    }
  };
  check(*a, "healthy");
  // One shard in each of two distant stripes, so rebuilt stripes have to be put in place among
  // healthy ones.
  lose(shards(3)[1].hash);
  lose(shards(7)[0].hash);
  check(*reopen(), "two stripes rebuilt");

  // Stripe 2 cannot be rebuilt and stripe 3's node is gone: the walk meets stripe 3's node while
  // stripe 2's reads are still in flight, and reports what a one-by-one walk meets first.
  const auto stripe2 = shards(2);
  // Three of the six shards go, which leaves one fewer than the four needed.
  for (std::size_t i = 0; i < 3; ++i) lose(stripe2[i].hash);
  lose(children[3].hash);
  auto b = reopen();
  EXPECT_EQ(error_text(run(b->fetch_range(ref, 0, data.size()))),
            "blob backend error: erasure: stripe unrecoverable \u2014 3 chunks survive, need 4 (k); lost 3 of 6");
  // This range begins with the first byte of stripe 3, at 12 MiB, so the broken stripe 2 is
  // outside it and the missing node is the first failure.
  EXPECT_EQ(error_text(run(b->fetch_range(ref, 3 * 4 * kMiB, data.size()))),
            "blob not found: mesh://" + blob::hex32(children[3].hash));
  // Stripes 0 and 1 end at 8 MiB, ahead of both failures, and still read in full.
  EXPECT_EQ(range(*b, ref, 0, 2 * 4 * kMiB), Bytes(data.begin(), data.begin() + 2 * 4 * kMiB));
}

TEST_F(Stripes, RepairRebuildsLostDataShardsAndCountsWhatItCouldNot) {
  // The fields stand in the order PrintTo writes them. Two stripes are walked: the full one is
  // healthy, and the tail, which has no parity, is counted as a skipped replicated stripe.
  EXPECT_EQ(run(a->repair_blob(ref)).value(), (RepairReport{2, 1, 0, 0, 0, 1, 0}));
  lose(full[0].hash);
  lose(full[3].hash);
  auto b = reopen();
  // The full stripe is now repaired rather than healthy, with two chunks restored in it.
  EXPECT_EQ(run(b->repair_blob(ref)).value(), (RepairReport{2, 0, 1, 2, 0, 1, 0}));
  EXPECT_TRUE(fs::exists(chunk_dir(full[0].hash)));
  // Reopening makes the next read come from the restored file and not from what the repairing
  // adapter held.
  b = reopen();
  EXPECT_EQ(run(b->fetch_chunk(full[3].hash)).value(), Bytes(data.begin() + 3 * kMiB, data.begin() + 4 * kMiB));

  // A lost parity shard leaves all the data readable, so the stripe still counts as healthy.
  lose(full[5].hash);
  b = reopen();
  EXPECT_EQ(run(b->repair_blob(ref)).value(), (RepairReport{2, 1, 0, 0, 0, 1, 0})) << "parity lost only";
  EXPECT_FALSE(fs::exists(chunk_dir(full[5].hash))) << "repair rebuilds data, not parity";

  // Parity shard 5 is still missing from the step before, so losing two data shards brings the
  // stripe to three lost.
  lose(full[0].hash);
  lose(full[1].hash);
  b = reopen();
  EXPECT_EQ(run(b->repair_blob(ref)).value(), (RepairReport{2, 0, 0, 0, 1, 1, 0})) << "three of six lost";
  // A reference that is not a tree has no stripes to repair and gives a report of zeros, not an
  // error.
  EXPECT_EQ(run(b->repair_blob(BlobRef::small(full[0].hash, 1, "x"))).value(), RepairReport{});

  // Without the root there is nothing to walk, so the repair fails as a whole and gives no partial
  // report.
  lose(ref.as_tree()->root_hash);
  b = reopen();
  EXPECT_EQ(error_text(run(b->repair_blob(ref))), "blob not found: mesh://" + blob::hex32(ref.as_tree()->root_hash));
}

// A lost chunk of the tail stripe (no parity) leaves the blob unreadable: the repair counts
// the stripe unrecoverable, not only skipped, and a later repair says so again.
TEST_F(Stripes, RepairCountsALostTailStripeChunkUnrecoverable) {
  const auto root = decode_node(runtime, *a, ref.as_tree()->root_hash);
  const auto tail = decode_node(runtime, *a, std::get<blob::TreeNode::Internal>(root.body).children[1].hash);
  const auto tail_chunks = std::get<blob::TreeNode::ErasureLeaf>(tail.body).stripes.at(0).chunks;
  // The tail holds one chunk of 1 MiB and one of a single byte; the loop loses each in turn.
  ASSERT_EQ(tail_chunks.size(), 2u);
  for (const auto& lost : tail_chunks) {
    lose(lost.hash);
    auto b = reopen();
    EXPECT_FALSE(run(b->fetch_range(ref, 0, data.size())));
    // The tail is counted twice on purpose, as skipped for having no parity and as unrecoverable
    // for the lost chunk, while the full stripe stays healthy.
    EXPECT_EQ(run(b->repair_blob(ref)).value(), (RepairReport{2, 1, 0, 0, 1, 1, 0}));
    EXPECT_EQ(run(b->repair_blob(ref)).value(), (RepairReport{2, 1, 0, 0, 1, 1, 0})) << "nothing was mended";
    // The size tells which bytes to put back: the single byte at 5 MiB, or the range from 4 MiB to
    // 5 MiB. Storing them by content restores the same hash, so the next round starts from a
    // complete tree.
    ASSERT_TRUE(run(b->store_chunk(Bytes(data.begin() + (lost.size == 1 ? 5 * kMiB : 4 * kMiB),
                                         data.begin() + (lost.size == 1 ? 5 * kMiB + 1 : 5 * kMiB)))));
    EXPECT_EQ(run(b->repair_blob(ref)).value(), (RepairReport{2, 1, 0, 0, 0, 1, 0})) << "put back by hand";
  }
}

// Repairs of one blob running at once, through one adapter or two over the same directory,
// restore each lost chunk once between them (one write each), and the chunk counts in the
// report of the repair that wrote it; each report still accounts for every stripe it walked.
TEST_F(Stripes, ConcurrentRepairsCountEachRestoredChunkOnce) {
  // Repeated rounds give the repairs more chances to interleave differently; each starts from the
  // chunks the previous round restored.
  for (int round = 0; round < 6; ++round) {
    lose(full[0].hash);
    lose(full[2].hash);
    auto b = reopen();
    // reopen has just replaced the fixture's manager, so b and c are two adapters over one
    // manager.
    auto c = MeshBlobAdapter::create(rz, "c", {.persistent = true});
    // The lambda captures nothing and takes its arguments by value, which places them in the
    // coroutine frame. Captures would live in the lambda object instead and could be gone before
    // the coroutine ends.
    auto reports = run([](std::shared_ptr<MeshBlobAdapter> b, std::shared_ptr<MeshBlobAdapter> c,
                          BlobRef ref) -> rt::awaitable<std::vector<RepairReport>> {
      auto runtime = *rt::Runtime::current();
      std::vector<rt::JoinHandle<blob::BlobResult<RepairReport>>> repairs;
      // Two repairs share adapter b and one uses c, so they race both within an adapter and across
      // adapters.
      for (auto* adapter : {&b, &c, &b}) repairs.push_back(runtime.spawn((*adapter)->repair_blob(ref)));
      std::vector<RepairReport> out;
      for (auto& r : repairs) out.push_back((co_await r.wait()).value());
      co_return out;
    }(b, c, ref));
    std::uint64_t restored = 0, repaired = 0;
    for (const auto& r : reports) {
      restored += r.chunks_restored;
      repaired += r.stripes_repaired;
      EXPECT_EQ(r.stripes_walked, 2u) << round;
      // Each report places the full stripe in one group: repaired if this repair wrote a chunk,
      // healthy if others had already finished it. The tail is in neither.
      EXPECT_EQ(r.stripes_already_healthy + r.stripes_repaired, 1u) << round;
      EXPECT_EQ(r.stripes_unrecoverable, 0u) << round;
    }
    EXPECT_EQ(restored, 2u) << round;
    // Two repairs may restore one chunk each and both count the stripe, so the sum can exceed 1
    // even though just two chunks are restored.
    EXPECT_GE(repaired, 1u) << round;
    for (const auto* lost : {&full[0], &full[2]}) {
      // The log of a restored chunk must hold a single entry; a second repair writing the same
      // bytes would leave two.
      EXPECT_EQ(c->open_chunk_file_cached(lost->hash).value().len(), 1u) << round << " written once";
    }
    EXPECT_EQ(run(reopen()->fetch_range(ref, 0, data.size())).value(), data) << round;
  }
}

TEST_F(TreeStore, TheWalkRefusesTreesThatDisagreeWithTheirReference) {
  auto a = make();
  // 129 one-byte stripes of RS(1, 1): the stripe nodes fill one internal node and start a
  // second, under the root.
  const Bytes data = pseudo_random_bytes(129, 7);
  // A node holds at most 128 children, so 129 stripe nodes need two internal nodes of 128 and 1
  // under a root, which gives the depth of 3.
  auto ref = store(*a, data, blob::Encoding::reed_solomon(1, 1), ChunkingStrategy::fixed(1), 10);
  ASSERT_TRUE(ref) << error_text(ref);
  const auto& t = *ref->as_tree();
  EXPECT_EQ(t.depth, 3);
  EXPECT_EQ(range(*a, *ref, 0, 129), data);
  // With k = 1 a single byte completes a stripe, so there is no tail and all 129 are healthy.
  EXPECT_EQ(run(a->repair_blob(*ref)).value().stripes_already_healthy, 129u);

  // Only the claimed depth changes; the root hash and the total size stay true, so a failure comes
  // from the shape of the tree alone.
  auto with_depth = [&](std::uint8_t d) { return *BlobRef::tree(t.uri, t.encoding, t.root_hash, t.total_size, d); };
  EXPECT_EQ(error_text(run(a->fetch_range(with_depth(1), 0, 1))),
            "blob ref decode failed: tree walk: internal node at residual_depth=0 \u2014 actual tree deeper than "
            "BlobRef::Tree.depth claims");
  // The claim of 4 is one too many: two levels below the root the walk meets a stripe node with 2
  // still left, where the true depth of 3 would leave 1.
  EXPECT_EQ(error_text(run(a->fetch_range(with_depth(4), 0, 1))),
            "blob ref decode failed: tree walk: ErasureLeaf at residual_depth=2 \u2014 actual tree depth disagrees with "
            "BlobRef::Tree.depth");
  // The range ends at 150, inside the claimed 200 bytes, so the bounds check passes and the node's
  // own coverage of 129 gives the mismatch away.
  EXPECT_EQ(error_text(run(a->fetch_range(*BlobRef::tree(t.uri, t.encoding, t.root_hash, 200, 3), 0, 150))),
            "blob ref decode failed: tree walk: node covers 129 bytes but parent advertised 200");
}

TEST_F(TreeStore, RangeLimitsAreCheckedBeforeAnythingIsRead) {
  auto a = make({.tree_node_cache_bytes = 0});
  // The root of this 4 GiB tree was never stored, so an attempt to read it ends in NotFound. Any
  // other answer shows that a limit was checked first.
  const auto absent = *BlobRef::tree("mesh://t", {}, blob::Hash32{}, std::uint64_t{4} << 30, 2);
  EXPECT_EQ(run(a->fetch_range(absent, 7, 7)).value(), Bytes{}) << "an empty range reads nothing";
  EXPECT_EQ(error_text(run(a->fetch_range(absent, 0, kRangeCallCap + 1))),
            "blob backend error: mesh blob: range length 1073741825 exceeds per-call cap 1073741824 (page through "
            "smaller slices for streaming reads)");
  EXPECT_EQ(error_text(run(a->fetch_range(absent, 9, 8))), "blob backend error: mesh blob: range.start (9) > range.end (8)");
  // A range of exactly the cap is allowed and goes on to the read, which then finds no root.
  EXPECT_EQ(error_text(run(a->fetch_range(absent, 0, kRangeCallCap))), "blob not found: mesh://" + std::string(64, '0'));
  // One byte over the bulk cap and no chunks listed, so the refusal can only rest on the declared
  // total.
  const auto big_manifest = BlobRef{BlobRef::Manifest{blob::kManifestVersion, "m", {}, {}, kBulkFetchCap + 1}};
  EXPECT_EQ(error_text(run(a->fetch(big_manifest))),
            "blob backend error: mesh blob: Manifest total_size 268435457 exceeds bulk-fetch cap 268435456; use "
            "fetch_range or per-chunk fetch_chunk for large payloads");
  EXPECT_EQ(error_text(run(a->fetch(absent))),
            "blob backend error: mesh blob: fetch(BlobRef::Tree) is not supported; use fetch_range for Tree blobs");
  // A cache of capacity 0 keeps nothing but counts the misses.
  const Bytes data = pseudo_random_bytes(100, 8);
  // Ten chunks of ten bytes give five stripes, so the read has several nodes to look up in the
  // cache.
  auto ref = store(*a, data, blob::Encoding::reed_solomon(2, 1), ChunkingStrategy::fixed(10));
  ASSERT_TRUE(ref);
  EXPECT_EQ(range(*a, *ref, 0, 100), data);
  const auto stats = a->tree_node_cache_stats().value();
  EXPECT_EQ(stats.entries, 0u);
  EXPECT_GT(stats.misses, 0u);
}

TEST_F(TreeStore, ReadsIntoAHandedOverBufferReplaceWhatItHeldWhateverItsSize) {
  auto a = make();
  const Bytes data = pseudo_random_bytes(40 * kMiB + 5, 21);
  const auto tree = store(*a, data, {}, ChunkingStrategy::fixed(4194304)).value();
  // The last of its three chunks has five bytes, so the manifest range below can end inside a
  // short chunk.
  const Bytes few = pseudo_random_bytes(2 * blob::BLOB_CHUNK_SIZE_BYTES + 5, 22);
  auto manifest = *std::move(*blob::chunk_payload(few)).into_blob_ref("m");
  ASSERT_TRUE(run(a->store(manifest, few)));
  const Bytes ten = pseudo_random_bytes(10, 23);
  ASSERT_TRUE(run(a->store_chunk(ten)));
  const auto small = BlobRef::small(crypto::blake3(ten), 10, "s");

  struct Case {
    const char* what;
    const BlobRef& ref;
    const Bytes& content;
    std::uint64_t start, end;
  };
  // The small tree range takes four bytes before the first chunk edge and six after it. The
  // manifest range starts six bytes into the second chunk and ends two bytes into the third.
  const Case cases[] = {
      {"whole tree", tree, data, 0, data.size()},
      {"large tree range", tree, data, 3 * kMiB + 1, 39 * kMiB},
      {"small tree range", tree, data, 4194300, 4194310},
      {"manifest range", manifest, few, 4194310, 8388610},
      {"small blob range", small, ten, 2, 9},
  };
  // Held bytes that must not show through: longer than any range, shorter with room to spare,
  // and nothing at all.
  auto buffers = [] {
    std::vector<Bytes> out;
    out.emplace_back(48 * kMiB, 0xAB);
    // One MiB of old bytes inside a capacity of 48 MiB: the result can fit without a new
    // allocation, so leftover content would show if it were not overwritten.
    out.emplace_back(kMiB, 0xCD).reserve(48 * kMiB);
    out.emplace_back();
    return out;
  };
  for (const auto& c : cases) {
    const Bytes want(c.content.begin() + c.start, c.content.begin() + c.end);
    for (auto& buffer : buffers()) {
      // The size is noted before the move, because the buffer may no longer be looked at for it
      // afterwards.
      const std::size_t held = buffer.size();
      auto got = run(a->fetch_range_into(c.ref, c.start, c.end, std::move(buffer)));
      ASSERT_TRUE(got) << c.what << ": " << error_text(got);
      EXPECT_EQ(*got, want) << c.what << ", buffer of " << held << " bytes";
    }
  }
  auto emptied = run(a->fetch_range_into(tree, 7, 7, Bytes(100, 1)));
  EXPECT_EQ(emptied.value(), Bytes{}) << "an empty range gives the buffer back empty";
  EXPECT_EQ(error_text(run(a->fetch_range_into(tree, 9, 8, Bytes(100, 1)))),
            "blob backend error: mesh blob: range.start (9) > range.end (8)");
}

TEST_F(TreeStore, SmallAndManifestRangesCheckDeclaredSizesAndReadsAreCountedAsHeat) {
  // A registry capacity of 0 still keeps the heat of the three chunks read below. The half-life of
  // an hour holds decay within the tolerance of 0.01: a value of 2.0 would need about 26 seconds
  // to lose that much.
  auto a = make({.heat_registry_capacity = 0, .heat_half_life = std::chrono::hours(1)});
  const Bytes data = pseudo_random_bytes(2 * blob::BLOB_CHUNK_SIZE_BYTES + 5, 9);
  auto m = *std::move(*blob::chunk_payload(data)).into_blob_ref("m");
  ASSERT_TRUE(run(a->store(m, data)));
  const auto& chunks = m.as_manifest()->chunks;
  // This range touches the second and third chunks but not the first, which is why their heat
  // reaches 2 after the whole fetch and the first chunk's only 1.
  EXPECT_EQ(range(*a, m, 4194310, 8388610), Bytes(data.begin() + 4194310, data.begin() + 8388610));
  ASSERT_TRUE(run(a->fetch(m)));
  const auto now = HeatClock::now();
  EXPECT_NEAR(a->heat_of(chunks[0].hash, now).value(), 1.0, 0.01) << "the whole fetch only";
  EXPECT_NEAR(a->heat_of(chunks[1].hash, now).value(), 2.0, 0.01);
  EXPECT_NEAR(a->heat_of(chunks[2].hash, now).value(), 2.0, 0.01);
  auto broken = m;
  // The first chunk is still good and held. Its heat must stay at 1 all the same, because the
  // fetch as a whole fails on the second.
  std::get<BlobRef::Manifest>(broken.shape).chunks[1].hash[0] ^= 1;
  EXPECT_FALSE(run(a->fetch(broken)));
  EXPECT_NEAR(a->heat_of(chunks[0].hash, HeatClock::now()).value(), 1.0, 0.01) << "a failed read counts nothing";
  // One successful whole fetch is counted; the range read and the failed fetch are not.
  EXPECT_NE(a->prometheus_text().find("dorozivod_blobs_fetched_total{adapter=\"a\"} 1\n"), std::string::npos);

  const Bytes ten = pseudo_random_bytes(10, 10);
  // The reference claims 12 bytes while the chunk holds 10, under a correct hash.
  auto declared = BlobRef::small(crypto::blake3(ten), 12, "s");
  ASSERT_TRUE(run(a->store_chunk(ten)));
  EXPECT_EQ(run(a->fetch(declared)).value(), ten) << "fetch does not compare the declared size";
  EXPECT_EQ(error_text(run(a->fetch_range(declared, 0, 13))), "blob backend error: mesh blob: range.end 13 exceeds Small size 12");
  // The end of 12 agrees with the declared size, so the shortage appears only once the ten bytes
  // have been read.
  EXPECT_EQ(error_text(run(a->fetch_range(declared, 2, 12))),
            "blob chunk " + blob::hex32(crypto::blake3(ten)) + " too short: requested bytes [2, 12); backend returned 10 bytes");
}

TEST(HeatCounters, DecayHalvesPerHalfLifeAndTheRegistryEvictsTheLeastRecentlyTouched) {
  const auto t0 = HeatClock::now();
  HeatCounter c(t0, std::chrono::seconds(10));
  c.value = 8.0;
  auto at30 = c;
  // Thirty seconds are three half-lives of ten, so 8 falls to 4, 2 and then 1.
  at30.decay_to(t0 + std::chrono::seconds(30));
  EXPECT_DOUBLE_EQ(at30.value, 1.0);
  // After 64.1 half-lives the plain formula would still give a tiny positive number, so the exact
  // zero shows that decay cuts off to nothing.
  c.decay_to(t0 + std::chrono::seconds(641));
  EXPECT_EQ(c.value, 0.0);
  // A half-life of zero cannot be divided by and is taken as no decay, so the two notes add up to
  // 2 however far apart they are.
  HeatCounter frozen(t0, std::chrono::seconds(0));
  frozen.note(t0 + std::chrono::seconds(5));
  frozen.note(t0 + std::chrono::seconds(500));
  EXPECT_EQ(frozen.value, 2.0) << "a zero half-life never decays";

  BlobHeatRegistry reg(2);
  const auto h = [](std::uint8_t b) { return blob::test::filled_hash(b); };
  // The second touch of 1 makes 2 the entry touched longest ago, so 3 pushes out 2 from a registry
  // of two.
  for (std::uint8_t b : {1, 2, 1, 3}) reg.entry_mut(h(b), std::chrono::seconds(1), t0).note(t0);
  EXPECT_EQ(reg.size(), 2u);
  EXPECT_TRUE(reg.find(h(1)));
  EXPECT_FALSE(reg.find(h(2)));
  // The value of 2 comes from two notes at the same instant, which shows that entry_mut found the
  // existing counter again and did not start a new one.
  EXPECT_EQ(reg.find(h(1))->value, 2.0);
}

}  // namespace
}  // namespace vyx::meshblob
