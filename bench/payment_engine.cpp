// The payment engine: one accept_payment through the mock facilitator with a billing log
// (claim, commit and publication: three locked saves of the state file and one synced log line)
// against four bare locked read-modify-writes of the same state file; and HttpFacilitator::verify,
// driven by the calling thread, against a bare libcurl POST of the same body to the same local
// facilitator process from that thread (each opens a new connection per request). A verify
// from a worker task, through the blocking pool, is measured beside them.
//
// After the benchmark table it prints
//   ratio accept_payment vs 4 mutate_json: <payments per second / (4 mutations) per second>
//   ratio HttpFacilitator::verify vs bare curl POST: <verifies per second / POSTs per second>

#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <cstdio>
#include <fstream>
#include <vector>
#include <filesystem>
#include <string>

#include <fmt/format.h>

#include "ns_per_op.h"
#include "payments/engine/engine.h"
#include "core/rt/block_on.h"
#include "core/rt/runtime.h"
#include "support/temp_dir.h"
#include "support/x402_process.h"

namespace {

using namespace vyx::payments;
namespace fs = std::filesystem;

constexpr std::string_view kMock =
    R"({"scheme":"mock","network":"mock:vyx","amount":"5","asset":"musd","payTo":"provider","maxTimeoutSeconds":30})";
constexpr std::uint64_t kIssued = 1'700'000'000'000'000'000;
// Records kept in the file before it is started afresh, so both sides see the same sizes.
constexpr int kRecordsPerFile = 64;

EntityKeypair key(std::uint8_t first) {
  std::array<std::uint8_t, 32> seed{};
  for (std::size_t i = 0; i < seed.size(); ++i) seed[i] = static_cast<std::uint8_t>(first + i);
  return EntityKeypair::from_bytes(seed);
}

vyx::Bytes bytes_of(std::string_view s) { return vyx::Bytes(s.begin(), s.end()); }

struct Fixture {
  vyx::rt::Runtime runtime = *vyx::rt::Runtime::create({.worker_threads = 2, .thread_name = "bench"});
  vyx::test::TempDir dir{"vyx-bench-engine"};
  EntityKeypair provider = key(0);
  EntityKeypair caller = key(0x20);
  RequirementsCarry requirements = *RequirementsCarry::from_bytes(bytes_of(kMock));

