/*
 * Turns content into a stored reference and turns a payload back into content. Publishing runs
 * publish_ref, then the adapter's store, then encodes the reference; resolving runs resolve_ref,
 * then the adapter's fetch, then verify_resolved. The checks are plain functions that await
 * nothing, and the two coroutines only join them around a single awaited adapter call, so a caller
 * that drives the adapter itself can apply the same checks in the same order.
 */
#include "storage/blob/dispatch.h"

#include <fmt/format.h>

#include <algorithm>

#include "storage/blob/digest.h"

namespace vyx::blob {

namespace {

constexpr const char* kTreeRefused =
    "resolve_payload: BlobRef::Tree cannot be resolved through a flat fetch \u2014 route through a "
    "tree-walking fetch_range so per-chunk verification runs along the descent";

}  // namespace

BlobResult<void> check_scheme(const BlobAdapter& adapter, const std::string& uri) {
  const auto schemes = adapter.accepted_schemes();
  if (schemes.empty()) return {};
  const auto colon = uri.find(':');
  const std::string_view scheme =
      colon == std::string::npos ? std::string_view{} : std::string_view(uri).substr(0, colon);
  if (std::find(schemes.begin(), schemes.end(), scheme) != schemes.end()) return {};
  return std::unexpected(BlobError::unsupported_scheme(uri));
}

// The scheme is checked first, so a refused uri costs no hashing. Content of exactly kBlobSizeCap
// bytes still passes.
BlobResult<BlobRef> publish_ref(const BlobAdapter& adapter, std::string uri, ByteView content) {
  if (auto ok = check_scheme(adapter, uri); !ok) return std::unexpected(ok.error());
  // Decoding refuses Small sizes above the cap, so a larger blob could be stored but never
  // resolved: refuse it here, before it costs a digest or a write.
  if (content.size() > kBlobSizeCap) {
    return std::unexpected(BlobError::backend(fmt::format(
        "publish_blob: content of {} bytes exceeds the blob size cap {}; chunk it first",
        content.size(), kBlobSizeCap)));
  }
  return BlobRef::small(blake3_digest(content), content.size(), std::move(uri));
}

rt::awaitable<BlobResult<Bytes>> publish_blob(std::shared_ptr<BlobAdapter> adapter, std::string uri,
                                              ByteView content) {
  auto ref = publish_ref(*adapter, std::move(uri), content);
  if (!ref) co_return std::unexpected(std::move(ref.error()));
  auto stored = co_await adapter->store(*ref, content);
  if (!stored) co_return std::unexpected(std::move(stored.error()));
  // Encoded only after the store succeeded, so the caller gets no frame for content whose store
  // reported an error.
  co_return ref->encode();
}

// Walks the chunks in manifest order, each starting where the last ended. Chunks of 4 and 3 bytes
// cover [0, 4) and [4, 7) of a 7-byte buffer; with 6 bytes the second chunk overruns and is
// refused before it is hashed.
BlobResult<void> verify_manifest_chunks(const BlobRef& ref, ByteView fetched) {
  if (ref.as_small()) return {};
  const auto* m = ref.as_manifest();
  if (m == nullptr) return std::unexpected(BlobError::backend(kTreeRefused));
  std::uint64_t offset = 0;
  for (const ChunkRef& c : m->chunks) {
    const std::uint64_t end = offset + c.size;  // offset <= fetched.size(): no overflow
    if (end > fetched.size()) {
      return std::unexpected(BlobError::backend(
          fmt::format("manifest chunk layout overruns fetched buffer: offset {} + size {} > len {}",
                      offset, c.size, fetched.size())));
    }
    const Hash32 got = blake3_digest(fetched.subspan(offset, c.size));
    if (got != c.hash) return std::unexpected(BlobError::hash_mismatch(c.hash, got));
    offset = end;
  }
  // Bytes after the last chunk are covered by no digest, so they fail here. A manifest without
  // chunks therefore accepts only an empty buffer.
  if (fetched.size() != offset) {
    return std::unexpected(BlobError::backend(fmt::format(
        "manifest reassembled length {} != sum of chunk sizes {}", fetched.size(), offset)));
  }
  return {};
}

// Three outcomes: an error, nullopt for inline content, or a reference fit to fetch. A payload
// that fails to decode is an error and is not passed on as inline content.
BlobResult<std::optional<BlobRef>> resolve_ref(const BlobAdapter& adapter, ByteView payload) {
  auto decoded = BlobRef::decode(payload);
  if (!decoded) return std::unexpected(std::move(decoded.error()));
  if (!decoded->has_value()) return std::nullopt;
  if (auto ok = check_scheme(adapter, (*decoded)->uri()); !ok) return std::unexpected(ok.error());
  // A flat fetch of a tree could not be verified anyway; refusing first spares the fetch.
  if ((*decoded)->as_tree()) return std::unexpected(BlobError::backend(kTreeRefused));
  return decoded;
}

BlobResult<void> verify_resolved(const BlobRef& ref, ByteView fetched) {
  if (ref.as_small()) return ref.verify(fetched);
  return verify_manifest_chunks(ref, fetched);
}

rt::awaitable<BlobResult<Bytes>> resolve_payload(std::shared_ptr<BlobAdapter> adapter,
                                                 Bytes payload) {
  auto ref = resolve_ref(*adapter, payload);
  if (!ref) co_return std::unexpected(std::move(ref.error()));
  // resolve_ref only viewed the payload, so inline content can be moved out here without a copy.
  if (!ref->has_value()) co_return std::move(payload);
  auto fetched = co_await adapter->fetch(**ref);
  if (!fetched) co_return std::unexpected(std::move(fetched.error()));
  if (auto ok = verify_resolved(**ref, *fetched); !ok) co_return std::unexpected(ok.error());
  co_return std::move(*fetched);
}

}  // namespace vyx::blob
