/*
 * These tests drive the chunk store below the level of trees: a payload is checked against its
 * reference, its chunks are written into log files named by their hash, and reads check the bytes
 * again before serving them. Several tests reach past the adapter and write into a chunk's file
 * through open_chunk_file_cached, to plant stale or damaged bytes that the next read or store must
 * handle. The file count of the shared manager serves as the measure of whether an operation left
 * anything behind. Tests that run both persistent and not replace the fixture's manager in each
 * round, so no round sees the chunks of the one before.
 */
#include <atomic>
#include <functional>

#include "core/format.h"
#include "unit/meshblob/meshblob_support.h"

namespace vyx::meshblob {
namespace {

using namespace test;
namespace fs = std::filesystem;

Bytes text(std::string_view s) { return Bytes(s.begin(), s.end()); }

// The reference agrees with the bytes in hash and size, so a test that needs a mismatch changes
// one field afterwards.
BlobRef small_of(const Bytes& b) { return BlobRef::small(crypto::blake3(b), b.size(), "mesh://x"); }

// Callers pass payloads longer than BLOB_CHUNK_SIZE_BYTES; a shorter one belongs in a Small
// reference, and the store refuses a manifest for it.
BlobRef manifest_of(const Bytes& b) {
  auto chunked = blob::chunk_payload(b);
  return *std::move(*chunked).into_blob_ref("mesh://m");
}

// Counts the log entries in a chunk's file, with 0 when the file cannot be opened. A chunk written
// once gives 1, so a higher number shows a repeated write.
std::size_t entries_of(MeshBlobAdapter& a, const blob::Hash32& h) {
  auto f = a.open_chunk_file_cached(h);
  return f ? f->len() : 0;
}

TEST_F(MeshBlobTest, StoresCheckThePayloadAgainstTheReferenceAndWriteNothingWhenItDisagrees) {
  auto a = make();
  const Bytes nine = text("123456789");
  // 8388611 bytes make three chunks, the last of only three bytes; that last one is the chunk 2
  // altered below.
  const Bytes big = pseudo_random_bytes(blob::BLOB_CHUNK_SIZE_BYTES * 2 + 3, 1);
  auto bad_hash = small_of(nine);
  std::get<BlobRef::Small>(bad_hash.shape).hash[0] ^= 1;
  auto declared_ten = small_of(nine);
  std::get<BlobRef::Small>(declared_ten.shape).size = 10;
  // Each altered manifest departs from the true one in a single place, so that one particular
  // check has to catch it.
  auto rs_manifest = manifest_of(big);
  std::get<BlobRef::Manifest>(rs_manifest.shape).encoding = blob::Encoding::reed_solomon(4, 2);
  auto wrong_total = manifest_of(big);
  std::get<BlobRef::Manifest>(wrong_total.shape).total_size += 1;
  auto chunk2 = manifest_of(big);
  std::get<BlobRef::Manifest>(chunk2.shape).chunks[2].hash[0] ^= 1;
  auto chunk2_size = manifest_of(big);
  std::get<BlobRef::Manifest>(chunk2_size.shape).chunks[2].size += 1;
  auto one_chunk_less = manifest_of(big);
  // total_size is left alone, so the total check passes and the chunk count, 2 against 3, is what
  // fails.
  std::get<BlobRef::Manifest>(one_chunk_less.shape).chunks.pop_back();
  // A payload of exactly 4194304 bytes still counts as small, so its manifest has to be built by
  // hand with a correct hash and size.
  const Bytes exactly_threshold(blob::BLOB_CHUNK_SIZE_BYTES, 7);
  BlobRef threshold_manifest{BlobRef::Manifest{blob::kManifestVersion, "mesh://m", {},
                                               {{crypto::blake3(exactly_threshold), 4194304}}, 4194304}};
  auto tree = *BlobRef::tree("mesh://t", {}, blob::Hash32{}, 9, 1);

  struct Case {
    const char* name;
    BlobRef ref;
    // The payload is held by reference, so the byte vectors above must outlive the cases.
    const Bytes& payload;
    std::string error;
  };
  const Case cases[] = {
      {"declared size", declared_ten, nine, "blob backend error: mesh blob: Small size mismatch: declared 10, actual 9"},
      {"small hash", bad_hash, nine, "blob hash mismatch"},
      {"rs manifest", rs_manifest, big,
       "blob backend error: mesh blob: encoding ReedSolomon { k: 4, m: 2 } is reserved for v0.3 and not supported by "
       "the v0.2 store path"},
      {"total", wrong_total, big,
       fmt::format("blob backend error: mesh blob: Manifest total_size mismatch: declared {}, actual {}", big.size() + 1,
                   big.size())},
      {"threshold", threshold_manifest, exactly_threshold,
       "blob backend error: mesh blob: Manifest with payload \u2264 chunk threshold; caller should have produced "
       "BlobRef::Small"},
      {"count", one_chunk_less, big, "blob backend error: mesh blob: Manifest chunk count mismatch: declared 2, actual 3"},
      {"chunk hash", chunk2, big, "blob backend error: mesh blob: chunk 2 hash mismatch"},
      {"chunk size", chunk2_size, big, "blob backend error: mesh blob: chunk 2 size mismatch"},
      {"tree", tree, nine,
       "blob backend error: mesh blob: store(BlobRef::Tree, &[u8]) is not supported; use store_stream for Tree blobs"},
  };
  for (const auto& c : cases) {
    auto r = run(a->store(c.ref, c.payload));
    ASSERT_FALSE(r) << c.name;
    // Only the start is compared because a hash mismatch message goes on with the hashes.
    EXPECT_TRUE(r.error().message().starts_with(c.error)) << c.name << ": " << r.error().message();
  }
  // The wrong chunk 2 comes after two good chunks, so a count of zero shows that the whole
  // manifest is checked before the first write.
  EXPECT_EQ(rz->file_count(), 0u) << "no check wrote a chunk";

  // The sizes on the edge: one byte over the threshold is two chunks.
  const Bytes over = pseudo_random_bytes(blob::BLOB_CHUNK_SIZE_BYTES + 1, 2);
  const auto ok = manifest_of(over);
  ASSERT_EQ(ok.as_manifest()->chunks.size(), 2u);
  ASSERT_TRUE(run(a->store(ok, over)));
  EXPECT_EQ(run(a->fetch(ok)).value(), over);
  // The nine refused stores above left the counters alone: one blob and 4194305 bytes are the
  // accepted store only.
  EXPECT_NE(a->prometheus_text().find("dorozivod_blobs_stored_total{adapter=\"a\"} 1\n"), std::string::npos);
  EXPECT_NE(a->prometheus_text().find("dorozivod_blob_bytes_stored_total{adapter=\"a\"} 4194305\n"), std::string::npos);
}

TEST_F(MeshBlobTest, AFetchWithoutCopyGivesWhatFetchGivesAndCountsAlike) {
  auto a = make();
  const Bytes small = pseudo_random_bytes(5000, 4);
  const Bytes big = pseudo_random_bytes(blob::BLOB_CHUNK_SIZE_BYTES + 9, 5);
  // Two references, each read once by either method, give the total of 4 fetches checked below.
  for (const auto& [ref, data] : {std::pair{small_of(small), small}, std::pair{manifest_of(big), big}}) {
    ASSERT_TRUE(run(a->store(ref, data)));
    const auto shared = run(a->fetch_shared(ref));
    ASSERT_TRUE(shared) << shared.error().message();
    EXPECT_EQ(shared->to_bytes(), data);
    EXPECT_EQ(run(a->fetch(ref)).value(), data);
  }
  EXPECT_NE(a->prometheus_text().find("dorozivod_blobs_fetched_total{adapter=\"a\"} 4\n"), std::string::npos);
  const auto missing = small_of(text("never stored"));
  const auto want = run(a->fetch(missing));
  const auto got = run(a->fetch_shared(missing));
  ASSERT_FALSE(want);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), want.error().message());
}

