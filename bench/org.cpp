// Organisation trust on the serving node: verify_org_admission on a granted call (certificate,
// dispatcher grant and capability grant remembered across calls, the binding signature
// verified on every call) beside a raw strict Ed25519 verification loop in the same run, the
// same admission with nothing remembered, and the replay guard's refusal of an insert when all
// its entries are live (the walk over every entry that a full guard makes). Prints the rates
// and the ratio of admission to one raw verification after the benchmark table.

#include <benchmark/benchmark.h>
#include <sodium.h>

#include <cstdio>
#include <memory>
#include <vector>

#include "mesh/org/admission.h"
#include "mesh/org/scoped_ann.h"
#include "mesh/org/scoped_relay.h"
#include "ns_per_op.h"

namespace {

using namespace vyx;
using namespace vyx::mesh;
using namespace vyx::mesh::org;

constexpr std::uint64_t kSec = 1'000'000'000;

identity::EntityKeypair key_of(std::uint8_t b) {
  std::array<std::uint8_t, 32> seed;
  seed.fill(b);
  return identity::EntityKeypair::from_bytes(seed);
}
OrgId org_of(const identity::EntityKeypair& k) { return OrgId(k.entity_id().bytes()); }

// ---- verify_org_admission ----

// A granted call of member M of org C to a service of provider org P, and a pool of proofs for
// distinct call ids (each proof is admitted once).
struct AdmissionWorld {
  static constexpr std::size_t kProofs = 2048;
  identity::EntityKeypair provider = key_of(1), node = key_of(2), caller_org = key_of(3), member = key_of(4);
  CapabilityAuthorityId cap = CapabilityAuthorityId::for_service("echo");
  std::uint64_t now_secs = current_timestamp();
  AdmissionContext ctx;
  std::vector<std::vector<Bytes>> headers;  // one header value per call id

  AdmissionWorld() {
    const std::uint64_t nb = now_secs - 100, na = now_secs + 100'000;
    OrgMembershipCert cert{org_of(caller_org), member.entity_id(), nb, na, 1, 1, {}};
    cert.signature = caller_org.sign(cert.signing_input());
    OrgDispatcherGrant dispatch{org_of(caller_org), member.entity_id(), DispatcherScope::only(cap), nb, na, 2, {}};
    dispatch.signature = caller_org.sign(dispatch.signing_input());
    OrgCapabilityGrant grant;
    grant.grant_id.fill(0x61);
    grant.issuer_org = org_of(provider);
    grant.grantee_org = org_of(caller_org);
    grant.capability = cap;
    grant.rights = kRightCall;
    grant.target = GrantTarget::any_node_owned_by(grant.issuer_org);
    grant.not_before = nb;
    grant.not_after = nb + kMaxOrgGrantTtlSecs;
    grant.signature = provider.sign(grant.signing_input());

    ctx.provider_org = org_of(provider);
    ctx.capability = cap;
    ctx.request_digest.fill(0xD0);
    ctx.caller = member.entity_id();
    ctx.provider_node = node.entity_id();
    ctx.revocation = [](const OrgId&, const identity::EntityId&) { return std::optional<std::uint32_t>(1); };
    ctx.access = OrgAccess::Granted;
    ctx.unary = true;
    for (std::size_t i = 0; i < kProofs; ++i) {
      OrgCallProof proof{cert, dispatch, grant, (now_secs + 25) * kSec, {}};
      proof.signature = proof.binding_for_verify(ctx.provider_org, ctx.provider_node, i, cap, ctx.request_digest)
                            .sign(member);
      headers.push_back({proof.encode()});
    }
  }
};

void run_admissions(benchmark::State& state, bool remember) {
  AdmissionWorld w;
  VerifiedCredentials verified;
  auto guard = AdmissionReplayGuard::create(AdmissionReplayConfig{}).value();
  const AuthorityCheck unchanged = [] { return true; };
  const PolicyCheck admit_all = [](const OrgCallProof&) { return true; };
  const ClockSample clock = ClockSample::now();
  std::size_t i = 0;
  std::size_t refused = 0;
  for (auto _ : state) {
    if (i == AdmissionWorld::kProofs) {
      state.PauseTiming();
      guard = AdmissionReplayGuard::create(AdmissionReplayConfig{}).value();
      i = 0;
      state.ResumeTiming();
    }
    w.ctx.call_id = i;
    auto r = verify_org_admission(w.ctx, w.headers[i], *guard, clock, unchanged, admit_all,
                                  remember ? &verified : nullptr);
    refused += r.has_value() ? 0 : 1;
    benchmark::DoNotOptimize(r);
    ++i;
  }
  if (refused != 0) state.SkipWithError("an admission was refused");
  state.SetItemsProcessed(state.iterations());
}

void BM_VerifyOrgAdmission(benchmark::State& state) { run_admissions(state, true); }
void BM_VerifyOrgAdmissionNothingRemembered(benchmark::State& state) { run_admissions(state, false); }

// The baseline: one strict Ed25519 verification of a 32-byte message.
void BM_RawEd25519Verify(benchmark::State& state) {
  const auto key = key_of(4);
  std::array<std::uint8_t, 32> message;
  message.fill(0x5A);
  const auto signature = key.sign(message);
  for (auto _ : state) {
    int rc = crypto_sign_verify_detached(signature.data(), message.data(), message.size(),
                                         key.entity_id().bytes().data());
    benchmark::DoNotOptimize(rc);
  }
  state.SetItemsProcessed(state.iterations());
}

// ---- replay guard ----

// A guard holding its default 65,536 live entries (16 callers of the provider's own org with
// 4,096 each); every insert of a new call finds nothing to reclaim and is refused.
void BM_ReplayGuardInsertWhenFull(benchmark::State& state) {
  const AdmissionReplayConfig config;
  auto guard = AdmissionReplayGuard::create(config).value();
  const OrgId owner(Bytes32{1});
  const MonoInstant now = std::chrono::steady_clock::now();
  const MonoInstant deadline = now + std::chrono::hours(1);
  const std::size_t callers = config.max_entries / config.max_entries_per_caller;
  for (std::size_t c = 0; c < callers; ++c) {
    Bytes32 id{};
    id[0] = static_cast<std::uint8_t>(c + 1);
    for (std::uint64_t call = 0; call < config.max_entries_per_caller; ++call) {
      Bytes32 key{};
      std::memcpy(key.data(), &call, sizeof call);
      guard->admit(identity::EntityId(id), owner, owner, call, key, deadline, now);
    }
  }
  if (guard->live_total() != config.max_entries) state.SkipWithError("guard not full");
  Bytes32 newcomer{};
  newcomer[0] = 0xFF;
  std::uint64_t call = 0;
  for (auto _ : state) {
    auto outcome = guard->admit(identity::EntityId(newcomer), owner, owner, call++, Bytes32{}, deadline, now);
    benchmark::DoNotOptimize(outcome);
  }
  state.SetItemsProcessed(state.iterations());
}

// ---- 0x0C04 intake (scoped announcements) ----

// 1024 distinct sealed announcements of one provider (one per version), each a frame at hop 1
// from its own neighbour, so that every intake runs the frame checks, the announcement
// signature, the provider's certificate and a New admission within the gate's quotas.
struct ScopedWorld {
  static constexpr std::size_t kFrames = ScopedAnnRelayGate::kMaxEntriesPerSender;
  static constexpr std::uint64_t kNow = 1'700'000'000;
  std::vector<Bytes> frames;

