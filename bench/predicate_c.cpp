// The C debug report over 100,000 candidates given as JSON, beside the C++ traced evaluation
// and trace fold over the same candidates already parsed: what reading the candidates' JSON and
// handing the report out cost on top of the evaluation itself (goal: at most 4x). Beside them,
// the fold-query client's query_latest served from its cache and the same call with the cache
// off, one loopback call to a second node serving "fold.query" each time. Prints the rates and
// the ratios after the benchmark table.

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ffi/mesh_handle.h"
#include "mesh/capability/capability_set.h"
#include "mesh/capability/predicate.h"
#include "mesh/capability/predicate_wire.h"
#include "mesh/capability/tag.h"
#include "mesh/capability/trace_stats.h"
#include "mesh/fold/query_client.h"
#include "mesh/node/mesh_node.h"
#include "mesh/node/rpc_server.h"
#include "mesh/rpc/handler.h"
#include "ns_per_op.h"
#include "vyx/vyx.h"

namespace {

using namespace vyx::mesh::capability;

// One benchmark iteration covers this whole set, so times per iteration have to be scaled by it to
// give a rate per candidate.
constexpr int kCandidates = 100'000;

// and(metadata_exists(region), numeric_at_least(hardware.memory_gb >= 16),
//     or(exists(hardware.gpu), string_prefix(software.os, "lin")))
const char* kPredicate =
    R"({"nodes":[{"kind":"metadata_exists","key":"region"},)"
    R"({"kind":"numeric_at_least","key":{"axis":"hardware","key":"memory_gb"},"threshold":16},)"
    R"({"kind":"exists","key":{"axis":"hardware","key":"gpu"}},)"
    R"({"kind":"string_prefix","key":{"axis":"software","key":"os"},"prefix":"lin"},)"
    R"({"kind":"or","children":[2,3]},{"kind":"and","children":[0,1,4]}],"root_idx":5})";

// The already parsed form of one JSON candidate, so that the C++ loop pays nothing for reading
// text.
struct Candidate {
  std::vector<Tag> tags;
  Metadata metadata;
};

// Candidates of five shapes, so that every clause decides for some of them.
struct Fixture {
  std::string json = "[";
  std::vector<Candidate> parsed;
  Predicate predicate;

