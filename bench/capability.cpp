// Predicate evaluation over a 64-tag capability set beside a linear std::find over the same
// tag texts (the simple tag-presence predicate may cost at most 3x that scan), the rebuild of a
// predicate from its JSON wire form, and capability announcement signing and verification.
// Prints the rates and the ratio after the benchmark table.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <string>
#include <vector>

#include "mesh/capability/announcement.h"
#include "mesh/capability/predicate.h"
#include "mesh/capability/predicate_wire.h"
#include "ns_per_op.h"

namespace {

using namespace vyx::mesh::capability;
using P = Predicate;

// 64 tags of the kinds a GPU node announces; the one the presence predicate looks for comes
// last, so both the baseline and the predicate walk the whole list before they find it.
std::vector<std::string> tag_texts() {
  // These are 25 tags. The loop below adds 38 more to reach 63, and the final push makes 64, so
  // tags may be added here without changing the total as long as the list stays at 63 or fewer.
  std::vector<std::string> out = {
      "hardware.cpu_cores=64", "hardware.cpu_threads=128", "hardware.memory_gb=512",
      "hardware.gpu.vendor=nvidia", "hardware.gpu.model=H100", "hardware.gpu.vram_gb=80",
      "hardware.gpu.compute_units=132", "hardware.gpu.tensor_cores=528",
      "hardware.gpu.fp16_tflops_x10=9890", "hardware.storage_gb=30000", "hardware.network_gbps=400",
      "hardware.limits.max_concurrent_requests=64", "hardware.limits.rate_limit_rpm=6000",
      "software.os=linux", "software.os_version=6.1", "software.cuda_version=12.4",
      "software.runtime.python=3.11", "software.runtime.node=20.11", "software.framework.torch=2.3",
      "software.framework.jax=0.4.28", "software.driver.nvidia=550.54", "devices.camera",
      "devices.microphone", "dorozivod.greedy.scope=region", "region:eu-west",
  };
  // Every eight values of i share one number n. For example, i = 10 gives n = 1 and case 2, so it
  // adds software.model.1.tokens_per_sec=110. The last value is i = 37, which adds
  // software.tool.4.version=1.4.0, so group 4 is left incomplete.
  for (int i = 0; static_cast<int>(out.size()) < 63; ++i) {
    const std::string n = std::to_string(i / 8);
    switch (i % 8) {
      case 0: out.push_back("software.model." + n + ".id=model-" + n); break;
      case 1: out.push_back("software.model." + n + ".context_length=131072"); break;
      case 2: out.push_back("software.model." + n + ".tokens_per_sec=" + std::to_string(100 + i)); break;
      case 3: out.push_back("software.model." + n + ".loaded=true"); break;
      case 4: out.push_back("software.tool." + n + ".tool_id=tool-" + n); break;
      case 5: out.push_back("software.tool." + n + ".version=1." + n + ".0"); break;
      case 6: out.push_back("software.tool." + n + ".stateless=true"); break;
      default: out.push_back("software.model." + n + ".modalities=text,code"); break;
    }
  }
  out.push_back("hardware.gpu");
  return out;
}

// Inputs shared by all benchmarks here. Members are initialized in the order they are declared, so
// mixed must stay above mixed_json, which is made from it.
struct Fixture {
  std::vector<std::string> texts = tag_texts();
  std::vector<Tag> tags;
  Metadata metadata{{"region", "eu-west"}, {"owner", "ops"}, {"tier", "gold"}};
  CapabilitySet set;
  P presence = P::Exists{{TaxonomyAxis::Hardware, "gpu"}};
  // Every clause is meant to hold for this set: memory_gb is 512 against 256, cuda_version 12.4
  // against 12.1, region is eu-west and os is linux. So no false clause can end the all_of early.
  // Keep this true when changing tag_texts or metadata, or the benchmark measures less work.
  P mixed = P::all_of({P::Exists{{TaxonomyAxis::Hardware, "gpu"}},
                       P::NumericAtLeast{{TaxonomyAxis::Hardware, "memory_gb"}, 256},
                       P::SemverAtLeast{{TaxonomyAxis::Software, "cuda_version"}, "12.1"},
                       P::negate(P::MetadataEquals{"region", "cn-north"}),
                       P::any_of({P::StringPrefix{{TaxonomyAxis::Software, "os"}, "lin"},
                                  P::MetadataExists{"os_override"}})});
  std::string mixed_json = mixed.to_wire().to_json();
  // A fixed seed gives the same key pair on each run.
  vyx::mesh::identity::EntityKeypair key = [] {
    std::array<std::uint8_t, 32> seed;
    seed.fill(5);
    return vyx::mesh::identity::EntityKeypair::from_bytes(seed);
  }();
  CapabilityAnnouncement announcement;

