#pragma once

// Fixtures of the mesh blob store tests: a runtime, a log manager over a private directory,
// adapters over it, and ways to lose or damage a chunk the way a disk does (its files removed
// then the store reopened).

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <ostream>

#include "core/rt/block_on.h"
#include "core/rt/runtime.h"
#include "crypto/blake3.h"
#include "storage/meshblob/mesh_blob_adapter.h"
#include "support/temp_dir.h"
#include "unit/blob/blob_support.h"

namespace vyx::meshblob {

// Failed comparisons of reports print their fields.
inline void PrintTo(const RepairReport& r, std::ostream* os) {
  *os << "{walked " << r.stripes_walked << ", healthy " << r.stripes_already_healthy << ", repaired "
      << r.stripes_repaired << ", chunks restored " << r.chunks_restored << ", unrecoverable "
      << r.stripes_unrecoverable << ", replicated stripes " << r.replicated_stripes_skipped << ", leaves "
      << r.replicated_leaves_skipped << "}";
}

}  // namespace vyx::meshblob

namespace vyx::meshblob::test {

using blob::BlobRef;
using blob::test::pseudo_random_bytes;
using vyx::test::TempDir;

inline std::string error_text(const auto& r) { return r ? std::string("(ok)") : r.error().message(); }

// One item per piece; an error item where `error_at` says.
inline blob::BlobStreamPtr pieces_of(const Bytes& data, std::size_t piece, std::optional<std::size_t> error_at = {}) {
  std::vector<blob::BlobResult<Bytes>> items;
  for (std::size_t at = 0, i = 0; at < data.size(); at += piece, ++i) {
    if (error_at && *error_at == i) items.push_back(std::unexpected(blob::BlobError::backend("source broke")));
    items.emplace_back(Bytes(data.begin() + at, data.begin() + std::min(data.size(), at + piece)));
  }
  return blob::stream_of(std::move(items));
}

class MeshBlobTest : public ::testing::Test {
 protected:
  rt::Runtime runtime = *rt::Runtime::create({.worker_threads = 3, .thread_name = "meshblob-test"});
  TempDir dir;
  std::shared_ptr<rezaz::Rezaz> rz = rezaz::Rezaz::create(dir.path());

  std::shared_ptr<MeshBlobAdapter> make(MeshBlobAdapterOptions o = {}) { return MeshBlobAdapter::create(rz, "a", o); }
  // A fresh manager and adapter over the same directory, as after a restart.
  std::shared_ptr<MeshBlobAdapter> reopen(MeshBlobAdapterOptions o = {.persistent = true}) {
    rz = rezaz::Rezaz::create(dir.path());
    return MeshBlobAdapter::create(rz, "a", o);
  }
  template <class T>
  T run(rt::awaitable<T> op) {
    return rt::block_on(runtime, std::move(op));
  }
  std::filesystem::path chunk_dir(const blob::Hash32& h) const {
    return dir.path() / "dorozivod" / "blob" / blob::hex32(h);
  }
  // Loses a persistent chunk: its files go.
  void lose(const blob::Hash32& h) { std::filesystem::remove_all(chunk_dir(h)); }
};

}  // namespace vyx::meshblob::test
