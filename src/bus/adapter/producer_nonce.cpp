#include "bus/adapter/producer_nonce.h"

#include <sys/stat.h>

#include <cstdio>
#include <fstream>

#include <fmt/format.h>

#include "core/endian.h"
#include "core/file_io.h"
#include "core/random.h"

namespace vyx::bus {

namespace {

// The process's file-creation mask, read without changing it (umask(2) would, briefly, for
// every thread).
unsigned current_umask() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("Umask:", 0) == 0) {
      try {
        return static_cast<unsigned>(std::stoul(line.substr(6), nullptr, 8));
      } catch (...) {
        break;
      }
    }
  }
  return 022;
}

}  // namespace

std::uint64_t draw_producer_nonce() {
  for (;;) {
    const auto n = core::random_u64("producer nonce", "aborting to avoid a predictable producer nonce");
    if (n != 0) return n;
  }
}

Bytes encode_nonce_file(std::uint64_t nonce) {
  Bytes out(kNonceFileSize);
  out[kNonceFileVersionOffset] = kNonceFileVersion;
  core::store_le<std::uint64_t>(out.data() + kNonceFileNonceOffset, nonce);
  return out;
}

std::expected<PersistentProducerNonce, std::string> PersistentProducerNonce::create_new(
    const std::filesystem::path& path) {
  const auto nonce = draw_producer_nonce();
  const auto bytes = encode_nonce_file(nonce);
  if (auto r = core::write_atomic(path, bytes, 0666 & ~current_umask()); !r) {
    return std::unexpected(core::message(r.error()));
  }
  return PersistentProducerNonce{path, nonce};
}

std::expected<PersistentProducerNonce, std::string> PersistentProducerNonce::load_or_create(
    const std::filesystem::path& path) {
  auto bytes = core::read_file(path);
  if (!bytes) {
    if (bytes.error().code == core::FileErrc::kNotFound) return create_new(path);
    return std::unexpected(core::message(bytes.error()));
  }
  const auto shown = path.string();
  if (bytes->size() != kNonceFileSize) {
    return std::unexpected(fmt::format("producer-nonce file at {} has length {} (expected {} for v1)",
                                       shown, bytes->size(), kNonceFileSize));
  }
  if ((*bytes)[kNonceFileVersionOffset] != kNonceFileVersion) {
    return std::unexpected(
        fmt::format("producer-nonce file at {} has unknown version byte 0x{:02x} (expected 0x{:02x} for v1)",
                    shown, (*bytes)[kNonceFileVersionOffset], kNonceFileVersion));
  }
  return PersistentProducerNonce{path, core::load_le<std::uint64_t>(bytes->data() + kNonceFileNonceOffset)};
}

}  // namespace vyx::bus
