// Payment records: reading a signed quote (parse, tag, both derived hashes, strict signature
// check) against a bare libsodium verification of the same signed payload, and the canonical
// writer on a 1 KiB record against Boost.JSON's serialize of the same value.
//
// After the benchmark table it prints
//   ratio quote from_json_bytes vs libsodium verify: <reads per second / verifications per second>
//   ratio write_canonical vs boost serialize: <canonical writes per second / serializes per second>

#include <benchmark/benchmark.h>
#include <sodium.h>
#include <unistd.h>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>

#include <cstdio>
#include <map>
#include <string>

#include "payments/canonical.h"
#include "payments/quote.h"
#include "payments/registry.h"

namespace {

using namespace vyx::payments;
namespace bj = boost::json;

// The seed is the bytes 0 to 31, so each run derives the same key pair and signs the same quote.
EntityKeypair provider() {
  std::array<std::uint8_t, 32> seed{};
  for (std::size_t i = 0; i < seed.size(); ++i) seed[i] = static_cast<std::uint8_t>(i);
  return EntityKeypair::from_bytes(seed);
}

// One quote in the forms the two benchmarks need: bytes is the full record the reader parses,
// while payload, signature and provider are what the bare libsodium check takes, with the
// provider's id serving as the raw public key.
struct SignedQuote {
  std::string bytes;
  std::string payload;
  Signature signature;
  EntityId provider;
};

// Built on the first call, which both benchmarks make before their timed loop, so key derivation
// and signing are not measured.
const SignedQuote& signed_quote() {
  static const SignedQuote q = [] {
    const auto key = provider();
    constexpr std::string_view req =
        R"({"scheme":"exact","network":"eip155:8453","amount":"1000","asset":"0x833589fCD6eDb6E08f4c7C32D4f71b54bdA02913","payTo":"0x1111111111111111111111111111111111111111","maxTimeoutSeconds":60,"extra":{"name":"USDC","version":"2"}})";
    auto carry = *RequirementsCarry::from_bytes(vyx::Bytes(req.begin(), req.end()));
    auto reg = registry::default_registry_v1(key.entity_id());
    auto quote = PaymentQuote::make(key.entity_id(), key.entity_id(), "tool:echo", std::nullopt, std::move(carry),
                                    *reg.reference(), 1'000, 1'000 + kQuoteTtlNs);
    (void)sign(quote, key);
    // Taken after sign(), because quote.sig is filled there and the reader's strict signature
    // check needs it in the bytes.
    return SignedQuote{*canonical_bytes(quote), *signed_payload_bytes(quote), *quote.sig, key.entity_id()};
  }();
  return q;
}

void BM_QuoteFromJsonBytes(benchmark::State& state) {
  const auto& q = signed_quote();
  for (auto _ : state) {
    auto r = PaymentQuote::from_json_bytes(vyx::as_bytes(q.bytes));
    if (!r) state.SkipWithError(r.error().message().c_str());
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_QuoteFromJsonBytes);

void BM_LibsodiumVerifySignedPayload(benchmark::State& state) {
  const auto& q = signed_quote();
  for (auto _ : state) {
    // Returns 0 for a valid signature and -1 otherwise. This is the part of the quote read that
    // cannot be saved, so the ratio shows what parsing and hashing add to it.
    const int rc = crypto_sign_verify_detached(q.signature.data(), reinterpret_cast<const unsigned char*>(q.payload.data()),
                                               q.payload.size(), q.provider.bytes().data());
    if (rc != 0) state.SkipWithError("libsodium refused the signature");
    benchmark::DoNotOptimize(rc);
  }
}
BENCHMARK(BM_LibsodiumVerifySignedPayload);

// About 1 KiB of canonical JSON: a billing-event-like record with nested members.
const bj::value& record_1k() {
  static const bj::value v = [] {
    bj::object o;
    o["object"] = "vyx.billing.event@1";
    o["billing_event_id"] = std::string(64, 'b');
    o["idempotency_key"] = std::string(64, 'k');
    o["capability"] = "tool:echo";
    o["quote_id"] = std::string(64, 'q');
    o["payer"] = std::string(64, 'p');
    o["payee"] = std::string(64, 'e');
    o["network"] = "eip155:8453";
    o["asset"] = "0x833589fCD6eDb6E08f4c7C32D4f71b54bdA02913";
    o["amount"] = "1000000";
    // Stored as an unsigned 64-bit integer. The value is above 2^53 (about 9.0e15), so a double
    // could not represent every integer of this size.
    o["occurred_at_ns"] = 1'766'000'000'000'000'000u;
    o["signature"] = std::string(128, 's');
    bj::array hops;
    for (int i = 0; i < 6; ++i) {
      hops.push_back(bj::object{{"endpoint", "https://facilitator.example/verify"}, {"tier", bj::object{{"confirmed", i}}},
                                {"at", std::uint64_t{1'000'000u + static_cast<unsigned>(i)}}});
    }
    o["trail"] = std::move(hops);
    return bj::value(std::move(o));
  }();
  return v;
}

void BM_WriteCanonical1KiB(benchmark::State& state) {
  const auto& v = record_1k();
  std::string out;
  for (auto _ : state) {
    // clear() empties the string but in practice keeps its capacity, so passes after the first
    // write into memory already allocated. The Boost benchmark builds a new string on each pass,
    // and its time includes that allocation.
    out.clear();
    auto r = write_canonical(v, out);
    benchmark::DoNotOptimize(r);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * out.size()));
  state.counters["bytes"] = static_cast<double>(out.size());
}
BENCHMARK(BM_WriteCanonical1KiB);

void BM_BoostSerialize1KiB(benchmark::State& state) {
  const auto& v = record_1k();
  // Kept outside the loop because the string is gone at the end of each pass, while the byte count
  // below needs its length.
  std::size_t size = 0;
  for (auto _ : state) {
    std::string s = bj::serialize(v);
    size = s.size();
    benchmark::DoNotOptimize(s.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}
BENCHMARK(BM_BoostSerialize1KiB);

// Prints the usual console table and also keeps the real seconds per iteration under each
// benchmark's name, for ratio() to read once the runs are over.
class RecordingReporter : public benchmark::ConsoleReporter {
 public:
  RecordingReporter() : ConsoleReporter(::isatty(STDOUT_FILENO) ? OO_Defaults : OO_Tabular) {}
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& run : runs) {
      // Failed runs have no usable time, aggregate rows (mean, median) are not single
      // measurements, and zero iterations would divide by zero below.
      if (run.error_occurred || run.run_type != Run::RT_Iteration || run.iterations == 0) continue;
      // 2 s over 10,000 iterations is stored as 0.0002. When a benchmark is repeated under one
      // name, the last run replaces the earlier ones.
      seconds[run.benchmark_name()] = run.real_accumulated_time / static_cast<double>(run.iterations);
    }
  }
  std::map<std::string, double> seconds;
};

// Divides their time by ours, which equals our rate over theirs: 50 us for ours and 40 us for
// theirs prints 0.800. The names must match the registered ones exactly; if either has no recorded
// time, for instance because a filter left it out, nothing is printed.
void ratio(const RecordingReporter& r, const char* label, const char* ours, const char* theirs) {
  const auto a = r.seconds.find(ours);
  const auto b = r.seconds.find(theirs);
  if (a == r.seconds.end() || b == r.seconds.end()) return;
  std::printf("ratio %s: %.3f\n", label, b->second / a->second);
}

}  // namespace

int main(int argc, char** argv) {
  // sodium_init() returns 1 when the library is already initialised, so only a negative result is
  // a failure.
  if (sodium_init() < 0) return 1;
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RecordingReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  ratio(reporter, "quote from_json_bytes vs libsodium verify", "BM_QuoteFromJsonBytes", "BM_LibsodiumVerifySignedPayload");
  ratio(reporter, "write_canonical vs boost serialize", "BM_WriteCanonical1KiB", "BM_BoostSerialize1KiB");
  return 0;
}