  std::shared_ptr<PaymentEngine> engine(const fs::path& state) {
    PaymentEngineConfig c;
    c.identity = std::make_shared<EntityKeypair>(provider);
    c.facilitator = std::make_shared<MockFacilitator>();
    c.registry = registry::default_registry_v1(provider.entity_id());
    c.state_path = state;
    c.billing_log = BillingLog::create(dir.path() / "billing.jsonl");
    return *PaymentEngine::create(std::move(c));
  }
  PaymentQuote quote(const RegistryRef& ref, int i) {
    PaymentQuote q = PaymentQuote::make(provider.entity_id(), caller.entity_id(), "svc/echo", std::nullopt, requirements,
                                        ref, kIssued + static_cast<std::uint64_t>(i), kIssued + kQuoteTtlNs);
    (void)sign(q, provider);
    return q;
  }
  PayloadCarry payload(int i) {
    return *PayloadCarry::from_bytes(bytes_of(fmt::format(
        R"({{"x402Version":2,"accepted":{},"payload":{{"mock_authorization":"ok","nonce":"n{}"}}}})", kMock, i)));
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void BM_AcceptPaymentMock(benchmark::State& state) {
  Fixture& f = fixture();
  const fs::path path = f.dir.path() / "accept.json";
  auto engine = f.engine(path);
  const RegistryRef ref = engine->registry_ref();
  int i = 0;
  for (auto _ : state) {
    if (i % kRecordsPerFile == 0) {
      state.PauseTiming();
      fs::remove(path);
      state.ResumeTiming();
    }
    state.PauseTiming();
    PaymentQuote q = f.quote(ref, i);
    PayloadCarry p = f.payload(i);
    state.ResumeTiming();
    auto d = vyx::rt::block_on(f.runtime, engine->accept_payment(std::move(q), std::move(p), VerificationTier::observed(),
                                                                 kIssued + 1'000'000'000));
    if (!d || d->kind != PaymentDecision::Kind::Served) state.SkipWithError("payment not served");
    ++i;
  }
}
BENCHMARK(BM_AcceptPaymentMock);

void BM_FourMutateJson(benchmark::State& state) {
  Fixture& f = fixture();
  // A file that grows exactly as the payments' file does.
  const fs::path grown = f.dir.path() / "grown.json";
  const fs::path path = f.dir.path() / "mutate.json";
  auto engine = f.engine(grown);
  const RegistryRef ref = engine->registry_ref();
  std::vector<std::string> sizes;
  fs::remove(grown);
  for (int i = 0; i < kRecordsPerFile; ++i) {
    (void)vyx::rt::block_on(f.runtime, engine->accept_payment(f.quote(ref, i), f.payload(i), VerificationTier::observed(),
                                                              kIssued + 1'000'000'000));
    std::ifstream in(grown, std::ios::binary);
    sizes.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  int i = 0;
  for (auto _ : state) {
    state.PauseTiming();
    {
      std::ofstream out(path, std::ios::binary | std::ios::trunc);
      out << sizes[static_cast<std::size_t>(i % kRecordsPerFile)];
    }
    state.ResumeTiming();
    for (int k = 0; k < 4; ++k) {
      auto r = vyx::rt::block_on(f.runtime, store::mutate_json<EngineState>(path, [](EngineState&) {}));
      if (!r) state.SkipWithError("mutate failed");
    }
    ++i;
  }
}
BENCHMARK(BM_FourMutateJson);

vyx::test::X402Process& facilitator_process() {
  static vyx::test::X402Process p(std::string(VYX_SOURCE_DIR) + "/tests/support/facilitator_server.py", {});
  return p;
}

// Driven by the calling thread, as the bare POST below is: the transfer runs right here.
void BM_HttpFacilitatorVerify(benchmark::State& state) {
  Fixture& f = fixture();
  auto http = *HttpFacilitator::create(fmt::format("http://127.0.0.1:{}", facilitator_process().port()), nullptr);
  const PayloadCarry p = f.payload(1);
  for (auto _ : state) {
    auto v = vyx::rt::run_here(f.runtime.handle(), http->verify(p, f.requirements));
    if (!v || !v->view().is_valid) state.SkipWithError("verify failed");
  }
}
BENCHMARK(BM_HttpFacilitatorVerify)->UseRealTime();

// A task on a worker, as the engine's pay path calls it: the transfer goes to the blocking pool
// and the answer comes back to the worker, then to this thread.
void BM_HttpFacilitatorVerifyFromTask(benchmark::State& state) {
  Fixture& f = fixture();
  auto http = *HttpFacilitator::create(fmt::format("http://127.0.0.1:{}", facilitator_process().port()), nullptr);
  const PayloadCarry p = f.payload(1);
  for (auto _ : state) {
    auto v = vyx::rt::block_on(f.runtime, http->verify(p, f.requirements));
    if (!v || !v->view().is_valid) state.SkipWithError("verify failed");
  }
}
BENCHMARK(BM_HttpFacilitatorVerifyFromTask)->UseRealTime();

std::size_t discard(char*, std::size_t size, std::size_t n, void*) { return size * n; }

void BM_BareCurlPost(benchmark::State& state) {
  Fixture& f = fixture();
  const std::string url = fmt::format("http://127.0.0.1:{}/verify", facilitator_process().port());
  const std::string body = *HttpFacilitator::request_body(f.payload(1).bytes(), f.requirements.bytes());
  curl_global_init(CURL_GLOBAL_DEFAULT);
  for (auto _ : state) {
    CURL* h = curl_easy_init();
    curl_slist* headers = curl_slist_append(nullptr, "content-type: application/json");
    headers = curl_slist_append(headers, "Expect:");
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, discard);
    if (curl_easy_perform(h) != CURLE_OK) state.SkipWithError("curl failed");
    curl_slist_free_all(headers);
    curl_easy_cleanup(h);
  }
}
BENCHMARK(BM_BareCurlPost)->UseRealTime();

void ratio(const vyx::bench::NsPerOpReporter& r, const char* label, const char* ours, const char* theirs) {
  const double a = r.ns_per_op(ours), b = r.ns_per_op(theirs);
  if (a > 0 && b > 0) {
    std::printf("ratio %s: %.3f\n", label, b / a);
  } else {
    std::printf("ratio %s: not measured (%.0f ns, %.0f ns)\n", label, a, b);
  }
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  vyx::bench::NsPerOpReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  ratio(reporter, "accept_payment vs 4 mutate_json", "BM_AcceptPaymentMock", "BM_FourMutateJson");
  ratio(reporter, "HttpFacilitator::verify vs bare curl POST", "BM_HttpFacilitatorVerify/real_time", "BM_BareCurlPost/real_time");
  benchmark::Shutdown();
  return 0;
}
