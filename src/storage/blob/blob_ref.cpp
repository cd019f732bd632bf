/*
 * Encodes blob references to frames, decodes them back, and splits payloads into the chunks that a
 * Manifest lists. On the way in, `decode` checks the discriminator, picks a decoder by the version
 * byte, and that decoder parses the body before applying the rules on its fields. On the way out,
 * `chunk_payload` hashes the pieces and `into_blob_ref` turns them into a Small or a Manifest,
 * which `encode` then writes. Both directions share the manifest chunk checks, so a Manifest built
 * here from chunks meets the same limits that decoding enforces. `byte_range_to_chunks` relies on
 * the fixed grid those checks guarantee. Rule failures come back as BlobError values.
 */
#include "storage/blob/blob_ref.h"

#include <fmt/format.h>

#include <cstring>

#include "core/codec.h"
#include "core/endian.h"
#include "core/hex.h"
#include "core/utf8.h"
#include "storage/blob/digest.h"
#include "storage/blob/encoding_codec.h"

namespace vyx::blob {

namespace {

using core::Reader;
using core::Writer;
using detail::read_encoding;
using detail::write_encoding;

BlobError decode_error(std::string text) { return BlobError::decode(std::move(text)); }

// Reads a Manifest body; every fault is the reader's, the rules are applied afterwards.
Reader::Result<std::pair<std::uint8_t, BlobRef::Manifest>> read_manifest_body(Reader& r) {
  // The read order here is the wire order and must stay in step with the Manifest branch of
  // `BlobRef::encode`. The format byte is handed back unchecked, which lets the caller report an
  // unknown format as an unsupported version instead of a parse failure.
  BlobRef::Manifest m;
  auto format = r.read_u8();
  if (!format) return std::unexpected(format.error());
  auto uri = r.read_string_owned();
  if (!uri) return std::unexpected(uri.error());
  m.uri = std::move(*uri);
  auto enc = read_encoding(r);
  if (!enc) return std::unexpected(enc.error());
  m.encoding = *enc;
  // An entry takes at least 33 bytes: 32 for the hash and one for the shortest size varint.
  auto chunks = core::read_sequence<ChunkRef>(
      r,
      [](Reader& rr) -> Reader::Result<ChunkRef> {
        auto h = rr.read_fixed<32>();
        if (!h) return std::unexpected(h.error());
        auto s = rr.read_u32();
        if (!s) return std::unexpected(s.error());
        return ChunkRef{*h, *s};
      },
      33);
  if (!chunks) return std::unexpected(chunks.error());
  m.chunks = std::move(*chunks);
  auto total = r.read_u64();
  if (!total) return std::unexpected(total.error());
  m.total_size = *total;
  return std::pair{*format, std::move(m)};
}

// Counterpart of the Tree branch of `BlobRef::encode`, field for field. Zero sizes and
// out-of-range depths pass through here; `decode_tree` rejects them.
Reader::Result<std::pair<std::uint8_t, BlobRef::Tree>> read_tree_body(Reader& r) {
  BlobRef::Tree t;
  auto format = r.read_u8();
  if (!format) return std::unexpected(format.error());
  auto uri = r.read_string_owned();
  if (!uri) return std::unexpected(uri.error());
  t.uri = std::move(*uri);
  auto enc = read_encoding(r);
  if (!enc) return std::unexpected(enc.error());
  t.encoding = *enc;
  auto root = r.read_fixed<32>();
  if (!root) return std::unexpected(root.error());
  t.root_hash = *root;
  auto total = r.read_u64();
  if (!total) return std::unexpected(total.error());
  t.total_size = *total;
  auto depth = r.read_u8();
  if (!depth) return std::unexpected(depth.error());
  t.depth = *depth;
  return std::pair{*format, std::move(t)};
}

// The smallest total size a tree of `depth` can have: TREE_FANOUT^(depth - 1).
std::uint64_t min_tree_size(std::uint8_t depth) {
  std::uint64_t v = 1;
  // Depth 1 gives 1, depth 2 gives 128, depth 3 gives 16384 and depth 4 gives 2097152. Callers
  // check the depth against MAX_TREE_DEPTH first, which keeps the product far below the 64-bit
  // limit.
  for (std::uint8_t i = 1; i < depth; ++i) v *= TREE_FANOUT;
  return v;
}

// Shared by decoding and by `ChunkedPayload::into_blob_ref`. The empty list must be refused here,
// because `validate_chunk_sizes` would loop zero times and report success.
BlobResult<void> check_manifest_chunks(std::span<const ChunkRef> chunks) {
  if (chunks.empty())
    return std::unexpected(decode_error("manifest must carry at least one chunk"));
  if (chunks.size() > kManifestChunkCap) {
    return std::unexpected(decode_error(
        fmt::format("manifest chunk count {} exceeds cap {}", chunks.size(), kManifestChunkCap)));
  }
  return validate_chunk_sizes(chunks);
}

// Requires a frame of at least 5 bytes, which `BlobRef::decode` ensures; otherwise `n - 5` in the
// message would wrap around.
BlobResult<BlobRef> decode_small(ByteView frame) {
  const std::size_t n = frame.size();
  // 45 is 5 bytes of discriminator and version, 32 of hash and 8 of size. A frame of exactly 45
  // bytes is accepted and has an empty uri.
  if (n < kSmallUriOffset) {
    return std::unexpected(decode_error(
        fmt::format("small frame too short: {} bytes after version, need at least 40", n - 5)));
  }
  BlobRef::Small s;
  std::memcpy(s.hash.data(), frame.data() + kSmallHashOffset, 32);
  s.size = core::load_le<std::uint64_t>(frame.data() + kSmallSizeOffset);
  if (s.size > kBlobSizeCap) {
    return std::unexpected(
        decode_error(fmt::format("blob size {} exceeds cap {}", s.size, kBlobSizeCap)));
  }
  // The uri has no length prefix, so it is whatever follows the fixed fields. The view still
  // points into `frame`; the text is validated first and copied into the reference afterwards.
  const std::string_view uri = as_text(frame.subspan(kSmallUriOffset));
  if (!core::is_valid_utf8(uri)) {
    return std::unexpected(decode_error("URI not UTF-8: invalid UTF-8 sequence"));
  }
  s.uri.assign(uri);
  return BlobRef{std::move(s)};
}

BlobResult<BlobRef> decode_manifest(ByteView frame) {
  // Cannot wrap, since `BlobRef::decode` has already seen the version byte at offset 4.
  const std::size_t body_len = frame.size() - 5;
  // The cap comes before any parsing: a hostile frame costs at most this much work.
  if (body_len > kManifestBodyCap) {
    return std::unexpected(decode_error(fmt::format(
        "manifest body {} bytes exceeds legitimate upper bound {}", body_len, kManifestBodyCap)));
  }
  Reader r(frame.subspan(5));
  auto body = read_manifest_body(r);
  if (!body) {
    return std::unexpected(
        decode_error(fmt::format("manifest body decode failed: {}", core::message(body.error()))));
  }
  auto& [format, m] = *body;
  // Tested only after the whole body has parsed, so a truncated body yields a decode error even
  // when its format byte is unknown.
  if (format != kBodyFormat) return std::unexpected(BlobError::unsupported_version(format));
  // Has to run before the sum: the bounds on chunk count and chunk size are what keep the addition
  // below from overflowing.
  if (auto ok = check_manifest_chunks(m.chunks); !ok) return std::unexpected(ok.error());
  std::uint64_t sum = 0;
  for (const auto& c : m.chunks) sum += c.size;  // at most 8192 x 4 MiB: cannot overflow
  if (sum != m.total_size) {
    return std::unexpected(decode_error(
        fmt::format("manifest total_size mismatch: declared {}, iterated {}", m.total_size, sum)));
  }
  // The chunk limits alone do not imply this cap, as 8192 full chunks would be 32 GiB. 4096 full
  // chunks reach 16 GiB exactly and pass; one more byte fails.
  if (m.total_size > kBlobSizeCap) {
    return std::unexpected(decode_error(
        fmt::format("manifest total_size {} exceeds cap {}", m.total_size, kBlobSizeCap)));
  }
  m.version = kManifestVersion;
  return BlobRef{std::move(m)};
}

BlobResult<BlobRef> decode_tree(ByteView frame) {
  const std::size_t body_len = frame.size() - 5;
  if (body_len > kTreeBodyCap) {
    return std::unexpected(
        decode_error(fmt::format("tree body {} bytes exceeds cap {}", body_len, kTreeBodyCap)));
  }
  Reader r(frame.subspan(5));
  auto body = read_tree_body(r);
  if (!body) {
    return std::unexpected(
        decode_error(fmt::format("tree body decode failed: {}", core::message(body.error()))));
  }
  auto& [format, t] = *body;
  if (format != kBodyFormat) return std::unexpected(BlobError::unsupported_version(format));
  if (t.total_size == 0) {
    return std::unexpected(
        decode_error("tree total_size must be > 0; empty payloads use BlobRef::Small"));
  }
  if (t.total_size > kTreeSizeCap) {
    return std::unexpected(
        decode_error(fmt::format("tree total_size {} exceeds cap {}", t.total_size, kTreeSizeCap)));
  }
  // Must precede the call to `min_tree_size`, whose multiplication is bounded only by the depth.
  if (t.depth < 1 || t.depth > MAX_TREE_DEPTH) {
    return std::unexpected(
        decode_error(fmt::format("tree depth {} out of range 1..={}", t.depth, MAX_TREE_DEPTH)));
  }
  // Rejects trees deeper than their size can justify: depth 3 with 16383 bytes fails, with 16384
  // it passes. Depth 1 needs no test because its minimum of 1 is covered by the zero check.
  if (t.depth >= 2 && t.total_size < min_tree_size(t.depth)) {
    return std::unexpected(decode_error(
        fmt::format("tree depth {} requires total_size >= {} (TREE_FANOUT^(depth-1)); got {}",
                    t.depth, min_tree_size(t.depth), t.total_size)));
  }
  t.version = kTreeVersion;
  return BlobRef{std::move(t)};
}

}  // namespace

std::string hex32(const Hash32& hash) { return core::to_hex(hash); }

const std::string& BlobRef::uri() const noexcept {
  // The explicit return type matters: with a deduced one the lambda would return a copy, and the
  // caller would get a reference to a dead temporary. The result is valid while this BlobRef lives
  // and its shape is not replaced.
  return std::visit([](const auto& v) -> const std::string& { return v.uri; }, shape);
}

BlobResult<BlobRef> BlobRef::tree(std::string uri, Encoding encoding, const Hash32& root_hash,
                                  std::uint64_t total_size, std::uint8_t depth) {
  if (total_size == 0) {
    return std::unexpected(
        decode_error("tree total_size must be > 0; use BlobRef::Small for empty payloads"));
  }
  if (total_size > kTreeSizeCap) {
    return std::unexpected(
        decode_error(fmt::format("tree total_size {} exceeds cap {}", total_size, kTreeSizeCap)));
  }
  if (depth < 1 || depth > MAX_TREE_DEPTH) {
    return std::unexpected(
        decode_error(fmt::format("tree depth {} out of range 1..={}", depth, MAX_TREE_DEPTH)));
  }
  return BlobRef{Tree{kTreeVersion, std::move(uri), encoding, root_hash, total_size, depth}};
}

// Applies none of the size, depth or chunk rules; it writes the fields as they stand, and `decode`
// enforces the limits. Any change in field order here needs the same change in the matching body
// reader.
Bytes BlobRef::encode() const {
  Bytes out(kBlobRefMagic, kBlobRefMagic + 4);
  std::visit(
      [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        // The version byte is what `decode` uses to choose the shape, so it has to agree with the
        // variant held.
        out.push_back(v.version);
        if constexpr (std::is_same_v<T, Small>) {
          out.reserve(kSmallUriOffset + v.uri.size());
          out.insert(out.end(), v.hash.begin(), v.hash.end());
          core::append_le<std::uint64_t>(out, v.size);
          // Must be written last, since the reader takes everything after the size as the uri.
          out.insert(out.end(), v.uri.begin(), v.uri.end());
        } else if constexpr (std::is_same_v<T, Manifest>) {
          Writer w(out);
          w.write_u8(kBodyFormat);
          w.write_string(v.uri);
          write_encoding(w, v.encoding);
          w.write_count(v.chunks.size());
          for (const auto& c : v.chunks) {
            w.write_fixed(c.hash);
            w.write_u32(c.size);
          }
          w.write_u64(v.total_size);
        } else {
          Writer w(out);
          w.write_u8(kBodyFormat);
          w.write_string(v.uri);
          write_encoding(w, v.encoding);
          w.write_fixed(v.root_hash);
          w.write_u64(v.total_size);
          w.write_u8(v.depth);
        }
      },
      shape);
  return out;
}

BlobResult<std::optional<BlobRef>> BlobRef::decode(ByteView frame) {
  // The length test comes first so that memcmp never reads past a short frame. Once the
  // discriminator matches, any later fault is an error, not the empty result that marks inline
  // content.
  if (frame.size() < 4 || std::memcmp(frame.data(), kBlobRefMagic, 4) != 0) {
    return std::optional<BlobRef>{};
  }
  if (frame.size() == 4) {
    return std::unexpected(
        decode_error(fmt::format("frame too short for version byte: {} bytes", frame.size())));
  }
  auto decode_shape = [&]() -> BlobResult<BlobRef> {
    switch (frame[4]) {
      case kSmallVersion:
        return decode_small(frame);
      case kManifestVersion:
        return decode_manifest(frame);
      case kTreeVersion:
        return decode_tree(frame);
      default:
        return std::unexpected(BlobError::unsupported_version(frame[4]));
    }
  };
  auto r = decode_shape();
  if (!r) return std::unexpected(std::move(r.error()));
  return std::optional<BlobRef>{std::move(*r)};
}

// Only a Small reference carries a digest of the whole content. Manifest and Tree hold hashes of
// chunks or of a root node, so hashing the joined bytes would have nothing to compare with.
BlobResult<void> BlobRef::verify(ByteView content) const {
  if (const auto* s = as_small()) {
    const Hash32 got = blake3_digest(content);
    if (got != s->hash) return std::unexpected(BlobError::hash_mismatch(s->hash, got));
    return {};
  }
  if (as_manifest()) {
    return std::unexpected(
        decode_error("verify is undefined on a Manifest variant; verify chunks individually"));
  }
  return std::unexpected(decode_error(
      "verify is undefined on a Tree variant; verify chunks individually via tree walk"));
}

BlobResult<void> validate_chunk_sizes(std::span<const ChunkRef> chunks) {
  for (std::size_t i = 0; i < chunks.size(); ++i) {
    const std::uint32_t size = chunks[i].size;
    // Sizes 4194304, 4194304, 100 pass, while 100, 4194304 fails at chunk 0. A lone chunk counts
    // as the last one and may be short.
    if (i + 1 < chunks.size()) {
      if (size != BLOB_CHUNK_SIZE_BYTES) {
        return std::unexpected(
            decode_error(fmt::format("manifest non-last chunk {} has size {} (expected {})", i,
                                     size, BLOB_CHUNK_SIZE_BYTES)));
      }
    } else if (size == 0 || size > BLOB_CHUNK_SIZE_BYTES) {
      return std::unexpected(decode_error(fmt::format(
          "manifest last chunk {} has size {} (expected 1..={})", i, size, BLOB_CHUNK_SIZE_BYTES)));
    }
  }
  return {};
}

BlobResult<ChunkedPayload> chunk_payload(ByteView payload) {
  if (payload.size() > kBlobSizeCap) {
    return std::unexpected(
        decode_error(fmt::format("payload size {} exceeds cap {}", payload.size(), kBlobSizeCap)));
  }
  // Exactly 4194304 bytes stay whole; 4194305 bytes become two pieces, of 4194304 bytes and 1
  // byte.
  if (payload.size() <= BLOB_CHUNK_SIZE_BYTES) {
    return ChunkedPayload(ChunkedPayload::Single{blake3_digest(payload), payload});
  }
  ChunkedPayload::Chunked c;
  c.length = payload.size();
  // Division rounded up: for 4194305 bytes it is 8388608 / 4194304 = 2 pieces.
  c.pieces.reserve((payload.size() + BLOB_CHUNK_SIZE_BYTES - 1) / BLOB_CHUNK_SIZE_BYTES);
  for (std::size_t off = 0; off < payload.size(); off += BLOB_CHUNK_SIZE_BYTES) {
    const ByteView piece =
        payload.subspan(off, std::min<std::size_t>(BLOB_CHUNK_SIZE_BYTES, payload.size() - off));
    // The narrowing cast loses nothing, because a piece is at most 4 MiB. The stored view borrows
    // from `payload`, without a copy.
    c.pieces.push_back(
        {ChunkRef{blake3_digest(piece), static_cast<std::uint32_t>(piece.size())}, piece});
  }
  return ChunkedPayload(std::move(c));
}

BlobResult<BlobRef> ChunkedPayload::into_blob_ref(std::string uri) && {
  if (const auto* s = single()) return BlobRef::small(s->hash, s->payload.size(), std::move(uri));
  const auto& c = std::get<Chunked>(value_);
  std::vector<ChunkRef> refs;
  refs.reserve(c.pieces.size());
  std::uint64_t sum = 0;
  // The total is summed from the refs rather than taken from `length`, so it matches the chunk
  // list, as `decode_manifest` demands.
  for (const auto& p : c.pieces) {
    refs.push_back(p.ref);
    sum += p.ref.size;
  }
  // Repeats the limits because the public constructor accepts any Chunked value, not just one made
  // by `chunk_payload`.
  if (auto ok = check_manifest_chunks(refs); !ok) return std::unexpected(ok.error());
  if (sum > kBlobSizeCap) {
    return std::unexpected(
        decode_error(fmt::format("manifest total_size {} exceeds cap {}", sum, kBlobSizeCap)));
  }
  return BlobRef{BlobRef::Manifest{kManifestVersion, std::move(uri), Encoding::replicated(),
                                   std::move(refs), sum}};
}

BlobResult<std::vector<ChunkSlice>> byte_range_to_chunks(const BlobRef& ref, std::uint64_t start,
                                                         std::uint64_t end) {
  if (ref.as_small()) {
    return std::unexpected(decode_error("byte_range_to_chunks called on a Small BlobRef"));
  }
  if (ref.as_tree()) {
    return std::unexpected(decode_error(
        "byte_range_to_chunks called on a Tree BlobRef \u2014 use the tree-walker path instead"));
  }
  const auto& m = *ref.as_manifest();
  if (end < start) {
    return std::unexpected(decode_error(fmt::format("range start {} > end {}", start, end)));
  }
  if (end > m.total_size) {
    return std::unexpected(
        decode_error(fmt::format("range end {} exceeds total_size {}", end, m.total_size)));
  }
  std::vector<ChunkSlice> out;
  // An empty range inside the content is a success with no slices. Returning here also guarantees
  // `end` is at least 1 for the subtraction below.
  if (start >= m.total_size || start == end) return out;
  const std::uint64_t first = start / BLOB_CHUNK_SIZE_BYTES;
  // `end` is exclusive, so the last byte wanted is `end - 1`. A range ending at 4194304 therefore
  // stops in chunk 0 and does not touch chunk 1.
  const std::uint64_t last = (end - 1) / BLOB_CHUNK_SIZE_BYTES;
  // For the range 4194300 to 4194310 this visits chunks 0 and 1 and yields [4194300, 4194304) and
  // [0, 6). The bound on the chunk count prevents an out-of-range index if a hand-built Manifest
  // declares more bytes than its chunks hold.
  for (std::uint64_t i = first; i <= last && i < m.chunks.size(); ++i) {
    const std::uint64_t chunk_start = i * BLOB_CHUNK_SIZE_BYTES;
    const std::uint32_t from =
        start > chunk_start ? static_cast<std::uint32_t>(start - chunk_start) : 0;
    // The minimum is taken in 64 bits before narrowing: `end - chunk_start` can exceed 32 bits,
    // but the result never exceeds the chunk's own size.
    const std::uint32_t to =
        static_cast<std::uint32_t>(std::min<std::uint64_t>(m.chunks[i].size, end - chunk_start));
    out.push_back({i, from, to});
  }
  return out;
}

}  // namespace vyx::blob
