// The HTTP 402 flow over TLS against the project's x402 server, with a fixed clock and a
// resolver seam: local quotes and their windows, attempt numbers, and the reservation when the
// paid retry is refused by the destination policy.
#include <gtest/gtest.h>

#include <fstream>

#include <fmt/format.h>

#include "core/base64.h"
#include "core/rt/block_on.h"
#include "core/rt/runtime.h"
#include "payments/flow/http402.h"
#include "support/temp_dir.h"
#include "support/x402_process.h"

namespace vyx::payments {
namespace {

// Time stands still until a test writes `now`, so quote windows can be compared to the nanosecond.
struct FixedClock final : Clock {
  std::uint64_t now = 0;
  std::uint64_t now_ns() const override { return now; }
};

// The odd 123 ns puts the instant just past a day boundary, so an issue time rounded to a day or a
// second would not equal it.
constexpr std::uint64_t kNow = 20'000 * kNsPerDay + 123;

// The timeout is text because it goes into the JSON unquoted as a number, up to the full 64-bit
// value used below. The doubled braces are fmt escapes for literal ones.
std::string mock_offer(std::string_view timeout) {
  return fmt::format(
      R"({{"scheme":"exact","network":"mock:vyx","amount":"5","asset":"musd","payTo":"provider","maxTimeoutSeconds":{}}})",
      timeout);
}

class Http402Test : public ::testing::Test {
 protected:
  Http402Test() {
    clock_->now = kNow;
  }
  // Flows of one test share `spend.json` and `attempts_`, but each call generates a fresh
  // identity, which also signs the registry. The attempt counter is passed by pointer, so the
  // fixture has to outlive the flow.
  X402HttpFlow flow(SpendProfile profile, HostLookup lookup) {
    HttpClientOptions o;
    o.policy = DestinationPolicy::public_or_loopback();
    o.ca_file = server_.ca();
    o.lookup = std::move(lookup);
    auto me = std::make_shared<const EntityKeypair>(EntityKeypair::generate());
    return X402HttpFlow{SpendPolicyEngine(dir_.path() / "spend.json", profile, false),
                        registry::default_registry_v1(me->entity_id()),
                        me,
                        clock_,
                        *http_policy::client(std::move(o)),
                        &attempts_,
                        {},
                        DestinationPolicy::public_or_loopback()};
  }
  static HostLookup loopback() {
    return [](const std::string&) -> std::expected<std::vector<IpAddress>, std::string> {
      return std::vector{boost::asio::ip::make_address("127.0.0.1")};
    };
  }
  std::string url(std::string_view demand) const {
    return fmt::format("https://x402.test:{}/pay/{}", server_.port(), demand);
  }
  // Reads the store from disk each time, so the checks see what was persisted. The parse result is
  // dereferenced unchecked: call this after a fetch has written the file.
  SpendPolicyFile file() const {
    std::ifstream f(dir_.path() / "spend.json");
    return *SpendPolicyFile::from_store_json(std::string(std::istreambuf_iterator<char>(f), {}));
  }
  FetchOutcome fetch(const X402HttpFlow& f, std::string u) { return rt::block_on(runtime_, f.fetch_paid(std::move(u))); }

