#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "core/bytes.h"
#include "crypto/digest.h"

namespace vyx::crypto {

inline constexpr std::size_t kBlake3KeySize = 32;
inline constexpr std::size_t kBlake3OutSize = 32;

// BLAKE3 in its three modes (plain hash, keyed hash, key derivation), with output of any
// length. Content addresses, derived ids and derived keys all come from here.
//
// The hasher builds the standard BLAKE3 tree incrementally: input is split into 1 KiB chunks,
// whole runs of chunks are compressed several at a time (SSE4.1, AVX2 or AVX-512 when the
// CPU has them), and parent nodes are merged as soon as it is known that they are not the root. Any
// split of the input across update() calls gives the same result.
//
// A hasher is a plain value (about 2 KiB, no heap): copying it forks the hash of a common
// prefix. Keyed and key-derivation hashers wipe their state when destroyed.
class Blake3Hasher {
 public:
  Blake3Hasher() noexcept;
  static Blake3Hasher keyed(std::span<const std::uint8_t, kBlake3KeySize> key) noexcept;
  // Key derivation: the context is a fixed, hard-coded, application-wide string (for example
  // "vyx-org-capability-v1"); the key material is then fed with update().
  static Blake3Hasher derive_key(std::string_view context) noexcept;

  ~Blake3Hasher();
  Blake3Hasher(const Blake3Hasher&) = default;
  Blake3Hasher& operator=(const Blake3Hasher&) = default;

  Blake3Hasher& update(ByteView data) noexcept;
  Blake3Hasher& update(std::string_view text) noexcept { return update(as_bytes(text)); }

  // Finalising does not consume the hasher: more input may follow and finalise again.
  Digest256 finalize() const noexcept;
  // Extendable output: out.size() bytes of the output stream starting at byte `seek`. The
  // first 32 bytes equal finalize().
  void finalize_xof(std::span<std::uint8_t> out, std::uint64_t seek = 0) const noexcept;

  // Back to the empty input, keeping the mode and key.
  void reset() noexcept;

 private:
  struct Output;
  Blake3Hasher(const std::uint32_t key[8], std::uint8_t flags) noexcept;

  std::size_t chunk_len() const noexcept { return 64 * std::size_t{blocks_compressed_} + block_len_; }
  void chunk_update(const std::uint8_t* data, std::size_t size) noexcept;
  Output chunk_output() const noexcept;
  Output root_output() const noexcept;
  void start_chunk(std::uint64_t counter) noexcept;
  void merge_stack(std::uint64_t total_chunks) noexcept;
  void push_cv(const std::uint8_t cv[32], std::uint64_t chunk_counter) noexcept;
  // Hashes `chunks` (a power of two) whole chunks from `counter` up to the `keep` (1 or 2) nodes
  // at the top of their subtree, and writes their chaining values to `cvs`.
  void compress_subtree(const std::uint8_t* data, std::size_t chunks, std::uint64_t counter, std::size_t keep,
                        std::uint8_t* cvs) const noexcept;

  // Invariant: between calls either the chunk in progress (chunk_counter_) holds at least one
  // byte (or nothing was fed at all) and the stack holds exactly popcount(chunk_counter_)
  // subtree chaining values, largest first, so finalising folds the stack into the chunk; or
  // the input so far ends on a chunk boundary past the first chunk, the chunk in progress is
  // empty, and the stack's top is the last subtree hashed, not yet merged with the one below
  // it, so finalising folds the stack alone.
  static constexpr std::size_t kMaxDepth = 54;  // 2^54 chunks of 1 KiB cover 2^64 bytes

  std::array<std::uint32_t, 8> key_;
  std::array<std::uint32_t, 8> chunk_cv_;
  std::uint64_t chunk_counter_ = 0;
  std::array<std::uint8_t, 64> block_{};
  std::uint8_t block_len_ = 0;
  std::uint8_t blocks_compressed_ = 0;
  std::uint8_t flags_ = 0;
  std::uint8_t stack_len_ = 0;
  std::array<std::uint8_t, kMaxDepth * 32> cv_stack_;
};

Digest256 blake3(ByteView data) noexcept;
Digest256 blake3_keyed(std::span<const std::uint8_t, kBlake3KeySize> key, ByteView data) noexcept;
Digest256 blake3_derive_key(std::string_view context, ByteView key_material) noexcept;
// Plain-mode extendable output of out.size() bytes.
void blake3_xof(ByteView data, std::span<std::uint8_t> out) noexcept;

}  // namespace vyx::crypto
