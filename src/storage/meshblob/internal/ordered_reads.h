#pragma once

// Chunk reads in flight together, their results taken in list order.

#include <deque>
#include <memory>
#include <vector>

#include "core/rt/join_handle.h"
#include "core/rt/runtime.h"
#include "storage/meshblob/mesh_blob_adapter.h"

namespace vyx::meshblob::detail {

// Runs fetch_chunk_shared over `hashes` with at most 16 reads in flight, handing each result to
// `take` in list order; the first failure (a read's or `take`'s, in list order) ends the run
// (the reads still in flight are cancelled and waited for).
template <class Take>
inline rt::awaitable<BlobResult<void>> fetch_in_order(std::shared_ptr<MeshBlobAdapter> adapter,
                                               const std::vector<Hash32>& hashes, Take take) {
  auto runtime = rt::Runtime::current();
  auto read = [](std::shared_ptr<MeshBlobAdapter> a, Hash32 h) -> rt::awaitable<BlobResult<rezaz::Payload>> {
    co_return co_await a->fetch_chunk_shared(h);
  };
  std::deque<rt::JoinHandle<BlobResult<rezaz::Payload>>> running;
  std::size_t next = 0;
  BlobResult<void> outcome;
  while (next < hashes.size() || !running.empty()) {
    while (next < hashes.size() && running.size() < kManifestConcurrency) {
      running.push_back(runtime->spawn(read(adapter, hashes[next++])));
    }
    auto got = co_await running.front().wait();
    running.pop_front();
    const std::size_t index = next - running.size() - 1;
    if (!got) {
      outcome = std::unexpected(got.error());
    } else {
      outcome = take(index, std::move(*got));
    }
    if (!outcome) break;
  }
  for (auto& j : running) j.cancel();
  for (auto& j : running) (void)co_await j.result();
  co_return outcome;
}


}  // namespace vyx::meshblob::detail
