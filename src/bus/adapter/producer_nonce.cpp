#include "bus/adapter/producer_nonce.h"

#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "bus/hash.h"
#include "core/clock.h"
#include "core/endian.h"
#include "core/file_error.h"
#include "core/file_io.h"
#include "core/random.h"

namespace vyx::bus {

namespace {

namespace fs = std::filesystem;

using FileResult = std::expected<void, core::FileError>;

// Writes the file image into a fresh temporary file next to path (owner-only, never through a
// link) and renames it over path, so a reader (or a crash) sees the old file or the new one.
// Any failure removes the temporary file; the directory is flushed after the rename so the new
// name survives a crash.
FileResult replace_nonce_file(const fs::path& path, std::uint64_t nonce) {
  const fs::path dir = path.parent_path().empty() ? fs::path(".") : path.parent_path();
  const fs::path tmp = dir / nonce_temp_name(path, nonce);
  ::unlink(tmp.c_str());  // a leftover of an earlier attempt; the exclusive create refuses anything else
  if (auto w = core::write_new_file(tmp, encode_nonce_file(nonce), core::kOwnerOnlyFileMode,
                                    core::CreateMode::kExclusive);
      !w) {
    return w;
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    auto e = core::file_error_from_errno("rename", path);
    ::unlink(tmp.c_str());
    return std::unexpected(std::move(e));
  }
  return core::fsync_dir(dir);
}

}  // namespace

std::string nonce_temp_name(const std::filesystem::path& path, std::uint64_t nonce) {
  const std::string suffix = fmt::format(".{}.{:x}.{}.{:x}.tmp", ::getpid(), thread_id_hash(),
                                         core::unix_ns(), nonce);
  std::string name = path.filename().string();
  // The suffix alone keeps writers apart, so the target's name gives way to the limit.
  if (name.size() + suffix.size() > kMaxFileNameBytes) {
    name.resize(kMaxFileNameBytes - suffix.size());
  }
  return name + suffix;
}

std::uint64_t draw_producer_nonce() {
  for (;;) {
    const auto n = core::random_u64("producer nonce", "aborting to avoid a predictable producer nonce");
    if (n != 0) return n;
  }
}

std::uint64_t first_sequence_of_kept_nonce() { return core::unix_ns(); }

Bytes encode_nonce_file(std::uint64_t nonce) {
  Bytes out(kNonceFileSize);
  out[kNonceFileVersionOffset] = kNonceFileVersion;
  core::store_le<std::uint64_t>(out.data() + kNonceFileNonceOffset, nonce);
  return out;
}

std::expected<PersistentProducerNonce, std::string> PersistentProducerNonce::create_new(
    const std::filesystem::path& path) {
  const auto nonce = draw_producer_nonce();
  if (auto r = replace_nonce_file(path, nonce); !r) {
    return std::unexpected(core::message(r.error()));
  }
  return PersistentProducerNonce{path, nonce};
}

std::expected<PersistentProducerNonce, std::string> PersistentProducerNonce::load_or_create(
    const std::filesystem::path& path) {
  // Never through a link planted at the path: two producers reading one nonce file would
  // stamp the same nonce and their de-duplication ids would collide.
  auto opened = core::open_regular_file(path, {.no_follow = true, .max_size = UINT64_MAX});
  if (!opened) {
    if (opened.error().code == core::FileErrc::kNotFound) return create_new(path);
    return std::unexpected(core::message(opened.error()));
  }
  const auto shown = path.string();
  const auto wrong_length = [&](std::uint64_t length) {
    return std::unexpected(fmt::format("producer-nonce file at {} has length {} (expected {} for v1)", shown,
                                       length, kNonceFileSize));
  };
  // The size the file was opened with settles a file of any other length before a byte of it
  // is read: a sparse file of gigabytes is refused as quickly as a truncated one.
  if (opened->size != kNonceFileSize) return wrong_length(opened->size);
  auto bytes = core::read_open_file(*opened, path, {.max_size = kNonceFileSize});
  if (!bytes) return std::unexpected(core::message(bytes.error()));  // it grew since it was opened
  if (bytes->size() != kNonceFileSize) return wrong_length(bytes->size());
  if ((*bytes)[kNonceFileVersionOffset] != kNonceFileVersion) {
    return std::unexpected(
        fmt::format("producer-nonce file at {} has unknown version byte 0x{:02x} (expected 0x{:02x} for v1)",
                    shown, (*bytes)[kNonceFileVersionOffset], kNonceFileVersion));
  }
  return PersistentProducerNonce{path, core::load_le<std::uint64_t>(bytes->data() + kNonceFileNonceOffset)};
}

}  // namespace vyx::bus
