// Permission-token and chain verification beside a raw libsodium verify of the same bytes,
// and the cost of a channel access-guard miss. Prints the ratios after the benchmark table.

#include <benchmark/benchmark.h>
#include <sodium.h>

#include <cstdio>
#include <string>

#include "crypto/sodium.h"
#include "mesh/channel/auth_guard.h"
#include "mesh/identity/token_chain.h"
#include "ns_per_op.h"

namespace {

using namespace vyx;
using namespace vyx::mesh;

// Every byte takes the fill value, so four different fills give the four entities different key
// material that is the same on each run.
std::array<std::uint8_t, 32> seed(std::uint8_t fill) {
  std::array<std::uint8_t, 32> s;
  s.fill(fill);
  return s;
}

// Members initialise in declaration order: root must stay above roots, because roots is built from
// root's entity id.
struct Fixture {
  identity::EntityKeypair root = identity::EntityKeypair::from_bytes(seed(1));
  identity::EntityKeypair alice = identity::EntityKeypair::from_bytes(seed(2));
  identity::EntityKeypair bob = identity::EntityKeypair::from_bytes(seed(3));
  identity::EntityKeypair carol = identity::EntityKeypair::from_bytes(seed(4));
  identity::RevocationRegistry revocations;
  std::vector<identity::EntityId> roots{root.entity_id()};
  identity::PermissionToken token;
  identity::TokenChain single;
  identity::TokenChain chain3;
  static constexpr std::uint64_t kChannel = 0xC0FFEE;

  Fixture() {
    using identity::TokenScope;
    // SUBSCRIBE is the scope both verify benchmarks ask for, and DELEGATE goes with the two
    // hand-overs made below. The same scope is passed at every link.
    const TokenScope scope = TokenScope::SUBSCRIBE | TokenScope::DELEGATE;
    token = *identity::PermissionToken::try_issue_with_generation(root, alice.entity_id(), scope, kChannel,
                                                                  std::chrono::seconds(3600), 3, 0);
    single = identity::TokenChain::single(token);
    // Each link is signed with the keypair of the entity named by the link before: root to alice,
    // alice to bob, bob to carol. The chain therefore ends at carol, and she is the entity
    // BM_ChainVerify3 presents.
    auto t2 = token.delegate_with_generation(alice, 0, bob.entity_id(), scope);
    auto t3 = t2->delegate_with_generation(bob, 0, carol.entity_id(), scope);
    chain3 = identity::TokenChain({token, *t2, *t3});
  }
};

// Built on the first call. The benchmarks call it ahead of their timed loops, so issuing and
// delegating tokens stays out of the figures.
Fixture& fixture() {
  static Fixture f;
  return f;
}

void BM_RawSodiumVerify(benchmark::State& state) {
  const auto& f = fixture();
  const auto wire = f.token.to_bytes();
  for (auto _ : state) {
    // The arguments are signature, message, length and public key. In the serialized token the
    // first 105 bytes are the signed message, the signature follows at offset 105, and the public
    // key is read from the very start of the message.
    benchmark::DoNotOptimize(crypto_sign_verify_detached(wire.data() + 105, wire.data(), 105, wire.data()));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RawSodiumVerify);

void BM_TokenVerify(benchmark::State& state) {
  const auto& f = fixture();
  for (auto _ : state) {
    // Alice is presented because she is the entity the single token was issued to.
    benchmark::DoNotOptimize(f.single.verify_inner(identity::TokenScope::SUBSCRIBE, Fixture::kChannel,
                                                   f.alice.entity_id(), f.roots, f.revocations,
                                                   std::chrono::seconds(0), true));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_TokenVerify);

void BM_ChainVerify3(benchmark::State& state) {
  const auto& f = fixture();
  for (auto _ : state) {
    benchmark::DoNotOptimize(f.chain3.verify_inner(identity::TokenScope::SUBSCRIBE, Fixture::kChannel,
                                                   f.carol.entity_id(), f.roots, f.revocations,
                                                   std::chrono::seconds(0), true));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ChainVerify3);

void BM_GuardMiss(benchmark::State& state) {
  // The library may call this function several times while it settles on an iteration count. The
  // static guard and flag make the 1000 grants happen once.
  static channel::AuthGuard guard;
  static bool filled = [] {
    for (int i = 0; i < 1000; ++i) guard.allow_channel(1, *channel::ChannelName::create("granted/" + std::to_string(i)));
    return true;
  }();
  benchmark::DoNotOptimize(filled);
  const auto name = *channel::ChannelName::create("never/granted");
  const std::uint64_t h = channel::channel_hash(name.str());
  // The grants are for node 1 under other names, so no node value the loop reaches can match this
  // channel name.
  std::uint64_t node = 2;
  std::uint64_t hits = 0;
  for (auto _ : state) {
    hits += guard.is_authorized(node, h, name);
    node = node * 6364136223846793005ULL + 1442695040888963407ULL;  // a different peer each time
  }
  benchmark::DoNotOptimize(hits);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_GuardMiss);

}  // namespace

int main(int argc, char** argv) {
  // Must come before the benchmarks, since the first fixture() call already makes keys and
  // signatures.
  vyx::crypto::ensure_sodium();
  benchmark::Initialize(&argc, argv);
  vyx::bench::NsPerOpReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  // The names looked up here must match the registered function names exactly.
  auto get = [&](const char* name) { return reporter.ns_per_op(name); };
  const double raw = get("BM_RawSodiumVerify");
  const double token = get("BM_TokenVerify");
  const double chain = get("BM_ChainVerify3");
  if (raw > 0 && token > 0) {
    std::printf("token verifications per second: %.0f\n", 1e9 / token);
    std::printf("raw crypto_sign_verify_detached per second: %.0f\n", 1e9 / raw);
    std::printf("ratio token verify vs raw verify: %.3f\n", token / raw);
  }
  if (raw > 0 && chain > 0) {
    std::printf("3-link chain verifications per second: %.0f\n", 1e9 / chain);
    // Divides by the three links first: a 126,000 ns chain against a 40,000 ns raw verify is
    // 42,000 ns per link, printed as 1.050.
    std::printf("ratio chain verify per link vs raw verify: %.3f\n", chain / 3 / raw);
  }
  if (const double miss = get("BM_GuardMiss"); miss > 0) std::printf("access-guard miss: %.1f ns\n", miss);
  benchmark::Shutdown();
  return 0;
}