TEST_F(MeshBlobTest, AChunkIsWrittenOnceHoweverManyStoresRaceForIt) {
  auto a = make();
  const Bytes data = pseudo_random_bytes(200000, 3);  // hashed on the blocking pool
  const auto ref = small_of(data);
  std::vector<rt::JoinHandle<blob::BlobResult<void>>> stores;
  // Sixteen stores run on a runtime of three workers, and each is waited for before the reference
  // and data go out of scope.
  for (int i = 0; i < 16; ++i) stores.push_back(runtime.spawn(a->store(ref, data)));
  for (auto& s : stores) EXPECT_TRUE(run(s.wait()));
  EXPECT_EQ(entries_of(*a, crypto::blake3(data)), 1u);
  const auto first = a->refcounts()->entry(crypto::blake3(data));
  ASSERT_TRUE(first);
  EXPECT_EQ(first->size, data.size());
  ASSERT_TRUE(run(a->store(ref, data)));
  EXPECT_EQ(entries_of(*a, crypto::blake3(data)), 1u) << "a later store appends nothing";
  // The time may be equal, as both stores can fall within the same millisecond.
  EXPECT_GE(a->refcounts()->entry(crypto::blake3(data))->last_seen_ms, first->last_seen_ms);
}

// A file of a chunk's name holding bytes of another length that are not the chunk (a stale
// copy) takes the chunk in their place; bytes of another length brought for a chunk that is
// held whole are refused, and what is held stays.
TEST_F(MeshBlobTest, AChunkFileHoldingOtherBytesTakesTheChunkAndAHeldChunkRefusesOtherBytes) {
  auto a = make();
  const Bytes data = text("abc");
  const auto h = crypto::blake3(data);
  // The file is opened by the hash of abc and given four other bytes directly, which goes round
  // the checks of the store calls.
  auto f = a->open_chunk_file_cached(h);
  ASSERT_TRUE(f);
  ASSERT_TRUE(f->append(text("abcd")));
  ASSERT_TRUE(run(a->store_chunk(data)));
  EXPECT_EQ(run(a->fetch_chunk(h)).value(), data);

  auto r = run(a->store_chunk_prehashed(h, text("abcd")));
  ASSERT_FALSE(r);
  // The refusal shows 64 zeros where the hash of the offered bytes would stand.
  EXPECT_EQ(r.error().message(),
            "blob hash mismatch (expected " + blob::hex32(h) + ", got " + std::string(64, '0') + ")");
  // One entry remains: the chunk took the place of the stale bytes and was not added after them,
  // and the refused write added nothing.
  EXPECT_EQ(f->len(), 1u);
  EXPECT_EQ(run(a->fetch_chunk(h)).value(), data);
}


