/*
 * Pins down the wire format and the rules of blob references: which frames decode, which are
 * refused and with what exact message, and how payloads and byte ranges map onto chunks. The
 * helpers build references directly, without the checks of the normal constructors, so that encode
 * can produce illegal frames for decode to refuse. The later tests cover tree construction, digest
 * verification, chunking and range mapping.
 */
#include <gtest/gtest.h>
#include <sys/mman.h>

#include "core/codec.h"
#include "storage/blob/blob_ref.h"
#include "unit/blob/blob_support.h"

namespace vyx::blob {
namespace {

using test::b3sum;
using test::filled_hash;

constexpr std::uint32_t kChunk = BLOB_CHUNK_SIZE_BYTES;

// Builds the reference without validation, so sizes may break the chunk rules. The total is always
// the true sum; a test that needs a wrong one changes it afterwards. The hash seed is i + 1 cut to
// eight bits, so hashes repeat in lists of more than 256 chunks.
BlobRef manifest_of(std::vector<std::uint32_t> sizes, std::string uri = "file:/m") {
  BlobRef::Manifest m;
  m.uri = std::move(uri);
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    m.chunks.push_back({filled_hash(static_cast<std::uint8_t>(i + 1)), sizes[i]});
    m.total_size += sizes[i];
  }
  return BlobRef{m};
}

// Fills the struct directly instead of calling BlobRef::tree, which would refuse a size of 0 or a
// depth of 5 before there was a frame to decode.
BlobRef tree_of(std::uint64_t total, std::uint8_t depth, std::string uri = "file:/t") {
  return BlobRef{BlobRef::Tree{kTreeVersion, std::move(uri), Encoding::reed_solomon(10, 4),
                               filled_hash(9), total, depth}};
}

// cut removes bytes from the end. With an empty URI the frame is 45 bytes, so a cut of 1 leaves
// 44: 39 after the version byte, one fewer than the fixed fields need.
Bytes small_frame(std::uint64_t size, std::string_view uri, std::size_t cut = 0) {
  Bytes f = BlobRef::small(filled_hash(1), size, std::string(uri)).encode();
  f.resize(f.size() - cut);
  return f;
}

// A Manifest or Tree frame whose body is written by hand.
template <class F>
Bytes frame_with_body(std::uint8_t version, F&& body) {
  // The four magic bytes and the version make a header of 5 bytes; whatever body writes follows
  // it.
  Bytes f(kBlobRefMagic, kBlobRefMagic + 4);
  f.push_back(version);
  core::Writer w(f);
  body(w);
  return f;
}

// Folds the three outcomes into one string, so that a table can hold them: a reference, no
// reference because the input is plain payload, or an error.
std::string decode_message(ByteView frame) {
  auto r = BlobRef::decode(frame);
  if (r) return r->has_value() ? "ok" : "inline";
  return r.error().message();
}

TEST(BlobRefDecode, InputWithoutDiscriminatorIsInlinePayload) {
  // Nothing at all, only three magic bytes, a wrong fourth byte, and text. Without the full magic
  // the input is ordinary payload, not an error.
  const Bytes cases[] = {
      {}, {0xB0, 0xB1, 0xB2}, {0xB0, 0xB1, 0xB2, 0xB4, 1}, {'h', 'e', 'l', 'l', 'o'}};
  for (const auto& c : cases) EXPECT_EQ(decode_message(c), "inline");
}

// Each expected text is compared in full, so a change of wording in the decoder shows up here. For
// trees, the smallest size at depth d is 128^(d-1): 128 at depth 2, 16384 at depth 3, 2097152 at
// depth 4. The cases sit on or just below these bounds. In the long URI case, 1106 bytes of URI
// and 41 of other fields make the body of 1147.
TEST(BlobRefDecode, HostileAndBoundaryFramesGiveTheirMessages) {
  Bytes max_manifest = manifest_of({kChunk}).encode();
  const struct {
    const char* name;
    Bytes frame;
    std::string expect;
  } cases[] = {
      {"magic alone",
       {0xB0, 0xB1, 0xB2, 0xB3},
       "blob ref decode failed: frame too short for version byte: 4 bytes"},
      {"version 0", {0xB0, 0xB1, 0xB2, 0xB3, 0}, "blob ref version 0 not supported"},
      {"version 7", {0xB0, 0xB1, 0xB2, 0xB3, 7, 1, 2}, "blob ref version 7 not supported"},
      {"small 44 bytes", small_frame(1, "", 1),
       "blob ref decode failed: small frame too short: 39 bytes after version, need at least 40"},
      {"small at cap", small_frame(kBlobSizeCap, ""), "ok"},
      {"small above cap", small_frame(kBlobSizeCap + 1, ""),
       "blob ref decode failed: blob size 17179869185 exceeds cap 17179869184"},
      {"small uri not utf8",
       [] {
         Bytes f = small_frame(1, "");
         // The URI is the rest of the frame after the fixed fields, and 0xFF cannot occur anywhere
         // in UTF-8.
         f.push_back(0xFF);
         return f;
       }(),
       "blob ref decode failed: URI not UTF-8: invalid UTF-8 sequence"},
      {"manifest empty body",
       {0xB0, 0xB1, 0xB2, 0xB3, 2},
       "blob ref decode failed: manifest body decode failed: unexpected end of input"},
      {"manifest truncated",
       [&] {
         Bytes f = max_manifest;
         f.resize(f.size() - 3);
         return f;
       }(),
       "blob ref decode failed: manifest body decode failed: unexpected end of input"},
      {"manifest huge count",
       frame_with_body(2,
                       [](core::Writer& w) {
                         w.write_u8(1);
                         w.write_string("");
                         w.write_variant(0);
                         // Claims 2^60 chunks and then ends. The decoder must fail because the
                         // input runs out, and must not reserve memory for the claimed count
                         // first.
                         w.write_count(std::uint64_t{1} << 60);
                       }),
       "blob ref decode failed: manifest body decode failed: unexpected end of input"},
      {"manifest encoding index 2",
       frame_with_body(2,
                       [](core::Writer& w) {
                         w.write_u8(1);
                         w.write_string("");
                         // The body ends right after the encoding index, yet the error names the
                         // index: it is refused before anything further is read.
                         w.write_variant(2);
                       }),
       "blob ref decode failed: manifest body decode failed: invalid enum variant 2"},
      {"manifest format 2",
       [] {
         Bytes f = manifest_of({5}).encode();
         // Index 5 is the first byte of the body, which holds a format version of its own. The
         // version in the header, at index 4, stays valid, so this tests the inner check.
         f[5] = 2;
         return f;
       }(),
       "blob ref version 2 not supported"},
      {"manifest no chunks", manifest_of({}).encode(),
       "blob ref decode failed: manifest must carry at least one chunk"},
      {"manifest non-last short", manifest_of({kChunk - 1, 5}).encode(),
       "blob ref decode failed: manifest non-last chunk 0 has size 4194303 (expected 4194304)"},
      {"manifest last zero", manifest_of({0}).encode(),
       "blob ref decode failed: manifest last chunk 0 has size 0 (expected 1..=4194304)"},
      {"manifest last oversize", manifest_of({kChunk + 1}).encode(),
       "blob ref decode failed: manifest last chunk 0 has size 4194305 (expected 1..=4194304)"},
      {"manifest total mismatch",
       [] {
         BlobRef r = manifest_of({kChunk, 7});
         // The chunks add up to 4194304 + 7 = 4194311, the iterated value in the message, against
         // the declared 9.
         std::get<BlobRef::Manifest>(r.shape).total_size = 9;
         return r.encode();
       }(),
       "blob ref decode failed: manifest total_size mismatch: declared 9, iterated 4194311"},
      {"tree format 2",
       [] {
         Bytes f = tree_of(128, 2).encode();
         // As with the manifest, this changes the version inside the body and not the one in the
         // header.
         f[5] = 2;
         return f;
       }(),
       "blob ref version 2 not supported"},
      {"tree truncated",
       [] {
         Bytes f = tree_of(128, 2).encode();
         // Losing a single byte is enough to make the body incomplete.
         f.pop_back();
         return f;
       }(),
       "blob ref decode failed: tree body decode failed: unexpected end of input"},
      {"tree size zero", tree_of(0, 1).encode(),
       "blob ref decode failed: tree total_size must be > 0; empty payloads use BlobRef::Small"},
      {"tree size above cap", tree_of(kTreeSizeCap + 1, 4).encode(),
       "blob ref decode failed: tree total_size 144115188075855873 exceeds cap 144115188075855872"},
      {"tree depth 0", tree_of(5, 0).encode(),
       "blob ref decode failed: tree depth 0 out of range 1..=4"},
      {"tree depth 5", tree_of(1 << 30, 5).encode(),
       "blob ref decode failed: tree depth 5 out of range 1..=4"},
      {"tree depth 2 size 127", tree_of(127, 2).encode(),
       "blob ref decode failed: tree depth 2 requires total_size >= 128 (TREE_FANOUT^(depth-1)); "
       "got 127"},
      {"tree depth 2 size 128", tree_of(128, 2).encode(), "ok"},
      {"tree depth 3 size 16383", tree_of(16383, 3).encode(),
       "blob ref decode failed: tree depth 3 requires total_size >= 16384 (TREE_FANOUT^(depth-1)); "
       "got 16383"},
      {"tree depth 4 size 2097151", tree_of(2097151, 4).encode(),
       "blob ref decode failed: tree depth 4 requires total_size >= 2097152 "
       "(TREE_FANOUT^(depth-1)); got 2097151"},
      {"tree long uri", tree_of(128, 2, "file:/" + std::string(1100, 'u')).encode(),
       "blob ref decode failed: tree body 1147 bytes exceeds cap 1024"},
  };
  for (const auto& c : cases) EXPECT_EQ(decode_message(c.frame), c.expect) << c.name;
}

TEST(BlobRefDecode, ManifestBodyCapIsCheckedBeforeParsing) {
  // A body of exactly the cap passes the gate (and then fails on its content); one more byte
  // is refused by size alone.
  Bytes at_cap(5 + kManifestBodyCap, 0xFF);
  std::copy(kBlobRefMagic, kBlobRefMagic + 4, at_cap.begin());
  at_cap[4] = kManifestVersion;
  const std::string at_cap_message = decode_message(at_cap);
  // rfind with position 0 tests for a prefix. Only the prefix is fixed, because the body is filler
  // and the parser's own complaint about it does not matter here.
  EXPECT_EQ(at_cap_message.rfind("blob ref decode failed: manifest body decode failed: ", 0), 0u)
      << at_cap_message;
  // The cap counts the body without the 5 header bytes, so this makes it 417825 against 417824.
  at_cap.push_back(0);
  EXPECT_EQ(
      decode_message(at_cap),
      "blob ref decode failed: manifest body 417825 bytes exceeds legitimate upper bound 417824");
}

TEST(BlobRefDecode, ChunkCountAndTotalSizeCaps) {
  // 8192 full chunks fit the body cap but not the 16 GiB total; 4096 is the largest legal count.
  std::vector<std::uint32_t> sizes(kManifestChunkCap, kChunk);
  const Bytes full = manifest_of(sizes, std::string(200, 'u')).encode();
  // Shows that the body cap is not what refuses this frame. The total is: 8192 chunks of 4194304
  // bytes make 34359738368.
  EXPECT_LE(full.size() - 5, kManifestBodyCap);
  EXPECT_EQ(decode_message(full),
            "blob ref decode failed: manifest total_size 34359738368 exceeds cap 17179869184");
  // The total is over its cap here too, but the message names the count, so the count has to be
  // checked first.
  sizes.push_back(1);
  EXPECT_EQ(decode_message(manifest_of(sizes).encode()),
            "blob ref decode failed: manifest chunk count 8193 exceeds cap 8192");
  // 17179869184 / 4194304 = 4096 chunks, which reach the size cap exactly and must be accepted.
  const BlobRef largest = manifest_of(std::vector<std::uint32_t>(kBlobSizeCap / kChunk, kChunk));
  auto d = BlobRef::decode(largest.encode());
  ASSERT_TRUE(d && *d) << d.error().message();
  EXPECT_EQ(**d, largest);
}

// Covers the limits as well as ordinary values: a small reference of size 0 with an empty URI, a
// URI with a two-byte UTF-8 character, an encoding with unusual parameters, and trees of the
// smallest and the largest size.
TEST(BlobRefDecode, RoundTripsEveryShape) {
  const BlobRef refs[] = {
      BlobRef::small(filled_hash(3), 12, "file:/x/\xC3\xA9"),
      BlobRef::small(filled_hash(4), 0, ""),
      manifest_of({kChunk, kChunk, 1}),
      [] {
        BlobRef r = manifest_of({17});
        std::get<BlobRef::Manifest>(r.shape).encoding = Encoding::reed_solomon(3, 2);
        return r;
      }(),
      tree_of(1, 1),
      tree_of(kTreeSizeCap, 4),
  };
  for (const auto& r : refs) {
    auto d = BlobRef::decode(r.encode());
    ASSERT_TRUE(d) << d.error().message();
    ASSERT_TRUE(d->has_value());
    EXPECT_EQ(**d, r);
  }
}

TEST(BlobRefDecode, TrailingBytesAreIgnoredExceptInSmallFrames) {
  for (const BlobRef& r : {manifest_of({9}), tree_of(200, 2)}) {
    Bytes f = r.encode();
    f.insert(f.end(), {1, 2, 3});
    auto d = BlobRef::decode(f);
    ASSERT_TRUE(d && *d);
    EXPECT_EQ(**d, r);
  }
  // A small frame stores no length for its URI, which runs to the end of the input, so an extra
  // byte becomes part of it. Whoever passes such a frame must cut it exactly.
  Bytes f = BlobRef::small(filled_hash(1), 3, "file:/a").encode();
  f.push_back('b');
  auto d = BlobRef::decode(f);
  ASSERT_TRUE(d && *d);
  EXPECT_EQ((*d)->uri(), "file:/ab");
}

TEST(BlobRefDecode, SmallFrameLayoutIsFixed) {
  Hash32 h = filled_hash(0x11);
  const Bytes f = BlobRef::small(h, 0x0102030405060708ULL, "u").encode();
  // 4 magic bytes, 1 version byte, 32 of hash, 8 of size and 1 of URI make 46.
  ASSERT_EQ(f.size(), 46u);
  EXPECT_EQ(Bytes(f.begin(), f.begin() + 5), (Bytes{0xB0, 0xB1, 0xB2, 0xB3, 1}));
  EXPECT_EQ(Bytes(f.begin() + 5, f.begin() + 37), Bytes(h.begin(), h.end()));
  // The size is little-endian: the lowest byte, 08, comes first.
  EXPECT_EQ(Bytes(f.begin() + 37, f.begin() + 45), (Bytes{8, 7, 6, 5, 4, 3, 2, 1}));
  EXPECT_EQ(f[45], 'u');
}

TEST(BlobRefTree, ConstructorChecksSizeAndDepthOnly) {
  EXPECT_EQ(
      BlobRef::tree("u", {}, filled_hash(1), 0, 1).error().message(),
      "blob ref decode failed: tree total_size must be > 0; use BlobRef::Small for empty payloads");
  EXPECT_EQ(
      BlobRef::tree("u", {}, filled_hash(1), kTreeSizeCap + 1, 1).error().message(),
      "blob ref decode failed: tree total_size 144115188075855873 exceeds cap 144115188075855872");
  EXPECT_EQ(BlobRef::tree("u", {}, filled_hash(1), 5, 5).error().message(),
            "blob ref decode failed: tree depth 5 out of range 1..=4");
  // One byte at depth 2 is accepted by the constructor, although decoding asks for at least 128 at
  // that depth.
  auto shallow = BlobRef::tree("u", {}, filled_hash(1), 1, 2);
  ASSERT_TRUE(shallow);
  EXPECT_EQ(shallow->as_tree()->version, kTreeVersion);
  // Built, but refused once it travels: the per-depth minimum belongs to decoding.
  EXPECT_FALSE(BlobRef::decode(shallow->encode()));
}

TEST(BlobRefVerify, SmallComparesDigestOnlyAndChunkedShapesRefuse) {
  const Bytes content = {'a', 'b', 'c'};
  const Hash32 digest = b3sum(content);
  // The declared size is 999 while the content has 3 bytes, and it still verifies: a caller who
  // cares about the length must check it separately.
  EXPECT_TRUE(BlobRef::small(digest, 999, "u").verify(content));
  auto bad = BlobRef::small(filled_hash(5), 3, "u").verify(content);
  ASSERT_FALSE(bad);
  // The error carries the expected digest first and the computed one second.
  EXPECT_EQ(bad.error(), BlobError::hash_mismatch(filled_hash(5), digest));
  EXPECT_EQ(manifest_of({3}).verify(content).error().message(),
            "blob ref decode failed: verify is undefined on a Manifest variant; verify chunks "
            "individually");
  EXPECT_EQ(tree_of(3, 1).verify(content).error().message(),
            "blob ref decode failed: verify is undefined on a Tree variant; verify chunks "
            "individually via tree walk");
}

TEST(ChunkPayload, SplitsOnTheFourMebibyteGridWithB3sumDigests) {
  const Bytes big = test::pseudo_random_bytes(kChunk + 1, 7);
  const struct {
    std::size_t len;
    // An empty payload and one of exactly 4194304 bytes stay whole; one byte more gives two
    // pieces, of 4194304 and 1.
    std::vector<std::uint32_t> pieces;  // empty: Single
  } cases[] = {{0, {}}, {kChunk, {}}, {kChunk + 1, {kChunk, 1}}};
  for (const auto& c : cases) {
    const ByteView payload = ByteView(big).first(c.len);
    auto chunked = chunk_payload(payload);
    ASSERT_TRUE(chunked);
    if (c.pieces.empty()) {
      ASSERT_NE(chunked->single(), nullptr);
      EXPECT_EQ(chunked->single()->hash, b3sum(payload));
      // This consumes the chunked value, so its single piece must be examined before, as above.
      auto ref = std::move(*chunked).into_blob_ref("file:/p");
      ASSERT_TRUE(ref);
      EXPECT_EQ(*ref, BlobRef::small(b3sum(payload), c.len, "file:/p"));
      continue;
    }
    ASSERT_NE(chunked->chunked(), nullptr);
    // Refers into chunked, so it must not be used once chunked is moved from below.
    const auto& pieces = chunked->chunked()->pieces;
    ASSERT_EQ(pieces.size(), c.pieces.size());
    std::size_t off = 0;
    for (std::size_t i = 0; i < pieces.size(); ++i) {
      EXPECT_EQ(pieces[i].ref.size, c.pieces[i]);
      EXPECT_EQ(pieces[i].bytes.data(), payload.data() + off);  // borrowed, not copied
      EXPECT_EQ(pieces[i].ref.hash, b3sum(payload.subspan(off, c.pieces[i])));
      off += c.pieces[i];
    }
    auto ref = std::move(*chunked).into_blob_ref("file:/p");
    ASSERT_TRUE(ref);
    const auto* m = ref->as_manifest();
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->total_size, c.len);
    EXPECT_EQ(m->encoding, Encoding::replicated());
    // The manifest made from the pieces has to satisfy the decoder's own rules on chunk sizes and
    // total.
    auto round = BlobRef::decode(ref->encode());
    ASSERT_TRUE(round && *round);
  }
}

