#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>

#include "core/bytes.h"

namespace vyx::bus {

// Layout of the producer-nonce file, version 1: 9 bytes.
inline constexpr std::size_t kNonceFileSize = 9;
inline constexpr std::size_t kNonceFileVersionOffset = 0;  // 1 byte, 0x01
inline constexpr std::size_t kNonceFileNonceOffset = 1;    // u64 little-endian
inline constexpr std::uint8_t kNonceFileVersion = 1;

// A producer nonce kept in a small file, so that a producer that restarts keeps its identity
// in the de-duplication ids it writes.
struct PersistentProducerNonce {
  std::filesystem::path path;
  std::uint64_t nonce = 0;

  // Draws a new nonce (never 0) and replaces whatever is at path with it (a symbolic link
  // there is replaced itself, never followed), atomically, through a temporary file named by
  // nonce_temp_name and created owner-only (0600). A failed step leaves path as it was and no
  // temporary file behind. The error is the file operation's text.
  static std::expected<PersistentProducerNonce, std::string> create_new(
      const std::filesystem::path& path);

  // Reads the nonce at path, or creates the file when it does not exist. A damaged file is
  // refused, never overwritten, one of the wrong size before a byte of it is read; so is a symbolic link at path ("refusing to follow symbolic
  // link: <path>") and anything but a regular file. The error text is the cause alone; bus construction adds
  // "failed to load/create producer-nonce file at <path>: ".
  static std::expected<PersistentProducerNonce, std::string> load_or_create(
      const std::filesystem::path& path);
};

// Longest file name the file systems we run on accept, in bytes.
inline constexpr std::size_t kMaxFileNameBytes = 255;

// The temporary file create_new writes before renaming it over path: the target's file name,
// then ".<pid>.<thread-id hash, hex>.<wall clock, ns>.<nonce, hex>.tmp". Only as much of the
// target's name is kept as lets the whole fit in kMaxFileNameBytes.
std::string nonce_temp_name(const std::filesystem::path& path, std::uint64_t nonce);

// A fresh random 64-bit nonce, never 0: each bus stamps its own on every batch.
std::uint64_t draw_producer_nonce();

// The first sequence number of every shard of a bus whose nonce comes from a file. The nonce
// outlives the process but the sequences do not, so a restarted producer starting again at 0
// would write the de-duplication ids of its earlier run for other events, and a reader that
// drops repeats would skip them. The wall clock in nanoseconds is past every number an earlier
// run of the producer used, as no shard takes one event per nanosecond; only a clock set back
// by more than the earlier run lasted could meet its numbers again.
std::uint64_t first_sequence_of_kept_nonce();

// The 9-byte file image of a nonce.
Bytes encode_nonce_file(std::uint64_t nonce);

}  // namespace vyx::bus
