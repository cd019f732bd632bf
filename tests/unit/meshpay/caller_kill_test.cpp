// A paying caller killed at random points of its runs: the caller is a child process (this
// program again, running only PaidCallerChild with its parameters in the environment) that
// pays one priced capability of the provider node in this process, over and over, under the
// production profile; this process approves every held spend as it appears, and kills the
// child after a random time. However the runs end, no quote is ever settled twice, and every
// settled quote's amount is in the caller's day total.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <atomic>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <thread>

#include "core/hex.h"
#include "payments/flow/caller.h"
#include "payments/meshpay/channel.h"
#include "payments/meshpay/serve.h"
#include "payments/terms.h"
#include "unit/payments/engine_fixtures.h"
#include "unit/sdk/mesh_fixture.h"

namespace vyx::payments::meshpay {
namespace {

using namespace test;
using namespace std::chrono_literals;
using mesh::node::MeshNode;
using K = PaymentOutcome::Kind;

void say(int fd, const std::string& line) {
  const std::string l = line + "\n";
  (void)::write(fd, l.data(), l.size());
}

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

std::string slurp(const std::filesystem::path& p) {
  std::ifstream f(p);
  return std::string((std::istreambuf_iterator<char>(f)), {});
}

class PaidCallerChild : public sdk::testing::MeshTest {};

TEST_F(PaidCallerChild, PaysUntilKilled) {
  if (env("VYX_PAID_CALLER_FD").empty()) GTEST_SKIP() << "runs only as the child of PaidCallerKilled";
  const int fd = std::stoi(env("VYX_PAID_CALLER_FD"));
  const std::uint64_t provider = std::stoull(env("VYX_PAID_PROVIDER"));
  auto node = make_node();
  say(fd, fmt::format("READY {} {} {}", node->local_address().port(), core::to_hex(node->keys().static_keypair.public_key),
                      node->node_id()));
  ASSERT_TRUE(run(node->accept(provider)).has_value());
  start(*node);
  const auto payer = std::make_shared<EntityKeypair>(caller_key());
  const CallerPaymentFlow flow{SpendPolicyEngine(env("VYX_PAID_POLICY"), SpendProfile::Production, false),
                               registry::default_registry_v1(provider_key().entity_id()),
                               payer,
                               std::make_shared<MeshPaymentChannel>(veva(node), payer, std::make_shared<SystemClock>()),
                               std::make_shared<SystemClock>(),
                               {}};
  const Bytes terms = bytes_of(slurp(env("VYX_PAID_TERMS")));
  for (int i = 0; i < 200; ++i) {
    auto o = run(flow.run(env("VYX_PAID_CAPABILITY"), terms));
    say(fd, fmt::format("OUTCOME {} {}", static_cast<int>(o.kind),
                        o.kind == K::Paid ? o.proof.quote_id : o.kind == K::RequiresPaymentApproval ? o.quote_id : o.error + o.reason));
    std::this_thread::sleep_for(2ms);
  }
}

// Counts settlements per payment; the mock does the rest.
class CountingFacilitator final : public Facilitator {
 public:
  VerifierRef reference() const override { return mock_.reference(); }
  rt::awaitable<FacilitatorResult<VerifyOutcome>> verify(const PayloadCarry& p, const RequirementsCarry& r) const override {
    co_return mock_.verify_now(p, r);
  }
  rt::awaitable<FacilitatorResult<SettleOutcome>> settle(const PayloadCarry& p, const RequirementsCarry& r) const override {
    {
      std::lock_guard lock(mu_);
      ++settles_[std::string(as_text(p.bytes()))];
    }
    co_return mock_.settle_now(p, r);
  }
  rt::awaitable<FacilitatorResult<SupportedPairs>> supported_pairs() const override { co_return std::nullopt; }
  std::map<std::string, int> settles() const {
    std::lock_guard lock(mu_);
    return settles_;
  }

