// Organisation trust: the intake of sealed org-scoped announcements on subprotocol 0x0C04
// (frame checks, the announcement signature, the provider's certificate and the relay gate's
// admission) beside a raw Ed25519 verify loop over a message of the same size. Prints the
// ratios after the benchmark table.

#include <benchmark/benchmark.h>
#include <sodium.h>

#include <cstdio>
#include <memory>
#include <vector>

#include "crypto/sodium.h"
#include "mesh/identity/entity_keypair.h"
#include "mesh/org/cert.h"
#include "mesh/org/scoped_ann.h"
#include "mesh/org/scoped_relay.h"
#include "ns_per_op.h"

namespace {

using namespace vyx;
using namespace vyx::mesh;
using namespace vyx::mesh::org;

constexpr std::uint64_t kNow = 1'700'000'000;

std::array<std::uint8_t, 32> seed(std::uint8_t fill) {
  std::array<std::uint8_t, 32> s;
  s.fill(fill);
  return s;
}

// 1024 distinct announcements of one provider (one per version), each a frame at hop 1 from its
// own neighbour, so that every intake is a New admission within the gate's quotas.
struct ScopedFixture {
  static constexpr std::size_t kFrames = ScopedAnnRelayGate::kMaxEntriesPerSender;
  identity::EntityKeypair org_key = identity::EntityKeypair::from_bytes(seed(0x11));
  identity::EntityKeypair provider = identity::EntityKeypair::from_bytes(seed(0x33));
  std::vector<Bytes> frames;
  Bytes signing_input;
  identity::Signature signature{};

  ScopedFixture() {
    OrgMembershipCert cert;
    cert.org = OrgId(org_key.entity_id().bytes());
    cert.member = provider.entity_id();
    cert.not_before = kNow - 100;
    cert.not_after = kNow + 86'400;
    cert.generation = 1;
    cert.signature = org_key.sign(cert.signing_input());
    Bytes32 audience_id, grant_id, key;
    audience_id.fill(5);
    grant_id.fill(6);
    key.fill(4);
    const Bytes payload(40, 0x61);
    for (std::size_t i = 0; i < kFrames; ++i) {
      auto ann = ScopedCapabilityAnnouncement::build_sealed(provider, cert.org, cert, audience_id, grant_id, key, i + 1,
                                                            kNow + 600, payload);
      frames.push_back(wrap_scoped_frame(1, ann->to_wire()));
      if (i == 0) {
        signing_input = ann->signing_input();
        signature = ann->signature;
      }
    }
  }
};

ScopedFixture& scoped_fixture() {
  static ScopedFixture f;
  return f;
}

void BM_RawEd25519Verify(benchmark::State& state) {
  const auto& f = scoped_fixture();
  const auto& pk = f.provider.entity_id().bytes();
  for (auto _ : state) {
    benchmark::DoNotOptimize(crypto_sign_verify_detached(f.signature.data(), f.signing_input.data(),
                                                         f.signing_input.size(), pk.data()));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RawEd25519Verify);

void BM_ScopedIntake(benchmark::State& state) {
  const auto& f = scoped_fixture();
  auto gate = std::make_unique<ScopedAnnRelayGate>();
  std::size_t i = 0;
  benchmark::IterationCount admitted = 0;
  for (auto _ : state) {
    if (i == f.frames.size()) {
      state.PauseTiming();
      gate = std::make_unique<ScopedAnnRelayGate>();
      i = 0;
      state.ResumeTiming();
    }
    auto intake = receive_scoped_frame(*gate, f.frames[i], 1000 + i, kNow);
    admitted += intake.admission == RelayAdmission::New;
    benchmark::DoNotOptimize(intake);
    ++i;
  }
  if (admitted != state.iterations()) state.SkipWithError("an intake was not admitted as new");
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ScopedIntake);

}  // namespace

int main(int argc, char** argv) {
  vyx::crypto::ensure_sodium();
  benchmark::Initialize(&argc, argv);
  vyx::bench::NsPerOpReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  auto get = [&](const char* name) { return reporter.ns_per_op(name); };
  const double raw = get("BM_RawEd25519Verify");
  const double intake = get("BM_ScopedIntake");
  if (raw > 0) std::printf("raw Ed25519 verify per second: %.0f\n", 1e9 / raw);
  if (raw > 0 && intake > 0) {
    std::printf("0x0C04 intake per second: %.0f\n", 1e9 / intake);
    std::printf("ratio 0x0C04 intake vs raw verify: %.3f\n", intake / raw);
  }
  benchmark::Shutdown();
  return 0;
}