  ScopedWorld() {
    const auto org_key = key_of(0x11), provider = key_of(0x33);
    OrgMembershipCert cert{org_of(org_key), provider.entity_id(), kNow - 100, kNow + 86'400, 1, 1, {}};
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
    }
  }
};

void BM_ScopedIntake(benchmark::State& state) {
  static const ScopedWorld w;
  auto gate = std::make_unique<ScopedAnnRelayGate>();
  std::size_t i = 0;
  benchmark::IterationCount admitted = 0;
  for (auto _ : state) {
    if (i == ScopedWorld::kFrames) {
      state.PauseTiming();
      gate = std::make_unique<ScopedAnnRelayGate>();
      i = 0;
      state.ResumeTiming();
    }
    auto intake = receive_scoped_frame(*gate, w.frames[i], 1000 + i, ScopedWorld::kNow);
    admitted += intake.admission == RelayAdmission::New;
    benchmark::DoNotOptimize(intake);
    ++i;
  }
  if (admitted != state.iterations()) state.SkipWithError("an intake was not admitted as new");
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_RawEd25519Verify);
BENCHMARK(BM_VerifyOrgAdmission);
BENCHMARK(BM_VerifyOrgAdmissionNothingRemembered);
BENCHMARK(BM_ReplayGuardInsertWhenFull);
BENCHMARK(BM_ScopedIntake);

}  // namespace

int main(int argc, char** argv) {
  if (sodium_init() < 0) return 1;
  benchmark::Initialize(&argc, argv);
  vyx::bench::NsPerOpReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  auto get = [&](const char* name) { return reporter.ns_per_op(name); };
  auto line = [](const char* what, double ns) {
    if (ns > 0) std::printf("  %s: %.0f/s (%.1f ns)\n", what, 1e9 / ns, ns);
  };
  // Cost of `ours` in units of `baseline` operations (lower is faster).
  auto ratio = [](const char* what, double ours, double baseline, const char* goal) {
    if (baseline > 0 && ours > 0) std::printf("ratio %s: %.2f%s\n", what, ours / baseline, goal);
  };
  const double raw = get("BM_RawEd25519Verify");
  const double admission = get("BM_VerifyOrgAdmission");
  const double cold = get("BM_VerifyOrgAdmissionNothingRemembered");
  std::printf("\nOrganisation trust\n");
  line("raw Ed25519 verify", raw);
  line("verify_org_admission (granted call)", admission);
  line("verify_org_admission, no credential remembered", cold);
  line("replay guard insert when full (65,536 live entries)", get("BM_ReplayGuardInsertWhenFull"));
  ratio("admission/raw_verify", admission, raw, " raw verifies per admission (goal <= 2.5)");
  ratio("admission_nothing_remembered/raw_verify", cold, raw, " raw verifies per admission");
  const double intake = get("BM_ScopedIntake");
  line("0x0C04 intake (frame checks, two signatures, gate admission)", intake);
  ratio("scoped_intake/raw_verify", intake, raw, " raw verifies per 0x0C04 intake");
  benchmark::Shutdown();
  return 0;
}
