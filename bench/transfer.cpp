// Chunk pulls from one peer with more or fewer in flight: two loopback nodes, the holder serving
// 1,024 chunks of 4 KiB, the other node pulling them over and over with 4, 16 and 64 pulls
// outstanding for 2 s each, every pull checked for its length. Three runs of each; the figures
// are pulls per second as min / median / max, with the one-minute load average before the runs.
// More pulls in flight should never be slower than four.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <memory>
#include <random>
#include <vector>

#include "core/rt/block_on.h"
#include "core/rt/runtime.h"
#include "crypto/blake3.h"
#include "mesh/identity/entity_keypair.h"
#include "mesh/node/config.h"
#include "mesh/node/mesh_node.h"
#include "storage/meshblob/mesh_blob_adapter.h"
#include "unit/node/node_link.h"

namespace {

using namespace vyx;
using Clock = std::chrono::steady_clock;

// Measures how the chunk pull rate changes with the number of pulls outstanding. The main function
// builds and links two nodes, fills a store that b serves, and keeps the chunk hashes. pull_rate
// then lets a request those hashes from b through a sliding window of spawned tasks, and main
// sorts the rates of repeated runs to print their spread. A failed setup step ends the program,
// while a failed pull is only counted.
constexpr std::size_t kChunks = 1024;
constexpr std::size_t kChunkSize = 4096;
constexpr auto kRunFor = std::chrono::seconds(2);
constexpr int kRuns = 3;

// std::exit does not unwind the stack, so main's nodes and runtime are not destroyed on this path.
void require(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "bench_transfer: %s failed\n", what);
    std::exit(1);
  }
}

// Reads just the first field, the one-minute average, and gives 0 when the file cannot be opened
// or parsed.
double load_average() {
  double l = 0;
  if (FILE* f = std::fopen("/proc/loadavg", "r")) {
    if (std::fscanf(f, "%lf", &l) != 1) l = 0;
    std::fclose(f);
  }
  return l;
}

// Pulls per second with `in_flight` pulls outstanding for kRunFor, and how many failed.
std::pair<double, std::size_t> pull_rate(rt::Runtime& runtime, mesh::node::MeshNode& a, std::uint64_t holder,
                                         const std::vector<blob::Hash32>& chunks, std::size_t in_flight) {
  std::size_t done = 0;
  std::size_t failed = 0;
  double secs = 0;
  // The coroutine reaches its captures through the closure, a temporary that lives until this
  // statement ends. That suffices because block_on waits for the result; a detached task would
  // outlive it.
  rt::block_on(runtime, [&]() -> rt::awaitable<void> {
    std::deque<rt::JoinHandle<mesh::node::transfer::FetchResult>> running;
    auto settle = [&](const mesh::node::transfer::FetchResult& r) {
      if (r && r->size() == kChunkSize) {
        ++done;
      } else {
        ++failed;
      }
    };
    const auto t0 = Clock::now();
    std::size_t next = 0;
    while (Clock::now() - t0 < kRunFor) {
      // A full window waits for its oldest pull, not for whichever finishes first. With in_flight
      // = 4, four pulls start without waiting and later ones follow a wait. in_flight must not be
      // 0, or front() would be called on an empty deque.
      if (running.size() == in_flight) {
        settle(co_await running.front().wait());
        running.pop_front();
      }
      // The index wraps after the last chunk, so chunks must not be empty. The largest window, 64,
      // is below 1,024, so no index is in flight twice at once.
      running.push_back(runtime.spawn(a.transfer_fetch_chunk(holder, chunks[next++ % chunks.size()])));
    }
    // Pulls started before the deadline are still awaited and counted, and the clock is read
    // afterwards, so the rate includes the time they took.
    for (auto& j : running) settle(co_await j.wait());
    secs = std::chrono::duration<double>(Clock::now() - t0).count();
  }());
  return {static_cast<double>(done) / secs, failed};
}

}  // namespace

