#pragma once

// The file-system blob store: each Small blob is one file under a local root, named by its
// content hash, never by its uri.
//
// Layout: a blob whose hash has the hexadecimal form H lives at root/H[0..2]/H and holds exactly
// the blob's bytes. While it is written, a temporary file H.<pid>-<counter>-<unix ns>.tmp sits
// beside it; the rename that replaces it is the only step that makes a blob visible, so readers
// see no file or a complete one. Directories are created 0700 and files 0600: blob content is
// state of this system like its keys and logs, and stays private to its owner.
//
// Reads are confined to the root even when symbolic links are planted in it, and a blob file is
// opened only as a regular file under its own name: a symbolic link, FIFO or device planted at
// a blob's path is refused without blocking. `fetch` and `fetch_stream` check that the bytes
// hash to the blob's name (HashMismatch otherwise; the stream ends with it after the last
// piece), so bytes overwritten or planted in the store never pass as the blob. Every read refuses
// a file larger than the blob size cap from its size, before reading any of it. Every
// file-system call runs on the runtime's blocking pool, at most 64 at once per adapter.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/rt/semaphore.h"
#include "storage/blob/adapter.h"

namespace vyx::blob {

class FileSystemAdapter final : public BlobAdapter {
 public:
  static constexpr std::size_t kConcurrencyLimit = 64;
  static constexpr std::size_t kStreamPieceBytes = 262144;
  static constexpr std::size_t kStreamQueueItems = 4;

  // Touches nothing on disk; `root` may be relative and need not exist yet.
  FileSystemAdapter(std::string id, std::filesystem::path root);
  // Stops the stream readers and waits for them (up to kReadersJoinBound): a stream still read
  // then ends with an error after the pieces already queued, never as if it were complete.
  ~FileSystemAdapter() override;
  static constexpr std::chrono::seconds kReadersJoinBound{5};

  std::string adapter_id() const override { return id_; }
  std::vector<std::string> accepted_schemes() const override { return {"file"}; }
  rt::awaitable<BlobResult<void>> store(const BlobRef& ref, ByteView content) override;
  rt::awaitable<BlobResult<Bytes>> fetch(const BlobRef& ref) override;
  rt::awaitable<BlobResult<Bytes>> fetch_range(const BlobRef& ref, std::uint64_t start,
                                               std::uint64_t end) override;
  // True when the blob's own file is a regular file inside the store (a link there is not).
  rt::awaitable<BlobResult<bool>> exists(const BlobRef& ref) override;
  // Pieces of at most 256 KiB through a queue of 4; the reader holds its permit until it ends,
  // and stops at its next send once the stream is dropped. Bytes that do not hash to the
  // blob's name end the stream with HashMismatch after the last piece.
  rt::awaitable<BlobResult<BlobStreamPtr>> fetch_stream(const BlobRef& ref) override;
  rt::awaitable<BlobResult<BlobStat>> stat(const BlobRef& ref) override;
  rt::awaitable<BlobResult<void>> remove(const BlobRef& ref) override;

  const std::filesystem::path& root() const noexcept { return root_; }
  // Permits free right now (for tests and metrics).
  std::size_t available_permits() const;

  // root/H[0..2]/H for the hash's hexadecimal form H.
  static std::filesystem::path path_for(const std::filesystem::path& root, const Hash32& hash);
  // The uri as NotFound shows it: at most 256 bytes (cut on a character boundary, then "…"),
  // control characters written as \xHH.
  static std::string sanitize_uri_for_error(std::string_view uri);

  struct Shared;

 private:
  std::string id_;
  std::filesystem::path root_;
  std::shared_ptr<Shared> shared_;
};

}  // namespace vyx::blob