// A chunk served again from the bytes it was checked in (on a read, or as the store wrote them)
// is not hashed again; bytes that took their place since (here damaged ones of the same length)
// are, however the chunk was stored.
TEST_F(MeshBlobTest, AChunkWhoseHeldBytesWereReplacedIsCheckedAgain) {
  using Store = std::function<BlobResult<void>(MeshBlobAdapter&, const Bytes&)>;
  // Both ways in are tried because each hashes the bytes itself and could remember them as
  // checked.
  const std::pair<const char*, Store> stores[] = {
      {"store_chunk", [this](MeshBlobAdapter& a, const Bytes& b) { return run(a.store_chunk(b)); }},
      {"store", [this](MeshBlobAdapter& a, const Bytes& b) { return run(a.store(small_of(b), b)); }},
  };
  for (const auto& [how, store] : stores) {
    for (bool persistent : {false, true}) {
      SCOPED_TRACE(fmt::format("{}, persistent {}", how, persistent));
      TempDir here;
      rz = rezaz::Rezaz::create(here.path());
      auto a = MeshBlobAdapter::create(rz, "a", {.persistent = persistent});
      const Bytes data = pseudo_random_bytes(kHashOffloadThreshold * 2, 7);
      const auto h = crypto::blake3(data);
      ASSERT_TRUE(store(*a, data));
      // The second read can be served from bytes already checked, which is the state the
      // replacement below must undo.
      for (int i = 0; i < 2; ++i) EXPECT_EQ(run(a->fetch_chunk(h)).value(), data);
      auto f = a->open_chunk_file_cached(h);
      ASSERT_TRUE(f);
      Bytes damaged = data;
      // One flipped bit keeps the length the same, so only a new hash can tell the bytes apart.
      damaged[data.size() / 2] ^= 1;
      // Dropping before the next sequence number removes every entry held, and the append then
      // makes the damaged bytes the only ones in the file.
      ASSERT_TRUE(f->drop_before(f->next_seq()));
      ASSERT_TRUE(f->append(damaged));
      // The first 19 characters are the fixed start of the message, up to the expected hash.
      EXPECT_EQ(error_text(run(a->fetch_chunk(h))).substr(0, 19), "blob hash mismatch ");
      EXPECT_EQ(error_text(run(a->fetch_chunk_window(h))).substr(0, 19), "blob hash mismatch ");
      // Stored again, the good bytes replace the damaged ones and are served.
      ASSERT_TRUE(store(*a, data));
      EXPECT_EQ(run(a->fetch_chunk(h)).value(), data);
    }
  }
}