  // Builds the JSON text and the parsed list in one pass from the same strings, so both benchmarks
  // see equal candidates in equal order. The strings are pasted in without escaping, which works
  // because none of them holds a quote, a backslash or a control character; a new tag or metadata
  // value must keep to that.
  Fixture() {
    parsed.reserve(kCandidates);
    for (int i = 0; i < kCandidates; ++i) {
      std::vector<std::string> tags = {"hardware.cpu_cores=" + std::to_string(4 + i % 60),
                                       "hardware.memory_gb=" + std::to_string(8 << (i % 4)),
                                       i % 3 ? "software.os=linux" : "software.os=darwin"};
      // The gpu tag and the os prefix are the two arms of the "or". Candidate 3 has darwin and no
      // gpu, so it fails there; candidate 15 also has darwin, but its gpu tag, 64 GB and region
      // make it match.
      if (i % 5 == 0) tags.push_back("hardware.gpu");
      Metadata metadata;
      // Every seventh candidate, starting with 0, has no region and fails metadata_exists. The
      // owner entry is in all of them, so the metadata object is never empty.
      if (i % 7) metadata.emplace("region", i % 2 ? "eu-west" : "us-east");
      metadata.emplace("owner", "ops");
      if (i) json += ',';
      json += "{\"tags\":[";
      Candidate c;
      for (std::size_t t = 0; t < tags.size(); ++t) {
        if (t) json += ',';
        json += '"' + tags[t] + '"';
        c.tags.push_back(*Tag::parse(tags[t]));
      }
      json += "],\"metadata\":{";
      bool first = true;
      for (const auto& [k, v] : metadata) {
        if (!first) json += ',';
        first = false;
        json += '"' + k + "\":\"" + v + '"';
      }
      json += "}}";
      c.metadata = std::move(metadata);
      parsed.push_back(std::move(c));
    }
    json += ']';
    // Children are given as indexes into the node list: root 5 is the "and" of 0, 1 and 4, and
    // node 4 is the "or" of 2 and 3. The C report gets the same text, so both sides evaluate one
    // predicate.
    predicate = *PredicateWire::deserialize(kPredicate)->into_predicate();
  }
};

// Both benchmarks call this before their timed loop, so building the candidates is not measured.
const Fixture& fixture() {
  static const Fixture f;
  return f;
}

void BM_CDebugReport(benchmark::State& state) {
  const Fixture& f = fixture();
  for (auto _ : state) {
    char* out = nullptr;
    std::size_t len = 0;
    if (vyx_predicate_aggregate_debug_report(kPredicate, f.json.c_str(), &out, &len) != 0) {
      state.SkipWithError("the report failed");
      // A range-for benchmark loop has to be left by hand after SkipWithError, and there is no
      // report to release here.
      break;
    }
    benchmark::DoNotOptimize(out);
    // Freed on every pass, inside the timed part, so the cost of handing out the report includes
    // its release.
    vyx_free_string(out);
  }
  state.SetItemsProcessed(state.iterations() * kCandidates);
}
BENCHMARK(BM_CDebugReport)->Unit(benchmark::kMillisecond);

void BM_CppTraceLoop(benchmark::State& state) {
  const Fixture& f = fixture();
  for (auto _ : state) {
    // A fresh table for each pass keeps the counts to one run over the candidates, as in one call
    // of the C report.
    ClauseStatsTable table;
    std::uint64_t matched = 0;
    for (const Candidate& c : f.parsed) {
      // Gives the verdict and the per-clause trace together; the trace is folded into the table at
      // once, so no traces pile up.
      const auto [ok, trace] = f.predicate.evaluate_with_trace(c.tags, c.metadata);
      matched += ok;
      accumulate_trace(trace, table);
    }
    benchmark::DoNotOptimize(matched);
    benchmark::DoNotOptimize(table);
  }
  state.SetItemsProcessed(state.iterations() * kCandidates);
}
BENCHMARK(BM_CppTraceLoop)->Unit(benchmark::kMillisecond);

// ---- the fold-query client ----

constexpr const char* kPsk = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";

// Answers every "fold.query" request with the same three summaries.
class FoldServer final : public vyx::mesh::rpc::RpcHandler {
 public:
  // The reply is encoded once here, so a request costs the server only a copy of the ready bytes
  // and not an encoding.
  FoldServer() {
    std::vector<vyx::mesh::fold::SummaryAnnouncement> s;
    for (std::uint16_t i = 0; i < 3; ++i) s.push_back({0, 1, i, {{"gpu", 3}, {"cpu", 40}, {"ram", 512}}});
    reply_ = vyx::mesh::fold::encode_fold_query_response(s);
  }
  vyx::rt::awaitable<vyx::mesh::rpc::HandlerResult<vyx::mesh::rpc::RpcResponsePayload>> call(
      vyx::mesh::rpc::RpcContext) override {
    vyx::mesh::rpc::RpcResponsePayload out;
    out.body = vyx::mesh::rpc::SharedBytes::copy_of(reply_);
    co_return out;
  }

 private:
  vyx::Bytes reply_;
};

// Binding to port 0 makes the kernel pick an unused UDP port, which getsockname then reads back.
// The socket is closed so that the node can bind the port itself. Returns 0 if any step fails.
std::uint16_t free_port() {
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  std::uint16_t port = 0;
  if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
    port = ntohs(a.sin_port);
  }
  if (fd >= 0) ::close(fd);
  return port;
}

// Both nodes get the same pre-shared key. A failure ends the process, since no benchmark can go on
// without its nodes.
VyxMeshHandle* c_node(std::uint16_t port) {
  const std::string doc = "{\"bind_addr\":\"127.0.0.1:" + std::to_string(port) + "\",\"psk_hex\":\"" + kPsk + "\"}";
  VyxMeshHandle* h = nullptr;
  if (vyx_mesh_new(doc.c_str(), &h) != VYX_OK) {
    std::fprintf(stderr, "vyx_mesh_new failed\n");
    std::exit(1);
  }
  return h;
}

// A caller node and a target node serving "fold.query", joined over loopback and started.
struct FoldPair {
  VyxMeshHandle* caller = nullptr;
  VyxMeshHandle* target = nullptr;
  vyx::mesh::node::rpc_server::ServeHandle served;

