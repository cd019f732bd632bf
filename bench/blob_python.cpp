// bench_blob_python: runs bench/blob_python.py, which prints in one run
//   - publish and resolve of 4 KiB payloads per second through a Python-implemented adapter,
//     beside calling the same adapter's store and fetch directly from Python;
//   - MeshBlobAdapter store and fetch of 256 MiB from Python, beside the same work in C++, which
//     this program measures when the script calls it with --cpp (a Google Benchmark run).
#include <benchmark/benchmark.h>

#include <cstring>
#include <random>

#include "core/rt/block_on.h"
#include "core/rt/runtime.h"
#include "crypto/blake3.h"
#include "python_launcher.h"
#include "storage/meshblob/mesh_blob_adapter.h"

namespace {

using namespace vyx;

constexpr std::size_t kBytes = std::size_t{256} << 20;

const Bytes& payload() {
  static const Bytes bytes = [] {
    std::mt19937_64 rng(5);
    Bytes out(kBytes);
    for (std::size_t i = 0; i + 8 <= out.size(); i += 8) {
      const std::uint64_t v = rng();
      std::memcpy(out.data() + i, &v, 8);
    }
    return out;
  }();
  return bytes;
}

rt::awaitable<bool> store_and_fetch(std::shared_ptr<meshblob::MeshBlobAdapter> a, blob::BlobRef ref) {
  auto stored = co_await a->store(ref, payload());
  if (!stored) co_return false;
  auto fetched = co_await a->fetch(ref);
  co_return fetched && fetched->size() == kBytes;
}

// One store and one fetch of 256 MiB into a fresh in-memory store (a store of bytes it already
// holds would be a no-op), as the Python side does it.
void BM_MeshBlobStoreFetch256MiB(benchmark::State& state) {
  auto runtime = rt::Runtime::create();
  const auto ref = blob::BlobRef::small(crypto::blake3(payload()), kBytes, "mesh://bench");
  for (auto _ : state) {
    auto a = meshblob::MeshBlobAdapter::create(rezaz::Rezaz::create(), "bench");
    const bool ok = rt::block_on(*runtime, store_and_fetch(a, ref));
    if (!ok) state.SkipWithError("store or fetch failed");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBytes));
}
BENCHMARK(BM_MeshBlobStoreFetch256MiB)->Iterations(1)->Repetitions(3)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "--cpp") == 0) {
    argv[1] = argv[0];
    --argc;
    ++argv;
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
  }
  return run_python_bench("bench_blob_python", "blob_python.py");
}