// A hash the writer brings only names the bytes: what was written under it is checked on its
// first read, and damaged bytes written so are never served.
TEST_F(MeshBlobTest, BytesWrittenUnderTheCallersHashAreCheckedOnTheirFirstRead) {
  for (bool persistent : {false, true}) {
    SCOPED_TRACE(persistent);
    TempDir here;
    rz = rezaz::Rezaz::create(here.path());
    auto a = MeshBlobAdapter::create(rz, "a", {.persistent = persistent});
    const Bytes data = pseudo_random_bytes(kHashOffloadThreshold * 2, 9);
    const auto h = crypto::blake3(data);
    Bytes damaged = data;
    damaged[7] ^= 1;
    // The write succeeds although the bytes are damaged, since nothing compares them with the
    // given hash at this point.
    ASSERT_TRUE(run(a->store_chunk_prehashed(h, damaged)));
    EXPECT_EQ(error_text(run(a->fetch_chunk_window(h))).substr(0, 19), "blob hash mismatch ");
    // The correct chunk replaces the damaged one of equal length, so a bad first write does not
    // block the hash for good.
    ASSERT_TRUE(run(a->store_chunk(data)));
    EXPECT_EQ(run(a->fetch_chunk(h)).value(), data);
  }
}

// Any peer may ask for any hash; the answers must not grow the store.
TEST_F(MeshBlobTest, LookingUpAbsentChunksCreatesNothingInMemoryOrOnDisk) {
  for (bool persistent : {false, true}) {
    TempDir here;
    rz = rezaz::Rezaz::create(here.path());
    auto a = MeshBlobAdapter::create(rz, "a", {.persistent = persistent});
    const auto absent = crypto::blake3(text("never stored"));
    const auto manifest = manifest_of(pseudo_random_bytes(blob::BLOB_CHUNK_SIZE_BYTES + 10, 4));
    EXPECT_FALSE(run(a->chunk_exists(absent)).value());
    EXPECT_FALSE(run(a->exists(small_of(text("never stored")))).value());
    EXPECT_FALSE(run(a->exists(manifest)).value());
    auto fetched = run(a->fetch_chunk(absent));
    EXPECT_EQ(error_text(fetched), "blob not found: mesh://" + blob::hex32(absent));
    EXPECT_EQ(rz->file_count(), 0u) << persistent;
    // Even the parent directory of the chunk files must be missing, which an empty file count
    // alone would not show.
    EXPECT_FALSE(fs::exists(here.path() / "dorozivod")) << persistent;
    // A later store fills the chunk, which lookups then find.
    ASSERT_TRUE(run(a->store(small_of(text("never stored")), text("never stored"))));
    // The earlier negative answers must not be remembered once the chunk has been written.
    EXPECT_TRUE(run(a->chunk_exists(absent)).value());
  }
}

