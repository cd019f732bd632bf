// bench_paid_fetch: what a payment adds to an HTTP fetch, and what the spend gate costs over the
// bare locked store it is built on.
//   1. A paid fetch (mock network, dev_test profile) of bench/x402 server's /pay/m against an
//      unpaid GET of the same URL on the same client (which the server answers 402): the ratio
//      is unpaid time over paid time (the paid fetch makes two requests and three spend-file
//      operations, one of them a flushed write).
//   2. check_and_reserve from 8 processes against bare mutate_json on the same file, each op a
//      locked read-modify-write that saves: the ratio is the gate's rate over the store's. Each
//      process checks one quote of its own again and again (joining its reservation), so the
//      file keeps one size throughout both runs.
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/rt/block_on.h"
#include "core/rt/runtime.h"
#include "payments/clock.h"
#include "payments/flow/http402.h"
#include "payments/spend.h"
#include "support/temp_dir.h"
#include "support/x402_process.h"

namespace pay = vyx::payments;
namespace rt = vyx::rt;
using Clock = std::chrono::steady_clock;

namespace {

constexpr const char* kMock =
    R"({"scheme":"exact","network":"mock:vyx","amount":"5","asset":"musd","payTo":"provider","maxTimeoutSeconds":300})";

template <class F>
double seconds_for(F&& f) {
  const auto t0 = Clock::now();
  f();
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

pay::PaymentQuote quote_for(const pay::EntityKeypair& me, const pay::AssetRegistry& reg, std::uint64_t n) {
  auto carry = *pay::RequirementsCarry::from_bytes(vyx::Bytes(kMock, kMock + std::strlen(kMock)));
  return pay::PaymentQuote::make(me.entity_id(), me.entity_id(), "bench/cap", std::to_string(n), carry,
                                 *reg.reference(), n + 1, n + 1'000'000'000'000);
}

// 8 children, `ops` store operations each; the wall time of the slowest.
template <class Op>
double eight_processes(int ops, Op op) {
  const auto t0 = Clock::now();
  std::vector<pid_t> kids;
  for (int k = 0; k < 8; ++k) {
    const pid_t p = ::fork();
    if (p == 0) {
      auto runtime = *rt::Runtime::create({.worker_threads = 1, .thread_name = "bench-kid"});
      for (int i = 0; i < ops; ++i) {
        if (!rt::block_on(runtime, op(k))) ::_exit(1);
      }
      ::_exit(0);
    }
    kids.push_back(p);
  }
  bool ok = true;
  for (pid_t p : kids) {
    int status = 0;
    ::waitpid(p, &status, 0);
    ok = ok && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }
  if (!ok) std::fprintf(stderr, "a child failed\n");
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

}  // namespace

int main() {
  vyx::test::TempDir dir("bench-paid");
  const auto me = std::make_shared<const pay::EntityKeypair>(pay::EntityKeypair::generate());
  const pay::AssetRegistry reg = pay::registry::default_registry_v1(me->entity_id());

  // ---- 1. paid beside unpaid ----
  {
    const std::string demands = fmt::format(R"({{"m":{{"accepts":[{}]}}}})", kMock);
    vyx::test::X402Process server(std::string(VYX_SOURCE_DIR) + "/tests/support/x402_server.py",
                                  {"--demands", demands});
    auto runtime = *rt::Runtime::create({.worker_threads = 2, .thread_name = "bench-fetch"});
    auto client = *pay::http_policy::client(pay::DestinationPolicy::public_or_loopback(), pay::RedirectPolicy::None);
    const pay::X402HttpFlow flow{pay::SpendPolicyEngine(dir.path() / "fetch.json", pay::SpendProfile::DevTest, false),
                                 reg, me, std::make_shared<const pay::SystemClock>(), client, &pay::ATTEMPT_SEQ, {},
                                 pay::DestinationPolicy::public_or_loopback()};
    const std::string url = fmt::format("http://127.0.0.1:{}/pay/m", server.port());
    constexpr int kRounds = 300;
    auto unpaid = [&] {
      pay::GetOptions o;
      o.body_cap = pay::kFetchBodyCap;
      auto r = rt::block_on(runtime, client->get(url, std::move(o)));
      if (!r || r->status != 402) std::abort();
    };
    auto paid = [&] {
      auto o = rt::block_on(runtime, flow.fetch_paid(url));
      if (o.kind != pay::FetchOutcome::Kind::Paid) {
        std::fprintf(stderr, "not paid: %s%s\n", o.error.c_str(), o.policy_reason.c_str());
        std::abort();
      }
    };
    for (int i = 0; i < 20; ++i) unpaid(), paid();  // warm both paths
    const double u = seconds_for([&] { for (int i = 0; i < kRounds; ++i) unpaid(); });
    const double p = seconds_for([&] { for (int i = 0; i < kRounds; ++i) paid(); });
    std::printf("paid fetch: %.0f us, unpaid fetch of the same URL: %.0f us, ratio unpaid/paid %.2f (goal >= 0.3)\n",
                p / kRounds * 1e6, u / kRounds * 1e6, u / p);
    // The same with the policy file emptied every 20 fetches (untimed): each check reads and
    // rewrites the whole file, so its cost grows with the reservations the day has kept.
    double small = 0;
    for (int batch = 0; batch < kRounds / 20; ++batch) {
      std::filesystem::remove(flow.spend.policy_path());
      small += seconds_for([&] { for (int i = 0; i < 20; ++i) paid(); });
    }
    std::printf("  paid fetch with at most 20 reservations in the file: %.0f us, ratio %.2f\n", small / kRounds * 1e6,
                u / small);
    // Where a paid fetch spends its time: the spend check alone, one process.
    std::uint64_t n = 1'000'000;
    const double s = seconds_for([&] {
      for (int i = 0; i < kRounds; ++i) {
        auto d = rt::block_on(runtime, flow.spend.check_and_reserve(quote_for(*me, reg, n++), reg, 20'000 * pay::kNsPerDay));
        if (!d) std::abort();
      }
    });
    std::printf("  of which a spend check and reservation alone: %.0f us\n", s / kRounds * 1e6);
  }

  // ---- 2. the gate beside the bare store ----
  {
    const std::filesystem::path file = dir.path() / "spend.json";
    const pay::SpendPolicyEngine engine(file, pay::SpendProfile::DevTest, false);
    constexpr int kOps = 200;
    auto reserve = [&](int kid) -> rt::awaitable<bool> {
      auto d = co_await engine.check_and_reserve(quote_for(*me, reg, static_cast<std::uint64_t>(kid)), reg,
                                                 pay::kNsPerDay * 20'000);
      co_return d && d->kind == pay::SpendDecision::Kind::Allowed;
    };
    auto bare = [&](int) -> rt::awaitable<bool> {
      auto r = co_await pay::store::mutate_json<pay::SpendPolicyFile>(file, [](pay::SpendPolicyFile&) {});
      co_return r.has_value();
    };
    const double g = eight_processes(kOps, reserve);
    const double b = eight_processes(kOps, bare);
    const double ops = 8.0 * kOps;
    std::printf("check_and_reserve, 8 processes: %.0f ops/s; bare mutate_json on the same file: %.0f ops/s; ratio %.2f "
                "(goal >= 0.8)\n",
                ops / g, ops / b, b / g);
  }
  return 0;
}
