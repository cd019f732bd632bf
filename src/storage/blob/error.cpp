/*
 * Builds the blob store's error values and renders them as text. Each factory sets the kind and
 * the fields that kind uses, leaving the others at their defaults, and message() switches on the
 * kind to read those same fields back. A new kind therefore needs a factory and a case that agree
 * on the fields. Equality compares every field, so a stray value in an unused one would make two
 * otherwise equal errors differ.
 */
#include "storage/blob/error.h"

#include <fmt/format.h>

#include <utility>

namespace vyx::blob {

BlobError BlobError::hash_mismatch(const Hash32& expected, const Hash32& got) {
  BlobError e{.kind = BlobErrorKind::HashMismatch};
  e.expected = expected;
  e.got = got;
  return e;
}

BlobError BlobError::unsupported_scheme(std::string uri) {
  // Designated initializers must follow declaration order, so `kind` comes before `text`.
  return {.kind = BlobErrorKind::UnsupportedScheme, .text = std::move(uri)};
}

BlobError BlobError::not_found(std::string text) {
  return {.kind = BlobErrorKind::NotFound, .text = std::move(text)};
}

BlobError BlobError::backend(std::string text) {
  return {.kind = BlobErrorKind::Backend, .text = std::move(text)};
}

BlobError BlobError::cancelled() { return {.kind = BlobErrorKind::Cancelled}; }

BlobError BlobError::unsupported_version(std::uint8_t version) {
  BlobError e{.kind = BlobErrorKind::UnsupportedVersion};
  e.version = version;
  return e;
}

BlobError BlobError::decode(std::string text) {
  return {.kind = BlobErrorKind::Decode, .text = std::move(text)};
}

BlobError BlobError::adapter_not_configured() {
  return {.kind = BlobErrorKind::AdapterNotConfigured};
}

BlobError BlobError::adapter_not_registered(std::string id) {
  return {.kind = BlobErrorKind::AdapterNotRegistered, .text = std::move(id)};
}

BlobError BlobError::unauthorized(std::string text) {
  return {.kind = BlobErrorKind::Unauthorized, .text = std::move(text)};
}

BlobError BlobError::chunk_too_short(const Hash32& hash, std::uint64_t start, std::uint64_t end,
                                     std::uint64_t got_len) {
  BlobError e{.kind = BlobErrorKind::ChunkTooShort};
  // The chunk's hash shares `expected` with HashMismatch; `got` stays all zero because only a
  // length is reported here.
  e.expected = hash;
  e.start = start;
  e.end = end;
  e.got_len = got_len;
  return e;
}

std::string BlobError::message() const {
  switch (kind) {
    case BlobErrorKind::HashMismatch:
      return fmt::format("blob hash mismatch (expected {}, got {})", hex32(expected), hex32(got));
    case BlobErrorKind::UnsupportedScheme:
      return fmt::format("blob scheme not supported: {}", text);
    case BlobErrorKind::NotFound:
      return fmt::format("blob not found: {}", text);
    case BlobErrorKind::Backend:
      return fmt::format("blob backend error: {}", text);
    case BlobErrorKind::Cancelled:
      return "blob fetch cancelled";
    case BlobErrorKind::UnsupportedVersion:
      // fmt prints a std::uint8_t as a number, not a character: version 2 reads "version 2".
      return fmt::format("blob ref version {} not supported", version);
    case BlobErrorKind::Decode:
      return fmt::format("blob ref decode failed: {}", text);
    case BlobErrorKind::AdapterNotConfigured:
      return "blob adapter not configured: channel's RezazFileConfig has no blob_adapter_id";
    case BlobErrorKind::AdapterNotRegistered:
      // The quotes keep an empty id visible in the message.
      return fmt::format("blob adapter \"{}\" not registered", text);
    case BlobErrorKind::Unauthorized:
      return fmt::format("blob op unauthorized: {}", text);
    case BlobErrorKind::ChunkTooShort:
      // The range is half-open: start 100, end 200 and got_len 40 read as "[100, 200)" with 40 of
      // 100 bytes returned.
      return fmt::format(
          "blob chunk {} too short: requested bytes [{}, {}); backend returned {} bytes",
          hex32(expected), start, end, got_len);
  }
  // Reached only when `kind` holds a value outside the enumerators, such as a cast from 11.
  // Without a `default`, compilers can warn about an unhandled kind.
  return "blob error";
}

}  // namespace vyx::blob
