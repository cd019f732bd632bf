// What a store of a chunk the mesh blob store already holds costs, now that a held chunk of the
// right length is hashed once (to find damaged bytes) instead of being taken on its length.
// One 4 MiB pseudo-random chunk, on an in-memory and on a persistent store (4 runtime workers):
//   - the baseline: a store of a held chunk at another length, refused on the length alone (the
//     whole path a held chunk took before: lock, cached file, length of entry 0);
//   - store_chunk_prehashed of the held chunk: that path plus one BLAKE3 of the held 4 MiB;
//   - store of a Small reference to it: the caller's bytes hashed as well (two hashes);
//   - BLAKE3 of 4 MiB alone, for scale;
//   - the replacement itself: damaged bytes of the right length replaced by the good ones.
// Each figure: 3 runs of 32 operations each, the mean per operation of each run, min/median/max.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <random>
#include <vector>

#include "core/rt/block_on.h"
#include "core/rt/runtime.h"
#include "crypto/blake3.h"
#include "storage/blob/blob_ref.h"
#include "storage/meshblob/mesh_blob_adapter.h"
#include "storage/rezaz/manager.h"
#include "support/temp_dir.h"

namespace {

using namespace vyx;
using Clock = std::chrono::steady_clock;
using meshblob::MeshBlobAdapter;

constexpr std::size_t kChunk = std::size_t{4} << 20;
constexpr int kRuns = 3;
constexpr int kOps = 32;

Bytes pseudo_random(std::size_t n, std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  Bytes out(n);
  for (std::size_t i = 0; i + 8 <= n; i += 8) {
    const std::uint64_t v = rng();
    std::memcpy(out.data() + i, &v, 8);
  }
  return out;
}

void require(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "bench_storage_meshblob: %s failed\n", what);
    std::exit(1);
  }
}

// Microseconds per operation: min, median and max over the runs. `op(i)` is operation i of a
// run; `setup`, when given, runs untimed before each operation.
void row(const char* what, const std::function<void(int)>& op, const std::function<void(int)>& setup = {}) {
  std::vector<double> per_op;
  for (int r = 0; r < kRuns; ++r) {
    Clock::duration total{};
    for (int i = 0; i < kOps; ++i) {
      if (setup) setup(r * kOps + i);
      const auto t0 = Clock::now();
      op(r * kOps + i);
      total += Clock::now() - t0;
    }
    per_op.push_back(std::chrono::duration<double, std::micro>(total).count() / kOps);
  }
  std::sort(per_op.begin(), per_op.end());
  std::printf("  %-62s %9.1f %9.1f %9.1f us\n", what, per_op[0], per_op[kRuns / 2], per_op[kRuns - 1]);
}

void bench_store(rt::Runtime& runtime, const char* kind, std::shared_ptr<rezaz::Rezaz> rezaz, bool persistent) {
  auto a = MeshBlobAdapter::create(rezaz, "bench", {.persistent = persistent});
  const Bytes chunk = pseudo_random(kChunk, 1);
  const blob::Hash32 hash = crypto::blake3(chunk);
  const auto ref = blob::BlobRef::small(hash, chunk.size(), "mesh://bench");
  require(rt::block_on(runtime, a->store_chunk_prehashed(hash, chunk)).has_value(), "first store");
  const ByteView shorter(chunk.data(), chunk.size() - 1);

  std::printf("%s store, one held 4 MiB chunk (min / median / max per operation)\n", kind);
  row("baseline: held chunk, another length (refused on the length)", [&](int) {
    require(!rt::block_on(runtime, a->store_chunk_prehashed(hash, shorter)).has_value(), "refusal");
  });
  row("store_chunk_prehashed of the held chunk (one hash of it)", [&](int) {
    require(rt::block_on(runtime, a->store_chunk_prehashed(hash, chunk)).has_value(), "re-store");
  });
  row("store(Small) of the held chunk (the caller's bytes hashed too)", [&](int) {
    require(rt::block_on(runtime, a->store(ref, chunk)).has_value(), "store");
  });
  row("BLAKE3 of 4 MiB, on the calling thread", [&](int) { (void)crypto::blake3(chunk); });

  // Damaged bytes of the right length, each under a hash of its own, written straight into
  // the chunk's file; the store then replaces them.
  std::vector<Bytes> good(kRuns * kOps);
  std::vector<blob::Hash32> hashes(kRuns * kOps);
  for (std::size_t i = 0; i < good.size(); ++i) {
    good[i] = pseudo_random(kChunk, 100 + i);
    hashes[i] = crypto::blake3(good[i]);
  }
  row(
      "store over damaged bytes of the right length (hash, replace)",
      [&](int i) { require(rt::block_on(runtime, a->store_chunk_prehashed(hashes[i], good[i])).has_value(), "replace"); },
      [&](int i) {
        Bytes damaged = good[i];
        damaged[kChunk / 2] ^= 1;
        auto file = a->open_chunk_file_cached(hashes[i]);
        require(file && file->append(damaged).has_value(), "plant damage");
      });
  require(rt::block_on(runtime, a->fetch_chunk(hashes.back())).value() == good.back(), "replaced bytes read back");
  require(a->prometheus_text().find("dorozivod_blob_chunks_replaced_total{adapter=\"bench\"} 96\n") != std::string::npos,
          "replacement count");
}

}  // namespace

int main() {
  auto runtime = *rt::Runtime::create({.worker_threads = 4, .thread_name = "bench"});
  bench_store(runtime, "In-memory", rezaz::Rezaz::create(), false);
  test::TempDir dir;
  bench_store(runtime, "Persistent", rezaz::Rezaz::create(dir.path()), true);
  return 0;
}