  Fixture() {
    for (const std::string& t : texts) {
      // Appending in order keeps hardware.gpu last in tags, as it is in texts. A text added to
      // tag_texts must be one that Tag::parse accepts, since the result is dereferenced directly.
      tags.push_back(*Tag::parse(t));
      set.tags.insert(*Tag::parse(t));
    }
    set.metadata = metadata;
    // Every field is filled in before the call to sign, so the signature is made over the finished
    // announcement. The constant timestamp keeps the signed content the same from run to run.
    announcement.node_id = key.node_id();
    announcement.entity_id = key.entity_id();
    announcement.version = 1;
    announcement.timestamp_ns = 1'700'000'000'000'000'000ULL;
    announcement.ttl_secs = 60;
    announcement.capabilities = set;
    (void)announcement.sign(key);
  }
};

Fixture& fixture() {
  // Built on the first call and then shared. Each benchmark calls fixture() before its loop, so
  // the setup isn't timed.
  static Fixture f;
  return f;
}

// The baseline of the 3x limit: a plain string search that finds its match at the 64th element.
void BM_LinearFindTagText(benchmark::State& state) {
  const auto& f = fixture();
  const std::string wanted = "hardware.gpu";
  for (auto _ : state) {
    benchmark::DoNotOptimize(std::find(f.texts.begin(), f.texts.end(), wanted) != f.texts.end());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LinearFindTagText);

void BM_PredicatePresence(benchmark::State& state) {
  const auto& f = fixture();
  for (auto _ : state) benchmark::DoNotOptimize(f.presence.evaluate(f.tags, f.metadata));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PredicatePresence);

// Same predicate and inputs as BM_PredicatePresence, so the two table rows differ only by the
// evaluation call. This one isn't read by main's summary.
void BM_PredicatePresenceUnplanned(benchmark::State& state) {
  const auto& f = fixture();
  for (auto _ : state) benchmark::DoNotOptimize(f.presence.evaluate_unplanned(f.tags, f.metadata));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PredicatePresenceUnplanned);

void BM_PredicateMixed(benchmark::State& state) {
  const auto& f = fixture();
  for (auto _ : state) benchmark::DoNotOptimize(f.mixed.evaluate(f.tags, f.metadata));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PredicateMixed);

// To be read beside BM_PredicateMixed: the difference between the two is the cost of recording the
// trace.
void BM_PredicateMixedTraced(benchmark::State& state) {
  const auto& f = fixture();
  for (auto _ : state) benchmark::DoNotOptimize(f.mixed.evaluate_with_trace(f.tags, f.metadata));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PredicateMixedTraced);

void BM_PredicateFromWireJson(benchmark::State& state) {
  const auto& f = fixture();
  for (auto _ : state) {
    // The JSON is parsed anew in each pass because into_predicate is called on the moved-from wire
    // object, which can't serve a second time.
    auto wire = PredicateWire::deserialize(f.mixed_json);
    benchmark::DoNotOptimize(std::move(*wire).into_predicate());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PredicateFromWireJson);

void BM_AnnouncementSign(benchmark::State& state) {
  auto& f = fixture();
  // Signs a copy, so the shared announcement that the verify benchmarks use stays as the fixture
  // made it.
  CapabilityAnnouncement a = f.announcement;
  for (auto _ : state) benchmark::DoNotOptimize(a.sign(f.key));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_AnnouncementSign);

void BM_AnnouncementVerify(benchmark::State& state) {
  const auto& f = fixture();
  for (auto _ : state) benchmark::DoNotOptimize(f.announcement.verify());
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_AnnouncementVerify);

void BM_AnnouncementParseAndVerify(benchmark::State& state) {
  const auto& f = fixture();
  // Serialized once before the loop; only parsing and verifying are timed.
  const vyx::Bytes wire = f.announcement.to_bytes();
  for (auto _ : state) {
    auto a = CapabilityAnnouncement::from_bytes(wire);
    benchmark::DoNotOptimize(a && a->verify());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_AnnouncementParseAndVerify);

}  // namespace

// A main of its own instead of BENCHMARK_MAIN, because the ratio needs the reporter's figures
// after the run. get is therefore called only once RunSpecifiedBenchmarks has returned.
int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  vyx::bench::NsPerOpReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  auto get = [&](const char* name) { return reporter.ns_per_op(name); };
  const double find = get("BM_LinearFindTagText");
  const double presence = get("BM_PredicatePresence");
  const double mixed = get("BM_PredicateMixed");
  std::printf("\n64-tag capability set\n");
  // Each figure is printed only when above 0, which also keeps 1e9 / x from dividing by zero. At
  // 50 ns this prints 20000000 lookups/s.
  if (find > 0) std::printf("  linear std::find over tag texts: %.0f lookups/s (%.1f ns)\n", 1e9 / find, find);
  if (presence > 0) {
    std::printf("  presence predicate (Exists): %.0f evaluations/s (%.1f ns)\n", 1e9 / presence,
                presence);
  }
  if (find > 0 && presence > 0) {
    // With find at 100 ns and presence at 250 ns this prints 2.50x. The limit is only shown;
    // exceeding it doesn't fail the program.
    std::printf("  ratio presence predicate / linear find: %.2fx (limit 3x)\n", presence / find);
  }
  if (mixed > 0) {
    std::printf("  mixed 5-clause predicate: %.0f evaluations/s (%.1f ns)\n", 1e9 / mixed, mixed);
  }
  if (const double w = get("BM_PredicateFromWireJson"); w > 0) {
    std::printf("  wire JSON read + rebuild: %.0f predicates/s\n", 1e9 / w);
  }
  const double sign = get("BM_AnnouncementSign");
  const double verify = get("BM_AnnouncementVerify");
  std::printf("Capability announcements (64 tags, 3 metadata entries, %zu bytes)\n",
              fixture().announcement.to_bytes().size());
  if (sign > 0) std::printf("  sign: %.0f/s\n", 1e9 / sign);
  if (verify > 0) std::printf("  verify: %.0f/s\n", 1e9 / verify);
  if (const double pv = get("BM_AnnouncementParseAndVerify"); pv > 0) {
    std::printf("  parse + verify: %.0f/s\n", 1e9 / pv);
  }
  benchmark::Shutdown();
  return 0;
}