  rt::Runtime runtime_ = *rt::Runtime::create({.worker_threads = 2, .thread_name = "x402-test"});
  vyx::test::TempDir dir_{"vyx-402"};
  std::shared_ptr<FixedClock> clock_ = std::make_shared<FixedClock>();
  std::atomic<std::uint64_t> attempts_{0};
  // Two demands that differ in their timeout alone: one second, and the largest 64-bit number of
  // seconds.
  vyx::test::X402Process server_{
      std::string(VYX_SOURCE_DIR) + "/tests/support/x402_server.py",
      {"--tls", "--demands",
       fmt::format(R"({{"one":{{"accepts":[{}]}},"max":{{"accepts":[{}]}}}})", mock_offer("1"),
                   mock_offer("18446744073709551615"))}};
};

TEST_F(Http402Test, LocalQuotesTheirWindowsAndAttemptNumbers) {
  // Under this profile the fetch stops for approval, which leaves the quote in the spend file
  // where the test can read it.
  const X402HttpFlow held = flow(SpendProfile::Production, loopback());
  std::vector<PaymentQuote> quotes;
  for (std::string_view demand : {"one", "max", "one"}) {
    const FetchOutcome o = fetch(held, url(demand));
    ASSERT_EQ(o.kind, FetchOutcome::Kind::RequiresPaymentApproval) << o.error << o.policy_reason;
    const ApprovalRecord r = file().approvals.at(o.quote_id);
    EXPECT_EQ(r.capability, "x402-http/x402.test");
    auto q = decode_local_quote(*core::from_base64(r.quote_b64));
    ASSERT_TRUE(q);
    EXPECT_EQ(q->quote_id, o.quote_id);
    quotes.push_back(std::move(*q));
  }
  const EntityId me = held.identity->entity_id();
  // A quote made locally names the flow's own identity on both sides and carries no signature.
  EXPECT_EQ(quotes[0].provider, me);
  EXPECT_EQ(quotes[0].caller, me);
  EXPECT_FALSE(quotes[0].sig);
  EXPECT_EQ(quotes[0].issued_at_ns, kNow);
  EXPECT_EQ(quotes[0].expires_at_ns, kNow + 1'000'000'000);
  // The maximum timeout in seconds cannot be held in nanoseconds, so the expiry saturates at the
  // top instead of wrapping to a time in the past.
  EXPECT_EQ(quotes[1].expires_at_ns, UINT64_MAX);
  // Every fresh quote takes the next attempt number, so the same demand gets a new id.
  for (std::size_t i = 0; i < quotes.size(); ++i) {
    EXPECT_EQ(*quotes[i].input_hash, fmt::format("x402-http-attempt:{}:{}:{}", process_token(), ::getpid(), i));
  }
  EXPECT_NE(quotes[0].quote_id, quotes[2].quote_id);
  EXPECT_EQ(process_token().size(), 64u);
}

TEST_F(Http402Test, AReservationIsGivenBackWhenThePolicyRefusesThePaidRetry) {
  // The name resolves to loopback for the unpaid request and to a private address afterwards.
  auto calls = std::make_shared<std::atomic<int>>(0);
  const X402HttpFlow f = flow(SpendProfile::DevTest, [calls](const std::string&) {
    return std::expected<std::vector<IpAddress>, std::string>(
        std::vector{boost::asio::ip::make_address((*calls)++ == 0 ? "127.0.0.1" : "10.0.0.1")});
  });
  const FetchOutcome o = fetch(f, url("one"));
  ASSERT_EQ(o.kind, FetchOutcome::Kind::Denied) << o.error;
  EXPECT_EQ(o.policy_reason,
            "destination policy refused the paid retry (admits public or loopback): destination policy (public or "
            "loopback) refuses every address `x402.test` resolves to: [\"10.0.0.1\"]");
  const SpendPolicyFile after = file();
  EXPECT_TRUE(after.reservations.empty());
  // The counter is keyed by day, network and asset. Its entry remains after the release, with the
  // 5 taken off again to leave "0".
  EXPECT_EQ(after.counters.at(fmt::format("{}|mock:vyx|musd", day_of(kNow))), "0");

  // Over TLS with the loopback answer, the same demand is paid.
  const X402HttpFlow paid = flow(SpendProfile::DevTest, loopback());
  // This flow opens the same spend file as the refused one.
  const FetchOutcome ok = fetch(paid, url("one"));
  ASSERT_EQ(ok.kind, FetchOutcome::Kind::Paid) << ok.error << ok.policy_reason;
  ASSERT_TRUE(ok.settlement);
  EXPECT_EQ(ok.settlement->view().network, "mock:vyx");
  EXPECT_EQ(as_text(ok.body), "paid content");
}

}  // namespace
}  // namespace vyx::payments
