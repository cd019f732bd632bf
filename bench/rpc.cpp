// vRPC: encode and decode of a unary request and its response with 1 KiB bodies beside a
// memcpy of the same bytes, and unary round trips through an in-memory caller and server.
// Prints the rates and the ratios after the benchmark table.
#include "ns_per_op.h"
#include "core/rt/block_on.h"
#include "core/rt/runtime.h"
#include "mesh/rpc/codec.h"
#include "mesh/rpc/frame.h"
#include "support/rpc_unary_loop.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <vector>

namespace {

using namespace vyx;
using namespace vyx::mesh::rpc;

// Feeds one sample request and response through two timed loops, the codec and a plain copy, then
// awaits echo calls on a two-worker runtime. The same samples set the copy length and the calls'
// request, so the three figures describe the same 1 KiB bodies. The loops report to a reporter
// object that main queries by benchmark name after the run. The round trips come last, outside the
// benchmark library, because their percentiles need the individual latencies.
constexpr std::size_t kBody = 1024;

// The 55 bytes match the length of a W3C traceparent (2 + 32 + 16 + 2 hex digits and three
// dashes); the value is only filler.
RpcRequestPayload sample_request() {
  RpcRequestPayload r;
  r.service = "bench.echo";
  r.deadline_ns = 1'700'000'000'000'000'000ull;
  r.flags = kFlagTraceContext;
  r.headers = {{"traceparent", Bytes(55, '0')}};
  r.body = shared_copy(Bytes(kBody, 0x5A));
  return r;
}

RpcResponsePayload sample_response() { return RpcResponsePayload{RpcStatus::Fixed::Ok, {}, shared_copy(Bytes(kBody, 0xA5))}; }

// Frame bytes of one request and one response, the baseline's copy size.
std::size_t frame_bytes() {
  return build_request_frame(1, 2, 3, sample_request()).size() + build_response_frame(1, 2, sample_response()).size();
}

void BM_RpcUnaryEncodeDecode1KiB(benchmark::State& state) {
  const RpcRequestPayload req = sample_request();
  const RpcResponsePayload resp = sample_response();
  for (auto _ : state) {
    // The shared copy of the built frame is inside the timed region, so its cost counts towards
    // encode and decode.
    const SharedBytes rf = shared_copy(build_request_frame(0x11, 42, 0x22, req));
    auto r = RpcRequestPayload::decode(rf.slice(off::kPayload, rf.size() - off::kPayload));
    benchmark::DoNotOptimize(r);
    // The payload is cut at off::kPayload after the route went in, so this decode relies on the
    // payload still starting there.
    const SharedBytes sf = shared_copy(insert_rpc_route(build_response_frame(0x33, 42, resp), 0x44));
    auto s = RpcResponsePayload::decode(sf.slice(off::kPayload, sf.size() - off::kPayload));
    benchmark::DoNotOptimize(s);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RpcUnaryEncodeDecode1KiB);

void BM_MemcpySameBytes(benchmark::State& state) {
  const std::size_t n = frame_bytes();
  std::vector<std::uint8_t> src(n, 1), dst(n);
  for (auto _ : state) {
    std::memcpy(dst.data(), src.data(), n);
    benchmark::DoNotOptimize(dst.data());
    // Makes the compiler treat dst as read elsewhere; otherwise it could drop copies whose result
    // nobody uses.
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_MemcpySameBytes);

struct EchoHandler final : RpcHandler {
  rt::awaitable<HandlerResult<RpcResponsePayload>> call(RpcContext ctx) override {
    // Returning the request's own body makes the response carry 1 KiB as well.
    co_return RpcResponsePayload{RpcStatus::Fixed::Ok, {}, ctx.request.body};
  }
};

struct RoundTrips {
  double calls_per_sec = 0;
  double p50_us = 0, p99_us = 0;
  std::size_t failures = 0;
};

// Awaits one call before starting the next, so a single call is outstanding at a time. Failed
// calls are timed too, which keeps the result at exactly n entries. The caller and the counter are
// held by reference and must outlive the coroutine.
rt::awaitable<std::vector<std::uint64_t>> run_calls(testing::UnaryCaller& caller, std::size_t n, std::size_t* failures) {
  std::vector<std::uint64_t> lat;
  lat.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    RpcRequestPayload req = sample_request();
    const auto t0 = std::chrono::steady_clock::now();
    auto r = co_await caller.call(std::move(req));
    const auto t1 = std::chrono::steady_clock::now();
    if (!r) ++*failures;
    lat.push_back(static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(t1 - t0).count()));
  }
  co_return lat;
}

// n must be at least 1, since the percentile lookups index the sorted latencies.
RoundTrips unary_round_trips(std::size_t n) {
  rt::RuntimeOptions o;
  o.worker_threads = 2;
  o.thread_name = "bench-rpc";
  auto runtime = rt::Runtime::create(o).value();
  auto mesh = testing::MemoryMesh::create();
  auto server = mesh->add_node(1, 0xA1);
  auto client = mesh->add_node(2, 0xB2);
  mesh->connect(1, 2);
  auto service = testing::serve_unary(*mesh, server, runtime.handle(), "bench.echo", std::make_shared<EchoHandler>());
  testing::UnaryCaller caller(*mesh, client, "bench.echo", 1);
  RoundTrips out;
  (void)rt::block_on(runtime, run_calls(caller, n / 10, &out.failures));  // warm-up
  // Drops failures of the warm-up calls (2,000 for n = 20,000) so that the count covers the
  // measured calls alone.
  out.failures = 0;
  const auto t0 = std::chrono::steady_clock::now();
  auto lat = rt::block_on(runtime, run_calls(caller, n, &out.failures));
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  std::sort(lat.begin(), lat.end());
  out.calls_per_sec = static_cast<double>(n) / secs;
  out.p50_us = static_cast<double>(lat[lat.size() / 2]) / 1e3;
  // For 20,000 samples this is index 19,800, leaving 199 entries above it; the median is index
  // 10,000. The division rounds down, so the index stays below the size.
  out.p99_us = static_cast<double>(lat[lat.size() * 99 / 100]) / 1e3;
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  vyx::bench::NsPerOpReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  // The name must match the registered function, so renaming the benchmark means changing this
  // string too.
  const double codec = reporter.ns_per_op("BM_RpcUnaryEncodeDecode1KiB");
  const double copy = reporter.ns_per_op("BM_MemcpySameBytes");
  std::printf("\nUnary request and response, 1 KiB bodies (%zu frame bytes)\n", frame_bytes());
  if (codec > 0) std::printf("  encode+decode: %.0f request/response pairs/s (%.1f ns)\n", 1e9 / codec, codec);
  if (copy > 0) std::printf("  memcpy of the same bytes: %.0f/s (%.1f ns)\n", 1e9 / copy, copy);
  if (codec > 0 && copy > 0) std::printf("ratio encode+decode / memcpy: %.2f\n", codec / copy);
  const RoundTrips rt = unary_round_trips(20000);
  std::printf("Unary round trips through the in-memory caller and server (1 KiB echo)\n");
  std::printf("  %.0f calls/s, p50 %.1f us, p99 %.1f us, %zu failed\n", rt.calls_per_sec, rt.p50_us, rt.p99_us,
              rt.failures);
  // With one call at a time, 1e9 / calls_per_sec is the mean time of a call: 50,000 calls/s give
  // 20,000 ns, and a codec time of 2,000 ns then prints 10.00.
  if (codec > 0) std::printf("ratio round trip / encode+decode: %.2f\n", (1e9 / rt.calls_per_sec) / codec);
  return 0;
}
