#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <expected>
#include <string>

namespace vyx::blob {

// A BLAKE3-256 digest: the name of every blob, chunk and tree node.
using Hash32 = std::array<std::uint8_t, 32>;

// Hash-map hasher for digests, whose bytes are uniformly spread already.
struct Hash32Hash {
  std::size_t operator()(const Hash32& h) const noexcept {
    std::size_t v;
    std::memcpy(&v, h.data(), sizeof v);
    return v;
  }
};

// The variants of BlobError, in their fixed order (the index is part of the C interface).
enum class BlobErrorKind : std::uint8_t {
  HashMismatch = 0,
  UnsupportedScheme = 1,
  NotFound = 2,
  Backend = 3,
  Cancelled = 4,
  UnsupportedVersion = 5,
  Decode = 6,
  AdapterNotConfigured = 7,
  AdapterNotRegistered = 8,
  Unauthorized = 9,
  ChunkTooShort = 10,
};

// The one error of the blob store core. Which fields are meaningful depends on `kind`:
// `text` for the text-carrying variants (the adapter id for AdapterNotRegistered), `expected` and
// `got` for HashMismatch, `expected` (the chunk's hash) with `start`, `end` and `got_len` for
// ChunkTooShort, `version` for UnsupportedVersion. The constructors below set exactly those.
struct BlobError {
  BlobErrorKind kind = BlobErrorKind::Backend;
  std::string text;
  Hash32 expected{};
  Hash32 got{};
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  std::uint64_t got_len = 0;
  std::uint8_t version = 0;

  static BlobError hash_mismatch(const Hash32& expected, const Hash32& got);
  static BlobError unsupported_scheme(std::string uri);
  static BlobError not_found(std::string text);
  static BlobError backend(std::string text);
  static BlobError cancelled();
  static BlobError unsupported_version(std::uint8_t version);
  static BlobError decode(std::string text);
  static BlobError adapter_not_configured();
  static BlobError adapter_not_registered(std::string id);
  static BlobError unauthorized(std::string text);
  static BlobError chunk_too_short(const Hash32& hash, std::uint64_t start, std::uint64_t end,
                                   std::uint64_t got_len);

  // The variant's fixed message with its fields filled in.
  std::string message() const;

  bool operator==(const BlobError&) const = default;
};

template <typename T>
using BlobResult = std::expected<T, BlobError>;

// 64 lowercase hexadecimal digits, high nibble first: how hashes appear in texts and file names.
std::string hex32(const Hash32& hash);

}  // namespace vyx::blob
