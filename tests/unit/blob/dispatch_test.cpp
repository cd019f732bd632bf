/*
 * Exercises the path from content to reference frame and back: publish_blob stores content through
 * an adapter and returns an encoded BlobRef, and resolve_payload either passes an inline payload
 * through or decodes the frame, fetches and verifies. MemoryAdapter counts fetches and stores,
 * which lets the tests prove that a refusal came before any adapter call, and its `answer` sets
 * what a fetch returns, so wrong content can be served for a valid reference. The last test
 * repeats the round trip on the file system store.
 */
#include <gtest/gtest.h>
#include <sys/mman.h>

#include "storage/blob/dispatch.h"
#include "storage/blob/fs_adapter.h"
#include "unit/blob/blob_support.h"
#include "unit/blob/memory_adapter.h"

namespace vyx::blob {
namespace {

using test::b3sum;
using test::MemoryAdapter;
using test::run;

// The lambda captures by reference, which is sound because run() blocks until the coroutine
// finishes, while `a` and `payload` are still alive.
BlobResult<Bytes> resolve(const std::shared_ptr<BlobAdapter>& a, Bytes payload) {
  return run([&]() { return resolve_payload(a, payload); });
}
BlobResult<Bytes> publish(const std::shared_ptr<BlobAdapter>& a, std::string uri,
                          ByteView content) {
  return run([&]() { return publish_blob(a, uri, content); });
}

TEST(ResolvePayload, InlinePayloadsPassThroughWithoutTheAdapter) {
  auto a = std::make_shared<MemoryAdapter>("m", std::vector<std::string>{"file"});
  // References start with B0 B1 B2 B3. Three of those bytes are not enough, and 100 times B0
  // already differs at the second byte, so both stay inline, as does the empty payload.
  const Bytes cases[] = {{}, {0xB0, 0xB1, 0xB2}, {'{', '"', 'k', '"', '}'}, Bytes(100, 0xB0)};
  for (const auto& p : cases) EXPECT_EQ(resolve(a, p).value(), p);
  EXPECT_EQ(a->fetches.load(), 0);
}

TEST(ResolvePayload, MalformedReferenceFailsBeforeTheAdapter) {
  auto a = std::make_shared<MemoryAdapter>("m");
  auto r = resolve(a, {0xB0, 0xB1, 0xB2, 0xB3, 9});
  EXPECT_EQ(r.error().message(), "blob ref version 9 not supported");
  EXPECT_EQ(a->fetches.load(), 0);
}

TEST(SchemeCheck, ExactSchemeBeforeTheFirstColon) {
  FileSystemAdapter fs_store("fs", "/nonexistent-root");
  MemoryAdapter any("any");
  // The part before the first colon must equal a supported scheme, case included: "files" only
  // begins with it, ":file" has an empty scheme and a bare "file" has no colon. An adapter built
  // without a scheme list takes any uri, even an empty one.
  const struct {
    const BlobAdapter& adapter;
    std::string uri;
    bool ok;
  } cases[] = {
      {fs_store, "file:/x", true},
      {fs_store, "file:", true},
      {fs_store, "FILE:/x", false},
      {fs_store, "file", false},
      {fs_store, ":file", false},
      {fs_store, "files:/x", false},
      {any, "", true},
      {any, "anything:at/all", true},
  };
  for (const auto& c : cases) {
    auto r = check_scheme(c.adapter, c.uri);
    EXPECT_EQ(r.has_value(), c.ok) << c.uri;
    if (!c.ok) {
      EXPECT_EQ(r.error().message(), "blob scheme not supported: " + c.uri);
    }
  }
}

TEST(PublishBlob, EmptyContentMakesA45ByteFramePlusUri) {
  auto a = std::make_shared<MemoryAdapter>("m");
  auto frame = publish(a, "mem:/e", {});
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->size(), 45u + 6);
  auto ref = BlobRef::decode(*frame);
  // The decode result nests twice, so both layers are checked before **ref reads the reference.
  ASSERT_TRUE(ref && *ref);
  EXPECT_EQ(**ref, BlobRef::small(b3sum({}), 0, "mem:/e"));
  EXPECT_EQ(resolve(a, *frame).value(), Bytes{});
}

TEST(PublishBlob, RefusedSchemeStoresNothing) {
  auto a = std::make_shared<MemoryAdapter>("m", std::vector<std::string>{"file"});
  EXPECT_EQ(publish(a, "FILE:/x", Bytes{1}).error().message(),
            "blob scheme not supported: FILE:/x");
  EXPECT_EQ(a->stores.load(), 0);
}

TEST(PublishBlob, ContentAboveTheCapIsRefusedBeforeStoring) {
  // Decoding refuses Small sizes above 16 GiB, so such a reference could never be resolved.
  const std::size_t len = kBlobSizeCap + 1;
  // Reserves 16 GiB + 1 of address space without backing memory. PROT_NONE makes any read of it
  // crash, so the refusal has to rest on the length alone, before the content is hashed or copied.
  void* p = mmap(nullptr, len, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  ASSERT_NE(p, MAP_FAILED);
  auto a = std::make_shared<MemoryAdapter>("m");
  auto r = publish(a, "mem:/huge", ByteView(static_cast<const std::uint8_t*>(p), len));
  // Unmapped ahead of the assertions, because a failing ASSERT returns from the test at once.
  munmap(p, len);
  ASSERT_FALSE(r);
  EXPECT_EQ(
      r.error().message(),
      "blob backend error: publish_blob: content of 17179869185 bytes exceeds the blob size cap "
      "17179869184; chunk it first");
  EXPECT_EQ(a->stores.load(), 0);
}

TEST(ResolvePayload, SmallIsVerifiedByDigestNotSize) {
  auto a = std::make_shared<MemoryAdapter>("m");
  const Bytes content = {'a', 'b', 'c'};
  // The recorded size, 999, is deliberately wrong for 3 bytes. Resolving still succeeds, so for
  // Small references the digest decides.
  const Bytes frame = BlobRef::small(b3sum(content), 999, "mem:/s").encode();
  a->answer = content;
  EXPECT_EQ(resolve(a, frame).value(), content);
  a->answer = Bytes{'a', 'b', 'd'};
  auto bad = resolve(a, frame);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), BlobError::hash_mismatch(b3sum(content), b3sum(Bytes{'a', 'b', 'd'})));
}