TEST_F(MeshBlobTest, ExistsAsksForEveryManifestChunkAndOnlyATreesRoot) {
  auto a = make();
  EXPECT_TRUE(run(a->exists(BlobRef{BlobRef::Manifest{}})).value()) << "no chunks";
  const Bytes data = pseudo_random_bytes(blob::BLOB_CHUNK_SIZE_BYTES + 10, 5);
  auto m = manifest_of(data);
  ASSERT_TRUE(run(a->store(m, data)));
  EXPECT_TRUE(run(a->exists(m)).value());
  // The first chunk is still held, so the answer is false only if the lookup goes on to the
  // second.
  std::get<BlobRef::Manifest>(m.shape).chunks[1].hash[0] ^= 1;
  EXPECT_FALSE(run(a->exists(m)).value());
  // The root's bytes do not decode as a node, which shows that the lookup neither reads the tree
  // nor walks it.
  const Bytes node = text("not even a node");
  ASSERT_TRUE(run(a->store_chunk(node)));
  EXPECT_TRUE(run(a->exists(*BlobRef::tree("mesh://t", {}, crypto::blake3(node), 5, 1))).value());
}

TEST_F(MeshBlobTest, ChunkFilesStayOpenInTheManagerWhenTheirCacheEntryGoes) {
  auto a = make();
  std::vector<blob::Hash32> hashes;
  // The chunks are distinct, and hashes[0] is the first in, so it is the one looked at once the
  // cache has filled up.
  for (int i = 0; i < 65; ++i) {
    const Bytes b = pseudo_random_bytes(16, 100 + i);
    hashes.push_back(crypto::blake3(b));
    ASSERT_TRUE(run(a->store_chunk(b)));
  }
  EXPECT_EQ(a->cached_chunk_files(), kChunkFileCacheCapacity);
  auto again = a->open_chunk_file_cached(hashes[0]);
  ASSERT_TRUE(again);
  auto name = mesh::channel::ChannelName::create(MeshBlobAdapter::chunk_file_name(hashes[0]));
  // Opening the file by name through the manager must give the same open file, not a second one
  // with its own view of the log.
  EXPECT_TRUE(again->same_file(*rz->open_file(*name, {})));
  EXPECT_EQ(run(a->fetch_chunk(hashes[0])).value(), pseudo_random_bytes(16, 100));
}

TEST_F(MeshBlobTest, OverflowSettingsAreKeptWholeAndActNoFurther) {
  auto a = make();
  const OverflowSettings s{true, 0.9, 0.5, 3, 1000, OverflowScope::Zone};
  a->set_overflow_config(s);
  EXPECT_EQ(a->overflow_config(), s);
  // Switching the feature off goes through its own setter and must show in the stored settings.
  a->set_overflow_enabled(false);
  EXPECT_FALSE(a->overflow_config().enabled);
  EXPECT_FALSE(a->overflow_active());
  EXPECT_EQ(to_text(OverflowScope::Region), "region");
}

TEST_F(MeshBlobTest, StoredChunksHashAsTheIndependentToolDoesOnBothSidesOfTheOffload) {
  auto a = make();
  // One byte below the offload size and exactly at it, so both the inline and the offloaded path
  // are compared with the outside tool. The call hands the buffer back with the hash, and it must
  // come back unchanged.
  for (std::size_t n : {std::size_t{131071}, std::size_t{131072}}) {
    const Bytes data = pseudo_random_bytes(n, n);
    auto [h, back] = run(blake3_hash_offload_vec(data));
    EXPECT_EQ(h, blob::test::b3sum(data)) << n;
    EXPECT_EQ(back, data) << n;
  }
}

}  // namespace
}  // namespace vyx::meshblob