int main() {
  auto runtime = *rt::Runtime::create({.worker_threads = 4, .thread_name = "bench"});
  std::printf("bench_transfer: chunk pulls of 4 KiB from one loopback peer, %d runs of %lld s each\n", kRuns,
              static_cast<long long>(kRunFor.count()));
  std::printf("  load average (1 min) before: %.2f\n", load_average());

  auto config = [] {
    auto c = mesh::node::MeshNodeConfig::make(transport::SocketAddress::v4(0x7f000001, 0), mesh::node::Key32{1, 2, 3});
    // The warm-up and nine runs take about 20 s of pulling, less than one heartbeat interval.
    c.heartbeat_interval = std::chrono::seconds(60);
    c.session_timeout = std::chrono::seconds(120);
    return c;
  };
  auto a = *rt::block_on(runtime, mesh::node::MeshNode::create(mesh::identity::EntityKeypair::generate(), config()));
  auto b = *rt::block_on(runtime, mesh::node::MeshNode::create(mesh::identity::EntityKeypair::generate(), config()));
  mesh::node::testing::link_nodes(*a, *b);
  for (auto* n : {a.get(), b.get()}) {
    require(rt::block_on(runtime, [](mesh::node::MeshNode& n) -> rt::awaitable<mesh::node::StartOutcome> {
              co_return n.start();
            }(*n)) == mesh::node::StartOutcome::kStarted,
            "start");
  }
  auto holder = meshblob::MeshBlobAdapter::create(rezaz::Rezaz::create(), "holder");
  std::vector<blob::Hash32> chunks;
  // The fixed seed produces the same 4 MiB of chunk data on every run.
  std::mt19937_64 rng(5);
  for (std::size_t i = 0; i < kChunks; ++i) {
    Bytes chunk(kChunkSize);
    for (auto& byte : chunk) byte = static_cast<std::uint8_t>(rng());
    // The hash has to be taken before the chunk is moved into the store; it is what pull_rate
    // later asks for.
    chunks.push_back(crypto::blake3(chunk));
    require(rt::block_on(runtime, holder->store_chunk(std::move(chunk))).has_value(), "chunk store");
  }
  b->serve_blob_transfer(holder);
  a->serve_blob_transfer(meshblob::MeshBlobAdapter::create(rezaz::Rezaz::create(), "puller"));

  (void)pull_rate(runtime, *a, b->node_id(), chunks, 4);  // warm-up
  std::vector<double> medians;
  for (const std::size_t in_flight : {4, 16, 64}) {
    std::vector<double> rates;
    std::size_t failed = 0;
    for (int r = 0; r < kRuns; ++r) {
      auto [rate, f] = pull_rate(runtime, *a, b->node_id(), chunks, in_flight);
      rates.push_back(rate);
      failed += f;
    }
    std::sort(rates.begin(), rates.end());
    // With three runs this is index 1 of the sorted rates. The medians are stored in the order 4,
    // 16, 64, which the ratios at the end index by position.
    medians.push_back(rates[rates.size() / 2]);
    std::printf("  %2zu in flight: %9.0f / %9.0f / %9.0f pulls/s (min / median / max), %zu failed\n", in_flight,
                rates.front(), rates[rates.size() / 2], rates.back(), failed);
  }
  std::printf("  load average (1 min) after: %.2f\n", load_average());
  // Medians of 20,000 and 30,000 pulls/s print 1.50. The goal is only printed; missing it leaves
  // the exit code at 0.
  std::printf("  median 16 / 4: %.2f, median 64 / 4: %.2f (goal: both at least 1)\n", medians[1] / medians[0],
              medians[2] / medians[0]);
  // pull_rate has awaited its tasks before returning, so none of its pulls is outstanding here.
  for (auto* n : {a.get(), b.get()}) require(rt::block_on(runtime, n->shutdown()).has_value(), "shutdown");
  return 0;
}