 private:
  MockFacilitator mock_;
  mutable std::mutex mu_;
  mutable std::map<std::string, int> settles_;
};

struct Child {
  pid_t pid = -1;
  FILE* lines = nullptr;
  std::string read_line() {
    char buf[512];
    if (!lines || !std::fgets(buf, sizeof buf, lines)) return {};
    std::string s(buf);
    while (!s.empty() && s.back() == '\n') s.pop_back();
    return s;
  }
  void kill_and_reap() {
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      int status = 0;
      ::waitpid(pid, &status, 0);
      pid = -1;
    }
    if (lines) std::fclose(lines);
    lines = nullptr;
  }
  ~Child() { kill_and_reap(); }
};

class PaidCallerKilled : public sdk::testing::MeshTest {
 protected:
  Child spawn(std::uint64_t provider, const std::filesystem::path& policy, const std::filesystem::path& terms,
              const std::string& capability) {
    int p[2];
    EXPECT_EQ(::pipe(p), 0);
    // Everything the child needs is built before the fork: the parent has threads, and one of
    // them may hold the allocator's lock at the fork, so the child only closes, dups and execs.
    std::vector<std::string> envs = {fmt::format("VYX_PAID_CALLER_FD={}", p[1]),
                                      fmt::format("VYX_PAID_PROVIDER={}", provider),
                                      "VYX_PAID_POLICY=" + policy.string(), "VYX_PAID_TERMS=" + terms.string(),
                                      "VYX_PAID_CAPABILITY=" + capability};
    std::vector<char*> envp;
    for (auto& e : envs) envp.push_back(e.data());
    envp.push_back(nullptr);
    char* const argv[] = {const_cast<char*>("/proc/self/exe"), const_cast<char*>("--gtest_filter=PaidCallerChild.*"),
                          nullptr};
    Child c;
    c.pid = ::fork();
    if (c.pid == 0) {
      ::close(p[0]);
      const int null = ::open("/dev/null", O_WRONLY);
      ::dup2(null, 1);
      ::dup2(null, 2);
      ::execve("/proc/self/exe", argv, envp.data());
      ::_exit(127);
    }
    ::close(p[1]);
    c.lines = ::fdopen(p[0], "r");
    return c;
  }
};

TEST_F(PaidCallerKilled, NoQuoteIsSettledTwiceAndEverySettledOneIsInTheDayTotal) {
  auto provider = make_node();
  start(*provider);
  vyx::test::TempDir dir("vyx-paid-kill");
  auto facilitator = std::make_shared<CountingFacilitator>();
  auto engine = make_engine(facilitator, dir.path() / "state.json");
  auto prices = std::make_shared<PriceBook>();
  auto served = run([&]() -> rt::awaitable<std::expected<PaymentServeHandle, mesh::rpc::ServeError>> {
    co_return serve_payments(provider, std::make_shared<InProcessProvider>(engine, prices));
  }());
  ASSERT_TRUE(served);
  const std::string capability = fmt::format("{}/echo", provider->node_id());
  const std::string terms = *author_pricing_terms(provider_key().entity_id(), capability, fmt::format("[{}]", kMock), false);
  const auto announced = PricingTerms::read(terms)->accepts[0].bytes();
  prices->announce("echo", {Bytes(announced.begin(), announced.end())});
  const auto policy = dir.path() / "policy.json", terms_file = dir.path() / "terms.json";
  std::ofstream(terms_file) << terms;
  const SpendPolicyEngine operator_side(policy, SpendProfile::Production, false);

  // The operator approves every held spend as it appears, all along.
  std::atomic<bool> stop{false};
  std::thread approver([&] {
    while (!stop) {
      if (auto pending = run(operator_side.pending())) {
        for (const auto& id : *pending) (void)run(operator_side.approve(id));
      }
      std::this_thread::sleep_for(2ms);
    }
  });
  std::mt19937 rng(std::random_device{}());
  constexpr int kRuns = 8;
  for (int r = 0; r < kRuns; ++r) {
    Child child = spawn(provider->node_id(), policy, terms_file, capability);
    const std::string ready = child.read_line();
    unsigned port = 0;
    char key_hex[65] = {};
    unsigned long long child_node = 0;
    ASSERT_EQ(std::sscanf(ready.c_str(), "READY %u %64s %llu", &port, key_hex, &child_node), 3) << ready;
    mesh::node::Key32 key{};
    ASSERT_TRUE(core::from_hex_into(key_hex, key).has_value());
    ASSERT_TRUE(run(provider->connect(transport::SocketAddress::v4(0x7f000001, port), key, child_node)).has_value());
    if (r + 1 < kRuns) {
      std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution<int>(20, 400)(rng)));
    } else {
      // The last caller is killed only once it has been paid.
      for (std::string line = child.read_line(); !line.empty() && !line.starts_with("OUTCOME 0 "); line = child.read_line()) {
      }
    }
    child.kill_and_reap();
  }
  stop = true;
  approver.join();

  // Let the provider finish what the last caller left in flight.
  std::this_thread::sleep_for(300ms);
  const auto state = *EngineState::from_store_json(slurp(dir.path() / "state.json"));
  const auto spent = *SpendPolicyFile::from_store_json(slurp(policy));
  std::size_t billed = 0;
  AtomicAmount reserved_for_billed;
  for (const auto& [quote_id, record] : state.quotes) {
    if (!record.billing) continue;
    ++billed;
    auto reservation = spent.reservations.find(quote_id);
    ASSERT_NE(reservation, spent.reservations.end()) << "settled quote " << quote_id << " is not in the day's total";
    reserved_for_billed = *reserved_for_billed.checked_add(reservation->second.amount);
  }
  EXPECT_GT(billed, 0u) << "no run got as far as a payment";
  const auto settles = facilitator->settles();
  for (const auto& [payload, n] : settles) EXPECT_EQ(n, 1) << payload;
  EXPECT_EQ(settles.size(), billed);
  // The counters hold every reservation of the day, those of settled quotes among them.
  AtomicAmount counted;
  for (const auto& [key, value] : spent.counters) counted = *counted.checked_add(*AtomicAmount::parse(value));
  EXPECT_TRUE(counted.value() >= reserved_for_billed.value());
  served->close();
}

}  // namespace
}  // namespace vyx::payments::meshpay