TEST(ChunkPayload, RefusesPayloadAboveCapWithoutReadingIt) {
  // An address range that is reserved but never touched stands in for 16 GiB + 1 of content.
  const std::size_t len = kBlobSizeCap + 1;
  // With PROT_NONE any read of the range would crash the test, so passing also proves that the
  // length is checked before the content is hashed.
  void* p = mmap(nullptr, len, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  ASSERT_NE(p, MAP_FAILED);
  auto r = chunk_payload(ByteView(static_cast<const std::uint8_t*>(p), len));
  // Unmapped before the assertions, since a failing ASSERT returns from the test at once. The
  // result can still be read, as it holds an error and no view of the payload.
  munmap(p, len);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "blob ref decode failed: payload size 17179869185 exceeds cap 17179869184");
}

// Ranges are half-open, and a slice gives the chunk index with the start and end inside that
// chunk. The range 4194303..4194305 crosses the boundary and gives the last byte of chunk 0 and
// the only byte of chunk 1.
TEST(ByteRange, MapsOntoManifestChunks) {
  const BlobRef two = manifest_of({kChunk, 1});
  const struct {
    std::uint64_t start, end;
    std::vector<ChunkSlice> slices;
  } ok_cases[] = {
      {kChunk - 1, kChunk + 1, {{0, kChunk - 1, kChunk}, {1, 0, 1}}},
      {5, 5, {}},
      {0, kChunk + 1, {{0, 0, kChunk}, {1, 0, 1}}},
      {kChunk, kChunk + 1, {{1, 0, 1}}},
      {kChunk + 1, kChunk + 1, {}},
  };
  // An empty range is valid and gives no slices, even at the very end, where start equals the
  // total size.
  for (const auto& c : ok_cases) {
    auto r = byte_range_to_chunks(two, c.start, c.end);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(*r, c.slices) << c.start << ".." << c.end;
  }
  EXPECT_EQ(byte_range_to_chunks(two, 6, 5).error().message(),
            "blob ref decode failed: range start 6 > end 5");
  // The total is 4194304 + 1 = 4194305, so this end lies one past the largest allowed.
  EXPECT_EQ(byte_range_to_chunks(two, 0, kChunk + 2).error().message(),
            "blob ref decode failed: range end 4194306 exceeds total_size 4194305");
  // Only a manifest lists its chunks, so the other two shapes are refused even though the range
  // 0..1 lies within their size.
  EXPECT_EQ(byte_range_to_chunks(BlobRef::small({}, 1, ""), 0, 1).error().message(),
            "blob ref decode failed: byte_range_to_chunks called on a Small BlobRef");
  EXPECT_EQ(byte_range_to_chunks(tree_of(5, 1), 0, 1).error().message(),
            "blob ref decode failed: byte_range_to_chunks called on a Tree BlobRef \u2014 use the "
            "tree-walker path instead");
}

}  // namespace
}  // namespace vyx::blob