  FoldPair() {
    const std::uint16_t port = free_port();
    caller = c_node(free_port());
    target = c_node(port);
    char* addr = nullptr;
    char* key = nullptr;
    std::size_t len = 0;
    // Accepting and connecting are two halves of one handshake and both calls are made from this
    // constructor, so the accepting half gets its own thread.
    std::thread acceptor([&] { (void)vyx_mesh_accept(target, vyx_mesh_node_id(caller), &addr, &len); });
    // Gives the acceptor time to be waiting before the caller connects.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    (void)vyx_mesh_public_key_hex(target, &key, &len);
    const std::string to = "127.0.0.1:" + std::to_string(port);
    const int rc = vyx_mesh_connect(caller, to.c_str(), key, vyx_mesh_node_id(target));
    // The thread writes addr through a reference to this frame, so it must have finished before
    // addr is freed.
    acceptor.join();
    vyx_free_string(key);
    vyx_free_string(addr);
    if (rc != VYX_OK || vyx_mesh_start(caller) != VYX_OK || vyx_mesh_start(target) != VYX_OK) {
      std::fprintf(stderr, "handshake failed: %d\n", rc);
      std::exit(1);
    }
    // Reaches the C++ node behind the C handle, because the handler is registered through the C++
    // interface.
    vyx::ffi::mesh::MeshCall call(target);
    auto handle = vyx::mesh::node::MeshNode::serve_rpc_unary_impl(
        call.node_ref(), vyx::mesh::fold::kFoldQueryService, std::make_shared<FoldServer>(),
        vyx::mesh::node::rpc_server::ServeAccess::make_public());
    if (!handle) std::exit(1);
    // Moved into the member so that the serve handle outlives this constructor.
    served = std::move(*handle);
  }
};

FoldPair& fold_pair() {
  static FoldPair* const p = new FoldPair;  // the nodes run until the process ends
  return *p;
}

// Runs the same loop for both cases; only the time to live differs. It is set before the warming
// call, so the entry that call leaves is already under it.
void run_query_latest(benchmark::State& state, std::uint64_t ttl_ms) {
  FoldPair& p = fold_pair();
  VyxFoldQueryClientHandle* client = vyx_fold_query_client_new(p.caller);
  vyx_fold_query_client_set_ttl(client, ttl_ms);
  const std::uint64_t target = vyx_mesh_node_id(p.target);
  int32_t code = -1;
  vyx_free_string(vyx_fold_query_client_query_latest(client, target, 1, &code));  // warms the cache
  for (auto _ : state) {
    char* text = vyx_fold_query_client_query_latest(client, target, 1, &code);
    if (text == nullptr) {
      state.SkipWithError("the query failed");
      break;
    }
    benchmark::DoNotOptimize(text);
    // The text belongs to the caller on each call, cached or not, so its release is part of the
    // measured time.
    vyx_free_string(text);
  }
  vyx_fold_query_client_free(client);
}

// 3,600,000 ms is one hour, long enough for the warmed entry to last through the loop.
void BM_CQueryLatestCached(benchmark::State& state) { run_query_latest(state, 3'600'000); }
BENCHMARK(BM_CQueryLatestCached)->Unit(benchmark::kMicrosecond);

// A time to live of 0 turns the cache off, so the warming call saves nothing and each pass goes to
// the target node.
void BM_CQueryLatestUncached(benchmark::State& state) { run_query_latest(state, 0); }
BENCHMARK(BM_CQueryLatestUncached)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  vyx::bench::NsPerOpReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  // These names carry no "/real_time" suffix because the benchmarks are registered without
  // UseRealTime. Each figure below is printed only if its time is above zero, which also keeps the
  // divisions valid.
  const double c = reporter.ns_per_op("BM_CDebugReport");
  const double cpp = reporter.ns_per_op("BM_CppTraceLoop");
  std::printf("\nDebug report over %d candidates (%zu bytes of JSON)\n", kCandidates,
              fixture().json.size());
  // An iteration of 50 ms is 5e7 ns, which gives 100,000 * 1e9 / 5e7 = 2,000,000 candidates/s.
  if (c > 0) std::printf("  vyx_predicate_aggregate_debug_report: %.0f candidates/s\n", kCandidates * 1e9 / c);
  if (cpp > 0) std::printf("  C++ evaluate_with_trace + fold, parsed: %.0f candidates/s\n", kCandidates * 1e9 / cpp);
  // Time over time, so lower is better: 120 ms against 40 ms prints 3.00x, within the goal.
  if (c > 0 && cpp > 0) std::printf("  ratio C report / C++ loop: %.2fx (goal at most 4x)\n", c / cpp);
  const double cached = reporter.ns_per_op("BM_CQueryLatestCached");
  const double uncached = reporter.ns_per_op("BM_CQueryLatestUncached");
  std::printf("\nvyx_fold_query_client_query_latest, three summaries\n");
  if (cached > 0) std::printf("  from the cache: %.1f us/call\n", cached / 1e3);
  if (uncached > 0) std::printf("  uncached loopback call: %.1f us/call\n", uncached / 1e3);
  // Here higher is better, as it tells how many times cheaper a cached answer is: 100 us against 2
  // us prints 50.0x.
  if (cached > 0 && uncached > 0) std::printf("  ratio uncached / cached: %.1fx\n", uncached / cached);
  benchmark::Shutdown();
  return 0;
}