TEST(ResolvePayload, ManifestChunksAreVerifiedInOrder) {
  // One byte over the chunk size gives two chunks, of 4194304 bytes and 1 byte, so the cases below
  // can hit the second chunk alone.
  const Bytes content = test::pseudo_random_bytes(BLOB_CHUNK_SIZE_BYTES + 1, 3);
  auto chunked = chunk_payload(content);
  ASSERT_TRUE(chunked);
  const BlobRef ref = std::move(*chunked).into_blob_ref("mem:/m").value();
  auto a = std::make_shared<MemoryAdapter>("m");
  a->answer = content;
  EXPECT_EQ(resolve(a, ref.encode()).value(), content);

  // Both chunks would still match their digests here; the surplus byte shows only in the total,
  // 4194306 against 4194305.
  Bytes longer = content;
  longer.push_back(0);
  a->answer = longer;
  EXPECT_EQ(
      resolve(a, ref.encode()).error().message(),
      "blob backend error: manifest reassembled length 4194306 != sum of chunk sizes 4194305");
  a->answer = Bytes(content.begin(), content.begin() + BLOB_CHUNK_SIZE_BYTES);
  EXPECT_EQ(resolve(a, ref.encode()).error().message(),
            "blob backend error: manifest chunk layout overruns fetched buffer: offset 4194304 + "
            "size 1 > len 4194304");
  Bytes flipped = content;
  // Changes the sole byte of the second chunk. The reported digest covers just that chunk, not the
  // whole content.
  flipped[BLOB_CHUNK_SIZE_BYTES] ^= 1;
  a->answer = flipped;
  auto bad = resolve(a, ref.encode());
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind, BlobErrorKind::HashMismatch);
  EXPECT_EQ(bad.error().got, b3sum(ByteView(flipped).subspan(BLOB_CHUNK_SIZE_BYTES)));
}

TEST(ResolvePayload, TreeIsRefusedBeforeAnyFetch) {
  auto a = std::make_shared<MemoryAdapter>("m");
  const BlobRef tree = *BlobRef::tree("mem:/t", {}, test::filled_hash(4), 500, 2);
  auto r = resolve(a, tree.encode());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "blob backend error: resolve_payload: BlobRef::Tree cannot be resolved through a flat "
            "fetch \u2014 route through a tree-walking fetch_range so per-chunk verification runs "
            "along the descent");
  EXPECT_EQ(a->fetches.load(), 0);
  EXPECT_EQ(verify_manifest_chunks(tree, {}).error(), r.error());
  // A Small reference passes this function even with size 1 against 2 bytes: it checks manifests,
  // and resolve_payload compares the Small digest.
  EXPECT_TRUE(verify_manifest_chunks(BlobRef::small({}, 1, ""), Bytes{1, 2}));
}

TEST(PayloadDispatch, RoundTripThroughTheFileSystemStore) {
  test::TempDir dir;
  auto fs_store = std::make_shared<FileSystemAdapter>("fs", dir.path() / "blobs");
  const Bytes content = test::pseudo_random_bytes(100000, 8);
  auto frame = publish(fs_store, "file:/doc", content);
  ASSERT_TRUE(frame) << frame.error().message();
  EXPECT_EQ(resolve(fs_store, *frame).value(), content);
  // A well-formed reference to a uri that was never stored: the store's own error reaches the
  // caller.
  EXPECT_EQ(resolve(fs_store, BlobRef::small(test::filled_hash(3), 1, "file:/gone").encode())
                .error()
                .message(),
            "blob not found: file:/gone");
}

}  // namespace
}  // namespace vyx::blob
